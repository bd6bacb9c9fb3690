# -*- coding: utf-8 -*-
"""The network-manager and virtual-switch parsers as the interpreter sees them.

This process owns its catalogue: own_families builds it from the family tree before any
parser, with one event per type code (some codes have none) and one event without group
values per type."""
import threading
import unittest

from family_support import NOTHING, decode_failure, event_id, family_writes, new_message, printed_pair
from own_families import FamilyCase, parser_for
from zorva_test_support import PY2, captured_stdout, local_zone, stdout_lines, zone_for_test

from syslog_ng_mod_zorva.zorva_syslog_ng_parser import ZorvaSyslogNgParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_basic_parser import ModZorvaBasicParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_network_parser import ModZorvaNetworkParser  # noqa: E402
from syslog_ng_mod_zorva.parsers.mod_zorva_ovs_parser import ModZorvaOvsParser  # noqa: E402

NM = b'NetworkManager[612]: <info>  '
LEASE_SECONDS = '1733990401'  # 2024-12-12T08:00:01Z
DHCP = NM + b'[1733990401.4602] dhcp4 (eth1):   '


def u(data):
    return data.decode('utf-8')


class NetworkTest(FamilyCase):
    TYPE = 'network'

    def setUp(self):
        zone_for_test(self, 'MSK-3')  # three hours ahead of UTC all year

    def state(self, code, interface=None):
        pairs = [('network.type', code)]
        if interface is not None:
            pairs.append(('network.interface', interface))
        return pairs + self.time_pairs()

    def lease(self, code, interface, value_pair, seconds=LEASE_SECONDS, clock='2024-12-12T11:00:01+03:00'):
        return [('network.type', code), ('network.interface', interface), value_pair,
                ('network.unixtime', seconds), ('network.time', clock)]

    def test_lines(self):
        change = NM + b'[1733990401.4521] device (eth0): state change: config -> activated (reason \'none\', ' \
            b'sys-iface-state: \'managed\')'
        self.check_table([
            (change, True, self.state('CONNECTION_ACTIVATED', 'eth0'), 'NET_CONNECTED'),
            (b'device (wlp2s0): state change: prepare -> disconnected x\nsecond line', False,
             self.state('CONNECTION_DISCONNECTED', 'wlp2s0'), None),
            (NM + b'[1733990401.4530] manager: NetworkManager state is now CONNECTED_GLOBAL', True,
             self.state('CONNECTED_GLOBAL'), 'NET_ONLINE'),
            # recognised, but no event for the code: the pairs stay, the base says no
            (NM + b'manager: NetworkManager state is now connecting', False, self.state('CONNECTING'), None),
            (b'state is now connected_site (after)', False, self.state('CONNECTED_SITE'), None),
            # both state patterns would match: the state change is tried first
            (b'device (eth0): state change: config -> activated (state is now connected)', True,
             self.state('CONNECTION_ACTIVATED', 'eth0'), 'NET_CONNECTED'),
            (DHCP + b'plen 24 (255.255.255.0)', True,
             self.lease('AUTOMATIC_NETMASK', 'eth1', ('network.netmask', '255.255.255.0')), 'NET_LEASE'),
            (DHCP + b'gateway 192.168.1.1', True,
             self.lease('AUTOMATIC_GATEWAY', 'eth1', ('network.gateway', '192.168.1.1')), 'NET_LEASE'),
            (DHCP + b"nameserver '192.168.1.1'", True,
             self.lease('AUTOMATIC_NAMESERVER', 'eth1', ('network.nameserver', '192.168.1.1')), 'NET_LEASE'),
            (DHCP.replace(b'dhcp4', b'dhcp6') + b"nameserver 'fe80::1'", True,
             self.lease('AUTOMATIC_NAMESERVER', 'eth1', ('network.nameserver', 'fe80::1')), 'NET_LEASE'),
            # the dots are any character; a time without fraction loses its last two digits
            (b'[1733990401x4] dhcp4 (eth1):  gateway 10a0b0c1', True,
             self.lease('AUTOMATIC_GATEWAY', 'eth1', ('network.gateway', '10a0b0c1')), 'NET_LEASE'),
            (b'[12345] dhcp4 (eth1): gateway 10.0.0.1', True,
             self.lease('AUTOMATIC_GATEWAY', 'eth1', ('network.gateway', '10.0.0.1'), '123',
                        '1970-01-01T03:02:03+03:00'), 'NET_LEASE'),
        ])

    def test_lines_of_no_known_kind(self):
        self.check_table([(line, False, NOTHING, None) for line in (
            b'device (eth0): state change: config -> activated',       # nothing after the new state
            b'device (eth0): state change: config -> ip-config (reason \'none\')',
            b'device (eth0): state change: ip-config -> ip-check (reason \'none\')',
            b'device (br-lan): state change: config -> activated (reason \'none\')',
            b'device (eth0.100): state change: config -> activated (reason \'none\')',
            b'[1733990401.4602] dhcp (eth1):   gateway 192.168.1.1',
            b'[1733990401.4602] dhcp4 (eth1):gateway 192.168.1.1',
            b'[1733990401.4602] dhcp6 (eth1):   address fe80::1',
            b'[1733990401.4602] dhcp4 (eth1):   plen 64 (ffff:ffff::)',
            b'[1733990401.4602] dhcp4 (eth1):   gateway fe80::1',
            b'first line\nstate is now connected',
            b'',
        )])

    def test_lines_that_differ_between_the_builds(self):
        change = u'device (wlé0): state change: config -> activated (reason)'.encode('utf-8')
        sharp = u'state is now straße'.encode('utf-8')
        wide = u'[١٧٣٣٩٩٠٤٠١.٤] dhcp4 (eth1):   gateway 10.0.0.1'.encode('utf-8')
        if PY2:
            self.check_table([
                (change, False, NOTHING, None),
                # the ASCII word ends at the sharp s; 2.7 upper-cases one to one anyway
                (sharp, False, self.state('STRA'), None),
                (wide, False, NOTHING, None),
            ])
        else:
            self.check_table([
                (change, True, self.state('CONNECTION_ACTIVATED', u'wlé0'), 'NET_CONNECTED'),
                (sharp, False, self.state('STRASSE'), None),
                (wide, True, self.lease('AUTOMATIC_GATEWAY', 'eth1', ('network.gateway', '10.0.0.1'),
                                        u'١٧٣٣٩٩٠٤٠١'), 'NET_LEASE'),
            ])

    def test_undecodable_line_prints_one_pair_per_handler(self):
        line = b'device (eth\xff): state change: config -> activated (x)'
        answer, msg, printed = self.run_line(line)
        self.assertIs(answer, False)
        self.assertEqual(msg.writes, [])
        self.assertEqual(printed, [printed_pair('ModZorvaNetworkParser.parse()', decode_failure(line))] * 6)

    def address_line(self, interface, address, seconds='1733990401'):
        return ('[%s.4602] dhcp4 (%s):   address %s' % (seconds, interface, address)).encode('ascii')

    def old_address(self, parser, interface, address):
        answer, msg, printed = self.run_line(self.address_line(interface, address), parser)
        self.assertIs(answer, True)
        self.assertEqual(printed, [])
        self.assertEqual(family_writes(msg, 'network.'),
                         self.lease('AUTOMATIC_IP', interface, ('network.ipaddress', address))[:3] +
                         [('network.ipaddress_old', msg['network.ipaddress_old'].decode())] +
                         self.lease('AUTOMATIC_IP', interface, ('network.ipaddress', address))[3:])
        self.assertEqual(event_id(msg, 'network'), 'NET_ADDRESS')
        return msg['network.ipaddress_old'].decode()

    def test_previous_address_is_the_processes(self):
        first, second = parser_for('network'), parser_for('network')
        # eth0 is known from the start, with no address
        self.assertEqual(self.old_address(first, 'eth0', '192.168.1.10'), '')
        self.assertEqual(self.old_address(second, 'eth0', '192.168.1.11'), '192.168.1.10')
        self.assertEqual(self.old_address(first, 'wlan7', '10.0.0.5'), '')
        self.assertIs(first.deinit(), True)
        third = parser_for('network')
        self.assertEqual(self.old_address(third, 'wlan7', '10.0.0.6'), '10.0.0.5')
        self.assertEqual(self.old_address(second, 'wlan7', '10.0.0.6'), '10.0.0.6')  # repeated: itself
        self.assertEqual(self.old_address(third, 'eth0', '192.168.1.11'), '192.168.1.11')

    def test_dhcp_time_is_local_time_of_the_line(self):
        line = b'[1720000000.1] dhcp4 (eth1):   gateway 10.0.0.1'  # 2024-07-03T09:46:40Z
        for zone, clock in (('MSK-3', '2024-07-03T12:46:40+03:00'),
                            ('EST5EDT,M3.2.0,M11.1.0', '2024-07-03T05:46:40-04:00'),  # summer time
                            ('UTC0', '2024-07-03T09:46:40+00:00')):
            with local_zone(zone):
                _, msg, _ = self.run_line(line)
            self.assertEqual(msg['network.time'].decode(), clock, zone)
        with local_zone('EST5EDT,M3.2.0,M11.1.0'):
            _, msg, _ = self.run_line(DHCP + b'gateway 10.0.0.1')
        self.assertEqual(msg['network.time'], b'2024-12-12T03:00:01-05:00')

    def test_time_without_local_date_leaves_parse_after_storing_the_address(self):
        parser = parser_for('network')
        msg = new_message(self.address_line('tun9', '10.9.9.9', '9' * 30))
        self.assertRaises((ValueError, OverflowError), parser.parse, msg)
        self.assertEqual([k for k, _ in family_writes(msg, 'network.')],
                         ['network.type', 'network.interface', 'network.ipaddress', 'network.ipaddress_old',
                          'network.unixtime'])
        self.assertEqual(self.old_address(parser, 'tun9', '10.9.9.8'), '10.9.9.9')

    def test_threads_each_on_their_own_interface(self):
        parser = parser_for('network')
        errors = []

        def work(n):
            try:
                before = ''
                for i in range(60):
                    address = '10.%d.0.%d' % (n, i % 3)
                    msg = new_message(self.address_line('thr%d' % n, address))
                    other = parser if i % 2 else parser_for('network')
                    other.parse(msg)
                    if msg['network.ipaddress_old'].decode() != before:
                        errors.append((n, i, msg['network.ipaddress_old'], before))
                    before = address
            except Exception as e:  # noqa: B902 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        with captured_stdout():
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(errors, [])

    def test_handlers_answer_alone(self):
        parser = parser_for('network')
        msg = new_message(DHCP + b'gateway 10.0.0.1')
        self.assertIs(parser.parse_state_change(msg), False)
        self.assertIs(parser.parse_dhcp_netmask(msg), False)
        self.assertEqual(msg.writes, [])
        self.assertIs(parser.parse_dhcp(msg), True)
        self.assertEqual(family_writes(msg, 'network.'),
                         self.lease('AUTOMATIC_GATEWAY', 'eth1', ('network.gateway', '10.0.0.1')))
        self.assertIsNone(event_id(msg, 'network'))  # handlers do not classify
        msg = new_message(b'\xff')
        with captured_stdout() as out:
            self.assertIs(parser.parse_dhcp(msg), False)
        self.assertEqual(len(stdout_lines(out)), 4)

    def test_a_subclass_handler_is_the_one_used(self):
        class Quiet(ModZorvaNetworkParser):
            def parse_state_is(self, msg):
                return False

            def parse_dhcp_gateway(self, msg):
                if b'gateway' not in msg['MESSAGE']:
                    return False
                msg['network.type'] = b'OWN'
                return True

        parser = Quiet({'message_type': 'network', 'message_group_key': 'network.type'})
        self.assertIs(self.run_line(b'state is now connected_global', parser)[0], False)
        answer, msg, _ = self.run_line(DHCP + b'gateway 10.0.0.1', parser)
        self.assertIs(answer, False)
        self.assertEqual(family_writes(msg, 'network.'), [('network.type', 'OWN')])
        answer, msg, _ = self.run_line(DHCP + b"nameserver 'ns1'", parser)
        self.assertIs(answer, True)
        self.assertEqual(event_id(msg, 'network'), 'NET_LEASE')


OVS = b'ovs|00042|zorva|INFO|'


class OvsTest(FamilyCase):
    TYPE = 'ovs'

    def pairs(self, code, command='', file=None, items=()):
        out = [('ovs.command', command)]
        if file is not None:
            out.append(('ovs.file', file))
        return out + [('ovs.' + k, v) for k, v in items] + [('ovs.type', code)] + self.time_pairs()

    def test_simple_types(self):
        rules = b'Parse OVS FLOW configuration file [/etc/zorva/ovs/rules.json]'
        self.check_table([
            (OVS + b'ovs-vswitchd Started', True, self.pairs('OVS_START'), 'OVS_STARTED'),
            (OVS + b'ovs-vswitchd Finished (exit 0)\nmore', True, self.pairs('OVS_STOP'), 'OVS_STOPPED'),
            (OVS + rules, True, self.pairs('OVS_ADD_RULES', file='/etc/zorva/ovs/rules.json'), 'OVS_RULES_LOADED'),
            (OVS + b'Parse OVS FLOW configuration file [/a] by [root]', True,
             self.pairs('OVS_ADD_RULES', file='/a] by [root'), 'OVS_RULES_LOADED'),
            (OVS + b'Parse OVS FLOW configuration file []', True, self.pairs('OVS_ADD_RULES', file=''),
             'OVS_RULES_LOADED'),
            (OVS + b'Parse OVS FLOW configuration /etc/rules.json', True, self.pairs('OVS_ADD_RULES'),
             'OVS_RULES_LOADED'),
            (OVS + b'Apply OVS FLOW configurations file [/x]|CMD: zorva-ovs-apply --force', True,
             [('ovs.command', 'zorva-ovs-apply --force'), ('ovs.file', '/x'), ('ovs.type', 'OVS_APPLY_RULES')] +
             self.time_pairs(), 'OVS_RULES_LOADED'),
            # no event for the code: the pairs stay, the base says no
            (OVS + b'Process terminating with signal 2 (Interrupt) file [/x]', False, self.pairs('OVS_KILL'), None),
            (b'ovs||||ovs-vswitchd Started', True, self.pairs('OVS_START'), 'OVS_STARTED'),  # empty fields
            (b'2024-12-12T08:00:01.123Z|00001|a|b|WARN|ovs-vswitchd Started', True, self.pairs('OVS_START'),
             'OVS_STARTED'),  # the module label takes a bar
        ])

    def test_change_lines_decide_on_the_command(self):
        cfg = OVS + b'OVS configuration changed|CMD: '
        flow = OVS + b'OVS FLOW configuration changed|CMD: '
        self.check_table([
            (cfg + b'ovs-vsctl set bridge br0 other_config:zorva_mac_level=3', True,
             self.pairs('OVS_CHANGE_MAC_LEVEL', 'ovs-vsctl set bridge br0 other_config:zorva_mac_level=3',
                        items=[('other_config:zorva_mac_level', '3')]), 'OVS_MAC_CHANGED'),
            (cfg + b'zorva_mac_categories zorva_mac_level', True,
             self.pairs('OVS_CHANGE_MAC_LEVEL', 'zorva_mac_categories zorva_mac_level'), 'OVS_MAC_CHANGED'),
            (cfg + b'zorva_mac_categories', True, self.pairs('OVS_CHANGE_MAC_CATEGORIES', 'zorva_mac_categories'),
             'OVS_MAC_CHANGED'),
            (cfg + b'ovs-vsctl add-br br1', True, self.pairs('OVS_CHANGE_CONFIG', 'ovs-vsctl add-br br1'),
             'OVS_CONFIG_CHANGED'),
            (cfg, True, self.pairs('OVS_CHANGE_CONFIG'), 'OVS_CONFIG_CHANGED'),
            # an item with an empty key is the pair named by the prefix alone
            (cfg + b'set =on,x=1,x=2', True, self.pairs('OVS_CHANGE_CONFIG', 'set =on,x=1,x=2',
                                                       items=[('', 'on'), ('x', '2')]), 'OVS_CONFIG_CHANGED'),
            (flow + b'ovs-ofctl add-flow br0 priority=10,in_port=1,actions=drop', True,
             self.pairs('OVS_CHANGE_RULES', 'ovs-ofctl add-flow br0 priority=10,in_port=1,actions=drop',
                        items=[('priority', '10'), ('in_port', '1'), ('actions', 'drop')]), 'OVS_FLOWS_CHANGED'),
            (flow + b'ovs-ofctl del-flows br0 in_port=1', True,
             self.pairs('OVS_REMOVE_RULES', 'ovs-ofctl del-flows br0 in_port=1', items=[('in_port', '1')]),
             'OVS_FLOWS_CHANGED'),
            # two command parts: the command is after the last, the text keeps the first
            (cfg + b'zorva_mac_level|CMD: other', True, self.pairs('OVS_CHANGE_CONFIG', 'other'),
             'OVS_CONFIG_CHANGED'),
            # plain change lines are decided on an empty command
            (OVS + b'OVS configuration changed', True, self.pairs('OVS_CHANGE_CONFIG'), 'OVS_CONFIG_CHANGED'),
            (OVS + b'OVS FLOW configuration changed', True, self.pairs('OVS_REMOVE_RULES'), 'OVS_FLOWS_CHANGED'),
            (OVS + b'OVS configuration changed\n|CMD: zorva_mac_level', True, self.pairs('OVS_CHANGE_CONFIG'),
             'OVS_CONFIG_CHANGED'),
        ])

    def test_command_items_never_replace_the_parsers_pairs(self):
        command = 'ovs-vsctl set type=internal file=/tmp/x command=rm time=1 unixtime=2 mode=secure'
        self.check_table([
            (OVS + b'OVS configuration changed|CMD: ' + command.encode(), True,
             self.pairs('OVS_CHANGE_CONFIG', command, items=[('mode', 'secure')]), 'OVS_CONFIG_CHANGED'),
            (OVS + b'Parse OVS FLOW configuration file [/r.json]|CMD: load file=/other.json', True,
             self.pairs('OVS_ADD_RULES', 'load file=/other.json', file='/r.json'), 'OVS_RULES_LOADED'),
        ])

    def test_lines_not_recognised(self):
        self.check_table([
            (OVS.replace(b'INFO', b'info') + b'ovs-vswitchd Started', False, NOTHING, None),
            (b'ovs x|00042|zorva|INFO|ovs-vswitchd Started', False, NOTHING, None),
            (b'just a line', False, NOTHING, None),
            (b'first\n' + OVS + b'ovs-vswitchd Started', False, NOTHING, None),
            # matched, but the text gives no type: each attempt writes its command
            (OVS + b'bridge br0 added|CMD: ovs-vsctl add-br br0', False, [('ovs.command', '')] * 2, None),
            (OVS, False, [('ovs.command', '')], None),
            (OVS + b'ovs-vswitchd started', False, [('ovs.command', '')], None),
        ])

    def test_lines_that_differ_between_the_builds(self):
        wide_digits = u'ovs|٠٠٤٢|zorva|INFO|ovs-vswitchd Started'.encode('utf-8')
        wide_space = u'ovs\u2003x|1|zorva|INFO|ovs-vswitchd Started'.encode('utf-8')
        mongolian = u'OVS configuration changed|CMD: k\u180e=v'.encode('utf-8')
        if PY2:
            self.check_table([(wide_digits, False, NOTHING, None),
                              (wide_space, True, self.pairs('OVS_START'), 'OVS_STARTED'),
                              (OVS + mongolian, True, self.pairs('OVS_CHANGE_CONFIG', u'k\u180e=v', items=[('k', 'v')]),
                               'OVS_CONFIG_CHANGED')])
        else:
            self.check_table([(wide_digits, True, self.pairs('OVS_START'), 'OVS_STARTED'),
                              (wide_space, False, NOTHING, None),
                              (OVS + mongolian, True,
                               self.pairs('OVS_CHANGE_CONFIG', u'k\u180e=v', items=[(u'k\u180e', 'v')]),
                               'OVS_CONFIG_CHANGED')])

    def test_undecodable_line_prints_both_attempts(self):
        line = OVS + b'ovs-vswitchd Started \xc3'
        answer, msg, printed = self.run_line(line)
        self.assertIs(answer, False)
        self.assertEqual(msg.writes, [])
        self.assertEqual(printed, [printed_pair('ModZorvaOvsParser.parse_ovs_with_cmd()', decode_failure(line)),
                                   printed_pair('ModZorvaOvsParser.parse_ovs()', decode_failure(line))])

    def test_parse_cmd(self):
        parser = parser_for('ovs')
        for cmd, items in (
                (b'set a=1,b=2,c=3 d=4', [('a', '1'), ('b', '2'), ('c', '3'), ('d', '4')]),
                (b'x,y,z plain', []),
                (b'k=v,w', [('k', 'v')]),
                (b'=v', [('', 'v')]),
                (b'k=1 k=2 j=3', [('k', '2'), ('j', '3')]),
                (b'k=v=w', [('k', 'v')]),
                (b'a\tb=c\t d\t=e', [('a\tb', 'c'), ('d', 'e')]),
                (b'k=  j=\t', [('k', ''), ('j', '')]),
                (b'', []),
        ):
            self.assertEqual(sorted(parser.parse_cmd(cmd).items()), sorted(items), cmd)
        if not PY2:
            self.assertEqual(list(parser.parse_cmd(b'z=1 a=2 z=3')), ['z', 'a'])
        self.assertRaises(UnicodeDecodeError, parser.parse_cmd, b'k=\xff')

    def test_check_rules_file_and_types_simple(self):
        parser = parser_for('ovs')
        self.assertEqual(parser.check_rules_file('OVS_ADD_RULES', 'x file [/r]'), b'/r')
        self.assertEqual(parser.check_rules_file('OVS_APPLY_RULES', u'x file [/ré]'), u'/ré'.encode('utf-8'))
        self.assertIsNone(parser.check_rules_file('OVS_KILL', 'x file [/r]'))
        self.assertIsNone(parser.check_rules_file('OVS_ADD_RULES', 'x file /r'))
        self.assertEqual(parser.types_simple, {
            'Parse OVS FLOW configuration': 'OVS_ADD_RULES', 'Apply OVS FLOW configurations': 'OVS_APPLY_RULES',
            'Process terminating with signal 2 (Interrupt)': 'OVS_KILL', 'ovs-vswitchd Started': 'OVS_START',
            'ovs-vswitchd Finished': 'OVS_STOP'})
        if not PY2:
            self.assertEqual(list(parser.types_simple)[0], 'Parse OVS FLOW configuration')

    def test_attempts_and_parse_common(self):
        parser = parser_for('ovs')
        msg = new_message(OVS + b'ovs-vswitchd Started')
        self.assertIs(parser.parse_ovs_with_cmd(msg), False)
        self.assertIs(parser.parse_ovs(msg), True)
        self.assertEqual(family_writes(msg, 'ovs.'), self.pairs('OVS_START'))
        self.assertIsNone(event_id(msg, 'ovs'))
        msg = new_message(b'')
        self.assertIs(parser.parse_common(msg, {'result': 'OVS configuration changed',
                                                'command': 'zorva_mac_level'}), True)
        self.assertEqual(family_writes(msg, 'ovs.'), [('ovs.type', 'OVS_CHANGE_MAC_LEVEL')] + self.time_pairs())
        self.assertIs(parser.parse_common(new_message(b''), {'result': 'nothing'}), False)

    def test_a_subclass_step_is_the_one_used(self):
        class Own(ModZorvaOvsParser):
            def parse_cmd(self, cmd):
                return {'seen': cmd.decode('utf-8').upper(), 'type': 'x'}

            def check_rules_file(self, type, result):
                return b'/own'

        parser = Own({'message_type': 'ovs', 'message_group_key': 'ovs.type'})
        answer, msg, _ = self.run_line(OVS + b'Process terminating with signal 2 (Interrupt)|CMD: kill -2', parser)
        self.assertIs(answer, False)
        self.assertEqual(family_writes(msg, 'ovs.'),
                         self.pairs('OVS_KILL', 'kill -2', file='/own', items=[('seen', 'KILL -2')]))


class FactoryRowsTest(unittest.TestCase):

    def test_rows_build_their_classes_through_the_entry(self):
        for message_type, cls in (('network', ModZorvaNetworkParser), ('ovs', ModZorvaOvsParser)):
            entry = ZorvaSyslogNgParser()
            self.assertIs(entry.init({'message_type': message_type, 'message_group_key': message_type + '.type'}),
                          True)
            self.assertIs(type(entry.parser), cls)
            self.assertIs(entry.deinit(), True)
        for near_miss in ('Network', 'ovs ', 'net'):
            entry = ZorvaSyslogNgParser()
            self.assertIs(entry.init({'message_type': near_miss}), True)
            self.assertIs(type(entry.parser), ModZorvaBasicParser)

    def test_pattern_members(self):
        base = set(vars(ModZorvaBasicParser({'message_type': 'network'})))
        network = ['_ModZorvaNetworkParser__regex_' + n for n in
                   ('state_change', 'state_is', 'ipaddress', 'netmask', 'gateway', 'nameserver')]
        ovs = ['_ModZorvaOvsParser__regex_ovs', '_ModZorvaOvsParser__regex_ovs_with_cmd',
               '_ModZorvaOvsParser__regex_ovs_file', 'types_simple']
        self.assertEqual(set(vars(parser_for('network'))) - base, set(network))
        self.assertEqual(set(vars(parser_for('ovs'))) - base, set(ovs))


if __name__ == '__main__':
    unittest.main()
