#!/usr/bin/env bash
# Kill campaign: a first sync of a few hundred files (some of them large) in both directions,
# killed with SIGKILL at a random moment, then run to completion. Every trial must converge in
# one pass (the second pass has nothing to do), with both trees equal, no temporary file left
# and no conflict copy made. Prints one line per trial and exits non-zero when a trial failed.
#
# Usage: bench/kill_campaign.sh [build-dir] [trials]   (defaults: ./build, 20)
# The pass runner (bench_pass_runner) is built if missing. Talks to its own Apache on 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
trials="${2:-20}"
runner="$build/bench/bench_pass_runner"
if [ ! -x "$runner" ]; then
  cmake --build "$build" --target bench_pass_runner -j 4 >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvrane-kill-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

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
    READY) break ;;
  esac
done
[ -n "${url:-}" ] || { cat "$work/server.err" >&2; exit 1; }
cat <&3 >/dev/null &
owner="$(stat -c %U "$served")"

# The two halves of the first sync: files only on this device, files only on the drive.
/usr/bin/python3 - "$work/template-local" "$work/template-remote" <<'EOF'
import os, random, sys
rng = random.Random(13)
for top, tag, count in ((sys.argv[1], "local", 180), (sys.argv[2], "drive", 120)):
    for i in range(count):
        d = os.path.join(top, "%s %02d" % (tag, i % 12))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(rng.randint(200, 48 * 1024)))
    for i in range(2):
        with open(os.path.join(top, "%s-gros-%d.bin" % (tag, i)), "wb") as f:
            f.write(os.urandom(12 * 1024 * 1024))
EOF

zone=/Campagne
reset_trial() {
  rm -rf "$served${zone}" "$work/local" "$work"/state.db*
  cp -a "$work/template-remote" "$served${zone}"
  chown -R "$owner" "$served${zone}"
  cp -a "$work/template-local" "$work/local"
}
pass() {  # pass N: runs N passes of the real engine, prints their report lines (exec: so that
  # a kill reaches the runner itself, not a shell around it)
  exec "$runner" --url "$url" --user "$user" --root "$work/local" --zone "$zone" --state "$work/state.db" \
    --device "Campagne" --passes "$1" 2>>"$work/runner.err"
}

# How long an uninterrupted first sync takes: the kills fall anywhere inside it.
reset_trial
start=$(date +%s.%N)
(pass 1) >/dev/null || true
full=$(echo "$(date +%s.%N) - $start" | bc -l)

printf '%-6s %-9s %-26s %-10s %-12s %-7s %-6s %s\n' trial "kill at" "recovery pass" "then idle" "trees equal" copies parts outcome
failed=0
for t in $(seq 1 "$trials"); do
  reset_trial
  at=$(echo "scale=3; $full * $((RANDOM % 1000)) / 1000" | bc -l)
  pass 1 >"$work/killed.out" &
  victim=$!
  sleep "$at"
  kill -KILL "$victim" 2>/dev/null || true
  wait "$victim" 2>/dev/null || true
  killed="killed"
  grep -q '^pass 1: .* received=' "$work/killed.out" && killed="finished first"

  out="$( (pass 2) || true)"
  first="$(sed -n 's/^pass 1: [0-9.]* s //p' <<<"$out")"
  second="$(sed -n 's/^pass 2: [0-9.]* s //p' <<<"$out")"
  recovery="failed"
  case "$first" in received=*) recovery="$(sed 's/ deleted.*//' <<<"$first")" ;; esac
  idle="no"
  case "$second" in "received=0 sent=0 renamed=0 deleted_local=0 deleted_remote=0 conflicts=0 activities=0"*) idle="yes" ;; esac
  equal="no"
  # What the engine keeps for itself (its marker) is no part of either tree.
  diff -r -x '.tolvrane*' "$work/local" "$served${zone}" >/dev/null 2>&1 && equal="yes"
  copies=$( (find "$work/local" "$served${zone}" -name '*(conflit *' || true) | wc -l)
  parts=$( (find "$work/local" "$served${zone}" -name '*.tolvrane-part' || true) | wc -l)
  outcome="ok"
  if [ "$recovery" = failed ] || [ "$idle" != yes ] || [ "$equal" != yes ] || [ "$copies" -ne 0 ] || [ "$parts" -ne 0 ]; then
    outcome="FAILED"
    failed=$((failed + 1))
    { echo "== trial $t"; echo "$out"; diff -r -x '.tolvrane*' "$work/local" "$served${zone}" | head -5; } >>"$work/failures.log" 2>&1 || true
  fi
  printf '%-6s %-9s %-26s %-10s %-12s %-7s %-6s %s (%s)\n' "$t" "${at}s" "$recovery" "$idle" "$equal" "$copies" "$parts" "$outcome" "$killed"
done
[ -f "$work/failures.log" ] && cat "$work/failures.log" >&2
echo "uninterrupted first sync: ${full}s; ${trials} trials, $((trials - failed)) converged in one pass, ${failed} failed"
[ "$failed" -eq 0 ]
