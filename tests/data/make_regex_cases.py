# -*- coding: utf-8 -*-
# Expected results of Python's re for the regex engine's table test.
# Run once per interpreter from this directory:
#   /usr/bin/python3.11 make_regex_cases.py      -> regex_cases_py3.json
#   $(pyenv prefix 2.7.18)/bin/python make_regex_cases.py   -> regex_cases_py2.json
# Patterns and lines are texts (unicode under 2.7), as the JSON settings files give them.
from __future__ import unicode_literals
import io
import json
import re
import sys

PATTERNS = [
    r'(?P<key>\w+)=(?P<value>\S*)',
    r'type=(?P<type>[A-Z_]+) msg=audit\((?P<time>[0-9.]+):(?P<serial>\d+)\):',
    r'(?P<a>\s+)(?P<b>\S+)',
    r'[\s]+',
    r'[^\s]+',
    r'[\S]+',
    r'[^\S]+',
    r'[\Sx]+',
    r'[^\Sx]+',
    r'[a\s]+',
    r'\d+',
    r'\w+',
    r'\W+',
    r'\D+',
    r'.+',
    r'.*$',
    r'a$',
    r'a\Z',
    r'\Aab',
    r'x{,2}',
    r'x{2,}',
    r'x{1,2}?',
    r'x{}',
    r'x{,}',
    r'a{2}b',
    r'a\vb',
    r'[\v]',
    r'\x41\u00e9',
    r'[[:alpha:]]+',
    r'[]a]+',
    r'[^]a]+',
    r'(?<=a)b',
    r'a(?<=a)b',
    r'.(?<!b)c',
    r'(?:..)?(?<=ab|cd)c',
    r'a(?=b)',
    r'a(?!b)',
    r'\x41*\0',
    r'(?i:a)B',
    r'[\d\s]+',
    r'[^\d\s]+',
    r'(?P<w>ab)(?P=w)',
    r'(a)|(b)',
    r'(?P<opt>x)?y',
    r'(a+?)(a*)',
    r'(?i)abc',
    r'(?s).+',
    r'(?m)a$',
    r'(?x) a b # comment',
    r'(?:ab)+c',
    r'\bfoo\b',
    r'\Bo+',
    r'(?#comment)ab',
    r'(x)?(?(1)a|b)',
    r'[\w.-]+@[\w.-]+',
    r'\$\.\*\+\?',
    r'\é',
    r'é+',
    r'[é-ü]+',
    r'(?P<user>[^ ]+) : TTY=(?P<tty>\S+) ; PWD=(?P<pwd>.+?) ; USER=(?P<runas>\S+) ; COMMAND=(?P<cmd>.*)',
    r'Out of memory: Killed process (?P<pid>\d+) \((?P<comm>[^)]*)\)',
    r'\e',
    r'\h+',
    r'\R',
    r'\K',
    r'\Qa.b\E',
    r'\p{L}',
    r'\x{41}',
    r'\x4',
    r'(?<=a|bc)x',
    r'(?<n>x)',
    r'(?|a)',
    r'(?R)',
    r'(*ACCEPT)a',
    r'(a',
    r'(a(b',
    r'x(?:a|(b)',
    r'a)',
    r'*a',
    r'[a',
    r'a**',
    r'a++',
    r'(?P<a>x)(?P<a>y)',
    r'(?P>a)',
    r'a(?i)b',
    r'[\e]',
    r'\g<1>',
    r'\N',
]

# Compile errors whose message the engine reproduces word for word.
EXACT_ERRORS = set([
    r'\e', r'\h+', r'\R', r'\K', r'\Qa.b\E', r'\p{L}', r'\x{41}', r'\x4', r'(?<=a|bc)x', r'(?<n>x)',
    r'(?|a)', r'(?R)', r'(*ACCEPT)a', r'a++', r'(?P>a)', r'a(?i)b', r'[\e]', r'\g<1>', r'\N',
    r'[a', r'(a', r'(a(b', r'x(?:a|(b)',
])

LINES = [
    '', 'a', 'ab', 'abab', 'abc', 'ABC', 'aab', 'aaab', 'b', 'bc', 'ac', 'ba', 'x', 'xx', 'xxx', 'xy', 'y',
    'x{}', 'x{,2}', 'a\nb', 'a\n', 'a\n\n', 'ab\n', ' a b', 'a\x0bb', '\x0b',
    'key=value rest', 'k_1=\u00e9t\u00e9 x', 'foo bar', 'foo_bar', 'oo', 'xfoo',
    '\x1c\x1d\x1e\x1fz', '\u180ez', '\u00a0\u2003\u3000z', '\t\r\f z', '\x85z',
    '123 456', '\u0663\u0664', '\u00e9\u00df\u4e2d\U0001F600', '\u00e9\u00e8\u00fc', 'A\u00e9',
    'abc@example.org', '$.*+?', ']]aa', 'caa', 'bc', 'cc',
    'type=USER_LOGIN msg=audit(1700000000.123:456): pid=1',
    'alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/bin/ls -l',
    'Out of memory: Killed process 1234 (stress) total-vm:1kB',
    'e', 'h', '\x1b', 'u00e9', 'x41', 'x4', 'Ae', 'p{L}', 'Qa.bE', 'g<1>', 'N', 'K', 'R',
]


# Patterns of the readers as the catalogues were written against them, each with the form the
# reader uses: look-aheads that leave out only splits of a digit run that cannot succeed. A
# table test checks that each pair gives the same groups on every line of its own.
DHCP_HEAD = r'.*\[(?P<timestamp>\d+).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+'
DHCP_HEAD_READER = r'.*\[(?P<timestamp>\d+)(?:(?!\d)|(?=\d\d\])).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+'


def rest_up_to(n):
    return r'(?:(?!\d)' + ''.join(r'|(?=\d{%d}(?!\d))' % (k + 1) for k in range(1, n + 1, 2)) + ')'


def bodies(pieces, count):
    found = ['']
    for _ in range(count):
        found += [b + p for b in found if len(b) < 20 for p in pieces]
    return sorted(set(found))


def netmask_lines():
    head = 'NetworkManager[612]: <info>  [1733990401.4602] dhcp4 (eth1):   plen 24 ('
    lines = [head + b + ')' for b in bodies(['1', '22', '55555', '.', ')', 'x'], 3)]
    lines += [head + '255.255.255.0)', head + '255.255.255.0)x)', head + '1)2)3)4)', head + '\u0663.\u0663.1.1)',
              head + '1.2\n.3.4)', head + '255.' + '0' * 60 + 'x)', head + '255.' + '0' * 60 + ')',
              '[12345] dhcp4 (eth1): plen 24 (10.0.0.1)', '[1.1] dhcp4 (eth1): plen 24 (1.2.3.4)[2.2] dhcp4 (e): plen 8 (5.6.7.8)']
    return lines


def stamp_lines():
    # from " msg=audit(", which the tail pattern must begin with
    lines = [' msg=audit(' + b + ':1): pid=1' for b in bodies(['1', '22', '55555', '.', ':', 'x'], 3)]
    lines += [' msg=audit(1733990401.188:1206): pid=1', ' msg=audit(12345:6): x', ' msg=audit(' + '1' * 60 + 'x): x',
              'type=X msg=audit(1.2:3): a msg=audit(4.5:6): b', ' msg=audit(1.2:3):x',
              ' msg=audit(\u0663.1:1): x', ' msg=audit(1.2\n:3): x', ' msg=audit(' + '1' * 60 + ':1): x']
    return lines


STAMP = r' msg=audit\((?P<timestamp>\d+).\d+:\d+\): '
STAMP_READER = r' msg=audit\((?P<timestamp>\d+)(?:(?!\d)|(?=\d\d:)).\d+:\d+\): '
READER_PAIRS = [
    (DHCP_HEAD + r'plen \w+ \((?P<netmask>\d+.\d+.\d+.\d+)\)',
     DHCP_HEAD_READER + r'plen \w+ \((?P<netmask>\d+' + rest_up_to(5) + r'.\d+' + rest_up_to(3) + r'.\d+' +
     rest_up_to(1) + r'.\d+)\)', netmask_lines),
    ('.*' + STAMP + '.*', '.*' + STAMP_READER + '.*', stamp_lines),
    (STAMP, STAMP_READER, stamp_lines),
]


def run(pattern, line):
    m = re.match(pattern, line)
    if m is None:
        return None
    return [m.group(0)] + list(m.groups())


def main():
    py3 = sys.version_info[0] >= 3
    cases = []
    for p in PATTERNS:
        case = {'pattern': p}
        try:
            rx = re.compile(p)
        except re.error as e:
            case['error'] = str(e)
            case['exact'] = p in EXACT_ERRORS
            cases.append(case)
            continue
        names = sorted(rx.groupindex.items(), key=lambda kv: kv[1])
        case['names'] = [n for n, _ in names]
        case['results'] = [{'line': l, 'groups': run(p, l)} for l in LINES]
        cases.append(case)
    for original, reader, lines in READER_PAIRS:
        names = sorted(re.compile(original).groupindex.items(), key=lambda kv: kv[1])
        cases.append({'pattern': original, 'names': [n for n, _ in names],
                      'results': [{'line': l, 'groups': run(original, l)} for l in lines()]})
        # the reader's form: the interpreter must give it the same results
        cases.append({'pattern': reader, 'names': [n for n, _ in names], 'same_as': original,
                      'results': [{'line': l, 'groups': run(reader, l)} for l in lines()]})
    out = 'regex_cases_py3.json' if py3 else 'regex_cases_py2.json'
    text = json.dumps({'cases': cases}, indent=1, ensure_ascii=True, sort_keys=True)
    with io.open(out, 'w', encoding='ascii') as f:
        f.write(text if py3 else text.decode('ascii') if isinstance(text, bytes) else text)
        f.write('\n')


if __name__ == '__main__':
    main()
