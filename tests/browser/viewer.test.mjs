// The whole road a recipient takes: the real client seals and uploads a
// secret to a real vesk-server, and chromium opens the share link on the
// viewer page. Checks what the person sees and what the page fetches.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { runVeskSync } from '../e2e/vesk_run.mjs';

const CHROMIUM = '/usr/bin/chromium';
const server = process.env.VESK_SERVER_BIN;

function skipReason() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(`no browser at ${CHROMIUM}`);
  if (!server || !fs.existsSync(server)) missing.push(`no vesk-server at ${server || '(VESK_SERVER_BIN unset)'}`);
  if (missing.length === 0) return false;
  // CI has both; a skip there would hide a broken set-up.
  if (process.env.CI) throw new Error(`browser test cannot run in CI: ${missing.join(', ')}`);
  return missing.join(', ');
}

const DAMAGED = 'This link is damaged or incomplete';
const GONE = 'This secret is gone';
const NOT_YET = 'This secret is not available yet';

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
  "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Resolves with `promise`, or rejects once `ms` have passed.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Each test opens a few tabs; a hang must fail the test, not the run.
const TEST = { timeout: 60000 };

describe('viewer page in a browser', { skip: skipReason() }, () => {
  let tmp;
  let serverProcess;
  let base;
  let context;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-browser-'));
    serverProcess = spawn(server, ['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'vesk.db')],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: serverProcess.stdout });
    const first = await within(30000, Promise.race([
      once(lines, 'line').then(([line]) => line),
      once(serverProcess, 'exit').then(([code]) => { throw new Error(`vesk-server exited with ${code}`); }),
    ]), 'vesk-server start');
    const m = /^vesk-server listening on (http:\/\/\S+)$/.exec(first);
    assert.ok(m, `first line of vesk-server: ${first}`);
    base = m[1];

    // Imported here so that a skipped run needs no npm packages.
    let chromium;
    try {
      ({ chromium } = await import('playwright-core'));
    } catch (e) {
      throw new Error(`playwright-core is missing; run "npm ci" in tests/ (${e.message})`);
    }
    // A persistent context gets its own fresh --user-data-dir.
    context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      acceptDownloads: true,
      timeout: 30000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    context.setDefaultTimeout(20000);
  });

  after(async () => {
    try {
      await within(10000, context?.close() ?? Promise.resolve(), 'closing the browser');
    } finally {
      if (serverProcess && serverProcess.exitCode === null && serverProcess.signalCode === null) {
        const exited = once(serverProcess, 'exit');
        serverProcess.kill('SIGTERM');
        await within(5000, exited, 'vesk-server stop').catch(() => serverProcess.kill('SIGKILL'));
      }
      if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
    }
  });

  // No token or address of the person running the tests reaches the client.
  const clientEnv = { ...process.env };
  for (const name of ['VESK_TOKEN', 'VESK_URL', 'KOLV_URL']) delete clientEnv[name];

  // Runs the client against the test's server; returns the share link.
  function share(input, ...args) {
    const run = runVeskSync(['--url', base, ...args], {
      input,
      env: { ...clientEnv, HOME: tmp },
      encoding: 'utf8',
      timeoutMs: 60000,
    });
    assert.equal(run.status, 0, `vesk ${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stdout, /^http:\/\/\S+\/s\/\S+#\S+\n$/, 'vesk prints one link');
    return run.stdout.trimEnd();
  }

  // A fresh tab that records what the page asks of the service and every
  // script error or policy violation.
  async function openTab(link) {
    const page = await context.newPage();
    const seen = { opens: [], requests: [], faults: [] };
    page.on('request', (r) => {
      seen.requests.push(r);
      if (r.url().includes('/api/open/')) seen.opens.push(r);
    });
    page.on('pageerror', (e) => seen.faults.push(`script error: ${e.message}`));
    page.on('console', (msg) => {
      if (msg.text().includes('Content Security Policy')) seen.faults.push(msg.text());
    });
    const response = await page.goto(link);
    return { page, seen, response };
  }

  async function reveal(page, passphrase) {
    if (passphrase !== undefined) await page.getByLabel('Passphrase').fill(passphrase);
    await page.getByRole('button', { name: 'Reveal secret' }).click();
  }

  async function problemTitle(page) {
    const title = page.locator('#problem-title');
    await title.waitFor();
    return title.textContent();
  }

  test('a text secret shows exactly once, and its key never leaves the page', TEST, async () => {
    const secret = '  line one <b>not bold</b> & "quoted"\n\tindented ünïcode 🙂 \\ end  \n';
    const link = share(secret);
    const fragment = link.slice(link.indexOf('#') + 1);

    const first = await openTab(link);
    assert.equal(first.response.headers()['content-security-policy'], CSP);
    assert.equal(first.seen.opens.length, 0, 'nothing is fetched before the button is pressed');
    await reveal(first.page);
    const box = first.page.getByLabel('Secret text');
    await box.waitFor();
    assert.equal(await box.inputValue(), secret, 'the text comes back byte for byte');
    assert.equal(await first.page.locator('main b').count(), 0, 'secret markup is shown as text');
    assert.equal(first.seen.opens.length, 1, 'one view fetched');
    assert.equal(first.seen.opens[0].method(), 'POST');
    for (const r of first.seen.requests) {
      assert.ok(!r.url().includes(fragment) && !(r.postData() ?? '').includes(fragment), `key sent in ${r.url()}`);
    }
    assert.deepEqual(first.seen.faults, []);

    const second = await openTab(link);
    await reveal(second.page);
    assert.equal(await problemTitle(second.page), GONE, 'a one-view secret opens only once');
    assert.equal(await second.page.getByRole('button', { name: 'Reveal secret' }).isVisible(), false,
      'no button once the secret is gone');
    assert.deepEqual(second.seen.faults, []);
    await first.page.close();
    await second.page.close();
  });

  test('a file downloads under its own name with every byte', TEST, async () => {
    const bytes = Buffer.alloc(700);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 8)) & 0xff;
    for (let i = 0; i < 256; i++) bytes[i] = i;
    const name = 'odd name (v2) ünïcode #1.bin';
    const dir = fs.mkdtempSync(path.join(tmp, 'file-'));
    fs.writeFileSync(path.join(dir, name), bytes);
    const link = share('', '--file', path.join(dir, name));

    const { page, seen } = await openTab(link);
    await reveal(page);
    const save = page.getByRole('link', { name: /^Save/ });
    await save.waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
    assert.equal(download.suggestedFilename(), name);
    assert.deepEqual(fs.readFileSync(await download.path()), bytes, 'the downloaded bytes');
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  test('a wrong passphrase fetches nothing, and the right one then opens the secret', TEST, async () => {
    const secret = 'behind a passphrase';
    // Two views: the second tab shows that the wrong try cost none.
    const link = share(secret, '--passphrase', 'correct horse', '--views', '2');
    assert.match(link, /#p1\./);

    const { page, seen } = await openTab(link);
    await reveal(page, 'wrong horse');
    await page.getByText('Wrong passphrase').waitFor();
    assert.equal(await page.getByLabel('Passphrase').inputValue(), '', 'the field is cleared');
    assert.equal(seen.opens.length, 0, 'a wrong passphrase fetches nothing');

    await reveal(page, 'correct horse');
    const box = page.getByLabel('Secret text');
    await box.waitFor();
    assert.equal(await box.inputValue(), secret, 'the secret was still there');
    assert.equal(seen.opens.length, 1);
    assert.deepEqual(seen.faults, []);
    await page.close();

    const second = await openTab(link);
    await reveal(second.page, 'correct horse');
    await second.page.getByLabel('Secret text').waitFor();
    const third = await openTab(link);
    await reveal(third.page, 'correct horse');
    assert.equal(await problemTitle(third.page), GONE, 'two views in all');
    await second.page.close();
    await third.page.close();
  });

  test('a secret that is not available yet says from when', TEST, async () => {
    const at = new Date(Math.floor(Date.now() / 1000) * 1000 + 60 * 1000);
    const link = share('later', '--at', at.toISOString().replace('.000Z', 'Z'));

    const { page, seen } = await openTab(link);
    await reveal(page);
    assert.equal(await problemTitle(page), NOT_YET);
    const utc = await page.locator('#time-utc').textContent();
    const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC$/.exec(utc);
    assert.ok(m, `UTC time shown: ${utc}`);
    const shown = new Date(`${m[1]}T${m[2]}Z`);
    assert.ok(Math.abs(shown - at) <= 2000, `shown ${utc} for ${at.toISOString()}`);
    assert.notEqual(await page.locator('#time-local').textContent(), '', 'local time shown');
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  test('a damaged link says so', TEST, async () => {
    const link = share('intact');
    const [address, fragment] = link.split('#');
    const other = share('another').split('#')[1];
    const passphraseFragment = share('x', '--passphrase', 'p').split('#')[1];
    const cases = [
      { name: 'no fragment', url: address, fetches: 0 },
      { name: 'empty fragment', url: `${address}#`, fetches: 0 },
      { name: 'key cut short', url: `${address}#${fragment.slice(0, -1)}`, fetches: 0 },
      { name: 'unknown form', url: `${address}#x1.${fragment.slice(3)}`, fetches: 0 },
      { name: 'character outside the alphabet', url: `${address}#${fragment.slice(0, -1)}+`, fetches: 0 },
      { name: 'passphrase link without its last field', url: `${address}#${passphraseFragment.split('.').slice(0, 3).join('.')}`, fetches: 0 },
      // A well-formed key that is not this secret's: only opening tells.
      { name: 'key of another secret', url: `${address}#${other}`, fetches: 1 },
    ];
    for (const c of cases) {
      const { page, seen } = await openTab(c.url);
      if (c.fetches) await reveal(page);
      assert.equal(await problemTitle(page), DAMAGED, c.name);
      assert.equal(seen.opens.length, c.fetches, `${c.name}: fetches`);
      assert.deepEqual(seen.faults, [], c.name);
      await page.close();
    }
  });
});
