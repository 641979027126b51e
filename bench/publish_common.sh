# Shared by the publish benchmarks (sourced, not run): a release build of
# dovrane, a catalogue with a root key, an app key named in keys.json, the app
# "demo" and a publish token, a server on a loopback port (restarted from a
# config file as an operator runs it, when asked), a publication of local
# files through the HTTP upload with curl, signed as CI signs, a catalogue of
# many small versions with the newest promoted, and a large upload timed
# against `openssl dgst` + `cp` + `sync`.
# DOVRANE_BIN: another binary to run (a sanitizer build, say); by default the
# Release build of `make bench`.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${DOVRANE_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF -DDOVRANE_BENCH=ON >/dev/null
  # The compiler's output only when the build fails.
  built=$(cmake --build "$root/build/bench" -j3 --target dovrane 2>&1) || { echo "$built" >&2; exit 1; }
fi
bin=${DOVRANE_BIN:-"$root/build/bench/dovrane"}

# On disk, not tmpfs: the spool directory and the store share this file system.
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/dovrane-publish.XXXXXX")
# On exit the server is stopped, and nginx when the script started one
# (bench/nginx_common.sh's nginx_start).
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/keys"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
base="http://127.0.0.1:$port"

export DOVRANE_DATABASE_PATH="$work/dovrane.db"
export DOVRANE_STORAGE_LOCAL_PATH="$work/objects"
export DOVRANE_SERVER_HOST=127.0.0.1 DOVRANE_SERVER_PORT="$port" DOVRANE_SERVER_PUBLIC_URL="$base"
export DOVRANE_CI_ISSUERS=" " DOVRANE_LOG_LEVEL=error DOVRANE_ACTOR=bench
export DOVRANE_STORAGE_MAX_FILE_BYTES=$((1024 * 1024 * 1024)) DOVRANE_STORAGE_MAX_PUBLISH_BYTES=$((1100 * 1024 * 1024))

# setup_catalogue [app...]: the apps (default: demo), each named for the app
# key in keys.json and covered by the publish token. Leaves the server running.
setup_catalogue() {
  local apps=("$@")
  [ ${#apps[@]} -gt 0 ] || apps=(demo)
  local list
  list=$(IFS=,; echo "${apps[*]}")
  (cd "$work/keys" &&
    "$bin" key generate --no-password root >/dev/null &&
    "$bin" key generate --no-password --ed25519 app >/dev/null &&
    "$bin" key keyring keys.json --key "release:app.pub:$list" >/dev/null &&
    "$bin" key sign root.key keys.json >/dev/null)
  export DOVRANE_SIGNING_ROOT_KEYS
  DOVRANE_SIGNING_ROOT_KEYS=$(tail -n 1 "$work/keys/root.pub")
  # The server creates the database; admin commands only open it.
  start_server
  "$bin" keys-put "$work/keys/keys.json" >/dev/null
  local app args=()
  for app in "${apps[@]}"; do
    "$bin" app save "$app" >/dev/null
    args+=(--app "$app")
  done
  token=$("$bin" token create bench --role publish "${args[@]}")
}

# The server as start_server runs it, and the folder it runs in;
# serve_from_config replaces both.
serve_cmd=(env TMPDIR="$work/tmp" "$bin" serve)
serve_dir=$PWD

start_server() {
  (cd "$serve_dir" && exec "${serve_cmd[@]}") 2>>"$work/serve.log" &
  server_pid=$!
  for _ in $(seq 1 200); do
    curl -fsS "$base/healthz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  cat "$work/serve.log" >&2
  return 1
}

stop_server() {
  [ -n "$server_pid" ] && kill "${1:--TERM}" "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# prepare_publication <version> <file>...: SHA256SUMS and its signature in
# $work/pub-<version>/, as the CI client builds them.
prepare_publication() {
  local version=$1
  shift
  local dir="$work/pub-$version"
  mkdir -p "$dir"
  local meta="[" sep="" platforms=(linux-amd64 linux-arm64 linux-riscv64) k=0
  : >"$dir/sums.unsorted"
  for f in "$@"; do
    printf '%s  %s\n' "$(sha256sum "$f" | cut -d' ' -f1)" "$(basename "$f")" >>"$dir/sums.unsorted"
    # No two files of a version may share a platform and format.
    meta+="$sep{\"name\":\"$(basename "$f")\",\"platform\":\"${platforms[$k]}\",\"format\":\"bin\"}"
    sep=","
    k=$((k + 1))
  done
  LC_ALL=C sort -k2 "$dir/sums.unsorted" >"$dir/SHA256SUMS"
  printf '%s]' "$meta" >"$dir/meta.json"
  "$bin" key sign "$work/keys/app.key" "$dir/SHA256SUMS" >/dev/null
  printf '%s\n' "$@" >"$dir/files"
}

# publish <version> [app]: the prepared publication through the HTTP upload
# to the app (default: demo); prints the HTTP status, then the body, on one
# line.
publish() {
  local dir="$work/pub-$1"
  local args=()
  while read -r f; do args+=(-F "file=@$f"); done <"$dir/files"
  curl -sS -o "$dir/answer" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -F "version=$1" -F "meta=<$dir/meta.json" -F "sums=<$dir/SHA256SUMS" \
    -F "sums_signature=<$dir/SHA256SUMS.minisig" "${args[@]}" "$base/api/v1/apps/${2:-demo}/versions" || true
  printf ' %s\n' "$(cat "$dir/answer" 2>/dev/null)"
}

# serve_from_config: restarts the server as an operator runs it: `dovrane
# serve --config config.yaml` in $work/serve, the settings above written to
# that file, no DOVRANE_ variable in its environment and the log at its
# default level (a line a request, to $work/serve.log, as nginx writes its
# access log). The admin commands of this script keep the variables.
serve_from_config() {
  stop_server
  mkdir -p "$work/serve"
  cat >"$work/serve/config.yaml" <<YAML
server:
  host: 127.0.0.1
  port: $port
  public_url: $base
database:
  path: $DOVRANE_DATABASE_PATH
storage:
  local_path: $DOVRANE_STORAGE_LOCAL_PATH
  max_file_bytes: $DOVRANE_STORAGE_MAX_FILE_BYTES
  max_publish_bytes: $DOVRANE_STORAGE_MAX_PUBLISH_BYTES
signing:
  root_keys: ["$DOVRANE_SIGNING_ROOT_KEYS"]
YAML
  local unset=() v
  for v in $(compgen -e); do [[ $v == DOVRANE_* ]] && unset+=(-u "$v"); done
  serve_cmd=(env "${unset[@]}" TMPDIR="$work/tmp" "$bin" serve --config config.yaml)
  serve_dir="$work/serve"
  start_server
}

# publish_versions <count> [app]: versions 1.1.0 to 1.<count>.0 of the app
# (default: demo), three small files each, through the HTTP upload; exits
# when one is refused.
publish_versions() {
  local i n v answer
  for i in $(seq 1 "$1"); do
    v="1.$i.0"
    for n in 1 2 3; do printf 'version %s file %s\n' "$v" "$n" >"$work/f$n-$i.bin"; done
    prepare_publication "$v" "$work/f1-$i.bin" "$work/f2-$i.bin" "$work/f3-$i.bin"
    answer=$(publish "$v" "${2:-demo}")
    [ "${answer%% *}" = 201 ] || { echo "publication of $v failed: $answer" >&2; exit 1; }
  done
}

# promote <version> [app]: the version onto stable with `ci promote`, as CI
# promotes.
promote() {
  DOVRANE_URL="$base" DOVRANE_TOKEN="$token" DOVRANE_SIGNING_KEY="$(cat "$work/keys/app.key")" \
    "$bin" ci promote --app "${2:-demo}" --version "$1" >/dev/null
}

# upload_vs_copy <MiB> <version> [app]: a file of that many random bytes
# published as the version of the app (default: demo) through the HTTP
# upload, after `openssl dgst -sha256` + `cp` + `sync` of the same file on the
# same file system, the work an upload cannot avoid. Prints "<peer seconds>
# <upload seconds> <server RSS before, KiB> <its peak during the upload, KiB>
# <spool entries left>"; exits when the publication is refused.
upload_vs_copy() {
  local size_mib=$1 version=$2 app=${3:-demo}
  local file="$work/big-$version.bin"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
  prepare_publication "$version" "$file"
  sync
  local t0 t1 t2 t3 before peak answer
  t0=$(date +%s.%N)
  openssl dgst -sha256 "$file" >/dev/null
  cp "$file" "$work/copy.bin"
  sync -f "$work/copy.bin"
  t1=$(date +%s.%N)
  rm -f "$work/copy.bin"
  echo 5 >"/proc/$server_pid/clear_refs" # VmHWM := VmRSS
  before=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status")
  t2=$(date +%s.%N)
  answer=$(publish "$version" "$app")
  t3=$(date +%s.%N)
  peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$server_pid/status")
  rm -f "$file"
  [ "${answer%% *}" = 201 ] || { echo "publication of $version failed: $answer" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v s="$before" -v p="$peak" \
    -v l="$(find "$work/tmp" -mindepth 1 | wc -l)" 'BEGIN { printf "%.3f %.3f %d %d %d\n", b - a, d - c, s, p, l }'
}
