#!/usr/bin/env bash
# `dovrane inspect` against Debian's `apksigner verify` on the same 200 MB
# APK, in one run: a real APK from the shared test data with a large stored
# asset added, re-signed (v2 + v3) by apksigner with a throwaway key. Prints
# both times, the ratio (apksigner / dovrane; higher is better) and dovrane's
# peak resident memory. A benchmark, not a test: it never fails on a timing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${APK:-$root/../shared/testdata/apk/org.sajeg.fallingblocks_3.apk}
[ -f "$src" ] || { echo "missing $src (shared test data)"; exit 1; }
sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
for tool in apksigner hyperfine; do
  command -v $tool >/dev/null || $sudo apt-get install -y -qq $tool >/dev/null
done
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" --target dovrane >/dev/null
dovrane="$root/build/bench/dovrane"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-apk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
size_mb=${SIZE_MB:-200}

# The asset is stored (not deflated), as large media in real APKs are; every
# byte of it goes through both verifiers' content digests.
head -c "${size_mb}M" /dev/urandom >"$work/big.bin"
python3 - "$src" "$work/big.bin" "$work/unsigned.apk" <<'PY'
import sys, zipfile
src, big, out = sys.argv[1:]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(out, "w") as zout:
    for info in zin.infolist():
        if info.filename.startswith("META-INF/"):
            continue
        zout.writestr(info, zin.read(info.filename), compress_type=info.compress_type)
    zout.write(big, "assets/big.bin", compress_type=zipfile.ZIP_STORED)
PY
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=dovrane bench" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -outform DER -out "$work/key.pk8"
apksigner sign --key "$work/key.pk8" --cert "$work/cert.pem" --v1-signing-enabled false \
  --v2-signing-enabled true --v3-signing-enabled true --out "$work/big.apk" "$work/unsigned.apk"
rm -f "$work/big.bin" "$work/unsigned.apk"
apksigner verify --min-sdk-version 28 "$work/big.apk"
"$dovrane" inspect "$work/big.apk" >/dev/null

# The third run pins dovrane to one core: what the parallel content digest buys.
hyperfine -N --warmup 2 --runs ${RUNS:-10} --output=null --export-json "$work/t.json" \
  "$dovrane inspect $work/big.apk" "apksigner verify --min-sdk-version 28 $work/big.apk" \
  "taskset -c 0 $dovrane inspect $work/big.apk" >/dev/null
rss=$( { /usr/bin/time -f %M "$dovrane" inspect "$work/big.apk" >/dev/null; } 2>&1 | tail -1)
python3 - "$work/t.json" "$size_mb" "$rss" "$(nproc)" <<'PY'
import json, sys
path, size, rss, cores = sys.argv[1:]
r = json.load(open(path))["results"]
ours, theirs, one = r[0]["mean"] * 1000, r[1]["mean"] * 1000, r[2]["mean"] * 1000
print(f"APK inspect {size} MB on {cores} cores: dovrane {ours:.0f} ms, apksigner verify {theirs:.0f} ms, "
      f"ratio {theirs/ours:.1f}x (target >= 4x)")
print(f"dovrane on one core: {one:.0f} ms ({one/ours:.1f}x slower than on all cores)")
print(f"dovrane peak RSS: {int(rss)/1024:.1f} MiB (target < 64 MiB)")
PY
