# -*- coding: utf-8 -*-
"""One login history scenario in a process of its own (the destination is one per process),
run inside the history fixture's mount namespace. Usage: prevlogin_child.py SCENARIO RESULTS.
Writes a JSON object to RESULTS: what send answered or raised and what was printed."""
import json
import os
import subprocess
import sys
import threading

from settings_tree import write_tree
from syslogng import LogMessage
from temp_folders import temp_folder
from zorva_test_support import captured_stdout, set_daemon_codes, stdout_lines

HISTORY = '/var/log/zorva'
EVENTS = '/tavrel/log/zorva/events'


def catalogue(params):
    """Builds the process's catalogue from a tree holding one "prevlogin" event with these
    event parameters (no such event for None)."""
    from syslog_ng_mod_zorva.config.mod_zorva_events import ModZorvaEvents
    root = temp_folder('zorva-settings-')
    events = {}
    if params is not None:
        events['history'] = {'message-type': 'prevlogin', 'event-params': params}
    write_tree(root, events, group='prevlogin', group_settings={})
    user_settings = os.path.join(root, 'user-settings')
    with open(user_settings, 'w') as f:
        f.write('{}')
    ModZorvaEvents(root, user_settings)


def destination(options=None):
    """A destination driver as syslog-ng makes one: the entry object, then its init."""
    from syslog_ng_mod_zorva.zorva_syslog_ng_destination import ZorvaSyslogNgDestination
    set_daemon_codes(ZorvaSyslogNgDestination)
    entry = ZorvaSyslogNgDestination()
    options = dict(options or {}, destination_type='prevlogin')
    if entry.init(options) is not True:
        raise AssertionError('init did not answer True')
    return entry


def held(entry):
    return entry._ZorvaSyslogNgDestination__destination


def authorization(user, time, ident='successed_auth', subj=''):
    msg = LogMessage()
    msg['MSG.zorva-audit.message_id'] = ident
    msg['MSG.zorva-audit.user'] = user
    msg['MSG.zorva-audit.unixtime'] = time
    msg['MSG.zorva-audit.subj'] = subj
    return msg


def session_end(user, start, end, pid='4242', exe='/usr/sbin/sshd', subj=''):
    msg = LogMessage()
    for name, value in (('message_id', 'user_session'), ('user', user), ('subj', subj), ('start_time', start),
                        ('end_time', end), ('pid', pid), ('exe', exe)):
        msg['MSG.zorva-context.' + name] = value
    return msg


def listing(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        entry = {'mode': st.st_mode & 0o7777, 'uid': st.st_uid, 'gid': st.st_gid}
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, 'rb') as f:
                entry['content'] = f.read().decode('utf-8')
        out[name if isinstance(name, str) else name.decode('utf-8')] = entry
    return out


class Run(object):
    def __init__(self):
        self.results = {'sends': []}

    def send(self, dest, msg):
        try:
            self.results['sends'].append(dest.send(msg))
        except Exception as e:
            self.results['sends'].append('%s: %s' % (type(e).__name__, e))


# ---- scenarios -------------------------------------------------------------------------

def scenario_counts(run):
    catalogue({'rotation_period': '100', 'date_format_python': '%d/%m/%Y %H:%M'})
    d = destination()
    run.send(d, authorization('alice', '1000'))
    run.send(d, authorization('alice@CORP', '1050', 'failed_authorization'))  # no account alice@corp
    run.results['after_domain'] = listing(HISTORY)['prevlogin-alice']
    for msg in (authorization('alice', '1100', 'successed_authorization'),
                authorization('alice', '1101', subj='u:r:t:s0'),
                authorization('name@DOMAIN', '1000'), authorization('ghost', '1000', 'failed_auth'),
                authorization(u'j\u00fcrgen', '1000'), session_end('name@DOMAIN', '', '1200'),
                session_end('name@DOMAIN', '900', '950'),  # an older session changes nothing
                session_end('zed', '', '0'), authorization('zed', '60')):  # the zero period, then repaired
        run.send(d, msg)
    run.results['first_after_rotation'] = listing(HISTORY)['prevlogin-alice']['content']
    run.send(d, authorization('alice', '1201'))  # more than 100 s after 1100: a new record


def scenario_restart(run):
    catalogue({'rotation_period': '100', 'date_format_python': '%d/%m/%Y %H:%M'})
    d = destination()
    run.results['loaded'] = listing(HISTORY)
    run.send(d, authorization('alice', '1210'))
    run.send(d, authorization('name', '1210', 'failed_auth'))
    run.send(d, authorization('bad', '1210', subj='a:b:c:d'))
    run.send(d, authorization('eve', '1210'))


def scenario_no_event(run):
    catalogue(None)
    d = destination()
    run.results['loaded'] = listing(HISTORY)
    run.send(d, authorization('alice', '1000'))
    run.send(d, session_end('alice', '1000', '1100'))


def fill(folder):
    """A file beside the history files takes every free page; its path."""
    filler = os.path.join(folder, 'filler')
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b'x' * 1024)
    except (IOError, OSError):
        pass
    os.close(fd)
    return filler


def scenario_full_disk(run):
    """The event met by the full disk is offered again as syslog-ng offers it: twice while
    the disk is full, then once there is room, before the next event."""
    catalogue({'rotation_period': '100'})
    subprocess.check_call(['mount', '-t', 'tmpfs', '-o', 'size=64k,mode=0755', 'zorva-full', HISTORY])
    d = destination()
    run.send(d, authorization('alice', '1000'))
    before = listing(HISTORY)
    filler = fill(HISTORY)
    run.send(d, authorization('alice', '1001'))
    run.send(d, authorization('alice', '1001'))
    run.results['before'] = before
    run.results['after'] = listing(HISTORY)
    os.remove(filler)
    run.send(d, authorization('alice', '1001'))
    run.send(d, authorization('alice', '1002'))
    run.results['freed'] = listing(HISTORY)


def scenario_session_held_after_counting(run):
    """One page free: a message's authorization (eve's new file) takes it, and its session end
    (zed's new file) finds the disk full. Offered again, the message counts eve once."""
    catalogue({'rotation_period': '100'})
    subprocess.check_call(['mount', '-t', 'tmpfs', '-o', 'size=64k,mode=0755', 'zorva-full', HISTORY])
    d = destination()
    filler = fill(HISTORY)
    pages = (os.path.getsize(filler) + 4095) // 4096
    with open(filler, 'r+b') as f:
        f.truncate((pages - 1) * 4096)
    both = authorization('eve', '1000')
    for name in ('message_id', 'user', 'subj', 'start_time', 'end_time', 'pid', 'exe'):
        value = {'message_id': 'user_session', 'user': 'zed', 'subj': '', 'start_time': '900',
                 'end_time': '960', 'pid': '4242', 'exe': '/usr/sbin/sshd'}[name]
        both['MSG.zorva-context.' + name] = value
    run.send(d, both)
    run.send(d, both)
    run.results['while_full'] = listing(HISTORY)
    os.remove(filler)
    run.send(d, both)
    run.results['freed'] = listing(HISTORY)


def scenario_threads(run):
    catalogue({'rotation_period': '100000'})
    d = destination()
    seen = {'reads': 0, 'bad': []}
    stop = threading.Event()

    def reader():
        path = os.path.join(HISTORY, 'prevlogin-alice')
        while not stop.is_set():
            try:
                with open(path, 'rb') as f:
                    text = f.read().decode('utf-8')
            except (IOError, OSError):
                continue
            seen['reads'] += 1
            try:
                json.loads(text)
            except ValueError:
                seen['bad'].append(text)

    def sender(n):
        for i in range(50):
            d.send(authorization('alice', str(1000 + i), 'successed_auth' if (i + n) % 2 else 'failed_auth'))

    watcher = threading.Thread(target=reader)
    watcher.start()
    threads = [threading.Thread(target=sender, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    watcher.join()
    run.results['reads'] = seen['reads']
    run.results['torn'] = seen['bad']


def scenario_refused(run):
    catalogue({'rotation_period': '100'})
    d = destination()
    for user in ('a/b', '../alice', 'ali\0ce'):
        run.send(d, authorization(user + '@corp', '1000'))
        run.send(d, session_end(user, '1000', '1100'))
    run.results['var_log'] = sorted(os.listdir('/var/log'))


def scenario_fraction(run):
    catalogue({'rotation_period': '100'})
    d = destination()
    run.send(d, authorization('alice', '1000.5'))
    run.send(d, authorization('alice', 'abc'))
    run.send(d, authorization('alice', '1001'))
    run.send(d, authorization('alice', '1002'))


def scenario_clash(run):
    """Each row of the test's table in turn: an event, then the file it leaves."""
    catalogue({'rotation_period': '100000'})
    d = destination()
    rows = json.loads(os.environ['CLASH_ROWS'])
    run.results['files'] = []
    for user, ident in rows:
        run.send(d, authorization(user, '1000', ident))
        key = user.split('@')[0]
        run.results['files'].append(listing(HISTORY).get('prevlogin-' + key))


def scenario_lookup(run):
    catalogue({'rotation_period': '100000'})
    d = destination()
    run.send(d, session_end('alice', '', '2000'))
    run.send(d, session_end('name@domain', '3000', '2500'))


def scenario_lookup_alice(run):
    catalogue({'rotation_period': '100000'})
    run.send(destination(), session_end('alice', '', '2000'))


def scenario_accessor(run):
    catalogue({'rotation_period': '1.5'})
    from syslog_ng_mod_zorva.destinations import mod_zorva_prevlogin_destination as module
    for _ in range(2):
        try:
            destination()
            run.results.setdefault('built', []).append(True)
        except ValueError as e:
            run.results.setdefault('built', []).append(str(e))
    run.results['stored'] = module.ModZorvaPrevloginDestination.instance is not None


def scenario_same_instance(run):
    catalogue({'rotation_period': '100'})
    first = destination({'prevlogin_files_dir': '/var/log/zorva', 'prevlogin_file_path': '/var/log/zorva/first'})
    second = destination({'prevlogin_file_path': '/var/log/zorva/second'})
    run.results['same'] = held(first) is held(second)
    from syslog_ng_mod_zorva.destinations import Destination
    dest = held(first)
    run.results['inherited'] = [isinstance(dest, Destination), dest.init({}), dest.open(), dest.is_opened(),
                                dest.close(), first.open(), first.is_opened(), first.close()]
    run.send(second, authorization('alice', '1000'))
    kept = held(second)
    run.results['deinit'] = [second.deinit(), kept.deinit(), held(second)]
    run.send(destination({}), authorization('alice', '1001'))
    run.results['files'] = sorted(listing(HISTORY))


def main():
    scenario, results_path = sys.argv[1], sys.argv[2]
    run = Run()
    with captured_stdout() as out:
        globals()['scenario_' + scenario](run)
    run.results['printed'] = stdout_lines(out)
    with open(results_path, 'w') as f:
        json.dump(run.results, f)


if __name__ == '__main__':
    main()
