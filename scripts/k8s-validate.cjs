// Validates Kubernetes manifests offline: every document against the JSON
// schema of its kind (kubernetes-models, generated from the Kubernetes
// OpenAPI definitions: types, required members, quantity and int-or-string
// formats), then the rules this service's deployment must keep: resources,
// a non-root pod, liveness on /healthz, a termination grace of the server's
// 30 s drain (plus any preStop pause); and either one replica on a
// ReadWriteOnce volume (SQLite: Recreate, readiness on /healthz), or
// several on PostgreSQL and S3 (RollingUpdate that never goes below the
// replica count, readiness on /readyz, the database URL from a Secret, the
// bucket's Secret required, no volume claim, a PodDisruptionBudget that
// keeps all but one). Node.js; run by scripts/k8s-check.sh.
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

// The seconds a container's preStop hook pauses (`sleep N`), or 0.
function preStopPause(c) {
  const cmd = c.lifecycle && c.lifecycle.preStop && c.lifecycle.preStop.exec && c.lifecycle.preStop.exec.command;
  return cmd && cmd[0] === "sleep" ? Number(cmd[1]) : 0;
}

// The value of a container's variable: {value} or {valueFrom}, or undefined.
const envOf = (c, name) => (c.env || []).find((e) => e.name === name);

// Several replicas share the catalogue on PostgreSQL and the objects on S3.
function checkReplicated(doc, where, pod) {
  const spec = doc.spec;
  const rolling = spec.strategy && spec.strategy.type === "RollingUpdate" && spec.strategy.rollingUpdate;
  if (!rolling) fail(where, "several replicas need the RollingUpdate strategy");
  else if (rolling.maxUnavailable !== 0) fail(where, "rollingUpdate.maxUnavailable must be 0");
  for (const v of pod.volumes || [])
    if (v.persistentVolumeClaim) fail(where, `volume ${v.name}: replicas share no volume; the catalogue is in PostgreSQL`);
  for (const c of pod.containers || []) {
    const cw = `${where} container ${c.name}`;
    const url = envOf(c, "DOVRANE_DATABASE_URL");
    if (!url || !url.valueFrom || !url.valueFrom.secretKeyRef) fail(cw, "DOVRANE_DATABASE_URL must come from a Secret");
    else if (url.valueFrom.secretKeyRef.optional) fail(cw, "the database Secret must not be optional");
    else if (byKind("Secret").length) {
      // The example Secrets given beside the rendering are the ones it names.
      const ref = url.valueFrom.secretKeyRef;
      const secret = byKind("Secret").find(({ doc: d }) => d.metadata.name === ref.name);
      const data = secret ? { ...secret.doc.data, ...secret.doc.stringData } : {};
      if (!(ref.key in data)) fail(cw, `no example Secret ${ref.name} with the key ${ref.key}`);
    }
    if (envOf(c, "DOVRANE_DATABASE_PATH")) fail(cw, "DOVRANE_DATABASE_PATH: each replica would have a catalogue of its own");
    if (envOf(c, "DOVRANE_STORAGE_LOCAL_PATH")) fail(cw, "DOVRANE_STORAGE_LOCAL_PATH: each replica would have a store of its own");
    const s3 = (c.envFrom || []).find((e) => e.secretRef && e.secretRef.name === "dovrane-s3");
    if (!s3 || s3.secretRef.optional) fail(cw, "the S3 Secret dovrane-s3 must be required (envFrom without optional)");
  }
  const labels = (spec.template.metadata && spec.template.metadata.labels) || {};
  const budget = byKind("PodDisruptionBudget").find(({ doc: b }) => {
    const sel = (b.spec && b.spec.selector && b.spec.selector.matchLabels) || {};
    return Object.keys(sel).length > 0 && Object.entries(sel).every(([k, v]) => labels[k] === v);
  });
  if (!budget) fail(where, "several replicas need a PodDisruptionBudget over their pods");
  else if (budget.doc.spec.minAvailable !== spec.replicas - 1)
    fail(budget.where, `minAvailable must be ${spec.replicas - 1}: one pod of ${spec.replicas} at a time`);
}

for (const { doc, where } of byKind("Deployment")) {
  const spec = doc.spec || {};
  const pod = (spec.template && spec.template.spec) || {};
  const replicated = spec.replicas > 1;
  if (replicated) {
    checkReplicated(doc, where, pod);
  } else {
    // SQLite takes one writer, and the volume one node.
    if (spec.replicas !== 1) fail(where, "replicas must be 1, or more on PostgreSQL");
    if (!spec.strategy || spec.strategy.type !== "Recreate") fail(where, "strategy must be Recreate");
  }
  const pause = Math.max(0, ...(pod.containers || []).map(preStopPause));
  if (pod.terminationGracePeriodSeconds !== 30 + pause)
    fail(where, `terminationGracePeriodSeconds must be ${30 + pause}: the preStop pause and the server's 30 s drain`);
  const podSec = pod.securityContext || {};
  if (podSec.runAsNonRoot !== true) fail(where, "the pod must set runAsNonRoot");
  if (!(podSec.runAsUser > 0)) fail(where, "the pod must run as a non-zero runAsUser");
  for (const c of pod.containers || []) {
    const cw = `${where} container ${c.name}`;
    const ports = new Set((c.ports || []).map((p) => p.name));
    // Readiness follows the database where several servers share one.
    const paths = { readinessProbe: replicated ? "/readyz" : "/healthz", livenessProbe: "/healthz" };
    for (const [probe, path] of Object.entries(paths)) {
      const get = c[probe] && c[probe].httpGet;
      if (!get || get.path !== path) fail(cw, `${probe} must be an HTTP GET of ${path}`);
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
