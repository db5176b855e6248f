// The whole road a recipient takes: the real client seals and uploads a
// secret to a real vesk-server, and chromium opens the share link on the
// viewer page. Checks what the person sees and what the page fetches.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { lease, startServer, stateOf, upload } from '../e2e/server_harness.mjs';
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
const UNREADABLE = 'This secret cannot be shown';
const LOST = 'The secret did not arrive';
const IN_USE = 'Someone else is opening this secret right now';
const IN_USE_TOO_LONG = 'The secret could not be opened yet';
const LAPSED = 'The secret could not be opened';
const BUSY = 'Someone else is opening this secret';

// The two steps of an open: the wrapped copy, then its key.
const LEASE = /\/api\/open\/[^/]+$/;
const KEY = /\/api\/open\/[^/]+\/key$/;
// What the page asks before the button, which counts nothing.
const STATE = /\/api\/secret\/[^/]+$/;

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
const TEST = { timeout: 120000 };

// Contrast ratio of two CSS colours given as "rgb(r, g, b)", by WCAG 2's
// relative luminance.
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(css).slice(1).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('viewer page in a browser', { skip: skipReason() }, () => {
  let tmp;
  let serverProcess;
  let base;
  let service;  // the server as the harness's requests reach it
  let context;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-browser-'));
    // The suite uploads and opens more than a client may in a minute, and
    // leaves opens without their key.
    serverProcess = spawn(server, ['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'vesk.db'),
                                   '--max-client-uploads', '0', '--max-client-opens', '0',
                                   '--max-client-leases', '0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: serverProcess.stdout });
    const first = await within(30000, Promise.race([
      once(lines, 'line').then(([line]) => line),
      once(serverProcess, 'exit').then(([code]) => { throw new Error(`vesk-server exited with ${code}`); }),
    ]), 'vesk-server start');
    const m = /^vesk-server listening on (http:\/\/\S+)$/.exec(first);
    assert.ok(m, `first line of vesk-server: ${first}`);
    base = m[1];
    const url = new URL(base);
    service = { port: Number(url.port), basePath: url.pathname.replace(/\/$/, '') };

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

  // Seals `payload` under a fresh key as the client does and stores it
  // through the API (of `target`, this file's server unless given), for
  // payloads the client would never write; returns the share link.
  async function shareSealed(payload, limits = {}, target = { ...service, url: base }) {
    const key = crypto.randomBytes(32);
    const nonce = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
    const sealed = Buffer.concat([nonce, cipher.update(payload), cipher.final(), cipher.getAuthTag()]);
    const id = await upload(target, { ...limits, blob: sealed });
    return `${target.url.replace(/\/$/, '')}/s/${id}#k1.${key.toString('base64url')}`;
  }

  const idOf = (link) => new URL(link).pathname.split('/').pop();

  // The views the service says are left, counting nothing; 'gone' once
  // there are none.
  async function viewsLeft(link, target = service) {
    const state = await stateOf(target, idOf(link));
    return state.state === 'gone' ? 'gone' : state.views_left;
  }

  // A fresh tab that records what the page asks of the service and every
  // script error or policy violation.
  async function openTab(link) {
    const page = await context.newPage();
    // opens: the first steps, which fetch the wrapped copy; keys: the
    // second steps, which count the view.
    const seen = { opens: [], keys: [], requests: [], faults: [] };
    page.on('request', (r) => {
      seen.requests.push(r);
      if (LEASE.test(r.url())) seen.opens.push(r);
      if (KEY.test(r.url())) seen.keys.push(r);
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
    await first.page.getByRole('button', { name: 'Reveal secret' }).waitFor();
    assert.equal(first.seen.opens.length, 0, 'nothing is fetched before the button is pressed');
    // The page, its style, its modules (one catalogue only) and the
    // secret's state; none of them names where the reader came from.
    // Assets go by names that hold a digest of their contents.
    assert.deepEqual(first.seen.requests.map((r) => new URL(r.url()).pathname.replace(/[^/]+$/, (last) =>
      (/^[\w-]{22}$/.test(last) ? 'ID' : last.replace(/\.[0-9a-f]{12}(\.\w+)$/, '$1')))).sort(),
    ['/api/secret/ID', '/assets/language.js', '/assets/messages-en.js', '/assets/sealing.js', '/assets/viewer.css',
      '/assets/viewer.js', '/s/ID'].map((p) => service.basePath + p));
    for (const r of first.seen.requests) assert.equal(await r.headerValue('referer'), null, r.url());
    await reveal(first.page);
    const box = first.page.getByLabel('Secret text');
    await box.waitFor();
    assert.equal(await box.inputValue(), secret, 'the text comes back byte for byte');
    assert.equal(await first.page.locator('main b').count(), 0, 'secret markup is shown as text');
    assert.equal(first.seen.opens.length, 1, 'one view fetched');
    assert.equal(first.seen.keys.length, 1, 'one key asked for');
    for (const r of [...first.seen.opens, ...first.seen.keys]) assert.equal(r.method(), 'POST');
    for (const r of first.seen.requests) {
      assert.ok(!r.url().includes(fragment) && !(r.postData() ?? '').includes(fragment), `key sent in ${r.url()}`);
    }
    assert.deepEqual(first.seen.faults, []);

    // The page knows before the button that the one view is spent.
    const second = await openTab(link);
    assert.equal(await problemTitle(second.page), GONE, 'a one-view secret opens only once');
    assert.equal(await second.page.getByRole('button', { name: 'Reveal secret' }).isVisible(), false,
      'no button once the secret is gone');
    assert.equal(second.seen.opens.length, 0);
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
    const field = page.getByLabel('Passphrase');
    await page.waitForFunction(() => document.activeElement?.id === 'passphrase', null, { timeout: 5000 })
      .catch(() => assert.fail('the field has no focus on load'));
    // By keyboard alone. Neither an empty nor a wrong passphrase takes the
    // focus from the field, though the field is disabled while the
    // passphrase is checked; a wrong one stays there, selected, with the
    // error tied to the field.
    for (const [typed, message] of [['', 'Enter the passphrase first'], ['wrong horse', 'Wrong passphrase']]) {
      await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      await page.getByText(message).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'passphrase', null, { timeout: 5000 })
        .catch(() => assert.fail(`the focus left the field after ${message}`));
      assert.equal(await field.inputValue(), typed, 'the field keeps what was typed');
      const tied = await page.evaluate(() => {
        const input = document.getElementById('passphrase');
        const described = input.getAttribute('aria-describedby').split(' ')
          .map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
        return { invalid: input.getAttribute('aria-invalid'), described,
          selected: input.value.slice(input.selectionStart, input.selectionEnd),
          live: document.getElementById('passphrase-error').getAttribute('aria-live') };
      });
      assert.equal(tied.invalid, 'true', message);
      assert.match(tied.described, new RegExp(message), `${message}: the field describes itself by its error`);
      assert.equal(tied.selected, typed, `${message}: the text is selected`);
      assert.equal(tied.live, 'assertive', `${message}: the error is announced`);
      assert.equal(seen.opens.length, 0, 'a wrong passphrase fetches nothing');
    }
    // Show and hide: a toggle button, reached with Tab from the field.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'show-passphrase');
    await page.keyboard.press('Space');
    assert.equal(await field.getAttribute('type'), 'text');
    assert.equal(await page.locator('#show-passphrase').getAttribute('aria-pressed'), 'true');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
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
    assert.equal(await problemTitle(third.page), GONE, 'two views in all');
    await second.page.close();
    await third.page.close();
  });

  test('a secret that is not available yet says from when', TEST, async () => {
    const at = new Date(Math.floor(Date.now() / 1000) * 1000 + 60 * 1000);
    const link = share('later', '--at', at.toISOString().replace('.000Z', 'Z'));

    const { page, seen } = await openTab(link);
    assert.equal(await problemTitle(page), NOT_YET);
    const utc = await page.locator('#time-utc').textContent();
    const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC$/.exec(utc);
    assert.ok(m, `UTC time shown: ${utc}`);
    const shown = new Date(`${m[1]}T${m[2]}Z`);
    assert.ok(Math.abs(shown - at) <= 2000, `shown ${utc} for ${at.toISOString()}`);
    assert.match(await page.locator('#problem-text').textContent(), /opens in \d+ (second|minute)s?, \w+day \d\d:\d\d( [AP]M)? \(your time\)/);
    assert.equal(await page.getByRole('button', { name: 'Reveal secret' }).isVisible(), false, 'no button yet');
    assert.equal(seen.opens.length, 0);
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
      { name: 'key one character too long', url: `${address}#${fragment}A`, fetches: 0 },
      { name: 'key followed by a word', url: `${address}#${fragment}.and`, fetches: 0 },
      { name: 'id cut short', url: `${address.slice(0, -1)}#${fragment}`, fetches: 0 },
      // A well-formed key that is not this secret's: only opening tells.
      { name: 'key of another secret', url: `${address}#${other}`, fetches: 1 },
    ];
    for (const c of cases) {
      const { page, seen } = await openTab(c.url);
      if (c.fetches) await reveal(page);
      assert.equal(await problemTitle(page), DAMAGED, c.name);
      assert.equal(seen.opens.length, c.fetches, `${c.name}: fetches`);
      if (!c.fetches) {
        assert.deepEqual(seen.requests.filter((r) => r.url().includes('/api/')).map((r) => r.url()), [],
          `${c.name}: not even the state is asked for`);
      }
      assert.deepEqual(seen.faults, [], c.name);
      await page.close();
    }
  });

  test('a link pasted with what followed it in a sentence still opens', TEST, async () => {
    const tails = ['.', ')', ').', ',', ';', '!', '?', "'", '"', '>', '%20', ' ', '%22%3E', '%23', '#more', '\u00bb'];
    for (const tail of tails) {
      const secret = `pasted with ${tail}`;
      const link = share(secret);
      const { page, seen } = await openTab(link + tail);
      await reveal(page);
      const box = page.getByLabel('Secret text');
      await box.waitFor();
      assert.equal(await box.inputValue(), secret, `tail ${tail}`);
      assert.equal(new URL(page.url()).hash, '', `tail ${tail}: the address keeps no key`);
      assert.deepEqual(seen.faults, [], `tail ${tail}`);
      await page.close();
    }
    // A "#" percent-encoded on the way puts the key in the path.
    const secret = 'its # was encoded';
    const link = share(secret);
    const { page } = await openTab(link.replace('#', '%23'));
    await reveal(page);
    await page.getByLabel('Secret text').waitFor();
    assert.equal(await page.getByLabel('Secret text').inputValue(), secret);
    assert.equal(page.url(), link.split('#')[0], 'the address is the page\'s own');
    await page.close();
  });

  test('a file of tens of MiB opens with every byte', TEST, async () => {
    const bytes = crypto.randomBytes(24 * 1024 * 1024);
    const dir = fs.mkdtempSync(path.join(tmp, 'large-'));
    fs.writeFileSync(path.join(dir, 'large.bin'), bytes);
    const link = share('', '--file', path.join(dir, 'large.bin'));

    const { page, seen } = await openTab(link);
    await page.getByRole('button', { name: 'Reveal secret' }).waitFor();
    // What the progress bar and its announcements go through, and where the
    // focus is meanwhile.
    await page.evaluate(() => {
      const seenHere = { shares: [], said: [], focus: new Set() };
      window.progressSeen = seenHere;
      const bar = document.getElementById('progress');
      new MutationObserver(() => {
        seenHere.shares.push(bar.value);
        seenHere.focus.add(document.activeElement?.id || document.activeElement?.tagName);
      }).observe(bar, { attributes: true });
      const said = document.getElementById('progress-announce');
      new MutationObserver(() => seenHere.said.push(said.textContent)).observe(said, { childList: true });
    });
    await page.getByRole('button', { name: 'Reveal secret' }).press('Enter');
    const save = page.getByRole('link', { name: /^Save/ });
    await save.waitFor();
    const progress = await page.evaluate(() => ({ ...window.progressSeen, focus: [...window.progressSeen.focus] }));
    assert.ok(progress.shares.length >= 4, `progress shown ${progress.shares.length} times`);
    assert.deepEqual(progress.shares, [...progress.shares].sort((x, y) => x - y), 'the bar only grows');
    assert.equal(progress.shares.at(-1), 1, 'the bar ends full');
    assert.deepEqual(progress.said.filter(Boolean), ['25% received', '50% received', '75% received', '100% received']);
    assert.deepEqual(progress.focus, ['working'], 'the focus waits by the progress');
    assert.match(await page.locator('#file-size').textContent(), /^25(\.2)? MB$/);
    // The copy is a third larger than the file; the progress speaks of the file.
    const size = await page.locator('#file-size').textContent();
    assert.equal(await page.locator('#progress-label').textContent(), `${size} of ${size} (100%)`);
    assert.equal(await page.locator('#file-bytes').textContent(), '25,165,824 bytes');
    // Save is a link styled as a button; Space works on it as Enter does.
    await save.focus();
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Space')]);
    const saved = fs.readFileSync(await download.path());
    assert.equal(saved.length, bytes.length, 'the saved size');
    assert.ok(saved.equals(bytes), 'the saved bytes');
    assert.deepEqual(seen.faults, []);
    await download.delete();
    await page.close();
  });

  test('after an open the page says how many views are left and until when', TEST, async () => {
    const cases = [
      { name: 'views left', args: ['--views', '3', '--expire', '2h'], left: /^The link can open it 2 more times until the secret expires/, expiresIn: 7200 },
      { name: 'the last view', args: ['--views', '1'], left: /^That was the last view allowed: the secret is now deleted/ },
      { name: 'a burning secret', args: ['--views', '5', '--burn'], left: /^That was the last view allowed/ },
    ];
    for (const c of cases) {
      const shared = Date.now();
      const link = share('counted', ...c.args);
      const { page, seen } = await openTab(link);
      await reveal(page);
      await page.getByLabel('Secret text').waitFor();
      assert.match(await page.locator('#views-left').textContent(), c.left, c.name);
      assert.equal(await page.locator('#expiry').isVisible(), Boolean(c.expiresIn), `${c.name}: expiry shown`);
      if (c.expiresIn) {
        const utc = await page.locator('#expiry-utc').textContent();
        const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC$/.exec(utc);
        assert.ok(m, `${c.name}: UTC time shown: ${utc}`);
        const shown = Date.parse(`${m[1]}T${m[2]}Z`);
        assert.ok(shown >= shared + c.expiresIn * 1000 - 1000 && shown <= Date.now() + c.expiresIn * 1000,
          `${c.name}: expiry ${utc}, shared at ${new Date(shared).toISOString()}`);
      }
      assert.deepEqual(seen.faults, [], c.name);
      await page.close();
    }
  });

  test('a file name shows its invisible characters and is saved without them', TEST, async () => {
    const cases = [
      // Reads as "invoiceexe.pdf" where the override is obeyed.
      { name: 'invoice\u202Efdp\u200B.exe', shown: 'invoice<U+202E>fdp<U+200B>.exe', marks: 2, saved: 'invoicefdp.exe' },
      { name: '\uFEFFold\\na:me\u2066\u0007.txt', shown: '<U+FEFF>old\\na:me<U+2066><U+0007>.txt', marks: 3, saved: 'name.txt' },
    ];
    for (const c of cases) {
      const dir = fs.mkdtempSync(path.join(tmp, 'name-'));
      fs.writeFileSync(path.join(dir, c.name), 'contents');
      const { page, seen } = await openTab(share('', '--file', path.join(dir, c.name)));
      await reveal(page);
      const save = page.getByRole('link', { name: /^Save/ });
      await save.waitFor();
      const shown = page.locator('#file-name');
      assert.equal(await shown.textContent(), c.shown, c.shown);
      assert.equal(await shown.locator('.invisible-char').count(), c.marks, `${c.shown}: marked`);
      const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
      assert.equal(download.suggestedFilename(), c.saved, c.shown);
      assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'contents');
      assert.deepEqual(seen.faults, [], c.shown);
      await page.close();
    }
  });

  // A proxy in front of the service that passes everything on, except that
  // it cuts off the answers queued in `cuts.lease` (first steps of an open)
  // and `cuts.key` (second steps): 'before' drops the connection once the
  // service has answered without passing a byte on; 'part-way' passes the
  // head and half the body on. Every connection serves one request, so that
  // no open goes out on a reused connection: the browser may send a request
  // again by itself when such a connection closes before any answer.
  async function cuttingProxy() {
    const target = new URL(base);
    const cuts = { lease: [], key: [] };
    const proxy = http.createServer((req, res) => {
      const upstream = http.request({
        host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers,
      }, (answer) => {
        const step = LEASE.test(req.url) ? cuts.lease : KEY.test(req.url) ? cuts.key : [];
        const cut = step.shift();
        if (cut === undefined) {
          res.writeHead(answer.statusCode, { ...answer.headers, connection: 'close' });
          answer.pipe(res);
          return;
        }
        const chunks = [];
        answer.on('data', (chunk) => chunks.push(chunk));
        answer.on('end', () => {
          if (cut === 'before') {
            req.socket.destroy();
            return;
          }
          const body = Buffer.concat(chunks);
          res.writeHead(answer.statusCode, answer.headers);
          res.write(body.subarray(0, body.length >> 1), () => res.socket.destroy());
        });
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
    });
    proxy.listen(0, '127.0.0.1');
    await once(proxy, 'listening');
    return {
      origin: `http://127.0.0.1:${proxy.address().port}`,
      cuts,
      close() {
        proxy.closeAllConnections();
        return new Promise((resolve) => proxy.close(resolve));
      },
    };
  }

  test('an answer cut off costs at most the one view it was for', TEST, async () => {
    // A copy cut off costs no view, and the button fetches another; a key
    // whose answer is lost is asked for again with the same ticket, by the
    // page itself, and counted once.
    const cases = [
      { name: 'copy cut before it starts', step: 'lease', how: 'before' },
      { name: 'copy cut part-way', step: 'lease', how: 'part-way' },
      { name: 'key lost', step: 'key', how: 'before' },
    ];
    const proxy = await cuttingProxy();
    try {
      for (const c of cases) {
        const secret = `lost on the way: ${c.name}\n`.repeat(200);
        const link = share(secret, '--views', '2').replace(new URL(base).origin, proxy.origin);
        proxy.cuts[c.step].push(c.how);
        const { page, seen } = await openTab(link);
        await reveal(page);
        const copyCut = c.step === 'lease';
        if (copyCut) {
          assert.equal(await problemTitle(page), LOST, c.name);
          assert.match(await page.locator('#problem-text').textContent(), /No view was counted/, c.name);
          await reveal(page);
        }
        const box = page.getByLabel('Secret text');
        await box.waitFor();
        assert.equal(await box.inputValue(), secret, `${c.name}: opened`);
        assert.equal(seen.opens.length, copyCut ? 2 : 1, `${c.name}: copies fetched`);
        const tickets = await Promise.all(seen.keys.map((r) => r.headerValue('vesk-open-ticket')));
        assert.equal(tickets.length, copyCut ? 1 : 2, `${c.name}: keys asked for`);
        assert.equal(new Set(tickets).size, 1, `${c.name}: one ticket`);
        assert.equal(await viewsLeft(link), 1, `${c.name}: one view counted`);
        assert.deepEqual(seen.faults, [], c.name);
        await page.close();
      }
    } finally {
      await proxy.close();
    }
  });

  test('an open counts one view, when the page asks for the key with the ticket of its copy', TEST, async () => {
    const link = share('counted once', '--views', '3');
    assert.equal(await viewsLeft(link), 3);
    const { page, seen } = await openTab(link);
    await reveal(page);
    await page.getByLabel('Secret text').waitFor();
    const copy = await seen.opens[0].response();
    assert.match(await copy.headerValue('vesk-open-ticket'), /^[A-Za-z0-9_-]{43}$/);
    assert.equal(await seen.keys[0].headerValue('vesk-open-ticket'), await copy.headerValue('vesk-open-ticket'));
    assert.equal(await viewsLeft(link), 2);
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  test('while someone else is opening the secret, the page waits and then opens it by itself', TEST, async () => {
    // A lease whose key nobody asks for is given back when it runs out.
    const busy = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'in-use.db'), '--open-lease', '2s']);
    try {
      const link = await shareSealed(Buffer.from('{"b":"worth the wait","k":"text"}'), { maxViews: 1 }, busy);
      const { page, seen } = await openTab(link);
      // Someone else takes the one view just before the page asks for it.
      await page.route(LEASE, async (route) => {
        const held = await lease(busy, idOf(link));
        assert.equal(held.status, 200, `the other open: ${held.text}`);
        await route.continue();
      }, { times: 1 });
      await reveal(page);
      await page.getByText(IN_USE).waitFor();
      assert.equal((await seen.opens[0].response()).status(), 409);
      const box = page.getByLabel('Secret text');
      await box.waitFor();
      assert.equal(await box.inputValue(), 'worth the wait');
      assert.equal(await page.locator('#problem').isVisible(), false, 'no problem was shown');
      assert.equal(seen.keys.length, 1);
      assert.equal(await viewsLeft(link, busy), 'gone', 'the page took the one view');
      assert.deepEqual(seen.faults, []);
      await page.close();
    } finally {
      await busy.stop();
    }
  });

  // Answers the page's requests to `step` with `answers` in turn ({ status,
  // code, retryAfter, leaseEndsIn }), and passes the rest on to the service.
  async function refuse(page, step, answers) {
    await page.route(step, (route) => {
      const answer = answers.shift();
      if (!answer) return route.continue();
      return route.fulfill({
        status: answer.status,
        contentType: 'application/json',
        headers: answer.retryAfter ? { 'Retry-After': String(answer.retryAfter) } : {},
        body: JSON.stringify({ error: 'refused by the test', code: answer.code, lease_ends_in: answer.leaseEndsIn }),
      });
    });
  }

  test('a key the service cannot hand out yet is asked for again, and a lapsed ticket opens afresh', TEST, async () => {
    const busy = { status: 503, code: 'unavailable', retryAfter: 1 };
    const failed = { status: 500, code: 'internal' };
    const lapsed = { status: 404, code: 'ticket_unknown' };
    const cases = [
      { name: 'busy twice', keys: [busy, busy], opens: 1, asked: 3, tickets: 1 },
      { name: 'failed once', keys: [failed], opens: 1, asked: 2, tickets: 1 },
      // Each try may have counted the view: the button asks again with the
      // same ticket, and the page warns before it is left meanwhile.
      { name: 'failed every time', keys: Array(4).fill(failed), opens: 1, asked: 4, tickets: 1,
        problem: 'The service failed at the last step', again: true },
      { name: 'lapsed once', keys: [lapsed], opens: 2, asked: 2, tickets: 2 },
      // Three fresh starts after the first, then the page lets the person
      // decide; nothing was counted.
      { name: 'lapsed every time', keys: Array(10).fill(lapsed), opens: 4, asked: 4, tickets: 4, problem: LAPSED },
    ];
    for (const c of cases) {
      const link = share(`asked again: ${c.name}`, '--views', '5');
      const { page, seen } = await openTab(link);
      await refuse(page, KEY, c.keys);
      await reveal(page);
      if (c.problem) {
        assert.equal(await problemTitle(page), c.problem, c.name);
        assert.equal(await page.getByRole('button', { name: 'Reveal secret' }).isEnabled(), true, `${c.name}: button offered`);
        assert.equal(await viewsLeft(link), 5, `${c.name}: nothing counted`);
      }
      if (c.again) {
        const dialogs = [];
        page.on('dialog', (dialog) => {
          dialogs.push(dialog.type());
          dialog.dismiss();
        });
        await Promise.all([page.waitForEvent('dialog'), page.evaluate(() => { location.reload(); })]);
        assert.deepEqual(dialogs, ['beforeunload'], `${c.name}: warned before the reload`);
        await reveal(page);
      }
      if (!c.problem || c.again) {
        const box = page.getByLabel('Secret text');
        await box.waitFor();
        assert.equal(await box.inputValue(), `asked again: ${c.name}`, c.name);
        assert.equal(await viewsLeft(link), 4, `${c.name}: one view counted`);
      }
      assert.equal(seen.opens.length, c.opens, `${c.name}: copies fetched`);
      const tickets = await Promise.all(seen.keys.map((r) => r.headerValue('vesk-open-ticket')));
      assert.equal(tickets.length, c.asked + (c.again ? 1 : 0), `${c.name}: keys asked for`);
      assert.equal(new Set(tickets).size, c.tickets, `${c.name}: tickets`);
      assert.deepEqual(seen.faults, [], c.name);
      await page.close();
    }
  });

  test('a secret in use is waited for until the hold the service announced ends, then the button is offered again', TEST, async () => {
    const cases = [
      // No hold said: two minutes.
      { name: 'no hold said', leaseEndsIn: undefined, said: IN_USE, fewest: 2, most: 25,
        text: /for two minutes\. No view was counted here\./ },
      // A hold of five minutes: waited for, and a few seconds more.
      { name: 'a hold of 300 s', leaseEndsIn: 300, said: 'their hold on it ends in 5 minutes, or sooner', fewest: 50, most: 63,
        text: /after the hold it had when this page began to wait had ended: .* anyone who has it can do\..* tell the sender: deleting the secret ends it\.$/ },
    ];
    for (const c of cases) {
      const link = share('patience', '--views', '1');
      const page = await context.newPage();
      // The page's clock runs only as the test moves it on.
      await page.clock.install();
      await page.goto(link);
      const inUse = Array(100).fill({ status: 409, code: 'in_use', retryAfter: 5, leaseEndsIn: c.leaseEndsIn });
      await refuse(page, LEASE, inUse);
      await reveal(page);
      await page.getByText(c.said).waitFor();
      const problem = page.locator('#problem-title');
      for (let moves = 0; !(await problem.isVisible()); moves++) {
        assert.ok(moves < 100, `${c.name}: the page still waits after 500 s`);
        await page.clock.fastForward(5000);
      }
      assert.equal(await problem.textContent(), IN_USE_TOO_LONG, c.name);
      assert.match(await page.locator('#problem-text').textContent(), c.text, c.name);
      const tries = 100 - inUse.length;
      assert.ok(tries >= c.fewest && tries <= c.most, `${c.name}: tries ${tries}`);
      // Once the other open is done, the button opens the secret.
      inUse.length = 0;
      await reveal(page);
      const box = page.getByLabel('Secret text');
      await box.waitFor();
      assert.equal(await box.inputValue(), 'patience', c.name);
      await page.close();
    }
  });

  test('the payload is read only in the two shapes the client writes', TEST, async () => {
    const text = (b) => `{"b":"${b}","k":"text"}`;
    const file = (b, n = 'f.bin') => `{"b":"${b}","k":"file","n":"${n}"}`;
    const base64 = (bytes) => Buffer.from(bytes).toString('base64');
    const cases = [
      { name: 'text with every escape',
        payload: text(String.raw`q\"b\\s\/ \b\f\n\t\u0000\u001b\u003c\u003e\u0026\u2028\u2029 \ud83d\ude42 ü`),
        text: 'q"b\\s/ \b\f\n\t\u0000\u001b<>&\u2028\u2029 \u{1F642} ü' },
      { name: 'empty text', payload: text(''), text: '' },
      { name: 'text that holds a file\'s members', payload: text(String.raw`\",\"k\":\"file\",\"n\":\"x`),
        text: '","k":"file","n":"x' },
      { name: 'file name with an escape', payload: file(base64([7]), String.raw`a\u0026b.bin`), bytes: [7], fileName: 'a&b.bin' },
      ['members in another order', '{"k":"text","b":"x"}'],
      ['a line feed after the object', `${text('x')}\n`],
      ['an extra member', '{"b":"x","k":"text","n":"y"}'],
      ['a file without a name', '{"b":"QQ==","k":"file"}'],
      ['a control character not escaped', text('a\tb')],
      ['an unescaped quotation mark', text('a"b')],
      ['a byte that is not UTF-8', Buffer.concat([Buffer.from('{"b":"'), Buffer.from([0xff]), Buffer.from('","k":"text"}')])],
      // A file's body: canonical base64 only.
      { name: 'no padding', payload: file(base64([0xfb, 0xff, 0xbf])), bytes: [0xfb, 0xff, 0xbf] },
      { name: 'two padding characters', payload: file(base64([0, 1, 2, 255])), bytes: [0, 1, 2, 255] },
      { name: 'one padding character', payload: file(base64([1, 2, 3, 4, 5])), bytes: [1, 2, 3, 4, 5] },
      { name: 'empty file', payload: file(''), bytes: [] },
      ['unused bits set before two padding characters', file('QR==')],
      ['unused bits set before one padding character', file('QUJ=')],
      ['missing padding', file('QQ')],
      ['white space', file('QUJD    REVG')],
      ['padding in the middle', file('QQ==QUJD')],
      ['a character of the URL alphabet', file('QUJ-')],
    ];
    // One tab for the whole table: each case is a page of its own there.
    const { page, seen } = await openTab('about:blank');
    for (const row of cases) {
      const c = Array.isArray(row) ? { name: row[0], payload: row[1] } : row;
      const { name } = c;
      seen.opens.length = 0;
      await page.goto(await shareSealed(Buffer.from(c.payload)));
      await reveal(page);
      if (c.text !== undefined) {
        const box = page.getByLabel('Secret text');
        await box.waitFor();
        assert.equal(await box.inputValue(), c.text, name);
      } else if (c.bytes) {
        const save = page.getByRole('link', { name: /^Save/ });
        await save.waitFor();
        const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
        assert.equal(download.suggestedFilename(), c.fileName ?? 'f.bin', name);
        assert.deepEqual([...fs.readFileSync(await download.path())], c.bytes, name);
      } else {
        assert.equal(await problemTitle(page), UNREADABLE, name);
      }
      assert.equal(seen.opens.length, 1, name);
      assert.deepEqual(seen.faults, [], name);
    }
    await page.close();
  });

  // Answers both steps of an open on `page` as a vector gives them: its
  // blob wrapped under its wrap_key.
  async function answerWith(page, v) {
    const ticket = crypto.randomBytes(32).toString('base64url');
    await page.route(LEASE, (route) => route.fulfill({
      status: 200,
      contentType: 'application/octet-stream',
      headers: { 'Vesk-Open-Ticket': ticket },
      body: Buffer.from(v.wrapped, 'base64'),
    }), { times: 1 });
    await page.route(KEY, (route) => {
      const given = route.request().headers()['vesk-open-ticket'];
      return given === ticket
        ? route.fulfill({ status: 200, contentType: 'application/json',
          body: `{"key":"${v.wrap_key}","views_left":0,"expires_at":"2030-01-01T00:00:00Z"}` })
        : route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"wrong ticket","code":"bad_ticket"}' });
    }, { times: 1 });
  }

  // The vectors that the C++ opening and vesk-open check too: the page must
  // come to the same result for every one. Where a vector gives the copy the
  // service hands out (its blob wrapped under a key of its own), the page is
  // given that copy and that key.
  test('every interoperability vector opens as it does in the terminal', { timeout: 180000 }, async () => {
    const { vectors } = JSON.parse(fs.readFileSync(new URL('../data/interop/vectors.json', import.meta.url), 'utf8'));
    const { page, seen } = await openTab('about:blank');
    for (const v of vectors) {
      const id = await upload(service, { blob: Buffer.from(v.blob, 'base64') })
        .catch((e) => assert.fail(`${v.name}: ${e.message}`));
      seen.opens.length = 0;
      await page.unrouteAll();
      if (v.wrap_key !== undefined) await answerWith(page, v);
      await page.goto(`${base}/s/${id}#${v.fragment}`);
      if (v.expect === 'damaged_link') {
        assert.equal(await problemTitle(page), DAMAGED, v.name);
        assert.equal(seen.opens.length, 0, `${v.name}: nothing fetched`);
        continue;
      }
      await reveal(page, v.passphrase);
      if (v.expect === 'wrong_passphrase') {
        await page.getByText('Wrong passphrase').waitFor();
        assert.equal(seen.opens.length, 0, `${v.name}: nothing fetched`);
        continue;
      }
      if (v.expect === 'text') {
        const box = page.getByLabel('Secret text');
        await box.waitFor();
        // A text box reads its line breaks back normalised; the page copies
        // the text as it arrived.
        const text = Buffer.from(v.text, 'base64').toString('utf8').replace(/\r\n?/g, '\n');
        assert.equal(await box.inputValue(), text, v.name);
      } else if (v.expect === 'file') {
        const save = page.getByRole('link', { name: /^Save/ });
        await save.waitFor();
        assert.equal(await save.getAttribute('download'), v.save_as, `${v.name}: the name offered`);
        const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
        assert.ok(fs.readFileSync(await download.path()).equals(Buffer.from(v.bytes, 'base64')), `${v.name}: the bytes`);
        await download.delete();
      } else {
        const title = { damaged_secret: DAMAGED, unreadable: UNREADABLE }[v.expect];
        assert.ok(title, `${v.name}: unknown outcome ${v.expect}`);
        assert.equal(await problemTitle(page), title, v.name);
      }
      assert.equal(seen.opens.length, 1, `${v.name}: one fetch`);
    }
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  // A tab of the page that opens nothing, and the address of the sealing
  // module as the page's script imports it, under whatever name it is served.
  async function sealingTab() {
    const { page, seen } = await openTab(`${base}/s/AAAAAAAAAAAAAAAAAAAAAA#k1.short`);
    await problemTitle(page);
    const sealingUrl = await page.evaluate(async () => {
      const viewer = document.querySelector('script[type="module"]').src;
      const imported = /from '(\.\/sealing[^']*)'/.exec(await (await fetch(viewer)).text());
      return imported && new URL(imported[1], viewer).href;
    });
    assert.ok(sealingUrl, 'the page loaded the sealing module');
    return { page, seen, sealingUrl };
  }

  // The copy the service hands out is the sealed blob under AES-256-CTR
  // from a zero counter; the page unwraps it over itself in pieces, which
  // must give back exactly what that cipher does in one pass, on lengths
  // that end inside, on and past a block and a piece, up to a copy of
  // many pieces and a tail. Node's own cipher is the reference.
  test('the page unwraps a copy of any length exactly as AES-256-CTR from a zero counter', TEST, async () => {
    const PIECE = 256 << 10;
    const lengths = [0, 1, 15, 16, 17, PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 16, 51 * PIECE + 7];
    // The same bytes on both sides (the page makes them alike), made rather
    // than carried over.
    const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 151 + (i >>> 9)) & 255);
    const key = crypto.randomBytes(32);
    const expected = lengths.map((n) => {
      const cipher = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
      const plain = Buffer.concat([cipher.update(pattern(n)), cipher.final()]);
      return crypto.createHash('sha256').update(plain).digest('hex');
    });
    const { page, seen, sealingUrl } = await sealingTab();
    const got = await page.evaluate(async ({ url, lengths, key }) => {
      const { unwrap } = await import(url);
      const make = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 151 + (i >>> 9)) & 255);
      const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
      const results = [];
      for (const n of lengths) {
        const wrapped = make(n);
        const rawKey = Uint8Array.from(key);
        await unwrap(rawKey, wrapped);
        results.push({
          length: wrapped.length,
          digest: hex(await crypto.subtle.digest('SHA-256', wrapped)),
          keyWiped: rawKey.every((b) => b === 0),
        });
      }
      return results;
    }, { url: sealingUrl, lengths, key: [...key] });
    got.forEach((r, i) => {
      assert.deepEqual(r, { length: lengths[i], digest: expected[i], keyWiped: true },
        `a copy of ${lengths[i]} bytes`);
    });
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  // The other direction: the pages' own sealing, given a vector's key,
  // nonce and salt where the command-line client would draw them, makes the
  // vector's blob and link byte for byte.
  test('the pages\' sealing makes every vector\'s blob and link from its key and nonce', { timeout: 120000 }, async () => {
    const { vectors } = JSON.parse(fs.readFileSync(new URL('../data/interop/vectors.json', import.meta.url), 'utf8'));
    // A payload another JSON writer made: it opens, but the pages write it otherwise.
    const OTHER_WRITER = new Set(['text with an escaped surrogate pair']);
    const cases = [];
    for (const v of vectors.filter((x) => x.expect === 'text' || x.expect === 'file')) {
      const blob = Buffer.from(v.blob, 'base64');
      const parts = v.fragment.split('.');
      let key;
      const draws = [];
      if (parts[0] === 'k1') {
        key = Buffer.from(parts[1], 'base64url');
        draws.push(key, blob.subarray(0, 12));
      } else {
        const [salt, wrapNonce, wrapped] = parts.slice(1).map((p) => Buffer.from(p, 'base64url'));
        const wrapping = crypto.pbkdf2Sync(Buffer.from(v.passphrase), salt, 600000, 32, 'sha256');
        const decipher = crypto.createDecipheriv('aes-256-gcm', wrapping, wrapNonce);
        decipher.setAuthTag(wrapped.subarray(32));
        key = Buffer.concat([decipher.update(wrapped.subarray(0, 32)), decipher.final()]);
        draws.push(key, blob.subarray(0, 12), salt, wrapNonce);
      }
      cases.push({ v, draws: draws.map((d) => [...d]) });
    }
    const { page, seen, sealingUrl } = await sealingTab();
    for (const { v, draws } of cases) {
      const made = await page.evaluate(async ({ url, v, draws }) => {
        const sealing = await import(url);
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const payload = v.expect === 'text'
          ? sealing.textPayload(new TextDecoder().decode(bytes(v.text)))
          : sealing.filePayload(v.file_name, bytes(v.bytes));
        const real = crypto.getRandomValues;
        const queue = draws.map((d) => Uint8Array.from(d));
        crypto.getRandomValues = (out) => {
          const next = queue.shift();
          if (!next || next.length !== out.length) throw new Error(`an unexpected draw of ${out.length} bytes`);
          out.set(next);
          return out;
        };
        try {
          const sealed = await sealing.sealPayload(payload, v.passphrase ?? '');
          return { blob: btoa(String.fromCharCode(...sealed.blob)), fragment: sealed.fragment, left: queue.length };
        } finally {
          crypto.getRandomValues = real;
        }
      }, { url: sealingUrl, v, draws });
      assert.equal(made.left, 0, `${v.name}: every draw used`);
      assert.equal(made.fragment, v.fragment, `${v.name}: the link`);
      if (OTHER_WRITER.has(v.name)) assert.notEqual(made.blob, v.blob, v.name);
      else assert.equal(made.blob, v.blob, `${v.name}: the blob`);
    }
    assert.deepEqual(seen.faults, []);
    await page.close();
  });

  // vesk seals, the page opens: text and file, with and without a
  // passphrase, across the languages, with the file's size in each one's
  // digits and grouping.
  test('what vesk seals, the page opens, in every language', { timeout: 120000 }, async () => {
    const dir = fs.mkdtempSync(path.join(tmp, 'interop-'));
    const bytes = crypto.randomBytes(123456);
    fs.writeFileSync(path.join(dir, 'report 2024.bin'), bytes);
    const cases = [
      { tags: ['en-GB'], text: 'plain text ✓\n' },
      { tags: ['de-DE'], text: 'mit Passphrase\n', passphrase: 'Kennwort ü' },
      { tags: ['fr-FR'], file: 'report 2024.bin' },
      { tags: ['es-ES'], file: 'report 2024.bin', passphrase: 'contraseña' },
      { tags: ['pt-BR'], text: 'segredo 🙂' },
      { tags: ['ja-JP'], file: 'report 2024.bin' },
      { tags: ['ar-EG'], file: 'report 2024.bin', passphrase: 'كلمة' },
    ];
    for (const c of cases) {
      const what = `${c.tags[0]}: ${c.file ? 'file' : 'text'}${c.passphrase ? ' with a passphrase' : ''}`;
      const args = [...(c.file ? ['--file', path.join(dir, c.file)] : []),
        ...(c.passphrase ? ['--passphrase', c.passphrase] : [])];
      const link = share(c.text ?? '', ...args);
      const page = await tabIn(c.tags);
      await page.goto(link);
      if (c.passphrase) await page.locator('#passphrase').fill(c.passphrase);
      await page.locator('#reveal').click();
      if (c.text) {
        await page.locator('#secret-text').waitFor();
        assert.equal(await page.locator('#secret-text').inputValue(), c.text, what);
      } else {
        const save = page.locator('#file-link');
        await save.waitFor();
        const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
        assert.equal(download.suggestedFilename(), c.file, what);
        assert.ok(fs.readFileSync(await download.path()).equals(bytes), `${what}: the bytes`);
        await download.delete();
        const digits = new Intl.NumberFormat(c.tags[0]).format(bytes.length);
        assert.ok((await page.locator('#file-bytes').textContent()).includes(digits), `${what}: ${digits}`);
      }
      await page.close();
    }
  });

  test('the page tells the state of the secret before the button, and asks again by itself', TEST, async () => {
    const inAnHour = new Date(Math.floor(Date.now() / 1000) * 1000 + 3600 * 1000).toISOString().replace('.000Z', 'Z');
    const deleted = share('deleted');
    const removed = await fetch(`${base}/api/secret/${idOf(deleted)}`, { method: 'DELETE' });
    assert.equal(removed.status, 204);
    const WAIT = Symbol('wait');
    const inUse = { status: 200,
      body: '{"state":"in_use","views_left":1,"expires_at":"2030-01-01T00:00:00Z","retry_after":1,"lease_ends_in":95}' };
    const inUseLong = { status: 200,
      body: '{"state":"in_use","views_left":1,"expires_at":"2030-01-01T00:00:00Z","retry_after":1,"lease_ends_in":287}' };
    const notYetSoon = () => {
      const at = new Date(Math.ceil(Date.now() / 1000) * 1000 + 3000).toISOString().replace('.000Z', 'Z');
      return { status: 200, body: `{"state":"not_yet","views_left":1,"expires_at":"2030-01-01T00:00:00Z","available_at":"${at}"}` };
    };
    const cases = [
      { name: 'fresh', link: share('fresh', '--views', '3', '--expire', '2h'),
        state: /^It can be opened 3 more times\. It expires in 2 hours, \w+day \d\d:\d\d( [AP]M)? \(your time\)\.$/,
        title: 'A secret for you', button: true },
      { name: 'the last view', link: share('last', '--views', '1'), state: /^This is its last view: once you open it/,
        title: 'A secret for you', button: true },
      { name: 'not yet', link: share('later', '--at', inAnHour), problem: NOT_YET, calm: true, button: false },
      { name: 'gone', link: deleted, problem: GONE, calm: false, button: false,
        text: /If you did not open it yourself, tell the sender/ },
      // Someone else holds the one view: the page waits, then offers the
      // button once the service says it can be opened.
      // The time left is the other open's hold, said with what can keep it
      // busy and what ends it; the page asks again as soon as it is told.
      { name: 'busy', link: share('busy'), states: [inUse, inUse, WAIT], problem: BUSY, calm: true, button: false, then: 3,
        text: /^Someone is opening this secret right now; their hold on it ends in 95 seconds, or sooner .* It may be you, in another tab or window, or anyone else who has the link: whoever has it can keep the secret busy by opening it again\..* If it stays busy and that is not you, tell the sender: deleting the secret ends it\.$/ },
      { name: 'busy for minutes', link: share('busy long'), states: [inUseLong, WAIT], problem: BUSY, calm: true, button: false,
        then: 2, text: /their hold on it ends in 5 minutes, or sooner/ },
      // The time comes while the page is open: the button appears by itself.
      { name: 'not yet, then ready', link: share('soon'), states: [notYetSoon, WAIT], problem: NOT_YET, calm: true,
        button: false, then: 2 },
    ];
    for (const c of cases) {
      const page = await context.newPage();
      const asked = [];
      // WAIT holds the page's next question until the state shown first
      // has been checked.
      let checked;
      const held = new Promise((resolve) => { checked = resolve; });
      await page.route(STATE, async (route) => {
        asked.push(route.request().method());
        const next = c.states?.shift();
        if (next === WAIT) await held;
        const answer = typeof next === 'function' ? next() : next;
        return answer && answer !== WAIT ? route.fulfill({ ...answer, contentType: 'application/json' }) : route.continue();
      });
      const opens = [];
      page.on('request', (r) => { if (LEASE.test(r.url())) opens.push(r); });
      await page.goto(c.link);
      if (c.problem) {
        assert.equal(await problemTitle(page), c.problem, c.name);
        assert.equal(await page.evaluate(() => document.getElementById('problem').classList.contains('calm')), c.calm,
          `${c.name}: calm style`);
        assert.equal(await page.title(), c.problem, `${c.name}: the title follows`);
        if (c.text) assert.match(await page.locator('#problem-text').textContent(), c.text, c.name);
      } else {
        await page.getByRole('button', { name: 'Reveal secret' }).waitFor();
        assert.match(await page.locator('#state').textContent(), c.state, c.name);
        assert.equal(await page.title(), c.title, c.name);
      }
      assert.equal(await page.getByRole('button', { name: 'Reveal secret' }).isVisible(), c.button, `${c.name}: button`);
      checked();
      if (c.then) {
        await page.getByRole('button', { name: 'Reveal secret' }).waitFor();
        assert.equal(await page.locator('#problem').isVisible(), false, `${c.name}: the wait is over`);
        assert.equal(asked.length, c.then, `${c.name}: asked again when the service said to`);
        assert.equal(await page.locator('#status').textContent(), 'The secret can be opened now.', `${c.name}: announced`);
      } else {
        assert.equal(await page.locator('#status').textContent(), '', `${c.name}: nothing announced`);
      }
      assert.equal(opens.length, 0, `${c.name}: nothing is opened before the button`);
      await page.close();
    }
  });

  test('a last view is never lost silently: a warning before leaving, then a note', TEST, async () => {
    const cases = [
      { name: 'reload after the last view', views: 1, leave: (page) => page.reload(), warned: true, note: /that was its last view/ },
      { name: 'back after the last view', views: 1, leave: async (page) => { await page.goto(`${base}/`); await page.goBack(); },
        warned: true, note: /that was its last view/ },
      { name: 'reload with views left', views: 2, leave: (page) => page.reload(), warned: false,
        note: /removed the key from the address bar, but your browser’s history may still hold the whole link/ },
    ];
    for (const c of cases) {
      const secret = `kept in mind: ${c.name}`;
      const link = share(secret, '--views', String(c.views));
      const { page, seen } = await openTab(link);
      await reveal(page);
      await page.getByLabel('Secret text').waitFor();
      assert.equal(new URL(page.url()).hash, '', `${c.name}: the address lost the key`);
      assert.equal(await page.evaluate(() => location.hash), '', `${c.name}: so did the history entry`);
      // The note before the Copy button, and announced.
      const order = await page.evaluate(() => {
        const note = document.getElementById('used-note');
        const copy = document.getElementById('copy');
        return { before: Boolean(note.compareDocumentPosition(copy) & Node.DOCUMENT_POSITION_FOLLOWING),
          role: note.getAttribute('role') };
      });
      assert.deepEqual(order, { before: true, role: 'status' }, c.name);
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.type());
        dialog.accept();
      });
      await c.leave(page);
      assert.deepEqual(dialogs, c.warned ? ['beforeunload'] : [], `${c.name}: warned`);
      assert.equal(await problemTitle(page), 'You already opened this secret here', c.name);
      assert.match(await page.locator('#problem-text').textContent(), c.note, c.name);
      assert.equal(await page.getByLabel('Secret text').isVisible(), false, `${c.name}: the secret is not shown`);
      assert.equal(await page.evaluate(() => document.getElementById('secret-text').value), '', `${c.name}: nor kept`);
      const stored = await page.evaluate(() => JSON.stringify(Object.entries(sessionStorage)));
      assert.ok(!stored.includes(idOf(link)) && !stored.includes(secret) && !stored.includes(link.split('#')[1]),
        `${c.name}: the tab's storage holds no id, key or secret`);
      assert.equal(seen.opens.length, 1, `${c.name}: nothing fetched again`);
      assert.deepEqual(seen.faults, [], c.name);
      await page.close();
    }
  });

  test('English, German, Japanese and Arabic: every state passes axe-core and fits 320 px', { timeout: 400000 }, async () => {
    const axeSource = fs.readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
    const languages = [
      { tags: ['en-GB'], lang: 'en', dir: 'ltr', reveal: 'Reveal secret', wrong: 'Wrong passphrase' },
      { tags: ['de-AT', 'de'], lang: 'de', dir: 'ltr', reveal: 'Geheimnis öffnen', wrong: 'Falsche Passphrase' },
      { tags: ['ja-JP'], lang: 'ja', dir: 'ltr', reveal: 'シークレットを開く', wrong: 'パスフレーズが違います' },
      { tags: ['ar-EG'], lang: 'ar', dir: 'rtl', reveal: 'كشف السر', wrong: 'عبارة المرور غير صحيحة' },
    ];
    const inAnHour = new Date(Math.floor(Date.now() / 1000) * 1000 + 3600 * 1000).toISOString().replace('.000Z', 'Z');
    const dir = fs.mkdtempSync(path.join(tmp, 'i18n-'));
    fs.writeFileSync(path.join(dir, 'rechnung\u202Efdp.exe'), 'contents');

    // Checks the page as it stands, in both colour schemes and at a phone's
    // and a desktop's width.
    async function check(page, what) {
      for (const colorScheme of ['light', 'dark']) {
        // A phone, the width where the card stops filling the window, a desktop.
        for (const width of [320, 640, 1280]) {
          await page.emulateMedia({ colorScheme });
          await page.setViewportSize({ width, height: 800 });
          const { overflow, left, right } = await page.evaluate(() => {
            const card = document.querySelector('main').getBoundingClientRect();
            const root = document.documentElement;
            return { overflow: root.scrollWidth - root.clientWidth, left: card.left, right: root.clientWidth - card.right };
          });
          assert.ok(overflow <= 0, `${what}, ${colorScheme}, ${width} px: ${overflow} px too wide`);
          // A button may wrap between its words, never inside one: a word
          // of a script that breaks anywhere would stand a character a line.
          const broken = await page.evaluate(() => [...document.querySelectorAll('#show-passphrase, #reveal, #copy')]
            .filter((button) => button.getClientRects().length > 0)
            .filter((button) => {
              const range = document.createRange();
              range.selectNodeContents(button);
              const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
              return lines > button.textContent.trim().split(/\s+/).length;
            }).map((button) => `${button.id}: ${button.textContent}`));
          assert.deepEqual(broken, [], `${what}, ${colorScheme}, ${width} px: buttons broken inside a word`);
          if (width > 576) assert.ok(left >= 8 && right >= 8, `${what}, ${width} px: the card touches the edge (${left}, ${right})`);
          else assert.ok(Math.abs(left) < 1 && Math.abs(right) < 1, `${what}, ${width} px: the card fills the width (${left}, ${right})`);
          const violations = await page.evaluate(async () => (await window.axe.run(document))
            .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
          assert.deepEqual(violations, [], `${what}, ${colorScheme}, ${width} px`);
        }
      }
    }

    for (const l of languages) {
      const page = await context.newPage();
      // Leaving a last view asks first; here it may go.
      page.on('dialog', (dialog) => dialog.accept());
      await page.addInitScript((tags) => {
        Object.defineProperty(navigator, 'languages', { get: () => tags });
      }, l.tags);
      const prepare = async () => {
        // The devtools protocol's evaluation is not bound by the page's
        // policy, which allows no script but its own.
        await page.evaluate(axeSource);
        // The page takes its language once its catalogue has loaded.
        const wanted = `${l.lang} ${l.dir}`;
        const shown = () => `${document.documentElement.lang} ${document.documentElement.dir}`;
        await page.waitForFunction((want) => `${document.documentElement.lang} ${document.documentElement.dir}` === want,
          wanted).catch(() => {});
        assert.equal(await page.evaluate(shown), wanted);
      };
      const visit = async (link) => {
        await page.goto(link);
        await prepare();
      };
      const deleted = share('deleted');
      assert.equal((await fetch(`${base}/api/secret/${idOf(deleted)}`, { method: 'DELETE' })).status, 204);
      const states = [
        ['the button, with a passphrase', async () => {
          await visit(share('x', '--passphrase', 'p', '--views', '2'));
          await page.getByRole('button', { name: l.reveal }).waitFor();
        }],
        ['a wrong passphrase', async () => {
          await page.locator('#passphrase').fill('falsch');
          await page.getByRole('button', { name: l.reveal }).click();
          await page.getByText(l.wrong).waitFor();
        }],
        ['a text secret', async () => {
          await visit(share('Geheim \u0633\u0631\n'.repeat(30)));
          await page.getByRole('button', { name: l.reveal }).click();
          await page.locator('#secret-text').waitFor();
          assert.equal(await page.locator('#secret-text').getAttribute('translate'), 'no');
        }],
        ['the note after a reload', async () => {
          await page.reload();
          await prepare();
          await page.locator('#problem-title').waitFor();
        }],
        ['a file with a reversing character in its name', async () => {
          await visit(share('', '--file', path.join(dir, 'rechnung\u202Efdp.exe')));
          await page.getByRole('button', { name: l.reveal }).click();
          await page.locator('#file-link').waitFor();
          assert.equal(await page.locator('#file-name-note').isVisible(), true);
        }],
        ['not yet', async () => {
          await visit(share('later', '--at', inAnHour));
          await page.locator('#problem-title').waitFor();
        }],
        ['gone', async () => {
          await visit(deleted);
          await page.locator('#problem-title').waitFor();
        }],
        ['someone else opening it', async () => {
          await page.route(STATE, (route) => route.fulfill({ contentType: 'application/json',
            body: '{"state":"in_use","views_left":1,"expires_at":"2030-01-01T00:00:00Z","retry_after":5,"lease_ends_in":287}' }),
          { times: 1 });
          await visit(share('busy'));
          await page.locator('#problem-title').waitFor();
          // The hold's time is filled in, as minutes, never as the raw figure.
          const said = await page.locator('#problem-text').textContent();
          assert.ok(!said.includes('{') && !said.includes('287'), `${l.lang}: ${said}`);
        }],
        ['a damaged link', async () => {
          await visit(`${base}/s/AAAAAAAAAAAAAAAAAAAAAA#k1.short`);
          await page.locator('#problem-title').waitFor();
        }],
      ];
      for (const [what, reach] of states) {
        await reach();
        await check(page, `${l.lang}: ${what}`);
      }
      await page.close();
    }
  });

  // A tab whose browser asks for `tags` as its languages.
  async function tabIn(tags) {
    const page = await context.newPage();
    await page.addInitScript((wanted) => {
      Object.defineProperty(navigator, 'languages', { get: () => wanted });
    }, tags);
    return page;
  }

  test('in Arabic, a secret and a file name are drawn in their own direction', TEST, async () => {
    const dir = fs.mkdtempSync(path.join(tmp, 'bidi-'));
    const cases = [
      { name: 'a text in Latin letters', text: 'password: hunter2!', direction: 'ltr' },
      { name: 'a text in Arabic', text: '\u0643\u0644\u0645\u0629 \u0627\u0644\u0633\u0631: 1234', direction: 'rtl' },
      { name: 'a file name in Latin letters', file: '(draft) notes v2.txt', direction: 'ltr' },
    ];
    for (const c of cases) {
      const page = await tabIn(['ar']);
      let link;
      if (c.file) {
        fs.writeFileSync(path.join(dir, c.file), 'draft');
        link = share('', '--file', path.join(dir, c.file));
      } else {
        link = share(c.text);
      }
      await page.goto(link);
      await page.getByRole('button', { name: 'كشف السر' }).click();
      const shown = page.locator(c.file ? '#file-name' : '#secret-text');
      await shown.waitFor();
      const drawn = await shown.evaluate((element) => ({
        page: getComputedStyle(document.documentElement).direction,
        own: getComputedStyle(element).direction,
        // Where the first character stands against the last: left of it in
        // a name drawn left to right.
        firstLeft: element.tagName === 'TEXTAREA' ? null : (() => {
          const text = element.firstChild;
          const at = (i) => {
            const range = document.createRange();
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            return range.getBoundingClientRect().left;
          };
          return at(0) < at(text.length - 1);
        })(),
      }));
      assert.equal(drawn.page, 'rtl', c.name);
      assert.equal(drawn.own, c.direction, c.name);
      if (drawn.firstLeft !== null) assert.equal(drawn.firstLeft, c.direction === 'ltr', `${c.name}: drawn in order`);
      if (c.file) assert.equal(await page.locator('#file-link bdi').textContent(), c.file, `${c.name}: Save names it isolated`);
      else assert.equal(await shown.inputValue(), c.text, c.name);
      await page.close();
    }
  });

  test('dates follow the reader\'s region, not only the catalogue\'s language', TEST, async () => {
    const link = share('later');
    // Far enough ahead that the date is written out in full.
    const at = '2031-03-04T12:00:00Z';
    const cases = [
      { tags: ['en-GB'], date: /\b4 March 2031\b/ },
      { tags: ['en-US'], date: /\bMarch 4, 2031\b/ },
      { tags: ['de-AT'], date: /\b4\. März 2031\b/ },
      { tags: ['fr-CA', 'fr'], date: /\b4 mars 2031\b/ },
    ];
    for (const c of cases) {
      const page = await tabIn(c.tags);
      await page.route(STATE, (route) => route.fulfill({ contentType: 'application/json',
        body: `{"state":"not_yet","views_left":1,"expires_at":"2031-04-01T00:00:00Z","available_at":"${at}"}` }));
      await page.goto(link);
      await page.locator('#problem-title').waitFor();
      assert.match(await page.locator('#problem-text').textContent(), c.date, c.tags[0]);
      await page.close();
    }
  });

  test('a page served over plain http says that no view was counted and what to do', TEST, async () => {
    const { chromium } = await import('playwright-core');
    // A name other than this machine's own is not a secure context over http.
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', `--host-resolver-rules=MAP vesk.test 127.0.0.1`],
    });
    try {
      const page = await browser.newPage();
      const asked = [];
      page.on('request', (r) => asked.push(r.url()));
      const link = share('over http');
      await page.goto(link.replace('127.0.0.1', 'vesk.test'));
      assert.equal(await problemTitle(page), 'This page cannot open the secret here');
      const text = await page.locator('#problem-text').textContent();
      assert.match(text, /no view was counted/);
      assert.match(text, /https:\/\//);
      assert.match(text, /localhost/);
      assert.deepEqual(asked.filter((url) => url.includes('/api/')), [], 'nothing asked of the service');
      assert.equal(await viewsLeft(link), 1);
    } finally {
      await browser.close();
    }
  });

  test('the text box grows with the text, up to a limit, then scrolls', TEST, async () => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1024, height: 1000 });
    const cases = [
      { name: 'two lines', lines: 2, scrolls: false },
      { name: 'a 27-line key', lines: 27, scrolls: false },
      { name: 'three hundred lines', lines: 300, scrolls: true },
    ];
    let shortest = Infinity;
    let previous = 0;
    for (const c of cases) {
      const text = Array.from({ length: c.lines }, (_, i) => `line ${i + 1}`).join('\n');
      await page.goto(share(text, '--views', '2'));
      await reveal(page);
      await page.getByLabel('Secret text').waitFor();
      const box = await page.evaluate(() => {
        const area = document.getElementById('secret-text');
        return { height: area.clientHeight, content: area.scrollHeight };
      });
      assert.equal(box.content > box.height, c.scrolls, `${c.name}: scrolls (${box.content} in ${box.height} px)`);
      assert.ok(box.height > previous, `${c.name}: grows (${box.height} px after ${previous} px)`);
      assert.ok(box.height <= 0.7 * 1000 + 1, `${c.name}: at most 70% of the window (${box.height} px)`);
      shortest = Math.min(shortest, box.height);
      previous = box.height;
    }
    assert.ok(shortest < 150, `a short text gets a short box (${shortest} px)`);
    await page.close();
  });

  test('focus rings show in forced colours, on every control of the flow', TEST, async () => {
    const { page } = await openTab(share('x', '--passphrase', 'p'));
    await page.emulateMedia({ forcedColors: 'active' });
    await page.getByLabel('Passphrase').waitFor();
    // The focus starts in the field; Tab moves it on.
    for (const [i, id] of ['passphrase', 'show-passphrase', 'reveal'].entries()) {
      if (i > 0) await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { id: document.activeElement.id, style: style.outlineStyle, width: style.outlineWidth };
      });
      assert.deepEqual(ring, { id, style: 'solid', width: '3px' });
    }
    await page.close();
  });

  test('focus ring and field borders stand out at 3:1 in both colour schemes', TEST, async () => {
    const { page } = await openTab(share('x', '--passphrase', 'p'));
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await page.getByLabel('Passphrase').focus();
      const colour = await page.evaluate(() => {
        const field = getComputedStyle(document.getElementById('passphrase'));
        return {
          ring: field.outlineColor, ringStyle: field.outlineStyle, border: field.borderTopColor,
          inside: field.backgroundColor,
          card: getComputedStyle(document.querySelector('main')).backgroundColor,
          page: getComputedStyle(document.body).backgroundColor,
        };
      });
      assert.equal(colour.ringStyle, 'solid', `${colorScheme}: a focused field has a ring`);
      for (const [what, a, b] of [['focus ring on the card', colour.ring, colour.card],
        ['focus ring on the page', colour.ring, colour.page],
        ['field border on the card', colour.border, colour.card],
        ['field border on its inside', colour.border, colour.inside]]) {
        const ratio = contrast(a, b);
        assert.ok(ratio >= 3, `${colorScheme}: ${what}: ${a} on ${b} is ${ratio.toFixed(2)}:1`);
      }
    }
    await page.close();
  });
});

// Needs no browser: the catalogue modules the pages load.
test('every catalogue has every message, with the same placeholders and every plural form', async () => {
  const { LANGUAGES } = await import('../../server/web/language.js');
  const catalogues = {};
  for (const lang of LANGUAGES) {
    catalogues[lang] = (await import(`../../server/web/messages-${lang}.js`)).default;
  }
  const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  const english = catalogues.en;
  assert.deepEqual(Object.keys(catalogues).sort(), ['ar', 'de', 'en', 'es', 'fr', 'ja', 'pt-BR']);
  for (const [lang, catalogue] of Object.entries(catalogues)) {
    assert.deepEqual(Object.keys(catalogue).sort(), Object.keys(english).sort(), `${lang}: the messages`);
    const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories.sort();
    for (const [key, text] of Object.entries(catalogue)) {
      const model = english[key];
      if (typeof model === 'string') {
        assert.equal(typeof text, 'string', `${lang}.${key}`);
        assert.deepEqual(placeholders(text), placeholders(model), `${lang}.${key}: placeholders`);
        continue;
      }
      assert.deepEqual(Object.keys(text).sort(), categories, `${lang}.${key}: plural forms`);
      // A form may leave the count out ("once more"), but no other placeholder.
      const all = new Set(Object.values(model).flatMap(placeholders));
      for (const [form, value] of Object.entries(text)) {
        const used = placeholders(value).filter((name) => name !== 'n');
        assert.deepEqual(used, [...all].filter((name) => name !== 'n').sort(), `${lang}.${key}.${form}: placeholders`);
      }
    }
  }
});
