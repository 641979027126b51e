#!/usr/bin/env bash
# Runs the README's "First release" walk-through as written: its sh blocks,
# in order, in one shell, in a scratch directory, with the built dovrane first
# on the PATH and the server on a free loopback port (PORT, which the
# walk-through reads). Fails on the first command that fails, and when the
# walk-through did not end with the released file downloaded and verified.
#
#   tests/walkthrough/first-release.sh <directory of the dovrane binary>
set -euo pipefail

bindir=$(cd "${1:?usage: first-release.sh <directory of the dovrane binary>}" && pwd)
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
[ -x "$bindir/dovrane" ] || { echo "no dovrane in $bindir" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovrane-first-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The sh blocks between "## First release" and the next heading of that level.
awk '
  /^## /           { inside = ($0 == "## First release"); next }
  !inside          { next }
  /^```sh[ \t]*$/  { block = 1; next }
  /^```/           { block = 0; next }
  block            { print }
' "$readme" >"$scratch/commands.sh"
if ! grep -q '^dovrane get ' "$scratch/commands.sh"; then
  echo "README.md: no \"First release\" section with sh blocks ending in dovrane get" >&2
  exit 1
fi

# A failing step must not leave its server behind: stop whatever the blocks
# started in the background and wait for it before the directory goes.
{
  echo 'set -euo pipefail'
  # shellcheck disable=SC2016 # expanded when run.sh exits, not here
  echo 'trap '\''kill $(jobs -p) 2>/dev/null || true; wait || true'\'' EXIT'
  echo 'set -x'
  cat "$scratch/commands.sh"
} >"$scratch/run.sh"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Only what the README sets: no DOVRANE_* settings of the caller's own.
for name in $(compgen -e); do
  if [[ $name == DOVRANE_* ]]; then unset "$name"; fi
done

status=0
(cd "$scratch" && PATH="$bindir:$PATH" PORT="$port" bash run.sh) >"$scratch/out.log" 2>&1 || status=$?
cat "$scratch/out.log"
fail() {
  echo "FAIL: $*" >&2
  [ ! -f "$scratch/server.log" ] || { echo "--- server.log" >&2; cat "$scratch/server.log" >&2; }
  exit 1
}
[ "$status" -eq 0 ] || fail "the walk-through stopped with status $status"

# What the walk-through promises: the update check offers 1.0.0 with its URL
# on the public URL, and the verified download is the file that was released.
grep -q "\"url\":\"http://127.0.0.1:$port/hello/1.0.0/hello\"" "$scratch/out.log" ||
  fail "the update check did not offer hello 1.0.0 at http://127.0.0.1:$port/hello/1.0.0/hello"
grep -q "\"version\":\"1.0.0\"" "$scratch/out.log" || fail "the update check did not name version 1.0.0"
cmp "$scratch/hello" "$scratch/hello-1.0.0" || fail "the downloaded file differs from the released one"
grep -qx 'hello, world' "$scratch/out.log" || fail "the downloaded program did not run"
echo "first release walk-through: ok"
