# -*- coding: utf-8 -*-
# Expected outcome of reading JSON settings files, as the interpreter's own reader gives it.
# Run once per interpreter from this directory:
#   LANG=C.UTF-8 /usr/bin/python3.11 make_json_cases.py     -> json_cases_py3.json
#   $(pyenv prefix 2.7.18)/bin/python make_json_cases.py    -> json_cases_py2.json
# Each case: the file's bytes (hex) and repr() of the value read, or of the exception raised.
import binascii
import io
import json
import os
import sys
import tempfile

DOCS = [
    b'', b'  \n ', b'abc', b'{1:2}', b'{"a" 1}', b'{"a":1 "b":2}', b'[1 2]', b'[1,]', b'{"a":1,}',
    b'{"a":"xyz', b'["a\tb"]', b'["\\q"]', b'["\\u12"]', b'["\\u12x4"]', b'{} {}', b'1 x', b'{\n"a":\n}',
    u'["\u00e9", x]'.encode('utf-8'), b'[', b'{', b'[1', b'[1,', b'{"a":1', b'{"a"', b'\xef\xbb\xbf{}', b'-', b'01',
    b'tru', b'["a\\', b'"abc', b'1.', b'1e', b'1.5e+3 ', b'{"\xc3\xa9": "\xe2\x82\xac"}\n',
    b'["\xff"]', b'\xff{}', b'{"a": "b\xc3"}', b'[1, 2]\n\n  x',
    b'{"b": 1, "a": [true, false, null, -0.5, 1e3, "x\\u00e9\\ud83d\\ude00"]}',
]


def outcome(data):
    fd, path = tempfile.mkstemp()
    os.write(fd, data)
    os.close(fd)
    try:
        with open(path) as f:
            v = json.load(f)
        return {'value': json.dumps(v, ensure_ascii=True, sort_keys=True)}
    except Exception as e:
        return {'error': repr(e)}
    finally:
        os.unlink(path)


def main():
    py3 = sys.version_info[0] >= 3
    cases = []
    for d in DOCS:
        case = {'hex': binascii.hexlify(d).decode('ascii')}
        case.update(outcome(d))
        cases.append(case)
    out = 'json_cases_py3.json' if py3 else 'json_cases_py2.json'
    text = json.dumps({'cases': cases}, indent=1, ensure_ascii=True, sort_keys=True)
    with io.open(out, 'w', encoding='ascii') as f:
        f.write(text if py3 else text.decode('ascii'))
        f.write(u'\n')


if __name__ == '__main__':
    main()
