#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every source file of the program,
# with the flags of the given build's compile_commands.json: a syntax-only
# pass (no code is generated), so it is quick, and it covers the server too,
# which the clang fuzz build leaves out. Any finding fails the run.
#
#   scripts/check-threads.sh <build dir> [clang build dir]
#
# The clang fuzz build compiles with the same analysis as an error; given its
# directory, the files it compiled (its object files exist) are not analysed
# again here.
set -euo pipefail
build=${1:?usage: check-threads.sh <build dir with compile_commands.json> [clang build dir]}
analysed=${2:+$2/compile_commands.json}
root=$(cd "$(dirname "$0")/.." && pwd)
python3 - "$build/compile_commands.json" "$root" "${analysed:-}" <<'PY' | xargs -0 -r -P "$(nproc)" -n 1 bash -c
import json, os, re, shlex, sys
entries = json.load(open(sys.argv[1]))
root = sys.argv[2] + "/src/"
done = set()
if sys.argv[3]:
    # Only files it did compile: targets left out of its build are listed too.
    def compiled(e):
        args = shlex.split(e["command"])
        return "-o" in args and os.path.exists(
            os.path.join(e["directory"], args[args.index("-o") + 1]))
    done = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[3])) if compiled(e)}
drop = ("-fsanitize", "-fno-sanitize", "-o", "-MD", "-MT", "-MF", "-c")
def sources(e):
    # A unity build compiles generated files that include the sources.
    if "/Unity/unity_" not in e["file"]:
        return [e["file"]]
    with open(e["file"]) as f:
        return re.findall(r'^#include "(.+)"$', f.read(), re.M)
for e in entries:
    if not any(f.startswith(root) and os.path.realpath(f) not in done for f in sources(e)):
        continue
    args = shlex.split(e["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MT", "-MF", "-c"):
            skip = True
            continue
        if a.startswith(drop) or a.endswith("ccache") or a.endswith(("c++", "g++")):
            continue
        out.append(a)
    cmd = ["clang++-14", "-fsyntax-only", "-Wno-unknown-warning-option", "-Wthread-safety",
           "-Werror=thread-safety"] + out + [e["file"]]
    sys.stdout.write("cd %s && %s\0" % (shlex.quote(e["directory"]), " ".join(map(shlex.quote, cmd))))
PY
