// The upload over TLS: HTTP/1.1 and HTTP/2, the trust store taken from the
// environment, certificates that must be refused, and a stalled handshake.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';
import zlib from 'node:zlib';

import {
  answer, escapeRegExp, makeCertificates, openSealed, runVesk, sealedBlobOf, startHttp2, startRaw, tempDir,
} from './upload-support.mjs';

const linkPattern = (prefix) => new RegExp(`^${escapeRegExp(prefix)}#(k1\\.[A-Za-z0-9_-]{43})\\n$`);

function checkFailure(result, err, name) {
  assert.equal(result.stdout, '', name);
  if (err instanceof RegExp) assert.match(result.stderr, err, name);
  else assert.equal(result.stderr, err, name);
  assert.equal(result.code, 1, name);
}

test('over TLS', async (t) => {
  const certs = makeCertificates(t);
  const trust = { SSL_CERT_FILE: certs.caFile, VESK_TOKEN: 'tls-token' };

  await t.test('HTTP/1.1 keeps the reason phrase as sent', async (t) => {
    let current;
    const stub = await startRaw(t, (req, socket) => answer(socket, current.status, current.body), { tlsOptions: certs.good });
    const origin = `https://localhost:${stub.port}`;
    const cases = [
      { status: '201 Made It', body: '{"id":"tls1"}', id: 'tls1' },
      { status: '404 Gone Fishing', body: 'back soon\n', err: 'vesk: server: 404 Gone Fishing: back soon\n' },
    ];
    for (const c of cases) {
      current = c;
      const result = await runVesk(t, ['--url', origin], { env: trust });
      if (c.id) {
        assert.equal(result.stderr, '', c.status);
        assert.match(result.stdout, linkPattern(`${origin}/s/${c.id}`), c.status);
        assert.equal(result.code, 0, c.status);
      } else {
        checkFailure(result, c.err, c.status);
      }
    }
    assert.equal(stub.requests[0].headers.authorization, 'Bearer tls-token');
  });

  await t.test('HTTP/2 is offered and used; status texts use the standard phrase', async (t) => {
    let current;
    const stub = await startHttp2(t, certs.good, (req, res) => {
      res.writeHead(current.code, current.headers ?? {});
      res.end(current.body);
    });
    const cases = [
      { name: 'created', code: 201, body: '{"id":"h2"}', id: 'h2' },
      { name: 'gzip answer', code: 201, body: zlib.gzipSync('{"id":"h2zip"}'),
        headers: { 'content-encoding': 'gzip' }, id: 'h2zip' },
      { name: 'standard phrase', code: 404, body: ' nope \n', err: 'vesk: server: 404 Not Found: nope\n' },
      { name: 'code without a standard phrase', code: 499, body: 'odd', err: 'vesk: server: 499 : odd\n' },
      { name: '200 refused', code: 200, body: '{"id":"x"}', err: 'vesk: server: 200 OK: {"id":"x"}\n' },
      { name: 'redirect followed over h2', code: 303, headers: { location: '/there' }, body: '',
        then: { code: 201, body: '{"id":"moved"}' }, id: 'moved' },
    ];
    for (const c of cases) {
      current = c;
      const before = stub.requests.length;
      const result = await (async () => {
        if (!c.then) return runVesk(t, ['--url', stub.origin], { env: trust });
        const pending = runVesk(t, ['--url', stub.origin], { env: trust });
        // The second request is answered by the follow-up.
        const poll = setInterval(() => { if (stub.requests.length > before) current = c.then; }, 1);
        try { return await pending; } finally { clearInterval(poll); }
      })();
      if (c.id) {
        assert.equal(result.stderr, '', c.name);
        const link = linkPattern(`${stub.origin}/s/${c.id}`).exec(result.stdout);
        assert.ok(link, `${c.name}: ${result.stdout}`);
        assert.equal(result.code, 0, c.name);
        const req = stub.requests[before];
        assert.equal(req.httpVersion, '2.0', c.name);
        assert.equal(`${req.method} ${req.target}`, 'POST /api/cli', c.name);
        assert.equal(req.headers['content-type'], 'application/json', c.name);
        assert.equal(req.headers.authorization, 'Bearer tls-token', c.name);
        assert.equal(req.headers['accept-encoding'], 'gzip', c.name);
        assert.equal(Number(req.headers['content-length']), req.body.length, c.name);
        assert.match(req.headers['user-agent'], /^libcurl\//, c.name);
        assert.equal(openSealed(sealedBlobOf(req.body), link[1]).toString(), '{"b":"hello\\n","k":"text"}', c.name);
      } else {
        checkFailure(result, c.err, c.name);
      }
    }
    const after = stub.requests.at(-1);
    assert.equal(`${after.method} ${after.target} ${after.body.length}`, 'GET /there 0');
  });

  await t.test('certificates that must be refused', async (t) => {
    const good = await startRaw(t, (req, socket) => answer(socket, '201 Created', '{"id":"x"}'), { tlsOptions: certs.good });
    const other = await startRaw(t, (req, socket) => answer(socket, '201 Created', '{"id":"x"}'), { tlsOptions: certs.other });
    const dir = tempDir(t);
    fs.copyFileSync(certs.caFile, path.join(dir, 'ca.pem'));
    execFileSync('openssl', ['rehash', dir], { stdio: 'pipe' });
    const cases = [
      { name: 'untrusted issuer', url: `https://localhost:${other.port}`, env: trust,
        err: /^vesk: Post "https:\/\/localhost:\d+\/api\/cli": SSL certificate problem: unable to get local issuer certificate\n$/ },
      { name: 'host name not in the certificate', url: `https://127.0.0.1:${good.port}`, env: trust,
        err: /^vesk: Post "https:\/\/127\.0\.0\.1:\d+\/api\/cli": SSL: no alternative certificate subject name matches target host name '127\.0\.0\.1'\n$/ },
      { name: 'system trust store alone', url: `https://localhost:${good.port}`, env: {},
        err: /^vesk: Post "https:\/\/localhost:\d+\/api\/cli": SSL certificate problem: unable to get local issuer certificate\n$/ },
      { name: 'trust from SSL_CERT_DIR', url: `https://localhost:${good.port}`, env: { SSL_CERT_DIR: dir }, id: 'x' },
    ];
    for (const c of cases) {
      const result = await runVesk(t, ['--url', c.url], { env: c.env });
      if (c.id) {
        assert.equal(result.stderr, '', c.name);
        assert.match(result.stdout, linkPattern(`${c.url}/s/${c.id}`), c.name);
        assert.equal(result.code, 0, c.name);
      } else {
        checkFailure(result, c.err, c.name);
      }
    }
    assert.equal(other.requests.length, 0, 'nothing sent over an untrusted connection');
  });
});

test('a TLS handshake that stalls is given up after 10 seconds', async (t) => {
  const sockets = new Set();
  const silent = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
  });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const s of sockets) s.destroy();
    silent.close();
  });
  const { port } = silent.address();
  const started = Date.now();
  const result = await runVesk(t, ['--url', `https://127.0.0.1:${port}`]);
  checkFailure(result, `vesk: Post "https://127.0.0.1:${port}/api/cli": TLS handshake did not finish within 10 seconds\n`, 'stalled');
  assert.ok(Date.now() - started >= 10_000, 'not before 10 seconds');
});
