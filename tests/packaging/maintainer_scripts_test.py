"""vesk-server's maintainer scripts against stand-ins for systemctl,
systemd-run, systemd-sysusers and systemd-tmpfiles that record their calls:
with and without a running systemd (a private /run in a mount namespace of
its own), an upgrade restarts a running service only when the new program
accepts its settings, and nothing calls systemctl where systemd does not
run but to remove the unit's links."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from programs import SOURCE_DIR

SCRIPTS = SOURCE_DIR / 'packaging' / 'debian' / 'vesk-server'

STUB = r'''#!/bin/sh
name=${0##*/}
echo "$name $*" >> "$STUB_LOG"
case "$name $1" in
  "systemctl is-active") exit "$STUB_ACTIVE" ;;
  "systemctl show")
    case "$*" in
      *--property=Environment\ *) printf '%s\n' "$STUB_ENVIRONMENT" ;;
      *--property=EnvironmentFiles*) echo "/etc/vesk/vesk-server.env (ignore_errors=yes)" ;;
      *--property=User*) echo vesk ;;
      *--property=WorkingDirectory*) echo /var/lib/vesk ;;
    esac ;;
  systemd-run*)
    [ "$STUB_CHECK" = 0 ] || echo "vesk-server: VESK_SERVER_MAX_CONNECTIONS: \"0\": expected a whole number" >&2
    exit "$STUB_CHECK" ;;
esac
exit 0
'''

MADE = ['systemd-sysusers /usr/lib/sysusers.d/vesk-server.conf',
        'systemd-tmpfiles --create /usr/lib/tmpfiles.d/vesk-server.conf']
ASKED = ['systemctl daemon-reload', 'systemctl is-active --quiet vesk-server.service']
CHECKED = [
    'systemctl show --property=User --value vesk-server.service',
    'systemctl show --property=WorkingDirectory --value vesk-server.service',
    'systemctl show --property=Environment --value vesk-server.service',
    'systemctl show --property=EnvironmentFiles --value vesk-server.service',
    'systemd-run --quiet --wait --pipe --collect --property=User=vesk '
    '--property=WorkingDirectory=/var/lib/vesk '
    '--property=Environment=VESK_SERVER_LISTEN=127.0.0.1:9000 "A=two words" '
    '--property=EnvironmentFile=-/etc/vesk/vesk-server.env /usr/bin/vesk-server --check',
]
RESTART = ['systemctl restart vesk-server.service']
DISABLE = ['systemctl --no-reload disable vesk-server.service']


def can_unshare():
    if shutil.which('unshare') is None:
        return False
    return subprocess.run(['unshare', '-m', 'true'], capture_output=True, check=False).returncode == 0


@unittest.skipUnless(can_unshare(), 'no mount namespace can be made here (needs root): the scripts are not tried')
class MaintainerScripts(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix='vesk-maintainer-')
        self.stubs = Path(self.scratch.name, 'bin')
        self.stubs.mkdir()
        for name in ('systemctl', 'systemd-run', 'systemd-sysusers', 'systemd-tmpfiles'):
            (self.stubs / name).write_text(STUB)
            (self.stubs / name).chmod(0o755)
        self.log = Path(self.scratch.name, 'calls')

    def tearDown(self):
        self.scratch.cleanup()

    def run_script(self, script, args, systemd, active=0, check=0):
        self.log.write_text('')
        # A /run of its own, with or without the folder that says systemd runs.
        setup = 'mount -t tmpfs vesk-test /run && ' + ('mkdir -p /run/systemd/system && ' if systemd else '')
        run = subprocess.run(
            ['unshare', '-m', 'sh', '-c', setup + 'exec sh "$0" "$@"', str(SCRIPTS / script), *args],
            capture_output=True, text=True, timeout=60, check=False,
            env={'PATH': f'{self.stubs}:/usr/bin:/bin', 'STUB_LOG': str(self.log), 'STUB_ACTIVE': str(active),
                 'STUB_CHECK': str(check), 'STUB_ENVIRONMENT': 'VESK_SERVER_LISTEN=127.0.0.1:9000 "A=two words"'})
        return run.returncode, self.log.read_text().splitlines(), run.stderr

    def test_scripts(self):
        # (what happens, script, arguments, systemd runs, service active, --check status, calls)
        cases = [
            ('first install, no systemd', 'postinst', ['configure', ''], False, 0, 0, MADE),
            ('upgrade, no systemd', 'postinst', ['configure', '0.9.0-1'], False, 0, 0, MADE),
            ('first install', 'postinst', ['configure', ''], True, 0, 0, MADE + ['systemctl daemon-reload']),
            ('upgrade of a stopped service', 'postinst', ['configure', '0.9.0-1'], True, 3, 0, MADE + ASKED),
            ('upgrade of a running service whose settings hold', 'postinst', ['configure', '0.9.0-1'], True, 0, 0,
             MADE + ASKED + CHECKED + RESTART),
            ('upgrade of a running service whose settings the new version refuses', 'postinst',
             ['configure', '0.9.0-1'], True, 0, 2, MADE + ASKED + CHECKED),
            ('removal', 'prerm', ['remove'], True, 0, 0, ['systemctl stop vesk-server.service'] + DISABLE),
            ('removal, no systemd', 'prerm', ['remove'], False, 0, 0, DISABLE),
            ('upgrade, before the files change', 'prerm', ['upgrade', '1.0.0-1'], True, 0, 0, []),
            ('purge', 'postrm', ['purge'], True, 0, 0, ['systemctl daemon-reload']),
            ('purge, no systemd', 'postrm', ['purge'], False, 0, 0, []),
        ]
        for name, script, args, systemd, active, check, calls in cases:
            with self.subTest(name):
                status, made, said = self.run_script(script, args, systemd, active, check)
                self.assertEqual(status, 0, said)
                self.assertEqual(made, calls)
                if check != 0:
                    self.assertRegex(said, r'^vesk-server: VESK_SERVER_MAX_CONNECTIONS: .*\n'
                                           r'vesk-server: the running service was left as it is')


if __name__ == '__main__':
    unittest.main()
