"""One line of each device and virtualisation family through the real daemon: the USB
pre-parser in a log path of its own (no catalogue), and the USB, cloud-daemon and container
parsers with message_group_key naming the family's type pair, a settings tree at the fixed
path, and a file destination with the family pairs and the event pairs."""
import json
import os
import sys
import unittest

from harness import Daemon, SettingsMount, flatten

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'fixtures'))
import device_tree  # noqa: E402

FAMILIES = ('usb_preparser',) + device_tree.TYPES
LINES = {
    'usb_preparser': 'kernel: [ 5.123456] usb 1-1.2: New USB device found, idVendor=0781, idProduct=5567, '
                     'bcdDevice= 1.00',
    'usb': 'kernel: [ 9.876543] usb 1-1.2: USB disconnect, device number 5',
    'oned': 'Thu Dec 12 08:00:01 2024 [Z0][ReM][D]: Req:4211 UID:0 one.vm.deploy result SUCCESS, 42',
    'docker': 'dockerd.audit|42|operator|host7|start|success|id=c1|name=web|image=base',
}
# Each log path takes its own family's line only.
SELECTORS = {'usb_preparser': 'New USB device found', 'usb': 'USB disconnect', 'oned': 'Req:',
             'docker': '^dockerd'}
PREFIXES = {'usb_preparser': 'usb'}

LOG_PATH = '''
filter f_{t} {{ message("{selector}"); }};
parser p_{t} {{ python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                      options({options})); }};
destination d_{t} {{ file("{{dir}}/{t}.jsonl" template("$(format-json --key {p}.* --key MSG.zorva-{p}.* --pair UNIXTIME=${{UNIXTIME}} --pair ISODATE=${{ISODATE}})\\n")); }};
log {{ source(s_in); filter(f_{t}); parser(p_{t}); destination(d_{t}); }};
'''


def config():
    body = 'source s_in { stdin(flags(no-parse)); };\n'
    for t in FAMILIES:
        options = '"message_type" "%s"' % t
        if t in device_tree.GROUP_KEYS:
            options += ' "message_group_key" "%s"' % device_tree.GROUP_KEYS[t]
        body += LOG_PATH.format(t=t, p=PREFIXES.get(t, t), selector=SELECTORS[t], options=options)
    return body


class DeviceFamiliesInTheDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with SettingsMount(device_tree.make_device_tree()) as mount:
            cls.daemon = Daemon(config(), wrap=mount.wrap())
            cls.rc = cls.daemon.run_with_input([LINES[t] for t in FAMILIES])
        cls.out = {}
        for t in FAMILIES:
            cls.out[t] = [flatten(json.loads(l)) for l in cls.daemon.lines(t + '.jsonl')]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.cleanup()

    def check(self, t, pairs, message_id=None):
        self.assertEqual(self.rc, 0, self.daemon.output())
        self.assertEqual(len(self.out[t]), 1, (self.out, self.daemon.output()))
        record = self.out[t][0]
        prefix = PREFIXES.get(t, t)
        family = dict((k, v) for k, v in record.items() if k.startswith(prefix + '.'))
        self.assertEqual(family, pairs)
        events = dict((k, v) for k, v in record.items() if k.startswith('MSG.'))
        if message_id is None:
            self.assertEqual(events, {})
        else:
            self.assertEqual(events['MSG.zorva-%s.message_id' % t], message_id)
            self.assertEqual(events['MSG.zorva-%s.type_en' % t], t + ' events')
            self.assertTrue(events['MSG.zorva-%s.unique_id' % t])
        return record

    def received_time(self, t):
        record = self.out[t][0]
        return {PREFIXES.get(t, t) + '.unixtime': record['UNIXTIME'], PREFIXES.get(t, t) + '.time': record['ISODATE']}

    def test_usb_preparser_tags_only(self):
        pairs = {'usb.type': 'NEW_USB_DEVICE', 'usb.id': 'usb 1-1.2', 'usb.vendor_id': '0781',
                 'usb.product_id': '5567'}
        pairs.update(self.received_time('usb_preparser'))
        self.check('usb_preparser', pairs)

    def test_usb(self):
        pairs = {'usb.type': 'USB_DISCONNECT'}
        pairs.update(self.received_time('usb'))
        self.check('usb', pairs, 'USB_GONE')

    def test_oned_keeps_the_line_date(self):
        pairs = {'oned.type': 'DRAVN_LOG_FUNCTION', 'oned.uid': '0', 'oned.request_id': '4211',
                 'oned.function': 'one.vm.deploy', 'oned.result': 'SUCCESS',
                 'oned.unixtime': self.out['oned'][0]['UNIXTIME'], 'oned.time': 'Thu Dec 12 08:00:01 2024'}
        self.check('oned', pairs, 'CLOUD_CALL')

    def test_docker(self):
        pairs = {'docker.uid': '42', 'docker.user': 'operator', 'docker.machineid': 'host7', 'docker.type': 'start',
                 'docker.result': 'success', 'docker.id': 'c1', 'docker.payload': 'name=web|image=base'}
        pairs.update(self.received_time('docker'))
        self.check('docker', pairs, 'CONTAINER_START')


if __name__ == '__main__':
    unittest.main()
