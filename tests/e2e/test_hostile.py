"""Hostile audit lines inside the real daemon: with log-msg-size raised, 1 MB records full of
bytes that are not UTF-8 are classified, and the good line behind them follows promptly."""
import json
import unittest

from harness import Daemon, SettingsMount
from test_classification import AUDIT_CONFIG

import settings_tree

# The classification test's daemon, its source taking lines of up to 4 MB.
CONFIG = AUDIT_CONFIG.replace('stdin(flags(no-parse))', 'stdin(flags(no-parse) log-msg-size(4194304))')
assert CONFIG != AUDIT_CONFIG

LOGIN = ("type=USER_LOGIN msg=audit(1733990401.188:1206): pid=2101 uid=0 auid=1000 ses=7 subj=unconfined "
         "msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=192.0.2.10 addr=192.0.2.10 "
         "terminal=/dev/pts/1 res=%s'")


class HostileLineTest(unittest.TestCase):

    def test_good_line_follows_megabyte_lines_of_ill_formed_bytes(self):
        # Two of every three bytes of the tail start an ill-formed sequence. A cost that grows
        # with their number times the line's length spends tens of seconds on each line; in one
        # pass all of them take milliseconds, so the bound below is generous.
        hostile = (LOGIN % 'success').encode() + b' junk=' + b'\xff\xc3(' * ((1 << 20) // 3 + 1)
        self.assertGreater(len(hostile), 1 << 20)
        with SettingsMount(settings_tree.make_audit_tree()) as mount:
            d = Daemon(CONFIG, wrap=mount.wrap()).start()
            try:
                d.proc.stdin.write((hostile + b'\n') * 3 + (LOGIN % 'failed').encode() + b'\n')
                d.proc.stdin.flush()
                done = d.wait_for(lambda: len(d.lines('events.jsonl')) >= 4, timeout=20)
                d.proc.stdin.close()
                self.assertTrue(done, d.output())
                self.assertEqual(d.proc.wait(timeout=60), 0, d.output())
                ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in d.lines('events.jsonl')]
                self.assertEqual(ids, ['LOGIN_SUCCESS'] * 3 + ['LOGIN_FAILURE'])
            finally:
                if d.proc.poll() is None:
                    d.proc.kill()
                d.out.close()
                d.cleanup()


if __name__ == '__main__':
    unittest.main()
