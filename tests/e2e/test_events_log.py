"""Audit lines classified by our parser inside the real daemon and delivered by the
log-control destination to an append-only ext4 file, in a private mount namespace; the
daemon keeps its default capabilities (no --no-caps)."""
import collections
import json
import os
import subprocess
import unittest

from harness import AUDIT_CLASSIFIER, Daemon, SettingsMount

import settings_tree
from events_log_mount import LOG, EventsLogMount

CONFIG = AUDIT_CLASSIFIER + '''
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_log); };
'''
EVENTS = ['LOGIN_SUCCESS', 'LOGIN_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN', 'USER_ADDED']
# One run of the label and the reload, as the stand-ins note it.
RUN = ['zorva-mic-control status', 'mkls-file -R 0:High:0 /tavrel', 'systemctl reload syslog-ng']


def inside(pid, argv):
    """Runs argv in the daemon's mount namespace, where the events log is mounted."""
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=30)


class EventsLogDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tree = settings_tree.make_audit_tree()
        with SettingsMount(tree) as settings, EventsLogMount() as mount:
            d = Daemon(CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                d.proc.stdin.write(''.join(l.rstrip('\n') + '\n' for l in settings_tree.sample_lines()).encode())
                d.proc.stdin.flush()

                def content():
                    return inside(d.proc.pid, ['cat', LOG]).stdout

                cls.arrived = d.wait_for(lambda: content().count(b'\n') >= len(EVENTS), timeout=120)
                # a moment for a duplicate that a wrong answer would bring
                d.wait_for(lambda: False, timeout=3)
                cls.content = content()
                cls.stat = inside(d.proc.pid, ['stat', '-c', '%u %G %a', LOG]).stdout.decode().split()
                cls.acl = inside(d.proc.pid, ['getfacl', '-c', '-p', '-E', LOG]).stdout.decode().splitlines()
                cls.attributes = inside(d.proc.pid, ['lsattr', '-d', LOG]).stdout.decode().split()[:1]
                cls.calls = mount.calls()
            finally:
                cls.rc = d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_every_event_appended_once(self):
        self.assertTrue(self.arrived, self.output)
        lines = self.content.decode('utf-8').splitlines()
        ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in lines]
        self.assertEqual(ids, EVENTS, self.output)
        for line in lines:
            obj = json.loads(line, object_pairs_hook=collections.OrderedDict)
            self.assertEqual(json.dumps(obj, ensure_ascii=False), line)
            self.assertEqual(list(obj)[:4], ['PRIORITY', 'HOST', 'FACILITY', 'ISODATE'])

    def test_file_protected_without_failed_steps(self):
        self.assertEqual(self.stat, ['0', 'zorva-admin', '640'], self.output)
        self.assertIn('group:zorva-audit:r--', self.acl)
        self.assertIn('a', self.attributes[0].split('-'))
        self.assertNotIn('ModZorvaLogControlDestination', self.output)

    def test_label_and_reload_for_the_new_log(self):
        self.assertEqual(self.calls[:3], RUN, self.calls)
        self.assertEqual(self.calls, RUN * (len(self.calls) // 3))
        self.assertLessEqual(len(self.calls) // 3, len(EVENTS))

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.output)


class EventsLogBurstTest(unittest.TestCase):
    """A burst of 1,000 events into a new log: every one reaches it, once and in order, while
    the label and the reload run for the log's creation and otherwise at most once a second,
    far fewer times than there are events."""

    PASSES = 200  # the sample lines give one of each of EVENTS

    @classmethod
    def setUpClass(cls):
        tree = settings_tree.make_audit_tree()
        with SettingsMount(tree) as settings, EventsLogMount() as mount:
            d = Daemon(CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            d.start()
            try:
                lines = ''.join(l.rstrip('\n') + '\n' for l in settings_tree.sample_lines())
                d.proc.stdin.write((lines * cls.PASSES).encode())
                d.proc.stdin.flush()

                def content():
                    return inside(d.proc.pid, ['cat', LOG]).stdout

                expected = len(EVENTS) * cls.PASSES
                cls.arrived = d.wait_for(lambda: content().count(b'\n') >= expected, timeout=600)
                d.wait_for(lambda: False, timeout=3)
                cls.content = content()
                cls.calls = mount.calls()
            finally:
                cls.rc = d.stop()
                cls.output = d.output()
                d.cleanup()

    def test_every_event_in_the_log_once_in_order(self):
        self.assertTrue(self.arrived, self.output[-2000:])
        ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in self.content.decode('utf-8').splitlines()]
        self.assertEqual(ids, EVENTS * self.PASSES)
        self.assertNotIn('ModZorvaLogControlDestination', self.output)

    def test_label_and_reload_far_fewer_than_events(self):
        runs = len(self.calls) // 3
        self.assertEqual(self.calls, RUN * runs)
        self.assertGreaterEqual(runs, 1)
        self.assertLess(runs, len(EVENTS) * self.PASSES // 10)

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.output)


if __name__ == '__main__':
    unittest.main()
