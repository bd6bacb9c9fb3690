"""The example configuration with its protected events log, login history and bus signal
enabled, reading the audit log from a file as on a real host, reloaded from outside every
second as `systemctl reload` reloads it: at each reload syslog-ng's file source reads again
the lines still in flight, and an event delivered again is written once in the protected log,
counted once in the history and signalled once on the bus. The events file is syslog-ng's own
file() destination: its repeats show that events really came again."""
import json
import os
import signal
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
# A login of alice, then a failed one of eve, each its own record: the serial and the pid
# tell them apart.
RECORD = ("type=USER_AUTH msg=audit(1733990401.%03d:%d): pid=%d uid=0 auid=4294967295 ses=4294967295 "
          "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" "
          "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=%s'\n")
PER_SECOND = 100
SECONDS = 20


def record(n):
    user, result = ('alice', 'success') if n % 2 else ('eve', 'failed')
    return RECORD % (n % 1000, n, 100000 + n, user, result)


class RedeliveryTest(unittest.TestCase):

    def test_an_event_delivered_again_is_written_counted_and_signalled_once(self):
        config = example_config.load(enabled=('protected', 'history', 'bus'), inputs='files')
        bus = PrivateBus()
        self.addCleanup(bus.close)
        bus.start()
        listener = bus.listen()
        history = HistoryMount(events=False)
        self.addCleanup(history.__exit__, None, None, None)
        with SettingsMount(TREE) as settings, EventsLogMount() as events:
            env = {'PATH': events.env()['PATH'], 'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
            d = Daemon(config, env=env, wrap=settings.wrap() + events.wrap() + history.wrap(), flags=['-e'])
            self.addCleanup(d.cleanup)
            for path in example_config.input_files(config).values():
                path = d.path(path.replace('{dir}/', ''))
                if not os.path.isdir(os.path.dirname(path)):
                    os.makedirs(os.path.dirname(path))
                open(path, 'a').close()
            audit = open(d.path(AUDIT_LOG.lstrip('/')), 'a')
            self.addCleanup(audit.close)
            d.start(stdin=subprocess.DEVNULL)
            total = PER_SECOND * SECONDS

            def history_counts():
                counts = []
                for user, counter in (('alice', 'successed-entries'), ('eve', 'failed-entries')):
                    done = inside(d.proc.pid, ['cat', HISTORY_DIR + '/prevlogin-' + user])
                    try:
                        counts.append(int(json.loads(done.stdout)[user]['no-mandatory-label'][counter]))
                    except (ValueError, KeyError):
                        counts.append(None)
                return counts

            def protected_pids():
                lines = inside(d.proc.pid, ['cat', LOG]).stdout.decode('utf-8').splitlines()
                return [str(json.loads(l)["MSG"]["zorva-audit"]["pid"]) for l in lines]

            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('ctl'))), d.output())
                with open(d.path('pid')) as f:
                    daemon_pid = int(f.read())
                started = time.time()
                caught = 0
                for second in range(SECONDS):
                    audit.write(''.join(record(n) for n in range(second * PER_SECOND + 1, (second + 1) * PER_SECOND + 1)))
                    audit.flush()
                    # The reload while the second's events are on their way, as it comes on a busy
                    # host: what was read and not yet written is read again.
                    deadline = time.time() + 0.9
                    while time.time() < deadline:
                        if (dst_counter(d.ctl('stats').stdout, 'd_protected#0', 'queued') or 0) > 0:
                            caught += 1
                            break
                    os.kill(daemon_pid, signal.SIGHUP)
                    time.sleep(max(0, started + second + 1 - time.time()))
                reloads = SECONDS

                def done():
                    return (len(d.lines('events.jsonl')) >= total and len(protected_pids()) >= total and
                            history_counts() == [total // 2, total // 2] and len(listener.signals()) >= total)
                d.wait_for(done, timeout=120)
                # Anything more would come now: the queues are empty.
                d.wait_for(lambda: dst_counter(d.ctl('stats').stdout, 'd_bus#0', 'queued') == 0, timeout=30)
                signals = listener.settle(1.0)
                pids = protected_pids()
                counts = history_counts()
                events_file = len(d.lines('events.jsonl'))
            finally:
                d.stop()
                output = d.output()
        print('\n%d events, %d reloads (%d with events on their way): events file %d lines, protected log %d lines, history %s, %d signals' % (
            total, reloads, caught, events_file, len(pids), counts, len(signals)))
        # The reloads really delivered events again: syslog-ng's own file destination repeats them.
        self.assertGreater(events_file, total, output[-3000:])
        self.assertEqual(sorted(pids), [str(100000 + n) for n in range(1, total + 1)], output[-3000:])
        self.assertEqual(counts, [total // 2, total // 2], output[-3000:])
        self.assertEqual(len(signals), total, output[-3000:])


if __name__ == '__main__':
    unittest.main()
