"""The example's #forward: block as shipped, between two real daemons on loopback: a host that
reads its audit log and a collector run from examples/collector.conf. Mid-stream the collector
is stopped as `systemctl stop` stops it (SIGTERM, the process ended) for 20 s and started
again; the host's events file goes on meanwhile, and what the collector missed comes from the
host's disk buffer. A line that arrives twice is the same line, its unique_id included. What
the host wrote into the connection as the collector closed it is the one loss (see below)."""
import collections
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import example_config
import forward_tls
from harness import Daemon, SettingsMount
from temp_folders import temp_folder

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples', 'event-settings')
COLLECTOR = os.path.join(example_config.EXAMPLES, 'collector.conf')
AUDIT_LOG = 'var/log/audit/audit.log'
RECORD = ("type=USER_AUTH msg=audit(1733990401.%03d:%d): pid=%d uid=0 auid=4294967295 ses=4294967295 "
          "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
          "hostname=192.0.2.10 addr=192.0.2.10 terminal=ssh res=success'\n")
PER_SECOND = 40
BEFORE, OUTAGE, AFTER = 6, 20, 6


def free_port():
    s = socket.socket()
    try:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]
    finally:
        s.close()


def collector_config(tls, port):
    with open(COLLECTOR) as f:
        text = f.read()
    text = re.sub(r'^@version:.*\n', '', text, flags=re.M)
    text = example_config.define(text, zorva_listen_ip=forward_tls.COLLECTOR_ADDRESS, zorva_listen_port=str(port),
                                 zorva_collector_tls=tls)
    if '/var/log/zorva-hosts/' not in text:
        raise ValueError('the collector example no longer writes /var/log/zorva-hosts')
    return text.replace('/var/log/zorva-hosts/', '{dir}/hosts/')


def unique_id(line):
    return json.loads(line)['MSG']['zorva-audit']['unique_id']


class ForwardTest(unittest.TestCase):

    def test_every_event_reaches_the_collector_through_its_outage(self):
        tls = forward_tls.make(os.path.join(temp_folder('zorva-forward-'), 'tls'))
        port = free_port()
        collector = Daemon(collector_config(tls, port), flags=['-e'])
        self.addCleanup(collector.cleanup)
        host_config = example_config.load(enabled=('forward',), inputs='files',
                                          forward={'zorva_collector_port': str(port), 'zorva_forward_tls': tls})
        with SettingsMount(TREE) as settings:
            host = Daemon(host_config, wrap=settings.wrap(), flags=['-e'])
            self.addCleanup(host.cleanup)
            example_config.make_input_files(host_config, host.dir)
            audit = open(host.path(AUDIT_LOG), 'a')
            self.addCleanup(audit.close)
            written = [0]

            def stream(seconds):
                end = time.time() + seconds
                while time.time() < end:
                    n = written[0]
                    audit.write(''.join(RECORD % (k % 1000, k, 100000 + k) for k in range(n + 1, n + PER_SECOND // 10 + 1)))
                    audit.flush()
                    written[0] += PER_SECOND // 10
                    time.sleep(0.1)

            def collected():
                folder = collector.path('hosts')
                files = os.listdir(folder) if os.path.isdir(folder) else []
                return dict((name, collector.lines('hosts/' + name)) for name in files)

            try:
                collector.start(stdin=subprocess.DEVNULL)
                self.assertTrue(collector.wait_for(lambda: os.path.exists(collector.path('ctl'))), collector.output())
                host.start(stdin=subprocess.DEVNULL)
                stream(BEFORE)
                self.assertTrue(host.wait_for(lambda: sum(len(v) for v in collected().values()) > 0, timeout=30),
                                host.output() + collector.output())
                collector.proc.send_signal(signal.SIGTERM)  # as systemctl stop: the process ends
                collector.proc.wait(timeout=60)
                first_output = collector.output()
                stopped_at = written[0]
                stream(OUTAGE)
                # the host is not held back by the collector's outage: its events file went on
                during_outage = len(host.lines('events.jsonl'))
                collector.start(stdin=subprocess.DEVNULL)
                stream(AFTER)
                total = written[0]

                seen = []

                def settled():
                    # all arrived, or nothing more came for 5 s with the host's events all written
                    events = host.lines('events.jsonl')
                    lines = [l for v in collected().values() for l in v]
                    if len(events) >= total and set(events) <= set(lines):
                        return True
                    if not seen or seen[-1][0] != len(lines):
                        seen.append((len(lines), time.time()))
                    return len(events) >= total and time.time() - seen[-1][1] > 5
                host.wait_for(settled, timeout=90)
                files = collected()
                events_file = host.lines('events.jsonl')
            finally:
                host.stop()
                collector.stop()
        output = host.output() + first_output + collector.output()
        # the collector's window and queue sizes as syslog-ng asks for its max-connections(): no
        # warning of message loss at either start
        self.assertIn('syslog-ng starting up', first_output)
        self.assertEqual([l for l in (first_output + collector.output()).splitlines() if 'WARNING' in l], [])
        self.assertEqual(len(files), 1, output)
        (name, lines), = files.items()
        self.assertEqual(name, socket.gethostname().split('.')[0] + '.jsonl')
        # every line the collector wrote is one of the host's events file, byte for byte
        self.assertEqual(set(lines) - set(events_file), set(), output)
        self.assertEqual(len(events_file), total, output)
        self.assertEqual(len(set(unique_id(l) for l in events_file)), total, output)
        lost = sorted(set(unique_id(l) for l in events_file) - set(unique_id(l) for l in lines))
        # a line delivered twice is the same line: its unique_id tells it from another event
        by_id = collections.defaultdict(list)
        for line in lines:
            by_id[unique_id(line)].append(line)
        duplicates = sum(len(v) - 1 for v in by_id.values())
        self.assertTrue(all(len(set(v)) == 1 for v in by_id.values()), output)
        print('\n%d events (%d before the stop), events file %d lines (%d by the end of the outage); collector %d lines: '
              '%d lost %s, %d duplicates' % (total, stopped_at, len(events_file), during_outage, len(lines), len(lost),
                                             lost, duplicates))
        self.assertGreaterEqual(during_outage, stopped_at + (OUTAGE - 2) * PER_SECOND, output)
        # Nothing written during the outage or after it is lost. syslog-ng 3.38's TLS transport
        # counts an event delivered once it is written to the socket: the event or two the host
        # wrote into the connection as the collector closed it are lost (1 in each measured run;
        # see the documentation). They are in the host's own events file.
        counters = [int(uid.split(':')[1]) for uid in lost]
        self.assertLessEqual(len(lost), 2, output)
        self.assertTrue(all(stopped_at - 2 * PER_SECOND <= c < stopped_at + PER_SECOND for c in counters),
                        (stopped_at, lost))


if __name__ == '__main__':
    unittest.main()
