#!/usr/bin/env python3
"""syslog-ng throughput with and without our audit parser.

Feeds N real-format audit lines through a pipe to syslog-ng 3.38 (stdin source, syslog-ng's
own linux-audit-parser and kv-parser, a file destination) in three configurations, median of
several runs each:
  (a) no Python parser, (b) a pure-Python no-op parser, (c) our audit parser classifying
  against a catalogue of 100 audit events grouped by .auditd.type.
The lines are the sample audit lines without the account-management records by default:
each of those makes the audit parser look the account up in the system's account database
(through NSS, which here opens /etc/group and probes systemd's user database every time),
which costs far more than classifying; --with-account-changes keeps them.
Usage: bench/daemon_throughput.py [lines] [runs] [--with-account-changes]   (after scripts/build)"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import harness  # noqa: E402
import settings_tree  # noqa: E402

COMMON = '''
source s_in { stdin(flags(no-parse)); };
parser p_audit { linux-audit-parser(prefix(".auditd.")); };
parser p_kv { kv-parser(prefix(".auditd.msg.") template("${.auditd.msg}")); };
destination d_out { file("{dir}/out.txt" template("${.auditd.type} ${MSG.zorva-audit.message_id}\\n")); };
'''
CONFIGS = {
    'a': COMMON + 'log { source(s_in); parser(p_audit); parser(p_kv); destination(d_out); };\n',
    'b': COMMON + '''parser p_py { python(class("noop_parser.NoopParser")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_py); destination(d_out); };\n''',
    'c': COMMON + '''parser p_zorva { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                        options("message_type" "audit" "message_group_key" ".auditd.type")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_out); };\n''',
}


def one_run(config, lines, tree, all_kept):
    with harness.SettingsMount(tree) as mount:
        d = harness.Daemon(config, wrap=mount.wrap(), env={'PYTHONPATH': ':'.join(
            [harness.PYTHON3_TREE, HERE])})
        start = time.time()
        rc = d.run_with_input(lines, timeout=600)
        elapsed = time.time() - start
        written = len(d.lines('out.txt'))
        d.cleanup()
    # our parser drops the lines it does not recognise from the path
    if rc != 0 or written == 0 or (all_kept and written != len(lines)):
        raise SystemExit('run failed: rc=%s, %d of %d lines written' % (rc, written, len(lines)))
    return elapsed


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    count = int(args[0]) if args else 200000
    runs = int(args[1]) if len(args) > 1 else 3
    base = settings_tree.sample_lines('--with-account-changes' in sys.argv)
    lines = (base * (count // len(base) + 1))[:count]
    tree = settings_tree.make_audit_tree(settings_tree.many_audit_events(100))
    rates = {}
    for name in 'abc':
        times = [one_run(CONFIGS[name], lines, tree, name != 'c') for _ in range(runs)]
        median = statistics.median(times)
        rates[name] = count / median
        print('(%s) median %.2f s over %d runs: %.0f msg/s' % (name, median, runs, rates[name]))
    print('(c)/(a) = %.2f   (c)/(b) = %.2f' % (rates['c'] / rates['a'], rates['c'] / rates['b']))


if __name__ == '__main__':
    main()
