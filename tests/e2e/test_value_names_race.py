"""How the protected log lists a message's values, through the example configuration in the
real daemon.

What any local user can send: program runs with ever more arguments, each run bringing value
names (.auditd.aN) the daemon has not seen, between other audit events. syslog-ng's own
parsers add those names to its table of names while the protected log lists the values of
other messages in another thread; listing them through the table (LogMessage.keys()) crashed
syslog-ng 3.38 within a second. The daemon must live, warn of nothing and write every event.

The lines themselves stay what the listing through keys() wrote, byte for byte and in the
same order of pairs: real records against the lines that listing gave for them
(protected-log-audit-samples.jsonl, what differs from one run to the next blanked)."""
import os
import re
import subprocess
import time
import unittest

import example_config
from harness import Daemon, SettingsMount

from events_log_mount import LOG, EventsLogMount
from private_bus import dst_counter

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
SAMPLES = [os.path.join(HERE, '..', '..', 'testbed', name) for name in ('audit-enriched.log', 'audit.log')]
EXPECTED = os.path.join(HERE, '..', 'fixtures', 'protected-log-audit-samples.jsonl')
# What differs from one host and run to the next: the host's name, the time of receipt, and
# the time in an event's id.
VARYING = re.compile(r'"(HOST|ISODATE)": "[^"]*"|("unique_id": ")\d+\.\d+:')


def blanked(line):
    return VARYING.sub(lambda m: '"%s": ""' % m.group(1) if m.group(1) else m.group(2) + 'T:', line)


def sample_lines():
    lines = []
    for name in SAMPLES:
        with open(name, 'rb') as f:
            lines += f.read().decode('utf-8').splitlines()
    return lines
DAEMONS = 3
# Argument counts 100, 200, ... 4,000: a record of up to some 45 KB, within the daemon's
# message size. Each record comes on its own, a moment after the one before, as a busy host's
# do: the parsers then add a run's names while the protected log lists the message before.
STEP = 100
RUNS = 40
PAUSE = 0.002
LOGINS = 3
LOGIN = ("type=USER_AUTH msg=audit(1733990401.112:%d): pid=2101 uid=0 auid=4294967295 ses=4294967295 "
         "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
         "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=success'")


def program_run(serial, argc):
    return ('type=EXECVE msg=audit(1733990402.000:%d): argc=%d ' % (serial, argc) +
            ' '.join('a%d="x%d"' % (i, i) for i in range(argc)))


def attack():
    """Each run between logins, as the records of a busy host come."""
    lines = []
    for k in range(1, RUNS + 1):
        for _ in range(LOGINS):
            lines.append(LOGIN % (len(lines) + 1))
        lines.append(program_run(len(lines) + 1, k * STEP))
    lines.append(LOGIN % (len(lines) + 1))
    return lines


def inside(pid, argv):
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=60)


class ValueNamesRaceTest(unittest.TestCase):

    def run_daemon(self, lines, events=None, pause=0):
        """The daemon's exit status (None: it was still running when it had written every
        event), the protected log's lines, the events written as syslog-ng counts them, and its
        output."""
        config = example_config.load(enabled=('protected',))
        with SettingsMount(TREE) as settings, EventsLogMount() as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap(),
                       flags=['-e'])
            d.start()
            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('ctl'))), d.output())
                try:
                    for line in lines:
                        d.proc.stdin.write(line.encode() + b'\n')
                        d.proc.stdin.flush()
                        time.sleep(pause)
                except BrokenPipeError:
                    pass  # the daemon died: told below
                if events is None:
                    d.wait_for(lambda: dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'written') == len(lines),
                               timeout=120)
                else:
                    # (messages that give no line count as written too)
                    d.wait_for(lambda: inside(d.proc.pid, ['cat', LOG]).stdout.count(b'\n') >= events, timeout=120)
                    d.wait_for(lambda: False, timeout=1)  # a line too many would come now
                died = d.proc.poll()
                logged = inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines() if died is None else []
                written = dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'written')
            finally:
                rc = d.stop()
                output = d.output()
                d.cleanup()
        return died, rc, logged, written, output

    def test_refused_at_start_up_without_the_direct_listing(self):
        config = example_config.load(enabled=('protected',))
        with SettingsMount(TREE) as settings, EventsLogMount() as events:
            d = Daemon(config, env={'PATH': events.env()['PATH'], 'ZORVA_GENERIC_MESSAGE': '1'},
                       wrap=settings.wrap() + events.wrap(), flags=['-e'])
            try:
                rc = d.start().proc.wait(timeout=60)
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        self.assertNotEqual(rc, 0, output)
        self.assertIn("ZORVA_GENERIC_MESSAGE is set); LogMessage.keys() is not used in their place", output)

    def test_lines_as_the_listing_through_keys_wrote_them(self):
        with open(EXPECTED, 'rb') as f:
            expected = f.read().decode('utf-8').splitlines()
        died, rc, logged, written, output = self.run_daemon(sample_lines(), len(expected))
        self.assertEqual(rc, 0, output[-3000:])
        self.assertEqual([blanked(l) for l in logged], expected)

    def test_growing_argument_counts_crash_no_daemon(self):
        lines = attack()
        for run in range(DAEMONS):
            with self.subTest(daemon=run):
                died, rc, logged, written, output = self.run_daemon(lines, pause=PAUSE)
                self.assertIsNone(died, (died, output[-3000:]))
                self.assertEqual(rc, 0, output[-3000:])
                self.assertNotIn('g_hash_table', output)
                self.assertNotIn('CRITICAL', output)
                self.assertEqual((written, len(logged)), (len(lines), len(lines)), output[-3000:])
                # the last run's command line whole, as its record gave it: the arguments reached
                # the event through the names they brought
                self.assertIn('x%d' % (RUNS * STEP - 1), logged[-2])


if __name__ == '__main__':
    unittest.main()
