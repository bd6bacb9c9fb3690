# -*- coding: utf-8 -*-
"""Configuration mistakes that used to pass silently are named once at start-up, in the
printed form of a pair, and change no answer; a failed file or command names its file.

This process owns its catalogue (audit and context events only), and diagnostics are given
once per process: every case below makes a mistake of its own."""
import os
import unittest

import settings_tree
from family_support import stand_in_ausyscall
from zorva_test_support import PY2, captured_stdout, stdout_lines, temp_dir

BIN = stand_in_ausyscall()
# No system bus: the D-Bus destinations of the cases are built, and send nothing.
os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + os.path.join(BIN, 'no-bus')

EVENTS = dict(settings_tree.AUDIT_EVENTS)
EVENTS['context-event'] = {'message-type': 'context', 'message-group-values': ['ctx'],
                           'message-params': {'message_id': 'CONTEXT'}}
TREE = settings_tree.make_audit_tree(EVENTS)
USER_FILE = os.path.join(TREE, 'user.conf')
with open(USER_FILE, 'w') as f:
    f.write('{}')

from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents  # noqa: E402
ModZorvaEvents(TREE, USER_FILE)
# The catalogue's types in the order it met them: its one group folder's, as the file system
# lists it (a tmpfs lists the newest file first, ext4 the oldest).
TREE_TYPES = []
for name in os.listdir(os.path.join(TREE, 'audit')):
    if name in EVENTS and EVENTS[name]['message-type'] not in TREE_TYPES:
        TREE_TYPES.append(EVENTS[name]['message-type'])
TREE_TYPES = ', '.join(repr(str(t)) for t in TREE_TYPES)

from syslogng import LogMessage  # noqa: E402
from syslog_ng_mod_zorva.zorva_syslog_ng_parser import ZorvaSyslogNgParser  # noqa: E402
from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination  # noqa: E402
from syslog_ng_mod_zorva.zorva_syslog_ng_source import ZorvaSyslogNgSource  # noqa: E402

PARSER = 'ModZorvaParser.get_parser()'
BASIC = 'ModZorvaBasicParser.__init__()'
DESTINATION = 'ModZorvaDestination.get_destination()'
SOURCE = 'ModZorvaSource.get_source()'
PARSER_TYPES = ("'usb_preparser', 'audit', 'context', 'digsig', 'dpkg', 'network', 'usb', 'printing', 'oom', "
                "'safepolicy', 'pam', 'ovs', 'docker', 'oned'")
DBUS_READS = ("'destination_type', 'message_type', 'event_user', 'event_group', 'event_id', 'event_title', "
              "'event_icon', 'event_params', 'event_format', 'event_priority'")
ANY_DESTINATION_READS = ("'destination_type', 'prevlogin_files_dir', 'prevlogin_file_path', 'message_type', "
                         "'event_user', 'event_group', 'event_id', 'event_title', 'event_icon', 'event_params', "
                         "'event_format', 'event_priority', 'log', 'prefix'")
HISTORY_DIR = '/nonexistent-zorva-history'


def pair(label, text):
    """The printed pair of a ValueError, as each interpreter prints it."""
    return repr((label, ValueError(text)))


def init(entry, options):
    with captured_stdout() as out:
        answer = entry.init(options)
    return answer, stdout_lines(out)


class StartUpDiagnosticsTest(unittest.TestCase):

    def check(self, entry_class, cases):
        for options, answer, lines in cases:
            self.assertEqual(init(entry_class(), options), (answer, lines), options)

    def test_parser_mistakes(self):
        self.check(ZorvaSyslogNgParser, [
            # a message type of no parser of its own and no event: the basic parser, which
            # never finds an event
            ({'message_type': 'adit', 'message_group_key': '.auditd.type'}, True,
             [pair(BASIC, "message_type 'adit' has no event in the catalogue: it has events of %s" % TREE_TYPES)]),
            # a family parser whose type this catalogue has no event of says so too
            ({'message_type': 'pam', 'message_group_key': 'pam.type'}, True,
             [pair(BASIC, "message_type 'pam' has no event in the catalogue: it has events of %s" % TREE_TYPES)]),
            ({'message_type': 'audit', 'message_groupkey': '.auditd.type'}, True,
             [pair(PARSER, "unknown option 'message_groupkey': a parser reads 'message_type', 'message_group_key'")]),
            # the misspelt selecting option: one line, the missing message_type goes without saying
            ({'message_typ': 'audit', 'message_group_key': '.auditd.type'}, False,
             [pair(PARSER, "unknown option 'message_typ': a parser reads 'message_type', 'message_group_key'")]),
            ({'message_group_key': 'x.type'}, False,
             [pair(PARSER, "no message_type: accepted %s or a message type of the catalogue" % PARSER_TYPES)]),
            # right as it is: nothing printed
            ({'message_type': 'context', 'message_group_key': 'zorva-context.type'}, True, []),
            ({'message_type': 'usb_preparser'}, True, []),
        ])

    def test_destination_mistakes(self):
        # the first D-Bus destination says once that there is no bus
        self.assertTrue(init(ZorvaSyslogNgDestination(), {'destination_type': 'dbus', 'message_type': 'audit'})[0])
        self.check(ZorvaSyslogNgDestination, [
            ({'destination_type': 'log-control'}, False,
             [pair(DESTINATION, "unknown destination_type 'log-control': accepted 'prevlogin', 'dbus', 'log_control'")]),
            ({'destination_typ': 'dbus', 'message_type': 'audit'}, False,
             [pair(DESTINATION, "unknown option 'destination_typ': a destination reads %s" % ANY_DESTINATION_READS)]),
            ({'destination_type': 'dbus', 'message_type': 'audit', 'event_titel': 'Login'}, True,
             [pair(DESTINATION, "unknown option 'event_titel': the dbus destination reads %s" % DBUS_READS)]),
            # an option of another destination is no option of this one
            ({'destination_type': 'prevlogin', 'prevlogin_files_dir': HISTORY_DIR, 'log': '/x'}, True,
             [pair(DESTINATION, "unknown option 'log': the prevlogin destination reads 'destination_type', "
                                "'prevlogin_files_dir', 'prevlogin_file_path'"),
              # and the history folder that is not there is named, not only its error number
              repr(('ModZorvaPrevloginDestination.__load_data()',
                    OSError(2, "No such file or directory: '%s'" % HISTORY_DIR))),
              # and what the history does then, rather than begin anew
              repr(('ModZorvaPrevloginDestination.__load_data()',
                    ValueError("no history loaded from prevlogin_files_dir '%s': each user's file "
                               "/var/log/zorva/prevlogin-<user> is read before its first update, and never "
                               "replaced unread" % HISTORY_DIR)))]),
            ({}, False, [pair(DESTINATION, "no destination_type: accepted 'prevlogin', 'dbus', 'log_control'")]),
            ({'destination_type': 'dbus', 'event_id': 'login'}, True,
             [pair(DESTINATION, "no message_type: the dbus destination sends nothing")]),
            ({'destination_type': 'dbus', 'message_type': 'audit', 'event_title': 'Login'}, True, []),
        ])

    def test_source_mistakes(self):
        self.check(ZorvaSyslogNgSource, [
            ({'source_type': 'resource', 'source_subgroup': 'ram'}, False,
             [pair(SOURCE, "unknown source_type 'resource': accepted 'resources'")]),
            ({'source_type': 'resources', 'source_subgroup': 'disk'}, False,
             [pair(SOURCE, "unknown source_subgroup 'disk': accepted 'diskspace', 'ram', 'quota'")]),
            ({'source_type': 'resources', 'source_subgrup': 'ram'}, False,
             [pair(SOURCE, "unknown option 'source_subgrup': a source reads 'source_type', 'source_subgroup'")]),
            # every unknown name in one line (one name more would leave their order to a 2.7 dict)
            ({'source_typ': 'resources', 'source_subgrup': 'ram'}, False,
             [pair(SOURCE, "unknown options %s: a source reads 'source_type', 'source_subgroup'"
                   % ("'source_typ', 'source_subgrup'" if list({'source_typ': 0, 'source_subgrup': 0})[0] == 'source_typ'
                      else "'source_subgrup', 'source_typ'"))]),
        ])

    def test_a_mistake_is_named_once_per_process(self):
        # syslog-ng starts a parser named on two log paths twice, and every driver again at a reload
        options = {'message_type': 'adit2', 'message_group_key': '.auditd.type'}
        first = init(ZorvaSyslogNgParser(), options)
        self.assertEqual(first, (True, [pair(BASIC, "message_type 'adit2' has no event in the catalogue: "
                                                    "it has events of %s" % TREE_TYPES)]))
        self.assertEqual(init(ZorvaSyslogNgParser(), options), (True, []))
        self.assertEqual(init(ZorvaSyslogNgDestination(), {'destination_type': 'Dbus'})[1],
                         [pair(DESTINATION, "unknown destination_type 'Dbus': accepted 'prevlogin', 'dbus', "
                                            "'log_control'")])
        self.assertEqual(init(ZorvaSyslogNgDestination(), {'destination_type': 'Dbus'}), (False, []))


class RaisingKeys(object):
    """A message whose names cannot be listed: the error the log-control destination prints."""

    def __init__(self, error):
        self.error = error

    def keys(self):
        raise self.error


class FileInErrorTextTest(unittest.TestCase):

    def test_printed_error_number_names_its_file(self):
        from syslog_ng_mod_zorva.destinations.mod_zorva_destination import ModZorvaDestination
        log = ModZorvaDestination.get_destination({'destination_type': 'log_control',
                                                   'log': os.path.join(temp_dir(), 'events')})
        label = 'ModZorvaLogControlDestination.send()'
        for error, shown in (
                (IOError(2, 'No such file or directory', '/var/log/zorva/x'),
                 IOError(2, "No such file or directory: '/var/log/zorva/x'")),
                (OSError(13, 'Permission denied', 'setfacl'), OSError(13, "Permission denied: 'setfacl'")),
                # without a file, or not an error number: as repr() shows it
                (IOError(2, 'No such file or directory'), IOError(2, 'No such file or directory')),
                (ValueError('x'), ValueError('x'))):
            with captured_stdout() as out:
                answer = log.send(RaisingKeys(error))
            self.assertEqual((answer, stdout_lines(out)), (False, [repr((label, shown))]))
        # the error raised keeps its own form: its str() names the file once
        self.assertEqual(str(IOError(2, 'No such file or directory', '/x')),
                         "[Errno 2] No such file or directory: '/x'")


if __name__ == '__main__':
    unittest.main()
