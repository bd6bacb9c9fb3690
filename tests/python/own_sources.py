# -*- coding: utf-8 -*-
"""Source entry, source factory and the resource sources.

The entry and factory run in this process, whose catalogue is built from the tree below.
Everything that measures runs in a process of its own (source_scenario.py) inside a private
mount namespace: its settings tree bound at the fixed path (one tree per parameter set, as
the catalogue is loaded once per process), a memory report bound over /proc/meminfo and
rewritten in place, a small tmpfs filled and emptied, a copy of sleep under a short name as
the trigger process, and a stand-in repquota early on PATH."""
import datetime
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

import settings_tree
from temp_folders import temp_folder
from zorva_test_support import PY2, captured_stdout, stdout_lines

HERE = os.path.dirname(os.path.abspath(__file__))
GROUP = {'group-params': {'name_en': 'Resources', 'name_ru': 'Resources (ru)'}}
OUTPUT = {
    'message-params': {'message_id': 'RESOURCE_ALERT'},
    'extend-message-params': {'unixtime': {'key': 'unixtime'}, 'time': {'key': 'time'},
                              'directory': {'key': 'directory'}, 'quota_type': {'key': 'quota_type'},
                              'path': {'key': 'path'}, 'user': {'key': 'user'}, 'group': {'key': 'group'}},
    'message-syslog-facility': 'daemon',
    'message-syslog-priority': 'warning',
}
PRI = 3 * 8 + 4


def event(group, params=None):
    e = {'message-type': 'resources', 'message-group-values': [group]}
    e.update(OUTPUT)
    if params is not None:
        e['event-params'] = params
    return e


def make_tree(groups):
    """groups: group value -> event parameters (None: an event without them)."""
    root = temp_folder('zorva-settings-')
    return settings_tree.write_tree(root, dict(('ev-' + g, event(g, p)) for g, p in groups.items()),
                                    group='resources', group_settings=GROUP)


# ---- this process: entry and factory -----------------------------------------------------

# Trigger process names of this run only: the process table is shared with every other run
# on the machine.
RUN = '%05d' % (os.getpid() % 100000)
SLP, DSK, QTA = 'zslp' + RUN, 'zdsk' + RUN, 'zqta' + RUN

TREE = make_tree({
    'ram': {'limit_bytes': 0, 'limit_percent': 101},
    'diskspace': {'directories': []},
    'quota': {'limit_percent': '95'},
    'bytes-unit': {'limit_bytes': '200M'},
    'bytes-point': {'limit_bytes': '1.5'},
    'bytes-exponent': {'limit_bytes': '1e3'},
    'percent-text': {'limit_percent': 'ninety'},
    'period-text': {'survey_frequency_sec': 'soon'},
    'notify-list': {'notify_after_start': [SLP]},
    'quota-percent': {'limit_percent': 'ninety'},
    'disk-entry-text': {'directories': ['/']},
})
USER_FILE = os.path.join(TREE, 'user.conf')
with open(USER_FILE, 'w') as f:
    f.write('{}')

import syslogng  # noqa: E402
from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents  # noqa: E402
CATALOGUE = ModZorvaEvents(TREE, USER_FILE)

from syslog_ng_mod_zorva.zorva_syslog_ng_source import ZorvaSyslogNgSource  # noqa: E402
from syslog_ng_mod_zorva.sources.mod_zorva_source import ModZorvaSource  # noqa: E402
from syslog_ng_mod_zorva.sources.mod_zorva_resources_source import ModZorvaResourcesSource  # noqa: E402
from syslog_ng_mod_zorva.sources.mod_zorva_ram_source import ModZorvaRamSource  # noqa: E402
from syslog_ng_mod_zorva.sources.mod_zorva_disk_space_source import ModZorvaDiskSpaceSource  # noqa: E402
from syslog_ng_mod_zorva.sources.mod_zorva_quota_source import ModZorvaQuotaSource  # noqa: E402


def opts(**kw):
    return dict((k, v) for k, v in kw.items())


class EntryAndFactoryTest(unittest.TestCase):

    def test_three_subgroups_build_their_class_with_the_options_and_the_entry(self):
        for subgroup, cls in [('diskspace', ModZorvaDiskSpaceSource), ('ram', ModZorvaRamSource),
                              ('quota', ModZorvaQuotaSource)]:
            entry = ZorvaSyslogNgSource()
            options = opts(source_type='resources', source_subgroup=subgroup)
            self.assertIs(entry.init(options), True)
            self.assertIs(type(entry.source), cls)
            self.assertTrue(isinstance(entry.source, ModZorvaResourcesSource))
            self.assertIs(entry.source._options, options)
            self.assertIs(entry.source._log_source, entry)
            # every call builds a new source
            self.assertIsNot(ModZorvaSource.get_source(options, entry), ModZorvaSource.get_source(options, entry))

    def test_every_other_combination_answers_false_without_a_source(self):
        cases = [None, {}, opts(source_type='resources'), opts(source_type='resources', source_subgroup=''),
                 opts(source_type='resources', source_subgroup='RAM'),
                 opts(source_type='resources', source_subgroup='disk'),
                 opts(source_type='resources', source_subgroup='quotas'),
                 opts(source_subgroup='ram'), opts(source_type='', source_subgroup='ram'),
                 opts(source_type='Resources', source_subgroup='ram'),
                 opts(source_type='other', source_subgroup='quota')]
        for options in cases:
            entry = ZorvaSyslogNgSource()
            self.assertIs(entry.init(options), False, options)
            self.assertIsNone(entry.source)
            self.assertIsNone(ModZorvaSource.get_source(options, entry))
            with self.assertRaises(AttributeError):
                entry.run()

    def test_entry_is_a_log_source_that_forwards_and_answers_none(self):
        entry = ZorvaSyslogNgSource()
        self.assertTrue(isinstance(entry, syslogng.LogSource))
        with self.assertRaises(AttributeError):  # no init yet: no source attribute
            entry.run()
        entry.init(opts(source_type='resources', source_subgroup='diskspace'))
        entry.parse_options = {'flags': 'no-parse'}  # the daemon sets it after init

        class Answering(object):
            calls = []

            def run(self):
                self.calls.append('run')
                return True

            def request_exit(self):
                self.calls.append('request_exit')
                return False

            def deinit(self):
                self.calls.append('deinit')
                return 1
        entry.source = Answering()
        self.assertIsNone(entry.run())
        self.assertIsNone(entry.request_exit())
        self.assertIsNone(entry.deinit())
        self.assertEqual(Answering.calls, ['run', 'request_exit', 'deinit'])
        # syslog-ng never frees a source object it made: after deinit it keeps nothing
        self.assertFalse(hasattr(entry, 'source'))
        # a later init builds a source again
        entry.init(opts(source_type='resources', source_subgroup='ram'))
        self.assertIs(type(entry.source), ModZorvaRamSource)

    def test_entry_loads_the_binding_then_the_factory_and_its_three_modules_in_order(self):
        # A fresh interpreter: here the modules are loaded already.
        recorder = '\n'.join([
            'import sys',
            'seen = []',
            'class Recorder(object):',
            '    def find_module(self, name, path=None):',
            '        if (name == "syslogng" or name.startswith("syslog_ng_mod_zorva.sources.")) and name not in seen:',
            '            seen.append(name)',
            '    def find_spec(self, name, path=None, target=None):',
            '        self.find_module(name)',
            'sys.meta_path.insert(0, Recorder())',
            'import syslog_ng_mod_zorva.zorva_syslog_ng_source',
            'print(" ".join(seen))'])
        out = subprocess.check_output([sys.executable, '-c', recorder]).decode().split()
        sources = 'syslog_ng_mod_zorva.sources.'
        self.assertEqual([m for m in out if m != sources + 'mod_zorva_resources_source'], [
            'syslogng', sources + 'mod_zorva_source', sources + 'mod_zorva_disk_space_source',
            sources + 'mod_zorva_ram_source', sources + 'mod_zorva_quota_source'])

    def test_init_answers_the_truth_of_the_sources_init_and_keeps_the_source(self):
        try:
            for answer, expected in [(0, False), ('', False), (None, False), (1, True), ('yes', True)]:
                ModZorvaRamSource.init = lambda self, answer=answer: answer
                entry = ZorvaSyslogNgSource()
                self.assertIs(entry.init(opts(source_type='resources', source_subgroup='ram')), expected, answer)
                self.assertIs(type(entry.source), ModZorvaRamSource)  # kept also when it said no
        finally:
            del ModZorvaRamSource.init

    def test_members_after_construction_and_init(self):
        entry = ZorvaSyslogNgSource()
        src = ModZorvaRamSource(opts(source_type='resources', source_subgroup='ram'), entry)
        self.assertEqual(src._event_params, {})
        self.assertIs(src._exit, False)
        self.assertIs(src.init(), True)
        self.assertEqual(src._event_params, {'limit_bytes': 0, 'limit_percent': 101})
        self.assertIs(src._event_params, CATALOGUE.get_event_groups('resources')['ram'][0]['event-params'])
        self.assertEqual(src._message_params.main['message_id'], 'RESOURCE_ALERT')
        self.assertIsNone(src.request_exit())
        self.assertIs(src._exit, True)
        self.assertIsNone(src.run())  # the exit is already requested: no pass
        self.assertEqual(entry.posted, [])
        src = ModZorvaQuotaSource(opts(source_type='resources', source_subgroup='quota'), entry)
        src.init()
        self.assertEqual(src._ModZorvaQuotaSource__limit_percent, 95.0)
        # no event for the group: switched off
        src = ModZorvaRamSource(opts(source_type='resources', source_subgroup='none'), entry)
        src.init()
        self.assertEqual(src._event_params, {'enabled': '0'})


class StrictConversionTest(unittest.TestCase):

    def test_limits_that_do_not_convert_end_run_before_the_first_pass(self):
        for group, error in [('bytes-unit', ValueError), ('bytes-point', ValueError),
                             ('bytes-exponent', ValueError), ('percent-text', ValueError),
                             ('period-text', ValueError), ('notify-list', AttributeError)]:
            entry = ZorvaSyslogNgSource()
            src = ModZorvaRamSource(opts(source_type='resources', source_subgroup=group), entry)
            self.assertIs(src.init(), True)
            with self.assertRaises(error):
                src.run()
            self.assertEqual(entry.posted, [], group)
        entry = ZorvaSyslogNgSource()
        src = ModZorvaDiskSpaceSource(opts(source_type='resources', source_subgroup='disk-entry-text'), entry)
        with self.assertRaises(AttributeError):  # an entry that is not a map
            src.init()

    def test_quota_init_fails_on_a_limit_percent_that_is_no_number(self):
        src = ModZorvaQuotaSource(opts(source_type='resources', source_subgroup='quota-percent'), ZorvaSyslogNgSource())
        with self.assertRaises(ValueError):
            src.init()


class QuotaReportTest(unittest.TestCase):

    def test_check_quota_and_check_limits_as_private_operations(self):
        src = ModZorvaQuotaSource(opts(source_type='resources', source_subgroup='quota'), ZorvaSyslogNgSource())
        src.init()  # limit 95
        report = (b'<Report type="group" dev="/dev/vdb1"><Quota user="staff"><blockLimits used="95" hard="100"/>'
                  b'<FileLimits used="1" soft="2"/></Quota></Report>')
        records = src._ModZorvaQuotaSource__check_quota(report)
        self.assertEqual(records, [{'quota_type': 'diskspace', 'quota_device': '/dev/vdb1', 'quota_user': '',
                                    'quota_group': 'staff'}])
        if not PY2:  # the record's entries in their order
            self.assertEqual(list(records[0]), ['quota_type', 'quota_device', 'quota_user', 'quota_group'])
        limits = ElementTree.fromstring('<blockLimits used="50" soft="52" hard="100"/>')
        self.assertEqual(src._ModZorvaQuotaSource__check_limits('files', 'd', 'user', 'alice', limits),
                         {'quota_type': 'files', 'quota_device': 'd', 'quota_user': 'alice', 'quota_group': ''})
        self.assertIsNone(src._ModZorvaQuotaSource__check_limits('files', 'd', 'user', 'alice',
                                                                  ElementTree.fromstring('<x used="1"/>')))
        with captured_stdout() as out:
            self.assertEqual(src._ModZorvaQuotaSource__check_quota(b'<Report'), [])
        self.assertEqual(len(stdout_lines(out)), 1)
        self.assertTrue(stdout_lines(out)[0].startswith("('ModZorvaQuotaSource.__check_quota()', ValueError("))


# ---- processes of their own ---------------------------------------------------------------

WORK = temp_folder('zorva-sources-')
BIN = os.path.join(WORK, 'bin')
os.mkdir(BIN)
QUOTA = os.path.join(WORK, 'quota')
os.mkdir(QUOTA)
with open(os.path.join(BIN, 'repquota'), 'w') as f:
    f.write('''#!/bin/sh
dir=%s
echo "$*" >> $dir/args
echo $$ >> $dir/pids
mode=$(cat $dir/mode 2>/dev/null)
echo "$mode" >> $dir/modes
case "$mode" in
  fail) echo "repquota: cannot open quota file" >&2; exit 2;;
  hang) exec sleep 600;;
esac
n=$(wc -l < $dir/args)
f=$dir/report-$n.xml
[ -f "$f" ] || f=$dir/report-last.xml
cat "$f"
''' % QUOTA)
os.chmod(os.path.join(BIN, 'repquota'), stat.S_IRWXU)
# Trigger processes: sleep under short names.
for name in (SLP, DSK, QTA):
    shutil.copy('/bin/sleep', os.path.join(BIN, name))
MEMINFO = os.path.join(WORK, 'meminfo')
DISK = os.path.join(WORK, 'disk')
os.mkdir(DISK)
TZ = 'MSK-3'


def write_reports(reports):
    for name in os.listdir(QUOTA):
        os.remove(os.path.join(QUOTA, name))
    for name, body in reports.items():
        with open(os.path.join(QUOTA, 'report-%s.xml' % name), 'w') as f:
            f.write(body)


def report(users=(), groups=()):
    def quotas(items):
        return ''.join('<Quota user="%s">%s</Quota>' % (n, limits) for n, limits in items)
    return ('<?xml version="1.0"?><Reports><Report type="user" dev="/dev/vda1">%s</Report>'
            '<Report type="group" dev="/dev/vdb1">%s</Report></Reports>' % (quotas(users), quotas(groups)))


A = ('alice', '<blockLimits used="95" soft="0" hard="100"/>')
B = ('bob', '<FileLimits used="10" soft="10" hard="0"/>')
C = ('staff', '<blockLimits used="100" soft="0" hard="100"/>')
WITHIN = ('carol', '<blockLimits used="1" soft="0" hard="100"/>')
REC_A = {'quota_type': 'diskspace', 'path': '/dev/vda1', 'user': 'alice', 'group': ''}
REC_B = {'quota_type': 'files', 'path': '/dev/vda1', 'user': 'bob', 'group': ''}
REC_C = {'quota_type': 'diskspace', 'path': '/dev/vdb1', 'user': '', 'group': 'staff'}


def scenario(groups, steps, meminfo=(1 << 30, 1 << 29)):
    """Runs the steps in a process of its own with a tree of the groups at the fixed path.
    Answers (result, diagnostic lines)."""
    def placed(value):
        return json.loads(json.dumps(value).replace('{disk}', DISK).replace('{quota}', QUOTA).replace('{bin}', BIN))
    tree = make_tree(placed(groups))
    with open(MEMINFO, 'w') as f:
        f.write('MemTotal:       %12d kB\nMemFree:        %12d kB\nMemAvailable:   %12d kB\n'
                % (meminfo[0], meminfo[1], meminfo[1]))
    text = json.dumps(placed(steps))
    script = 'mount --bind "$1" /proc/meminfo && mount -t tmpfs -o size=1m zorva "$2" && shift 2 && exec "$@"'
    with settings_tree.SettingsMount(tree) as settings:
        cmd = settings.wrap() + ['sh', '-c', script, 'sh', MEMINFO, DISK,
                                 sys.executable, os.path.join(HERE, 'source_scenario.py'), text]
        env = dict(os.environ, PATH=BIN + os.pathsep + os.environ['PATH'], TZ=TZ)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = proc.communicate()
    shutil.rmtree(tree, ignore_errors=True)
    lines = out.decode('utf-8', 'replace').splitlines()
    results = [l for l in lines if l.startswith('RESULT ')]
    if proc.returncode != 0 or len(results) != 1:
        raise AssertionError('scenario failed (%s): %s\n%s' % (proc.returncode, out, err))
    # The host has no user settings file; the catalogue says so when it loads.
    lines = [l for l in lines if not l.startswith(('RESULT ', "('ModZorvaEvents.__load_user_settings()'"))]
    return json.loads(results[0][len('RESULT '):]), lines


def local_iso(seconds):
    """The local time of the scenario's zone, three hours ahead of UTC."""
    t = datetime.datetime.utcfromtimestamp(seconds) + datetime.timedelta(hours=3)
    return t.strftime('%Y-%m-%dT%H:%M:%S') + '+03:00'


RAM = {'source_type': 'resources', 'source_subgroup': 'ram'}
DISKSPACE = {'source_type': 'resources', 'source_subgroup': 'diskspace'}
QUOTA_OPTS = {'source_type': 'resources', 'source_subgroup': 'quota'}
PERIOD = 0.05
SETTLE = 0.5  # several passes


def settle():
    return [{'do': 'wait', 'seconds': SETTLE}]


def mark():
    return [{'do': 'mark'}]


def posts(name, count):
    """Waits for the count of posts, then several passes more."""
    return [{'do': 'wait_posts', 'name': name, 'count': count, 'then': SETTLE}]


class MemorySourceTest(unittest.TestCase):

    def test_crossings_equalities_and_the_trigger(self):
        params = {'limit_bytes': 1048576, 'limit_percent': 75, 'survey_frequency_sec': PERIOD,
                  'notify_after_start': {'trigger_process': SLP}}
        steps = ([{'do': 'source', 'name': 'ram', 'options': RAM}, {'do': 'start', 'name': 'ram'}]
                 + posts('ram', 1) + mark()                                               # 1 MiB available: equal
                 + [{'do': 'meminfo', 'total': 4096, 'available': 2048}] + settle() + mark()  # within: re-armed
                 + [{'do': 'meminfo', 'total': 8192, 'available': 2048}] + posts('ram', 2) + mark()  # 75 %: equal
                 + settle() + mark()                                                      # still over: nothing
                 + [{'do': 'trigger_start', 'program': '{bin}/' + SLP}] + posts('ram', 3) + mark()  # one more
                 + [{'do': 'trigger_stop'}, {'do': 'meminfo', 'total': 8192, 'available': 4096}] + settle()
                 + [{'do': 'trigger_start', 'program': '{bin}/' + SLP},
                    {'do': 'meminfo', 'total': 8192, 'available': 2048}] + posts('ram', 4) + mark()  # crossing only
                 + [{'do': 'exit', 'name': 'ram'}])
        result, lines = scenario({'ram': params}, steps, meminfo=(4096, 1024))
        self.assertEqual(result['errors'], {})
        self.assertEqual([m['ram'] for m in result['marks']], [1, 1, 2, 2, 3, 4])
        self.assertEqual(lines, [])
        self.assertTrue(result['log_source_is_entry']['ram'])
        for post in result['posts']['ram']:
            self.assertTrue(post['run_thread'])  # posted from the run thread
            self.assertEqual(post['time'], local_iso(int(post['unixtime'])))
            self.assertEqual(post['MSG.zorva-resources.unixtime'], post['unixtime'])
            self.assertEqual(post['MSG.zorva-resources.time'], post['time'])
            self.assertEqual(post['MSG.zorva-resources.message_id'], 'RESOURCE_ALERT')
            self.assertEqual(post['PRI'], PRI)
            self.assertNotIn('directory', post)  # the memory alert has no pairs of its own
        self.assertLess(result['exit_seconds']['ram'], 0.1)

    def test_byte_limit_as_text_and_as_a_number_with_a_fraction(self):
        for limit, alerts in [('1048576', 1), (1048576.9, 1), ('  1048575 ', 0), (1048575.99, 0)]:
            params = {'limit_bytes': limit, 'limit_percent': 101, 'survey_frequency_sec': PERIOD}
            steps = ([{'do': 'source', 'name': 'ram', 'options': RAM}, {'do': 'start', 'name': 'ram'}]
                     + (posts('ram', 1) if alerts else settle()) + [{'do': 'exit', 'name': 'ram'}])
            result, lines = scenario({'ram': params}, steps, meminfo=(4096, 1024))
            self.assertEqual(result['errors'], {}, limit)  # within the limits, not a run that ended
            self.assertEqual(len(result['posts']['ram']), alerts, (limit, result, lines))

    def test_failed_post_is_printed_once_and_not_repeated(self):
        params = {'limit_percent': 0, 'survey_frequency_sec': PERIOD}
        steps = ([{'do': 'source', 'name': 'ram', 'options': RAM}, {'do': 'refuse', 'name': 'ram'},
                  {'do': 'start', 'name': 'ram'}] + settle() + settle() + [{'do': 'exit', 'name': 'ram'}])
        result, lines = scenario({'ram': params}, steps)
        self.assertEqual(result['errors'], {})
        self.assertEqual(result['posts']['ram'], [])
        self.assertEqual(lines, ["('ModZorvaRamSource.__post_message()', RuntimeError('queue full'%s))"
                                 % (',' if PY2 else '')])
        self.assertEqual(result['alive'], [])


class DiskSpaceSourceTest(unittest.TestCase):

    def test_filled_and_emptied_tmpfs_with_a_missing_directory_beside_it(self):
        params = {'survey_frequency_sec': PERIOD, 'notify_after_start': {'enabled': '1', 'trigger_process': DSK},
                  'directories': [{'path': '{disk}', 'limit_percent': 50}, {'path': '/nonexistent-zorva-dir'},
                                  {'path': '{disk}', 'limit_percent': '99.9'}]}
        fill = [{'do': 'fill', 'path': '{disk}/fill', 'kb': 700}]
        steps = ([{'do': 'source', 'name': 'disk', 'options': DISKSPACE}, {'do': 'start', 'name': 'disk'}]
                 + settle() + mark() + fill + posts('disk', 1) + mark()
                 + [{'do': 'empty', 'path': '{disk}/fill'}] + settle() + mark()
                 + fill + posts('disk', 2) + mark()
                 + [{'do': 'trigger_start', 'program': '{bin}/' + DSK}] + posts('disk', 3) + mark()
                 + [{'do': 'exit', 'name': 'disk'}])
        result, lines = scenario({'diskspace': params}, steps)
        self.assertEqual(result['errors'], {})
        self.assertEqual([m['disk'] for m in result['marks']], [0, 1, 1, 2, 3])
        for post in result['posts']['disk']:
            self.assertEqual(post['directory'], DISK)
            self.assertEqual(post['MSG.zorva-resources.directory'], DISK)
            self.assertEqual(post['time'], local_iso(int(post['unixtime'])))
        # The missing directory is printed once, not at every pass, and the others are still watched.
        missing = "('ModZorvaDiskSpaceSource.run()', %s(2, \"No such file or directory: '/nonexistent-zorva-dir'\"))" % (
            'OSError' if PY2 else 'FileNotFoundError')
        self.assertEqual(lines, [missing])
        # The flags live in the catalogue's own entries.
        entries = result['event_params']['disk']['directories']
        self.assertEqual([(e['threshold_reached'], e['trigger_process']) for e in entries],
                         [(True, False), (False, DSK), (False, DSK)])
        self.assertLess(result['exit_seconds']['disk'], 0.1)

    def test_init_of_another_disk_source_resets_the_shared_entries(self):
        params = {'survey_frequency_sec': PERIOD, 'notify_after_start': {'trigger_process': DSK},
                  'directories': [{'path': '{disk}', 'limit_bytes': 2 ** 40}]}
        steps = ([{'do': 'source', 'name': 'one', 'options': DISKSPACE},
                  {'do': 'trigger_start', 'program': '{bin}/' + DSK}, {'do': 'start', 'name': 'one'}]
                 + posts('one', 1) + [{'do': 'exit', 'name': 'one'}, {'do': 'source', 'name': 'two', 'options': DISKSPACE}])
        result, _ = scenario({'diskspace': params}, steps)
        self.assertEqual(result['errors'], {})
        self.assertEqual(len(result['posts']['one']), 1)  # trigger and crossing on one pass
        entries = result['event_params']['one']['directories']
        self.assertEqual(entries, result['event_params']['two']['directories'])
        self.assertEqual((entries[0]['threshold_reached'], entries[0]['trigger_process']), (False, DSK))


class QuotaSourceTest(unittest.TestCase):

    def args(self):
        with open(os.path.join(QUOTA, 'args')) as f:
            return f.read().splitlines()

    def test_poll_sequence_posts_the_records_to_tell_in_order(self):
        write_reports({'1': report([A, B]), '2': report([A, B]), '3': report([A, B], [C]), '4': report([B], [C]),
                       '5': report([WITHIN]), '6': report([B]), 'last': report([B])})
        params = {'limit_percent': 90, 'survey_frequency_sec': PERIOD}
        steps = [{'do': 'source', 'name': 'q', 'options': QUOTA_OPTS}, {'do': 'start', 'name': 'q'},
                 {'do': 'wait_lines', 'path': '{quota}/args', 'count': 8}, {'do': 'exit', 'name': 'q'}]
        result, lines = scenario({'quota': params}, steps)
        self.assertEqual(result['errors'], {})
        posts = [dict((k, p[k]) for k in ('quota_type', 'path', 'user', 'group')) for p in result['posts']['q']]
        self.assertEqual(posts, [REC_A, REC_B, REC_C, REC_B])
        for p in result['posts']['q']:
            self.assertEqual(p['MSG.zorva-resources.path'], p['path'])
            self.assertEqual(p['time'], local_iso(int(p['unixtime'])))
        self.assertEqual(lines, [])
        self.assertEqual(set(self.args()), set(['-O xml -aug']))

    def test_failing_and_unreadable_reports_print_and_polling_goes_on(self):
        write_reports({'1': report([A]), '2': '<Reports><Report', '3': report([A]), 'last': report([A])})
        params = {'limit_percent': 90, 'survey_frequency_sec': PERIOD}
        steps = [{'do': 'source', 'name': 'q', 'options': QUOTA_OPTS}, {'do': 'start', 'name': 'q'},
                 {'do': 'wait_lines', 'path': '{quota}/args', 'count': 4},
                 {'do': 'mode', 'path': '{quota}/mode', 'mode': 'fail'},
                 {'do': 'wait_lines', 'path': '{quota}/args', 'count': 7}, {'do': 'exit', 'name': 'q'}]
        result, lines = scenario({'quota': params}, steps)
        self.assertEqual(result['errors'], {})
        self.assertEqual(len(result['posts']['q']), 2)  # A, then A again after the unreadable report
        self.assertTrue(lines[0].startswith("('ModZorvaQuotaSource.__check_quota()', ValueError("), lines)
        failed = "('ModZorvaQuotaSource.run()', RuntimeError('repquota -O xml -aug ended with exit status 2'%s))" % (
            ',' if PY2 else '')
        self.assertGreaterEqual(lines.count(failed), 2)
        self.assertEqual(len(lines), 1 + lines.count(failed))

    def test_hung_report_is_killed_after_five_seconds_and_the_next_poll_runs(self):
        write_reports({'last': report([A])})
        # The clock is read before the source starts and after the next run has started: their
        # distance bounds the hung run's life from below, however late either step runs.
        steps = [{'do': 'mode', 'path': '{quota}/mode', 'mode': 'hang'},
                 {'do': 'source', 'name': 'q', 'options': QUOTA_OPTS}, {'do': 'clock'}, {'do': 'start', 'name': 'q'},
                 {'do': 'wait_lines', 'path': '{quota}/modes', 'count': 1, 'timeout': 20},  # it hangs now
                 {'do': 'mode', 'path': '{quota}/mode', 'mode': 'ok'}, {'do': 'mark'},
                 {'do': 'wait_lines', 'path': '{quota}/args', 'count': 2, 'timeout': 20}, {'do': 'clock'},
                 {'do': 'pid_gone', 'path': '{quota}/pids'}] + posts('q', 1) + mark() + [{'do': 'exit', 'name': 'q'}]
        result, lines = scenario({'quota': {'limit_percent': 90, 'survey_frequency_sec': PERIOD}}, steps)
        self.assertEqual(result['errors'], {})
        started, next_run = result['clock']
        self.assertGreaterEqual(next_run - started, 5.0)
        self.assertEqual([m['q'] for m in result['marks']], [0, 1])
        self.assertEqual(result['pid_gone'], [True])  # killed and reaped
        self.assertEqual(lines, ["('ModZorvaQuotaSource.run()', RuntimeError('repquota -O xml -aug was killed "
                                 "after 5 seconds'%s))" % (',' if PY2 else '')])

    def test_request_exit_while_the_report_hangs_kills_it(self):
        write_reports({'last': report([A])})
        steps = [{'do': 'mode', 'path': '{quota}/mode', 'mode': 'hang'},
                 {'do': 'source', 'name': 'q', 'options': QUOTA_OPTS}, {'do': 'start', 'name': 'q'},
                 {'do': 'wait_lines', 'path': '{quota}/args', 'count': 1}, {'do': 'wait', 'seconds': 0.3},
                 {'do': 'exit', 'name': 'q'}, {'do': 'pid_gone', 'path': '{quota}/pids'}]
        result, lines = scenario({'quota': {'survey_frequency_sec': 3600}}, steps)
        self.assertEqual(result['errors'], {})
        self.assertLess(result['exit_seconds']['q'], 0.1)
        self.assertEqual(result['alive'], [])
        self.assertEqual(result['pid_gone'], [True])
        self.assertEqual(lines, [])


class AllSourcesTest(unittest.TestCase):

    def test_request_exit_during_a_long_sleep(self):
        write_reports({'last': report([A])})
        groups = {'ram': {'limit_percent': 0, 'survey_frequency_sec': 3600},
                  'diskspace': {'survey_frequency_sec': '3600', 'directories': [{'path': '{disk}', 'limit_percent': 0}]},
                  'quota': {'limit_percent': 90, 'survey_frequency_sec': 3600.0}}
        steps = [{'do': 'source', 'name': n, 'options': o} for n, o in
                 [('ram', RAM), ('disk', DISKSPACE), ('quota', QUOTA_OPTS)]]
        steps += [{'do': 'start', 'name': n} for n in ('ram', 'disk', 'quota')]
        steps += [{'do': 'wait_posts', 'name': n, 'count': 1} for n in ('ram', 'disk', 'quota')]
        steps += [{'do': 'wait', 'seconds': 0.3}] + [{'do': 'exit', 'name': n} for n in ('ram', 'disk', 'quota')]
        result, lines = scenario(groups, steps)
        self.assertEqual(result['errors'], {})
        for name in ('ram', 'disk', 'quota'):
            self.assertLess(result['exit_seconds'][name], 0.1, name)
            self.assertEqual(len(result['posts'][name]), 1, name)  # measured once, at the start
        self.assertEqual(result['alive'], [])

    def test_a_source_made_anew_under_its_persist_name_tells_a_crossing_once(self):
        # As a reload does: the first source stops, a new one of the same name starts; one of
        # another name starts afresh.
        write_reports({'last': report([A])})
        groups = {'ram': {'limit_percent': 0, 'survey_frequency_sec': PERIOD},
                  'diskspace': {'survey_frequency_sec': PERIOD, 'directories': [{'path': '{disk}', 'limit_percent': 0}]},
                  'quota': {'limit_percent': 90, 'survey_frequency_sec': PERIOD}}
        for kind, options in [('ram', RAM), ('disk', DISKSPACE), ('quota', QUOTA_OPTS)]:
            steps = []
            for name, persist_name in [('first', 'zorva_' + kind), ('again', 'zorva_' + kind), ('other', 'zorva_other')]:
                steps += [{'do': 'source', 'name': name, 'options': options, 'persist_name': persist_name},
                          {'do': 'start', 'name': name}] + settle() + [{'do': 'exit', 'name': name}]
            result, lines = scenario(groups, steps)
            self.assertEqual(result['errors'], {}, kind)
            self.assertEqual([len(result['posts'][n]) for n in ('first', 'again', 'other')], [1, 0, 1], kind)
            self.assertEqual(lines, [], kind)

    def test_switched_off_sources_return_at_once_and_never_run_the_report(self):
        for groups in [dict((g, {'enabled': 1}) for g in ('ram', 'diskspace', 'quota')),
                       dict((g, {'enabled': '0', 'limit_percent': 0}) for g in ('ram', 'diskspace', 'quota')),
                       dict((g, {}) for g in ('ram', 'diskspace', 'quota')),
                       dict((g, None) for g in ('ram', 'diskspace', 'quota')),
                       {'other': {'limit_percent': 0}}]:
            write_reports({'last': report([A])})
            steps = [{'do': 'source', 'name': n, 'options': o} for n, o in
                     [('ram', RAM), ('disk', DISKSPACE), ('quota', QUOTA_OPTS)]]
            steps += [{'do': 'run', 'name': n} for n in ('ram', 'disk', 'quota')]
            result, lines = scenario(groups, steps, meminfo=(4096, 1))
            self.assertEqual(result['errors'], {}, groups)
            self.assertEqual(result['init'], {'ram': True, 'disk': True, 'quota': True})
            for name in ('ram', 'disk', 'quota'):
                self.assertLess(result['run_seconds'][name], 1, groups)
                self.assertEqual(result['posts'][name], [])
            self.assertFalse(os.path.exists(os.path.join(QUOTA, 'args')), groups)
            if groups.get('ram') in ({}, None) or 'other' in groups:
                self.assertEqual(result['event_params']['ram'], {'enabled': '0'})


if __name__ == '__main__':
    unittest.main()
