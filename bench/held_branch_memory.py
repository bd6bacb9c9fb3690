#!/usr/bin/env python3
"""What syslog-ng keeps in memory while a derived output of the example configuration is held.

Runs the shipped example (protected log, login history and bus signal enabled) in the real
daemon, as tests/e2e/test_derived_faults.py does, holds one derived output, then feeds N audit
records (default 20,000). The held output:
  bus       the bus gone (its signals wait in d_bus's queue);
  history   the history folder missing (as when /var's inodes are exhausted): alice's login is
            held first, the records come behind it.
The records (--records):
  runs      program runs with an argument of --bytes bytes (default 7,000; any user can run
            such programs);
  logins    failed logins under a name of --bytes bytes (default 4,000, given as hex: about the
            longest an audit record holds), the largest event the history counts and the bus
            signals.
Prints, per case: the seconds until every record was in the protected log, syslog-ng's
resident memory before the records and its growth (at the end and at its peak), and the held
destination's syslog-ng counters (memory_usage, queued, dropped).
Needs root (mounts), syslog-ng, dbus-daemon and the CPython 3 build tree.
Usage: bench/held_branch_memory.py [bus|history ...] [--records runs|logins] [--count N] [--bytes B] [--runs R]
                                  [--config FILE]
  (after scripts/build; ZORVA_BUILD picks the tree; --config runs another configuration
  written as the example is, to compare)"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import example_config  # noqa: E402
from events_log_mount import LOG, EventsLogMount  # noqa: E402
from harness import Daemon, SettingsMount  # noqa: E402
from history_mount import HistoryMount  # noqa: E402
from private_bus import PrivateBus, dst_counter, until_a_send_is_held  # noqa: E402

TREE = os.path.join(ROOT, 'examples', 'event-settings')
LOGIN = ("type=USER_AUTH msg=audit(1733990401.112:%d): pid=2101 uid=0 auid=4294967295 ses=4294967295 "
         "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
         "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=success'")
PROGRAM_RUN = 'type=EXECVE msg=audit(1733990402.000:%d): argc=2 a0="cat" a1="%s"'
# A failed login under a name given as hex, as libaudit writes a name holding a blank.
FAILED_LOGIN = ("type=USER_AUTH msg=audit(1733990403.000:%d): pid=2102 uid=1000 auid=1000 ses=3 "
                "subj=unconfined msg='op=PAM:authentication grantors=? acct=%s exe=\"/usr/bin/su\" "
                "hostname=? addr=? terminal=/dev/pts/0 res=failed'")


def inside(pid, argv):
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=60)


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        fields = dict(line.split(':', 1) for line in f)
    return int(fields['VmRSS'].split()[0]), int(fields['VmHWM'].split()[0])


def one_run(case, records, count, size, config_text):
    bus = PrivateBus()
    history = HistoryMount(events=False)
    try:
        bus.start()
        with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='2g') as events:
            env = {'PATH': events.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
            d = Daemon(config_text, env=env, wrap=settings.wrap() + events.wrap() + history.wrap(), flags=['-e'])
            d.start()
            fed = [0]

            def feed(lines):
                d.proc.stdin.write(''.join(line + '\n' for line in lines).encode())
                d.proc.stdin.flush()
                fed[0] += len(lines)

            def login(n=1):
                feed([LOGIN % (fed[0] + 1 + i) for i in range(n)])

            def protected():
                done = inside(d.proc.pid, ['wc', '-l', LOG])
                return int(done.stdout.split()[0]) if done.returncode == 0 else 0
            try:
                if not d.wait_for(lambda: os.path.exists(d.path('ctl'))):
                    raise SystemExit(d.output())
                login()
                d.wait_for(lambda: dst_counter(d.ctl('stats').stdout, 'd_history#0', 'written') == 1 and
                           dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'written') == 1)
                held = 'd_bus#0' if case == 'bus' else 'd_history#0'
                if case == 'bus':
                    bus.kill()
                    until_a_send_is_held(d, login)
                else:
                    os.rename(history.history_dir, history.history_dir + '.away')
                    login()  # alice's login, held
                    d.wait_for(lambda: 'No such file or directory' in d.output())
                time.sleep(1)
                with open('/proc/%d/comm' % d.proc.pid) as f:
                    assert f.read().strip() == 'syslog-ng'
                before, _ = rss_kib(d.proc.pid)
                if records == 'logins':
                    name = ('ev' + 'e ' * (size // 2))[:size]
                    lines = [FAILED_LOGIN % (fed[0] + 1 + i, name.encode().hex().upper()) for i in range(count)]
                else:
                    arg = ('x' * size)
                    lines = [PROGRAM_RUN % (fed[0] + 1 + i, arg) for i in range(count)]
                expected = fed[0] + count
                started = time.time()
                writer = threading.Thread(target=lambda: [feed(lines[i:i + 500]) for i in range(0, count, 500)])
                writer.start()
                d.wait_for(lambda: (dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'written') or 0) >= expected,
                           timeout=600)
                seconds = time.time() - started
                writer.join()
                # The held queue settles: whatever it takes or drops is in before the reading.
                time.sleep(2)
                after, peak = rss_kib(d.proc.pid)
                stats = d.ctl('stats').stdout
                counters = {c: dst_counter(stats, held, c) for c in ('memory_usage', 'queued', 'dropped')}
                return {'case': case, 'protected_seconds': seconds, 'in_protected': protected() - (expected - count),
                        'rss_before_mib': before / 1024.0, 'growth_mib': (after - before) / 1024.0,
                        'peak_growth_mib': (peak - before) / 1024.0, 'held': held, 'counters': counters}
            finally:
                d.stop()
                d.cleanup()
    finally:
        history.__exit__(None, None, None)
        bus.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('cases', nargs='*', default=['bus', 'history'])
    parser.add_argument('--runs', type=int, default=1)
    parser.add_argument('--count', type=int, default=20000)
    parser.add_argument('--records', choices=('runs', 'logins'), default='runs')
    parser.add_argument('--bytes', type=int)
    parser.add_argument('--config')
    args = parser.parse_args()
    if args.config:
        with open(args.config) as f:
            config_text = example_config.runnable(f.read(), ('protected', 'history', 'bus'))
    else:
        config_text = example_config.load(enabled=('protected', 'history', 'bus'))
    for case in args.cases:
        size = args.bytes or (7000 if args.records == 'runs' else 4000)
        for _ in range(args.runs):
            r = one_run(case, args.records, args.count, size, config_text)
            c = r['counters']
            print('%-8s %d %s of %d bytes: protected log %d in %.1f s; RSS %.0f MiB before, +%.0f MiB after, +%.0f MiB at '
                  'peak; %s memory_usage %s, queued %s, dropped %s'
                  % (case, args.count, args.records, size, r['in_protected'], r['protected_seconds'], r['rss_before_mib'], r['growth_mib'],
                     r['peak_growth_mib'], r['held'], c['memory_usage'], c['queued'], c['dropped']), flush=True)


if __name__ == '__main__':
    main()
