# Sourced by the pass benchmarks: starts the test fixture's Apache WebDAV server on a free
# 127.0.0.1 port and sets url, served (the served folder), owner (its owner), user, access_log and
# TOLVRANE_TOKEN (exported, so the token never appears on a command line). Needs $work (a
# temporary folder of the caller) and $root (the repository). stop_apache stops it.

server_pid=""

start_apache() {
  mkfifo "$work/server.out"
  "$root/tests/servers/apache-webdav" "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  exec 3<"$work/server.out"
  local line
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
  [ -n "${url:-}" ] || { cat "$work/server.err" >&2; return 1; }
  # Keep reading the launcher's output so it never blocks on a full pipe.
  cat <&3 >/dev/null &
  owner="$(stat -c %U "$served")"
}

stop_apache() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# Files of 1 KiB to 64 KiB (or of MIN..MAX bytes) with varied content, COUNT of them spread over
# FOLDERS folders: make_tree DIR COUNT FOLDERS [MIN MAX]
make_tree() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, random, sys
top, count, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
low = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
high = int(sys.argv[5]) if len(sys.argv) > 5 else 65536
rng = random.Random(7)
for i in range(count):
    d = os.path.join(top, "dossier %04d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(low, high)
    with open(os.path.join(d, "fichier %05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
}

# Distinct client ports (TCP connections) and requests in the access log after line $1.
connections_since() {
  tail -n +"$(( $1 + 1 ))" "$access_log" | awk '{print $1}' | sort -u | wc -l
}
requests_since() {
  tail -n +"$(( $1 + 1 ))" "$access_log" | wc -l
}
