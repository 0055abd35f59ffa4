#!/usr/bin/env python3
"""Lists the tests of a CTest run that skipped something, with the reasons they printed.

    test-skips.py BUILD_DIR/Testing/Temporary/LastTest.log

A GoogleTest test prints "FILE:LINE: Skipped" and the reason on the next line; a Python
unittest prints "test_x (...) ... skipped 'REASON'". One line per reason: "TEST: REASON";
"none" when nothing was skipped.
"""

import re
import sys

TESTING = re.compile(r"^\d+/\d+ Testing: (\S+)")
UNITTEST = re.compile(r"\.\.\. skipped '(.*)'$")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    test, previous, found = None, "", []
    with open(sys.argv[1], errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            started = TESTING.match(line)
            if started:
                test = started.group(1)
            elif test and previous.endswith(": Skipped") and line.strip():
                found.append((test, line.strip()))
            elif test and UNITTEST.search(line):
                found.append((test, UNITTEST.search(line).group(1)))
            previous = line
    for test, reason in found:
        print("%s: %s" % (test, reason))
    if not found:
        print("none")


if __name__ == "__main__":
    main()
