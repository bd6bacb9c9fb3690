"""Program runs whose long arguments the kernel wrote over several EXECVE records, through the
example configuration with its protected events log in the real daemon: Debian 12's real
records of three runs give one PROGRAM_RUN each, with every argument, and no other event; runs
interleaved by the dozen come out whole, an argument the kernel wrote in hexadecimal parts as
text, a command line of 2 MB whole; a run cut in two by a stop or a kill of syslog-ng comes out
whole after the start."""
import json
import os
import re
import signal
import subprocess
import unittest

import example_config
import settings_tree
from events_log_mount import LOG, EventsLogMount
from harness import Daemon, SettingsMount
from test_derived_faults import TREE, inside

Y = 'y' * 5000
# The command lines as executed (the arguments after the program), by serial.
COMMAND_LINES = {
    3: 'short ' + 'x' * 9000 + '; rm -rf /srv/evidence tail',
    4: ' '.join([Y, Y, Y, 'end']),
    5: 'z' * 8000 + ' spaced "q"',
}


def program_runs(lines):
    return [e for e in lines if e.get('MSG', {}).get('zorva-audit', {}).get('message_id') == 'PROGRAM_RUN']


class ExecveRunsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        config = example_config.load(enabled=('protected',))
        lines = settings_tree.enriched_longargs_lines()
        assert len(lines) == 24
        with SettingsMount(TREE) as settings, EventsLogMount() as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(''.join(l + '\n' for l in lines).encode('utf-8', 'surrogateescape'))
                d.proc.stdin.flush()

                def protected():
                    return inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()
                d.wait_for(lambda: len(protected()) >= 3 and len(d.lines('events.jsonl')) >= 3, timeout=60)
                # a moment for an event too many
                d.wait_for(lambda: False, timeout=3)
                cls.protected = [json.loads(l) for l in protected()]
                cls.events = [json.loads(l) for l in d.lines('events.jsonl')]
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def check(self, events):
        runs = program_runs(events)
        self.assertEqual(len(runs), 3, self.output)
        for event in runs:
            self.assertEqual(event['MSG']['zorva-audit']['program'], '/bin/true')
        lines = [e['MSG']['zorva-audit']['command_line'] for e in runs]
        self.assertEqual(sorted(lines), sorted(COMMAND_LINES.values()), [len(l) for l in lines])

    def test_events_file_one_event_per_run_with_every_argument(self):
        self.check(self.events)
        # no event of a continuation record, empty or other
        self.assertEqual(len(self.events), 3, [e['MSG'] for e in self.events if e not in program_runs(self.events)])

    def test_protected_log_one_event_per_run_with_every_argument(self):
        self.check(self.protected)
        self.assertEqual(len(self.protected), 3)


LONGARGS2 = settings_tree.enriched_longargs2_lines()
STAMP = re.compile(r'(msg=audit\(\d+\.\d+:)(\d+)(\))')
PADDED = '-v p=' + 'P' * 131069 + ' BEGIN{system("rm -rf /srv/evidence")}'
FIFTEEN = ' '.join(['Z' * 131071] * 15)
THREE_RECORDS = 'short ' + 'x' * 9000 + '; rm -rf /srv/evidence tail'
IN_PARTS = 'rm${IFS}-rf${IFS}/srv/evidence;:' + 'A' * 8000


def of_serial(serial):
    return [l for l in LONGARGS2 if STAMP.search(l).group(2) == str(serial)]


def renumbered(lines, serial):
    return [STAMP.sub(lambda m: m.group(1) + str(serial) + m.group(3), l, count=1) for l in lines]


def round_robin(runs):
    """The records of several runs, one of each in turn, as the kernel interleaves concurrent
    runs."""
    out = []
    for i in range(max(len(r) for r in runs)):
        out.extend(r[i] for r in runs if i < len(r))
    return out


def command_lines(events):
    return [e['MSG']['zorva-audit'].get('command_line') for e in program_runs(events)]


class WholeRunsTest(unittest.TestCase):
    """The ten real runs, then 32 concurrent runs of 2 MB of arguments (the real run of 15
    arguments of 131,071 bytes, renumbered) and among their records 32 concurrent runs of three
    records each (the real run of serial 12): thousands of records between two of one run's."""

    @classmethod
    def setUpClass(cls):
        config = example_config.load(enabled=('protected',))
        big = round_robin([renumbered(of_serial(9), 1000 + i) for i in range(32)])
        small = round_robin([renumbered(of_serial(12), 2000 + i) for i in range(32)])
        step = len(big) // len(small)
        flood = []
        for i, line in enumerate(big):
            flood.append(line)
            if i % step == step - 1 and i // step < len(small):
                flood.append(small[i // step])
        assert len(flood) == len(big) + len(small)
        cls.expected = 11 + 64  # serials 4 to 14, and the 64 copies
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='384m') as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(''.join(l + '\n' for l in LONGARGS2 + flood).encode('utf-8', 'surrogateescape'))
                d.proc.stdin.flush()

                def count():
                    return int(inside(d.proc.pid, ['wc', '-l', LOG]).stdout.split()[0] or 0)
                d.wait_for(lambda: len(d.lines('events.jsonl')) >= cls.expected and count() >= cls.expected,
                           timeout=600)
                d.wait_for(lambda: False, timeout=3)  # a moment for an event too many
                cls.protected = [json.loads(l) for l in inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()]
                cls.events = [json.loads(l) for l in d.lines('events.jsonl')]
            finally:
                d.stop()
                cls.output = d.output()
                d.cleanup()

    def outputs(self):
        return (('events file', self.events), ('protected log', self.protected))

    def test_interleaved_runs_come_out_whole(self):
        for name, events in self.outputs():
            with self.subTest(output=name):
                lines = command_lines(events)
                self.assertEqual(len(lines), self.expected, self.output[-3000:])
                self.assertEqual([l[-60:] for l in lines if '[incomplete]' in l or '[cut:' in l], [])
                self.assertEqual(lines.count(FIFTEEN), 33)
                self.assertEqual(lines.count(THREE_RECORDS), 33)

    def test_an_argument_in_parts_is_shown_as_a_short_one_with_its_bytes(self):
        for name, events in self.outputs():
            with self.subTest(output=name):
                lines = command_lines(events)
                for shown in (IN_PARTS, 'rm${IFS}-rf${IFS}/srv/evidence;:' + 'A' * 7000,
                              u'\u00e9' * 5000 + u' ' + u'\u20ac' * 3000, 'FF' * 8000 + ' after'):
                    self.assertEqual(lines.count(shown), 1, shown[:40])

    def test_the_command_line_is_whole_up_to_the_kernels_bound(self):
        for name, events in self.outputs():
            with self.subTest(output=name):
                lines = command_lines(events)
                self.assertEqual(lines.count(PADDED), 1, [l[-60:] for l in lines if l.startswith('-v p=')])
                self.assertIn(FIFTEEN, lines)


class RunAcrossARestartTest(unittest.TestCase):
    """The SYSCALL and two of the three EXECVE records of a real run in the audit log, syslog-ng
    stopped or killed, started again, then the last records: one PROGRAM_RUN, whole."""

    def run_cut_by(self, end):
        config = example_config.load(enabled=('protected',), inputs='files')
        lines = of_serial(12)
        first, rest = lines[:3], lines[3:]
        with SettingsMount(TREE) as settings, EventsLogMount() as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            self.addCleanup(d.cleanup)
            example_config.make_input_files(config, d.dir)
            audit = d.path('var/log/audit/audit.log')

            def write(records):
                with open(audit, 'ab') as f:
                    f.write(''.join(l + '\n' for l in records).encode('utf-8', 'surrogateescape'))

            def start():
                for left in ('ctl', 'pid'):
                    if os.path.exists(d.path(left)):
                        os.unlink(d.path(left))
                d.start(stdin=subprocess.DEVNULL)
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('ctl')), timeout=60), d.output())

            journal = d.path('state/execve-runs')
            start()
            write(first)
            # Both EXECVE records taken: the journal holds them.
            d.wait_for(lambda: os.path.exists(journal) and os.path.getsize(journal) > len(first[1]) + len(first[2]),
                       timeout=60)
            output = d.output()
            if end == 'stop':
                d.stop()
            else:
                with open(d.path('pid')) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
                d.proc.wait(timeout=60)
                d.stop()
            start()
            write(rest)
            try:
                def protected():
                    return [json.loads(l) for l in inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()]
                d.wait_for(lambda: program_runs(protected()) and program_runs([json.loads(l) for l in d.lines('events.jsonl')]),
                           timeout=60)
                d.wait_for(lambda: False, timeout=3)  # a moment for an event too many
                seen = {'protected log': protected(), 'events file': [json.loads(l) for l in d.lines('events.jsonl')]}
            finally:
                d.stop()
                output += d.output()
        for name, events in seen.items():
            self.assertEqual(command_lines(events), [THREE_RECORDS], name + ': ' + output[-3000:])
        # Kept for the records to come: a kill before its event was written brings it back.
        self.assertTrue(os.path.exists(journal))

    def test_a_stop_between_a_runs_records(self):
        self.run_cut_by('stop')

    def test_a_kill_between_a_runs_records(self):
        self.run_cut_by('kill')


if __name__ == '__main__':
    unittest.main()
