# -*- coding: utf-8 -*-
"""The login history destination at its fixed paths: each scenario runs in a child process
of its own (one destination per process) inside a private mount namespace with test
accounts, in a zone three hours ahead of UTC."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from history_mount import ACCOUNTS, HistoryMount
from zorva_test_support import NOT_CONNECTED

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, 'prevlogin_child.py')
ROOT_GID = 0
# eve@corp is an account of its own beside eve; zed@alias names zed's own uid.
CLASHING = {'eve@corp': 61106, 'zed@alias': ACCOUNTS['zed']}


def dumps(*pairs):
    """Python's own json.dumps of nested ordered pairs, as the files must hold it."""
    def build(value):
        if isinstance(value, list):
            return collections.OrderedDict((k, build(v)) for k, v in value)
        return value
    return json.dumps(build(list(pairs)))


def record(*pairs):
    return list(pairs)


def events_line(user, unixtime, pid='4242', end='\n'):
    msg = collections.OrderedDict([('message_id', 'successed_auth'), ('pid', pid), ('exe', '/usr/sbin/sshd'),
                                   ('user', user), ('unixtime', unixtime)])
    line = collections.OrderedDict([('PRIORITY', 'info'), ('MSG', {'zorva-audit': msg})])
    return json.dumps(line) + end


class PrevloginDestinationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        assert os.geteuid() == 0, 'the login history tests need root (mount namespaces, owners)'

    def setUp(self):
        self.mount = HistoryMount(dict(ACCOUNTS, **CLASHING)).__enter__()
        self.addCleanup(self.mount.__exit__, None, None, None)

    def run_child(self, scenario, env=None):
        results = os.path.join(tempfile.mkdtemp(prefix='zorva-results-'), 'results.json')
        self.addCleanup(shutil.rmtree, os.path.dirname(results), True)
        env = dict(os.environ, TZ='XXX-3', **(env or {}))
        # A child that hangs is killed, and fails its test, rather than hanging the run.
        proc = subprocess.Popen(['timeout', '-s', 'KILL', '120'] + self.mount.wrap() +
                                [sys.executable, CHILD, scenario, results], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        self.assertNotEqual(proc.returncode, -9, 'the child hung and was killed after 120 s')
        self.assertEqual(proc.returncode, 0, out.decode('utf-8', 'replace'))
        with open(results) as f:
            return json.load(f)

    def assertFile(self, name, content, uid, mode, gid=ROOT_GID):
        path = self.mount.history_file(name)
        st = os.lstat(path)
        with open(path, 'rb') as f:
            self.assertEqual(f.read().decode('ascii'), content, name)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (uid, gid, mode), name)

    def test_counts_sessions_owners_and_the_restart(self):
        with open(self.mount.events_file('events'), 'w') as f:
            f.write(events_line('name@DOMAIN', '1000'))
        r = self.run_child('counts')
        self.assertEqual(r['sends'], [True] * 12)

        def unknown(name):
            shown = ('"getpwnam(): name not found: \'%s\'"' if sys.version_info[0] == 3
                     else "'getpwnam(): name not found: %s',") % name
            return "('ModZorvaPrevloginDestination.__write_data()', KeyError(%s))" % shown
        # The domain's account is unknown: alice's file stays hers.
        after = r['after_domain']
        self.assertEqual((after['uid'], after['gid'], after['mode']), (ACCOUNTS['alice'], ROOT_GID, 0o640))
        self.assertIn('"failed-entries": "1"', after['content'])
        # Names without an account: one line a minute tells of them.
        self.assertEqual(r['printed'], [unknown('alice@corp')])
        labelled = ('u:r:t:s0', record(('successed-entries', '1'), ('since-time', '01/01/1970 03:18'),
                                       ('since-timestamp', '1101')))
        self.assertEqual(r['first_after_rotation'], dumps(('alice', record(
            ('no-mandatory-label', record(('successed-entries', '2'), ('since-time', '01/01/1970 03:16'),
                                          ('since-timestamp', '1000'), ('failed-entries', '1'))),
            labelled))))
        alice = dumps(('alice', record(labelled, ('no-mandatory-label', record(
            ('successed-entries', '1'), ('since-time', '01/01/1970 03:20'), ('since-timestamp', '1201'))))))
        self.assertFile('prevlogin-alice', alice, ACCOUNTS['alice'], 0o640)
        self.assertFile('prevlogin-name', dumps(('name', record(('no-mandatory-label', record(
            ('successed-entries', '1'), ('since-time', '01/01/1970 03:16'), ('since-timestamp', '1000'),
            ('last-entry', '01/01/1970 03:16'), ('last-entry-timestamp', '1000'),
            ('last-session-duration', '200')))))), ACCOUNTS['name@domain'], 0o640)
        # A name without an account and without an entry gets none, nor a file.
        self.assertFalse(os.path.exists(self.mount.history_file('prevlogin-ghost')))
        # The zero period's texts count as unset for the next event.
        self.assertFile('prevlogin-zed', dumps(('zed', record(('no-mandatory-label', record(
            ('since-time', '01/01/1970 03:01'), ('since-timestamp', '60'), ('last-entry', '01/01/1970 03:00'),
            ('last-entry-timestamp', '0'), ('last-session-duration', '0'), ('successed-entries', '1')))))),
            ACCOUNTS['zed'], 0o640)
        jurgen = u'prevlogin-j\u00fcrgen'
        self.assertFile(jurgen if sys.version_info[0] == 3 else jurgen.encode('utf-8'),
                        '{"j\\u00fcrgen": {"no-mandatory-label": {"successed-entries": "1", '
                        '"since-time": "01/01/1970 03:16", "since-timestamp": "1000"}}}',
                        ACCOUNTS[u'j\u00fcrgen'], 0o640)

        # What the next start finds besides: broken files, other names, a folder, a link to
        # a file outside, a file that names another user too, malformed labels.
        folder = self.mount.history_dir
        outside = os.path.join(self.mount.dir, 'outside')
        with open(outside, 'w') as f:
            f.write('{"eve": {"no-mandatory-label": {"successed-entries": "9"}}}')
        os.chmod(outside, 0o604)
        os.symlink(outside, os.path.join(folder, 'prevlogin-eve'))
        for name, text in (('prevlogin-broken', '{"broken"'), ('other', '{"other": {}}'),
                           ('prevlogin-mallory', '{"mallory": {}, "alice": {"forged": {}}}'),
                           ('prevlogin-bad', '{"bad": {"a:b": {}, "no-mandatory-label": "x", "a:b:c:d": {"k": 1}}}')):
            with open(os.path.join(folder, name), 'w') as f:
                f.write(text)
        os.mkdir(os.path.join(folder, 'prevlogin-dir'))

        r = self.run_child('restart')
        loaded = r['loaded']
        self.assertEqual(loaded['prevlogin-alice']['mode'], 0o460)
        self.assertEqual(loaded['prevlogin-alice']['uid'], ACCOUNTS['alice'])
        # The bare key names no account: reported, owner kept, mode set.
        self.assertEqual((loaded['prevlogin-name']['uid'], loaded['prevlogin-name']['mode']),
                         (ACCOUNTS['name@domain'], 0o460))
        self.assertEqual(loaded['prevlogin-broken']['mode'], 0o644)
        self.assertEqual(loaded['other']['mode'], 0o644)
        self.assertEqual(os.stat(outside).st_mode & 0o7777, 0o604)
        self.assertEqual(os.stat(outside).st_uid, 0)
        printed = '\n'.join(r['printed']).replace("'", '').replace('"', '')
        self.assertIn('ModZorvaPrevloginDestination.__load_data(), KeyError(getpwnam(): name not found: name', printed)
        self.assertIn('prevlogin-mallory names another user', printed)

        self.assertEqual(r['sends'], [True] * 4)
        self.assertFile('prevlogin-alice', dumps(('alice', record(labelled, ('no-mandatory-label', record(
            ('successed-entries', '2'), ('since-time', '01/01/1970 03:20'), ('since-timestamp', '1201')))))),
            ACCOUNTS['alice'], 0o640)
        with open(self.mount.history_file('prevlogin-name')) as f:
            self.assertEqual(json.loads(f.read())['name']['no-mandatory-label'],
                             {'failed-entries': '1', 'since-time': '01/01/1970 03:20', 'since-timestamp': '1210'})
        # Malformed labels were dropped at the start; the record's own keys stay.
        with open(self.mount.history_file('prevlogin-bad')) as f:
            self.assertEqual(json.loads(f.read()), {'bad': {'a:b:c:d': {
                'k': 1, 'successed-entries': '1', 'since-time': '01/01/1970 03:20', 'since-timestamp': '1210'}}})
        # The link was neither loaded nor written through: the write replaced it.
        self.assertFalse(os.path.islink(self.mount.history_file('prevlogin-eve')))
        with open(self.mount.history_file('prevlogin-eve')) as f:
            self.assertEqual(json.loads(f.read())['eve']['no-mandatory-label']['successed-entries'], '1')
        with open(outside) as f:
            self.assertEqual(f.read(), '{"eve": {"no-mandatory-label": {"successed-entries": "9"}}}')

    def test_without_the_catalogue_event_nothing_is_recorded(self):
        with open(self.mount.history_file('prevlogin-alice'), 'w') as f:
            f.write('{"alice": {}}')
        r = self.run_child('no_event')
        self.assertEqual(r['sends'], [True, True])
        self.assertEqual(r['loaded']['prevlogin-alice']['mode'], 0o460)
        self.assertEqual(sorted(os.listdir(self.mount.history_dir)), ['prevlogin-alice'])

    def test_a_full_disk_holds_the_event_and_leaves_the_old_file_whole(self):
        r = self.run_child('full_disk')
        self.assertEqual(r['sends'], [True, NOT_CONNECTED, NOT_CONNECTED, True, True])
        after = dict(r['after'])
        del after['filler']
        self.assertEqual(after, r['before'])
        self.assertEqual(len([l for l in r['printed'] if l.startswith(
            "('ModZorvaPrevloginDestination.__write_data()', ") and '28' in l]), 1, r['printed'])
        # The held change was taken back: the event offered again counts once.
        self.assertEqual(sorted(r['freed']), ['prevlogin-alice'])
        self.assertEqual(json.loads(r['freed']['prevlogin-alice']['content'])['alice']['no-mandatory-label']
                         ['successed-entries'], '3')

    def test_a_session_end_held_after_its_authorization_counted_counts_it_once(self):
        r = self.run_child('session_held_after_counting')
        self.assertEqual(r['sends'], [NOT_CONNECTED, NOT_CONNECTED, True])
        self.assertEqual(sorted(r['while_full']), ['filler', 'prevlogin-eve'])
        self.assertEqual(sorted(r['freed']), ['prevlogin-eve', 'prevlogin-zed'])
        eve = json.loads(r['freed']['prevlogin-eve']['content'])['eve']['no-mandatory-label']
        self.assertEqual(eve['successed-entries'], '1')
        zed = json.loads(r['freed']['prevlogin-zed']['content'])['zed']['no-mandatory-label']
        self.assertEqual((zed['last-entry-timestamp'], zed['last-session-duration']), ('900', '60'))

    def test_eight_threads_count_exactly_and_readers_never_see_a_torn_file(self):
        r = self.run_child('threads')
        self.assertEqual(r['torn'], [])
        self.assertGreater(r['reads'], 0)
        with open(self.mount.history_file('prevlogin-alice')) as f:
            counts = json.loads(f.read())['alice']['no-mandatory-label']
        self.assertEqual((counts['successed-entries'], counts['failed-entries']), ('200', '200'))
        self.assertEqual(os.listdir(self.mount.history_dir), ['prevlogin-alice'])

    def test_user_keys_that_name_no_file_are_refused(self):
        r = self.run_child('refused')
        # Not this destination's, as a name without an account is: settled, and told once a
        # minute, since any user makes such names at will (syslog-ng's DROP would pause it).
        self.assertEqual(r['sends'], [True] * 6)
        self.assertEqual(len(r['printed']), 1)
        self.assertTrue(re.match(r"""^\('ModZorvaPrevloginDestination.send\(\)', ValueError\("user name names no file: u?'a/b'",?\)\)$""", r['printed'][0]), r['printed'][0])
        self.assertEqual(r['var_log'], ['zorva'])
        self.assertEqual(os.listdir(self.mount.history_dir), [])

    def test_a_time_that_does_not_convert_is_reported_and_jams_nothing(self):
        r = self.run_child('fraction')
        # Never raised: syslog-ng would offer the event again and again, holding up the others.
        # Dropped (syslog-ng's DROP, 0): never written, and counted so.
        self.assertEqual(r['sends'], [0, 0, True, True])
        self.assertEqual(len(r['printed']), 2, r['printed'])
        self.assertIn("invalid literal for int() with base 10: '1000.5'", r['printed'][0])
        self.assertIn('could not convert string to float', r['printed'][1])
        for line in r['printed']:
            self.assertTrue(line.startswith("('ModZorvaPrevloginDestination.send()', ValueError("), line)
        with open(self.mount.history_file('prevlogin-alice')) as f:
            rec = json.loads(f.read())['alice']['no-mandatory-label']
        self.assertEqual((rec['successed-entries'], rec['since-timestamp']), ('2', '1001'))

    def test_the_start_comes_from_the_events_logs_at_their_fixed_paths(self):
        # No rotated log: the older one is read; the current log's last line is still being written.
        with open(self.mount.history_file('events'), 'w') as f:
            f.write(events_line('alice', '1500'))
        with open(self.mount.events_file('events'), 'w') as f:
            f.write(events_line('name@domain', '2400') + events_line('alice', '1600', end=''))
        r = self.run_child('lookup')
        self.assertEqual(r['sends'], [True, True])
        self.assertEqual(r['printed'], [])
        for user, start, duration in (('alice', '1500', '500'), ('name', '2400', '100')):
            with open(self.mount.history_file('prevlogin-' + user)) as f:
                rec = json.loads(f.read())[user]['no-mandatory-label']
            self.assertEqual((rec['last-entry-timestamp'], rec['last-session-duration']), (start, duration))

    def test_a_link_or_fifo_in_a_logs_place_is_neither_followed_nor_waited_on(self):
        # The rotated log's place unreadable: the older log is read; the current log's
        # place unreadable: reported, and what the other logs gave is used.
        outside = os.path.join(self.mount.dir, 'outside')
        with open(outside, 'w') as f:
            f.write(events_line('alice', '1700'))
        with open(self.mount.history_file('events'), 'w') as f:
            f.write(events_line('alice', '1500'))
        current, rotated = self.mount.events_file('events'), self.mount.events_file('events.1')
        for fifo, link in ((current, rotated), (rotated, current)):
            for path in (current, rotated, self.mount.history_file('prevlogin-alice')):
                if os.path.lexists(path):
                    os.remove(path)
            os.mkfifo(fifo)
            os.symlink(outside, link)
            r = self.run_child('lookup_alice')
            self.assertEqual(r['sends'], [True])
            kind = 'a FIFO' if fifo == current else 'a symbolic link'
            error = ("OSError('%s is %s, not a regular file')" if sys.version_info[0] == 3
                     else "IOError('%s is %s, not a regular file',)") % ('/tavrel/log/zorva/events', kind)
            self.assertEqual(r['printed'], ["('ModZorvaPrevloginDestination.__find_authorizations()', %s)" % error])
            with open(self.mount.history_file('prevlogin-alice')) as f:
                rec = json.loads(f.read())['alice']['no-mandatory-label']
            self.assertEqual((rec['last-entry-timestamp'], rec['last-session-duration']), ('1500', '500'))
        with open(outside) as f:
            self.assertEqual(f.read(), events_line('alice', '1700'))

    def test_a_file_owned_by_one_account_is_never_given_to_another(self):
        # No account "name" stands beside name@domain, whose file is the shared one.
        rows = [  # event's user, message id, the file's owner after it
            ('eve@corp', 'failed_auth', ACCOUNTS['eve']),
            ('eve', 'successed_auth', ACCOUNTS['eve']),
            ('eve@corp', 'successed_auth', ACCOUNTS['eve']),
            ('name@domain', 'successed_auth', ACCOUNTS['name@domain']),
            ('zed@alias', 'failed_auth', ACCOUNTS['zed']),
        ]
        r = self.run_child('clash', {'CLASH_ROWS': json.dumps([row[:2] for row in rows])})
        self.assertEqual(r['sends'], [True] * len(rows))
        self.assertEqual([(f['uid'], f['mode']) for f in r['files']], [(row[2], 0o640) for row in rows])
        eve = json.loads(r['files'][2]['content'])['eve']['no-mandatory-label']
        self.assertEqual((eve['successed-entries'], eve['failed-entries']), ('2', '1'))
        # One line tells of the clash within the minute; nothing else is reported.
        self.assertEqual(r['printed'], ["('ModZorvaPrevloginDestination.__write_data()', ValueError(%s))" % (
            '"history file /var/log/zorva/prevlogin-eve stays with the account \'eve\' (uid 61104), '
            'not given to \'eve@corp\' (uid 61106)"' if sys.version_info[0] == 3 else
            '"history file /var/log/zorva/prevlogin-eve stays with the account u\'eve\' (uid 61104), '
            'not given to u\'eve@corp\' (uid 61106)",')])

    def test_a_failed_construction_stores_nothing(self):
        r = self.run_child('accessor')
        self.assertEqual(r['built'], ["invalid literal for int() with base 10: '1.5'"] * 2)
        self.assertFalse(r['stored'])

    def test_later_calls_get_the_first_instance(self):
        r = self.run_child('same_instance')
        self.assertTrue(r['same'])
        self.assertEqual(r['inherited'], [True] * 8)
        self.assertEqual(r['deinit'], [None, True, None])
        self.assertEqual(r['sends'], [True, True])
        self.assertEqual(r['files'], ['first-alice'])


if __name__ == '__main__':
    unittest.main()
