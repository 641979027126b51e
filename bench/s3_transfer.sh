#!/usr/bin/env bash
# Uploads and downloads one object (1 GiB; SIZE_MB to change) through our S3
# driver and through the AWS SDK for JavaScript v3, against the same loopback
# S3 server (s3rver behind the signature checker of tests/peers), in one
# run. Prints throughput of each, the ratio (ours / SDK; higher is better)
# and our peak resident memory. A benchmark: it reports, it never fails on
# a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${SIZE_MB:-1024}
sdk_version=3.700.0  # runs on Node 18 and 20

"$root/scripts/test-peers.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" --target s3_transfer_tool >/dev/null
tool="$root/build/bench/bench/s3_transfer_tool"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-s3bench.XXXXXX")
peer_pid=""
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "installing @aws-sdk/client-s3@$sdk_version in a temporary folder..." >&2
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent "@aws-sdk/client-s3@$sdk_version" >/dev/null 2>&1)

head -c "${size_mb}M" /dev/urandom >"$work/src"
export S3_ACCESS_KEY=AKIDBENCH S3_SECRET_KEY=bench-secret-key

mkfifo "$work/keep"
node "$root/tests/peers/s3-checker.js" --dir "$work/peer" --bucket bench \
  --key "$S3_ACCESS_KEY:$S3_SECRET_KEY" <"$work/keep" >"$work/endpoint" 2>"$work/peer.err" &
peer_pid=$!
exec 9>"$work/keep"  # the checker stops when this closes
for _ in $(seq 100); do [ -s "$work/endpoint" ] && break; sleep 0.1; done
endpoint=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).endpoint)' "$work/endpoint")

cat >"$work/sdk.js" <<'JS'
const fs = require('fs');
const { S3Client, PutObjectCommand, GetObjectCommand } = require('@aws-sdk/client-s3');
const [op, endpoint, bucket, key, file] = process.argv.slice(2);
const c = new S3Client({ endpoint, region: 'us-east-1', forcePathStyle: true,
  credentials: { accessKeyId: process.env.S3_ACCESS_KEY, secretAccessKey: process.env.S3_SECRET_KEY } });
(async () => {
  const t = process.hrtime.bigint();
  let n = 0;
  if (op === 'put') {
    n = fs.statSync(file).size;
    await c.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: fs.createReadStream(file),
      ContentLength: n, ContentType: 'application/octet-stream' }));
  } else {
    const r = await c.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    for await (const chunk of r.Body) n += chunk.length;
  }
  console.log(`${n} ${(Number(process.hrtime.bigint() - t) / 1e9).toFixed(3)}`);
})().catch(e => { console.error(e); process.exit(1); });
JS

run() {  # label, command...: prints "bytes seconds rss_kib"
  local out
  out=$( { /usr/bin/time -f "RSS %M" "$@" 2>&1 1>&3; } 3>&1 )
  echo "$(echo "$out" | grep -v '^RSS') $(echo "$out" | grep '^RSS' | cut -d' ' -f2)"
}
rate() { python3 -c "import sys; b,s=float(sys.argv[1]),float(sys.argv[2]); print(f'{b/s/1048576:.0f}')" "$1" "$2"; }

declare -A res
for round in 1 2; do
  res[ours_put]=$(run "$tool" put "$endpoint" bench ours/obj "$work/src")
  res[sdk_put]=$(run node "$work/sdk.js" put "$endpoint" bench sdk/obj "$work/src")
  res[ours_get]=$(run "$tool" get "$endpoint" bench ours/obj)
  res[sdk_get]=$(run node "$work/sdk.js" get "$endpoint" bench sdk/obj)
done
for dir in put get; do
  read -r ob os orss <<<"${res[ours_$dir]}"
  read -r sb ss srss <<<"${res[sdk_$dir]}"
  o=$(rate "$ob" "$os"); s=$(rate "$sb" "$ss")
  ratio=$(python3 -c "print(f'{$o/$s:.2f}')")
  echo "s3 ${dir} ${size_mb} MiB: ours ${o} MiB/s (peak RSS $((orss / 1024)) MiB), AWS SDK for JS ${s} MiB/s (peak RSS $((srss / 1024)) MiB), ratio ${ratio}"
done
echo "(both through the same loopback checker and s3rver; the checker spools each upload before s3rver stores it)"
