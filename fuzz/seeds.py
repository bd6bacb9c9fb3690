#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under OUT/<target>/, taken from the test
fixtures, plus one long hostile input per target that reads lines: the cost check of the
fuzz targets only bites on inputs of that size.
Each seed starts with the byte that picks the generation: '0' CPython 3, '1' CPython 2.7.
Usage: fuzz/seeds.py OUT"""
import ast
import binascii
import hashlib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'testbed'))
import settings_tree  # noqa: E402

LINE_READERS = ['audit_reader', 'context_reader', 'pam_reader', 'oom_reader', 'digsig_reader',
                'safepolicy_reader', 'dpkg_reader', 'printing_reader']


def fixture_lines():
    with open(os.path.join(ROOT, 'testbed', 'audit.log'), 'rb') as f:
        audit = [line.rstrip(b'\n') for line in f if line.strip()]
    # every byte-string literal of the family tests: their lines, good and bad
    with open(os.path.join(ROOT, 'tests', 'python', 'own_families.py'), 'rb') as f:
        tree = ast.parse(f.read())
    family = sorted(set(n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, bytes)
                        and len(n.value) > 8))
    return audit, family


def data_cases(name, key):
    with open(os.path.join(ROOT, 'tests', 'data', name), 'rb') as f:
        return [c[key] for c in json.load(f)['cases'] if key in c]


# Large enough that a cost growing with the square of the ill-formed bytes takes seconds, small
# enough that a linear reader stays far below the slow-unit bound under the sanitizers.
HOSTILE_SIZE = 64 << 10


def hostile_line(size):
    head = b'type=USER_CMD msg=audit(1733990401.188:1206): pid=1 cmd='
    body = (b'\xff\xe2\x82(\xed\xa0\x80\xf0\x90\x80' * (size // 10 + 1))[:size - len(head)]
    return head + body


def main():
    out = sys.argv[1]
    audit, family = fixture_lines()
    corpora = {name: audit + family + [hostile_line(HOSTILE_SIZE)] for name in LINE_READERS}
    corpora['utf8'] = audit[:5] + family + [hostile_line(HOSTILE_SIZE)]
    corpora['json'] = [binascii.unhexlify(h) for h in data_cases('json_cases_py3.json', 'hex')] + \
        [json.dumps(e).encode() for e in settings_tree.AUDIT_EVENTS.values()]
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
