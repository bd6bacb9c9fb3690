"""The example configuration with its protected events log, login history and bus signal
enabled, in the real daemon: a fault of a derived output (the history folder missing, the
history's file system out of inodes, the bus gone) holds up no event of the protected log or
the events file. The history and the bus signal keep what they could not write while the
fault lasts, each queue holding only what its destination reads, and write it once the fault
is gone. A fault of the protected log itself holds its events under the flow control of its
path: none dropped, each written once it is gone."""
import json
import os
import subprocess
import tempfile
import time
import unittest

import example_config
from harness import Daemon, SettingsMount

from events_log_mount import LOG, LOG_DIR, EventsLogMount
from history_mount import HistoryMount
from private_bus import PrivateBus, dst_counter, until_a_send_is_held

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples', 'event-settings')
HISTORY_DIR = '/var/log/zorva'
AWAY = '/tavrel/away'
EVENTS = 300
LOGIN = ("type=USER_AUTH msg=audit(1733990401.112:%d): pid=2101 uid=0 auid=4294967295 ses=4294967295 "
         "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
         "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=success'")
# A program run with a long argument, as any user can cause: an audit event the bus signals and
# the history does not count.
RUNS = 100
RUN = 'type=EXECVE msg=audit(1733990402.000:%d): argc=2 a0="cat" a1="' + 'x' * 7000 + '"'
# What syslog-ng counts for one held message (memory_usage) that holds a few short values: a
# run's record alone is 7 KB, and a message carrying it several times that.
HELD_MESSAGE_BYTES = 1024
# Fills the inodes of the file system at $1: empty files until the file system refuses one.
FILL_INODES = 'i=0; while touch "$1/filler.$i" 2>/dev/null; do i=$((i+1)); done; [ "$i" -gt 0 ]'


def bus_stats(stats):
    """The bus signal destination's counters in the output of syslog-ng-ctl stats."""
    counters = {}
    for line in stats.splitlines():
        fields = line.split(';')
        if len(fields) == 6 and fields[0] == 'dst.python' and fields[2] == 'python,zorva_bus':
            counters[fields[4]] = int(fields[5])
    return counters


def dropped(stats):
    """The destinations that syslog-ng counted a dropped message for, with their counts."""
    counts = {}
    for line in stats.splitlines():
        fields = line.split(';')
        if len(fields) == 6 and fields[0].startswith('dst.') and fields[4] == 'dropped' and fields[5] != '0':
            counts[fields[1]] = int(fields[5])
    return counts


def inside(pid, argv):
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=60)


class DerivedFaultTest(unittest.TestCase):

    def run_fault(self, make_fault, clear_fault, bus_gone=False, hold=0, protected_fault=False):
        """300 logins of alice, and for a derived output's fault 100 program runs with a long
        argument, while the fault lasts, for at least `hold` seconds: the seconds until all of
        them are in the protected log and in the events file (None if they were not within a
        minute; with a fault of the protected log itself, counted once it was cleared), the
        records fed in all, the logins among them, the protected log's lines while the fault
        lasted, those in the protected log and in the events file, the protected log's event ids,
        alice's history once the fault was cleared, syslog-ng's statistics once every record had
        arrived and at the end, the daemon's output, and with the bus gone, what the bus signal's
        queue held while the bus refused the name, the signals received once it took it again and
        the signals counted written before the first was held."""
        config = example_config.load(enabled=('protected', 'history', 'bus'))
        bus = PrivateBus()
        self.addCleanup(bus.close)
        bus.start()
        history = HistoryMount(events=False)
        self.addCleanup(history.__exit__, None, None, None)
        with SettingsMount(TREE) as settings, EventsLogMount() as events:
            env = {'PATH': events.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
            d = Daemon(config, env=env, wrap=settings.wrap() + events.wrap() + history.wrap(), flags=['-e'])
            d.start()
            fed = [0]
            logins = [0]

            def feed(record, n):
                d.proc.stdin.write(''.join(record % (fed[0] + 1 + i) + '\n' for i in range(n)).encode())
                d.proc.stdin.flush()
                fed[0] += n

            def login(n=1):
                feed(LOGIN, n)
                logins[0] += n

            def history_count():
                # Read where the daemon writes it: a file system mounted over the folder hides the host's view.
                done = inside(d.proc.pid, ['cat', HISTORY_DIR + '/prevlogin-alice'])
                try:
                    return int(json.loads(done.stdout)['alice']['no-mandatory-label']['successed-entries'])
                except (ValueError, KeyError):
                    return None

            def protected(path=LOG):
                return inside(d.proc.pid, ['cat', path]).stdout.count(b'\n')

            def arrived():
                return protected() == fed[0] and len(d.lines('events.jsonl')) == fed[0]
            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('ctl'))), d.output())
                # One login first: every destination has started and the bus is connected. The
                # first program runs come during the fault, with value names the daemon has not
                # seen yet.
                login()
                self.assertTrue(d.wait_for(lambda: history_count() == 1 and
                                           dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'written') == 1),
                                d.output())
                sent_before = None
                if bus_gone:
                    bus.kill()
                    sent_before = until_a_send_is_held(d, login)
                make_fault(d.proc.pid, history)

                started = time.time()
                login(EVENTS)
                if not protected_fault:
                    # (held by the flow control, they would fill the pipe to the daemon)
                    feed(RUN, RUNS)
                during = None
                if protected_fault:
                    d.wait_for(lambda: False, timeout=hold)
                    during = protected(AWAY + '/events')
                    clear_fault(d.proc.pid, history)
                    started = time.time()
                seconds = time.time() - started if d.wait_for(arrived, timeout=60) else None
                arrival_stats = d.ctl('stats').stdout
                counts = (protected(), len(d.lines('events.jsonl')))
                ids = [json.loads(l)['MSG']['zorva-audit']['unique_id']
                       for l in inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()]
                if not protected_fault:
                    d.wait_for(lambda: False, timeout=max(0, started + hold - time.time()))
                    clear_fault(d.proc.pid, history)
                held, signals = (self.bring_bus_back(d, bus, fed[0] - sent_before) if bus_gone else (None, None))

                d.wait_for(lambda: history_count() == logins[0], timeout=90)
                count = history_count()
                stats = d.ctl('stats').stdout
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        return (seconds, fed[0], logins[0], during, counts, ids, count, arrival_stats, stats, output, held, signals,
                sent_before)

    def bring_bus_back(self, d, bus, expected):
        """The bus back, first without the name's policy (a listener subscribes meanwhile: no
        signal can pass it by), then with it read again. Returns the bus signal's statistics
        once the refusal was met, and the signals received once the queue is empty, at least
        `expected` of them."""
        bus.configure(shipped=False)
        bus.start()
        listener = bus.listen()
        refused = d.wait_for(lambda: 'does not let this process own the name' in d.output(), timeout=60)
        self.assertTrue(refused, d.output()[-3000:])
        held = bus_stats(d.ctl('stats').stdout)
        bus.configure()
        bus.reload()
        d.wait_for(lambda: len(listener.signals()) >= expected and bus_stats(d.ctl('stats').stdout)['queued'] == 0,
                   timeout=90)
        return held, listener.settle(0.5)

    def test_a_derived_fault_holds_up_neither_the_protected_log_nor_the_events_file(self):
        def remove_folder(pid, history):
            os.rename(history.history_dir, history.history_dir + '.away')

        def make_folder(pid, history):
            os.rename(history.history_dir + '.away', history.history_dir)

        image = tempfile.NamedTemporaryFile(prefix='zorva-history-inodes-')
        self.addCleanup(image.close)
        image.truncate(4 << 20)
        image.flush()
        subprocess.check_call(['mkfs.ext4', '-q', '-F', '-N', '64', image.name])

        def run_all(*commands):
            def run(pid, history):
                for argv in commands:
                    done = inside(pid, argv)
                    self.assertEqual(done.returncode, 0, (argv, done.stderr))
            return run

        fill_inodes = run_all(['mount', '-o', 'loop', image.name, HISTORY_DIR], ['chmod', '0755', HISTORY_DIR],
                              ['sh', '-c', FILL_INODES, 'fill', HISTORY_DIR])
        free_inodes = run_all(['sh', '-c', 'rm -f "$1"/filler.*', 'free', HISTORY_DIR])
        # The protected log's folder missing, as before events_log_prepare: its file system moved aside.
        remove_log_folder = run_all(['mkdir', AWAY], ['mount', '--move', LOG_DIR, AWAY], ['rmdir', LOG_DIR])
        restore_log_folder = run_all(['mkdir', LOG_DIR], ['mount', '--move', AWAY, LOG_DIR])

        def nothing(pid, history):
            pass

        # (name, make, clear, the bus gone, a fault of the protected log, seconds held at least,
        #  the destination that names the fault, what it names)
        faults = [
            # Held long enough for a line a second to show: the daemon offers the history's
            # event again after 1, 2, 4, 8 s, a line each, then at 31 s.
            ('history folder missing', remove_folder, make_folder, False, False, 20,
             'ModZorvaPrevloginDestination.__write_data()', 'No such file or directory'),
            ('history out of inodes', fill_inodes, free_inodes, False, False, 0,
             'ModZorvaPrevloginDestination.__write_data()', 'No space left on device'),
            ('bus gone', nothing, nothing, True, False, 0, None, None),
            # The evidence itself held under its flow control: nothing dropped, each event written once.
            ('protected log folder missing', remove_log_folder, restore_log_folder, False, True, 5,
             'ModZorvaLogControlDestination.send()', 'events_log_prepare'),
        ]
        for name, make, clear, bus_gone, protected_fault, hold, driver, diagnostic in faults:
            with self.subTest(fault=name):
                (seconds, fed, logins, during, counts, ids, count, arrival_stats, stats, output, held, signals,
                 sent) = self.run_fault(make, clear, bus_gone, hold, protected_fault)
                self.assertIsNotNone(seconds, (name, fed, counts, output[-3000:]))
                self.assertEqual(count, logins, (name, output[-3000:]))
                self.assertEqual(len(set(ids)), fed, name)  # each event in the protected log once
                if diagnostic:
                    faults_named = [l for l in output.splitlines() if driver in l]
                    self.assertEqual(len(faults_named), 1, (name, faults_named))
                    self.assertIn(diagnostic, faults_named[0], name)
                if protected_fault:
                    # Held while the fault lasted, not lost or given up: the log holds only the
                    # login from before the fault.
                    self.assertEqual(during, 1, (name, output[-3000:]))
                else:
                    # What waits holds only what the destination reads: the history takes none
                    # of the program runs, and each waiting message is a few short values, not
                    # the record it came from.
                    waiting = 'd_bus#0' if bus_gone else 'd_history#0'
                    queued = dst_counter(arrival_stats, waiting, 'queued')
                    self.assertEqual(queued, fed - sent if bus_gone else EVENTS, (name, arrival_stats))
                    memory = dst_counter(arrival_stats, waiting, 'memory_usage')
                    self.assertLess(memory, queued * HELD_MESSAGE_BYTES, (name, memory, queued))
                # Held and offered again without a line a second.
                self.assertLessEqual(output.count('Server disconnected'), 6, (name, output[-3000:]))
                self.assertNotIn('dropped', output, name)
                self.assertEqual(dropped(stats), {}, (name, stats))
                if bus_gone:
                    # Every signal from the first held one on waited in the bus branch's queue,
                    # the refused name too, and went out once the bus took the name: none counted
                    # written before it was.
                    self.assertEqual((held['written'], held['queued'], held['dropped']), (sent, fed - sent, 0), held)
                    self.assertGreater(fed - sent, EVENTS + RUNS)
                    self.assertEqual(len(signals), fed - sent, output[-3000:])
                    self.assertTrue(all(s['sender'] == s['owner'] for s in signals))
                    # each with its event's values: the user, the title and the priority
                    shown = sorted(set((s['args'][0], s['args'][4], s['args'][6]) for s in signals))
                    self.assertEqual(shown, [('', 'Program started', 'debug'),
                                             ('alice', 'Successful authentication', 'info')])
                    self.assertEqual(sum(s['args'][4] == 'Program started' for s in signals), RUNS)
                    after = bus_stats(stats)
                    self.assertEqual((after['written'], after['queued'], after['dropped']), (fed, 0, 0), after)


if __name__ == '__main__':
    unittest.main()
