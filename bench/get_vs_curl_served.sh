#!/usr/bin/env bash
# `dovrane get` against `curl -o` of the same URL, in one run, both fetching
# a 200 MB file from a real `dovrane serve` on loopback (local store) and
# writing it into the same directory. The release is made the way a CI job
# makes it: keys from `key generate`, keys.json from `key keyring` put with
# `keys-put`, `ci publish` of the file and `ci promote` of stable. get also
# fetches and verifies six small documents and the app document and hashes
# the file as it writes it; curl only copies bytes. (bench/get_vs_curl.sh
# measures the client alone against nginx serving the same paths.)
# Prints both mean times, the ratio (get / curl; target <= 1.2) and get's
# peak resident memory (target < 32 MiB).
#
# DOVRANE_BIN: the binary to run (default: `make build`'s Release binary).
# SIZE_MB (200), RUNS (10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || { s=""; [ "$(id -u)" -ne 0 ] && s=sudo; $s apt-get install -y -qq hyperfine >/dev/null; }
bin=${DOVRANE_BIN:-}
if [ -z "$bin" ]; then
  make -C "$root" build >/dev/null
  bin="$root/build/release/dovrane"
fi
size_mb=${SIZE_MB:-200}
# On disk, not tmpfs: the store and the downloads share this file system.
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/dovrane-bench.XXXXXX")
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/ops" "$work/job" "$work/out"
cd "$work/ops"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
export DOVRANE_DATABASE_PATH="$work/ops/dovrane.db" DOVRANE_STORAGE_LOCAL_PATH="$work/ops/objects"
export DOVRANE_SERVER_HOST=127.0.0.1 DOVRANE_SERVER_PORT=$port DOVRANE_SERVER_PUBLIC_URL=$base
export DOVRANE_CI_ISSUERS=" " DOVRANE_ACTOR=bench DOVRANE_LOG_LEVEL=warn
export DOVRANE_STORAGE_MAX_FILE_BYTES=$(((size_mb + 1) * 1000000)) DOVRANE_STORAGE_MAX_PUBLISH_BYTES=$(((size_mb + 16) * 1000000))
"$bin" key generate --no-password root >/dev/null
"$bin" key generate --no-password --ed25519 app >/dev/null
"$bin" key keyring keys.json --key release:app.pub:demo >/dev/null
"$bin" key sign root.key keys.json >/dev/null
export DOVRANE_SIGNING_ROOT_KEYS=$(tail -1 root.pub)
TMPDIR="$work" "$bin" serve >serve.log 2>&1 &
pid=$!
for _ in $(seq 100); do curl -sf "$base/healthz" >/dev/null && break; sleep 0.1; done
"$bin" keys-put keys.json >/dev/null
"$bin" app save demo --kind binary >/dev/null
token=$("$bin" token create bench --role publish --app demo | tail -1)

head -c "${size_mb}000000" /dev/urandom >"$work/job/app.bin"
(cd "$work/job" &&
  env -u DOVRANE_DATABASE_PATH DOVRANE_URL="$base" DOVRANE_TOKEN="$token" DOVRANE_SIGNING_KEY="$(tail -1 "$work/ops/app.key")" \
    sh -c "'$bin' ci publish --app demo --version 1.0.0 --file app.bin:linux-amd64:bin &&
           '$bin' ci promote --app demo --version 1.0.0" >/dev/null 2>"$work/job/ci.err") ||
  { cat "$work/job/ci.err" serve.log >&2; exit 1; }

cd "$work/out"
unset DOVRANE_DATABASE_PATH DOVRANE_STORAGE_LOCAL_PATH
export DOVRANE_URL="$base"
"$bin" get demo >/dev/null
cmp -s "$work/out/app.bin" "$work/job/app.bin"
hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$work/r.json" \
  "$bin get demo" "curl -sf -o app.bin $base/demo/1.0.0/app.bin" >/dev/null
rss=$( { /usr/bin/time -f %M "$bin" get demo >/dev/null; } 2>&1 | tail -1)
python3 - "$work/r.json" "$size_mb" "$rss" <<'PY'
import json, sys
path, mb, rss = sys.argv[1:]
r = json.load(open(path))["results"]
ours, peer = r[0]["mean"], r[1]["mean"]
print(f"get {mb} MB from dovrane serve: {ours*1000:.0f} ms; curl -o {peer*1000:.0f} ms; get / curl = {ours/peer:.2f} (target <= 1.2)")
print(f"get peak RSS: {int(rss) / 1024:.1f} MiB (target < 32)")
PY
