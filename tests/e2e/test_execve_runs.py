"""Program runs whose long arguments the kernel wrote over several EXECVE records, through the
example configuration with its protected events log in the real daemon: Debian 12's real
records of three runs give one PROGRAM_RUN each, with every argument, and no other event."""
import json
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


if __name__ == '__main__':
    unittest.main()
