#!/usr/bin/env bash
# Start-up cost: `dovrane app list` on a database of 1,000 apps against
# sqlite3 reading the same rows, both as whole processes, in one run.
# Prints the ratio (target < 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target dovrane >/dev/null
bin="$root/build/release/dovrane"
command -v hyperfine >/dev/null || { s=""; [ "$(id -u)" -ne 0 ] && s=sudo; $s apt-get install -y -qq hyperfine >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DOVRANE_DATABASE_PATH="$work/dovrane.db" DOVRANE_STORAGE_LOCAL_PATH="$work/objects"
# The server creates databases; here one admin run against ":memory:" would
# not persist, so migrate through sqlite3's view of an empty file instead.
touch "$DOVRANE_DATABASE_PATH"
"$bin" app save seed >/dev/null
sqlite3 "$DOVRANE_DATABASE_PATH" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 999)
  INSERT INTO apps (slug, name, kind, access, created_at) SELECT 'app-' || i, 'App ' || i, 'binary', 'public', '2025-01-01 00:00:00+00:00' FROM n;"
hyperfine -N --warmup 5 --runs 50 --export-json "$work/h.json" \
  "$bin app list" \
  "sqlite3 $DOVRANE_DATABASE_PATH 'SELECT slug, kind, access, tag_prefix, apk_package, apk_signer FROM apps ORDER BY slug'" >/dev/null
python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, peer = r[0]["mean"], r[1]["mean"]
print(f"app list on 1000 apps: {ours*1000:.2f} ms, sqlite3 {peer*1000:.2f} ms, ratio {ours/peer:.2f} (target < 5)")
PY
