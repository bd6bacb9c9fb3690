#!/usr/bin/env python3
"""Instructions and first-level instruction-cache misses per record inside syslog-ng 3.38,
counted by valgrind's callgrind with its simulated caches (64 KB, 16 ways, 64-byte lines, as
the development machine's first level).

Runs one configuration of bench/daemon_throughput.py (default (c), our audit parser) with
`small` and `large` lines and divides the difference by large - small, so that start-up and
shut-down drop out. Slow: some minutes a run.
Usage: bench/daemon_callgrind.py [config] [small] [large]   (after scripts/build)"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_throughput as throughput  # noqa: E402
import harness  # noqa: E402
import settings_tree  # noqa: E402


def counts(config, lines, tree):
    """Whole-process callgrind totals by event name."""
    out = tempfile.mktemp(prefix='zorva-callgrind-')
    config = config.replace('{tree}', tree)
    with harness.SettingsMount(tree) as mount:
        valgrind = ['valgrind', '--tool=callgrind', '--cache-sim=yes', '--I1=65536,16,64', '--D1=49152,12,64',
                    '--LL=2097152,16,64', '--callgrind-out-file=' + out]
        d = harness.Daemon(config, wrap=mount.wrap() + valgrind,
                           env={'PYTHONPATH': ':'.join([harness.PYTHON3_TREE, HERE])})
        rc = d.run_with_input(lines, timeout=3600)
        d.cleanup()
    if rc != 0:
        raise SystemExit('run failed: rc=%s' % rc)
    events = totals = None
    with open(out) as f:
        for line in f:
            if line.startswith('events:'):
                events = line.split()[1:]
            elif line.startswith('summary:') or line.startswith('totals:'):
                totals = [int(v) for v in line.split()[1:]]
    os.unlink(out)
    return dict(zip(events, totals))


def main():
    args = sys.argv[1:]
    name = args[0] if args else 'c'
    small = int(args[1]) if len(args) > 1 else 20000
    large = int(args[2]) if len(args) > 2 else 60000
    base = settings_tree.sample_lines(False)
    events = settings_tree.many_audit_events(100)
    tree = settings_tree.make_audit_tree(events)
    throughput.write_pattern_database(tree, events)
    runs = [counts(throughput.CONFIGS[name], (base * (n // len(base) + 1))[:n], tree) for n in (small, large)]
    per = dict((k, (runs[1][k] - runs[0][k]) / float(large - small)) for k in runs[0])
    print('(%s) per record over %d records: %.0f instructions, %.1f I1 misses, %.1f D1 misses' % (
        name, large - small, per['Ir'], per['I1mr'], per.get('D1mr', 0) + per.get('D1mw', 0)))


if __name__ == '__main__':
    main()
