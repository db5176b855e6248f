"""The completions load in their shells and offer every option of each
program's help (and none that the program does not know), and an option
that takes a file completes file names. bash is always there; zsh and
fish are tried where they are installed."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from programs import OPTION, PROGRAMS, SOURCE_DIR, assert_options_match_help, help_values

COMPLETIONS = SOURCE_DIR / 'completions'
# For each program, an option whose value is a file.
FILE_OPTION = {'vesk': '-file', 'vesk-server': '--token-file'}


def file_options(name):
    """The options whose value is a file: vesk-open's are those that its
    help shows taking a PATH, in both spellings."""
    if name != 'vesk-open':
        return [FILE_OPTION[name]]
    return [option for option, value in help_values(name).items() if value == 'PATH']


def offered(name, words):
    """The options among `words`, vesk's double-dash spellings folded into
    the single-dash ones that its help shows."""
    found = set()
    for word in words:
        for option in OPTION.findall(word):
            if name == 'vesk' and option.startswith('--'):
                option = option[1:]
            found.add(option)
    return found


class Completions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A folder with one file to complete, with a space in its name.
        cls.folder = tempfile.TemporaryDirectory(prefix='vesk-completion-')
        Path(cls.folder.name, 'secret file.txt').write_text('x')

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check_options(self, name, candidates):
        assert_options_match_help(self, name, candidates, 'the completions')

    # --- bash -----------------------------------------------------------
    def bash_complete(self, name, words):
        """COMPREPLY for the command line `words`, the last one being
        completed, as bash-completion would ask for it."""
        script = (f'source "$1"; COMP_WORDS=("${{@:2}}"); COMP_CWORD=$(($# - 2)); '
                  f'complete -p {name} >/dev/null; fn=$(complete -p {name} | sed -E "s/.* -F ([^ ]+) .*/\\1/"); '
                  f'"$fn"; printf "%s\\n" "${{COMPREPLY[@]}}"')
        run = subprocess.run(['bash', '--norc', '--noprofile', '-c', script, 'bash',
                              str(COMPLETIONS / 'bash' / name), name, *words],
                             capture_output=True, text=True, cwd=self.folder.name, timeout=30, check=False)
        self.assertEqual((run.returncode, run.stderr), (0, ''), f'bash completion of {name}')
        return [line for line in run.stdout.splitlines() if line]

    def test_bash(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.check_options(name, offered(name, self.bash_complete(name, ['-'])))
                for option in file_options(name):
                    self.assertEqual(self.bash_complete(name, [option, 'sec']), ['secret file.txt'], option)
                    if len(option) > 2:
                        # bash splits an attached value at "=".
                        self.assertEqual(self.bash_complete(name, [option, '=', 'sec']), ['secret file.txt'], option)

    # --- zsh ------------------------------------------------------------
    def zsh_complete(self, line):
        """What zsh lists for `line` and a tab, in an interactive zsh on a
        terminal of its own (zpty), with the project's completions loaded."""
        driver = r'''
zmodload zsh/zpty
zpty shell zsh -f -i
# Control-T completes and then, once the listing is drawn, writes a marker:
# keys typed after a tab would make zsh leave the listing out.
zpty -w shell 'listed() { zle complete-word; zle -R; print -n "DO""NE" >$TTY; }; zle -N listed; bindkey "^T" listed'
zpty -w shell "stty rows 200 columns 200; PS1=''; LISTMAX=10000; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -d $2/dump; print RE''ADY"
zpty -r shell line '*READY*'
zpty -w -n shell "$3"$'\x14'
zpty -r shell out '*DONE*'
print -r -- "${out%DONE}"
zpty -d shell
'''
        with tempfile.TemporaryDirectory(prefix='vesk-zsh-') as home:
            run = subprocess.run(['zsh', '-f', '-c', driver, 'zsh', str(COMPLETIONS / 'zsh'), home, line],
                                 capture_output=True, text=True, cwd=self.folder.name, timeout=60, check=False,
                                 env={**os.environ, 'HOME': home, 'TERM': 'dumb'})
        self.assertEqual(run.returncode, 0, run.stderr)
        return re.sub(r'\x1b\[[0-9;?]*[A-Za-z]', '', run.stdout)

    @unittest.skipUnless(shutil.which('zsh'), 'zsh is not installed: its completions are not tried')
    def test_zsh(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                path = COMPLETIONS / 'zsh' / f'_{name}'
                self.assertEqual(subprocess.run(['zsh', '-n', str(path)], check=False).returncode, 0)
                self.assertEqual(path.read_text().splitlines()[0], f'#compdef {name}')
                listing = self.zsh_complete(f'{name} -')
                # Only the listing's option column: the descriptions follow "--".
                words = [part.split(' -- ')[0] for part in listing.splitlines()]
                self.check_options(name, offered(name, words))
                for option in file_options(name):
                    self.assertIn('secret\\ file.txt', self.zsh_complete(f'{name} {option} sec'), option)

    # --- fish -----------------------------------------------------------
    def fish_complete(self, name, line):
        run = subprocess.run(['fish', '--no-config', '-c', 'source $argv[1]; complete -C $argv[2]',
                              str(COMPLETIONS / 'fish' / f'{name}.fish'), line],
                             capture_output=True, text=True, cwd=self.folder.name, timeout=30, check=False)
        self.assertEqual((run.returncode, run.stderr), (0, ''))
        return [entry.split('\t')[0] for entry in run.stdout.splitlines()]

    @unittest.skipUnless(shutil.which('fish'), 'fish is not installed: its completions are not tried')
    def test_fish(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.check_options(name, offered(name, self.fish_complete(name, f'{name} -')))
                for option in file_options(name):
                    self.assertEqual(self.fish_complete(name, f'{name} {option} sec'), ['secret file.txt'], option)
                # No file where no file belongs.
                self.assertEqual(self.fish_complete(name, f'{name} sec'), [])


if __name__ == '__main__':
    unittest.main()
