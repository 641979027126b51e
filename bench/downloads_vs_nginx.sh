#!/usr/bin/env bash
# Downloads from `dovrane serve` against nginx serving the very same stored
# bytes (its root is dovrane's object folder, sendfile on), in one run:
#   1. one 200 MiB file with curl, best of ROUNDS alternating runs:
#      throughput and its ratio (target >= 0.9 of nginx);
#   2. a 1 MiB file to 64 keep-alive clients (wrk): requests per second and
#      their ratio (target >= 0.7 of nginx);
#   3. the listing page of an app with 200 versions (wrk): requests per
#      second, reported (with nginx serving the same page saved as a file,
#      for scale).
# Prints figures; never fails on a timing. Tunables: BIG_MIB, ROUNDS,
# WRK_THREADS, WRK_CONNS, WRK_SECONDS.
set -euo pipefail
source "$(dirname "$0")/nginx_common.sh"

bench_setup downloads download_catalogue_tool
tool="$root/build/bench/bench/download_catalogue_tool"

port_d=$(free_port)
port_n=$(free_port)
big_mib=${BIG_MIB:-200}

echo "== building the catalogue (a ${big_mib} MiB file, a 1 MiB file, 200 versions) =="
"$tool" "$work" "http://127.0.0.1:$port_d" "$big_mib" >"$work/catalogue.txt"
root_key=$(awk '$1 == "root" {print $2}' "$work/catalogue.txt")
big_key=$(awk '$1 == "big" {print $2}' "$work/catalogue.txt")
small_key=$(awk '$1 == "small" {print $2}' "$work/catalogue.txt")

export DOVRANE_SERVER_HOST=127.0.0.1 DOVRANE_SERVER_PORT=$port_d \
  DOVRANE_SERVER_PUBLIC_URL="http://127.0.0.1:$port_d" \
  DOVRANE_DATABASE_PATH="$work/dovrane.db" DOVRANE_STORAGE_LOCAL_PATH="$work/objects" \
  DOVRANE_CI_ISSUERS=" " DOVRANE_SIGNING_ROOT_KEYS="$root_key"
"$bin" serve 2>"$work/dovrane-access.log" &
pids+=("$!")

nginx_start "$work" "$port_n" "default_type application/octet-stream;
    root $work/objects;
    location = / { return 200 \"ok\"; }
    location = /many.html { root $work; default_type \"text/html; charset=UTF-8\"; }"
pids+=("$nginx_pid")
wait_http "http://127.0.0.1:$port_d/"
wait_http "http://127.0.0.1:$port_n/"

d_big="http://127.0.0.1:$port_d/big/1.0.0/big.bin"
n_big="http://127.0.0.1:$port_n/$big_key"
d_small="http://127.0.0.1:$port_d/small/1.0.0/one.bin"
n_small="http://127.0.0.1:$port_n/$small_key"
d_page="http://127.0.0.1:$port_d/many/"
n_page="http://127.0.0.1:$port_n/many.html"
curl -s -o "$work/many.html" "$d_page"
for pair in "$d_big $n_big" "$d_small $n_small"; do
  read -r a_url b_url <<<"$pair"
  a=$(curl -s "$a_url" | sha256sum | cut -c1-64)
  b=$(curl -s "$b_url" | sha256sum | cut -c1-64)
  [ "$a" = "$b" ] || { echo "the two servers send different bytes for $a_url" >&2; exit 1; }
done

rounds=${ROUNDS:-5}
echo "== one ${big_mib} MiB download with curl (best of $rounds, alternating) =="
speed() { curl -s -o /dev/null -w '%{speed_download}' "$1"; }
speed "$d_big" >/dev/null
speed "$n_big" >/dev/null
best_d=0
best_n=0
for _ in $(seq 1 "$rounds"); do
  n=$(speed "$n_big")
  d=$(speed "$d_big")
  best_n=$(python3 -c "print(max($best_n, $n))")
  best_d=$(python3 -c "print(max($best_d, $d))")
done
python3 -c "
d, n = $best_d, $best_n
print(f'nginx:   {n / 2**20:8.0f} MiB/s')
print(f'dovrane: {d / 2**20:8.0f} MiB/s')
print(f'ratio dovrane/nginx: {d / n:.2f} (target >= 0.9)')"

threads=${WRK_THREADS:-4}
conns=${WRK_CONNS:-64}
secs=${WRK_SECONDS:-10}
rps() { wrk -t"$threads" -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
best_of_2() {
  local best=0 v
  for _ in 1 2; do
    v=$(rps "$1")
    best=$(python3 -c "print(max($best, $v))")
  done
  echo "$best"
}

echo "== 1 MiB file, $conns keep-alive clients (wrk -t$threads -c$conns -d${secs}s, best of 2) =="
wrk -t2 -c16 -d2s "$d_small" >/dev/null
wrk -t2 -c16 -d2s "$n_small" >/dev/null
n=$(best_of_2 "$n_small")
d=$(best_of_2 "$d_small")
echo "nginx:   $n req/s"
echo "dovrane: $d req/s"
python3 -c "print(f'ratio dovrane/nginx: {$d/$n:.2f} (target >= 0.7)')"

echo "== listing page of an app with 200 versions ($(wc -c <"$work/many.html") bytes; wrk -t$threads -c$conns -d${secs}s, best of 2) =="
wrk -t2 -c16 -d2s "$d_page" >/dev/null
d=$(best_of_2 "$d_page")
n=$(best_of_2 "$n_page")
echo "dovrane: $d req/s"
echo "nginx serving the same page as a file, for scale: $n req/s"
