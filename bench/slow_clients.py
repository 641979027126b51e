#!/usr/bin/env python3
"""Resident memory of `dovrane serve` under slow anonymous clients.

Starts the server (the binary given, default build/release/dovrane) on a
fresh data directory, then for each shape opens N connections (3,000 by
default) that each send a request header and then one byte a minute, holds
them for a while, and prints the server's VmRSS before, at the peak, and after
the clients are gone, with the slowest /healthz answer seen meanwhile.

Shapes:
  post      POST declaring a 64 KiB body, on the service port
  metrics   the same on the metrics port
  headers   a 60 KB header never finished, on the service port

  bench/slow_clients.py [--binary PATH] [--conns N] [--hold SECONDS] [shape...]
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def healthz_seconds(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return float("inf")
    return time.monotonic() - start


def header_for(shape):
    if shape == "headers":
        return b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 60000
    return (b"POST /api/v1/apps/demo/yank HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n")


def run_shape(shape, pid, port, metrics_port, conns, hold):
    target = metrics_port if shape == "metrics" else port
    before = rss_mib(pid)
    socks = []
    worst = 0.0
    peak = before
    head = header_for(shape)
    for i in range(conns):
        try:
            s = socket.create_connection(("127.0.0.1", target), timeout=5)
            s.setblocking(False)
            try:
                s.send(head)
            except BlockingIOError:
                pass
            socks.append(s)
        except OSError:
            pass
        if i % 500 == 499:
            worst = max(worst, healthz_seconds(port))
            peak = max(peak, rss_mib(pid))
    end = time.monotonic() + hold
    next_byte = time.monotonic() + 60
    while time.monotonic() < end:
        worst = max(worst, healthz_seconds(port))
        peak = max(peak, rss_mib(pid))
        if time.monotonic() >= next_byte:
            for s in socks:
                try:
                    s.send(b"x")
                except OSError:
                    pass
            next_byte += 60
        time.sleep(0.5)
    open_socks = 0
    for s in socks:
        try:
            # A peer that has closed reads as EOF (or a reset).
            s.recv(1 << 16, socket.MSG_PEEK)
        except BlockingIOError:
            open_socks += 1
        except OSError:
            pass
    for s in socks:
        s.close()
    time.sleep(3)
    after = rss_mib(pid)
    print(f"{shape:8} conns={conns} still open at the end={open_socks} "
          f"rss before={before:.1f} MiB peak={peak:.1f} MiB after close={after:.1f} MiB "
          f"slowest /healthz={worst * 1000:.0f} ms", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/release/dovrane")
    ap.add_argument("--conns", type=int, default=3000)
    ap.add_argument("--hold", type=float, default=20)
    ap.add_argument("shapes", nargs="*", default=["post", "metrics", "headers"])
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as d:
        port, metrics_port = free_port(), free_port()
        env = dict(os.environ,
                   DOVRANE_SERVER_HOST="127.0.0.1",
                   DOVRANE_SERVER_PORT=str(port),
                   DOVRANE_SERVER_METRICS_ADDR=f"127.0.0.1:{metrics_port}",
                   DOVRANE_DATABASE_PATH=os.path.join(d, "db.sqlite"),
                   DOVRANE_STORAGE_LOCAL_PATH=os.path.join(d, "objects"),
                   DOVRANE_LOG_LEVEL="error",
                   TMPDIR=d)
        srv = subprocess.Popen([os.path.abspath(args.binary), "serve"], cwd=d, env=env,
                               stdout=subprocess.DEVNULL, stderr=sys.stderr)
        try:
            for _ in range(100):
                if healthz_seconds(port) < 1:
                    break
                time.sleep(0.1)
            for shape in args.shapes:
                run_shape(shape, srv.pid, port, metrics_port, args.conns, args.hold)
        finally:
            srv.terminate()
            srv.wait()


if __name__ == "__main__":
    main()
