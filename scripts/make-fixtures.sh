#!/usr/bin/env bash
# Remakes the test fixtures in tests/data with outside tools: APKs built by
# Debian's aapt and signed by its apksigner (throw-away keys in
# tests/data/apk/keys, kept from run to run so the signers stay the same),
# Ed25519 minisign files made by Debian's minisign, and SLH-DSA vectors and
# minisign2 files made by @noble/post-quantum. tests/data/README.md says what
# each file is. Installs what it needs first (scripts/bootstrap.sh --fixtures).
#
# Usage: scripts/make-fixtures.sh [apk|minisign|slh-dsa]...   (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data="$root/tests/data"
"$root/scripts/bootstrap.sh" --fixtures
"$root/scripts/test-peers.sh"

parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(apk minisign slh-dsa)

make_minisign() {
  local dir="$data/minisign" work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$dir"
  local password
  password="fixture-ed-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
  # minisign reads the password twice from standard input when it is no
  # terminal; -W makes a key without one.
  printf '%s\n%s\n' "$password" "$password" |
    minisign -G -f -p "$dir/ed-encrypted.pub" -s "$dir/ed-encrypted.key" >/dev/null 2>&1
  minisign -G -f -W -p "$dir/ed-nopassword.pub" -s "$dir/ed-nopassword.key" >/dev/null
  printf 'A message signed with Debian'"'"'s minisign for the dovrane tests.\n' >"$dir/ed-message.txt"
  local m="$dir/ed-message.txt"
  minisign -S -s "$dir/ed-nopassword.key" -m "$m" -x "$m.prehashed.minisig" -t "prehashed" </dev/null
  minisign -S -l -s "$dir/ed-nopassword.key" -m "$m" -x "$m.legacy.minisig" -t "legacy" </dev/null
  printf '%s\n' "$password" |
    minisign -S -s "$dir/ed-encrypted.key" -m "$m" -x "$m.by-encrypted.minisig" -t "by the encrypted key" >/dev/null 2>&1
  sed 's/$/\r/' "$m.prehashed.minisig" >"$m.crlf.minisig"
  # minisign itself must accept every signature it made.
  for sig in prehashed legacy crlf; do
    minisign -Vq -p "$dir/ed-nopassword.pub" -m "$m" -x "$m.$sig.minisig"
  done
  minisign -Vq -p "$dir/ed-encrypted.pub" -m "$m" -x "$m.by-encrypted.minisig"
  cat >"$dir/ed-files.json" <<EOF
{
 "password": "$password",
 "note": "made with Debian's minisign $(minisign -v | awk '{print $2}') by scripts/make-fixtures.sh: ed-encrypted.* has a password; ed-nopassword.* was made with -W; .prehashed and .crlf are ED signatures (.crlf with CR LF line ends), .legacy is an Ed signature (-l), .by-encrypted is signed by the encrypted key; each key's id is in its .pub comment"
}
EOF
}

for part in "${parts[@]}"; do
  case "$part" in
    apk) python3 "$root/scripts/fixtures/apks.py" "$data/apk" ;;
    minisign) make_minisign ;;
    # Writes slh-dsa/ and the SLH-DSA files of minisign/.
    slh-dsa) node "$root/scripts/fixtures/slhdsa.js" "$data" ;;
    *) echo "make-fixtures: unknown part $part (apk, minisign, slh-dsa)" >&2; exit 2 ;;
  esac
done
echo "fixtures written to tests/data: ${parts[*]}" >&2
