"""Reloads of the real daemon keep none of the drivers they replaced. syslog-ng 3.38 never frees
a python() driver object it made (it keeps the bound init method it looked up), so each entry
object lets go of its parser, destination or source at deinit. A probe parser of the
configuration's own python { } block counts, on every line, the live objects of each class of
the package; after each of several reloads a line comes through and each driver behind an
entry object is there once, as many as the configuration makes."""
import json
import os
import subprocess
import unittest

from harness import Daemon, SettingsMount

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'examples', 'event-settings')
RELOADS = 5

PROBE = '''python {
import gc
import json


class ReloadProbe(object):
    def init(self, options):
        self.out = options['out']
        return True

    def parse(self, msg):
        gc.collect()
        counts = {}
        for o in gc.get_objects():
            cls = type(o)
            if getattr(cls, '__module__', '').startswith('syslog_ng_mod_zorva.'):
                counts[cls.__name__] = counts.get(cls.__name__, 0) + 1
        with open(self.out, 'a') as f:
            f.write(json.dumps(counts) + '\\n')
        return True
};
'''
PARSER = ('parser p_{0} {{ python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser") '
          'options("message_type" "{0}" "message_group_key" ".auditd.type")); }};\n')
CONFIG = PROBE + PARSER.format('audit') + PARSER.format('pam') + PARSER.format('usb_preparser') + '''
source s_in { file("{dir}/in.log" follow-freq(1) flags(no-parse)); };
source s_ram { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_source.ZorvaSyslogNgSource")
                      options("source_type" "resources" "source_subgroup" "ram") persist-name("zorva_ram")); };
destination d_bus { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           persist-name("zorva_bus") options("destination_type" "dbus" "message_type" "audit"
                           "event_id" "audit" "event_params" "title" "event_format" "{}")); };
parser p_probe { python(class("ReloadProbe") options("out" "{dir}/counts.jsonl")); };
filter f_none { message("^no line begins so$"); };
log { source(s_in); parser(p_probe); };
log { source(s_in); parser(p_audit); };
log { source(s_in); parser(p_pam); };
log { source(s_in); parser(p_usb_preparser); };
log { source(s_ram); source(s_in); filter(f_none); destination(d_bus); };
'''
# The driver classes behind the entry objects, one each in the configuration.
DRIVERS = ['ModZorvaAuditParser', 'ModZorvaPamParser', 'ModZorvaUsbPreparser', 'ModZorvaDbusDestination',
           'ModZorvaRamSource']


class ReloadKeepsNoDriverTest(unittest.TestCase):

    def test_each_driver_once_after_every_reload(self):
        with SettingsMount(TREE) as mount:
            # No bus: nothing reaches the bus destination.
            d = Daemon(CONFIG, wrap=mount.wrap(), env={'DBUS_SYSTEM_BUS_ADDRESS': 'unix:path=/nonexistent'})
            self.addCleanup(d.cleanup)
            open(d.path('in.log'), 'w').close()
            d.start(stdin=subprocess.DEVNULL)
            try:
                for n in range(RELOADS + 1):
                    if n:
                        reloaded = d.ctl('reload')
                        self.assertEqual(reloaded.returncode, 0, reloaded.stderr + d.output())
                    with open(d.path('in.log'), 'a') as f:
                        f.write('line %d\n' % n)
                    self.assertTrue(d.wait_for(lambda: len(d.lines('counts.jsonl')) == n + 1), d.output())
            finally:
                d.stop()
        counts = [json.loads(line) for line in d.lines('counts.jsonl')]
        for n, seen in enumerate(counts):
            self.assertEqual(dict((name, seen.get(name, 0)) for name in DRIVERS), dict.fromkeys(DRIVERS, 1),
                             'after %d reloads: %s' % (n, seen))


if __name__ == '__main__':
    unittest.main()
