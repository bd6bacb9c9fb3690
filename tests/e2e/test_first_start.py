"""The example's first start at the present end of its log files, as examples/start-at-end.sh
makes it: the lines that were there before give nothing, the lines written after it ran are
read, and so is a file that did not exist yet."""
import json
import os
import subprocess
import unittest

import example_config
import settings_tree
from family_lines import LINES as FAMILY_LINES
from harness import Daemon, SettingsMount

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', '..', 'examples', 'start-at-end.sh')
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
SESSION_END = 'type=USER_END '


class StartAtEndTest(unittest.TestCase):

    def test_old_lines_are_skipped_and_new_lines_read(self):
        config = example_config.load(inputs='files')
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            files = dict((name, path.replace('{dir}', d.dir))
                         for name, path in example_config.input_files(config).items())

            def append(name, lines):
                if not os.path.isdir(os.path.dirname(files[name])):
                    os.makedirs(os.path.dirname(files[name]))
                with open(files[name], 'a') as f:
                    f.write(''.join(l + '\n' for l in lines))

            samples = settings_tree.sample_lines(with_account_changes=False)
            append('s_audit_log', [l for l in samples if not l.startswith(SESSION_END)])
            append('s_dpkg_log', [FAMILY_LINES['dpkg']])
            append('s_auth_log', [])
            out = subprocess.run(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=120)
            text = out.stdout.decode()
            self.assertEqual(out.returncode, 0, text)
            self.assertIn('goes on reading %s ' % files['s_audit_log'], text)
            append('s_audit_log', [l for l in samples if l.startswith(SESSION_END)])
            append('s_auth_log', [FAMILY_LINES['pam']])
            append('s_ovs_log', [FAMILY_LINES['ovs']])  # a file that was not there
            d.start(stdin=subprocess.DEVNULL)
            try:
                def ids():
                    return sorted(m['message_id'] for l in d.lines('events.jsonl')
                                  for m in json.loads(l)['MSG'].values())
                expected = ['OVS_MAC_CHANGED', 'PAM_LOCKOUT', 'user_session']
                d.wait_for(lambda: ids() == expected, timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for an old line
            finally:
                rc = d.stop()
        self.assertEqual((rc, ids()), (0, expected), d.output())


if __name__ == '__main__':
    unittest.main()
