// Validates Kubernetes manifests offline: every document against the JSON
// schema of its kind (kubernetes-models, generated from the Kubernetes
// OpenAPI definitions: types, required members, quantity and int-or-string
// formats), then the rules this service's deployment must keep (probes on
// /healthz, a 30 s termination grace, resources, a non-root pod, one
// replica on a ReadWriteOnce volume). Node.js; run by scripts/k8s-check.sh.
//
//   node k8s-validate.cjs file.yaml...   (multi-document YAML)
"use strict";
const fs = require("fs");
const YAML = require("yaml");

const problems = [];
const fail = (where, msg) => problems.push(`${where}: ${msg}`);

function modelOf(doc) {
  const [group, version] = doc.apiVersion.includes("/") ? doc.apiVersion.split("/") : [null, doc.apiVersion];
  const path = group ? `kubernetes-models/${group}/${version}/${doc.kind}` : `kubernetes-models/${version}/${doc.kind}`;
  try {
    return require(path)[doc.kind];
  } catch (e) {
    return null;
  }
}

function schemaCheck(doc, where) {
  const Model = modelOf(doc);
  if (!Model) return fail(where, `no schema for ${doc.apiVersion} ${doc.kind}`);
  try {
    new Model(doc).validate();
  } catch (e) {
    fail(where, e.message);
  }
}

const docs = [];
for (const file of process.argv.slice(2)) {
  for (const d of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"))) {
    if (d.errors.length) {
      fail(file, d.errors.map((e) => e.message).join("; "));
      continue;
    }
    const doc = d.toJSON();
    if (!doc) continue;
    const where = `${file}: ${doc.kind}/${doc.metadata && doc.metadata.name}`;
    if (!doc.apiVersion || !doc.kind) {
      fail(where, "apiVersion and kind are required");
      continue;
    }
    docs.push({ doc, where });
    schemaCheck(doc, where);
  }
}

const byKind = (kind) => docs.filter((d) => d.doc.kind === kind);

for (const { doc, where } of byKind("Deployment")) {
  const spec = doc.spec || {};
  const pod = (spec.template && spec.template.spec) || {};
  // SQLite takes one writer, and the volume one node.
  if (spec.replicas !== 1) fail(where, "replicas must be 1");
  if (!spec.strategy || spec.strategy.type !== "Recreate") fail(where, "strategy must be Recreate");
  if (pod.terminationGracePeriodSeconds !== 30) fail(where, "terminationGracePeriodSeconds must be 30");
  const podSec = pod.securityContext || {};
  if (podSec.runAsNonRoot !== true) fail(where, "the pod must set runAsNonRoot");
  if (!(podSec.runAsUser > 0)) fail(where, "the pod must run as a non-zero runAsUser");
  for (const c of pod.containers || []) {
    const cw = `${where} container ${c.name}`;
    const ports = new Set((c.ports || []).map((p) => p.name));
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const get = c[probe] && c[probe].httpGet;
      if (!get || get.path !== "/healthz") fail(cw, `${probe} must be an HTTP GET of /healthz`);
      else if (typeof get.port === "string" && !ports.has(get.port)) fail(cw, `${probe} names no port of the container`);
    }
    const res = c.resources || {};
    for (const r of ["cpu", "memory"])
      if (!res.requests || res.requests[r] === undefined) fail(cw, `resources.requests.${r} is required`);
    if (!res.limits || res.limits.memory === undefined) fail(cw, "resources.limits.memory is required");
    const sec = c.securityContext || {};
    if (sec.allowPrivilegeEscalation !== false) fail(cw, "allowPrivilegeEscalation must be false");
    if (sec.runAsUser === 0) fail(cw, "must not run as root");
    const volumes = new Set((pod.volumes || []).map((v) => v.name));
    for (const m of c.volumeMounts || []) if (!volumes.has(m.name)) fail(cw, `mounts unknown volume ${m.name}`);
  }
  for (const v of pod.volumes || []) {
    if (!v.persistentVolumeClaim) continue;
    const claim = byKind("PersistentVolumeClaim").find((p) => p.doc.metadata.name === v.persistentVolumeClaim.claimName);
    if (!claim) fail(where, `volume ${v.name} names a claim that no manifest makes`);
  }
}

for (const { doc, where } of byKind("Service")) {
  const selector = (doc.spec && doc.spec.selector) || {};
  const target = byKind("Deployment").find(({ doc: d }) => {
    const labels = (d.spec.template.metadata && d.spec.template.metadata.labels) || {};
    return Object.entries(selector).every(([k, v]) => labels[k] === v);
  });
  if (!target) {
    fail(where, "selects no Deployment's pods");
    continue;
  }
  const names = new Set(target.doc.spec.template.spec.containers.flatMap((c) => (c.ports || []).map((p) => p.name)));
  for (const p of doc.spec.ports || [])
    if (typeof p.targetPort === "string" && !names.has(p.targetPort)) fail(where, `targetPort ${p.targetPort} is no container port`);
}

if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`${problems.length} problem(s) in ${docs.length} document(s)`);
  process.exit(1);
}
console.log(`${docs.length} document(s) valid`);
