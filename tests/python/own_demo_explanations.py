# -*- coding: utf-8 -*-
"""The demo's explanation of a line that became no event says what happened: which exclusion
matched, and which event the user settings file switched off and where. This process owns its
catalogue, built from the tree below before any parser."""
import json
import os
import unittest

from explain import explain
from syslogng import LogMessage
from temp_folders import temp_folder

ROOT = temp_folder('zorva-explain-')
USER_FILE = os.path.join(ROOT, 'zorva-syslog.conf')
TREE = {
    'g/g': {},
    'g/by-value': {'message-type': 't', 'message-group-values': ['A'], 'message-params': {'message_id': 'A_EVENT'},
                   'exclude-values': {'user': ['root', 'admin']}},
    'g/by-expression': {'message-type': 't', 'message-group-values': ['B'],
                        'message-params': {'message_id': 'B_EVENT'},
                        'exclude-values': {'user': 'root'},
                        'exclude-regular-expressions': {'exe': '/usr/sbin/'}},
    'g/off-event': {'message-type': 't', 'message-group-values': ['C', 'E'],
                    'message-params': {'message_id': 'C_EVENT'}},
}
for name, content in TREE.items():
    if not os.path.isdir(os.path.dirname(os.path.join(ROOT, name))):
        os.makedirs(os.path.dirname(os.path.join(ROOT, name)))
    with open(os.path.join(ROOT, name), 'w') as f:
        json.dump(content, f)
with open(USER_FILE, 'w') as f:
    json.dump({'off-event': {'enabled': '0'}}, f)

from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser import ModZorvaBasicParser  # noqa: E402

ModZorvaEvents(ROOT, USER_FILE)
OPTIONS = {'message_type': 't', 'message_group_key': 'kind'}


class ExplanationTest(unittest.TestCase):

    def test_the_reason_names_what_happened(self):
        parser = ModZorvaBasicParser(OPTIONS)
        off = 'C_EVENT is switched off ("off-event": {"enabled": "0"} in %s)' % USER_FILE
        cases = [
            ({'kind': 'A', 'user': 'admin'}, 'A_EVENT: excluded: user is "admin", which its exclude-values list'),
            ({'kind': 'B', 'user': 'alice', 'exe': '/usr/sbin/cron'},
             'B_EVENT: excluded: exe "/usr/sbin/cron" matches "/usr/sbin/" of its exclude-regular-expressions'),
            ({'kind': 'C'}, off),
            ({'kind': 'E'}, off),
            ({'kind': 'D'}, 'no event of that type (kind is "D")'),
        ]
        for pairs, reason in cases:
            msg = LogMessage('line')
            for name, value in pairs.items():
                msg[name] = value
            self.assertIs(parser.parse(msg), False, pairs)
            self.assertEqual(explain(parser, msg, OPTIONS, USER_FILE), reason)


if __name__ == '__main__':
    unittest.main()
