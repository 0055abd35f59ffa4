#!/usr/bin/env bash
# Builds the tests of the folds and the outputs, and serfold itself, under ThreadSanitizer
# (the "tsan" preset: clang, its OpenMP runtime libomp, and LLVM's Archer tool, through which
# the runtime's barriers and other synchronisation reach the sanitizer), and runs them: the
# canary first (a race must be reported, correctly ordered code must not be), then the unit
# tests of the folds, the outputs and the PNG encoder, then the real binary on a small table
# of nights and options. Fails on any report. Suppressions: tests/tsan.supp (libraries only).
#
#   bash tools/run-tsan.sh [case ...]
#
# With case names (see the table below, or "units"), runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash tools/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)" --target tsan_canary recording_test outputs_test \
  png_encoder_test night_report_test serfold sergen

omp_library=$(sed -n 's/^OpenMP_omp_LIBRARY:FILEPATH=//p' build-tsan/CMakeCache.txt)
archer=$(dirname "$omp_library")/libarcher.so
[ -f "$archer" ] || { echo "run-tsan: $archer is missing (libomp-14-dev)" >&2; exit 1; }
export OMP_TOOL_LIBRARIES=$archer
export TSAN_OPTIONS="exitcode=66 history_size=4 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
# No display: the previews are left out, as on a server.
unset DISPLAY WAYLAND_DISPLAY

bin=$root/build-tsan
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "run-tsan: $*" >&2
  failures=$((failures + 1))
}

# The canary: without a report for the race, the build does not check anything.
if "$bin/tests/tsan/tsan_canary" race >"$work/canary.out" 2>&1; then
  fail "the canary's race went unreported: the build is not instrumented"
elif ! grep -q "WARNING: ThreadSanitizer: data race" "$work/canary.out"; then
  fail "the canary's race did not end in a report: $(head -c 2000 "$work/canary.out")"
fi
"$bin/tests/tsan/tsan_canary" ordered >"$work/canary.out" 2>&1 ||
  fail "the canary's ordered threads were reported: $(head -c 4000 "$work/canary.out")"

wanted() {  # name: true when the case is to run
  [ ${#selected[@]} -eq 0 ] && return 0
  local s
  for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}
selected=("$@")

if wanted units; then
  for t in recording/recording_test outputs/outputs_test outputs/png_encoder_test \
    outputs/night_report_test; do
    echo "run-tsan: $t"
    (cd "$work" && "$bin/tests/$t" >"$work/unit.out" 2>&1) ||
      fail "$t: $(grep -A30 -m1 'WARNING: ThreadSanitizer\|FAILED' "$work/unit.out" | head -c 6000)"
  done
fi

# The nights: recordings small enough for the sanitizer's pace. "calibrated" holds only
# recordings of the dark's size; "large" adds one whose PNG file takes several bands.
sergen=$bin/tools/sergen
night=$work/night
calibrated=$work/calibrated
mkdir -p "$night" "$calibrated"
"$sergen" "$night/a.ser" --width 96 --height 64 --depth 12 --frames 24 --pattern night --seed 1
"$sergen" "$night/b.ser" --width 96 --height 64 --depth 16 --frames 9 --pattern sky --seed 2
"$sergen" "$night/c.ser" --width 61 --height 7 --depth 8 --frames 12 --pattern random --seed 3
"$sergen" "$night/d.ser" --width 96 --height 64 --depth 12 --frames 6 --pattern night --seed 4 \
  --color-id 0
cp "$night/a.ser" "$night/d.ser" "$calibrated/"
large=$work/large
mkdir -p "$large"
cp "$night"/*.ser "$large/"
"$sergen" "$large/e.ser" --width 640 --height 480 --depth 12 --frames 3 --pattern night --seed 5
"$sergen" "$work/dark.ser" --width 96 --height 64 --depth 12 --frames 4 --pattern const=40

# name | options (before the arguments) | night | mode. The frames' means (before the dark)
# lie between 349 and 359 in a.ser and d.ser, 7427 and 7545 in b.ser, 121 and 136 in c.ser
# (7 rows, fewer than most teams here have members): each --max-mean leaves some frames out
# and keeps some of every recording.
cases=(
  "plain-sl|--threads=4|$night|sl"
  "plain-avr|--threads=15|$night|avr"
  "max-mean-3|--threads=3 --max-mean=7500|$night|avr"
  "max-mean-many|--threads=12 --max-mean=7480 --frame-stats=$work/stats.csv|$night|sl"
  "max-mean-dark|--threads=5 --max-mean=356 --dark=$work/dark.ser --hot-pixels=auto|$calibrated|avr"
  "sigma|--threads=6 --reject=sigma:2 --reject-bright=1.01|$night|avr"
  "outputs|--threads=4 --bayer=auto --fits=standard --night-stack --keogram --report|$large|avr"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name options directory mode <<<"$entry"
  wanted "$name" || continue
  echo "run-tsan: serfold $options 96 64 ${directory##*/} $mode"
  out=$work/out-$name
  status=0
  # shellcheck disable=SC2086 # the options are words
  "$bin/serfold" --no-preview --output-dir "$out" $options 96 64 "$directory" "$mode" \
    >"$work/run.out" 2>"$work/run.err" || status=$?
  if grep -q ThreadSanitizer "$work/run.err"; then
    fail "$name: $(grep -A40 -m1 'WARNING: ThreadSanitizer' "$work/run.err" | head -c 6000)"
  elif [ "$status" -ne 0 ]; then
    fail "$name: status $status: $(head -c 2000 "$work/run.err")"
  fi
done

# A live night: the watch, the signal thread and a recording that arrives meanwhile.
if wanted watch; then
  echo "run-tsan: serfold --watch"
  live=$work/live
  mkdir -p "$live"
  cp "$night/a.ser" "$live/"
  "$bin/serfold" --no-preview --watch --settle 0.3 --threads=4 --keogram 96 64 "$live" avr \
    >"$work/watch.out" 2>"$work/watch.err" &
  watcher=$!
  sleep 3
  cp "$night/b.ser" "$live/b.ser.part" && mv "$live/b.ser.part" "$live/b.ser"
  sleep 5
  kill -TERM "$watcher"
  status=0
  wait "$watcher" || status=$?
  if grep -q ThreadSanitizer "$work/watch.err"; then
    fail "watch: $(head -c 6000 "$work/watch.err")"
  elif ! grep -qxF "$live/b.ser" "$work/watch.out"; then
    fail "watch: b.ser, which arrived during the watch, was not processed"
  elif [ "$status" -ne 143 ] && [ "$status" -ne 0 ]; then
    fail "watch: status $status: $(head -c 2000 "$work/watch.err")"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "run-tsan: $failures failed" >&2
  exit 1
fi
echo "run-tsan: no reports"
