#!/usr/bin/env bash
# Checks the include rules that the link lists alone cannot enforce (Asio,
# Beast and SQLite's header sit in /usr/include, visible to every file):
# sqlite3.h is included only under src/db, Asio and Beast only under
# src/server/http. Prints each offending line and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
check() {  # pattern, allowed folder, what
  local hits
  hits=$(grep -rnE "#include <$1" src --include='*.h' --include='*.cpp' | grep -v "^src/$2/" || true)
  if [ -n "$hits" ]; then
    echo "$3 may be included only under src/$2:" >&2
    echo "$hits" >&2
    bad=1
  fi
}
check 'sqlite3\.h>' db "sqlite3.h"
check 'boost/(asio|beast)' server/http "Asio and Beast"
exit $bad
