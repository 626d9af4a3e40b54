#!/usr/bin/env bash
# Sync pass benchmarks against a real Apache WebDAV server on 127.0.0.1, through the headless pass
# runner (the real run_pass):
#   1. first pass uploading 2,000 small files (1-64 KiB) in 100 folders;
#   2. first pass downloading them into an empty folder (a second device);
#   3. no-change pass over 10,000 files in 1,000 folders (goal: under 1 s, one TCP connection).
# Usage: bench/sync-benchmarks.sh [build-dir]   (default: ./build; the runner is built if missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runner="$build/bench/bench_pass_runner"
if [ ! -x "$runner" ]; then
  cmake --build "$build" --target bench_pass_runner -j 3 >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvrane-bench-XXXXXX")"
# shellcheck source=bench/apache-server.sh
. "$root/bench/apache-server.sh"
cleanup() {
  stop_apache
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
start_apache

run() {  # run LABEL ROOT STATE PASSES
  local label="$1" local_root="$2" state="$3" passes="$4"
  echo "== $label"
  "$runner" --url "$url" --user "$user" --root "$local_root" --zone /Bench --state "$state" --passes "$passes"
}

# 1 and 2: 2,000 small files up from one device, then down to an empty folder on another.
mkdir -p "$served/Bench" && chown "$owner" "$served/Bench"
make_tree "$work/device-a" 2000 100
run "first pass, upload of 2,000 files in 100 folders" "$work/device-a" "$work/state-a.db" 1
mkdir -p "$work/device-b"
run "first pass, download of 2,000 files in 100 folders into an empty folder" "$work/device-b" "$work/state-b.db" 1
run "no-change pass over those 2,000 files" "$work/device-b" "$work/state-b.db" 1

# 3: 10,000 files in 1,000 folders put straight into the served folder, fetched once, then
# passes with nothing to do.
rm -rf "$served/Bench" "$work/device-a" "$work/device-b" "$work"/state-*.db*
make_tree "$served/Bench" 10000 1000
chown -R "$owner" "$served/Bench"
mkdir -p "$work/device-c"
run "first pass, download of 10,000 files in 1,000 folders" "$work/device-c" "$work/state-c.db" 1
before="$(wc -l <"$access_log")"
run "no-change passes over 10,000 files in 1,000 folders" "$work/device-c" "$work/state-c.db" 3
echo "   requests of the 3 no-change passes: $(requests_since "$before"), TCP connections: $(connections_since "$before")"
