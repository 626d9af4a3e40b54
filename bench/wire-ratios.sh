#!/usr/bin/env bash
# Sync passes against the wire: each case runs the real engine (the headless pass runner) and the
# same requests sent one after another by libcurl over one connection (bench_curl_floor), side by side on
# the same Apache WebDAV server (the test fixture's, on 127.0.0.1), alternating, and prints the
# ratio of the medians (3 runs each unless TOLVRANE_BENCH_REPS says otherwise):
#   1. no-change pass, 10,000 files in 1,000 folders    floor: its PROPFINDs (depth 1, one per folder)
#   2. first upload of 2,000 files of 1-64 KiB          floor: the PUTs (and the MKCOLs of their folders);
#                                                       for scale also against the PUTs each followed by
#                                                       the file's PROPFIND (which the pass must send)
#   3. first download of them into an empty folder      floor: the GETs, each file then fsynced
#   4. 1 GiB up, 5. 1 GiB down                          floor: one PUT; one GET and an fsync
#   6. no-change pass over 50,000 files                 (peak memory; its PROPFIND floor for scale)
# and the runner's peak memory (maximum resident set) in each case; then
#   7. the peak memory of no-change passes over 10,000, 50,000 and 100,000 small files (10 a
#      folder), each pass the runner's own process, and the bytes each file adds between them.
# Both figures leave out their program's start-up: the runner's is its pass alone, the floor's
# its sequence of requests. Other work on the machine shows as noise: read the ratios of one run only.
#
# Usage: bench/wire-ratios.sh [build-dir]   (default: ./build; the runner is built if missing)
# TOLVRANE_BENCH_CASES="calme envoi recu grand vaste memoire" picks cases (default: all; "recu" needs
# "envoi").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runner="$build/bench/bench_pass_runner"
floor="$build/bench/bench_curl_floor"
reps="${TOLVRANE_BENCH_REPS:-3}"
cases=" ${TOLVRANE_BENCH_CASES:-calme envoi recu grand vaste memoire} "
wanted() { [[ "$cases" == *" $1 "* ]]; }
if [ ! -x "$runner" ] || [ ! -x "$floor" ]; then
  cmake --build "$build" --target bench_pass_runner bench_curl_floor -j 4 >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvrane-wire-XXXXXX")"
# shellcheck source=bench/apache-server.sh
. "$root/bench/apache-server.sh"
cleanup() {
  stop_apache
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
start_apache

results=()  # "label|project seconds|floor seconds|goal ratio|peak KiB|goal peak MB"

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
clock() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

# Serves $served/$1 as an empty zone, owned by Apache's worker user.
fresh_zone() {
  rm -rf "${served:?}/$1"
  mkdir -p "$served/$1"
  chown "$owner" "$served/$1"
}

# One pass of the runner: run_pass ROOT STATE ZONE EXPECT... ; each EXPECT (such as "sent=2000")
# must appear in the pass's report. Sets pass_seconds and pass_peak_kib.
run_pass() {
  local local_root="$1" state="$2" zone="$3"
  shift 3
  local out
  if ! out="$(/usr/bin/time -f '%M' -o "$work/time.out" "$runner" --url "$url" --user "$user" \
      --root "$local_root" --zone "$zone" --state "$state" --passes 1)"; then
    echo "pass failed: $out" >&2
    return 1
  fi
  local want
  for want in "$@"; do
    case " $out " in
      *" $want "*) ;;
      *) echo "unexpected pass report (wanted $want): $out" >&2; return 1 ;;
    esac
  done
  pass_seconds="$(awk '/^pass 1:/ {print $3}' <<<"$out")"
  pass_peak_kib="$(tail -n 1 "$work/time.out")"
}

# Lines "METHOD<TAB>REMOTE-PATH[<TAB>FILE]" on stdin become the floor's requests (the path's URL).
to_requests() {
  /usr/bin/python3 -c '
import sys, urllib.parse
base = sys.argv[1]
for line in sys.stdin.read().splitlines():
    method, path, *rest = line.split("\t")
    print("\t".join([method, base + urllib.parse.quote(path, safe="/")] + rest))' "$url"
}

# The body the sync engine sends with every PROPFIND.
cat >"$work/propfind.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:">
  <D:prop>
    <D:displayname/>
    <D:resourcetype/>
    <D:getcontentlength/>
    <D:getlastmodified/>
    <D:getetag/>
  </D:prop>
</D:propfind>
EOF
truncate -s -1 "$work/propfind.xml"

# Sends the requests of a file through the floor tool; its statuses must be EXPECTED (such as
# "201:2100"). Sets curl_seconds. run_floor REQUESTS EXPECTED [--fsync]
run_floor() {
  local requests="$1" expected="$2"
  shift 2
  local out
  out="$("$floor" --user "$user" --body "$work/propfind.xml" "$@" <"$requests")" || {
    echo "floor failed: $out" >&2
    return 1
  }
  case "$out" in
    *" connections=1 statuses=$expected") ;;
    *) echo "unexpected floor (wanted one connection and $expected): $out" >&2; return 1 ;;
  esac
  curl_seconds="$(awk '{print $2}' <<<"$out")"
}

# "LOCAL<TAB>REMOTE" for every file below DIR, the remote path being ZONE/relative path.
list_files() {  # list_files DIR ZONE [LOCAL-PREFIX]
  (cd "$1" && find . -type f -printf '%P\n' | sort) |
    awk -v zone="$2" -v prefix="${3:-$1}" '{printf "%s/%s\t%s/%s\n", prefix, $0, zone, $0}'
}
list_folders() {  # the zone's folders below DIR, parents first: list_folders DIR ZONE
  (cd "$1" && find . -mindepth 1 -type d -printf '%P\n' | sort) | awk -v zone="$2" '{print zone "/" $0}'
}

# State rows that match a tree that is the same on both sides (as after a finished pass):
# seed_rows SERVED-ZONE-DIR LOCAL-DIR ZONE STATE-FILE
seed_rows() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, sqlite3, sys
served, local, zone, db = sys.argv[1:]
con = sqlite3.connect(db)
con.execute("PRAGMA journal_mode = WAL")
con.execute("CREATE TABLE IF NOT EXISTS entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, "
            "remote_size INTEGER, remote_mtime INTEGER, local_size INTEGER, local_mtime INTEGER)")
rows = []
for folder, dirs, files in os.walk(local):
    rel = os.path.relpath(folder, local)
    key = zone if rel == "." else zone + "/" + rel
    rows += [(key + "/" + d, 1, None, None, None, None) for d in dirs]
    for name in files:
        l = os.lstat(os.path.join(folder, name))
        r = os.stat(os.path.join(served, rel, name))
        rows.append((key + "/" + name, 0, r.st_size, int(r.st_mtime), l.st_size, int(l.st_mtime)))
con.executemany("INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?)", rows)
con.commit()
EOF
}

record() { results+=("$1|$2|$3|$4|$5|$6"); }

# Alternates the floor and the pass REPS times and records the medians:
# measure LABEL GOAL PEAK-GOAL-MB FLOOR-FUNCTION PASS-FUNCTION [SECOND-FLOOR-FUNCTION SECOND-LABEL]
# A second floor, run in the same rounds, gets a row of its own against the same passes.
measure() {
  local label="$1" goal="$2" peak_goal="$3" floor_fn="$4" pass_fn="$5" floor2_fn="${6:-}" label2="${7:-}"
  local floors=() floors2=() passes=() peaks=() i also=""
  echo "== $label"
  for ((i = 1; i <= reps; i++)); do
    "$floor_fn"
    floors+=("$curl_seconds")
    if [ -n "$floor2_fn" ]; then
      "$floor2_fn"
      floors2+=("$curl_seconds")
      also=", second floor $curl_seconds s"
    fi
    "$pass_fn"
    passes+=("$pass_seconds")
    peaks+=("$pass_peak_kib")
    echo "   run $i: pass $pass_seconds s, curl ${floors[-1]} s$also, peak $((pass_peak_kib / 1024)) MiB"
  done
  local peak
  peak="$(printf '%s\n' "${peaks[@]}" | sort -g | tail -n 1)"
  record "$label" "$(median "${passes[@]}")" "$(median "${floors[@]}")" "$goal" "$peak" "$peak_goal"
  if [ -n "$floor2_fn" ]; then
    record "$label2" "$(median "${passes[@]}")" "$(median "${floors2[@]}")" "" "$peak" ""
  fi
}

# 1. No-change pass, 10,000 files in 1,000 folders, put straight into the served folder; the
# rows say both sides agree, as after a first pass.
if wanted calme; then
  fresh_zone Calme
  make_tree "$served/Calme" 10000 1000
  chown -R "$owner" "$served/Calme"
  cp -a "$served/Calme" "$work/calme"
  seed_rows "$served/Calme" "$work/calme" /Calme "$work/calme.db"
  { echo /Calme; list_folders "$work/calme" /Calme; } | sed 's/^/PROPFIND\t/' | to_requests >"$work/calme.req"
  floor_calme() { run_floor "$work/calme.req" 207:1001; }
  pass_calme() { run_pass "$work/calme" "$work/calme.db" /Calme received=0 sent=0 renamed=0 deleted_local=0 deleted_remote=0 activities=0; }
  floor_calme  # warms the server's caches for both
  before="$(wc -l <"$access_log")"
  pass_calme
  echo "   (a no-change pass: $(requests_since "$before") requests over $(connections_since "$before") connections)"
  measure "no-change pass, 10,000 files in 1,000 folders" 1.0 "" floor_calme pass_calme
  rm -rf "$work/calme" "$served/Calme"
fi

# 2. First upload of 2,000 files of 1-64 KiB in 100 folders. The floor makes the folders too.
if wanted envoi; then
  make_tree "$work/envoi" 2000 100
  {
    list_folders "$work/envoi" /Envoi | sed 's/^/MKCOL\t/'
    list_files "$work/envoi" /Envoi | awk -F '\t' '{print "PUT\t" $2 "\t" $1}'
  } | to_requests >"$work/envoi.req"
  # For scale, not for a goal: the same PUTs each followed by the PROPFIND of the file that the
  # pass must send to record its row.
  awk -F '\t' '{print} $1 == "PUT" {print "PROPFIND0\t" $2}' "$work/envoi.req" >"$work/envoi-propfind.req"
  floor_envoi() { fresh_zone Envoi; run_floor "$work/envoi.req" 201:2100; }
  floor_envoi_propfind() { fresh_zone Envoi; run_floor "$work/envoi-propfind.req" 201:2100,207:2000; }
  pass_envoi() { fresh_zone Envoi; rm -f "$work"/envoi.db*; run_pass "$work/envoi" "$work/envoi.db" /Envoi sent=2000; }
  measure "first upload, 2,000 files of 1-64 KiB" 1.6 "" floor_envoi pass_envoi \
    floor_envoi_propfind "  (the same against PUTs + their PROPFINDs)"
fi

# 3. First download of the same (as the last pass left them on the drive) into an empty folder;
# the floor syncs each file to disk before the next request, as a download must before its rename.
if wanted recu; then
  list_files "$served/Envoi" /Envoi "$work/floor-recu" | awk -F '\t' '{print "GET\t" $2 "\t" $1}' |
    to_requests >"$work/recu.req"
  floor_recu() { rm -rf "$work/floor-recu"; run_floor "$work/recu.req" 200:2000 --fsync; }
  pass_recu() { rm -rf "$work/recu" "$work"/recu.db*; mkdir "$work/recu"; run_pass "$work/recu" "$work/recu.db" /Envoi received=2000; }
  measure "first download, 2,000 files of 1-64 KiB" 1.8 "" floor_recu pass_recu
  rm -rf "$work/recu" "$work/floor-recu" "$work/envoi" "$served/Envoi"
fi

# 4 and 5. One file of 1 GiB up, then down.
if wanted grand; then
  mkdir "$work/grand"
  head -c 1G /dev/urandom >"$work/grand/grand.bin"
  printf 'PUT\t/Grand/grand.bin\t%s\n' "$work/grand/grand.bin" | to_requests >"$work/grand-up.req"
  floor_big_up() { fresh_zone Grand; run_floor "$work/grand-up.req" 201:1; }
  pass_big_up() { fresh_zone Grand; rm -f "$work"/grand.db*; run_pass "$work/grand" "$work/grand.db" /Grand sent=1; }
  measure "1 GiB up" 1.15 32 floor_big_up pass_big_up
  printf 'GET\t/Grand/grand.bin\t%s\n' "$work/floor-grand.bin" | to_requests >"$work/grand-down.req"
  floor_big_down() { rm -f "$work/floor-grand.bin"; run_floor "$work/grand-down.req" 200:1 --fsync; }
  pass_big_down() { rm -rf "$work/grand-recu" "$work"/grand-recu.db*; mkdir "$work/grand-recu"; run_pass "$work/grand-recu" "$work/grand-recu.db" /Grand received=1; }
  measure "1 GiB down" 1.15 32 floor_big_down pass_big_down
  rm -rf "$work/grand" "$work/grand-recu" "$work/floor-grand.bin" "$served/Grand"
fi

# 6. No-change pass over 50,000 small files in 5,000 folders.
if wanted vaste; then
  fresh_zone Vaste
  make_tree "$served/Vaste" 50000 5000 1 256
  chown -R "$owner" "$served/Vaste"
  cp -a "$served/Vaste" "$work/vaste"
  seed_rows "$served/Vaste" "$work/vaste" /Vaste "$work/vaste.db"
  { echo /Vaste; list_folders "$work/vaste" /Vaste; } | sed 's/^/PROPFIND\t/' | to_requests >"$work/vaste.req"
  floor_vaste() { run_floor "$work/vaste.req" 207:5001; }
  pass_vaste() { run_pass "$work/vaste" "$work/vaste.db" /Vaste received=0 sent=0 renamed=0 deleted_local=0 deleted_remote=0 activities=0; }
  floor_vaste
  measure "no-change pass, 50,000 files in 5,000 folders" "" 120 floor_vaste pass_vaste
  rm -rf "$work/vaste" "$served/Vaste"
fi

# 7. Peak memory against the size of the tree: no-change passes over 10,000, 50,000 and 100,000
# small files, 10 a folder, each tree made once; the median peak of REPS passes per size, and the
# bytes per file between the sizes (the slope, which a user with many more files pays).
scale=()  # "files|median peak KiB"
if wanted memoire; then
  echo "== peak memory of no-change passes against the number of files"
  for files in 10000 50000 100000; do
    fresh_zone Echelle
    make_tree "$served/Echelle" "$files" "$((files / 10))" 1 256
    chown -R "$owner" "$served/Echelle"
    cp -a "$served/Echelle" "$work/echelle"
    seed_rows "$served/Echelle" "$work/echelle" /Echelle "$work/echelle.db"
    peaks=()
    for ((i = 1; i <= reps; i++)); do
      run_pass "$work/echelle" "$work/echelle.db" /Echelle received=0 sent=0 renamed=0 deleted_local=0 deleted_remote=0 activities=0
      peaks+=("$pass_peak_kib")
      echo "   $files files, run $i: pass $pass_seconds s, peak $pass_peak_kib KiB"
    done
    scale+=("$files|$(median "${peaks[@]}")")
    rm -rf "$work/echelle" "$work"/echelle.db* "$served/Echelle"
  done
fi

echo
printf '%-48s %10s %10s %7s %6s %9s %6s\n' "case (medians of $reps)" "pass" "curl" "ratio" "goal" "peak MiB" "goal"
for row in "${results[@]}"; do
  IFS='|' read -r label pass floor goal peak peak_goal <<<"$row"
  awk -v l="$label" -v p="$pass" -v f="$floor" -v g="$goal" -v k="$peak" -v pg="$peak_goal" 'BEGIN {
    r = p / f
    mark = (g == "" || r <= g) ? "" : " MISSED"
    peak = k / 1024
    pmark = (pg == "" || peak < pg) ? "" : " MISSED"
    printf "%-48s %8.3f s %8.3f s %7.2f %6s %9.1f %6s%s%s\n", l, p, f, r, (g == "" ? "-" : "<=" g), peak,
           (pg == "" ? "-" : "<" pg), mark, pmark
  }'
done
if [ "${#scale[@]}" -gt 0 ]; then
  # Goals: at most 24 MiB at 10,000 files, at most 600 bytes per file between 10,000 and 100,000.
  echo
  printf '%-48s %9s %16s\n' "no-change pass (median peak of $reps)" "peak MiB" "bytes/file since"
  previous=""
  first=""
  for row in "${scale[@]}"; do
    IFS='|' read -r files peak <<<"$row"
    awk -v n="$files" -v k="$peak" -v prev="$previous" 'BEGIN {
      split(prev, p, ":")
      slope = prev == "" ? "-" : sprintf("%.0f", (k - p[2]) * 1024 / (n - p[1]))
      mark = (n == 10000 && k / 1024 > 24) ? " MISSED (goal <=24 MiB)" : ""
      printf "%-48s %9.1f %16s%s\n", sprintf("%d files", n), k / 1024, slope, mark
    }'
    [ -n "$first" ] || first="$files:$peak"
    previous="$files:$peak"
  done
  if [ "${#scale[@]}" -gt 2 ]; then
    awk -v a="$first" -v b="$previous" 'BEGIN {
      split(a, x, ":"); split(b, y, ":")
      slope = (y[2] - x[2]) * 1024 / (y[1] - x[1])
      mark = slope > 600 ? " MISSED (goal <=600)" : ""
      printf "%-48s %9s %16.0f%s\n", sprintf("from %d to %d files", x[1], y[1]), "", slope, mark
    }'
  fi
fi
