#!/usr/bin/env bash
# verify-store against sha256sum over the same blobs, in one run: a store of
# 2 GiB (64 blobs of 32 MiB, 16 versions of 4 files) with a warm page cache.
# sha256sum hashes one file after another on one core; verify-store hashes
# on every core with OpenSSL's SHA-256. Prints both times, the ratio
# (sha256sum / verify-store; higher is better) and verify-store's peak
# resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || { s=""; [ "$(id -u)" -ne 0 ] && s=sudo; $s apt-get install -y -qq hyperfine >/dev/null; }
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j4 --target verify_store_tool dovrane >/dev/null
tool="$root/build/bench/bench/verify_store_tool"
bin="$root/build/bench/dovrane"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
blobs=${BLOBS:-64}
blob_mb=${BLOB_MB:-32}
per_version=4
mkdir -p "$work/in"
for ((v = 0; v < blobs / per_version; v++)); do
  files=()
  for ((f = 0; f < per_version; f++)); do
    head -c "${blob_mb}M" /dev/urandom >"$work/in/f$f.bin"
    files+=("$work/in/f$f.bin")
  done
  "$tool" publish "$work/db" "$work/store" bench "1.$v.0" "${files[@]}"
done
rm -rf "$work/in"
export DOVRANE_DATABASE_PATH="$work/db" DOVRANE_STORAGE_LOCAL_PATH="$work/store" DOVRANE_LOG_LEVEL=warn
out=$("$bin" verify-store)
[ "$out" = "checked $blobs files: 0 problems" ] || { echo "verify-store: $out" >&2; exit 1; }
hyperfine -N --warmup 1 --runs ${RUNS:-5} --export-json "$work/r.json" \
  "$bin verify-store" "sh -c 'sha256sum $work/store/bench/blobs/* >/dev/null'" >/dev/null
rss=$( { /usr/bin/time -f %M "$bin" verify-store >/dev/null; } 2>&1 | tail -1)
python3 - "$work/r.json" "$blobs" "$blob_mb" "$rss" "$(nproc)" <<'PY'
import json, sys
path, blobs, mb, rss, cores = sys.argv[1:]
r = json.load(open(path))["results"]
ours, peer = r[0]["mean"], r[1]["mean"]
total = int(blobs) * int(mb)
print(f"verify-store {total} MiB ({blobs} blobs, {cores} cores): {ours*1000:.0f} ms "
      f"({total/ours:.0f} MiB/s); sha256sum {peer*1000:.0f} ms ({total/peer:.0f} MiB/s); "
      f"sha256sum / verify-store = {peer/ours:.2f} (target >= 6)")
print(f"verify-store peak RSS: {rss} KiB")
PY
