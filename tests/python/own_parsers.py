# -*- coding: utf-8 -*-
"""Parser entry, factory, basic parser with its filters, audit and context parsers.

This process owns its catalogue: it is built from the tree below before any parser, and a
stand-in "ausyscall" early on PATH gives the system-call table."""
import os
import re
import sys
import unittest

import settings_tree
from family_support import stand_in_ausyscall
from zorva_test_support import PY2, account_lines, captured_stdout, local_zone, stdout_lines

stand_in_ausyscall()

EVENTS = dict(settings_tree.AUDIT_EVENTS)
EVENTS.update({
    'exec-by-name': {
        'message-type': 'audit', 'message-group-values': ['SYSCALL'],
        'filter-values': {'.auditd.syscall': ['execve']},
        'message-params': {'message_id': 'EXEC_BY_NAME'},
    },
    'no-output': {
        'message-type': 'audit', 'message-group-values': ['CWD'],
    },
    'hex-excluded': {
        'message-type': 'audit', 'message-group-values': ['USER_AUTH'],
        'exclude-values': {'.auditd.msg.acct': ['mallory']},
        'filter-values': {'.auditd.uid': '0'},
        'message-params': {'message_id': 'AUTH'},
    },
    'context-event': {
        'message-type': 'context', 'message-group-values': ['ctx'],
        'message-params': {'message_id': 'CONTEXT'},
    },
})
TREE = settings_tree.make_audit_tree(EVENTS)
USER_FILE = os.path.join(TREE, 'user.conf')
with open(USER_FILE, 'w') as f:
    f.write('{}')

from syslogng import LogMessage  # noqa: E402
from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents  # noqa: E402
CATALOGUE = ModZorvaEvents(TREE, USER_FILE)

from syslog_ng_mod_zorva.zorva_syslog_ng_parser import ZorvaSyslogNgParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_parser import ModZorvaParser  # noqa: E402
from syslog_ng_mod_zorva.parsers import mod_zorva_basic_parser, mod_zorva_audit_parser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser import ModZorvaBasicParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_context_parser import ModZorvaContextParser  # noqa: E402
from syslog_ng_mod_zorva.common.mod_zorva_common import ModZorvaCommon  # noqa: E402

PREFIX = b'MSG.zorva-audit.'
AUDIT = {'message_type': 'audit', 'message_group_key': '.auditd.type'}


def message(fields):
    msg = LogMessage()
    for k, v in fields.items():
        msg[k] = v
    return msg


def login(res):
    return message({
        'MESSAGE': "type=USER_LOGIN msg=audit(1733990401.188:1206): pid=2101 uid=0 auid=1000 ses=7 "
                   "subj=unconfined msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=192.0.2.10 "
                   "addr=192.0.2.10 terminal=/dev/pts/1 res=%s'" % res,
        '.auditd.type': 'USER_LOGIN', '.auditd.auid': '1000', '.auditd.uid': '0',
        '.auditd.msg.res': res, '.auditd.msg.addr': '192.0.2.10', '.auditd.msg.terminal': '/dev/pts/1',
        '.auditd.msg.acct': '6D616C6C6F7279',
    })


def execve():
    return message({
        'MESSAGE': 'type=EXECVE msg=audit(1733990521.300:1221): argc=3 a0="systemctl" a1="restart" a2="sshd"',
        '.auditd.type': 'EXECVE', '.auditd.argc': '3',
        '.auditd.a0': 'systemctl', '.auditd.a1': 'restart', '.auditd.a2': 'sshd',
    })


def pairs(msg, prefix=PREFIX):
    return dict((k[len(prefix):].decode(), v.decode('utf-8')) for k, v in msg._values.items()
                if k.startswith(prefix))


class FactoryAndEntryTest(unittest.TestCase):

    ROWS = [('audit', 'ModZorvaAuditParser'), ('context', 'ModZorvaContextParser'),
            ('dpkg', 'ModZorvaDpkgParser'), ('digsig', 'ModZorvaDigsigParser'),
            ('printing', 'ModZorvaPrintingParser'), ('oom', 'ModZorvaOomParser'),
            ('safepolicy', 'ModZorvaSafepolicyParser'), ('pam', 'ModZorvaPamParser')]

    def test_each_row_builds_its_class(self):
        for message_type, cls in self.ROWS:
            parser = ModZorvaParser.get_parser({'message_type': message_type})
            self.assertEqual(type(parser).__name__, cls)
            self.assertIsInstance(parser, ModZorvaBasicParser)

    def test_inexact_types_build_the_basic_parser(self):
        for message_type in ('AUDIT', 'audit ', 'my-own-type'):
            parser = ModZorvaParser.get_parser({'message_type': message_type})
            self.assertIs(type(parser), ModZorvaBasicParser)

    def test_unusable_options_build_nothing(self):
        for options in (None, {}, {'other': 'x'}, {'message_type': ''}, {'message_type': None}):
            self.assertIsNone(ModZorvaParser.get_parser(options))
            entry = ZorvaSyslogNgParser()
            self.assertIs(entry.init(options), False)
            self.assertIsNone(entry.parser)
            with self.assertRaises(AttributeError):
                entry.parse(LogMessage())

    def test_parse_before_init_names_the_missing_attribute(self):
        with self.assertRaises(AttributeError) as ctx:
            ZorvaSyslogNgParser().parse(LogMessage())
        self.assertIn('parser', str(ctx.exception))

    def test_options_that_are_not_a_map(self):
        entry = ZorvaSyslogNgParser()
        self.assertTrue(entry.init(AUDIT))
        held = entry.parser
        self.assertRaises(AttributeError, entry.init, 'text')
        self.assertIs(entry.parser, held)

    def test_answers_are_truth_of_the_parser_answer(self):
        class Answering(object):
            def __init__(self, answer):
                self.answer = answer

            def parse(self, msg):
                return self.answer

            def deinit(self):
                return self.answer

        entry = ZorvaSyslogNgParser()
        entry.init(AUDIT)
        for answer, expected in (('yes', True), (7, True), (None, False), (0, False), ('', False)):
            entry.parser = Answering(answer)
            self.assertIs(entry.parse(LogMessage()), expected)
            self.assertIs(entry.deinit(), expected)

    def test_second_init_replaces_the_parser_and_deinit_lets_it_go(self):
        # syslog-ng never frees a parser object it made: after deinit the object keeps nothing.
        entry = ZorvaSyslogNgParser()
        entry.init({'message_type': 'pam'})
        entry.init(AUDIT)
        parser = entry.parser
        self.assertIsInstance(parser, mod_zorva_audit_parser.ModZorvaAuditParser)
        self.assertIs(entry.deinit(), True)
        self.assertFalse(hasattr(entry, 'parser'))
        self.assertRaises(AttributeError, entry.parse, LogMessage())
        self.assertIs(entry.init(AUDIT), True)

    def test_deinit_that_raises_lets_the_parser_go_too(self):
        class Failing(object):
            def deinit(self):
                raise KeyError('gone')

        entry = ZorvaSyslogNgParser()
        entry.parser = Failing()
        self.assertRaises(KeyError, entry.deinit)
        self.assertFalse(hasattr(entry, 'parser'))

    def test_entry_classifies_through_the_factory(self):
        entry = ZorvaSyslogNgParser()
        self.assertIs(entry.init(AUDIT), True)
        msg = login('success')
        self.assertIs(entry.parse(msg), True)
        self.assertEqual(pairs(msg)['message_id'], 'LOGIN_SUCCESS')

    def test_entry_follows_a_parse_replaced_after_the_first_record(self):
        # Dispatch is remembered between records only while neither the parser's class nor
        # the parser's own attributes changed.
        class Audit(mod_zorva_audit_parser.ModZorvaAuditParser):
            pass

        entry = ZorvaSyslogNgParser()
        entry.init(AUDIT)
        entry.parser = Audit(AUDIT)
        seen = []
        self.assertIs(entry.parse(login('success')), True)
        entry.parser.parse = lambda msg: seen.append('own') or False
        self.assertIs(entry.parse(login('success')), False)
        del entry.parser.parse
        self.assertIs(entry.parse(login('success')), True)
        Audit.parse = lambda self, msg: seen.append('class') or False
        self.assertIs(entry.parse(login('success')), False)
        del Audit.parse
        self.assertIs(entry.parse(login('success')), True)
        self.assertEqual(seen, ['own', 'class'])

    def test_a_parser_set_up_again_classifies_with_its_new_options(self):
        # Each parse finds the object's own state anew once it changed, never the one before.
        parser = mod_zorva_audit_parser.ModZorvaAuditParser(AUDIT)
        self.assertIs(parser.parse(login('success')), True)
        parser.__init__({'message_type': 'audit', 'message_group_key': '.auditd.nothing'})
        self.assertIs(parser.parse(login('success')), False)
        parser.__init__(AUDIT)
        self.assertIs(parser.parse(login('success')), True)


class BasicParserTest(unittest.TestCase):

    def setUp(self):
        self.parser = ModZorvaBasicParser(AUDIT)

    def test_first_passing_event_is_prepared(self):
        msg = login('failed')
        self.assertIs(self.parser.parse(msg), True)
        got = pairs(msg)
        self.assertEqual(got['message_id'], 'LOGIN_FAILURE')
        self.assertEqual(got['type_en'], 'Audit events')
        self.assertEqual(got['account'], 'mallory')   # hex-decoded copy
        self.assertEqual(got['host'], '192.0.2.10')
        self.assertTrue(re.match(r'^\d+\.\d{3}:\d+$', got['unique_id']), got['unique_id'])
        self.assertEqual(msg.pri, 10 * 8 + 4)

    def test_passing_event_without_output_fields_answers_false(self):
        msg = message({'.auditd.type': 'CWD'})
        self.assertIs(self.parser.parse(msg), False)
        self.assertEqual(pairs(msg), {})

    def test_unknown_group_and_type_answer_false(self):
        self.assertIs(self.parser.parse(message({'.auditd.type': 'NOPE'})), False)
        other = ModZorvaBasicParser({'message_type': 'nothing-here', 'message_group_key': '.auditd.type'})
        self.assertIs(other.parse(login('success')), False)

    def test_value_filters(self):
        event = {'filter-values': {'.auditd.msg.res': ['success', 'ok'], '.auditd.uid': '0'}}
        self.assertTrue(self.parser._match_values(event, login('success')))
        self.assertFalse(self.parser._match_values(event, login('failed')))
        self.assertTrue(self.parser._match_values({'filter-values': {}}, login('failed')))

    def test_system_call_names_come_from_the_table(self):
        event = {'filter-values': {'.auditd.syscall': ['execve']}}
        self.assertTrue(self.parser._match_values(event, message({'.auditd.syscall': '59'})))
        self.assertFalse(self.parser._match_values(event, message({'.auditd.syscall': '2'})))
        msg = message({'.auditd.type': 'SYSCALL', '.auditd.syscall': '59'})
        self.assertIs(self.parser.parse(msg), True)
        self.assertEqual(pairs(msg)['message_id'], 'EXEC_BY_NAME')

    def test_hex_form_of_a_field(self):
        event = {'filter-values': {'.auditd.msg.acct': 'mallory'}}
        self.assertTrue(self.parser._match_values(event, message({'.auditd.msg.acct': '6D616C6C6F7279'})))
        self.assertTrue(self.parser._match_values({'filter-values': {'f': 'A'}}, message({'f': '41'})))
        # A number is never read from its hex form: uid "30" is not "0".
        self.assertFalse(self.parser._match_values({'filter-values': {'.auditd.uid': '0'}},
                                                   message({'.auditd.uid': '30'})))
        excluded = {'exclude-values': {'.auditd.msg.acct': ['mallory']}}
        self.assertFalse(self.parser._not_match_excluded_values(excluded, message({'.auditd.msg.acct': '6D616C6C6F7279'})))
        self.assertTrue(self.parser._not_match_excluded_values(excluded, message({'.auditd.msg.acct': 'alice'})))

    def test_expression_filters(self):
        event = {'filter-regular-expressions': {'.auditd.msg.exe': re.compile('.*/sudo$')}}
        self.assertTrue(self.parser._match_regular_expressions(event, message({'.auditd.msg.exe': '/usr/bin/sudo'})))
        self.assertFalse(self.parser._match_regular_expressions(event, message({'.auditd.msg.exe': '/bin/su'})))
        excluded = {'exclude-regular-expressions': {'.auditd.msg.exe': re.compile('/usr/')}}
        self.assertFalse(self.parser._not_match_excluded_regular_expressions(excluded, message({'.auditd.msg.exe': '/usr/bin/x'})))
        self.assertTrue(self.parser._not_match_excluded_regular_expressions(excluded, message({'.auditd.msg.exe': '/bin/x'})))
        self.assertTrue(self.parser._match_regular_expressions({}, LogMessage()))

    def test_options_are_not_copied_and_deinit_answers_true(self):
        options = dict(AUDIT)
        parser = ModZorvaBasicParser(options)
        self.assertIs(parser._ModZorvaBasicParser__options, options)
        self.assertIs(parser.deinit(), True)


class AuditParserTest(unittest.TestCase):

    def setUp(self):
        self.parser = ModZorvaParser.get_parser(AUDIT)

    def test_execve_pairs_in_two_time_zones(self):
        for tz, iso in (('UTC0', '2024-12-12T08:02:01+00:00'),
                        ('MSK-3', '2024-12-12T11:02:01+03:00')):
            with local_zone(tz):
                msg = execve()
                self.assertIs(self.parser.parse(msg), True)
            self.assertEqual(msg['.auditd.cmdargs'], b'restart sshd')
            self.assertEqual(msg['.auditd.unixtime'], b'1733990521')
            self.assertEqual(msg['.auditd.time'], iso.encode())
            self.assertEqual(pairs(msg)['command_line'], 'restart sshd')
            self.assertEqual(msg.pri, 23 * 8 + 7)

    def test_forged_argument_count_does_not_pin_the_thread(self):
        msg = execve()
        msg['.auditd.argc'] = '2147483647'
        self.parser.parse(msg)
        self.assertEqual(msg['.auditd.cmdargs'], b'restart sshd')

    def test_added_user_shows_in_the_same_message(self):
        uid, login = str(61900 + sys.version_info[0]), 'zorva_test_user%d' % sys.version_info[0]
        table = ModZorvaCommon.uid_logins_table()
        added = account_lines('/etc/passwd', ['%s:x:%s:%s::/nonexistent:/usr/sbin/nologin' % (login, uid, uid)],
                              replacing=[login])
        added.__enter__()
        msg = message({
            'MESSAGE': "type=ADD_USER msg=audit(1733990600.450:1230): pid=2301 uid=0 auid=1000 ses=7 "
                       "subj=unconfined msg='op=adding user id=%s exe=\"/usr/sbin/useradd\" hostname=? "
                       "addr=? terminal=pts/1 res=success'" % uid,
            '.auditd.type': 'ADD_USER', '.auditd.msg.op': 'adding user', '.auditd.msg.id': uid,
            '.auditd.msg.res': 'success', '.auditd.msg.exe': '/usr/sbin/useradd'})
        try:
            self.assertNotIn(uid, table)
            self.assertIs(self.parser.parse(msg), True)
            self.assertEqual(pairs(msg)['user'], login)
            self.assertEqual(table[uid], login)
        finally:
            added.__exit__(None, None, None)
            table.pop(uid, None)


class LongArgumentsTest(unittest.TestCase):
    """Program runs whose arguments the kernel wrote over several EXECVE records (Debian 12's
    real records): one event each, on the record that completes the run."""

    def parse(self, parser, line):
        msg = message({'MESSAGE': line, '.auditd.type': re.match(r'type=(\w+) ', line).group(1)})
        argc = re.search(r' argc=(\d+)', line)
        if argc:
            msg['.auditd.argc'] = argc.group(1)
        return parser.parse(msg), msg

    def test_one_event_per_run_with_every_argument(self):
        parser = ModZorvaParser.get_parser(AUDIT)
        lines = [settings_tree.raw_form(l) for l in settings_tree.enriched_longargs_lines()]
        events = []
        for line in lines:
            answer, msg = self.parse(parser, line)
            if answer is True:
                events.append((line.split(':')[1].split(')')[0], msg['.auditd.a0'], pairs(msg)['command_line']))
            else:
                self.assertIs(answer, False)
        y = 'y' * 5000
        self.assertEqual([e[:2] for e in events], [('3', b'/bin/true'), ('4', b'/bin/true'), ('5', b'/bin/true')])
        self.assertEqual([e[2] for e in events], ['short ' + 'x' * 9000 + '; rm -rf /srv/evidence tail',
                                                   ' '.join([y, y, y, 'end']), 'z' * 8000 + ' spaced "q"'])

    def test_a_run_cut_short_is_reported_on_a_record_without_an_event(self):
        parser = ModZorvaParser.get_parser(AUDIT)
        first = [settings_tree.raw_form(l) for l in settings_tree.enriched_longargs_lines() if ':3): ' in l][:2]
        self.assertEqual([self.parse(parser, l)[0] for l in first], [False, False])
        answer, msg = self.parse(parser, 'type=CWD msg=audit(1797208137.496:3): cwd="/home/alice"')
        self.assertIs(answer, True)
        self.assertEqual(msg['.auditd.type'], b'EXECVE')
        # the run's own opening, by which the destinations know its event
        self.assertEqual(msg['MESSAGE'], b'type=EXECVE msg=audit(1797208137.496:3): argc=4')
        # what the two records held of the argument, in hexadecimal
        read = sum(len(m) for l in first for m in re.findall(r' a2\[\d\]=([0-9A-F]+)', l)) // 2
        self.assertEqual(pairs(msg)['command_line'], 'short ' + 'x' * read + ' [incomplete]')


class ContextParserTest(unittest.TestCase):

    def test_context_time_pair(self):
        parser = ModZorvaParser.get_parser({'message_type': 'context', 'message_group_key': 'ctx.kind'})
        self.assertIsInstance(parser, ModZorvaContextParser)
        msg = message({'MESSAGE': 'node=h type=X msg=audit(1733990401.112:1201): x=1', 'ctx.kind': 'ctx'})
        self.assertIs(parser.parse(msg), True)
        self.assertEqual(msg['zorva-context.etime'], b'1733990401')
        self.assertEqual(pairs(msg, b'MSG.zorva-context.')['message_id'], 'CONTEXT')


class SharedStateTest(unittest.TestCase):

    def test_identifiers_are_consecutive_across_modules(self):
        """The counter lives once per process, whichever module prepares the event."""
        common = ModZorvaCommon.get_message_params({'message-type': 'audit',
                                                     'message-params': {'message_id': 'X'}})
        first = LogMessage()
        ModZorvaCommon.prepare_event(first, common)
        second = login('success')
        self.assertIs(ModZorvaBasicParser(AUDIT).parse(second), True)
        n1 = int(first[PREFIX + b'unique_id'].split(b':')[1])
        n2 = int(second[PREFIX + b'unique_id'].split(b':')[1])
        self.assertEqual(n2, n1 + 1)


class DispatchedStepsTest(unittest.TestCase):
    """parse reaches _find_event, _filter_event and _prepare_event through the object."""

    def test_base_steps(self):
        parser = ModZorvaBasicParser(AUDIT)
        params = parser._find_event(login('success'))
        self.assertEqual(params.main['message_id'], 'LOGIN_SUCCESS')
        self.assertFalse(parser._find_event(message({'.auditd.type': 'NOPE'})).main)
        self.assertFalse(parser._find_event(message({'.auditd.type': b'\xff'})).main)
        event = CATALOGUE.get_event_groups('audit')['USER_LOGIN'][0]
        self.assertIs(parser._filter_event(event, login(event['filter-values']['.auditd.msg.res'])), True)
        msg = LogMessage()
        self.assertIsNone(parser._prepare_event(msg, params))
        self.assertEqual(pairs(msg)['message_id'], 'LOGIN_SUCCESS')

    def test_subclass_replacing_steps(self):
        calls = []

        class Picky(ModZorvaBasicParser):
            def _not_match_excluded_values(self, event, msg):
                calls.append(event['message-params']['message_id'])
                return event['message-params']['message_id'] != 'LOGIN_SUCCESS'

            def _prepare_event(self, msg, params):
                calls.append('prepare')
                ModZorvaBasicParser._prepare_event(self, msg, params)

        parser = Picky(AUDIT)
        msg = login('success')
        self.assertIs(parser.parse(msg), False)  # the only candidate that fits is refused
        self.assertEqual(calls, ['LOGIN_SUCCESS'])
        del calls[:]
        msg = login('failed')
        self.assertIs(parser.parse(msg), True)
        self.assertEqual(calls, ['LOGIN_FAILURE', 'prepare'])
        self.assertEqual(pairs(msg)['message_id'], 'LOGIN_FAILURE')

    def test_audit_subclass_steps_after_the_record_pairs(self):
        # the audit reader and the classification run in one pass; a replaced step still runs,
        # and sees the pairs the reader wrote
        seen = []

        class Watching(mod_zorva_audit_parser.ModZorvaAuditParser):
            def _filter_event(self, event, msg):
                seen.append(msg['.auditd.unixtime'])
                return ModZorvaBasicParser._filter_event(self, event, msg)

        msg = login('success')
        self.assertIs(Watching(AUDIT).parse(msg), True)
        # once per candidate tried before the one that fits: their order is the tree's listing
        self.assertTrue(seen)
        self.assertEqual(set(seen), set([b'1733990401']))
        self.assertEqual(pairs(msg)['message_id'], 'LOGIN_SUCCESS')

    def test_subclass_finding_nothing(self):
        class Blind(ModZorvaBasicParser):
            def _find_event(self, msg):
                return ModZorvaCommon.MessageParams()

        self.assertIs(Blind(AUDIT).parse(login('success')), False)


if __name__ == '__main__':
    unittest.main()
