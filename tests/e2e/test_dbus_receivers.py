"""Who receives the event signals on a system bus with the installed policy: root and the
members of zorva-admin and zorva-audit, and an account that a local policy file lets receive
them as the documentation shows; every other local user's subscription stays silent, a plain match
rule (the test tools' listener) as much as the eavesdropping one that dbus-monitor falls back
to. Who sends them: root's signal is received, one that uid 65534 emits reaches nobody. Runs
itself again inside private copies of the account files, adds the users and groups there, and
subscribes as each of them on a private bus."""
import json
import os
import subprocess
import sys
import time
import unittest

from private_bus import REPO, PrivateBus

ACCOUNTS = os.path.join(REPO, 'tests', 'fixtures', 'private_accounts')
# user -> its group beside its own; uids and gids far from the host's
USERS = {'zorva-probe-out': None, 'zorva-probe-audit': 'zorva-audit', 'zorva-probe-admin': 'zorva-admin',
         'zorva-probe-listener': None}
# the documented widening for one listener's account
LOCAL_POLICY = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="zorva-probe-listener">
    <allow receive_interface="ru.zorvasys.events.EventSender" receive_type="signal"/>
  </policy>
</busconfig>
'''
EVENT = ('--object-path', '/ru/zorvasys/events', '--signal', 'ru.zorvasys.events.EventSender.sendEvent',
         "'alice'", "'Winter2024!secret'")
# The same signal from another user, telling of a login of root's.
FORGED = EVENT[:4] + ("'root'", "'root'", "'successed_auth'", "'Login'", "''", "''", "'info'")
# Sent to every subscriber: "ready" until each monitor shows one (its rules are then in force),
# "done" after the event (once it arrived, so has the event, if at all).
MARKER = ('--object-path', '/probe', '--signal')
# dbus-monitor matching the interface alone (the documented check adds the sender), and a rule
# for the markers
MONITOR_RULES = ("type='signal',interface='ru.zorvasys.events.EventSender'", "type='signal',interface='probe.Marker'")


def add_accounts():
    """Adds the users and the groups they lack to the private copies of the account files."""
    groups = {}
    with open('/etc/group') as f:
        for line in f:
            fields = line.rstrip('\n').split(':')
            groups[fields[0]] = fields
    for i, (user, group) in enumerate(sorted(USERS.items())):
        with open('/etc/passwd', 'a') as f:
            f.write('%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n' % (user, 64901 + i, 64901 + i))
        groups[user] = [user, 'x', str(64901 + i), '']
        if group:
            fields = groups.setdefault(group, [group, 'x', str(64951 + i), ''])
            fields[3] = ','.join([m for m in fields[3].split(',') if m] + [user])
    with open('/etc/group', 'w') as f:
        f.write(''.join(':'.join(fields) + '\n' for fields in groups.values()))


def receipts(shipped):
    """What the event signal reached, per subscriber: the members received, up to the marker."""
    bus = PrivateBus()
    local = os.path.join(bus.dir, 'ru.zorvasys.events-local.conf')
    with open(local, 'w') as f:
        f.write(LOCAL_POLICY)
    bus.configure(shipped=shipped, local=[local])
    bus.start()
    subscribers = {}
    try:
        for user in ['root', 'nobody'] + sorted(USERS):
            subscribers[user] = bus.listen_as(user)
        monitors = {user: bus.monitor_as(user, *MONITOR_RULES) for user in ('root', 'nobody', 'zorva-probe-out')}
        deadline = time.time() + 10
        while time.time() < deadline and not all(m.signals() for m in monitors.values()):
            bus.gdbus('emit', *(MARKER + ('probe.Marker.ready',)))
            time.sleep(0.1)
        subscribers.update(('%s (dbus-monitor)' % user, m) for user, m in monitors.items())
        bus.gdbus('emit', *EVENT)
        bus.gdbus_as('nobody', 'emit', *FORGED)
        bus.gdbus('emit', *(MARKER + ('probe.Marker.done',)))
        out = {}
        for who, subscriber in subscribers.items():
            deadline = time.time() + 10
            while time.time() < deadline and 'done' not in [s['member'] for s in subscriber.signals()]:
                time.sleep(0.02)
            # a monitor sees the bus's own signals to it too; a listener shows whose event it got
            out[who] = sorted(s['member'] + ''.join(':' + a for a in s.get('args', [])[:1]) for s in subscriber.signals()
                              if s['interface'] in ('ru.zorvasys.events.EventSender', 'probe.Marker') and
                              s['member'] != 'ready')
        return out
    finally:
        for subscriber in subscribers.values():
            subscriber.close()
        bus.close()


def inside():
    add_accounts()
    print(json.dumps({'installed': receipts(True), 'none': receipts(False)}))


class SignalReceiversTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        out = subprocess.check_output([ACCOUNTS, sys.executable, os.path.abspath(__file__), 'inside'], timeout=120)
        cls.seen = json.loads(out.decode('utf-8').splitlines()[-1])

    def test_the_installed_policy_limits_receipt_to_root_and_the_two_groups_and_sending_to_root(self):
        # root's event alone: the one uid 65534 emitted reached no subscriber; root's bus
        # monitor sees every message sent, the refused one too (the documented check matches on
        # the sender for that)
        both, marker = ['done', 'sendEvent:alice'], ['done']
        monitored = ['done', 'sendEvent', 'sendEvent']
        self.assertEqual(self.seen['installed'], {'root': both, 'root (dbus-monitor)': monitored,
                                                  'zorva-probe-audit': both, 'zorva-probe-admin': both,
                                                  'zorva-probe-listener': both,
                                                  'zorva-probe-out': marker, 'zorva-probe-out (dbus-monitor)': marker,
                                                  'nobody': marker, 'nobody (dbus-monitor)': marker})

    def test_without_it_every_local_user_receives_both_signals(self):
        # what the policy is for, and proof that the subscribers above could have received them
        for who, members in self.seen['none'].items():
            expected = ['done', 'sendEvent', 'sendEvent'] if 'dbus-monitor' in who else \
                ['done', 'sendEvent:alice', 'sendEvent:root']
            self.assertEqual(members, expected, who)


if __name__ == '__main__':
    if sys.argv[1:] == ['inside']:
        inside()
    else:
        unittest.main()
