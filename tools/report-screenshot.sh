#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of the night report: the four star fields of
# the bundled sample night (tools/sample-night.sh writes it) run with --night-stack --keogram
# --report, and --max-mean=238.5 so that three frames of the last field are left out and
# marked on the plot, in a scratch copy (the night's planet, far brighter, would have all its
# frames left out); its night.html photographed by headless Chromium and reduced to 256
# colours (python3-pil) to stay small.
#
#   bash tools/report-screenshot.sh [OUT.png]     (default docs/report.png)
#
# CHROMIUM names another Chromium binary.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-docs/report.png}
(unset DISPLAY; bash tools/sample-night.sh sl >/dev/null)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A copy of the night, so that the page names it as the README does and sample-night/ keeps
# the outputs that tools/sample-night.sh made.
mkdir "$scratch/sample-night"
cp sample-night/field*.ser "$scratch/sample-night/"
serfold=$PWD/build/serfold
(cd "$scratch" && "$serfold" --no-preview --quiet --night-stack --keogram --report \
  --max-mean=238.5 640 480 sample-night sl >/dev/null)

chromium=${CHROMIUM:-chromium}
args=(--headless --disable-gpu --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync
  --hide-scrollbars --user-data-dir="$scratch/profile" --window-size=1200,1780
  --screenshot="$scratch/page.png" "file://$scratch/sample-night/night.html")
# The sandbox refuses to run as root; the project's users are not root.
if [ "$(id -u)" -eq 0 ]; then args+=(--no-sandbox); fi
"$chromium" "${args[@]}" >/dev/null 2>&1

mkdir -p "$(dirname "$target")"
# Debian's interpreter, which has python3-pil; a python3 earlier on PATH may not.
/usr/bin/python3 - "$scratch/page.png" "$target" <<'PY'
import sys
from PIL import Image
page = Image.open(sys.argv[1]).convert("RGB")
page.quantize(colors=256, method=Image.Quantize.FASTOCTREE, dither=Image.Dither.NONE).save(
    sys.argv[2], optimize=True)
PY
echo "$target: $(stat -c %s "$target") bytes"
