#!/usr/bin/env bash
# Installs the npm packages that the tests use as real peers, into
# tests/peers/node_modules. Quiet and quick when they are already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peers="$root/tests/peers"
[ -f "$peers/package.json" ] || exit 0
if ! command -v npm >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -qq npm >/dev/null
fi
stamp="$peers/node_modules/.installed"
if [ -f "$stamp" ] && [ "$stamp" -nt "$peers/package.json" ]; then exit 0; fi
(cd "$peers" && npm install --no-audit --no-fund --silent >/dev/null)
touch "$stamp"
