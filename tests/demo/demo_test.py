"""The demo's build and its progress line.

Usage: demo_test.py SOURCE_DIR WORK_DIR CMAKE

WORK_DIR is configured afresh as scripts/demo configures its tree (no
options), with a query for CMake's code model, so that the target ostrel-demo
is judged by the build graph CMake generates and the tests ctest would run
there.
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
# What ostrel-host starts beside itself: the broker, the relay, the check.
STARTED_BY_HOST = {
    'bin/ostrel-starter', 'bin/ostrel-tavrin', 'bin/ostrel-check'}


class ProgressTest(unittest.TestCase):
    """scripts/progress shows each mark while the build still runs."""

    SIGNED = '/demo/build/bin/ostrel-tavrin'
    SIGNING = ' 47% (signing ostrel-tavrin)'
    # Each line of build output, and the progress line once it has arrived.
    STEPS = [
        ('-- Build files have been written to: /demo/build', 'built:'),
        ('[  3%] Building CXX object x.cpp.o', 'built: 3%'),
        ('[  7%] Building CXX object y.cpp.o', 'built: 3%'),
        ('[ 47%] Signing ' + SIGNED, 'built: 3%' + SIGNING),
        ('[ 49%] Signing /demo/build/tests/probe', 'built: 3%' + SIGNING),
        ('[18/20] Linking CXX executable bin/ostrel-host',
         'built: 3%' + SIGNING + ' 90%'),
        ('[100%] Built target ostrel-demo',
         'built: 3%' + SIGNING + ' 90% 100%'),
    ]

    def test_each_mark_is_shown_before_the_build_ends(self):
        process = subprocess.Popen(
            ['bash', PROGRESS, 'built:', self.SIGNED],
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
        """Reads the filter's output until it is `expected`, or goes beyond
        it, or `seconds` have passed."""
        deadline = time.monotonic() + seconds
        descriptor = process.stdout.fileno()
        while (expected.startswith(shown) and shown != expected
               and time.monotonic() < deadline):
            ready, _, _ = select.select([descriptor], [], [], 0.1)
            if ready:
                chunk = os.read(descriptor, 4096)
                if not chunk:
                    break
                shown += chunk
        return shown


class DemoTargetsTest(unittest.TestCase):
    """ostrel-demo builds what the demo runs, and no test or benchmark."""

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        api = os.path.join(WORK, '.cmake', 'api', 'v1')
        os.makedirs(os.path.join(api, 'query'))
        open(os.path.join(api, 'query', 'codemodel-v2'), 'w').close()
        configured = subprocess.run([CMAKE, '-S', SOURCE, '-B', WORK],
                                    capture_output=True, text=True)
        if configured.returncode != 0:
            raise AssertionError('configuring as the demo does failed:\n'
                                 + configured.stdout + configured.stderr)
        reply = os.path.join(api, 'reply')
        index = sorted(glob.glob(os.path.join(reply, 'index-*.json')))[-1]
        with open(index) as text:
            model = json.load(text)['reply']['codemodel-v2']['jsonFile']
        with open(os.path.join(reply, model)) as text:
            entries = json.load(text)['configurations'][0]['targets']
        cls.targets = {}
        for entry in entries:
            with open(os.path.join(reply, entry['jsonFile'])) as text:
                cls.targets[entry['id']] = json.load(text)

        # The program of every test, from ctest's files: before the build,
        # ctest itself cannot resolve them yet.
        cls.test_programs = set()
        pattern = re.compile(r'^add_test\(\[=\[[^]]*\]=\] "([^"]+)"', re.M)
        files = os.path.join(WORK, '**', 'CTestTestfile.cmake')
        for name in glob.glob(files, recursive=True):
            with open(name) as text:
                for program in pattern.findall(text.read()):
                    cls.test_programs.add(os.path.realpath(program))

        demo = [t['id'] for t in cls.targets.values()
                if t['name'] == 'ostrel-demo']
        if not demo:
            raise AssertionError('no target ostrel-demo')
        cls.closure = {}
        pending = list(demo)
        while pending:
            identifier = pending.pop()
            if identifier not in cls.closure:
                target = cls.targets[identifier]
                cls.closure[identifier] = target
                pending += [d['id'] for d in target.get('dependencies', [])]

    @staticmethod
    def artifacts(target):
        return {artifact['path'] for artifact in target.get('artifacts', [])}

    def test_builds_no_test_or_benchmark(self):
        known = os.path.join(WORK, 'tests', 'install', 'install_check_test')
        self.assertIn(os.path.realpath(known), self.test_programs,
                      'the test programs are not found')
        for target in self.closure.values():
            name = target['name']
            directory = target['paths']['source']
            with self.subTest(target=name):
                for artifact in self.artifacts(target):
                    path = os.path.realpath(os.path.join(WORK, artifact))
                    self.assertFalse(path in self.test_programs,
                                     f'{artifact}: a program ctest runs')
                self.assertFalse(re.match(r'(bench|fuzz)(/|$)', directory),
                                 f'defined in {directory}')
                if name != 'ostrel-demo' and re.match(r'tests(/|$)',
                                                      directory):
                    self.assertTrue(directory.startswith('tests/fixtures/'),
                                    f'a test part in {directory}')
                link = target.get('link', {}).get('commandFragments', [])
                fragments = ' '.join(f['fragment'] for f in link)
                self.assertNotRegex(fragments, r'lib(gtest|gmock|benchmark)',
                                    'links a test or benchmark framework')

    def test_builds_what_the_demo_runs(self):
        run = set(STARTED_BY_HOST)
        for script in ('demo-exchange', 'stand-in-service'):
            with open(os.path.join(SOURCE, 'scripts', script)) as text:
                run |= set(re.findall(r'^\s*"\$build/([^"]+)"', text.read(),
                                      re.M))
        self.assertIn('tests/fixtures/tls/ostrel-tls-fixture', run)
        made = set()
        for target in self.closure.values():
            made |= self.artifacts(target)
        names = {target['name'] for target in self.closure.values()}
        signed = os.path.join(WORK, 'codesign', 'signed-copies.txt')
        with open(signed) as copies:
            for copy in copies.read().split('\n'):
                if copy:
                    _, target, destination = copy.split(' ')
                    if target in names:
                        made.add(os.path.relpath(destination, WORK))
        self.assertEqual(sorted(run - made), [],
                         'run by the demo, not built by ostrel-demo')


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
