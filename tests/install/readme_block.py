"""The README's examples as printed, for the tests that run them.

An example is the indented code block that follows a line `<!-- example: NAME -->` of
README.md (the comment does not show on the rendered page). `block(NAME)` returns its text,
dedented by the four spaces of the block, with a final newline.

usage: readme_block.py NAME      prints the block (for the shell tests)
"""

import os
import re
import sys

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def block(name, readme=README):
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    marker = "<!-- example: %s -->" % name
    starts = [i for i, line in enumerate(lines) if line.strip() == marker]
    if len(starts) != 1:
        raise LookupError("%s: %d lines %s, not one" % (readme, len(starts), marker))
    i = starts[0] + 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    body = []
    while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
        body.append(lines[i][4:])
        i += 1
    while body and not body[-1].strip():
        body.pop()
    if not body:
        raise LookupError("%s: no indented block after %s" % (readme, marker))
    return "\n".join(body) + "\n"


def names(readme=README):
    """Every example's name, in the order of the README."""
    with open(readme, encoding="utf-8") as f:
        return re.findall(r"^<!-- example: (\S+) -->$", f.read(), re.M)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("usage: ")[1].strip())
    sys.stdout.write(block(sys.argv[1]))
