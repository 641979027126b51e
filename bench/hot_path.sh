#!/usr/bin/env bash
# The hot path against nginx, in one run on one machine: the reads that grow
# with the number of users, not of releases, each measured with wrk against
# `dovrane serve` and against nginx serving the very same bytes as a static
# file (best of ROUNDS runs, alternating which goes first), anonymously:
#   - the update check (/api/v1/check, offering the newest version);
#   - the HTML listing of an app with VERSIONS versions (/demo/);
#   - /healthz (nginx: `return 200 "ok"`);
#   - that app's index.json and its stable channel manifest;
# then the server's resident memory after MEMORY_SECONDS of wrk on the
# listing (VmRSS and VmHWM of a freshly started server; nginx's PSS beside
# it), and ROUNDS SIZE_MIB publish uploads against `openssl dgst -sha256` +
# `cp` + `sync` of the same file (the fastest of each side). Ends with one table: dovrane, its peer, the ratio,
# p99 of each and the goal.
# The catalogue is made with the real binary (publications through the HTTP
# upload, the newest promoted with `ci promote`), and the server measured is
# started as an operator starts it: `dovrane serve --config config.yaml`, the
# Release build, the log at its default level (a line a request, as nginx
# writes its access log).
# Prints figures; never fails on a timing. Fails when something is broken:
# an answer other than 200 (from wrk's count, then from the server's own
# log), nginx sending other bytes, a refused publication, nginx not starting.
# Tunables: DOVRANE_BIN (another binary; by default the Release build of
# this tree), VERSIONS (120), WRK_THREADS (4), WRK_CONNS (64),
# WRK_SECONDS (10), ROUNDS (2), MEMORY_SECONDS (60), SIZE_MIB (512).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/nginx_common.sh"
source "$here/publish_common.sh"

versions=${VERSIONS:-120}
secs=${WRK_SECONDS:-10}
rounds=${ROUNDS:-2}
memory_secs=${MEMORY_SECONDS:-60}
size_mib=${SIZE_MIB:-512}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== $bin on $(nproc) cores; load average $(load) =="
echo "== catalogue: app demo, $versions versions of 3 files, the newest on stable; app big for the upload =="
setup_catalogue demo big
publish_versions "$versions"
promote "1.$versions.0"
serve_from_config

# The routes measured: name, dovrane's path, where nginx keeps the same bytes.
routes=(
  "check|/api/v1/check?app=demo&channel=stable&current=1.0.0&platform=linux-amd64|/check.json"
  "listing|/demo/|/demo/index.html"
  "healthz|/healthz|"
  "index.json|/demo/index.json|/demo/index.json"
  "manifest|/demo/channels/stable.json|/demo/channels/stable.json"
)
www="$work/nginx/www"
mkdir -p "$www"
for r in "${routes[@]}"; do
  IFS='|' read -r name path file <<<"$r"
  out="$work/answer-$name"
  code=$(curl -sS -o "$out" -w '%{http_code}' "$base$path")
  [ "$code" = 200 ] || { echo "$path answered $code, not 200: $(head -c 300 "$out")" >&2; exit 1; }
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$www$file")"
    cp "$out" "$www$file"
  fi
done

port_n=$(free_port)
nginx_start "$work/nginx" "$port_n" "keepalive_requests 1000000;
    root $www;
    types { text/html html; application/json json; }
    location = /healthz { default_type text/plain; return 200 \"ok\"; }
    location = /api/v1/check { try_files /check.json =404; }
    location / { index index.html; }"
peer="http://127.0.0.1:$port_n"
wait_http "$peer/healthz"
kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start: $(cat "$work/nginx/nginx-error.log")" >&2; exit 1; }
for r in "${routes[@]}"; do
  IFS='|' read -r name path file <<<"$r"
  code=$(curl -sS -o "$work/peer-$name" -w '%{http_code}' "$peer$path")
  [ "$code" = 200 ] || { echo "nginx answered $path with $code" >&2; exit 1; }
  cmp -s "$work/answer-$name" "$work/peer-$name" || { echo "nginx sends other bytes for $path" >&2; exit 1; }
done

# served_errors: the server's log lines of reads not answered 200, which fail
# the run; wrk counts 3xx as success, the log does not.
served_errors() {
  local bad
  bad=$(grep 'msg=http method=GET ' "$work/serve.log" | grep -v ' status=200 ' || true)
  if [ -n "$bad" ]; then
    echo "dovrane answered $(wc -l <<<"$bad") requests with another status than 200, such as:" >&2
    head -n 3 <<<"$bad" >&2
    exit 1
  fi
}

# run <name> <who> <url>: one wrk run, added to the results as "<name> <who>
# <requests per second> <p50 ms> <p99 ms> <timeouts>".
run() {
  local r
  r=$(wrk_run "$secs" "$3")
  echo "$1 $2 $r" >>"$work/results"
  printf '  %-10s %-7s %s\n' "$1" "$2" "$r"
}

echo "== rates: wrk -t${WRK_THREADS:-4} -c${WRK_CONNS:-64} -d${secs}s, $rounds rounds, alternating (req/s p50 p99 timeouts) =="
: >"$work/results"
for r in "${routes[@]}"; do
  IFS='|' read -r name path file <<<"$r"
  WRK_THREADS=2 WRK_CONNS=16 wrk_run 2 "$base$path" >/dev/null
  WRK_THREADS=2 WRK_CONNS=16 wrk_run 2 "$peer$path" >/dev/null
  for k in $(seq 1 "$rounds"); do
    if [ $((k % 2)) -eq 1 ]; then
      run "$name" nginx "$peer$path"
      run "$name" dovrane "$base$path"
    else
      run "$name" dovrane "$base$path"
      run "$name" nginx "$peer$path"
    fi
  done
done
sleep 1
served_errors
nginx_kib=$(tree_pss_kib "$nginx_pid")

echo "== memory: a fresh server, wrk -d${memory_secs}s on the listing =="
stop_server
start_server
start_kib=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status")
r=$(wrk_run "$memory_secs" "$base/demo/")
read -r rss_kib hwm_kib < <(awk '$1 == "VmRSS:" { r = $2 } $1 == "VmHWM:" { h = $2 } END { print r, h }' "/proc/$server_pid/status")
sleep 10
later_kib=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status")
echo "memory $r $start_kib $rss_kib $hwm_kib $later_kib $nginx_kib" >>"$work/results"
echo "  listing during it: $r"
served_errors

echo "== publish upload: $size_mib MiB against openssl dgst -sha256 + cp + sync =="
# Best of ROUNDS on each side, as for the rates: one run of each is at the
# mercy of whatever else the disk is doing.
for k in $(seq 1 "$rounds"); do
  read -r peer_s ours_s before_kib peak_kib leftover < <(upload_vs_copy "$size_mib" "1.0.$k" big)
  echo "  round $k: openssl dgst + cp + sync ${peer_s} s, publish ${ours_s} s"
  echo "upload $ours_s $peer_s $before_kib $peak_kib $leftover" >>"$work/results"
done
served_errors

sizes=()
for r in "${routes[@]}"; do
  IFS='|' read -r name path file <<<"$r"
  sizes+=("$name=$(wc -c <"$work/answer-$name")")
done
python3 - "$work/results" "$versions" "$memory_secs" "$size_mib" "$(nproc)" "$(load)" "${sizes[@]}" <<'PY'
import sys
results, versions, memory_secs, size_mib, cores = sys.argv[1], *map(int, sys.argv[2:6])
loadavg = sys.argv[6]
size = dict(a.split("=") for a in sys.argv[7:])
runs, memory, upload = {}, None, None
for line in open(results):
    f = line.split()
    if f[0] == "memory":
        memory = f[1:]
    elif f[0] == "upload":
        # The fastest of each side, the largest peak and leftover.
        if upload is None:
            upload = f[1:]
        else:
            upload = [str(min(float(upload[0]), float(f[1]))), str(min(float(upload[1]), float(f[2]))),
                      upload[2], str(max(int(upload[3]), int(f[4]))), str(max(int(upload[4]), int(f[5])))]
    else:
        runs.setdefault((f[0], f[1]), []).append(tuple(map(float, f[2:])))

# name: (what, goal as a ratio of nginx's rate or None)
work = {
    "check": (f"update check (/api/v1/check, {size['check']}-byte answer)", 0.5),
    "listing": (f"HTML listing of an app with {versions} versions ({size['listing']} bytes)", 0.5),
    "healthz": ("/healthz (nginx: return 200 \"ok\")", 0.9),
    "index.json": (f"index.json of that app ({size['index.json']} bytes)", None),
    "manifest": (f"channel manifest stable.json ({size['manifest']} bytes)", None),
}
rows = []
for name, (what, goal) in work.items():
    d = max(runs[(name, "dovrane")])
    n = max(runs[(name, "nginx")])
    ratio = d[0] / n[0]
    timeouts = sum(r[3] for r in runs[(name, "dovrane")])
    note = f"; {timeouts:.0f} timeouts" if timeouts else ""
    rows.append((what, f"{d[0]:.0f} req/s", f"{n[0]:.0f} req/s", f"{ratio:.2f}x",
                 f"{d[2]:.2f} / {n[2]:.2f} ms{note}",
                 f">= {goal}x nginx" if goal else "-",
                 ("yes" if ratio >= goal else "no") if goal else "-"))

_, _, _, _, start, rss, hwm, later, nginx_pss = memory
rss, hwm, later, start, nginx_pss = (int(v) / 1024 for v in (rss, hwm, later, start, nginx_pss))
rows.append((f"server memory after {memory_secs} s of listing pages (dovrane: VmRSS of a fresh server; "
             f"VmHWM {hwm:.1f}, {later:.1f} 10 s later, {start:.1f} at start; nginx: PSS of its "
             f"processes after its runs)",
             f"{rss:.1f} MiB", f"{nginx_pss:.1f} MiB PSS", f"{rss / nginx_pss:.2f}x", "-",
             "< 64 MiB", "yes" if rss < 64 else "no"))
ours, peer, before, peak, left = float(upload[0]), float(upload[1]), *map(int, upload[2:])
rows.append((f"{size_mib} MiB publish upload (peer: openssl dgst -sha256 + cp + sync; "
             f"server peak {peak / 1024:.1f} MiB)",
             f"{ours:.2f} s", f"{peer:.2f} s", f"{ours / peer:.2f}x", "-", "<= 1.3x",
             "yes" if ours / peer <= 1.3 else "no"))

head = ("Work", "dovrane", "nginx / peer", "ratio", "p99 dovrane / nginx", "goal", "met")
print(f"\n== hot path, {cores} cores (load average now {loadavg}): dovrane against nginx in one run ==")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for row in rows:
    print("| " + " | ".join(row) + " |")
if left:
    print(f"spool entries left after the upload: {left}")
PY
