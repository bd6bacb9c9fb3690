"""The login history in the real daemon: audit lines classified by our parsers go to the
log-control destination and to the login history destination on one log path. A successful
login gives a history file; the session's end carries no start, which the history finds in
the events log the daemon wrote."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import AUDIT_SPLIT, Daemon, SettingsMount

import settings_tree
from events_log_mount import LOG, EventsLogMount
from history_mount import ACCOUNTS, HistoryMount

ENTRY = 'syslog_ng_mod_zorva.zorva_syslog_ng_'
CONFIG = AUDIT_SPLIT + '''parser p_logins { python(class("%(entry)sparser.ZorvaSyslogNgParser")
                         options("message_type" "audit" "message_group_key" ".auditd.type")); };
parser p_sessions { python(class("%(entry)sparser.ZorvaSyslogNgParser")
                           options("message_type" "context" "message_group_key" ".auditd.type")); };
destination d_log { python(class("%(entry)sdestination.ZorvaSyslogNgDestination") persist-name("zorva-log")
                           options("destination_type" "log_control")); };
destination d_history { python(class("%(entry)sdestination.ZorvaSyslogNgDestination") persist-name("zorva-history")
                               options("destination_type" "prevlogin")); };
log { source(s_in); parser(p_audit); parser(p_kv);
      junction { channel { parser(p_logins); }; channel { parser(p_sessions); }; };
      destination(d_log); destination(d_history); };
''' % {'entry': ENTRY}

COPIED = {'user': {'key': '.auditd.msg.acct'}, 'pid': {'key': '.auditd.pid'}, 'exe': {'key': '.auditd.msg.exe'}}
AUDIT = {
    'login': {'message-type': 'audit', 'message-group-values': ['USER_AUTH'],
              'filter-values': {'.auditd.msg.res': 'success'},
              'message-params': {'message_id': 'successed_auth'},
              'extend-message-params': dict(COPIED, unixtime={'key': '.auditd.unixtime'}),
              'message-syslog-facility': 'authpriv', 'message-syslog-priority': 'info'},
    'login-failed': {'message-type': 'audit', 'message-group-values': ['USER_AUTH'],
                     'filter-values': {'.auditd.msg.res': 'failed'},
                     'message-params': {'message_id': 'failed_auth'},
                     'extend-message-params': dict(COPIED, unixtime={'key': '.auditd.unixtime'}),
                     'message-syslog-facility': 'authpriv', 'message-syslog-priority': 'warning'},
}
CONTEXT = {
    'session-end': {'message-type': 'context', 'message-group-values': ['USER_END'],
                    'message-params': {'message_id': 'user_session'},
                    'extend-message-params': dict(COPIED, end_time={'key': 'zorva-context.etime'},
                                                  start_time={'key': '.auditd.no_such_pair'}),
                    'message-syslog-facility': 'authpriv', 'message-syslog-priority': 'info'},
}
HISTORY = {'history': {'message-type': 'prevlogin', 'event-params': {'rotation_period': '2678400'}}}


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except IOError:
        return None


def sample(record_type):
    return [l for l in settings_tree.sample_lines() if l.startswith('type=%s ' % record_type)]


class LoginHistoryDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tree = settings_tree.make_audit_tree(AUDIT)
        settings_tree.write_tree(tree, CONTEXT, group='context', group_settings={})
        settings_tree.write_tree(tree, HISTORY, group='prevlogin', group_settings={})
        history = HistoryMount(events=False)
        cls.history = history
        with SettingsMount(tree) as settings, EventsLogMount() as events:
            d = Daemon(CONFIG, env={'PATH': events.env()['PATH'], 'TZ': 'XXX-3'},
                       wrap=settings.wrap() + events.wrap() + history.wrap())
            d.start()
            try:
                def logged():
                    return subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m', 'cat', LOG],
                                          capture_output=True, timeout=30).stdout

                def send(lines):
                    d.proc.stdin.write(''.join(l + '\n' for l in lines).encode())
                    d.proc.stdin.flush()

                # The session's end goes in once its login is in the events log.
                send(sample('USER_AUTH'))
                cls.logins_logged = d.wait_for(lambda: logged().count(b'\n') >= 2, timeout=120)
                cls.logins_kept = d.wait_for(lambda: os.path.exists(history.history_file('prevlogin-mallory')),
                                             timeout=60)
                cls.after_login = cls.read('alice')
                if d.proc.poll() is None:
                    send(sample('USER_END'))
                cls.session_kept = d.wait_for(lambda: 'last-entry' in (cls.read('alice') or ''), timeout=60)
                cls.events_log = logged()
            finally:
                cls.rc = d.stop()
                cls.output = d.output()
                d.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.history.__exit__(None, None, None)

    @classmethod
    def read(cls, user):
        return read_file(cls.history.history_file('prevlogin-' + user))

    def test_a_login_gives_a_history_file(self):
        self.assertTrue(self.logins_logged and self.logins_kept, self.output)
        self.assertEqual(self.after_login, json.dumps({'alice': {'no-mandatory-label': {
            'successed-entries': '1', 'since-time': '12.12.2024 11:00:01', 'since-timestamp': '1733990401'}}}))
        st = os.stat(self.history.history_file('prevlogin-alice'))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (ACCOUNTS['alice'], 0, 0o640))
        self.assertEqual(json.loads(self.read('mallory'))['mallory']['no-mandatory-label']['failed-entries'], '1')

    def test_a_session_end_finds_its_start_in_the_events_log(self):
        self.assertTrue(self.session_kept, self.output)
        self.assertIn(b'"successed_auth"', self.events_log)
        rec = json.loads(self.read('alice'))['alice']['no-mandatory-label']
        self.assertEqual((rec['last-entry'], rec['last-entry-timestamp'], rec['last-session-duration']),
                         ('12.12.2024 11:00:01', '1733990401', '3600'))
        self.assertEqual(rec['successed-entries'], '1')

    def test_only_the_unknown_account_is_reported(self):
        reports = [l for l in self.output.splitlines() if 'ModZorvaPrevloginDestination' in l]
        self.assertEqual(reports, ['(\'ModZorvaPrevloginDestination.__write_data()\', '
                                   'KeyError("getpwnam(): name not found: \'mallory\'"))'], self.output)
        st = os.stat(self.history.history_file('prevlogin-mallory'))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o600))
        self.assertEqual(self.rc, 0, self.output)


# The session ends alone reach the history: the lookup is all that reads the events log.
SESSIONS_ONLY = AUDIT_SPLIT + '''parser p_sessions { python(class("%(entry)sparser.ZorvaSyslogNgParser")
                           options("message_type" "context" "message_group_key" ".auditd.type")); };
destination d_history { python(class("%(entry)sdestination.ZorvaSyslogNgDestination") persist-name("zorva-history")
                               options("destination_type" "prevlogin")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_sessions); destination(d_history); };
''' % {'entry': ENTRY}


class FifoAsEventsLogTest(unittest.TestCase):
    """A FIFO at the events log's place: the session's end is recorded without a start, and
    the daemon still ends on SIGTERM."""

    def test_the_lookup_neither_waits_nor_holds_up_the_shutdown(self):
        tree = settings_tree.make_audit_tree({})
        settings_tree.write_tree(tree, CONTEXT, group='context', group_settings={})
        settings_tree.write_tree(tree, HISTORY, group='prevlogin', group_settings={})
        with HistoryMount() as history, SettingsMount(tree) as settings:
            os.mkfifo(history.events_file('events'))
            d = Daemon(SESSIONS_ONLY, env={'TZ': 'XXX-3'}, wrap=settings.wrap() + history.wrap())
            d.start()
            try:
                d.proc.stdin.write(''.join(l + '\n' for l in sample('USER_END')).encode())
                d.proc.stdin.flush()
                kept = d.wait_for(lambda: os.path.exists(history.history_file('prevlogin-alice')), timeout=60)
                d.proc.send_signal(signal.SIGTERM)
                began = time.time()
                try:
                    d.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
                took = time.time() - began
                recorded = read_file(history.history_file('prevlogin-alice'))
            finally:
                if d.proc.poll() is None:
                    d.proc.kill()
                    d.proc.wait()
                d.proc.stdin.close()
                d.out.close()
                output = d.output()
                d.cleanup()
        self.assertTrue(kept, output)
        self.assertLess(took, 3, output)
        self.assertIn("('ModZorvaPrevloginDestination.__find_authorizations()', "
                      "OSError('/tavrel/log/zorva/events is a FIFO, not a regular file'))", output)
        # No start was found: the session is kept as the zero period.
        self.assertEqual(json.loads(recorded)['alice']['no-mandatory-label']['last-entry-timestamp'], '0')


if __name__ == '__main__':
    unittest.main()
