"""What the parser-family tests share: a stand-in for ausyscall, the process's own catalogue,
messages carrying a receive time, the family's pairs in writing order, and a case that runs
tables of lines through a family's parser."""
import os
import stat
import unittest

from syslogng import LogMessage
from temp_folders import temp_folder
from zorva_test_support import captured_stdout, stdout_lines

UNIXTIME = '1733990401'
ISODATE = '2024-12-12T08:00:01+00:00'
NOTHING = []  # no family pair written
UNSET = KeyError('unset value')  # what reading an unreadable value raises


def stand_in_ausyscall():
    """Puts a stand-in for "ausyscall --dump" first on PATH: the basic parser's module reads it
    when it loads. Returns its folder."""
    bin_dir = temp_folder('zorva-bin-')
    with open(os.path.join(bin_dir, 'ausyscall'), 'w') as f:
        f.write('#!/bin/sh\necho "Using x86_64 syscall table:"\nprintf "59\\texecve\\n"\n')
    os.chmod(os.path.join(bin_dir, 'ausyscall'), stat.S_IRWXU)
    os.environ['PATH'] = bin_dir + os.pathsep + os.environ['PATH']
    return bin_dir


def own_catalogue(tree):
    """Builds the process-wide catalogue from tree, before any parser does with the default
    paths; returns the user settings file it was built with."""
    user_file = os.path.join(tree, 'user.conf')
    with open(user_file, 'w') as f:
        f.write('{}')
    from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents
    ModZorvaEvents(tree, user_file)
    return user_file


class PartlyUnreadable(LogMessage):
    """A message some of whose values cannot be read: reading one raises UNSET."""

    def __init__(self, message, unreadable):
        LogMessage.__init__(self, message)
        self.unreadable = set(n.encode() for n in unreadable)

    def __getitem__(self, name):
        key = name if isinstance(name, bytes) else name.encode('utf-8')
        if key in self.unreadable:
            raise UNSET
        return LogMessage.__getitem__(self, name)


def new_message(line, unreadable=()):
    msg = PartlyUnreadable(line, unreadable) if unreadable else LogMessage(line)
    msg['UNIXTIME'] = UNIXTIME.encode()
    msg['ISODATE'] = ISODATE.encode()
    del msg.writes[:]
    return msg


def family_writes(msg, prefix):
    """The family's pairs in writing order, with their final values."""
    p = prefix.encode()
    return [(k.decode(), msg[k].decode('utf-8')) for k in msg.writes if k.startswith(p)]


def event_id(msg, message_type):
    return msg[('MSG.zorva-%s.message_id' % message_type).encode()].decode('utf-8') or None


def decode_failure(data):
    try:
        data.decode('utf-8')
    except UnicodeDecodeError as e:
        return e
    raise AssertionError('valid UTF-8: %r' % data)


def printed_pair(label, error):
    """A diagnostic line as the interpreter prints the pair."""
    return repr((label, error))


class FamilyCase(unittest.TestCase):
    """TYPE is the family's message type, PREFIX its pairs' prefix when that differs; a test
    module names its factory call as parser_for."""
    TYPE = None
    PREFIX = None

    def parser_for(self, message_type):
        raise NotImplementedError

    def prefix(self):
        return (self.PREFIX or self.TYPE) + '.'

    def run_line(self, line, parser=None, unreadable=()):
        parser = parser or self.parser_for(self.TYPE)
        msg = new_message(line, unreadable)
        with captured_stdout() as out:
            answer = parser.parse(msg)
        return answer, msg, stdout_lines(out)

    def check_table(self, table):
        """Rows of (line, answer, family pairs in writing order, event message_id or None);
        nothing is printed."""
        for line, answer, pairs, message_id in table:
            got, msg, printed = self.run_line(line)
            where = repr(line)
            self.assertIs(got, answer, where)
            self.assertEqual(family_writes(msg, self.prefix()), pairs, where)
            self.assertEqual(event_id(msg, self.TYPE), message_id, where)
            self.assertEqual(printed, [], where)

    def time_pairs(self):
        return [(self.prefix() + 'unixtime', UNIXTIME), (self.prefix() + 'time', ISODATE)]

    def check_undecodable(self, line, label, answer, message_id=None):
        got, msg, printed = self.run_line(line)
        self.assertIs(got, answer)
        self.assertEqual(family_writes(msg, self.prefix()), NOTHING)
        self.assertEqual(event_id(msg, self.TYPE), message_id)
        self.assertEqual(printed, [printed_pair(label, decode_failure(line))])
