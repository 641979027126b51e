#!/usr/bin/env bash
# Checks the direction of dependencies between the modules of src/: a file
# may include the headers of its own module and of the modules its module
# may depend on (directly or through another), and no others. The order is
# the one docs/ARCHITECTURE.md draws under "Layers":
#
#   cli -> server -> server/http -> protocol -> service
#       -> (db, storage, signing, apk, ciauth, config) -> models -> util
#   storage and ciauth -> client -> util
#
# Each module's list in dovrane_module (CMakeLists.txt) must keep to the
# same order. Also checks the include rules that the link lists alone cannot
# enforce (Asio, Beast and SQLite's header sit in /usr/include, visible to
# every file): sqlite3.h is included only under src/db, Asio and Beast only
# under src/server/http.
#
# Prints each offending include with the file, the include and the rule it
# breaks, and fails when there is one. Usage: check-layers.sh [root], where
# root holds src/ and CMakeLists.txt (the repository by default).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The modules each module may depend on directly.
declare -A direct=(
  [util]=""
  [models]="util"
  [client]="util"
  [config]="util models"
  [signing]="util models"
  [apk]="util models"
  [db]="util models"
  [storage]="util models client"
  [ciauth]="util models client"
  [service]="util models db storage signing apk ciauth config"
  [protocol]="service"
  [server/http]="protocol"
  [server]="server/http protocol service"
  [cli]="server"
  [main]="cli"
)

# The rule table as "module:dep dep ..." lines, for awk.
rules=$(for m in "${!direct[@]}"; do echo "$m:${direct[$m]}"; done)

# One awk pass reads the rule table, then every quoted include of src/ and
# the dovrane_module lines of the build, and prints one line per offence.
offences=$(
  {
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src \
      --include='*.h' --include='*.cpp' --include='*.c' | sed 's/^/I /' || true
    [ ! -f CMakeLists.txt ] || sed -nE 's/^[[:space:]]*dovrane_module\(([^)]*)\).*/M \1/p' CMakeLists.txt
  } | awk -v rules="$rules" '
    function close_over(m,    n, ds, i) {
      if (m in done) return
      done[m] = 1
      n = split(direct[m], ds, " ")
      for (i = 1; i <= n; i++) {
        close_over(ds[i])
        may[m, ds[i]] = 1
        for (k in known) if ((ds[i], k) in may) may[m, k] = 1
      }
    }
    # The module a path below src/ (or an include path) belongs to; "" when
    # it names none.
    function module(p,    top) {
      if (p ~ /^server\/http\//) return "server/http"
      if (p == "main.cpp") return "main"
      if (index(p, "/") == 0) return ""
      top = substr(p, 1, index(p, "/") - 1)
      return (top in known) ? top : ""
    }
    function rule(m) { return m " -> " (direct[m] == "" ? "nothing" : direct[m]) }
    BEGIN {
      n = split(rules, lines, "\n")
      for (i = 1; i <= n; i++) {
        c = index(lines[i], ":")
        m = substr(lines[i], 1, c - 1)
        known[m] = 1
        direct[m] = substr(lines[i], c + 1)
      }
      for (m in known) close_over(m)
    }
    $1 == "I" {
      rest = substr($0, 3)
      c1 = index(rest, ":"); file = substr(rest, 1, c1 - 1); rest = substr(rest, c1 + 1)
      c2 = index(rest, ":"); line = substr(rest, 1, c2 - 1); text = substr(rest, c2 + 1)
      inc = text; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      from = module(substr(file, 5)); to = module(inc)
      if (from == "" || to == "" || from == to || (from, to) in may) next
      printf "%s:%s: #include \"%s\": %s may not depend on %s (rule: %s)\n", file, line, inc, from, to, rule(from)
    }
    $1 == "M" {
      from = $2
      for (i = 3; i <= NF; i++)
        if (!((from, $i) in may))
          printf "CMakeLists.txt: dovrane_module(%s) lists %s: %s may not depend on %s (rule: %s)\n", from, $i, from, $i, rule(from)
    }'
)
bad=0
fail() {
  echo "$1" >&2
  bad=1
}
if [ -n "$offences" ]; then
  echo "includes against the order of the layers (the rules are in scripts/check-layers.sh):" >&2
  echo "$offences" >&2
  bad=1
fi

check() {  # pattern, allowed folder, what
  local hits
  hits=$(grep -rnE "#include <$1" src --include='*.h' --include='*.cpp' | grep -v "^src/$2/" || true)
  if [ -n "$hits" ]; then
    while IFS= read -r h; do
      fail "${h%%:*}:$(cut -d: -f2 <<<"$h"): $(cut -d: -f3- <<<"$h"): $3 may be included only under src/$2"
    done <<<"$hits"
  fi
}
check 'sqlite3\.h>' db "sqlite3.h"
check 'boost/(asio|beast)' server/http "Asio and Beast"
exit $bad
