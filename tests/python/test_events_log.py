# -*- coding: utf-8 -*-
"""The log-control destination on a real append-only ext4 file, as root in a private mount
namespace (events_log_mount.py), driven through the destination entry."""
import binascii
import collections
import json
import os
import subprocess
import sys
import tempfile
import unittest

from events_log_mount import LOG, EventsLogMount
from zorva_test_support import NOT_CONNECTED, PY2

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'events_log_child.py')
SEND_LABEL = "'ModZorvaLogControlDestination.send()'"
text = unicode if PY2 else str  # noqa: F821


def hexed(value):
    if isinstance(value, text):
        value = value.encode('utf-8')
    return binascii.hexlify(value).decode('ascii')


def send(*pairs):
    return {'send': [[hexed(k), hexed(v)] for k, v in pairs]}


def foreign(line):
    return {'foreign': hexed(line)}


FIXED = [('PRIORITY', 'notice'), ('HOST', 'host-1'), ('FACILITY', 'auth'), ('ISODATE', '2024-12-12T10:00:00+03:00')]


def event(message_id, *more):
    return send(*(FIXED + [('MSG.zorva-audit.message_id', message_id)] + list(more)))


def expected_line(*pairs):
    """json.dumps(..., ensure_ascii=False) of the nested pairs, UTF-8, plus a line feed."""
    top = collections.OrderedDict()
    for name, value in pairs:
        parts = text(name).split(u'.')
        node = top
        for part in parts[:-1]:
            node = node.setdefault(part, collections.OrderedDict())
        node[parts[-1]] = text(value)
    line = json.dumps(top, ensure_ascii=False)
    if not isinstance(line, bytes):
        line = line.encode('utf-8')
    return line + b'\n'


def run_child(steps, options=None, **mount_args):
    with EventsLogMount(**mount_args) as mount:
        work = tempfile.mkdtemp(prefix='zorva-events-steps-', dir=mount.dir)
        steps_path, results_path = os.path.join(work, 'steps.json'), os.path.join(work, 'results.json')
        with open(steps_path, 'w') as f:
            json.dump({'options': dict({'destination_type': 'log_control'}, **(options or {})), 'steps': steps,
                       'calls': mount.calls_path}, f)
        proc = subprocess.Popen(mount.wrap() + [sys.executable, CHILD, steps_path, results_path],
                                env=mount.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        if proc.returncode != 0:
            raise AssertionError('child failed: %s' % out.decode('utf-8', 'replace'))
        with open(results_path) as f:
            results = json.load(f)
        return results, mount.calls()


def content(result):
    return binascii.unhexlify(result['facts']['content'])


PROTECTED = {'uid': 0, 'group': 'zorva-admin', 'mode': 0o640}
READERS_ACL = ['group::r--', 'group:zorva-audit:r--', 'mask::r--', 'other::---', 'user::rw-']
RELOAD = 'systemctl reload syslog-ng'
LABEL_CALLS = ['zorva-mic-control status', 'mkls-file -R 0:High:0 /tavrel']


class AppendOnlyLogTest(unittest.TestCase):
    """One process: a missing log, then events, other writers' lines and a tampered file."""

    TRICKY = u'ctl\x01\x1f "q" back\\slash /solidus \u0416\u0443\u0440\u043d\u0430\u043b ' \
             u'\u2028\u2029\x85 del\x7f astral\U0001F600 tab\tnl\ncr\r\x08\x0c'

    @classmethod
    def setUpClass(cls):
        cls.first = FIXED + [('MSG.zorva-audit.message_id', 'successed_auth'), ('MSG.zorva-audit.text', cls.TRICKY),
                             ('MSG.zorva-audit.user', u'\u0438\u0432\u0430\u043d')]
        steps = [
            send(*cls.first),
            event('second'),
            foreign(b'{"MSG":{"zorva-audit":{"message_id":"log_rotated"}}}\n'),
            foreign(b'{"MSG":{"zorva-audit":{"user":"no id"}}}\n{"MSG":{"zorva-audit":{broken\n'),
            event('after markers'),
            {'tamper': True},
            event('after tampering'),
            event('conflict', ('MSG.zorva-audit.a', 'leaf'), ('MSG.zorva-audit.a.b', 'deeper')),
            send(*(FIXED + [('MSG.zorva-audit.bad', b'\xff\xfe')])),
            send(*(FIXED + [(b'MSG.zorva-audit.\xc3', 'x')])),
            event('last'),
            {'threads': [4, 5]},
            {'rotate': True},
            event('rotated'),
        ]
        cls.results, cls.calls = run_child(steps)

    def test_init_answers_true(self):
        self.assertEqual(self.results[0], {'init': True, 'printed': [], 'calls': []})

    def test_first_event_creates_the_protected_log(self):
        r = self.results[1]
        self.assertIs(r['answer'], True)
        self.assertEqual(r['printed'], [])
        self.assertEqual(content(r), expected_line(*self.first))
        facts = r['facts']
        self.assertEqual(dict((k, facts[k]) for k in PROTECTED), PROTECTED)
        self.assertIn('group:zorva-audit:r--', facts['acl'])
        self.assertIn('a', facts['attributes'].split('-'))

    def test_every_event_appends_one_line_and_answers_true(self):
        answered = [r.get('answer') for r in self.results[1:-3]]
        # The three messages whose own data makes no line answer syslog-ng's DROP, 0.
        self.assertEqual(answered, [True, True, None, None, True, None, True, 0, 0, 0, True])
        lines = content(self.results[-4]).split(b'\n')
        self.assertEqual(lines[-1], b'')
        ids = [json.loads(l.decode('utf-8'))['MSG']['zorva-audit'].get('message_id', '?') for l in lines[:-1]
               if not l.endswith(b'{broken')]
        self.assertEqual(ids, ['successed_auth', 'second', 'log_rotated', '?', 'after markers', 'after tampering',
                               'last'])
        self.assertEqual(content(self.results[2]),
                         content(self.results[1]) + expected_line(*(FIXED + [('MSG.zorva-audit.message_id', 'second')])))

    def test_protection_holds_after_every_event(self):
        for r in self.results[1:8] + self.results[11:]:
            if r.get('answer'):
                facts = r['facts']
                self.assertEqual(dict((k, facts[k]) for k in PROTECTED), PROTECTED)
                self.assertIn('group:zorva-audit:r--', facts['acl'])
                self.assertIn('a', facts['attributes'].split('-'))
                self.assertEqual(r['printed'], [])

    def test_concurrent_sends_append_whole_lines(self):
        burst = self.results[-3]
        self.assertEqual(burst['answers'], [True] * 20)
        self.assertEqual(burst['printed'], [])
        lines = content(burst)[len(content(self.results[-4])):].split(b'\n')
        self.assertEqual(lines[-1], b'')
        ids = sorted(json.loads(l.decode('utf-8'))['MSG']['zorva-audit']['message_id'] for l in lines[:-1])
        self.assertEqual(ids, sorted('burst-%d-%d' % (t, i) for t in range(4) for i in range(5)))

    def test_a_log_moved_aside_is_created_again_protected(self):
        moved, after = self.results[-2], self.results[-1]
        self.assertFalse(moved['facts']['exists'])
        self.assertIs(after['answer'], True)
        self.assertEqual(content(after), expected_line(*(FIXED + [('MSG.zorva-audit.message_id', 'rotated')])))
        facts = after['facts']
        self.assertEqual(dict((k, facts[k]) for k in PROTECTED), PROTECTED)
        self.assertIn('group:zorva-audit:r--', facts['acl'])
        self.assertIn('a', facts['attributes'].split('-'))

    def test_tampered_protection_is_applied_again(self):
        tampered, after = self.results[6], self.results[7]
        self.assertEqual(tampered['facts']['mode'], 0o604)
        self.assertEqual(tampered['facts']['group'], 'root')
        self.assertNotIn('group:zorva-audit:r--', tampered['facts']['acl'])
        self.assertIn('user:nobody:rw-', tampered['facts']['acl'])
        self.assertIn('a', tampered['facts']['attributes'].split('-'))
        self.assertIs(after['answer'], True)
        self.assertEqual(after['facts']['group'], 'zorva-admin')
        self.assertEqual(after['facts']['mode'], 0o640)
        self.assertEqual(sorted(l for l in after['facts']['acl'] if l), READERS_ACL)
        self.assertIn('a', after['facts']['attributes'].split('-'))
        self.assertEqual(after['printed'], [])

    def test_failures_before_the_write_print_the_pair_and_write_nothing(self):
        # A message whose own data cannot make a line is dropped as syslog-ng counts it (its DROP,
        # 0), never offered again.
        before = content(self.results[7])
        for r, error in zip(self.results[8:11], ['ValueError', 'UnicodeDecodeError', 'UnicodeDecodeError']):
            self.assertIs(r['answer'], 0)
            self.assertEqual(content(r), before)
            self.assertEqual(len(r['printed']), 1, r['printed'])
            self.assertTrue(r['printed'][0].startswith('(' + SEND_LABEL + ', ' + error + '('), r['printed'])

    def test_label_and_reload_after_a_change_or_a_marker_alone(self):
        # the log created, a marker come in, the protection tampered with, the log moved aside;
        # none for the other 22 events written
        changed = (1, 5, 7, len(self.results) - 1)
        for at, r in enumerate(self.results):
            self.assertEqual(r['calls'], LABEL_CALLS + [RELOAD] if at in changed else [], at)


class QuotedPathTest(unittest.TestCase):
    """A log path that a shell would split or run, another prefix, an integrity check that
    fails: no shell sees the path, and only the label command is left out."""

    PATH = "/tavrel/log/zorva/ev ents;$(touch pwned)'\"`id`"

    @classmethod
    def setUpClass(cls):
        steps = [send(*(FIXED + [('MSG.zorva-context.message_id', 'ctx'), ('MSG.zorva-audit.message_id', 'no')])),
                 send(*(FIXED + [('MSG.zorva-context.message_id', 'ctx2')]))]
        cls.results, cls.calls = run_child(steps, options={'log': cls.PATH, 'prefix': 'zorva-context'}, mic_status=1)

    def test_events_reach_the_named_file_protected(self):
        first, second = self.results[1], self.results[2]
        self.assertEqual([first['answer'], second['answer']], [True, True])
        self.assertEqual(content(second), expected_line(*(FIXED + [('MSG.zorva-context.message_id', 'ctx')])) +
                         expected_line(*(FIXED + [('MSG.zorva-context.message_id', 'ctx2')])))
        facts = second['facts']
        self.assertEqual(dict((k, facts[k]) for k in PROTECTED), PROTECTED)
        self.assertIn('group:zorva-audit:r--', facts['acl'])
        self.assertIn('a', facts['attributes'].split('-'))
        self.assertFalse(os.path.exists('pwned'))

    def test_failed_integrity_status_leaves_out_only_the_label(self):
        self.assertEqual(self.results[1]['calls'], ['zorva-mic-control status', RELOAD])
        self.assertIn(self.results[2]['calls'], ([], ['zorva-mic-control status', RELOAD]))


class MissingGroupsTest(unittest.TestCase):
    """Without the groups the line is still written and the answer is true; each failed
    step is printed."""

    def test_line_written_failures_printed(self):
        results, calls = run_child([event('lonely')], groups=False)
        r = results[1]
        self.assertIs(r['answer'], True)
        self.assertEqual(content(r), expected_line(*(FIXED + [('MSG.zorva-audit.message_id', 'lonely')])))
        printed = r['printed']
        self.assertTrue(any('KeyError(' in p and 'getgrnam(): name not found: ' in p for p in printed), printed)
        self.assertTrue(any('setfacl' in p and 'exited with status' in p for p in printed), printed)
        self.assertTrue(all(p.startswith('(' + SEND_LABEL) for p in printed), printed)
        self.assertEqual(r['facts']['mode'], 0o640)
        self.assertIn('a', r['facts']['attributes'].split('-'))
        self.assertEqual(calls, LABEL_CALLS + [RELOAD])


class FullDiskTest(unittest.TestCase):
    """On a full disk a write is cut short and leaves a fragment without its line feed. The
    event is held: the entry answers syslog-ng's code for a destination not connected, and the
    fault is named once however often the daemon offers the event again. Once there is room,
    the event offered again ends the fragment's line first and lands whole on a line of its
    own, once, and the next event follows."""

    def test_held_event_written_whole_once_after_space_returns(self):
        first = FIXED + [('MSG.zorva-audit.message_id', 'first')]
        big = FIXED + [('MSG.zorva-audit.message_id', 'big'), ('MSG.zorva-audit.text', 'y' * 6000)]
        third = FIXED + [('MSG.zorva-audit.message_id', 'third')]
        results, _ = run_child([send(*first), {'fill': True}, send(*big), send(*big), send(*big), {'free': True},
                                send(*big), send(*third)], tmpfs_size='64k')
        answers = [r.get('answer') for r in results if 'answer' in r]
        self.assertEqual(answers, [True, NOT_CONNECTED, NOT_CONNECTED, NOT_CONNECTED, True, True])
        printed = [p for r in results for p in r['printed']]
        self.assertEqual(len(printed), 1, printed)
        self.assertIn('No space left on device', printed[0])
        lines = content(results[-1]).split(b'\n')
        self.assertEqual(len(lines), 5, [l[:200] for l in lines])
        self.assertEqual(lines[0] + b'\n', expected_line(*first))
        self.assertTrue(0 < len(lines[1]) < 6000 and expected_line(*big).startswith(lines[1]), lines[1])
        self.assertEqual(lines[2] + b'\n', expected_line(*big))
        self.assertEqual(lines[3] + b'\n', expected_line(*third))
        self.assertEqual(lines[4], b'')


class NotARegularFileTest(unittest.TestCase):
    """A symbolic link or a FIFO at the log's place: nothing is opened or protected through
    it, nothing blocks, and the event answers false with the reason printed."""

    def test_link_and_fifo_are_left_alone(self):
        for kind, shown in (('link', 'a symbolic link'), ('fifo', 'a FIFO')):
            results, calls = run_child([{'place': kind}, event('refused')])
            r = results[2]
            self.assertIs(r['answer'], False, kind)
            self.assertEqual(len(r['printed']), 1, r['printed'])
            self.assertTrue(r['printed'][0].startswith('(' + SEND_LABEL + ', '), r['printed'])
            self.assertIn(LOG + ' is ' + shown + ', not a regular file', r['printed'][0])
            self.assertEqual(r['facts']['kind'], kind)
            self.assertEqual(calls, [])
            if kind == 'link':
                target = r['facts']['target']
                self.assertEqual((binascii.unhexlify(target['content']), target['mode']), (b'secret', 0o600))


if __name__ == '__main__':
    unittest.main()
