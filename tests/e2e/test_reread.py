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

from events_log_mount import LOG, EventsLogMount
from private_bus import dst_counter
from test_derived_faults import inside
from test_redelivery import Stream

# Ten times the keys the destinations once remembered, and more than the exact keys they
# remember now: the floors below them must hold the rest.
EVENTS = 100000
# Written after the audit log was read again: new, so written.
LATER = 100
# Credentials acquired in a session (the protected log and the bus have them, the history does
# not count them), and every hundredth event a login of alice or a failed one of eve (which it
# counts: it writes a few hundred a second at most), a hundred a second as a busy host makes
# them: the serial and the pid tell them apart.
CREDENTIALS = ("type=CRED_ACQ msg=audit(%d.%03d:%d): pid=%d uid=0 auid=0 ses=1 msg='op=PAM:setcred "
               "grantors=pam_permit acct=\"u%d\" exe=\"/usr/bin/su\" hostname=? addr=? terminal=/dev/pts/0 res=success'\n")
LOGIN = ("type=USER_AUTH msg=audit(%d.%03d:%d): pid=%d uid=0 auid=4294967295 ses=4294967295 "
         "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" "
         "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=%s'\n")
# The file's bound: its header and twice the exact keys plus the floors' steps, 48 bytes each.
FILE_BOUND = 8 + (2 * 65536 + 1024 * 4) * 48
DESTINATIONS = ('d_protected#0', 'd_history#0', 'd_bus#0')


def login(n):
    """None, or whose login the event is."""
    return None if n % 100 else ('alice' if n // 100 % 2 else 'eve')


def record(n):
    seconds, millis = 1733990401 + n // 100, n % 100 * 10
    user = login(n)
    if user is None:
        return CREDENTIALS % (seconds, millis, n, 100000 + n, n)
    return LOGIN % (seconds, millis, n, 100000 + n, user, 'success' if user == 'alice' else 'failed')


def event_id(values):
    """What tells an event of the protected log from the others: a login's pid, or the account
    whose credentials were acquired."""
    return values['pid'] if 'pid' in values else values.get('account')


def expected_id(n):
    return str(100000 + n) if login(n) else 'u%d' % n


def logins(total):
    """The history's expected counts of alice's and eve's."""
    users = [login(n) for n in range(1, total + 1)]
    return [users.count('alice'), users.count('eve')]


class RereadStream(Stream):
    """The redelivery test's stream on a protected log large enough for the events; each start
    mounts a new one, so what a run wrote is read before it stops."""

    def __init__(self, test):
        # Room for the events (the image's 16 MB holds 40,000 lines).
        super(RereadStream, self).__init__(test, record=record, events=EventsLogMount(tmpfs_size='256m'))
        self.protected_before = []

    def stop(self):
        if self.d.proc and self.d.out and not self.d.out.closed:
            self.protected_before = self.protected_lines()
        super(RereadStream, self).stop()

    def protected_lines(self):
        """The protected log's lines, of this run and the runs before."""
        return self.protected_before + inside(self.d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()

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
                    len(self.protected_before) + self.count_lines(LOG, inside_daemon=True) >= total and
                    all(c is not None and c >= e for c, e in zip(self.history_counts(), logins(total))) and drained())
        self.until(done)
        pids = [event_id(json.loads(l)['MSG']['zorva-audit']) for l in self.protected_lines()]
        return {'events file': self.count_lines(d.path('events.jsonl')), 'pids': pids, 'history': self.history_counts(),
                'signals': len(self.listener.settle(1.0))}



class RereadTest(unittest.TestCase):

    def test_the_audit_log_read_again_from_its_beginning_is_written_once(self):
        s = RereadStream(self)
        s.start()
        try:
            s.write(EVENTS)
            first = s.settle(EVENTS)
            s.stop()
            # The persist file lost: syslog-ng no longer knows where it was in the audit log.
            os.unlink(s.d.path('persist'))
            s.start()
            s.until(lambda: s.count_lines(s.d.path('events.jsonl')) >= 2 * EVENTS)
            s.write(LATER)
            seen = s.settle(2 * EVENTS + LATER)
            state = s.d.path('state')
            sizes = dict((name, os.path.getsize(os.path.join(state, name))) for name in os.listdir(state))
        finally:
            s.stop()
        twice = len(seen['pids']) - len(set(seen['pids']))
        print('\n%d events read again from the beginning, %d more after: events file %d lines, protected log %d lines (%d twice), history %s, %d signals; kept %s' % (
            EVENTS, LATER, seen['events file'], len(seen['pids']), twice, seen['history'], seen['signals'], sizes))
        out = s.output[-3000:]
        self.assertEqual(first['signals'], EVENTS, out)
        # syslog-ng really read the audit log again: its own file destination holds it twice.
        self.assertEqual(seen['events file'], 2 * EVENTS + LATER, out)
        total = EVENTS + LATER
        # Counted rather than compared as lists: a difference of 100,000 lines is no message.
        expected = set(expected_id(n) for n in range(1, total + 1))
        self.assertEqual({'twice': twice, 'missing': len(expected - set(seen['pids'])),
                          'not written': len(set(seen['pids']) - expected)},
                         {'twice': 0, 'missing': 0, 'not written': 0}, out)
        self.assertEqual(seen['history'], logins(total), out)
        self.assertEqual(seen['signals'], total, out)
        self.assertEqual(sorted(sizes), ['delivered-python.zorva_bus', 'delivered-python.zorva_history',
                                         'delivered-python.zorva_protected'])
        for name, size in sizes.items():
            self.assertLessEqual(size, FILE_BOUND, name)


if __name__ == '__main__':
    unittest.main()
