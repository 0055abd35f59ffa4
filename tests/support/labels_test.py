"""Every test of the build carries exactly one of the labels unit and e2e (and slow only
beside e2e), so that `ctest -L unit` and `ctest -L e2e` between them run everything.

usage: labels_test.py CTEST BUILD_DIR
"""

import json
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ctest, build = sys.argv[1:]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True, timeout=120).stdout
    kinds = {"unit": [], "e2e": []}
    wrong = []
    for test in json.loads(listing)["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"),
                      [])
        kind = [label for label in labels if label in kinds]
        if len(kind) != 1 or ("slow" in labels and kind != ["e2e"]):
            wrong.append("%s: %s" % (test["name"], labels or "no label"))
        else:
            kinds[kind[0]].append(test["name"])
    if wrong:
        sys.exit("tests without one of the labels unit and e2e (tests/CMakeLists.txt says "
                 "how to give them):\n  " + "\n  ".join(wrong))
    if not kinds["unit"] or not kinds["e2e"]:
        sys.exit("no test labelled %s" % " or ".join(k for k, v in kinds.items() if not v))
    print("%d unit tests, %d e2e tests" % (len(kinds["unit"]), len(kinds["e2e"])))


if __name__ == "__main__":
    main()
