#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under OUT/<target>/, taken from the test
fixtures, plus long hostile inputs for each target that scans lines, reports or texts: the
cost check of the fuzz targets only bites on inputs of that size.
Each seed starts with the byte that picks the generation: '0' CPython 3, '1' CPython 2.7.
Usage: fuzz/seeds.py OUT"""
import ast
import binascii
import hashlib
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
import settings_tree  # noqa: E402
import events_log_seeds  # noqa: E402

LINE_READERS = ['audit_reader', 'context_reader', 'pam_reader', 'oom_reader', 'digsig_reader',
                'safepolicy_reader', 'dpkg_reader', 'printing_reader']


def fixture_lines():
    audit = []
    # with a program run's EXECVE records in several parts
    for name in ('audit.log', 'audit-enriched-longargs.log'):
        with open(os.path.join(ROOT, 'testbed', name), 'rb') as f:
            audit += [line.rstrip(b'\n') for line in f if line.strip()]
    # every byte-string literal of the family tests: their lines, good and bad
    with open(os.path.join(ROOT, 'tests', 'python', 'own_families.py'), 'rb') as f:
        tree = ast.parse(f.read())
    family = sorted(set(n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, bytes)
                        and len(n.value) > 8))
    return audit, family


def data_cases(name, key):
    with open(os.path.join(ROOT, 'tests', 'data', name), 'rb') as f:
        return [c[key] for c in json.load(f)['cases'] if key in c]


def spelled_bytes(path):
    """Every byte string a test file spells: its literals, and the sums and .replace() of
    literals and of names bound to them, as the family tests build their lines."""
    with open(path, 'rb') as f:
        tree = ast.parse(f.read())
    names = {}

    def value(node):
        if isinstance(node, ast.Constant):
            return node.value if isinstance(node.value, bytes) else None
        if isinstance(node, ast.Name):
            return names.get(node.id)
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in ('self', 'cls'):
            return names.get(node.attr)
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
            left, right = value(node.left), value(node.right)
            return left + right if left is not None and right is not None else None
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == 'replace'
                and len(node.args) == 2 and not node.keywords):
            base, old, new = value(node.func.value), value(node.args[0]), value(node.args[1])
            return base.replace(old, new) if None not in (base, old, new) else None
        return None

    for _ in range(2):  # names bound to names bound before them
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign) and len(node.targets) == 1:
                target = node.targets[0]
                name = target.id if isinstance(target, ast.Name) else target.attr if isinstance(target, ast.Attribute) else None
                v = value(node.value)
                if name and v is not None:
                    names[name] = v
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.expr):
            v = value(node)
            if v is not None and len(v) > 8:
                found.add(v)
    return sorted(found)


def family_lines():
    lines = set()
    for name in ('own_network_families.py', 'own_device_families.py'):
        lines.update(spelled_bytes(os.path.join(ROOT, 'tests', 'python', name)))
    import family_lines as samples
    lines.update(line.encode('utf-8') for line in samples.LINES.values())
    # The cloud daemon's tests build their lines from texts: a few of their shapes.
    head = b'Thu Dec 12 08:00:01 2024 [Z0][ReM][D]: Req:4211 UID:0 '
    for call, tail in ((b'one.vm.deploy', b'result SUCCESS, 42'), (b'one.vm.info', b'result SUCCESS'),
                       (b'one.vm.action', b'result FAILURE [one.vm.action] Error'),
                       (b'one.vm.deploy', b'result \xc3\x89rfolg'), (b'one.vm.deploy', b'result SUCCESS\nsecond line')):
        lines.add(head + call + b' ' + tail)
    lines.add(head.replace(b'UID:0', u'UID:\u0661'.encode('utf-8')) + b'one.vm.deploy result SUCCESS')
    return sorted(lines)


def repeated(head, unit, tail, size):
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


def family_hostile_lines(size):
    """Long lines of each family's own shape: many starts of what its patterns look for,
    runs that their repetitions backtrack over, many command items, all distinct."""
    nm = b'NetworkManager[612]: <info>  '
    ovs = b'ovs|00042|zorva|INFO|'
    head = b'Thu Dec 12 08:00:01 2024 [Z0][ReM][D]: Req:4211 UID:0 '
    items = b' '.join(b'k%d=v%d,x%d=' % (i, i, i) for i in range(size // 16))[:size]
    return {
        'network_reader': [
            repeated(nm, b'[1733990401.4602] dhcp4 (eth1): ', b'address 1.2.3', size),
            repeated(nm + b'[', b'1', b'.4602] dhcp4 (eth1):   gateway 10.0.0.1', size),
            repeated(nm, b'device (eth0): state change: a -> ', b'b', size),
            repeated(nm, b'state is now ', b'', size),
            repeated(nm + b'[1733990401.4602] dhcp4 (eth1):', b' ', b'nameserver \'x', size),
            # a netmask whose run of digits no ")" ends: every split of the run used to be tried
            nm + b'[1733990401.4602] dhcp4 (eth1):   plen 24 (255.' + b'0' * 1000 + b'x)',
            repeated(nm + b'[1733990401.4602] dhcp4 (eth1):   plen 24 (255.', b'0', b'x)', size),
        ],
        'switch_reader': [
            ovs + b'OVS configuration changed|CMD: ' + items,
            repeated(b'', b'|', b'', size),
            repeated(ovs, b'a|1|', b'INFO|x', size),
            repeated(ovs + b'Parse OVS FLOW configuration', b' file [', b'x]', size),
            repeated(ovs + b'OVS FLOW configuration changed', b'|CMD: ', b'action', size),
        ],
        'usb_reader': [
            repeated(b'', b'USB disconnec', b't', size),
            repeated(b'', b'USB Mass Storage device detecte', b'', size),
        ],
        'usb_preparser': [
            repeated(b'', b'usb 1-1: ', b'Product: X', size),
            repeated(b'usb 1-1', b'.1', b': Manufacturer: Y', size),
            repeated(b'usb 1-1: ', b'x SerialNumber: ', b'1', size),
            repeated(b'usb 1-1: New USB device found, idVendor=', b'0', b', idProduct=1', size),
        ],
        'cloud_reader': [
            repeated(head, b'one.', b' result SUCCESS', size),
            repeated(head, b' result x', b'', size),
            repeated(b'Thu Dec 12 08:00:01 2024 ', b': Req:1 UID:0 ', b'', size),
        ],
        'container_reader': [
            repeated(b'dockerd.audit', b'|a', b'|id=1', size),
            repeated(b'dockerd.audit|1|u|m|start|ok|id=1|', b'name=web|', b'', size),
            repeated(b'', b'dockerd.audit|', b'', size),
        ],
    }


def cpp_strings(path, marker):
    """The C++ string literals (plain and raw) of a test source that hold marker."""
    with open(path) as f:
        text = f.read()
    found = [m.group(1) for m in re.finditer(r'R"\((.*?)\)"', text, re.S)]
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', text):
        if marker not in m.group(1):
            continue
        try:
            found.append(m.group(1).encode('utf-8').decode('unicode_escape'))
        except UnicodeDecodeError:  # an escape Python spells otherwise
            continue
    return sorted(set(s.encode('utf-8', 'surrogateescape') for s in found if marker in s))


def quota_reports(size):
    reports = cpp_strings(os.path.join(ROOT, 'tests', 'core', 'sources_test.cpp'), '<Report')
    reports += [b for b in spelled_bytes(os.path.join(ROOT, 'tests', 'python', 'own_sources.py')) if b'<Report' in b]
    quota = b'<Quota user="u%d"><blockLimits used="%d" soft="0" hard="100"/><FileLimits used="1" soft="2" hard="3"/></Quota>'
    many = b''.join(quota % (i, i % 120) for i in range(size // len(quota % (0, 0))))
    reports.append(b'<?xml version="1.0"?>\n<Reports><Report type="user" dev="/dev/sda1">' + many + b'</Report></Reports>')
    # Nested reports each walk all below them: as deep as the parser lets them, many quotas inside.
    depth = 250
    reports.append(b'<Report type="user" dev="d">' * depth + many[:size // 4] + b'</Report>' * depth)
    reports.append(b'<Report><Quota>' + b'<a>' * 250 + b'</a>' * 250 + b'</Quota></Report>' * 1)
    reports.append(repeated(b'<Report type="group" dev="d"><Quota user="', b'x', b'"><blockLimits used="1" hard="1"/></Quota></Report>', size))
    return reports


def meminfo_reports(size):
    reports = cpp_strings(os.path.join(ROOT, 'tests', 'core', 'sources_test.cpp'), 'MemTotal')
    # the memory report the source tests bind over /proc/meminfo
    reports.append(b'MemTotal:       %12d kB\nMemFree:        %12d kB\nMemAvailable:   %12d kB\n' % (4096, 1024, 1024))
    reports.append(repeated(b'', b'Buffers:          123456 kB\n', b'MemTotal: 8 kB\nMemAvailable: 4 kB\n', size))
    reports.append(repeated(b'MemTotal: ', b'0', b'8 kB\nMemAvailable: 4 kB\n', size))
    reports.append(repeated(b'', b'MemTotal', b':', size))
    reports.append(repeated(b'MemTotal:', b' ', b'8 kB\nMemAvailable: 4 kB', size))
    return reports


def json_writer_documents(size):
    text = u''.join(chr(c) for c in (0x22, 0x5c, 0x08, 0x0c, 0x0a, 0x0d, 0x09, 0x01, 0x1f, 0x7f, 0xe9, 0x2028, 0xfeff,
                                       0x1f600))
    docs = [json.dumps([text, {text: 1.5e-7, 'k': -0.0, 'n': None, 'b': [True, False, 12345678901234567]}],
                       ensure_ascii=False).encode('utf-8'),
            json.dumps({'x': [1e16, 0.0001, 1e-5, 2.5, 1e308, 5e-324, -9223372036854775808, 18446744073709551615]}).encode(),
            b'"\\ud83d\\ude00 \\u00e9 \\u0000"']
    docs.append(json.dumps([text * (size // len(text) // 2)], ensure_ascii=False).encode('utf-8'))
    docs.append(b'[' * 900 + b']' * 900)
    docs.append(repeated(b'[', b'0.1, ', b'1]', size))
    docs.append(repeated(b'{', b'"k": {}, ', b'"z": 1}', size))
    return docs


# Large enough that a cost growing with the square of the ill-formed bytes takes seconds, small
# enough that a linear reader stays far below the slow-unit bound under the sanitizers.
HOSTILE_SIZE = 64 << 10
# The family readers try several patterns on each line and the JSON writer reads and writes
# each input five times, at about a microsecond a byte under the sanitizers: half the size
# keeps them well below the bound, and a square cost still takes seconds.
HEAVY_SIZE = 32 << 10


def hostile_line(size):
    head = b'type=USER_CMD msg=audit(1733990401.188:1206): pid=1 cmd='
    body = (b'\xff\xe2\x82(\xed\xa0\x80\xf0\x90\x80' * (size // 10 + 1))[:size - len(head)]
    return head + body


def history_file_seeds():
    """Login history files: the texts the login history tests put in place, and three hostile
    ones of HOSTILE_SIZE: many labels, deep nesting, a long run of escapes."""
    texts = set()
    for name in ('test_prevlogin_destination.py', 'prevlogin_child.py'):
        with open(os.path.join(ROOT, 'tests', 'python', name), 'rb') as f:
            tree = ast.parse(f.read())
        texts.update(n.value.encode('utf-8') for n in ast.walk(tree)
                     if isinstance(n, ast.Constant) and isinstance(n.value, str) and n.value.startswith('{'))
    with open(os.path.join(ROOT, 'tests', 'core', 'login_history_test.cpp'), 'rb') as f:
        texts.update(re.findall(rb'R"\((\{.*?)\)"', f.read()))
    record = {'successed-entries': '12', 'failed-entries': '3', 'since-time': '01.01.1970 03:00:00',
              'since-timestamp': '1733990401', 'last-session-duration': '3600'}
    labels, i = {}, 0
    while len(json.dumps(labels)) < HOSTILE_SIZE:
        labels['s0:c%d:0x%x:0x0' % (i, i)] = record
        i += 1
    depth = HOSTILE_SIZE // 2 - 16
    texts.add(json.dumps({'alice': labels}).encode())
    texts.add(b'{"alice": ' + b'[' * depth + b']' * depth + b'}')
    texts.add(json.dumps({'alice': {'no-mandatory-label': {'k': u'\u00e9\ud83d\ude00' * (HOSTILE_SIZE // 18)}}}).encode())
    # The target loads the file "prevlogin-alice": each text also as alice's own.
    texts.update([re.sub(rb'^\{"[^"]*"', b'{"alice"', t) for t in texts])
    return sorted(texts)


def syslog_ng_config_seeds():
    """The example configuration, and the language's turns: blocks, includes, defines."""
    with open(os.path.join(ROOT, 'examples', 'syslog-ng.conf'), 'rb') as f:
        example = f.read()
    return [example,
            b'@define t "log_control"\nblock destination b(t("x") ...) { python(class("c") options("a" `t`) '
            b'`__VARARGS__`) };\ndestination d { b(t("`t`") persist-name("p")); };\n',
            b'block root r() { r() r() }\nr()\n',
            b'@include "in.conf"\n@include "x/*.conf"\ndestination "\\x1b[1m" { python(class("`HOME`")); };\n',
            b'python {\nx = "}"\n};\n# a `b` c\nsource s { python(options("x" => "y")); };\n']


def main():
    out = sys.argv[1]
    audit, family = fixture_lines()
    corpora = {name: audit + family + [hostile_line(HOSTILE_SIZE)] for name in LINE_READERS}
    lines = family_lines()
    for name, hostile in family_hostile_lines(HEAVY_SIZE).items():
        # These readers print an undecodable line once for each kind or attempt, its bytes
        # escaped one by one: a quarter of the size for that line (the utf8 target decodes
        # the full size).
        corpora[name] = lines + family + [hostile_line(HEAVY_SIZE // 4)] + hostile
    corpora['quota_report'] = quota_reports(HOSTILE_SIZE)
    corpora['meminfo'] = meminfo_reports(HOSTILE_SIZE)
    corpora['utf8'] = audit[:5] + family + [hostile_line(HOSTILE_SIZE)]
    corpora['json'] = [binascii.unhexlify(h) for h in data_cases('json_cases_py3.json', 'hex')] + \
        [json.dumps(e).encode() for e in settings_tree.AUDIT_EVENTS.values()]
    corpora['json_writer'] = corpora['json'] + json_writer_documents(HEAVY_SIZE)
    corpora['settings_file'] = [json.dumps(e).encode() for e in settings_tree.AUDIT_EVENTS.values()]
    patterns = data_cases('regex_cases_py3.json', 'pattern')
    corpora['regex_pattern'] = [p.encode('utf-8') for p in patterns]
    subjects = set()
    for case in json.load(open(os.path.join(ROOT, 'tests', 'data', 'regex_cases_py3.json')))['cases']:
        for r in case.get('results', []):
            subjects.add(r['line'].encode('utf-8'))
    corpora['regex_subject'] = sorted(subjects) + audit + [hostile_line(HOSTILE_SIZE)]
    fields = []
    for line in audit:
        pairs = [b'MESSAGE\t' + line]
        for token in line.split(b' '):
            if b'=' in token:
                k, v = token.split(b'=', 1)
                pairs.append(b'.auditd.' + k + b'\t' + v.strip(b'"\''))
        fields.append(b'\n'.join(pairs))
    corpora['audit_classification'] = fields + [b'MESSAGE\t' + hostile_line(HOSTILE_SIZE) + b'\n.auditd.type\tUSER_CMD']
    corpora['events_log_scan'] = events_log_seeds.scan_seeds(HOSTILE_SIZE)
    corpora['history_file'] = history_file_seeds()
    corpora['syslog_ng_config'] = syslog_ng_config_seeds()
    for name, seeds in corpora.items():
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        for seed in seeds:
            for generation in (b'0', b'1'):
                data = generation + seed
                with open(os.path.join(d, hashlib.sha1(data).hexdigest()), 'wb') as f:
                    f.write(data)


if __name__ == '__main__':
    main()
