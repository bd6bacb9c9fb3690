"""The checked reload: the ExecReload= command lines of the drop-in of syslog-ng.service, read
from the configured drop-in as systemd reads them, run in order against a real syslog-ng as
systemd runs them for `systemctl reload` (the first that fails ends the reload and fails it).

The daemon runs a python() destination, the case where syslog-ng 3.38 aborts on a reload whose
new configuration fails to start. It and the commands share a private mount namespace with a
folder of the test bound over /etc/syslog-ng, so that the checks read, by default, the
configuration the daemon runs: its main file including conf.d/*.conf. A snippet with a
mistake is refused before the signal, and the daemon goes on with what it ran."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, Daemon, SettingsMount

HERE = os.path.dirname(os.path.abspath(__file__))
DROP_IN = os.path.join(BUILD, 'systemd', 'syslog-ng.service.d', 'zorva-checked-reload.conf')
# the build's, or another build's program named by ZORVA_EVENTS_CONFIG_CHECK
CHECK = os.environ.get('ZORVA_EVENTS_CONFIG_CHECK') or os.path.join(BUILD, 'bin', 'events_config_check')
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')
NO_BUS = 'unix:path=/nonexistent/zorva-no-bus'
DEST = 'syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination'

# A python() destination of the test's own that takes every message.
PROBE = 'class Sink(object):\n    def send(self, msg):\n        return True\n'
MAIN = ('source s_in { file("{dir}/in.log" flags(no-parse) follow-freq(0.2)); };\n'
        'destination d_out { file("{dir}/out.log"); };\n'
        'log { source(s_in); destination(d_out); };\n'
        '@include "/etc/syslog-ng/conf.d/*.conf"\n')
GOOD = ('destination d_sink { python(class("reload_probe.Sink") persist-name("probe_sink")); };\n'
        'log { source(s_in); destination(d_sink); };\n')
# Each mistake with the command that refuses it and what that command says.
MISTAKES = [
    ('syntax', GOOD + 'log { source(s_in); destination(d_sink) };\n', '--syntax-only', 'syntax error'),
    ('driver', GOOD + 'destination d_bad { python(class("%s") persist-name("zorva_bad") '
                      'options("destination_type" "log-control")); };\n'
                      'log { source(s_in); destination(d_bad); };\n' % DEST,
     'events_config_check', "unknown destination_type 'log-control'"),
]
RELOADS = 'Configuration reload request received'


def exec_reload(path):
    """The ExecReload= command lines of a unit file or drop-in, as systemd keeps them: an empty
    one forgets those before it."""
    commands, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith('['):
                section = line
            elif section == '[Service]' and line.startswith('ExecReload='):
                value = line[len('ExecReload='):]
                commands = commands + [value] if value else []
    return commands


def argv_of(command, pid, env):
    """A command line as systemd runs it: "$NAME" as a word of its own is the variable's value
    split at blanks ($MAINPID the daemon's id), absent when unset. The configuration check is
    the build's."""
    if command[:1] in '-@+!:':
        raise AssertionError('a prefix makes systemd ignore a failure or change how it runs: ' + command)
    argv = []
    for word in shlex.split(command):
        m = re.match(r'^\$\{?(\w+)\}?$', word)
        if m:
            argv += str(pid).split() if m.group(1) == 'MAINPID' else env.get(m.group(1), '').split()
            continue
        word = word.replace('$$', '\0')  # "$$" is a "$" of the command's own
        if '$' in word:
            raise AssertionError('a variable inside a word: ' + command)
        argv.append(re.sub(r'(?<![\w/])/[^\s\'"]*/events_config_check\b', CHECK, word.replace('\0', '$')))
    return argv


class DropInTest(unittest.TestCase):

    def test_the_drop_in_resets_the_units_reload_and_signals_last_with_time_outs(self):
        with open(DROP_IN) as f:
            lines = [l.strip() for l in f if l.startswith('ExecReload=')]
        self.assertEqual(lines[0], 'ExecReload=')
        commands = exec_reload(DROP_IN)
        self.assertEqual(len(commands), 3, commands)
        self.assertIn('/usr/bin/timeout --kill-after=2 10 /usr/bin/env -u NOTIFY_SOCKET /usr/sbin/syslog-ng --syntax-only ', commands[0])
        self.assertRegex(commands[1], r'^/usr/bin/timeout --kill-after=2 10 /\S+/events_config_check$')
        self.assertEqual(commands[2], '/bin/kill -HUP $MAINPID')


class CheckedReloadTest(unittest.TestCase):

    def setUp(self):
        self.etc = tempfile.mkdtemp(prefix='zorva-etc-syslog-ng-')
        self.addCleanup(shutil.rmtree, self.etc, ignore_errors=True)
        os.mkdir(os.path.join(self.etc, 'conf.d'))
        with open(os.path.join(self.etc, 'reload_probe.py'), 'w') as f:
            f.write(PROBE)
        self.write_snippet(GOOD)
        settings = SettingsMount(TREE)
        self.addCleanup(settings.__exit__, None, None, None)
        bind = ['sh', '-c', 'mount --bind "$0" /etc/syslog-ng && exec "$@"', self.etc]
        self.daemon = Daemon(MAIN, wrap=settings.wrap() + bind, flags=['-e'],
                             env={'PYTHONPATH': os.environ.get('PYTHONPATH', '') + ':/etc/syslog-ng',
                                  'DBUS_SYSTEM_BUS_ADDRESS': NO_BUS})
        self.addCleanup(self.daemon.cleanup)
        # the configuration it runs is syslog-ng's default one in its namespace
        shutil.copy(self.daemon.conf, os.path.join(self.etc, 'syslog-ng.conf'))
        open(self.daemon.path('in.log'), 'w').close()
        self.daemon.start(stdin=subprocess.DEVNULL)
        self.addCleanup(self.daemon.stop)
        self.sent = 0
        self.assertTrue(self.passes_a_line(), self.daemon.output())

    def write_snippet(self, text):
        with open(os.path.join(self.etc, 'conf.d', 'zorva.conf'), 'w') as f:
            f.write(text)

    def passes_a_line(self):
        self.sent += 1
        with open(self.daemon.path('in.log'), 'a') as f:
            f.write('line %d\n' % self.sent)
        return self.daemon.wait_for(lambda: len(self.daemon.lines('out.log')) == self.sent, timeout=30)

    def reload(self):
        """Runs the drop-in's commands in the daemon's namespace, as systemd would: (the exit
        status of the last one run, the argv of each run, their output)."""
        commands = exec_reload(DROP_IN)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS)
        env.pop('SYSLOGNG_OPTS', None)
        ran, output, status = [], '', 0
        for command in commands:
            argv = argv_of(command, self.daemon.proc.pid, env)
            ran.append(argv)
            out = subprocess.run(['nsenter', '-t', str(self.daemon.proc.pid), '-m', '--'] + argv, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            output += out.stdout.decode('utf-8', 'replace')
            status = out.returncode
            if status:
                break
        return status, ran, output

    def test_a_mistake_fails_the_reload_before_the_signal_and_the_daemon_goes_on(self):
        pid = self.daemon.proc.pid
        for name, snippet, refused_by, reason in MISTAKES:
            with self.subTest(name):
                self.write_snippet(snippet)
                before = self.daemon.output().count(RELOADS)
                status, ran, output = self.reload()
                self.assertNotEqual(status, 0, output)
                self.assertIn(refused_by, ' '.join(ran[-1]))
                self.assertIn(reason, output)
                self.assertNotIn('kill', ran[-1][0])
                # no signal: the same daemon runs what it ran, and lines still pass
                self.assertTrue(self.passes_a_line(), self.daemon.output())
                self.assertIsNone(self.daemon.proc.poll(), self.daemon.output())
                self.assertEqual((self.daemon.proc.pid, self.daemon.output().count(RELOADS)), (pid, before))
        # the snippet set right, or taken out (the check has nothing to read then): the reload
        # signals, and the daemon reloads
        for name, snippet in (('good', GOOD), ('no snippet', None)):
            with self.subTest(name):
                if snippet:
                    self.write_snippet(snippet)
                else:
                    os.remove(os.path.join(self.etc, 'conf.d', 'zorva.conf'))
                done = self.daemon.output().count('Configuration reload finished')
                status, ran, output = self.reload()
                self.assertEqual(status, 0, output)
                self.assertEqual(ran[-1][:2], ['/bin/kill', '-HUP'])
                self.assertTrue(self.daemon.wait_for(
                    lambda: self.daemon.output().count('Configuration reload finished') == done + 1),
                    self.daemon.output())
                self.assertTrue(self.passes_a_line(), self.daemon.output())
                self.assertEqual((self.daemon.proc.poll(), self.daemon.proc.pid), (None, pid), self.daemon.output())


if __name__ == '__main__':
    unittest.main()
