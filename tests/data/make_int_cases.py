# -*- coding: utf-8 -*-
# Which characters the interpreter's int() takes for a blank and for a decimal digit, over
# every code point, in the forms our code reads: str and bytes under 3, str (bytes) and
# unicode under 2.7. Run once per interpreter from this directory:
#   /usr/bin/python3.11 make_int_cases.py                 -> int_cases_py3.json
#   $(pyenv prefix 2.7.18)/bin/python make_int_cases.py   -> int_cases_py2.json
# Each form lists code point ranges [first, last]: "lead" blanks taken before the number,
# "trail" after it, "after_sign" between the sign and the digits (digits and the plus sign
# left out of the three), and "digits" as [first, last, value of first], a run counting up
# by one.
import io
import json
import sys

PY3 = sys.version_info[0] >= 3
if PY3:
    unichr = chr

SURROGATES = range(0xd800, 0xe000)


def accepts(text, want):
    try:
        return int(text) == want
    except (ValueError, UnicodeError):
        return False


def ranges(points):
    out = []
    for c in points:
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def digit_ranges(values):
    out = []
    for c, v in values:
        if out and out[-1][1] == c - 1 and out[-1][2] + (c - out[-1][0]) == v:
            out[-1][1] = c
        else:
            out.append([c, c, v])
    return out


def measure(points, char, seven, plus, minus):
    lead, trail, after_sign, digits = [], [], [], []
    for c in points:
        ch = char(c)
        try:
            digits.append((c, int(ch)))
            continue
        except (ValueError, UnicodeError):
            pass
        if ch == plus:
            continue
        if accepts(ch + seven, 7):
            lead.append(c)
        if accepts(seven + ch, 7):
            trail.append(c)
        if accepts(minus + ch + seven, -7):
            after_sign.append(c)
    return {'lead': ranges(lead), 'trail': ranges(trail), 'after_sign': ranges(after_sign),
            'digits': digit_ranges(digits)}


def main():
    every = [c for c in range(0x110000) if c not in SURROGATES]
    if PY3:
        forms = {'str': measure(every, chr, '7', '+', '-'),
                 'bytes': measure(range(256), lambda c: bytes([c]), b'7', b'+', b'-')}
        out = 'int_cases_py3.json'
    else:
        forms = {'str': measure(range(256), chr, '7', '+', '-'),
                 'unicode': measure(every, unichr, u'7', u'+', u'-')}
        out = 'int_cases_py2.json'
    text = json.dumps({'version': sys.version.split()[0], 'forms': forms}, sort_keys=True)
    with io.open(out, 'w', encoding='ascii') as f:
        f.write(text if PY3 else text.decode('ascii'))
        f.write(u'\n')


if __name__ == '__main__':
    main()
