#!/usr/bin/env bash
# `dovrane serve` against nginx on this machine, in one run, both writing an
# access log to a file:
#   1. wrk against /healthz and against nginx's `return 200 "ok"`: requests
#      per second and their ratio (target >= 0.7 of nginx); then /healthz
#      with an access token, which is checked against the database on the
#      worker pool (no nginx peer: the ratio to plain /healthz is the figure);
#   2. 5,000 idle keep-alive connections held open: /healthz latency p99
#      (target < 20 ms), the server's resident memory (< 200 MiB) and thread
#      count (bounded by its pools, not by the connections);
#   3. 500 clients sending their headers one byte a second: /healthz is still
#      answered, and the slow clients are cut off by the header timeout.
# Prints figures; never fails on a timing. Tunables: WRK_THREADS, WRK_CONNS,
# WRK_SECONDS, IDLE_CONNS, SLOW_CONNS.
set -euo pipefail
source "$(dirname "$0")/nginx_common.sh"

bench_setup bench http_load_tool
tool="$root/build/bench/bench/http_load_tool"

port_d=$(free_port)
port_n=$(free_port)

export DOVRANE_SERVER_HOST=127.0.0.1 DOVRANE_SERVER_PORT=$port_d \
  DOVRANE_SERVER_PUBLIC_URL="http://127.0.0.1:$port_d" \
  DOVRANE_DATABASE_PATH="$work/dovrane.db" DOVRANE_STORAGE_LOCAL_PATH="$work/objects" \
  DOVRANE_CI_ISSUERS=" " DOVRANE_SIGNING_ROOT_KEYS=""
"$bin" serve 2>"$work/dovrane-access.log" &
dovrane_pid=$!
pids+=("$dovrane_pid")

nginx_start "$work" "$port_n" 'location / { default_type text/plain; return 200 "ok"; }'
pids+=("$nginx_pid")
wait_http "http://127.0.0.1:$port_d/healthz"
wait_http "http://127.0.0.1:$port_n/"

threads=${WRK_THREADS:-4}
conns=${WRK_CONNS:-64}
secs=${WRK_SECONDS:-10}

rps() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
# wrk's latency figure ("850.00us", "1.20ms", "2.00s") in milliseconds.
p99() {
  wrk -t2 -c16 -d"${secs}s" --latency "$1" | awk '$1 == "99%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
    printf "%.2f", v }'
}
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

echo "== requests per second (wrk -t$threads -c$conns -d${secs}s, best of 2 rounds) =="
wrk -t2 -c16 -d2s "http://127.0.0.1:$port_d/healthz" >/dev/null
wrk -t2 -c16 -d2s "http://127.0.0.1:$port_n/" >/dev/null
best_d=0
best_n=0
for _ in 1 2; do
  n=$(rps "http://127.0.0.1:$port_n/")
  d=$(rps "http://127.0.0.1:$port_d/healthz")
  best_n=$(python3 -c "print(max($best_n, $n))")
  best_d=$(python3 -c "print(max($best_d, $d))")
done
echo "nginx:   $best_n req/s   (access log: $(wc -l <"$work/nginx-access.log") lines)"
echo "dovrane: $best_d req/s   (access log: $(grep -c 'msg=http' "$work/dovrane-access.log") lines)"
python3 -c "print(f'ratio dovrane/nginx: {$best_d/$best_n:.2f} (target >= 0.7)')"

echo "== /healthz with an access token (wrk -t$threads -c$conns -d${secs}s, best of 2 rounds) =="
"$bin" app save bench --access token >/dev/null 2>&1
token=$("$bin" token create bench --app bench 2>/dev/null)
best_t=0
for _ in 1 2; do
  t=$(rps -H "Authorization: Bearer $token" "http://127.0.0.1:$port_d/healthz")
  best_t=$(python3 -c "print(max($best_t, $t))")
done
echo "dovrane with token: $best_t req/s"
python3 -c "print(f'ratio token/plain /healthz: {$best_t/$best_d:.2f}')"

idle_n=${IDLE_CONNS:-5000}
echo "== $idle_n idle keep-alive connections =="
rss0=$(status_of "$dovrane_pid" VmRSS)
"$tool" idle 127.0.0.1 "$port_d" "$idle_n" $((secs + 20)) >"$work/idle.out" &
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 1 600); do grep -q ready "$work/idle.out" && break; sleep 0.1; done
echo "held: $(awk '/ready/ {print $2}' "$work/idle.out") connections"
lat=$(p99 "http://127.0.0.1:$port_d/healthz")
rss=$(status_of "$dovrane_pid" VmRSS)
thr=$(status_of "$dovrane_pid" Threads)
cores=$(nproc)
workers=$((4 * cores)); [ $workers -lt 16 ] && workers=16; [ $workers -gt 64 ] && workers=64
echo "/healthz p99 with them open: ${lat} ms (target < 20)"
echo "server RSS: $((rss / 1024)) MiB with them open, $((rss0 / 1024)) MiB before (target < 200)"
echo "server threads: $thr (pools: $cores network + $workers workers, plus main)"
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true

slow_n=${SLOW_CONNS:-500}
echo "== $slow_n clients sending headers one byte a second =="
"$tool" slow 127.0.0.1 "$port_d" "$slow_n" 15 >"$work/slow.out" &
slow_pid=$!
pids+=("$slow_pid")
for _ in $(seq 1 600); do grep -q ready "$work/slow.out" && break; sleep 0.1; done
lat=$(p99 "http://127.0.0.1:$port_d/healthz")
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port_d/healthz")
echo "/healthz meanwhile: status $code, p99 ${lat} ms"
wait "$slow_pid" || true
tail -1 "$work/slow.out"
