"""Seeds of the events log scan: the log lines of the events log tests (ours with blanks,
other writers' compact lines, markers, broken ones), whole logs of them cut by line feeds
and carriage returns, and long lines without an end that a scan must stay linear on."""
import ast
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fixture_lines():
    with open(os.path.join(ROOT, 'tests', 'python', 'test_events_log.py'), 'rb') as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, bytes) and b'MSG' in node.value:
            found.add(node.value)
    ours = b'{"PRIORITY": "notice", "HOST": "host-1", "MSG": {"zorva-audit": {"message_id": "log_rotated"}}}\n'
    return sorted(found) + [ours]


def scan_seeds(hostile_size):
    lines = fixture_lines()
    marker = b'{"MSG":{"zorva-audit":{"message_id":"log_rotated"}}}'
    logs = [b''.join(lines), b'\r'.join(l.rstrip(b'\n') for l in lines) + b'\r\n', b'half a li' + marker + b'\n']
    start = b'{"MSG":{"zorva-audit":{"message_id":"log_rotated","text":"'
    hostile = [start + b'x' * (hostile_size - len(start)),  # never ends
               (b'"MSG":{"zorva-audit":{' * (hostile_size // 22))[:hostile_size],  # the start over and over
               (marker + b'\r') * (hostile_size // (len(marker) + 1))]  # many short markers
    return lines + logs + hostile
