#!/usr/bin/env node
// A loopback stand-in for Amazon S3 used by the tests and benchmarks: s3rver
// answers the S3 protocol, and this front checks what s3rver does not.
//
//  - Every request must carry a Signature V4 Authorization header. The
//    signature is recomputed with AWS's own signer (@smithy/signature-v4) from
//    the headers the client says it signed; a mismatch is answered
//    403 SignatureDoesNotMatch, an unknown key 403 InvalidAccessKeyId, a
//    session token that is missing or wrong 403 InvalidToken.
//  - A PUT with "If-None-Match: *" is a conditional write: 412 when the key
//    exists, 409 ConditionalRequestConflict while another conditional write of
//    the same key is in flight. With --conditional=refuse the header itself is
//    refused with 501 NotImplemented, like a server without conditional writes.
//  - An object comes into being only when its whole declared body arrived:
//    bodies are spooled and handed to s3rver complete (s3rver alone would
//    leave a partial object behind an aborted upload).
//  - A body signed with its SHA-256 is checked against it.
//
// Usage: node s3-checker.js --dir DIR [--region R] [--key AK:SK[:TOKEN]]...
//        [--bucket NAME]... [--conditional=honour|refuse] [--vhost-suffix S]
// Prints one JSON line {"endpoint": "http://127.0.0.1:PORT"} once both
// servers listen; stops on SIGTERM or when standard input closes.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Hash } = require('@smithy/hash-node');

function parseArgs(argv) {
  const o = { keys: new Map(), buckets: [], region: 'us-east-1', conditional: 'honour', vhostSuffix: '.localhost' };
  for (let i = 0; i < argv.length; i++) {
    let a = argv[i];
    let v;
    const eq = a.indexOf('=');
    if (eq > 0) { v = a.slice(eq + 1); a = a.slice(0, eq); } else if (a.startsWith('--')) { v = argv[++i]; }
    switch (a) {
      case '--dir': o.dir = v; break;
      case '--region': o.region = v; break;
      case '--bucket': o.buckets.push(v); break;
      case '--conditional': o.conditional = v; break;
      case '--vhost-suffix': o.vhostSuffix = v; break;
      case '--key': {
        const [ak, sk, token] = v.split(':');
        o.keys.set(ak, { accessKeyId: ak, secretAccessKey: sk, sessionToken: token || undefined });
        break;
      }
      default: throw new Error(`unknown argument ${a}`);
    }
  }
  if (!o.dir) throw new Error('--dir is required');
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const spoolDir = path.join(opts.dir, 'spool');
fs.mkdirSync(spoolDir, { recursive: true });
let spoolSeq = 0;
let requestSeq = 0;
const inflight = new Set(); // "bucket/key" of conditional writes in progress

function xmlEscape(s) {
  return String(s).replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' }[c]));
}

function sendError(req, res, status, code, message) {
  const id = `checker-${++requestSeq}`;
  res.statusCode = status;
  res.setHeader('x-amz-request-id', id);
  if (req.method === 'HEAD') { res.end(); return; }
  res.setHeader('Content-Type', 'application/xml');
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${xmlEscape(code)}</Code>` +
    `<Message>${xmlEscape(message)}</Message><RequestId>${id}</RequestId></Error>`);
}

function parseAuthorization(value) {
  const m = /^AWS4-HMAC-SHA256 (.*)$/.exec(value || '');
  if (!m) return null;
  const parts = {};
  for (const p of m[1].split(',')) {
    const i = p.indexOf('=');
    if (i < 0) return null;
    parts[p.slice(0, i).trim()] = p.slice(i + 1).trim();
  }
  if (!parts.Credential || !parts.SignedHeaders || !parts.Signature) return null;
  const [accessKeyId, date, region, service, terminal] = parts.Credential.split('/');
  return { accessKeyId, date, region, service, terminal, signedHeaders: parts.SignedHeaders.split(';'), signature: parts.Signature };
}

function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

function splitTarget(rawUrl) {
  const q = rawUrl.indexOf('?');
  const pathPart = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const query = {};
  if (q >= 0) {
    for (const pair of rawUrl.slice(q + 1).split('&')) {
      if (!pair) continue;
      const e = pair.indexOf('=');
      const k = decodeURIComponent(e < 0 ? pair : pair.slice(0, e));
      const v = e < 0 ? '' : decodeURIComponent(pair.slice(e + 1));
      if (k in query) query[k] = [].concat(query[k], v); else query[k] = v;
    }
  }
  return { path: pathPart, query };
}

// Returns null when the request is properly signed, else [status, code, message].
async function checkSignature(req) {
  const auth = parseAuthorization(req.headers.authorization);
  if (!auth) return [403, 'AccessDenied', 'a Signature V4 Authorization header is required'];
  const creds = opts.keys.get(auth.accessKeyId);
  if (!creds) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  if (auth.region !== opts.region || auth.service !== 's3' || auth.terminal !== 'aws4_request') {
    return [400, 'AuthorizationHeaderMalformed', `the authorization header is malformed; the region '${auth.region}' is wrong; expecting '${opts.region}'`];
  }
  const when = parseAmzDate(req.headers['x-amz-date']);
  if (!when || !auth.date || req.headers['x-amz-date'].slice(0, 8) !== auth.date) {
    return [403, 'AccessDenied', 'x-amz-date is missing or does not match the credential scope'];
  }
  if (Math.abs(Date.now() - when.getTime()) > 15 * 60 * 1000) {
    return [403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.'];
  }
  if (!req.headers['x-amz-content-sha256']) {
    return [400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256'];
  }
  for (const required of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!auth.signedHeaders.includes(required)) return [403, 'AccessDenied', `header ${required} must be signed`];
  }
  if (creds.sessionToken) {
    if (req.headers['x-amz-security-token'] !== creds.sessionToken || !auth.signedHeaders.includes('x-amz-security-token')) {
      return [403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.'];
    }
  }
  const headers = {};
  for (const name of auth.signedHeaders) {
    if (req.headers[name] === undefined) return [403, 'AccessDenied', `signed header ${name} is missing`];
    headers[name] = req.headers[name];
  }
  const { path: p, query } = splitTarget(req.url);
  const signer = new SignatureV4({
    credentials: creds, region: opts.region, service: 's3', sha256: Hash.bind(null, 'sha256'),
    uriEscapePath: false, applyChecksum: false,
  });
  const signed = await signer.sign(
    { method: req.method, protocol: 'http:', hostname: req.headers.host, path: p, query, headers },
    { signingDate: when, signableHeaders: new Set(auth.signedHeaders) });
  const want = parseAuthorization(signed.headers.authorization);
  const sameHeaders = want.signedHeaders.join(';') === auth.signedHeaders.join(';');
  const a = Buffer.from(want.signature), b = Buffer.from(auth.signature);
  if (!sameHeaders || a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
  }
  return null;
}

// Path-style target of a request that may use virtual-host addressing.
function pathStyle(req) {
  const host = (req.headers.host || '').replace(/:\d+$/, '');
  if (host.endsWith(opts.vhostSuffix) && host.length > opts.vhostSuffix.length) {
    const bucket = host.slice(0, -opts.vhostSuffix.length);
    return '/' + bucket + (req.url.startsWith('/') ? req.url : '/' + req.url);
  }
  return req.url;
}

function objectOf(target) {
  const p = splitTarget(target).path.split('/').filter(s => s.length > 0);
  if (p.length < 2) return null;
  return decodeURIComponent(p.join('/'));
}

let upstreamPort = 0;
const agent = new http.Agent({ keepAlive: true });

function forward(req, res, target, body, length) {
  const headers = { ...req.headers };
  delete headers.authorization;
  delete headers.expect;
  delete headers['if-none-match'];
  headers.host = `127.0.0.1:${upstreamPort}`;
  if (length !== undefined) headers['content-length'] = String(length);
  const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: target, headers, agent }, ur => {
    res.writeHead(ur.statusCode, ur.headers);
    ur.pipe(res);
    ur.on('error', () => res.destroy());
  });
  up.on('error', err => { if (!res.headersSent) sendError(req, res, 502, 'BadGateway', err.message); else res.destroy(); });
  if (body) body.pipe(up); else up.end();
}

function objectExists(target) {
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port: upstreamPort, method: 'HEAD', path: target, agent }, ur => {
      ur.resume();
      resolve(ur.statusCode === 200);
    });
    r.on('error', reject);
    r.end();
  });
}

// Spools the request body; resolves with the file and its SHA-256 once the
// whole declared length arrived, or null when the client went away early.
function spool(req) {
  const file = path.join(spoolDir, `${process.pid}-${++spoolSeq}`);
  const declared = Number(req.headers['content-length'] || 0);
  return new Promise(resolve => {
    const out = fs.createWriteStream(file);
    const hash = crypto.createHash('sha256');
    let got = 0;
    let done = false;
    const finish = ok => {
      if (done) return;
      done = true;
      out.end(() => {
        if (ok && got === declared) resolve({ file, sha256: hash.digest('hex'), size: got });
        else { fs.rm(file, { force: true }, () => resolve(null)); }
      });
    };
    req.on('data', chunk => { got += chunk.length; hash.update(chunk); if (!out.write(chunk)) { req.pause(); out.once('drain', () => req.resume()); } });
    req.on('end', () => finish(true));
    req.on('aborted', () => finish(false));
    req.on('error', () => finish(false));
    req.on('close', () => finish(req.complete));
  });
}

async function handle(req, res, expectsContinue) {
  const denied = await checkSignature(req);
  if (denied) { sendError(req, res, ...denied); return; }
  const target = pathStyle(req);
  const key = req.method === 'PUT' ? objectOf(target) : null;
  let lock = null;
  if (key && req.headers['if-none-match'] !== undefined) {
    if (opts.conditional === 'refuse') {
      sendError(req, res, 501, 'NotImplemented', 'A header you provided implies functionality that is not implemented.');
      return;
    }
    if (req.headers['if-none-match'] !== '*') {
      sendError(req, res, 501, 'NotImplemented', 'only If-None-Match: * is supported for writes');
      return;
    }
    if (inflight.has(key)) {
      sendError(req, res, 409, 'ConditionalRequestConflict', 'A conflicting conditional operation is currently in progress against this resource. Please try again.');
      return;
    }
    inflight.add(key);
    lock = key;
  }
  try {
    if (lock && await objectExists(splitTarget(target).path)) {
      sendError(req, res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
      return;
    }
    if (expectsContinue) res.writeContinue();
    if (req.method !== 'PUT') { forward(req, res, target); return; }
    const body = await spool(req);
    if (!body) { res.destroy(); return; }
    const claimed = req.headers['x-amz-content-sha256'];
    if (claimed !== 'UNSIGNED-PAYLOAD' && claimed !== body.sha256) {
      fs.rm(body.file, { force: true }, () => {});
      sendError(req, res, 400, 'XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed.");
      return;
    }
    await new Promise(resolve => {
      res.on('close', resolve);
      const stream = fs.createReadStream(body.file);
      stream.on('close', () => fs.rm(body.file, { force: true }, () => {}));
      forward(req, res, target, stream, body.size);
    });
  } finally {
    if (lock) inflight.delete(lock);
  }
}

function onRequest(expectsContinue) {
  return (req, res) => {
    handle(req, res, expectsContinue).catch(err => {
      if (!res.headersSent) sendError(req, res, 500, 'InternalError', err.message);
      else res.destroy();
    });
  };
}

async function main() {
  const s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: path.join(opts.dir, 'objects'),
    configureBuckets: opts.buckets.map(name => ({ name })), vhostBuckets: false,
  });
  const up = await s3rver.run();
  upstreamPort = up.port;
  const front = http.createServer(onRequest(false));
  front.on('checkContinue', onRequest(true));
  front.keepAliveTimeout = 60000;
  await new Promise(resolve => front.listen(0, '127.0.0.1', resolve));
  process.stdout.write(JSON.stringify({ endpoint: `http://127.0.0.1:${front.address().port}` }) + '\n');
  const stop = () => { front.close(); s3rver.close().finally(() => process.exit(0)); setTimeout(() => process.exit(0), 2000).unref(); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

main().catch(err => { process.stderr.write(`s3-checker: ${err.stack || err}\n`); process.exit(1); });
