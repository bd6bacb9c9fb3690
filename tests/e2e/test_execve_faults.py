"""Program runs whose arguments the kernel wrote over several EXECVE records, through the
example configuration with its protected events log in the real daemon, against faults:
syslog-ng killed again and again while it reads a burst of interleaved runs, a run cut by a kill
while the state folder is full, and one user's flood of long runs beside root's."""
import errno
import json
import os
import re
import signal
import subprocess
import time
import unittest

import example_config
import settings_tree
from events_log_mount import LOG, EventsLogMount
from harness import Daemon, SettingsMount
from test_derived_faults import TREE, inside
from test_execve_runs import COMMAND_LINES, FIFTEEN, IN_PARTS, PADDED, THREE_RECORDS, program_runs, round_robin

LONGARGS = 'longargs'
LONGARGS2 = 'longargs2'
SAMPLES = {LONGARGS: settings_tree.enriched_longargs_lines(), LONGARGS2: settings_tree.enriched_longargs2_lines()}
STAMP = re.compile(r'msg=audit\((\d+)\.(\d+):(\d+)\)')
# The first EXECVE record's program, which each copy of a run renames to tell its event from
# the other copies' (a name as long as this one: no other field counts its bytes).
TRUE = 'a0="/bin/true"'
# One second for every run: a run far behind the newest stamp read is given up as stale.
SECONDS = '1797226013'
# The command lines as executed (the arguments after the program) of the real runs used, by
# their file and serial.
EXPECTED = {
    (LONGARGS, 3): COMMAND_LINES[3],
    (LONGARGS, 4): COMMAND_LINES[4],
    (LONGARGS, 5): COMMAND_LINES[5],
    (LONGARGS2, 5): IN_PARTS,
    (LONGARGS2, 7): PADDED,
    (LONGARGS2, 9): FIFTEEN,
    (LONGARGS2, 10): 'FF' * 8000 + ' after',
    (LONGARGS2, 12): THREE_RECORDS,
    (LONGARGS2, 13): u'\u00e9' * 5000 + u' ' + u'\u20ac' * 3000,
}
ACCOUNT = re.compile(r'(?<= )(auid|uid|gid|euid|suid|fsuid|egid|sgid|fsgid)=\d+')
NAMES = re.compile(r'(?<=[\x1d ])(AUID|UID|GID|EUID|SUID|FSUID|EGID|SGID|FSGID)="[^"]*"')


def records(sample, serial):
    return [l for l in SAMPLES[sample] if STAMP.search(l).group(3) == str(serial)]


def copy_of(sample, serial, program, new_serial):
    """The records of the run `serial` of the sample with a stamp of their own and their program
    (argument 0) named `program` (9 bytes, as "/bin/true")."""
    assert len(program) == len('/bin/true')
    stamp = 'msg=audit(%s.%03d:%d)' % (SECONDS, new_serial % 1000, new_serial)
    out = []
    for line in records(sample, serial):
        line = STAMP.sub(stamp, line, count=1)
        if line.startswith('type=EXECVE ') and ' argc=' in line:
            assert TRUE in line
            line = line.replace(TRUE, 'a0="%s"' % program, 1)
        out.append(line)
    return out


def as_user(lines, uid, name):
    """The run's SYSCALL record as a run of `uid` (its login uid too) writes it, with the name
    auditd's enrichment resolves for it."""
    return [NAMES.sub(lambda m: '%s="%s"' % (m.group(1), name), ACCOUNT.sub(lambda m: '%s=%d' % (m.group(1), uid), l))
            if l.startswith('type=SYSCALL ') else l for l in lines]


def window(runs, width):
    """The records of the runs interleaved one record of each open run in turn, at most `width`
    runs open at once: a run begins as soon as one before it has ended."""
    pending, open_runs, out = [list(r) for r in runs], [], []
    while pending or open_runs:
        while pending and len(open_runs) < width:
            open_runs.append(pending.pop(0))
        for run in open_runs:
            out.append(run.pop(0))
        open_runs = [r for r in open_runs if r]
    return out


def encoded(lines):
    return ''.join(l + '\n' for l in lines).encode('utf-8', 'surrogateescape')


def by_program(events):
    """The command lines of the PROGRAM_RUN events by their program."""
    out = {}
    for e in program_runs(events):
        fields = e['MSG']['zorva-audit']
        out.setdefault(fields.get('program'), []).append(fields.get('command_line'))
    return out


def parsed(data):
    # A line cut by a kill in its write (syslog-ng's own file destination) is no event: the
    # message was not acknowledged, and is written again after the start.
    out = []
    for line in data.split(b'\n'):
        try:
            out.append(json.loads(line.decode('utf-8')))
        except ValueError:
            pass
    return out


def protected_events(d):
    return parsed(inside(d.proc.pid, ['cat', LOG]).stdout)


def events_file(d):
    with open(d.path('events.jsonl'), 'rb') as f:
        return parsed(f.read())


def acknowledged_to_the_end(d, path):
    """Whether syslog-ng has acknowledged the file to its end: in the live persist file (as
    persist-tool dumps it) the file source's state holds, little-endian, the position
    acknowledged within its buffer (32 bits, at byte 4) and that buffer's position in the file
    (64 bits, at byte 24); a file larger than one buffer is acknowledged at their sum."""
    dump = subprocess.run(['persist-tool', 'dump', d.path('persist')], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
    entry = [l for l in dump.splitlines() if l.startswith('affile_sd_curpos(%s) = ' % path)]
    if not entry:
        return False
    value = bytes.fromhex(entry[0].split('"value": "')[1].split('"')[0])
    return int.from_bytes(value[24:32], 'little') + int.from_bytes(value[4:8], 'little') == os.path.getsize(path)


def settled_outputs(d):
    """Both outputs, after a moment for an event too many."""
    time.sleep(3)
    return {'protected log': protected_events(d), 'events file': events_file(d)}


def start(d):
    for left in ('ctl', 'pid'):
        if os.path.exists(d.path(left)):
            os.unlink(d.path(left))
    d.start(stdin=subprocess.DEVNULL)
    if not d.wait_for(lambda: os.path.exists(d.path('ctl')), timeout=60):
        raise AssertionError('the daemon did not start: ' + d.output()[-3000:])


def kill(d):
    with open(d.path('pid')) as f:
        os.kill(int(f.read()), signal.SIGKILL)
    d.proc.wait(timeout=60)
    d.stop()


def append(path, lines):
    with open(path, 'ab') as f:
        f.write(encoded(lines))


def until_done_or_stalled(done, progress, stall=20, timeout=300):
    """Waits until done() or until progress() has not changed for `stall` seconds."""
    deadline = time.time() + timeout
    last, since = progress(), time.time()
    while time.time() < deadline and not done():
        time.sleep(1)
        now = progress()
        if now != last:
            last, since = now, time.time()
        elif time.time() - since > stall:
            return False
    return done()


def assert_each_once_whole(test, lines, expected, context):
    """Each program's run came out once, its command line as expected."""
    shown = {p: [(l or '')[-60:] for l in lines.get(p, [])] for p in expected}
    test.assertEqual({p: [l == expected[p] for l in lines.get(p, [])] for p in expected},
                     {p: [True] for p in expected}, (shown, context))


def out_in_both(d, programs):
    """Both outputs, once every program named has come out in each (or they stalled)."""
    # read by a pattern, not parsed: the outputs hold hundreds of MB
    wanted, named = {p.encode() for p in programs}, re.compile(rb'"program": ?"([^"]*)"')

    def done():
        with open(d.path('events.jsonl'), 'rb') as f:
            in_file = set(named.findall(f.read()))
        return wanted <= in_file and wanted <= set(named.findall(inside(d.proc.pid, ['cat', LOG]).stdout))
    until_done_or_stalled(done, lambda: (os.path.getsize(d.path('events.jsonl')),
                                         inside(d.proc.pid, ['wc', '-c', LOG]).stdout), timeout=600)
    return settled_outputs(d)


class KilledWhileReadingABurstTest(unittest.TestCase):
    """48 runs (6 of 2 MB of arguments, 42 of the other real runs, each copy renumbered and
    named, of two users in turn) interleaved record by record, at most 24 open at once, appended to the watched audit
    log: syslog-ng killed with SIGKILL six times while it reads them, each time as soon as the
    events file holds a further few of them, and started again. Every run comes out whole in the
    protected log (once, but for at most one event per kill: the one being written as the kill
    came) and in the events file (which writes again what syslog-ng reads again), none
    `[incomplete]`: a run whose event waited in syslog-ng's queues at the kill comes out again
    from its records read again."""

    KILLS_AFTER = (2, 6, 12, 20, 30, 40)  # runs seen in the events file

    @classmethod
    def setUpClass(cls):
        small = [(LONGARGS, 3), (LONGARGS, 4), (LONGARGS, 5), (LONGARGS2, 5), (LONGARGS2, 7), (LONGARGS2, 10),
                 (LONGARGS2, 12), (LONGARGS2, 13)]
        sources = []
        for i in range(48):
            sources.append((LONGARGS2, 9) if i % 8 == 3 else small[i % len(small)])
        cls.expected = {'/bin/t%03d' % i: EXPECTED[s] for i, s in enumerate(sources)}
        # two users' runs, so that each kill finds both users' runs held
        burst = window([as_user(copy_of(lines, serial, '/bin/t%03d' % i, 3000 + i), 1001 + i % 2, 'unknown(%d)' % (1001 + i % 2))
                        for i, (lines, serial) in enumerate(sources)], 24)
        data = encoded(burst)
        cls.volume = len(data)
        config = example_config.load(enabled=('protected',), inputs='files')
        cls.outputs, cls.kills = [], []
        with SettingsMount(TREE) as settings, EventsLogMount(image_size=96 << 20) as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            try:
                example_config.make_input_files(config, d.dir)
                seen, read = set(), [0]

                def seen_in_events_file():
                    # what was appended since the last look, by whole lines
                    with open(d.path('events.jsonl'), 'rb') as f:
                        f.seek(read[0])
                        chunk = f.read()
                    chunk = chunk[:chunk.rfind(b'\n') + 1]
                    read[0] += len(chunk)
                    seen.update(re.findall(rb'"program":"(/bin/t\d{3})"', chunk))
                    return len(seen)

                start(d)
                began = time.time()
                open(d.path('events.jsonl'), 'a').close()
                with open(d.path('var/log/audit/audit.log'), 'ab') as f:
                    f.write(data)
                for k in cls.KILLS_AFTER:
                    d.wait_for(lambda: seen_in_events_file() >= k, timeout=120)
                    cls.kills.append((seen_in_events_file(), round(time.time() - began, 1)))
                    kill(d)
                    cls.outputs.append(d.output())
                    start(d)

                def done():
                    return (seen_in_events_file() == len(cls.expected) and
                            len(set(by_program(protected_events(d))) & set(cls.expected)) == len(cls.expected))
                until_done_or_stalled(done, lambda: (os.path.getsize(d.path('events.jsonl')),
                                                     inside(d.proc.pid, ['wc', '-c', LOG]).stdout))
                seen = settled_outputs(d)
                cls.protected, cls.events = seen['protected log'], seen['events file']
            finally:
                d.stop()
                cls.outputs.append(d.output())
                d.cleanup()

    def test_every_run_comes_out_whole(self):
        for name, events, once in (('protected log', self.protected, True), ('events file', self.events, False)):
            with self.subTest(output=name):
                lines = by_program(events)
                marked = [l[-80:] for ls in lines.values() for l in ls if '[incomplete]' in (l or '')]
                self.assertEqual(marked, [], self.outputs[-1][-3000:])
                missing = sorted(p for p in self.expected if p not in lines)
                self.assertEqual(missing, [], 'killed when the events file held (runs, at seconds) %s of %d runs; %d bytes' %
                                 (self.kills, len(self.expected), self.volume))
                for program, expected in sorted(self.expected.items()):
                    shown = lines[program]
                    self.assertEqual([l == expected for l in shown], [True] * len(shown),
                                     (program, [(l or '')[-80:] for l in shown]))
                if once:
                    # A repeat read again is known by its key; only the event being written as
                    # the kill came (its key not yet kept) may be written once more.
                    again = {p: len(ls) - 1 for p, ls in lines.items() if len(ls) > 1}
                    self.assertLessEqual(sum(again.values()), len(self.kills), again)
                self.assertEqual(sorted(set(lines) - set(self.expected)), [])


class StateOnTmpfs(object):
    """The daemon's state folder on a tmpfs of `size` in a mount namespace of its own, held by a
    process of its own: the harness's namespaces end with each start of the daemon, this one
    outlives them (wrap() puts the daemon's inside it). path() reaches a file of it from here."""

    def __init__(self, folder, size):
        os.mkdir(folder, 0o700)
        self.folder = folder
        self.holder = subprocess.Popen(
            ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
             'mount -t tmpfs -o size="$1",mode=0700 zorva-state "$0" && echo mounted && exec sleep infinity',
             folder, size], stdout=subprocess.PIPE)
        if self.holder.stdout.readline() != b'mounted\n':
            self.close()
            raise AssertionError('no tmpfs for the state folder')

    def wrap(self):
        return ['nsenter', '-t', str(self.holder.pid), '-m', '--']

    def path(self, name):
        return '/proc/%d/root%s/%s' % (self.holder.pid, self.folder, name)

    def fill(self):
        fd = os.open(self.path('filler'), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b'\0' * (1 << 16))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def free(self):
        os.unlink(self.path('filler'))

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def journal_reports(output, words):
    # the destination's own file says "kept in memory only" too, of what it wrote
    return [l for l in output.splitlines() if words in l and 'what the destination' not in l]


class FullStateFolderTest(unittest.TestCase):
    """The state folder's file system full, so that the journal of the runs held cannot be
    written: the SYSCALL and two of the three EXECVE records of the real run of serial 12 among
    two other runs, syslog-ng killed, started again, then the run's last records. The run comes
    out once in the protected log, marked `[incomplete]`, with what its records read after the
    start hold (the rest of its arguments, its process title, its working folder and program).
    The journal that cannot be written is said once by each process, however many runs are held;
    once space is freed and a further run begins, that it is written again."""

    @classmethod
    def setUpClass(cls):
        cut = records(LONGARGS2, 12)
        cls.cut = cut
        before = {'/bin/t001': copy_of(LONGARGS2, 5, '/bin/t001', 4001),
                  '/bin/t002': copy_of(LONGARGS2, 10, '/bin/t002', 4002)}
        after = {'/bin/t003': copy_of(LONGARGS2, 12, '/bin/t003', 4003),
                 '/bin/t004': copy_of(LONGARGS2, 12, '/bin/t004', 4004)}
        cls.expected = {'/bin/t001': IN_PARTS, '/bin/t002': 'FF' * 8000 + ' after',
                        '/bin/t003': THREE_RECORDS, '/bin/t004': THREE_RECORDS}
        config = example_config.load(enabled=('protected',), inputs='files')
        with SettingsMount(TREE) as settings, EventsLogMount() as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']})
            try:
                state = StateOnTmpfs(d.path('state'), '1m')
            except BaseException:
                d.cleanup()
                raise
            d.wrap = state.wrap() + settings.wrap() + mount.wrap()
            try:
                example_config.make_input_files(config, d.dir)
                audit = d.path('var/log/audit/audit.log')

                def programs(events):
                    return set(by_program(events))

                def out_in_both(names):
                    return (set(names) <= programs(protected_events(d)) and set(names) <= programs(events_file(d)))

                state.fill()
                start(d)
                # the cut run's first records among two whole runs: three runs held at once
                append(audit, round_robin([cut[:3]] + list(before.values())))
                d.wait_for(lambda: out_in_both(before), timeout=60)
                # every record read and acknowledged: none is read again after the kill
                if not d.wait_for(lambda: acknowledged_to_the_end(d, audit), timeout=30):
                    raise AssertionError('the audit log not acknowledged to its end: ' + d.output()[-3000:])
                cls.first_output = d.output()
                kill(d)
                start(d)
                append(audit, cut[3:])

                def cut_out():
                    return ({None, '/bin/true'} & programs(protected_events(d)) and
                            {None, '/bin/true'} & programs(events_file(d)))
                d.wait_for(cut_out, timeout=30)
                # a run held while the folder is still full, then the space freed, a further run begun
                append(audit, after['/bin/t003'][:3])
                d.wait_for(lambda: journal_reports(d.output(), 'kept in memory only'), timeout=20)
                state.free()
                append(audit, after['/bin/t004'][:3])
                d.wait_for(lambda: journal_reports(d.output(), 'written again'), timeout=20)
                append(audit, after['/bin/t003'][3:] + after['/bin/t004'][3:])
                d.wait_for(lambda: out_in_both(after), timeout=60)
                cls.seen = settled_outputs(d)
            finally:
                d.stop()
                cls.second_output = d.output()
                state.close()
                d.cleanup()

    def test_a_run_whose_first_records_were_lost_comes_out_marked(self):
        title = bytes.fromhex(self.cut[-1].split('proctitle=')[1]).decode().replace('\0', ' ')
        last = self.cut[3]  # the last EXECVE record: the end of argument 2 in hexadecimal, then argument 3
        end, tail = re.match(r'^type=EXECVE msg=audit\([^)]*\):  a2\[2\]=([0-9A-F]+) a3="(\w+)"$', last).groups()
        cwd = re.search(r' cwd="([^"]*)"', self.cut[3 + 1]).group(1)
        program = re.search(r' item=0 name="([^"]*)"', self.cut[3 + 2]).group(1)
        shown = re.compile(r'\A%s \.\.\. \[lost before argument \d+\] \.\.\. .*%s \[cwd: %s\] \[incomplete\]\Z' % (
            re.escape(title.split(' ', 1)[1]), re.escape(bytes.fromhex(end).decode()[-40:] + ' ' + tail),
            re.escape(cwd)), re.S)
        for name, events in self.seen.items():
            with self.subTest(output=name):
                runs = [e['MSG']['zorva-audit'] for e in program_runs(events)
                        if e['MSG']['zorva-audit'].get('program') not in self.expected]
                if name == 'protected log':
                    self.assertEqual(len(runs), 1, (runs, self.second_output[-3000:]))
                self.assertTrue(runs, self.second_output[-3000:])
                for run in runs:
                    self.assertEqual(run.get('program'), program)
                    line = run.get('command_line') or ''
                    self.assertRegex(line, shown, (line[:200], line[-200:]))

    def test_a_journal_that_cannot_be_written_is_said_once_and_again_when_it_can(self):
        for output in (self.first_output, self.second_output):
            self.assertEqual(len(journal_reports(output, 'kept in memory only')), 1, output[-3000:])
        lines = self.second_output.splitlines()
        full = lines.index(journal_reports(self.second_output, 'kept in memory only')[0])
        self.assertTrue([l for l in lines[full + 1:] if l in journal_reports(self.second_output, 'written again')],
                        self.second_output[-3000:])
        # what was held in memory meanwhile comes out whole
        for name, events in self.seen.items():
            with self.subTest(output=name):
                lines = by_program(events)
                for program, expected in sorted(self.expected.items()):
                    self.assertEqual(lines.get(program), [expected], program)


class FloodBesideRootTest(unittest.TestCase):
    """Root's four concurrent runs (two of 2 MB of arguments, two of three records) begin, then a
    user's flood of 50 concurrent runs of 2 MB (about 200 MB of records, more than all runs held
    may take), record by record, with root's later records spread among it, so that root's runs
    are the oldest held while the flood holds the most; then root's last records. Root's runs come
    out whole: what the user's runs hold counts against the user, whose own runs are given up."""

    @classmethod
    def setUpClass(cls):
        root = [as_user(copy_of(LONGARGS2, serial, '/bin/r%03d' % i, 5000 + i), 0, 'root')
                for i, serial in enumerate((9, 12, 9, 12))]
        cls.expected = {'/bin/r%03d' % i: EXPECTED[(LONGARGS2, serial)] for i, serial in enumerate((9, 12, 9, 12))}
        cls.users = ['/bin/u%03d' % i for i in range(50)]
        flood = round_robin([as_user(copy_of(LONGARGS2, 9, program, 6000 + i), 1001, 'unknown(1001)')
                             for i, program in enumerate(cls.users)])
        data = encoded(spread_beside(flood, root))
        cls.volume = len(data)
        config = example_config.load(enabled=('protected',))
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='512m') as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(data)
                d.proc.stdin.flush()
                cls.seen = out_in_both(d, list(cls.expected) + cls.users)
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_roots_runs_come_out_whole_and_the_floods_are_given_up_marked(self):
        for name, events in self.seen.items():
            with self.subTest(output=name):
                lines = by_program(events)
                assert_each_once_whole(self, lines, self.expected, '%d bytes of records' % self.volume)
                # given up, never lost without a word
                self.assertEqual([p for p in self.users if p not in lines], [], self.output[-3000:])
                for program in self.users:
                    self.assertEqual([l == FIFTEEN or (l or '').endswith(' [incomplete]') for l in lines[program]],
                                     [True] * len(lines[program]), program)

def spread_beside(flood, runs):
    """The flood's records with each of the runs' first two records (its SYSCALL and first
    EXECVE record) before them, the runs' EXECVE records but the last spread among them and the
    rest after them: the runs are held from the flood's first record to its last."""
    last = [max(i for i, l in enumerate(r) if l.startswith('type=EXECVE ')) for r in runs]
    middle = round_robin([r[2:k] for r, k in zip(runs, last)])
    step = len(flood) // (len(middle) + 1)
    lines = round_robin([r[:2] for r in runs])
    for i, line in enumerate(flood):
        lines.append(line)
        if i % step == step - 1 and i // step < len(middle):
            lines.append(middle[i // step])
    return lines + round_robin([r[k:] for r, k in zip(runs, last)])


def held_then_last(runs):
    """The records of the runs interleaved, each but its last EXECVE record and those after it;
    then those, interleaved."""
    last = [max(i for i, l in enumerate(r) if l.startswith('type=EXECVE ')) for r in runs]
    return round_robin([r[:k] for r, k in zip(runs, last)]), round_robin([r[k:] for r, k in zip(runs, last)])


def sendto_records(count, first_serial):
    """auditd's own sendto SYSCALL records (no program run): other records of the host."""
    line = [l for l in settings_tree.enriched_sample_lines() if l.startswith('type=SYSCALL ') and ' syscall=44 ' in l][0]
    return [STAMP.sub('msg=audit(%s.%03d:%d)' % (SECONDS, n % 1000, n), line, count=1)
            for n in range(first_serial, first_serial + count)]


class TwoUsersKilledWhileHeldTest(unittest.TestCase):
    """Two users' 18 concurrent runs of 2 MB of arguments each (about 68 MiB of records a user,
    136 MiB together: within each user's bound and the bound of all, past one user's), every
    record but the last ones read, syslog-ng killed, started again, then the last records. Every
    run comes out whole in both outputs: the runs taken again count against the users they were
    held for, as before the kill."""

    @classmethod
    def setUpClass(cls):
        runs, cls.expected = [], {}
        for i in range(36):
            uid = 1001 + i % 2
            program = '/bin/w%03d' % i
            runs.append(as_user(copy_of(LONGARGS2, 9, program, 7000 + i), uid, 'unknown(%d)' % uid))
            cls.expected[program] = FIFTEEN
        held, rest = held_then_last(runs)
        config = example_config.load(enabled=('protected',), inputs='files')
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='512m') as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            try:
                example_config.make_input_files(config, d.dir)
                audit = d.path('var/log/audit/audit.log')
                start(d)
                open(d.path('events.jsonl'), 'a').close()
                append(audit, held)
                # every record held read: the journal holds them all
                journal = d.path('state/execve-runs')
                if not d.wait_for(lambda: os.path.exists(journal) and os.path.getsize(journal) >= len(encoded(held)),
                                  timeout=300):
                    raise AssertionError('the runs held not journaled: ' + d.output()[-3000:])
                cls.before_kill = d.output()
                kill(d)
                start(d)
                append(audit, rest)
                cls.seen = out_in_both(d, cls.expected)
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_every_run_comes_out_whole_once_in_both_outputs(self):
        for name, events in self.seen.items():
            with self.subTest(output=name):
                assert_each_once_whole(self, by_program(events), self.expected, self.output[-3000:])

    def test_nothing_is_said_given_up(self):
        for output in (self.before_kill, self.output):
            self.assertEqual([l for l in output.splitlines() if 'given up' in l], [])


class GivenUpWhileItsRecordsStillComeTest(unittest.TestCase):
    """A user's 36 concurrent runs of 2 MB of arguments (more than one user's bound), root's two
    runs of three records among them: the user's oldest runs are given up, and said so, while
    their records still come. Then more than ten thousand other records of the host, as a
    process the kernel held back lets them pass, then the runs' last records. Each run gives one
    event, the same in both outputs: the later records of a run given up give no second one."""

    @classmethod
    def setUpClass(cls):
        user = [as_user(copy_of(LONGARGS2, 9, '/bin/u%03d' % i, 8000 + i), 1001, 'unknown(1001)') for i in range(36)]
        root = [as_user(copy_of(LONGARGS2, 12, '/bin/r%03d' % i, 8100 + i), 0, 'root') for i in range(2)]
        cls.users = ['/bin/u%03d' % i for i in range(36)]
        cls.expected = {'/bin/r000': THREE_RECORDS, '/bin/r001': THREE_RECORDS}
        held, rest = held_then_last(user + root)
        lines = held + sendto_records(12000, 9000) + rest
        config = example_config.load(enabled=('protected',))
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='512m') as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(encoded(lines))
                d.proc.stdin.flush()
                cls.seen = out_in_both(d, list(cls.expected) + cls.users)
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_each_run_gives_one_event_alike_in_both_outputs(self):
        runs = {}
        for name, events in self.seen.items():
            with self.subTest(output=name):
                lines = by_program(events)
                runs[name] = sorted((p or '', l or '') for p, ls in lines.items() for l in ls)
                self.assertEqual({p: len(lines.get(p, [])) for p in list(self.expected) + self.users},
                                 {p: 1 for p in list(self.expected) + self.users}, self.output[-3000:])
                self.assertEqual({p: lines[p] for p in self.expected}, {p: [l] for p, l in self.expected.items()})
                cut = [p for p in self.users if lines[p][0] != FIFTEEN]
                self.assertTrue(cut)
                self.assertEqual([p for p in cut if not lines[p][0].endswith(' [incomplete]')], [])
        self.assertEqual(runs['events file'], runs['protected log'])

    def test_the_runs_given_up_are_said_naming_the_user_and_the_bound(self):
        said = [l for l in self.output.splitlines() if 'given up at the bound' in l]
        self.assertEqual(len(said), 1, self.output[-3000:])
        self.assertIn('of user 1001 given up at the bound of the runs one user may hold (134217728 bytes)', said[0])


if __name__ == '__main__':
    unittest.main()
