#!/usr/bin/env bash
# The built programs as a player uses them: the local accounts site publishes a small demo game,
# the launcher opens on a profile for that site under a virtual display of its own, and the
# player creates an account in the window with the mouse and keyboard, then presses Play. The
# checks read the files the launcher and the started stand-in game wrote.
#
#   tests/smoke_test.sh BUILD_DIR SANITIZED
#
# Exits 77 (skipped) in the sanitizer build: the window tests cover the same paths there, and
# this one is about the programs as a player gets them.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/processes.sh"

if [[ ${2:-0} == 1 ]]; then
  echo "smoke: skipped in the sanitizer build"
  exit 77
fi
build=$(cd "$1" && pwd)
artifacts=$build/artifacts
# A picture of an earlier failure would pass for this run's.
rm -f "$artifacts/smoke-failure.png"

app=com.harrowglint.velmora.launcher
username=smoke_player
email=smoke@example.org
password='c0rrect horse'

tmp=$(mktemp -d)
launcher_pid=''
site_pid=''
# shellcheck disable=SC2034 # start_xvfb sets it; clean_up reads it by name
xvfb_pid=''
window=''

# The launcher first, so that it neither outlives its display nor reports a lost site.
clean_up_on_exit launcher_pid site_pid xvfb_pid -- tmp

# Polls COMMAND every quarter second until it holds; gives up after 60 s, or as soon as the
# process PID has ended.
wait_for() {
  local pid=$1 deadline=$((SECONDS + 60))
  shift
  until "$@"; do
    ((SECONDS < deadline)) && running "$pid" || return 1
    sleep 0.25
  done
}

# Reports what was missing with what the programs said and how the window looked, and fails.
fail() {
  echo "smoke: $*" >&2
  if [[ -n $launcher_pid ]] && ! running "$launcher_pid"; then
    echo "smoke: the launcher had ended" >&2
  fi
  if [[ -n $window ]] && import -silent -window "$window" "$tmp/failure.png" 2>/dev/null; then
    mkdir -p "$artifacts"
    cp "$tmp/failure.png" "$artifacts/smoke-failure.png"
    echo "smoke: the window as it was: $artifacts/smoke-failure.png" >&2
  fi
  local log
  for log in launcher.log site.err xvfb.log; do
    if [[ -s $tmp/$log ]]; then
      echo "---- $log" >&2
      tail -n 40 "$tmp/$log" >&2
    fi
  done
  exit 1
}

# ---- The demo game and the accounts site -----------------------------------------------------
game=$tmp/game
mkdir -p "$game/data"
cp "$build/tools/standin/velmora-standin" "$game/velmora-client.exe"
printf 'a small data file\n' >"$game/data/readme.txt"
head -c 65536 /dev/urandom >"$game/data/map.pak"

"$build/tools/devsite/velmora-devsite" --port 0 --accounts "$tmp/accounts.json" --bucket "$game" \
  >"$tmp/site.out" 2>"$tmp/site.err" &
site_pid=$!
# It prints its URL once the bucket is hashed and it listens.
wait_for "$site_pid" test -s "$tmp/site.out" || fail "the accounts site printed no URL"
url=''
read -r url <"$tmp/site.out" || true
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "the accounts site gave no URL: '$url'"

# ---- The launcher's folders, with one profile on that site -----------------------------------
private_home "$tmp/home"
config=$XDG_CONFIG_HOME/$app
mkdir -p "$config"
cat >"$config/launcher.json" <<EOF
{
  "profiles": [
    {
      "id": "smoke",
      "name": "Smoke",
      "web_url": "$url",
      "address": "127.0.0.1:5017",
      "own_exe": "",
      "log": true,
      "connect": true
    }
  ],
  "selected": "smoke"
}
EOF
site_name=${url#*://}
site_name=${site_name//[^A-Za-z0-9]/_}
client=$XDG_DATA_HOME/$app/client/$site_name

# ---- A virtual display of its own ------------------------------------------------------------
start_xvfb "$tmp" || fail "Xvfb did not start"

# ---- The window ------------------------------------------------------------------------------
# No session bus here: an empty address keeps WebKit from looking for the accessibility bus.
WEBKIT_A11Y_BUS_ADDRESS='' GDK_BACKEND=x11 "$build/apps/launcher/velmora-launcher" \
  >"$tmp/launcher.log" 2>&1 &
launcher_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Velmora$' 2>/dev/null | head -n 1) || true
[[ -n $window ]] || fail "no window named Velmora within 60 s"
# Every position below is measured on the page laid out in a window of this size.
geometry=$(xdotool getwindowgeometry --shell "$window") || fail "no geometry for the window"
eval "$geometry"
size=${WIDTH:-?}x${HEIGHT:-?}
[[ $size == 980x640 ]] || fail "the window is $size, not 980x640"

# Whether the grab shows a primary (accent) button at x,y: enabled, possibly under the pointer
# (a little brighter), but not a disabled one (half transparent over the card).
accent_at() {
  local hex r g b
  hex=$(convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null) || return 1
  hex=${hex:0:6}
  [[ $hex =~ ^[0-9A-Fa-f]{6}$ ]] || return 1
  r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
  ((r >= 0xE0 && g >= 0xA0 && g <= 0xD0 && b >= 0x28 && b <= 0x60))
}

# Whether the window shows a primary button at x,y and looks as it did at the previous call (the
# page has finished drawing that state).
last_grab=''
button_settled_at() {
  local grab=$tmp/grab.png now
  if import -silent -window "$window" "$grab" 2>/dev/null && accent_at "$grab" "$1" "$2"; then
    now=$(identify -format '%#' "$grab")
    [[ $now == "$last_grab" ]] && return 0
    last_grab=$now
  else
    last_grab=''
  fi
  return 1
}
settled_with_button_at() {
  last_grab=''
  wait_for "$launcher_pid" button_settled_at "$1" "$2"
}

click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
}
# Clicks into the input at x,y and types the text into it, as a player fills a form.
fill() {
  click "$1" "$2"
  xdotool type --delay 30 "$3"
}

# The account card on a signed-out profile: the sign-in form with its "Sign in" button.
settled_with_button_at 280 246 || fail "the account card never showed the sign-in form"

# "Create an account" tab; its form ends with the "Create the account" button.
click 396 81
settled_with_button_at 280 410 || fail "the account card never showed the sign-up form"
fill 470 163 "$username"
fill 470 224 "$email"
fill 470 306 "$password"
fill 470 367 "$password"
xdotool key Return

# Signed in: the session for the site is kept, under the name and email typed in.
session_is() {
  python3 - "$config/sessions.json" "$url" "$username" "$email" <<'EOF'
import json, sys
path, url, username, email = sys.argv[1:]
try:
    with open(path) as f:
        session = json.load(f)[url]
except (OSError, ValueError, KeyError):
    sys.exit(1)
sys.exit(0 if session.get("username") == username and session.get("email") == email
         and session.get("token") else 1)
EOF
}
wait_for "$launcher_pid" session_is ||
  fail "no session for $url as $username <$email> in sessions.json within 60 s"

# The signed-in card is shorter, which moves the Play card up; Play is enabled there.
settled_with_button_at 820 170 || fail "the signed-in page never showed an enabled Play button"
click 820 170

report=$client/standin-run.json
wait_for "$launcher_pid" test -f "$report" ||
  fail "Play did not start the game: no $report within 60 s"

# The game was started with the player's session: its token file, passed on its command line,
# holds the kept session's token, and its name is the one signed up.
python3 - "$report" "$config/sessions.json" "$config/account.token" "$url" "$username" <<'EOF' ||
import json, sys
report_path, sessions_path, token_path, url, username = sys.argv[1:]
with open(report_path) as f:
    report = json.load(f)
with open(sessions_path) as f:
    token = json.load(f)[url]["token"]
with open(token_path) as f:
    token_file = f.read()
problems = []
if report.get("token") != token:
    problems.append(f"the game read the token {report.get('token')!r}, the session holds {token!r}")
if token_file != token:
    problems.append(f"account.token holds {token_file!r}, the session {token!r}")
args = report.get("args", [])
pairs = list(zip(args, args[1:]))
if ("-velmora-name", username) not in pairs:
    problems.append(f"no -velmora-name {username} among the game's arguments {args}")
if ("-velmora-token-file", token_path) not in pairs:
    problems.append(f"no -velmora-token-file {token_path} among the game's arguments {args}")
for problem in problems:
    print("smoke:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
  fail "the started game was not given the player's session"

# Play brought the published game down whole before starting it.
for file in velmora-client.exe data/readme.txt data/map.pak; do
  cmp -s "$game/$file" "$client/$file" || fail "the downloaded $file differs from the published one"
done

# Not a check: the window after Play ("The game is up to date."), kept among the artefacts.
mkdir -p "$artifacts"
settled_with_button_at 820 170 || true
import -silent -window "$window" "$artifacts/smoke.png" 2>/dev/null || true

# Ended from outside, as a session ends it: it must still run (no crash after Play), and die of
# that signal. xdotool windowclose would destroy the window under GTK, which then exits 1.
running "$launcher_pid" || fail "the launcher ended by itself after Play"
kill -TERM "$launcher_pid"
wait_for "$launcher_pid" false || true
running "$launcher_pid" && fail "the launcher still runs 60 s after SIGTERM"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=''
window=''
((status == 128 + 15)) || fail "the launcher exited with $status on SIGTERM"

echo "smoke: signed up as $username on $url in the window, and Play started the game with" \
  "that session; screenshot: $artifacts/smoke.png"
