// The sender's page in a browser: it seals and sends a secret to a real
// vesk-server, and what it made opens with vesk-open and in the recipient's
// page. Checks what the sender sees, what the page sends, and what it keeps.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { request, startServer, stateOf } from '../e2e/server_harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const serverBin = process.env.VESK_SERVER_BIN;
const OPEN_BIN = process.env.VESK_OPEN_BIN || fileURLToPath(new URL('../../build/src/vesk-open', import.meta.url));

function skipReason() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(`no browser at ${CHROMIUM}`);
  if (!serverBin || !fs.existsSync(serverBin)) missing.push(`no vesk-server at ${serverBin || '(VESK_SERVER_BIN unset)'}`);
  if (!fs.existsSync(OPEN_BIN)) missing.push(`no vesk-open at ${OPEN_BIN}`);
  if (missing.length === 0) return false;
  if (process.env.CI) throw new Error(`browser test cannot run in CI: ${missing.join(', ')}`);
  return missing.join(', ');
}

// The link as vesk prints it: the base address, "/s/", the id, "#", the key part.
const LINK = /^http:\/\/127\.0\.0\.1:\d+\/vesk\/s\/[A-Za-z0-9_-]{22}#(?:k1\.[A-Za-z0-9_-]{43}|p1\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{64})$/;
const UPLOAD = /\/api\/cli$/;
const TEST = { timeout: 120000 };

describe('sender\'s page in a browser', { skip: skipReason() }, () => {
  let tmp;
  let open;       // a public instance
  let guarded;    // an instance whose uploads need a token
  let small;      // a public instance that takes small secrets only
  let browser;
  const TOKEN = 'compose-test-token-4f1b9c';

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-compose-'));
    const tokens = path.join(tmp, 'tokens');
    fs.writeFileSync(tokens, `${TOKEN}\n`, { mode: 0o600 });
    [open, guarded, small] = await Promise.all([
      startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'open.db')]),
      startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'guarded.db'), '--token-file', tokens]),
      startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'small.db'), '--max-bytes', '4096',
        '--max-lifetime', '2h']),
    ]);
    const { chromium } = await import('playwright-core');
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    try {
      await browser?.close();
    } finally {
      await Promise.all([open, guarded, small].filter(Boolean).map((s) => s.stop()));
      if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
    }
  });

  // A fresh browser context (its own storage) on the page of `server`,
  // recording what the page sends and every script error.
  async function composePage(server, { languages, width } = {}) {
    const context = await browser.newContext({ acceptDownloads: true, ...(width ? { viewport: { width, height: 900 } } : {}) });
    const page = await context.newPage();
    const seen = { requests: [], uploads: [], faults: [] };
    page.on('request', (r) => {
      seen.requests.push(r);
      if (UPLOAD.test(r.url())) seen.uploads.push(r);
    });
    page.on('pageerror', (e) => seen.faults.push(`script error: ${e.message}`));
    page.on('console', (msg) => {
      if (msg.text().includes('Content Security Policy')) seen.faults.push(msg.text());
    });
    if (languages) {
      await page.addInitScript((tags) => Object.defineProperty(navigator, 'languages', { get: () => tags }), languages);
    }
    await page.goto(`${server.url.replace(/\/$/, '')}/`);
    await page.locator('#compose-form:not([hidden])').waitFor();
    return { context, page, seen };
  }

  async function sealAndWait(page) {
    await page.getByRole('button', { name: 'Seal and create link' }).click();
    await page.locator('#result:not([hidden])').waitFor();
    return page.locator('#link').inputValue();
  }

  // The counters of a server started with --metrics-listen, by name and labels.
  async function metrics(server) {
    const port = Number(/metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics/.exec(server.log())[1]);
    const { text } = await request({ port, basePath: '' }, 'GET', '/metrics');
    return Object.fromEntries([...text.matchAll(/^(vesk_[a-z_]+(?:\{[^}]*\})?) (\S+)$/gm)].map(([, k, v]) => [k, Number(v)]));
  }

  function openWithClient(link, { passphrase, output } = {}) {
    const args = [];
    if (passphrase !== undefined) {
      const file = path.join(tmp, `pass-${Math.random().toString(36).slice(2)}`);
      fs.writeFileSync(file, `${passphrase}\n`, { mode: 0o600 });
      args.push('--passphrase-file', file);
    }
    if (output) args.push('--output', output);
    const run = spawnSync(OPEN_BIN, [...args, '-'], { input: `${link}\n`, env: { PATH: process.env.PATH }, timeout: 60000 });
    assert.equal(run.status, 0, run.stderr.toString());
    return run.stdout;
  }

  // What every sealed upload must be: one JSON request that holds none of
  // the secrets, and storage that holds none of them either.
  async function assertNothingLeaked({ page, seen }, link, secrets) {
    const fragment = link.slice(link.indexOf('#') + 1);
    assert.equal(seen.uploads.length, 1, 'one upload');
    const upload = seen.uploads[0];
    assert.equal(await upload.headerValue('content-type'), 'application/json');
    const body = upload.postData();
    assert.match(body, /^\{"available_in":\d+,"burn":(true|false),"ciphertext":"[A-Za-z0-9+/]+=*","expires_in":\d+,"max_views":\d+\}$/);
    const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
    for (const secret of [fragment, ...secrets]) {
      for (const r of seen.requests) {
        assert.ok(!r.url().includes(secret), `a secret in the address ${r.url()}`);
        assert.ok(!(r.postData() ?? '').includes(secret), `a secret in the body of ${r.url()}`);
      }
      assert.ok(!stored.includes(secret), 'a secret in the browser\'s storage');
    }
    assert.deepEqual(seen.faults, []);
  }

  test('text, file and passphrase: the link opens with vesk-open and in the recipient\'s page', TEST, async () => {
    const fileBytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31 + 7) & 0xff));
    const cases = [
      { name: 'text', text: '  line one <b>&</b> "quoted"\n\tünïcode 🙂 \u2028 end  \n' },
      { name: 'file', file: { name: 'report (draft) v2.bin', bytes: fileBytes } },
      { name: 'text with a passphrase', text: 'behind a passphrase', passphrase: 'correct horse ✓' },
      { name: 'file with a passphrase', file: { name: 'key.pem', bytes: Buffer.from('-----BEGIN-----\n') },
        passphrase: 'a longer one' },
    ];
    for (const c of cases) {
      const session = await composePage(open);
      const { page } = session;
      if (c.text !== undefined) {
        await page.getByLabel('Secret text').fill(c.text);
      } else {
        await page.getByLabel('A file').check();
        await page.locator('#file').setInputFiles({ name: c.file.name, mimeType: 'application/octet-stream', buffer: c.file.bytes });
      }
      await page.getByLabel('Views').fill('2');
      if (c.passphrase) await page.locator('#new-passphrase').fill(c.passphrase);
      const link = await sealAndWait(page);
      assert.match(link, LINK, c.name);
      assert.equal(link.includes('#p1.'), Boolean(c.passphrase), c.name);
      assert.ok(await page.locator('#qr').getAttribute('src'), `${c.name}: a QR code`);
      await assertNothingLeaked(session, link, [c.text, c.passphrase].filter(Boolean));

      // The command-line client opens it...
      if (c.text !== undefined) {
        assert.equal(openWithClient(link, { passphrase: c.passphrase }).toString('utf8'), c.text, c.name);
      } else {
        const folder = fs.mkdtempSync(path.join(tmp, 'out-'));
        openWithClient(link, { passphrase: c.passphrase, output: folder });
        assert.deepEqual(fs.readFileSync(path.join(folder, c.file.name)), c.file.bytes, c.name);
      }
      // ...and so does the recipient's page, with the last view.
      const viewer = await session.context.newPage();
      await viewer.goto(link);
      if (c.passphrase) await viewer.locator('#passphrase').fill(c.passphrase);
      await viewer.getByRole('button', { name: 'Reveal secret' }).click();
      if (c.text !== undefined) {
        await viewer.locator('#text-result:not([hidden])').waitFor();
        assert.equal(await viewer.locator('#secret-text').inputValue(), c.text, c.name);
      } else {
        await viewer.locator('#file-result:not([hidden])').waitFor();
        assert.equal(await viewer.locator('#file-name').textContent(), c.file.name, c.name);
      }
      await session.context.close();
    }
  });

  test('bad input gets a word beside its field and nothing is sent', TEST, async () => {
    const past = new Date(Date.now() - 2 * 86400 * 1000);
    const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
    const cases = [
      { name: 'an empty secret', field: 'secret', fill: async () => {} },
      { name: 'a secret of spaces', field: 'secret', fill: async (p) => p.getByLabel('Secret text').fill(' \n\t\u00a0') },
      { name: 'no views', field: 'views', fill: async (p) => p.getByLabel('Views').fill('0') },
      { name: 'views that are no number', field: 'views', fill: async (p) => p.getByLabel('Views').fill('2.5') },
      { name: 'a custom lifetime of none', field: 'lifetime', fill: async (p) => {
        await p.locator('#lifetime').selectOption('custom');
        await p.locator('#custom-amount').fill('0');
      } },
      { name: 'a lifetime past the instance\'s', field: 'lifetime', fill: async (p) => {
        await p.locator('#lifetime').selectOption('custom');
        await p.locator('#custom-amount').fill('31');
      } },
      { name: 'a not-before time that has passed', field: 'not-before',
        fill: async (p) => p.locator('#not-before').fill(local(past)) },
      { name: 'a not-before time after the expiry', field: 'not-before',
        fill: async (p) => p.locator('#not-before').fill(local(new Date(Date.now() + 3 * 86400 * 1000))) },
      { name: 'a file name that turns its text around', field: 'file', fill: async (p) => {
        await p.getByLabel('A file').check();
        await p.locator('#file').setInputFiles({ name: 'invoice\u202Efdp.exe', mimeType: 'text/plain', buffer: Buffer.from('x') });
      } },
      { name: 'no file chosen', field: 'file', fill: async (p) => p.getByLabel('A file').check() },
    ];
    const session = await composePage(open);
    const { page } = session;
    for (const c of cases) {
      await page.reload();
      await page.locator('#compose-form:not([hidden])').waitFor();
      if (c.field !== 'secret') await page.getByLabel('Secret text').fill('something');
      await c.fill(page);
      await page.getByRole('button', { name: 'Seal and create link' }).click();
      await page.locator(`#${c.field}-error:not(:empty)`).waitFor();
      assert.equal(await page.locator(`#${c.field}`).getAttribute('aria-invalid'), 'true', c.name);
      assert.equal(session.seen.uploads.length, 0, `${c.name}: nothing sent`);
    }
    assert.deepEqual(session.seen.faults, []);
    await session.context.close();
  });

  test('a file over the instance\'s limit is refused at once, naming the largest that fits', TEST, async () => {
    const session = await composePage(small);
    const { page } = session;
    assert.match(await page.locator('#file-help').textContent(), /3 kB|3,0|3\.0|\b30\d\d byte/);
    // Only lifetimes within the instance's two hours are offered.
    assert.deepEqual(await page.locator('#lifetime option').evaluateAll((o) => o.map((x) => x.value)), ['3600', 'custom']);
    await page.getByLabel('A file').check();
    await page.locator('#file').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(5000) });
    const error = page.locator('#file-error');
    await error.waitFor();
    assert.match(await error.textContent(), /^This file is 5 kB; the largest this service takes is 3 kB\./);
    await page.getByRole('button', { name: 'Seal and create link' }).click();
    assert.equal(session.seen.uploads.length, 0);
    // A text just over the limit is refused before it is sent, too.
    await page.getByRole('radio', { name: 'Text' }).check();
    await page.getByLabel('Secret text').fill('x'.repeat(4096));
    await page.getByRole('button', { name: 'Seal and create link' }).click();
    await page.locator('#secret-error:not(:empty)').waitFor();
    assert.equal(session.seen.uploads.length, 0);
    await session.context.close();
  });

  test('a token instance asks for the token, says what to do on a 401, and keeps it for the tab', TEST, async () => {
    const session = await composePage(guarded);
    const { page } = session;
    await page.getByLabel('Secret text').fill('for the helpdesk');
    const cases = [
      { token: '', said: /^Enter your access token/, sent: 0 },
      { token: `${TOKEN.slice(0, 10)} ${TOKEN.slice(10)}`, said: /^The token holds spaces/, sent: 0 },
      { token: 'not-the-token', said: /status 401/, sent: 1 },
    ];
    for (const c of cases) {
      await page.getByLabel('Access token').fill(c.token);
      await page.getByRole('button', { name: 'Seal and create link' }).click();
      await page.locator('#token-error:not(:empty)').waitFor();
      assert.match(await page.locator('#token-error').textContent(), c.said);
      assert.equal(session.seen.uploads.length, c.sent, c.token);
    }
    assert.equal(await session.seen.uploads[0].headerValue('authorization'), 'Bearer not-the-token');
    await page.getByLabel('Access token').fill(TOKEN);
    const link = await sealAndWait(page);
    assert.match(link, LINK);
    assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('vesk.token'), localStorage.getItem('vesk.token')]),
      [TOKEN, null], 'kept for this tab only');
    assert.equal(openWithClient(link).toString(), 'for the helpdesk');
    await session.context.close();
  });

  test('a token is remembered on this device only when asked, and forgotten when unticked or refused', TEST, async () => {
    const session = await composePage(guarded);
    const { context, page } = session;
    const kept = (p) => p.evaluate(() => [sessionStorage.getItem('vesk.token'), localStorage.getItem('vesk.token')]);
    await page.getByLabel('Secret text').fill('kept on this device');
    await page.getByLabel('Access token').fill(TOKEN);
    await page.getByLabel('Remember the token on this device').check();
    await sealAndWait(page);
    assert.deepEqual(await kept(page), [null, TOKEN], 'on this device, not twice');

    // Another tab of the same browser finds it, and the box ticked.
    const other = await context.newPage();
    await other.goto(page.url());
    await other.locator('#compose-form:not([hidden])').waitFor();
    assert.equal(await other.getByLabel('Access token').inputValue(), TOKEN);
    assert.equal(await other.getByLabel('Remember the token on this device').isChecked(), true);
    // Unticking forgets it on this device at once; this tab keeps it.
    await other.getByLabel('Remember the token on this device').uncheck();
    assert.deepEqual(await kept(other), [TOKEN, null]);
    const third = await context.newPage();
    await third.goto(page.url());
    await third.locator('#compose-form:not([hidden])').waitFor();
    assert.equal(await third.getByLabel('Access token').inputValue(), '');

    // A remembered token the service no longer takes is forgotten.
    await third.evaluate(() => localStorage.setItem('vesk.token', 'revoked-token'));
    await third.reload();
    await third.locator('#compose-form:not([hidden])').waitFor();
    await third.getByLabel('Secret text').fill('refused');
    await third.getByRole('button', { name: 'Seal and create link' }).click();
    await third.locator('#token-error:not(:empty)').waitFor();
    assert.deepEqual(await kept(third), [null, null]);
    assert.deepEqual(session.seen.faults, []);
    await context.close();
  });

  test('cancel while sealing or sending stores nothing and gives the form back', TEST, async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'cancel.db'),
      '--metrics-listen', '127.0.0.1:0']);
    try {
      const cases = [
        // The passphrase's key is held until the sender has cancelled.
        { name: 'while the passphrase key is derived', passphrase: 'wait for me',
          setUp: async (page) => page.addInitScript(() => {
            const derive = crypto.subtle.deriveKey.bind(crypto.subtle);
            window.releaseDerive = null;
            const held = new Promise((resolve) => { window.releaseDerive = resolve; });
            crypto.subtle.deriveKey = async (...args) => {
              await held;
              return derive(...args);
            };
          }),
          during: (page) => page.getByText('Sealing the key under the passphrase').waitFor(),
          after: (page) => page.evaluate(() => window.releaseDerive()),
          uploads: 1 },
        // The upload is slowed to a crawl, and cancelled once under way.
        { name: 'while the file is sent',
          file: { name: 'slow.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(400000, 7) },
          setUp: async (page) => {
            const cdp = await page.context().newCDPSession(page);
            await cdp.send('Network.enable');
            await cdp.send('Network.emulateNetworkConditions',
              { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 20000 });
            return cdp;
          },
          during: (page) => page.waitForFunction(() => document.getElementById('progress').value > 0),
          after: async (page, cdp) => {
            await cdp.send('Network.emulateNetworkConditions',
              { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
          },
          uploads: 2 },
      ];
      let stored = 0;
      for (const c of cases) {
        const context = await browser.newContext();
        const page = await context.newPage();
        const faults = [];
        const uploads = [];
        page.on('pageerror', (e) => faults.push(e.message));
        page.on('request', (r) => { if (UPLOAD.test(r.url())) uploads.push(r); });
        const fixture = await c.setUp(page);
        await page.goto(`${server.url.replace(/\/$/, '')}/`);
        await page.locator('#compose-form:not([hidden])').waitFor();
        if (c.file) {
          await page.getByLabel('A file').check();
          await page.locator('#file').setInputFiles(c.file);
        } else {
          await page.getByLabel('Secret text').fill('never stored');
        }
        if (c.passphrase) await page.locator('#new-passphrase').fill(c.passphrase);
        await page.getByRole('button', { name: 'Seal and create link' }).click();
        await c.during(page);
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.getByText('Cancelled. Nothing was stored.').waitFor();
        await c.after(page, fixture);
        assert.equal(await page.locator('#seal').isEnabled(), true, c.name);
        assert.equal(await page.locator('#cancel').isHidden(), true, c.name);
        assert.equal(await page.locator('#progress-row').isHidden(), true, c.name);
        if (c.file) {
          // The service saw the upload cut off mid-body.
          for (let m = await metrics(server); !(m['vesk_connections_dropped_total{phase="body"}'] >= 1);) {
            await page.waitForTimeout(50);
            m = await metrics(server);
          }
        }
        const m = await metrics(server);
        assert.equal(m['vesk_uploads_total{outcome="stored"}'] ?? 0, stored, c.name);
        assert.equal(m.vesk_stored_secrets, stored, c.name);
        // The same form, as it was, seals and sends it after all.
        await sealAndWait(page);
        stored += 1;
        assert.equal((await metrics(server)).vesk_stored_secrets, stored, c.name);
        assert.equal(uploads.length, c.uploads, `${c.name}: what was cancelled was never sent again`);
        assert.deepEqual(faults, [], c.name);
        await context.close();
      }
    } finally {
      await server.stop();
    }
  });

  test('the service\'s refusals are told in the sender\'s language; an unknown one in its own words, as text', TEST, async () => {
    const paced = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(tmp, 'paced.db'),
      '--max-client-uploads', '1']);
    try {
      const cases = [
        // The page is told of a larger limit than the service keeps.
        { name: 'too large, in German', server: small, languages: ['de-DE'], text: 'x'.repeat(6000),
          setUp: (page) => page.route(/\/api\/limits$/, async (route) => {
            const answer = await route.fetch();
            await route.fulfill({ response: answer, json: { ...(await answer.json()), max_bytes: 1 << 20 } });
          }, { times: 1 }),
          said: /^Der Dienst hat das Geheimnis abgelehnt: Versiegelt ist es größer als die 4,1 kB, / },
        // The second secret within the minute.
        { name: 'too many, in Arabic', server: paced, languages: ['ar'], text: 'two in a minute', first: true,
          said: /^لا تقبل الخدمة من المرسل الواحد .*؛ حاول مرة أخرى بعد .+\.$/ },
        { name: 'a code the page does not know', server: open, languages: ['fr'], text: 'odd',
          setUp: (page) => page.route(/\/api\/cli$/, (route) => route.fulfill({ status: 418,
            json: { error: '<b>short and stout</b>', code: 'teapot' } })),
          said: /^Le service a refusé le secret \(statut 418\).?: <b>short and stout<\/b>$/ },
      ];
      for (const c of cases) {
        const session = await composePage(c.server, { languages: c.languages });
        const { page } = session;
        if (c.setUp) {
          await c.setUp(page);
          await page.reload();
          await page.locator('#compose-form:not([hidden])').waitFor();
        }
        if (c.first) {
          await page.locator('#secret').fill('one in a minute');
          await page.locator('#seal').click();
          await page.locator('#result:not([hidden])').waitFor();
          await page.locator('#again').click();
        }
        await page.locator('#secret').fill(c.text);
        await page.locator('#seal').click();
        await page.locator('#status.error').waitFor();
        assert.match(await page.locator('#status').textContent(), c.said, c.name);
        assert.equal(await page.locator('#status *').count(), 0, `${c.name}: no markup`);
        assert.equal(await page.locator('#seal').isEnabled(), true, c.name);
        assert.deepEqual(session.seen.faults, [], c.name);
        await session.context.close();
      }
    } finally {
      await paced.stop();
    }
  });

  test('the receipt follows each secret, deletes one, and forgets the list', TEST, async () => {
    const session = await composePage(open);
    const { page } = session;
    const send = async (label, views) => {
      await page.getByLabel('Secret text').fill(`secret of ${label}`);
      await page.getByLabel('Views').fill(String(views));
      await page.locator('#label').fill(label);
      const link = await sealAndWait(page);
      await page.getByRole('button', { name: 'Share another secret' }).click();
      return link;
    };
    const opened = await send('opened once', 2);
    const untouched = await send('untouched', 1);
    const used = await send('used up', 1);
    openWithClient(opened);
    openWithClient(used);
    await page.reload();
    const stateOfLabel = (label) => page.locator('#receipt-list li', { hasText: label }).locator('.receipt-state');
    const expected = [['opened once', 'Opened 1 of 2 times.'], ['untouched', 'Ready: not opened yet.'],
      ['used up', /^Gone/]];
    for (const [label, state] of expected) {
      await page.waitForFunction((l) => [...document.querySelectorAll('#receipt-list li')]
        .some((li) => li.textContent.includes(l) && !li.querySelector('.receipt-state').textContent.endsWith('\u2026')), label);
      const text = await stateOfLabel(label).textContent();
      if (state instanceof RegExp) assert.match(text, state, label);
      else assert.equal(text, state, label);
    }
    const stored = await page.evaluate(() => localStorage.getItem('vesk.sent'));
    assert.deepEqual(Object.keys(JSON.parse(stored)[0]).sort(), ['at', 'expires', 'id', 'label', 'views']);

    await page.getByRole('button', { name: 'Delete \u201cuntouched\u201d' }).click();
    await page.locator('#receipt-list li', { hasText: 'untouched' }).getByText('Deleted.').waitFor();
    assert.equal((await stateOf(open, new URL(untouched).pathname.split('/').pop())).state, 'gone');

    await page.getByRole('button', { name: 'Forget this list' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.sent')), null);
    assert.equal(await page.locator('#receipt').isHidden(), true);
    await session.context.close();
  });

  test('keyboard only: a secret is typed, sealed and its link copied without a pointer', TEST, async () => {
    const session = await composePage(open);
    const { page } = session;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    // Tab reaches the text box through the choice of kind.
    for (let i = 0; i < 10 && !(await page.evaluate(() => document.activeElement?.id === 'secret')); i++) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.type('typed by keys');
    for (let i = 0; i < 30 && !(await page.evaluate(() => document.activeElement?.id === 'seal')); i++) {
      await page.keyboard.press('Tab');
    }
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'seal');
    await page.keyboard.press('Enter');
    await page.locator('#result:not([hidden])').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'result-title', 'the focus moves to the link');
    for (let i = 0; i < 5 && !(await page.evaluate(() => document.activeElement?.id === 'copy-link')); i++) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    await page.getByText('Copied.').waitFor();
    const link = await page.locator('#link').inputValue();
    assert.equal(openWithClient(link).toString(), 'typed by keys');
    await session.context.close();
  });

  test('--compose against public and token instances: the page, its token field, or a refusal to start', TEST, async () => {
    const tokens = path.join(tmp, 'tokens');
    const cases = [
      { instance: 'public', compose: undefined, page: 'open' },
      { instance: 'public', compose: 'open', page: 'open' },
      { instance: 'public', compose: 'token', refused: /--compose token needs --token-file/ },
      { instance: 'public', compose: 'off', page: 'off' },
      { instance: 'token', compose: undefined, page: 'token' },
      { instance: 'token', compose: 'open', refused: /--compose open needs uploads that need no token/ },
      { instance: 'token', compose: 'token', page: 'token' },
      { instance: 'token', compose: 'off', page: 'off' },
    ];
    for (const [i, c] of cases.entries()) {
      const name = `${c.instance} instance, --compose ${c.compose ?? '(unset)'}`;
      const args = ['--listen', '127.0.0.1:0', '--db', path.join(tmp, `setting-${i}.db`)];
      if (c.instance === 'token') args.push('--token-file', tokens);
      if (c.compose) args.push('--compose', c.compose);
      if (c.refused) {
        await assert.rejects(startServer(args), c.refused, name);
        continue;
      }
      const server = await startServer(args);
      try {
        const root = `${server.url.replace(/\/$/, '')}/`;
        const limits = await (await fetch(`${root}api/limits`)).json();
        assert.equal(limits.compose, c.page, name);
        assert.equal(limits.token_required, c.instance === 'token', name);
        const answer = await fetch(root);
        assert.equal(answer.status, c.page === 'off' ? 404 : 200, name);
        // The base path without its slash moves to the page, wherever the
        // client says it is.
        const bare = await request(server, 'GET', '', { headers: { Host: 'elsewhere.example' } });
        assert.equal(bare.status, c.page === 'off' ? 404 : 308, name);
        if (c.page !== 'off') assert.equal(bare.headers.location, `${server.basePath}/`, name);
        if (c.page === 'off') continue;
        const session = await composePage(server);
        assert.equal(await session.page.locator('#token-row').isVisible(), c.page === 'token', name);
        await session.context.close();
      } finally {
        await server.stop();
      }
    }
  });

  test('English, German, Japanese and Arabic: every state passes axe-core and fits 320 px', { timeout: 300000 }, async () => {
    const axeSource = fs.readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
    const languages = [
      { tags: ['en-GB'], lang: 'en', dir: 'ltr' },
      { tags: ['de-DE'], lang: 'de', dir: 'ltr' },
      { tags: ['ja'], lang: 'ja', dir: 'ltr' },
      { tags: ['ar-EG'], lang: 'ar', dir: 'rtl' },
    ];
    async function check(page, what) {
      // Light, dark, and the forced colours of a high-contrast theme.
      for (const [colorScheme, forcedColors] of [['light', 'none'], ['dark', 'none'], ['dark', 'active']]) {
        for (const width of [320, 1440]) {
          await page.emulateMedia({ colorScheme, forcedColors });
          await page.setViewportSize({ width, height: 900 });
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${what}, ${colorScheme} ${forcedColors}, ${width} px: ${overflow} px too wide`);
          await page.evaluate(axeSource);
          const violations = await page.evaluate(async () => (await window.axe.run(document))
            .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
          assert.deepEqual(violations, [], `${what}, ${colorScheme} ${forcedColors}, ${width} px`);
        }
      }
    }
    for (const l of languages) {
      const session = await composePage(open, { languages: l.tags });
      const { page } = session;
      assert.equal(await page.evaluate(() => `${document.documentElement.lang} ${document.documentElement.dir}`),
        `${l.lang} ${l.dir}`);
      await check(page, `${l.lang}: the form`);
      await page.locator('#seal').click();
      await page.locator('#secret-error:not(:empty)').waitFor();
      await check(page, `${l.lang}: a refused field`);
      await page.locator('#secret').fill('\u0633\u0631 password: hunter2!');
      await page.locator('#label').fill('(draft) notes v2.txt');
      await page.locator('#seal').click();
      await page.locator('#result:not([hidden])').waitFor();
      await page.locator('#receipt-list .receipt-state:not(:empty)').first().waitFor();
      await check(page, `${l.lang}: the link and the receipt`);
      assert.deepEqual(session.seen.faults, [], l.lang);
      await session.context.close();
    }
  });
});
