#!/usr/bin/env bash
# Publishing one large file (512 MiB by default, SIZE_MIB) through the HTTP
# upload, against the work it cannot avoid, measured in the same run on the
# same file system: `openssl dgst -sha256` of the file plus `cp` and `sync`
# of it (target: the upload within 1.3x of that). Also the server's peak
# resident memory during the upload (target under 64 MiB). Prints figures;
# never fails on a timing. bench/hot_path.sh runs the same measurement.
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
size_mib=${SIZE_MIB:-512}

setup_catalogue
read -r peer ours before peak leftover < <(upload_vs_copy "$size_mib" 1.0.0)
python3 - "$peer" "$ours" "$before" "$peak" "$size_mib" "$leftover" <<'PY'
import sys
peer, ours = float(sys.argv[1]), float(sys.argv[2])
before, peak, size, left = map(int, sys.argv[3:7])
print(f"file: {size} MiB")
print(f"openssl dgst -sha256 + cp + sync: {peer:.2f} s")
print(f"HTTP publish (curl -F):           {ours:.2f} s  ({size / ours:.0f} MiB/s)")
print(f"ratio: {ours / peer:.2f}x (target <= 1.3)")
print(f"server peak RSS: {peak / 1024:.1f} MiB (before the upload {before / 1024:.1f} MiB; target < 64)")
print(f"spool entries left: {left}")
PY
