"""The resource sources inside the real daemon: a memory source whose limit is always crossed
posts one alert into a file destination while a disk source with a long period runs beside
it, a quota source reads the report of a stand-in repquota (the daemon reaps children of its
own, the report's exit status must still be seen), and syslog-ng-ctl stop ends the daemon at
once. Reloads (SIGHUP, as Debian's unit sends it) make the sources anew: a crossing is told
once and a failed report printed once whatever reloads come between."""
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

from harness import Daemon, SettingsMount

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'fixtures'))
import settings_tree  # noqa: E402

OUTPUT = {
    'message-params': {'message_id': 'RESOURCE_ALERT'},
    'extend-message-params': {'unixtime': {'key': 'unixtime'}, 'time': {'key': 'time'},
                              'directory': {'key': 'directory'}},
    'message-syslog-facility': 'daemon',
    'message-syslog-priority': 'warning',
}
EVENTS = {
    'ram-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['ram'],
                                 'event-params': {'limit_percent': 0, 'survey_frequency_sec': 0.2}}),
    'quota-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['quota'],
                                   'event-params': {'limit_percent': 90, 'survey_frequency_sec': 3600}}),
    'disk-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['diskspace'],
                                  'event-params': {'survey_frequency_sec': 3600,
                                                   'directories': [{'path': '/', 'limit_percent': 101}]}}),
}
GROUP = {'group-params': {'name_en': 'Resources', 'name_ru': 'Resources (ru)'}}

SOURCE = ('source s_{name} {{ python(class("syslog_ng_mod_zorva.zorva_syslog_ng_source.ZorvaSyslogNgSource") '
          'options("source_type" "resources" "source_subgroup" "{group}") persist-name("zorva_{name}")); }};\n')
REPQUOTA = '''#!/bin/sh
echo '<Reports><Report type="user" dev="/dev/vda1"><Quota user="alice"><blockLimits used="95" hard="100"/></Quota></Report></Reports>'
'''

CONFIG = (SOURCE.format(name='ram', group='ram') + SOURCE.format(name='disk', group='diskspace') +
          SOURCE.format(name='quota', group='quota') +
          'destination d_quota { file("{dir}/quota.jsonl" template("$(format-json --key MSG.zorva-resources.* '
          '--key user --key path)\\n")); };\n'
          'log { source(s_quota); destination(d_quota); };\n' +
          'destination d_alerts { file("{dir}/alerts.jsonl" template("$(format-json --key MSG.zorva-resources.* '
          '--key unixtime --key time --pair PRI=${PRI})\\n")); };\n'
          'log { source(s_ram); source(s_disk); destination(d_alerts); };\n')


class SourcesInTheDaemonTest(unittest.TestCase):

    def test_one_alert_then_a_prompt_stop(self):
        tree = tempfile.mkdtemp(prefix='zorva-settings-')
        self.addCleanup(shutil.rmtree, tree, True)
        settings_tree.write_tree(tree, EVENTS, group='resources', group_settings=GROUP)
        bin_dir = tempfile.mkdtemp(prefix='zorva-bin-')
        self.addCleanup(shutil.rmtree, bin_dir, True)
        with open(os.path.join(bin_dir, 'repquota'), 'w') as f:
            f.write(REPQUOTA)
        os.chmod(os.path.join(bin_dir, 'repquota'), stat.S_IRWXU)
        env = {'TZ': 'MSK-3', 'PATH': bin_dir + os.pathsep + os.environ['PATH']}
        with SettingsMount(tree) as mount:
            daemon = Daemon(CONFIG, env=env, wrap=mount.wrap())
            daemon.start(stdin=None)
            try:
                self.assertTrue(daemon.wait_for(lambda: daemon.lines('alerts.jsonl') and daemon.lines('quota.jsonl'),
                                                timeout=60), daemon.output())
                time.sleep(2)  # ten more passes over the limit
                began = time.time()
                stopped = daemon.ctl('stop')
                daemon.proc.wait(timeout=30)
                elapsed = time.time() - began
            finally:
                rc = daemon.stop()
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual(rc, 0, daemon.output())
        self.assertLess(elapsed, 3, daemon.output())
        lines = daemon.lines('alerts.jsonl')
        self.assertEqual(len(lines), 1, (lines, daemon.output()))
        alert = json.loads(lines[0])
        self.assertEqual(alert['MSG']['zorva-resources']['message_id'], 'RESOURCE_ALERT')
        self.assertEqual(alert['MSG']['zorva-resources']['unixtime'], alert['unixtime'])
        self.assertEqual(alert['MSG']['zorva-resources']['time'], alert['time'])
        self.assertTrue(alert['time'].endswith('+03:00'))
        self.assertEqual(alert['PRI'], str(3 * 8 + 4))
        quota = [json.loads(l) for l in daemon.lines('quota.jsonl')]
        self.assertEqual([(q['user'], q['path'], q['MSG']['zorva-resources']['message_id']) for q in quota],
                         [('alice', '/dev/vda1', 'RESOURCE_ALERT')])
        self.assertNotIn('ModZorvaQuotaSource', daemon.output())
        daemon.cleanup()
        shutil.rmtree(bin_dir, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)


RELOAD_EVENTS = {
    'ram-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['ram'],
                                 'event-params': {'limit_percent': 0, 'survey_frequency_sec': 0.2}}),
    'disk-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['diskspace'],
                                  'event-params': {'survey_frequency_sec': 0.2,
                                                   'directories': [{'path': '/', 'limit_percent': 0}]}}),
    'quota-alert': dict(OUTPUT, **{'message-type': 'resources', 'message-group-values': ['quota'],
                                   'event-params': {'limit_percent': 90, 'survey_frequency_sec': 600}}),
}
FAILING_REPQUOTA = '#!/bin/sh\necho "repquota: Cannot find any quota file to work on." >&2\nexit 2\n'
RELOAD_LOG = ('destination d_alerts { file("{dir}/alerts.jsonl" template("$(format-json --key directory '
              '--pair source=${SOURCE})\\n")); };\n'
              'log { source(s_ram); source(s_disk); source(s_quota); destination(d_alerts); };\n')


class SourcesAcrossReloadsTest(unittest.TestCase):

    def test_a_crossing_is_told_once_and_a_failed_report_printed_once_across_reloads(self):
        tree = settings_tree.write_tree(tempfile.mkdtemp(prefix='zorva-settings-'), RELOAD_EVENTS, group='resources',
                                        group_settings=GROUP)
        bin_dir = tempfile.mkdtemp(prefix='zorva-bin-')
        self.addCleanup(shutil.rmtree, tree, True)
        self.addCleanup(shutil.rmtree, bin_dir, True)
        with open(os.path.join(bin_dir, 'repquota'), 'w') as f:
            f.write(FAILING_REPQUOTA)
        os.chmod(os.path.join(bin_dir, 'repquota'), stat.S_IRWXU)
        sources = (SOURCE.format(name='ram', group='ram') + SOURCE.format(name='disk', group='diskspace') +
                   SOURCE.format(name='quota', group='quota'))
        env = {'PATH': bin_dir + os.pathsep + os.environ['PATH']}
        failed = ("('ModZorvaQuotaSource.run()', RuntimeError('repquota -O xml -aug ended with exit status 2'))")
        with SettingsMount(tree) as mount:
            daemon = Daemon(sources + RELOAD_LOG, env=env, wrap=mount.wrap(), flags=['-e'])
            self.addCleanup(daemon.cleanup)
            daemon.start(stdin=None)
            try:
                self.assertTrue(daemon.wait_for(lambda: len(daemon.lines('alerts.jsonl')) >= 2 and
                                                failed in daemon.output(), timeout=60), daemon.output())
                for i in range(5):
                    os.kill(daemon.proc.pid, signal.SIGHUP)
                    self.assertTrue(daemon.wait_for(
                        lambda: daemon.output().count('Configuration reload finished') == i + 1, timeout=30),
                        daemon.output())
                    time.sleep(1)  # five passes of the memory and disk sources
                # A source of a new persist-name, added by the last reload, starts afresh.
                with open(daemon.conf, 'a') as f:
                    f.write(SOURCE.format(name='ram2', group='ram').replace('{dir}', daemon.dir) +
                            'log { source(s_ram2); destination(d_alerts); };\n')
                os.kill(daemon.proc.pid, signal.SIGHUP)
                self.assertTrue(daemon.wait_for(lambda: any('s_ram2' in l for l in daemon.lines('alerts.jsonl')),
                                                timeout=30), daemon.output())
                time.sleep(2)
            finally:
                rc = daemon.stop()
        self.assertEqual(rc, 0, daemon.output())
        output = daemon.output()
        self.assertEqual(output.count('Configuration reload finished'), 6, output)
        told = sorted((json.loads(l)['source'], 'directory' in json.loads(l)) for l in daemon.lines('alerts.jsonl'))
        self.assertEqual(told, [('s_disk', True), ('s_ram', False), ('s_ram2', False)], output)
        self.assertEqual(output.count(failed), 1, output)


if __name__ == '__main__':
    unittest.main()
