"""Program runs given up at a bound, through the example configuration with its protected events
log in the real daemon: what the lines that say so count adds up to the runs that come out
marked `[incomplete]`, across kills of syslog-ng in the middle of a flood and when no record
follows the flood; and a run given up long ago gives no second event from its last records read
after a kill."""
import os
import re
import time
import unittest

import example_config
from events_log_mount import EventsLogMount
from harness import Daemon, SettingsMount
from test_derived_faults import TREE
from test_execve_faults import (EXPECTED, FIFTEEN, LONGARGS2, acknowledged_to_the_end, append, as_user, by_program,
                                copy_of, encoded, held_then_last, kill, out_in_both, protected_events, round_robin,
                                sendto_records, spread_beside, start)
from test_execve_runs import THREE_RECORDS, program_runs

INCOMPLETE = ' [incomplete]'
LOST = '[lost before argument'
# The leading count of a line that says runs were given up at a bound (in each of its forms),
# and the runs held back from the line before, which the first form adds.
SAID = re.compile(r'''ValueError\(['"](\d+) ''')
MORE = re.compile(r'; (\d+) more given up at a bound since the last such line')
PROGRAM = re.compile(rb'"program":"(/bin/f\d{3})"')


def given_up_lines(output):
    return [l for l in output.splitlines() if 'given up at' in l and 'ModZorvaAuditParser.parse()' in l]


def counts_said(output):
    """What each line that says runs were given up counts (None for a line of no known form)."""
    out = []
    for line in given_up_lines(output):
        first, more = SAID.search(line), MORE.search(line)
        out.append(int(first.group(1)) + (int(more.group(1)) if more else 0) if first else None)
    return out


def said(outputs):
    return sum(c or 0 for o in outputs for c in counts_said(o))


def runs_listed(events):
    return sorted((p or '', l or '') for p, ls in by_program(events).items() for l in ls)


def lost_shown(events):
    """The events of runs whose first records were not held: the program and what the line
    says around the loss."""
    lines = [(e['MSG']['zorva-audit'].get('program'), e['MSG']['zorva-audit'].get('command_line') or '')
             for e in program_runs(events)]
    return [(p, l[max(0, l.find(LOST) - 20):l.find(LOST) + 40]) for p, l in lines if LOST in l]


class IncompleteInEventsFile(object):
    """The flood's programs whose event in the events file is marked `[incomplete]`, read on from
    where the last call stopped, by whole lines."""

    def __init__(self, path):
        self.path, self.read, self.programs = path, 0, set()

    def __call__(self):
        with open(self.path, 'rb') as f:
            f.seek(self.read)
            chunk = f.read()
        chunk = chunk[:chunk.rfind(b'\n') + 1]
        self.read += len(chunk)
        for line in chunk.split(b'\n'):
            program = PROGRAM.search(line)
            if program and (INCOMPLETE + '"').encode() in line:
                self.programs.add(program.group(1))
        return len(self.programs)


class FloodKilledMidFloodTest(unittest.TestCase):
    """One user's flood of 56 concurrent runs of 2 MB of arguments (about 220 MB of records,
    past the user's bound by twenty-odd runs) appended to the watched audit log, root's three
    runs of three records held beside it from its first record to its last; syslog-ng killed
    with SIGKILL twice while runs given up are held back from the line that says them (a few
    seconds after such a line, more runs given up than said), and started again. The lines of
    all three processes count every run that comes out `[incomplete]`, once: a run given up
    before a stop is said after it if it was not before. Each run gives one event in the
    protected log (but for the one being written as a kill came); root's come out whole."""

    KILLS = 2

    @classmethod
    def setUpClass(cls):
        cls.users = ['/bin/f%03d' % i for i in range(56)]
        flood = round_robin([as_user(copy_of(LONGARGS2, 9, p, 20000 + i), 1001, 'unknown(1001)')
                             for i, p in enumerate(cls.users)])
        root = [as_user(copy_of(LONGARGS2, 12, '/bin/r%03d' % i, 21000 + i), 0, 'root') for i in range(3)]
        cls.expected = {'/bin/r%03d' % i: EXPECTED[(LONGARGS2, 12)] for i in range(3)}
        data = spread_beside(flood, root)
        config = example_config.load(enabled=('protected',), inputs='files')
        cls.outputs, cls.kills = [], []
        # an image, not a tmpfs: the protected log outlives the kills
        with SettingsMount(TREE) as settings, EventsLogMount(image_size=320 << 20) as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            try:
                example_config.make_input_files(config, d.dir)
                audit = d.path('var/log/audit/audit.log')
                start(d)
                began = time.time()
                open(d.path('events.jsonl'), 'a').close()
                incomplete = IncompleteInEventsFile(d.path('events.jsonl'))
                append(audit, data)
                for _ in range(cls.KILLS):
                    lines = {'seen': 0, 'at': 0.0}

                    def held_back():
                        # within the interval after this process's newest line, with more runs
                        # given up than all lines said: those are held back, unsaid
                        now = given_up_lines(d.output())
                        if len(now) != lines['seen']:
                            lines['seen'], lines['at'] = len(now), time.time()
                        return (bool(now) and time.time() - lines['at'] < 8 and
                                incomplete() >= said(cls.outputs + [d.output()]) + 2)
                    if not d.wait_for(held_back, timeout=180):
                        raise AssertionError('no moment with runs given up held back: %s %s' % (
                            cls.kills, d.output()[-3000:]))
                    seen_at_kill, said_at_kill = incomplete(), said(cls.outputs + [d.output()])
                    kill(d)
                    cls.kills.append({'incomplete in the events file': seen_at_kill, 'said': said_at_kill,
                                      'seconds': round(time.time() - began, 1)})
                    cls.outputs.append(d.output())
                    start(d)
                cls.seen = out_in_both(d, cls.users + list(cls.expected))
                # a line held back at the flood's end: said by the end of its interval
                d.wait_for(lambda: said(cls.outputs + [d.output()]) >= incomplete(), timeout=30)
            finally:
                d.stop()
                cls.outputs.append(d.output())
                d.cleanup()

    def marked(self, events):
        return {p for p, ls in by_program(events).items() if p in self.users and
                any((l or '').endswith(INCOMPLETE) for l in ls)}

    def test_the_lines_count_each_run_given_up_once(self):
        counts = [counts_said(o) for o in self.outputs]
        self.assertNotIn(None, sum(counts, []), [given_up_lines(o) for o in self.outputs])
        self.assertEqual([c for c in sum(counts, []) if c <= 0], [])
        marked = self.marked(self.seen['protected log'])
        self.assertEqual((sum(sum(counts, [])), len(marked)), (len(marked), len(marked)),
                         'counts said by process %s; killed at %s' % (counts, self.kills))
        # the events file writes again what was read again, never another run
        self.assertEqual(self.marked(self.seen['events file']), marked)

    def test_each_run_comes_out_once_roots_whole(self):
        protected = by_program(self.seen['protected log'])
        # one event each; the one being written as a kill came (its key not yet kept) may be
        # written again after the start, the same
        self.assertEqual({p: len(set(protected.get(p, []))) for p in self.users + list(self.expected)},
                         {p: 1 for p in self.users + list(self.expected)}, self.kills)
        again = {p: len(ls) - 1 for p, ls in protected.items() if len(ls) > 1}
        self.assertLessEqual(sum(again.values()), self.KILLS, again)
        self.assertEqual({p: set(protected[p]) for p in self.expected}, {p: {l} for p, l in self.expected.items()})
        self.assertEqual([p for p in self.users if protected[p][0] != FIFTEEN and
                          not protected[p][0].endswith(INCOMPLETE)], [])
        self.assertEqual(sorted(set(protected) - set(self.users) - set(self.expected)), [])
        # the events file writes again what was read again: as a set
        self.assertEqual(sorted(set(runs_listed(self.seen['events file']))),
                         sorted(set(runs_listed(self.seen['protected log']))))
        for name, events in self.seen.items():
            with self.subTest(output=name):
                self.assertEqual(lost_shown(events), [])


class FloodThenSilenceTest(unittest.TestCase):
    """One user's flood of 48 concurrent runs of 2 MB of arguments (past the user's bound by
    some fifteen runs, given up within a few seconds: the first said at once, those after it
    held back from the line), then no record at all, stdin kept open. Before long the runs held
    back are said too: every run marked `[incomplete]` is counted by a line, once."""

    @classmethod
    def setUpClass(cls):
        cls.users = ['/bin/f%03d' % i for i in range(48)]
        flood = round_robin([as_user(copy_of(LONGARGS2, 9, p, 30000 + i), 1001, 'unknown(1001)')
                             for i, p in enumerate(cls.users)])
        config = example_config.load(enabled=('protected',))
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='512m') as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(encoded(flood))
                d.proc.stdin.flush()
                cls.seen = out_in_both(d, cls.users)
                cls.marked = {p for p, ls in by_program(cls.seen['protected log']).items()
                              if any((l or '').endswith(INCOMPLETE) for l in ls)}
                d.wait_for(lambda: said([d.output()]) >= len(cls.marked), timeout=30)
                # and no line more after it: a further interval
                time.sleep(11)
                cls.output = d.output()
            finally:
                d.stop()
                d.cleanup()

    def test_the_runs_held_back_are_said_without_a_further_record(self):
        counts = counts_said(self.output)
        # the fixture's point: more runs given up than the first line said
        self.assertTrue(counts and counts[0] is not None and counts[0] < len(self.marked),
                        (counts, len(self.marked)))
        self.assertEqual([c for c in counts if c is None or c <= 0], [], given_up_lines(self.output))
        self.assertEqual(sum(counts), len(self.marked), given_up_lines(self.output))
        lines = by_program(self.seen['protected log'])
        self.assertEqual({p: len(lines.get(p, [])) for p in self.users}, {p: 1 for p in self.users})
        self.assertEqual([p for p in self.users if lines[p][0] != FIFTEEN and p not in self.marked], [])


class GivenUpRunKilledAfterItsRecordsLeftTheStateFileTest(unittest.TestCase):
    """A user's 36 concurrent runs of 2 MB of arguments (past the user's bound: the oldest are
    given up, and come out marked, while their records still come) and root's two runs of three
    records, every record but the last ones; then 12,000 other records of the host, so that the
    records of the runs given up leave the state folder's file; syslog-ng killed once it has
    acknowledged all of it, started again, then the runs' last records. Each run gives one event,
    the same in both outputs: the last records of a run given up before the kill give no second
    one."""

    @classmethod
    def setUpClass(cls):
        cls.users = ['/bin/u%03d' % i for i in range(36)]
        user = [as_user(copy_of(LONGARGS2, 9, p, 40000 + i), 1001, 'unknown(1001)') for i, p in enumerate(cls.users)]
        root = [as_user(copy_of(LONGARGS2, 12, '/bin/r%03d' % i, 40100 + i), 0, 'root') for i in range(2)]
        cls.expected = {'/bin/r000': THREE_RECORDS, '/bin/r001': THREE_RECORDS}
        held, rest = held_then_last(user + root)
        config = example_config.load(enabled=('protected',), inputs='files')
        with SettingsMount(TREE) as settings, EventsLogMount(image_size=192 << 20) as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            try:
                example_config.make_input_files(config, d.dir)
                audit = d.path('var/log/audit/audit.log')
                start(d)
                open(d.path('events.jsonl'), 'a').close()
                append(audit, held + sendto_records(12000, 41000))
                # nothing read again after the kill: what the runs given up were is only in the
                # state folder
                if not d.wait_for(lambda: acknowledged_to_the_end(d, audit), timeout=300):
                    raise AssertionError('the audit log not acknowledged to its end: ' + d.output()[-3000:])
                cls.cut_before_kill = sorted(p for p, ls in by_program(protected_events(d)).items()
                                             if any((l or '').endswith(INCOMPLETE) for l in ls))
                kill(d)
                cls.before_kill = d.output()
                start(d)
                append(audit, rest)
                cls.seen = out_in_both(d, cls.users + list(cls.expected))
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_each_run_gives_one_event_alike_in_both_outputs(self):
        self.assertTrue(self.cut_before_kill, self.before_kill[-3000:])
        for name, events in self.seen.items():
            with self.subTest(output=name):
                self.assertEqual(lost_shown(events), [], self.output[-3000:])
                lines = by_program(events)
                self.assertEqual({p: len(lines.get(p, [])) for p in self.users + list(self.expected)},
                                 {p: 1 for p in self.users + list(self.expected)})
                self.assertEqual({p: lines[p] for p in self.expected}, {p: [l] for p, l in self.expected.items()})
                cut = sorted(p for p in self.users if lines[p][0] != FIFTEEN)
                self.assertEqual(cut, self.cut_before_kill)
                self.assertEqual([p for p in cut if not lines[p][0].endswith(INCOMPLETE)], [])
        # all of it acknowledged before the kill: nothing is written again, not even in the events file
        self.assertEqual(runs_listed(self.seen['events file']), runs_listed(self.seen['protected log']))


if __name__ == '__main__':
    unittest.main()
