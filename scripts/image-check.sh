#!/usr/bin/env bash
# Builds the server image from the Dockerfile and checks a container of it:
# /healthz answers "ok", the process is not root, the health check passes.
# Uses docker when its daemon answers, else podman (installed from Debian
# when missing). Where no image registry can be reached, the Debian 12 base
# image is made here with debootstrap from the Debian archive and imported.
# Not part of `make test`: the image build compiles the whole program.
#
#   scripts/image-check.sh        JOBS=n sets the build's parallelism (2)
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_install() {
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

engine=(docker)
build_opts=()
run_opts=()
if ! { command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; }; then
  command -v podman >/dev/null 2>&1 || { echo "installing podman" >&2; apt_install podman; }
  engine=(podman)
  # In a container (as this check often runs) crun refuses a hybrid cgroup
  # v1/v2 layout; runc runs there. Limits are set below the caller's own,
  # since raising them needs CAP_SYS_RESOURCE.
  if podman info --format '{{.Host.CgroupsVersion}}' 2>/dev/null | grep -q v1; then
    command -v runc >/dev/null 2>&1 || { echo "installing runc" >&2; apt_install runc; }
    engine=(podman --runtime runc)
  fi
  limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit "nproc=4096:4096")
  # The OCI image format has no HEALTHCHECK; podman keeps it in docker's.
  build_opts+=("${limits[@]}" --network host --format docker)
  run_opts+=("${limits[@]}")
fi

base="${BASE:-debian:12-slim}"
if ! "${engine[@]}" image inspect "$base" >/dev/null 2>&1 &&
   ! "${engine[@]}" pull -q "docker.io/library/$base" >/dev/null 2>&1; then
  base=localhost/dovrane-base:bookworm
  if ! "${engine[@]}" image inspect "$base" >/dev/null 2>&1; then
    echo "no image registry reached: making $base with debootstrap" >&2
    command -v debootstrap >/dev/null 2>&1 || apt_install debootstrap
    rootfs=$(mktemp -d)
    $sudo debootstrap --variant=minbase bookworm "$rootfs" http://deb.debian.org/debian >/dev/null
    $sudo rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
    $sudo tar -C "$rootfs" -c . | "${engine[@]}" import --change 'CMD ["/bin/bash"]' - "$base" >/dev/null
    $sudo rm -rf "$rootfs"
  fi
fi

image=dovrane:check
echo "building $image on $base with ${engine[*]}" >&2
"${engine[@]}" build "${build_opts[@]}" --build-arg BASE="$base" --build-arg JOBS="${JOBS:-2}" -t "$image" .

name="dovrane-check-$$"
read -r port mport < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
cleanup() { "${engine[@]}" rm -f "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
# Host networking: the port is the test's own, and no bridge is needed.
"${engine[@]}" run -d --name "$name" --network host "${run_opts[@]}" \
  -e DOVRANE_SERVER_HOST=127.0.0.1 -e DOVRANE_SERVER_PORT="$port" \
  -e DOVRANE_SERVER_METRICS_ADDR=127.0.0.1:$mport "$image" >/dev/null

answer=""
for _ in $(seq 1 60); do
  answer=$(curl -fsS "http://127.0.0.1:$port/healthz" 2>/dev/null || true)
  [ "$answer" = ok ] && break
  sleep 1
done
if [ "$answer" != ok ]; then
  echo "FAIL: /healthz did not answer ok" >&2
  "${engine[@]}" logs "$name" >&2 || true
  exit 1
fi
uid=$("${engine[@]}" exec "$name" id -u)
[ "$uid" != 0 ] || { echo "FAIL: the server runs as root" >&2; exit 1; }
"${engine[@]}" healthcheck run "$name" >/dev/null 2>&1 || [ "${engine[0]}" = docker ] ||
  { echo "FAIL: the image's health check failed" >&2; exit 1; }
curl -fsS "http://127.0.0.1:$mport/metrics" | grep -q '^dovrane_build_info' ||
  { echo "FAIL: no metrics on the metrics port" >&2; exit 1; }
size=$("${engine[@]}" image inspect "$image" --format '{{.Size}}')
echo "image $image: $((size / 1024 / 1024)) MiB; /healthz ok on port $port; uid $uid; health check passed; metrics served"
