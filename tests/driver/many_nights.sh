#!/usr/bin/env bash
# Three night directories through GNU parallel, as the README runs a season: one serfold
# process per night, two at a time. Checks each night's run video and console lines, and
# the per-recording images where the binary writes them.
#
#   many_nights.sh SERFOLD SERGEN
set -euo pipefail
serfold=$1
sergen=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for night in 2026-12-19 2026-12-20 2026-12-21; do
  mkdir -p "$work/$night"
  for target in jupiter saturn; do
    "$sergen" "$work/$night/$target.ser" --width 64 --height 48 --depth 12 --frames 5 \
      --pattern sky --seed "${#target}"
  done
done

parallel --will-cite --halt now,fail=1 -j 2 "$serfold" 64 48 {} sl \
  ::: "$work"/2026-12-* >"$work/console.txt"

fail=0
check() {  # condition-text test...
  local what=$1
  shift
  if ! "$@"; then
    echo "many_nights: $what" >&2
    fail=1
  fi
}
for night in "$work"/2026-12-*; do
  check "$night/out_sl.mp4 missing or empty" test -s "$night/out_sl.mp4"
  for rec in "$night"/*.ser; do
    check "$rec not on the console" grep -qxF "$rec" "$work/console.txt"
    # Per-recording outputs, beside the recording, when the binary writes them.
    for ext in png fts; do
      out=${rec%ser}$ext
      if compgen -G "$night/*.$ext" >/dev/null; then
        check "$out missing or empty" test -s "$out"
      fi
    done
  done
done
lines=$(grep -c . "$work/console.txt" || true)
check "6 console lines expected, got $lines" test "$lines" -eq 6
exit $fail
