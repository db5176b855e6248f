#!/usr/bin/env node
// Time for a recipient to open a large file secret in the browser, against
// the floor of fetching the same open answers with curl from the same server.
//
// Starts vesk-server on loopback with a temporary database, shares a file of
// random bytes through the built vesk with -file, and for each round (a
// fresh secret each):
//   - Chromium: from the click on the button to the Save link showing
//     (both steps of the open, unwrapping, opening, reading the payload, the
//     Blob), timed inside the page;
//   - curl: both steps of the open of another secret of the same size, the
//     wrapped copy fetched to /dev/null (curl's own time_total, added up);
//   - the browser's own floor, in the same page: what any page must do to
//     hand over a secret of that size as a file: fetch another same-size
//     wrapped copy and its key, pass it once through WebCrypto's AES-CTR and
//     once through its AES-GCM, wrap the result in a Blob, each step in the
//     plain way (the whole answer at once, one call per pass). A page that
//     reads the answer into a buffer of its own and unwraps it in small
//     pieces can come in under it where fresh memory is slow to hand out.
// Prints the median of each, the viewer's ratio to both floors, and the
// median of each round's ratio of the page to the browser's floor measured
// beside it, against the page's budget of 1.2 times. Each round shows what
// the floor's steps took, and the page is also set against the fetch and
// the AES-GCM pass alone: the part of the floor that an open with no key
// step after the answer would leave.
//
// Usage: node bench/viewer_open.mjs [MIB] [ROUNDS]   (defaults: 64 5)
// Binaries from VESK_BIN and VESK_SERVER_BIN, else build/src/vesk and
// build/server/vesk-server; the server is started as the end-to-end tests
// start it, and playwright-core comes from tests/ ("npm ci" there);
// Debian's chromium at /usr/bin/chromium.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SERVER_BIN as SERVER, startServer } from '../tests/e2e/server_harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const VESK = process.env.VESK_BIN || path.join(root, 'build/src/vesk');
const CHROMIUM = '/usr/bin/chromium';
const MIB = Number(process.argv[2] ?? 64);
const ROUNDS = Number(process.argv[3] ?? 5);
// The page may take this many times its floor, from the button to the Save
// link.
const BUDGET = 1.2;
// The whole run, whatever happens: a stuck step ends it.
const DEADLINE_MS = 15 * 60 * 1000;

if (!(MIB > 0) || !Number.isInteger(ROUNDS) || ROUNDS < 1) {
  console.error('usage: node bench/viewer_open.mjs [MIB] [ROUNDS]');
  process.exit(2);
}
for (const [what, file] of [['vesk', VESK], ['vesk-server', SERVER], ['chromium', CHROMIUM]]) {
  if (!fs.existsSync(file)) {
    console.error(`no ${what} at ${file}: build first, or set VESK_BIN and VESK_SERVER_BIN`);
    process.exit(1);
  }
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

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-viewer-bench-'));
let server = null;
let browser = null;

async function stopAll() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  if (server) await server.stop();
  server = null;
  fs.rmSync(tmp, { recursive: true, force: true });
}

const deadline = setTimeout(async () => {
  console.error(`stopped: no result within ${DEADLINE_MS / 60000} minutes`);
  await stopAll();
  process.exit(1);
}, DEADLINE_MS);
deadline.unref();

// The browser's own floor in `page`: what any page must do to hand over a
// secret of that size as a file, for the secret `id`. Milliseconds in all,
// and the share of each step: the fetch of the open answer, the key step,
// the AES-CTR pass, the AES-GCM pass and the Blob.
function floor(page, id) {
  return page.evaluate(async (id) => {
    const base = location.pathname.slice(0, location.pathname.lastIndexOf('/s/'));
    const marks = [performance.now()];
    const answer = await fetch(`${base}/api/open/${id}`, { method: 'POST', cache: 'no-store' });
    const wrapped = await answer.arrayBuffer();
    marks.push(performance.now());
    const released = await fetch(`${base}/api/open/${id}/key`, {
      method: 'POST', cache: 'no-store', headers: { 'Vesk-Open-Ticket': answer.headers.get('Vesk-Open-Ticket') },
    });
    const raw = Uint8Array.from(atob((await released.json()).key.replace(/-/g, '+').replace(/_/g, '/')),
      (c) => c.charCodeAt(0));
    marks.push(performance.now());
    const ctr = await crypto.subtle.importKey('raw', raw, 'AES-CTR', false, ['decrypt']);
    const sealed = await crypto.subtle.decrypt({ name: 'AES-CTR', counter: new Uint8Array(16), length: 64 }, ctr, wrapped);
    marks.push(performance.now());
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const passed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, key, sealed);
    marks.push(performance.now());
    const blob = new Blob([passed]);
    if (blob.size !== sealed.byteLength + 16) throw new Error('the floor went wrong');
    marks.push(performance.now());
    const [fetched, keyed, unwrapped, opened, handed] = marks.slice(1).map((m, i) => m - marks[i]);
    return { ms: marks.at(-1) - marks[0], fetched, keyed, unwrapped, opened, handed };
  }, id);
}

async function main() {
  server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'vesk.db'),
    '--max-bytes', `${MIB * 2 + 1}MiB`]);
  const base = server.url;

  const file = path.join(tmp, 'secret.bin');
  const handle = fs.openSync(file, 'w');
  for (let left = MIB; left > 0; left -= 1) fs.writeSync(handle, crypto.randomBytes(1 << 20));
  fs.closeSync(handle);

  // No token or address of the person running the bench reaches the client.
  const env = { PATH: process.env.PATH, HOME: tmp };
  const share = () => {
    const run = spawnSync(VESK, ['--url', base, '--file', file], { env, encoding: 'utf8', timeout: 120000 });
    if (run.status !== 0) throw new Error(`vesk: ${run.stderr || run.error}`);
    return run.stdout.trim();
  };

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(120000);

  const browserMs = [];
  const curlMs = [];
  const floorMs = [];
  const ratios = [];
  const fetchGcmMs = [];
  const fetchGcmRatios = [];
  const steps = [];
  for (let round = 1; round <= ROUNDS; round += 1) {
    const page = await context.newPage();
    await page.goto(share());
    await page.locator('#reveal').waitFor();
    // The page and its floor run one after the other in the same tab, in
    // turns first, so that neither always meets a warmer or a busier
    // machine; each round's ratio is of the two measured together.
    const other = new URL(share()).pathname.split('/').pop();
    const floorFirst = round % 2 === 0;
    let measured;
    if (floorFirst) measured = await floor(page, other);
    const result = await page.evaluate(() => new Promise((resolve) => {
      const section = document.getElementById('file-result');
      const problem = document.getElementById('problem');
      const start = performance.now();
      const observer = new MutationObserver(() => {
        if (!section.hidden) resolve({ ms: performance.now() - start, name: document.getElementById('file-link').download });
        else if (!problem.hidden) resolve({ error: document.getElementById('problem-title').textContent });
        else return;
        observer.disconnect();
      });
      observer.observe(section, { attributes: true });
      observer.observe(problem, { attributes: true });
      document.getElementById('reveal').click();
    }));
    if (result.error) throw new Error(`round ${round}: the page says: ${result.error}`);
    browserMs.push(result.ms);
    if (!floorFirst) measured = await floor(page, other);
    floorMs.push(measured.ms);
    ratios.push(browserMs.at(-1) / floorMs.at(-1));
    // Fetching the answer and one AES-GCM pass over it: what a page would
    // take if the unwrapping, the key step and the Blob cost nothing.
    fetchGcmMs.push(measured.fetched + measured.opened);
    fetchGcmRatios.push(browserMs.at(-1) / fetchGcmMs.at(-1));
    steps.push(measured);
    await page.close();

    const id = new URL(share()).pathname.split('/').pop();
    const heads = path.join(tmp, 'heads');
    const curl = (url, ...args) => {
      const run = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}',
        '-X', 'POST', '-H', 'Content-Length: 0', '--max-time', '120', ...args, url], { encoding: 'utf8' });
      const [status, size, seconds] = run.stdout.split(' ');
      if (run.status !== 0 || status !== '200') throw new Error(`curl: status ${status}, exit ${run.status}`);
      return { size: Number(size), ms: Number(seconds) * 1000 };
    };
    const copy = curl(`${base}/api/open/${id}`, '-D', heads);
    const ticket = /^vesk-open-ticket: *(\S+)/im.exec(fs.readFileSync(heads, 'utf8'))?.[1];
    if (!ticket) throw new Error('curl: no ticket in the open answer');
    const key = curl(`${base}/api/open/${id}/key`, '-H', `Vesk-Open-Ticket: ${ticket}`);
    const size = copy.size;
    curlMs.push(copy.ms + key.ms);
    const step = steps.at(-1);
    console.log(`round ${round}: browser ${browserMs.at(-1).toFixed(0)} ms, browser floor ` +
      `${floorMs.at(-1).toFixed(0)} ms (ratio ${ratios.at(-1).toFixed(2)}: fetch ${step.fetched.toFixed(0)}, ` +
      `key step ${step.keyed.toFixed(0)}, AES-CTR ${step.unwrapped.toFixed(0)}, AES-GCM ${step.opened.toFixed(0)}, ` +
      `Blob ${step.handed.toFixed(0)}), curl ${curlMs.at(-1).toFixed(0)} ms (${(size / 1048576).toFixed(1)} MiB sealed)`);
  }
  const b = median(browserMs);
  const c = median(curlMs);
  const f = median(floorMs);
  console.log(`${MIB} MiB file, ${ROUNDS} rounds: button to Save link median ${b.toFixed(0)} ms; ` +
    `browser floor (both steps, one AES-CTR and one AES-GCM pass, Blob) median ${f.toFixed(0)} ms, ratio ${(b / f).toFixed(2)}; ` +
    `curl open (both steps) median ${c.toFixed(0)} ms, ratio ${(b / c).toFixed(2)}`);
  const r = median(ratios);
  console.log(`median of the rounds' ratios to the browser floor: ${r.toFixed(2)} ` +
    `(budget ${BUDGET}: ${r <= BUDGET ? 'met' : 'not met'})`);
  console.log(`against the fetch of the answer and one AES-GCM pass alone (median ${median(fetchGcmMs).toFixed(0)} ms): ` +
    `median of the rounds' ratios ${median(fetchGcmRatios).toFixed(2)}, from ${Math.min(...fetchGcmRatios).toFixed(2)} ` +
    `to ${Math.max(...fetchGcmRatios).toFixed(2)}; the key step and the AES-CTR pass come after the whole answer ` +
    `and cannot overlap it`);
}

try {
  await main();
} catch (e) {
  console.error(`viewer_open: ${e.message}`);
  process.exitCode = 1;
} finally {
  await stopAll();
}
