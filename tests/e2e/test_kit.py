"""The binding kit inside the real daemon: source -> parser -> destination."""
import unittest

from harness import Daemon

CONFIG = '''
source s_kit { python(class("zorva_kit_probe.KitSource") options("count" "3")); };
parser p_kit { python(class("zorva_kit_probe.KitParser") options("tag" "parsed")); };
destination d_kit { python(class("zorva_kit_probe.KitDestination") options("path" "{dir}/out.txt")); };
log { source(s_kit); parser(p_kit); destination(d_kit); };
'''


class KitInDaemonTest(unittest.TestCase):

    def run_kit(self, env=None):
        d = Daemon(CONFIG, env=env).start()
        try:
            arrived = d.wait_for(lambda: len(d.lines('out.txt')) == 3)
            rc = d.stop()
            self.assertTrue(arrived, d.output())
            self.assertEqual(rc, 0, d.output())
            return d.lines('out.txt'), int(d.lines('out.txt.uses')[0])
        finally:
            d.cleanup()

    def test_message_flows_through_kit_built_drivers_and_daemon_stops(self):
        # seen, tag, a name never set, a value with a NUL (stored up to it), a macro, the
        # refused write in the destination, whose message is read-only, the priority set, values
        # written from the message's own bytes, an empty name, a value written by name and an
        # object that is not the daemon's message.
        expected = ['kit message %d parsed [] 1 user TypeError 37 kept [] parsed mapped' % i for i in range(3)]
        lines, direct = self.run_kit()
        self.assertEqual(lines, expected)
        self.assertGreater(direct, 0)
        # The switch forces the mapping protocol for every access, with the same results.
        lines, direct = self.run_kit({'ZORVA_GENERIC_MESSAGE': '1'})
        self.assertEqual(lines, expected)
        self.assertEqual(direct, 0)


if __name__ == '__main__':
    unittest.main()
