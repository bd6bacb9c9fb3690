"""Who receives the event signals on a system bus: under the default policy with the shipped
policy file, every local user; with the optional receivers file of the examples, root and the
members of zorva-admin and zorva-audit only. Runs itself again inside private copies of the
account files, adds the users and groups there, and subscribes as each of them on a private
bus."""
import json
import os
import subprocess
import sys
import time
import unittest

from private_bus import REPO, PrivateBus

RECEIVERS = os.path.join(REPO, 'examples', 'ru.zorvasys.events-receivers.conf')
ACCOUNTS = os.path.join(REPO, 'tests', 'fixtures', 'private_accounts')
# user -> its group beside its own; uids and gids far from the host's
USERS = {'zorva-probe-out': None, 'zorva-probe-audit': 'zorva-audit', 'zorva-probe-admin': 'zorva-admin'}
EVENT = ('--object-path', '/ru/zorvasys/events', '--signal', 'ru.zorvasys.events.EventSender.sendEvent',
         "'alice'", "'mistyped password'")
# sent after the event to every subscriber: once it arrived, so has the event, if at all
MARKER = ('--object-path', '/probe', '--signal', 'probe.Marker.done')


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


def receipts(policies):
    """What the event signal reached: per subscriber (root and each user), the members
    received up to the marker."""
    bus = PrivateBus(policies).start()
    listeners = {}
    try:
        listeners['root'] = bus.listen_as('root')
        for user in USERS:
            listeners[user] = bus.listen_as(user)
        bus.gdbus('emit', *EVENT)
        bus.gdbus('emit', *MARKER)
        out = {}
        for who, listener in listeners.items():
            deadline = time.time() + 10
            while time.time() < deadline and 'done' not in [s['member'] for s in listener.signals()]:
                time.sleep(0.02)
            out[who] = [s['member'] for s in listener.signals()]
        return out
    finally:
        for listener in listeners.values():
            listener.close()
        bus.close()


def inside():
    add_accounts()
    print(json.dumps({'default': receipts(()), 'receivers': receipts((RECEIVERS,))}))


class SignalReceiversTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        out = subprocess.check_output([ACCOUNTS, sys.executable, os.path.abspath(__file__), 'inside'], timeout=120)
        cls.seen = json.loads(out.decode('utf-8').splitlines()[-1])

    def test_by_default_every_local_user_receives_the_signal(self):
        for who in ['root'] + sorted(USERS):
            self.assertEqual(self.seen['default'][who], ['sendEvent', 'done'], who)

    def test_the_receivers_file_limits_receipt_to_root_and_the_two_groups(self):
        self.assertEqual(self.seen['receivers'], {'root': ['sendEvent', 'done'],
                                                  'zorva-probe-audit': ['sendEvent', 'done'],
                                                  'zorva-probe-admin': ['sendEvent', 'done'],
                                                  'zorva-probe-out': ['done']})


if __name__ == '__main__':
    if sys.argv[1:] == ['inside']:
        inside()
    else:
        unittest.main()
