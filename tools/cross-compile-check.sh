#!/usr/bin/env bash
# Compiles every C++ source file of the product, the tests, the benchmarks and the tools for
# aarch64, so that code guarded for x86 cannot break the arm64 build unseen: each command of
# build/compile_commands.json (the "dev" preset, configured here when it is missing) is run
# again with Debian's cross compiler, aarch64-linux-gnu-g++ of the same GCC, with the same
# flags (-Wall -Wextra -Wshadow -Werror, the defines, the C++ standard, OpenMP, the
# optimisation, so that the warnings of the optimiser count too), compiling only
# (-o /dev/null). The library
# headers are this machine's (OpenCV, GoogleTest, Google Benchmark, ISA-L, libjpeg, FFmpeg,
# ...), searched after the cross compiler's own C and C++ headers. A tracked source file that
# the build does not compile (the installed library's example program) is compiled with the
# flags of the first one. Any output of the compiler (a warning, a note) fails the check.
#
#   bash tools/cross-compile-check.sh [BUILD_DIR]      (default build/)
#
# Takes a minute or two on 15 cores; prints "aarch64 compile check: N files, no warning".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash tools/install-deps.sh
if [ ! -f "$build/compile_commands.json" ]; then
    [ "$build" = build ] || { echo "cross-compile-check: no $build/compile_commands.json" >&2; exit 1; }
    cmake --preset dev >/dev/null
fi
# The generated headers (serfold/version.h) must exist; configuring writes them.
cross=aarch64-linux-gnu-g++
command -v $cross >/dev/null || { echo "cross-compile-check: $cross is missing" >&2; exit 1; }
host_multiarch=$(gcc -print-multiarch)

exec /usr/bin/python3 - "$build" "$cross" "$host_multiarch" "$(nproc)" <<'EOF'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

build, cross, multiarch, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
root = os.getcwd()
entries = json.load(open(os.path.join(build, "compile_commands.json")))
# After the cross compiler's own headers: the host's, for the libraries' headers only.
after = ["-idirafter", "/usr/include", "-idirafter", "/usr/include/" + multiarch]


def arguments(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [cross], 0
    for i, a in enumerate(args[1:], 1):
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out + after + ["-o", os.devnull]


jobs_list = [(e["file"], e["directory"], arguments(e)) for e in entries]
listed = {os.path.realpath(e["file"]) for e in entries}
tracked = subprocess.run(["git", "ls-files", "*.cpp", "*.cc"], capture_output=True, text=True,
                         check=True).stdout.split()
template = jobs_list[0]
for path in tracked:
    full = os.path.realpath(os.path.join(root, path))
    if full in listed:
        continue
    args = [a for a in template[2] if os.path.realpath(os.path.join(template[1], a)) !=
            os.path.realpath(template[0])]
    c = args.index("-c")
    args[c + 1:c + 1] = [full]
    jobs_list.append((full, template[1], args))


def compile_one(job):
    path, directory, args = job
    r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    return path, r.returncode, (r.stdout + r.stderr).strip()


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, status, output in pool.map(compile_one, jobs_list):
        if status != 0 or output:
            failed += 1
            print("%s: %s (status %d)" % (cross, os.path.relpath(path, root), status))
            print(output)
if failed:
    print("aarch64 compile check: %d of %d files failed or warned" % (failed, len(jobs_list)))
    sys.exit(1)
print("aarch64 compile check: %d files, no warning" % len(jobs_list))
EOF
