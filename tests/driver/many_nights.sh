#!/usr/bin/env bash
# Three night directories through GNU parallel, as the README runs a season: one serfold
# process per night, two at a time. Checks each night's run video, console lines and the
# PNG and FITS files beside every recording.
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
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries \
    stream=nb_read_frames -of csv=p=0 "$night/out_sl.mp4" || true)
  check "$night/out_sl.mp4 holds ${frames:-no} frames, not 2" test "$frames" = 2
  for rec in "$night"/*.ser; do
    check "$rec not on the console" grep -qxF "$rec" "$work/console.txt"
    for ext in png fts; do
      check "${rec%ser}$ext missing or empty" test -s "${rec%ser}$ext"
    done
    check "${rec%ser}png is not PNG" test "$(head -c 4 "${rec%ser}png" 2>/dev/null | tail -c 3)" = PNG
    check "${rec%ser}fts is not FITS" test "$(head -c 9 "${rec%ser}fts" 2>/dev/null)" = "SIMPLE  ="
  done
done
lines=$(grep -c . "$work/console.txt" || true)
check "6 console lines expected, got $lines" test "$lines" -eq 6
exit $fail
