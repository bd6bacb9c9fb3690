#!/usr/bin/env python3
"""Memory that syslog-ng keeps at every reload: ten of our parsers against ten trivial
pure-Python parsers of syslog-ng's own binding, measured in the same run.

Two daemons run side by side: (t) ten pure-Python no-op parsers, (z) ten of our parsers with
the example's message types and group keys on the example's event settings. Each parser has
its own log path behind syslog-ng's audit and key-value parsers, on a file source that gets a
few sample audit lines before every reload. The daemons are reloaded in turn
(`syslog-ng-ctl reload` returns when the reload is done, as a SIGHUP's would be); after some
reloads to settle, the resident memory (VmRSS) is read before and after the measured ones.
syslog-ng 3.38 itself keeps every parser object it made (see the documentation), so (t) is the floor.
Usage: bench/reload_memory.py [reloads] [settling reloads]   (after scripts/build)"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import harness  # noqa: E402
import settings_tree  # noqa: E402

EVENT_SETTINGS = os.path.join(ROOT, 'examples', 'event-settings')
# The example configuration's parsers: message type and group key.
OURS = [('audit', '.auditd.type'), ('context', '.auditd.type'), ('digsig', 'digsig.type'), ('dpkg', 'dpkg.status'),
        ('network', 'network.type'), ('oom', 'oom.type'), ('ovs', 'ovs.type'), ('pam', 'pam.type'),
        ('printing', 'printing.type'), ('safepolicy', 'safepolicy.type')]
SOURCE = '''source s_in { file("{dir}/in.log" follow-freq(1) flags(no-parse)); };
parser p_audit { linux-audit-parser(prefix(".auditd.")); };
parser p_kv { kv-parser(prefix(".auditd.msg.") template("${.auditd.msg}")); };
'''


def config(parsers):
    body = SOURCE
    for i, parser in enumerate(parsers):
        body += 'parser p%d { %s; };\nlog { source(s_in); parser(p_audit); parser(p_kv); parser(p%d); };\n' % (
            i, parser, i)
    return body


TRIVIAL = config(['python(class("noop_parser.NoopParser"))'] * len(OURS))
ZORVA = config(['python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser") '
                'options("message_type" "%s" "message_group_key" "%s"))' % row for row in OURS])


def resident_kib(daemon):
    with open(daemon.path('pid')) as f:
        pid = f.read().strip()
    with open('/proc/%s/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise SystemExit('no VmRSS for syslog-ng %s' % pid)


def reload(daemon, lines):
    with open(daemon.path('in.log'), 'a') as f:
        f.write(''.join(line + '\n' for line in lines))
    answer = daemon.ctl('reload')
    if answer.returncode != 0:
        raise SystemExit('reload failed: %s %s\n%s' % (answer.stdout, answer.stderr, daemon.output()[-2000:]))


def main():
    args = [int(a) for a in sys.argv[1:]]
    reloads = args[0] if args else 150
    settling = args[1] if len(args) > 1 else 20
    lines = settings_tree.sample_lines(False)[:5]
    with harness.SettingsMount(EVENT_SETTINGS) as mount:
        daemons = {}
        try:
            for name, body in (('t', TRIVIAL), ('z', ZORVA)):
                d = harness.Daemon(body, wrap=mount.wrap(), env={'PYTHONPATH': ':'.join([harness.PYTHON3_TREE, HERE])})
                daemons[name] = d
                open(d.path('in.log'), 'w').close()
                d.start(stdin=subprocess.DEVNULL)
            for d in daemons.values():
                if not d.wait_for(lambda: d.ctl('stats').returncode == 0, 60):
                    raise SystemExit('syslog-ng did not start:\n' + d.output()[-2000:])
            for _ in range(settling):
                for d in daemons.values():
                    reload(d, lines)
            before = dict((name, resident_kib(d)) for name, d in daemons.items())
            for _ in range(reloads):
                for d in daemons.values():
                    reload(d, lines)
            after = dict((name, resident_kib(d)) for name, d in daemons.items())
        finally:
            for d in daemons.values():
                d.stop()
                d.cleanup()
    kept = dict((name, (after[name] - before[name]) / float(reloads)) for name in daemons)
    labels = {'t': '10 trivial python() parsers', 'z': '10 of our parsers'}
    for name in ('t', 'z'):
        print('(%s) %-28s VmRSS %6d -> %6d KiB over %d reloads: %.1f KiB kept per reload' % (
            name, labels[name], before[name], after[name], reloads, kept[name]))
    print('(z)/(t) = %.2f' % (kept['z'] / kept['t'] if kept['t'] > 0 else float('inf')))


if __name__ == '__main__':
    main()
