"""What the packaging tests share: the three programs, the options that
their help lists, and where their man pages and completions lie."""
import os
import re
import subprocess
from pathlib import Path

SOURCE_DIR = Path(os.environ.get('VESK_SOURCE_DIR', Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get('VESK_BUILD_DIR', SOURCE_DIR / 'build'))


def program_path(name):
    variable = {'vesk': 'VESK_BIN', 'vesk-open': 'VESK_OPEN_BIN', 'vesk-server': 'VESK_SERVER_BIN'}[name]
    default = BUILD_DIR / ('server' if name == 'vesk-server' else 'src') / name
    return Path(os.environ.get(variable, default))


# How each program is asked for help, where the text goes, and its man page.
PROGRAMS = {
    'vesk': {'help': ['-h'], 'stream': 'stderr', 'page': 'vesk.1'},
    'vesk-open': {'help': ['--help'], 'stream': 'stdout', 'page': 'vesk-open.1'},
    'vesk-server': {'help': ['--help'], 'stream': 'stdout', 'page': 'vesk-server.8'},
}

OPTION = re.compile(r'(?<![\w-])(--?[a-zA-Z][\w-]*)')
# Options a program takes but leaves out of its help listing.
UNLISTED = {'vesk': {'-h', '-help'}}


def help_text(name):
    info = PROGRAMS[name]
    run = subprocess.run([str(program_path(name)), *info['help']], capture_output=True, text=True,
                         timeout=30, check=False)
    if run.returncode != 0:
        raise AssertionError(f'{name} {" ".join(info["help"])} exited {run.returncode}: {run.stderr}')
    return getattr(run, info['stream'])


def help_options(name):
    """The options that the help lists: on each line that starts, after
    indentation, with a dash, the options before the description (which
    stands after two spaces or more, or on the next line)."""
    options = []
    for line in help_text(name).splitlines():
        match = re.match(r'^\s+(-\S.*?)(?:\s{2,}|\t|$)', line)
        if not match:
            continue
        for option in OPTION.findall(match.group(1)):
            if option not in options:
                options.append(option)
    if len(options) < 4:
        raise AssertionError(f'{name}: no option list found in its help:\n{help_text(name)}')
    return options


def help_values(name):
    """The value that each option of the help takes, as the help names it
    ("PATH"), or '' for an option without one."""
    values = {}
    for line in help_text(name).splitlines():
        match = re.match(r'^\s+(-\S.*?)(?:\s{2,}|\t|$)', line)
        if not match:
            continue
        options = OPTION.findall(match.group(1))
        value = OPTION.sub('', match.group(1)).replace(',', ' ').split()
        for option in options:
            values.setdefault(option, value[0] if value else '')
    return values


def assert_options_match_help(test, name, options, where):
    """Fails `test` unless `options` (a set, as found in `where`) holds
    every option of the program's help and none that the program does not
    know."""
    listed = set(help_options(name))
    test.assertEqual(sorted(listed - options), [], f'options of the help missing from {where}')
    test.assertEqual(sorted(options - listed - UNLISTED.get(name, set())), [],
                     f'options in {where} that the help does not list')


def help_variables(name):
    return sorted(set(re.findall(r'\[(VESK_[A-Z_]+)\]', help_text(name))))
