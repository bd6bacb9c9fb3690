"""Runs the real syslog-ng with our modules on a generated configuration."""
import os
import shutil
import subprocess
import time

from settings_tree import SETTINGS_DIR, SettingsMount  # noqa: E402,F401  (the daemon runs use them)
from temp_folders import temp_folder

BUILD = os.environ.get('ZORVA_BUILD', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build'))
PYTHON3_TREE = os.path.abspath(os.path.join(BUILD, 'python3'))
PROBES = os.path.abspath(os.path.join(BUILD, 'e2e-modules'))
HEADER = '@version: 3.38\noptions { stats-level(1); stats-freq(0); };\n'


def sanitizer_runtime(build=BUILD):
    """The command prefix that loads AddressSanitizer's runtime into the daemon first, as a
    tree of modules built with it (the sanitizers-daemon preset) needs in a daemon that is not;
    [] for any other tree. Leak detection stays off: the daemon and its interpreter keep what
    they hold to the end, and the commands it runs inherit the runtime."""
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            sanitized = 'ZORVA_SANITIZE:STRING=address\n' in f.read()
    except IOError:
        return []
    if not sanitized:
        return []
    runtime = [subprocess.check_output(['gcc', '-print-file-name=' + name], timeout=30).decode().strip()
               for name in ('libasan.so', 'libstdc++.so')]
    # The C++ library too: the runtime finds the real __cxa_throw only in a library loaded
    # when it starts, and the daemon (C) loads it later with our modules. Without it the first
    # exception a module throws ends the daemon in a CHECK failure of the runtime.
    return ['env', 'LD_PRELOAD=' + ':'.join(runtime), 'ASAN_OPTIONS=detect_leaks=0:abort_on_error=1',
            'UBSAN_OPTIONS=print_stacktrace=1']


SANITIZER_RUNTIME = sanitizer_runtime()
# Audit lines from stdin split by syslog-ng's own parsers: the source s_in and the parsers
# p_audit and p_kv, for a log path to name.
AUDIT_SPLIT = '''
source s_in { stdin(flags(no-parse)); };
parser p_audit { linux-audit-parser(prefix(".auditd.")); };
parser p_kv { kv-parser(prefix(".auditd.msg.") template("${.auditd.msg}")); };
'''
# The same, classified by ours: p_zorva besides.
AUDIT_CLASSIFIER = AUDIT_SPLIT + '''parser p_zorva { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                        options("message_type" "audit" "message_group_key" ".auditd.type")); };
'''


class Daemon(object):
    """One syslog-ng run in a private folder. `config` is the body after the header;
    {dir} in it names the run's folder; `flags` go on the daemon's command line (-e puts its
    own messages into the output)."""

    def __init__(self, config, env=None, wrap=None, flags=()):
        self.dir = temp_folder('zorva-e2e-')  # cleanup() removes it sooner
        self.conf = os.path.join(self.dir, 'syslog-ng.conf')
        with open(self.conf, 'w') as f:
            f.write(HEADER + config.replace('{dir}', self.dir))
        self.env = dict(os.environ)
        self.env['PYTHONPATH'] = PYTHON3_TREE + ':' + PROBES
        # What the destinations wrote is kept in the run's folder, never in the host's.
        self.env['ZORVA_STATE_DIR'] = self.path('state')
        # The daemon's output as systemd gives it: no terminal, and no unbuffered interpreter
        # that would hide a line left in a buffer.
        self.env.pop('PYTHONUNBUFFERED', None)
        self.env.update(env or {})
        self.wrap = wrap or []
        self.flags = list(flags)
        self.proc = None
        self.stdout_path = os.path.join(self.dir, 'daemon.out')

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, stdin=subprocess.PIPE):
        cmd = self.wrap + SANITIZER_RUNTIME + ['syslog-ng', '-F'] + self.flags + ['-f', self.conf, '-R', self.path('persist'),
                           '-p', self.path('pid'), '-c', self.path('ctl')]
        self.out = open(self.stdout_path, 'wb')
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=self.out, stderr=subprocess.STDOUT, env=self.env)
        return self

    def run_with_input(self, lines, timeout=120):
        """Feeds lines through a pipe to a stdin() source; the daemon ends at end of input."""
        self.start()
        # surrogateescape: a sample's byte that is no UTF-8 goes in as that byte
        data = ''.join(line.rstrip('\n') + '\n' for line in lines).encode('utf-8', 'surrogateescape')
        try:
            self.proc.communicate(data, timeout=timeout)
        finally:
            self.out.close()
        return self.proc.returncode

    def ctl(self, *args):
        return subprocess.run(['syslog-ng-ctl'] + list(args) + ['-c', self.path('ctl')],
                              capture_output=True, text=True, timeout=30)

    def wait_for(self, predicate, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            if self.proc.poll() is not None:
                return predicate()
            time.sleep(0.1)
        return False

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.ctl('stop')
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass  # input still buffered for a daemon that has ended: nobody reads it now
        self.out.close()
        return self.proc.returncode

    def output(self):
        with open(self.stdout_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def lines(self, name):
        p = self.path(name)
        if not os.path.exists(p):
            return []
        with open(p, 'rb') as f:
            return f.read().decode('utf-8').splitlines()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def flatten(obj, prefix=''):
    out = {}
    for k, v in obj.items():
        if isinstance(v, dict):
            out.update(flatten(v, prefix + k + '.'))
        else:
            out[prefix + k] = v
    return out
