#!/usr/bin/env bash
# Times `dovrane key sign` with an SLH-DSA key on a 1 KB file against the
# independent JavaScript implementation @noble/post-quantum 0.4.x signing the
# same message (SHA-256 of the file followed by the trusted comment, context
# "minisign"), and prints the ratio. dovrane is timed as a whole process (start,
# key file, hashing, signing, writing); noble only inside its process. noble's
# signature is written as a minisign2 file and must pass `dovrane key verify`,
# so both sides provably sign the same thing.
#
# Usage: bench/key_sign_vs_noble.sh [runs]   (DOVRANE=path/to/dovrane to choose the binary)
# A benchmark, not a test: it prints figures and never fails on a timing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${DOVRANE:-$root/build/release/dovrane}
runs=${1:-10}
[ -x "$bin" ] || { echo "no dovrane binary at $bin (make build, or set DOVRANE)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "installing @noble/post-quantum@0.4 into $work ..."
(cd "$work" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund @noble/post-quantum@0.4 >/dev/null)

"$bin" key generate --no-password "$work/k" >/dev/null
head -c 1024 /dev/urandom >"$work/file"

start=$(date +%s%N)
for _ in $(seq "$runs"); do "$bin" key sign -x "$work/file.minisig2" "$work/k.key" "$work/file" >/dev/null; done
dovrane_ms=$(( ($(date +%s%N) - start) / runs / 1000000 ))
"$bin" key verify "$work/k.pub" "$work/file" >/dev/null

cat >"$work/noble.js" <<'JS'
const fs = require('fs');
const crypto = require('crypto');
const { slh_dsa_sha2_128s } = require('@noble/post-quantum/slh-dsa');
const [keyPath, filePath, sigPath, runs] = process.argv.slice(2);
const raw = Buffer.from(fs.readFileSync(keyPath, 'utf8').trim().split('\n').pop(), 'base64');
const keyId = raw.subarray(54, 62);
const secretKey = new Uint8Array(raw.subarray(62, 126));
const trusted = 'timestamp:' + Math.floor(Date.now() / 1000);
const digest = crypto.createHash('sha256').update(fs.readFileSync(filePath)).digest();
const msg = new Uint8Array(Buffer.concat([digest, Buffer.from(trusted)]));
const ctx = new Uint8Array(Buffer.from('minisign'));
let sig;
const start = process.hrtime.bigint();
for (let i = 0; i < Number(runs); i++) sig = slh_dsa_sha2_128s.sign(secretKey, msg, ctx, crypto.randomBytes(16));
const ms = Number(process.hrtime.bigint() - start) / 1e6 / Number(runs);
const body = Buffer.concat([Buffer.from('SL'), keyId, Buffer.from(sig)]).toString('base64');
fs.writeFileSync(sigPath, `untrusted comment: signature from noble\n${body}\ntrusted comment: ${trusted}\n`);
console.log(Math.round(ms));
JS
noble_runs=$(( runs < 3 ? runs : 3 ))
noble_ms=$(cd "$work" && node noble.js "$work/k.key" "$work/file" "$work/noble.minisig2" "$noble_runs")
"$bin" key verify -x "$work/noble.minisig2" "$work/k.pub" "$work/file" >/dev/null

echo "dovrane key sign (whole process, 1 KB file): ${dovrane_ms} ms per run over ${runs} runs"
echo "@noble/post-quantum sign (in process):       ${noble_ms} ms per signature over ${noble_runs}"
awk -v d="$dovrane_ms" -v n="$noble_ms" 'BEGIN { if (d < 1) d = 1; printf "ratio noble/dovrane: %.1fx\n", n / d }'
