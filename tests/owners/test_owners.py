"""tools/owners.py on a small tree whose faults are known: two units write
slot.a and slot.p.n (one of them through a whole part), a local's field is
nobody's, a field handed as an int * is its caller's write, a pointer to a
field's bytes kept in a variable writes it, a clear from a field on with
offsetof is the slot's own (slot.*), x.h and y.h include each other, tab and
other call each other."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, '..', '..', 'tools', 'owners.py')
TREE = os.path.join(HERE, 'tree', 'src')


def run(allow_text):
    with tempfile.NamedTemporaryFile('w', suffix='.allow', delete=False) as fh:
        fh.write(allow_text)
    try:
        p = subprocess.run([sys.executable, TOOL, '--src', TREE, '--allow', fh.name, '--fields'],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    finally:
        os.unlink(fh.name)
    return p.returncode, p.stdout


@unittest.skipUnless(shutil.which('clang++-14') or shutil.which('clang++'), 'no clang++')
class OwnersTest(unittest.TestCase):
    def test_second_writers_and_the_cycle_fail(self):
        rc, out = run('')
        self.assertEqual(rc, 1, out)
        self.assertIn('  slot.a (NEW)\n    other: src/other.cpp:13 other\n    tab: src/tab.cpp:12 tab_set\n', out)
        self.assertIn('  slot.p.n (NEW)\n    other: src/other.cpp:15 other\n', out)
        self.assertIn('  slot.p.buf (NEW)\n    other: src/other.cpp:14 other, src/other.cpp:15 other\n    tab: src/tab.cpp:14 tab_set\n', out)
        self.assertIn('by more than one unit: 3 (0 meant, 0 pending, 3 new)', out)
        self.assertIn('  files: x.h y.h\n', out)
        self.assertIn('  calls: other tab\n    other -> tab: tab_set\n    tab -> other: other\n', out)
        # Each field's writers, as the full list gives them.
        for line in ('  slot.*: tab\n', '  slot.b: other\n', '  slot.p.buf: other tab\n', '  slot.p.n: other tab\n'):
            self.assertIn(line, out)

    def test_allow_list_names_the_units_allowed(self):
        allow = ('field slot.a other tab -- meant here\n'
                 'field slot.p.n other -- pending: tab is not named\n')
        rc, out = run(allow)
        self.assertIn('  slot.a (meant)\n', out)
        self.assertIn('  slot.p.n (NEW)\n', out)
        rc, out = run(allow.replace('slot.p.n other', 'slot.p.n other tab'))
        self.assertIn('(1 meant, 1 pending, 1 new)', out)
        self.assertEqual(rc, 1, 'the include cycle still fails')

    def test_allow_list_that_names_too_much_fails(self):
        cases = [
            ('field slot.b other tab -- once two\n',
             '  slot.b: no longer written by two units; take its line out of the allow-list\n'),
            ('field slot.a other tab gone -- once three\n',
             '  slot.a: gone no longer write it; take them out of its allow-list line\n'),
        ]
        for allow, said in cases:
            _, out = run(allow)
            self.assertIn(said, out)

    def test_allow_line_without_reason_is_refused(self):
        rc, out = run('field slot.a other tab\n')
        self.assertNotIn(rc, (0, 1), out)
        self.assertIn('want "field KEY UNIT... -- reason"', out)


if __name__ == '__main__':
    unittest.main()
