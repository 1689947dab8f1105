"""The demo's build and its progress line.

Usage: demo_test.py SOURCE_DIR WORK_DIR CMAKE

WORK_DIR is configured afresh as scripts/demo configures its tree (no options), with a
query for CMake's code model, so that the target ostrel-demo is judged by the build graph
CMake generates and the tests ctest would run there.
"""

import glob
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

SOURCE, WORK, CMAKE = sys.argv[1:4]
PROGRESS = os.path.join(SOURCE, 'scripts', 'progress')
# What ostrel-host starts beside itself: the broker, the relay it launches, the check.
STARTED_BY_HOST = {'bin/ostrel-starter', 'bin/ostrel-tavrin', 'bin/ostrel-check'}


class ProgressTest(unittest.TestCase):
    """scripts/progress shows each mark while the build is still running."""

    SIGNED = '/demo/build/bin/ostrel-tavrin'
    # Each line of build output, and what the progress line shows once it has arrived.
    STEPS = [
        ('-- Build files have been written to: /demo/build', 'built:'),
        ('[  3%] Building CXX object common/CMakeFiles/x.dir/x.cpp.o', 'built: 3%'),
        ('[  7%] Building CXX object common/CMakeFiles/y.dir/y.cpp.o', 'built: 3%'),
        ('[ 47%] Signing ' + SIGNED, 'built: 3% 47% (signing ostrel-tavrin)'),
        ('[ 49%] Signing /demo/build/tests/signed/probe', 'built: 3% 47% (signing ostrel-tavrin)'),
        ('[18/20] Linking CXX executable bin/ostrel-host',
         'built: 3% 47% (signing ostrel-tavrin) 90%'),
        ('[100%] Built target ostrel-demo', 'built: 3% 47% (signing ostrel-tavrin) 90% 100%'),
    ]

    def test_each_mark_is_shown_before_the_build_ends(self):
        process = subprocess.Popen(['bash', PROGRESS, 'built:', self.SIGNED],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.kill)
        shown = b''
        for line, expected in self.STEPS:
            process.stdin.write(line.encode() + b'\n')
            process.stdin.flush()
            shown = self.shown_until(process, shown, expected.encode())
            self.assertEqual(shown.decode(), expected,
                             f'after {line!r}, with the input still open')
        process.stdin.close()
        rest = process.stdout.read()
        self.assertEqual(process.wait(), 0)
        self.assertEqual((shown + rest).decode(), self.STEPS[-1][1] + '\n')

    @staticmethod
    def shown_until(process, shown, expected, seconds=30):
        """Reads the filter's output until it is `expected`, or goes beyond it, or `seconds`
        have passed."""
        deadline = time.monotonic() + seconds
        descriptor = process.stdout.fileno()
        while expected.startswith(shown) and shown != expected and time.monotonic() < deadline:
            ready, _, _ = select.select([descriptor], [], [], 0.1)
            if ready:
                chunk = os.read(descriptor, 4096)
                if not chunk:
                    break
                shown += chunk
        return shown


class DemoTargetsTest(unittest.TestCase):
    """The target ostrel-demo builds what the demo runs, and no test or benchmark."""

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        query = os.path.join(WORK, '.cmake', 'api', 'v1', 'query', 'codemodel-v2')
        os.makedirs(os.path.dirname(query))
        open(query, 'w').close()
        configured = subprocess.run([CMAKE, '-S', SOURCE, '-B', WORK],
                                    capture_output=True, text=True)
        if configured.returncode != 0:
            raise AssertionError('configuring as the demo does failed:\n'
                                 + configured.stdout + configured.stderr)
        reply = os.path.join(WORK, '.cmake', 'api', 'v1', 'reply')
        with open(sorted(glob.glob(os.path.join(reply, 'index-*.json')))[-1]) as index:
            model_file = json.load(index)['reply']['codemodel-v2']['jsonFile']
        with open(os.path.join(reply, model_file)) as model:
            entries = json.load(model)['configurations'][0]['targets']
        cls.targets = {}
        for entry in entries:
            with open(os.path.join(reply, entry['jsonFile'])) as target:
                cls.targets[entry['id']] = json.load(target)
        cls.by_name = {target['name']: target for target in cls.targets.values()}

        # The program of every test, from ctest's files: before the build, when ctest itself
        # cannot resolve them yet.
        cls.test_programs = set()
        for name in glob.glob(os.path.join(WORK, '**', 'CTestTestfile.cmake'), recursive=True):
            with open(name) as tests:
                for program in re.findall(r'^add_test\(\[=\[[^]]*\]=\] "([^"]+)"', tests.read(),
                                          re.M):
                    cls.test_programs.add(os.path.realpath(program))

        cls.closure = {}
        pending = [cls.by_name['ostrel-demo']['id']]
        while pending:
            identifier = pending.pop()
            if identifier not in cls.closure:
                cls.closure[identifier] = cls.targets[identifier]
                pending += [d['id'] for d in cls.targets[identifier].get('dependencies', [])]

    @classmethod
    def artifacts(cls, target):
        return {artifact['path'] for artifact in target.get('artifacts', [])}

    def test_builds_no_test_or_benchmark(self):
        self.assertIn(os.path.realpath(os.path.join(WORK, 'tests/install/install_check_test')),
                      self.test_programs, 'the test programs are not found')
        for target in self.closure.values():
            name = target['name']
            directory = target['paths']['source']
            with self.subTest(target=name):
                for artifact in self.artifacts(target):
                    path = os.path.realpath(os.path.join(WORK, artifact))
                    self.assertFalse(path in self.test_programs, f'{artifact}: a program ctest runs')
                self.assertFalse(re.match(r'(bench|fuzz)(/|$)', directory),
                                 f'defined in {directory}')
                if name != 'ostrel-demo' and re.match(r'tests(/|$)', directory):
                    self.assertTrue(directory.startswith('tests/fixtures/'),
                                    f'a test part in {directory}, not a fixture')
                fragments = ' '.join(f['fragment'] for f in
                                     target.get('link', {}).get('commandFragments', []))
                self.assertNotRegex(fragments, r'lib(gtest|gmock|benchmark)',
                                    'links a test or benchmark framework')

    def test_builds_what_the_demo_runs(self):
        run = set(STARTED_BY_HOST)
        for script in ('demo-exchange', 'stand-in-service'):
            with open(os.path.join(SOURCE, 'scripts', script)) as text:
                run |= set(re.findall(r'^\s*"\$build/([^"]+)"', text.read(), re.M))
        self.assertIn('tests/fixtures/tls/ostrel-tls-fixture', run)
        made = set()
        for target in self.closure.values():
            made |= self.artifacts(target)
        names = {target['name'] for target in self.closure.values()}
        with open(os.path.join(WORK, 'codesign', 'signed-copies.txt')) as copies:
            for copy in copies.read().split('\n'):
                if copy:
                    _, target, destination = copy.split(' ')
                    if target in names:
                        made.add(os.path.relpath(destination, WORK))
        self.assertEqual(sorted(run - made), [], 'run by the demo, not built by ostrel-demo')


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
