// vesk-server's HTTP API, page and lifecycle, driven over loopback.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  SERVER_BIN, json, lease, open, releaseKey, request, sleep, startServer, stateOf, tempDir, unwrap, upload,
  uploadBody, waitFor,
} from './server_harness.mjs';
import { runVeskSync } from './vesk_run.mjs';

const SECURITY_HEADERS = {
  'cache-control': 'no-store',
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'content-security-policy':
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'cross-origin-opener-policy': 'same-origin',
  'cross-origin-resource-policy': 'same-origin',
};

// Every feature the policy names is denied, but the viewer's copy button.
function assertPermissionsPolicy(value, name) {
  const features = Object.fromEntries(value.split(', ').map((entry) => entry.split('=')));
  for (const feature of ['camera', 'microphone', 'geolocation', 'payment', 'usb', 'clipboard-read']) {
    assert.equal(features[feature], '()', `${name}: ${feature}`);
  }
  for (const [feature, allowed] of Object.entries(features)) {
    assert.equal(allowed, feature === 'clipboard-write' ? '(self)' : '()', `${name}: ${feature}`);
  }
}

function assertRefused(answer, status, reason) {
  assert.equal(answer.status, status, answer.text);
  assert.match(answer.headers['content-type'], /^application\/json/);
  const body = json(answer);
  assert.equal(typeof body.error, 'string');
  if (reason) assert.match(body.error, reason);
}

// An open refused because the secret is gone: a sentence and the word the
// viewer decides by.
function assertGone(answer, name) {
  assert.equal(answer.status, 404, name);
  const body = json(answer);
  assert.equal(body.code, 'gone', name);
  assert.match(body.error, /^this secret is gone: .+/, name);
  assert.deepEqual(Object.keys(body).sort(), ['code', 'error'], name);
}

const RFC3339_SECONDS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;

// Names the row of a table whose check failed.
function withName(name, check) {
  try {
    check();
  } catch (error) {
    error.message = `${name}: ${error.message}`;
    throw error;
  }
}

describe('vesk-server API', () => {
  const dir = tempDir();
  const db = path.join(dir, 'secrets.db');
  let server;

  before(async () => {
    server = await startServer(['--listen', '127.0.0.1:0', '--db', db, '--max-bytes', '1KiB',
                                '--max-lifetime', '1h']);
  });
  after(async () => {
    if (server) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('stores an upload and delivers it once per allowed view', async () => {
    const blob = crypto.randomBytes(100);
    const uploaded = Date.now();
    const id = await upload(server, { blob, maxViews: 3, expiresIn: 60 });
    assert.match(id, /^[A-Za-z0-9_-]{22}$/);
    for (let view = 1; view <= 3; view += 1) {
      // A browser always offers compression; the sealed blob is sent as it is.
      const answer = await open(server, id, false, { 'Accept-Encoding': 'gzip, deflate, br' });
      assert.equal(answer.status, 200, `view ${view}`);
      assert.equal(answer.headers['content-type'], 'application/octet-stream');
      assert.equal(answer.headers['content-encoding'], undefined);
      assert.equal(answer.headers['content-length'], String(blob.length));
      assert.deepEqual(answer.body, blob);
      assert.equal(answer.headers['vesk-views-left'], String(3 - view), `view ${view}`);
      const expiresAt = answer.headers['vesk-expires-at'];
      assert.match(expiresAt, RFC3339_SECONDS);
      // Whole seconds, rounded down from the stored time.
      const shown = Date.parse(expiresAt);
      assert.ok(shown > uploaded + 58000 && shown <= Date.now() + 60000, `${expiresAt} for ${new Date(uploaded).toISOString()}`);
    }
    assertGone(await open(server, id));
  });

  it('burns a secret at its first delivery whatever its views', async () => {
    const id = await upload(server, { burn: true, maxViews: 5 });
    const first = await open(server, id);
    assert.equal(first.status, 200);
    assert.equal(first.headers['vesk-views-left'], '0', 'a burning secret has no view left');
    assertGone(await open(server, id));
  });

  it('answers unknown and malformed ids alike', async () => {
    for (const id of ['AAAAAAAAAAAAAAAAAAAAAA', 'short', 'x'.repeat(300), 'a%20b']) {
      assertGone(await open(server, id), id);
    }
  });

  it('refuses bad uploads with a reason', async () => {
    const cases = [
      ['malformed json', '{"available_in":0,', 400, /not valid JSON/],
      ['not an object', '[1]', 400, /JSON object/],
      ['missing member', '{"available_in":0,"burn":false,"expires_in":60,"max_views":1}', 400, /ciphertext/],
      ['wrong type', uploadBody({ maxViews: '"1"' }), 400, /max_views/],
      ['not base64', uploadBody().replace(/"ciphertext":"[^"]*"/, '"ciphertext":"%%%%"'), 400, /base64/],
      ['too short', uploadBody({ blob: Buffer.alloc(27) }), 400, /too short/],
      ['over the size limit', uploadBody({ blob: Buffer.alloc(1025) }), 413,
       /^the secret is more than 1 KiB once sealed; this service accepts at most 1 KiB once sealed, which holds a file of up to 534 bytes$/],
      ['no views', uploadBody({ maxViews: 0 }), 400, /max_views/],
      ['no lifetime', uploadBody({ expiresIn: 0 }), 400, /expires_in/],
      ['negative lifetime', uploadBody({ expiresIn: -5 }), 400, /expires_in/],
      ['lifetime over the maximum', uploadBody({ expiresIn: 3601 }), 400, /at most 3600 seconds \(1 hour\)/],
      ['negative delay', uploadBody({ availableIn: -1 }), 400, /available_in/],
      ['delay at the lifetime', uploadBody({ availableIn: 60, expiresIn: 60 }), 400, /available_in/],
      // Refused from its length, before any parsing.
      ['body over the request limit', 'x'.repeat(4096), 413,
       /^the secret is about 3 KiB once sealed; this service accepts at most 1 KiB once sealed, which holds a file of up to 534 bytes$/],
    ];
    for (const [name, body, status, reason] of cases) {
      const answer = await request(server, 'POST', '/api/cli', { body });
      withName(name, () => assertRefused(answer, status, reason));
    }
  });

  it('accepts the largest allowed secret', async () => {
    await upload(server, { blob: Buffer.alloc(1024, 3), expiresIn: 3600, availableIn: 3599 });
  });

  it('keeps a secret closed until its time, counting no view', async () => {
    const id = await upload(server, { availableIn: 1, expiresIn: 30 });
    const early = await open(server, id);
    assert.equal(early.status, 403);
    const body = json(early);
    assert.equal(body.code, 'not_yet');
    assert.match(body.available_at, RFC3339_SECONDS);
    assert.ok(body.error.includes(body.available_at), body.error);
    const at = Date.parse(body.available_at);
    assert.ok(at > Date.now() - 1000 && at <= Date.now() + 3000, body.available_at);
    assert.equal((await open(server, id)).status, 403);
    await sleep(Math.max(0, at - Date.now()) + 50);
    assert.equal((await open(server, id)).status, 200);
    assert.equal((await open(server, id)).status, 404);
  });

  it('lets a secret expire', async () => {
    const id = await upload(server, { expiresIn: 1, maxViews: 5 });
    assert.equal((await open(server, id)).status, 200);
    await sleep(1100);
    assertGone(await open(server, id));
  });

  it('releases exactly max_views keys to 200 racing opens', async () => {
    // As many connections at once as one client may hold.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
    for (const maxViews of [1, 3]) {
      const id = await upload(server, { maxViews });
      const answers = await Promise.all(Array.from({ length: 200 }, () => open(server, id, agent)));
      const statuses = answers.map((a) => a.status);
      // The others find every view left leased (in use) or spent (gone).
      assert.equal(statuses.filter((s) => s === 200).length, maxViews, statuses.join());
      assert.ok(statuses.every((s) => s === 200 || s === 404 || s === 409), statuses.join());
      assertGone(await open(server, id));
    }
    agent.destroy();
  });

  it('serves the viewer for any id without counting a view', async () => {
    const id = await upload(server, { maxViews: 1 });
    for (const pageId of [id, 'no-such-id', '']) {
      const page = await request(server, 'GET', `/s/${pageId}`);
      assert.equal(page.status, 200, pageId);
      assert.match(page.headers['content-type'], /^text\/html/);
      assert.ok(!page.text.includes(id));
    }
    // Every asset the page names, and every module those import, resolves
    // to a file the server has, under a name that holds the first twelve
    // hex digits of its contents' SHA-256: a changed file is a new name.
    const page = await request(server, 'GET', `/s/${id}`);
    const refs = [...page.text.matchAll(/(?:href|src)="([^"]+)"/g)].map((m) => m[1])
      .filter((ref) => !ref.startsWith('data:'))
      .map((ref) => new URL(ref, `${server.url}/s/${id}`).href);
    assert.ok(refs.length >= 2, refs.join());
    const seen = new Set();
    while (refs.length > 0) {
      const ref = refs.shift();
      if (seen.has(ref)) continue;
      seen.add(ref);
      const answer = await request(server, 'GET', new URL(ref).pathname.slice(server.basePath.length));
      assert.equal(answer.status, 200, ref);
      assert.match(answer.headers['content-type'], ref.endsWith('.js') ? /^text\/javascript/ : /^text\/css/);
      // Its name changes with its contents: a browser keeps it.
      assert.equal(answer.headers['cache-control'], 'public, max-age=31536000, immutable', ref);
      const digest = /\.([0-9a-f]{12})\.(?:js|css)$/.exec(ref);
      assert.ok(digest, `${ref}: a digest in the name`);
      assert.equal(crypto.createHash('sha256').update(answer.body).digest('hex').slice(0, 12), digest[1], ref);
      for (const m of answer.text.matchAll(/(?:from |import\()'(\.\/[^']+)'/g)) refs.push(new URL(m[1], ref).href);
    }
    // The page, three modules and a catalogue at least.
    assert.ok(seen.size >= 5, [...seen].join());
    // The page is never kept.
    assert.equal(page.headers['cache-control'], 'no-store');
    assert.equal((await open(server, id)).status, 200);
  });

  it('puts the security headers on every answer', async () => {
    const id = await upload(server);
    // The page's script and style, under the names the page gives them.
    const names = (await request(server, 'GET', '/s/abc')).text;
    const asset = (ext) => `/assets/${new RegExp(`assets/([^"]+\\.${ext})"`).exec(names)[1]}`;
    const answers = {
      upload: await request(server, 'POST', '/api/cli', { body: uploadBody() }),
      refusal: await request(server, 'POST', '/api/cli', { body: '{' }),
      tooLarge: await request(server, 'POST', '/api/cli', { body: 'x'.repeat(4096) }),
      open: await open(server, id),
      gone: await open(server, id),
      page: await request(server, 'GET', '/s/abc'),
      script: await request(server, 'GET', asset('js')),
      style: await request(server, 'GET', asset('css')),
      health: await request(server, 'GET', '/healthz'),
      unknown: await request(server, 'GET', '/nothing/here'),
    };
    for (const [name, answer] of Object.entries(answers)) {
      // The assets alone may be kept, under names that change with them.
      const expected = name === 'script' || name === 'style'
        ? { ...SECURITY_HEADERS, 'cache-control': 'public, max-age=31536000, immutable' } : SECURITY_HEADERS;
      for (const [header, value] of Object.entries(expected)) {
        assert.equal(answer.headers[header], value, `${name}: ${header}`);
      }
      assertPermissionsPolicy(answer.headers['permissions-policy'], name);
      // Plain HTTP unless told otherwise: a browser would ignore it here,
      // and a proxy that ends TLS may add its own.
      assert.equal(answer.headers['strict-transport-security'], undefined, name);
    }
    assert.equal(answers.health.text, 'ok');
  });

  it('tells browsers to keep to https when told the service is reached over it', async () => {
    const hsts = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'hsts.db'), '--hsts'],
                                   { env: { VESK_SERVER_HSTS: 'off' } });
    try {
      const answers = {
        page: await request(hsts, 'GET', '/s/abc'),
        refusal: await request(hsts, 'POST', '/api/cli', { body: '{' }),
        health: await request(hsts, 'GET', '/healthz'),
      };
      for (const [name, answer] of Object.entries(answers)) {
        assert.equal(answer.headers['strict-transport-security'], 'max-age=31536000', name);
      }
    } finally {
      await hsts.stop();
    }
  });

  it('answers 404 outside its routes and 405 for a method a route does not take', async () => {
    // An asset's own name is not served: only the one with its digest; a page
    // only at its own address.
    for (const where of ['/assets/other.js', '/assets/viewer.js', '/assets/viewer.html', '/s/a/b', '/api/open/', '/api']) {
      assertRefused(await request(server, 'GET', where), 404, /^there is nothing at this address; check that it names the service with its base path/);
    }
    const wrongMethod = [
      ['GET', '/api/cli', 'POST'], ['PUT', '/api/cli', 'POST'], ['GET', '/api/open/AAAAAAAAAAAAAAAAAAAAAA', 'POST'],
      ['POST', '/s/abc', 'GET, HEAD'], ['DELETE', '/healthz', 'GET, HEAD'],
      ['GET', '/api/open/AAAAAAAAAAAAAAAAAAAAAA/key', 'POST'],
      ['POST', '/api/secret/AAAAAAAAAAAAAAAAAAAAAA', 'GET, HEAD, DELETE'],
    ];
    for (const [method, where, allowed] of wrongMethod) {
      const answer = await request(server, method, where);
      withName(`${method} ${where}`, () => {
        assertRefused(answer, 405, /^this address answers only /);
        assert.equal(answer.headers.allow, allowed);
      });
    }
    const beside = await request({ ...server, basePath: '' }, 'GET', '/healthz');
    assert.equal(beside.status, 404);
  });

  it('changes nothing for a page of another site, and takes uploads as JSON alone', async () => {
    const id = await upload(server, { maxViews: 5 });
    const here = `http://127.0.0.1:${server.port}`;
    const elsewhere = 'https://elsewhere.example';
    const ticket = 'A'.repeat(43);
    // Name, method, path, fields, whether an upload's body goes, status and code.
    const cases = [
      ['an upload from another site', 'POST', '/api/cli', { Origin: elsewhere, 'Sec-Fetch-Site': 'cross-site' }, true, 403, 'cross_site'],
      ['a text/plain upload of an older browser', 'POST', '/api/cli', { Origin: elsewhere, 'Content-Type': 'text/plain' }, true, 403, 'cross_site'],
      ['an open from a sibling site', 'POST', `/api/open/${id}`, { 'Sec-Fetch-Site': 'same-site' }, false, 403, 'cross_site'],
      ['an open from a sandboxed page', 'POST', `/api/open/${id}`, { Origin: 'null' }, false, 403, 'cross_site'],
      ['an open from another host on this port', 'POST', `/api/open/${id}`, { Origin: `http://evil.example:${server.port}` }, false, 403, 'cross_site'],
      ['a key step from another site', 'POST', `/api/open/${id}/key`, { 'Sec-Fetch-Site': 'cross-site', 'Vesk-Open-Ticket': ticket }, false, 403, 'cross_site'],
      ['a delete from another site', 'DELETE', `/api/secret/${id}`, { Origin: elsewhere }, false, 403, 'cross_site'],
      ['a text/plain upload', 'POST', '/api/cli', { 'Content-Type': 'text/plain' }, true, 415, 'not_json'],
      ['a form upload', 'POST', '/api/cli', { 'Content-Type': 'application/x-www-form-urlencoded' }, true, 415, 'not_json'],
      // This site's pages, a link typed in, and the programs (which send
      // no such fields) go on; so does reading a secret's state.
      ['an open from this site\'s page', 'POST', `/api/open/${id}`, { Origin: here, 'Sec-Fetch-Site': 'same-origin' }, false, 200],
      ['an open of an older browser from this site', 'POST', `/api/open/${id}`, { Origin: here }, false, 200],
      ['an open typed in', 'POST', `/api/open/${id}`, { 'Sec-Fetch-Site': 'none' }, false, 200],
      ['a state read from another site', 'GET', `/api/secret/${id}`, { 'Sec-Fetch-Site': 'cross-site' }, false, 200],
      ['an upload with a charset', 'POST', '/api/cli', { 'Content-Type': 'Application/JSON; charset=utf-8' }, true, 201],
    ];
    for (const [name, method, where, headers, withBody, status, code] of cases) {
      const answer = await request(server, method, where, { headers, body: withBody ? uploadBody() : undefined });
      withName(name, () => {
        assert.equal(answer.status, status, answer.text);
        if (code) assert.equal(json(answer).code, code);
      });
    }
    // The refused delete left the secret; the three opens let took leases
    // and counted nothing.
    const state = await request(server, 'GET', `/api/secret/${id}`);
    assert.equal(state.status, 200);
    assert.equal(json(state).views_left, 5);
    // A preflight gets no permission.
    const preflight = await request(server, 'OPTIONS', `/api/open/${id}`,
                                    { headers: { Origin: elsewhere, 'Access-Control-Request-Method': 'POST' } });
    assert.ok(preflight.status >= 400, `${preflight.status}`);
    assert.ok(!Object.keys(preflight.headers).some((h) => h.startsWith('access-control-')), JSON.stringify(preflight.headers));
  });

  it('logs routes, never ids, blobs or paths', async () => {
    const blob = crypto.randomBytes(60);
    const id = await upload(server, { blob });
    await open(server, id);
    await request(server, 'GET', `/s/${id}`);
    await request(server, 'GET', '/secret-looking-path');
    await sleep(100);
    const log = server.log();
    assert.ok(!log.includes(id));
    assert.ok(!log.includes(blob.toString('base64').slice(0, 20)));
    assert.ok(!log.includes('secret-looking-path'));
    assert.match(log, /POST \/vesk\/api\/open\/:id 200 \d+ [\d.]+ms/);
    assert.match(log, /GET \/vesk\/s\/:id 200 /);
  });
});

describe('the two-step open', () => {
  const dir = tempDir();
  let server;

  before(async () => {
    server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'two-step.db'),
                                '--open-lease', '1s']);
  });
  after(async () => {
    if (server) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('counts a view only when its key is released, once per ticket', async () => {
    const blob = crypto.randomBytes(5000);
    const id = await upload(server, { blob, maxViews: 2 });
    const first = await lease(server, id);
    assert.equal(first.status, 200);
    const ticket = first.headers['vesk-open-ticket'];
    assert.match(ticket, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(first.body.length, blob.length);
    assert.ok(!first.body.equals(blob), 'the answer is wrapped');
    assert.equal(first.headers['vesk-views-left'], '1');
    assert.match(first.headers['vesk-lease-expires-at'], RFC3339_SECONDS);
    assert.equal((await stateOf(server, id)).views_left, 2, 'a lease counts nothing');

    const released = await releaseKey(server, id, ticket);
    assert.equal(released.status, 200, released.text);
    const key = json(released);
    assert.deepEqual(Object.keys(key), ['key', 'views_left', 'expires_at']);
    assert.match(key.key, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(key.views_left, 1);
    assert.match(key.expires_at, RFC3339_SECONDS);
    assert.ok(unwrap(first.body, key.key).equals(blob));
    assert.equal((await stateOf(server, id)).views_left, 1);

    // The answer with the key was lost: asking again gives the same key
    // and counts nothing more.
    const again = await releaseKey(server, id, ticket);
    assert.equal(again.status, 200);
    assert.deepEqual(json(again), key);
    assert.equal((await stateOf(server, id)).views_left, 1);
  });

  it('refuses tickets that hold no lease of the secret, counting nothing', async () => {
    const id = await upload(server, { maxViews: 1 });
    const other = await upload(server, { maxViews: 1 });
    const ticket = (await lease(server, id)).headers['vesk-open-ticket'];
    const cases = [
      ['no ticket', id, undefined, 400, 'bad_ticket'],
      ['a short one', id, 'abc', 400, 'bad_ticket'],
      ['not base64url', id, '!'.repeat(43), 400, 'bad_ticket'],
      ['an unknown one', id, crypto.randomBytes(32).toString('base64url'), 404, 'ticket_unknown'],
      ["another secret's", other, ticket, 404, 'ticket_unknown'],
      ['a malformed id', 'short', ticket, 404, 'ticket_unknown'],
    ];
    for (const [name, target, presented, status, code] of cases) {
      const answer = await releaseKey(server, target, presented);
      withName(name, () => {
        assertRefused(answer, status);
        assert.equal(json(answer).code, code);
      });
    }
    assert.equal((await stateOf(server, other)).views_left, 1);
    assert.equal((await stateOf(server, id)).views_left, 1);
    assert.equal((await releaseKey(server, id, ticket)).status, 200, 'the lease survived every refusal');
    assertGone(await open(server, id));
  });

  it('tells a second recipient the secret is in use, then gone once the first has it', async () => {
    const id = await upload(server, { maxViews: 1 });
    const first = await lease(server, id);
    const second = await lease(server, id);
    assertRefused(second, 409, /opening this secret right now/);
    assert.equal(json(second).code, 'in_use');
    const wait = Number(second.headers['retry-after']);
    assert.ok(wait >= 1 && wait <= 5, second.headers['retry-after']);
    assert.equal((await releaseKey(server, id, first.headers['vesk-open-ticket'])).status, 200);
    assertGone(await lease(server, id));
  });

  it('says how long a hold has left, beyond the short retry, and the sender\'s delete ends it', async () => {
    // A lease far longer than any retry the service names, as a holder who
    // opens the secret again and again would keep it.
    const held = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'held.db'),
                                    '--open-lease', '300s']);
    try {
      const id = await upload(held, { maxViews: 1 });
      const leasedAt = Date.now();
      const holder = await lease(held, id);
      assert.equal(holder.status, 200);
      const state = await stateOf(held, id);
      const refused = await lease(held, id);
      const passed = Math.ceil((Date.now() - leasedAt) / 1000);
      assert.equal(state.state, 'in_use');
      assertRefused(refused, 409, /opening this secret right now/);
      const refusal = json(refused);
      assert.equal(refusal.code, 'in_use');
      for (const [name, seconds] of [['state', state.lease_ends_in], ['refusal', refusal.lease_ends_in]]) {
        assert.ok(Number.isInteger(seconds) && seconds <= 300 && seconds >= 300 - passed, `${name}: ${seconds}`);
      }
      assert.ok(state.retry_after <= 5 && Number(refused.headers['retry-after']) <= 5, 'a lease given back frees it at once');

      assert.equal((await request(held, 'DELETE', `/api/secret/${id}`)).status, 204);
      assertGone(await lease(held, id));
      assert.equal((await releaseKey(held, id, holder.headers['vesk-open-ticket'])).status, 404);
    } finally {
      await held.stop();
    }
  });

  it('gives back a lease whose key is never asked for when it runs out, forgetting the key', async () => {
    const id = await upload(server, { maxViews: 1 });
    const first = await lease(server, id);
    assert.equal((await lease(server, id)).status, 409);
    await waitFor(async () => (await stateOf(server, id)).state === 'ready', 'the lease run out', { ms: 60000 });
    const late = await releaseKey(server, id, first.headers['vesk-open-ticket']);
    assert.equal(late.status, 404);
    assert.equal(json(late).code, 'ticket_unknown');
    const opened = await open(server, id);
    assert.equal(opened.status, 200);
    assertGone(await open(server, id));
  });

  it('keeps the lease of a reader that holds still within the minimum rate while a large answer waits on it', async () => {
    // A lease of its own, long enough that renewals on a loaded machine
    // keep well inside it; an answer larger than the socket buffers on
    // both sides take in, so that a piece's write waits on the reader for
    // longer than the whole lease.
    const slow = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'slow.db'),
                                    '--open-lease', '3s']);
    try {
      const blob = crypto.randomBytes(16 << 20);
      const id = await upload(slow, { blob, maxViews: 1 });
      const answer = await new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: slow.port, method: 'POST', agent: false,
                                   path: `${slow.basePath}/api/open/${id}`, headers: { 'Content-Length': 0 } },
                                 (res) => { res.pause(); resolve(res); });
        req.on('error', reject);
        req.end();
      });
      assert.equal(answer.statusCode, 200);
      const firstTerm = Date.parse(answer.headers['vesk-lease-expires-at']);
      await waitFor(() => Date.now() > firstTerm + 500, 'the end of the lease first given');
      const second = await lease(slow, id);
      assert.equal(second.status, 409, 'the lease was renewed while the answer waited');

      const chunks = [];
      await new Promise((resolve, reject) => {
        answer.on('data', (c) => chunks.push(c));
        answer.on('end', resolve);
        answer.on('error', reject);
        answer.resume();
      });
      const key = await releaseKey(slow, id, answer.headers['vesk-open-ticket']);
      assert.equal(key.status, 200, key.text);
      assert.ok(unwrap(Buffer.concat(chunks), json(key).key).equals(blob));
    } finally {
      await slow.stop();
    }
  });

  it('says what is known of a secret and deletes it, counting nothing', async () => {
    const unknown = crypto.randomBytes(16).toString('base64url');
    const expired = await upload(server, { expiresIn: 1 });
    const rows = [
      { name: 'fresh', make: () => upload(server, { maxViews: 2 }), state: 'ready', views: 2 },
      { name: 'not yet', make: () => upload(server, { availableIn: 60, expiresIn: 120 }), state: 'not_yet', views: 1 },
      {
        name: 'in use',
        async make() {
          const id = await upload(server, { maxViews: 1 });
          this.ticket = (await lease(server, id)).headers['vesk-open-ticket'];
          return id;
        },
        state: 'in_use',
        views: 1,
      },
      {
        name: 'used up',
        async make() {
          const id = await upload(server, { maxViews: 1 });
          assert.equal((await open(server, id)).status, 200);
          return id;
        },
        state: 'gone',
      },
      {
        name: 'deleted',
        async make() {
          const id = await upload(server, { maxViews: 1 });
          assert.equal((await request(server, 'DELETE', `/api/secret/${id}`)).status, 204);
          return id;
        },
        state: 'gone',
      },
      {
        name: 'expired',
        async make() {
          await waitFor(async () => (await stateOf(server, expired)).state === 'gone', 'the expiry', { ms: 30000 });
          return expired;
        },
        state: 'gone',
      },
      { name: 'unknown', make: async () => unknown, state: 'gone' },
      { name: 'malformed', make: async () => 'short', state: 'gone' },
    ];
    for (const row of rows) {
      const id = await row.make();
      const asked = await request(server, 'GET', `/api/secret/${id}`);
      const head = await request(server, 'HEAD', `/api/secret/${id}`);
      withName(row.name, () => {
        assert.equal(head.status, asked.status);
        assert.equal(head.body.length, 0);
        if (row.state === 'gone') return assertGone(asked);
        assert.equal(asked.status, 200, asked.text);
        const body = json(asked);
        assert.equal(body.state, row.state);
        assert.equal(body.views_left, row.views);
        assert.match(body.expires_at, RFC3339_SECONDS);
        assert.match(body.available_at, RFC3339_SECONDS);
        if (row.state === 'in_use') {
          assert.ok(body.retry_after >= 1 && body.retry_after <= 5);
          assert.equal(body.lease_ends_in, 1, 'the whole of a one-second lease, rounded up');
        } else {
          assert.equal(body.retry_after, undefined);
          assert.equal(body.lease_ends_in, undefined);
        }
      });
      if (row.state !== 'gone') {
        // Asking counted nothing; deleting takes the secret and its leases.
        assert.equal((await stateOf(server, id)).views_left, row.views, row.name);
        const removed = await request(server, 'DELETE', `/api/secret/${id}`);
        assert.equal(removed.status, 204, `${row.name}: ${removed.text}`);
        assert.equal(removed.body.length, 0);
        assert.equal(removed.headers['content-length'], undefined);
        if (row.ticket) assert.equal((await releaseKey(server, id, row.ticket)).status, 404, row.name);
      }
      assertGone(await request(server, 'DELETE', `/api/secret/${id}`), row.name);
      assertGone(await open(server, id), row.name);
    }
  });
});

describe('vesk-server with required tokens', () => {
  const dir = tempDir();
  let server;

  before(async () => {
    const tokens = path.join(dir, 'tokens');
    fs.writeFileSync(tokens, '  first-token \n\nsecond-token\n', { mode: 0o600 });
    server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 's.db')],
                               { env: { VESK_SERVER_TOKEN_FILE: tokens } });
  });
  after(async () => {
    if (server) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('refuses a missing or wrong token with 401 and takes a listed one', async () => {
    const cases = [
      [{}, 'token_required', /^this service takes uploads only with a token: give vesk one with -token/],
      [{ Authorization: 'Bearer wrong' }, 'token_not_accepted', /^this token is not accepted by this service: vesk takes it from -token/],
      [{ Authorization: 'Bearer first' }, 'token_not_accepted', /not accepted/],
      [{ Authorization: 'Basic Zmlyc3QtdG9rZW4=' }, 'token_not_accepted', /not accepted/],
    ];
    for (const [headers, code, reason] of cases) {
      const answer = await request(server, 'POST', '/api/cli', { body: uploadBody(), headers });
      withName(code, () => {
        assertRefused(answer, 401, reason);
        assert.equal(json(answer).code, code);
        assert.equal(answer.headers['www-authenticate'], 'Bearer');
      });
    }
    for (const token of ['first-token', 'second-token']) {
      await upload(server, {}, { Authorization: `Bearer ${token}` });
    }
    assert.ok(!server.log().includes('first-token'));
    // Opening needs no token: the link is the credential.
    const id = await upload(server, {}, { Authorization: 'Bearer second-token' });
    assert.equal((await open(server, id)).status, 200);
  });

  it('tells a vesk user where vesk takes its token from', () => {
    const home = path.join(dir, 'home');
    fs.mkdirSync(home, { recursive: true });
    const cases = [
      ['no token', {}, 'this service takes uploads only with a token: give vesk one with -token, VESK_TOKEN or ' +
       'the file ~/.config/vesk/token (other clients send the header Authorization: Bearer TOKEN)', 'token_required'],
      ['a wrong token', { VESK_TOKEN: 'wrong' }, 'this token is not accepted by this service: vesk takes it from ' +
       '-token, else VESK_TOKEN, else the file ~/.config/vesk/token; check the one that is set first', 'token_not_accepted'],
    ];
    for (const [name, env, sentence, code] of cases) {
      const run = runVeskSync([`--url=${server.url}`], {
        input: 'x', encoding: 'utf8', timeoutMs: 60000, env: { PATH: process.env.PATH, HOME: home, ...env },
      });
      assert.equal(run.status, 1, name);
      assert.equal(run.stderr, `vesk: server: 401 Unauthorized: {"error":"${sentence}","code":"${code}"}\n`, name);
    }
  });
});

describe('vesk-server lifecycle', () => {
  const dir = tempDir();
  const db = path.join(dir, 'secrets.db');
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('keeps every secret and its remaining views across a restart', async () => {
    let server = await startServer(['--listen', '127.0.0.1:0', '--db', db]);
    const ids = [];
    for (let i = 0; i < 5; i += 1) ids.push(await upload(server, { maxViews: 2 }));
    assert.equal((await open(server, ids[0])).status, 200);
    assert.deepEqual(await server.stop(), { code: 0, signal: null });

    server = await startServer(['--listen', '127.0.0.1:0', '--db', db]);
    try {
      assert.equal((await open(server, ids[0])).status, 200);
      assert.equal((await open(server, ids[0])).status, 404);
      for (const id of ids.slice(1)) {
        assert.equal((await open(server, id)).status, 200);
        assert.equal((await open(server, id)).status, 200);
      }
    } finally {
      await server.stop();
    }
  });

  it('finishes a request in flight when told to stop', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', db]);
    const body = uploadBody();
    const socket = net.connect(server.port, '127.0.0.1');
    await new Promise((resolve) => socket.on('connect', resolve));
    let answer = '';
    socket.on('data', (chunk) => { answer += chunk; });
    const closed = new Promise((resolve) => socket.on('close', resolve));
    socket.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
                 `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body.slice(0, 20)}`);
    await sleep(200);
    server.child.kill('SIGTERM');
    await sleep(200);
    socket.write(body.slice(20));
    await closed;
    assert.match(answer, /^HTTP\/1\.1 201 /);
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  });

  it('refuses bad settings with status 2', () => {
    const cases = [
      [['--listen', 'nowhere'], {}, /--listen/],
      [['--max-bytes', '1'], {}, /--max-bytes/],
      [[], { VESK_SERVER_BASE_PATH: 'vesk' }, /VESK_SERVER_BASE_PATH/],
      [['--token-file', path.join(dir, 'missing')], {}, /token file/],
    ];
    for (const [args, env, message] of cases) {
      const run = spawnSync(SERVER_BIN, args, { env: { PATH: process.env.PATH, ...env },
                                                                 encoding: 'utf8', timeout: 20000 });
      assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
      assert.match(run.stderr, /^vesk-server: /);
      assert.match(run.stderr, message);
      assert.equal(run.stdout, '');
    }
  });

  it('fails with status 1 on a port another instance holds, leaving only the files it found', async () => {
    const first = await startServer(['--listen', '127.0.0.1:0', '--db', db]);
    const fresh = fs.mkdtempSync(path.join(dir, 'fresh-'));
    const listing = (folder) => fs.readdirSync(folder).sort();
    try {
      // A database made by the failed start goes with it; the running
      // instance's, which the second one opened too, stays whole.
      const cases = [
        { name: 'a new database', db: path.join(fresh, 'new.db'), left: [] },
        { name: 'the database in use', db, left: listing(dir) },
      ];
      for (const c of cases) {
        const second = spawnSync(SERVER_BIN, ['--listen', `127.0.0.1:${first.port}`, '--db', c.db],
                                 { env: { PATH: process.env.PATH }, encoding: 'utf8', timeout: 20000 });
        withName(c.name, () => {
          assert.equal(second.status, 1, second.stderr);
          assert.equal(second.stderr, `vesk-server: cannot listen on 127.0.0.1:${first.port}: address already in use\n`);
          assert.deepEqual(listing(path.dirname(c.db)), c.left);
        });
      }
      assert.equal((await request(first, 'GET', '/readyz')).status, 200);
      assert.equal((await open(first, await upload(first))).status, 200);
    } finally {
      await first.stop();
    }
  });

  it('serves under another base path and on IPv6 loopback', async (t) => {
    let server;
    try {
      server = await startServer(['--listen', '[::1]:0', '--db', db, '--base-path', '/']);
    } catch (error) {
      t.skip(`no IPv6 loopback here: ${error.message}`);
      return;
    }
    try {
      assert.match(server.url, /^http:\/\/\[::1\]:\d+$/);
      const answer = await new Promise((resolve, reject) => {
        import('node:http').then(({ default: http }) => {
          http.get({ host: '::1', port: server.port, path: '/healthz', agent: false }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
          }).on('error', reject);
        });
      });
      assert.equal(answer, 200);
    } finally {
      await server.stop();
    }
  });
});

describe('vesk client against vesk-server', () => {
  const dir = tempDir();
  let server;

  before(async () => {
    server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 's.db')]);
  });
  after(async () => {
    if (server) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  function share(args, input) {
    const run = runVeskSync([`--url=${server.url}`, ...args], {
      input, encoding: 'utf8', timeoutMs: 60000, env: { PATH: process.env.PATH, HOME: dir },
    });
    assert.equal(run.status, 0, run.stderr);
    const link = run.stdout.trimEnd();
    assert.ok(link.startsWith(`${server.url}/s/`), link);
    const url = new URL(link);
    return { id: url.pathname.split('/').pop(), fragment: url.hash.slice(1) };
  }

  function openSealed(key, sealed) {
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
  }

  async function fetchSealed(id) {
    const answer = await open(server, id);
    assert.equal(answer.status, 200, answer.text);
    return answer.body;
  }

  it('opens what the client shared', async () => {
    const { id, fragment } = share(['--views', '2'], 'the launch code\n');
    assert.match(fragment, /^k1\.[A-Za-z0-9_-]{43}$/);
    const key = Buffer.from(fragment.slice(3), 'base64url');
    for (let view = 0; view < 2; view += 1) {
      const payload = JSON.parse(openSealed(key, await fetchSealed(id)).toString('utf8'));
      assert.deepEqual(payload, { b: 'the launch code\n', k: 'text' });
    }
    assert.equal((await open(server, id)).status, 404);
  });

  it('opens a passphrase link with the passphrase', async () => {
    const { id, fragment } = share(['--passphrase', 'correct horse'], 'pass-protected');
    const [tag, salt, nonce, wrapped] = fragment.split('.');
    assert.equal(tag, 'p1');
    const wrappingKey = crypto.pbkdf2Sync('correct horse', Buffer.from(salt, 'base64url'), 600000, 32, 'sha256');
    const key = openSealed(wrappingKey, Buffer.concat([Buffer.from(nonce, 'base64url'),
                                                       Buffer.from(wrapped, 'base64url')]));
    const payload = JSON.parse(openSealed(key, await fetchSealed(id)).toString('utf8'));
    assert.deepEqual(payload, { b: 'pass-protected', k: 'text' });
  });

  it('shows the service refusal to the client user, naming the option that mends it', () => {
    const twoDaysAhead = new Date(Date.now() + 2 * 86400 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    const cases = [
      [['--views', '0'], 'max_views must be at least 1 (vesk -views)'],
      [['--expire', '31d'],
       'the lifetime is longer than this service allows: expires_in (vesk -expire) may be at most 2592000 seconds (30 days)'],
      [['--at', twoDaysAhead],
       'the secret would expire before it becomes available: available_in must be less than expires_in ' +
       '(with vesk, give an -expire lifetime that reaches past the -at time)'],
    ];
    for (const [args, sentence] of cases) {
      const run = runVeskSync([`--url=${server.url}`, ...args], {
        input: 'x', encoding: 'utf8', timeoutMs: 60000, env: { PATH: process.env.PATH, HOME: dir },
      });
      assert.equal(run.status, 1, args.join(' '));
      assert.equal(run.stderr, `vesk: server: 400 Bad Request: {"error":"${sentence}","code":"bad_upload"}\n`);
    }
  });
});
