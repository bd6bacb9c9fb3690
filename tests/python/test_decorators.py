import threading
import time
import unittest

from syslog_ng_mod_zorva.common.mod_zorva_decorators import singleton


class SingletonTest(unittest.TestCase):

    def test_first_arguments_win(self):
        @singleton
        class Built(object):
            def __init__(self, options):
                self.options = options

        first = Built({'k': 'A'})
        second = Built({'k': 'B'})
        self.assertIs(first, second)
        self.assertEqual(first.options, {'k': 'A'})
        self.assertIs(Built.instance, first)

    def test_failed_construction_is_retried_with_next_arguments(self):
        calls = []

        @singleton
        class Flaky(object):
            def __init__(self, value):
                calls.append(value)
                if value == 'bad':
                    raise ValueError('construction failed')
                self.value = value

        with self.assertRaises(ValueError):
            Flaky('bad')
        self.assertIsNone(Flaky.instance)
        self.assertEqual(Flaky('good').value, 'good')
        self.assertEqual(Flaky('ignored').value, 'good')
        self.assertEqual(calls, ['bad', 'good'])

    def test_two_classes_have_their_own_instances(self):
        @singleton
        class One(object):
            pass

        @singleton
        class Two(object):
            pass

        self.assertIsNot(One(), Two())
        self.assertIsInstance(One(), One.__wrapped__ if hasattr(One, '__wrapped__') else object)

    def test_wrapper_carries_the_class_identity(self):
        @singleton
        class Named(object):
            """Documented."""
            marker = 42

        self.assertEqual(Named.__name__, 'Named')
        self.assertEqual(Named.__module__, __name__)
        self.assertEqual(Named.__doc__, 'Documented.')
        self.assertEqual(Named.marker, 42)
        self.assertNotIsInstance(Named, type)
        with self.assertRaises(TypeError):
            isinstance(object(), Named)

    def test_instance_that_tests_false_is_rebuilt_every_call(self):
        @singleton
        class Empty(object):
            def __init__(self, n):
                self.n = n

            def __len__(self):
                return 0

        self.assertEqual(Empty(1).n, 1)
        self.assertEqual(Empty(2).n, 2)

    def test_overlapping_first_calls_build_one_instance(self):
        built = []

        @singleton
        class Slow(object):
            def __init__(self):
                built.append(self)
                time.sleep(0.05)

        results = []
        threads = [threading.Thread(target=lambda: results.append(Slow())) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(built), 1)
        self.assertTrue(all(r is built[0] for r in results))

    def test_keyword_arguments_are_passed_through(self):
        @singleton
        class Kw(object):
            def __init__(self, a, b=None):
                self.pair = (a, b)

        self.assertEqual(Kw(1, b=2).pair, (1, 2))


if __name__ == '__main__':
    unittest.main()
