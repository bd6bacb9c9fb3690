"""The example configuration with its protected events log, login history and bus signal
enabled, reading the audit log from a file as on a real host. An event that syslog-ng delivers
again is written once in the protected log, counted once in the history and signalled once on
the bus: at a reload (a SIGHUP, as `systemctl reload` sends it) while events are held on their
way, syslog-ng's file source reads them again; a start after a run of a configuration without
the file sources reads the audit log again from its beginning. The events file is syslog-ng's
own file() destination: its repeats show that events really came again."""
import contextlib
import json
import os
import signal
import subprocess
import time
import unittest

import example_config
from harness import HEADER, Daemon, SettingsMount

from events_log_mount import LOG, EventsLogMount
from history_mount import HistoryMount
from private_bus import PrivateBus, dst_counter
from test_derived_faults import TREE, inside

HISTORY_DIR = '/var/log/zorva'
AUDIT_LOG = '/var/log/audit/audit.log'
# A login of alice, then a failed one of eve, each its own record: the serial and the pid
# tell them apart.
RECORD = ("type=USER_AUTH msg=audit(1733990401.%03d:%d): pid=%d uid=0 auid=4294967295 ses=4294967295 "
          "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" "
          "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=%s'\n")
PER_SECOND = 100
SECONDS = 20
# Reloads while events are held, and the events held at each: fewer than the file source's
# window (log-iw-size(), 100 messages), which flow control lets it read while they are held.
ROUNDS, PER_ROUND = 3, 50
# A configuration without the snippet's sources: syslog-ng alone, as after the snippet was
# taken out of conf.d.
WITHOUT_SNIPPET = '''source s_own { internal(); };
destination d_own { file("{dir}/own.log"); };
log { source(s_own); destination(d_own); };
'''


def record(n):
    user, result = ('alice', 'success') if n % 2 else ('eve', 'failed')
    return RECORD % (n % 1000, n, 100000 + n, user, result)


class Stream(object):
    """The example's daemon with its three destinations in their private mounts, reading the
    audit log from a file that the test writes, and what the destinations wrote read back."""

    def __init__(self, test, record=record, events=None):
        """`record(n)` is the n-th audit line the stream writes; `events` the protected log's
        mount (the fixture's image by default)."""
        self.test = test
        self.record = record
        config = example_config.load(enabled=('protected', 'history', 'bus'), inputs='files')
        bus = PrivateBus()
        test.addCleanup(bus.close)
        bus.start()
        self.listener = bus.listen()
        history = HistoryMount(events=False)
        test.addCleanup(history.__exit__, None, None, None)
        settings = SettingsMount(TREE)
        settings.__enter__()
        test.addCleanup(settings.__exit__, None, None, None)
        events = events or EventsLogMount()
        events.__enter__()
        test.addCleanup(events.__exit__, None, None, None)
        env = {'PATH': events.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
        self.d = d = Daemon(config, env=env, wrap=settings.wrap() + events.wrap() + history.wrap(), flags=['-e'])
        test.addCleanup(d.cleanup)
        example_config.make_input_files(config, d.dir)
        self.audit = open(d.path(AUDIT_LOG.lstrip('/')), 'a')
        test.addCleanup(self.audit.close)
        with open(d.conf) as f:
            self.with_snippet = f.read()
        self.without_snippet = HEADER + WITHOUT_SNIPPET.replace('{dir}', d.dir)
        self.written = 0
        self.output = ''

    def use(self, text):
        """The configuration the next start or reload reads."""
        with open(self.d.conf, 'w') as f:
            f.write(text)

    def start(self):
        """Starts the daemon; its pid."""
        for left in ('ctl', 'pid'):  # by the run before
            if os.path.exists(self.d.path(left)):
                os.unlink(self.d.path(left))
        self.d.start(stdin=subprocess.DEVNULL)
        self.test.assertTrue(self.d.wait_for(lambda: os.path.exists(self.d.path('ctl'))), self.d.output())
        with open(self.d.path('pid')) as f:
            return int(f.read())

    def stop(self):
        if self.d.proc and self.d.out and not self.d.out.closed:
            self.d.stop()
            self.output += self.d.output()

    def write(self, count):
        first = self.written + 1
        self.written += count
        self.audit.write(''.join(self.record(n) for n in range(first, self.written + 1)))
        self.audit.flush()

    def history_counts(self):
        counts = []
        for user, counter in (('alice', 'successed-entries'), ('eve', 'failed-entries')):
            done = inside(self.d.proc.pid, ['cat', HISTORY_DIR + '/prevlogin-' + user])
            try:
                counts.append(int(json.loads(done.stdout)[user]['no-mandatory-label'][counter]))
            except (ValueError, KeyError):
                counts.append(None)
        return counts

    def protected_pids(self):
        lines = inside(self.d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()
        return [str(json.loads(l)["MSG"]["zorva-audit"]["pid"]) for l in lines]

    def reloads(self):
        """The reloads the daemon has finished (-e shows its own messages)."""
        return self.d.output().count('Configuration reload finished;')

    @contextlib.contextmanager
    def held(self):
        """The protected log's lock held by root in the daemon's namespace, as the rotation
        holds it: its writer offers an event again every 5 s and writes none meanwhile.
        Released when the block ends."""
        d = self.d
        holder = subprocess.Popen(['nsenter', '-t', str(d.proc.pid), '-m', 'flock', LOG + '.lock', 'sleep', '300'],
                                  start_new_session=True)
        try:
            self.test.assertTrue(d.wait_for(lambda: inside(d.proc.pid, ['flock', '-n', '-s', LOG + '.lock', 'true'])
                                            .returncode != 0, timeout=30))
            yield
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()

    def settle(self, events_file=None):
        """Waits until every event written to the audit log reached the three destinations,
        the events file holds at least `events_file` lines (by default one for each) and
        nothing more is on its way; what they hold then."""
        total = self.written
        d = self.d

        def done():
            return (len(d.lines('events.jsonl')) >= (events_file or total) and len(self.protected_pids()) >= total and
                    self.history_counts() == [total // 2, total // 2] and len(self.listener.signals()) >= total)
        d.wait_for(done, timeout=120)
        # Anything more would come now: the queues are empty.
        d.wait_for(lambda: dst_counter(d.ctl('stats').stdout, 'd_bus#0', 'queued') == 0, timeout=30)
        return {'signals': len(self.listener.settle(1.0)), 'pids': self.protected_pids(),
                'history': self.history_counts(), 'events file': len(d.lines('events.jsonl'))}

    def check_once(self, seen):
        total = self.written
        out = self.output[-3000:]
        self.test.assertEqual(sorted(seen['pids']), sorted(str(100000 + n) for n in range(1, total + 1)), out)
        self.test.assertEqual(seen['history'], [total // 2, total // 2], out)
        self.test.assertEqual(seen['signals'], total, out)


def twice(seen):
    return len(seen['pids']) - len(set(seen['pids']))


class RedeliveryTest(unittest.TestCase):

    def test_an_event_delivered_again_at_a_reload_is_written_counted_and_signalled_once(self):
        """Rounds of: the protected log's lock held, events written to the audit log and read
        (all in the events file, none in the protected log: on their way, not yet delivered),
        a reload, the lock freed. What was on its way is read again after the reload: the
        events file repeats it."""
        stream = Stream(self)
        d = stream.d
        daemon_pid = stream.start()
        out = lambda: stream.d.output()[-3000:]
        try:
            for _ in range(ROUNDS):
                # what came before is all in the protected log
                self.assertTrue(d.wait_for(lambda: len(stream.protected_pids()) >= stream.written, timeout=120), out())
                lines = len(d.lines('events.jsonl'))
                with stream.held():
                    stream.write(PER_ROUND)
                    self.assertTrue(d.wait_for(lambda: len(d.lines('events.jsonl')) >= lines + PER_ROUND, timeout=120),
                                    out())
                    self.assertEqual(len(stream.protected_pids()), stream.written - PER_ROUND, out())
                    reloads = stream.reloads()
                    os.kill(daemon_pid, signal.SIGHUP)
                    self.assertTrue(d.wait_for(lambda: stream.reloads() > reloads, timeout=120), out())
                # read again once the reload is done: the events file repeats them
                self.assertTrue(d.wait_for(lambda: len(d.lines('events.jsonl')) > lines + PER_ROUND, timeout=120),
                                out())
            repeated = len(d.lines('events.jsonl')) - stream.written
            seen = stream.settle(events_file=stream.written + repeated)
        finally:
            stream.stop()
        print('\n%d events, %d reloads with events held: events file %d lines, protected log %d lines, history %s, '
              '%d signals' % (stream.written, ROUNDS, seen['events file'], len(seen['pids']), seen['history'],
                              seen['signals']))
        stream.check_once(seen)

    def test_the_audit_log_read_again_after_a_run_without_its_source_is_written_once(self):
        # Events streamed, a stop, a short run without the snippet's sources, and the snippet
        # back, the stream going on all along. Back by a restart, syslog-ng has forgotten the
        # audit log's position and reads it from its beginning; back by a reload, the running
        # syslog-ng still holds the position.
        for back in ('restart', 'reload'):
            with self.subTest(back=back):
                self.run_without_snippet(back)

    def run_without_snippet(self, back):
        stream = Stream(self)
        d = stream.d
        first = SECONDS // 2 * PER_SECOND
        try:
            stream.start()
            for _ in range(SECONDS // 2):
                stream.write(PER_SECOND)
                time.sleep(1)
            stream.settle()
            stream.stop()
            stream.use(stream.without_snippet)
            pid = stream.start()
            for _ in range(4):
                stream.write(PER_SECOND // 2)
                time.sleep(1)
            stream.use(stream.with_snippet)
            if back == 'restart':
                stream.stop()
                stream.start()
            else:
                os.kill(pid, signal.SIGHUP)
            for _ in range(SECONDS // 2):
                stream.write(PER_SECOND)
                time.sleep(1)
            # after a restart the events file gets the first run's events again, first of all
            seen = stream.settle(events_file=stream.written + first if back == 'restart' else None)
            kept = sorted(os.listdir(d.path('state')))
        finally:
            stream.stop()
        print('\n%d events, a run without the sources, back by a %s: events file %d lines, protected log %d lines (%d twice), history %s, %d signals' % (
            stream.written, back, seen['events file'], len(seen['pids']), twice(seen), seen['history'], seen['signals']))
        if back == 'restart':
            # syslog-ng really read the audit log again from its beginning: its own file
            # destination holds the first run's events twice.
            self.assertGreaterEqual(seen['events file'], stream.written + first, stream.output[-3000:])
        else:
            self.assertEqual(seen['events file'], stream.written, stream.output[-3000:])
        stream.check_once(seen)
        self.assertEqual(kept, ['delivered-python.zorva_bus', 'delivered-python.zorva_history', 'delivered-python.zorva_protected'])

if __name__ == '__main__':
    unittest.main()
