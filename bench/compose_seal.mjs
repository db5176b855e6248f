#!/usr/bin/env node
// Time for a sender to seal and send a large file from the sender's page,
// against the browser's own floor measured in the same tab, and the time the
// page takes to derive a passphrase's key against WebCrypto's own PBKDF2.
//
// The page's files are served from server/web by a small loopback server of
// this script's own, whose upload route reads every byte and throws it away:
// the page and its floor send to the same sink, so that the database's
// writes weigh on neither. For each round, in one tab:
//   - the page: from the click on the seal button to the link showing
//     (reading the file, the payload's base64, AES-256-GCM, the request's
//     base64, the upload), timed inside the page;
//   - the floor: what any page must do to send a sealed copy of the file:
//     read it, one AES-GCM pass, and a fetch upload of the result;
//   - the page's passphrase key (its own module) against importKey and
//     deriveKey of PBKDF2-SHA-256 with 600,000 iterations.
// The two of each pair run in turns first. Prints the medians and the ratios
// of the medians against the budgets: 1.2 times for sealing and sending,
// 1.1 times for the passphrase key.
//
// Usage: node bench/compose_seal.mjs [MB] [ROUNDS]   (defaults: 47 5)
// playwright-core comes from tests/ ("npm ci" there); Debian's chromium at
// /usr/bin/chromium.
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WEB = path.join(root, 'server/web');
const CHROMIUM = '/usr/bin/chromium';
const MB = Number(process.argv[2] ?? 47);
const ROUNDS = Number(process.argv[3] ?? 5);
const SEAL_BUDGET = 1.2;
const KEY_BUDGET = 1.1;
const DEADLINE_MS = 15 * 60 * 1000;

if (!(MB > 0) || !Number.isInteger(ROUNDS) || ROUNDS < 1) {
  console.error('usage: node bench/compose_seal.mjs [MB] [ROUNDS]');
  process.exit(2);
}
if (!fs.existsSync(CHROMIUM)) {
  console.error(`no chromium at ${CHROMIUM}`);
  process.exit(1);
}
let chromium;
try {
  ({ chromium } = createRequire(path.join(root, 'tests/package.json'))('playwright-core'));
} catch (e) {
  console.error(`playwright-core is missing; run "npm ci" in tests/ (${e.message})`);
  process.exit(1);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The base path the page is served under, as the service serves it.
const BASE = '/vesk';

// The page's files, its limits and a sink for uploads.
const server = http.createServer((request, response) => {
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
  if (where === `${BASE}/api/limits`) {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ max_bytes: 2 ** 40, max_lifetime: 30 * 86400, max_views: null,
      token_required: false, compose: 'open' }));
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
async function stopAll() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  server.close();
}
const deadline = setTimeout(async () => {
  console.error(`stopped: no result within ${DEADLINE_MS / 60000} minutes`);
  await stopAll();
  process.exit(1);
}, DEADLINE_MS);
deadline.unref();

// Puts a file of `bytes` random bytes into the page's picker.
function chooseFile(page, bytes) {
  return page.evaluate((size) => {
    const data = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(data.subarray(at, Math.min(size, at + 65536)));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], 'bench.bin'));
    const input = document.getElementById('file');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
  }, bytes);
}

// The page, from the click to the link.
function pageRound(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const result = document.getElementById('result');
    const status = document.getElementById('status');
    const start = performance.now();
    const observer = new MutationObserver(() => {
      if (!result.hidden) resolve(performance.now() - start);
      else if (status.classList.contains('error')) reject(new Error(status.textContent));
      else return;
      observer.disconnect();
    });
    observer.observe(result, { attributes: true });
    observer.observe(status, { attributes: true, childList: true });
    document.getElementById('seal').click();
  }));
}

// The floor: the same file read, sealed once with AES-GCM and uploaded.
function floorRound(page) {
  return page.evaluate(async (base) => {
    const file = document.getElementById('file').files[0];
    const start = performance.now();
    const bytes = await file.arrayBuffer();
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: crypto.getRandomValues(new Uint8Array(12)) }, key, bytes);
    const answer = await fetch(`${base}/api/cli`, { method: 'POST', body: sealed, headers: { 'Content-Type': 'application/octet-stream' } });
    if ((await answer.json()).bytes !== sealed.byteLength) throw new Error('the floor went wrong');
    return performance.now() - start;
  }, BASE);
}

// The page's passphrase key and WebCrypto's own PBKDF2, in the order given.
function keyRound(page, pageFirst) {
  return page.evaluate(async ({ base, pageFirst }) => {
    const { passphraseKey, PBKDF2_ITERATIONS } = await import(`${base}/assets/sealing.js`);
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const own = async () => {
      const start = performance.now();
      await passphraseKey('correct horse battery staple', salt, 'encrypt');
      return performance.now() - start;
    };
    const floor = async () => {
      const start = performance.now();
      const raw = await crypto.subtle.importKey('raw', new TextEncoder().encode('correct horse battery staple'), 'PBKDF2',
        false, ['deriveKey']);
      await crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS }, raw,
        { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
      return performance.now() - start;
    };
    if (pageFirst) {
      const a = await own();
      return { page: a, floor: await floor() };
    }
    const b = await floor();
    return { page: await own(), floor: b };
  }, { base: BASE, pageFirst });
}

async function main() {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}${BASE}/`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(180000);
  const size = Math.round(MB * 1e6);
  const pageMs = [];
  const floorMs = [];
  const keyPage = [];
  const keyFloor = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    const page = await context.newPage();
    await page.goto(url);
    await page.locator('#compose-form:not([hidden])').waitFor();
    await page.getByLabel('A file').check();
    await chooseFile(page, size);
    const floorFirst = round % 2 === 0;
    if (floorFirst) floorMs.push(await floorRound(page));
    pageMs.push(await pageRound(page));
    if (!floorFirst) floorMs.push(await floorRound(page));
    const key = await keyRound(page, !floorFirst);
    keyPage.push(key.page);
    keyFloor.push(key.floor);
    console.log(`round ${round}: page ${pageMs.at(-1).toFixed(0)} ms, floor ${floorMs.at(-1).toFixed(0)} ms; ` +
      `passphrase key ${key.page.toFixed(0)} ms, PBKDF2 ${key.floor.toFixed(0)} ms`);
    await page.close();
  }
  const p = median(pageMs);
  const f = median(floorMs);
  const kp = median(keyPage);
  const kf = median(keyFloor);
  console.log(`${MB} MB file, ${ROUNDS} rounds: seal and send median ${p.toFixed(0)} ms; floor (read, one AES-GCM pass, ` +
    `fetch upload) median ${f.toFixed(0)} ms; ratio ${(p / f).toFixed(2)} (budget ${SEAL_BUDGET})`);
  console.log(`passphrase key median ${kp.toFixed(0)} ms; WebCrypto PBKDF2 600,000 median ${kf.toFixed(0)} ms; ` +
    `ratio ${(kp / kf).toFixed(2)} (budget ${KEY_BUDGET})`);
}

main().then(stopAll, async (e) => {
  console.error(`compose_seal: ${e.message}`);
  await stopAll();
  process.exit(1);
});
