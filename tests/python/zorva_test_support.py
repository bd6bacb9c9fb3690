"""Shared helpers of the Python-level tests."""
import contextlib
import io
import os
import sys
import tempfile

PY2 = sys.version_info[0] == 2


@contextlib.contextmanager
def captured_stdout():
    """Replaces sys.stdout, as the diagnostics are written through it."""
    saved = sys.stdout
    buf = io.BytesIO() if PY2 else io.StringIO()
    sys.stdout = buf
    try:
        yield buf
    finally:
        sys.stdout = saved


def stdout_lines(buf):
    value = buf.getvalue()
    if isinstance(value, bytes):
        value = value.decode('utf-8', 'replace')
    return value.splitlines()


def temp_dir():
    return tempfile.mkdtemp(prefix='zorva-test-')


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, 'rb') as f:
        return f.read().decode('utf-8', 'replace').splitlines()
