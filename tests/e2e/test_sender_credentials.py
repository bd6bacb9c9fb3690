"""The documented recipe for the families that come through the system log, where syslog-ng itself
owns the socket /dev/log: it takes their lines from the socket, whose every message carries the
sender's ids as the kernel checked them (.unix.uid, .unix.gid, .unix.pid), keeps root's only
and gives them the form they have in the log files. Root's lines give their events; the same
lines from an unprivileged user give none, and the kernel refuses such a user's claim to be
root."""
import json
import os
import subprocess
import unittest

import example_config
from harness import Daemon, SettingsMount

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(HERE, '..', '..', 'examples', 'event-settings')

# Added to the snippet, in place of the log paths of these three families; s_src is Debian's
# own source (system(): unix-dgram("/dev/log") and the kernel's messages).
RECIPE = '''
filter f_sent_by_root { "${.unix.uid}" == "0" };
rewrite r_file_line { set("${DATE} ${HOST} ${MSGHDR}${MESSAGE}" value("MESSAGE")); };
log { source(s_src); filter(f_sent_by_root); rewrite(r_file_line);
      log { filter(f_pam); parser(p_pam); destination(d_events); };
      log { filter(f_network); parser(p_network); destination(d_events); };
      log { filter(f_safepolicy); parser(p_safepolicy); destination(d_events); };
      flags(flow-control); };
'''
SENT = [(['-p', 'authpriv.notice', '-t', 'sshd', '--id=812'],
         'pam_tally2(sshd:auth): user alice (1001) tally 4, deny 3'),
        (['-p', 'daemon.info', '-t', 'NetworkManager', '--id=612'],
         '<info>  [1733990401.4601] dhcp4 (eth0):   address 192.168.1.10'),
        (['-p', 'user.notice', '-t', 'zorva-usb-control', '--id=311'],
         'script=zorva-usb-control status=enabled user=alice')]
CLAIM_ROOT = r'''
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
ids = struct.pack('3i', os.getpid(), 0, os.getgid())
try:
    s.sendmsg([b'<86>sshd[812]: ' + sys.argv[2].encode()], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, ids)], 0,
              sys.argv[1])
    print('sent')
except OSError as e:
    print(e.errno)
'''


class SenderCredentialsTest(unittest.TestCase):

    def test_only_roots_lines_give_events(self):
        config = (example_config.load(inputs='files') + 'source s_src { unix-dgram("{dir}/dev-log"); };\n'
                  + RECIPE)
        with SettingsMount(TREE) as mount:
            d = Daemon(config, wrap=mount.wrap())
            self.addCleanup(d.cleanup)
            os.chmod(d.dir, 0o711)  # the socket is for everyone, as /dev/log is
            dev_log = d.path('dev-log')
            d.start(stdin=subprocess.DEVNULL)
            try:
                self.assertTrue(d.wait_for(lambda: os.path.exists(dev_log), timeout=30), d.output())
                for user in ('nobody', None):
                    for argv, text in SENT:
                        prefix = ['runuser', '-u', user, '--'] if user else []
                        subprocess.run(prefix + ['logger', '-u', dev_log] + argv + [text], check=True, timeout=30)
                claim = subprocess.run(['runuser', '-u', 'nobody', '--', 'python3', '-c', CLAIM_ROOT, dev_log,
                                        SENT[0][1]], stdout=subprocess.PIPE, timeout=30).stdout.decode().strip()

                def events():
                    return [json.loads(l)['MSG'] for l in d.lines('events.jsonl')]
                d.wait_for(lambda: len(events()) >= len(SENT), timeout=60)
                d.wait_for(lambda: False, timeout=2)  # a moment for a line of the unprivileged user
            finally:
                rc = d.stop()
        self.assertEqual(claim, str(1))  # EPERM
        ids = sorted(m['message_id'] for e in events() for m in e.values())
        self.assertEqual((rc, ids), (0, ['NET_ADDRESS', 'PAM_LOCKOUT', 'USB_CONTROL']), d.output())


if __name__ == '__main__':
    unittest.main()
