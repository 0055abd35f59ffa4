#!/usr/bin/env bash
# The fold and imagelib's kernels on arm64: builds the fold's and the kernels' unit tests
# (against their scalar references and the plain frame loop) with the aarch64 compiler,
# statically and with the project's warning flags, and runs them, under qemu-user where this
# machine cannot run them itself, so that the NEON forms of the kernels give the same stacks
# as every other form, bit for bit.
#
#   tests/recording/arm64_fold_test.sh SOURCE_DIR WORK_DIR GENERATED_DIR
#
# WORK_DIR keeps the objects; a source is compiled again when it, or any header of the
# project, is newer than its object. Exits with 77 (skipped) where the machine lacks the
# aarch64 compiler or the GoogleTest sources, or can run the tests neither itself nor under
# qemu-user.
set -euo pipefail
src=$1
work=$2
generated=$3
gtest=/usr/src/googletest/googletest

skip() {
  echo "skipped: $1"
  exit 77
}
cxx=$(command -v aarch64-linux-gnu-g++ || true)
[ -n "$cxx" ] || skip "no aarch64-linux-gnu-g++ (package g++-aarch64-linux-gnu)"
[ -f "$gtest/src/gtest-all.cc" ] || skip "no GoogleTest sources in $gtest (package googletest)"

# What the tests need, and no more: the kernels, the SER reader and writer, the fold.
sources=(
  "$src"/imagelib/*.cpp "$src"/ser/*.cpp "$src"/fileio/*.cpp
  "$src"/recording/fold_frames.cpp "$src"/recording/fold_after_means.cpp
  "$src"/recording/fold_clipped.cpp "$src"/recording/frame_stats.cpp
  "$src"/tests/support/test_support.cpp
  "$src"/tests/imagelib/stacking_test.cpp "$src"/tests/imagelib/frame_rules_test.cpp
  "$src"/tests/recording/fold_frames_test.cpp "$src"/tests/recording/fold_plan_test.cpp
  "$gtest"/src/gtest-all.cc "$gtest"/src/gtest_main.cc
)
flags=(-std=c++17 -O2 -fopenmp -Wall -Wextra -Wshadow -Werror -D_FILE_OFFSET_BITS=64
       -I"$src" -I"$generated" -I"$gtest/include" -I"$gtest")

mkdir -p "$work"
stamp="$work/newest-header"
newest=$(find "$src" -path "$src/build*" -prune -o -name '*.h' -newer "$stamp" -print -quit \
           2>/dev/null || true)
[ -e "$stamp" ] && [ -z "$newest" ] || { rm -f "$work"/*.o; touch "$stamp"; }
# Compiles what is out of date, as many at once as there are cores.
objects=()
running=0
for s in "${sources[@]}"; do
  rel=${s#"$src"/}
  o="$work/$(echo "$rel" | tr / _).o"
  objects+=("$o")
  [ ! -e "$o" ] || [ "$s" -nt "$o" ] || continue
  { "$cxx" "${flags[@]}" -c "$s" -o "$o.tmp" && mv "$o.tmp" "$o"; } &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n
  running=$((running - 1))
done
# glibc warns that a static program's dlopen and getaddrinfo need its shared libraries at
# run time; the tests call neither.
"$cxx" -static -fopenmp "${objects[@]}" -o "$work/fold_kernels_test" -lpthread 2>/dev/null ||
  "$cxx" -static -fopenmp "${objects[@]}" -o "$work/fold_kernels_test" -lpthread

# An arm64 machine (or one whose kernel hands arm64 programs to an emulator) runs the tests
# itself; elsewhere qemu-user does.
runner=()
if ! "$work/fold_kernels_test" --gtest_list_tests >/dev/null 2>&1; then
  qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
  [ -n "$qemu" ] || skip "cannot run arm64 programs: no qemu-aarch64-static (package qemu-user-static)"
  runner=("$qemu")
fi

# Every test of the four files but the image operators at many team sizes, which takes half
# a minute under emulation and exercises the team, not the kernels.
"${runner[@]}" "$work/fold_kernels_test" --gtest_brief=1 \
  --gtest_filter=-StackingOperators.MatchScalarReferenceAtEveryThreadCount
