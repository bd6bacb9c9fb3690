# -*- coding: utf-8 -*-
"""The destination entry and the destination factory. Nothing here reaches the protection
commands: sends fail before the log is touched (the namespace tests cover the rest)."""
import os
import subprocess
import sys
import unittest

from syslogng import LogMessage
from syslog_ng_mod_zorva.destinations import DebugDestination, Destination
from syslog_ng_mod_zorva.destinations.mod_zorva_destination import ModZorvaDestination
from syslog_ng_mod_zorva.destinations import mod_zorva_log_control_destination as log_control
from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination
from zorva_test_support import PY2, captured_stdout, run_with_syslog, set_daemon_codes, stdout_lines, temp_dir

DEBUG = 'SYSLOG_NG_MOD_ZORVA_DEBUG'
# Keep debug records off the shared default file, without taking the one another test
# module of this process chose (the file of the process is the first one opened).
if DebugDestination._DebugDestination__debug_log_file == '/tmp/syslog-ng-mod-zorva.dbg.log':
    DebugDestination._DebugDestination__debug_log_file = os.path.join(temp_dir(), 'dbg.log')
# The process's one log-control destination writes here (first construction wins).
LOG = os.path.join(temp_dir(), 'events')
LOG_OPTIONS = {'destination_type': 'log_control', 'log': LOG}
# What a destination with a persist-name wrote is kept in a folder of the test's, never the
# host's (read at the first use of each persist-name in the process).
os.environ['ZORVA_STATE_DIR'] = os.path.join(temp_dir(), 'state')


def held(entry):
    return entry._ZorvaSyslogNgDestination__destination


class DebugVariable(object):
    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.saved = os.environ.get(DEBUG)
        if self.value is None:
            os.environ.pop(DEBUG, None)
        else:
            os.environ[DEBUG] = self.value

    def __exit__(self, *exc):
        if self.saved is None:
            os.environ.pop(DEBUG, None)
        else:
            os.environ[DEBUG] = self.saved


def init(entry, options, debug=None):
    with DebugVariable(debug), captured_stdout() as out:
        answer = entry.init(options)
    return answer, stdout_lines(out)


class EntryTest(unittest.TestCase):

    def test_class_shape(self):
        self.assertTrue(issubclass(ZorvaSyslogNgDestination, Destination))
        self.assertIs(type(ZorvaSyslogNgDestination), type(Destination))
        # syslog-ng sets attributes on the class before it builds the object.
        ZorvaSyslogNgDestination.DROP = 0
        ZorvaSyslogNgDestination.seqnum = 5
        try:
            self.assertEqual(ZorvaSyslogNgDestination.seqnum, 5)
            self.assertIsNone(held(ZorvaSyslogNgDestination()))
        finally:
            # The other tests see the class as outside the daemon.
            del ZorvaSyslogNgDestination.DROP
            del ZorvaSyslogNgDestination.seqnum

    def test_unusable_options_answer_false_and_hold_nothing(self):
        for options in (None, {}, {'log': LOG}, {'destination_type': 'LOG_CONTROL'},
                        {'destination_type': 'log-control'}, {'destination_type': 'log_control '},
                        {'destination_type': ''}, {'destination_type': 'dbus '}, {'destination_type': 'DBUS'},
                        {'destination_type': 'prevlogin '}):
            entry = ZorvaSyslogNgDestination()
            self.assertIs(init(entry, options)[0], False, options)
            self.assertIsNone(held(entry))
            with self.assertRaises(AttributeError) as ctx:
                entry.send(LogMessage())
            self.assertIn("'NoneType' object has no attribute 'send'", str(ctx.exception))

    def test_operations_before_init_raise_attribute_errors(self):
        entry = ZorvaSyslogNgDestination()
        for op in ('open', 'is_opened', 'close', 'deinit'):
            with self.assertRaises(AttributeError) as ctx:
                getattr(entry, op)()
            self.assertIn("has no attribute '%s'" % op, str(ctx.exception))
        self.assertIsNone(held(entry))

    def test_log_control_is_one_object_built_with_the_first_options(self):
        first, second = ZorvaSyslogNgDestination(), ZorvaSyslogNgDestination()
        self.assertEqual(init(first, LOG_OPTIONS), (True, []))
        answer, printed = init(second, {'destination_type': 'log_control', 'log': '/elsewhere', 'prefix': 'p'})
        self.assertIs(answer, True)
        self.assertIs(held(first), held(second))
        self.assertIs(held(first), log_control.ModZorvaLogControlDestination.instance)
        self.assertEqual(held(first)._ModZorvaLogControlDestination__log_file, LOG)
        self.assertEqual(held(first)._ModZorvaLogControlDestination__prefix, 'zorva-audit')
        self.assertEqual(len(printed), 2, printed)
        self.assertIn("option log '/elsewhere' is ignored: this process uses '%s'" % LOG, printed[0])
        self.assertIn("option prefix 'p' is ignored: this process uses 'zorva-audit'", printed[1])
        self.assertEqual(init(second, dict(LOG_OPTIONS)), (True, []))

    def test_inherited_operations_and_deinit(self):
        entry = ZorvaSyslogNgDestination()
        init(entry, LOG_OPTIONS)
        destination = held(entry)
        self.assertEqual([entry.open(), entry.is_opened(), entry.close()], [True, True, True])
        self.assertIsNone(entry.deinit())
        self.assertIs(destination.deinit(), True)
        # syslog-ng never frees a destination object it made: after deinit it keeps nothing,
        # and a later init takes the process's one log-control destination again.
        self.assertIsNone(held(entry))
        self.assertEqual(init(entry, LOG_OPTIONS), (True, []))
        self.assertIs(held(entry), destination)

    def test_data_that_cannot_make_a_line_answers_the_daemons_drop_code(self):
        class InDaemon(ZorvaSyslogNgDestination):
            pass
        set_daemon_codes(InDaemon)
        entry, outside = InDaemon(), ZorvaSyslogNgDestination()
        init(entry, LOG_OPTIONS)
        init(outside, LOG_OPTIONS)
        size = os.path.getsize(LOG) if os.path.exists(LOG) else None
        for pairs, error in (([(b'MSG.zorva-audit.a', b'1'), (b'MSG.zorva-audit.a.b', b'2')], 'ValueError'),
                             ([(b'MSG.zorva-audit.a', b'\xc3\x28')], 'UnicodeDecodeError'),
                             ([(b'HOST', b'\xff')], 'UnicodeDecodeError')):
            msg = LogMessage()
            for k, v in pairs:
                msg[k] = v
            # syslog-ng's DROP: counted as dropped, never offered again; outside the daemon, false.
            for dest, answer in ((entry, 0), (outside, False)):
                with captured_stdout() as out:
                    self.assertIs(dest.send(msg), answer)
                printed = stdout_lines(out)
                self.assertEqual(len(printed), 1)
                self.assertTrue(printed[0].startswith("('ModZorvaLogControlDestination.send()', %s(" % error), printed)
        self.assertEqual(os.path.getsize(LOG) if os.path.exists(LOG) else None, size)

    def test_held_and_dropped_answers_become_the_daemons_codes(self):
        class Answering(Destination):
            def send(self, msg):
                return self.answer

        class InDaemon(ZorvaSyslogNgDestination):
            pass
        set_daemon_codes(InDaemon)

        class Outside(ZorvaSyslogNgDestination):
            pass
        self.assertFalse(hasattr(Outside, 'NOT_CONNECTED'))
        for answer, shown in ((Destination.HELD, 'Destination.HELD'), (Destination.DROPPED, 'Destination.DROPPED')):
            self.assertFalse(answer)
            self.assertEqual(repr(answer), shown)
        cases = [(InDaemon, Destination.HELD, 5), (Outside, Destination.HELD, False),
                 (InDaemon, Destination.DROPPED, 0), (Outside, Destination.DROPPED, False),
                 (InDaemon, True, True), (InDaemon, False, False), (InDaemon, 4, 4)]
        for cls, answer, given in cases:
            entry = cls()
            entry._ZorvaSyslogNgDestination__destination = Answering()
            entry._ZorvaSyslogNgDestination__destination.answer = answer
            self.assertIs(entry.send(LogMessage()), given, (cls.__name__, answer))

    def test_a_reopen_after_a_hold_waits_and_any_other_answer_ends_the_wait(self):
        # Refused reopens cost the daemon's log no line, where each offer held again costs one.
        class Answering(Destination):
            def send(self, msg):
                return self.answer

        entry = ZorvaSyslogNgDestination()
        entry._ZorvaSyslogNgDestination__destination = Answering()
        for answer in (True, False, Destination.DROPPED):
            entry._ZorvaSyslogNgDestination__destination.answer = Destination.HELD
            entry.send(LogMessage())
            self.assertIs(entry.open(), False)
            entry._ZorvaSyslogNgDestination__destination.answer = answer
            entry.send(LogMessage())
            self.assertIs(entry.open(), True, answer)

    def test_an_audit_event_written_under_a_persist_name_is_not_passed_on_again(self):
        # syslog-ng puts the persist-name on the class before each driver's init, and makes
        # every driver anew at a reload: what one wrote counts for the next of that name.
        class Counting(Destination):
            def __init__(self):
                self.sent = []
                self.answer = True

            def send(self, msg):
                self.sent.append(msg['MESSAGE'])
                return self.answer

        class InDaemon(ZorvaSyslogNgDestination):
            pass
        set_daemon_codes(InDaemon)

        def driver(persist_name):
            InDaemon.persist_name = persist_name
            entry = InDaemon()
            init(entry, LOG_OPTIONS)
            entry._ZorvaSyslogNgDestination__destination = Counting()
            return entry, held(entry)

        def event(line, audit_id='successed_auth', context_id=None):
            msg = LogMessage(line)
            msg['MSG.zorva-audit.message_id'] = audit_id
            if context_id:
                msg['MSG.zorva-context.message_id'] = context_id
            return msg

        record = ('type=USER_AUTH msg=audit(1733990401.112:%d): pid=2101 uid=0 msg=\'op=PAM:authentication '
                  'acct="alice" res=success\'' % os.getpid())
        entry, sent = driver('entry_test_protected')
        self.assertIs(entry.send(event(record)), True)
        self.assertIs(entry.send(event(record)), True)
        self.assertEqual(len(sent.sent), 1)
        # The next driver of the name, after a reload: still written; another name has its own.
        again, sent_again = driver('entry_test_protected')
        self.assertIs(again.send(event(record)), True)
        self.assertEqual(sent_again.sent, [])
        other, sent_other = driver('entry_test_bus')
        other.send(event(record))
        self.assertEqual(len(sent_other.sent), 1)

        # Held or failed: offered again, passed on again until written.
        entry, sent = driver('entry_test_history')
        cases = [(Destination.HELD, 5), (False, False), (True, True), ('anything', True)]
        for answer, given in cases:
            sent.answer = answer
            self.assertIs(entry.send(event(record, 'failed_auth')), given, answer)
        self.assertEqual(len(sent.sent), 3)
        # Another event of the record (passed on), the same event with the record's opening in
        # the pair, as the bus branch has it where MESSAGE is the events log line (written
        # already), and lines without a record id (passed on every time).
        line = b'{"MSG": {"zorva-audit": {}}}'
        rewritten = event(line, 'failed_auth')
        rewritten['.zorva.record'] = record.split(': ')[0]
        for msg in (event(record, '', 'user_session'), rewritten,
                    event('Dec 13 10:00:00 host sshd[1]: pam_unix(sshd:auth): x'),
                    event('Dec 13 10:00:00 host sshd[1]: pam_unix(sshd:auth): x')):
            entry.send(msg)
        self.assertEqual(len(sent.sent), 6)
        self.assertEqual(sent.sent[3], record.encode('utf-8'))
        self.assertEqual(sent.sent[-2:], [b'Dec 13 10:00:00 host sshd[1]: pam_unix(sshd:auth): x'] * 2)
        # Outside the daemon no persist-name is given: nothing is remembered.
        plain = ZorvaSyslogNgDestination()
        init(plain, LOG_OPTIONS)
        plain._ZorvaSyslogNgDestination__destination = Counting()
        for _ in range(2):
            plain.send(event(record))
        self.assertEqual(len(held(plain).sent), 2)

    def test_options_that_are_no_map_raise_and_keep_the_held_object(self):
        entry = ZorvaSyslogNgDestination()
        init(entry, LOG_OPTIONS)
        before = held(entry)
        for options in ('log_control', ['destination_type']):
            self.assertRaises(AttributeError, entry.init, options)
            self.assertIs(held(entry), before)

    def test_unknown_type_after_a_destination_drops_it(self):
        entry = ZorvaSyslogNgDestination()
        init(entry, LOG_OPTIONS)
        self.assertIs(init(entry, {'destination_type': 'nothing'})[0], False)
        self.assertIsNone(held(entry))


class DebugModeTest(unittest.TestCase):

    CASES = [  # (variable, wrapped under 3, wrapped under 2.7)
        (None, False, False), ('1', True, True), ('+2', True, True), ('100', True, True), (' 3 ', True, True),
        ('\t7\n', True, True), ('0', False, False), ('00', False, False), ('-5', False, False),
        ('1_0', True, False), (u'\u0661'.encode('utf-8') if PY2 else u'\u0661', True, False),
        ('99999999999999999999999', True, True), ('-99999999999999999999999', False, False),
        ('', False, False), ('abc', False, False), ('1.5', False, False), ('0x10', False, False),
        ('true', False, False), ('1__0', False, False), ('_1', False, False),
    ]

    def test_debug_variable(self):
        for value, wrapped3, wrapped2 in self.CASES:
            entry = ZorvaSyslogNgDestination()
            answer, _ = init(entry, LOG_OPTIONS, debug=value)
            self.assertIs(answer, True)
            wrapped = wrapped2 if PY2 else wrapped3
            self.assertIs(isinstance(held(entry), DebugDestination), wrapped, repr(value))
            if wrapped:
                self.assertIs(held(entry)._DebugDestination__destination, log_control.ModZorvaLogControlDestination.instance)

    def test_each_init_wraps_anew_around_the_one_destination(self):
        first, second = ZorvaSyslogNgDestination(), ZorvaSyslogNgDestination()
        init(first, LOG_OPTIONS, debug='1')
        init(second, LOG_OPTIONS, debug='1')
        self.assertIsNot(held(first), held(second))
        self.assertIs(held(first)._DebugDestination__destination, held(second)._DebugDestination__destination)

    def test_factory_reads_the_variable_name_from_its_class_data(self):
        self.assertEqual(ModZorvaDestination._ModZorvaDestination__debug_mode_enabled, DEBUG)
        self.assertIsNone(ModZorvaDestination.get_destination({}))

    def test_table_holds_the_three_destinations_in_order(self):
        from syslog_ng_mod_zorva.destinations import mod_zorva_dbus_destination as dbus
        from syslog_ng_mod_zorva.destinations import mod_zorva_prevlogin_destination as prevlogin
        types = ModZorvaDestination._ModZorvaDestination__destination_types
        # 2.7's dict keeps no insertion order.
        order = sorted if sys.version_info[0] == 2 else list
        self.assertEqual(order(types), order(['prevlogin', 'dbus', 'log_control']))
        self.assertIs(types['prevlogin'], prevlogin.ModZorvaPrevloginDestination)
        self.assertIs(types['dbus'], dbus.ModZorvaDbusDestination)
        self.assertIs(types['log_control'], log_control.ModZorvaLogControlDestination)

    def test_loading_the_entry_loads_the_destination_modules_in_order(self):
        rc, out, err = run_child(LOAD_ORDER_CHILD)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), ['destination', 'prevlogin_destination', 'dbus_destination',
                                       'log_control_destination'])


class ModuleConstantsTest(unittest.TestCase):

    def test_destination_modules_bind_their_constants_in_order(self):
        from syslog_ng_mod_zorva.destinations import mod_zorva_prevlogin_destination as prevlogin
        cases = [
            (prevlogin, [('prevlogin_files_dir', '/var/log/zorva'), ('prevlogin_file_path', '/var/log/zorva/prevlogin'),
                         ('events_file_path', '/tavrel/log/zorva/events'),
                         ('events_rotated_file_path', '/tavrel/log/zorva/events.1'),
                         ('events_previous_file_path', '/var/log/zorva/events'),
                         ('default_rotation_period', 2678400), ('default_date_format', '%d.%m.%Y %H:%M:%S')]),
            (log_control, [('default_log', '/tavrel/log/zorva/events'), ('default_prefix', 'zorva-audit')]),
        ]
        for module, constants in cases:
            self.assertEqual([(name, getattr(module, name)) for name, _ in constants], constants)
            for name, value in constants:
                self.assertIs(type(getattr(module, name)), type(value), name)
            if not PY2:  # 2.7's module dict keeps no order
                names = [n for n in vars(module) if n in dict(constants)]
                self.assertEqual(names, [n for n, _ in constants])


# Records every module the import system is asked for while the entry module loads.
LOAD_ORDER_CHILD = r'''
import sys
class Recorder(object):
    seen = []
    def find_module(self, name, path=None):
        self.seen.append(name)
    def find_spec(self, name, path=None, target=None):
        self.seen.append(name)
sys.meta_path.insert(0, Recorder())
import syslog_ng_mod_zorva.zorva_syslog_ng_destination
prefix = 'syslog_ng_mod_zorva.destinations.mod_zorva_'
for name in Recorder.seen:
    if name.startswith(prefix):
        print(name[len(prefix):])
'''


def run_child(code):
    proc = subprocess.Popen([sys.executable, '-c', code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


WARNING_CHILD = r'''
import os, sys
from syslog_ng_mod_zorva.destinations import DebugDestination
from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination
# The debug records of the value 1 go beside the log, not to the daemon's file in /tmp.
DebugDestination._DebugDestination__debug_log_file = os.path.join(os.path.dirname(sys.argv[1]), 'dbg.log')
entry = ZorvaSyslogNgDestination()
options = {'destination_type': 'log_control', 'log': sys.argv[1]}
for value in sys.argv[2:]:
    os.environ['SYSLOG_NG_MOD_ZORVA_DEBUG'] = value
    entry.init(options)
    entry.init({'destination_type': 'none'})  # builds nothing, so no warning
'''


class DebugWarningTest(unittest.TestCase):

    def test_one_warning_per_init_that_builds_a_destination(self):
        # '\x1c1\x1d': str.strip() strips the separators, int() refuses them
        values = ['abc', '', '1.5', '1', '0', '1_0', '\x1c1\x1d']
        rc, out, err, records = run_with_syslog([sys.executable, '-c', WARNING_CHILD,
                                                 os.path.join(temp_dir(), 'events')] + values)
        self.assertEqual(rc, 0, err)
        warnings = [r for r in records if r.startswith('<12>')]
        self.assertEqual(len(warnings), 5 if PY2 else 4, records)
        self.assertTrue(all(r.endswith("the 'SYSLOG_NG_MOD_ZORVA_DEBUG' should be an integer number")
                            for r in warnings), warnings)


class DotToJsonTest(unittest.TestCase):
    """The nesting rule, through the destination's own operation."""

    def nest(self, pairs):
        import collections
        dest = log_control.ModZorvaLogControlDestination(LOG_OPTIONS)
        return dest._ModZorvaLogControlDestination__dot_to_json(collections.OrderedDict(pairs))

    def test_cases(self):
        cases = [
            ([('MSG.p.a.b', '1'), ('MSG.p.a', '2')], {'MSG': {'p': {'a': '2'}}}),
            ([('MSG.p..x', '1')], {'MSG': {'p': {'': {'x': '1'}}}}),
            ([('MSG.p.', '1')], {'MSG': {'p': {'': '1'}}}),
            ([('A', '1'), ('MSG.p.a', '2'), ('A', '3')], {'A': '3', 'MSG': {'p': {'a': '2'}}}),
        ]
        for pairs, expected in cases:
            self.assertEqual(self.nest(pairs), expected, pairs)
        if not PY2:  # 2.7's dict keeps no order
            nested = self.nest([('Z', '1'), ('MSG.p.b', '2'), ('MSG.p.a', '3'), ('B', '4')])
            self.assertEqual(list(nested), ['Z', 'MSG', 'B'])
            self.assertEqual(list(nested['MSG']['p']), ['b', 'a'])

    def test_leaf_then_deeper_name_fails(self):
        self.assertRaises(ValueError, self.nest, [('MSG.p.a', '1'), ('MSG.p.a.b', '2')])


if __name__ == '__main__':
    unittest.main()
