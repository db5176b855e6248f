// Starts vesk-server on a free loopback port and talks plain HTTP/1.1 to it.
// Shared by the server's end-to-end tests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// CTest names the built server; without it, the one in the default build
// folder, so a test file also runs by itself under node --test.
export const SERVER_BIN = process.env.VESK_SERVER_BIN ||
  fileURLToPath(new URL('../../build/server/vesk-server', import.meta.url));
export const SANITIZED = process.env.VESK_SANITIZED === '1' || process.env.VESK_SANITIZED === 'true';

export function tempDir(prefix = 'vesk-server-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the server with `args`; resolves once it prints its listening line.
// The result's `stop()` sends SIGTERM and resolves with the exit code;
// `kill()` sends SIGKILL. `log()` is what it wrote on standard error so far.
// Tests that are not about the pace of uploads or opens, or the opens a
// client may hold, make more than a client may in a minute: each of these
// bounds is off unless a test sets it.
// CTest runs some files once for each of several numbers of event loops: it
// names the number in VESK_SERVER_LOOPS, which a test's own --loops or
// environment overrides.
export function startServer(args, { env = {} } = {}) {
  const loops = process.env.VESK_SERVER_LOOPS ? { VESK_SERVER_LOOPS: process.env.VESK_SERVER_LOOPS } : {};
  const unbound = [];
  for (const [option, variable] of [['--max-client-uploads', 'VESK_SERVER_MAX_CLIENT_UPLOADS'],
                                    ['--max-client-opens', 'VESK_SERVER_MAX_CLIENT_OPENS'],
                                    ['--max-client-leases', 'VESK_SERVER_MAX_CLIENT_LEASES']]) {
    if (!args.includes(option) && !(variable in env)) unbound.push(option, '0');
  }
  const child = spawn(SERVER_BIN, [...args, ...unbound], {
    env: { PATH: process.env.PATH, ...loops, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  // Once its output is all read, too: a test reads the log's last line.
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no listening line within 20 s; stderr: ${stderr}`));
    }, 20000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /^vesk-server listening on (http:\/\/\S+)\n/m.exec(stdout);
      if (!match) return;
      clearTimeout(timer);
      const base = new URL(match[1]);
      resolve({
        child,
        url: match[1],
        port: Number(base.port),
        basePath: base.pathname.replace(/\/$/, ''),
        log: () => stderr,
        exited,
        async stop() {
          child.kill('SIGTERM');
          const timeout = setTimeout(() => child.kill('SIGKILL'), 15000);
          const result = await exited;
          clearTimeout(timeout);
          return result;
        },
        kill() {
          child.kill('SIGKILL');
          return exited;
        },
      });
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`vesk-server exited with ${code} before listening; stderr: ${stderr}`));
    });
  });
}

// One line of the server's log: the time in UTC with milliseconds, the
// level and the subject, each padded to its column, then the words, which
// hold no control character.
export const LOG_LINE = new RegExp(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (?:error|warn |info ) /.source +
  /(?:start|request|upload|open|storage|sweep|readiness|reload|memory|stop) */.source +
  /(?<=^.{40}) [^\x00-\x1f\x7f]*$/.source);

// Fails unless every line of `log` (what a server wrote on standard error)
// is a line of the log.
export function assertLogShape(log) {
  const lines = log.split('\n');
  assert.equal(lines.pop(), '', 'the log ends with a whole line');
  for (const line of lines) assert.match(line, LOG_LINE);
}

// Resolves with status, headers and the body, as bytes and as text.
// One request; on a connection of its own unless `agent` is given. The
// target is a started server, or any { port, basePath } to reach on
// loopback; with `ca` it is spoken to over TLS, trusting that certificate.
// `from` is the loopback address it comes from (each stands for another
// client).
export function request(target, method, pathName, { body, headers = {}, agent = false, from } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const options = {
      host: '127.0.0.1',
      ...(from ? { localAddress: from } : {}),
      port: target.port,
      method,
      path: target.basePath + pathName,
      agent,
      headers: { ...(payload ? { 'Content-Type': 'application/json' } : {}),
                 'Content-Length': payload ? payload.length : 0, ...headers },
      ...(target.ca ? { ca: target.ca, servername: 'localhost' } : {}),
    };
    const req = (target.ca ? https : http).request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: bytes, text: bytes.toString('utf8') });
      });
      res.on('error', reject);
    });
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${pathName} on port ${target.port} timed out`)));
    req.on('error', reject);
    req.end(payload);
  });
}

// Runs `task(i)` for i in [0, count) on `width` concurrent lanes.
export async function lanes(count, width, task) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < count) {
      const i = next;
      next += 1;
      await task(i);
    }
  }));
}

export function json(answer) {
  return JSON.parse(answer.text);
}

export function uploadBody({ availableIn = 0, burn = false, blob, expiresIn = 60, maxViews = 1 } = {}) {
  const ciphertext = (blob ?? Buffer.alloc(40, 1)).toString('base64');
  return `{"available_in":${availableIn},"burn":${burn},"ciphertext":"${ciphertext}",` +
         `"expires_in":${expiresIn},"max_views":${maxViews}}`;
}

// Uploads and returns the id; fails the test on anything but 201.
export async function upload(server, limits = {}, headers = {}, agent = false, from = undefined) {
  const answer = await request(server, 'POST', '/api/cli', { body: uploadBody(limits), headers, agent, from });
  if (answer.status !== 201) throw new Error(`upload: ${answer.status} ${answer.text}`);
  return json(answer).id;
}

// The first step of an open alone: the answer wrapped under the open's key,
// with its ticket in Vesk-Open-Ticket. Counts nothing.
export function lease(server, id, agent = false, headers = {}, from = undefined) {
  return request(server, 'POST', `/api/open/${id}`, { agent, headers, from });
}

// The second step: the key for `ticket`, where the view is counted.
export function releaseKey(server, id, ticket, agent = false, from = undefined) {
  return request(server, 'POST', `/api/open/${id}/key`,
                 { agent, from, headers: ticket === undefined ? {} : { 'Vesk-Open-Ticket': ticket } });
}

// Decrypts (or encrypts) an answer under an open's key: AES-256-CTR from a
// zero counter block.
export function unwrap(body, keyText) {
  const decipher = crypto.createDecipheriv('aes-256-ctr', Buffer.from(keyText, 'base64url'), Buffer.alloc(16));
  return Buffer.concat([decipher.update(body), decipher.final()]);
}

// What the server says of a secret without counting a view: the JSON of
// its state, or { state: 'gone' } for a 404.
export async function stateOf(server, id) {
  const answer = await request(server, 'GET', `/api/secret/${id}`);
  if (answer.status === 404) return { state: 'gone' };
  if (answer.status !== 200) throw new Error(`state: ${answer.status} ${answer.text}`);
  return json(answer);
}

// A whole open, both steps, as a client makes it. Resolves with the first
// step's answer when it is a refusal; otherwise with that answer's status
// and headers, the unwrapped blob as its body, the key answer as `key`.
export async function open(server, id, agent = false, headers = {}, from = undefined) {
  const first = await lease(server, id, agent, headers, from);
  if (first.status !== 200) return first;
  const key = await releaseKey(server, id, first.headers['vesk-open-ticket'], agent, from);
  if (key.status !== 200) return { ...first, status: key.status, text: key.text, key };
  const body = unwrap(first.body, json(key).key);
  return { ...first, body, text: body.toString('utf8'), key };
}

// An open that, like a recipient's client, asks again while the secret is
// in use by other opens (for at most `ms`), and resolves with the first
// other answer.
export async function openWhenFree(server, id, agent = false, { ms = 15000 } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const answer = await open(server, id, agent);
    if (answer.status !== 409 || Date.now() >= deadline) return answer;
    await sleep(20);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks `check` (which may be async) every `everyMs` until it gives
// something truthy, and resolves with that; fails the test once `ms` have
// passed without it, naming `what` was awaited.
// The bound is generous: a wait ends as soon as its fact holds, and only a
// test that is failing anyway waits it out, while a loaded machine may
// take seconds for what takes milliseconds alone.
export async function waitFor(check, what, { ms = 30000, everyMs = 50 } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) assert.fail(`no ${what} within ${ms} ms`);
    await sleep(everyMs);
  }
}

// A loopback port on which nothing listens: free to listen on, and refused
// to connect to, until something else takes it.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
