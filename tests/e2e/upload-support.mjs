// Stub sharing services and a runner for the upload tests. Every server
// listens on loopback, on a port the system picks, and is closed by the test
// that started it.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import { VESK_BIN, runVesk as runChecked } from './vesk_run.mjs';

export { VESK_BIN };
export { freePort } from './server_harness.mjs';
export const SANITIZED = process.env.VESK_SANITIZED === '1';
// A sanitized build is several times slower.
export const RUN_TIMEOUT_MS = SANITIZED ? 120_000 : 30_000;

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-upload-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Request logs of the stub services now running: a run is checked against
// every request recorded while it lasted.
const liveRequestLogs = new Set();

function watchRequests(t, requests) {
  liveRequestLogs.add(requests);
  t.after(() => liveRequestLogs.delete(requests));
}

// Runs the program with a clean environment: a temporary HOME (no token
// file), no proxy settings, and VESK_TOKEN only as given. A run that does
// not end in time is killed and fails the test.
export async function runVesk(t, args, { stdin = 'hello\n', env = {}, stdinPipe = false, stdout } = {}) {
  const home = tempDir(t);
  const base = { PATH: process.env.PATH, HOME: home, LANG: 'C' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TZ']) {
    if (process.env[name] !== undefined) base[name] = process.env[name];
  }
  const result = await runChecked(args, {
    env: { ...base, ...env }, stdin, stdinPipe, stdout, timeoutMs: RUN_TIMEOUT_MS, encoding: 'latin1',
    requestLogs: [...liveRequestLogs],
  });
  return { code: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

// An HTTP/1.1 server that parses requests itself, so that tests can answer
// with any bytes at all: custom status lines, cut-off bodies, endless
// headers. `handler(request, socket, index)` writes the answer.
export async function startRaw(t, handler, { tlsOptions } = {}) {
  const requests = [];
  const sockets = new Set();
  const onConnection = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let pending = null;
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (!pending) {
          const end = buffer.indexOf('\r\n\r\n');
          if (end < 0) return;
          const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
          buffer = buffer.subarray(end + 4);
          const [method, target, version] = lines[0].split(' ');
          const headerLines = lines.slice(1).map((line) => {
            const colon = line.indexOf(':');
            return [line.slice(0, colon), line.slice(colon + 1).trim()];
          });
          const headers = Object.fromEntries(headerLines.map(([n, v]) => [n.toLowerCase(), v]));
          pending = { method, target, version, headerLines, headers, length: Number(headers['content-length'] ?? 0) };
        }
        if (buffer.length < pending.length) return;
        const request = pending;
        pending = null;
        request.body = buffer.subarray(0, request.length);
        buffer = buffer.subarray(request.length);
        requests.push(request);
        handler(request, socket, requests.length);
      }
    });
  };
  const server = tlsOptions ? tls.createServer(tlsOptions, onConnection) : net.createServer(onConnection);
  const port = await listen(server);
  watchRequests(t, requests);
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    server.close();
  });
  const scheme = tlsOptions ? 'https' : 'http';
  return { requests, port, origin: `${scheme}://127.0.0.1:${port}` };
}

// Writes a whole answer: `status` is the status line after the version.
export function answer(socket, status, body = '', headers = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, 'latin1');
  let head = `HTTP/1.1 ${status}\r\n`;
  for (const [name, value] of Object.entries({ 'Content-Length': bytes.length, ...headers })) {
    head += `${name}: ${value}\r\n`;
  }
  socket.write(Buffer.concat([Buffer.from(head + '\r\n', 'latin1'), bytes]));
}

// A test CA, a leaf for localhost signed by it, and an unrelated
// self-signed CA with its own leaf, made with the openssl command.
export function makeCertificates(t) {
  const dir = tempDir(t);
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  fs.writeFileSync(path.join(dir, 'leaf.ext'), 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n');
  for (const name of ['good', 'other']) {
    run('req', '-x509', ...ec, '-keyout', `${name}-ca.key`, '-out', `${name}-ca.pem`,
      '-subj', `/CN=${name} test ca`, '-days', '2');
    run('req', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', '/CN=localhost');
    run('x509', '-req', '-in', `${name}.csr`, '-CA', `${name}-ca.pem`, '-CAkey', `${name}-ca.key`,
      '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', 'leaf.ext');
  }
  const read = (name) => fs.readFileSync(path.join(dir, name));
  return {
    caFile: path.join(dir, 'good-ca.pem'),
    good: { key: read('good.key'), cert: read('good.pem') },
    other: { key: read('other.key'), cert: read('other.pem') },
  };
}

// An HTTP/2 server over TLS that also speaks HTTP/1.1 to clients that ask
// for it. `handler(request, response, index)` answers.
export async function startHttp2(t, credentials, handler) {
  const requests = [];
  const server = http2.createSecureServer({ ...credentials, allowHTTP1: true }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const request = {
        method: req.method,
        target: req.url,
        httpVersion: req.httpVersion,
        headers: req.headers,
        body: Buffer.concat(chunks),
      };
      requests.push(request);
      handler(request, res, requests.length);
    });
  });
  const sessions = new Set();
  server.on('session', (s) => {
    sessions.add(s);
    s.on('close', () => sessions.delete(s));
  });
  const port = await listen(server);
  watchRequests(t, requests);
  t.after(() => {
    for (const s of sessions) s.destroy();
    server.close();
  });
  return { requests, port, origin: `https://localhost:${port}` };
}

// The sealed blob of a recorded request body.
export function sealedBlobOf(body) {
  const match = /^\{"available_in":-?\d+,"burn":(?:true|false),"ciphertext":"([A-Za-z0-9+/]*={0,2})","expires_in":-?\d+,"max_views":-?\d+\}$/.exec(body.toString('latin1'));
  if (!match) throw new Error(`not an upload request: ${body.toString('latin1').slice(0, 200)}`);
  return Buffer.from(match[1], 'base64');
}

function gcmOpen(key, sealed) {
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

// Opens a sealed blob with the key fragment of a share link, as the
// recipient's viewer does, and returns the payload text.
export function openSealed(blob, fragment, passphrase = '') {
  const fields = fragment.split('.');
  let key;
  if (fields[0] === 'k1' && fields.length === 2) {
    key = Buffer.from(fields[1], 'base64url');
  } else if (fields[0] === 'p1' && fields.length === 4) {
    const salt = Buffer.from(fields[1], 'base64url');
    const wrapping = crypto.pbkdf2Sync(Buffer.from(passphrase), salt, 600000, 32, 'sha256');
    key = gcmOpen(wrapping, Buffer.concat([Buffer.from(fields[2], 'base64url'), Buffer.from(fields[3], 'base64url')]));
  } else {
    throw new Error(`not a key fragment: ${fragment}`);
  }
  return gcmOpen(key, blob);
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
