#!/usr/bin/env bash
# GetApp of an app with 200 versions of 3 files each, under wrk: requests
# per second and latency (WRK_THREADS, WRK_CONNS, WRK_SECONDS). The versions
# are published through the HTTP upload first. Installs wrk when missing.
# Prints figures; never fails on a timing.
set -euo pipefail
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
command -v wrk >/dev/null || $sudo apt-get install -y -qq wrk >/dev/null
source "$(dirname "$0")/publish_common.sh"
versions=${VERSIONS:-200}

setup_catalogue
for i in $(seq 1 "$versions"); do
  v="1.$i.0"
  for n in 1 2 3; do printf 'version %s file %s\n' "$v" "$n" >"$work/f$n-$i.bin"; done
  prepare_publication "$v" "$work/f1-$i.bin" "$work/f2-$i.bin" "$work/f3-$i.bin"
  answer=$(publish "$v")
  [ "${answer%% *}" = 201 ] || { echo "publication of $v failed: $answer" >&2; exit 1; }
done
bytes=$(curl -fsS "$base/api/v1/apps/demo" | wc -c)
echo "GetApp body: $bytes bytes ($versions versions, 3 files each)"
wrk -t "${WRK_THREADS:-4}" -c "${WRK_CONNS:-64}" -d "${WRK_SECONDS:-10}s" --latency "$base/api/v1/apps/demo" |
  grep -E 'Requests/sec|Latency|50%|99%|Transfer/sec'
