#!/usr/bin/env bash
# Memory of the running launcher: resident and proportional set size of the launcher and of
# every process it started (WebKit's web and network processes), once the page has loaded.
#
#   bench/memory.sh [SECONDS_TO_SETTLE]
set -euo pipefail
cd "$(dirname "$0")/.."
settle=${1:-3}
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT

HOME=$home WEBKIT_A11Y_BUS_ADDRESS= xvfb-run -a build/release/apps/launcher/velmora-launcher &
runner=$!
sleep "$settle"
pid=$(pgrep -n -f 'build/release/apps/launcher/velmora-launcher' || true)
[[ -n "$pid" ]] || { echo "memory: the launcher is not running"; exit 1; }

descendants() { echo "$1"; for child in $(pgrep -P "$1"); do descendants "$child"; done; }
total_rss=0
total_pss=0
for p in $(descendants "$pid"); do
  name=$(cat "/proc/$p/comm")
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
  printf '%-22s pid %-7s RSS %6d KiB  PSS %6d KiB\n' "$name" "$p" "$rss" "$pss"
  total_rss=$((total_rss + rss))
  total_pss=$((total_pss + pss))
done
printf 'total                               RSS %6d KiB  PSS %6d KiB\n' "$total_rss" "$total_pss"
kill "$runner" 2>/dev/null || true
