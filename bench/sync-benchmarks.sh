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
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Apache on a free loopback port; its launcher prints the address and credentials, then READY.
mkfifo "$work/server.out"
"$root/tests/servers/apache-webdav" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3<"$work/server.out"
while IFS= read -r line <&3; do
  case "$line" in
    URL=*) url="${line#URL=}" ;;
    ROOT=*) served="${line#ROOT=}" ;;
    USER=*) user="${line#USER=}" ;;
    TOKEN=*) export TOLVRANE_TOKEN="${line#TOKEN=}" ;;
    LOG=*) access_log="${line#LOG=}" ;;
    READY) break ;;
  esac
done
[ -n "${url:-}" ] || { cat "$work/server.err" >&2; exit 1; }
# Keep reading the launcher's output so it never blocks on a full pipe.
cat <&3 >/dev/null &

owner="$(stat -c %U "$served")"

# Files of 1 KiB to 64 KiB with varied content, `count` of them spread over `folders` folders.
make_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
top, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(count):
    d = os.path.join(top, "dossier %04d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1024, 65536)
    with open(os.path.join(d, "fichier %05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
}

run() {  # run LABEL ROOT STATE PASSES
  local label="$1" local_root="$2" state="$3" passes="$4"
  echo "== $label"
  "$runner" --url "$url" --user "$user" --root "$local_root" --zone /Bench --state "$state" --passes "$passes"
}

connections_since() {  # distinct client ports in the access log after line $1
  tail -n +"$(( $1 + 1 ))" "$access_log" | awk '{print $1}' | sort -u | wc -l
}
requests_since() {
  tail -n +"$(( $1 + 1 ))" "$access_log" | wc -l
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
