#!/usr/bin/env bash
# The server's memory under concurrent readers of one big app's pages: the
# app "demo" gets VERSIONS versions (default 400) of FILES small files each
# (default 32) through the HTTP upload, the server is restarted, and then
# READERS clients at once (default 32) each read, ROUNDS times (default 3):
#   the listing /demo/, the autoindex folder of a mapped host, index.json
#   and GetApp (/api/v1/apps/demo).
# For each, from /proc/<pid>/status: the resident memory before, its peak
# during the reads (VmHWM, reset per phase through clear_refs), and the
# resident memory two seconds after; the peak's growth as a multiple of the
# answer's size, in total and per reader. Prints figures; never fails on a
# figure. DOVRANE_BIN runs another binary (an older build, say).
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
versions=${VERSIONS:-400}
files=${FILES:-32}
readers=${READERS:-32}
rounds=${ROUNDS:-3}
mapped_host=files.bench.test

setup_catalogue
echo "publishing $versions versions of $files files..."
for i in $(seq 1 "$versions"); do
  v="1.$i.0"
  dir="$work/pub-$v"
  mkdir -p "$dir/files"
  meta="[" sep=""
  for k in $(seq -w 1 "$files"); do
    name="tool-$v-p$k-amd64.bin"
    printf 'version %s file %s\n' "$v" "$k" >"$dir/files/$name"
    meta+="$sep{\"name\":\"$name\",\"platform\":\"p$k-amd64\",\"format\":\"bin\"}"
    sep=","
  done
  (cd "$dir/files" && sha256sum -- * | LC_ALL=C sort -k2) >"$dir/SHA256SUMS"
  printf '%s]' "$meta" >"$dir/meta.json"
  "$bin" key sign "$work/keys/app.key" "$dir/SHA256SUMS" >/dev/null
  find "$dir/files" -type f | sort >"$dir/files.list"
  args=()
  while read -r f; do args+=(-F "file=@$f"); done <"$dir/files.list"
  code=$(curl -sS -o "$dir/answer" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -F "version=$v" -F "meta=<$dir/meta.json" -F "sums=<$dir/SHA256SUMS" \
    -F "sums_signature=<$dir/SHA256SUMS.minisig" "${args[@]}" "$base/api/v1/apps/demo/versions")
  [ "$code" = 201 ] || { echo "publication of $v failed: $code $(cat "$dir/answer")" >&2; cat "$dir/SHA256SUMS" >&2; exit 1; }
  rm -rf "$dir"
done
"$bin" domain save "$mapped_host" /files/ demo --mode autoindex >/dev/null
# A fresh process: the mapping is read at start, and the figures start from
# a server that has answered nothing large yet.
stop_server
start_server

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# phase <label> <url> [curl args...]
phase() {
  local label=$1 url=$2
  shift 2
  local bytes before peak after
  bytes=$(curl -fsS "$@" "$url" | wc -c)
  sleep 1
  echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM := VmRSS
  before=$(status_kib VmRSS)
  local start failed
  start=$(date +%s.%N)
  # A refused read (503 "busy" past server.max_renders) is counted, not fatal.
  failed=$(seq 1 $((readers * rounds)) |
    xargs -P "$readers" -I{} curl -sS -o /dev/null -w '%{http_code}\n' "$@" "$url" | grep -vc '^200$' || true)
  peak=$(status_kib VmHWM)
  sleep 2
  after=$(status_kib VmRSS)
  awk -v l="$label" -v b="$bytes" -v r="$readers" -v s="$before" -v p="$peak" -v a="$after" \
    -v e="$(echo "$(date +%s.%N) - $start - 2" | bc)" -v f="$failed" 'BEGIN {
    g = (p - s) * 1024
    printf "%-10s answer %7.2f MB | RSS before %7.1f MiB, peak %7.1f MiB (+%6.1f MiB), 2 s after %7.1f MiB | growth %5.2fx the answer, %5.2fx per reader | %5.1f s, %d not 200\n",
      l, b / 1e6, s / 1024, p / 1024, (p - s) / 1024, a / 1024, g / b, g / b / r, e, f
  }'
}

echo "$readers readers at once, $rounds rounds each; server $(mib "$(status_kib VmRSS)") MiB at start"
phase listing "$base/demo/"
phase autoindex "$base/files/" -H "Host: $mapped_host"
phase index.json "$base/demo/index.json"
phase GetApp "$base/api/v1/apps/demo"
