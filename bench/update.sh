#!/usr/bin/env bash
# The no-change update check next to sha256sum over the same files.
#   bench/update.sh [FOLDER]
# Without FOLDER it makes 500 files of 2 MiB (1 GiB) of random bytes in a temporary folder, with
# one of them named velmora-client.exe, and removes them afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/velmora-bench-update
[[ -x $bench ]] || cmake --build build/release --target velmora-bench-update

folder=${1:-}
if [[ -z $folder ]]; then
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
  mkdir -p "$folder/data"
  head -c $((2 << 20)) /dev/urandom >"$folder/velmora-client.exe"
  for i in $(seq 1 499); do head -c $((2 << 20)) /dev/urandom >"$folder/data/part-$i.pak"; done
fi
echo "files: $(find "$folder" -type f | wc -l), bytes: $(du -sb "$folder" | cut -f1)"

"$bench" "$folder" 3
# The files are in the page cache now, as they were for the checks above.
for round in 1 2 3; do
  start=$(date +%s%N)
  find "$folder" -type f -print0 | xargs -0 sha256sum >/dev/null
  echo "sha256sum $round: $((($(date +%s%N) - start) / 1000000)) ms"
done
