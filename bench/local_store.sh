#!/usr/bin/env bash
# The local object store against the shell's own tools on the same 1 GiB
# file, in one run: Put against cp followed by sync of the copy (Put flushes
# to disk, so the peer must too), and a full Get against cat. Then List of a
# store of many small objects (20 apps' blobs folders) against find piped
# into sort, which print the same lines. Prints the ratios (ours / peer;
# lower is better) and our peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || { s=""; [ "$(id -u)" -ne 0 ] && s=sudo; $s apt-get install -y -qq hyperfine >/dev/null; }
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
cmake --build "$root/build/bench" --target local_store_tool >/dev/null
tool="$root/build/bench/bench/local_store_tool"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
size_mb=${SIZE_MB:-1024}
head -c "${size_mb}M" /dev/urandom >"$work/src"

hyperfine -N --runs 5 --export-json "$work/put.json" \
  --prepare "rm -rf $work/store" "$tool put $work/store app/blobs/x $work/src" \
  --prepare "rm -f $work/copy" "sh -c 'cp $work/src $work/copy && sync $work/copy'" >/dev/null
hyperfine -N --warmup 2 --runs 10 --output=null --export-json "$work/get.json" \
  "$tool get $work/store app/blobs/x" "cat $work/src" >/dev/null
rss_get=$( { /usr/bin/time -f %M "$tool" get "$work/store" app/blobs/x >/dev/null; } 2>&1 | tail -1)
rm -rf "$work/store"
rss_put=$( { /usr/bin/time -f %M "$tool" put "$work/store" app/blobs/x "$work/src"; } 2>&1 | tail -1)
rm -rf "$work/store" "$work/copy" "$work/src"

objects=${LIST_OBJECTS:-100000}
python3 - "$work/many" "$objects" <<'PY'
import hashlib, os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"app{i % 20}", "blobs")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha256(str(i).encode()).hexdigest()), "wb") as f:
        f.write(b"x" * (i % 97))
PY
if ! diff -q <("$tool" list "$work/many") <(cd "$work/many" && find . -type f -printf '%P %s\n' | LC_ALL=C sort) >/dev/null; then
  echo "list output differs from find | sort" >&2; exit 1
fi
hyperfine -N --warmup 2 --runs 10 --output=null --export-json "$work/list.json" \
  "$tool list $work/many" "sh -c 'cd $work/many && find . -type f -printf \"%P %s\\n\" | LC_ALL=C sort'" >/dev/null
rss_list=$( { /usr/bin/time -f %M "$tool" list "$work/many" >/dev/null; } 2>&1 | tail -1)
python3 - "$work" "$size_mb" "$rss_put" "$rss_get" "$objects" "$rss_list" <<'PY'
import json, sys
work, size, rss_put, rss_get, objects, rss_list = sys.argv[1:]
for name, what, peer, target in (("put", f"{size} MiB", "cp+sync", 1.3), ("get", f"{size} MiB", "cat", 1.2),
                                 ("list", f"{objects} objects", "find|sort", None)):
    r = json.load(open(f"{work}/{name}.json"))["results"]
    ours, theirs = r[0]["mean"] * 1000, r[1]["mean"] * 1000
    goal = f" (target <= {target})" if target else ""
    print(f"local {name.capitalize()} {what}: {ours:.0f} ms, {peer} {theirs:.0f} ms, "
          f"ratio {ours/theirs:.2f}{goal}")
print(f"peak RSS: Put {rss_put} KiB, Get {rss_get} KiB, List {rss_list} KiB")
PY
