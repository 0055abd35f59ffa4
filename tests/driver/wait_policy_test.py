#!/usr/bin/env python3
"""The OpenMP runtime of the real binary waits passively unless the environment says otherwise.

    wait_policy_test.py SERFOLD

The runtime prints its settings with OMP_DISPLAY_ENV=verbose as it starts; GOMP_SPINCOUNT is
how long an idle member spins before it sleeps: 0 when waiting passively, and the runtime's
own figure for "active" when the user asks for that. The other variables still read as
given (the preview's DISPLAY is covered by the pipeline test under Xvfb).
"""

import os
import re
import sys

import e2e


def spin_count(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    env.update({"OMP_DISPLAY_ENV": "verbose"}, **extra)
    status, _, err = e2e.serfold("--version", env=env, timeout=60, strip_headless=False)
    assert status == 0, err
    match = re.search(r"GOMP_SPINCOUNT = '(\d+)'", err)
    assert match, "no GOMP_SPINCOUNT in the runtime's settings:\n" + err
    threads = re.search(r"OMP_NUM_THREADS = '(\d+)'", err)
    return int(match.group(1)), threads.group(1) if threads else None


def main():
    e2e.SERFOLD = sys.argv[1]
    cases = [
        ("unset: passive", {}, lambda n: n == 0),
        ("passive kept", {"OMP_WAIT_POLICY": "passive"}, lambda n: n == 0),
        ("active kept", {"OMP_WAIT_POLICY": "active"}, lambda n: n > 0),
    ]
    for name, extra, good in cases:
        count, _ = spin_count(extra)
        assert good(count), "%s: GOMP_SPINCOUNT %d" % (name, count)
    # Another variable still reads as given.
    _, threads = spin_count({"OMP_NUM_THREADS": "3"})
    assert threads == "3", "OMP_NUM_THREADS read as %r" % threads
    print("ok")


if __name__ == "__main__":
    main()
