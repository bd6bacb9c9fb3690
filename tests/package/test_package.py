"""The Debian package, as an administrator gets it: built with dpkg-buildpackage from a clean
clone of the source, checked by lintian, installed with apt into a fresh Debian 12 root (a
copy, chrooted in a private mount namespace, services kept from starting), checked there,
then purged. The host is not changed: the clone, the build and the root are temporary
folders; a Debian 12 root made with debootstrap is kept in a cache for later runs."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(SOURCE, 'testbed'))
import example_config  # noqa: E402
import forward_tls  # noqa: E402
from temp_folders import temp_folder  # noqa: E402

PACKAGE = 'syslog-ng-mod-zorva'
# A Debian 12 root being made on the development machines, and this test's own otherwise.
CACHED_ROOT = '/var/cache/zorva-package-test/bookworm'
EXAMPLE = '/usr/share/doc/syslog-ng-mod-zorva/examples/syslog-ng.conf'
MAIN_CONFIG = '/etc/syslog-ng/syslog-ng.conf'
SNIPPET = '/etc/syslog-ng/conf.d/zorva.conf'
# Where a removal sets the snippet aside: syslog-ng's include of conf.d/*.conf skips it.
ASIDE = SNIPPET + '.disabled-by-syslog-ng-mod-zorva'
# What the destinations keep of what they wrote, so that each event is written once: a purge
# keeps it with the evidence.
STATE = {'/var/lib/syslog-ng-mod-zorva/delivered-python.d_protected': 'zorvadl1' + 'k' * 24}
# What the programs run besides the commands of the unit's drop-in: setfacl (the preparer and
# the protected log), chattr (the protected log) and lsattr (the README's check of it), the
# reload through systemd (the protected log).
TOOLS = ['/usr/bin/setfacl', '/usr/bin/chattr', '/usr/bin/lsattr', '/usr/bin/systemctl']
DROP_IN = '/lib/systemd/system/syslog-ng.service.d/zorva-checked-reload.conf'
# Evidence that purging must leave: the protected events log and a login history file.
EVIDENCE = {'/tavrel/log/zorva/events': '{"message_id": "LOGIN_SUCCESS"}\n',
            '/var/log/zorva/prevlogin-alice': '{"alice": {"successed-entries": 1}}\n'}
CONFFILES = ['/etc/zorva-syslog.conf', '/etc/logrotate.d/syslog-ng-mod-zorva']
DOC = '/usr/share/doc/syslog-ng-mod-zorva'
START_AT_END = DOC + '/examples/start-at-end.sh'
AUDIT_LOG = '/var/log/audit/audit.log'
EVENTS_FILE = '/var/log/zorva-events.jsonl'
# A failed login of its own name, which the example gives as a failed_auth event naming it.
FAILED_LOGIN = ("type=USER_AUTH msg=audit(1733990460.501:%d): pid=2150 uid=0 auid=4294967295 ses=4294967295 "
                "subj=unconfined msg='op=PAM:authentication grantors=? acct=\"%s\" exe=\"/usr/sbin/sshd\" "
                "hostname=198.51.100.7 addr=198.51.100.7 terminal=ssh res=failed'\n")


def run(argv, timeout, **kw):
    """Runs argv in a session of its own, killed with everything it started when it times out."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True, **kw)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        raise AssertionError('%s: no end within %d s' % (' '.join(argv), timeout))
    return p.returncode, out


def check(argv, timeout, **kw):
    rc, out = run(argv, timeout, **kw)
    if rc != 0:
        raise AssertionError('%s: exit status %d\n%s' % (' '.join(argv), rc, out[-6000:]))
    return out


def mirror():
    with open('/etc/apt/sources.list.d/debian.sources') as f:
        return re.search(r'^URIs:\s*(\S+)', f.read(), re.M).group(1)


def debian_root():
    """A fresh Debian 12 root to copy: this test's own, made once with debootstrap (minbase,
    with systemd, dbus and procps) and kept for later runs."""
    if not os.path.exists(os.path.join(CACHED_ROOT, '.ready')):
        os.makedirs(os.path.dirname(CACHED_ROOT), exist_ok=True)
        shutil.rmtree(CACHED_ROOT, ignore_errors=True)
        check(['debootstrap', '--variant=minbase', '--include=systemd,systemd-sysv,dbus,procps', 'bookworm',
               CACHED_ROOT, mirror()], 1800)
        open(os.path.join(CACHED_ROOT, '.ready'), 'w').close()
    return CACHED_ROOT


class Root:
    """A copy of a Debian 12 root; each command runs chrooted into it in a private mount
    namespace with /proc and /dev, so nothing is mounted on the host."""

    def __init__(self, base, folder):
        self.path = os.path.join(folder, 'root')
        check(['cp', '-a', base, self.path], 600)
        shutil.copyfile('/etc/resolv.conf', os.path.join(self.path, 'etc/resolv.conf'))
        # Package scripts may not start services in a root without an init system.
        self.write('/usr/sbin/policy-rc.d', '#!/bin/sh\nexit 101\n', 0o755)

    def host_path(self, path):
        return os.path.join(self.path, path.lstrip('/'))

    def write(self, path, text, mode=0o644):
        p = self.host_path(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'w') as f:
            f.write(text)
        os.chmod(p, mode)

    def read(self, path):
        with open(self.host_path(path)) as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def run(self, argv, timeout=300):
        setup = ('mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && '
                 'exec chroot "$0" "$@"')
        env = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'LC_ALL': 'C.UTF-8', 'HOME': '/root',
               'DEBIAN_FRONTEND': 'noninteractive'}
        return run(['unshare', '--mount', '--propagation', 'private', 'sh', '-c', setup, self.path] + argv,
                   timeout, env=env)

    def check(self, argv, timeout=300):
        rc, out = self.run(argv, timeout)
        if rc != 0:
            raise AssertionError('%s (in the root): exit status %d\n%s' % (' '.join(argv), rc, out[-6000:]))
        return out

    def start_syslog_ng(self, marker):
        """Starts the root's syslog-ng on its own configuration, sends a line through logger and
        waits (120 s at most) for it in /var/log/syslog; returns syslog-ng's output, or fails
        with it when it ended first."""
        return self.run_syslog_ng('logger -t zorva-package-test "$1" 2>/dev/null || true; '
                                  'grep -qs "zorva-package-test.*$1" /var/log/syslog', marker)

    def run_syslog_ng(self, until, marker='', linger=0):
        """Runs the root's syslog-ng on its own configuration until the shell command `until`
        (given `marker` as $1) succeeds, 120 s at most, then `linger` seconds more, and stops it
        as systemd does (SIGTERM: it saves its file positions); returns syslog-ng's output, or
        fails with it when it ended first. Its /dev is a private tmpfs (its /dev/log is not the
        host's), it reads no kernel messages and has a network of its own."""
        setup = ('mount -t proc proc "$0/proc" && mount -t tmpfs -o mode=0755 tmpfs "$0/dev" && '
                 'for d in null zero full random urandom; do '
                 'touch "$0/dev/$d" && mount --bind "/dev/$d" "$0/dev/$d" || exit 1; done && '
                 ': > "$0/tmp/no-kmsg" && mount --bind "$0/tmp/no-kmsg" "$0/proc/kmsg" && exec chroot "$0" "$@"')
        script = ('syslog-ng -F >/tmp/syslog-ng.out 2>&1 & pid=$!; n=0\n'
                  'while kill -0 $pid 2>/dev/null; do\n'
                  '  if sh -c "$2" sh "$1"; then\n'
                  '    sleep "$3"; kill $pid; wait $pid; cat /tmp/syslog-ng.out; echo "logged: $1"; exit 0; fi\n'
                  '  n=$((n + 1)); if [ $n -ge 240 ]; then kill $pid; echo "no line in 120 s"; break; fi\n'
                  '  sleep 0.5\n'
                  'done\n'
                  'wait $pid; echo "syslog-ng ended: $?"; cat /tmp/syslog-ng.out; exit 1\n')
        env = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'LC_ALL': 'C.UTF-8', 'HOME': '/root'}
        rc, out = run(['unshare', '--mount', '--net', '--propagation', 'private', 'sh', '-c', setup, self.path,
                       'sh', '-c', script, 'sh', marker, until, str(linger)], 300, env=env)
        if rc != 0:
            raise AssertionError('syslog-ng did not start and log in the root:\n' + out[-6000:])
        return out

    def owner(self, path):
        """The package that ships path, under its own name or its merged /usr alias."""
        alias = path[len('/usr'):] if path.startswith('/usr/') else '/usr' + path
        for name in (path, alias):
            rc, out = self.run(['dpkg-query', '-S', name])
            if rc == 0:
                return out.split(':')[0]
        raise AssertionError('no package ships ' + path)

    def installed(self, package):
        rc, out = self.run(['dpkg-query', '-W', '-f=${Status}', package])
        return rc == 0 and out.strip() == 'install ok installed'


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temp_folder('zorva-package-')
        src = os.path.join(cls.folder, 'src')
        check(['git', 'clone', '-q', '--no-hardlinks', SOURCE, src], 300)
        # ccache hits across runs in other folders: paths relative to the folder, no folder in
        # the hash and no file prefix map in the flags (only the debug paths change).
        env = dict(os.environ, CCACHE_BASEDIR=cls.folder, CCACHE_NOHASHDIR='1',
                   DEB_BUILD_MAINT_OPTIONS='reproducible=-fixfilepath',
                   DEB_BUILD_OPTIONS='parallel=%d' % min(4, os.cpu_count() or 1))
        if shutil.which('ccache'):
            env.setdefault('CCACHE_DIR', '/var/cache/ccache-zorva')
            env.setdefault('CMAKE_CXX_COMPILER_LAUNCHER', 'ccache')
            env.setdefault('CMAKE_C_COMPILER_LAUNCHER', 'ccache')
        cls.build_log = check(['dpkg-buildpackage', '-b', '-us', '-uc'], 3600, cwd=src, env=env)
        cls.changes = glob.glob(os.path.join(cls.folder, '%s_*.changes' % PACKAGE))
        cls.debs = glob.glob(os.path.join(cls.folder, '%s_*.deb' % PACKAGE))

    def test_lintian_finds_no_error_or_warning(self):
        """Warnings that are justified are overridden in debian/, each with its reason, and
        listed in docs/packaging.md; any other warning or error fails."""
        self.assertEqual(len(self.changes), 1, self.changes)
        rc, out = run(['lintian', '--no-tag-display-limit', self.changes[0]], 600)
        found = [line for line in out.splitlines() if re.match(r'[EW]: ', line)]
        self.assertEqual(found, [], out)
        self.assertIn(rc, (0,), out)

    def test_install_with_apt_then_purge(self):
        self.assertEqual(len(self.debs), 1, self.debs)
        root = Root(debian_root(), self.folder)
        deb = '/tmp/' + os.path.basename(self.debs[0])
        shutil.copyfile(self.debs[0], root.host_path(deb))
        root.check(['apt-get', 'update', '-q'], 600)
        root.check(['apt-get', 'install', '-y', '-q', deb], 900)

        # syslog-ng and its Python binding come with it; the private libraries are found.
        for package in (PACKAGE, 'syslog-ng-core', 'syslog-ng-mod-python'):
            self.assertTrue(root.installed(package), package)
        for group in ('zorva-admin', 'zorva-audit'):
            root.check(['getent', 'group', group])
        for tool, words in (('events_log_prepare', 'Usage: events_log_prepare'),
                            ('events_config_check', 'Usage: events_config_check')):
            self.assertIn(words, root.check(['/usr/sbin/' + tool, '--help']))
            out = root.check(['zcat', '/usr/share/man/man8/%s.8.gz' % tool])
            self.assertIn('.SH NAME\n%s \\-' % tool, out)
        out = root.check(['zcat', '/usr/share/man/man7/syslog-ng-mod-zorva.7.gz'])
        self.assertIn('.SH NAME\nsyslog\\-ng\\-mod\\-zorva \\-', out)
        self.assertTrue(root.exists('/usr/share/dbus-1/system.d/ru.zorvasys.events.conf'))
        self.assertTrue(os.path.isdir(root.host_path('/var/log/zorva')), 'tmpfiles.d made no /var/log/zorva')
        self.assertTrue(root.exists('/usr/share/syslog-ng-mod-zorva/event-settings/audit'))
        conffiles = root.check(['dpkg-query', '-W', '-f=${Conffiles}', PACKAGE])
        for path in CONFFILES:
            self.assertIn(' %s ' % path, conffiles)
        self.assertEqual(root.read('/etc/zorva-syslog.conf'), '{}\n')
        root.check(['logrotate', '--debug', '/etc/logrotate.d/syslog-ng-mod-zorva'])

        # The README and the chapters, as the source holds them, so that the README's links into
        # docs/ resolve; every page that a maintainer script's message or a manual page names is
        # installed.
        chapters = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SOURCE, 'docs', '*.md')))
        self.assertEqual(sorted(os.listdir(root.host_path(DOC + '/docs'))), chapters)
        for name in ['README.md'] + ['docs/' + c for c in chapters]:
            with open(os.path.join(self.folder, 'src', name)) as f:  # the clone the package was built from
                self.assertEqual(root.read(DOC + '/' + name), f.read(), name)
        named = set()
        for script in ('preinst', 'postinst', 'prerm', 'postrm'):
            named.update(re.findall(r'%s/[\w./-]*\w' % DOC, root.read('/var/lib/dpkg/info/%s.%s' % (PACKAGE, script))))
        headers = {}
        for page in ('man7/syslog-ng-mod-zorva.7', 'man8/events_log_prepare.8', 'man8/events_config_check.8'):
            text = root.check(['zcat', '/usr/share/man/%s.gz' % page]).replace('\\-', '-')
            named.update(re.findall(r'%s/[\w./-]*\w' % DOC, text))
            headers[page] = re.search(r'^\.TH \S+ (\S+) "[^"]*" "([^"]*)" "([^"]*)"', text, re.M).groups()
        # the pages of one section under one manual title, as man prints it at their top
        self.assertEqual(len({h for h in headers.values() if h[0] == '8'}), 1, headers)
        self.assertIn(DOC + '/docs/installing.md', named)
        self.assertIn(DOC + '/docs/configuring.md', named)
        self.assertEqual([p for p in sorted(named) if not root.exists(p)], [])

        # Every module imports under the root's own python3 (the drivers' entries need the
        # daemon's syslogng module and are imported inside the daemon below).
        files = root.check(['dpkg', '-L', PACKAGE]).split()
        # as the README says: the CPython 3 modules only, and nothing of scripts/
        self.assertEqual([f for f in files if re.search(r'python2|/scripts(/|$)|_py2\b', f)], [])
        modules = sorted(f[len('/usr/lib/python3/dist-packages/'):-3].replace('/', '.').replace('.__init__', '')
                         for f in files if f.startswith('/usr/lib/python3/dist-packages/') and f.endswith('.so'))
        self.assertGreater(len(modules), 20, files)
        out = root.check(['python3', '-c', 'import importlib, sys\n'
                          'for m in sys.argv[1:]:\n'
                          '    try: importlib.import_module(m)\n'
                          '    except ImportError as e:\n'
                          '        if "syslogng" not in str(e): raise\n'
                          '    print("imported", m)'] + modules)
        self.assertEqual(out.count('imported '), len(modules), out)

        # The shipped example with every block on, as the documentation enables it: the configuration
        # check and syslog-ng's own syntax check (which loads the python() drivers' module) pass.
        text = root.read(EXAMPLE)
        blocks = example_config.blocks(text)
        with open(os.path.join(SOURCE, 'examples', 'syslog-ng.conf')) as f:
            self.assertEqual(blocks, example_config.blocks(f.read()))
        root.write(SNIPPET, example_config.enable(text.split('\n', 1)[1], blocks))
        out = root.check(['events_config_check'])
        self.assertGreaterEqual(int(re.search(r'(\d+) python\(\) drivers', out).group(1)), 10, out)
        # syslog-ng reads the #forward: block's certificates with the syntax: an administrator's
        # own, at the place the block names by default.
        forward_tls.make(root.host_path('/etc/syslog-ng/zorva-forward'))
        root.check(['syslog-ng', '--syntax-only'])

        # What the programs and the unit's checked reload run is there, each brought by a
        # package this one depends on, or an Essential one.
        fields = check(['dpkg-deb', '-f', self.debs[0], 'Depends'], 60)
        depends = set(re.findall(r'(?:^|[,|]\s*)([a-z0-9][a-z0-9.+-]+)', fields))
        reload_lines = [line for line in root.read(DROP_IN).splitlines() if line.startswith('ExecReload=/')]
        commands = TOOLS + [word for line in reload_lines for word in re.findall(r'(?<![\w$])/[\w/.-]+', line)]
        self.assertIn('/bin/kill', commands, reload_lines)
        for path in commands:
            self.assertTrue(root.exists(path), '%s is missing after apt install' % path)
            owner = root.owner(path)
            essential = root.check(['dpkg-query', '-W', '-f=${Essential}', owner]).strip() == 'yes'
            self.assertTrue(owner in depends or owner == PACKAGE or essential,
                            '%s comes with %s, neither a dependency nor Essential: %s' % (path, owner, fields))

        # A configuration file other than a conf.d snippet that names the drivers refuses the
        # removal, naming the file; the package stays installed and configured. An upgrade (here
        # a reinstall) is neither refused nor sets the snippet aside.
        snippet = root.read(SNIPPET)
        main = root.read(MAIN_CONFIG)
        root.write(MAIN_CONFIG, main + snippet)
        out = root.check(['apt-get', 'install', '--reinstall', '-y', '-q', deb], 900)
        self.assertEqual(root.read(SNIPPET), snippet, out)
        self.assertNotIn('moved to', out)
        rc, out = root.run(['apt-get', 'remove', '-y', '-q', PACKAGE], 600)
        self.assertNotEqual(rc, 0, out)
        self.assertIn('%s names the drivers of this package' % MAIN_CONFIG, out)
        self.assertTrue(root.installed(PACKAGE), out)
        self.assertEqual(root.check(['dpkg', '--audit']), '')
        root.write(MAIN_CONFIG, main)

        # Removing, then purging after a reinstall: each sets the snippet aside (after the first,
        # under a further name), says so, and syslog-ng starts and logs without it. The reinstall
        # says where the first one waits.
        for path, text in list(EVIDENCE.items()) + list(STATE.items()):
            root.write(path, text, 0o600)
        for action, aside in (('remove', ASIDE), ('purge', ASIDE + '.1')):
            if action == 'purge':
                out = root.check(['apt-get', 'install', '-y', '-q', deb], 900)
                self.assertIn('%s was set aside when the package was removed' % ASIDE, out)
                root.write(SNIPPET, snippet)
            out = root.check(['apt-get', action, '-y', '-q', PACKAGE], 600)
            self.assertIn('%s names the drivers this package removed; moved to %s' % (SNIPPET, aside), out)
            if action == 'remove':
                # every line the removal printed is in installing.md's sample of it
                with open(os.path.join(self.folder, 'src', 'docs', 'installing.md')) as f:
                    sample = f.read()
                said = [line for line in out.splitlines() if line.startswith(PACKAGE + ': ')]
                self.assertTrue(said, out)
                self.assertEqual([line for line in said if line not in sample], [])
            self.assertFalse(root.exists(SNIPPET), action)
            self.assertEqual(root.read(aside), snippet, action)
            self.assertIn('logged: after ' + action, root.start_syslog_ng('after ' + action))

        # Purged: nothing of the package is left; the evidence, what keeps it written once and
        # the administrator's snippets are.
        self.assertFalse(root.installed(PACKAGE))
        rc, out = root.run(['dpkg-query', '-W', '-f=${Status}', PACKAGE])
        self.assertFalse(rc == 0 and 'config-files' in out, out)
        left = []
        for path in files:
            if path == '/.' or not root.exists(path):
                continue
            if os.path.islink(root.host_path(path)) and os.path.isdir(root.host_path(path)):
                continue  # the merged /usr's own links (/lib): the package ships no link to a folder
            if os.path.isdir(root.host_path(path)) and not os.path.islink(root.host_path(path)) \
                    and root.run(['dpkg-query', '-S', path])[0] == 0:
                continue  # a folder another package owns too
            left.append(path)
        self.assertEqual(left, [])
        for path in CONFFILES:
            self.assertFalse(root.exists(path), path)
        self.assertEqual(glob.glob(root.host_path('/var/lib/dpkg/info/%s.*' % PACKAGE)), [])
        for path, text in list(EVIDENCE.items()) + list(STATE.items()):
            self.assertEqual(root.read(path), text, path)
        self.assertTrue(root.exists(ASIDE))

    def test_lines_logged_while_removed_or_purged_are_read_once(self):
        """The example reads an audit log; the package is removed, then purged, and installed
        again each time, with syslog-ng started without the snippet in between (the removal's
        restart, the reinstall's or a reboot: each start drops the positions the run before it
        did not use). The snippet comes back as the removal's message says: every failed login
        logged before, while and after the package was out gives one event, and none logged
        before the first start."""
        self.assertEqual(len(self.debs), 1, self.debs)
        root = Root(debian_root(), tempfile.mkdtemp(dir=self.folder))
        deb = '/tmp/' + os.path.basename(self.debs[0])
        shutil.copyfile(self.debs[0], root.host_path(deb))
        root.check(['apt-get', 'update', '-q'], 600)
        root.check(['apt-get', 'install', '-y', '-q', deb], 900)
        root.write(SNIPPET, root.read(EXAMPLE).split('\n', 1)[1])
        logged = []

        def log(label, n=5):
            names = ['%s%d' % (label, i) for i in range(n)]
            with open(root.host_path(AUDIT_LOG), 'a') as f:
                for name in names:
                    f.write(FAILED_LOGIN % (5000 + len(logged), name))
                    logged.append(name)
            return names

        def users():
            with open(root.host_path(EVENTS_FILE)) as f:
                return [m.get('user') for line in f for m in json.loads(line)['MSG'].values()
                        if m.get('message_id') == 'failed_auth']

        def read_all(names):
            """syslog-ng with the snippet until the last of `names` gave its event, 2 s more for
            an event twice, then stopped."""
            root.run_syslog_ng('grep -qsE \'"user": ?"%s"\' %s' % (names[-1], EVENTS_FILE), linger=2)

        os.makedirs(root.host_path(os.path.dirname(AUDIT_LOG)), exist_ok=True)
        old = log('old', 3)
        root.check(['sh', START_AT_END, SNIPPET])
        expected = log('before')
        read_all(expected)
        for action in ('remove', 'purge'):
            removed = root.check(['apt-get', action, '-y', '-q', PACKAGE], 600)
            root.start_syslog_ng('after ' + action)  # the removal's restart, without the snippet
            expected += log('while-' + action)
            installed = root.check(['apt-get', 'install', '-y', '-q', deb], 900)
            root.start_syslog_ng('after install')  # the reinstall's restart, or a reboot
            # As the installation's message names it, syslog-ng's stop and start left out: it runs
            # only when the test starts it.
            back = root.check(['sh', '-c', 'mv %s %s && sh %s %s' % (ASIDE, SNIPPET, START_AT_END, SNIPPET)])
            expected += log('after-' + action)
            read_all(expected)
            self.assertEqual(users(), expected, action)
            self.assertIn('with the positions of the snippet\'s log files', removed, action)
            self.assertIn('mv %s %s && sh %s %s' % (ASIDE, SNIPPET, START_AT_END, SNIPPET), installed, action)
            self.assertIn('%s had a position kept when the package set the snippet aside, and is still that '
                          'file' % AUDIT_LOG, back, action)
            self.assertFalse(root.exists('/var/lib/syslog-ng-mod-zorva/positions-set-aside'), action)
        self.assertFalse(set(old) & set(users()))


if __name__ == '__main__':
    unittest.main()
