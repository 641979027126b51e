#!/usr/bin/env bash
# One publish token holds STALLED uploads (40 by default), each sent up to its
# last bytes and then held open; meanwhile another token publishes, timed
# (target: within 5 s). Then a byte-a-second trickle, timed until the server
# ends it. Run it twice to compare:
#   bench/upload_fairness.sh                  the defaults (4 per token, 500 B/s over 20s)
#   BEFORE=1 bench/upload_fairness.sh         no per-token bound, no minimum rate
# Prints figures; never fails on a timing.
set -euo pipefail
source "$(dirname "$0")/publish_common.sh"
stalled=${STALLED:-40}
if [ -n "${BEFORE:-}" ]; then
  export DOVRANE_SERVER_MAX_UPLOADS_PER_TOKEN=100000 DOVRANE_SERVER_UPLOAD_MIN_RATE=0
fi
metrics_port=$(free_port)
export DOVRANE_SERVER_METRICS_ADDR="127.0.0.1:$metrics_port"

setup_catalogue
other=$("$bin" token create other --role publish --app demo)
head -c 200000 /dev/urandom >"$work/a.bin"
prepare_publication 1.0.0 "$work/a.bin"
metric() { curl -fsS "http://127.0.0.1:$metrics_port/metrics" | awk -v s="$1" '$1 == s {print $2}'; }

# The held uploads: each declares 1 MB and sends 100 kB, then waits.
python3 - "$port" "$token" "$stalled" "$work/held.log" <<'PY' &
import socket, sys, time
port, token, n, log = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
head = ("POST /api/v1/apps/demo/versions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n" % token)
part = b"--b\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n9.9.9\r\n--b\r\n" \
       b"Content-Disposition: form-data; name=\"meta\"\r\n\r\n[{\"name\":\"x\",\"platform\":\"any\",\"format\":\"bin\"}]\r\n" \
       b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n"
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head.encode() + part + b"z" * 100000)
    conns.append(s)
start = time.time()
answers = {}
for s in conns:
    s.settimeout(max(0.1, 120 - (time.time() - start)))
    try:
        status = s.recv(64).split(b" ")[1].decode()
    except Exception:
        status = "none"
    answers[status] = answers.get(status, 0) + 1
with open(log, "w") as f:
    f.write(" ".join("%s:%d" % kv for kv in sorted(answers.items())) + " after %.1f s\n" % (time.time() - start))
PY
held_pid=$!
for _ in $(seq 1 400); do
  held=$(metric dovrane_uploads_in_progress)
  refused=$(metric 'dovrane_upload_refusals_total{reason="uploads_per_token"}')
  [ $((${held:-0} + ${refused:-0})) -ge "$stalled" ] && break
  [ -n "${BEFORE:-}" ] && [ "${held:-0}" -ge 32 ] && break
  sleep 0.05
done
echo "held uploads: ${held:-0} in progress, ${refused:-0} refused (of $stalled)"

now() { date +%s.%N; }
t0=$(now)
answer=$(token=$other; publish 1.0.0)
t1=$(now)
echo "another token's publication: ${answer%% *} after $(echo "$t1 - $t0" | bc) s (target: under 5 s)"

# One byte a second after a small start, by the other token.
t2=$(now)
python3 - "$port" "$other" <<'PY'
import socket, sys
port, token = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("POST /api/v1/apps/demo/versions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n--b\r\n" % token).encode())
s.settimeout(1)
for _ in range(90):
    try:
        got = s.recv(200)
        print("trickle answered:", got.split(b"\r\n")[0].decode() if got else "closed")
        break
    except socket.timeout:
        s.sendall(b"z")
else:
    print("trickle still open after 90 s")
PY
t3=$(now)
echo "byte-a-second upload ended after $(echo "$t3 - $t2" | bc) s"
wait "$held_pid" || true
echo "held uploads' answers: $(cat "$work/held.log")"
