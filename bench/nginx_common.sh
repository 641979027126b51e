# Shared by the benchmarks that measure `dovrane serve` against nginx in one
# run (sourced, not run): wrk and nginx installed, a free loopback port,
# waiting for a server to answer, and nginx started with the settings every
# comparison shares (a worker per core, an access log to a file as dovrane
# writes one, sendfile).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh" --bench
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# bench_setup <name> <targets...>: builds the Release binary and the given
# bench tools, then makes $work (on disk, not tmpfs: both servers read the same
# files from the same disk); on exit every process in $pids is stopped and
# $work removed.
bench_setup() {
  local name=$1
  shift
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF \
    -DDOVRANE_BENCH=ON >/dev/null
  cmake --build "$root/build/bench" -j4 --target dovrane "$@" >/dev/null
  bin="$root/build/bench/dovrane"
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/dovrane-$name.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_http <url>: returns once the url answers at all; exits after 30 s.
wait_http() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# nginx_start <dir> <port> <lines of the server block>: nginx in the
# foreground on 127.0.0.1:<port>, its pid in nginx_pid; its configuration,
# pid file and logs (nginx-access.log, nginx-error.log) go in <dir>. Workers
# run as this user, so that they may read what dovrane stored (the object
# folder is 0750). The caller kills nginx_pid when done.
nginx_start() {
  local dir=$1 port=$2 server=$3
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<NGINX
user $(id -un) $(id -gn);
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log $dir/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$port;
    $server
  }
}
NGINX
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>/dev/null &
  nginx_pid=$!
}

# wrk_run <seconds> <url>: one wrk run of WRK_THREADS threads and WRK_CONNS
# keep-alive connections (4 and 64 by default), printed as "<requests per
# second> <p50 ms> <p99 ms> <timeouts>". An answer other than 2xx or 3xx, or a
# connection that failed to connect, read or write, fails the run (status 1,
# with wrk's line on stderr): a fast error is not a result. Timeouts are a
# matter of speed and are only counted.
wrk_run() {
  wrk -t"${WRK_THREADS:-4}" -c"${WRK_CONNS:-64}" -d"$1s" --latency "$2" | awk '
    function ms(v,  u) { u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      return u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $0 }
    /Socket errors/ { timeouts = $10 + 0; if ($4 + $6 + $8 > 0) bad = $0 }
    /Requests\/sec/ { rps = $2 }
    END { if (bad != "" || rps == "") { print "wrk: " (bad != "" ? bad : "no result") > "/dev/stderr"; exit 1 }
          printf "%s %.2f %.2f %d\n", rps, p50, p99, timeouts }'
}

# tree_pss_kib <pid>: the proportional set size of a process and its
# children (nginx's master and its workers), in KiB: pages they share are
# counted once.
tree_pss_kib() {
  local p sum=0 kib
  for p in "$1" $(pgrep -P "$1"); do
    kib=$(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${kib:-0}))
  done
  echo "$sum"
}
