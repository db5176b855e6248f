#!/usr/bin/env node
// Time for a sender to seal and send a large file from the sender's page,
// against the browser's own floor measured in the same tab, and the time the
// page takes to derive a passphrase's key against WebCrypto's own PBKDF2.
//
// Chromium runs headless on a driver page of this script's own, with no
// debugging protocol attached: a browser driven through it copies every
// request body it sends to the driver, tens of MB per upload here, which
// would weigh on the page and the floor alike. The driver page loads the
// sender's page in a frame of the same origin and reports its times here.
// The page's files are served from server/web by a small loopback server
// whose upload route reads every byte and throws it away: the page and its
// floor send to the same sink, so that the database's writes weigh on
// neither. For each round, in one tab:
//   - the page: from the click on the seal button to the link showing
//     (reading the file, the payload's base64, AES-256-GCM, the request's
//     base64, the upload with its progress), timed inside the page;
//   - the floor: what any page must do to send this format, less making
//     its text: read the file, write as many bytes as the page's payload
//     into fresh memory (as long as the request body) at memset speed, one
//     AES-GCM pass over them, write the body's bytes over the same memory,
//     and a fetch upload of them, to the same sink. Fresh memory is slow to
//     touch on a virtual machine, and the format needs that much of it;
//   - the strict floor: the same with the payload's and the body's bytes
//     made before the clock starts, so that it touches no fresh memory of
//     its own but WebCrypto's output;
//   - the bare floor, for comparison: the file read, sealed once and its
//     sealed bytes uploaded as they are (a third fewer than the format
//     sends);
//   - the page's passphrase key (its own module) against importKey and
//     deriveKey of PBKDF2-SHA-256 with 600,000 iterations, twice a round.
// Each pair runs in turns first. Prints the medians, the spread and the
// ratios of the medians against the budgets: 1.2 times for sealing and
// sending, 1.1 times for the passphrase key.
//
// Usage: node bench/compose_seal.mjs [MB] [ROUNDS]   (defaults: 47 7)
// Needs Debian's chromium at /usr/bin/chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WEB = path.join(root, 'server/web');
const CHROMIUM = '/usr/bin/chromium';
const MB = Number(process.argv[2] ?? 47);
const ROUNDS = Number(process.argv[3] ?? 7);
const SEAL_BUDGET = 1.2;
const KEY_BUDGET = 1.1;
const DEADLINE_MS = 20 * 60 * 1000;

if (!(MB > 0) || !Number.isInteger(ROUNDS) || ROUNDS < 1) {
  console.error('usage: node bench/compose_seal.mjs [MB] [ROUNDS]');
  process.exit(2);
}
if (!fs.existsSync(CHROMIUM)) {
  console.error(`no chromium at ${CHROMIUM}`);
  process.exit(1);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const spread = (values) => `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)} ms`;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The base path the page is served under, as the service serves it.
const BASE = '/vesk';

// The driver: runs every round in this tab and posts the times back.
const DRIVER = `
const BASE = ${JSON.stringify(BASE)};
const params = new URLSearchParams(location.search);
const size = Math.round(Number(params.get('mb')) * 1e6);
const rounds = Number(params.get('rounds'));
const post = (where, value) => fetch(where, { method: 'POST', body: JSON.stringify(value) });

// The sender's page in a fresh frame, its form shown.
async function composeFrame() {
  document.querySelector('iframe')?.remove();
  const frame = document.createElement('iframe');
  frame.style.width = '800px';
  frame.style.height = '600px';
  frame.src = BASE + '/';
  document.body.append(frame);
  await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  for (;;) {
    const form = frame.contentDocument.getElementById('compose-form');
    if (form && !form.hidden) return frame;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function chooseFile(frame, data) {
  const win = frame.contentWindow;
  const doc = frame.contentDocument;
  doc.querySelector('input[name="kind"][value="file"]').click();
  const transfer = new win.DataTransfer();
  transfer.items.add(new win.File([data], 'bench.bin'));
  const input = doc.getElementById('file');
  input.files = transfer.files;
  input.dispatchEvent(new win.Event('change'));
  return input.files[0];
}

// The page, from the click to the link.
function pageRound(frame) {
  const doc = frame.contentDocument;
  return new Promise((resolve, reject) => {
    const result = doc.getElementById('result');
    const status = doc.getElementById('status');
    const start = performance.now();
    const observer = new frame.contentWindow.MutationObserver(() => {
      if (!result.hidden) resolve(performance.now() - start);
      else if (status.classList.contains('error')) reject(new Error(status.textContent));
      else return;
      observer.disconnect();
    });
    observer.observe(result, { attributes: true });
    observer.observe(status, { attributes: true, childList: true });
    doc.getElementById('seal').click();
  });
}

async function upload(body) {
  const answer = await fetch(BASE + '/api/cli', { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
  return (await answer.json()).bytes;
}

// The floor: the file read, the payload's bytes written into fresh memory
// as long as the body, one AES-GCM pass over them, the body's bytes written
// over them and uploaded.
async function floorRound(file, payloadLength, bodyLength) {
  const start = performance.now();
  await file.arrayBuffer();
  const memory = new Uint8Array(bodyLength);
  memory.fill(0x41, 0, payloadLength);
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  await crypto.subtle.encrypt({ name: 'AES-GCM', iv: crypto.getRandomValues(new Uint8Array(12)) }, key,
    memory.subarray(0, payloadLength));
  memory.fill(0x42);
  if (await upload(memory) !== bodyLength) throw new Error('the floor went wrong');
  return performance.now() - start;
}

// The strict floor: the same with the payload's and the body's bytes made
// before the clock starts.
async function strictRound(file, payloadLike, bodyLike) {
  const start = performance.now();
  await file.arrayBuffer();
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  await crypto.subtle.encrypt({ name: 'AES-GCM', iv: crypto.getRandomValues(new Uint8Array(12)) }, key, payloadLike);
  if (await upload(bodyLike) !== bodyLike.length) throw new Error('the strict floor went wrong');
  return performance.now() - start;
}

// The bare floor: the file read, sealed as it is and those bytes sent.
async function bareRound(file) {
  const start = performance.now();
  const bytes = await file.arrayBuffer();
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: crypto.getRandomValues(new Uint8Array(12)) }, key, bytes);
  if (await upload(sealed) !== sealed.byteLength) throw new Error('the bare floor went wrong');
  return performance.now() - start;
}

// The page's passphrase key and WebCrypto's own PBKDF2, in the order given.
async function keyRound(sealing, pageFirst) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const own = async () => {
    const start = performance.now();
    await sealing.passphraseKey('correct horse battery staple', salt, 'encrypt');
    return performance.now() - start;
  };
  const floor = async () => {
    const start = performance.now();
    const raw = await crypto.subtle.importKey('raw', new TextEncoder().encode('correct horse battery staple'), 'PBKDF2',
      false, ['deriveKey']);
    await crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: sealing.PBKDF2_ITERATIONS }, raw,
      { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    return performance.now() - start;
  };
  if (pageFirst) {
    const a = await own();
    return { page: a, floor: await floor() };
  }
  const b = await floor();
  return { page: await own(), floor: b };
}

async function main() {
  const sealing = await import(BASE + '/assets/sealing.js');
  const data = new Uint8Array(size);
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(data.subarray(at, Math.min(size, at + 65536)));
  // The floor's stand-ins, as long as the page's payload and request body.
  const payloadLike = crypto.getRandomValues(new Uint8Array(65536));
  const payloadBytes = new Uint8Array(sealing.filePayloadLength(9, size));
  for (let at = 0; at < payloadBytes.length; at += 65536) payloadBytes.set(payloadLike.subarray(0, payloadBytes.length - at), at);
  const bodyBytes = sealing.uploadBody({ blob: new Uint8Array(payloadBytes.length + sealing.SEAL_OVERHEAD),
    expiresIn: 86400, maxViews: 1 });
  let frame = null;
  for (let round = 1; round <= rounds; round += 1) {
    frame = await composeFrame();
    const file = chooseFile(frame, data);
    const floorFirst = round % 2 === 0;
    const times = {};
    const floors = async () => {
      times.floor = await floorRound(file, payloadBytes.length, bodyBytes.length);
      times.strict = await strictRound(file, payloadBytes, bodyBytes);
      times.bare = await bareRound(file);
    };
    if (floorFirst) await floors();
    times.page = await pageRound(frame);
    if (!floorFirst) await floors();
    await post('/bench/round', times);
  }
  // The keys on their own, once the uploads' memory has settled: each pair
  // of rounds runs page, floor, floor, page.
  frame?.remove();
  document.querySelector('iframe')?.remove();
  await new Promise((resolve) => setTimeout(resolve, 2000));
  for (let pair = 0; pair < 2 * rounds; pair += 1) await post('/bench/key', await keyRound(sealing, pair % 2 === 0));
  await post('/bench/done', {});
}
main().catch((e) => post('/bench/fail', { message: String(e && e.stack || e) }));
`;

const rounds = [];
const keys = [];
let finish;
const finished = new Promise((resolve, reject) => { finish = { resolve, reject }; });

function readJsonBody(request) {
  return new Promise((resolve) => {
    let text = '';
    request.on('data', (chunk) => { text += chunk; });
    request.on('end', () => resolve(JSON.parse(text || '{}')));
  });
}

// The page's files, its limits, a sink for uploads and the driver.
const server = http.createServer(async (request, response) => {
  const where = new URL(request.url, 'http://localhost').pathname;
  if (request.method === 'POST' && where === `${BASE}/api/cli`) {
    let bytes = 0;
    request.on('data', (chunk) => { bytes += chunk.length; });
    request.on('end', () => {
      response.writeHead(201, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ id: 'AAAAAAAAAAAAAAAAAAAAAA', bytes }));
    });
    return;
  }
  if (request.method === 'POST' && where.startsWith('/bench/')) {
    const value = await readJsonBody(request);
    response.writeHead(204);
    response.end();
    if (where === '/bench/round') {
      rounds.push(value);
      console.log(`round ${rounds.length}: page ${value.page.toFixed(0)} ms, floor ${value.floor.toFixed(0)} ms, ` +
        `strict floor ${value.strict.toFixed(0)} ms, bare floor ${value.bare.toFixed(0)} ms`);
    } else if (where === '/bench/key') {
      keys.push(value);
      console.log(`key pair ${keys.length}: passphrase key ${value.page.toFixed(0)} ms, PBKDF2 ${value.floor.toFixed(0)} ms`);
    } else if (where === '/bench/done') {
      finish.resolve();
    } else {
      finish.reject(new Error(value.message));
    }
    return;
  }
  if (where === '/bench/') {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><meta charset="utf-8"><title>bench</title><script type="module" src="driver.js"></script>');
    return;
  }
  if (where === '/bench/driver.js') {
    response.writeHead(200, { 'Content-Type': 'text/javascript' });
    response.end(DRIVER);
    return;
  }
  if (where === `${BASE}/api/limits`) {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ max_bytes: 2 ** 40, max_lifetime: 30 * 86400, max_views: null,
      token_required: false, compose: 'open' }));
    return;
  }
  if (where === `${BASE}/api/secret/AAAAAAAAAAAAAAAAAAAAAA`) {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end('{"state":"ready","views_left":1}');
    return;
  }
  const name = where === `${BASE}/` ? 'compose.html' : where.startsWith(`${BASE}/assets/`) ? where.slice(BASE.length + 8) : '';
  const file = path.join(WEB, path.basename(name));
  if (!name || !fs.existsSync(file)) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'text/plain', 'Cache-Control': 'no-store' });
  response.end(fs.readFileSync(file));
});

let browser = null;
let profile = null;
async function stopAll() {
  if (browser && browser.exitCode === null) {
    const exited = new Promise((resolve) => browser.once('exit', resolve));
    // The browser and its helpers, which it started in its own group.
    try {
      process.kill(-browser.pid, 'SIGTERM');
    } catch {
      browser.kill('SIGTERM');
    }
    await exited;
  }
  browser = null;
  server.close();
  // The browser's helpers may still write to the profile for a moment.
  try {
    if (profile) fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 500 });
  } catch (e) {
    console.error(`compose_seal: ${profile} left behind: ${e.message}`);
  }
}
const deadline = setTimeout(async () => {
  console.error(`stopped: no result within ${DEADLINE_MS / 60000} minutes`);
  await stopAll();
  process.exit(1);
}, DEADLINE_MS);
deadline.unref();

async function main() {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-compose-bench-'));
  const url = `http://127.0.0.1:${server.address().port}/bench/?mb=${MB}&rounds=${ROUNDS}`;
  browser = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, url],
  { stdio: 'ignore', detached: true });
  browser.on('exit', (code) => finish.reject(new Error(`chromium exited with ${code}`)));
  await finished;
  const pageMs = rounds.map((r) => r.page);
  const floorMs = rounds.map((r) => r.floor);
  const bareMs = rounds.map((r) => r.bare);
  const strictMs = rounds.map((r) => r.strict);
  const st = median(strictMs);
  const keyPage = keys.map((k) => k.page);
  const keyFloor = keys.map((k) => k.floor);
  const p = median(pageMs);
  const f = median(floorMs);
  const b = median(bareMs);
  const kp = median(keyPage);
  const kf = median(keyFloor);
  console.log(`${MB} MB file, ${ROUNDS} rounds: seal and send median ${p.toFixed(0)} ms (${spread(pageMs)}); ` +
    `floor (read, the payload's and the body's bytes written once into fresh memory of the body's length, one ` +
    `AES-GCM pass over the payload's, fetch upload of the body's) median ${f.toFixed(0)} ms (${spread(floorMs)}); ` +
    `ratio ${(p / f).toFixed(2)} (budget ${SEAL_BUDGET})`);
  console.log(`strict floor (the same with those bytes made before the clock starts) median ${st.toFixed(0)} ms ` +
    `(${spread(strictMs)}); the page against it ${(p / st).toFixed(2)}`);
  console.log(`bare floor (read, one AES-GCM pass over the file, fetch upload of that) median ${b.toFixed(0)} ms ` +
    `(${spread(bareMs)}); the page against it ${(p / b).toFixed(2)}`);
  console.log(`passphrase key median ${kp.toFixed(0)} ms (${spread(keyPage)}); WebCrypto PBKDF2 600,000 median ` +
    `${kf.toFixed(0)} ms (${spread(keyFloor)}); ratio ${(kp / kf).toFixed(2)} over ${keyPage.length} pairs ` +
    `(budget ${KEY_BUDGET}); median of the pairs' own ratios ${median(keys.map((k) => k.page / k.floor)).toFixed(2)}`);
}

main().then(stopAll, async (e) => {
  console.error(`compose_seal: ${e.message}`);
  await stopAll();
  process.exit(1);
});
