#!/usr/bin/env bash
# `dovrane get` against `curl -o` of the same URL, in one run, both writing
# a 200 MB file into the same directory. get also fetches and verifies six
# small documents and hashes the file as it writes it. Served by nginx from
# a static copy of the download paths (bench/get_site_tool.cpp), so the
# figure is the client's alone. Prints both times, the ratio (get / curl;
# target <= 1.2) and get's peak resident memory (target < 32 MiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for pkg in hyperfine nginx; do
  command -v $pkg >/dev/null || [ -x /usr/sbin/$pkg ] || { s=""; [ "$(id -u)" -ne 0 ] && s=sudo; $s apt-get install -y -qq $pkg >/dev/null; }
done
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j4 --target get_site_tool dovrane >/dev/null
bin="$root/build/bench/dovrane"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-bench.XXXXXX")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
size_mb=${SIZE_MB:-200}
head -c "${size_mb}000000" /dev/urandom >"$work/app.bin"
rootkey=$("$root/build/bench/bench/get_site_tool" site "$work/site" "$work/app.bin")
rm "$work/app.bin"
# nginx workers may run as another user.
chmod 755 "$work" && chmod -R a+rX "$work/site"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/site; default_type application/octet-stream; }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=("$!")
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/keys.json" >/dev/null && break; sleep 0.1; done
mkdir -p "$work/out"
cd "$work/out"
export DOVRANE_URL="http://127.0.0.1:$port" DOVRANE_SIGNING_ROOT_KEYS="$rootkey"
"$bin" get demo >/dev/null || { cat "$work/nginx-error.log" >&2; exit 1; }
cmp -s "$work/out/app.bin" "$work/site/demo/1.0.0/app.bin"
hyperfine -N --warmup 2 --runs ${RUNS:-10} --export-json "$work/r.json" \
  "$bin get demo" "curl -sf -o app.bin http://127.0.0.1:$port/demo/1.0.0/app.bin" >/dev/null
rss=$( { /usr/bin/time -f %M "$bin" get demo >/dev/null; } 2>&1 | tail -1)
python3 - "$work/r.json" "$size_mb" "$rss" <<'PY'
import json, sys
path, mb, rss = sys.argv[1:]
r = json.load(open(path))["results"]
ours, peer = r[0]["mean"], r[1]["mean"]
print(f"get {mb} MB: {ours*1000:.0f} ms; curl -o {peer*1000:.0f} ms; get / curl = {ours/peer:.2f} (target <= 1.2)")
print(f"get peak RSS: {rss} KiB (target < 32768)")
PY
