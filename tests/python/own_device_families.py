# -*- coding: utf-8 -*-
"""The USB pre-parser, the USB parser, the cloud-daemon parser and the container parser as
the interpreter sees them, built through the parser factory and the parser entry.

This process owns its catalogue: it is built from the device tree before any parser. Each
type also has an event without group values, so a parser that wrongly handed a rejected line
to the base class would answer true."""
import subprocess
import sys
import unittest

import device_tree
import family_support
from family_support import (NOTHING, UNIXTIME, UNSET, decode_failure, event_id, family_writes,
                            new_message, own_catalogue, printed_pair, stand_in_ausyscall)
from zorva_test_support import PY2, captured_stdout, stdout_lines

stand_in_ausyscall()
own_catalogue(device_tree.make_device_tree())

from syslog_ng_mod_zorva.zorva_syslog_ng_parser import ZorvaSyslogNgParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_parser import ModZorvaParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser import ModZorvaBasicParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_usb_preparser import ModZorvaUsbPreparser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_usb_parser import ModZorvaUsbParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_oned_parser import ModZorvaOnedParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_docker_parser import ModZorvaDockerParser  # noqa: E402


def options_for(message_type):
    return {'message_type': message_type, 'message_group_key': device_tree.GROUP_KEYS[message_type]}


def parser_for(message_type):
    if message_type == 'usb_preparser':
        return ModZorvaParser.get_parser({'message_type': message_type})
    return ModZorvaParser.get_parser(options_for(message_type))


class FamilyCase(family_support.FamilyCase):
    def parser_for(self, message_type):
        return parser_for(message_type)


class UsbPreparserTest(FamilyCase):
    TYPE = 'usb_preparser'
    PREFIX = 'usb'
    NEW = b'kernel: [ 5.123456] usb 1-1: New USB device found, idVendor=0781, idProduct=5567, bcdDevice= 1.00'
    LABELS = ['ModZorvaUsbPreparser.parse_new_device()', 'ModZorvaUsbPreparser.parse_product()',
              'ModZorvaUsbPreparser.parse_manufacturer()', 'ModZorvaUsbPreparser.parse_serial_number()']

    def new_device(self, vendor='0781', product='5567', device='usb 1-1'):
        return [('usb.type', 'NEW_USB_DEVICE'), ('usb.id', device), ('usb.vendor_id', vendor),
                ('usb.product_id', product)] + self.time_pairs()

    def kind(self, code, name, value, device='usb 1-1'):
        return [('usb.type', code), ('usb.id', device), ('usb.' + name, value)] + self.time_pairs()

    def product(self, value, device='usb 1-1'):
        return self.kind('USB_PRODUCT', 'product_name', value, device)

    def manufacturer(self, value, device='usb 1-1'):
        return self.kind('USB_MANUFACTURER', 'manufacturer', value, device)

    def serial(self, value, device='usb 1-1'):
        return self.kind('USB_SERIAL_NUMBER', 'serial_number', value, device)

    def tagged(self, table):
        """Rows of (line, pairs or NOTHING): the pre-parser answers whether it tagged, never
        consults a catalogue."""
        self.check_table([(line, bool(pairs), pairs, None) for line, pairs in table])

    def test_attach_lines(self):
        self.tagged([
            (self.NEW, self.new_device()),
            (b'usb 2-3: New USB device found, idVendor=1d6b, idProduct=0002,', self.new_device('1d6b', '0002', 'usb 2-3')),
            (b'usb 1-1: New USB device found, idVendor=0781, idProduct=5567', NOTHING),
            (b'usb 1-1: New USB device strings: Mfr=1, Product=2, SerialNumber=3', NOTHING),
            (b'kernel: usb 1-1: Product: Cruzer Blade  ', self.product('Cruzer Blade  ')),
            (b'usb 1-1: Product:   Cruzer', self.product('Cruzer')),
            (b'usb 1-1: Product: ', NOTHING),
            (b'usb 1-1: Product:   ', self.product(' ')),
            (b'usb 1-1: Manufacturer: SanDisk', self.manufacturer('SanDisk')),
            (b'usb 1-1: Manufacturer: ', NOTHING),
            (b'usb 1-1: Manufacturer:    ', self.manufacturer(' ')),
            (b'usb 1-1: SerialNumber: 4C530001230512116293', self.serial('4C530001230512116293')),
            (b'usb 1-1: SerialNumber:  4C53', self.serial(' 4C53')),
            (b'usb 1-1: x SerialNumber: a SerialNumber: b', self.serial('b')),
            (b'usb 1-1:SerialNumber: 4C53', NOTHING),
            # the first kind in the order new device, product, manufacturer, serial number wins
            (b'usb 1-1: Product: Stick SerialNumber: 42', self.product('Stick SerialNumber: 42')),
            # text before the identifier; of two identifiers the last that fits is taken
            (b'xhci_hcd 0000:00:14.0: usb 1-1: Product: X', self.product('X')),
            (b'usb 1-1: usb 2-3: Manufacturer: Y', self.manufacturer('Y', 'usb 2-3')),
            (b'usb 1-1: Product: X\nusb 1-1: Manufacturer: Y', self.product('X')),
            (b'first line\nusb 1-1: Product: X', NOTHING),
            (b'usb 1-1: Product:\tX', NOTHING),
            (b'USB 1-1: Product: X', NOTHING),
            (b'usb 1-1 : Product: X', NOTHING),
            (b'', NOTHING),
        ])

    def test_hub_port_paths(self):
        for device in ('usb 1-1.2', 'usb 2-1.4.3.1'):
            d = device.encode()
            self.tagged([
                (d + b': New USB device found, idVendor=046d, idProduct=c52b, bcdDevice=12.10',
                 self.new_device('046d', 'c52b', device)),
                (d + b': Product: USB Receiver', self.product('USB Receiver', device)),
                (d + b': Manufacturer: Logitech', self.manufacturer('Logitech', device)),
                (d + b': SerialNumber: 0123', self.serial('0123', device)),
            ])
        # a dot without digits after it makes no identifier
        for device in (b'usb 1-1.', b'usb 1-1.2.', b'usb 1-1.x', b'usb 1-1..2'):
            self.tagged([(device + b': Product: X', NOTHING), (device + b': SerialNumber: 1', NOTHING)])

    def test_classes_by_build(self):
        arabic_one = u'\u0661'
        em_space = u'\u2003'
        digits_line = (u'usb %s-1: Product: X' % arabic_one).encode('utf-8')
        spaced_vendor = (u'usb 1-1: New USB device found, idVendor=07%s81, idProduct=5567,' % em_space).encode('utf-8')
        non_ascii_name = u'usb 1-1: Product: Флешка «Ё»'.encode('utf-8')
        self.tagged([(non_ascii_name, self.product(u'Флешка «Ё»'))])
        if PY2:
            self.tagged([(digits_line, NOTHING),
                         (spaced_vendor, self.new_device(u'07%s81' % em_space, '5567'))])
        else:
            self.tagged([(digits_line, self.product('X', u'usb %s-1' % arabic_one)),
                         (spaced_vendor, NOTHING)])

    def test_undecodable_line_prints_one_pair_per_kind(self):
        line = b'usb 1-1: Product: Cruzer \xff'
        answer, msg, printed = self.run_line(line)
        self.assertIs(answer, False)
        self.assertEqual(msg.writes, [])
        self.assertEqual(printed, [printed_pair(label, decode_failure(line)) for label in self.LABELS])

    def test_unreadable_values(self):
        answer, msg, printed = self.run_line(b'usb 1-1: Product: X', unreadable=['MESSAGE'])
        self.assertIs(answer, False)
        self.assertEqual(msg.writes, [])
        self.assertEqual(printed, [printed_pair(label, UNSET) for label in self.LABELS])
        # after a recognition the error leaves parse, with the pairs so far written
        msg = new_message(b'usb 1-1: Manufacturer: SanDisk', ['UNIXTIME'])
        with self.assertRaises(KeyError):
            parser_for(self.TYPE).parse(msg)
        self.assertEqual(family_writes(msg, 'usb.'), self.manufacturer('SanDisk')[:3])

    def test_line_operations_and_object(self):
        parser = parser_for(self.TYPE)
        self.assertIs(type(parser), ModZorvaUsbPreparser)
        self.assertEqual(type(parser).__bases__, (object,))
        self.assertEqual(sorted(vars(parser)), ['_ModZorvaUsbPreparser__manufacturer_regex',
                                                '_ModZorvaUsbPreparser__new_device_regex',
                                                '_ModZorvaUsbPreparser__product_regex',
                                                '_ModZorvaUsbPreparser__serial_number_regex'])
        self.assertIs(ModZorvaUsbPreparser().deinit(), True)
        msg = new_message(b'usb 1-1: Product: X')
        self.assertIs(parser.parse_new_device(msg), False)
        self.assertIs(parser.parse_serial_number(msg), False)
        self.assertEqual(msg.writes, [])
        self.assertIs(parser.parse_product(msg), True)
        self.assertIs(parser.deinit(), True)
        self.assertIs(parser.parse(new_message(b'usb 1-1: Manufacturer: Y')), True)
        self.assertRaises(TypeError, ModZorvaUsbPreparser, {'message_type': 'usb_preparser'})

    def test_parse_goes_through_a_subclass_line_operations(self):
        class NoProducts(ModZorvaUsbPreparser):
            def parse_product(self, msg):
                return 0

            def parse_serial_number(self, msg):
                return 'yes'

        # the last operation's answer is parse's, unchanged
        answer, msg, _ = self.run_line(b'usb 1-1: Product: X', NoProducts())
        self.assertEqual((answer, msg.writes), ('yes', []))
        answer, msg, _ = self.run_line(b'usb 1-1: Manufacturer: Y', NoProducts())
        self.assertIs(answer, True)
        self.assertEqual(family_writes(msg, 'usb.'), self.manufacturer('Y'))


class UsbParserTest(FamilyCase):
    TYPE = 'usb'
    LABEL = 'ModZorvaUsbParser.parse()'

    def pairs(self, code):
        return [('usb.type', code)] + self.time_pairs()

    def test_lines(self):
        storage, gone = self.pairs('USB_MASS_STORAGE_DETECTED'), self.pairs('USB_DISCONNECT')
        self.check_table([
            (b'kernel: [ 6.1] usb-storage 1-1:1.0: USB Mass Storage device detected', True, storage, 'USB_STORAGE'),
            (b'USB Mass Storage device detected', True, storage, 'USB_STORAGE'),
            (b'kernel: usb 1-1.2: USB disconnect, device number 5', True, gone, 'USB_GONE'),
            (b'USB disconnect; USB Mass Storage device detected', True, storage, 'USB_STORAGE'),
            (b'first line\nusb 1-1: USB disconnect, device number 5', True, gone, 'USB_GONE'),
            # recognised, but the catalogue turns it away: the pairs stay, the base says no
            (device_tree.EXCLUDED_DISCONNECT.encode(), False, gone, None),
            (b'usb 1-1: usb disconnect, device number 5', False, NOTHING, None),
            (b'USB MASS STORAGE DEVICE DETECTED', False, NOTHING, None),
            (b'USB  disconnect', False, NOTHING, None),
            (b'', False, NOTHING, None),
        ])

    def test_undecodable_line_is_searched_all_the_same(self):
        self.check_table([(b'usb-storage \xff\xfe 1-1:1.0: USB Mass Storage device detected', True,
                           self.pairs('USB_MASS_STORAGE_DETECTED'), 'USB_STORAGE')])

    def test_unreadable_values_print_one_pair(self):
        for line, unreadable, pairs in (
                (b'usb 1-1: USB disconnect', ['MESSAGE'], NOTHING),
                (b'usb 1-1: USB disconnect', ['UNIXTIME'], [('usb.type', 'USB_DISCONNECT')]),
                (b'USB Mass Storage device detected', ['ISODATE'],
                 [('usb.type', 'USB_MASS_STORAGE_DETECTED'), ('usb.unixtime', UNIXTIME)])):
            answer, msg, printed = self.run_line(line, unreadable=unreadable)
            self.assertIs(answer, False, unreadable)
            self.assertEqual(family_writes(msg, 'usb.'), pairs, unreadable)
            self.assertIsNone(event_id(msg, 'usb'))
            self.assertEqual(printed, [printed_pair(self.LABEL, UNSET)])

    def test_members(self):
        parser = parser_for('usb')
        self.assertIsInstance(parser, ModZorvaBasicParser)
        own = set(vars(parser)) - set(vars(ModZorvaBasicParser(options_for('usb'))))
        self.assertEqual(own, set(['_ModZorvaUsbParser__mass_storage_string',
                                   '_ModZorvaUsbParser__device_disconnect_string']))
        self.assertEqual(parser._ModZorvaUsbParser__mass_storage_string, 'USB Mass Storage device detected')
        self.assertEqual(parser._ModZorvaUsbParser__device_disconnect_string, 'USB disconnect')
        self.assertIs(parser.deinit(), True)


class OnedParserTest(FamilyCase):
    TYPE = 'oned'
    LABEL = 'ModZorvaOnedParser.parse()'
    DATE = 'Thu Dec 12 08:00:01 2024'
    HEAD = DATE + ' [Z0][ReM][D]: Req:4211 UID:0 '

    def line(self, call, tail='result SUCCESS, 42', head=None):
        return ((head or self.HEAD) + call + ' ' + tail).encode('utf-8')

    def pairs(self, function, result='SUCCESS', uid='0', request_id='4211', date=DATE):
        return [('oned.type', 'DRAVN_LOG_FUNCTION'), ('oned.uid', uid), ('oned.request_id', request_id),
                ('oned.function', function), ('oned.result', result), ('oned.unixtime', UNIXTIME),
                ('oned.time', date)]

    def test_calls(self):
        table = [
            (self.line('one.vm.deploy'), True, self.pairs('one.vm.deploy'), 'CLOUD_CALL'),
            (b'Mon Mar 03 11:22:33 2025 [Z0][ReM][D]: Req:7 UID:2 one.user.passwd result SUCCESS', True,
             self.pairs('one.user.passwd', uid='2', request_id='7', date='Mon Mar 03 11:22:33 2025'), 'CLOUD_CALL'),
            # a result the catalogue turns away: the pairs stay, the base says no
            (self.line('one.vm.action', 'result FAILURE [one.vm.action] Error'), False,
             self.pairs('one.vm.action', 'FAILURE'), None),
            (self.line('one.vm.infox'), True, self.pairs('one.vm.infox'), 'CLOUD_CALL'),
            (self.line('one.vm.INFO'), True, self.pairs('one.vm.INFO'), 'CLOUD_CALL'),
            (self.line('one'), True, self.pairs('one'), 'CLOUD_CALL'),
            (self.line('info'), False, NOTHING, None),
            (self.line('ONE.vm.deploy'), False, NOTHING, None),
            (self.line('', 'result SUCCESS'), False, NOTHING, None),
            (self.line('x one.vm.deploy'), False, NOTHING, None),
            (self.line('one.vm.deploy extra'), True, self.pairs('one.vm.deploy extra'), 'CLOUD_CALL'),
            (self.line('one.vm.deploy', 'result FAILURE result SUCCESS'), True,
             self.pairs('one.vm.deploy result FAILURE'), 'CLOUD_CALL'),
            (self.line('one.vm.deploy', 'result SUCCESS,'), True, self.pairs('one.vm.deploy'), 'CLOUD_CALL'),
            (self.line('one.vm.deploy', 'result ,'), False, NOTHING, None),
            (self.line('one.vm.deploy', 'finished'), False, NOTHING, None),
            (self.line('one.vm.deploy', 'result SUCCESS\nsecond line'), True, self.pairs('one.vm.deploy'),
             'CLOUD_CALL'),
            (self.line('one.vm.deploy', head='Thu Dec  2 08:00:01 2024 [Z0]: Req:1 UID:0 '), False, NOTHING, None),
            (self.line('one.vm.deploy', head='oned: ' + self.HEAD), False, NOTHING, None),
            (self.line('one.vm.deploy', head=self.DATE + ': Req:4211 UID:0 '), False, NOTHING, None),
            (self.line('one.vm.deploy', head='Xyz Abc 99 99:99:99 0000 x: Req:4211 UID:0 '), True,
             self.pairs('one.vm.deploy', date='Xyz Abc 99 99:99:99 0000'), 'CLOUD_CALL'),
            (b'', False, NOTHING, None),
        ]
        for call in ('one.vm.info', 'one.vmpool.infoextended', 'one.zone.raftstatus', 'one.host.monitoring',
                     'one.vm.status'):
            table.append((self.line(call), False, NOTHING, None))
        self.check_table(table)

    def test_classes_by_build(self):
        word = self.line('one.vm.deploy', u'result Érfolg')
        wide_uid = self.line('one.vm.deploy', head=self.HEAD.replace('UID:0', u'UID:\u0661'))
        if PY2:
            self.check_table([(word, False, NOTHING, None), (wide_uid, False, NOTHING, None)])
        else:
            self.check_table([(word, True, self.pairs('one.vm.deploy', u'Érfolg'), 'CLOUD_CALL'),
                              (wide_uid, True, self.pairs('one.vm.deploy', uid=u'\u0661'), 'CLOUD_CALL')])

    def test_undecodable_and_unreadable_lines(self):
        line = self.line('one.vm.deploy') + b' \xc3('
        for unreadable, error in (((), decode_failure(line)), (['MESSAGE'], UNSET)):
            answer, msg, printed = self.run_line(line, unreadable=unreadable)
            self.assertIs(answer, False)
            self.assertEqual(msg.writes, [])
            self.assertEqual(printed, [printed_pair(self.LABEL, error)])
        msg = new_message(self.line('one.vm.deploy'), ['UNIXTIME'])
        self.assertRaises(KeyError, parser_for('oned').parse, msg)
        self.assertEqual(family_writes(msg, 'oned.'), self.pairs('one.vm.deploy')[:5])

    def test_check_function(self):
        check = parser_for('oned').check_function
        for function, read_only in (('one.vm.info', True), ('status', True), ('one.vm.infox', False),
                                    ('one.vm.Info', False), ('one', False), ('', False), ('one.vm.', False),
                                    ('a.b.c.monitoring', True), ('one.info.deploy', False)):
            self.assertIs(check({'function': function, 'result': 'SUCCESS'}), read_only, function)
        self.assertRaises(KeyError, check, {'result': 'x'})

    def test_subclass_check_function_decides(self):
        seen = []

        class RecordsAll(ModZorvaOnedParser):
            def check_function(self, data):
                seen.append(dict(data))
                return data['function'].endswith('deploy')

        parser = RecordsAll(options_for('oned'))
        answer, msg, _ = self.run_line(self.line('one.vm.info'), parser)
        self.assertIs(answer, True)
        self.assertEqual(family_writes(msg, 'oned.'), self.pairs('one.vm.info'))
        self.assertEqual(seen, [{'datetime': self.DATE, 'request_id': '4211', 'uid': '0',
                                 'function': 'one.vm.info', 'result': 'SUCCESS'}])
        answer, msg, _ = self.run_line(self.line('one.vm.deploy'), parser)
        self.assertEqual((answer, msg.writes), (False, []))

    def test_members(self):
        parser = parser_for('oned')
        own = set(vars(parser)) - set(vars(ModZorvaBasicParser(options_for('oned'))))
        self.assertEqual(own, set(['_ModZorvaOnedParser__regex_oned', '_ModZorvaOnedParser__functions_not_saved',
                                   '_ModZorvaOnedParser__message_names']))
        self.assertEqual(parser._ModZorvaOnedParser__functions_not_saved,
                         set(['info', 'infoextended', 'raftstatus', 'monitoring', 'status']))
        self.assertEqual(parser._ModZorvaOnedParser__message_names, {'one': 'DRAVN_LOG_FUNCTION'})
        self.assertIs(parser.deinit(), True)


class DockerParserTest(FamilyCase):
    TYPE = 'docker'
    RECORD = b'dockerd.audit|42|operator|host7|start|success|id=c1'

    def pairs(self, uid='42', user='operator', machine='host7', kind='start', result='success', cid='c1',
              payload=None):
        out = [('docker.uid', uid), ('docker.user', user), ('docker.machineid', machine), ('docker.type', kind),
               ('docker.result', result), ('docker.id', cid)]
        if payload is not None:
            out.append(('docker.payload', payload))
        return out + self.time_pairs()

    def test_records(self):
        fields = ('a', 'b', 'c', 'd', 'e', 'f')
        self.check_table([
            (self.RECORD + b'|name=web|image=base', True, self.pairs(payload='name=web|image=base'),
             'CONTAINER_START'),
            (self.RECORD, True, self.pairs(), 'CONTAINER_START'),
            (self.RECORD + b'|', True, self.pairs(), 'CONTAINER_START'),
            (self.RECORD + b'|\nnext', True, self.pairs(), 'CONTAINER_START'),
            (b'dockerd.audit|0|root|m|remove|failure|id=9f|force=true', True,
             self.pairs('0', 'root', 'm', 'remove', 'failure', '9f', 'force=true'), 'CONTAINER_REMOVE'),
            # an empty type field reaches the catalogue's event without group values
            (b'dockerd.audit||||||id=', True, self.pairs('', '', '', '', '', ''), 'UNTAGGED'),
            (b'dockerd-audit|a|b|c|start|e|id=f', True, self.pairs('a', 'b', 'c', 'start', 'e', 'f'),
             'CONTAINER_START'),
            (b'dockerd:audit|a|b|c|d|e|id=f', False, self.pairs(*fields), None),
            # a type without an event: the pairs stay, the base says no
            (b'dockerd.audit|42|operator|host7|stop|success|id=c1', False, self.pairs(kind='stop'), None),
            (self.RECORD + b'|first\nsecond', True, self.pairs(payload='first'), 'CONTAINER_START'),
            (b'dockerd.audit|42|oper\nator|host7|start|success|id=c1', True, self.pairs(user='oper\nator'),
             'CONTAINER_START'),
            (u'dockerd.audit|42|José|хост|start|успех|id=c1|имя=веб'.encode('utf-8'), True,
             self.pairs(user=u'José', machine=u'хост', result=u'успех', payload=u'имя=веб'), 'CONTAINER_START'),
            (b' ' + self.RECORD, False, NOTHING, None),
            (b'host: ' + self.RECORD, False, NOTHING, None),
            (self.RECORD.replace(b'dockerd', b'Dockerd'), False, NOTHING, None),
            (self.RECORD.replace(b'audit', b'AUDIT'), False, NOTHING, None),
            (b'dockerd.audit|42|operator|host7|start|id=c1', False, NOTHING, None),
            (b'dockerd.audit|42|operator|host7|start|success|extra|id=c1', False, NOTHING, None),
            (b'dockerd.audit|42|operator|host7|start|success|c1', False, NOTHING, None),
            (b'dockerd.audit\n|42|operator|host7|start|success|id=c1', False, NOTHING, None),
            (b'', False, NOTHING, None),
        ])

    def test_undecodable_line_raises_and_writes_nothing(self):
        line = self.RECORD + b'|name=\xe9'
        msg = new_message(line)
        with captured_stdout() as out:
            with self.assertRaises(UnicodeDecodeError) as ctx:
                parser_for('docker').parse(msg)
        self.assertEqual(repr(ctx.exception), repr(decode_failure(line)))
        self.assertEqual(msg.writes, [])
        self.assertEqual(stdout_lines(out), [])

    def test_encoded_surrogate_by_build(self):
        # 2.7's decoder takes it as a character, 3's refuses it
        line = b'dockerd.audit|42|op\xed\xa0\x80|host7|start|success|id=c1'
        msg = new_message(line)
        if PY2:
            self.assertIs(parser_for('docker').parse(msg), True)
            self.assertEqual(msg[b'docker.user'], b'op\xed\xa0\x80')
        else:
            self.assertRaises(UnicodeDecodeError, parser_for('docker').parse, msg)
            self.assertEqual(msg.writes, [])

    def test_unreadable_values_raise(self):
        msg = new_message(self.RECORD, ['MESSAGE'])
        self.assertRaises(KeyError, parser_for('docker').parse, msg)
        self.assertEqual(msg.writes, [])
        msg = new_message(self.RECORD + b'|p', ['UNIXTIME'])
        self.assertRaises(KeyError, parser_for('docker').parse, msg)
        self.assertEqual(family_writes(msg, 'docker.'), self.pairs(payload='p')[:7])

    def test_members(self):
        parser = parser_for('docker')
        own = set(vars(parser)) - set(vars(ModZorvaBasicParser(options_for('docker'))))
        self.assertEqual(own, set(['_ModZorvaDockerParser__regex']))
        self.assertIs(parser.deinit(), True)


class FactoryRowsTest(unittest.TestCase):
    ROWS = [('usb_preparser', ModZorvaUsbPreparser), ('usb', ModZorvaUsbParser), ('oned', ModZorvaOnedParser),
            ('docker', ModZorvaDockerParser)]

    def test_rows_build_their_classes_through_the_entry(self):
        for message_type, cls in self.ROWS:
            entry = ZorvaSyslogNgParser()
            self.assertIs(entry.init(options_for(message_type) if message_type != 'usb_preparser'
                                     else {'message_type': message_type, 'other': 'ignored'}), True)
            self.assertIs(type(entry.parser), cls, message_type)
            self.assertEqual(issubclass(cls, ModZorvaBasicParser), message_type != 'usb_preparser')
            self.assertIs(entry.deinit(), True)

    def test_entry_answers_each_family(self):
        for message_type, line, answer in (
                ('usb_preparser', b'usb 1-1.3: Product: X', True),
                ('usb_preparser', b'usb 1-1: USB disconnect', False),
                ('usb', b'usb 1-1: USB disconnect', True),
                ('oned', OnedParserTest.HEAD.encode() + b'one.vm.deploy result SUCCESS', True),
                ('docker', b'dockerd.audit|1|u|m|start|ok|id=1', True),
                ('docker', b'usb 1-1: USB disconnect', False)):
            entry = ZorvaSyslogNgParser()
            entry.init({'message_type': message_type,
                        'message_group_key': device_tree.GROUP_KEYS.get(message_type, '')})
            self.assertIs(entry.parse(new_message(line)), answer, (message_type, line))

    def test_entry_loads_every_parser_module_in_table_order(self):
        # A fresh interpreter: here the modules are loaded already.
        recorder = '\n'.join([
            'import sys',
            'seen = []',
            'class Recorder(object):',
            '    def find_module(self, name, path=None):',
            '        if name.startswith("syslog_ng_mod_zorva.parsers.mod_") and name not in seen:',
            '            seen.append(name.rsplit(".", 1)[1])',
            '    def find_spec(self, name, path=None, target=None):',
            '        self.find_module(name)',
            'sys.meta_path.insert(0, Recorder())',
            'import syslog_ng_mod_zorva.zorva_syslog_ng_parser',
            'print(" ".join(seen))'])
        out = subprocess.check_output([sys.executable, '-c', recorder]).decode().split()
        # The basic parser's module comes in with the first module that loads it.
        self.assertEqual([m for m in out if m != 'mod_zorva_basic_parser'], [
            'mod_zorva_parser', 'mod_zorva_usb_preparser', 'mod_zorva_audit_parser', 'mod_zorva_context_parser',
            'mod_zorva_dpkg_parser', 'mod_zorva_digsig_parser', 'mod_zorva_network_parser', 'mod_zorva_usb_parser',
            'mod_zorva_printing_parser', 'mod_zorva_oom_parser', 'mod_zorva_safepolicy_parser',
            'mod_zorva_pam_parser', 'mod_zorva_ovs_parser', 'mod_zorva_docker_parser', 'mod_zorva_oned_parser'])
        self.assertIn('mod_zorva_basic_parser', out)

    def test_near_misses_build_the_basic_parser(self):
        for message_type in ('USB', 'usb ', 'usb-preparser', 'usb_preparser ', 'Oned', 'dockerd'):
            entry = ZorvaSyslogNgParser()
            self.assertIs(entry.init({'message_type': message_type}), True)
            self.assertIs(type(entry.parser), ModZorvaBasicParser, message_type)


if __name__ == '__main__':
    unittest.main()
