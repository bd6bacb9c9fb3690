"""Temporary folders that the test process removes when it ends, also after a failed test:
for what a module makes when it is imported, or shares among its tests."""
import atexit
import shutil
import tempfile


def temp_folder(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path
