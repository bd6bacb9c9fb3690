"""Audit lines classified inside the real daemon: syslog-ng's own audit and key-value
parsers, then our parser entry against a settings tree at the fixed path."""
import json
import os
import re
import unittest

from harness import AUDIT_CLASSIFIER, Daemon, SettingsMount, flatten

import settings_tree


AUDIT_CONFIG = AUDIT_CLASSIFIER + '''
destination d_out { file("{dir}/events.jsonl" template("$(format-json --key MSG.zorva-audit.* --pair PRI=${PRI} --pair TYPE=${.auditd.type})\\n")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_out); };
'''



def run_daemon(config, lines, tree):
    with SettingsMount(tree) as mount:
        d = Daemon(config, wrap=mount.wrap())
        rc = d.run_with_input(lines)
    return d, rc


class AuditClassificationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tree = settings_tree.make_audit_tree()
        cls.daemon, cls.rc = run_daemon(AUDIT_CONFIG, settings_tree.sample_lines(), cls.tree)
        cls.events = [flatten(json.loads(l)) for l in cls.daemon.lines('events.jsonl')]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def test_daemon_ran_cleanly(self):
        self.assertEqual(self.rc, 0, self.daemon.output())

    def test_recognised_lines_only_reach_the_destination(self):
        ids = [e.get('MSG.zorva-audit.message_id') for e in self.events]
        self.assertEqual(ids, ['LOGIN_SUCCESS', 'LOGIN_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN', 'USER_ADDED'],
                         self.daemon.output())

    def test_event_pairs_and_priority(self):
        by_id = dict((e['MSG.zorva-audit.message_id'], e) for e in self.events)
        login = by_id['LOGIN_SUCCESS']
        self.assertEqual(login['PRI'], str(10 * 8 + 6))
        self.assertEqual(login['MSG.zorva-audit.title'], 'Successful login')
        self.assertEqual(login['MSG.zorva-audit.type_en'], 'Audit events')
        self.assertEqual(login['MSG.zorva-audit.host'], '192.0.2.10')
        self.assertEqual(login['MSG.zorva-audit.terminal'], '/dev/pts/1')
        self.assertTrue(re.match(r'^\d+\.\d{3}:\d+$', login['MSG.zorva-audit.unique_id']))
        self.assertEqual(by_id['LOGIN_FAILURE']['PRI'], str(10 * 8 + 4))
        self.assertEqual(by_id['LOGIN_FAILURE']['MSG.zorva-audit.account'], 'mallory')
        self.assertEqual(by_id['SUDO_COMMAND']['MSG.zorva-audit.command'], 'systemctl restart sshd')
        self.assertEqual(by_id['PROGRAM_RUN']['PRI'], str(23 * 8 + 7))
        ids = [int(e['MSG.zorva-audit.unique_id'].split(':')[1]) for e in self.events]
        self.assertEqual(len(set(ids)), len(ids))


class ParserStressTest(unittest.TestCase):
    """Many messages through the native parser on the daemon's worker threads: no deadlock,
    and the daemon's memory does not grow with the number of messages (no per-message leak
    of interpreter thread states)."""

    def rss_kb(self, pid):
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return 0

    def test_memory_is_flat_over_many_messages(self):
        lines = settings_tree.sample_lines()
        per_round = 5  # recognised events per round of the sample lines
        block = ''.join(l + '\n' for l in lines).encode() * 500
        with SettingsMount(settings_tree.make_audit_tree()) as mount:
            d = Daemon(AUDIT_CONFIG, wrap=mount.wrap()).start()
            try:
                def written(n):
                    return lambda: len(d.lines('events.jsonl')) >= n
                pid = int(open(d.path('pid')).read()) if d.wait_for(lambda: os.path.exists(d.path('pid'))) else d.proc.pid
                rounds = 0
                samples = []
                for step in range(5):
                    for _ in range(4):
                        d.proc.stdin.write(block)
                        rounds += 500
                    d.proc.stdin.flush()
                    self.assertTrue(d.wait_for(written(rounds * per_round), timeout=120), d.output())
                    samples.append(self.rss_kb(pid))
                d.proc.stdin.close()
                d.proc.wait(timeout=60)
                d.out.close()
                self.assertEqual(d.proc.returncode, 0, d.output())
                # after the first block the daemon is warm; 8,000 more rounds must not add memory
                self.assertLess(samples[-1] - samples[1], 8 * 1024, samples)
            finally:
                if d.proc.poll() is None:
                    d.proc.kill()
                d.cleanup()


if __name__ == '__main__':
    unittest.main()
