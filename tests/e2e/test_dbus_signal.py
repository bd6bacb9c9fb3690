"""Audit lines classified by our parser inside the real daemon and delivered by the D-Bus
destination through the destination entry: one signal per event on a private system bus,
and none of another user's emitting for the documented check; the daemon outlives the bus,
keeps the events it could not signal and signals them once the bus is back; beside the
events log, one line and one signal per event."""
import json
import subprocess
import time
import unittest

from harness import AUDIT_CLASSIFIER, Daemon, SettingsMount

import settings_tree
from events_log_mount import LOG, EventsLogMount
from private_bus import LOSS, PrivateBus, until_a_send_is_held

CONFIG = AUDIT_CLASSIFIER + '''
destination d_bus { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "dbus" "message_type" "audit" "event_id" "audit-event"
                                   "event_params" "message_id" "event_format" "event {}"
                                   "event_priority" "5")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_bus); };
'''
EVENTS = ['LOGIN_SUCCESS', 'LOGIN_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN', 'USER_ADDED']
# The documented check, as root, and a rule for the markers that show it in force.
CHECK_RULES = ("type='signal',sender='ru.zorvasys.events',interface='ru.zorvasys.events.EventSender'",
               "type='signal',interface='probe.Marker'")
MARKER = ('--object-path', '/probe', '--signal')
# What uid 65534 emits while the daemon owns the name: a login of root's.
FORGED = ('--object-path', '/ru/zorvasys/events', '--signal', 'ru.zorvasys.events.EventSender.sendEvent',
          "'root'", "'root'", "'successed_auth'", "'Login'", "''", "''", "'info'")
# A sample line on its own, its event EVENTS[0].
LOGIN_LINE = [l.rstrip('\n') + '\n' for l in settings_tree.sample_lines() if l.startswith('type=USER_LOGIN ')][0]


def feed(d):
    """The sample audit lines, written to the daemon's stdin, which stays open, each time as
    new records."""
    d.proc.stdin.write(''.join(settings_tree.fresh_records(settings_tree.sample_lines())).encode())
    d.proc.stdin.flush()


def send_login(d):
    d.proc.stdin.write(settings_tree.fresh_records([LOGIN_LINE])[0].encode())
    d.proc.stdin.flush()


def finish(cls, d):
    cls.rc = d.stop()
    cls.output = d.output()
    d.cleanup()


class DbusSignalDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.bus = PrivateBus().start()
        listener = cls.bus.listen()
        check = cls.bus.monitor_as('root', *CHECK_RULES)
        deadline = time.time() + 10
        while time.time() < deadline and not check.signals():
            cls.bus.gdbus('emit', *(MARKER + ('probe.Marker.ready',)))
            time.sleep(0.1)

        def events(subscriber):
            return [s for s in subscriber.signals() if s['interface'] == 'ru.zorvasys.events.EventSender']
        tree = settings_tree.make_audit_tree()
        with SettingsMount(tree) as settings:
            d = Daemon(CONFIG, env={'DBUS_SYSTEM_BUS_ADDRESS': cls.bus.address}, wrap=settings.wrap())
            d.start()
            try:
                feed(d)
                cls.arrived = d.wait_for(lambda: len(events(listener)) >= len(EVENTS), timeout=120)
                cls.bus.gdbus_as('nobody', 'emit', *FORGED)
                cls.bus.gdbus('emit', *(MARKER + ('probe.Marker.done',)))
                # a moment for a duplicate that a wrong answer would bring
                d.wait_for(lambda: False, timeout=3)
                cls.signals = events(listener)
                # a monitor sees the bus's own signals to it too
                cls.checked = [s['member'] for s in check.signals() if s['member'] != 'ready' and
                               s['interface'] in ('ru.zorvasys.events.EventSender', 'probe.Marker')]
                check.close()

                cls.bus.kill()
                until_a_send_is_held(d, lambda: send_login(d))
                feed(d)
                d.wait_for(lambda: False, timeout=2)
                cls.alive_without_bus = d.proc.poll() is None

                # Back without the name's policy while a listener subscribes, so that no held
                # signal can pass it by; then the policy read again, as after an install.
                cls.bus.configure(shipped=False)
                cls.bus.start()
                listener = cls.bus.listen()
                d.wait_for(lambda: 'does not let this process own the name' in d.output(), timeout=60)
                cls.bus.configure()
                cls.bus.reload()
                d.wait_for(lambda: len(listener.signals()) >= 1 + len(EVENTS), timeout=60)
                cls.after_return = listener.settle(1)
            finally:
                finish(cls, d)

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()

    def test_one_signal_per_event_from_the_name_owner(self):
        self.assertTrue(self.arrived, self.output)
        self.assertEqual([s['args'][4] for s in self.signals], ['event ' + e for e in EVENTS], self.output)
        for s in self.signals:
            self.assertEqual((s['path'], s['interface'], s['member']),
                             ('/ru/zorvasys/events', 'ru.zorvasys.events.EventSender', 'sendEvent'))
            self.assertEqual(s['sender'], s['owner'])
            self.assertEqual(len(s['args']), 7)
            self.assertEqual((s['args'][2], s['args'][3], s['args'][6]), ('audit-event', ' ', '5'))
        self.assertNotIn('DbusInterface.__init__()', self.output)

    def test_the_readme_check_shows_the_daemons_signals_and_not_another_users(self):
        self.assertEqual(self.checked, ['sendEvent'] * len(EVENTS) + ['done'], self.output)

    def test_the_daemon_outlives_the_bus_and_signals_what_it_held_when_it_is_back(self):
        self.assertTrue(self.alive_without_bus, self.output)
        # The login whose send met the closed connection, then every event fed after it.
        self.assertEqual([s['args'][4] for s in self.after_return], ['event ' + e for e in EVENTS[:1] + EVENTS],
                         self.output)
        self.assertTrue(all(s['sender'] == s['owner'] for s in self.after_return))
        self.assertEqual(self.output.count(LOSS), 1, self.output)

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.output)


BOTH = AUDIT_CLASSIFIER + '''
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           persist-name("d_log") options("destination_type" "log_control")); };
destination d_bus { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           persist-name("d_bus") options("destination_type" "dbus" "message_type" "audit"
                                   "event_params" "message_id" "event_format" "{}" "event_priority" "5")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_log); destination(d_bus); };
'''


class BothDestinationsDaemonTest(unittest.TestCase):
    """One log line and one signal per event, the log protected."""

    @classmethod
    def setUpClass(cls):
        cls.bus = PrivateBus().start()
        listener = cls.bus.listen()
        tree = settings_tree.make_audit_tree()
        with SettingsMount(tree) as settings, EventsLogMount() as mount:
            env = {'PATH': mount.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': cls.bus.address}
            d = Daemon(BOTH, env=env, wrap=settings.wrap() + mount.wrap())
            d.start()

            def inside(argv):
                return subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m'] + argv, capture_output=True,
                                      timeout=30).stdout

            try:
                feed(d)
                cls.arrived = d.wait_for(lambda: len(listener.signals()) >= len(EVENTS) and
                                         inside(['cat', LOG]).count(b'\n') >= len(EVENTS), timeout=120)
                d.wait_for(lambda: False, timeout=3)
                cls.signals = listener.signals()
                cls.lines = inside(['cat', LOG]).decode('utf-8').splitlines()
                cls.stat = inside(['stat', '-c', '%u %G %a', LOG]).decode().split()
                cls.attributes = inside(['lsattr', '-d', LOG]).decode().split()[:1]
                cls.acl = inside(['getfacl', '-c', '-p', '-E', LOG]).decode().splitlines()
            finally:
                finish(cls, d)

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()

    def test_one_line_and_one_signal_per_event(self):
        self.assertTrue(self.arrived, self.output)
        self.assertEqual([json.loads(l)['MSG']['zorva-audit']['message_id'] for l in self.lines], EVENTS, self.output)
        self.assertEqual([s['args'][4] for s in self.signals], EVENTS, self.output)
        self.assertTrue(all(s['sender'] == s['owner'] for s in self.signals))

    def test_log_protected_and_daemon_stopped_cleanly(self):
        self.assertEqual(self.stat, ['0', 'zorva-admin', '640'], self.output)
        self.assertIn('group:zorva-audit:r--', self.acl)
        self.assertIn('a', self.attributes[0].split('-'))
        self.assertNotIn('ModZorvaLogControlDestination', self.output)
        self.assertEqual(self.rc, 0, self.output)


if __name__ == '__main__':
    unittest.main()
