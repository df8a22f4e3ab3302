#!/usr/bin/env bash
# scripts/check-layers against planted breaches, each in a copy of the checkout's core/, apps/ and
# ARCHITECTURE.md: the real tree passes, and each breach fails naming the file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=$root/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$root" && git ls-files -z core apps ARCHITECTURE.md | xargs -0 cp --parents -t "$work/tree")
}

failures=0
# Plants `line` at the top of `file` and expects check-layers to fail with `words` in its report.
expect_breach() {
  local label=$1 file=$2 line=$3 words=$4 report
  copy
  touch "$work/tree/$file"
  printf '%s\n%s' "$line" "$(cat "$work/tree/$file")" >"$work/tree/$file"
  if report=$("$check" "$work/tree" 2>&1); then
    echo "layers_test: $label: passed, but should have failed" >&2
    failures=$((failures + 1))
  elif [[ $report != *"$words"* ]]; then
    echo "layers_test: $label: failed without \"$words\":" >&2
    echo "$report" >&2
    failures=$((failures + 1))
  fi
}

copy
"$check" "$work/tree" >/dev/null

expect_breach "an include up the table" core/web.hpp '#include "play.hpp"' \
  "core/web.hpp:1: web (layer 2) includes play (layer 4), up the table"
expect_breach "an include across a layer" core/store.hpp '#include "web.hpp"' \
  "core/store.hpp:1: store includes web of its own layer"
expect_breach "a transfer that reaches back into the update" core/transfer.cpp '#include "update.hpp"' \
  "core/transfer.cpp:1: transfer includes update of its own layer"
expect_breach "a module the table does not name" core/stray.hpp '#include "json.hpp"' \
  "core/stray.hpp: module \"stray\" is not in the table"
expect_breach "GTK in the shell's public header" apps/launcher/src/shell/shell.hpp \
  '#include <gtk/gtk.h>' "apps/launcher/src/shell/shell.hpp:1: includes <(gtk"
expect_breach "curl outside http" core/bucket.cpp '#include <curl/curl.h>' \
  "core/bucket.cpp:1: includes <curl/"

if ((failures)); then
  exit 1
fi
echo "layers_test: every planted breach was found"
