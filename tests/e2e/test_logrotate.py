"""The installed logrotate entry at work on the example's events file while the real daemon
writes it: rotated by logrotate itself, with the entry's own reload (`invoke-rc.d syslog-ng
reload`, Debian's way to the service's reload, here the daemon's own `syslog-ng-ctl reload`)."""
import os
import shutil
import subprocess
import tempfile
import json
import time
import unittest

import example_config
from harness import Daemon, SettingsMount
from test_first_start import RecordWriter

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = os.path.join(HERE, '..', '..', 'logrotate', 'syslog-ng-mod-zorva')
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
INVOKE_RC_D = '''#!/bin/sh
[ "$*" = "syslog-ng reload" ] || { echo "unexpected: invoke-rc.d $*" >&2; exit 1; }
exec syslog-ng-ctl reload -c '%s'
'''


class EventsFileRotationTest(unittest.TestCase):

    def test_every_event_in_the_rotated_or_the_new_file_once(self):
        """Failed logins stream into the audit log before, during and after a forced rotation:
        each event is in events.jsonl.1 (left uncompressed until the next rotation, so that
        what syslog-ng writes there before its reload is kept) or in the new events.jsonl,
        once, in order, and the new file gets the events after the reload."""
        config = example_config.load(inputs='files')
        work = tempfile.mkdtemp(prefix='zorva-logrotate-')
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            audit_log = example_config.input_files(config)['s_audit_log'].replace('{dir}', d.dir)
            os.makedirs(os.path.dirname(audit_log))
            open(audit_log, 'w').close()
            events = d.path('events.jsonl')
            with open(ENTRY) as f:
                entry = f.read()
            self.assertIn(example_config.EVENTS_FILE + '\n', entry)
            with open(os.path.join(work, 'entry'), 'w') as f:
                f.write(entry.replace(example_config.EVENTS_FILE + '\n', events + '\n'))
            os.mkdir(os.path.join(work, 'bin'))
            with open(os.path.join(work, 'bin', 'invoke-rc.d'), 'w') as f:
                f.write(INVOKE_RC_D % d.path('ctl'))
            os.chmod(os.path.join(work, 'bin', 'invoke-rc.d'), 0o755)
            env = dict(os.environ, PATH=os.path.join(work, 'bin') + ':' + os.environ.get('PATH', '/usr/bin:/bin'))

            def names(path):
                if not os.path.exists(path):
                    return []
                with open(path) as f:
                    return [m['user'] for l in f for m in json.loads(l)['MSG'].values()
                            if m.get('message_id') == 'failed_auth']

            d.start(stdin=subprocess.DEVNULL)
            writer = RecordWriter(audit_log)
            try:
                writer.write_some(5)
                self.assertTrue(d.wait_for(lambda: len(names(events)) == 5, timeout=60), d.output())
                writer.start()
                try:
                    time.sleep(2.5)  # the file source looks for new lines once a second
                    rotated = subprocess.run(['logrotate', '-f', '-s', os.path.join(work, 'status'),
                                              os.path.join(work, 'entry')], env=env, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT, timeout=60)
                    time.sleep(2.5)
                finally:
                    writer.finish()
                written = [name for name, _, _ in writer.records]
                d.wait_for(lambda: len(names(events + '.1') + names(events)) >= len(written), timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a duplicate
                before, after = names(events + '.1'), names(events)
            finally:
                rc = d.stop()
        self.assertEqual(rotated.returncode, 0, rotated.stdout.decode())
        self.assertEqual(rc, 0, d.output())
        self.assertEqual(before + after, written, d.output()[-3000:])
        # the stream went on across the rotation
        self.assertTrue(before[5:] and after, (len(before), len(after)))


if __name__ == '__main__':
    unittest.main()
