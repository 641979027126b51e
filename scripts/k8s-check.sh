#!/usr/bin/env bash
# Checks the Kubernetes manifests without a cluster: renders each
# kustomization (deploy/k8s, one pod on SQLite; deploy/k8s-replicated, three
# on PostgreSQL and S3) with kubectl kustomize, offline, then validates
# every document, and the example Secrets, with scripts/k8s-validate.cjs: the
# JSON schemas of the Kubernetes API (from the npm package kubernetes-models,
# installed once into a cache folder outside the work tree) and the rules
# the deployment must keep. `kubectl apply --dry-run=client --validate` is
# no help here: it fetches the schemas from a cluster's API server.
set -euo pipefail
cd "$(dirname "$0")/.."

tools="${DOVRANE_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dovrane}/k8s-check"
if [ ! -f "$tools/node_modules/kubernetes-models/package.json" ] || [ ! -f "$tools/node_modules/yaml/package.json" ]; then
  mkdir -p "$tools"
  echo "installing kubernetes-models and yaml into $tools" >&2
  (cd "$tools" && npm install --silent --no-audit --no-fund --no-save \
    kubernetes-models@4.5.1 yaml@2.9.1 >/dev/null)
fi

rendered=()
trap 'rm -f "${rendered[@]}"' EXIT
# validate <kustomization> <example Secrets...>
validate() {
  local dir=$1
  shift
  local files=()
  if command -v kubectl >/dev/null 2>&1; then
    local out
    out=$(mktemp)
    rendered+=("$out")
    kubectl kustomize "$dir" >"$out"
    files+=("$out")
  else
    # An overlay's patches are then left unchecked.
    echo "kubectl not found: validating $dir as it is, without kustomize" >&2
    for f in "$dir"/*.yaml; do
      case "$(basename "$f")" in kustomization.yaml | *.example.yaml | *-patch.yaml) ;; *) files+=("$f") ;; esac
    done
  fi
  echo "$dir:"
  NODE_PATH="$tools/node_modules" node scripts/k8s-validate.cjs "${files[@]}" "$@"
}
validate deploy/k8s deploy/k8s/s3-secret.example.yaml
validate deploy/k8s-replicated deploy/k8s/s3-secret.example.yaml deploy/k8s-replicated/database-secret.example.yaml
