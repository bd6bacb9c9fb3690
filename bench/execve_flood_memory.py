#!/usr/bin/env python3
"""What syslog-ng keeps in memory under a user's flood of program runs that never complete.

Runs the shipped example (protected log enabled) in the real daemon and feeds it the first
--records EXECVE records (default 500 of its 525: the rest never comes, as when the kernel
drops them) of --runs copies (default 100) of a real run of 15 arguments of 131,071 bytes
(Debian 12's kernel wrote them as hexadecimal parts: 3.9 MB of records per run), each copy
under its own serial. Every run is held until the bound on what the runs held take (160 MiB
of records) gives up the oldest; then a record of the same node 200 seconds later gives up
the rest, and records of no event of their own carry them out.
Prints syslog-ng's resident memory before the flood, its growth at the end and at its peak,
the seconds the flood took, and the runs reported (all marked [incomplete]).
Needs root (mounts), syslog-ng and the CPython 3 build tree.
Usage: bench/execve_flood_memory.py [--runs N] [--records K]
  (after scripts/build; ZORVA_BUILD picks the tree: run it once per tree to compare)"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import example_config  # noqa: E402
import settings_tree  # noqa: E402
from events_log_mount import LOG, EventsLogMount  # noqa: E402
from harness import Daemon, SettingsMount  # noqa: E402

TREE = os.path.join(ROOT, 'examples', 'event-settings')
STAMP = re.compile(r'(msg=audit\(\d+\.\d+:)(\d+)(\))')
LATER = 'type=PROCTITLE msg=audit(1797226213.306:%d): proctitle=6C73'


def inside(pid, argv):
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=120)


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        fields = dict(line.split(':', 1) for line in f)
    return int(fields['VmRSS'].split()[0]), int(fields['VmHWM'].split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--runs', type=int, default=100)
    parser.add_argument('--records', type=int, default=500)
    args = parser.parse_args()
    run = [l for l in settings_tree.enriched_longargs2_lines()
           if STAMP.search(l).group(2) == '9' and 'type=EXECVE' in l][:args.records]
    config = example_config.load(enabled=('protected',))
    with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='1g') as mount:
        d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
        d.start()
        try:
            if not d.wait_for(lambda: os.path.exists(d.path('ctl'))):
                raise SystemExit(d.output())
            time.sleep(1)
            with open(d.path('pid')) as f:
                pid = int(f.read())
            before, _ = rss_kib(pid)
            started = time.time()
            fed = 0
            for i in range(args.runs):
                copy = [STAMP.sub(lambda m: m.group(1) + str(10000 + i) + m.group(3), l, count=1) for l in run]
                d.proc.stdin.write(''.join(l + '\n' for l in copy).encode('utf-8', 'surrogateescape'))
                fed += len(copy)
            later = [LATER % (90000 + i) for i in range(args.runs + 10)]
            d.proc.stdin.write(''.join(l + '\n' for l in later).encode())
            d.proc.stdin.flush()

            def reported():
                done = inside(d.proc.pid, ['cat', LOG])
                return [json.loads(l) for l in done.stdout.decode('utf-8').splitlines()] if done.returncode == 0 else []
            d.wait_for(lambda: len(reported()) >= args.runs, timeout=1800)
            seconds = time.time() - started
            time.sleep(2)
            after, peak = rss_kib(pid)
            runs = [e for e in reported() if e['MSG']['zorva-audit'].get('message_id') == 'PROGRAM_RUN']
            incomplete = sum('[incomplete]' in e['MSG']['zorva-audit'].get('command_line', '') for e in runs)
            print('%d unfinished runs of %d records (%.0f MB of records): %.1f s; syslog-ng RSS %.0f MiB before, '
                  '+%.0f MiB after, +%.0f MiB at peak; %d runs reported, %d of them [incomplete]'
                  % (args.runs, len(run), sum(len(l) + 1 for l in run) * args.runs / 1e6, seconds, before / 1024.0,
                     (after - before) / 1024.0, (peak - before) / 1024.0, len(runs), incomplete), flush=True)
        finally:
            d.stop()
            d.cleanup()


if __name__ == '__main__':
    main()
