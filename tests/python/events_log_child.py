"""Runs inside the events log namespace (see events_log_mount.py): sends events through the
destination entry and reports what each step left behind.

argv: the steps file and the results file, both JSON. A step is one of
  {"send": [[name, value-hex], ...]}  an event through the entry; reports its answer
  {"foreign": line-hex}                 another writer appends bytes to the log
  {"threads": [n, m]}                   n threads send m events each at once; reports the answers
  {"rotate": true}                      another writer moves the log aside (lifting append-only)
  {"tamper": true}                      another writer changes group, mode and access list of
                                        the log and leaves it append-only
  {"fill": true}, {"free": true}        another file fills the log's file system up, and goes
  {"place": "link" or "fifo"}           the log is replaced by a symbolic link to a file
                                        "target" (0600, "secret") beside it, or by a FIFO
each step reports its stdout lines and the protection commands it ran; every step reports
the log's facts afterwards (of a link: those of its target besides). A step that blocks for
a minute ends the child."""
import binascii
import errno
import grp
import json
import os
import signal
import stat
import subprocess
import sys
import time

from syslogng import LogMessage
from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination
from zorva_test_support import captured_stdout, set_daemon_codes, stdout_lines


def run(argv):
    out = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).communicate()[0]
    return out.decode('utf-8', 'replace')


def facts(path):
    if not os.path.lexists(path):
        return {'exists': False}
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return {'exists': True, 'kind': 'link', 'target': facts(os.path.join(os.path.dirname(path), os.readlink(path)))}
    if stat.S_ISFIFO(st.st_mode):
        return {'exists': True, 'kind': 'fifo'}
    with open(path, 'rb') as f:
        content = f.read()
    return {
        'exists': True,
        'kind': 'file',
        'content': binascii.hexlify(content).decode('ascii'),
        'uid': st.st_uid,
        'group': grp.getgrgid(st.st_gid).gr_name,
        'mode': st.st_mode & 0o7777,
        'acl': run(['getfacl', '-c', '-p', '-E', path]).splitlines(),
        'attributes': run(['lsattr', '-d', path]).split()[0],
    }


def burst(entry, threads, events):
    import threading
    answers = []

    def sender(t):
        for i in range(events):
            msg = LogMessage()
            msg['PRIORITY'] = 'info'
            msg['MSG.zorva-audit.message_id'] = 'burst-%d-%d' % (t, i)
            msg['MSG.zorva-audit.text'] = 'x' * 3000
            answers.append(entry.send(msg))
    workers = [threading.Thread(target=sender, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return answers


def fill(directory):
    """Writes a file beside the log until the file system is full."""
    fd = os.open(os.path.join(directory, 'filler'), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b'f' * 4096)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)


def place(path, kind):
    if os.path.lexists(path):
        subprocess.check_call(['chattr', '-a', path])
        os.remove(path)
    if kind == 'link':
        target = os.path.join(os.path.dirname(path), 'target')
        with open(target, 'wb') as f:
            f.write(b'secret')
        os.chmod(target, 0o600)
        os.symlink('target', path)
    else:
        os.mkfifo(path, 0o640)


class Calls(object):
    """The protection commands' stand-ins note their calls in a file: those of each step. The
    reload runs in the background, asked for with the label: a step that ran the label waits
    (10 s at most) until its reload has been called too."""

    def __init__(self, path):
        self.path, self.seen = path, 0

    def new(self):
        deadline = time.time() + 10
        while True:
            with open(self.path) as f:
                lines = f.read().splitlines()
            labels = lines.count('zorva-mic-control status')
            if labels <= lines.count('systemctl reload syslog-ng') or time.time() > deadline:
                break
            time.sleep(0.01)
        new, self.seen = lines[self.seen:], len(lines)
        return new


def main(steps_path, results_path):
    with open(steps_path) as f:
        setup = json.load(f)
    options = dict((str(k), str(v)) for k, v in setup['options'].items())
    path = options.get('log', '/tavrel/log/zorva/events')
    calls = Calls(setup['calls'])
    set_daemon_codes(ZorvaSyslogNgDestination)
    entry = ZorvaSyslogNgDestination()
    results = []
    with captured_stdout() as out:
        results.append({'init': entry.init(options)})
    results[-1]['printed'] = stdout_lines(out)
    results[-1]['calls'] = calls.new()
    for step in setup['steps']:
        result = {}
        signal.alarm(60)
        with captured_stdout() as out:
            if 'send' in step:
                msg = LogMessage()
                for name, value in step['send']:
                    msg[binascii.unhexlify(name)] = binascii.unhexlify(value)
                result['answer'] = entry.send(msg)
            elif 'threads' in step:
                result['answers'] = burst(entry, *step['threads'])
            elif 'rotate' in step:
                subprocess.check_call(['chattr', '-a', path])
                os.rename(path, path + '.1')
            elif 'foreign' in step:
                with open(path, 'ab') as f:
                    f.write(binascii.unhexlify(step['foreign']))
            elif 'tamper' in step:
                # a named entry beside the mode: the access list goes back to exactly the readers' one
                for argv in (['chattr', '-a', path], ['setfacl', '--set', 'u::rw-,u:nobody:rw-,g::r--,m::rw-,o::r--', path],
                             ['chmod', '0604', path],
                             ['chown', '0:0', path], ['chattr', '+a', path]):
                    subprocess.check_call(argv)
            elif 'fill' in step:
                fill(os.path.dirname(path))
            elif 'free' in step:
                os.remove(os.path.join(os.path.dirname(path), 'filler'))
            elif 'place' in step:
                place(path, step['place'])
        signal.alarm(0)
        result['printed'] = stdout_lines(out)
        result['calls'] = calls.new()
        result['facts'] = facts(path)
        results.append(result)
    with open(results_path, 'w') as f:
        json.dump(results, f)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
