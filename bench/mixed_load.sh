#!/usr/bin/env bash
# A mixed workload against the real `dovrane serve` (the Release build of
# `make bench`, in build/bench) for SECONDS (five minutes by default):
# update checks, whole and ranged downloads, the API listings and the HTML
# pages, from anonymous callers of a public app and token callers of a token
# app, while a version is published and promoted every PUBLISH_EVERY seconds.
# bench/mixed_load_tool drives it and prints, each SAMPLE_EVERY seconds (a
# fifth of the run by default, so a minute), the server's open file
# descriptors, threads and resident memory, then p50/p99 per request kind.
# The catalogue is made with the real binary: keys from `key generate`,
# keys.json put with `keys-put`, versions published through the HTTP upload
# and promoted with `ci promote`.
# Exits 1 when any request failed; never fails on a timing. DOVRANE_BIN runs
# another server binary (a sanitizer build shows leaks in the log at its stop).
# Tunables: DURATION (300), SAMPLE_EVERY, CLIENTS (16), RATE (1000
# requests per second, all clients together), PUBLISH_EVERY (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/publish_common.sh"
cmake --build "$root/build/bench" -j3 --target mixed_load_tool >/dev/null

seconds=${DURATION:-300}
sample_every=${SAMPLE_EVERY:-$(((seconds + 4) / 5))}
versions=10

echo "== catalogue: apps pub (public) and priv (token), $versions versions of 16 KiB, 256 KiB and 1 MiB files, stable on the newest =="
setup_catalogue pub priv
"$bin" app save priv --access token >/dev/null
read_token=$("$bin" token create reader --app priv)
for i in $(seq 1 "$versions"); do
  v="1.$i.0"
  head -c 16K /dev/urandom >"$work/small-$v.bin"
  head -c 256K /dev/urandom >"$work/medium-$v.bin"
  head -c 1M /dev/urandom >"$work/large-$v.bin"
  prepare_publication "$v" "$work/small-$v.bin" "$work/medium-$v.bin" "$work/large-$v.bin"
  for app in pub priv; do
    answer=$(publish "$v" "$app")
    [ "${answer%% *}" = 201 ] || { echo "publication of $app $v failed: $answer" >&2; exit 1; }
  done
done
for app in pub priv; do
  DOVRANE_URL="$base" DOVRANE_TOKEN="$token" DOVRANE_SIGNING_KEY="$(cat "$work/keys/app.key")" \
    "$bin" ci promote --app "$app" --version "1.$versions.0" >/dev/null
done

echo "== load for $seconds s: ${CLIENTS:-16} clients at ${RATE:-1000} requests/s in all, a publication every ${PUBLISH_EVERY:-3} s; machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) =="
status=0
"$root/build/bench/bench/mixed_load_tool" --url "$base" --pid "$server_pid" \
  --key "$work/keys/app.key" --read-token "$read_token" --publish-token "$token" \
  --seconds "$seconds" --sample-every "$sample_every" --clients "${CLIENTS:-16}" \
  --rate "${RATE:-1000}" --publish-every "${PUBLISH_EVERY:-3}" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# A graceful stop, so that a sanitizer build (DOVRANE_BIN) reports leaks.
stop_server
if [ -s "$work/serve.log" ]; then
  echo "== the server's log (level error) =="
  tail -n 40 "$work/serve.log"
fi
exit "$status"
