#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and runs each for a
# bounded time, side by side, one core each. Fails when any target reports a finding.
#
#   tools/run-fuzzers.sh [seconds per target, default 60] [target ...]
#
# Seeds are written afresh by fuzz_seeds; what a run discovers is kept in
# build-fuzz/corpus/<target> for the next local run, findings and logs go to
# build-fuzz/findings/. A finding is fixed in the code and its input kept under
# tests/fuzz/regressions/<target>/, which every run and the ordinary tests replay.
#
# Each target is one process of one thread (the targets whose code runs OpenMP teams get two
# members, so that every image is still split, and their idle members sleep), and at most
# FUZZ_JOBS of them run at once (default: the number of cores less one), the others waiting
# for a core: on a machine shared with other work, set FUZZ_JOBS to the cores that are free.
# Each target's line gives its executions and the CPU time it had, which is less than its
# wall time when the machine is busier than FUZZ_JOBS cores. With FUZZ_BUDGET=cpu the
# seconds are CPU seconds instead: each target runs until it has had that much CPU time
# (and for at most four times as long on the clock), whatever else the machine does.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds] [target ...]" >&2; exit 2; }

bash tools/install-deps.sh
cmake -S . -B build-fuzz -DSERFOLD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=(fits_reader fits_writer ser_reader night_state master_dark hot_pixel_list
           command_line watch_header resumed_png)
fi
jobs="${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_JOBS must be a positive number" >&2; exit 2; }
budget="${FUZZ_BUDGET:-wall}"
case "$budget" in
  wall) wall="$seconds" ;;
  cpu) wall=$((4 * seconds)) ;;
  *) echo "FUZZ_BUDGET must be wall or cpu" >&2; exit 2 ;;
esac
ticks=$(getconf CLK_TCK)
bin=build-fuzz/tests/fuzz
# Only this run's targets start afresh, so that runs of other targets may go on beside it.
for t in "${targets[@]}"; do
  rm -rf "build-fuzz/seeds/$t" build-fuzz/findings/"$t"[.-]*
done
mkdir -p build-fuzz/findings
# The outputs go to memory where there is some: the FITS writer forces each file to the disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
# Idle members of a team sleep at once instead of spinning on another core.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"

for t in "${targets[@]}"; do
  [ -x "$bin/${t}_fuzz" ] || { echo "no fuzz target $t" >&2; exit 2; }
done

# Runs target $1 to its end, or until it has had $seconds of CPU time with FUZZ_BUDGET=cpu;
# the CPU time it had (its threads' user and system seconds, looked at every two seconds)
# and its time on the clock go to $t.cpu.
run_target() {
  local t="$1" threads=1 malloc=512
  case "$t" in ser_reader | master_dark) threads=2 ;; esac
  # The FITS writer's interface is asked for up to 2 GB of data at once by design.
  case "$t" in fits_reader | fits_writer | ser_reader) malloc=2048 ;; esac
  "$bin/fuzz_seeds" "$t" "build-fuzz/seeds/$t"
  mkdir -p "build-fuzz/corpus/$t"
  local corpora=("build-fuzz/corpus/$t" "build-fuzz/seeds/$t")
  [ -d "tests/fuzz/regressions/$t" ] && corpora+=("tests/fuzz/regressions/$t")
  # Console lines and error reports of the code under test are closed off; libFuzzer and
  # the sanitizers still report on their own copy of standard error. No input of 12000 bytes
  # to a parser needs 512 MB at once: a larger allocation is one made on a header's word
  # alone.
  OMP_NUM_THREADS="${OMP_NUM_THREADS:-$threads}" \
    "$bin/${t}_fuzz" -max_total_time="$wall" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb="$malloc" -max_len=12000 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t-" "${corpora[@]}" \
    >"build-fuzz/findings/$t.log" 2>&1 &
  local pid=$! cpu=0 stat fields start=$SECONDS interrupted=0 status=0
  while kill -0 "$pid" 2>/dev/null && read -r stat <"/proc/$pid/stat" 2>/dev/null; do
    # After "pid (name) ": the state, then utime and stime as the 12th and 13th fields.
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[0]}" = Z ] && break
    cpu=$(( (fields[11] + fields[12]) / ticks ))
    if [ "$budget" = cpu ] && [ "$cpu" -ge "$seconds" ] && [ "$interrupted" = 0 ]; then
      kill -INT "$pid" 2>/dev/null && interrupted=1
    fi
    sleep 2
  done
  echo "$cpu s of CPU in $((SECONDS - start)) s" >"build-fuzz/findings/$t.cpu"
  wait "$pid" || status=$?
  # libFuzzer ends an interrupted run with status 72: the budget spent, a clean end.
  if [ "$interrupted" = 1 ] && [ "$status" = 72 ]; then status=0; fi
  return "$status"
}

pids=()
results=()
for i in "${!targets[@]}"; do
  # No more than $jobs at once: wait for the oldest still running.
  if [ "$i" -ge "$jobs" ]; then
    k=$((i - jobs))
    results[k]=0
    wait "${pids[$k]}" || results[k]=$?
  fi
  run_target "${targets[$i]}" &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  if [ -z "${results[$i]:-}" ]; then
    results[i]=0
    wait "${pids[$i]}" || results[i]=$?
  fi
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if [ "${results[$i]}" -eq 0 ]; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "build-fuzz/findings/$t.log" | grep -o '[0-9]*$')
    echo "fuzz $t: no findings ($runs runs, $(cat "build-fuzz/findings/$t.cpu"))"
  else
    status=1
    echo "fuzz $t: FINDING; log build-fuzz/findings/$t.log, inputs:" >&2
    ls build-fuzz/findings/"$t"-* 2>/dev/null >&2 || true
    tail -n 60 "build-fuzz/findings/$t.log" >&2
  fi
done
exit "$status"
