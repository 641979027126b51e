#!/usr/bin/env bash
# Publishing one large file (512 MiB by default, SIZE_MIB) through the HTTP
# upload, against the work it cannot avoid, measured in the same run on the
# same file system: `openssl dgst -sha256` of the file plus `cp` of it
# (target: the upload within 1.3x of that). Also the server's peak resident
# memory during the upload (target under 64 MiB). Prints figures; never
# fails on a timing.
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
size_mib=${SIZE_MIB:-512}

setup_catalogue
file="$work/big.bin"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
prepare_publication 1.0.0 "$file"
sync

now() { date +%s.%N; }
t0=$(now)
openssl dgst -sha256 "$file" >/dev/null
cp "$file" "$work/copy.bin"
sync -f "$work/copy.bin"
t1=$(now)
rm -f "$work/copy.bin"

before=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
t2=$(now)
answer=$(publish 1.0.0)
t3=$(now)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
status=${answer%% *}
[ "$status" = 201 ] || { echo "publication failed: $answer" >&2; exit 1; }
leftover=$(find "$work/tmp" -mindepth 1 | wc -l)

python3 - "$t0" "$t1" "$t2" "$t3" "$before" "$peak" "$size_mib" "$leftover" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
before, peak, size, left = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
peer, ours = t1 - t0, t3 - t2
print(f"file: {size} MiB")
print(f"openssl dgst -sha256 + cp: {peer:.2f} s")
print(f"HTTP publish (curl -F):    {ours:.2f} s  ({size / ours:.0f} MiB/s)")
print(f"ratio: {ours / peer:.2f}x (target <= 1.3)")
print(f"server peak RSS: {peak / 1024:.1f} MiB (before the upload {before / 1024:.1f} MiB; target < 64)")
print(f"spool entries left: {left}")
PY
