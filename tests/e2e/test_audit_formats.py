"""The audit log in both of auditd's formats through the example configuration in the real
daemon: the same records as the RAW format writes them and as the ENRICHED format (Debian's
default) writes them, with the byte 0x1d and the names auditd resolved after each record,
give the same pairs and the same events, also a record that holds a user's own 0x1d before
auditd's."""
import json
import os
import re
import unittest

import example_config
import settings_tree
from harness import Daemon, SettingsMount, flatten

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')

# A socket address record, whose enrichment writes the socket's path as a user gave it: here
# one that reads like fields of a successful login.
SOCKET_RECORD = ('type=SOCKADDR msg=audit(1797176640.001:400): saddr=01002F746D702F78\x1d'
                 "SADDR={ saddr_fam=local path=/tmp/x type=USER_AUTH res=success' acct=\"root\" }")
# The same with a closing brace and a 0x1d of its own in the path.
SOCKET_RECORD_BRACE = ('type=SOCKADDR msg=audit(1797176640.002:401): saddr=01002F746D702F79\x1d'
                       "SADDR={ saddr_fam=local path=/tmp/y} type=USER_AUTH\x1d res=success' acct=\"root\" }")


def socket_record_ff(serial):
    """A user's connect() to a local socket named "/tmp/<0xff><0xfe><line feed>bad", as auditd's
    enriched format writes it: the kernel's saddr= in hex, auditd's SADDR= with the path raw, its
    line feed ending the line. (Without the line feed the example's rewrite cuts the path off.)"""
    return ['type=SOCKADDR msg=audit(1797176700.123:%d): saddr=01002F746D702FFFFE0A626164\x1d'
            'SADDR={ saddr_fam=local path=/tmp/\udcff\udcfe' % serial, 'bad }']


# newgrp's real record whose op= holds a user's 0x1d and byte 0xff before auditd's own 0x1d.
NEWGRP_RECORDS = [l for l in settings_tree.enriched_newgrp_lines() if l.count('\x1d') > 1]
# newgrp's real record whose op= holds a line feed (a blank in the log) and then a forged failed
# login of root: syslog-ng's audit parser keeps the last type= and msg= of a line.
NEWGRP_FORGED = [l for l in settings_tree.enriched_newgrp_lines() if l.count('\x1d') == 1]


# The names auditd's enriched format writes after the record kinds of the project's own sample
# lines that the real sample lacks (a login's LOGIN and USER_LOGIN, sudo's USER_CMD, usermod's
# USER_MGMT and GRP_MGMT, USER_LOGOUT), in its shape: each id field's name in capitals and the
# name it resolved; the system call and architecture of a SYSCALL record; nothing after EXECVE,
# CWD and PROCTITLE records, which have no id.
NAMES = 'UID="root" AUID="alice"'
ENRICHMENT = {
    'LOGIN': 'UID="root" OLD-AUID="unset" AUID="alice"',
    'USER_LOGIN': NAMES + ' ID="alice"',
    'USER_LOGOUT': NAMES + ' ID="alice"',
    'USER_CMD': 'UID="alice" AUID="alice"',
    'SYSCALL': 'ARCH=x86_64 SYSCALL=execve AUID="alice" UID="root" GID="root" EUID="root" SUID="root" '
               'FSUID="root" EGID="root" SGID="root" FSGID="root"',
    'ADD_USER': NAMES + ' ID="bob"', 'ADD_GROUP': NAMES + ' ID="bob"', 'USER_MGMT': NAMES + ' ID="carol"',
    'DEL_USER': NAMES + ' ID="unknown(1005)"', 'DEL_GROUP': NAMES + ' ID="unknown(1005)"',
    'EXECVE': None, 'CWD': None, 'PROCTITLE': None,
}


def enriched(line):
    enrichment = ENRICHMENT.get(re.match(r'type=(\w+) ', line).group(1), NAMES)
    return line if enrichment is None else line + '\x1d' + enrichment


def with_pairs(config):
    """The example plus a file of the pairs each audit record has when it reaches our parsers,
    through the example's own audit filter, rewrite and syslog-ng parsers (taken from its path)."""
    chain = re.search(r'log \{ source\(s_input\); (filter\(f_audit\);.*?)parser\(p_audit\);', config).group(1)
    return config + ('destination d_pairs { file("{dir}/pairs.jsonl" template("$(format-flat-json '
                     '--key .auditd.* --pair LINE=${MESSAGE})\\n")); };\n'
                     'log { source(s_input); %s destination(d_pairs); };\n' % chain)


def run_example(lines):
    """The example's exit status and output on the lines."""
    with SettingsMount(TREE) as mount:
        d = Daemon(example_config.load(), wrap=mount.wrap())
        try:
            return d.run_with_input(lines), d.output()
        finally:
            d.cleanup()


def run(lines):
    """The pairs of each record and the events, without the pairs that differ between runs:
    the time the event was received and its generated id."""
    with SettingsMount(TREE) as mount:
        d = Daemon(with_pairs(example_config.load()), wrap=mount.wrap())
        rc = d.run_with_input(lines)
    try:
        assert rc == 0, d.output()
        pairs = [json.loads(l) for l in d.lines('pairs.jsonl')]
        events = []
        for line in d.lines('events.jsonl'):
            event = flatten(json.loads(line))
            del event['ISODATE']
            assert [k for k in event if k.endswith('.message_id')], event
            # present in every audit event; generated at each run
            for key in [k for k in event if k.endswith('.unique_id')]:
                assert re.match(r'^\d+\.\d{3}:\d+$', event.pop(key)), event
            events.append(event)
        return pairs, sorted(events, key=lambda e: json.dumps(e, sort_keys=True))
    finally:
        d.cleanup()


class AuditLogFormatsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lines = (settings_tree.enriched_sample_lines() + [enriched(l) for l in settings_tree.sample_lines()] +
                     [SOCKET_RECORD, SOCKET_RECORD_BRACE] + NEWGRP_RECORDS + NEWGRP_FORGED)
        cls.enriched = run(cls.lines)
        cls.raw = run([settings_tree.raw_form(l, last=l.startswith('type=CHGRP_ID ')) for l in cls.lines])

    def test_same_pairs_for_every_record(self):
        raw_pairs, enriched_pairs = self.raw[0], self.enriched[0]
        # every record but those auditd resolves nothing in is enriched
        plain = [l for l in settings_tree.enriched_sample_lines() if '\x1d' not in l]
        self.assertEqual([l.split(' ')[0] for l in plain], ['type=PROCTITLE', 'type=PROCTITLE', 'type=EXECVE',
                                                             'type=CWD', 'type=PROCTITLE'])
        self.assertEqual(len(raw_pairs), len(self.lines))
        self.assertEqual(enriched_pairs, raw_pairs)
        auth = [p for p in enriched_pairs
                if p['_auditd.type'] in ('USER_AUTH', 'USER_LOGIN') and not p['LINE'].startswith('type=CHGRP_ID ')]
        self.assertEqual([(p['_auditd.msg.res'], p.get('_auditd.msg.acct')) for p in auth],
                         [('success', 'ceotrial'), ('failed', 'ceotrial'), ('success', 'ceotrial'),
                          ('success', 'alice'), ('success', None), ('failed', 'mallory'), ('failed', 'mallory')])
        # the socket's path, written after the 0x1d, gives no pair
        socket = [p for p in enriched_pairs if p['_auditd.type'] == 'SOCKADDR']
        self.assertEqual(socket, [{'_auditd.type': 'SOCKADDR', '_auditd.msg': 'audit(1797176640.001:400):',
                                   '_auditd.saddr': '01002F746D702F78',
                                   'LINE': settings_tree.raw_form(SOCKET_RECORD)},
                                  {'_auditd.type': 'SOCKADDR', '_auditd.msg': 'audit(1797176640.002:401):',
                                   '_auditd.saddr': '01002F746D702F79',
                                   'LINE': settings_tree.raw_form(SOCKET_RECORD_BRACE)}])
        # newgrp's record keeps its own fields after the user's 0x1d, and loses auditd's names
        newgrp = [p for p in enriched_pairs if p['_auditd.type'] == 'CHGRP_ID']
        self.assertEqual([(p['_auditd.msg.id'], p['_auditd.msg.exe'], p['_auditd.msg.res']) for p in newgrp],
                         [('65534', '/usr/bin/newgrp', 'failed')], newgrp)
        self.assertEqual(newgrp[0]['_auditd.msg.new-group'], 'zz\x1dQQ\\xffEND')  # 0xff as syslog-ng prints it
        self.assertNotIn('UID=', newgrp[0]['LINE'])

    def test_a_type_a_user_wrote_into_a_field_gives_no_event(self):
        self.assertEqual(len(NEWGRP_FORGED), 1)
        for pairs, events in (self.raw, self.enriched):
            forged = [p for p in pairs if p['LINE'].startswith('type=CHGRP_ID ') and 'msg=audit(9:1)' in p['LINE']]
            self.assertEqual([(p['_auditd.type'], p['_auditd.msg.acct']) for p in forged], [('USER_AUTH', 'root')])
            self.assertEqual([e for e in events if '/usr/bin/newgrp' in json.dumps(e)], [])

    def test_same_events(self):
        raw_events, enriched_events = self.raw[1], self.enriched[1]
        self.assertEqual(enriched_events, raw_events)
        ids = sorted(v for e in enriched_events for k, v in e.items() if k.endswith('.message_id'))
        self.assertEqual(ids, ['LOGIN_FAILURE', 'LOGIN_SUCCESS', 'PROGRAM_RUN', 'PROGRAM_RUN', 'SUDO_COMMAND',
                               'USER_ADDED', 'USER_ADDED', 'failed_auth', 'failed_auth', 'successed_auth',
                               'successed_auth', 'successed_auth', 'user_session', 'user_session', 'user_session'])
        logins = [e for e in enriched_events if e.get('MSG.zorva-audit.message_id') == 'successed_auth']
        self.assertEqual(sorted((e['MSG.zorva-audit.user'], e['MSG.zorva-audit.exe']) for e in logins),
                         [('alice', '/usr/sbin/sshd')] + [('ceotrial', '/usr/bin/su')] * 2)
        ends = [e for e in enriched_events if e.get('MSG.zorva-context.message_id') == 'user_session']
        self.assertEqual(sorted(e['MSG.zorva-context.end_time'] for e in ends),
                         ['1733994001', '1797176619', '1797176622'])


class UndecodableFloodTest(unittest.TestCase):
    """newgrp's record holding a byte that is not UTF-8, which any user can make at will, a
    thousand times through the example: one diagnostic line, not one a record."""

    def test_one_line_for_a_thousand_records(self):
        record = NEWGRP_RECORDS[0]
        stamp = re.search(r'audit\((\d+\.\d+):\d+\)', record)
        lines = [record.replace(stamp.group(0), 'audit(%s:%d)' % (stamp.group(1), 5000 + n)) for n in range(1000)]
        rc, output = run_example(lines)
        self.assertEqual(rc, 0, output[-2000:])
        printed = [l for l in output.splitlines() if 'UnicodeDecodeError' in l]
        self.assertEqual(len(printed), 1, printed[:3])
        self.assertTrue(printed[0].startswith("('ModZorvaContextParser.parse()', UnicodeDecodeError("), printed[0])
        self.assertTrue(printed[0].endswith(" (reported once a minute)'))"), printed[0])

    def test_a_record_no_user_writes_is_told_apart_from_the_flood(self):
        # The kernel writes a user's text in its records as hex: a byte 0xff in one of them is
        # a fault of the host (the log damaged on its way). Amid a user's flood, of newgrp's
        # records or of the socket addresses of connect() calls, that record has a line of its
        # own, the flood still one.
        record = NEWGRP_RECORDS[0]
        stamp = re.search(r'audit\((\d+\.\d+):\d+\)', record)
        floods = {
            'newgrp': ([record.replace(stamp.group(0), 'audit(%s:%d)' % (stamp.group(1), 5000 + n)) for n in range(300)],
                       'new-group=zz'),
            'socket': ([l for n in range(300) for l in socket_record_ff(5000 + n)], 'saddr_fam=local path=/tmp/'),
        }
        syscall = [l for l in settings_tree.sample_lines() if l.startswith('type=SYSCALL ')][0]
        damaged = syscall.replace('comm="', 'comm="\udcff', 1)
        self.assertNotEqual(damaged, syscall)
        for name, (flood, shown) in floods.items():
            with self.subTest(flood=name):
                lines = flood[:150] + [damaged] + flood[150:]
                rc, output = run_example(lines)
                self.assertEqual(rc, 0, output[-2000:])
                printed = [l for l in output.splitlines() if 'UnicodeDecodeError' in l]
                users = [l for l in printed if 'no user writes' not in l]
                host = [l for l in printed if 'no user writes' in l]
                self.assertEqual(len(users), 1, printed[:3])
                self.assertIn(shown, users[0])
                self.assertEqual(len(host), 1, printed[:3])
                self.assertIn('comm=', host[0])
                self.assertTrue(host[0].endswith(" (a record no user writes: reported once a minute, apart from the "
                                                 "records users write)'))"), host[0])

if __name__ == '__main__':
    unittest.main()
