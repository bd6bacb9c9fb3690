"""The configuration check on small configurations.

Each run sees the example settings tree at its fixed place (a private mount namespace with an
overlay over /usr/share, testbed's SettingsMount) and no system bus (DBUS_SYSTEM_BUS_ADDRESS
names no socket). A case is a few snippet files written into a temporary folder; the
expected findings are (file index, line, text) and the exit status. The runs without
arguments see a tmpfs over /etc/syslog-ng/conf.d holding the case's files, read through the
host's own /etc/syslog-ng/syslog-ng.conf (Debian's, which includes them). The cases of
syslog-ng's language are also given to the real `syslog-ng --syntax-only`, which must take
or refuse each as the case says.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, '..', '..'))
sys.path.insert(0, os.path.join(SOURCE, 'testbed'))
import example_config  # noqa: E402
import settings_tree  # noqa: E402

PROGRAM = os.environ.get('ZORVA_EVENTS_CONFIG_CHECK', '')
TREE = os.path.join(SOURCE, 'examples', 'event-settings')
CONF_D = '/etc/syslog-ng/conf.d'
NO_BUS = 'unix:path=/nonexistent/zorva-no-bus'

PARSER = 'syslog_ng_mod_zorva.zorva_syslog_ng_parser.ZorvaSyslogNgParser'
DEST = 'syslog_ng_mod_zorva.zorva_syslog_ng_destination.ZorvaSyslogNgDestination'
SOURCE_CLASS = 'syslog_ng_mod_zorva.zorva_syslog_ng_source.ZorvaSyslogNgSource'


def dest(name, options, persist=None, cls=DEST):
    persist = ' persist-name("%s")' % (persist or name) if persist is not False else ''
    return 'destination %s { python(class("%s")%s options(%s)); };\n' % (name, cls, persist, options)


def source(name, subgroup, persist=None, cls=SOURCE_CLASS):
    persist = ' persist-name("%s")' % (persist or name) if persist is not False else ''
    return ('source %s { python(class("%s") options("source_type" "resources" "source_subgroup" "%s")%s); };\n'
            % (name, cls, subgroup, persist))


def parser(name, options, extra=''):
    return 'parser %s { python(class("%s") options(%s)%s); };\n' % (name, PARSER, options, extra)


LOG_CONTROL = '"destination_type" "log_control"'
PAM = '"message_type" "pam" "message_group_key" "pam.type"'


def example_enabled():
    with open(os.path.join(SOURCE, 'examples', 'syslog-ng.conf')) as f:
        text = f.read()
    # as the documentation says: `sed 1d`, then every block's mark removed
    return example_config.enable(text.split('\n', 1)[1], example_config.blocks(text))


class ConfigCheckRun(object):
    """Runs the program on files written into a temporary folder, in the namespace."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix='zorva-config-check-')
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.mount = settings_tree.SettingsMount(TREE)
        test.addCleanup(self.mount.__exit__, None, None, None)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, 'w') as f:
            f.write(text)
        return path

    def write_all(self, files):
        """Writes {name: text} (a name may hold folders; '{dir}' in a text is the folder)."""
        for name, text in files.items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text.replace('{dir}', self.dir))

    def syntax_only(self, path, env=None, preprocess_into=None):
        """The real syslog-ng's verdict on the configuration: its exit status and output;
        `preprocess_into`: where it writes the configuration as it read it."""
        into = ['--preprocess-into=' + preprocess_into] if preprocess_into else []
        out = subprocess.run(['syslog-ng', '--syntax-only', '-f', path] + into, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})), timeout=60,
                             start_new_session=True)
        return out.returncode, out.stdout.decode(errors='replace')

    def run(self, args, conf_d=None, prefix=(), env=None):
        argv = list(self.mount.wrap())
        if conf_d is not None:
            # the case's own conf.d: a tmpfs over the host's, filled from the case's folder
            argv += ['sh', '-c', 'mount -t tmpfs zorva-conf-d "$0" && cp -a "$1"/. "$0"/ && shift && exec "$@"',
                     CONF_D, conf_d]
        argv += list(prefix) + [PROGRAM] + list(args)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS, **(env or {}))
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        return out.returncode, out.stdout.decode(), out.stderr.decode()


def findings(stdout):
    """The finding lines, without the closing count."""
    return [line for line in stdout.splitlines() if not re.match(r'^(\d+ files?, |not complete: )', line)]


def without_places(lines):
    """The findings without where they stand: the file and line, the block a driver came from."""
    return [re.sub(r' \((block [^)]*\(\)|/[^()]*:\d+)\)', '', line.split(': ', 1)[1]) for line in lines]


@unittest.skipUnless(PROGRAM, 'ZORVA_EVENTS_CONFIG_CHECK names no program')
class MistakesTest(unittest.TestCase):

    def check_table(self, cases):
        for name, files, expected, rc in cases:
            with self.subTest(name):
                run = ConfigCheckRun(self)
                paths = [run.write('%d.conf' % i, text) for i, text in enumerate(files)]
                status, out, err = run.run(paths)
                want = ['%s:%d: %s' % (paths[i], line, text.replace('{0}', paths[0])) for i, line, text in expected]
                got = findings(out)
                self.assertEqual(len(got), len(want), out + err)
                for line, prefix in zip(got, want):
                    self.assertTrue(line.startswith(prefix), (line, prefix))
                self.assertEqual(status, rc, out + err)
                self.assertEqual(err, '')

    def test_the_example_with_every_block_enabled_passes_without_a_bus(self):
        run = ConfigCheckRun(self)
        path = run.write('zorva.conf', example_enabled())
        status, out, err = run.run([path])
        self.assertEqual((status, out, err), (0, '1 file, 16 python() drivers of syslog-ng-mod-zorva checked: '
                                                 '0 mistakes\n', ''))

    def test_each_mistake_is_named_with_its_file_and_line(self):
        accepted = "accepted 'prevlogin', 'dbus', 'log_control'"
        self.check_table([
            ('misspelled destination_type', [dest('d_log', '"destination_type" "log-control"')],
             [(0, 1, "destination d_log: unknown destination_type 'log-control': " + accepted)], 1),
            ('misspelled class name', [dest('d_log', LOG_CONTROL, cls=DEST.replace('Destination', 'Destinaton'))],
             [(0, 1, "destination d_log: no class '%s': a python() destination of syslog-ng-mod-zorva takes '%s'"
               % (DEST.replace('Destination', 'Destinaton'), DEST))], 1),
            ('misspelled package', [dest('d_log', LOG_CONTROL, cls='syslog_ng_mod_zrva.zorva_syslog_ng_destination.'
                                                                   'ZorvaSyslogNgDestination')],
             [(0, 1, "destination d_log: no class 'syslog_ng_mod_zrva.")], 1),
            ('misspelled source_subgroup', [source('s_ram', 'rma')],
             [(0, 1, "source s_ram: unknown source_subgroup 'rma': accepted 'diskspace', 'ram', 'quota'")], 1),
            ('another source_type', ['source s_x { python(class("%s")\n  options("source_type" "resource")\n'
                                     '  persist-name("s_x")); };\n' % SOURCE_CLASS],
             [(0, 2, "source s_x: unknown source_type 'resource': accepted 'resources'")], 1),
            ('missing persist-name', [dest('d_log', LOG_CONTROL, persist=False)],
             [(0, 1, 'destination d_log: no persist-name(): every python() source and destination needs one')], 1),
            ('one persist-name in two files', [dest('d_hist', '"destination_type" "prevlogin"', persist='zorva'),
                                               '\n' + dest('d_log', LOG_CONTROL, persist='zorva')],
             [(1, 2, "destination d_log: persist-name 'zorva' is also the one of destination d_hist ({0}:1): each "
                     "python() destination needs its own")], 1),
            ('one persist-name for two sources', [source('s_ram', 'ram', persist='zorva') +
                                                  source('s_disk', 'diskspace', persist='zorva')],
             [(0, 2, "source s_disk: persist-name 'zorva' is also the one of source s_ram ({0}:1): each python() "
                     "source needs its own")], 1),
            # syslog-ng keeps them apart: "python-source.zorva" and "python.zorva"
            ('a source and a destination may share one', [source('s_ram', 'ram', persist='zorva') +
                                                          dest('d_log', LOG_CONTROL, persist='zorva')], [], 0),
            ('a source class in a destination', [dest('d_log', LOG_CONTROL, cls=SOURCE_CLASS)],
             [(0, 1, "destination d_log: class '%s' is a python() source's: a python() destination takes '%s'"
               % (SOURCE_CLASS, DEST))], 1),
            ('python() without class', ['destination d_x { python(persist-name("x")); };\n'],
             [(0, 1, 'destination d_x: python() without class(): syslog-ng cannot load it')], 1),
            ('a parser with a persist-name', [parser('p_pam', PAM, ' persist-name("p")')],
             [(0, 1, 'parser p_pam: a python() parser takes no persist-name(): syslog-ng refuses it')], 1),
            ('a parser without message_type', [parser('p_x', '"message_group_key" "pam.type"')],
             [(0, 1, "parser p_x: no message_type: accepted 'usb_preparser'")], 1),
            ('a message_type without events', [parser('p_x', '"message_type" "adit" "message_group_key" "t"')],
             [(0, 1, "parser p_x: message_type 'adit' has no event in the catalogue: it has events of '")], 1),
            ('a misspelled option name, on its own line',
             ['parser p_x {\n  python(class("%s")\n    options("message_type" "pam"\n            "message_groupkey" "t"));\n};\n'
              % PARSER],
             [(0, 4, "parser p_x: unknown option 'message_groupkey': a parser reads 'message_type', "
                     "'message_group_key'")], 1),
            ('a bus destination without message_type', [dest('d_bus', '"destination_type" "dbus"')],
             [(0, 1, "destination d_bus: no message_type: the dbus destination sends nothing")], 1),
            ('a destination in a log path', ['log { source(s); destination { python(class("%s") options(%s)); }; };\n'
                                             % (DEST, LOG_CONTROL)],
             [(0, 1, 'destination in a log path: no persist-name()')], 1),
            ('a driver of another package is noted only',
             ['destination d_other { python(class("mypkg.MyDestination")); };\n' + dest('d_log', LOG_CONTROL)],
             [(0, 1, "note: destination d_other: class 'mypkg.MyDestination' is not syslog-ng-mod-zorva's")], 0),
            ('several mistakes, each on its line',
             [source('s_ram', 'rma') + dest('d_log', '"destination_type" "log-control"') +
              dest('d_hist', '"destination_type" "prevlogin"', persist=False)],
             [(0, 1, "source s_ram: unknown source_subgroup 'rma'"), (0, 2, "destination d_log: unknown destination"),
              (0, 3, 'destination d_hist: no persist-name()')], 1),
        ])

    def test_a_history_folder_a_start_would_load_nothing_from_is_named(self):
        folder = tempfile.mkdtemp(prefix='zorva-history-check-')
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        a_file = os.path.join(folder, 'prevlogin-alice')
        open(a_file, 'w').close()

        def history(options):
            return [dest('d_hist', '"destination_type" "prevlogin" ' + options % {'dir': folder, 'file': a_file})]
        named = "destination d_hist: prevlogin_files_dir "
        elsewhere = ": a start loads the history from the one and writes it into the other"
        self.check_table([
            ('the folder mistyped', history('"prevlogin_files_dir" "/var/log/zorv"'),
             [(0, 1, named + "'/var/log/zorv' does not exist: a start loads no history from it")], 1),
            ('a file named as the folder', history('"prevlogin_files_dir" "%(file)s"'),
             [(0, 1, named + "'%s' is not a folder: a start loads no history from it" % a_file)], 1),
            ('a folder that is not the files\' one', history('"prevlogin_files_dir" "%(dir)s"'),
             [(0, 1, named + "'%s' is not the folder of prevlogin_file_path '/var/log/zorva/prevlogin'" % folder
               + elsewhere)], 1),
            ('the files elsewhere than the default folder', history('"prevlogin_file_path" "%(dir)s/prevlogin"'),
             [(0, 1, named + "'/var/log/zorva' is not the folder of prevlogin_file_path '%s/prevlogin'" % folder
               + elsewhere)], 1),
            ('both in one folder', history('"prevlogin_files_dir" "%(dir)s/" "prevlogin_file_path" "%(dir)s/prevlogin"'),
             [], 0),
        ])

    def test_syntax_is_read_as_syslog_ng_reads_it(self):
        # Each text holds one mistake, where the line says; what comes before it must not hide
        # it or move it, and nothing in comments, strings or raw blocks counts.
        bad = dest('d_bad', '"destination_type" "log-control"')
        mistake = "destination d_bad: unknown destination_type 'log-control'"
        self.check_table([
            ('a commented-out block', ['#protected: ' + dest('d_x', '"destination_type" "nothing"') + bad],
             [(0, 2, mistake)], 1),
            ('braces, quotes and a hash in strings',
             ['destination d_f { file("/tmp/a{b}\\"c#d" template("${MSG}}\\n\')")); };\n' + bad], [(0, 2, mistake)], 1),
            ('a single-quoted string keeps its backslash', ["filter f { message('C:\\' ); };\n" + bad],
             [(0, 2, mistake)], 1),
            ('a string over two lines and a continuation',
             ['rewrite r { set("two\nlines\\\nand one" value("X")); };\n' + bad], [(0, 4, mistake)], 1),
            ('braces and a python() in comments', ['# } destination x { python(class("y")); };\n# {\n' + bad],
             [(0, 3, mistake)], 1),
            ('a global python block with braces in its code',
             ['python {\nd = {"a": "}"}  # }\ns = \'{\'\ndef f():\n    return "python(class(\\"x\\"))"\n};\n' + bad],
             [(0, 7, mistake)], 1),
            ('a block definition is not read', ['block destination my_dest(kind("x")) {\n  python(class("zorva.Y"))\n};\n'
                                                + bad], [(0, 4, mistake)], 1),
            ('a pragma line, an arrow, dashes and unquoted words',
             ['@define name "x { y"\ndestination d_bad { python(class(%s)\n  persist_name(d_bad)\n'
              '  options(destination-type => log_contrl)); };\n' % DEST],
             [(0, 4, "destination d_bad: unknown destination_type 'log_contrl'")], 1),
            ('an escaped quote and backslash', ['destination d_f { file("a\\\\" template("\\"}")); };\n' + bad],
             [(0, 2, mistake)], 1),
            ('the last value of an option given twice counts',
             [dest('d_log', '"destination_type" "log-control" "destination_type" "log_control"')], [], 0),
            ('a string never closed', [dest('d_log', LOG_CONTROL) + 'destination d_f { file("/tmp/a); };\n'],
             [(0, 2, 'cannot be read as syslog-ng reads it: a string that is never closed')], 1),
            ('a brace never closed', ['log {\n  destination(d);\n'],
             [(0, 1, "cannot be read as syslog-ng reads it: a '{' that is never closed")], 1),
        ])


VERSION = '@version: 3.38\n'
BLOCK = ('block destination zorva_dest(type("log_control") ...) {\n'
         '  python(class("%s") options("destination_type" `type`) `__VARARGS__`)\n};\n' % DEST)
BAD_INC = '# pulled in\n' + dest('d_inc', '"destination_type" "log-contrl"')
LOOP = VERSION + '@include "{dir}/main.conf"\n'


@unittest.skipUnless(PROGRAM, 'ZORVA_EVENTS_CONFIG_CHECK names no program')
class LanguageTest(unittest.TestCase):
    """syslog-ng's preprocessing: what the real syslog-ng takes (or refuses), the check reads alike."""

    def test_each_case_is_read_as_the_real_syslog_ng_reads_it(self):
        # (name, files (main.conf first), environment, syslog-ng takes it, findings as
        # (file, line, text), exit status of the check)
        cases = [
            ('a mistake in a block argument',
             {'main.conf': VERSION + BLOCK + 'destination d_ok { zorva_dest(persist_name("p_ok")); };\n'
                           'destination d_bad { zorva_dest(type("log-control") persist-name("p_bad")); };\n'},
             {}, True, [('main.conf', 6, "destination d_bad (block destination zorva_dest()): unknown "
                                         "destination_type 'log-control'")], 1),
            # __VARARGS__ carries persist-name, dash or underscore alike
            ('a shared persist-name given through __VARARGS__',
             {'main.conf': VERSION + BLOCK + 'destination d_a { zorva_dest(persist_name("p")); };\n'
                           'destination d_b {\n  zorva_dest(persist-name("p")); };\n'},
             {}, True, [('main.conf', 7, "destination d_b (block destination zorva_dest()): persist-name 'p' "
                                         "is also the one of destination d_a")], 1),
            ('a block without persist-name', {'main.conf': VERSION + BLOCK + 'destination d_x { zorva_dest(); };\n'},
             {}, True, [('main.conf', 5, 'destination d_x (block destination zorva_dest()): no persist-name()')], 1),
            ('a root block and a default in a string',
             {'main.conf': VERSION + 'block root zorva_all(kind("log_control")) {\n'
                           '  destination d_r { python(class("%s") options(destination-type "`kind`")\n'
                           '    persist-name("r_`kind`")); };\n};\nzorva_all(kind("log-contrl"))\n' % DEST},
             {}, True, [('main.conf', 6, "destination d_r (block root zorva_all()): unknown destination_type "
                                         "'log-contrl'")], 1),
            ('a mandatory block parameter left out',
             {'main.conf': VERSION + 'block destination zorva_m(type()) { python(class("%s")) };\n'
                           'destination d_m { zorva_m(); };\n' % DEST},
             {}, False, [('main.conf', 3, 'cannot be read as syslog-ng reads it: block destination zorva_m(): '
                                         "no value for its parameter type")], 1),
            ('an unknown block argument without ...',
             {'main.conf': VERSION + 'block destination zorva_m(type("x")) { python(class("%s")) };\n'
                           'destination d_m { zorva_m(tipe("y")); };\n' % DEST},
             {}, False, [('main.conf', 3, "cannot be read as syslog-ng reads it: block destination zorva_m(): "
                                         "unknown argument tipe")], 1),
            ('a mistake in an included file', {'main.conf': VERSION + '@include "{dir}/inc.conf"\n',
                                               'inc.conf': BAD_INC},
             {}, True, [('inc.conf', 2, "destination d_inc: unknown destination_type 'log-contrl'")], 1),
            # a folder: its files by name; dot files, names of other characters and folders left out
            ('an included folder',
             {'main.conf': VERSION + '@include "{dir}/snippets"\n',
              'snippets/b.conf': '\n' + dest('d_b', LOG_CONTROL, persist='p'),
              'snippets/a.conf': dest('d_a', '"destination_type" "prevlogin"', persist='p'),
              'snippets/.hidden.conf': BAD_INC, 'snippets/c.conf~': BAD_INC, 'snippets/d e.conf': BAD_INC,
              'snippets/sub/x.conf': BAD_INC},
             {}, True, [('snippets/b.conf', 2, "destination d_b: persist-name 'p' is also the one of destination d_a "
                                              "({dir}/snippets/a.conf:1)")], 1),
            ('a pattern and a relative name through include-path',
             {'main.conf': VERSION + '@define include-path "{dir}/path"\n@include "p*.conf"\n@include "q.conf"\n',
              'path/p1.conf': dest('d_p1', LOG_CONTROL), 'path/p2.conf': BAD_INC, 'path/q.conf': 'log { };\n'},
             {}, True, [('path/p2.conf', 2, "destination d_inc: unknown destination_type")], 1),
            ('a pattern that matches nothing', {'main.conf': VERSION + '@include "{dir}/none/*.conf"\n'},
             {}, True, [], 0),
            ('a missing include', {'main.conf': VERSION + '\n@include "{dir}/none.conf"\n'},
             {}, False, [('main.conf', 3, 'cannot be followed: @include {dir}/none.conf: ')], 2),
            ('an include of itself, without end', {'main.conf': LOOP},
             {}, False, [('main.conf', 2, 'cannot be followed: includes and blocks nested more than 255 deep')], 2),
            ('a valid value through @define and a backtick',
             {'main.conf': VERSION + '@define zorva_type "log_control"\n'
                           + dest('d_def', '"destination_type" "`zorva_type`"')},
             {}, True, [], 0),
            ('a value from the environment', {'main.conf': VERSION + dest('d_env', '"destination_type" `ZORVA_T`')},
             {'ZORVA_T': 'log_control'}, True, [], 0),
            ('an undefined reference is empty',
             {'main.conf': VERSION + dest('d_und', '"destination_type" "`zorva_undefined`"')},
             {}, True, [('main.conf', 2, "destination d_und: no destination_type")], 1),
            ('a define given after its use is not seen before',
             {'main.conf': VERSION + dest('d_late', '"destination_type" "`zorva_late`"')
                           + '@define zorva_late "log_control"\n'},
             {}, True, [('main.conf', 2, "destination d_late: no destination_type")], 1),
            ('a lone backtick in a comment', {'main.conf': VERSION + '# a ` here\n' + dest('d_c', LOG_CONTROL)},
             {}, False, [('main.conf', 2, 'cannot be read as syslog-ng reads it: a backtick')], 1),
            # the name is printed escaped: no line of the report can be forged
            ('a name holding an escape sequence and a line feed',
             {'main.conf': VERSION + 'destination "d_\\x1b[31mX\\nmain.conf:9: forged" '
                           '{ python(class("%s") options(%s) persist-name("p")); };\n'
                           % (DEST, '"destination_type" "log-contrl"')},
             {}, True, [('main.conf', 2, "destination d_\\x1b[31mX\\nmain.conf:9: forged: unknown destination_type")],
             1),
        ]
        for name, files, env, takes, expected, rc in cases:
            with self.subTest(name):
                run = ConfigCheckRun(self)
                run.write_all(files)
                main = os.path.join(run.dir, 'main.conf')
                expanded = os.path.join(run.dir, 'expanded.conf')
                sng, sng_out = run.syntax_only(main, env, expanded)
                self.assertEqual(sng == 0, takes, sng_out)
                status, out, err = run.run([main], env=env)
                if takes:
                    # syslog-ng's own expansion (includes written out after their @include line,
                    # blocks and backticks expanded) holds the same drivers and the same mistakes
                    with open(expanded) as f:
                        text = ''.join(line for line in f if not line.startswith('@include'))
                    with open(expanded, 'w') as f:
                        f.write(text)
                    theirs = run.run([expanded], env=env)
                    self.assertEqual(theirs[0], status, theirs[1])
                    self.assertEqual(without_places(findings(theirs[1])), without_places(findings(out)), text)
                self.assertNotIn('\x1b', out + err)
                want = [('%s/%s:%d: %s' % (run.dir, f, line, text)).replace('{dir}', run.dir)
                        for f, line, text in expected]
                got = findings(out)
                self.assertEqual(len(got), len(want), out + err)
                for line, prefix in zip(got, want):
                    self.assertTrue(line.startswith(prefix), (line, prefix))
                self.assertEqual(status, rc, out + err)
                if rc == 2:
                    self.assertTrue(out.splitlines()[-1].startswith('not complete: '), out)
                    self.assertNotRegex(out, r'mistakes\n$')


@unittest.skipUnless(PROGRAM, 'ZORVA_EVENTS_CONFIG_CHECK names no program')
class FilesTest(unittest.TestCase):

    def test_without_arguments_syslog_ng_conf_is_read_with_the_snippets_it_includes(self):
        run = ConfigCheckRun(self)
        folder = os.path.join(run.dir, 'conf.d')
        os.mkdir(folder)
        for name, text in [('a.conf', dest('d_hist', '"destination_type" "prevlogin"', persist='zorva')),
                           ('b.conf', dest('d_log', LOG_CONTROL, persist='zorva')),
                           ('c.conf.disabled', dest('d_x', '"destination_type" "nothing"'))]:
            with open(os.path.join(folder, name), 'w') as f:
                f.write(text)
        status, out, err = run.run([], conf_d=folder)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(findings(out), ["%s/b.conf:1: destination d_log: persist-name 'zorva' is also the one of "
                                         "destination d_hist (%s/a.conf:1): each python() destination needs its own"
                                         % (CONF_D, CONF_D)])
        self.assertIn(' python() drivers of syslog-ng-mod-zorva checked: 1 mistake\n', out)
        self.assertRegex(out, r'\n\d+ files, 2 python\(\) drivers')

    def test_a_file_it_cannot_read_is_named_and_costs_status_2(self):
        run = ConfigCheckRun(self)
        good = run.write('good.conf', dest('d_log', LOG_CONTROL))
        fifo = os.path.join(run.dir, 'fifo.conf')
        os.mkfifo(fifo)
        huge = os.path.join(run.dir, 'huge.conf')
        with open(huge, 'w') as f:
            f.truncate(64 << 20)
        link = os.path.join(run.dir, 'link.conf')
        os.symlink(good, link)
        cases = [
            ('a FIFO, never waited for', [fifo], 'fifo.conf is a FIFO, not a regular file'),
            ('a huge file', [huge], 'larger than 4194304 bytes'),
            ('a folder', [run.dir], 'is a directory, not a regular file'),
            ('a missing file', [os.path.join(run.dir, 'none.conf')], 'No such file or directory'),
            ('a missing file beside a good one', [good, os.path.join(run.dir, 'none.conf')], 'none.conf'),
            ('an unknown option', ['--strict'], 'unknown option --strict'),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                status, out, err = run.run(args)
                self.assertEqual(status, 2, out + err)
                self.assertIn(text, err)
        # a FIFO that a folder's include brings is not waited for either (syslog-ng would)
        folder = os.path.join(run.dir, 'snippets')
        os.mkdir(folder)
        os.mkfifo(os.path.join(folder, 'a.conf'))
        main = run.write('main.conf', '@include "%s"\n' % folder)
        status, out, err = run.run([main])
        self.assertEqual(status, 2, out + err)
        self.assertIn('main.conf:1: cannot be followed: @include %s: %s/a.conf is a FIFO' % (folder, folder), out)
        # a link is followed, as syslog-ng's include follows it
        self.assertEqual(run.run([link])[0], 0)
        status, out, err = run.run(['--help'])
        self.assertEqual((status, err), (0, ''))
        self.assertTrue(out.startswith('Usage: events_config_check [--help] [FILE...]\n'), out)

    def test_the_manual_page_reads_cleanly_and_agrees_with_help(self):
        page = os.path.join(SOURCE, 'man', 'events_config_check.8')
        out = subprocess.run(['groff', '-man', '-wall', '-z', page], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((out.returncode, out.stdout.decode()), (0, ''))
        shown = subprocess.run(['man', '-l', page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, MANPAGER='cat', MANWIDTH='200'), timeout=60)
        text = re.sub(r'\s+', ' ', shown.stdout.decode())
        status, usage, err = ConfigCheckRun(self).run(['--help'])
        # the synopsis, the default file and each exit status of --help
        self.assertIn(usage.splitlines()[0][len('Usage: '):], text)
        for words in ['/etc/syslog-ng/syslog-ng.conf', '/etc/syslog-ng/conf.d/*.conf', '0 No mistake',
                      '1 At least one mistake', '2 A file or include that cannot be followed']:
            self.assertIn(words, text)

    def test_without_a_snippet_syslog_ng_conf_alone_passes(self):
        # a host without the snippet reloads as before: nothing of ours to check is no mistake
        run = ConfigCheckRun(self)
        folder = os.path.join(run.dir, 'empty')
        os.mkdir(folder)
        status, out, err = run.run([], conf_d=folder)
        self.assertEqual((status, err), (0, ''), out)
        self.assertRegex(out, r'^\d+ files, 0 python\(\) drivers of syslog-ng-mod-zorva checked: 0 mistakes\n$')

    def test_it_opens_no_log_history_or_bus_only_the_configuration_and_the_settings(self):
        run = ConfigCheckRun(self)
        path = run.write('zorva.conf', example_enabled())
        folder = os.path.join(run.dir, 'conf.d')
        os.mkdir(folder)
        shutil.copy(path, folder)
        # LeakSanitizer cannot run under ptrace: the sanitizer build leaves leaks to the other cases.
        options = ':'.join(o for o in (os.environ.get('ASAN_OPTIONS'), 'detect_leaks=0') if o)
        # the snippet named, and the whole configuration syslog-ng loads (the default)
        for name, args, conf_d, config in [('the snippet', [path], None, (path,)),
                                           ('the default', [], folder, ('/etc/syslog-ng/', '/usr/share/syslog-ng/'))]:
            with self.subTest(name):
                trace = os.path.join(run.dir, 'trace')
                status, out, err = run.run(args, conf_d=conf_d,
                                           prefix=['strace', '-f', '-qq', '-o', trace, '-e',
                                                   'trace=open,openat,socket,connect'],
                                           env={'ASAN_OPTIONS': options})
                self.assertEqual(status, 0, out + err)
                with open(trace) as f:
                    calls = f.read()
                self.assertNotIn('socket(', calls)
                self.assertNotIn('connect(', calls)
                # what was opened (the loader's failed tries at its libraries left out)
                opened = re.findall(r'open(?:at)?\([^"]*"([^"]+)".*= \d+$', calls, re.M)
                allowed = config + (settings_tree.SETTINGS_DIR, '/etc/zorva-syslog.conf', '/etc/ld.so.cache',
                                    '/proc/filesystems', '/lib/', '/usr/lib/', '/lib64/',
                                    os.path.dirname(os.path.dirname(os.path.realpath(PROGRAM))) + '/',
                                    # the process's own view of itself, and ThreadSanitizer's shadow of
                                    # its data: the sanitizers' runtime opens them
                                    '/proc/self/', '/tmp/tsan.rodata.')
                others = [p for p in opened if not any(p.startswith(a) for a in allowed)]
                self.assertEqual(others, [])
                self.assertTrue(any(p.startswith(settings_tree.SETTINGS_DIR + '/') for p in opened), opened)
                if conf_d:
                    self.assertIn(CONF_D + '/zorva.conf', opened)

if __name__ == '__main__':
    unittest.main()
