#!/usr/bin/env python3
"""Events per second of the log-control destination, with no-op stand-ins for the platform
commands.

Sends N events (default 1,000), one after another as syslog-ng's destination thread does,
through the destination entry to the protected events log on a private ext4 image, in a
private mount namespace (testbed/events_log_mount.py: the groups, and stand-ins for
`zorva-mic-control`, `mkls-file` and `systemctl` that only note their call). The first event
creates and protects the log. Prints the events per second, and how often the label and the
reload ran. Needs root (mounts) and the CPython 3 build tree.
Usage: bench/events_log_rate.py [events] [runs]   (after scripts/build; ZORVA_BUILD picks the tree)"""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
BUILD = os.path.abspath(os.environ.get('ZORVA_BUILD', os.path.join(ROOT, 'build')))

from events_log_mount import EventsLogMount  # noqa: E402

CHILD = r'''
import json, sys, time
from syslogng import LogMessage
from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination
entry = ZorvaSyslogNgDestination()
entry.init({'destination_type': 'log_control'})
messages = []
for i in range(int(sys.argv[1])):
    msg = LogMessage()
    for k, v in (('PRIORITY', 'info'), ('HOST', 'bench'), ('FACILITY', 'auth'),
                 ('ISODATE', '2024-12-12T10:00:00+03:00'), ('MSG.zorva-audit.message_id', 'bench-%d' % i),
                 ('MSG.zorva-audit.user', 'alice'), ('MSG.zorva-audit.text', 'x' * 200)):
        msg[k] = v
    messages.append(msg)
start = time.monotonic()
answers = [entry.send(m) for m in messages]
elapsed = time.monotonic() - start
print(json.dumps({'seconds': elapsed, 'true': answers.count(True)}))
'''


def one_run(events):
    with EventsLogMount() as mount:
        env = mount.env()
        env['PYTHONPATH'] = ':'.join([os.path.join(BUILD, 'python3'), os.path.join(ROOT, 'testbed', 'double')])
        env['PYTHONDONTWRITEBYTECODE'] = '1'
        out = subprocess.run(mount.wrap() + [sys.executable, '-c', CHILD, str(events)], env=env,
                             stdout=subprocess.PIPE, check=True).stdout
        result = json.loads(out.decode().splitlines()[-1])
        if result['true'] != events:
            raise SystemExit('only %d of %d events answered true' % (result['true'], events))
        calls = mount.calls()
        return events / result['seconds'], calls.count('systemctl reload syslog-ng'), calls.count('mkls-file -R 0:High:0 /tavrel')


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rates = []
    for _ in range(runs):
        rate, reloads, labels = one_run(events)
        rates.append(rate)
        print('%d events: %.0f events/s, %d reloads, %d labels' % (events, rate, reloads, labels))
    print('median: %.0f events/s' % statistics.median(rates))


if __name__ == '__main__':
    main()
