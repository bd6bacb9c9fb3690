"""The installed package, not the build tree: installs into a staging folder (DESTDIR), hides
the build tree behind an empty tmpfs in a private mount namespace, and runs the real daemon
with the staged CPython 3 package, the staged example configuration and settings tree: as
shipped, and with every optional block enabled as its comments say (the protected events log
on an ext4 image, the login history folder and accounts, a private system bus and a stand-in
repquota in private mount namespaces), reading its log files in the run's folder where a second
syslog-ng with Debian's own definitions writes the system log files. The CPython 2.7 package is
imported the same way. The user settings file survives a second install; the install preset
configures what is installed and nothing else."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'testbed'))
sys.path.insert(0, os.path.join(HERE, '..', 'fixtures'))
import example_config  # noqa: E402
import forward_tls  # noqa: E402
import harness  # noqa: E402
import settings_tree  # noqa: E402
from events_log_mount import LOG, EventsLogMount  # noqa: E402
from family_lines import LINES as FAMILY_LINES  # noqa: E402
from history_mount import ACCOUNTS, HistoryMount  # noqa: E402
from private_bus import PrivateBus  # noqa: E402

BUILD = os.path.realpath(os.environ['ZORVA_BUILD'])
PY3_DIR = os.environ['ZORVA_PY3_INSTALL_DIR']
PY2_DIR = os.environ.get('ZORVA_PY2_INSTALL_DIR', '')
PY2_EXE = os.environ.get('ZORVA_PY2_EXE', '')
SBIN = os.environ['ZORVA_SBIN_DIR']
DOC = os.environ['ZORVA_DOC_DIR']
DBUS_POLICY_DIR = os.environ['ZORVA_DBUS_POLICY_DIR']
SYSTEMD_UNIT_DIR = os.environ['ZORVA_SYSTEMD_UNIT_DIR']
PREFIX = os.environ['ZORVA_PREFIX']
DOUBLE = os.path.join(HERE, '..', '..', 'testbed', 'double')
SOURCE = os.path.realpath(os.path.join(HERE, '..', '..'))
USER_SETTINGS = '/etc/zorva-syslog.conf'
LOGROTATE_ENTRY = '/etc/logrotate.d/syslog-ng-mod-zorva'

# Inside the settings tree's namespace: hide the build tree ($0) behind an empty tmpfs.
HIDE_BUILD = 'mount -t tmpfs zorva-no-build "$0" && exec "$@"'

# The events of the sample lines (account changes left out) and of one line per family, with
# the example settings tree.
AUDIT_IDS = ['successed_auth', 'LOGIN_SUCCESS', 'failed_auth', 'LOGIN_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN']
FAMILY_IDS = ['PAM_LOCKOUT', 'OOM_KILL', 'UNSIGNED_BINARY_RUN', 'USB_CONTROL', 'PACKAGE_INSTALL', 'JOB_CREATED',
              'NET_ADDRESS', 'OVS_MAC_CHANGED']
# The events of the families in blocks of their own (their files a host may lack): none as shipped.
FAMILY_BLOCK_IDS = ['OOM_KILL', 'UNSIGNED_BINARY_RUN', 'JOB_CREATED', 'OVS_MAC_CHANGED']
SESSION_END = 'type=USER_END '

# Any user can send this to the system log: the line end goes into the system log files as it
# came, so a line there begins with an audit record that says root logged in.
FORGED = ("x\ntype=USER_AUTH msg=audit(1733990401.112:1201): pid=2101 uid=0 auid=4294967295 ses=4294967295 "
          "subj=unconfined msg='op=PAM:authentication grantors=pam_unix acct=\"root\" exe=\"/usr/sbin/sshd\" "
          "hostname=? addr=? terminal=ssh res=success'")
# The kernel's facility is the kernel's own: a user's message that claims it goes to syslog
# as the user facility, not to kern.log.
FORGED_KERNEL = '[   12.345] DIGSIG: ERROR: unsigned file: path=/tmp/x uid=0 gid=0'
# Where each family's sample line is on a real machine; the PAM and network lines come through
# the system log as their programs send them.
FAMILY_FILES = {'oom': '/var/log/kern.log', 'digsig': '/var/log/kern.log', 'safepolicy': '/var/log/syslog',
                'dpkg': '/var/log/dpkg.log', 'printing': '/var/log/cups/access_log',
                'ovs': '/var/log/openvswitch/ovs-vswitchd.log'}
SENT = [(['-p', 'authpriv.notice', '-t', 'sshd', '--id=812'],
         'pam_tally2(sshd:auth): user alice (1001) tally 4, deny 3'),
        (['-p', 'daemon.info', '-t', 'NetworkManager', '--id=612'],
         '<info>  [1733990401.4601] dhcp4 (eth0):   address 192.168.1.10')]
AUDIT_LOG = '/var/log/audit/audit.log'
# What of Debian's syslog-ng.conf writes auth.log, kern.log and syslog; its system() source is
# the socket /dev/log where syslog-ng itself owns it (no journal), here a private one.
DEBIAN_SYSTEM_LOG = ('filter f_dbg ', 'filter f_auth ', 'filter f_kern ', 'filter f_syslog3 ', 'destination d_auth ',
                     'destination d_kern ', 'destination d_syslog ', 'log { source(s_src); filter(f_auth);',
                     'log { source(s_src); filter(f_kern);', 'log { source(s_src); filter(f_syslog3);')


def system_logger(logs):
    """A configuration of Debian's own lines that write the system log files, into the folder
    `logs`."""
    with open('/etc/syslog-ng/syslog-ng.conf') as f:
        lines = [l for l in f.read().splitlines() if l.startswith(DEBIAN_SYSTEM_LOG)]
    assert len(lines) == len(DEBIAN_SYSTEM_LOG), lines
    body = '\n'.join(lines).replace('"/var/log/', '"%s/' % logs)
    return 'source s_src { unix-dgram("{dir}/dev-log"); };\n' + body + '\n'


# Stands in for "repquota -O xml -aug", which this machine lacks: alice uses 95 % of her hard
# block limit, over the example's 90 %.
REPQUOTA = """#!/bin/sh
echo '<Reports><Report type="user" dev="/dev/vda1"><Quota user="alice"><blockLimits used="95" hard="100"/></Quota></Report></Reports>'
"""


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, 'rb') as f:
                    if f.read(4) == b'\x7fELF':
                        yield path


STAGE = None


def setUpModule():
    global STAGE
    STAGE = tempfile.mkdtemp(prefix='zorva-stage-')
    unittest.addModuleCleanup(shutil.rmtree, STAGE, ignore_errors=True)  # also after a failed install
    install(STAGE)


def staged(path):
    return STAGE + path


def install(stage):
    out = subprocess.run(['cmake', '--install', BUILD], env=dict(os.environ, DESTDIR=stage),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert out.returncode == 0, out.stdout.decode()


def hidden_build(mount, argv):
    return mount.wrap() + ['sh', '-c', HIDE_BUILD, BUILD] + argv


def message_ids(lines):
    return [m['message_id'] for line in lines for m in json.loads(line)['MSG'].values()]


class StagedInstallTest(unittest.TestCase):

    def staged(self, path):
        return staged(path)

    def hidden_build(self, mount, argv):
        return hidden_build(mount, argv)

    def test_nothing_installed_names_the_build_tree(self):
        files = list(elf_files(STAGE))
        self.assertTrue(any(f.endswith('/events_log_prepare') for f in files), files)
        self.assertTrue(any('/syslog_ng_mod_zorva/parsers/mod_zorva_parser' in f for f in files), files)
        for path in files:
            dynamic = subprocess.check_output(['readelf', '-d', path]).decode()
            self.assertNotIn(BUILD, dynamic, path)
            self.assertNotIn('RPATH)', dynamic.replace('RUNPATH)', ''), path)

    def test_preparer_finds_its_libraries_without_the_build_tree(self):
        program = self.staged(os.path.join(SBIN, 'events_log_prepare'))
        # the loader lists the libraries and stops: nothing of the program runs
        argv = ['env', 'LD_TRACE_LOADED_OBJECTS=1', program]
        tree = self.staged(os.path.join(DOC, 'examples', 'event-settings'))
        with settings_tree.SettingsMount(tree) as mount:
            out = subprocess.run(self.hidden_build(mount, argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = out.stdout.decode()
        self.assertEqual(out.returncode, 0, text)
        self.assertIn('libzorva_core.so', text)
        self.assertNotIn('not found', text)
        self.assertNotIn(BUILD, text)

    def test_daemon_runs_the_example_configuration_from_the_staged_copy(self):
        examples = self.staged(os.path.join(DOC, 'examples'))
        tree = os.path.join(examples, 'event-settings')
        config = example_config.load(examples)
        lines = settings_tree.sample_lines(with_account_changes=False) + [FAMILY_LINES[t] for t in sorted(FAMILY_LINES)]
        with settings_tree.SettingsMount(tree) as mount:
            daemon = harness.Daemon(config, env={'PYTHONPATH': self.staged(PY3_DIR)},
                                    wrap=self.hidden_build(mount, []))
            rc = daemon.run_with_input(lines)
        self.addCleanup(daemon.cleanup)
        self.assertEqual(rc, 0, daemon.output())
        self.assertEqual(sorted(message_ids(daemon.lines('events.jsonl'))),
                         sorted(AUDIT_IDS + ['user_session'] + [i for i in FAMILY_IDS if i not in FAMILY_BLOCK_IDS]),
                         daemon.output())
        # The example events carry what the administrator asks first: which package, which program.
        by_id = dict((m['message_id'], m) for line in daemon.lines('events.jsonl')
                     for m in json.loads(line)['MSG'].values())
        self.assertEqual((by_id['PACKAGE_INSTALL']['package'], by_id['PACKAGE_INSTALL']['time'][:19]),
                         ('vim', '2024-12-12T05:06:07'))
        self.assertEqual((by_id['PROGRAM_RUN']['program'], by_id['PROGRAM_RUN']['command_line']),
                         ('systemctl', 'restart sshd'))

    def test_example_is_a_conf_d_snippet_of_debians_configuration(self):
        # As the documentation says: without its @version line, every block enabled, included by
        # Debian's own syslog-ng.conf; no name may clash with Debian's and nothing warns.
        folder = tempfile.mkdtemp(prefix='zorva-conf-')
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open('/etc/syslog-ng/syslog-ng.conf') as f:
            main = f.read()
        include = '@include "/etc/syslog-ng/conf.d/*.conf"'
        self.assertIn(include, main)
        with open(os.path.join(folder, 'syslog-ng.conf'), 'w') as f:
            f.write(main.replace(include, '@include "%s/conf.d/*.conf"' % folder))
        os.mkdir(os.path.join(folder, 'conf.d'))
        with open(self.staged(os.path.join(DOC, 'examples', 'syslog-ng.conf'))) as f:
            snippet = f.read()
        self.assertTrue(snippet.startswith('@version: 3.38\n'))
        # syslog-ng reads the #forward: block's certificates with the syntax: they must be there
        tls = forward_tls.make(os.path.join(folder, 'tls'))
        with open(os.path.join(folder, 'conf.d', 'zorva.conf'), 'w') as f:
            f.write(example_config.define(example_config.enable(snippet.split('\n', 1)[1], example_config.blocks(snippet)),
                                          zorva_forward_tls=tls))
        out = subprocess.run(['syslog-ng', '--syntax-only', '-f', os.path.join(folder, 'syslog-ng.conf')],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual((out.returncode, out.stdout.decode()), (0, ''))

    def test_config_check_beside_the_preparer_passes_the_snippet_with_every_block_enabled(self):
        # As step 7 runs it: the staged program, without the build tree and without a bus.
        folder = tempfile.mkdtemp(prefix='zorva-conf-')
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(self.staged(os.path.join(DOC, 'examples', 'syslog-ng.conf'))) as f:
            snippet = f.read()
        path = os.path.join(folder, 'zorva.conf')
        with open(path, 'w') as f:
            f.write(example_config.enable(snippet.split('\n', 1)[1], example_config.blocks(snippet)))
        program = self.staged(os.path.join(SBIN, 'events_config_check'))
        tree = self.staged(os.path.join(DOC, 'examples', 'event-settings'))
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS='unix:path=/nonexistent/zorva-no-bus')
        with settings_tree.SettingsMount(tree) as mount:
            out = subprocess.run(self.hidden_build(mount, [program, path]), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual((out.returncode, out.stdout.decode()),
                         (0, '1 file, 16 python() drivers of syslog-ng-mod-zorva checked: 0 mistakes\n'))

    def test_the_configuration_check_and_the_drivers_have_their_manual_pages(self):
        self.assertTrue(os.path.isfile(self.staged(os.path.join(PREFIX, 'share', 'man', 'man8',
                                                                'events_config_check.8'))))
        with open(self.staged(os.path.join(PREFIX, 'share', 'man', 'man7', 'syslog-ng-mod-zorva.7'))) as f:
            self.assertIn('.SH NAME\nsyslog\\-ng\\-mod\\-zorva \\-', f.read())

    def test_documentation_folder_is_named_after_the_package(self):
        folder = self.staged(os.path.join(PREFIX, 'share', 'doc', 'syslog-ng-mod-zorva'))
        self.assertEqual(sorted(os.listdir(folder)), ['examples'])
        self.assertTrue(os.path.isfile(os.path.join(folder, 'examples', 'syslog-ng.conf')))
        self.assertEqual(os.path.realpath(self.staged(DOC)), os.path.realpath(folder))

    def test_tmpfiles_and_sysusers_entries_make_the_folder_and_the_groups(self):
        # systemd's own tools, named only the file, find it where it was installed (copied into
        # a root of their own) and apply it, as at a package's installation.
        root = tempfile.mkdtemp(prefix='zorva-root-')
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.mkdir(os.path.join(root, 'etc'))
        for name in ('passwd', 'group'):
            shutil.copy(os.path.join('/etc', name), os.path.join(root, 'etc', name))
        for tool, folder, extra in (('systemd-sysusers', 'sysusers.d', []),
                                    ('systemd-tmpfiles', 'tmpfiles.d', ['--create'])):
            shutil.copytree(self.staged(os.path.join(PREFIX, 'lib', folder)), root + os.path.join(PREFIX, 'lib', folder))
            out = subprocess.run([tool, '--root=' + root] + extra + ['syslog-ng-mod-zorva.conf'],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(out.returncode, 0, (tool, out.stdout.decode()))
        with open(os.path.join(root, 'etc', 'group')) as f:
            groups = [line.split(':')[0] for line in f]
        self.assertIn('zorva-admin', groups)
        self.assertIn('zorva-audit', groups)
        for folder, mode in (('log/zorva', 0o40755), ('lib/syslog-ng-mod-zorva', 0o40700)):
            st = os.stat(os.path.join(root, 'var', folder))
            self.assertEqual((oct(st.st_mode), st.st_uid, st.st_gid), (oct(mode), 0, 0), folder)

    def test_an_install_as_root_into_the_system_makes_the_groups_before_the_bus_policy(self):
        # No DESTDIR, as root: into overlays of /usr, /etc (and the 2.7 package folder) in a
        # private mount namespace, so the host keeps its own; the groups removed there first.
        layer = tempfile.mkdtemp(prefix='zorva-live-')
        self.addCleanup(shutil.rmtree, layer, ignore_errors=True)
        folders = ['/usr', '/etc'] + ([PY2_DIR] if PY2_DIR and not PY2_DIR.startswith('/usr/') else [])
        script = ''
        for i, folder in enumerate(folders):
            os.makedirs(os.path.join(layer, str(i), 'upper'))
            os.makedirs(os.path.join(layer, str(i), 'work'))
            script += ('mount -t overlay zorva-live -o lowerdir={0},upperdir={1}/upper,workdir={1}/work {0} && '
                       .format(folder, os.path.join(layer, str(i))))
        script += "sed -i '/^zorva-/d' /etc/group /etc/gshadow && exec cmake --install \"$0\""
        out = subprocess.run(['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, BUILD],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        text = out.stdout.decode()
        self.assertEqual(out.returncode, 0, text)
        policy = text.index('Installing: ' + os.path.join(DBUS_POLICY_DIR, 'ru.zorvasys.events.conf'))
        self.assertLess(text.index('Making the groups: '), policy, text)
        with open(os.path.join(layer, '1', 'upper', 'group')) as f:
            groups = [line.split(':')[0] for line in f]
        self.assertLessEqual({'zorva-admin', 'zorva-audit'}, set(groups))

    def test_user_settings_file_is_installed_empty_and_an_edited_one_survives_a_second_install(self):
        with open(self.staged(USER_SETTINGS)) as f:
            self.assertEqual(json.load(f), {})
        stage = tempfile.mkdtemp(prefix='zorva-stage-')
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        install(stage)
        edited = '{"program-run": {"enabled": "0"}}\n'
        with open(stage + USER_SETTINGS, 'w') as f:
            f.write(edited)
        install(stage)
        with open(stage + USER_SETTINGS) as f:
            self.assertEqual(f.read(), edited)

    def test_logrotate_entry_rotates_the_example_events_file_and_an_edited_one_survives(self):
        entry = self.staged(LOGROTATE_ENTRY)
        # logrotate ignores an entry that others may write, saying so with status 0
        self.assertEqual(stat.S_IMODE(os.stat(entry).st_mode), 0o644)
        state = tempfile.mkdtemp(prefix='zorva-logrotate-')
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        out = subprocess.run(['logrotate', '-d', '-s', os.path.join(state, 'status'), entry],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = out.stdout.decode()
        self.assertEqual(out.returncode, 0, text)
        self.assertNotIn('error:', text)
        # the file the staged example writes, and only that
        with open(self.staged(os.path.join(DOC, 'examples', 'syslog-ng.conf'))) as f:
            self.assertIn('file("%s" ' % example_config.EVENTS_FILE, f.read())
        self.assertEqual(re.findall(r'^rotating pattern: (.*)$', text, re.M), [example_config.EVENTS_FILE])
        stage = tempfile.mkdtemp(prefix='zorva-stage-')
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        install(stage)
        with open(stage + LOGROTATE_ENTRY, 'a') as f:
            f.write('# edited\n')
        install(stage)
        with open(stage + LOGROTATE_ENTRY) as f:
            self.assertTrue(f.read().endswith('}\n# edited\n'))

    def test_bus_policy_is_where_the_system_bus_reads_it(self):
        policies = os.listdir(os.path.join(HERE, '..', '..', 'dbus'))
        self.assertTrue(policies)
        for name in policies:
            self.assertTrue(os.path.isfile(self.staged(os.path.join(DBUS_POLICY_DIR, name))), name)

    def test_reload_drop_in_is_in_the_unit_folder_and_names_the_installed_check(self):
        drop_in = self.staged(os.path.join(SYSTEMD_UNIT_DIR, 'syslog-ng.service.d', 'zorva-checked-reload.conf'))
        with open(drop_in) as f:
            text = f.read()
        check = os.path.join(SBIN, 'events_config_check')
        self.assertIn('\nExecReload=/usr/bin/timeout --kill-after=2 10 %s\n' % check, text)
        self.assertTrue(os.access(self.staged(check), os.X_OK), check)
        self.assertNotIn('@', text)

    def generations(self):
        """(interpreter, package folder of the build, staged package folder) of each built generation."""
        gens = [(sys.executable, os.path.join(BUILD, 'python3'), self.staged(PY3_DIR))]
        if PY2_EXE:
            gens.append((PY2_EXE, os.path.join(BUILD, 'python2'), self.staged(PY2_DIR)))
        return gens

    def test_every_module_is_installed_and_imports_without_the_build_tree(self):
        # A module without an install rule, or whose RUNPATH misses the private library
        # folder, would only show when a configuration names it: import every one.
        tree = self.staged(os.path.join(DOC, 'examples', 'event-settings'))
        for exe, built, staged in self.generations():
            with self.subTest(exe):
                names = []
                for folder, dirs, files in os.walk(os.path.join(built, 'syslog_ng_mod_zorva')):
                    dirs[:] = [d for d in dirs if d != '__pycache__']
                    for name in files:
                        if name.endswith(('.so', '.py')):
                            rel = os.path.relpath(os.path.join(folder, name), built)
                            self.assertTrue(os.path.isfile(os.path.join(staged, rel)), rel + ' is not installed')
                            if name.endswith('.so'):
                                module = rel[:-3].replace('/', '.')
                                names.append(module[:-len('.__init__')] if module.endswith('.__init__') else module)
                self.assertTrue(any(n.endswith('zorva_syslog_ng_source') for n in names), names)
                code = ('import importlib, sys\n'
                        'for name in sys.argv[1:]:\n'
                        '    assert importlib.import_module(name).__file__.startswith(%r), name\n'
                        'print("imported %%d" %% (len(sys.argv) - 1))\n' % staged)
                env = dict(os.environ, PYTHONPATH=staged + ':' + os.path.abspath(DOUBLE))
                with settings_tree.SettingsMount(tree) as mount:
                    out = subprocess.run(self.hidden_build(mount, [exe, '-c', code] + sorted(names)), env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                text = out.stdout.decode()
                self.assertEqual((out.returncode, text.splitlines()[-1:]), (0, ['imported %d' % len(names)]), text)

    @unittest.skipUnless(PY2_EXE, 'built without CPython 2.7')
    def test_python2_package_imports_from_the_staged_copy(self):
        code = ('from syslog_ng_mod_zorva.zorva_syslog_ng_parser import ZorvaSyslogNgParser\n'
                'from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination\n'
                'p = ZorvaSyslogNgParser()\n'
                'print(p.init({"message_type": "pam", "message_group_key": "pam.type"}))\n')
        env = dict(os.environ, PYTHONPATH=self.staged(PY2_DIR) + ':' + os.path.abspath(DOUBLE))
        tree = self.staged(os.path.join(DOC, 'examples', 'event-settings'))
        with settings_tree.SettingsMount(tree) as mount:
            out = subprocess.run(self.hidden_build(mount, [PY2_EXE, '-c', code]), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual((out.returncode, out.stdout.decode().splitlines()[-1:]), (0, ['True']), out.stdout.decode())


class InstallPresetTest(unittest.TestCase):
    """The documented install build: the preset "install" configures the modules, libraries and
    preparer for the prefix /usr, no test or benchmark, CPython 2.7 only when asked for."""

    def configure(self, options):
        tree = tempfile.mkdtemp(prefix='zorva-install-preset-')
        self.addCleanup(shutil.rmtree, tree, ignore_errors=True)
        out = subprocess.run(['cmake', '-S', SOURCE, '--preset', 'install', '-B', tree] + options,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(out.returncode, 0, out.stdout.decode())
        listing = subprocess.check_output(['cmake', '--build', tree, '--target', 'help']).decode()
        with open(os.path.join(tree, 'CMakeCache.txt')) as f:
            prefix = re.search(r'^CMAKE_INSTALL_PREFIX:PATH=(.*)$', f.read(), re.M).group(1)
        return set(re.findall(r'^\.\.\. (\S+)', listing, re.M)), prefix

    def test_install_preset_builds_what_is_installed_for_the_interpreters_asked_for(self):
        # the build's own CPython 2.7 when it has one, else the preset's look-up (pyenv)
        py2_prefix = ['-DZORVA_PY2_PREFIX=' + os.path.dirname(os.path.dirname(PY2_EXE))] if PY2_EXE else []
        for options, py2 in (([], False), (['-DZORVA_PYTHON2=ON'] + py2_prefix, True)):
            with self.subTest(options=options):
                targets, prefix = self.configure(options)
                self.assertEqual(prefix, '/usr')
                self.assertLessEqual({'zorva_core', 'events_log_prepare', 'events_config_check', 'mod_zorva_parser_py3'},
                                     targets)
                self.assertEqual('mod_zorva_parser_py2' in targets, py2)
                self.assertEqual([t for t in targets if 'test' in t or 'bench' in t], [])


class ExampleWithEveryBlockTest(unittest.TestCase):
    """The staged example with every optional block enabled, as its comments tell an
    administrator, reading its log files: the logins go in first, the session's end once its
    login is in the protected events log, where the login history looks its start up. Before
    them an unprivileged user sends an audit record to the system log."""

    @classmethod
    def setUpClass(cls):
        examples = staged(os.path.join(DOC, 'examples'))
        with open(os.path.join(examples, 'syslog-ng.conf')) as f:
            cls.shipped = f.read()
        cls.config = example_config.runnable(cls.shipped, 'all', inputs='files')
        samples = settings_tree.sample_lines(with_account_changes=False)
        logins = [l for l in samples if not l.startswith(SESSION_END)]
        ends = [l for l in samples if l.startswith(SESSION_END)]
        bin_dir = tempfile.mkdtemp(prefix='zorva-bin-')
        cls.addClassCleanup(shutil.rmtree, bin_dir, ignore_errors=True)
        with open(os.path.join(bin_dir, 'repquota'), 'w') as f:
            f.write(REPQUOTA)
        os.chmod(os.path.join(bin_dir, 'repquota'), 0o755)
        cls.bus = PrivateBus()
        cls.addClassCleanup(cls.bus.close)
        listener = cls.bus.start().listen()
        cls.history = HistoryMount(events=False)
        cls.addClassCleanup(cls.history.__exit__, None, None, None)
        with settings_tree.SettingsMount(os.path.join(examples, 'event-settings')) as settings, \
                EventsLogMount() as events:
            env = {'PYTHONPATH': staged(PY3_DIR), 'PATH': bin_dir + ':' + events.env()['PATH'],
                   'DBUS_SYSTEM_BUS_ADDRESS': cls.bus.address}
            wrap = settings.wrap() + events.wrap() + cls.history.wrap() + ['sh', '-c', HIDE_BUILD, BUILD]
            d = harness.Daemon(cls.config, env=env, wrap=wrap)
            example_config.make_input_files(cls.config, d.dir)
            forward_tls.make(d.path('forward-tls'))  # no collector listens: the events wait in the disk buffer
            system_log = harness.Daemon(system_logger(d.path('var/log')))
            os.chmod(system_log.dir, 0o711)  # its socket is for everyone, as /dev/log is
            dev_log = system_log.path('dev-log')

            def inside(argv):
                return subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m'] + argv, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, timeout=30).stdout.decode('utf-8')

            def append(path, lines):
                with open(d.dir + path, 'a') as f:
                    f.write(''.join(l + '\n' for l in lines))

            def logger(argv, user=None):
                prefix = ['runuser', '-u', user, '--'] if user else []
                subprocess.run(prefix + ['logger', '-u', dev_log] + argv, check=True, timeout=30)

            def arrived():
                events_file = ''.join(d.lines('events.jsonl'))
                return ('last-entry' in (cls.read('alice') or '') and len(listener.signals()) >= len(AUDIT_IDS)
                        and inside(['cat', LOG]).count('\n') >= len(AUDIT_IDS)
                        and all(i in events_file for i in ['QUOTA_REACHED'] + FAMILY_IDS))

            try:
                system_log.start(stdin=subprocess.DEVNULL)
                d.start(stdin=subprocess.DEVNULL)
                cls.system_log_up = system_log.wait_for(lambda: os.path.exists(dev_log), timeout=30)
                # the forged record to auth.log and syslog, then lines of the same files' own families
                for facility in ('authpriv.notice', 'user.notice'):
                    logger(['-p', facility, '-t', 'sshd', FORGED], user='nobody')
                logger(['-p', 'kern.err', '-t', 'kernel', FORGED_KERNEL], user='nobody')
                for argv, text in SENT:
                    logger(argv + [text])
                for family, path in sorted(FAMILY_FILES.items()):
                    append(path, [FAMILY_LINES[family]])
                append(AUDIT_LOG, logins)
                cls.logins_logged = d.wait_for(lambda: '"successed_auth"' in inside(['cat', LOG]) and
                                               cls.read('alice') is not None, timeout=120)
                append(AUDIT_LOG, ends)
                cls.arrived = d.wait_for(arrived, timeout=120)
                d.wait_for(lambda: False, timeout=2)  # a moment for a duplicate
                cls.signals = listener.signals()
                cls.protected = inside(['cat', LOG]).splitlines()
                cls.stat = inside(['stat', '-c', '%u %G %a', LOG]).split()
                cls.events = d.lines('events.jsonl')
                cls.system_logs = dict((name, ''.join(l + '\n' for l in d.lines('var/log/' + name)))
                                       for name in ('auth.log', 'syslog'))
            finally:
                cls.rc = d.stop()
                cls.output = d.output()
                cls.system_log_rc = system_log.stop() if system_log.proc else None
                cls.output += system_log.output() if system_log.proc else ''
                d.cleanup()
                system_log.cleanup()

    @classmethod
    def read(cls, user):
        try:
            with open(cls.history.history_file('prevlogin-' + user)) as f:
                return f.read()
        except IOError:
            return None

    def test_every_block_enabled_each_python_driver_named_and_flow_control_where_the_evidence_is(self):
        self.assertEqual(example_config.blocks(self.shipped),
                         ['kernel', 'printing', 'ovs', 'forward', 'protected', 'history', 'bus', 'resources'])
        self.assertIsNone(example_config.MARK.search(self.config))
        code = '\n'.join(l for l in self.config.splitlines() if not l.lstrip().startswith('#'))
        drivers = dict(re.findall(r'(?:source|destination) (\w+) \{ python\((.*?)\); \};', code, re.S))
        self.assertEqual(sorted(drivers), ['d_bus', 'd_history', 'd_protected', 's_disk', 's_quota', 's_ram'])
        names = [re.search(r'persist-name\("([^"]+)"\)', body) for body in drivers.values()]
        self.assertTrue(all(names), drivers)
        self.assertEqual(len(set(n.group(1) for n in names)), len(names))
        # Every path to the events file or the protected log is flow-controlled; the derived
        # outputs' paths are not, nor any path they are embedded in (it would pass it on to them).
        paths = example_config.log_paths(code)
        self.assertGreater(len(paths), 10)
        evidence = [own for own, _ in paths if re.search(r'destination\(d_(events|protected)\)', own)]
        derived = [[own] + up for own, up in paths if re.search(r'destination\(d_(history|bus)\)', own)]
        self.assertEqual((len(evidence), len(derived)), (len(paths) - 5, 3), paths)
        self.assertTrue(all('flags(flow-control)' in own for own in evidence), evidence)
        self.assertFalse([own for branch in derived for own in branch if 'flow-control' in own], derived)
        # Each derived branch waits with a new message holding only its destination's values (a
        # branch's changed copy of the shared message would keep all of it alive), within a
        # queue of its own size; the history's takes only the events it counts or records.
        copies = dict(re.findall(r'parser (\w+) \{ grouping-by\((.*?)\); \};', code, re.S))
        for own in (branch[0] for branch in derived):
            copy = copies.get((re.findall(r'parser\((\w+)\)', own) or [''])[-1], '')
            self.assertTrue('inherit-mode(none)' in copy and 'inject-mode(aggregate-only)' in copy, own)
            if 'd_history' in own:
                self.assertRegex(own, r'^\s*filter\(f_\w+\);', own)
        self.assertTrue(all('log-fifo-size(' in drivers[name] for name in ('d_history', 'd_bus')), drivers)
        # started, and stopped cleanly
        self.assertTrue(self.system_log_up and self.logins_logged and self.arrived, self.output)
        self.assertEqual((self.rc, self.system_log_rc), (0, 0), self.output)

    def test_an_audit_record_sent_to_the_system_log_is_no_audit_event(self):
        # Debian's definitions wrote it as the fault needs: a line of its own in both files ...
        record = FORGED.split('\n')[1]
        for name, text in sorted(self.system_logs.items()):
            self.assertIn('\n' + record + '\n', text, name)
        # ... which gives nothing anywhere: no event, no line, no history, no signal for root
        users = [m.get('user') for l in self.events + self.protected for m in json.loads(l)['MSG'].values()]
        self.assertNotIn('root', users, self.output)
        self.assertEqual(sorted(message_ids(self.protected)), sorted(AUDIT_IDS), self.output)
        self.assertIsNone(self.read('root'))
        self.assertEqual(len(self.signals), len(AUDIT_IDS), self.output)

    def test_a_kernel_line_sent_by_a_user_is_no_kernel_event(self):
        self.assertIn('kernel: ' + FORGED_KERNEL, self.system_logs['syslog'])
        ids = message_ids(self.events)
        self.assertEqual(ids.count('UNSIGNED_BINARY_RUN'), 1, self.output)

    def test_events_file_holds_every_event_and_a_resource_alert(self):
        ids = message_ids(l for l in self.events if 'zorva-resources' not in json.loads(l)['MSG'])
        self.assertEqual(sorted(ids), sorted(AUDIT_IDS + ['user_session'] + FAMILY_IDS), self.output)
        alerts = [json.loads(l)['MSG']['zorva-resources'] for l in self.events if 'zorva-resources' in json.loads(l)['MSG']]
        self.assertIn(('QUOTA_REACHED', 'alice'), [(a['message_id'], a.get('user')) for a in alerts], self.output)

    def test_protected_log_holds_the_audit_events_only(self):
        lines = [json.loads(l) for l in self.protected]
        self.assertEqual([list(l['MSG']) for l in lines], [['zorva-audit']] * len(lines), self.output)
        self.assertEqual(sorted(message_ids(self.protected)), sorted(AUDIT_IDS), self.output)
        self.assertEqual(self.stat, ['0', 'zorva-admin', '640'], self.output)
        self.assertNotIn('ModZorvaLogControlDestination', self.output)

    def test_login_history_counts_and_finds_the_session_start(self):
        alice = json.loads(self.read('alice'))['alice']['no-mandatory-label']
        self.assertEqual((alice['successed-entries'], alice['last-entry-timestamp'], alice['last-session-duration']),
                         ('1', '1733990401', '3600'), self.output)
        self.assertEqual(os.stat(self.history.history_file('prevlogin-alice')).st_uid, ACCOUNTS['alice'])
        # mallory's failed attempt names no account: the protected log keeps it, the history
        # keeps no file for it.
        self.assertIn('failed_auth', message_ids(self.protected))
        self.assertFalse(os.path.lexists(self.history.history_file('prevlogin-mallory')), self.output)

    def test_one_signal_per_audit_event_with_the_event_priority(self):
        lines = [json.loads(l) for l in self.protected]
        priority = dict((l['MSG']['zorva-audit']['title'], l['PRIORITY']) for l in lines)
        self.assertEqual(sorted(s['args'][4] for s in self.signals), sorted(priority), self.output)
        for s in self.signals:
            self.assertEqual(s['sender'], s['owner'])
            self.assertEqual((s['args'][2], s['args'][6]), ('audit', priority[s['args'][4]]))
        self.assertEqual(sorted(set(priority.values())), ['debug', 'info', 'notice', 'warning'])
        self.assertNotIn('ModZorvaDbusDestination', self.output)
        self.assertNotIn('JSONDecodeError', self.output)


if __name__ == '__main__':
    unittest.main()
