"""The demo behind scripts/demo (run that instead).

Runs the example configuration (examples/syslog-ng.conf, its file sources replaced by one stdin
that every family reads) in a real syslog-ng with the example settings tree and user settings
file at their fixed paths, on the sample audit lines and one line of each system and security
log family. The audit records come in both of auditd's formats: raw, and enriched as Debian's
auditd writes them by default. It prints the configuration it ran, then each input line with
the event it became or the reason it gave none; the reasons come from the parsers themselves,
asked again line by line outside the daemon."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build-demo'))

import example_config  # noqa: E402
import harness  # noqa: E402
import settings_tree  # noqa: E402
from family_lines import LINES as FAMILY_LINES  # noqa: E402
from harness import flatten  # noqa: E402

TREE = os.path.join(ROOT, 'examples', 'event-settings')
USER_FILE = os.path.join(ROOT, 'examples', 'zorva-syslog.conf')
USER_FILE_PATH = '/etc/zorva-syslog.conf'


# The sample audit lines' login: acct="alice" with auid=1000.
SAMPLE_USER = 'alice'
SAMPLE_ID = '1000'


def account_files(layer):
    """The host's /etc/passwd and /etc/group with id 1000 given to the sample's user, so that
    the events name her whatever account the host has under that id."""
    for name, entry in (('passwd', '%s:x:%s:%s::/home/%s:/usr/sbin/nologin' % (SAMPLE_USER, SAMPLE_ID, SAMPLE_ID, SAMPLE_USER)),
                        ('group', '%s:x:%s:' % (SAMPLE_USER, SAMPLE_ID))):
        with open(os.path.join('/etc', name)) as f:
            kept = [l for l in f.read().splitlines()
                    if l.split(':')[0] != SAMPLE_USER and (l.split(':') + ['', '', ''])[2] != SAMPLE_ID]
        with open(os.path.join(layer, name), 'w') as f:
            f.write('\n'.join(kept + [entry]) + '\n')


def etc_wrap(layer):
    """The example user settings file at its fixed path and the sample's account, for the
    demo's processes only: /etc becomes an overlay whose changes go to the folder `layer`, so
    the host's /etc stays as it is."""
    for name in ('upper', 'work'):
        os.mkdir(os.path.join(layer, name))
    account_files(layer)
    script = ('mount -t overlay zorva-etc -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc '
              '&& cp "$0" "$2" && cp "$1/passwd" /etc/passwd && cp "$1/group" /etc/group && shift 2 && exec "$@"')
    return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, USER_FILE, layer, USER_FILE_PATH]


LOG_PATH = re.compile(r'log \{ source\(s_input\); filter\(f_(\w+)\);(.*?)parser\(p_\1\); destination\(d_events\);')
PARSER = re.compile(r'parser p_(\w+) \{ python\(.*?options\(((?:\s*"[^"]*")*)\)\); \};', re.S)


def demo_config():
    """The example with the line added to each event, and for each log path a copy of what
    reaches its parser (the pairs of syslog-ng's own parsers, renamed without the leading
    dot so that format-json keeps them)."""
    config = example_config.load(enabled=example_config.FAMILIES)
    config = config.replace('--pair PRIORITY=', '--pair LINE=${MESSAGE} --pair PRIORITY=')
    seen = ['\n# Added by the demo: what reaches each parser.',
            'destination d_seen { file("{dir}/seen.jsonl" template("$(format-json --pair LINE=${MESSAGE} '
            '--pair FAMILY=${FAMILY} --key .auditd.* --rekey .auditd.* --replace-prefix .auditd.=auditd.)\\n")); };']
    for family, parsers in LOG_PATH.findall(config):
        seen.append('log { source(s_input); filter(f_%s);%s rewrite { set("%s" value("FAMILY")); }; '
                    'destination(d_seen); };' % (family, parsers, family))
    return config + '\n'.join(seen) + '\n'


def as_read(line):
    """The line as the parsers get it: the example cuts an enriched audit record at its 0x1d."""
    return settings_tree.raw_form(line)


def shown(line):
    """The line printed with its 0x1d visible."""
    return line.replace('\x1d', '<0x1d>')


def parser_options(config):
    options = {}
    for family, words in PARSER.findall(config):
        values = re.findall(r'"([^"]*)"', words)
        options[family] = dict(zip(values[::2], values[1::2]))
    return options


# ---- the reasons, asked of the parsers in a child process ----------------------------------

EXPLAIN = r'''
import json, sys
from syslogng import LogMessage
from syslog_ng_mod_zorva.parsers.mod_zorva_parser import ModZorvaParser
from explain import explain

work = json.load(sys.stdin)
parsers = {}
out = []
for item in work:
    options = item['options']
    key = (options['message_type'], options['message_group_key'])
    if key not in parsers:
        parsers[key] = ModZorvaParser.get_parser(options)
    parser = parsers[key]
    msg = LogMessage(item['line'])
    for name, value in item['pairs'].items():
        msg[name] = value
    if parser.parse(msg):
        out.append('an event after all')
    else:
        out.append(explain(parser, msg, options, %r))
sys.stdout.write('\n@@' + json.dumps(out) + '\n')
''' % USER_FILE_PATH


def explain(items, wrap):
    """One reason per item (line, family options, pairs syslog-ng's own parsers gave it)."""
    if not items:
        return []
    build = os.environ['ZORVA_BUILD']
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build, 'python3'), os.path.join(ROOT, 'testbed'),
                                                       os.path.join(ROOT, 'testbed', 'double')]))
    proc = subprocess.run(wrap + [sys.executable, '-c', EXPLAIN], input=json.dumps(items).encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if proc.returncode != 0:
        raise SystemExit('explaining failed: %s' % proc.stderr.decode('utf-8', 'replace'))
    # the drivers' own diagnostics go to standard output too; the answer is the marked line
    text = proc.stdout.decode('utf-8', 'replace')
    answer = [l for l in text.splitlines() if l.startswith('@@')]
    if not answer:
        raise SystemExit('explaining failed: %s' % text)
    return json.loads(answer[-1][2:])


def main():
    config = demo_config()
    lines = (settings_tree.sample_lines(with_account_changes=False) +
             settings_tree.enriched_sample_lines(with_account_changes=False) +
             [FAMILY_LINES[t] for t in sorted(FAMILY_LINES)])
    print('# The configuration this demo ran (examples/syslog-ng.conf made runnable):\n')
    print(harness.HEADER + config.replace('{dir}', '<run folder>'))
    print('# Settings tree: %s (bound over %s)' % (os.path.relpath(TREE, ROOT), settings_tree.SETTINGS_DIR))
    print('# User settings file: %s (copied to %s; the events it disables are left out of the catalogue):\n'
          % (os.path.relpath(USER_FILE, ROOT), USER_FILE_PATH))
    with open(USER_FILE) as f:
        print(f.read())
    print('# Accounts: id %s is %s, the sample lines\' login (in a private copy of /etc/passwd and /etc/group)\n'
          % (SAMPLE_ID, SAMPLE_USER))

    layer = tempfile.mkdtemp(prefix='zorva-etc-')
    etc = etc_wrap(layer)
    with settings_tree.SettingsMount(TREE) as mount:
        # /etc's overlay over the settings mount: the demo's user settings file, not the hidden one
        d = harness.Daemon(config, wrap=mount.wrap() + etc)
        rc = d.run_with_input(lines)
        if rc != 0:
            print(d.output())
            raise SystemExit('syslog-ng exited with %d' % rc)
        events = {}
        for line in d.lines('events.jsonl'):
            record = json.loads(line)
            events.setdefault(record['LINE'], []).append(record)
        seen = {}
        for line in d.lines('seen.jsonl'):
            record = json.loads(line)
            pairs = dict(('.' + k, v) for k, v in flatten(record.get('auditd', {}), 'auditd.').items())
            seen.setdefault(record['LINE'], []).append((record['FAMILY'], pairs))
        options = parser_options(config)
        pending = [(as_read(l), family, pairs) for l in lines if as_read(l) not in events
                   for family, pairs in seen.get(as_read(l), [])]
        answers = explain([{'line': l, 'options': options[family], 'pairs': pairs} for l, family, pairs in pending],
                          etc + mount.wrap())
        reasons = {}
        for (l, family, _), answer in zip(pending, answers):
            reasons.setdefault(l, []).append('%s parser: %s' % (family, answer))
    d.cleanup()
    shutil.rmtree(layer, ignore_errors=True)

    print('# %d lines in, %d events out\n' % (len(lines), sum(len(v) for v in events.values())))
    for line in lines:
        print(shown(line))
        line = as_read(line)
        for record in events.get(line, []):
            for message_type, pairs in sorted(record['MSG'].items()):
                print('  -> %s event %s, priority %s.%s' % (message_type, pairs.get('message_id'),
                                                           record['FACILITY'], record['PRIORITY']))
                for key in sorted(pairs):
                    if key != 'message_id':
                        print('       %s = %s' % (key, pairs[key]))
        if line not in events:
            for reason in reasons.get(line) or ['no log path takes this line']:
                print('  -- no event: %s' % reason)
        print('')


if __name__ == '__main__':
    main()
