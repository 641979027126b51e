#!/usr/bin/env bash
# Checks the Kubernetes manifests in deploy/k8s without a cluster: renders
# the kustomization (kubectl kustomize, offline), then validates every
# document, and the S3 Secret example, with scripts/k8s-validate.cjs: the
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

files=()
rendered=""
trap '[ -z "$rendered" ] || rm -f "$rendered"' EXIT
if command -v kubectl >/dev/null 2>&1; then
  rendered=$(mktemp)
  kubectl kustomize deploy/k8s >"$rendered"
  files+=("$rendered")
else
  echo "kubectl not found: validating the files as they are, without kustomize" >&2
  for f in deploy/k8s/*.yaml; do
    case "$(basename "$f")" in kustomization.yaml | s3-secret.example.yaml) ;; *) files+=("$f") ;; esac
  done
fi
files+=(deploy/k8s/s3-secret.example.yaml)
NODE_PATH="$tools/node_modules" node scripts/k8s-validate.cjs "${files[@]}"
