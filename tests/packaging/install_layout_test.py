"""`cmake --install` lays out the tree that the packages are made from: each
file where its kind belongs under the prefix, the configuration in PREFIX/etc
(in /etc for the prefix /usr, below DESTDIR), a unit that names the
installed program and passes systemd-analyze verify, and a line for each
file installed."""
import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from programs import BUILD_DIR

CMAKE = os.environ.get('CMAKE_COMMAND', 'cmake')

CLIENTS = [
    'bin/vesk', 'bin/vesk-open',
    'share/man/man1/vesk.1.gz', 'share/man/man1/vesk-open.1.gz',
    'share/bash-completion/completions/vesk', 'share/bash-completion/completions/vesk-open',
    'share/zsh/vendor-completions/_vesk', 'share/zsh/vendor-completions/_vesk-open',
    'share/fish/vendor_completions.d/vesk.fish', 'share/fish/vendor_completions.d/vesk-open.fish',
    'share/doc/vesk/copyright', 'share/doc/vesk/LICENSE', 'share/doc/vesk/NOTICE',
    'share/doc/vesk/README', 'share/doc/vesk/changelog.Debian.gz',
]
SERVER = [
    'bin/vesk-server',
    'share/man/man8/vesk-server.8.gz',
    'share/bash-completion/completions/vesk-server',
    'share/zsh/vendor-completions/_vesk-server',
    'share/fish/vendor_completions.d/vesk-server.fish',
    'lib/systemd/system/vesk-server.service',
    'lib/sysusers.d/vesk-server.conf',
    'lib/tmpfiles.d/vesk-server.conf',
    'ETC/vesk/vesk-server.env',
    'share/doc/vesk-server/copyright', 'share/doc/vesk-server/LICENSE', 'share/doc/vesk-server/NOTICE',
    'share/doc/vesk-server/README', 'share/doc/vesk-server/changelog.Debian.gz',
    'share/doc/vesk-server/operating.md', 'share/doc/vesk-server/api.md', 'share/doc/vesk-server/how-it-works.md',
    'share/doc/vesk-server/examples/tokens', 'share/doc/vesk-server/examples/nginx-vesk.conf',
]
EXECUTABLES = {'bin/vesk', 'bin/vesk-open', 'bin/vesk-server'}


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob('*') if p.is_file())


def install(prefix, destdir=None, component=None):
    env = dict(os.environ)
    env.pop('DESTDIR', None)
    if destdir:
        env['DESTDIR'] = str(destdir)
    args = [CMAKE, '--install', str(BUILD_DIR), '--prefix', str(prefix)]
    if component:
        args += ['--component', component]
    run = subprocess.run(args, capture_output=True, text=True, env=env, timeout=120, check=False)
    if run.returncode != 0:
        raise AssertionError(f'{" ".join(args)} failed:\n{run.stdout}{run.stderr}')
    return run.stdout


class InstallLayout(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix='vesk-install-')
        self.root = Path(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def test_layouts(self):
        # (name, --prefix, DESTDIR, root the files land under, where etc lands)
        cases = [
            ('a prefix of its own', self.root / 'prefix', None, self.root / 'prefix', 'etc'),
            ('/usr below DESTDIR', Path('/usr'), self.root / 'stage', self.root / 'stage' / 'usr', '../etc'),
        ]
        for name, prefix, destdir, lands, etc in cases:
            with self.subTest(layout=name):
                said = install(prefix, destdir)
                expected = sorted(os.path.normpath(f.replace('ETC', etc)) for f in CLIENTS + SERVER)
                top = lands if destdir is None else destdir
                got = sorted(os.path.normpath(os.path.relpath(top / f, lands)) for f in files_under(top))
                self.assertEqual(got, expected)
                # It says what it installs, one line a file, by where it lands.
                for path in expected:
                    installed = os.path.normpath(prefix / path)
                    self.assertIn(f'-- Installing: {destdir or ""}{installed}\n', said)

                for path in expected:
                    mode = stat.S_IMODE((lands / path).stat().st_mode)
                    if path in EXECUTABLES:
                        self.assertEqual(mode, 0o755, path)
                    elif path.endswith('vesk-server.env'):
                        # It may hold a database password.
                        self.assertEqual(mode, 0o600, path)
                    else:
                        self.assertEqual(mode, 0o644, path)

                unit = (lands / 'lib/systemd/system/vesk-server.service').read_text()
                self.assertIn(f'\nExecStart={prefix}/bin/vesk-server\n', unit)
                self.assertIn(f'\nEnvironmentFile=-{os.path.normpath(prefix / etc)}/vesk/vesk-server.env\n', unit)

    def test_components_split_the_tree(self):
        for component, files in (('clients', CLIENTS), ('server', SERVER)):
            with self.subTest(component=component):
                prefix = self.root / component
                install(prefix, component=component)
                self.assertEqual(files_under(prefix), sorted(f.replace('ETC', 'etc') for f in files))

    def test_changelog_names_the_version_packaged(self):
        # A version raised without a changelog entry ships a changelog that
        # ends a release early.
        prefix = self.root / 'changelog'
        install(prefix, component='clients')
        newest = gzip.decompress((prefix / 'share/doc/vesk/changelog.Debian.gz').read_bytes()).decode()
        version = re.search(r'^CMAKE_PROJECT_VERSION:\w+=(.*)$', (BUILD_DIR / 'CMakeCache.txt').read_text(), re.M)
        self.assertTrue(newest.startswith(f'vesk ({version.group(1)}-1) '), newest.split('\n')[0])

    @unittest.skipUnless(shutil.which('systemd-analyze'), 'systemd-analyze is not installed')
    def test_unit_passes_systemd_analyze_verify(self):
        prefix = self.root / 'verify'
        install(prefix, component='server')
        # verify looks for the program the unit runs and its man page.
        run = subprocess.run(['systemd-analyze', 'verify', str(prefix / 'lib/systemd/system/vesk-server.service')],
                             capture_output=True, text=True, timeout=60, check=False,
                             env={**os.environ, 'MANPATH': str(prefix / 'share/man')})
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ''))


if __name__ == '__main__':
    unittest.main()
