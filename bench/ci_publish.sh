#!/usr/bin/env bash
# `dovrane ci publish` of one large file (512 MiB by default) to a local
# `dovrane serve`, against `curl -F` uploading the same form (version, meta,
# SHA256SUMS, its signature, the file) to the same route, in one run. Rounds
# alternate which goes first; each upload gets fresh bytes at the head of the
# file, so that neither finds its blob stored already. The client's time
# includes hashing the file and signing, which curl is spared (its SHA256SUMS
# is made before the clock starts). Prints the median wall times, their ratio
# (ours / curl; lower is better) and the client's peak resident memory.
#
# DOVRANE_BIN: the binary to run (default: `make build`'s Release binary).
# SIZE_MB (512), ROUNDS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${DOVRANE_BIN:-}
if [ -z "$bin" ]; then
  make -C "$root" build >/dev/null
  bin="$root/build/release/dovrane"
fi
size_mb=${SIZE_MB:-512}
rounds=${ROUNDS:-3}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-bench.XXXXXX")
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export DOVRANE_DATABASE_PATH="$work/db.sqlite" DOVRANE_STORAGE_LOCAL_PATH="$work/objects" DOVRANE_CI_ISSUERS=""
export DOVRANE_SERVER_HOST=127.0.0.1 DOVRANE_SERVER_PORT=$port DOVRANE_SERVER_PUBLIC_URL=http://127.0.0.1:$port
export DOVRANE_STORAGE_MAX_FILE_BYTES=$((size_mb << 20)) DOVRANE_STORAGE_MAX_PUBLISH_BYTES=$(((size_mb + 16) << 20))
"$bin" key generate --no-password root >/dev/null
"$bin" key generate --no-password --ed25519 app >/dev/null
export DOVRANE_SIGNING_ROOT_KEYS=$(tail -1 root.pub)
"$bin" key keyring keys.json --key release:app.pub:bench >/dev/null
"$bin" key sign root.key keys.json >/dev/null
DOVRANE_LOG_LEVEL=warn "$bin" serve >serve.log 2>&1 &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
"$bin" keys-put keys.json >/dev/null
"$bin" app save bench --kind binary >/dev/null
token=$("$bin" token create bench --role publish --app bench | tail -1)
url="http://127.0.0.1:$port/api/v1/apps/bench/versions"

head -c "${size_mb}M" /dev/urandom >big.bin
fresh() { head -c 16 /dev/urandom | dd of=big.bin bs=16 count=1 conv=notrunc status=none; }
n=0
ours() {
  n=$((n + 1)); fresh
  DOVRANE_URL="http://127.0.0.1:$port" DOVRANE_TOKEN="$token" DOVRANE_SIGNING_KEY="$(tail -1 app.key)" \
    /usr/bin/time -f "%e %M" -a -o ours.txt "$bin" ci publish --app bench --version "1.0.$n" \
    --file big.bin:linux-amd64:bin >/dev/null 2>&1
}
theirs() {
  n=$((n + 1)); fresh
  printf '%s  big.bin\n' "$(sha256sum big.bin | cut -d' ' -f1)" >SHA256SUMS
  rm -f SHA256SUMS.minisig; "$bin" key sign app.key SHA256SUMS >/dev/null
  /usr/bin/time -f "%e %M" -a -o theirs.txt curl -sSf -o /dev/null -H "Authorization: Bearer $token" \
    -F "version=1.0.$n" -F 'meta=[{"format":"bin","name":"big.bin","platform":"linux-amd64"}]' \
    -F "sums=<SHA256SUMS" -F "sums_signature=<SHA256SUMS.minisig" -F "file=@big.bin" "$url"
}
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then ours; theirs; else theirs; ours; fi
done
python3 - "$size_mb" <<'PY'
import statistics, sys
def read(name):
    rows = [l.split() for l in open(name) if l.strip() and l.split()[0][0].isdigit()]
    return [float(r[0]) for r in rows], [int(r[1]) for r in rows]
ot, orss = read("ours.txt")
tt, _ = read("theirs.txt")
o, t = statistics.median(ot), statistics.median(tt)
print(f"ci publish {sys.argv[1]} MiB: {o:.2f} s, curl -F {t:.2f} s, ratio {o/t:.2f} (target <= 1.2)")
print(f"ci publish peak RSS: {max(orss) / 1024:.1f} MiB (target < 32); runs: ours {ot}, curl {tt}")
PY
