"""One line of each system and security log family through the real daemon: its own parser
driver (message_type, and message_group_key naming the family's grouping pair), a settings tree
at the fixed path, and a file destination with the family pairs and the event pairs."""
import calendar
import json
import os
import sys
import unittest

from harness import Daemon, SettingsMount, flatten
from family_lines import LINES

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'fixtures'))
import family_tree  # noqa: E402

# Each log path takes its own family's line only.
SELECTORS = {'pam': 'pam_tally', 'oom': 'Out of memory', 'digsig': 'DIGSIG:', 'safepolicy': 'script=zorva-',
             'dpkg': '^[0-9]{4}-[0-9]{2}-[0-9]{2} ', 'printing': 'Create-Job', 'network': 'NetworkManager',
             'ovs': '^ovs[|]'}

LOG_PATH = '''
filter f_{t} {{ message("{selector}"); }};
parser p_{t} {{ python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                      options("message_type" "{t}" "message_group_key" "{key}")); }};
destination d_{t} {{ file("{{dir}}/{t}.jsonl" template("$(format-json --key {t}.* --key MSG.zorva-{t}.* --pair UNIXTIME=${{UNIXTIME}} --pair ISODATE=${{ISODATE}})\\n")); }};
log {{ source(s_in); filter(f_{t}); parser(p_{t}); destination(d_{t}); }};
'''


def config():
    body = 'source s_in { stdin(flags(no-parse)); };\n'
    for t in family_tree.TYPES:
        body += LOG_PATH.format(t=t, selector=SELECTORS[t], key=family_tree.GROUP_KEYS[t])
    return body


class FamiliesInTheDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with SettingsMount(family_tree.make_family_tree()) as mount:
            # the package manager's line time and the DHCP lease time are local times; three hours
            # ahead of UTC all year
            cls.daemon = Daemon(config(), env={'TZ': 'MSK-3'}, wrap=mount.wrap())
            cls.rc = cls.daemon.run_with_input([LINES[t] for t in family_tree.TYPES])
        cls.out = {}
        for t in family_tree.TYPES:
            cls.out[t] = [flatten(json.loads(l)) for l in cls.daemon.lines(t + '.jsonl')]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def one(self, t):
        self.assertEqual(self.rc, 0, self.daemon.output())
        self.assertEqual(len(self.out[t]), 1, (self.out, self.daemon.output()))
        record = self.out[t][0]
        self.assertTrue(record['MSG.zorva-%s.unique_id' % t])
        return record

    def family(self, record, t):
        return dict((k, v) for k, v in record.items() if k.startswith(t + '.'))

    def received_time(self, record, t):
        return {t + '.unixtime': record['UNIXTIME'], t + '.time': record['ISODATE']}

    def check(self, t, pairs, message_id):
        record = self.one(t)
        expected = dict(pairs)
        if t != 'dpkg':
            expected.update(self.received_time(record, t))
        self.assertEqual(self.family(record, t), expected)
        self.assertEqual(record['MSG.zorva-%s.message_id' % t], message_id)
        self.assertEqual(record['MSG.zorva-%s.type_en' % t], t + ' events')

    def test_pam(self):
        self.check('pam', {'pam.type': 'BLOCKED_BY_TALLY', 'pam.user': 'alice', 'pam.uid': '1001',
                           'pam.tally': '4', 'pam.deny': '3'}, 'PAM_LOCKOUT')

    def test_oom(self):
        self.check('oom', {'oom.type': 'PROCESS_OUT_OF_RAM', 'oom.pid': '4242', 'oom.exe': 'stress-ng',
                           'oom.uid': '1000'}, 'OOM_KILL')

    def test_digsig(self):
        self.check('digsig', {'digsig.type': 'UNSIGNED_BINARY', 'digsig.path': '/opt/my tool/run',
                              'digsig.uid': '1000', 'digsig.gid': '1001'}, 'UNSIGNED_BINARY_RUN')

    def test_safepolicy(self):
        self.check('safepolicy', {'safepolicy.type': 'ZORVA_USB_CONTROL', 'safepolicy.exe': 'zorva-usb-control',
                                  'safepolicy.state': 'enabled', 'safepolicy.user': 'alice'}, 'USB_CONTROL')

    def test_dpkg_takes_the_line_time(self):
        epoch = calendar.timegm((2024, 12, 12, 2, 6, 7, 0, 0, 0))
        self.check('dpkg', {'dpkg.status': 'install', 'dpkg.package': 'vim', 'dpkg.unixtime': str(epoch),
                            'dpkg.time': '2024-12-12T05:06:07+03:00'}, 'PACKAGE_INSTALL')

    def test_printing(self):
        self.check('printing', {'printing.type': 'JOB_CREATED', 'printing.product_name': '/printers/Office',
                                'printing.success': 'successful-ok', 'printing.group': '',
                                'printing.user': ''}, 'JOB_CREATED')

    def test_network_takes_the_lease_time(self):
        record = self.one('network')
        self.assertEqual(self.family(record, 'network'), {
            'network.type': 'AUTOMATIC_IP', 'network.interface': 'eth0', 'network.ipaddress': '192.168.1.10',
            'network.ipaddress_old': '', 'network.unixtime': '1733990401',
            'network.time': '2024-12-12T11:00:01+03:00'})
        self.assertEqual(record['MSG.zorva-network.message_id'], 'NET_ADDRESS')

    def test_ovs(self):
        self.check('ovs', {'ovs.type': 'OVS_CHANGE_MAC_LEVEL',
                           'ovs.command': 'ovs-vsctl set bridge br0 other_config:zorva_mac_level=3',
                           'ovs.other_config:zorva_mac_level': '3'}, 'OVS_MAC_CHANGED')


if __name__ == '__main__':
    unittest.main()
