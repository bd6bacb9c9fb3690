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


class KilledWhileReadingABurstTest(unittest.TestCase):
    """48 runs (6 of 2 MB of arguments, 42 of the other real runs, each copy renumbered and
    named) interleaved record by record, at most 24 open at once, appended to the watched audit
    log: syslog-ng killed with SIGKILL six times while it reads them, each time as soon as the
    events file holds a further few of them, and started again. Every run comes out whole once
    in the protected log and at least once in the events file (which writes again what syslog-ng
    reads again), none `[incomplete]`: a run whose event waited in syslog-ng's queues at the kill
    comes out again from its records read again."""

    KILLS_AFTER = (2, 6, 12, 20, 30, 40)  # runs seen in the events file

    @classmethod
    def setUpClass(cls):
        small = [(LONGARGS, 3), (LONGARGS, 4), (LONGARGS, 5), (LONGARGS2, 5), (LONGARGS2, 7), (LONGARGS2, 10),
                 (LONGARGS2, 12), (LONGARGS2, 13)]
        sources = []
        for i in range(48):
            sources.append((LONGARGS2, 9) if i % 8 == 3 else small[i % len(small)])
        cls.expected = {'/bin/t%03d' % i: EXPECTED[s] for i, s in enumerate(sources)}
        burst = window([copy_of(lines, serial, '/bin/t%03d' % i, 3000 + i) for i, (lines, serial) in enumerate(sources)],
                       24)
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
                time.sleep(3)  # a moment for an event too many
                cls.protected = protected_events(d)
                cls.events = events_file(d)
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
                    if once:
                        self.assertEqual(len(shown), 1, program)
                    self.assertEqual([l == expected for l in shown], [True] * len(shown),
                                     (program, [(l or '')[-80:] for l in shown]))
                self.assertEqual(sorted(set(lines) - set(self.expected)), [])


if __name__ == '__main__':
    unittest.main()
