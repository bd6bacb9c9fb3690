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

    def test_message_flows_through_kit_built_drivers_and_daemon_stops(self):
        d = Daemon(CONFIG).start()
        try:
            arrived = d.wait_for(lambda: len(d.lines('out.txt')) == 3)
            rc = d.stop()
            self.assertTrue(arrived, d.output())
            self.assertEqual(d.lines('out.txt'),
                             ['kit message 0 parsed', 'kit message 1 parsed', 'kit message 2 parsed'])
            self.assertEqual(rc, 0, d.output())
        finally:
            d.cleanup()


if __name__ == '__main__':
    unittest.main()
