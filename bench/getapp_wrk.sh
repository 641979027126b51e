#!/usr/bin/env bash
# GetApp of an app with 200 versions of 3 files each, under wrk: requests
# per second and latency (WRK_THREADS, WRK_CONNS, WRK_SECONDS). The versions
# are published through the HTTP upload first. Prints figures; never fails
# on a timing.
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
"$root/scripts/bootstrap.sh" --bench
versions=${VERSIONS:-200}

setup_catalogue
publish_versions "$versions"
bytes=$(curl -fsS "$base/api/v1/apps/demo" | wc -c)
echo "GetApp body: $bytes bytes ($versions versions, 3 files each)"
wrk -t "${WRK_THREADS:-4}" -c "${WRK_CONNS:-64}" -d "${WRK_SECONDS:-10}s" --latency "$base/api/v1/apps/demo" |
  grep -E 'Requests/sec|Latency|50%|99%|Transfer/sec'
