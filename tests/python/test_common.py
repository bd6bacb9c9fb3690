import os
import re
import select
import shutil
import subprocess
import sys
import unittest

from syslogng import LogMessage
from syslog_ng_mod_zorva.common.mod_zorva_common import ModZorvaCommon, SystemGetter
from zorva_test_support import PY2, account_lines, captured_stdout, stdout_lines, temp_dir

UNIQUE_ID = re.compile(r'^\d+\.\d{3}:(\d+)$')


def params(**description):
    """Event parameters from a description as the catalogue reads it (texts are unicode)."""
    return ModZorvaCommon.get_message_params(
        dict((key.replace('_', '-'), value) for key, value in description.items()))


def message(**values):
    msg = LogMessage()
    for name, value in values.items():
        msg[name] = value
    return msg


def value(msg, name):
    return msg[name].decode('utf-8')


def expected_pair(label, exc):
    return repr((label, exc))


class FailingWrites(LogMessage):
    def __setitem__(self, name, value):
        raise ValueError('refused')


class SystemTablesTest(unittest.TestCase):

    def test_readers_return_new_tables_of_native_str(self):
        first = SystemGetter.get_uid_logins_table()
        self.assertIsInstance(first, dict)
        self.assertIsNot(first, SystemGetter.get_uid_logins_table())
        self.assertEqual(first['0'], 'root')
        self.assertIsInstance(list(first)[0], str)
        self.assertEqual(SystemGetter.get_gid_groupnames_table()['0'], 'root')

    def test_syscall_table_found_by_text_digits(self):
        table = SystemGetter.get_syscalls_table()
        self.assertEqual(table[u'0'], 'read')
        self.assertTrue(all(isinstance(k, str) and isinstance(v, str) for k, v in table.items()))

    def test_live_table_is_one_shared_object(self):
        table = ModZorvaCommon.uid_logins_table()
        self.assertIs(table, ModZorvaCommon.uid_logins_table())
        self.assertIs(table, ModZorvaCommon._ModZorvaCommon__uid_logins_table)
        self.assertIs(ModZorvaCommon.gid_groupnames_table(), ModZorvaCommon._ModZorvaCommon__gid_groupnames_table)
        self.assertIsNot(table, ModZorvaCommon.gid_groupnames_table())

    def test_live_table_mapping_operations(self):
        table = ModZorvaCommon.uid_logins_table()
        size = len(table)
        self.assertEqual(table['0'], 'root')
        self.assertEqual(table[u'0'], 'root')
        self.assertTrue(u'0' in table)
        self.assertFalse(0 in table)
        self.assertEqual(table.get('77001'), None)
        self.assertEqual(table.get('77001', 'x'), 'x')
        with self.assertRaises(KeyError) as raised:
            table['77001']
        self.assertEqual(raised.exception.args, ('77001',))
        with self.assertRaises(TypeError):
            table[[1]]

        table['77001'] = 'first'
        table['77001'] = 'second'
        self.assertEqual(len(table), size + 1)
        self.assertEqual(table['77001'], 'second')
        self.assertEqual(list(table)[-1], '77001')
        self.assertIn(('77001', 'second'), table.items())
        self.assertIn('second', table.values())
        self.assertEqual(table.pop('77001'), 'second')
        self.assertEqual(table.pop('77001', None), None)
        with self.assertRaises(KeyError):
            del table['77001']
        self.assertEqual(len(table), size)
        self.assertEqual(dict(table.items()), SystemGetter.get_uid_logins_table())


LOAD_SCRIPT = """
from syslog_ng_mod_zorva.common.mod_zorva_common import ModZorvaCommon
print(sorted(ModZorvaCommon.uid_logins_table().items()))
print(len(ModZorvaCommon.gid_groupnames_table()))
"""


# Loads the module, then waits for its input to end, its output still open.
WAIT_SCRIPT = """
import sys
from syslog_ng_mod_zorva.common.mod_zorva_common import ModZorvaCommon
sys.stdin.read()
"""


class AccountFilesAtLoadTest(unittest.TestCase):
    """Loads the module in a private mount namespace where the account files are fixtures."""

    def load(self, script, **popen):
        work = temp_dir()
        self.addCleanup(shutil.rmtree, work)
        passwd, group = os.path.join(work, 'passwd'), os.path.join(work, 'group')
        with open(passwd, 'w') as f:
            f.write('root:x:0:0:root:/root:/bin/bash\nold:x:1000:1000::/:/bin/sh\n'
                    'new:x:1000:1000::/:/bin/sh\n\nlate:x:5:5::/:/bin/sh\n')
        with open(group, 'w') as f:
            f.write('root:x:0:\nadm:x\nlate:x:4:\n')
        shell = ('mount --bind %s /etc/passwd && mount --bind %s /etc/group && exec %s -c "$0"'
                 % (passwd, group, sys.executable))
        return subprocess.Popen(['unshare', '-m', 'sh', '-c', shell, script],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)

    def test_short_lines_stop_reading_with_one_diagnostic_each(self):
        child = self.load(LOAD_SCRIPT)
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        try:
            [][0]
        except IndexError as e:
            short_line = e
        self.assertEqual(out.decode('utf-8').splitlines(), [
            expected_pair('ModZorvaCommon.get_uid_logins_table()', short_line),
            expected_pair('ModZorvaCommon.get_gid_groupnames_table()', short_line),
            repr([('0', 'root'), ('1000', 'new')]),
            '1',
        ])

    def test_a_diagnostic_reaches_a_pipe_when_written(self):
        # As under systemd: the output no terminal, and the interpreter's own buffering on.
        env = dict((k, v) for k, v in os.environ.items() if k != 'PYTHONUNBUFFERED')
        child = self.load(WAIT_SCRIPT, stdin=subprocess.PIPE, env=env)
        self.addCleanup(child.wait)
        self.addCleanup(child.stdin.close)
        ready = select.select([child.stdout], [], [], 30)[0]
        line = os.read(child.stdout.fileno(), 4096) if ready else b''
        self.assertIsNone(child.poll(), child.stderr.read() if child.poll() is not None else '')
        self.assertTrue(line.startswith(b"('ModZorvaCommon.get_uid_logins_table()', "), line)


class MessageParamsTest(unittest.TestCase):

    def test_defaults(self):
        for event in (None, {}, 0):
            p = ModZorvaCommon.get_message_params(event)
            self.assertIsInstance(p, ModZorvaCommon.MessageParams)
            self.assertEqual((p.type, p.syslog_facility, p.syslog_priority), ('', '', ''))
            for name in ('main', 'extend', 'check_sudo', 'need_username', 'need_groupname',
                         'need_account_type_from_id', 'need_account_type_from_name'):
                self.assertEqual(getattr(p, name), {})
        a, b = ModZorvaCommon.MessageParams(), ModZorvaCommon.MessageParams()
        self.assertIsNot(a.main, b.main)
        self.assertIsNot(a.check_sudo, a.need_username)

    def test_values_are_the_descriptions_own_objects(self):
        event = {u'message-type': u'audit', u'message-params': {u'message_id': u'x'},
                 u'get-username-from-id': {u'key': u'auid'}, u'check-sudo': None}
        first = ModZorvaCommon.get_message_params(event)
        second = ModZorvaCommon.get_message_params(event)
        self.assertIsNot(first, second)
        self.assertIs(first.main, event[u'message-params'])
        self.assertIs(first.main, second.main)
        self.assertIs(first.need_username, second.need_username)
        self.assertEqual(first.type, u'audit')
        self.assertIsNone(first.check_sudo)
        self.assertEqual(first.extend, {})

    def test_description_without_get_and_keyword_call_fail(self):
        with self.assertRaises(AttributeError):
            ModZorvaCommon.get_message_params([1])
        with self.assertRaises(TypeError):
            ModZorvaCommon.get_message_params(event={})


class PrepareEventTest(unittest.TestCase):

    def test_prefix_and_constant_pairs(self):
        msg = LogMessage()
        ModZorvaCommon.prepare_event(msg, params(message_type=u'audit',
                                                 message_params={u'message_id': u'successed_auth'}))
        self.assertEqual(value(msg, 'MSG.zorva-audit.message_id'), 'successed_auth')
        self.assertTrue(UNIQUE_ID.match(value(msg, 'MSG.zorva-audit.unique_id')))
        msg = LogMessage()
        ModZorvaCommon.prepare_event(message_params=params(message_params={u'a': u'b'}), msg=msg)
        self.assertEqual(value(msg, 'MSG.zorva-syslog.a'), 'b')

    def test_priority(self):
        cases = [
            # event facility, event severity, message FACILITY, message PRIORITY, set_pri
            (u'authpriv', u'warning', '', '', 84),
            (u'', u'', 'kern', 'info', 6),
            (u'', u'', '', '', 13),
            (u'warn', u'panic', 'nonsense', 'loud', 13),
            (u'local7', u'debug', 'kern', 'emerg', 191),
            (u'kern', u'emerg', 'local7', 'debug', 0),
            (u'Auth', u'', 'mail', 'err', 19),
            (u'daemon', u'', 'kern', 'crit', 26),
            (u'', u'alert', 'cron', 'debug', 73),
        ]
        for facility, severity, msg_facility, msg_priority, pri in cases:
            msg = message(FACILITY=msg_facility, PRIORITY=msg_priority)
            ModZorvaCommon.prepare_event(msg, params(message_syslog_facility=facility,
                                                     message_syslog_priority=severity))
            self.assertEqual(msg.pri, pri, (facility, severity, msg_facility, msg_priority))

    def test_priority_step_never_raises(self):
        msg = message(FACILITY=b'\xff')
        ModZorvaCommon._ModZorvaCommon__prepare_priority(msg, object())
        ModZorvaCommon._ModZorvaCommon__prepare_priority(msg, ModZorvaCommon.MessageParams())
        self.assertIsNone(msg.pri)

    def test_copied_pairs_and_hex_rule(self):
        cases = [
            # message value, need-decode, pair written
            ('6a006b', u'1', u'j k'),
            ('4A4B4C', u'1', u'JKL'),
            ('4a4b4c', u'1', u'JKL'),
            ('', u'1', u''),
            ('700010', u'1', u'p \x10'),
            ('6a0', u'1', u'6a0'),
            ('6a 6b', u'1', u'6a 6b'),
            ('0x6a', u'1', u'0x6a'),
            ('zz', u'1', u'zz'),
            ('c3', u'1', u'c3'),
            ('6a006b', u'0', u'6a006b'),
            (b'\xff', u'1', u''),
        ]
        for raw, decode, expected in cases:
            msg = message(source=raw)
            ModZorvaCommon.prepare_event(msg, params(message_params={u'x': u'y'}, extend_message_params={
                u'copy': {u'key': u'source', u'need-decode': decode}}))
            self.assertEqual(value(msg, 'MSG.zorva-syslog.copy'), expected, raw)

    def test_copy_switches_and_missing_value(self):
        msg = message(source='v', **{'.auditd.proctitle': 'a\tb\tc'})
        ModZorvaCommon.prepare_event(msg, params(message_params={u'off': u'const'}, extend_message_params={
            u'off': {u'key': u'source', u'enabled': u'0'},
            u'number': {u'key': u'source', u'enabled': 1},
            u'missing': {u'key': u'absent'},
            u'title': {u'key': u'.auditd.proctitle'},
        }))
        self.assertEqual(value(msg, 'MSG.zorva-syslog.off'), 'const')
        self.assertNotIn(b'MSG.zorva-syslog.number', msg.keys())
        self.assertIn(b'MSG.zorva-syslog.missing', msg.keys())
        self.assertEqual(value(msg, 'MSG.zorva-syslog.missing'), '')
        self.assertEqual(value(msg, '.auditd.proctitle'), 'a b c')
        self.assertEqual(value(msg, 'MSG.zorva-syslog.title'), 'a b c')

    def test_consecutive_identifiers_across_entry_points(self):
        first, second = LogMessage(), LogMessage()
        before = ModZorvaCommon._ModZorvaCommon__message_counter
        ModZorvaCommon.prepare_event(first, params(message_params={u'a': u'b'}))
        ModZorvaCommon._ModZorvaCommon__prepare_unique_id(second, 'P.')
        counters = [int(UNIQUE_ID.match(value(first, 'MSG.zorva-syslog.unique_id')).group(1)),
                    int(UNIQUE_ID.match(value(second, 'P.unique_id')).group(1))]
        self.assertEqual(counters, [before, before + 1])
        self.assertEqual(ModZorvaCommon._ModZorvaCommon__message_counter, before + 2)

    def test_errors_leave_with_earlier_pairs_written(self):
        msg = LogMessage()
        with self.assertRaises(ValueError):
            ModZorvaCommon.prepare_event(msg, params(message_params={u'a': u'b', u'n': 1}))
        self.assertEqual(value(msg, 'MSG.zorva-syslog.a'), 'b')
        self.assertNotIn(b'MSG.zorva-syslog.unique_id', msg.keys())
        with self.assertRaises(AttributeError):
            ModZorvaCommon.prepare_event(LogMessage(), object())
        with self.assertRaises(TypeError):
            ModZorvaCommon.prepare_event(LogMessage())

    def test_type_outside_ascii(self):
        p = params(message_type=u'\u00e9v', message_params={u'a': u'b'})
        msg = LogMessage()
        if PY2:
            with self.assertRaises(UnicodeEncodeError):
                ModZorvaCommon.prepare_event(msg, p)
        else:
            ModZorvaCommon.prepare_event(msg, p)
            self.assertEqual(value(msg, u'MSG.zorva-\u00e9v.a'), 'b')


class IdentityTest(unittest.TestCase):

    def test_sudo_flag(self):
        for field, flag in (('0', 'true'), ('1000', 'false'), ('00', 'false'), ('', 'false')):
            msg = message(auid=field)
            ModZorvaCommon.prepare_event(msg, params(message_params={u'a': u'b'},
                                                     check_sudo={u'key': u'auid'}))
            self.assertEqual(value(msg, 'MSG.zorva-syslog.onsudo'), flag, field)
        msg = message(**{'7': '0'})
        ModZorvaCommon._ModZorvaCommon__check_sudo(msg, params(check_sudo={u'key': 7}), 'P.')
        self.assertEqual(value(msg, 'P.onsudo'), 'true')
        msg = message(auid='0')
        ModZorvaCommon._ModZorvaCommon__check_sudo(
            prefix='P.', message_params=params(check_sudo={u'key': u'auid', u'enabled': u'0'}), msg=msg)
        self.assertNotIn(b'P.onsudo', msg.keys())

    def test_sudo_failures_are_printed_with_their_label(self):
        try:
            b'\xff'.decode('utf-8')
        except UnicodeDecodeError as e:
            decode_error = e
        p = params(message_params={u'a': u'b'}, check_sudo={u'key': u'auid'})
        msg = message(auid=b'\xff')
        with captured_stdout() as out:
            ModZorvaCommon.prepare_event(msg, p)
        self.assertEqual(stdout_lines(out), [expected_pair('ModZorvaCommon.__check_sudo()', decode_error)])
        self.assertNotIn(b'MSG.zorva-syslog.onsudo', msg.keys())
        self.assertIn(b'MSG.zorva-syslog.unique_id', msg.keys())

        with captured_stdout() as out:
            ModZorvaCommon._ModZorvaCommon__check_sudo(FailingWrites(), p, 'P.')
        self.assertEqual(stdout_lines(out), [expected_pair('ModZorvaCommon.__check_sudo()', ValueError('refused'))])

    def test_user_added_through_live_table_then_deleted(self):
        table = ModZorvaCommon.uid_logins_table()
        table['77002'] = 'ghost'
        self.addCleanup(table.pop, '77002', None)
        p = params(message_type=u'audit', message_params={u'a': u'b'},
                   get_username_from_id={u'key': u'auid'})

        msg = message(auid='77002')
        ModZorvaCommon.prepare_event(msg, p)
        self.assertEqual(value(msg, 'MSG.zorva-audit.user'), 'ghost')
        self.assertIn('77002', table)

        msg = message(auid='77002', **{'.auditd.msg.op': 'deleting user entries'})
        ModZorvaCommon.prepare_event(msg, p)
        self.assertEqual(value(msg, 'MSG.zorva-audit.user'), 'ghost')
        self.assertNotIn('77002', table)

        msg = message(auid='77002')
        ModZorvaCommon.prepare_event(msg, p)
        self.assertNotIn(b'MSG.zorva-audit.user', msg.keys())

    def test_group_removed_by_its_audit_operation(self):
        table = ModZorvaCommon.gid_groupnames_table()
        table['77003'] = 'ghosts'
        self.addCleanup(table.pop, '77003', None)
        p = params(get_groupname_from_id={u'key': u'gid'})
        msg = message(gid='77003', **{'.auditd.msg.op': 'removing group from /etc/group'})
        ModZorvaCommon._ModZorvaCommon__prepare_groupname(msg, p, 'P.')
        self.assertEqual(value(msg, 'P.group'), 'ghosts')
        self.assertNotIn('77003', table)

    def test_settings_that_are_not_maps_leave_the_step(self):
        with self.assertRaises(AttributeError):
            ModZorvaCommon._ModZorvaCommon__prepare_username(LogMessage(), params(get_username_from_id=[1]), 'P.')


class AccountTypeTest(unittest.TestCase):
    """The group comes and goes in the private copy of /etc/group (see account_lines)."""
    GROUP = 'zorva-admin'

    def setUp(self):
        without = account_lines('/etc/group', [], replacing=[self.GROUP])
        without.__enter__()
        self.addCleanup(without.__exit__, None, None, None)

    def group(self, members):
        return account_lines('/etc/group', ['%s:x:61980:%s' % (self.GROUP, members)], replacing=[self.GROUP])

    def account_type(self, **settings):
        msg = message(auid=settings.pop('auid', ''), acct=settings.pop('acct', ''))
        ModZorvaCommon._ModZorvaCommon__prepare_account_type(msg, params(**settings), 'P.')
        return value(msg, 'P.account_type') if b'P.account_type' in msg.keys() else None

    def test_membership_of_the_admin_group(self):
        by_id = {u'key': u'auid'}
        by_name = {u'key': u'acct'}
        # Without the group every enabled event is a user's, the message unread.
        self.assertEqual(self.account_type(get_account_type_from_id=by_id, auid='0'), 'user')
        with self.group(''):
            self.assertEqual(self.account_type(get_account_type_from_id=by_id, auid='0'), 'user')
        member = self.group('root')
        member.__enter__()
        self.addCleanup(member.__exit__, None, None, None)

        cases = [
            (dict(get_account_type_from_id=by_id, auid='0'), 'administrator'),
            (dict(get_account_type_from_id=by_id, auid='65534'), 'user'),
            (dict(get_account_type_from_id=by_id, auid='abc'), None),
            (dict(get_account_type_from_id=by_id, auid='4000000'), None),
            (dict(get_account_type_from_name=by_name, acct='root'), 'administrator'),
            (dict(get_account_type_from_name=by_name, acct='Root'), 'user'),
            (dict(get_account_type_from_name=by_name, acct='nobody'), 'user'),
            (dict(get_account_type_from_id=by_id, get_account_type_from_name=by_name,
                  auid='0', acct='nobody'), 'user'),
            (dict(get_account_type_from_id={u'key': u'auid', u'enabled': u'0'}, auid='0'), None),
        ]
        for settings, expected in cases:
            self.assertEqual(self.account_type(**dict(settings)), expected, settings)


class ProcessCheckTest(unittest.TestCase):

    def test_names(self):
        with open('/proc/self/comm') as f:
            own = f.read().strip()
        self.assertTrue(ModZorvaCommon.check_process_by_name(own))
        self.assertFalse(ModZorvaCommon.check_process_by_name(own.upper()))
        self.assertFalse(ModZorvaCommon.check_process_by_name(own[:-1]))
        self.assertFalse(ModZorvaCommon.check_process_by_name('zorva-no-such-process'))
        self.assertIs(ModZorvaCommon.check_process_by_name(own), True)


if __name__ == '__main__':
    unittest.main()
