"""Test double of syslog-ng's Python binding module, behaving as syslog-ng 3.38 does."""
import collections
import sys
import threading

_text = str if sys.version_info[0] >= 3 else unicode  # noqa: F821


def _key(name):
    if isinstance(name, bytes):
        return name
    if isinstance(name, _text):
        return name.encode('utf-8')
    raise TypeError('key must be str or bytes')


class LogMessage(object):
    """Values read as bytes; a missing name reads as b''; values written as text or bytes."""

    def __init__(self, message=None):
        self._values = collections.OrderedDict()  # keys() lists names in the order they were set
        self.pri = None
        self.writes = []
        if message is not None:
            self[b'MESSAGE'] = message

    def __getitem__(self, name):
        return self._values.get(_key(name), b'')

    def __setitem__(self, name, value):
        if isinstance(value, _text):
            value = value.encode('utf-8')
        elif not isinstance(value, bytes):
            raise ValueError('str or bytes object expected as log message value')
        key = _key(name)
        self._values[key] = value
        self.writes.append(key)

    def __contains__(self, name):
        raise TypeError("argument of type 'LogMessage' is not iterable")

    def keys(self):
        return list(self._values)

    def set_pri(self, pri):
        self.pri = pri

    def get_pri(self):
        return self.pri


class LogSource(object):
    """Keeps what the source posts and the thread that posted it. Setting `refuse` makes
    post_message raise, as a daemon that cannot take the message would."""

    def __init__(self, *args, **kwargs):
        self.posted = []
        self.posting_threads = []
        self.refuse = None

    def post_message(self, msg):
        if not isinstance(msg, LogMessage):
            raise TypeError('post_message() argument must be a LogMessage')
        if self.refuse is not None:
            raise self.refuse
        self.posted.append(msg)
        self.posting_threads.append(threading.current_thread().ident)
