"""The demo behind scripts/demo (run that instead)."""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
os.environ.setdefault('ZORVA_BUILD', os.path.join(ROOT, 'build'))

import harness  # noqa: E402
import settings_tree  # noqa: E402

CONFIG = '''
source s_in { stdin(flags(no-parse)); };
parser p_audit { linux-audit-parser(prefix(".auditd.")); };
parser p_kv { kv-parser(prefix(".auditd.msg.") template("${.auditd.msg}")); };
parser p_zorva { python(class("syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser")
                        options("message_type" "audit" "message_group_key" ".auditd.type")); };
destination d_events { file("{dir}/events.jsonl"
    template("$(format-json --key MSG.zorva-audit.* --pair PRI=${PRI} --pair LINE=${MESSAGE})\\n")); };
log { source(s_in); parser(p_audit); parser(p_kv); parser(p_zorva); destination(d_events); };
'''


def main():
    lines = settings_tree.sample_lines()
    tree = settings_tree.make_audit_tree()
    print('%d audit lines in, events of %s:' % (len(lines), ', '.join(sorted(settings_tree.AUDIT_EVENTS))))
    with harness.SettingsMount(tree) as mount:
        d = harness.Daemon(CONFIG, wrap=mount.wrap())
        rc = d.run_with_input(lines)
    if rc != 0:
        print(d.output())
        raise SystemExit('syslog-ng exited with %d' % rc)
    for line in d.lines('events.jsonl'):
        event = json.loads(line)
        pairs = event.get('MSG', {}).get('zorva-audit', {})
        print('\n%s\n  priority %s' % (event['LINE'], event['PRI']))
        for key in sorted(pairs):
            print('  MSG.zorva-audit.%s = %s' % (key, pairs[key]))
    d.cleanup()


if __name__ == '__main__':
    main()
