#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and runs each for a
# bounded time, all at once (one core each). Fails when any target reports a finding.
#
#   tools/run-fuzzers.sh [seconds per target, default 60] [target ...]
#
# Seeds are written afresh by fuzz_seeds; what a run discovers is kept in
# build-fuzz/corpus/<target> for the next local run, findings and logs go to
# build-fuzz/findings/. A finding is fixed in the code and its input kept under
# tests/fuzz/regressions/<target>/, which every run and the ordinary tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds] [target ...]" >&2; exit 2; }

bash tools/install-deps.sh
cmake -S . -B build-fuzz -DSERFOLD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=(fits_reader fits_writer ser_reader)
fi
bin=build-fuzz/tests/fuzz
rm -rf build-fuzz/seeds build-fuzz/findings
mkdir -p build-fuzz/findings
# The outputs go to memory where there is some: the FITS writer forces each file to the disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

# The targets run side by side, one core each; the recording path's thread teams stay small
# (two members still split every image), or waiting members of a full-size team would eat
# most of the time.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"

pids=()
for t in "${targets[@]}"; do
  [ -x "$bin/${t}_fuzz" ] || { echo "no fuzz target $t" >&2; exit 2; }
  "$bin/fuzz_seeds" "$t" "build-fuzz/seeds/$t"
  mkdir -p "build-fuzz/corpus/$t"
  corpora=("build-fuzz/corpus/$t" "build-fuzz/seeds/$t")
  [ -d "tests/fuzz/regressions/$t" ] && corpora+=("tests/fuzz/regressions/$t")
  # Console lines and error reports of the code under test are closed off; libFuzzer and
  # the sanitizers still report on their own copy of standard error.
  "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=12000 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" \
    "${corpora[@]}" >"build-fuzz/findings/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $t: no findings ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "build-fuzz/findings/$t.log" | grep -o '[0-9]*$') runs in ${seconds} s)"
  else
    status=1
    echo "fuzz $t: FINDING; log build-fuzz/findings/$t.log, inputs:" >&2
    ls build-fuzz/findings/"$t"-* 2>/dev/null >&2 || true
    tail -n 60 "build-fuzz/findings/$t.log" >&2
  fi
done
exit "$status"
