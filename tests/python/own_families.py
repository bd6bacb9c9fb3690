# -*- coding: utf-8 -*-
"""The system and security log parsers (PAM lock-outs, out-of-memory kills, signature
refusals, security-policy records, package-manager lines, print jobs) as the interpreter
sees them.

This process owns its catalogue: it is built from the family tree before any parser. Each
type also has an event without group values, so a parser that wrongly handed a rejected line
to the base class would answer true."""
import binascii
import calendar
import json
import re
import sys
import unittest

import family_tree
import family_support
from family_support import (ISODATE, NOTHING, UNIXTIME, decode_failure, event_id, family_writes, new_message,
                            own_catalogue, stand_in_ausyscall)
from syslogng import LogMessage
from zorva_test_support import PY2, captured_stdout, run_with_syslog, stdout_lines, zone_for_test

stand_in_ausyscall()
TREE = family_tree.make_family_tree()
USER_FILE = own_catalogue(TREE)

from syslog_ng_mod_zorva.parsers.mod_zorva_parser import ModZorvaParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser import ModZorvaBasicParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_safepolicy_parser import (  # noqa: E402
    ModZorvaSafepolicyParser, SafePolicy)


def parser_for(message_type):
    return ModZorvaParser.get_parser({'message_type': message_type,
                                      'message_group_key': family_tree.GROUP_KEYS[message_type]})


class FamilyCase(family_support.FamilyCase):
    def parser_for(self, message_type):
        return parser_for(message_type)


class PamTest(FamilyCase):
    TYPE = 'pam'
    LINE = b'Dec 12 08:00:01 host sshd[812]: pam_tally2(sshd:auth): user alice (1001) tally 4, deny 3'

    def pairs(self, user='alice', uid='1001', tally='4', deny='3'):
        return [('pam.type', 'BLOCKED_BY_TALLY'), ('pam.user', user), ('pam.uid', uid),
                ('pam.tally', tally), ('pam.deny', deny)] + self.time_pairs()

    def test_lines(self):
        wide_digits = u'\u0661\u0660\u0660\u0661'
        self.check_table([
            (self.LINE, True, self.pairs(), 'PAM_LOCKOUT'),
            (self.LINE + b'\n', True, self.pairs(), 'PAM_LOCKOUT'),
            (b'pam_tally(login:auth): user bob (01001) tally 04, deny 3', True,
             self.pairs('bob', '01001', '04'), 'PAM_LOCKOUT'),
            (u'pam_tally2: user jörg (1002) tally 5, deny 3'.encode('utf-8'), True,
             self.pairs(u'jörg', '1002', '5'), 'PAM_LOCKOUT'),
            # recognised, but the event excludes the user: the pairs stay, the base says no
            (b'pam_tally2: user nobody (65534) tally 9, deny 3', False, self.pairs('nobody', '65534', '9'), None),
            (self.LINE + b'\r\n', False, NOTHING, None),
            (self.LINE + b' ', False, NOTHING, None),
            (self.LINE + b'\nnext line', False, NOTHING, None),
            (b'pam_tally2: user al ice (1001) tally 4, deny 3', False, NOTHING, None),
            (b'sshd[812]: session opened\npam_tally2: user alice (1001) tally 4, deny 3', False, NOTHING, None),
            (b'', False, NOTHING, None),
        ])
        # Non-ASCII digits are digits to the CPython 3 build only.
        line = (u'pam_tally2: user alice (%s) tally 4, deny 3' % wide_digits).encode('utf-8')
        if PY2:
            self.check_table([(line, False, NOTHING, None)])
        else:
            self.check_table([(line, True, self.pairs(uid=wide_digits), 'PAM_LOCKOUT')])

    def test_undecodable_line(self):
        self.check_undecodable(b'pam_tally2: user \xff (1001) tally 4, deny 3', 'ModZorvaPamParser.parse()', False)


class OomTest(FamilyCase):
    TYPE = 'oom'
    LINE = (b'kernel: [ 9120.551] Out of memory: Killed process 4242 (stress-ng) total-vm:1048576kB, '
            b'anon-rss:524288kB, file-rss:0kB, shmem-rss:0kB, UID:1000 pgtables:1200kB oom_score_adj:0')

    def pairs(self, pid='4242', exe='stress-ng', uid='1000'):
        return [('oom.type', 'PROCESS_OUT_OF_RAM'), ('oom.pid', pid), ('oom.exe', exe), ('oom.uid', uid)] + \
            self.time_pairs()

    def test_lines(self):
        self.check_table([
            (self.LINE, True, self.pairs(), 'OOM_KILL'),
            (self.LINE + b'\nsecond line', True, self.pairs(), 'OOM_KILL'),
            (b'Out of memory: Killed process 7 (my) app) total-vm:1kB, UID: pgtables:1kB', True,
             self.pairs('7', 'my) app', ''), 'OOM_KILL'),
            (b'Out of memory: Killed process 7 (a) b UID:1 c) d UID:2 e', True,
             self.pairs('7', 'a) b UID:1 c', '2'), 'OOM_KILL'),
            (b'Out of memory: Killed process 4242 (stress-ng) total-vm:1kB, UID:1000', False, NOTHING, None),
            (b'Out of memory: Killed process 4242 (stress-ng) UID:1000 x', False, NOTHING, None),
            (b'first line\nOut of memory: Killed process 4242 (stress-ng) total-vm:1kB, UID:1000 x', False,
             NOTHING, None),
        ])

    def test_undecodable_line(self):
        self.check_undecodable(self.LINE.replace(b'stress-ng', b'stress\xc3('), 'ModZorvaOomParser.parse()', False)


class DigsigTest(FamilyCase):
    TYPE = 'digsig'
    LINE = b'kernel: [   12.345] DIGSIG: ERROR: unsigned file: path=/opt/my tool/run uid=1000 gid=1001'

    def pairs(self, path='/opt/my tool/run', uid='1000', gid='1001'):
        return [('digsig.type', 'UNSIGNED_BINARY'), ('digsig.path', path), ('digsig.uid', uid),
                ('digsig.gid', gid)] + self.time_pairs()

    def test_lines(self):
        self.check_table([
            (self.LINE, True, self.pairs(), 'UNSIGNED_BINARY_RUN'),
            (self.LINE + b' extra\nsecond line', True, self.pairs(), 'UNSIGNED_BINARY_RUN'),
            (b'DIGSIG: ERROR: x: path=/a path=/b uid=5 gid=6 uid=7 gid=8', True,
             self.pairs('/b uid=5 gid=6', '7', '8'), 'UNSIGNED_BINARY_RUN'),
            (b'DIGSIG: ERROR: x: path=/bin/x  uid=1 gid=1', False, NOTHING, None),
            (b'DIGSIG: ERROR path=/bin/x uid=1 gid=1', False, NOTHING, None),
            (b'kernel: boot\nDIGSIG: ERROR: x: path=/bin/x uid=1 gid=1', False, NOTHING, None),
        ])

    def test_undecodable_line(self):
        self.check_undecodable(b'DIGSIG: ERROR: x: path=/bin/\xe9 uid=1 gid=1', 'ModZorvaDigsigParser.parse()', False)


class SafePolicyParserTest(FamilyCase):
    TYPE = 'safepolicy'

    def pairs(self, exe='zorva-usb-control', state='enabled', user=None, code=None):
        out = [('safepolicy.type', code or exe.upper().replace('-', '_')), ('safepolicy.exe', exe),
               ('safepolicy.state', state)] + self.time_pairs()
        if user is not None:
            out.append(('safepolicy.user', user))
        return out

    def test_records(self):
        self.check_table([
            (b'zorva-usb-control[311]: script=zorva-usb-control status=enabled user=alice', True,
             self.pairs(user='alice'), 'USB_CONTROL'),
            (b'script=zorva-usb-control res=disabled', True, self.pairs(state='disabled'), 'USB_CONTROL'),
            (b'res=off status=on script=zorva-usb-control', True, self.pairs(state='on'), 'USB_CONTROL'),
            (b'script=zorva-usb-control status= res=on user=', True, self.pairs(state='', user=''), 'USB_CONTROL'),
            (b'script=zorva-usb-control status=a status=b user=x user=y', True,
             self.pairs(state='b', user='y'), 'USB_CONTROL'),
            (b'script=zorva-usb-control status=on user="john smith" "quoted=x', True,
             self.pairs(state='on', user='"john'), 'USB_CONTROL'),
            (b'  script=zorva-ssh-lock\tstatus=locked\x0buser=bob\xe2\x80\x83note=1  ', True,
             self.pairs('zorva-ssh-lock', 'locked', 'bob'), 'SSH_LOCK'),
            # a listed tool without an event: the pairs stay, the base answers false
            (b'script=zorva-sudo-control status=on', False,
             self.pairs('zorva-sudo-control', 'on'), None),
        ])

    def test_parse_goes_through_the_objects_parse_safepolicy(self):
        class Refusing(ModZorvaSafepolicyParser):
            def parse_safepolicy(self, msg):
                return 0

        parser = Refusing({'message_type': 'safepolicy', 'message_group_key': 'safepolicy.type'})
        answer, msg, _ = self.run_line(b'script=zorva-usb-control status=on', parser)
        self.assertIs(answer, False)
        self.assertEqual(msg.writes, [])

    def test_parse_safepolicy_answers_and_writes_without_classifying(self):
        parser = parser_for('safepolicy')
        msg = new_message(b'script=zorva-usb-control status=on')
        self.assertIs(parser.parse_safepolicy(msg), True)
        self.assertEqual(family_writes(msg, 'safepolicy.'), self.pairs(state='on'))
        self.assertIsNone(event_id(msg, 'safepolicy'))

    def test_split_to_kv(self):
        split = ModZorvaSafepolicyParser._ModZorvaSafepolicyParser__split_to_kv
        self.assertEqual(split(['a=1', 'plain', '=v', 'k=', 'a=2']), {'a': '2', '': 'v', 'k': ''})
        self.assertEqual(split(['a:1', 'b'], ':'), {'a': '1'})
        self.assertEqual(split(['a:1'], sep=':'), {'a': '1'})
        for bad in (['a=b=c'], ['ok=1', 'a==b']):
            self.assertRaises(ValueError, split, bad)


class SafePolicyRecordTest(unittest.TestCase):

    def test_fields_are_read_only(self):
        record = SafePolicy('ZORVA_X_LOCK', 'zorva-x-lock', 'on')
        self.assertEqual((record.type, record.exe, record.state, record.user), ('ZORVA_X_LOCK', 'zorva-x-lock', 'on', None))
        self.assertEqual(SafePolicy('T', 'e', '', user='').user, '')
        for name in ('type', 'exe', 'state', 'user'):
            self.assertRaises(AttributeError, setattr, record, name, 'changed')

    def test_from_record_data(self):
        record = SafePolicy.from_record_data({'script': 'zorva-ssh-lock', 'res': 'locked', 'user': 'bob', 'x': 'y'})
        self.assertEqual((record.type, record.exe, record.state, record.user),
                         ('ZORVA_SSH_LOCK', 'zorva-ssh-lock', 'locked', 'bob'))

        class Own(SafePolicy):
            pass

        self.assertIs(type(Own.from_record_data({'script': 'zorva-ssh-lock', 'status': ''})), Own)
        for data, text in (({}, "missing key 'script'"),
                           ({'script': 'zorva-nope', 'user': 'x'}, 'unknown script type: zorva-nope'),
                           ({'script': 'zorva-ssh-lock'}, 'failed to get state field')):
            with self.assertRaises(ValueError) as ctx:
                SafePolicy.from_record_data(data)
            self.assertEqual(str(ctx.exception), text)

    def test_tool_table(self):
        table = SafePolicy._SafePolicy__script_types
        self.assertEqual(len(table), 31)
        words = r'[a-z0-9]+'
        shapes = {'control': 0, 'lock': 0, 'one': 0, 'two': 0}
        for name, code in table.items():
            self.assertEqual(code, name.upper().replace('-', '_'))
            if re.match(r'^zorva-%s-control$' % words, name):
                shapes['control'] += 1
            elif re.match(r'^zorva-%s-lock$' % words, name):
                shapes['lock'] += 1
            elif re.match(r'^zorva-%s$' % words, name):
                shapes['one'] += 1
            elif re.match(r'^zorva-%s-%s$' % (words, words), name):
                shapes['two'] += 1
            self.assertEqual(SafePolicy.from_record_data({'script': name, 'status': 's'}).type, code)
        self.assertEqual(shapes, {'control': 14, 'lock': 13, 'one': 2, 'two': 2})


SYSLOG_CHILD = r'''
import binascii, json, sys
from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents
ModZorvaEvents(sys.argv[1], sys.argv[2])
from syslogng import LogMessage
from syslog_ng_mod_zorva.parsers.mod_zorva_parser import ModZorvaParser
parser = ModZorvaParser.get_parser({"message_type": "safepolicy", "message_group_key": "safepolicy.type"})
results = []
for line in json.loads(sys.stdin.read()):
    msg = LogMessage(binascii.unhexlify(line.encode("ascii")))
    msg["UNIXTIME"] = b"1"
    msg["ISODATE"] = b"x"
    del msg.writes[:]
    results.append([parser.parse(msg), [k.decode("ascii") for k in msg.writes]])
sys.stdout.write(json.dumps(results))
'''


class SafePolicySystemLogTest(unittest.TestCase):
    """Failures reach the system log: the records are read from a datagram socket bound over
    /dev/log inside a private mount namespace of a child interpreter."""
    PREFIX = 'failed to parse safepolicy record: '

    def run_child(self, lines):
        payload = json.dumps([binascii.hexlify(line).decode('ascii') for line in lines])
        rc, out, err, records = run_with_syslog([sys.executable, '-c', SYSLOG_CHILD, TREE, USER_FILE],
                                                payload.encode('ascii'))
        self.assertEqual(rc, 0, err)
        return json.loads(out.decode('ascii')), records

    def test_failures_are_logged_at_error_level(self):
        bad_utf8 = b'script=zorva-usb-control status=on user=j\xffrg'
        cases = [
            (b'a line without any pairs', "missing key 'script'"),
            (b'script=zorva-usb-control other=a=b status=on', 'malformed key-value pair: other=a=b'),
            (b'script=zorva-usb-control a==b status=on', 'malformed key-value pair: a==b'),
            (b'script=zorva-nope status=on', 'unknown script type: zorva-nope'),
            (b'script=ZORVA-USB-CONTROL', 'unknown script type: ZORVA-USB-CONTROL'),
            (b'script=zorva-usb-controlx status=on', 'unknown script type: zorva-usb-controlx'),
            (b'script=zorva-usb-control user=bob', 'failed to get state field'),
            (bad_utf8, str(decode_failure(bad_utf8))),
        ]
        results, records = self.run_child([line for line, _ in cases])
        # nothing written, the catalogue (which has an event for an empty group) not consulted
        self.assertEqual(results, [[False, []]] * len(cases))
        parsed = []
        for record in records:
            m = re.match(r'^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d [^ :]+: (.*)$', record, re.S)
            self.assertTrue(m, record)
            parsed.append((int(m.group(1)), m.group(2)))
        self.assertEqual(parsed, [(8 + 3, self.PREFIX + text) for _, text in cases])  # LOG_USER | LOG_ERR


class DpkgTest(FamilyCase):
    TYPE = 'dpkg'

    def setUp(self):
        zone_for_test(self, 'MSK-3')  # three hours ahead of UTC all year

    def pairs(self, status, package, clock='05:06:07'):
        h, m, s = [int(x) for x in clock.split(':')]
        epoch = calendar.timegm((2024, 12, 12, h - 3, m, s, 0, 0, 0))
        return [('dpkg.status', status), ('dpkg.package', package), ('dpkg.unixtime', str(epoch)),
                ('dpkg.time', '2024-12-12T%s+03:00' % clock)]

    def test_lines(self):
        self.check_table([
            (b'2024-12-12 05:06:07 install vim:amd64 <none> 2:9.1.0016-1', True,
             self.pairs('install', 'vim'), 'PACKAGE_INSTALL'),
            (b'2024-12-12 05:06:08 status installed vim:amd64 2:9.1.0016-1', True,
             self.pairs('installed', 'vim', '05:06:08'), 'PACKAGE_INSTALLED'),
            (b'2024-12-12 05:06:07 install libc6:amd64:extra 2.36', True, self.pairs('install', 'libc6'),
             'PACKAGE_INSTALL'),
            (b'2024-12-12 05:06:07 install :amd64 x', True, self.pairs('install', ''), 'PACKAGE_INSTALL'),
            (b'2024-12-12 05:06:07 remove tzdata', False, self.pairs('remove', 'tzdata'), None),
            (b'2024-12-12 05:06:07 remove  vim', False, self.pairs('remove', ''), None),
            (b'2024-12-12 05:06:07 Status half-installed vim', False, self.pairs('Status', 'half-installed'), None),
            (b'2024-12-12 05:06:07 statuses installed vim', False, self.pairs('statuses', 'installed'), None),
            (b'2024-12-12 5:6:7 install vim', True, self.pairs('install', 'vim'), 'PACKAGE_INSTALL'),
        ])

    def test_line_time_wins_over_the_receive_time(self):
        _, msg, _ = self.run_line(b'2024-12-12 05:06:07 install vim:amd64')
        self.assertNotEqual(msg['dpkg.unixtime'], UNIXTIME.encode())
        self.assertEqual(family_writes(msg, 'dpkg.'), self.pairs('install', 'vim'))

    def test_unreadable_records_answer_false(self):
        for line, pairs in ((b'2024-12-12 05:06:07', NOTHING),
                            (b'2024-12-12 05:06:07 status', NOTHING),
                            (b'2024-12-12 05:06:07 status installed', [('dpkg.status', 'installed')])):
            answer, msg, printed = self.run_line(line)
            self.assertIs(answer, False, line)
            self.assertEqual(family_writes(msg, 'dpkg.'), pairs, line)
            self.assertIsNone(event_id(msg, 'dpkg'))
            self.assertEqual(len(printed), 1, printed)
            self.assertTrue(printed[0].startswith("('ModZorvaDpkgParser.parse()', "), printed)
        self.check_undecodable(b'2024-12-12 05:06:07 install caf\xe9', 'ModZorvaDpkgParser.parse()', False)

    def test_dates_that_do_not_exist_leave_parse(self):
        for line in (b'2024-02-30 05:06:07 install vim', b'2024-13-01 05:06:07 install vim',
                     b'24-12-12 05:06:07 install vim', b' 2024-12-12 05:06:07 install vim'):
            msg = new_message(line)
            self.assertRaises(ValueError, parser_for('dpkg').parse, msg)
            self.assertEqual([k for k, _ in family_writes(msg, 'dpkg.')], ['dpkg.status', 'dpkg.package'], line)


class PrintingTest(FamilyCase):
    TYPE = 'printing'
    JOB = b'localhost - - [12/Dec/2024:10:00:00 +0300] "POST /printers/Office HTTP/1.1" 200 1024 Create-Job successful-ok'
    DOC = (b'10.0.0.5 staff alice [12/Dec/2024:10:00:01 +0300] "POST /printers/Office HTTP/1.1" 200 52311 '
           b'Send-Document successful-ok')

    def pairs(self, code='JOB_CREATED', resource='/printers/Office', success='successful-ok', group='', user=''):
        return [('printing.type', code), ('printing.product_name', resource), ('printing.success', success)] + \
            self.time_pairs() + [('printing.group', group), ('printing.user', user)]

    def test_lines(self):
        doc = self.pairs('SEND_DOCUMENT', group='staff', user='alice')
        self.check_table([
            (self.JOB, True, self.pairs(), 'JOB_CREATED'),
            (self.DOC, True, doc, 'DOCUMENT_SENT'),
            # hosts west of UTC
            (self.JOB.replace(b'+0300', b'-0500'), True, self.pairs(), 'JOB_CREATED'),
            (self.DOC.replace(b'alice', b'--'), True, self.pairs('SEND_DOCUMENT', group='staff', user='--'),
             'DOCUMENT_SENT'),
            (self.DOC.replace(b'staff', b'-x'), True, self.pairs('SEND_DOCUMENT', group='-x', user='alice'),
             'DOCUMENT_SENT'),
            (self.JOB.replace(b'Create-Job', b'xCreate-Jobx'), True, self.pairs(), 'JOB_CREATED'),
            (self.JOB.replace(b'Create-Job', b'Send-Document,Create-Job'), True, self.pairs(), 'JOB_CREATED'),
            (self.JOB + b' 42 more', True, self.pairs(success='successful-ok '), 'JOB_CREATED'),
            (self.JOB.replace(b'Create-Job', b'create-job'), False, NOTHING, None),
            (self.JOB.replace(b'Create-Job', b'Print-Job'), False, NOTHING, None),
            # not an access-log line of this form: the base still classifies it
            (b'not an access-log line', True, NOTHING, 'UNTAGGED'),
            (b' ' + self.JOB, True, NOTHING, 'UNTAGGED'),
            (self.JOB.replace(b' 1024 ', b' 1k '), True, NOTHING, 'UNTAGGED'),
        ])

    def test_undecodable_line_reaches_the_base(self):
        self.check_undecodable(self.JOB.replace(b'Office', b'Offi\xc3ce'), 'ModZorvaPrintingParser.parse()',
                               True, 'UNTAGGED')


class Hostile(LogMessage):
    """A message whose reading of one value, or writing of another, raises `fail`; or whose
    MESSAGE reads as a text, as a subclass or another host may hand it."""

    def __init__(self, line, fail=None, write=None, text=False):
        self.fail, self.write, self.text = fail, write, text
        LogMessage.__init__(self, line)
        self['UNIXTIME'] = UNIXTIME.encode()
        self['ISODATE'] = ISODATE.encode()
        del self.writes[:]

    def __getitem__(self, name):
        value = LogMessage.__getitem__(self, name)
        if name in (b'MESSAGE', 'MESSAGE'):
            if self.text:
                return value.decode('utf-8')
            if self.fail is not None and self.write is None:
                raise self.fail
        return value

    def __setitem__(self, name, value):
        if self.write is not None and name in (self.write, self.write.decode()):
            raise self.fail
        LogMessage.__setitem__(self, name, value)


AUDIT_LINE = (b'type=SYSCALL msg=audit(1733990401.188:1206): arch=c000003e syscall=59 success=yes exit=0 '
              b'a0=1 a1=2 items=2 ppid=1 pid=2 auid=1000 uid=0 comm="systemctl" exe="/usr/bin/systemctl"')

# type, line that the parser recognises, label (None: failures go to the system log), answer
# after an ordinary failure, prefix of its own pairs
GUARDED = [
    ('audit', AUDIT_LINE, 'ModZorvaAuditParser.parse()', False, '.auditd.'),
    ('context', AUDIT_LINE, 'ModZorvaContextParser.parse()', False, 'zorva-context.'),
    ('pam', PamTest.LINE, 'ModZorvaPamParser.parse()', False, 'pam.'),
    ('oom', OomTest.LINE, 'ModZorvaOomParser.parse()', False, 'oom.'),
    ('digsig', DigsigTest.LINE, 'ModZorvaDigsigParser.parse()', False, 'digsig.'),
    ('dpkg', b'2024-12-12 05:06:07 install vim:amd64', 'ModZorvaDpkgParser.parse()', False, 'dpkg.'),
    ('printing', PrintingTest.JOB, 'ModZorvaPrintingParser.parse()', True, 'printing.'),
    ('safepolicy', b'script=zorva-usb-control status=enabled', None, False, 'safepolicy.'),
]


def guarded_parser(message_type):
    if message_type in ('audit', 'context'):
        return ModZorvaParser.get_parser({'message_type': message_type, 'message_group_key': '.auditd.type'})
    return parser_for(message_type)


class HostileMessageTest(unittest.TestCase):
    """The guards around reading a message catch ordinary failures only."""

    def parse(self, message_type, msg):
        # built first: a message type without events in this tree is named when its parser starts
        parser = guarded_parser(message_type)
        with captured_stdout() as out:
            answer = parser.parse(msg)
        return answer, stdout_lines(out)

    def test_exits_and_interrupts_pass_through(self):
        for message_type, line, _, _, prefix in GUARDED:
            for fail in (KeyboardInterrupt(), SystemExit(3)):
                msg = Hostile(line, fail)
                parser = guarded_parser(message_type)
                with captured_stdout() as out:
                    with self.assertRaises(type(fail)) as caught:
                        parser.parse(msg)
                self.assertIs(caught.exception, fail, message_type)
                self.assertEqual(stdout_lines(out), [], message_type)
                self.assertEqual(family_writes(msg, prefix), NOTHING, message_type)
        msg = Hostile(b'2024-12-12 05:06:07 install vim:amd64', KeyboardInterrupt(), write=b'dpkg.package')
        self.assertRaises(KeyboardInterrupt, parser_for('dpkg').parse, msg)
        self.assertEqual(family_writes(msg, 'dpkg.'), [('dpkg.status', 'install')])

    @staticmethod
    def printed(label, fail):
        # The context parser reads records a user can fill with undecodable bytes: it names each
        # kind of fault once a minute, and says so in the reason.
        if label.startswith('ModZorvaContextParser'):
            fail = type(fail)(str(fail) + ' (reported once a minute)')
        return [repr((label, fail))]

    def test_ordinary_failures_print_the_pair(self):
        for message_type, line, label, answer, prefix in GUARDED:
            if label is None:
                continue  # reported to the system log: SafePolicySystemLogTest
            fail = ValueError('no such value')
            msg = Hostile(line, fail)
            self.assertEqual(self.parse(message_type, msg), (answer, self.printed(label, fail)), message_type)
            self.assertEqual(family_writes(msg, prefix), NOTHING, message_type)
        fail = ValueError('read-only')
        msg = Hostile(b'2024-12-12 05:06:07 install vim:amd64', fail, write=b'dpkg.package')
        self.assertEqual(self.parse('dpkg', msg), (False, [repr(('ModZorvaDpkgParser.parse()', fail))]))
        self.assertEqual(family_writes(msg, 'dpkg.'), [('dpkg.status', 'install')])

    # A CPython 3 text has no decode(), which the readers refuse; a CPython 2.7 text has one, so
    # there is nothing to refuse under that interpreter.
    if not PY2:
        def test_text_message_is_refused_with_the_label(self):
            try:
                getattr(u'', 'decode')
            except AttributeError as e:
                refusal = e
            for message_type, line, label, answer, prefix in GUARDED:
                if label is None:
                    continue
                msg = Hostile(line, text=True)
                self.assertEqual(self.parse(message_type, msg), (answer, self.printed(label, refusal)), message_type)
                self.assertEqual(family_writes(msg, prefix), NOTHING, message_type)
            # the same line as bytes is recognised: the table above shows the refusal, not a miss
            for message_type, line, label, _, prefix in GUARDED:
                msg = Hostile(line)
                self.parse(message_type, msg)
                self.assertNotEqual(family_writes(msg, prefix), NOTHING, message_type)


class MembersTest(unittest.TestCase):

    def test_pattern_members_and_memberless_parsers(self):
        base = set(vars(ModZorvaBasicParser({'message_type': 'pam'})))
        for message_type, member in (('pam', '_ModZorvaPamParser__regex'),
                                     ('oom', '_ModZorvaOomParser__regex_oom_kill'),
                                     ('digsig', '_ModZorvaDigsigParser__regex'),
                                     ('printing', '_ModZorvaPrintingParser__regex'),
                                     ('dpkg', None), ('safepolicy', None)):
            parser = parser_for(message_type)
            self.assertIsInstance(parser, ModZorvaBasicParser)
            self.assertEqual(set(vars(parser)) - base, set([member]) if member else set(), message_type)
            self.assertIs(parser.deinit(), True)


if __name__ == '__main__':
    unittest.main()
