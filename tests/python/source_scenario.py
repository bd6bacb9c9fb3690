"""Runs one scenario of the resource sources in a process of its own, started by the source
tests inside a private mount namespace that holds the scenario's settings tree at the fixed
path, a memory report bound over /proc/meminfo and a small tmpfs. Steps come as JSON in
argv[1]; the outcome is printed as one JSON line after the marker RESULT."""
import json
import os
import subprocess
import sys
import threading
import time

from syslog_ng_mod_zorva.zorva_syslog_ng_source import ZorvaSyslogNgSource

PY2 = sys.version_info[0] == 2


def text(value):
    return value.decode('utf-8') if isinstance(value, bytes) else value


def write_meminfo(total_kb, available_kb):
    # Fixed width and one write at offset 0: a reader never sees a half-written report.
    content = ('MemTotal:       %12d kB\nMemFree:        %12d kB\nMemAvailable:   %12d kB\n'
               % (total_kb, available_kb, available_kb)).encode('ascii')
    fd = os.open('/proc/meminfo', os.O_WRONLY)
    try:
        os.write(fd, content)
    finally:
        os.close(fd)


def ended(pid, timeout=5):
    """The process has ended: gone, or a zombie that its new parent has yet to collect (a
    killed command's keeper is reaped by the source; the command itself dies with it)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open('/proc/%d/stat' % pid) as f:
                if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                    return True
        except IOError:
            return True
        time.sleep(0.01)
    return False


class Scenario(object):
    def __init__(self):
        self.sources = {}
        self.threads = {}
        self.errors = {}
        self.out = {'init': {}, 'marks': [], 'exit_seconds': {}, 'errors': {}, 'run_seconds': {}}
        self.trigger = None

    def source(self, name, options, persist_name=None):
        if name not in self.sources:
            self.sources[name] = ZorvaSyslogNgSource()
            if persist_name is not None:  # as the daemon sets it before init
                self.sources[name].persist_name = persist_name
            self.out['init'][name] = self.sources[name].init(options)
        return self.sources[name]

    def start(self, name):
        entry = self.sources[name]

        def body():
            try:
                entry.run()
            except BaseException as e:  # reported to the test
                self.errors[name] = repr(e)
        t = threading.Thread(target=body)
        t.daemon = True
        self.threads[name] = t
        t.start()

    def step(self, s):
        do = s['do']
        if do == 'source':
            options = s['options']
            if PY2:  # the daemon's options are native strings
                options = dict((k.encode('utf-8'), v.encode('utf-8')) for k, v in options.items())
            self.source(s['name'], options, s.get('persist_name'))
        elif do == 'refuse':
            self.sources[s['name']].refuse = RuntimeError('queue full')
        elif do == 'pid_gone':
            with open(s['path']) as f:
                pid = int(f.read().split()[0])
            self.out.setdefault('pid_gone', []).append(ended(pid))
        elif do == 'start':
            self.start(s['name'])
        elif do == 'run':
            # run in this thread: a switched-off source returns at once
            began = time.time()
            try:
                self.sources[s['name']].run()
            except Exception as e:
                self.errors[s['name']] = repr(e)
            self.out['run_seconds'][s['name']] = time.time() - began
        elif do == 'meminfo':
            write_meminfo(s['total'], s['available'])
        elif do == 'fill':
            with open(s['path'], 'wb') as f:
                f.write(b'\0' * (s['kb'] * 1024))
        elif do == 'empty':
            os.remove(s['path'])
        elif do == 'trigger_start':
            self.trigger = subprocess.Popen([s['program'], '600'])
        elif do == 'trigger_stop':
            self.trigger.kill()
            self.trigger.wait()
        elif do == 'wait':
            time.sleep(s['seconds'])
        elif do == 'wait_lines':
            deadline = time.time() + s.get('timeout', 30)
            while time.time() < deadline:
                if os.path.exists(s['path']) and len(open(s['path']).read().splitlines()) >= s['count']:
                    break
                time.sleep(0.01)
        elif do == 'wait_posts':
            # at least this many posts in all, then the passes of `then` seconds more
            entry = self.sources[s['name']]
            deadline = time.time() + s.get('timeout', 30)
            while len(entry.posted) < s['count'] and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(s.get('then', 0))
        elif do == 'mode':
            with open(s['path'], 'w') as f:
                f.write(s['mode'])
        elif do == 'clock':
            self.out.setdefault('clock', []).append(time.time())
        elif do == 'mark':
            self.out['marks'].append({n: len(e.posted) for n, e in self.sources.items()})
        elif do == 'exit':
            entry = self.sources[s['name']]
            began = time.time()
            entry.request_exit()
            self.threads[s['name']].join(s.get('timeout', 30))
            self.out['exit_seconds'][s['name']] = time.time() - began
        else:
            raise ValueError(do)

    def result(self):
        alive = [n for n, t in self.threads.items() if t.is_alive()]
        for name in alive:
            self.sources[name].request_exit()
            self.threads[name].join(30)
        if self.trigger is not None and self.trigger.poll() is None:
            self.trigger.kill()
            self.trigger.wait()
        self.out['errors'] = self.errors
        self.out['alive'] = alive
        self.out['posts'] = {}
        for name, entry in self.sources.items():
            run_threads = set(t.ident for n, t in self.threads.items() if n == name)
            self.out['posts'][name] = [
                dict([(text(k), text(m[k])) for k in m.keys()], PRI=m.get_pri(), run_thread=tid in run_threads)
                for m, tid in zip(entry.posted, entry.posting_threads)]
            src = getattr(entry, 'source', None)
            params = getattr(src, '_event_params', None)
            if params is not None:
                self.out.setdefault('event_params', {})[name] = params
            self.out.setdefault('log_source_is_entry', {})[name] = getattr(src, '_log_source', None) is entry
        return self.out


def main():
    scenario = Scenario()
    for s in json.loads(sys.argv[1]):
        scenario.step(s)
    result = scenario.result()
    sys.stdout.write('RESULT ' + json.dumps(result) + '\n')
    sys.stdout.flush()


if __name__ == '__main__':
    main()
