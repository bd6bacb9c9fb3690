"""The installed logrotate entry at work on the example's events file while the real daemon
writes it: rotated by logrotate itself, with the entry's own reload. logrotate runs in a private
mount namespace whose /run says whether systemd runs (/run/systemd/system); systemctl and
invoke-rc.d are stand-ins that reload the daemon as the checked reload does: the syntax check
first, then the daemon's own `syslog-ng-ctl reload`."""
import os
import shutil
import subprocess
import tempfile
import json
import unittest

import example_config
from harness import Daemon, SettingsMount
from test_first_start import RecordWriter

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = os.path.join(HERE, '..', '..', 'logrotate', 'syslog-ng-mod-zorva')
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
# The checked reload of the unit: a configuration with a mistake is refused.
RELOAD = '''reload() {
  syslog-ng --syntax-only -f '%(conf)s' > /dev/null 2>&1 && syslog-ng-ctl reload -c '%(ctl)s' > /dev/null
}
'''
# systemd's: a reload waits for the unit's reload and fails with it, in systemd 252's words;
# with --no-block it is only queued.
SYSTEMCTL = '''#!/bin/sh
%(reload)s
case "$*" in
  'reload syslog-ng.service')
    reload || { echo 'Job for syslog-ng.service failed.' >&2; exit 1; } ;;
  '--no-block reload syslog-ng.service')
    reload > /dev/null 2>&1 & ;;
  *) echo "unexpected: systemctl $*" >&2; exit 1 ;;
esac
'''
# Debian 12's: under systemd on a host that is not in state "running" (any failed unit) a
# reload goes through `systemctl --no-block`; without systemd, the init script's reload, its
# result answered.
INVOKE_RC_D = '''#!/bin/sh
%(reload)s
[ "$*" = "syslog-ng reload" ] || { echo "unexpected: invoke-rc.d $*" >&2; exit 1; }
if [ -d /run/systemd/system ]; then
  exec systemctl --no-block reload syslog-ng.service
fi
reload
'''


def rotation(d, events, systemd):
    """A function that runs the entry on `events` with logrotate -f, systemd running or not,
    for the daemon `d`; it answers logrotate's exit status and output."""
    work = tempfile.mkdtemp(prefix='zorva-logrotate-')
    os.mkdir(os.path.join(work, 'bin'))
    with open(ENTRY) as f:
        entry = f.read()
    if example_config.EVENTS_FILE + '\n' not in entry:
        raise ValueError('the entry no longer rotates the example\'s events file')
    with open(os.path.join(work, 'entry'), 'w') as f:
        f.write(entry.replace(example_config.EVENTS_FILE + '\n', events + '\n'))
    reload = RELOAD % {'conf': d.conf, 'ctl': d.path('ctl')}
    for name, text in (('systemctl', SYSTEMCTL), ('invoke-rc.d', INVOKE_RC_D)):
        with open(os.path.join(work, 'bin', name), 'w') as f:
            f.write(text % {'reload': reload})
        os.chmod(os.path.join(work, 'bin', name), 0o755)
    env = dict(os.environ, PATH=os.path.join(work, 'bin') + ':' + os.environ.get('PATH', '/usr/bin:/bin'))
    run = 'mount -t tmpfs zorva-test-run /run && %s exec "$@"' % ('mkdir -p /run/systemd/system &&' if systemd else '')

    def rotate():
        out = subprocess.run(['unshare', '-m', '--propagation', 'private', 'sh', '-c', run, 'sh', 'logrotate', '-f',
                              '-s', os.path.join(work, 'status'), os.path.join(work, 'entry')],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
        return out.returncode, out.stdout.decode()
    rotate.cleanup = lambda: shutil.rmtree(work, ignore_errors=True)
    return rotate


class EventsFileRotationTest(unittest.TestCase):

    def test_every_event_in_the_rotated_or_the_new_file_once(self):
        """Failed logins stream into the audit log before, during and after a forced rotation:
        each event is in events.jsonl.1 (left uncompressed until the next rotation, so that
        what syslog-ng writes there before its reload is kept) or in the new events.jsonl,
        once, in order, and the new file gets the events after the reload."""
        config = example_config.load(inputs='files')
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            audit_log = example_config.input_files(config)['s_audit_log'].replace('{dir}', d.dir)
            os.makedirs(os.path.dirname(audit_log))
            open(audit_log, 'w').close()
            events = d.path('events.jsonl')
            rotate = rotation(d, events, systemd=True)
            self.addCleanup(rotate.cleanup)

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
                    # the stream is being read as the file is rotated, and goes on into the new file
                    self.assertTrue(d.wait_for(lambda: len(names(events)) > 5, timeout=60), d.output())
                    rotated = rotate()
                    self.assertTrue(d.wait_for(lambda: names(events), timeout=60), d.output())
                finally:
                    writer.finish()
                written = [name for name, _, _ in writer.records]
                d.wait_for(lambda: len(names(events + '.1') + names(events)) >= len(written), timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a duplicate
                before, after = names(events + '.1'), names(events)
            finally:
                rc = d.stop()
        self.assertEqual(rotated, (0, ''))
        self.assertEqual(rc, 0, d.output())
        self.assertEqual(before + after, written, d.output()[-3000:])
        # the stream went on across the rotation
        self.assertTrue(before[5:] and after, (len(before), len(after)))

    def test_a_refused_reload_fails_the_rotation_whatever_the_host_state(self):
        """A mistake saved in the configuration, then a rotation: the reload is refused, and
        logrotate says so, also on a systemd host with a failed unit; syslog-ng goes on writing
        into the rotated file. A good configuration is reloaded and written anew."""
        cases = [
            # systemd runs, a mistake in the configuration
            (True, False),
            (True, True),
            (False, True),
        ]
        for systemd, mistake in cases:
            with self.subTest(systemd=systemd, mistake=mistake):
                d = Daemon('source s_in { file("{dir}/in.log" flags(no-parse) follow-freq(1)); };\n'
                           'destination d_out { file("{dir}/events.jsonl" template("${MESSAGE}\\n")); };\n'
                           'log { source(s_in); destination(d_out); };\n')
                self.addCleanup(d.cleanup)
                rotate = rotation(d, d.path('events.jsonl'), systemd)
                self.addCleanup(rotate.cleanup)

                def write(line):
                    with open(d.path('in.log'), 'a') as f:
                        f.write(line + '\n')

                write('before')
                d.start(stdin=subprocess.DEVNULL)
                try:
                    self.assertTrue(d.wait_for(lambda: d.lines('events.jsonl') == ['before']), d.output())
                    if mistake:
                        with open(d.conf, 'a') as f:
                            f.write('destination {\n')
                    rc, text = rotate()
                    write('after')
                    # the file it is written to: the rotated one while the reload is refused
                    written = 'events.jsonl.1' if mistake else 'events.jsonl'
                    self.assertTrue(d.wait_for(lambda: d.lines(written)[-1:] == ['after']), d.output())
                finally:
                    self.assertEqual(d.stop(), 0, d.output())
                if mistake:
                    self.assertNotEqual(rc, 0, text)
                    self.assertIn('error: error running non-shared postrotate script', text)
                    if systemd:
                        self.assertIn('Job for syslog-ng.service failed.', text)
                else:
                    self.assertEqual((rc, text), (0, ''))
                self.assertEqual(d.lines('events.jsonl.1') + d.lines('events.jsonl'), ['before', 'after'])


if __name__ == '__main__':
    unittest.main()
