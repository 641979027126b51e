#!/usr/bin/env bash
# The layer check against a small tree: every include or link against the
# order is reported with its file, the include and the rule, and a tree that
# keeps the order passes. Usage: check-layers-test.sh [path of check-layers.sh]
set -euo pipefail
check=${1:-"$(dirname "$0")/../../scripts/check-layers.sh"}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # path, lines...
  mkdir -p "$tree/$(dirname "$1")"
  local f=$1
  shift
  printf '%s\n' "$@" >"$tree/$f"
}
put src/util/text.h '#pragma once'
put src/storage/local.cpp '#include "storage/local.h"' '#include "util/text.h"' '#include "client/http.h"' '#include "models/models.h"'
put src/storage/s3.cpp '#include "util/text.h"' '  #  include "service/errors.h"'
put src/server/http/conn.cpp '#include "protocol/http_error.h"' '#include "protocol/request.h"' '#include "server/router.h"'
put src/protocol/http_error.cpp '#include "protocol/http_error.h"' '#include "util/text.h"'
put src/server/files.cpp '#include "service/service.h"' '#include "server/http/engine.h"' '#include <boost/asio.hpp>'
put src/protocol/request.h '#include "service/actor.h"' '#include "server/api.h"'
put src/cli/get.cpp '#include "util/text.h"' '#include "server/server.h"' '#include "db/db.h"'
put src/db/db.cpp '#include <sqlite3.h>' '#include "models/models.h"'
put src/service/apps.cpp '#include <sqlite3.h>' '#include "db/db.h"'
put src/main.cpp '#include "cli/command.h"'
put CMakeLists.txt 'dovrane_module(util)' 'dovrane_module(models util)' 'dovrane_module(client util models)' \
  '  dovrane_module(protocol util service)' 'dovrane_module(server service protocol server/http)'

set +e
out=$(bash "$check" "$tree" 2>&1)
rc=$?
set -e
want=(
  'src/storage/s3.cpp:2: #include "service/errors.h": storage may not depend on service (rule: storage -> util models client)'
  'src/server/http/conn.cpp:3: #include "server/router.h": server/http may not depend on server (rule: server/http -> protocol)'
  'src/protocol/request.h:2: #include "server/api.h": protocol may not depend on server (rule: protocol -> service)'
  'CMakeLists.txt: dovrane_module(client) lists models: client may not depend on models (rule: client -> util)'
  'src/server/files.cpp:3: #include <boost/asio.hpp>: Asio and Beast may be included only under src/server/http'
  'src/service/apps.cpp:1: #include <sqlite3.h>: sqlite3.h may be included only under src/db'
)
failed=0
if [ $rc -ne 1 ]; then
  echo "check-layers exited $rc on a tree with offences, want 1" >&2
  failed=1
fi
for w in "${want[@]}"; do
  if ! grep -qxF -- "$w" <<<"$out"; then
    echo "missing: $w" >&2
    failed=1
  fi
done
if [ "$(grep -c ' may ' <<<"$out")" -ne ${#want[@]} ]; then
  echo "more offences than the tree holds:" >&2
  failed=1
fi

# The same tree without its offences passes.
put src/storage/s3.cpp '#include "util/text.h"'
put src/server/http/conn.cpp '#include "protocol/http_error.h"' '#include "protocol/request.h"'
put src/server/files.cpp '#include "service/service.h"' '#include "server/http/engine.h"'
put src/protocol/request.h '#include "service/actor.h"'
put src/service/apps.cpp '#include "db/db.h"'
sed -i 's/dovrane_module(client util models)/dovrane_module(client util)/' "$tree/CMakeLists.txt"
if ! clean=$(bash "$check" "$tree" 2>&1); then
  echo "check-layers refused a tree that keeps the order:" >&2
  echo "$clean" >&2
  failed=1
fi
[ $failed -eq 0 ] || { echo "--- output on the tree with offences:" >&2; echo "$out" >&2; }
exit $failed
