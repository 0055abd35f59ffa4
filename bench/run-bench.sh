#!/usr/bin/env bash
# Whole-run benchmark: serfold in each mode against the plain fread loop B (fread_ceiling).
#
#   bench/run-bench.sh [--full] [--smoke] [--reps N] [--build DIR] [--serfold BIN] [DATA_DIR]
#
# Writes large recordings with tools/sergen into DATA_DIR (default: a fresh temporary
# directory, removed at the end), reads them once to warm the page cache, then times B and
# serfold in turns within every repetition and prints medians:
#   - whole process: B's time / serfold's time (higher is faster);
#   - fold throughput by difference: (N - 1) frames / (run on N frames - run on 1 frame of
#     the same size, the median of the differences within each repetition), against B's
#     throughput on the N-frame file;
#   - peak memory (maximum resident set of GNU time -v), and above a run on an empty directory
#     in frame sizes (width x height x 2 bytes);
#   - the whole run minus the start-up (a run on an empty directory) against B's time;
#   - the output stage (stage_times) against its serial floor (output_floor: the same outputs
#     with plain calls one after the other), per size;
#   - the fold with --dark, --max-mean and --reject=sigma against the plain running average,
#     by difference as above and timed inside one process (bench/fold_options).
# Cases: 640 x 480, 1920 x 1080 and 4096 x 3000 with OMP_NUM_THREADS=1 and with the
# runtime's default team; a fold-dominated 640 x 480 recording (8000 frames with --full,
# 4000 otherwise); two processes spinning on two cores; 100 recordings of 640 x 480 x 50;
# and, as root, a cold page cache (dropped before each run).
# --serfold times another serfold binary (an earlier build, say) in place of the one built.
# --smoke runs every case on tiny recordings once and asserts nothing about times (CI), and
# the aligned fold's benchmark (bench/align-bench.sh) likewise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
full=0
smoke=0
reps=7
build="$root/build-bench"
data=""
candidate=""
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1 ;;
    --smoke) smoke=1 ;;
    --reps) reps=$2; shift ;;
    --build) build=$2; shift ;;
    --serfold) candidate=$2; shift ;;
    -*) echo "usage: $0 [--full] [--smoke] [--reps N] [--build DIR] [--serfold BIN] [DATA_DIR]" >&2; exit 2 ;;
    *) data=$1 ;;
  esac
  shift
done

scratch=$(mktemp -d)
cleanup() {
  for p in ${spinners:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
  if [ -n "${own_data:-}" ]; then rm -rf "$own_data"; fi
}
trap cleanup EXIT
if [ -z "$data" ]; then
  data=$(mktemp -d)
  own_data=$data
fi
mkdir -p "$data"

if [ "$smoke" = 1 ]; then
  reps=1
  sizes=("64 48 20" "96 64 10" "130 97 6")
  fold_case="64 48 50"
  many=5
  many_size="64 48 5"
else
  sizes=("640 480 3000" "1920 1080 500" "4096 3000 60")
  if [ "$full" = 1 ]; then fold_case="640 480 8000"; else fold_case="640 480 4000"; fi
  many=100
  many_size="640 480 50"
fi

# Room for every recording, with a tenth to spare.
need=0
for c in "${sizes[@]}" "$fold_case"; do
  read -r w h n <<<"$c"
  need=$((need + w * h * 2 * (n + 1)))
done
read -r w h n <<<"$many_size"
need=$((need + many * w * h * 2 * n))
bench_need_room run-bench "$data" "$need"

bench_build "$root" "$build" serfold sergen fread_ceiling stage_times output_floor fold_options
serfold=${candidate:-$build/serfold}
ceiling=$build/bench/fread_ceiling
sergen=$build/tools/sergen
stages=$build/bench/stage_times
floor=$build/bench/output_floor
fold_options=$build/bench/fold_options

for c in "${sizes[@]}" "$fold_case"; do
  read -r w h n <<<"$c"
  make_recording "$data/${w}x${h}x$n" "$w" "$h" "$n"
  make_recording "$data/${w}x${h}x1" "$w" "$h" 1
done
# The master darks of the --dark runs: four frames of 100.
for c in "${sizes[@]}"; do
  read -r w h n <<<"$c"
  [ -f "$data/dark_${w}x${h}.ser" ] || "$sergen" "$data/dark_${w}x${h}.ser" --width "$w" \
    --height "$h" --depth 16 --frames 4 --pattern const=100
done
read -r w h n <<<"$many_size"
manydir="$data/many_${many}x${w}x${h}x$n"
mkdir -p "$manydir"
for i in $(seq -w 1 "$many"); do
  [ -f "$manydir/r$i.ser" ] || "$sergen" "$manydir/r$i.ser" --width "$w" --height "$h" \
    --depth 16 --frames "$n" --seed "$i"
done
cat "$data"/*/*.ser >/dev/null

times="$scratch/times"
: >"$times"
# Runs a command once and records "label seconds peak-KiB".
run() {  # label command...
  local label=$1
  shift
  local t0=$EPOCHREALTIME
  if ! /usr/bin/time -v -o "$scratch/mem" "$@" >/dev/null 2>"$scratch/err"; then
    echo "run-bench: failed: $*" >&2
    cat "$scratch/err" >&2
    exit 1
  fi
  local t1=$EPOCHREALTIME
  local kib
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/mem")
  echo "$label $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $kib" >>"$times"
}
median() {  # label -> seconds
  awk -v l="$1" '$1 == l { print $2 }' "$times" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The median over the repetitions of (time of label a - time of label b), each repetition's
# pair of runs taken together, so that drifts of the machine between repetitions cancel.
median_difference() {  # a b -> seconds
  awk -v a="$1" -v b="$2" '$1 == a { x[++na] = $2 } $1 == b { y[++nb] = $2 }
    END { for (i = 1; i <= na && i <= nb; ++i) print x[i] - y[i] }' "$times" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak() {  # label -> MiB
  awk -v l="$1" '$1 == l && $3 > m { m = $3 } END { printf "%.1f", m / 1024 }' "$times"
}
# The environment of a run with one thread or with the runtime's default team.
team() {  # 1|all
  if [ "$1" = 1 ]; then echo OMP_NUM_THREADS=1; else echo -u OMP_NUM_THREADS; fi
}

echo "serfold whole-run benchmark: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "medians of $reps alternating runs, warm page cache; ratios are B's time / serfold's time"
echo

# ---- Sizes, 1 thread and all threads -------------------------------------------------------
modes=(sl sd avr)
mkdir -p "$scratch/empty"
for rep in $(seq "$reps"); do
  for c in "${sizes[@]}"; do
    read -r w h n <<<"$c"
    big="$data/${w}x${h}x$n"
    one="$data/${w}x${h}x1"
    run "B:$w:$h" "$ceiling" "$big/r.ser"
    run "empty:$w:$h" "$serfold" "$w" "$h" "$scratch/empty" sl
    for t in 1 all; do
      for m in "${modes[@]}"; do
        run "N:$w:$h:$t:$m" env $(team "$t") "$serfold" "$w" "$h" "$big" "$m"
        run "1:$w:$h:$t:$m" env $(team "$t") "$serfold" "$w" "$h" "$one" "$m"
      done
    done
  done
done
printf '%-16s %-7s %-4s %8s %9s %7s %10s %9s %7s %8s %9s %8s\n' case threads mode "B s" \
  "serfold s" whole "fold GB/s" "B GB/s" fold "peak MB" "-start/B" "+frames"
for c in "${sizes[@]}"; do
  read -r w h n <<<"$c"
  bytes=$((w * h * 2 * n))
  b=$(median "B:$w:$h")
  e=$(median "empty:$w:$h")
  for t in 1 all; do
    for m in "${modes[@]}"; do
      tn=$(median "N:$w:$h:$t:$m")
      dt=$(median_difference "N:$w:$h:$t:$m" "1:$w:$h:$t:$m")
      awk -v c="${w}x${h}x$n" -v t="$t" -v m="$m" -v b="$b" -v tn="$tn" -v dt="$dt" \
        -v bytes="$bytes" -v n="$n" -v pk="$(peak "N:$w:$h:$t:$m")" -v e="$e" \
        -v pe="$(peak "empty:$w:$h")" -v fb="$((w * h * 2))" 'BEGIN {
          fold = dt > 0 ? bytes * (n - 1) / n / dt / 1e9 : 0; bt = bytes / b / 1e9;
          printf "%-16s %-7s %-4s %8.3f %9.3f %7.2f %10.2f %9.2f %7.2f %8s %9.2f %8.1f\n",
                 c, t, m, b, tn, b / tn, fold, bt, fold / bt, pk, (tn - e) / b,
                 (pk - pe) * 1048576 / fb }'
    done
  done
done
echo "-start/B: (serfold's time - a run on an empty directory) / B's time; target 1.5 at"
echo "4096 x 3000 x 60. +frames: peak memory above the empty run's in frame sizes; target 8."
echo

# ---- The output stage against its serial floor --------------------------------------------
# stage_times' output stage (fold excluded) against output_floor, the same outputs with plain
# calls one after the other, alternating: for a run of one recording of each size, where the
# first recording's one-time costs (thread pools, the encoder's set-up, fresh buffers) count,
# and per recording for a run of four of that size (links to the same one), as in a night.
for c in "${sizes[@]}"; do
  read -r w h n <<<"$c"
  four="$data/${w}x${h}x1-four"
  mkdir -p "$four"
  for i in 1 2 3 4; do ln -sfn "../${w}x${h}x1/r.ser" "$four/r$i.ser"; done
done
for rep in $(seq "$reps"); do
  for c in "${sizes[@]}"; do
    read -r w h n <<<"$c"
    one="$data/${w}x${h}x1"
    four="$one-four"
    "$stages" "$w" "$h" "$one" sl 2>/dev/null | awk -v l="stage:$w:$h" '{ print l, $4, 0 }' >>"$times"
    "$floor" "$w" "$h" "$one" sl 2>/dev/null | awk -v l="floor:$w:$h" '{ print l, $4, 0 }' >>"$times"
    "$stages" "$w" "$h" "$four" sl 2>/dev/null | awk -v l="stage4:$w:$h" '{ print l, $4 / 4, 0 }' >>"$times"
    "$floor" "$w" "$h" "$four" sl 2>/dev/null | awk -v l="floor4:$w:$h" '{ print l, $4 / 4, 0 }' >>"$times"
  done
done
printf '%-16s %12s %12s %8s %12s %12s %8s %8s\n' "output stage" "serfold s" "floor s" ratio \
  "of 4: serfold" "floor" ratio target
for c in "${sizes[@]}"; do
  read -r w h n <<<"$c"
  target=0.25
  [ "$w" -le 640 ] && target=0.5
  awk -v c="${w}x${h}" -v s="$(median "stage:$w:$h")" -v f="$(median "floor:$w:$h")" \
    -v s4="$(median "stage4:$w:$h")" -v f4="$(median "floor4:$w:$h")" -v t="$target" 'BEGIN {
    printf "%-16s %12.4f %12.4f %8.2f %12.4f %12.4f %8.2f %8s\n", c, s, f, s / f, s4, f4, s4 / f4, t }'
done
echo "(of 4: seconds per recording in a run of four recordings of the size)"
echo

# ---- The fold with the quality options ---------------------------------------------------
# --max-mean gets a limit that no frame reaches: every frame is measured and held until its
# mean is known, and none is left out, so the fold does the plain fold's work besides.
# Targets: --dark and --max-mean at least 0.8 x the plain fold, --reject=sigma (two passes
# over the frames) at least 0.4 x.
quality_labels=(plain dark max-mean sigma)
quality_option() {  # label width height -> serfold's option
  case "$1" in
    plain) echo --no-preview ;;
    dark) echo "--dark=$data/dark_${2}x${3}.ser" ;;
    max-mean) echo --max-mean=1e9 ;;
    sigma) echo --reject=sigma ;;
  esac
}
for rep in $(seq "$reps"); do
  for c in "${sizes[@]}"; do
    read -r w h n <<<"$c"
    for t in 1 all; do
      for q in "${quality_labels[@]}"; do
        o=$(quality_option "$q" "$w" "$h")
        run "QN:$w:$h:$t:$q" env $(team "$t") "$serfold" "$o" "$w" "$h" "$data/${w}x${h}x$n" avr
        run "Q1:$w:$h:$t:$q" env $(team "$t") "$serfold" "$o" "$w" "$h" "$data/${w}x${h}x1" avr
      done
      # Three rounds in the process, so that a fold whose buffers are fresh (the first)
      # does not decide the median alone.
      env $(team "$t") "$fold_options" "$data/${w}x${h}x$n/r.ser" 3 plain dark max-mean sigma |
        awk -v k="$w:$h:$t" '{ printf "FO:%s:%s %s 0\n", k, $1, $2 }' >>"$times"
    done
  done
done
echo "the fold with the quality options, avr: by difference of whole runs, and inside one process"
printf '%-16s %-7s %-9s %10s %7s %13s %7s\n' case threads option "fold GB/s" "x plain" \
  "in-process s" "x plain"
for c in "${sizes[@]}"; do
  read -r w h n <<<"$c"
  bytes=$((w * h * 2 * n))
  for t in 1 all; do
    plain=$(median_difference "QN:$w:$h:$t:plain" "Q1:$w:$h:$t:plain")
    inplain=$(median "FO:$w:$h:$t:plain")
    for q in "${quality_labels[@]}"; do
      dt=$(median_difference "QN:$w:$h:$t:$q" "Q1:$w:$h:$t:$q")
      awk -v c="${w}x${h}x$n" -v t="$t" -v q="$q" -v dt="$dt" -v p="$plain" -v n="$n" \
        -v bytes="$bytes" -v f="$(median "FO:$w:$h:$t:$q")" -v fp="$inplain" 'BEGIN {
          fold = dt > 0 ? bytes * (n - 1) / n / dt / 1e9 : 0
          ratio = dt > 0 ? p / dt : 0; inside = f > 0 ? fp / f : 0
          printf "%-16s %-7s %-9s %10.2f %7.2f %13.4f %7.2f\n",
                 c, t, q, fold, ratio, f, inside }'
    done
  done
done
echo

# ---- Fold-dominated recording --------------------------------------------------------------
read -r w h n <<<"$fold_case"
fold_dir="$data/${w}x${h}x$n"
for rep in $(seq "$reps"); do
  run fold:B "$ceiling" "$fold_dir/r.ser"
  run fold:empty "$serfold" "$w" "$h" "$scratch/empty" sl
  for m in "${modes[@]}"; do
    run "fold:$m" "$serfold" "$w" "$h" "$fold_dir" "$m"
  done
done
b=$(median fold:B)
e=$(median fold:empty)
for m in "${modes[@]}"; do
  target=0.45
  [ "$m" = avr ] && target=0.6
  awk -v c="${w}x${h}x$n" -v b="$b" -v s="$(median "fold:$m")" -v e="$e" -v m="$m" \
    -v pk="$(peak "fold:$m")" -v t="$target" 'BEGIN {
    printf "fold-dominated %s, %s, all threads: B %.3f s, serfold %.3f s, (serfold - start-up) / B %.2f (target %s), peak %s MB\n",
           c, m, b, s, (s - e) / b, t, pk }'
done

# ---- Two processes spinning on two cores ---------------------------------------------------
for c in "${sizes[@]:0:2}"; do
  read -r w h n <<<"$c"
  for rep in $(seq "$reps"); do
    run "idle:$w" "$serfold" "$w" "$h" "$data/${w}x${h}x$n" sl
    run "idle-mm:$w" "$serfold" --max-mean=1e9 "$w" "$h" "$data/${w}x${h}x$n" sl
    spinners=""
    for core in 0 1; do
      taskset -c "$core" bash -c 'while :; do :; done' &
      spinners="$spinners $!"
    done
    run "busy:$w" "$serfold" "$w" "$h" "$data/${w}x${h}x$n" sl
    # --max-mean, whose members wait for each other's share of every frame's mean.
    run "busy-mm:$w" "$serfold" --max-mean=1e9 "$w" "$h" "$data/${w}x${h}x$n" sl
    for p in $spinners; do kill "$p"; done
    wait $spinners 2>/dev/null || true
    spinners=""
  done
  for m in "" -mm; do
    awk -v c="${w}x${h}x$n" -v m="${m:+ --max-mean}" -v i="$(median "idle$m:$w")" \
      -v s="$(median "busy$m:$w")" 'BEGIN {
      printf "two cores busy, %s, sl%s: %.3f s against %.3f s idle, slowdown %.2f\n", c, m, s, i,
             s / i }'
  done
done

# ---- Many short recordings -----------------------------------------------------------------
# Against the fold and the output stage of each recording timed apart inside one process
# (stage_times), and against a run on an empty directory (start-up and the run video alone).
read -r w h n <<<"$many_size"
mkdir -p "$scratch/empty"
for rep in $(seq "$reps"); do
  run many:B "$ceiling" "$manydir"/*.ser
  run many:sl "$serfold" "$w" "$h" "$manydir" sl
  "$stages" "$w" "$h" "$manydir" sl 2>/dev/null |
    awk '{ printf "many:stages %.4f 0\nmany:fold %.4f 0\n", $2 + $4, $2 }' >>"$times"
  "$floor" "$w" "$h" "$manydir" sl 2>/dev/null | awk '{ printf "many:floor %.4f 0\n", $2 + $4 }' >>"$times"
  run many:empty "$serfold" "$w" "$h" "$scratch/empty" sl
done
awk -v c="$many x ${w}x${h}x$n" -v b="$(median many:B)" -v s="$(median many:sl)" \
  -v st="$(median many:stages)" -v f="$(median many:fold)" -v e="$(median many:empty)" 'BEGIN {
  printf "many short recordings, %s, sl: serfold %.3f s; fold %.3f s + outputs %.3f s alone;\n",
         c, s, f, st - f
  printf "  serfold / (fold + outputs) %.2f, serfold / (start-up %.3f s + fold + outputs) %.2f;\n",
         s / st, e, s / (st + e)
  printf "  B over the same files %.3f s\n", b }'
awk -v s="$(median many:sl)" -v e="$(median many:empty)" -v f="$(median many:floor)" 'BEGIN {
  printf "  (serfold - start-up) / serial floor (the fold and the plain outputs one after another, %.3f s) %.2f; target 0.6\n",
         f, (s - e) / f }'

# ---- Cold page cache -----------------------------------------------------------------------
if [ "$smoke" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
  read -r w h n <<<"${sizes[1]}"
  cold_dir="$data/${w}x${h}x$n"
  for rep in $(seq "$reps"); do
    sync
    echo 3 >/proc/sys/vm/drop_caches
    run cold:B "$ceiling" "$cold_dir/r.ser"
    echo 3 >/proc/sys/vm/drop_caches
    run cold:sl "$serfold" "$w" "$h" "$cold_dir" sl
    # The same with the program's libraries already loaded once: only the recording is cold.
    echo 3 >/proc/sys/vm/drop_caches
    "$serfold" "$w" "$h" "$scratch" sl >/dev/null 2>&1
    run cold:sl-libs-warm "$serfold" "$w" "$h" "$cold_dir" sl
  done
  awk -v c="${w}x${h}x$n" -v b="$(median cold:B)" -v s="$(median cold:sl)" \
    -v l="$(median cold:sl-libs-warm)" -v e="$(median many:empty)" 'BEGIN {
    printf "cold cache, %s, sl: B %.3f s, serfold %.3f s (%.0f %% of B), with its libraries cached %.3f s (%.0f %%),\n",
           c, b, s, 100 * b / s, l, 100 * b / l
    printf "  less the start-up (%.3f s) %.0f %% of B; target 90\n", e, 100 * b / (l - e) }'
else
  echo "cold cache: skipped (needs root and a full run)"
fi

# The aligned fold's benchmark keeps running with the others' smoke test (its full run,
# bench/align-bench.sh, writes 7 GB of its own recordings).
if [ "$smoke" = 1 ]; then
  bash "$root/bench/align-bench.sh" --smoke --build "$build"
fi
