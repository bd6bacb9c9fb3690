"""Shared helpers of the Python-level tests."""
import contextlib
import io
import os
import sys
import tempfile

from temp_folders import temp_folder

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


@contextlib.contextmanager
def local_zone(tz):
    """The process's local time zone is tz for the block (the core reads it through the C
    library, so tzset() after each change)."""
    import time
    saved = os.environ.get('TZ')
    os.environ['TZ'] = tz
    time.tzset()
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop('TZ', None)
        else:
            os.environ['TZ'] = saved
        time.tzset()


def zone_for_test(test, tz):
    """The process's local time zone is tz until the test ends."""
    zone = local_zone(tz)
    zone.__enter__()
    test.addCleanup(zone.__exit__, None, None, None)


def temp_dir():
    return temp_folder('zorva-test-')


# What the process keeps past itself (the program runs not yet whole, what the destinations
# wrote) goes to a folder of the test's, never the host's state folder.
os.environ.setdefault('ZORVA_STATE_DIR', os.path.join(temp_dir(), 'state'))


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, 'rb') as f:
        return f.read().decode('utf-8', 'replace').splitlines()


@contextlib.contextmanager
def _dev_log_mount_point():
    """/dev/log exists for the block: on a host without a system log socket, an empty file
    for the bind. Unlinking it detaches the binds over it in every mount namespace, so one
    run's cleanup would silently cut off another run's child (its records lost, or its mount
    failing): each run holds a shared lock on /dev while it needs the file, and the run that
    gets the exclusive lock afterwards, when none holds it, removes it."""
    import errno
    import fcntl
    lock = os.open('/dev', os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_SH)
        try:
            os.close(os.open('/dev/log', os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        except OSError as e:
            if e.errno != errno.EEXIST:  # made by another run, or the host's own socket
                raise
        yield
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        try:
            _remove_dev_log_if_last(lock)
        finally:
            os.close(lock)


def _remove_dev_log_if_last(lock):
    import errno
    import fcntl
    import stat
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (IOError, OSError) as e:
        if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EACCES):
            return  # another run still needs it; the last one out removes it
        raise
    try:
        st = os.lstat('/dev/log')
    except OSError:
        return
    # A system log's /dev/log is a socket or a link: an empty regular file is a mount point
    # that a run made.
    if stat.S_ISREG(st.st_mode) and st.st_size == 0:
        os.remove('/dev/log')


def run_with_syslog(argv, stdin=b''):
    """Runs argv in a private mount namespace with a datagram socket of ours bound over
    /dev/log, and returns (returncode, stdout, stderr, system-log records).

    A record is in the socket's queue once the child's send returns, so every record is there
    when the child has ended; they are read while it runs, too, as a full queue (ten
    datagrams by default) would block its next send."""
    import errno
    import shutil
    import socket
    import subprocess
    import threading
    work = tempfile.mkdtemp(prefix='zorva-syslog-')
    sock_path = os.path.join(work, 'log')
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    records = []
    ended = threading.Event()

    def read():
        while not ended.is_set():
            try:
                records.append(sock.recv(65536).decode('utf-8', 'replace'))
            except socket.timeout:
                pass
    try:
        sock.bind(sock_path)
        sock.settimeout(0.1)
        reader = threading.Thread(target=read)
        reader.daemon = True
        with _dev_log_mount_point():
            script = 'mount --bind "$0" /dev/log && exec "$@"'
            cmd = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, sock_path] + list(argv)
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            reader.start()
            try:
                out, err = proc.communicate(stdin)
            finally:
                ended.set()
                reader.join()
        # What the reader left in the queue.
        sock.setblocking(False)
        while True:
            try:
                records.append(sock.recv(65536).decode('utf-8', 'replace'))
            except socket.error as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    break
                raise
        return proc.returncode, out, err, records
    finally:
        sock.close()
        shutil.rmtree(work, ignore_errors=True)


def _bound_over(path):
    with open('/proc/self/mountinfo') as f:
        return any(line.split()[4] == path for line in f)


@contextlib.contextmanager
def account_lines(path, lines, replacing=()):
    """Adds lines to /etc/passwd or /etc/group for the block, dropping first the entries named
    in `replacing`. Only ever on the private copies that tests/fixtures/private_accounts binds
    over them: on the host's own files it fails instead of changing them."""
    if not _bound_over(path):
        raise AssertionError('%s is the host\'s own: run the test through tests/fixtures/private_accounts' % path)
    with open(path) as f:
        saved = f.read()
    kept = [l for l in saved.splitlines() if l.split(':')[0] not in replacing]
    try:
        with open(path, 'w') as f:
            f.write(''.join(l + '\n' for l in kept + list(lines)))
        yield
    finally:
        with open(path, 'w') as f:
            f.write(saved)


# The answer codes syslog-ng 3.38 puts on a destination's class before it builds the object.
DAEMON_CODES = (('DROP', 0), ('ERROR', 1), ('SUCCESS', 3), ('QUEUED', 4), ('NOT_CONNECTED', 5), ('RETRY', 6))
NOT_CONNECTED = 5


def set_daemon_codes(cls):
    for name, code in DAEMON_CODES:
        setattr(cls, name, code)
