"""The README's and the guides' examples, run as a reader would run them.

Every fenced `sh` block of README.md and docs/*.md runs, in the order the
file gives them, in one shell per file: in a scratch folder that holds the
source tree's entries (linked, so an example cannot change them) and the
build tree under the names the examples use (build-demo/, build/). The
shell runs in a network namespace of its own, so the service the examples
start on 127.0.0.1:8787 meets no other program's port. A block that cannot
run here says why in a `<!-- not run: ... -->` line just before it; a
`text` block after `<!-- output of: COMMAND -->` must be exactly what
COMMAND prints. Relative links between the files must reach a file and,
where they name one, a heading.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = os.environ['VESK_SOURCE_DIR']
BUILD = os.environ['VESK_BUILD_DIR']
SHELL_LANGUAGES = {'sh', 'bash', 'shell', 'console'}
PORT = 8787
# A file's examples take seconds; this bounds a file whose example hangs.
FILE_DEADLINE = 300


def documents():
    docs = os.path.join(SOURCE, 'docs')
    names = ['README.md'] + sorted('docs/' + n for n in os.listdir(docs) if n.endswith('.md'))
    return [(name, Path(SOURCE, name).read_text(encoding='utf-8')) for name in names]


class Block:
    def __init__(self, language, text, line, marker):
        self.language, self.text, self.line, self.marker = language, text, line, marker


def blocks(text):
    """The fenced blocks of a Markdown text (a list item's indented ones
    too), each with the HTML comment on the last non-blank line before it,
    if any."""
    found = []
    lines = text.split('\n')
    i = 0
    while i < len(lines):
        fence = re.match(r'^( *)```(\S*)$', lines[i])
        if not fence:
            i += 1
            continue
        indent = fence.group(1)
        before = next((l for l in reversed(lines[:i]) if l.strip()), '').strip()
        marker = re.match(r'^<!-- (not run|output of): (.*) -->$', before)
        end = lines.index(indent + '```', i + 1)
        body = [l[len(indent):] if l.startswith(indent) else l for l in lines[i + 1:end]]
        found.append(Block(fence.group(2), '\n'.join(body) + '\n', i + 1,
                           (marker.group(1), marker.group(2)) if marker else None))
        i = end + 1
    return found


def slug(heading):
    """The anchor a heading gets when the Markdown is shown."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower())
    return text.replace(' ', '-')


def scratch_folder():
    folder = tempfile.mkdtemp(prefix='vesk-docs-')
    for entry in os.listdir(SOURCE):
        if entry.startswith('build') or entry == '.git':
            continue
        os.symlink(os.path.join(SOURCE, entry), os.path.join(folder, entry))
    for name in ('build-demo', 'build'):
        os.symlink(BUILD, os.path.join(folder, name))
    return folder


def environment(folder):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('VESK_') and k not in ('KOLV_URL', 'http_proxy', 'https_proxy',
                                                         'HTTP_PROXY', 'HTTPS_PROXY')}
    env['HOME'] = folder  # no token file or configuration of the machine's user
    env['PATH'] = '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin'
    return env


# Run before a file's blocks: stops what they left running, however the
# script ends, and waits for a service started in the background.
PRELUDE = r'''
set -euo pipefail
trap 'jobs -p | xargs -r kill 2>/dev/null || true' EXIT
listening() {
  # the service that the block before started listens, or has died
  local pid=$!
  until (exec 3<>/dev/tcp/127.0.0.1/%d) 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the service did not start" >&2; return 1; }
    sleep 0.05
  done
}
''' % PORT


def script_of(name, found):
    parts = [PRELUDE]
    for block in found:
        parts.append('echo "== %s:%d" >&2\n' % (name, block.line))
        parts.append(block.text)
        if re.search(r'vesk-server .*&\s*$', block.text, re.M):
            parts.append('listening\n')
    return ''.join(parts)


def run_isolated(script, folder):
    """`script` in bash, in a network namespace of its own with loopback up."""
    inner = 'ip link set lo up && exec bash "$0"'
    path = os.path.join(folder, '.examples.sh')
    with open(path, 'w', encoding='utf-8') as out:
        out.write(script)
    return subprocess.run(['unshare', '--map-root-user', '--net', 'sh', '-c', inner, path],
                          cwd=folder, env=environment(folder), capture_output=True, text=True,
                          timeout=FILE_DEADLINE)


class Examples(unittest.TestCase):
    def test_every_shell_block_runs_or_says_why_not(self):
        for name, text in documents():
            with self.subTest(file=name):
                found = blocks(text)
                runnable = []
                for block in found:
                    where = '%s:%d' % (name, block.line)
                    if block.language in SHELL_LANGUAGES:
                        self.assertEqual(block.language, 'sh', where + ': shell examples are fenced as sh')
                        if block.marker is None:
                            runnable.append(block)
                        else:
                            self.assertEqual(block.marker[0], 'not run', where)
                            self.assertTrue(block.marker[1].strip(), where + ': say why it is not run')
                    elif block.marker is not None:
                        self.assertEqual((block.marker[0], block.language), ('output of', 'text'), where)
                if not runnable:
                    continue
                folder = scratch_folder()
                try:
                    done = run_isolated(script_of(name, runnable), folder)
                finally:
                    shutil.rmtree(folder)
                self.assertEqual(done.returncode, 0, '%s\nstdout:\n%s\nstderr:\n%s' %
                                 (name, done.stdout[-4000:], done.stderr[-4000:]))

    def test_every_shown_output_is_what_the_command_prints(self):
        env = environment(tempfile.gettempdir())
        env['PATH'] = os.path.join(BUILD, 'src') + ':' + os.path.join(BUILD, 'server') + ':' + env['PATH']
        shown = 0
        for name, text in documents():
            for block in blocks(text):
                if block.marker and block.marker[0] == 'output of':
                    shown += 1
                    done = subprocess.run(['sh', '-c', block.marker[1]], env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, '%s:%d: %s' % (name, block.line, done.stderr))
                    self.assertEqual(done.stdout or done.stderr, block.text, '%s:%d' % (name, block.line))
        self.assertGreaterEqual(shown, 2)

    def test_every_relative_link_reaches_its_file_and_heading(self):
        headings = {}
        texts = dict(documents())
        for name, text in texts.items():
            outside = re.sub(r'```.*?```', '', text, flags=re.S)
            headings[name] = {slug(h) for h in re.findall(r'^#+ (.*)$', outside, re.M)}
        for name, text in texts.items():
            outside = re.sub(r'```.*?```', '', text, flags=re.S)
            for target in re.findall(r'\]\(([^)\s]+)\)', outside):
                if re.match(r'^[a-z]+:', target):
                    continue
                path, _, anchor = target.partition('#')
                linked = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                with self.subTest(file=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, linked)), linked)
                    if anchor:
                        self.assertIn(linked, headings)
                        self.assertIn(anchor, headings[linked])


if __name__ == '__main__':
    unittest.main()
