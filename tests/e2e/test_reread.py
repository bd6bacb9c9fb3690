"""The example configuration with its protected events log, login history and bus signal
enabled, reading the audit log from a file as on a real host. When syslog-ng loses its persist
file it reads the audit log again from its beginning: however many events it holds, each is
written once in the protected log, counted once in the history and signalled once on the bus,
and the events that come after are written as ever. What the destinations keep of what they
wrote stays within its bound. The events file is syslog-ng's own file() destination: its
repeats show that the events really came again."""
import json
import os
import subprocess
import time
import unittest

import example_config
from harness import Daemon, SettingsMount

from events_log_mount import LOG, EventsLogMount
from history_mount import HistoryMount
from private_bus import PrivateBus, dst_counter
from test_derived_faults import TREE, inside

HISTORY_DIR = '/var/log/zorva'
AUDIT_LOG = '/var/log/audit/audit.log'
# Ten times the keys the destinations once remembered, and more than the exact keys they
# remember now: the floors below them must hold the rest.
EVENTS = 100000
# Written after the audit log was read again: new, so written.
LATER = 100
# A login of alice, then a failed one of eve, each its own record, a hundred a second as a
# busy host makes them: the serial and the pid tell them apart.
RECORD = ("type=USER_AUTH msg=audit(%d.%03d:%d): pid=%d uid=0 auid=4294967295 ses=4294967295 "
          "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" "
          "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=%s'\n")
# The file's bound: its header and twice the exact keys plus the floors' steps, 48 bytes each.
FILE_BOUND = 8 + (2 * 65536 + 1024 * 4) * 48
DESTINATIONS = ('d_protected#0', 'd_history#0', 'd_bus#0')


def record(n):
    user, result = ('alice', 'success') if n % 2 else ('eve', 'failed')
    return RECORD % (1733990401 + n // 100, n % 100 * 10, n, 100000 + n, user, result)


class RereadTest(unittest.TestCase):

    def setUp(self):
        config = example_config.load(enabled=('protected', 'history', 'bus'), inputs='files')
        bus = PrivateBus()
        self.addCleanup(bus.close)
        bus.start()
        self.listener = bus.listen()
        history = HistoryMount(events=False)
        self.addCleanup(history.__exit__, None, None, None)
        settings = SettingsMount(TREE)
        settings.__enter__()
        self.addCleanup(settings.__exit__, None, None, None)
        events = EventsLogMount()
        events.__enter__()
        self.addCleanup(events.__exit__, None, None, None)
        env = {'PATH': events.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
        self.d = d = Daemon(config, env=env, wrap=settings.wrap() + events.wrap() + history.wrap(), flags=['-e'])
        self.addCleanup(d.cleanup)
        for path in example_config.input_files(config).values():
            path = d.path(path.replace('{dir}/', ''))
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            open(path, 'a').close()
        self.audit = open(d.path(AUDIT_LOG.lstrip('/')), 'a')
        self.addCleanup(self.audit.close)
        self.written = 0
        self.output = ''

    def start(self):
        for left in ('ctl', 'pid'):  # by the run before
            if os.path.exists(self.d.path(left)):
                os.unlink(self.d.path(left))
        self.d.start(stdin=subprocess.DEVNULL)
        self.assertTrue(self.d.wait_for(lambda: os.path.exists(self.d.path('ctl'))), self.d.output())

    def stop(self):
        if self.d.proc and self.d.out and not self.d.out.closed:
            self.d.stop()
            self.output += self.d.output()

    def write(self, count):
        first = self.written + 1
        self.written += count
        self.audit.write(''.join(record(n) for n in range(first, self.written + 1)))
        self.audit.flush()

    def protected_lines(self):
        return inside(self.d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()

    def count_lines(self, path, inside_daemon=False):
        argv = ['wc', '-l', path]
        done = inside(self.d.proc.pid, argv) if inside_daemon else subprocess.run(argv, capture_output=True, timeout=60)
        try:
            return int(done.stdout.split()[0])
        except (ValueError, IndexError):
            return 0

    def until(self, predicate, timeout=900):
        """Polls once a second (the files are large); the daemon ending ends the wait."""
        deadline = time.time() + timeout
        while time.time() < deadline and self.d.proc.poll() is None and not predicate():
            time.sleep(1)

    def history_counts(self):
        counts = []
        for user, counter in (('alice', 'successed-entries'), ('eve', 'failed-entries')):
            done = inside(self.d.proc.pid, ['cat', HISTORY_DIR + '/prevlogin-' + user])
            try:
                counts.append(int(json.loads(done.stdout)[user]['no-mandatory-label'][counter]))
            except (ValueError, KeyError):
                counts.append(None)
        return counts

    def settle(self, read):
        """Waits until syslog-ng read `read` lines of the audit log, each destination had every
        event once at least, and none holds anything more; what they hold then."""
        d = self.d
        total = self.written

        def drained():
            stats = d.ctl('stats').stdout
            return all(dst_counter(stats, name, 'queued') == 0 for name in DESTINATIONS)

        def done():
            return (self.count_lines(d.path('events.jsonl')) >= read and len(self.listener.signals()) >= total and
                    self.count_lines(LOG, inside_daemon=True) >= total and
                    all(c is not None and c >= total // 2 for c in self.history_counts()) and drained())
        self.until(done)
        pids = [str(json.loads(l)['MSG']['zorva-audit']['pid']) for l in self.protected_lines()]
        return {'events file': self.count_lines(d.path('events.jsonl')), 'pids': pids, 'history': self.history_counts(),
                'signals': len(self.listener.settle(1.0))}

    def test_the_audit_log_read_again_from_its_beginning_is_written_once(self):
        self.start()
        try:
            self.write(EVENTS)
            first = self.settle(EVENTS)
            self.stop()
            # The persist file lost: syslog-ng no longer knows where it was in the audit log.
            os.unlink(self.d.path('persist'))
            self.start()
            self.until(lambda: self.count_lines(self.d.path('events.jsonl')) >= 2 * EVENTS)
            self.write(LATER)
            seen = self.settle(2 * EVENTS + LATER)
            state = self.d.path('state')
            sizes = dict((name, os.path.getsize(os.path.join(state, name))) for name in os.listdir(state))
        finally:
            self.stop()
        twice = len(seen['pids']) - len(set(seen['pids']))
        print('\n%d events read again from the beginning, %d more after: events file %d lines, protected log %d lines (%d twice), history %s, %d signals; kept %s' % (
            EVENTS, LATER, seen['events file'], len(seen['pids']), twice, seen['history'], seen['signals'], sizes))
        out = self.output[-3000:]
        self.assertEqual(first['signals'], EVENTS, out)
        # syslog-ng really read the audit log again: its own file destination holds it twice.
        self.assertEqual(seen['events file'], 2 * EVENTS + LATER, out)
        total = EVENTS + LATER
        self.assertEqual(sorted(seen['pids']), sorted(str(100000 + n) for n in range(1, total + 1)), out)
        self.assertEqual(seen['history'], [total // 2, total // 2], out)
        self.assertEqual(seen['signals'], total, out)
        self.assertEqual(sorted(sizes), ['delivered-python.zorva_bus', 'delivered-python.zorva_history',
                                         'delivered-python.zorva_protected'])
        for name, size in sizes.items():
            self.assertLessEqual(size, FILE_BOUND, name)


if __name__ == '__main__':
    unittest.main()
