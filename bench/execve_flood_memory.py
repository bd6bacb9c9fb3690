#!/usr/bin/env python3
"""What syslog-ng keeps in memory, and how long it takes, under a user's flood of program runs.

Both floods are made of the real run of 15 arguments of 131,071 bytes (serial 9 of
testbed/audit-enriched-longargs2.log.gz: Debian 12's kernel wrote its arguments as hexadecimal
parts, its SYSCALL, 525 EXECVE, CWD, 2 PATH and PROCTITLE records are 3.96 MB), each copy under
its own serial, and go through the shipped example (protected log enabled) in the real daemon.

--flood workers (the default): a user's (uid and auid 1001, the enriched names as auditd writes
  them on this host) --workers concurrent workers each re-running the program, their runs
  interleaved record by record as the kernel interleaves concurrent runs, each worker starting
  its first run a --workers'th of a run's records after the one before (so that the runs in
  flight are at every stage), --size MB of records in all (default 1500, as 150 workers gave
  1.59 GB of records in 10 s); once 40 % of them is fed root (uid and auid 0) starts
  --root-runs (4) runs of its own, interleaved among them, with R in place of Z (as many
  bytes: 52 for 5A in hexadecimal). Reports, besides memory and time, how many of root's runs
  and of the user's came out whole in the events file and in the protected log.
--flood unfinished: the first --records EXECVE records (default 500 of its 525: the rest never
  comes, as when the kernel drops them) of --runs copies (default 100). Every run is held until
  the bound on what the runs held take gives up the oldest, and then reported [incomplete].

Each flood is followed by as many records of no event of their own as there were runs, with a
stamp 200 s later: they carry out the runs that were given up (each such record carries one).
Each flood runs in two configurations: "ours", the example as shipped, and "own", the example
without its two python() parsers (syslog-ng's own audit and key-value parsers only; the
destinations stay). For each run it prints syslog-ng's resident memory before the flood, at its
peak (VmHWM) and 20 s after the flood was through, and the seconds from the first record fed
until syslog-ng had read every record and its destinations' queues were empty.
--floods N sends N floods in a row through one daemon (default 1), each 1,000 s after the one
before (stamps and serials of its own), and prints the resident memory before, at each flood's
peak, and 20 s and 120 s after each flood was through; the events are counted over all floods.
--baseline BUILD_DIR pairs a second build tree (e.g. main's, built in a worktree) with the one
under test (ZORVA_BUILD, by default build/): per round the trees run in turn, A B A B, each
round starting with the next tree; --rounds (default 2) rounds.
Needs root (mounts), syslog-ng and the CPython 3 build trees; tmpfs for the protected log (0.6
times --size MB a flood) and as much disk in /tmp for the events file.
Usage: bench/execve_flood_memory.py [--flood workers|unfinished] [--size MB] [--workers N]
         [--root-runs N] [--runs N] [--records K] [--configs ours,own] [--rounds R]
         [--floods N] [--baseline BUILD_DIR]
  Quick: bench/execve_flood_memory.py --size 200 --workers 50 [--baseline BUILD_DIR]"""
import argparse
import json
import os
import pwd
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
SECONDS = 1797226013
LATER = 'type=PROCTITLE msg=audit(%d.306:%d): proctitle=6C73'
USER, ROOT_UID = 1001, 0
ROOT_AT = 0.4  # root's runs start once this share of the user's flood is fed
# The events name no user: root's runs are told apart by their arguments, R where the user's
# have Z (as many bytes: 52 for 5A in hexadecimal).
FILL = {USER: 'Z', ROOT_UID: 'R'}


def command_line(uid):
    """The run's arguments after the program: its command line when it comes out whole."""
    return ' '.join([FILL[uid] * 131071] * 15)


def inside(pid, argv):
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=300)


def status_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        fields = dict(line.split(':', 1) for line in f)
    return int(fields['VmRSS'].split()[0]), int(fields['VmHWM'].split()[0])


def auditd_name(uid):
    """The name auditd's enriched format writes for an id on this host."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return 'unknown(%d)' % uid


def the_run(shift=0):
    """The run, its stamp `shift` seconds later."""
    return [l.replace('msg=audit(%d.' % SECONDS, 'msg=audit(%d.' % (SECONDS + shift))
            for l in settings_tree.enriched_longargs2_lines() if STAMP.search(l).group(2) == '9']


def as_user(run, uid):
    """The run as uid's, login uid included, with auditd's names for it and its arguments."""
    name = auditd_name(uid)
    fill = '%02X' % ord(FILL[uid])
    out = []
    for line in run:
        if line.startswith(('type=EXECVE ', 'type=PROCTITLE ')):
            line = line.replace('5A', fill)
        elif line.startswith('type=SYSCALL '):
            own, enriched = line.split('\x1d')
            own = re.sub(r' (auid|uid|gid|euid|suid|fsuid|egid|sgid|fsgid)=\d+', lambda m: ' %s=%d' % (m.group(1), uid), own)
            own = re.sub(r' ses=\d+', ' ses=%d' % (1 if uid == 0 else 2), own)
            enriched = re.sub(r'([A-Z]+)="[^"]*"', lambda m: '%s="%s"' % (m.group(1), name), enriched)
            line = own + '\x1d' + enriched
        out.append(line)
    return out


class Template(object):
    """A run's records as bytes around their serial, so that a copy costs a join."""

    def __init__(self, lines):
        self.parts = []
        for line in lines:
            m = STAMP.search(line)
            self.parts.append((line[:m.end(1)].encode(), (line[m.start(3):] + '\n').encode('utf-8', 'surrogateescape')))
        self.size = sum(len(a) + len(b) + 1 for a, b in self.parts)

    def record(self, i, serial):
        head, tail = self.parts[i]
        return head + str(serial).encode() + tail


class WorkersFlood(object):
    def __init__(self, args, number=0):
        self.shift = 1000 * number
        self.serials = 1000000 * number
        run = the_run(self.shift)
        self.user = Template(as_user(run, USER))
        self.root = Template(as_user(run, ROOT_UID))
        self.runs = max(1, int(args.size * 1e6 / self.user.size))
        self.workers = min(args.workers, self.runs)
        self.root_serials = [self.serials + 900000 + k for k in range(args.root_runs)]
        self.lines = 0

    def describe(self):
        return ('%d runs of uid %d (%.0f MB of records) by %d workers, root\'s %d among them'
                % (self.runs, USER, self.runs * self.user.size / 1e6, self.workers, len(self.root_serials)))

    def chunks(self):
        n = len(self.user.parts)
        # Each active run: [template, serial, next record]. Worker w's first run begins w * n /
        # workers records in, so that the runs in flight are at every stage, as with workers
        # that re-run at once.
        active, started, fed, root_started = [], 0, 0, False
        starts = [w * n // self.workers for w in range(self.workers)]
        step = 0
        while active or started < self.runs:
            while started < self.runs and starts and starts[0] <= step:
                starts.pop(0)
                active.append([self.user, self.serials + 100000 + started, 0])
                started += 1
            if not root_started and fed >= ROOT_AT * self.runs * self.user.size:
                active.extend([self.root, s, 0] for s in self.root_serials)
                root_started = True
            out = []
            for r in active:
                out.append(r[0].record(r[2], r[1]))
                r[2] += 1
            done = [r for r in active if r[2] == n]
            active = [r for r in active if r[2] < n]
            # a worker whose run ended starts its next one
            for r in done:
                if r[0] is self.user and started < self.runs:
                    active.append([self.user, self.serials + 100000 + started, 0])
                    started += 1
            step += 1
            self.lines += len(out)
            chunk = b''.join(out)
            fed += len(chunk)
            yield chunk

    def check(self, events, protected, floods=1):
        out = []
        for name, lines in (('events file', events), ('protected log', protected)):
            runs = [e['MSG']['zorva-audit'].get('command_line', '') for e in lines
                    if e.get('MSG', {}).get('zorva-audit', {}).get('message_id') == 'PROGRAM_RUN']
            out.append('%s: %d PROGRAM_RUN events, root\'s runs whole %d of %d, the user\'s %d of %d, [incomplete] %d'
                       % (name, len(runs), runs.count(command_line(ROOT_UID)), floods * len(self.root_serials),
                          runs.count(command_line(USER)), floods * self.runs, sum('[incomplete]' in r for r in runs)))
        return '; '.join(out)


class UnfinishedFlood(object):
    def __init__(self, args, number=0):
        self.shift = 1000 * number
        self.serials = 1000000 * number
        execve = [l for l in the_run(self.shift) if l.startswith('type=EXECVE ')][:args.records]
        self.template = Template(execve)
        self.runs = args.runs
        self.lines = 0

    def describe(self):
        return '%d unfinished runs of %d records (%.0f MB of records)' % (
            self.runs, len(self.template.parts), self.runs * self.template.size / 1e6)

    def chunks(self):
        for i in range(self.runs):
            chunk = [self.template.record(k, self.serials + 10000 + i) for k in range(len(self.template.parts))]
            self.lines += len(chunk)
            yield b''.join(chunk)

    def check(self, events, protected, floods=1):
        runs = [e['MSG']['zorva-audit'] for e in protected
                if e.get('MSG', {}).get('zorva-audit', {}).get('message_id') == 'PROGRAM_RUN']
        return 'protected log: %d runs reported, %d of them [incomplete]' % (
            len(runs), sum('[incomplete]' in r.get('command_line', '') for r in runs))


def configuration(name):
    config = example_config.load(enabled=('protected',))
    if name == 'own':
        config, n = re.subn(r' parser\(p_(audit|context)\);', '', config)
        assert n == 2, n
    return config


def stats(d):
    """The stdin source's processed count, and whether every destination's queue is empty."""
    read, empty = 0, True
    for line in d.ctl('stats').stdout.splitlines():
        f = line.split(';')
        if len(f) == 6 and f[0] == 'src.stdin' and f[4] == 'processed':
            read = int(f[5])
        elif len(f) == 6 and f[0].startswith('dst.') and f[4] == 'queued' and f[5] != '0':
            empty = False
    return read, empty


def one_run(build, config_name, floods, size_mb):
    env_tree = os.path.join(os.path.abspath(build), 'python3')
    with SettingsMount(TREE) as settings, EventsLogMount(tmpfs_size='%dm' % (64 + 0.6 * size_mb * len(floods))) as mount:
        d = Daemon(configuration(config_name), env={'PATH': mount.env()['PATH'], 'PYTHONPATH': env_tree},
                   wrap=settings.wrap() + mount.wrap())
        d.start()
        try:
            if not d.wait_for(lambda: os.path.exists(d.path('ctl')) and os.path.exists(d.path('pid'))):
                raise SystemExit(d.output())
            time.sleep(1)
            with open(d.path('pid')) as f:
                pid = int(f.read())
            before, _ = status_kib(pid)
            fed, seconds, memory = 0, [], []
            for flood in floods:
                started = time.time()
                for chunk in flood.chunks():
                    d.proc.stdin.write(chunk)
                later = [LATER % (SECONDS + flood.shift + 200, flood.serials + 90000 + i) for i in range(flood.runs + 10)]
                d.proc.stdin.write(''.join(l + '\n' for l in later).encode())
                d.proc.stdin.flush()
                fed += flood.lines + len(later)

                def through():
                    read, empty = stats(d)
                    return read >= fed and empty
                deadline = started + 4 * 3600
                # twice in a row: a record counted read may not be queued yet
                while not (through() and (time.sleep(0.5) or through())):
                    if d.proc.poll() is not None or time.time() > deadline:
                        raise SystemExit(d.output()[-3000:])
                    time.sleep(0.2)
                seconds.append(time.time() - started)
                time.sleep(20)
                after, peak = status_kib(pid)
                if len(floods) > 1:
                    time.sleep(100)
                    memory.append((peak, after, status_kib(pid)[0]))
                else:
                    memory.append((peak, after, None))
            done = inside(pid, ['cat', LOG])
            protected = [json.loads(l) for l in done.stdout.decode('utf-8').splitlines()] if done.returncode == 0 else []
            events = [json.loads(l) for l in d.lines('events.jsonl')]
            outcome = floods[-1].check(events, protected, len(floods)) if config_name == 'ours' else 'no events'
            return seconds, before, memory, outcome
        finally:
            d.stop()
            d.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--flood', choices=('workers', 'unfinished'), default='workers')
    parser.add_argument('--size', type=float, default=1500, help='MB of the workers flood')
    parser.add_argument('--workers', type=int, default=150)
    parser.add_argument('--root-runs', type=int, default=4)
    parser.add_argument('--runs', type=int, default=100, help='runs of the unfinished flood')
    parser.add_argument('--records', type=int, default=500, help='EXECVE records of each unfinished run')
    parser.add_argument('--configs', default='ours,own')
    parser.add_argument('--rounds', type=int, default=2)
    parser.add_argument('--floods', type=int, default=1)
    parser.add_argument('--baseline', help='a second build tree, run in turn with ZORVA_BUILD')
    args = parser.parse_args()
    trees = [('test', os.environ['ZORVA_BUILD'])] + ([('baseline', args.baseline)] if args.baseline else [])
    flood_class = {'workers': WorkersFlood, 'unfinished': UnfinishedFlood}[args.flood]
    print(flood_class(args).describe(), flush=True)
    size_mb = args.size if args.flood == 'workers' else args.runs * 4.0
    for r in range(args.rounds):
        for label, build in trees[r % len(trees):] + trees[:r % len(trees)]:
            for config_name in args.configs.split(','):
                floods = [flood_class(args, k) for k in range(args.floods)]
                seconds, before, memory, outcome = one_run(build, config_name, floods, size_mb)
                figures = []
                for k, (s, (peak, after, later)) in enumerate(zip(seconds, memory)):
                    figures.append('flood %d: %.1f s, +%.0f MiB at peak, +%.0f MiB 20 s after%s' % (
                        k + 1, s, (peak - before) / 1024.0, (after - before) / 1024.0,
                        '' if later is None else ', +%.0f MiB 120 s after' % ((later - before) / 1024.0)))
                print('round %d, %s tree (%s), %s parsers: syslog-ng RSS %.0f MiB before; %s; %s' % (
                    r + 1, label, build, config_name, before / 1024.0, '; '.join(figures), outcome), flush=True)


if __name__ == '__main__':
    main()
