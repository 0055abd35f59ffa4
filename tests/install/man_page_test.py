"""The manual page serfold.1: clean for groff, complete, and in step with `serfold --help`.

Every option that the help lists must have its entry under OPTIONS with the same value name,
and the page may list no option that the program lacks: an option added to driver/options.cpp
without its entry in serfold.1.in fails here.

usage: man_page_test.py SERFOLD MAN_PAGE VERSION [unittest arguments]
"""

import re
import subprocess
import sys
import unittest

import e2e

MAN_PAGE = VERSION = ""
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "OPTIONS", "OUTPUTS", "EXIT STATUS",
            "EXAMPLES", "FILES", "SEE ALSO"]
# An option as both texts show it: --name or --name=VALUE.
OPTION = r"--[a-z][a-z0-9-]*(?:=[A-Z]+)?"


def help_options(text):
    """The options of the help's "Options" paragraph, as "--name" or "--name=VALUE"."""
    block = text.split("\nOptions", 1)[1].split("\n\n", 1)[0]
    return [m.group(1) for m in re.finditer(r"^  (%s)(?: |$)" % OPTION, block, re.M)]


def rendered():
    """The page as man shows it, in plain ASCII, and groff's warnings."""
    result = subprocess.run(["groff", "-man", "-ww", "-Tascii", "-P-cbou", MAN_PAGE],
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def sections(page):
    """{section heading: its text} of a rendered page."""
    parts = re.split(r"^([A-Z][A-Z ]+)$", page, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.status, cls.page, cls.warnings = rendered()
        cls.sections = sections(cls.page)
        cls.help = e2e.serfold("--help", timeout=60)[1]

    def test_groff_formats_it_without_a_warning(self):
        self.assertEqual((self.status, self.warnings), (0, ""))
        check = subprocess.run(["groff", "-man", "-z", "-ww", MAN_PAGE], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((check.returncode, check.stderr), (0, ""))

    def test_sections_in_order(self):
        present = [s for s in self.sections if s in SECTIONS]
        self.assertEqual(present, SECTIONS)
        self.assertIn("serfold - ", self.sections["NAME"])

    def test_footer_carries_the_version(self):
        self.assertRegex(self.page, r"\nserfold %s +SERFOLD\(1\)\n" % re.escape(VERSION))

    def test_every_option_of_the_help_has_its_entry(self):
        wanted = help_options(self.help)
        self.assertIn("--threads=N", wanted)
        # The entries are the tags at the paragraph indent, seven columns in.
        entries = re.findall(r"^ {7}(%s)(?: |$)" % OPTION, self.sections["OPTIONS"], re.M)
        self.assertEqual(sorted(entries), sorted(wanted))

    def test_help_option_parser_sees_a_missing_entry(self):
        # The check above is only as good as the parsing of the help text.
        sample = "usage\n\nOptions (before):\n  --a            x\n  --b=N          y\n" \
                 "                     more of y --d\n  --e-f\n\nOutputs:\n  --c  not one\n"
        self.assertEqual(help_options(sample), ["--a", "--b=N", "--e-f"])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    e2e.SERFOLD, MAN_PAGE, VERSION = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
