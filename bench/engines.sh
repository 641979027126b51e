#!/usr/bin/env bash
# The catalogue on PostgreSQL beside SQLite, in one run on one machine: one
# `dovrane serve` (the Release build) on each engine in turn, the same
# catalogue shape on both (the app "demo" with VERSIONS versions of three
# small files, the newest promoted with `ci promote`, a local object store),
# and on each:
#   - the publish time: the mean of the VERSIONS publications through the
#     HTTP upload (curl, one after another, signed beforehand), then one
#     SIZE_MIB upload;
#   - the update-check rate (/api/v1/check offering the newest version,
#     anonymous), measured with wrk, best of ROUNDS runs alternating which
#     engine goes first.
# PostgreSQL is a throw-away server of Debian's packages, started here in the
# work folder on a loopback port with its default durability (fsync and
# synchronous_commit on; SQLite keeps its own WAL settings), and stopped at
# the end.
# Prints figures; never fails on a timing. Fails when something is broken:
# a refused publication, an answer other than 200, a server or PostgreSQL
# that does not start.
# Tunables: DOVRANE_BIN (another binary), VERSIONS (120), WRK_THREADS (4),
# WRK_CONNS (64), WRK_SECONDS (10), ROUNDS (2), SIZE_MIB (64), PG_SETTINGS
# (more options of the PostgreSQL server, such as "-c synchronous_commit=off").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/nginx_common.sh"
source "$here/publish_common.sh"

versions=${VERSIONS:-120}
secs=${WRK_SECONDS:-10}
rounds=${ROUNDS:-2}
size_mib=${SIZE_MIB:-64}

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL server under /usr/lib/postgresql: run scripts/bootstrap.sh" >&2; exit 1; }
# PostgreSQL refuses to run as root: then it runs as nobody.
as=()
if [ "$(id -u)" -eq 0 ]; then as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --); fi
pg_pid=""
stop_all() {
  if [ -n "$pg_pid" ]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  fi
  cleanup
}
trap stop_all EXIT
chmod 755 "$work"
mkdir -p "$work/pg"
[ ${#as[@]} -eq 0 ] || chown nobody "$work/pg"
"${as[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U postgres --auth=trust --locale=C -E UTF8 >"$work/pg/initdb.log" 2>&1 ||
  { cat "$work/pg/initdb.log" >&2; exit 1; }
pg_port=$(free_port)
"${as[@]}" "$pg_bin/postgres" -D "$work/pg/data" -c listen_addresses=127.0.0.1 -c port="$pg_port" \
  -c unix_socket_directories="$work/pg" -c max_connections=200 ${PG_SETTINGS:-} >"$work/pg/postgres.log" 2>&1 &
pg_pid=$!
for _ in $(seq 1 200); do
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break
  sleep 0.05
done
"$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" || { cat "$work/pg/postgres.log" >&2; exit 1; }
"$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres catalogue

load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
echo "== $bin on $(nproc) cores; load average $(load); $("$pg_bin/postgres" --version) =="

# engine <name>: points the server and the admin commands at that engine's
# catalogue and a store of its own.
engine() {
  export DOVRANE_STORAGE_LOCAL_PATH="$work/objects-$1"
  if [ "$1" = postgres ]; then
    export DOVRANE_DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/catalogue"
  else
    unset DOVRANE_DATABASE_URL
    export DOVRANE_DATABASE_PATH="$work/sqlite.db"
  fi
}

: >"$work/results"
check="/api/v1/check?app=demo&channel=stable&current=1.0.0&platform=linux-amd64"
for e in sqlite postgres; do
  engine "$e"
  rm -rf "$work/keys" && mkdir -p "$work/keys"
  echo "== $e: $versions publications of three small files, then one of $size_mib MiB =="
  setup_catalogue demo
  # Signed beforehand, as CI signs before it uploads: only the uploads are timed.
  for i in $(seq 1 "$versions"); do
    for n in 1 2 3; do printf 'version 1.%s.0 file %s\n' "$i" "$n" >"$work/f$n-$i.bin"; done
    prepare_publication "1.$i.0" "$work/f1-$i.bin" "$work/f2-$i.bin" "$work/f3-$i.bin"
  done
  t0=$(now)
  for i in $(seq 1 "$versions"); do
    answer=$(publish "1.$i.0")
    [ "${answer%% *}" = 201 ] || { echo "$e: publication of 1.$i.0 failed: $answer" >&2; exit 1; }
  done
  t1=$(now)
  promote "1.$versions.0"
  read -r _ big_s _ _ _ < <(upload_vs_copy "$size_mib" "1.$((versions + 1)).0")
  code=$(curl -sS -o "$work/answer-$e" -w '%{http_code}' "$base$check")
  [ "$code" = 200 ] || { echo "$e: the update check answered $code: $(cat "$work/answer-$e")" >&2; exit 1; }
  pub_ms=$(awk -v a="$t0" -v b="$t1" -v n="$versions" 'BEGIN { printf "%.1f", (b - a) * 1000 / n }')
  echo "  publish: $pub_ms ms each; $size_mib MiB: $big_s s"
  echo "publish $e $pub_ms $big_s" >>"$work/results"
  stop_server
done
cmp -s "$work/answer-sqlite" "$work/answer-postgres" ||
  { echo "the engines answer the update check differently" >&2; diff "$work/answer-sqlite" "$work/answer-postgres" >&2 || true; exit 1; }

echo "== update check: wrk -t${WRK_THREADS:-4} -c${WRK_CONNS:-64} -d${secs}s, $rounds rounds, alternating (req/s p50 p99 timeouts) =="
measure() {
  engine "$1"
  start_server
  WRK_THREADS=2 WRK_CONNS=16 wrk_run 2 "$base$check" >/dev/null
  local r
  r=$(wrk_run "$secs" "$base$check")
  echo "check $1 $r" >>"$work/results"
  printf '  %-9s %s\n' "$1" "$r"
  stop_server
}
for k in $(seq 1 "$rounds"); do
  if [ $((k % 2)) -eq 1 ]; then measure sqlite; measure postgres; else measure postgres; measure sqlite; fi
done

python3 - "$work/results" "$versions" "$size_mib" "$(nproc)" "$(load)" <<'PY'
import sys
results, versions, size_mib, cores, loadavg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
check, publish = {}, {}
for line in open(results):
    f = line.split()
    if f[0] == "check":
        check.setdefault(f[1], []).append(tuple(map(float, f[2:])))
    else:
        publish[f[1]] = (float(f[2]), float(f[3]))
best = {e: max(runs) for e, runs in check.items()}
rows = [
    ("update check (req/s, best run)", f"{best['sqlite'][0]:.0f}", f"{best['postgres'][0]:.0f}",
     f"{best['postgres'][0] / best['sqlite'][0]:.2f}x"),
    ("update check p99 (ms)", f"{best['sqlite'][2]:.2f}", f"{best['postgres'][2]:.2f}", "-"),
    (f"publication of 3 small files (ms, mean of {versions})", f"{publish['sqlite'][0]:.1f}",
     f"{publish['postgres'][0]:.1f}", f"{publish['postgres'][0] / publish['sqlite'][0]:.2f}x"),
    (f"publication of one {size_mib} MiB file (s)", f"{publish['sqlite'][1]:.2f}", f"{publish['postgres'][1]:.2f}",
     f"{publish['postgres'][1] / publish['sqlite'][1]:.2f}x"),
]
print(f"\n== one server on each engine, {cores} cores (load average now {loadavg}) ==")
print("| Work | SQLite | PostgreSQL | PostgreSQL / SQLite |")
print("|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
PY
