#!/usr/bin/env bash
# Reliability of publishing under kill -9: in a loop (ROUNDS, default 30),
# a publication of a few MiB is started and the server is killed at a random
# moment during it. After each kill the catalogue is checked:
#   - the database passes PRAGMA integrity_check;
#   - every version row has all its file rows, and every file's blob is in
#     the store;
#   - every "publish" event has its version, and every version its event;
# then the server is started again and the same publication is retried: it
# must succeed, or (when the killed one had committed) be refused with the
# documented conflict, never with "object exists". Prints a summary; exits
# non-zero when a check fails, since these are invariants, not timings.
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
rounds=${ROUNDS:-30}

setup_catalogue
stop_server
failures=0
declare -A outcome=()
for i in $(seq 1 "$rounds"); do
  v="1.0.$i"
  head -c $((2 * 1024 * 1024 + RANDOM)) /dev/urandom >"$work/a-$i.bin"
  head -c $((3 * 1024 * 1024 + RANDOM)) /dev/urandom >"$work/b-$i.bin"
  prepare_publication "$v" "$work/a-$i.bin" "$work/b-$i.bin"
  start_server
  publish "$v" >/dev/null &
  client=$!
  sleep "0.$(printf '%03d' $((RANDOM % 400)))"
  stop_server -KILL
  wait "$client" 2>/dev/null || true

  check=$(python3 - "$DOVRANE_DATABASE_PATH" "$DOVRANE_STORAGE_LOCAL_PATH" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
problems = []
ok = db.execute("PRAGMA integrity_check").fetchone()[0]
if ok != "ok": problems.append("integrity_check: " + ok)
for vid, ver in db.execute("SELECT id, version FROM versions"):
    files = db.execute("SELECT object_key FROM files WHERE version_id = ?", (vid,)).fetchall()
    if len(files) != 2: problems.append(f"{ver}: {len(files)} file rows")
    for (key,) in files:
        if not os.path.isfile(os.path.join(sys.argv[2], key)): problems.append(f"{ver}: blob {key} missing")
for (ver,) in db.execute("SELECT version FROM events WHERE action = 'publish' AND version NOT IN (SELECT version FROM versions)"):
    problems.append(f"publish event of {ver} without its version")
for (ver,) in db.execute("SELECT version FROM versions WHERE version NOT IN (SELECT version FROM events WHERE action = 'publish')"):
    problems.append(f"version {ver} without its publish event")
print("; ".join(problems))
PY
  )
  existed=$(sqlite3 "$DOVRANE_DATABASE_PATH" "SELECT count(*) FROM versions WHERE version = '$v'")
  start_server
  answer=$(publish "$v")
  stop_server
  status=${answer%% *}
  if [ -n "$check" ]; then
    echo "round $i: $check" >&2
    failures=$((failures + 1))
  fi
  if [ "$existed" = 1 ]; then
    expected="409 {\"error\":\"conflict: demo $v is already published\"}"
    [ "$answer" = "$expected" ] || { echo "round $i: retry of a committed $v: $answer" >&2; failures=$((failures + 1)); }
    outcome[committed-before-kill]=$((${outcome[committed-before-kill]:-0} + 1))
  else
    [ "$status" = 201 ] || { echo "round $i: retry of $v: $answer" >&2; failures=$((failures + 1)); }
    outcome[retried]=$((${outcome[retried]:-0} + 1))
  fi
  rm -f "$work/a-$i.bin" "$work/b-$i.bin"
done
echo "rounds: $rounds; killed before the commit, then published by the retry: ${outcome[retried]:-0};" \
  "committed before the kill, retry refused as already published: ${outcome[committed-before-kill]:-0}"
echo "left-over spool directories of killed servers: $(find "$work/tmp" -mindepth 1 -maxdepth 1 | wc -l)"
echo "failed checks: $failures"
[ "$failures" = 0 ]
