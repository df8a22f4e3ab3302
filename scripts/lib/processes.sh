# shellcheck shell=bash
# Shell helpers shared by scripts/run, the benchmarks and the shell tests: child processes that
# end cleanly, a virtual display of their own, a home of their own, and the clean-up when the
# script ends. Source it; it defines functions only.

# Whether a child still runs: one that ended stays a zombie until waited for, and kill -0 still
# finds a zombie.
running() {
  local letter=''
  read -r _ _ letter _ 2>/dev/null <"/proc/$1/stat" || return 1
  [[ $letter != Z ]]
}

# Ends one child: TERM, then KILL if it is still there after five seconds, and reaps it.
stop() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    running "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts an Xvfb of its own, with its files in FOLDER, and exports DISPLAY and XAUTHORITY for it.
# -displayfd picks a free display number; the cookie keeps other local users off it. Sets
# xvfb_pid; fails (status 1) when the server does not come up within 60 s.
start_xvfb() {
  local folder=$1 cookie number=''
  mkfifo "$folder/displayfd"
  export XAUTHORITY=$folder/Xauthority
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  : >"$XAUTHORITY"
  # The server reads every cookie in the file whatever display it names.
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1280x1024x24 -nolisten tcp \
    3>"$folder/displayfd" 2>"$folder/xvfb.log" &
  # shellcheck disable=SC2034 # for the caller, whose clean_up_on_exit names it
  xvfb_pid=$!
  read -r -t 60 number <"$folder/displayfd" || true
  [[ $number =~ ^[0-9]+$ ]] || return 1
  xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
  export DISPLAY=:$number
  unset WAYLAND_DISPLAY
}

# Gives this script and what it starts a home of their own in FOLDER, with every XDG base folder
# in it, so that nothing they run writes into the user's home: WebKit keeps its storage and caches
# there, GLib its dconf. The runtime folder is RUNTIME, by default FOLDER/runtime: WebKit's sandbox
# leaves a .flatpak folder there for each web process. It must be the user's alone.
#   private_home FOLDER [RUNTIME]
private_home() {
  export HOME=$1 XDG_RUNTIME_DIR=${2:-$1/runtime}
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share \
    XDG_CACHE_HOME=$HOME/.cache XDG_STATE_HOME=$HOME/.local/state
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" \
    "$XDG_RUNTIME_DIR"
  chmod 0700 "$HOME" "$XDG_RUNTIME_DIR"
}

# Cleans up when the script ends, however it ends (EXIT, INT, TERM): stops the children whose pids
# the variables named before "--" hold, in that order (a variable may hold none yet, or an array of
# several), then removes the folders that the variables named after it hold.
#   clean_up_on_exit launcher_pid site_pid xvfb_pid -- tmp
clean_up_on_exit() {
  cleanup_pids=()
  cleanup_folders=()
  local name into=pids
  for name; do
    if [[ $name == -- ]]; then
      into=folders
    elif [[ $into == pids ]]; then
      cleanup_pids+=("$name")
    else
      cleanup_folders+=("$name")
    fi
  done
  trap clean_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

clean_up() {
  trap - EXIT INT TERM
  local name pid folder
  for name in "${cleanup_pids[@]}"; do
    local -n pids=$name
    for pid in "${pids[@]}"; do [[ -z $pid ]] || stop "$pid"; done
    unset -n pids
  done
  for name in "${cleanup_folders[@]}"; do
    local -n folder_of=$name
    folder=${folder_of-}
    [[ -z $folder ]] || rm -rf "$folder"
    unset -n folder_of
  done
}
