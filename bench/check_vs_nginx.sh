#!/usr/bin/env bash
# Update checks (GET /api/v1/check) of `dovrane serve` against nginx serving
# the very same answer as a static JSON file, in one run, with wrk (64
# keep-alive connections by default): requests per second, their ratio
# (target >= 0.4 of nginx) and the p99 latency of each. The catalogue is
# made with the real binary: VERSIONS versions of three files each published
# through the HTTP upload, the newest promoted to stable with `ci promote`.
# The check asks as an anonymous caller for linux-amd64 from 1.0.0, so that
# the newest is offered (200 with a body); a check that finds nothing newer
# (204) is measured after, for scale.
# Prints figures; never fails on a timing. Tunables: VERSIONS (20),
# WRK_THREADS (4), WRK_CONNS (64), WRK_SECONDS (10), ROUNDS (2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/nginx_common.sh"
source "$here/publish_common.sh"

versions=${VERSIONS:-20}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNS:-64}
secs=${WRK_SECONDS:-10}
rounds=${ROUNDS:-2}

echo "== catalogue: app demo, $versions versions of 3 files, the newest on stable =="
setup_catalogue
publish_versions "$versions"
promote "1.$versions.0"

check="$base/api/v1/check?app=demo&channel=stable&current=1.0.0&platform=linux-amd64"
newest="$base/api/v1/check?app=demo&channel=stable&current=1.$versions.0&platform=linux-amd64"
mkdir -p "$work/nginx"
code=$(curl -sS -o "$work/nginx/check.json" -w '%{http_code}' "$check")
[ "$code" = 200 ] || { echo "the check answered $code, not 200" >&2; exit 1; }
code=$(curl -sS -o /dev/null -w '%{http_code}' "$newest")
[ "$code" = 204 ] || { echo "the check from the newest answered $code, not 204" >&2; exit 1; }

port_n=$(free_port)
nginx_start "$work/nginx" "$port_n" "location = /check.json { root $work/nginx; default_type application/json; }"
peer="http://127.0.0.1:$port_n/check.json"
wait_http "$peer"
cmp -s "$work/nginx/check.json" <(curl -sS "$peer") || { echo "nginx sends other bytes" >&2; exit 1; }

# run <who> <url>: one wrk run, added to the rounds as "<who> <requests per
# second> <p50 ms> <p99 ms> <timeouts>"; an answer other than 2xx or 3xx
# stops the script.
run() {
  local r
  r=$(wrk_run "$secs" "$2")
  echo "$1 $r" >>"$work/rounds"
}

echo "== update checks ($(wc -c <"$work/nginx/check.json")-byte answer; wrk -t$threads -c$conns -d${secs}s, $rounds rounds, alternating) =="
wrk -t2 -c16 -d2s "$check" >/dev/null
wrk -t2 -c16 -d2s "$peer" >/dev/null
: >"$work/rounds"
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    run nginx "$peer"
    run dovrane "$check"
  else
    run dovrane "$check"
    run nginx "$peer"
  fi
done
run dovrane-204 "$newest"
python3 - "$work/rounds" <<'PY'
import sys
runs = {}
for line in open(sys.argv[1]):
    who, rps, p50, p99, _ = line.split()
    runs.setdefault(who, []).append((float(rps), float(p50), float(p99)))
best = {who: max(r) for who, r in runs.items()}
for who in ("nginx", "dovrane"):
    rps, p50, p99 = best[who]
    every = ", ".join(f"{r[0]:.0f}" for r in runs[who])
    print(f"{who + ':':9}{rps:9.0f} req/s  p50 {p50:6.2f} ms  p99 {p99:6.2f} ms  (best of: {every})")
print(f"ratio dovrane/nginx: {best['dovrane'][0] / best['nginx'][0]:.2f} (target >= 0.4)")
rps, p50, p99 = best["dovrane-204"]
print(f"nothing newer (204): {rps:.0f} req/s  p50 {p50:.2f} ms  p99 {p99:.2f} ms")
PY
