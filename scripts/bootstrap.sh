#!/usr/bin/env bash
# Installs the Debian packages that building, testing and serving need.
# Idempotent and quiet: nothing is printed and apt is not touched when every
# package is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libexpected-dev libre2-dev
  libsodium-dev libexpat1-dev libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  minisign nodejs python3
  # End-to-end tests: curl as the download client, chromium for the pages,
  # nginx for its folder listings; the PostgreSQL server that the tests
  # start for the catalogue's second engine.
  curl chromium nginx postgresql
  # An independent reader of the transparency log for the tests: Go's own
  # sumdb/note and sumdb/tlog (the project's code stays C++).
  golang-go golang-golang-x-mod-dev
)
if [ "${1:-}" = "--bench" ]; then
  # The load tools of the benchmarks, and openssl as the peer of an upload.
  packages+=(wrk hyperfine openssl)
fi
if [ "${1:-}" = "--fixtures" ]; then
  # What scripts/make-fixtures.sh needs to remake tests/data: Debian's
  # apksigner and aapt (with the framework resources to compile manifests
  # against), minisign, and node for the SLH-DSA vectors.
  packages+=(apksigner aapt android-framework-res openssl)
fi
if [ "${1:-}" = "--serve" ]; then
  # The server needs only what the Release build needs.
  packages=(build-essential cmake ninja-build pkg-config
    libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libsqlite3-dev
    libssl-dev zlib1g-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
    libexpected-dev libre2-dev libsodium-dev libexpat1-dev libpq-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
