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


# The network reader's DHCP netmask pattern as the catalogues were written against it, then
# as the reader writes it: look-aheads that leave out only splits of a digit run that cannot
# succeed. A table test checks that the two give the same groups on every line below.
DHCP_HEAD = r'.*\[(?P<timestamp>\d+).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+'
DHCP_HEAD_READER = r'.*\[(?P<timestamp>\d+)(?:(?!\d)|(?=\d\d\])).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+'


def rest_up_to(n):
    return r'(?:(?!\d)' + ''.join(r'|(?=\d{%d}(?!\d))' % (k + 1) for k in range(1, n + 1, 2)) + ')'


NETMASK_PAIR = [
    DHCP_HEAD + r'plen \w+ \((?P<netmask>\d+.\d+.\d+.\d+)\)',
    DHCP_HEAD_READER + r'plen \w+ \((?P<netmask>\d+' + rest_up_to(5) + r'.\d+' + rest_up_to(3) + r'.\d+' +
    rest_up_to(1) + r'.\d+)\)',
]


def netmask_lines():
    head = 'NetworkManager[612]: <info>  [1733990401.4602] dhcp4 (eth1):   plen 24 ('
    pieces = ['1', '22', '55555', '.', ')', 'x']
    bodies = ['']
    for _ in range(3):
        bodies += [b + p for b in bodies if len(b) < 20 for p in pieces]
    bodies = sorted(set(bodies))
    lines = [head + b + ')' for b in bodies]
    lines += [head + '255.255.255.0)', head + '255.255.255.0)x)', head + '1)2)3)4)', head + '\u0663.\u0663.1.1)',
              head + '1.2\n.3.4)', head + '255.' + '0' * 60 + 'x)', head + '255.' + '0' * 60 + ')',
              '[12345] dhcp4 (eth1): plen 24 (10.0.0.1)', '[1.1] dhcp4 (eth1): plen 24 (1.2.3.4)[2.2] dhcp4 (e): plen 8 (5.6.7.8)']
    return lines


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
    for p in NETMASK_PAIR:
        names = sorted(re.compile(p).groupindex.items(), key=lambda kv: kv[1])
        cases.append({'pattern': p, 'names': [n for n, _ in names],
                      'results': [{'line': l, 'groups': run(p, l)} for l in netmask_lines()]})
    out = 'regex_cases_py3.json' if py3 else 'regex_cases_py2.json'
    text = json.dumps({'cases': cases}, indent=1, ensure_ascii=True, sort_keys=True)
    with io.open(out, 'w', encoding='ascii') as f:
        f.write(text if py3 else text.decode('ascii') if isinstance(text, bytes) else text)
        f.write('\n')


if __name__ == '__main__':
    main()
