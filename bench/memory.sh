#!/usr/bin/env bash
# Memory of the running launcher: resident and proportional set size of the launcher and of
# every process it started (WebKit's web and network processes), once the page has loaded.
#
#   bench/memory.sh [SECONDS_TO_SETTLE [COMMAND...]]
#
# COMMAND, when given, runs in the launcher's place: a window titled "Velmora" that stays open.
# The launcher runs on an Xvfb of its own with HOME in a temporary folder; both, and the folder,
# end with the script however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
settle=${1:-3}
shift || true
command=("$@")
[[ ${#command[@]} -gt 0 ]] || command=("${VELMORA_BUILD_DIR:-build/release}/apps/launcher/velmora-launcher")
home=$(mktemp -d)
pid=
xvfb_pid=
source scripts/lib/processes.sh

# The launcher before its display.
clean_up_on_exit pid xvfb_pid -- home

# Started here rather than through xvfb-run, whose Xvfb outlives it when it is killed.
if ! start_xvfb "$home"; then
  echo "memory: Xvfb did not start" >&2
  cat "$home/xvfb.log" >&2
  exit 1
fi

env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$home" WEBKIT_A11Y_BUS_ADDRESS='' \
  "${command[@]}" >"$home/window.log" 2>&1 &
pid=$!
# Settling starts once the window exists, so a slow start does not eat the settling time.
timeout 60 xdotool search --sync --name '^Velmora$' >/dev/null || true
sleep "$settle"
running "$pid" || { echo "memory: the window is not running"; cat "$home/window.log"; exit 1; }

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
