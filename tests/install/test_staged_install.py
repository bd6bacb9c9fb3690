"""The installed package, not the build tree: installs into a staging folder (DESTDIR), hides
the build tree behind an empty tmpfs in a private mount namespace, and runs the real daemon
with the staged CPython 3 package, the staged example configuration and settings tree. The
CPython 2.7 package is imported the same way."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'testbed'))
import example_config  # noqa: E402
import harness  # noqa: E402
import settings_tree  # noqa: E402
from family_lines import LINES as FAMILY_LINES  # noqa: E402

BUILD = os.path.realpath(os.environ['ZORVA_BUILD'])
PY3_DIR = os.environ['ZORVA_PY3_INSTALL_DIR']
PY2_DIR = os.environ.get('ZORVA_PY2_INSTALL_DIR', '')
PY2_EXE = os.environ.get('ZORVA_PY2_EXE', '')
SBIN = os.environ['ZORVA_SBIN_DIR']
DOC = os.environ['ZORVA_DOC_DIR']
DBUS_POLICY_DIR = os.environ['ZORVA_DBUS_POLICY_DIR']
DOUBLE = os.path.join(HERE, '..', 'python', 'double')

# Inside the settings tree's namespace: hide the build tree ($0) behind an empty tmpfs.
HIDE_BUILD = 'mount -t tmpfs zorva-no-build "$0" && exec "$@"'


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, 'rb') as f:
                    if f.read(4) == b'\x7fELF':
                        yield path


class StagedInstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix='zorva-stage-')
        env = dict(os.environ, DESTDIR=cls.stage)
        out = subprocess.run(['cmake', '--install', BUILD], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert out.returncode == 0, out.stdout.decode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def staged(self, path):
        return self.stage + path

    def hidden_build(self, mount, argv):
        return mount.wrap() + ['sh', '-c', HIDE_BUILD, BUILD] + argv

    def test_nothing_installed_names_the_build_tree(self):
        files = list(elf_files(self.stage))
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
        ids = sorted(m['message_id'] for line in daemon.lines('events.jsonl')
                     for m in json.loads(line)['MSG'].values())
        self.assertEqual(ids, sorted(['LOGIN_SUCCESS', 'LOGIN_FAILURE', 'AUTH_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN',
                                      'PAM_LOCKOUT', 'OOM_KILL', 'UNSIGNED_BINARY_RUN', 'USB_CONTROL',
                                      'PACKAGE_INSTALL', 'JOB_CREATED', 'NET_ADDRESS', 'OVS_MAC_CHANGED']), daemon.output())

    def test_bus_policy_is_where_the_system_bus_reads_it(self):
        policies = os.listdir(os.path.join(HERE, '..', '..', 'dbus'))
        self.assertTrue(policies)
        for name in policies:
            self.assertTrue(os.path.isfile(self.staged(os.path.join(DBUS_POLICY_DIR, name))), name)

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


if __name__ == '__main__':
    unittest.main()
