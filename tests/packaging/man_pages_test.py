"""Each program's man page, as built, documents every option that its help
lists (and no option that the program does not know); vesk-server's names
every variable, and the service's environment file lists every one too."""
import re
import shutil
import subprocess
import unittest

from programs import (BUILD_DIR, OPTION, PROGRAMS, SOURCE_DIR, assert_options_match_help, help_values,
                      help_variables)

SECTIONS = ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'ENVIRONMENT', 'FILES', 'EXIT STATUS',
            'EXAMPLES', 'SEE ALSO']


def plain(roff_line):
    """A roff line without its font changes and escapes."""
    line = re.sub(r'\\f[BIRP]', '', roff_line)
    return line.replace('\\&', '').replace('\\-', '-').replace('\\(aq', "'")


def sections(page_text):
    found = {}
    current = None
    for line in page_text.splitlines():
        heading = re.match(r'^\.SH "?(.*?)"?$', line)
        if heading:
            current = heading.group(1)
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def documented_options(option_lines):
    """Options that open a definition: the term lines of the section, which
    scdoc writes unindented in bold, before the indented text."""
    options = set()
    for line in option_lines:
        if line.startswith('\\fB-'):
            options.update(OPTION.findall(plain(line)))
    return options


def documented_values(option_lines):
    """The value each defined option takes, as its term line (the one that
    the indented text follows) names it in italics, or '' for none."""
    values = {}
    for line, following in zip(option_lines, option_lines[1:]):
        if line.startswith('\\fB-') and following.startswith('.RS'):
            value = re.search(r'\\fI(.*?)\\f[RP]', line)
            for option in OPTION.findall(plain(re.sub(r'\\fI.*?\\f[RP]', '', line))):
                values[option] = plain(value.group(1)) if value else ''
    return values


class ManPages(unittest.TestCase):
    def page(self, name):
        return (BUILD_DIR / 'man' / PROGRAMS[name]['page']).read_text()

    def test_every_option_of_the_help_is_documented(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                parts = sections(self.page(name))
                self.assertEqual([s for s in SECTIONS if s not in parts], [], 'sections missing')
                assert_options_match_help(self, name, documented_options(parts['OPTIONS']), 'the page')

    def test_an_option_takes_a_value_on_the_page_as_in_the_help(self):
        # vesk-open's page names each value as its help does; the others'
        # pages may name it by its use ("copy" for a PATH).
        for name in PROGRAMS:
            with self.subTest(program=name):
                page = documented_values(sections(self.page(name))['OPTIONS'])
                for option, value in help_values(name).items():
                    if name == 'vesk-open':
                        self.assertEqual(page.get(option, '').lower(), value.lower(), option)
                    else:
                        self.assertEqual(bool(page.get(option)), bool(value), option)

    def test_every_variable_of_the_server_is_documented(self):
        variables = help_variables('vesk-server')
        self.assertGreater(len(variables), 10)
        environment = plain('\n'.join(sections(self.page('vesk-server'))['ENVIRONMENT']))
        env_file = (SOURCE_DIR / 'deploy' / 'systemd' / 'vesk-server.env').read_text()
        in_env_file = re.findall(r'^#(VESK_[A-Z_]+)=', env_file, re.M)
        for variable in variables:
            with self.subTest(variable=variable):
                self.assertRegex(environment, rf'(?m)^{variable}\s+--')
                self.assertIn(variable, in_env_file)
        # Every setting commented out, none unknown, none twice.
        self.assertEqual(sorted(in_env_file), variables)
        self.assertNotRegex(env_file, r'(?m)^VESK_')

    @unittest.skipUnless(shutil.which('groff'), 'groff is not installed: the pages are not rendered')
    def test_pages_render_without_warnings(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                run = subprocess.run(['groff', '-man', '-ww', '-z', str(BUILD_DIR / 'man' / PROGRAMS[name]['page'])],
                                     capture_output=True, text=True, check=False)
                self.assertEqual((run.returncode, run.stderr), (0, ''))


if __name__ == '__main__':
    unittest.main()
