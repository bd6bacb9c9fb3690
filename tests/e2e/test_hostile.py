"""Hostile input inside the real daemon: with log-msg-size raised, 1 MB records full of bytes
that are not UTF-8 are classified, and the good line behind them follows promptly; in debug
mode, what another user put at the debug file's place in /tmp receives nothing and stops
nothing."""
import errno
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from events_log_mount import LOG, EventsLogMount
from harness import Daemon, SettingsMount
from test_classification import AUDIT_CONFIG

import settings_tree

# The classification test's daemon, its source taking lines of up to 4 MB.
CONFIG = AUDIT_CONFIG.replace('stdin(flags(no-parse))', 'stdin(flags(no-parse) log-msg-size(4194304))')
assert CONFIG != AUDIT_CONFIG

LOGIN = ("type=USER_LOGIN msg=audit(1733990401.188:1206): pid=2101 uid=0 auid=1000 ses=7 subj=unconfined "
         "msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=192.0.2.10 addr=192.0.2.10 "
         "terminal=/dev/pts/1 res=%s'")


class HostileLineTest(unittest.TestCase):

    def test_good_line_follows_megabyte_lines_of_ill_formed_bytes(self):
        # Two of every three bytes of the tail start an ill-formed sequence. A cost that grows
        # with their number times the line's length spends tens of seconds on each line; in one
        # pass all of them take milliseconds, so the bound below is generous.
        hostile = (LOGIN % 'success').encode() + b' junk=' + b'\xff\xc3(' * ((1 << 20) // 3 + 1)
        self.assertGreater(len(hostile), 1 << 20)
        with SettingsMount(settings_tree.make_audit_tree()) as mount:
            d = Daemon(CONFIG, wrap=mount.wrap()).start()
            try:
                d.proc.stdin.write((hostile + b'\n') * 3 + (LOGIN % 'failed').encode() + b'\n')
                d.proc.stdin.flush()
                done = d.wait_for(lambda: len(d.lines('events.jsonl')) >= 4, timeout=20)
                d.proc.stdin.close()
                self.assertTrue(done, d.output())
                self.assertEqual(d.proc.wait(timeout=60), 0, d.output())
                ids = [json.loads(l)['MSG']['zorva-audit']['message_id'] for l in d.lines('events.jsonl')]
                self.assertEqual(ids, ['LOGIN_SUCCESS'] * 3 + ['LOGIN_FAILURE'])
            finally:
                if d.proc.poll() is None:
                    d.proc.kill()
                d.out.close()
                d.cleanup()



DEBUG_FILE = '/tmp/syslog-ng-mod-zorva.dbg.log'
# A /tmp of the run's own (mode 1777, like the real one): the folders under /tmp named before
# "--" stay where they were, bound into it, parents first.
PRIVATE_TMP = '''set -e
t="$0"
while [ "$1" != -- ]; do mkdir -p "$t/${1#/tmp/}"; mount --bind "$1" "$t/${1#/tmp/}"; shift; done
shift
mount --rbind "$t" /tmp
exec "$@"
'''
# What the daemon reads besides the run's own folders: the source tree (the test helpers) and
# the build tree (the modules), which a checkout under /tmp would otherwise lose.
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))


def kept_in_private_tmp(*folders):
    under_tmp = set(os.path.realpath(f) for f in folders + (SOURCE_TREE, os.environ.get('ZORVA_BUILD', SOURCE_TREE)))
    return sorted((f for f in under_tmp if f.startswith('/tmp/')), key=len)
DEBUG_CONFIG = '''
source s_in { stdin(flags(no-parse)); };
destination d_log { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination")
                           options("destination_type" "log_control")); };
log { source(s_in); destination(d_log); flags(flow-control); };
'''
NOBODY = 65534


class PlantedDebugFileTest(unittest.TestCase):
    """Another user's file or FIFO at the debug file's place, the FIFO with a reader waiting:
    the daemon starts, delivers every message, names the refusal once, and nothing of the
    records reaches the plant."""

    def run_with_plant(self, kind):
        tmp = tempfile.mkdtemp(prefix='zorva-private-tmp-')
        try:
            os.chmod(tmp, 0o1777)
            plant = os.path.join(tmp, os.path.basename(DEBUG_FILE))
            reader = None
            if kind == 'file':
                with open(plant, 'w') as f:
                    f.write('planted\n')
                os.chmod(plant, 0o666)
            else:
                os.mkfifo(plant, 0o666)
                reader = os.open(plant, os.O_RDONLY | os.O_NONBLOCK)
            os.chown(plant, NOBODY, NOBODY)
            with EventsLogMount() as mount:
                d = Daemon(DEBUG_CONFIG, env={'PATH': mount.env()['PATH'], 'SYSLOG_NG_MOD_ZORVA_DEBUG': '1'})
                d.wrap = (['unshare', '-m', '--propagation', 'private', 'sh', '-c', PRIVATE_TMP, tmp]
                          + kept_in_private_tmp(d.dir, mount.dir) + ['--'] + mount.wrap())
                d.start()
                try:
                    d.proc.stdin.write(b'one\ntwo\nthree\n')
                    d.proc.stdin.flush()

                    def lines():
                        return subprocess.run(['nsenter', '-t', str(d.proc.pid), '-m', 'cat', LOG],
                                              capture_output=True, timeout=30).stdout.count(b'\n')

                    delivered = d.wait_for(lambda: lines() >= 3, timeout=60)
                    running = d.proc.poll() is None
                finally:
                    rc = d.stop()
                    output = d.output()
                    d.cleanup()
            received = b''
            if reader is not None:
                try:
                    received = os.read(reader, 65536)
                except OSError as e:
                    self.assertEqual(e.errno, errno.EAGAIN)
                os.close(reader)
            st = os.lstat(plant)
            content = None
            if kind == 'file':
                with open(plant) as f:
                    content = f.read()
            return delivered, running, rc, output, received, st, content
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_another_users_file_or_fifo_receives_nothing(self):
        for kind, shown in (('file', 'belongs to user id %d' % NOBODY), ('fifo', 'is a FIFO, not a regular file')):
            delivered, running, rc, output, received, st, content = self.run_with_plant(kind)
            self.assertTrue(delivered and running, (kind, output[-2000:]))
            self.assertEqual(rc, 0, (kind, output[-2000:]))
            refusals = [l for l in output.splitlines() if l.startswith("('DebugDestination.__create_debug_logger()'")]
            self.assertEqual(len(refusals), 1, (kind, refusals))
            self.assertIn(DEBUG_FILE + ' ' + shown, refusals[0])
            # The records still reach standard output.
            self.assertIn('[ModZorvaLogControlDestination]: send', output, kind)
            self.assertEqual(received, b'', kind)
            self.assertEqual((st.st_uid, stat.S_ISFIFO(st.st_mode)), (NOBODY, kind == 'fifo'), kind)
            if kind == 'file':
                self.assertEqual(content, 'planted\n')


if __name__ == '__main__':
    unittest.main()
