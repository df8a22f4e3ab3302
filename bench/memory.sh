#!/usr/bin/env bash
# Memory of the running launcher: resident and proportional set size of the launcher and of
# every process it started (WebKit's web and network processes), once the page has loaded.
#
#   bench/memory.sh [SECONDS_TO_SETTLE]
#
# The launcher runs on an Xvfb of its own with HOME in a temporary folder; both, and the folder,
# end with the script however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
settle=${1:-3}
launcher=${VELMORA_BUILD_DIR:-build/release}/apps/launcher/velmora-launcher
home=$(mktemp -d)
pid=
xvfb=

# Whether a child still runs (an ended one stays a zombie, which kill -0 still finds).
running() {
  local letter=''
  read -r _ _ letter _ 2>/dev/null <"/proc/$1/stat" || return 1
  [[ $letter != Z ]]
}
# TERM, then KILL after five seconds, and reaped.
stop() {
  local i
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    running "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# The launcher before its display.
cleanup() {
  trap - EXIT INT TERM
  [[ -z $pid ]] || stop "$pid"
  [[ -z $xvfb ]] || stop "$xvfb"
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Started here rather than through xvfb-run, whose Xvfb outlives it when it is killed.
# -displayfd picks a free display; the server accepts any cookie in its file.
export XAUTHORITY=$home/Xauthority
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
mkfifo "$home/displayfd"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1280x1024x24 -nolisten tcp \
  3>"$home/displayfd" 2>"$home/xvfb.log" &
xvfb=$!
number=
read -r -t 30 number <"$home/displayfd" || true
if [[ ! $number =~ ^[0-9]+$ ]]; then
  echo "memory: Xvfb did not start" >&2
  cat "$home/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=:$number

env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$home" WEBKIT_A11Y_BUS_ADDRESS='' \
  "$launcher" &
pid=$!
# Settling starts once the window exists, so a slow start does not eat the settling time.
timeout 60 xdotool search --sync --name '^Velmora$' >/dev/null || true
sleep "$settle"
running "$pid" || { echo "memory: the launcher is not running"; exit 1; }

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
