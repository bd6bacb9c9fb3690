#!/usr/bin/env python3
"""What syslog-ng says of the program runs it gave up at a bound, and what comes out of them,
when it is killed in the middle of a user's flood of runs, or when no record follows a flood.

The flood is made of the real run of 15 arguments of 131,071 bytes (serial 9 of
testbed/audit-enriched-longargs2.log.gz: its SYSCALL, 525 EXECVE records of hexadecimal parts,
CWD, 2 PATH and PROCTITLE records, 3.96 MB): --runs copies (default 128, 507 MB of records,
about four times what one user's runs may hold), each with its own serial and program
(/bin/u000, ...: argument 0, the PATH record and the process title renamed, so that an event
made of a run's later records alone names it too), of one user (uid and auid 1001), all begun
at once and interleaved record by record as the kernel interleaves concurrent runs. Beside it
another user (1002) runs --other-runs (default 10) programs (/bin/o000, ...), in turn the same
run and the real run of serial 7 (three arguments, one of 128 KiB), begun one after the other
over the first half of the flood. The records are appended at once to the audit log watched by
the shipped example (protected log enabled, on an ext4 image that outlives each start of the
daemon), in the real daemon.

Kill trials (--trials, default 10, or --moments): per trial syslog-ng is killed with SIGKILL at
one moment of the flood, started again and left to finish (every program out in both outputs,
or the outputs still for 20 s; the audit log acknowledged to its end; then the 10 s after which
a line held back is due). A moment is a number of the flood's runs whose event the protected log
holds (e.g. 30), or seconds after the records were appended (e.g. 12s); by default --trials
moments spread evenly over the flood's runs (12, 23, ... 116 of 128: about three quarters are
given up while the flood is read, the rest stay whole and come out together at its end); if a
moment never comes, the kill comes once the flood's events are all out. Per trial one row: the
moment, and where the flood stood when the kill came; the runs (distinct programs) whose event
is not whole (ends " [incomplete]") in the protected log and in the events file; the runs said
given up: the sum of the counts of the daemon's "given up at" lines (a line's leading number
plus its "; N more given up at a bound since the last such line") of both processes, and of
them those said at the final stop; the other user's runs whole in each output; the programs with
two or more distinct events in an output (named below the table, with what each event is);
whether each output holds every program.

Silence trial (--silence, the default; --no-silence leaves it out): the same flood, appended at
once and read as fast as syslog-ng reads it, then no record at all. It prints when each "given
up at" line came (as it appeared in the daemon's output, looked at every 0.1 s) after the
records were appended and before (-) or after (+) the last event written (either output last
grew), and whether the counts said equal the runs [incomplete] 30 s after the last event.

--baseline BUILD_DIR runs the same trials on a second build tree (CPython 3 modules) after the
tree under test (ZORVA_BUILD, by default build/). --verbose prints each trial's steps and the
"given up at" lines of each process on stderr. A trial takes about 40 s (the flood is read in
about 15 s).
Needs root (mounts), syslog-ng, persist-tool and the CPython 3 build tree; about three times the
flood's size of disk in /tmp a trial (audit log, events file, protected log image). Run it
without PYTHONUNBUFFERED (the harness takes it from the daemon too), one at a time.
Usage: bench/execve_flood_kills.py [--trials N | --moments 10,20,12s,...] [--runs N]
         [--other-runs N] [--no-silence] [--verbose] [--baseline BUILD_DIR]
  Quick: bench/execve_flood_kills.py --moments 20,50,80 --no-silence [--baseline BUILD_DIR]"""
import argparse
import os
import pwd
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import example_config  # noqa: E402
from events_log_mount import LOG, EventsLogMount  # noqa: E402
from harness import Daemon, SettingsMount  # noqa: E402
from test_derived_faults import TREE  # noqa: E402
from test_execve_faults import (LONGARGS2, EXPECTED, acknowledged_to_the_end, as_user, copy_of, encoded,  # noqa: E402
                                parsed, start)
from test_execve_runs import program_runs  # noqa: E402

USER, OTHER = 1001, 1002
AUDIT = 'var/log/audit/audit.log'
GIVEN_UP = 'given up at'
LEADING = re.compile(r'ValueError\(["\'](\d+) ')
MORE = re.compile(r'; (\d+) more given up at a bound since the last such line')
PROGRAM = re.compile(rb'"program": ?"(/bin/[uo]\d{3})"')
# The daemon's interval for lines that say runs were given up: a line held back is said after it.
SAID_EVERY = 10
SILENCE_AFTER = 30


def auditd_name(uid):
    """The name auditd's enriched format writes for an id on this host."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return 'unknown(%d)' % uid


def named_copy(serial, program, new_serial, uid):
    """A copy of the real run under its own serial and user, `program` (9 bytes) in all its
    records: an event made of its later records alone names it too."""
    title_from, title_to = '/bin/true'.encode().hex().upper(), program.encode().hex().upper()
    out = []
    for line in copy_of(LONGARGS2, serial, program, new_serial):
        if line.startswith('type=PATH ') and ' item=0 ' in line:
            line = line.replace(' name="/bin/true"', ' name="%s"' % program, 1)
        elif line.startswith('type=PROCTITLE '):
            line = line.replace('proctitle=' + title_from, 'proctitle=' + title_to, 1)
        out.append(line)
    return as_user(out, uid, auditd_name(uid))


class Flood(object):
    def __init__(self, runs, others):
        self.expected = {}
        lines = []  # (the round of its first record, its records) of each run
        for i in range(runs):
            program = '/bin/u%03d' % i
            lines.append((0, named_copy(9, program, 10000 + i, USER)))
            self.expected[program] = EXPECTED[(LONGARGS2, 9)]
        length = len(lines[0][1]) if lines else 530
        self.others = []
        for k in range(others):
            program, serial = '/bin/o%03d' % k, (9, 7)[k % 2]
            # begun in turn over the first half of the flood: held while the flood's runs are given up
            lines.append((k * length // (2 * max(others, 1)), named_copy(serial, program, 20000 + k, OTHER)))
            self.expected[program] = EXPECTED[(LONGARGS2, serial)]
            self.others.append(program)
        self.flood = [p for p in self.expected if p.startswith('/bin/u')]
        out, step = [], 0
        while any(step - s < len(r) for s, r in lines):
            out.extend(r[step - s] for s, r in lines if 0 <= step - s < len(r))
            step += 1
        self.data = encoded(out)

    def describe(self):
        return ('%d runs of 2 MB of user %d at once and %d runs of user %d beside them, %.0f MiB of records'
                % (len(self.flood), USER, len(self.others), OTHER, len(self.data) / 2.0 ** 20))


class Growing(object):
    """A file that syslog-ng appends to, read from where the last look ended, by whole lines:
    the programs it names so far, and when it last grew."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.programs = set()
        self.grew = None

    def look(self, path=None):
        self.path = path or self.path
        try:
            with open(self.path, 'rb') as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return self.programs
        chunk = chunk[:chunk.rfind(b'\n') + 1]
        if chunk:
            self.offset += len(chunk)
            self.grew = time.time()
            self.programs.update(p.decode() for p in PROGRAM.findall(chunk))
        return self.programs


def said(output):
    """The "given up at" lines of an output, and the runs they say were given up."""
    lines = [l for l in output.splitlines() if GIVEN_UP in l]
    count = 0
    for line in lines:
        m = LEADING.search(line)
        count += (int(m.group(1)) if m else 0) + sum(int(n) for n in MORE.findall(line))
    return lines, count


INCOMPLETE = ('[incomplete]', 'lost before argument')


def message(line):
    m = re.search(r'ValueError\((["\'])(.*)\1\)\)$', line)
    return m.group(2) if m else line


def kind(line, expected):
    if line is None:
        return 'no command line'
    if line == expected:
        return 'whole'
    if '[lost before argument' in line:
        return 'lost before argument'
    if line.endswith(' [incomplete]'):
        return '[incomplete]'
    return 'other command line'


def outcome(events, flood):
    """Per program, its distinct events (command lines) in an output."""
    out = {}
    for e in program_runs(events):
        fields = e['MSG']['zorva-audit']
        line = fields.get('command_line')
        out.setdefault(fields.get('program'), {})[line] = kind(line, flood.expected.get(fields.get('program')))
    return out


class Trial(object):
    """One daemon (started again after a kill) on its own folder, audit log and protected log."""

    def __init__(self, build, flood):
        self.flood = flood
        self.build = build
        self.config = example_config.load(enabled=('protected',), inputs='files')

    def __enter__(self):
        self.settings = SettingsMount(TREE).__enter__()
        # an image, not a tmpfs: the protected log outlives the kill; sparse, so sized freely
        self.mount = EventsLogMount(image_size=max(256 << 20, 3 * len(self.flood.data))).__enter__()
        self.d = Daemon(self.config, env={'PATH': self.mount.env()['PATH'],
                                          'PYTHONPATH': os.path.join(os.path.abspath(self.build), 'python3')},
                        wrap=self.settings.wrap() + self.mount.wrap())
        example_config.make_input_files(self.config, self.d.dir)
        self.audit = self.d.path(AUDIT)
        self.outputs = []
        self.events = Growing(self.d.path('events.jsonl'))
        self.protected = Growing(None)
        return self

    def __exit__(self, *exc):
        try:
            if self.d.proc and self.d.proc.poll() is None:
                self.d.stop()
            self.d.cleanup()
        finally:
            self.mount.__exit__(*exc)
            self.settings.__exit__(*exc)

    def start(self):
        start(self.d)
        with open(self.d.path('pid')) as f:
            self.pid = int(f.read())
        # syslog-ng's own view of its mount namespace: the protected log as it writes it
        self.log = '/proc/%d/root%s' % (self.pid, LOG)
        self.protected.look(self.log)

    def feed(self):
        open(self.d.path('events.jsonl'), 'a').close()
        self.fed = time.time()
        with open(self.audit, 'ab') as f:
            f.write(self.flood.data)

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        self.d.proc.wait(timeout=60)
        self.d.stop()
        self.outputs.append(self.d.output())

    def look(self):
        return self.protected.look(), self.events.look()

    def finish(self, step=lambda what: None):
        """Until every program is out in both outputs or they are still for 20 s, the audit log
        acknowledged to its end, and the interval for a held back line over; then the outputs
        as they stand, and the daemon's output before and after a stop."""
        wanted = set(self.flood.expected)
        deadline = time.time() + 600
        last = since = None
        while time.time() < deadline:
            protected, events = self.look()
            if wanted <= protected and wanted <= events:
                break
            now = (self.protected.offset, self.events.offset)
            if now != last:
                last, since = now, time.time()
            elif time.time() - since > 20:
                break
            time.sleep(0.5)
        step('outputs: %d / %d programs' % (len(wanted & self.protected.programs), len(wanted & self.events.programs)))
        step('acknowledged' if self.d.wait_for(lambda: acknowledged_to_the_end(self.d, self.audit), timeout=120)
             else 'not acknowledged to the end after 120 s')
        time.sleep(SAID_EVERY + 2)
        return self.stop()

    def stop(self):
        """Both outputs as they stand, and the daemon's output before and after a stop."""
        with open(self.log, 'rb') as f:
            protected = parsed(f.read())
        with open(self.d.path('events.jsonl'), 'rb') as f:
            events = parsed(f.read())
        running = self.d.output()
        self.d.stop()
        self.outputs.append(self.d.output())
        return protected, events, running


def wait_for_moment(trial, moment, timeout=300):
    """Until the moment comes (or the flood is through: then at once); where the flood stands."""
    flood = set(trial.flood.flood)
    deadline = time.time() + timeout
    while time.time() < deadline:
        protected, _ = trial.look()
        if moment.endswith('s'):
            if time.time() - trial.fed >= float(moment[:-1]):
                break
        elif len(protected & flood) >= int(moment):
            break
        if flood <= protected:
            break
        time.sleep(0.05)
    protected, events = trial.look()
    return '%d in the protected log, %d in the events file, %.1f s' % (
        len(protected & flood), len(events & flood), time.time() - trial.fed)


def summary(flood, protected, events, outputs, running):
    seen = {'protected log': outcome(protected, flood), 'events file': outcome(events, flood)}
    counts = [said(o)[1] for o in outputs]
    at_stop = said(outputs[-1])[1] - said(running)[1]
    row = {}
    row['incomplete'] = ' / '.join(
        str(sum(any(k in INCOMPLETE for k in ls.values()) for p, ls in s.items() if p in flood.expected))
        for s in seen.values())
    row['said'] = '%d (%s%s)' % (sum(counts), ' + '.join(str(c) for c in counts),
                                 ', %d at the stop' % at_stop if at_stop else '')
    row['others'] = ' / '.join('%d of %d' % (sum(list(s.get(p, {}).values()) == ['whole'] for p in flood.others),
                                             len(flood.others)) for s in seen.values())
    twice = {name: {p: ls for p, ls in s.items() if len(ls) > 1} for name, s in seen.items()}
    row['twice'] = ' / '.join(str(len(t)) for t in twice.values())
    # the same event written more than once in the protected log (the events file writes again
    # what syslog-ng reads again)
    lines = {}
    for e in program_runs(protected):
        fields = e['MSG']['zorva-audit']
        key = (fields.get('program'), fields.get('command_line'))
        lines[key] = lines.get(key, 0) + 1
    row['again'] = str(sum(n - 1 for n in lines.values()))
    row['every'] = ' / '.join('yes' if set(flood.expected) <= set(s) else 'no, %d missing' % len(set(flood.expected) - set(s))
                              for s in seen.values())
    strangers = sorted(str(p) for s in seen.values() for p in s if p not in flood.expected)
    notes = []
    for name, t in twice.items():
        for p, ls in sorted(t.items()):
            notes.append('%s %s: %s' % (name, p, ', '.join(sorted(ls.values()))))
    if strangers:
        notes.append('events of no program of the flood: %s' % ', '.join(strangers))
    return row, notes


COLUMNS = [('tree', 'tree'), ('moment', 'killed at'), ('stood', 'the flood\'s events out then'),
           ('incomplete', '[incomplete] (protected / file)'), ('said', 'said given up (1st + 2nd process)'),
           ('others', 'user %d whole (protected / file)' % OTHER), ('twice', 'two events (protected / file)'),
           ('again', 'an event written again in the protected log'),
           ('every', 'every program out (protected / file)')]


def note(verbose, began, what):
    if verbose:
        print('  [%6.1f s] %s' % (time.time() - began, what), file=sys.stderr, flush=True)


def kill_trial(label, build, flood, moment, verbose=False):
    began = time.time()
    with Trial(build, flood) as t:
        t.start()
        note(verbose, began, 'started')
        t.feed()
        note(verbose, began, 'fed')
        stood = wait_for_moment(t, moment)
        t.kill()
        note(verbose, began, 'killed: ' + stood)
        t.start()
        note(verbose, began, 'started again')
        protected, events, running = t.finish(lambda what: note(verbose, began, what))
        note(verbose, began, 'finished')
        for k, output in enumerate(t.outputs):
            for line in said(output)[0]:
                note(verbose, began, 'process %d: %s' % (k + 1, line))
        row, notes = summary(flood, protected, events, t.outputs, running)
        row.update(tree=label, moment=moment if moment.endswith('s') else '%s events' % moment, stood=stood)
        return row, notes


def silence_trial(label, build, flood):
    with Trial(build, flood) as t:
        t.start()
        t.feed()
        lines, last_event = [], None
        deadline = time.time() + 900
        # until SILENCE_AFTER s after the last event written, and at least that long after the feed
        while time.time() < deadline:
            t.look()
            grew = max([g for g in (t.protected.grew, t.events.grew) if g] or [t.fed])
            for line in said(t.d.output())[0][len(lines):]:
                lines.append((time.time(), line))
            if time.time() - grew >= SILENCE_AFTER and time.time() - t.fed >= SILENCE_AFTER:
                last_event = grew
                break
            time.sleep(0.1)
        protected, events, running = t.stop()
        row, notes = summary(flood, protected, events, t.outputs, running)
        out = ['silence trial, %s tree (%s): the last event written %.1f s after the records were appended'
               % (label, build, (last_event or time.time()) - t.fed)]
        for when, line in lines:
            out.append('  +%.1f s after the records, %+.1f s from the last event: %s' % (
                when - t.fed, when - (last_event or when), message(line)))
        counted = said(running)[1]
        incomplete = [int(n) for n in row['incomplete'].split(' / ')]
        out.append('  %d s after the last event: said %d, [incomplete] %d in the protected log, %d in the events '
                   'file: %s; said at the stop besides: %d' % (
                       SILENCE_AFTER, counted, incomplete[0], incomplete[1],
                       'equal' if [counted] * 2 == incomplete else 'not equal', said(t.outputs[-1])[1] - counted))
        out.append('  user %d whole (protected / file): %s; two events: %s; every program out: %s' % (
            OTHER, row['others'], row['twice'], row['every']))
        out += ['  ' + n for n in notes]
        return out


def default_moments(runs, trials):
    # spread over all the flood's events: those given up while it is read, then the runs that
    # stayed whole, which come out together at its end
    return [str(max(1, round(runs * (k + 1) / (trials + 1.0)))) for k in range(trials)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--trials', type=int, default=10, help='kill trials, their moments spread over the flood')
    parser.add_argument('--moments', help='comma separated: N (flood events in the protected log) or Ns (seconds)')
    parser.add_argument('--runs', type=int, default=128, help="the user's concurrent runs of 2 MB")
    parser.add_argument('--other-runs', type=int, default=10)
    parser.add_argument('--silence', action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument('--verbose', action='store_true', help='each trial\'s steps and "given up" lines on stderr')
    parser.add_argument('--baseline', help='a second build tree, its trials after those of ZORVA_BUILD')
    args = parser.parse_args()
    moments = args.moments.split(',') if args.moments else default_moments(args.runs, args.trials)
    for m in moments:
        if not re.match(r'^\d+(\.\d+)?s$|^\d+$', m):
            parser.error('a moment is N or Ns: %r' % m)
    trees = [('test', os.environ['ZORVA_BUILD'])] + ([('baseline', args.baseline)] if args.baseline else [])
    flood = Flood(args.runs, args.other_runs)
    print(flood.describe(), flush=True)
    began = time.time()
    rows, notes, silences = [], [], []
    for label, build in trees:
        for moment in moments:
            row, row_notes = kill_trial(label, build, flood, moment, args.verbose)
            rows.append(row)
            notes += ['%s tree, killed at %s: %s' % (label, row['moment'], n) for n in row_notes]
            print('| ' + ' | '.join(row[k] for k, _ in COLUMNS) + ' |', flush=True)
        if args.silence:
            silences.append(silence_trial(label, build, flood))
            print('\n'.join(silences[-1]), flush=True)
    print()
    print(flood.describe())
    print(' '.join('%s: %s' % t for t in trees))
    print('| ' + ' | '.join(h for _, h in COLUMNS) + ' |')
    print('|' + '---|' * len(COLUMNS))
    for row in rows:
        print('| ' + ' | '.join(row[k] for k, _ in COLUMNS) + ' |')
    for n in notes:
        print(n)
    for s in silences:
        print('\n'.join(s))
    print('%.0f s in all' % (time.time() - began))


if __name__ == '__main__':
    main()
