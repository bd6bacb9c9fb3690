"""Audit lines classified by our parser inside the real daemon and delivered by the
log-control destination to an append-only ext4 file, in a private mount namespace; the
daemon keeps its default capabilities (no --no-caps)."""
import collections
import contextlib
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from harness import AUDIT_CLASSIFIER, BUILD, Daemon, SettingsMount

import example_config
import settings_tree
from events_log_mount import GROUPS, LOG, LOG_DIR, RELOAD_REFUSED, EventsLogMount
from test_derived_faults import LOGIN, TREE
from test_execve_faults import acknowledged_to_the_end, kill, start

CONFIG = AUDIT_CLASSIFIER + '''
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_log); };
'''
EVENTS = ['LOGIN_SUCCESS', 'LOGIN_FAILURE', 'SUDO_COMMAND', 'PROGRAM_RUN', 'USER_ADDED']
# One run of the label and the reload, as the stand-ins note it.
RUN = ['zorva-mic-control status', 'mkls-file -R 0:High:0 /tavrel', 'systemctl reload syslog-ng']


def inside(pid, argv):
    """Runs argv in the daemon's mount namespace, where the events log is mounted."""
    return subprocess.run(['nsenter', '-t', str(pid), '-m'] + argv, capture_output=True, timeout=30)


def run_daemon(feed, **mount_args):
    """Runs CONFIG on the audit settings tree with the events log mounted (EventsLogMount's
    arguments); feed(d, mount) gives it its lines and notes what it needs. Returns the daemon's
    exit status and output."""
    with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount(**mount_args) as mount:
        d = Daemon(CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
        d.start()
        try:
            feed(d, mount)
        finally:
            rc = d.stop()
            output = d.output()
            d.cleanup()
    return rc, output


def log_content(d):
    return inside(d.proc.pid, ['cat', LOG]).stdout


class EventsLogDaemonTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        def feed(d, mount):
            d.proc.stdin.write(''.join(l.rstrip('\n') + '\n' for l in settings_tree.sample_lines()).encode())
            d.proc.stdin.flush()
            cls.arrived = d.wait_for(lambda: log_content(d).count(b'\n') >= len(EVENTS), timeout=120)
            # a moment for a duplicate that a wrong answer would bring
            d.wait_for(lambda: False, timeout=3)
            cls.content = log_content(d)
            cls.stat = inside(d.proc.pid, ['stat', '-c', '%u %G %a', LOG]).stdout.decode().split()
            cls.acl = inside(d.proc.pid, ['getfacl', '-c', '-p', '-E', LOG]).stdout.decode().splitlines()
            cls.attributes = inside(d.proc.pid, ['lsattr', '-d', LOG]).stdout.decode().split()[:1]
            cls.calls = mount.calls()

        cls.rc, cls.output = run_daemon(feed)

    def test_every_event_appended_once(self):
        self.assertTrue(self.arrived, self.output)
        lines = self.content.decode('utf-8').splitlines()
        ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in lines]
        self.assertEqual(ids, EVENTS, self.output)
        for line in lines:
            obj = json.loads(line, object_pairs_hook=collections.OrderedDict)
            self.assertEqual(json.dumps(obj, ensure_ascii=False), line)
            self.assertEqual(list(obj)[:4], ['PRIORITY', 'HOST', 'FACILITY', 'ISODATE'])

    def test_file_protected_without_failed_steps(self):
        self.assertEqual(self.stat, ['0', 'zorva-admin', '640'], self.output)
        self.assertIn('group:zorva-audit:r--', self.acl)
        self.assertIn('a', self.attributes[0].split('-'))
        self.assertNotIn('ModZorvaLogControlDestination', self.output)

    def test_label_and_reload_for_the_new_log(self):
        self.assertEqual(self.calls[:3], RUN, self.calls)
        self.assertEqual(self.calls, RUN * (len(self.calls) // 3))
        self.assertLessEqual(len(self.calls) // 3, len(EVENTS))

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.output)


class EventsLogBurstTest(unittest.TestCase):
    """A burst of 1,000 events into a new log: every one reaches it, once and in order, while
    the label and the reload run for the log's creation and for nothing else."""

    PASSES = 200  # the sample lines give one of each of EVENTS

    @classmethod
    def setUpClass(cls):
        def feed(d, mount):
            lines = ''.join(settings_tree.fresh_records(settings_tree.sample_lines() * cls.PASSES))
            d.proc.stdin.write(lines.encode())
            d.proc.stdin.flush()
            expected = len(EVENTS) * cls.PASSES
            cls.arrived = d.wait_for(lambda: log_content(d).count(b'\n') >= expected, timeout=600)
            d.wait_for(lambda: False, timeout=3)
            cls.content = log_content(d)
            cls.calls = mount.calls()

        cls.rc, cls.output = run_daemon(feed)

    def test_every_event_in_the_log_once_in_order(self):
        self.assertTrue(self.arrived, self.output[-2000:])
        ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in self.content.decode('utf-8').splitlines()]
        self.assertEqual(ids, EVENTS * self.PASSES)
        self.assertNotIn('ModZorvaLogControlDestination', self.output)

    def test_label_and_reload_for_the_new_log_alone(self):
        self.assertEqual(self.calls, RUN)

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.output)


class FailingStepsTest(unittest.TestCase):
    """A host without zorva-mic-control, and a reload that fails saying why on its standard
    error, as systemctl does without systemd: bursts of events, each after root lifted the
    append-only attribute, each run the label and the reload. Each fault is printed once, not
    per burst, with the reload's own words inside the line and never on their own."""

    BURSTS = 5

    @classmethod
    def setUpClass(cls):
        def feed(d, mount):
            cls.arrived = []
            for burst in range(1, cls.BURSTS + 1):
                if burst > 1:
                    inside(d.proc.pid, ['chattr', '-a', LOG])
                d.proc.stdin.write(''.join(settings_tree.fresh_records(settings_tree.sample_lines())).encode())
                d.proc.stdin.flush()
                expected = len(EVENTS) * burst
                cls.arrived.append(d.wait_for(lambda: log_content(d).count(b'\n') >= expected, timeout=60))
                d.wait_for(lambda: mount.calls().count('systemctl reload syslog-ng') >= burst, timeout=10)
            d.wait_for(lambda: False, timeout=1)  # a moment for the last reload's line
            cls.calls = mount.calls()

        cls.rc, cls.output = run_daemon(feed, mic_status=None, reload_status=1)

    def test_each_fault_printed_once_though_each_burst_met_it(self):
        self.assertEqual(self.arrived, [True] * self.BURSTS, self.output[-2000:])
        self.assertEqual(self.calls.count('systemctl reload syslog-ng'), self.BURSTS, self.calls)
        printed = [l for l in self.output.splitlines() if 'ModZorvaLogControlDestination.send()' in l]
        self.assertEqual(printed, [
            "('ModZorvaLogControlDestination.send()', OSError('zorva-mic-control not found on PATH: "
            "the integrity label of /tavrel is left out'))",
            "('ModZorvaLogControlDestination.send()', OSError(\"command ['/usr/bin/systemctl', 'reload', "
            "'syslog-ng'] exited with status 1: " + RELOAD_REFUSED.replace('\n', ' ').strip() + "\"))"],
            self.output[-3000:])
        for said in RELOAD_REFUSED.splitlines():
            self.assertEqual(self.output.count(said), 1, self.output[-3000:])
        self.assertEqual(self.rc, 0, self.output)


HELD_CONFIG = AUDIT_CLASSIFIER + """
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_log); flags(flow-control); };
"""
# The daemon's own line for each offer of a held message again (-e shows it).
OFFERED_AGAIN = 'Server disconnected while preparing messages for sending, trying again'


class HeldEventsTest(unittest.TestCase):
    """A fault that time can fix while five events arrive: the daemon keeps them, offers the first
    again after 1, 2, 4 s, and once the fault clears they and one more are written once, in order. The
    fault is named once, however many times the event is offered."""

    FAULT_SECONDS = 5
    # (name, tmpfs size, commands that make the fault, commands that clear it, the diagnostic)
    FAULTS = [
        ('file system full', '256k',
         [['sh', '-c', 'cat /dev/zero > %s/filler; true' % LOG_DIR]], [['rm', LOG_DIR + '/filler']],
         'No space left on device'),
        ('log not prepared', None,
         [['umount', LOG_DIR], ['rmdir', LOG_DIR]], [['mkdir', LOG_DIR]],
         'events_log_prepare'),
    ]

    def run_fault(self, size, fault, clear):
        tree = settings_tree.make_audit_tree()
        lines = [l.rstrip('\n') + '\n' for l in settings_tree.sample_lines()]
        # A login of its own (EVENTS[0]), after the held ones.
        one_more = settings_tree.fresh_records([l for l in lines if l.startswith('type=USER_LOGIN ')])[0]
        with SettingsMount(tree) as settings, EventsLogMount(tmpfs_size=size) as mount:
            d = Daemon(HELD_CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap(),
                       flags=['-e'])
            d.start()
            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('ctl'))), d.output())
                for argv in fault:
                    done = inside(d.proc.pid, argv)
                    self.assertEqual(done.returncode, 0, (argv, done.stderr))
                d.proc.stdin.write(''.join(lines).encode())
                d.proc.stdin.flush()
                time.sleep(self.FAULT_SECONDS)
                during = inside(d.proc.pid, ['cat', LOG]).stdout
                for argv in clear:
                    done = inside(d.proc.pid, argv)
                    self.assertEqual(done.returncode, 0, (argv, done.stderr))
                d.proc.stdin.write(one_more.encode())
                d.proc.stdin.flush()

                def content():
                    return inside(d.proc.pid, ['cat', LOG]).stdout

                d.wait_for(lambda: content().count(b'\n') >= len(EVENTS) + 1, timeout=60)
                d.wait_for(lambda: False, timeout=3)  # a moment for a duplicate
                after = content()
                stats = d.ctl('query', 'get', 'dst.python.*').stdout
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        return during, after, stats, output

    def test_every_held_event_written_once_after_the_fault(self):
        for name, size, fault, clear, named in self.FAULTS:
            during, after, stats, output = self.run_fault(size, fault, clear)
            self.assertEqual(during, b'', name)
            ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in after.decode('utf-8').splitlines()]
            self.assertEqual(ids, EVENTS + EVENTS[:1], (name, output[-3000:]))
            self.assertNotIn('dropped', output, name)
            self.assertIn('.dropped=0', stats, (name, stats))
            diagnostics = [l for l in output.splitlines() if 'ModZorvaLogControlDestination.send()' in l]
            self.assertEqual(len(diagnostics), 1, (name, diagnostics))
            self.assertIn(named, diagnostics[0], name)
            # Offered again at 1 s and 3 s of the 5 s fault (then at 7 s, written): not in a busy
            # loop, and not once a second, which is a line of the daemon's own each time.
            offers = output.count(OFFERED_AGAIN)
            self.assertTrue(2 <= offers <= 4, (name, offers))


# A failed login whose account names the event: every event is told apart in the protected log.
NUMBERED_LOGIN = ("type=USER_LOGIN msg=audit(1733990462.730:%d): pid=2150 uid=0 auid=4294967295 ses=4294967295 "
                  "subj=unconfined msg='op=login acct=\"user%05d\" exe=\"/usr/sbin/sshd\" hostname=? "
                  "addr=198.51.100.7 terminal=ssh res=failed'")
RELOADED = 'Configuration reload finished'


class RealReloadTest(unittest.TestCase):
    """The daemon really reloaded by the reload command, as on a host with systemd: a stand-in
    that signals it as Debian's unit does, and one that waits for the reload to finish
    (`syslog-ng-ctl reload`). Events come at 100 a second."""

    RATE = 100

    def run_feed(self, seconds, reload, meddle=None, meddle_every=5):
        """Feeds RATE events a second for `seconds`; every `meddle_every` s, `meddle` runs as root
        in the daemon's namespace. Returns the accounts of the events fed, the seconds from the
        input's end until each was in the protected log (None if not within 60 s), the accounts
        in the log, the reload commands run, the reloads the daemon finished, the log's mode and
        attributes at the end and the daemon's output."""
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount(reload=reload) as mount:
            d = Daemon(HELD_CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap(),
                       flags=['-e'])
            mount.attach(d)
            d.start()
            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(d.path('pid'))), d.output())
                fed = []
                start = time.time()
                next_meddle = start + meddle_every
                for n in range(seconds * self.RATE):
                    time.sleep(max(0, start + n / float(self.RATE) - time.time()))
                    if meddle and time.time() >= next_meddle:
                        # The writer may set the attribute again between the two commands:
                        # then this round changed less.
                        inside(d.proc.pid, meddle)
                        next_meddle += meddle_every
                    d.proc.stdin.write((NUMBERED_LOGIN % (n + 1, n + 1) + '\n').encode())
                    d.proc.stdin.flush()
                    fed.append('user%05d' % (n + 1))
                ended = time.time()

                def accounts():
                    return set(json.loads(l)['MSG']['zorva-audit'].get('account')
                               for l in log_content(d).decode('utf-8').splitlines())
                arrived = d.wait_for(lambda: accounts() >= set(fed), timeout=60)
                seconds_after = time.time() - ended if arrived else None
                d.wait_for(lambda: False, timeout=3)  # a moment for a reload still due
                in_log = accounts()
                calls = mount.calls().count('systemctl reload syslog-ng')
                protection = (inside(d.proc.pid, ['stat', '-c', '%a', LOG]).stdout.decode().strip(),
                              inside(d.proc.pid, ['lsattr', '-d', LOG]).stdout.decode().split()[0])
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        return fed, seconds_after, in_log, calls, output.count(RELOADED), protection, output

    def test_ordinary_events_reload_nothing(self):
        """3,000 events and nobody changes the log: one reload at most besides the log's making
        (before: one a second, 30 in 30 s)."""
        fed, seconds_after, in_log, calls, reloads, protection, output = self.run_feed(30, 'signal')
        self.assertIsNotNone(seconds_after, output[-3000:])
        self.assertTrue(1 <= calls <= 2, calls)
        self.assertEqual(reloads, calls, output[-3000:])
        self.assertNotIn('ModZorvaLogControlDestination', output)

    def test_a_reload_that_waits_holds_up_no_event(self):
        """Root lifts the append-only attribute and widens the mode every 5 s, and each repair
        reloads the daemon through a command that waits for the reload: every event is in the
        log within 10 s of the input's end (before: 9 of 2,000 a minute after it, each reload
        ended by its 30 s time-out)."""
        meddle = ['sh', '-c', 'chattr -a "$1" && chmod 0666 "$1"', 'meddle', LOG]
        fed, seconds_after, in_log, calls, reloads, protection, output = self.run_feed(20, 'wait', meddle=meddle)
        self.assertIsNotNone(seconds_after, (len(set(fed) - in_log), output[-3000:]))
        self.assertLessEqual(seconds_after, 10)
        self.assertEqual(protection[0], '640')
        self.assertIn('a', protection[1].split('-'))
        self.assertGreaterEqual(reloads, 2, output[-3000:])  # the log's making, and a repair at least
        self.assertNotIn('ModZorvaLogControlDestination', output)


# Lines of stdin made into events by rewrites alone: "conflict" gives a pair that both holds a
# value and has a pair below it, "raw" carries the line's own bytes as a value.
UNWRITABLE_CONFIG = """
source s_in { stdin(flags(no-parse)); };
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
rewrite r_event { set("${MESSAGE}" value("MSG.zorva-audit.message_id")); };
rewrite r_conflict { set("1" value("MSG.zorva-audit.a")); set("2" value("MSG.zorva-audit.a.b")); };
log { source(s_in); rewrite(r_event);
      if (message("^conflict")) { rewrite(r_conflict); };
      destination(d_log); flags(flow-control); };
"""


class UnwritableMessageTest(unittest.TestCase):
    """A message whose own data cannot make a line is counted by syslog-ng as dropped, once,
    and the events after it are written."""

    def test_counted_as_dropped_not_written(self):
        lines = [b'conflict', b'raw \xff\xfe', b'written']
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount() as mount:
            d = Daemon(UNWRITABLE_CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap(),
                       flags=['-e'])
            d.start()
            try:
                d.proc.stdin.write(b''.join(l + b'\n' for l in lines))
                d.proc.stdin.flush()

                def counters():
                    stats = d.ctl('stats').stdout.splitlines()
                    return dict((l.split(';')[-2], l.split(';')[-1]) for l in stats if l.startswith('dst.python;d_log#0;'))
                d.wait_for(lambda: counters().get('written') == '1', timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a retry
                counted = counters()
                content = inside(d.proc.pid, ['cat', LOG]).stdout
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        self.assertEqual((counted.get('dropped'), counted.get('written')), ('2', '1'), output)
        self.assertEqual([json.loads(l)['MSG']['zorva-audit']['message_id'] for l in content.splitlines()], ['written'])
        self.assertEqual(output.count('Message(s) dropped while sending message to destination'), 2, output)
        self.assertNotIn('trying again', output)
        self.assertEqual(output.count('ModZorvaLogControlDestination.send()'), 2, output)


# Each line of stdin one event, named by the line.
ROTATION_CONFIG = """
source s_in { stdin(flags(no-parse)); };
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
rewrite r_event { set("${MESSAGE}" value("MSG.zorva-audit.message_id")); };
log { source(s_in); rewrite(r_event); destination(d_log); flags(flow-control); };
"""
OPERATING = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs', 'operating.md')


def documented_rotation():
    """The documented commands that rotate the protected log, as an administrator runs them."""
    with open(OPERATING) as f:
        blocks = re.findall(r'^```\n(.*?)^```$', f.read(), re.M | re.S)
    found = [b for b in blocks if 'events.1' in b and 'events_log_prepare' in b]
    assert len(found) == 1, found
    return found[0]


class RotationTest(unittest.TestCase):
    """The documented rotation of the protected log, done twice while events stream in: every
    event is in exactly one of the log, events.1 and the older generation moved out of the way,
    in order; each of them keeps the log's protection and is append-only; the destination
    reports nothing."""

    def test_every_event_in_one_generation_once_and_each_protected(self):
        procedure = documented_rotation()
        sent, stop = [], threading.Event()
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount() as mount:
            path = os.path.join(BUILD, 'bin') + ':' + mount.env()['PATH']
            d = Daemon(ROTATION_CONFIG, env={'PATH': path}, wrap=settings.wrap() + mount.wrap(), flags=['-e'])
            d.start()

            def stream():
                while not stop.is_set():
                    sent.append('event-%05d' % len(sent))
                    d.proc.stdin.write((sent[-1] + '\n').encode())
                    d.proc.stdin.flush()
                    time.sleep(0.005)

            def run(*argv):
                return subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m'] + list(argv), capture_output=True,
                                      timeout=60, env=dict(os.environ, PATH=path))

            def files():
                """The older generation, events.1, the log: oldest first."""
                listed = [n for n in run('ls', LOG_DIR).stdout.decode().split() if n not in ('lost+found', 'events.lock')]
                return sorted(listed, key=lambda n: {'events': 2, 'events.1': 1}.get(n, 0))

            def ids():
                return [json.loads(l)['MSG']['zorva-audit']['message_id'] for name in files()
                        for l in run('cat', os.path.join(LOG_DIR, name)).stdout.decode('utf-8').splitlines()]
            writer = threading.Thread(target=stream)
            writer.start()
            rotations = []
            try:
                try:
                    for _ in range(2):
                        d.wait_for(lambda: len(run('cat', LOG).stdout.splitlines()) >= 100, timeout=60)
                        rotations.append(run('sh', '-e', '-c', procedure))
                        time.sleep(1.1)  # the older generation's name has the second in it
                finally:
                    stop.set()
                    writer.join()
                d.wait_for(lambda: len(ids()) >= len(sent), timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a duplicate
                names, got = files(), ids()
                protection = [run('stat', '-c', '%U %G %a', n).stdout.decode().split() +
                              run('getfacl', '-c', '-p', '-E', n).stdout.decode().split() +
                              run('lsattr', '-d', n).stdout.decode().split()[:1]
                              for n in [os.path.join(LOG_DIR, n) for n in names]]
                counts = [len(run('cat', os.path.join(LOG_DIR, n)).stdout.splitlines()) for n in names]
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        for done in rotations:
            self.assertEqual((done.returncode, done.stderr.decode()), (0, ''), done.stdout)
            self.assertTrue(done.stdout.decode().startswith('Prepared %s: ' % LOG), done.stdout)
        self.assertEqual(names[1:], ['events.1', 'events'])
        self.assertTrue(re.match(r'^events\.1-\d{14}$', names[0]), names)
        self.assertEqual(got, sent, output[-3000:])
        self.assertTrue(all(counts), counts)
        for (user, group, mode, *acl), name in zip(protection, names):
            attributes = acl.pop()
            self.assertEqual((user, group, mode), ('root', 'zorva-admin', '640'), name)
            self.assertIn('group:zorva-audit:r--', acl, name)
            self.assertIn('a', attributes.split('-'), name)
        self.assertNotIn('ModZorvaLogControlDestination', output)


# An unprivileged user of the test's own, a member of each of the log's groups in turn.
MEMBER = 64990


class HeldLockTest(unittest.TestCase):
    """Who may read the protected log may lock it: that holds up no event. The lock that the
    destination and the rotation share is root's alone; root holding it makes each offer
    wait at most the bound, which is printed once, and the events arrive when it is free."""

    @staticmethod
    def daemon(settings, mount):
        d = Daemon(ROTATION_CONFIG, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
        d.start()
        return d

    @staticmethod
    def send(d, names):
        d.proc.stdin.write(''.join(n + '\n' for n in names).encode())
        d.proc.stdin.flush()

    @staticmethod
    def ids(d):
        return [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in log_content(d).decode().splitlines()]

    @staticmethod
    @contextlib.contextmanager
    def hold(d, path, *who):
        """flock(1) holding path in the daemon's namespace, as `who` (setpriv's options) or root;
        gives whether it holds it. Its process group ends with the block."""
        setpriv = ['setpriv'] + list(who) + ['--'] if who else []
        holder = subprocess.Popen(['nsenter', '-t', str(d.proc.pid), '-m'] + setpriv + ['flock', path, 'sleep', '120'],
                                  start_new_session=True)
        try:
            yield d.wait_for(lambda: inside(d.proc.pid, ['flock', '-n', '-s', path, 'true']).returncode != 0, timeout=10)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()

    def test_a_reader_of_the_log_holding_it_holds_up_no_event(self):
        arrived = {}
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount() as mount:
            d = self.daemon(settings, mount)
            try:
                self.send(d, ['made'])
                self.assertTrue(d.wait_for(lambda: self.ids(d) == ['made'], timeout=60), d.output())
                for group in sorted(GROUPS):
                    member = ('--reuid=%d' % MEMBER, '--regid=%d' % MEMBER, '--groups=%d' % GROUPS[group])
                    with self.hold(d, LOG, *member) as held:
                        self.assertTrue(held, group)
                        names = ['%s-%03d' % (group, n) for n in range(200)]
                        self.send(d, names)
                        d.wait_for(lambda: self.ids(d)[-1:] == names[-1:], timeout=15)
                        arrived[group] = len(set(self.ids(d)) & set(names))
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        self.assertEqual(arrived, {'zorva-admin': 200, 'zorva-audit': 200}, output[-2000:])
        self.assertNotIn('ModZorvaLogControlDestination', output)

    def test_root_holding_the_lock_file_holds_events_for_the_bound_and_is_named_once(self):
        lock = LOG + '.lock'
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount() as mount:
            d = self.daemon(settings, mount)
            try:
                self.send(d, ['made'])
                self.assertTrue(d.wait_for(lambda: self.ids(d) == ['made'], timeout=60), d.output())
                mode = inside(d.proc.pid, ['stat', '-c', '%U %a %F', lock]).stdout.decode().strip().split(None, 2)
                with self.hold(d, lock) as held:
                    self.assertTrue(held)
                    names = ['event-%02d' % n for n in range(20)]
                    self.send(d, names)
                    named = d.wait_for(lambda: 'was not free within 5 s' in d.output(), timeout=30)
                    d.wait_for(lambda: False, timeout=8)  # offered again meanwhile, still held
                    while_held = self.ids(d)
                d.wait_for(lambda: len(self.ids(d)) > len(names), timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a duplicate
                after = self.ids(d)
                told = d.output().count('ModZorvaLogControlDestination')
                # held again, a new fault: a stop waits for the offer under way, within the bound
                with self.hold(d, lock):
                    self.send(d, ['at the stop'])
                    d.wait_for(lambda: False, timeout=1)
                    start = time.time()
                    d.stop()
                    stop_took = time.time() - start
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
        self.assertEqual(mode, ['root', '600', 'regular empty file'])
        self.assertTrue(named, output[-2000:])
        self.assertEqual(while_held, ['made'])
        self.assertEqual(after, ['made'] + names, output[-2000:])
        self.assertEqual(told, 1, output[-2000:])
        self.assertIn("('ModZorvaLogControlDestination.send()', OSError('the lock %s was not free within 5 s: "
                      "the event is kept and offered again'))" % lock, output)
        self.assertLess(stop_took, 15)


class MarkerAcrossStartsTest(unittest.TestCase):
    """A rotation marker in the log gives one reload, in the run that finds it: the next starts
    of the daemon on that log reload for none of the markers already in it."""

    def test_a_marker_counts_once(self):
        reloads = []
        marker = json.dumps({'MSG': {'zorva-audit': {'message_id': 'log_rotated'}}}, separators=(',', ':'))
        with SettingsMount(settings_tree.make_audit_tree()) as settings, EventsLogMount() as mount:
            for start in range(3):
                d = HeldLockTest.daemon(settings, mount)
                try:
                    HeldLockTest.send(d, ['start-%d' % start])
                    self.assertTrue(d.wait_for(lambda: HeldLockTest.ids(d)[-1:] == ['start-%d' % start], timeout=60),
                                    d.output())
                    if start == 0:
                        inside(d.proc.pid, ['sh', '-c', 'printf "%%s\\n" \'%s\' >> %s' % (marker, LOG)])
                        HeldLockTest.send(d, ['after the marker'])
                        d.wait_for(lambda: HeldLockTest.ids(d)[-1:] == ['after the marker'], timeout=60)
                    d.wait_for(lambda: False, timeout=1)  # the reload asked for, if any
                finally:
                    d.stop()
                    d.cleanup()
                reloads.append(mount.calls().count(RUN[-1]))
        # the new log's making and the marker, then nothing more
        self.assertEqual(reloads, [2, 2, 2])


class KilledWhileProtectingTest(unittest.TestCase):
    """syslog-ng killed with SIGKILL while a protection step of the new log hangs, and started
    again: the event it was writing, read again from the audit log, is in the protected log
    exactly once, and the log ends protected. The label's two commands hold up the event
    itself; the reload runs beside it."""

    STEPS = ('zorva-mic-control', 'mkls-file', 'systemctl')

    def run_kill(self, step):
        """The protected log's lines, the file's protection and the stand-ins' calls, after a
        kill while `step` hangs and a start that delivers the event again."""
        config = example_config.load(enabled=('protected',), inputs='files')
        with SettingsMount(TREE) as settings, EventsLogMount(hang=step) as mount:
            d = Daemon(config, env={'PATH': mount.env()['PATH']}, wrap=settings.wrap() + mount.wrap())
            try:
                example_config.make_input_files(config, d.dir)
                audit = d.path('var/log/audit/audit.log')
                start(d)
                with open(audit, 'a') as f:
                    f.write(LOGIN % 1 + '\n')
                hung = d.wait_for(lambda: any(c.startswith(step + ' ') for c in mount.calls()), timeout=60)
                self.assertTrue(hung, (step, mount.calls(), d.output()[-3000:]))
                kill(d)
                start(d)
                # delivered in this run: syslog-ng has its acknowledgement to the file's end
                delivered = d.wait_for(lambda: acknowledged_to_the_end(d, audit), timeout=60)
                self.assertTrue(delivered, (step, d.output()[-3000:]))
                lines = log_content(d).decode('utf-8').splitlines()
                protection = (inside(d.proc.pid, ['stat', '-c', '%u %G %a', LOG]).stdout.decode().split() +
                              inside(d.proc.pid, ['getfacl', '-c', '-p', '-E', LOG]).stdout.decode().split() +
                              inside(d.proc.pid, ['lsattr', '-d', LOG]).stdout.decode().split()[:1])
            finally:
                d.stop()
                output = d.output()
                d.cleanup()
            return lines, protection, mount.calls(), output

    def test_the_event_being_protected_is_written_once(self):
        for step in self.STEPS:
            with self.subTest(step=step):
                lines, (owner, group, mode, *acl), calls, output = self.run_kill(step)
                attributes = acl.pop()
                self.assertEqual([json.loads(l)['MSG']['zorva-audit']['user'] for l in lines], ['alice'],
                                 (calls, output[-3000:]))
                self.assertEqual((owner, group, mode), ('0', 'zorva-admin', '640'))
                self.assertIn('group:zorva-audit:r--', acl)
                self.assertIn('a', attributes.split('-'))


if __name__ == '__main__':
    unittest.main()
