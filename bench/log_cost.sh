#!/usr/bin/env bash
# What the transparency log costs a publication: rounds of small
# publications (three files each, through the HTTP upload as CI sends
# them) against one catalogue, alternately with the server started without
# and with signing.log_key, and the time of each publication measured by
# curl. Small files make the log's share the largest it can be: its work
# (a leaf and at most log2(n) hashes in the publishing transaction) does
# not grow with the upload. Prints the median per publication of each side
# and the ratio (the goal: under 1.05), and the first checkpoint's time
# after a publication (the signature it costs) beside a cached one.
# ROUNDS (default 4) and PER_ROUND (default 40) set the sizes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/publish_common.sh"

rounds=${ROUNDS:-4}
per_round=${PER_ROUND:-40}
(cd "$work/keys" && "$bin" log keygen bench.example >"$work/keys/verifier")
logkey="$work/keys/bench.example.notekey"

setup_catalogue
n=0
# run_round <label>: per_round publications; their times to $work/<label>.times
run_round() {
  local i v answer
  for i in $(seq 1 "$per_round"); do
    n=$((n + 1))
    v="1.$n.0"
    for k in 1 2 3; do printf 'version %s file %s\n' "$v" "$k" >"$work/f$k.bin"; done
    prepare_publication "$v" "$work/f1.bin" "$work/f2.bin" "$work/f3.bin"
    local dir="$work/pub-$v" args=()
    while read -r f; do args+=(-F "file=@$f"); done <"$dir/files"
    answer=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $token" \
      -F "version=$v" -F "meta=<$dir/meta.json" -F "sums=<$dir/SHA256SUMS" \
      -F "sums_signature=<$dir/SHA256SUMS.minisig" "${args[@]}" "$base/api/v1/apps/demo/versions")
    [ "${answer%% *}" = 201 ] || { echo "publication of $v failed: $answer" >&2; exit 1; }
    echo "${answer#* }" >>"$work/$1.times"
    rm -rf "$dir"
  done
}

# serve_as <off|on>: the server restarted without or with the log key.
serve_as() {
  stop_server
  local key=""
  [ "$1" = on ] && key=$logkey
  serve_cmd=(env TMPDIR="$work/tmp" DOVRANE_SIGNING_LOG_KEY="$key" "$bin" serve)
  start_server
  # A few publications that are not timed: the first after a start are slower.
  local keep=$per_round
  per_round=3
  run_round "warm-$1"
  per_round=$keep
}

# The sides take turns going first, so neither gains from the order.
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="off on"; else order="on off"; fi
  for side in $order; do
    serve_as "$side"
    run_round "$side"
  done
done

# The checkpoint: the first look after a publication signs, the next is cached.
serve_as on
first=$(curl -sS -o /dev/null -w '%{time_total}' "$base/log/checkpoint")
cached=$(curl -sS -o /dev/null -w '%{time_total}' "$base/log/checkpoint")
leaves=$(curl -sS "$base/log/checkpoint" | sed -n 2p)

python3 - "$work/off.times" "$work/on.times" "$first" "$cached" "$leaves" <<'PY'
import statistics, sys
off = [float(x) for x in open(sys.argv[1])]
on = [float(x) for x in open(sys.argv[2])]
mo, mn = statistics.median(off), statistics.median(on)
print(f"publication, median of {len(off)} each: without log {mo*1000:.2f} ms, with log {mn*1000:.2f} ms, "
      f"ratio {mn/mo:.3f} (goal < 1.05)")
print(f"means: without {statistics.mean(off)*1000:.2f} ms, with {statistics.mean(on)*1000:.2f} ms")
print(f"checkpoint of {sys.argv[5]} leaves: first look after a publication {float(sys.argv[3])*1000:.2f} ms, "
      f"cached {float(sys.argv[4])*1000:.2f} ms")
PY
