"""The example's first start at the present end of its log files, as examples/start-at-end.sh
makes it: the lines that were there before it began give nothing, the lines written since are
read (also those written while it ran), and so is a file that did not exist yet."""
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import example_config
import settings_tree
from family_lines import LINES as FAMILY_LINES
from harness import HEADER, Daemon, SettingsMount

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', '..', 'examples', 'start-at-end.sh')
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
SESSION_END = 'type=USER_END '


class StartAtEndTest(unittest.TestCase):

    def test_old_lines_are_skipped_and_new_lines_read(self):
        config = example_config.load(enabled=example_config.FAMILIES, inputs='files')
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            files = dict((name, path.replace('{dir}', d.dir))
                         for name, path in example_config.input_files(config).items())

            def append(name, lines):
                if not os.path.isdir(os.path.dirname(files[name])):
                    os.makedirs(os.path.dirname(files[name]))
                with open(files[name], 'a') as f:
                    f.write(''.join(l + '\n' for l in lines))

            samples = settings_tree.sample_lines(with_account_changes=False)
            append('s_audit_log', [l for l in samples if not l.startswith(SESSION_END)])
            append('s_dpkg_log', [FAMILY_LINES['dpkg']])
            # a line being written as the script runs: the real start reads it whole
            pam_start, pam_rest = FAMILY_LINES['pam'][:25], FAMILY_LINES['pam'][25:]
            append('s_auth_log', [])
            with open(files['s_auth_log'], 'a') as f:
                f.write(pam_start)
            out = subprocess.run(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=120)
            text = out.stdout.decode()
            self.assertEqual(out.returncode, 0, text)
            self.assertNotIn(': warning: ', text)  # the example's sources are all read
            self.assertIn('syslog-ng will read %s from byte ' % files['s_audit_log'], text)
            self.assertIn('syslog-ng will read %s from byte 0,' % files['s_auth_log'], text)
            self.assertIn('%s does not exist yet: syslog-ng will read it from its start when it appears'
                          % files['s_ovs_log'], text)
            append('s_audit_log', [l for l in samples if l.startswith(SESSION_END)])
            append('s_auth_log', [pam_rest])
            append('s_ovs_log', [FAMILY_LINES['ovs']])  # a file that was not there
            d.start(stdin=subprocess.DEVNULL)
            try:
                def ids():
                    return sorted(m['message_id'] for l in d.lines('events.jsonl')
                                  for m in json.loads(l)['MSG'].values())
                expected = ['OVS_MAC_CHANGED', 'PAM_LOCKOUT', 'user_session']
                d.wait_for(lambda: ids() == expected, timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for an old line
            finally:
                rc = d.stop()
        self.assertEqual((rc, ids()), (0, expected), d.output())

    def test_a_user_but_root_is_told_to_run_it_as_root(self):
        d = Daemon(example_config.load(inputs='files'))
        self.addCleanup(d.cleanup)
        out = subprocess.run(['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'sh', SCRIPT, d.conf,
                              d.path('persist')], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((out.returncode, out.stdout.decode()),
                         (1, 'start-at-end: must run as root (it reads the log files and writes %s); nothing was '
                             'changed\n' % d.path('persist')))
        self.assertFalse(os.path.exists(d.path('persist')))

    def test_what_is_written_while_it_runs_is_read_by_the_real_start(self):
        """A writer appends failed logins, each with its own name, before the script, while it
        runs and after it: the events are exactly those written since it began. The script's
        own syslog-ng starts late, so that a position taken near the script's end rather than
        its beginning would skip the many records written meanwhile."""
        config = example_config.load(inputs='files')
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            audit_log = example_config.input_files(config)['s_audit_log'].replace('{dir}', d.dir)
            os.makedirs(os.path.dirname(audit_log))
            slow = self.slow_syslog_ng(audit_log)
            writer = RecordWriter(audit_log)
            writer.write_some(20)
            began = writer.mark()
            script = subprocess.Popen(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=slow.env)
            writer.start()
            try:
                text = script.communicate(timeout=120)[0].decode()
                time.sleep(0.5)  # and after it, before the start
            finally:
                writer.finish()
            self.assertEqual(script.returncode, 0, text)
            d.start(stdin=subprocess.DEVNULL)
            try:
                def names():
                    return sorted(m['user'] for l in d.lines('events.jsonl')
                                  for m in json.loads(l)['MSG'].values() if m.get('message_id') == 'failed_auth')
                written = [name for name, _, _ in writer.records]
                d.wait_for(lambda: names() and names()[-1] == written[-1], timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a stray old line
            finally:
                rc = d.stop()
        got = names()
        self.assertEqual(rc, 0, d.output())
        self.assertTrue(got, d.output()[-3000:])
        first = written.index(got[0])
        # Exactly the records from one on, the first no earlier than the script's start and no
        # later than the log's end when it first started syslog-ng; the script names that
        # record's offset.
        self.assertEqual(got, written[first:])
        self.assertGreaterEqual(first, began.count)
        at_probe = slow.log_size()
        self.assertLessEqual(writer.records[first][2], at_probe, (first, began.count, len(written)))
        self.assertIn('syslog-ng will read %s from byte %d,' % (audit_log, writer.records[first][2]), text)
        # the late start was long enough for the writer to append a good many records, which a
        # position taken then would have skipped
        self.assertGreater(len([r for r in writer.records if r[2] >= at_probe]), 20)

    def test_a_second_run_keeps_the_positions_that_syslog_ng_saved(self):
        """The recovery after a failed start: the script, a start that fails on a driver's
        mistake, the host's logging without the snippet, records written meanwhile, the script
        run again, the corrected start. The second run puts back the position syslog-ng saved
        for the audit log, which the start after the run without the snippet would drop, and
        says so: every record written since the first run is read, once; a file that appeared
        meanwhile gets a position of its own."""
        config = example_config.load(inputs='files')
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            files = dict((name, path.replace('{dir}', d.dir))
                         for name, path in example_config.input_files(config).items())
            audit_log, dpkg_log = files['s_audit_log'], files['s_dpkg_log']
            os.makedirs(os.path.dirname(audit_log))
            writer = RecordWriter(audit_log)
            writer.write_some(3)  # before the first run: skipped
            first = self.run_script(d)
            self.assertIn('syslog-ng will read %s from byte ' % audit_log, first)

            def configure(body):
                with open(d.conf, 'w') as f:
                    f.write(HEADER + body.replace('{dir}', d.dir))

            def run(body, until=None):
                configure(body)
                d.start(stdin=subprocess.DEVNULL)
                try:
                    if until:
                        d.wait_for(until, timeout=60)
                        d.wait_for(lambda: False, timeout=2)  # a moment for a stray line
                finally:
                    rc = d.stop()
                return rc

            broken = config.replace('ZorvaSyslogNgParser")', 'ZorvaSyslogNgParsr")', 1)
            self.assertNotEqual(broken, config)
            self.assertEqual(run(broken), 2, d.output())
            without = 'source s_local { internal(); };\nlog { source(s_local); };\n'
            self.assertEqual(run(without, lambda: d.ctl('stats').returncode == 0), 0, d.output())
            writer.write_some(5)  # while syslog-ng ran without the snippet
            with open(dpkg_log, 'w') as f:
                f.write(FAMILY_LINES['dpkg'] + '\n')  # appeared meanwhile: its present end
            configure(config)  # the corrected snippet back in place
            second = self.run_script(d)

            def names():
                return [m['user'] for l in d.lines('events.jsonl') for m in json.loads(l)['MSG'].values()
                        if m.get('message_id') == 'failed_auth']
            written = [name for name, _, _ in writer.records]
            rc = run(config, lambda: len(names()) >= 5)
        self.assertEqual(rc, 0, d.output())
        self.assertEqual((names(), len(d.lines('events.jsonl'))), (written[3:], 5), d.output()[-3000:])
        self.assertIn('start-at-end: %s had a position that syslog-ng saved but would drop at its next start, since '
                      'its last run did not read the file (a run without this snippet): the position is put back, '
                      'and syslog-ng goes on from there\n' % audit_log, second)
        self.assertNotIn('syslog-ng will read %s from byte' % audit_log, second)
        self.assertIn('syslog-ng will read %s from byte %d,' % (dpkg_log, len(FAMILY_LINES['dpkg']) + 1), second)

    def test_a_position_that_the_next_start_would_drop_is_put_back(self):
        """300 failed logins read, syslog-ng stopped, the destinations' state folder emptied (as a
        purge leaves it), the script, a start and 300 more: each once. Between the two runs either
        nothing ran, and syslog-ng keeps the position it saved, or syslog-ng ran for 4 s without
        the snippet, and its next start would drop that position and read the log from its
        start: the script puts it back. It says which."""
        config = example_config.load(inputs='files')
        kept = 'start-at-end: %s keeps the position syslog-ng saved for it: syslog-ng goes on from there\n'
        put_back = ('start-at-end: %s had a position that syslog-ng saved but would drop at its next start, since '
                    'its last run did not read the file (a run without this snippet): the position is put back, '
                    'and syslog-ng goes on from there\n')
        without = 'source s_local { internal(); };\nlog { source(s_local); };\n'
        for between, told in ((None, kept), (without, put_back)):
            with self.subTest(between=between and 'without the snippet'), SettingsMount(TREE) as mount:
                d = Daemon(config, wrap=mount.wrap())
                self.addCleanup(d.cleanup)
                audit_log = example_config.input_files(config)['s_audit_log'].replace('{dir}', d.dir)
                os.makedirs(os.path.dirname(audit_log))
                writer = RecordWriter(audit_log)

                def configure(body):
                    with open(d.conf, 'w') as f:
                        f.write(HEADER + body.replace('{dir}', d.dir))

                def names():
                    return [m['user'] for l in d.lines('events.jsonl') for m in json.loads(l)['MSG'].values()
                            if m.get('message_id') == 'failed_auth']

                def run(body, until, hold=0):
                    configure(body)
                    d.start(stdin=subprocess.DEVNULL)
                    try:
                        self.assertTrue(d.wait_for(until, timeout=120), d.output()[-3000:])
                        time.sleep(hold)
                    finally:
                        rc = d.stop()
                    self.assertEqual(rc, 0, d.output()[-3000:])

                writer.write_some(300)
                run(config, lambda: len(names()) == 300)
                if between:
                    # started (its start has rewritten the persist file), then 4 s of the host's logging
                    run(between, lambda: d.ctl('stats').returncode == 0, hold=4)
                shutil.rmtree(d.path('state'), ignore_errors=True)
                os.mkdir(d.path('state'))
                configure(config)
                text = self.run_script(d)
                writer.write_some(300)
                written = [name for name, _, _ in writer.records]
                # the log is read in order: an old record read again comes before the last one
                run(config, lambda: names()[-1:] == written[-1:])
                self.assertEqual(names(), written)
                self.assertIn(told % audit_log, text)

    def run_script(self, d):
        out = subprocess.run(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120)
        text = out.stdout.decode()
        self.assertEqual(out.returncode, 0, text)
        return text

    def slow_syslog_ng(self, audit_log):
        """A syslog-ng first on PATH that notes the audit log's size, waits 5 s and runs the real one;
        log_size() is the size when the script first ran it."""
        real = shutil.which('syslog-ng')
        self.assertIsNotNone(real)
        shim = tempfile.mkdtemp(prefix='zorva-slow-syslog-ng-')
        self.addCleanup(shutil.rmtree, shim, True)
        marker = os.path.join(shim, 'size')
        with open(os.path.join(shim, 'syslog-ng'), 'w') as f:
            f.write('#!/bin/sh\nstat -c %%s %s >> %s\nsleep 5\nexec %s "$@"\n'
                    % (shlex.quote(audit_log), shlex.quote(marker), shlex.quote(real)))
        os.chmod(os.path.join(shim, 'syslog-ng'), 0o755)

        class Slow(object):
            env = dict(os.environ, PATH=shim + ':' + os.environ.get('PATH', '/usr/bin:/bin'))

            @staticmethod
            def log_size():
                with open(marker) as f:
                    return int(f.readline())
        return Slow


    def test_a_file_source_in_another_form_is_named_and_left_to_its_start(self):
        """Each line with a file() of a source that the script does not read is named in a
        warning, and no position is added for its file; the example's form is read, indented
        too, and a destination's file() or a comment is no source."""
        d = tempfile.mkdtemp(prefix='first-start-')
        self.addCleanup(shutil.rmtree, d)
        for name in 'abcde':
            with open(os.path.join(d, name + '.log'), 'w') as f:
                f.write('old line\n')
        lines = [
            ('# a note on file() sources', None),
            ('source s_a { file("{d}/a.log" flags(no-parse) follow-freq(1)); };', None),
            ('\t  source s_b { file("{d}/b.log" flags(no-parse)); };', None),
            ('source s_c{ file("{d}/c.log"); };', 'warning'),
            ('source s_d {', None),
            ('    file("{d}/d.log" flags(no-parse));', 'warning'),
            ('};', None),
            ('source s_e { file("{d}/e.log"); file("{d}/a.log"); };', 'warning'),
            ('destination d_x {', None),
            ('    file("{d}/events.jsonl");', None),
            ('};', None),
            ('log { source(s_a); destination(d_x); };', None),
        ]
        conf = os.path.join(d, 'zorva.conf')
        with open(conf, 'w') as f:
            f.write(''.join(line.replace('{d}', d) + '\n' for line, _ in lines))
        out = subprocess.run(['sh', SCRIPT, conf, os.path.join(d, 'persist')], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120)
        text = out.stdout.decode()
        warned = [l for l in text.splitlines() if ': warning: ' in l]
        expected = ['start-at-end: warning: %s:%d: a file() source not written on one line as '
                    '\'source s_<name> { file("<path>" ...); };\': syslog-ng will read its file from its start: %s'
                    % (conf, n, line.replace('{d}', d).strip())
                    for n, (line, what) in enumerate(lines, 1) if what == 'warning']
        self.assertEqual((out.returncode, warned), (0, expected), text)
        dump = subprocess.run(['persist-tool', 'dump', os.path.join(d, 'persist')], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60).stdout.decode()
        positioned = sorted(l.split('(')[1].split(')')[0] for l in dump.splitlines()
                            if l.startswith('affile_sd_curpos('))
        self.assertEqual(positioned, [os.path.join(d, 'a.log'), os.path.join(d, 'b.log')], dump)


class LastLineTest(unittest.TestCase):
    """The end of a file as the script finds it: an empty file (a fresh host's audit log, or one
    just rotated), a last line with no line end yet, a file of one such line. Each is read from
    where the page says, and the real start reads each line whole and once."""

    CASES = [
        # name, the file when the script runs, appended after it, what it says, lines read
        ('empty', '', 'new1\n', 'from byte 0: it was empty when this script began', ['new1']),
        ('unended', 'old1\nhal', 'f\nnew1\n', 'from byte 5, the end of its last whole line when this script began',
         ['half', 'new1']),
        ('one-partial', 'hal', 'f\n', 'from byte 0, the start of its one line, which had no line end yet when this '
         'script began', ['half']),
        ('whole', 'old1\nold2\n', 'new1\n', 'from byte 10, the end of its last whole line when this script began',
         ['new1']),
    ]

    def test_each_file_is_read_from_the_end_of_its_last_whole_line(self):
        config = ''.join('source s_{0} {{ file("{{dir}}/{0}.log" flags(no-parse) follow-freq(1)); }};\n'
                         'destination d_{0} {{ file("{{dir}}/{0}.out" template("$MSG\\n")); }};\n'
                         'log {{ source(s_{0}); destination(d_{0}); }};\n'.format(name)
                         for name, _, _, _, _ in self.CASES)
        d = Daemon(config)
        self.addCleanup(d.cleanup)
        for name, before, _, _, _ in self.CASES:
            with open(d.path(name + '.log'), 'w') as f:
                f.write(before)
        out = subprocess.run(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120)
        text = out.stdout.decode()
        self.assertEqual(out.returncode, 0, text)
        for name, _, after, _, _ in self.CASES:
            with open(d.path(name + '.log'), 'a') as f:
                f.write(after)
        d.start(stdin=subprocess.DEVNULL)
        try:
            d.wait_for(lambda: all(d.lines(name + '.out') == lines for name, _, _, _, lines in self.CASES), timeout=60)
            d.wait_for(lambda: False, timeout=2)  # a moment for a line read twice
        finally:
            rc = d.stop()
        self.assertEqual(rc, 0, d.output())
        for name, _, _, told, lines in self.CASES:
            with self.subTest(name):
                self.assertIn('start-at-end: syslog-ng will read %s %s\n' % (d.path(name + '.log'), told), text)
                self.assertEqual(d.lines(name + '.out'), lines)


class KeptPositionTest(unittest.TestCase):
    """The positions that the package's removal kept in the state folder ("<device> <entry>" a
    line, as persist-tool dumps the entry): syslog-ng has dropped its own, and the script puts
    back a kept one whose file is still the same file, then forgets it; a file replaced since
    (a rotation) is read from its end, and a kept file that is no regular file is named and
    never waited on."""

    def kept(self, d, log):
        """The kept line of `log` after syslog-ng read it, with syslog-ng's own position gone."""
        d.start(stdin=subprocess.DEVNULL)
        try:
            d.wait_for(lambda: d.lines('out') == ['old1', 'old2'], timeout=60)
        finally:
            self.assertEqual(d.stop(), 0, d.output())
        dump = subprocess.run(['persist-tool', 'dump', d.path('persist')], stdout=subprocess.PIPE,
                              timeout=60, check=True).stdout.decode()
        os.unlink(d.path('persist'))
        entry = [l for l in dump.splitlines() if l.startswith('affile_sd_curpos(%s) = ' % log)]
        self.assertEqual(len(entry), 1, dump)
        return '%d %s\n' % (os.stat(log).st_dev, entry[0])

    def test_a_kept_position_is_put_back_while_its_file_is_the_same(self):
        cases = [
            # name, what happens to the log and the kept file after the removal, lines read, what it says
            ('same file', None, ['new1', 'new2'],
             'start-at-end: {log} had a position kept when the package set the snippet aside, and is still that file: '
             'the position is put back, and syslog-ng goes on from byte 10\n'),
            ('rotated', 'rotate', ['new2'],
             'start-at-end: {log} is not the file whose position was kept when the package set the snippet aside'),
            ('shortened', 'shorten', ['new2'],
             'start-at-end: {log} is not the file whose position was kept when the package set the snippet aside'),
            ('kept file a FIFO', 'fifo', ['new2'],
             'start-at-end: warning: {kept} is not a regular file of at most 1 MiB that can be read within 10 s: '
             'the positions kept there are not used\n'),
        ]
        for name, change, lines, told in cases:
            with self.subTest(name):
                d = Daemon('source s_log { file("{dir}/log" flags(no-parse) follow-freq(1)); };\n'
                           'destination d_out { file("{dir}/out" template("$MSG\\n")); };\n'
                           'log { source(s_log); destination(d_out); };\n')
                self.addCleanup(d.cleanup)
                log, state = d.path('log'), d.path('state')
                kept_file = os.path.join(state, 'positions-set-aside')
                with open(log, 'w') as f:
                    f.write('old1\nold2\n')
                os.mkdir(state, 0o700)
                line = self.kept(d, log)
                with open(kept_file, 'w') as f:
                    f.write('1 affile_sd_curpos(/elsewhere/log) = { "value": "00 " }\n' + line)
                os.unlink(d.path('out'))
                if change == 'rotate':
                    os.rename(log, log + '.1')
                    with open(log, 'w') as f:
                        f.write('old3\nold4\nold5\n')
                elif change == 'shorten':
                    with open(log, 'w') as f:
                        f.write('x\n')
                elif change == 'fifo':
                    os.unlink(kept_file)
                    os.mkfifo(kept_file)
                if change != 'rotate' and change != 'shorten':
                    with open(log, 'a') as f:
                        f.write('new1\n')  # logged while the package was out
                env = dict(os.environ, ZORVA_STATE_DIR=state)
                out = subprocess.run(['sh', SCRIPT, d.conf, d.path('persist')], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=120, env=env)
                text = out.stdout.decode()
                self.assertEqual(out.returncode, 0, text)
                self.assertIn(told.format(log=log, kept=kept_file), text)
                with open(log, 'a') as f:
                    f.write('new2\n')
                d.start(stdin=subprocess.DEVNULL)
                try:
                    d.wait_for(lambda: d.lines('out')[-1:] == ['new2'], timeout=60)
                    d.wait_for(lambda: False, timeout=2)  # a moment for a line read twice
                finally:
                    self.assertEqual(d.stop(), 0, d.output())
                self.assertEqual(d.lines('out'), lines)
                if change == 'fifo':
                    self.assertTrue(stat.S_ISFIFO(os.lstat(kept_file).st_mode))
                else:
                    # spent: the file's position is in the persist file now; another file's stays
                    with open(kept_file) as f:
                        self.assertEqual(f.read(), '1 affile_sd_curpos(/elsewhere/log) = { "value": "00 " }\n')


class DocumentedBlocksTest(unittest.TestCase):
    """Every block of the README and the chapters that runs the script and then starts
    syslog-ng stops when the script refuses: a start without the positions reads every file
    from its start."""

    def test_each_block_that_runs_the_script_stops_when_it_refuses(self):
        source = os.path.join(HERE, '..', '..')
        pages = ['README.md'] + ['docs/' + n for n in sorted(os.listdir(os.path.join(source, 'docs')))
                                 if n.endswith('.md')]
        found = 0
        for page in pages:
            with open(os.path.join(source, page)) as f:
                blocks = re.findall(r'^ *```\n(.*?)^ *```', f.read(), re.S | re.M)
            for block in blocks:
                lines = [l.strip() for l in block.splitlines() if l.strip()]
                runs = [i for i, l in enumerate(lines) if 'start-at-end.sh ' in l and not l.startswith('#')]
                starts = [i for i, l in enumerate(lines) if l.startswith('systemctl start syslog-ng')]
                if not runs or not starts:
                    continue
                found += 1
                with self.subTest(page=page, block=lines):
                    chain = lines[runs[0]:starts[-1] + 1]
                    self.assertEqual([l for l in chain[:-1] if not l.endswith('&&')], [])
        self.assertGreaterEqual(found, 4)


class RecordWriter(object):
    """Appends one failed login at a time to an audit log, each named anew (user00000, ...),
    noting when and at which offset each was written."""

    LINE = ("type=USER_AUTH msg=audit(1733990460.501:%d): pid=2150 uid=0 auid=4294967295 ses=4294967295 "
            "subj=unconfined msg='op=PAM:authentication grantors=? acct=\"%s\" exe=\"/usr/sbin/sshd\" "
            "hostname=198.51.100.7 addr=198.51.100.7 terminal=ssh res=failed'\n")

    class Mark(object):
        def __init__(self, count, when):
            self.count, self.time = count, when

    def __init__(self, path):
        self.path = path
        self.records = []  # (name, time written, offset)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def write_one(self):
        name = 'user%05d' % len(self.records)
        with open(self.path, 'a') as f:
            offset = f.tell()
            f.write(self.LINE % (5000 + len(self.records), name))
        self.records.append((name, time.monotonic(), offset))

    def write_some(self, n):
        for _ in range(n):
            self.write_one()

    def mark(self):
        return self.Mark(len(self.records), time.monotonic())

    def run(self):
        while not self.stop.is_set():
            self.write_one()
            time.sleep(0.01)

    def start(self):
        self.thread.start()

    def finish(self):
        self.stop.set()
        self.thread.join()


if __name__ == '__main__':
    unittest.main()
