"""The login history in the real daemon: audit lines classified by our parsers go to the
log-control destination and to the login history destination on one log path. A successful
login gives a history file; the session's end carries no start, which the history finds in
the events log the daemon wrote."""
import contextlib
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
                cls.logins_kept = d.wait_for(lambda: os.path.exists(history.history_file('prevlogin-alice')),
                                             timeout=60)
                cls.after_login = cls.read('alice')
                # One thread serves the history in order: the session's end comes after mallory's failure.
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

    def test_a_session_end_finds_its_start_in_the_events_log(self):
        self.assertTrue(self.session_kept, self.output)
        self.assertIn(b'"successed_auth"', self.events_log)
        rec = json.loads(self.read('alice'))['alice']['no-mandatory-label']
        self.assertEqual((rec['last-entry'], rec['last-entry-timestamp'], rec['last-session-duration']),
                         ('12.12.2024 11:00:01', '1733990401', '3600'))
        self.assertEqual(rec['successed-entries'], '1')

    def test_only_the_unknown_account_is_reported_and_it_gets_no_file(self):
        self.assertTrue(self.session_kept, self.output)
        reports = [l for l in self.output.splitlines() if 'ModZorvaPrevloginDestination' in l]
        self.assertEqual(reports, ['(\'ModZorvaPrevloginDestination.__write_data()\', '
                                   'KeyError("getpwnam(): name not found: \'mallory\'"))'], self.output)
        self.assertEqual(sorted(os.listdir(self.history.history_dir)), ['prevlogin-alice'])
        self.assertIn(b'"mallory"', self.events_log)
        self.assertEqual(self.rc, 0, self.output)


# Both destinations on one path with flow control: a destination that holds an event up
# holds up every later one, in the protected log too.
FLOW = CONFIG.replace('destination(d_log); destination(d_history); };',
                      'destination(d_log); destination(d_history); flags(flow-control); };')


def auth_line(user, serial, res='success'):
    return ('type=USER_AUTH msg=audit(1733990401.112:%d): pid=2101 uid=0 auid=4294967295 ses=4294967295 '
            'subj=unconfined msg=\'op=PAM:authentication grantors=pam_unix acct="%s" exe="/usr/sbin/sshd" '
            'hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=%s\'' % (serial, user, res))


@contextlib.contextmanager
def history_daemon(test, config, sessions=False, prepare=lambda history: None):
    """The daemon on `config` with the audit events, the history's (and the session ends', with
    `sessions`), the events log and the history in their namespaces: (daemon, history, send).
    The daemon's exit status, after its stop, must be 0."""
    tree = settings_tree.make_audit_tree(AUDIT)
    if sessions:
        settings_tree.write_tree(tree, CONTEXT, group='context', group_settings={})
    settings_tree.write_tree(tree, HISTORY, group='prevlogin', group_settings={})
    history = HistoryMount(events=False)
    test.addCleanup(history.__exit__, None, None, None)
    prepare(history)
    with SettingsMount(tree) as settings, EventsLogMount() as events:
        d = Daemon(config, env={'PATH': events.env()['PATH'], 'TZ': 'XXX-3'},
                   wrap=settings.wrap() + events.wrap() + history.wrap())
        d.start()
        try:
            def send(lines):
                d.proc.stdin.write(''.join(l + '\n' for l in lines).encode())
                d.proc.stdin.flush()
            yield d, history, send
        finally:
            d.rc = d.stop()
            d.final_output = d.output()
            d.cleanup()
    test.assertEqual(d.rc, 0, d.final_output)


def resident_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])


class AdversaryTest(unittest.TestCase):
    """What a local user without privileges can do to the history: edit her own file, and
    try to log in as anyone, under names that exist or not."""

    def run_daemon(self, prepare, body):
        with history_daemon(self, FLOW, prepare=prepare) as (d, history, send):
            def logged(user):
                out = subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m', 'cat', LOG],
                                     capture_output=True, timeout=30).stdout
                return out.count(('"user": "%s"' % user).encode())

            def counted(user):
                text = read_file(history.history_file('prevlogin-' + user))
                entries = json.loads(text)[user]['no-mandatory-label'] if text else {}
                return int(entries.get('successed-entries', '0'))

            def both(user, n):
                return lambda: logged(user) >= n and counted(user) >= n
            body(d, history, send, both)
        return d.final_output

    def test_her_own_poisoned_file_holds_up_no_one(self):
        def prepare(history):
            path = history.history_file('prevlogin-alice')
            with open(path, 'w') as f:
                f.write('{"alice": {"no-mandatory-label": {"successed-entries": "3", "since-timestamp": "soon"}}}')
            os.chown(path, ACCOUNTS['alice'], 0)
            os.chmod(path, 0o640)

        took = {}

        def body(d, history, send, both):
            send([auth_line('eve', 1)])
            self.assertTrue(d.wait_for(both('eve', 1), timeout=120), d.output())
            began = time.time()
            send([auth_line('alice', 10 + i) for i in range(10)] + [auth_line('eve', 2)])
            # Retrying alice's events would take 3 s each; 5 s only catches a hold-up.
            took['eve'] = d.wait_for(both('eve', 2), timeout=60) and time.time() - began
            took['alice'] = read_file(history.history_file('prevlogin-alice'))

        output = self.run_daemon(prepare, body)
        self.assertTrue(took['eve'], output)
        self.assertLess(took['eve'], 5, output)
        # The record she made unreadable was dropped at the start: her events count anew.
        self.assertEqual(json.loads(took['alice'])['alice']['no-mandatory-label']['successed-entries'], '10')

    def test_names_without_an_account_leave_no_files_and_no_memory(self):
        seen = {}

        def body(d, history, send, both):
            send([auth_line('alice', 1), auth_line('alice@evil', 2, 'failed'), auth_line('eve', 3)])
            self.assertTrue(d.wait_for(both('eve', 1), timeout=120), d.output())
            st = os.stat(history.history_file('prevlogin-alice'))
            seen['alice'] = (st.st_uid, st.st_mode & 0o7777)
            seen['alice_text'] = read_file(history.history_file('prevlogin-alice'))
            # A first round settles the daemon's own buffers; the second is measured.
            for round, first in (('warm', 10000), ('measured', 20000)):
                before = resident_kib(d.proc.pid)
                # Names too long for a file name among them.
                send([auth_line(('x%d' % (first + i)).ljust(300 if i % 100 == 0 else 0, 'x'), first + i, 'failed')
                      for i in range(2000)] +
                     [auth_line('eve', first + 5000)])
                n = 2 if round == 'warm' else 3
                self.assertTrue(d.wait_for(both('eve', n), timeout=300), d.output())
                seen[round] = resident_kib(d.proc.pid) - before
            seen['files'] = sorted(os.listdir(history.history_dir))

        output = self.run_daemon(lambda history: None, body)
        self.assertEqual(seen['alice'], (ACCOUNTS['alice'], 0o640))
        self.assertEqual(json.loads(seen['alice_text'])['alice']['no-mandatory-label']['failed-entries'], '1')
        self.assertEqual(seen['files'], ['prevlogin-alice', 'prevlogin-eve'])
        self.assertLess(seen['measured'], 2048, 'RSS rose by %d KiB over 2,000 names' % seen['measured'])
        # One line tells of all of them within the minute.
        self.assertEqual(len([l for l in output.splitlines() if 'name not found' in l]), 1, output)

    def test_made_up_names_hide_no_fault_of_the_host(self):
        # dora has no account (a directory that lost her, say): her successful logins point at
        # the host, as does a look-up that fails with an error (the account database out: here
        # /etc/passwd cannot be read, the last source of nsswitch.conf), while any user makes the
        # failed logins under made-up names at will.
        sleeper = subprocess.Popen(['sleep', '600'])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        outage = {}

        def body(d, history, send, both):
            nsswitch = os.path.join(history.dir, 'nsswitch.conf')
            with open(nsswitch, 'w') as f:
                f.write('passwd: files\n')
            send([auth_line('ghost%d' % i, 100 + i, 'failed') for i in range(60)] +
                 [auth_line('dora', 200 + i) for i in range(5)] +
                 [auth_line('ghost%d' % i, 300 + i, 'failed') for i in range(60, 120)] + [auth_line('eve', 400)])
            self.assertTrue(d.wait_for(both('eve', 1), timeout=120), d.output())
            # A reading of another process's memory fails: the files source fails with an error.
            inside = ['nsenter', '-t', str(d.proc.pid), '-m', 'sh', '-c']
            subprocess.run(inside + ['mount --bind "$0" /etc/nsswitch.conf && mount --bind /proc/"$1"/mem /etc/passwd',
                                     nsswitch, str(sleeper.pid)], check=True, timeout=30)
            send([auth_line('zed', 500 + i) for i in range(3)])
            outage['told'] = d.wait_for(lambda: "getpwnam('zed') failed" in d.output(), timeout=120)
            subprocess.run(inside + ['umount /etc/passwd && umount /etc/nsswitch.conf'], check=True, timeout=30)
            send([auth_line('eve', 600)])
            self.assertTrue(d.wait_for(both('eve', 2), timeout=120), d.output())

        output = self.run_daemon(lambda history: None, body)
        self.assertTrue(outage['told'], output)
        reports = [l for l in output.splitlines() if 'ModZorvaPrevloginDestination' in l]
        self.assertEqual(len(reports), 3, output)
        self.assertIn("KeyError(\"getpwnam(): name not found: 'ghost0'\")", reports[0])
        self.assertIn("name not found: 'dora' (a successful login or a session of a name without an account, "
                      "not counted)", reports[1])
        self.assertRegex(reports[2], r'Error\(\d+, "[^"]*: getpwnam\(\'zed\'\) failed, the event is not counted"\)')


class MistypedOptionTest(unittest.TestCase):
    """alice's history of 555 logins stands where the updates write it, but the start does not
    read it there: the history folder option is mistyped, or the files' path names other files
    than a start reads. Her next login counts on from her file, and the start says why it
    loaded nothing."""

    def test_a_history_file_is_read_before_it_is_replaced(self):
        cases = [
            # (destination options, the file the updates write, what the start says)
            ('"prevlogin_files_dir" "/var/log/zorv"', 'prevlogin-alice',
             "no history loaded from prevlogin_files_dir '/var/log/zorv': each user's file "
             "/var/log/zorva/prevlogin-<user> is read before its first update"),
            ('"prevlogin_file_path" "/var/log/zorva/history"', 'history-alice',
             "prevlogin_file_path '/var/log/zorva/history' does not name the files a start reads "
             "(/var/log/zorva/prevlogin-<user>): each user's file /var/log/zorva/history-<user> is read before "
             "its first update"),
        ]
        # counted since a day before the login sent (within the rotation period)
        kept = {'alice': {'no-mandatory-label': {'successed-entries': '555', 'since-time': '11.12.2024 11:00:01',
                                                 'since-timestamp': '1733904001'}}}
        for options, name, said in cases:
            with self.subTest(options=options):
                def prepare(history):
                    path = history.history_file(name)
                    with open(path, 'w') as f:
                        json.dump(kept, f)
                    os.chown(path, ACCOUNTS['alice'], 0)
                    os.chmod(path, 0o640)

                config = CONFIG.replace('options("destination_type" "prevlogin")',
                                        'options("destination_type" "prevlogin" %s)' % options)
                self.assertNotEqual(config, CONFIG)
                with history_daemon(self, config, prepare=prepare) as (d, history, send):
                    send([auth_line('alice', 1)])
                    path = history.history_file(name)
                    changed = d.wait_for(lambda: read_file(path) != json.dumps(kept), timeout=120)
                    recorded = read_file(path)
                self.assertTrue(changed, d.final_output)
                self.assertEqual(json.loads(recorded)['alice']['no-mandatory-label']['successed-entries'], '556',
                                 d.final_output)
                self.assertIn(said, d.final_output)


def log_size(pid):
    out = subprocess.run(['nsenter', '-t', str(pid), '-m', 'stat', '-c', '%s', LOG], capture_output=True, timeout=30)
    return int(out.stdout or 0)


class SessionStartDaemonTest(unittest.TestCase):
    """A session's end finds its login however much else was logged in between, and passes
    over a login line that a full disk cut short."""

    def run_daemon(self, body):
        with history_daemon(self, CONFIG, sessions=True) as (d, history, send):
            body(d, send)
            # alice's session, from her login at 1733990401 (the sample's) to 1733994001.
            send(sample('USER_END'))
            ended = d.wait_for(lambda: 'last-entry' in (read_file(history.history_file('prevlogin-alice')) or ''),
                               timeout=120)
            recorded = read_file(history.history_file('prevlogin-alice'))
        self.assertTrue(ended, d.final_output)
        rec = json.loads(recorded)['alice']['no-mandatory-label']
        self.assertEqual((rec['last-entry-timestamp'], rec['last-session-duration']), ('1733990401', '3600'),
                         d.final_output)
        return d.final_output

    def test_a_flood_of_other_events_after_the_login(self):
        def body(d, send):
            send([auth_line('alice', 1201)])
            self.assertTrue(d.wait_for(lambda: log_size(d.proc.pid) > 0, timeout=120), d.output())
            # 1,300 failed logins each naming a program of 7,000 bytes: more of the events log
            # than a search of it reads back (8 MiB).
            padded = auth_line('mallory', 0, 'failed').replace('/usr/sbin/sshd', '/usr/sbin/' + 'x' * 7000)
            send([padded.replace(':0)', ':%d)' % (2000 + i)) for i in range(1300)])
            self.assertTrue(d.wait_for(lambda: log_size(d.proc.pid) > 8.5 * 2 ** 20, timeout=120), d.output())

        self.run_daemon(body)

    def test_a_login_line_cut_short_after_the_login_is_passed_over(self):
        # The login was logged before this daemon started (here: put into the log), so only
        # the log holds it; the cut line after it holds "successed_auth".
        login = json.dumps({'MSG': {'zorva-audit': {'message_id': 'successed_auth', 'pid': '2101',
                                                    'exe': '/usr/sbin/sshd', 'user': 'alice',
                                                    'unixtime': '1733990401'}}})

        def body(d, send):
            send([auth_line('eve', 1)])
            self.assertTrue(d.wait_for(lambda: log_size(d.proc.pid) > 0, timeout=120), d.output())
            before = log_size(d.proc.pid)
            text = login + '\n' + login[:len(login) // 2 + 20] + '\n'
            self.assertIn('"successed_auth"', text.splitlines()[1])
            subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m', 'sh', '-c', 'cat >> "$0"', LOG],
                           input=text.encode(), check=True, timeout=30)
            self.assertEqual(log_size(d.proc.pid), before + len(text))

        output = self.run_daemon(body)
        self.assertIn("('ModZorvaPrevloginDestination._find_session_period()', ", output)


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
