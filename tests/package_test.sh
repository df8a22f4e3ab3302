#!/usr/bin/env bash
# The Debian package, as a player would get it: built by cpack from the already built tree,
# checked by lintian, unpacked, checked for the files a desktop and a Debian system need (the
# metainfo, the copyright file, the changelog and the man pages, all of one version), and its
# launcher started under a virtual display until the page has drawn the profile list, then ended.
#
#   tests/package_test.sh BUILD_DIR SANITIZED
#
# Exits 77 (skipped) in the sanitizer build: packages come from the release build, and a
# sanitized launcher would need the sanitizer runtime that the package does not declare.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/processes.sh"

fail() {
  echo "package: $*" >&2
  exit 1
}

# Pixels of the selected profile's background (--panel in app.css) in the side bar: there only
# once the page's script has drawn the profile list.
drawn() {
  local count
  count=$(convert "$1" -crop 219x+0+0 +repage -format %c histogram:info:- |
    awk 'toupper($0) ~ /#1B2030/ { n += $1 } END { print n + 0 }')
  ((count > 1000))
}

# Under the virtual display (xvfb-run starts this script again with --under-display).
under_display() {
  local usr=$1 home=$2 artifact=$3 wm_class=$4 window='' pid status i
  fail_with_log() {
    cat "$home/launcher.log" >&2
    fail "$@"
  }
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME HOME="$home" \
    WEBKIT_A11Y_BUS_ADDRESS='' "$usr/bin/velmora-launcher" >"$home/launcher.log" 2>&1 &
  pid=$!
  # Closes the launcher whatever happens below, so that xvfb-run never waits on it.
  trap 'kill "$pid" 2>/dev/null || true' EXIT

  window=$(timeout 60 xdotool search --sync --name '^Velmora$' | head -n 1) || true
  [[ -n $window ]] || fail_with_log "no window named Velmora within 60 s"
  # The desktop entry claims the window by its class; a mismatch gives a generic dock icon.
  xdotool search --classname "^$wm_class\$" | grep -qx "$window" ||
    fail "the window's class is not the desktop entry's StartupWMClass $wm_class"

  for ((i = 0; i < 240; i++)); do
    import -silent -window "$window" "$home/window.png" 2>/dev/null && drawn "$home/window.png" &&
      break
    running "$pid" || break
    sleep 0.25
  done
  if [[ -n $artifact && -s $home/window.png ]]; then
    mkdir -p "$(dirname "$artifact")"
    cp "$home/window.png" "$artifact"
  fi
  drawn "$home/window.png" || fail_with_log "the page never drew the profile list"

  # Ended from outside, as a session ends it: it must still be running (no crash after the
  # page drew), and then die of that signal within a bound. xdotool windowclose would destroy
  # the window under GTK, which exits 1 on the resulting X error, and no window manager runs
  # here to ask the window to close.
  running "$pid" || fail_with_log "the launcher ended by itself"
  kill -TERM "$pid"
  for ((i = 0; i < 300; i++)); do
    running "$pid" || break
    sleep 0.1
  done
  running "$pid" && fail "the launcher still runs 30 s after SIGTERM"
  status=0
  wait "$pid" || status=$?
  trap - EXIT
  ((status == 128 + 15)) || fail_with_log "the launcher exited with $status"
  echo "package: the installed launcher drew its profile list and ended on SIGTERM"
}

if [[ ${1:-} == --under-display ]]; then
  shift
  under_display "$@"
  exit 0
fi

build=$(cd "$1" && pwd)
if [[ ${2:-0} == 1 ]]; then
  echo "package: skipped in the sanitizer build"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cpack installs what the build made; it builds nothing. Its own output folder keeps the build
# tree free of packages and _CPack_Packages.
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "cpack made no single package: ${debs[*]}"
fi
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == velmora-launcher ]] || fail "wrong package name"
# Dependencies come from dpkg-shlibdeps: without it the package would install on a machine
# without WebKitGTK and fail at start.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
for program in velmora-launcher velmora-cli velmora-publish; do
  [[ -x $usr/bin/$program ]] || fail "no executable usr/bin/$program"
done

desktop=$usr/share/applications/com.harrowglint.velmora.launcher.desktop
[[ -f $desktop ]] || fail "no desktop entry in usr/share/applications"
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
key() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
exec_name=$(key Exec)
exec_name=${exec_name%% *}
[[ -x $usr/bin/$exec_name ]] || fail "the desktop entry starts $exec_name, which the package lacks"
icon=$(key Icon)
wm_class=$(key StartupWMClass)
[[ -n $icon && -n $wm_class ]] || fail "the desktop entry lacks Icon or StartupWMClass"

# Every size in the folder that names it, so that the desktop never scales a wrong one.
for size in 16 24 32 48 64 256; do
  png=$usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [[ -f $png ]] || fail "no ${size}x${size} icon $icon.png"
  actual=$(identify -format '%wx%h' "$png")
  [[ $actual == "${size}x${size}" ]] || fail "the ${size}x${size} icon is $actual"
done
svg=$usr/share/icons/hicolor/scalable/apps/$icon.svg
[[ -f $svg ]] || fail "no scalable icon $icon.svg"
# The scalable icon must be the picture the raster sizes show (the tile, not the bare brand mark).
rsvg-convert --width 256 --height 256 --output "$work/scalable.png" "$svg" ||
  fail "the scalable icon does not render"
# compare prints "absolute (normalized)" and exits 1 when the pictures differ at all.
difference=$(compare -metric RMSE "$work/scalable.png" \
  "$usr/share/icons/hicolor/256x256/apps/$icon.png" null: 2>&1 |
  sed -n 's/.*(\(.*\)).*/\1/p') || true
awk -v d="$difference" 'BEGIN { exit !(d != "" && d < 0.05) }' ||
  fail "the scalable icon differs from the 256x256 one (RMSE ${difference:-unknown})"

# Debian's own checks of a package (its policy, the hardening of the programs, the man pages'
# syntax) and the metainfo's against the AppStream format; the network stays out of both.
# Its scratch files go in a folder of the test's own, which goes with the test.
mkdir "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports warnings or errors"; }
metainfo=$usr/share/metainfo/$icon.metainfo.xml
[[ -f $metainfo ]] || fail "no AppStream metainfo $icon.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "the metainfo does not validate"; }
grep -qx " *<launchable type=\"desktop-id\">${desktop##*/}</launchable>" "$metainfo" ||
  fail "the metainfo does not name the desktop entry ${desktop##*/} as its launchable"

doc=$usr/share/doc/velmora-launcher
format=https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
[[ $(head -n 1 "$doc/copyright") == "Format: $format" ]] ||
  fail "the copyright file is not in the machine-readable format"
# The licence in the copyright file is LICENSE's, unfolded from its own paragraph's field.
awk 'BEGIN { RS = ""; FS = "\n" } $1 == "License: Expat" { for (i = 2; i <= NF; i++) print $i }' \
  "$doc/copyright" | sed 's/^ //; s/^\.$//' >"$work/licence"
sed -n '/^Permission/,$p' "$(dirname "$0")/../LICENSE" | cmp -s - "$work/licence" ||
  fail "the copyright file's licence text is not LICENSE's"

# One version everywhere: the package's, the programs', the changelog's latest entry, the man
# pages' and the metainfo's latest release.
version=$(dpkg-deb -f "$deb" Version)
for program in velmora-launcher velmora-cli velmora-publish; do
  [[ $("$usr/bin/$program" --version) == "$program $version" ]] ||
    fail "$program --version does not print $program $version"
  page=$usr/share/man/man1/$program.1.gz
  [[ -f $page ]] || fail "no man page $program.1.gz"
  zcat "$page" | grep -q "^\.TH .*\"Velmora Launcher $version\"" ||
    fail "the man page of $program is not that of version $version"
done
zcat "$doc/changelog.gz" >"$work/changelog" || fail "no changelog.gz in $doc"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == "$version" ]] ||
  fail "the changelog's latest entry is not version $version"
[[ $(grep -m 1 -o '<release version="[^"]*"' "$metainfo") == "<release version=\"$version\"" ]] ||
  fail "the metainfo's latest release is not $version"
# The man page's COMMANDS are those that velmora-cli --help lists.
zcat "$usr/share/man/man1/velmora-cli.1.gz" | sed -n '/^\.SH COMMANDS/,/^\.SH /p' >"$work/commands"
"$usr/bin/velmora-cli" --help | sed -n 's/^  \([a-z_][a-z_]*\) .*/\1/p' >"$work/help-commands"
[[ -s $work/help-commands ]] || fail "velmora-cli --help lists no commands"
while read -r command; do
  grep -qx "\.B $command" "$work/commands" ||
    fail "the man page of velmora-cli lacks the command $command"
done <"$work/help-commands"

home=$work/home
mkdir -p "$home"
# The installed velmora-cli answers on its own folders under HOME.
settings=$(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" \
  "$usr/bin/velmora-cli" settings '{}') || fail "the installed velmora-cli failed"
[[ $settings == *'"profiles"'* ]] || fail "velmora-cli settings answered $settings"

xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --under-display "$usr" "$home" \
  "$build/artifacts/package-window.png" "$wm_class"
