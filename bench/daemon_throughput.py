#!/usr/bin/env python3
"""syslog-ng throughput with and without our audit parser.

Feeds N real-format audit lines through a pipe to syslog-ng 3.38 (stdin source, syslog-ng's
own linux-audit-parser and kv-parser, a file destination) in four configurations, run in turn
in each of several rounds (paired runs; each round starts with the next configuration),
medians:
  (a) no Python parser, (d) syslog-ng's own db-parser classifying the same records with a
  pattern database generated beside the settings tree (a rule set per record type on
  ${.auditd.type}, four rules each on ${.auditd.msg.res}, four values set per rule),
  (b) a pure-Python no-op parser, (c) our audit parser classifying against a catalogue of 100
  audit events grouped by .auditd.type.
Start-up (a run with no input) is measured on its own and taken out of each rate.
The lines are the sample audit lines without the account-management records by default:
each of those makes the audit parser look the account up in the system's account database
(through NSS, which here opens /etc/group and probes systemd's user database every time),
which costs far more than classifying; --with-account-changes keeps them.
--format-json writes every record through format-json with the event's pairs, as the example
configuration does, instead of two values.
Usage: bench/daemon_throughput.py [lines] [runs] [--with-account-changes] [--format-json]
       (after scripts/build)"""
import os
import statistics
import uuid
from xml.sax.saxutils import escape
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import harness  # noqa: E402
import settings_tree  # noqa: E402

TEMPLATE = ('$(format-json --key MSG.* --pair PRIORITY=${PRIORITY} --pair FACILITY=${FACILITY} --pair ISODATE=${ISODATE})'
            if '--format-json' in sys.argv else '${.auditd.type} ${MSG.zorva-audit.message_id}')
COMMON = harness.AUDIT_SPLIT + '''destination d_out { file("{dir}/out.txt" template("%s\\n")); };
''' % TEMPLATE
CONFIGS = {
    'a': COMMON + 'log { source(s_in); parser(p_audit); parser(p_kv); destination(d_out); };\n',
    'b': COMMON + '''parser p_py { python(class("noop_parser.NoopParser")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_py); destination(d_out); };\n''',
    'd': COMMON + '''parser p_db { db-parser(file("{tree}/audit.pdb") program-template("${.auditd.type}")
                                template("${.auditd.msg.res}")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_db); destination(d_out); };\n''',
    'c': COMMON + '''parser p_zorva { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                        options("message_type" "audit" "message_group_key" ".auditd.type")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_out); };\n''',
}


def write_pattern_database(tree, events):
    """The catalogue's events as a pattern database: one rule set per record type, one rule
    per event on the result value, the event's message id and copied pairs as rule values."""
    by_type = {}
    for name in sorted(events):
        e = events[name]
        by_type.setdefault(e['message-group-values'][0], []).append(e)
    out = ["<?xml version='1.0' encoding='UTF-8'?>", "<patterndb version='4' pub_date='2024-12-12'>"]
    for record_type, type_events in sorted(by_type.items()):
        out.append("<ruleset name='%s' id='%s'><patterns><pattern>%s</pattern></patterns><rules>" % (
            record_type, uuid.uuid5(uuid.NAMESPACE_OID, record_type), record_type))
        for i, e in enumerate(type_events):
            results = e['filter-values']['.auditd.msg.res']
            patterns = ''.join('<pattern>%s</pattern>' % escape(r) for r in
                               (results if isinstance(results, list) else ['%s-%d' % (results, i)]))
            values = [('MSG.zorva-audit.message_id', e['message-params']['message_id']),
                      ('MSG.zorva-audit.type', record_type),
                      ('MSG.zorva-audit.host', '${.auditd.msg.addr}'), ('MSG.zorva-audit.pid', '${.auditd.pid}')]
            out.append("<rule provider='zorva-bench' id='%s' class='system'><patterns>%s</patterns><values>%s"
                       "</values></rule>" % (uuid.uuid5(uuid.NAMESPACE_OID, record_type + str(i)), patterns,
                                             ''.join("<value name='%s'>%s</value>" % (k, escape(v)) for k, v in values)))
        out.append('</rules></ruleset>')
    out.append('</patterndb>')
    with open(os.path.join(tree, 'audit.pdb'), 'w') as f:
        f.write('\n'.join(out) + '\n')


def one_run(config, lines, tree, all_kept):
    config = config.replace('{tree}', tree)
    with harness.SettingsMount(tree) as mount:
        d = harness.Daemon(config, wrap=mount.wrap(), env={'PYTHONPATH': ':'.join(
            [harness.PYTHON3_TREE, HERE])})
        start = time.time()
        rc = d.run_with_input(lines, timeout=600)
        elapsed = time.time() - start
        written = len(d.lines('out.txt'))
        d.cleanup()
    # our parser drops the lines it does not recognise from the path
    if rc != 0 or (lines and written == 0) or (all_kept and written != len(lines)):
        raise SystemExit('run failed: rc=%s, %d of %d lines written' % (rc, written, len(lines)))
    return elapsed


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    count = int(args[0]) if args else 200000
    runs = int(args[1]) if len(args) > 1 else 5
    base = settings_tree.sample_lines('--with-account-changes' in sys.argv)
    lines = (base * (count // len(base) + 1))[:count]
    events = settings_tree.many_audit_events(100)
    tree = settings_tree.make_audit_tree(events)
    write_pattern_database(tree, events)
    order = 'adbc'
    startup = dict((name, statistics.median([one_run(CONFIGS[name], [], tree, False) for _ in range(3)]))
                   for name in order)
    times = dict((name, []) for name in order)
    for r in range(runs):
        # Each round starts one configuration later, so that none always follows the same one.
        for name in order[r % len(order):] + order[:r % len(order)]:
            times[name].append(one_run(CONFIGS[name], lines, tree, name != 'c'))
    labels = {'a': 'no parser', 'd': 'db-parser', 'b': 'pure-Python no-op', 'c': 'ours'}
    rates = {}
    for name in order:
        median = statistics.median(times[name])
        rates[name] = count / max(median - startup[name], 1e-3)
        print('(%s) %-18s start-up %.2f s, median %.2f s over %d runs: %.0f msg/s, %.2f of (a)' % (
            name, labels[name], startup[name], median, runs, rates[name], rates[name] / rates.get('a', rates[name])))
    print('(c)/(d) = %.2f   (c)/(b) = %.2f' % (rates['c'] / rates['d'], rates['c'] / rates['b']))


if __name__ == '__main__':
    main()
