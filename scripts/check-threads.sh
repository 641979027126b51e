#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every source file of the program,
# with the flags of the given build's compile_commands.json: a syntax-only
# pass (no code is generated), so it is quick, and it covers the server too,
# which the clang fuzz build leaves out. Any finding fails the run.
set -euo pipefail
build=${1:?usage: check-threads.sh <build dir with compile_commands.json>}
root=$(cd "$(dirname "$0")/.." && pwd)
python3 - "$build/compile_commands.json" "$root" <<'PY' | xargs -0 -P "$(nproc)" -n 1 bash -c
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
root = sys.argv[2] + "/src/"
drop = ("-fsanitize", "-fno-sanitize", "-o", "-MD", "-MT", "-MF", "-c")
for e in entries:
    if not e["file"].startswith(root):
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
