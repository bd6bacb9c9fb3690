"""The pure-Python parser of the throughput benchmark: does nothing and keeps the message."""


class NoopParser(object):
    def init(self, options):
        return True

    def parse(self, msg):
        return True

    def deinit(self):
        return True
