// The upload over plain HTTP/1.1: the request as the service receives it,
// the share link, every rule for examining the answer, and failures before
// and while sending.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import zlib from 'node:zlib';

import {
  answer, escapeRegExp, freePort, openSealed, runVesk, sealedBlobOf, startRaw, tempDir,
} from './upload-support.mjs';

const created = (socket, id = 'abc') => answer(socket, '201 Created', JSON.stringify({ id }));
const linkPattern = (prefix, fragment = 'k1\\.[A-Za-z0-9_-]{43}') =>
  new RegExp(`^${escapeRegExp(prefix)}#(${fragment})\\n$`);

// A case with an `id` must end in the link to it; any other in its failure line.
function expectOutcome(result, c, origin) {
  if (c.id) {
    assert.equal(result.stderr, '', c.name);
    assert.match(result.stdout, linkPattern(`${origin}/s/${c.id}`), c.name);
    assert.equal(result.code, 0, c.name);
  } else {
    assert.equal(result.stdout, '', c.name);
    assert.equal(result.stderr, `vesk: ${c.err}\n`, c.name);
    assert.equal(result.code, 1, c.name);
  }
}

test('the request carries the fields and the exact body, and the link opens the secret', async (t) => {
  const stub = await startRaw(t, (req, socket) => created(socket, 'Ab-9'));
  const result = await runVesk(t, ['--url', `${stub.origin}/base///`], {
    stdin: 'top secret\n', env: { VESK_TOKEN: 'tok-123' },
  });
  assert.equal(result.stderr, '');
  assert.equal(result.code, 0);
  const link = linkPattern(`${stub.origin}/base/s/Ab-9`).exec(result.stdout);
  assert.ok(link, result.stdout);

  assert.equal(stub.requests.length, 1);
  const [req] = stub.requests;
  assert.equal(`${req.method} ${req.target} ${req.version}`, 'POST /base/api/cli HTTP/1.1');
  const names = req.headerLines.map(([name]) => name.toLowerCase()).sort();
  assert.deepEqual(names, ['accept-encoding', 'authorization', 'content-length', 'content-type', 'host', 'user-agent']);
  assert.equal(req.headers.host, `127.0.0.1:${stub.port}`);
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.headers.authorization, 'Bearer tok-123');
  assert.equal(req.headers['accept-encoding'], 'gzip');
  assert.match(req.headers['user-agent'], /^libcurl\/\d+\.\d+\.\d+/);
  assert.equal(Number(req.headers['content-length']), req.body.length);
  assert.match(req.body.toString('latin1'),
    /^\{"available_in":0,"burn":false,"ciphertext":"[A-Za-z0-9+/]+={0,2}","expires_in":86400,"max_views":1\}$/);

  const payload = openSealed(sealedBlobOf(req.body), link[1]);
  assert.equal(payload.toString('latin1'), '{"b":"top secret\\n","k":"text"}');
});

test('limits, a passphrase and a file travel as given', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'data.bin');
  const bytes = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37) & 0xff));
  fs.writeFileSync(file, bytes);
  const stub = await startRaw(t, (req, socket) => created(socket));
  const result = await runVesk(t, [
    '--url', stub.origin, '--views', '-3', '--burn', '--expire', '2h', '--passphrase', 'pass word', '--file', file,
  ]);
  assert.equal(result.stderr, '');
  assert.equal(result.code, 0);
  const link = linkPattern(`${stub.origin}/s/abc`, 'p1\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{16}\\.[A-Za-z0-9_-]{64}').exec(result.stdout);
  assert.ok(link, result.stdout);
  const body = stub.requests[0].body;
  assert.match(body.toString('latin1'), /^\{"available_in":0,"burn":true,"ciphertext":"[^"]+","expires_in":7200,"max_views":-3\}$/);
  const payload = JSON.parse(openSealed(sealedBlobOf(body), link[1], 'pass word').toString('latin1'));
  assert.deepEqual(payload, { b: bytes.toString('base64'), k: 'file', n: 'data.bin' });
});

test('standard input that is not UTF-8 is refused, and -file /dev/stdin shares it exactly', async (t) => {
  const stub = await startRaw(t, (req, socket) => created(socket));
  const cases = [
    { name: 'stray byte', bytes: [0x61, 0xff, 0x62] },
    { name: 'overlong form', bytes: [0xc0, 0xaf] },
    { name: 'surrogate', bytes: [0x78, 0xed, 0xa0, 0x80] },
    { name: 'truncated sequence', bytes: [0x61, 0xe2, 0x82] },
    { name: 'binary data', bytes: [0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03] },
  ];
  for (const c of cases) {
    const input = Buffer.from(c.bytes);
    const refused = await runVesk(t, ['--url', stub.origin], { stdin: input });
    assert.deepEqual(refused, {
      code: 1, signal: null, stdout: '',
      stderr: 'vesk: standard input is not UTF-8 text; to share its bytes exactly, use -file /dev/stdin\n',
    }, c.name);
    assert.equal(stub.requests.length, 0, `${c.name}: something was sent`);

    // The way the message names: the bytes go as a file and arrive unchanged.
    const shared = await runVesk(t, ['--url', stub.origin, '-file', '/dev/stdin'],
      { stdin: input, stdinPipe: true });
    assert.equal(shared.stderr, '', c.name);
    assert.equal(shared.code, 0, c.name);
    const link = linkPattern(`${stub.origin}/s/abc`).exec(shared.stdout);
    assert.ok(link, `${c.name}: ${shared.stdout}`);
    const payload = JSON.parse(openSealed(sealedBlobOf(stub.requests.pop().body), link[1]).toString('latin1'));
    assert.deepEqual(payload, { b: input.toString('base64'), k: 'file', n: 'stdin' }, c.name);
  }
});

test('credentials: bearer token, none, or the user info of the url', async (t) => {
  const stub = await startRaw(t, (req, socket) => created(socket));
  const hostPort = `127.0.0.1:${stub.port}`;
  const cases = [
    { name: 'empty token sends no Authorization', url: `http://${hostPort}`, token: '', auth: undefined },
    { name: 'user info becomes Basic credentials', url: `http://us%65r:p%40ss@${hostPort}/x/`, token: '',
      auth: `Basic ${Buffer.from('user:p@ss').toString('base64')}`, link: `http://${hostPort}/x/s/abc` },
    { name: 'a token wins over user info', url: `http://user:pw@${hostPort}`, token: 'T',
      auth: 'Bearer T', link: `http://${hostPort}/s/abc` },
    { name: 'token option over VESK_TOKEN', url: `http://${hostPort}`, token: 'env', args: ['--token', 'opt'],
      auth: 'Bearer opt' },
  ];
  for (const c of cases) {
    const before = stub.requests.length;
    const result = await runVesk(t, ['--url', c.url, ...(c.args ?? [])], { env: { VESK_TOKEN: c.token } });
    assert.equal(result.stderr, '', c.name);
    assert.equal(result.code, 0, c.name);
    assert.match(result.stdout, linkPattern(c.link ?? `http://${hostPort}/s/abc`), c.name);
    assert.equal(stub.requests.length, before + 1, c.name);
    assert.equal(stub.requests[before].headers.authorization, c.auth, c.name);
  }
});

test('the answer decides: link, refusal or unexpected response', async (t) => {
  const gzip = (text) => zlib.gzipSync(Buffer.from(text));
  const cases = [
    { name: '201 with id', status: '201 Created', body: '{"id":"abc"}', id: 'abc' },
    { name: 'upper-case ID, blank and slash kept', status: '201 Created', body: '{"ID":"a b/c"}', id: 'a b/c' },
    { name: 'trailing white space accepted', status: '201 Created', body: '{"id":"abc"} \r\n\n', id: 'abc' },
    { name: 'custom phrase on 201', status: '201 Stored It', body: '{"id":"abc"}', id: 'abc' },
    { name: 'gzip-compressed 201', status: '201 Created', body: gzip('{"id":"zip"}'),
      headers: { 'Content-Encoding': 'gzip' }, id: 'zip' },
    { name: 'empty id', status: '201 Created', body: '{"id":""}',
      err: 'unexpected server response: {"id":""}' },
    { name: 'null', status: '201 Created', body: 'null\n', err: 'unexpected server response: null\n' },
    { name: 'number id', status: '201 Created', body: '{"id":7}', err: 'unexpected server response: {"id":7}' },
    { name: 'trailing text', status: '201 Created', body: '{"id":"abc"} more',
      err: 'unexpected server response: {"id":"abc"} more' },
    { name: 'empty body', status: '201 Created', body: '', err: 'unexpected server response: ' },
    { name: 'id with a control character', status: '201 Created', body: '{"id":"a\\u001b[2Jb"}',
      err: 'unexpected server response: {"id":"a\\u001b[2Jb"}' },
    { name: '200 is a refusal', status: '200 OK', body: '{"id":"abc"}', err: 'server: 200 OK: {"id":"abc"}' },
    { name: '404 body trimmed', status: '404 Not Found', body: 'no such thing\n',
      err: 'server: 404 Not Found: no such thing' },
    { name: '500 empty body', status: '500 Internal Server Error', body: '',
      err: 'server: 500 Internal Server Error: ' },
    { name: 'no reason phrase', status: '503', body: ' busy ', err: 'server: 503: busy' },
    { name: 'custom reason phrase', status: '418 Short And Stout', body: 'tea\n',
      err: 'server: 418 Short And Stout: tea' },
    { name: 'unicode white space trimmed, inner lines kept', status: '400 Bad Request',
      body: Buffer.from('\u2003 line one\nline two \u3000\n'), err: 'server: 400 Bad Request: line one\nline two' },
    { name: 'gzip-compressed refusal', status: '403 Forbidden', body: gzip('go away\n'),
      headers: { 'Content-Encoding': 'gzip' }, err: 'server: 403 Forbidden: go away' },
    { name: '3xx without Location', status: '302 Found', body: 'nowhere', err: 'server: 302 Found: nowhere' },
    { name: '300 is not followed', status: '300 Multiple Choices', body: 'pick',
      headers: { Location: '/elsewhere' }, err: 'server: 300 Multiple Choices: pick' },
    { name: 'terminal controls made harmless', status: '400 \x1b]0;owned\x07', body: '\x1b[2J\rhidden\x9b',
      err: 'server: 400 \\x1b]0;owned\\x07: \\x1b[2J\\x0dhidden\\x9b' },
  ];
  let current;
  const stub = await startRaw(t, (req, socket) => answer(socket, current.status, current.body, current.headers));
  for (const c of cases) {
    current = c;
    const result = await runVesk(t, ['--url', stub.origin], { env: { VESK_TOKEN: 'tok' } });
    expectOutcome(result, c, stub.origin);
  }
});

test('a body cut off part-way is the body read so far', async (t) => {
  const cases = [
    { name: 'refusal cut off', status: '400 Bad Request', sent: 'partial rea', length: 100,
      err: 'server: 400 Bad Request: partial rea' },
    { name: 'answer complete before the cut', status: '201 Created', sent: '{"id":"cut"}', length: 50, id: 'cut' },
    { name: 'nothing of the body arrived', status: '502 Bad Gateway', sent: '', length: 10,
      err: 'server: 502 Bad Gateway: ' },
    { name: 'chunked body cut off', status: '409 Conflict', sent: '5\r\nstale\r\n3\r\n wo', chunked: true,
      err: 'server: 409 Conflict: stale wo' },
  ];
  let current;
  const stub = await startRaw(t, (req, socket) => {
    const length = current.chunked ? 'Transfer-Encoding: chunked' : `Content-Length: ${current.length}`;
    socket.write(`HTTP/1.1 ${current.status}\r\n${length}\r\n\r\n${current.sent}`);
    setTimeout(() => socket.destroy(), 50);
  });
  for (const c of cases) {
    current = c;
    const result = await runVesk(t, ['--url', stub.origin]);
    expectOutcome(result, c, stub.origin);
  }
});

test('failures before or while sending name the address, never a secret', async (t) => {
  const port = await freePort();
  const stub = await startRaw(t, (req, socket) => created(socket));
  const cases = [
    { name: 'closed port', url: `http://127.0.0.1:${port}`,
      err: new RegExp(`^vesk: Post "http://127\\.0\\.0\\.1:${port}/api/cli": Failed to connect to 127\\.0\\.0\\.1 port ${port} after \\d+ ms: Couldn't connect to server\\n$`) },
    { name: 'password masked', url: `http://me:hunter2@127.0.0.1:${port}/x`,
      err: new RegExp(`^vesk: Post "http://me:\\*\\*\\*@127\\.0\\.0\\.1:${port}/x/api/cli": Failed to connect to .*\\n$`) },
    { name: 'empty url', url: '', err: 'vesk: Post "/api/cli": no http or https scheme in address\n' },
    { name: 'only slashes', url: '///', err: 'vesk: Post "/api/cli": no http or https scheme in address\n' },
    { name: 'no scheme', url: '127.0.0.1/x',
      err: 'vesk: Post "127.0.0.1/x/api/cli": no http or https scheme in address\n' },
    { name: 'host and port without a scheme', url: `127.0.0.1:${stub.port}`,
      err: `vesk: parse "127.0.0.1:${stub.port}/api/cli": colon in the first path segment of an address without a scheme\n` },
    { name: 'host read as a scheme', url: `localhost:${stub.port}`,
      err: `vesk: Post "localhost:${stub.port}/api/cli": unsupported scheme "localhost" (want http or https)\n` },
    { name: 'foreign scheme', url: `ftp://127.0.0.1:${stub.port}`,
      err: `vesk: Post "ftp://127.0.0.1:${stub.port}/api/cli": unsupported scheme "ftp" (want http or https)\n` },
    { name: 'no host', url: 'http:///x', err: 'vesk: Post "http:///x/api/cli": no host in address\n' },
    { name: 'bad port', url: 'http://127.0.0.1:port',
      err: 'vesk: parse "http://127.0.0.1:port/api/cli": invalid port ":port" after host\n' },
    { name: 'blank in the user info', url: `http://me too:pw@127.0.0.1:${stub.port}`,
      err: `vesk: parse "http://me too:***@127.0.0.1:${stub.port}/api/cli": invalid character in user info\n` },
    { name: 'unclosed bracket', url: 'http://[::1', err: 'vesk: parse "http://[::1/api/cli": missing "]" in host\n' },
    { name: 'bad escape', url: `${stub.origin}/%zz`,
      err: `vesk: parse "${stub.origin}/%zz/api/cli": invalid percent escape "%zz"\n` },
    { name: 'control character', url: `${stub.origin}/a\tb`,
      err: `vesk: parse "${stub.origin}/a\\tb/api/cli": invalid control character in address\n` },
    { name: 'token with a line feed', url: stub.origin, token: 'abc\nX-Evil: 1',
      err: `vesk: Post "${stub.origin}/api/cli": the bearer token holds a control character and cannot be sent\n` },
  ];
  for (const c of cases) {
    const result = await runVesk(t, ['--url', c.url], { env: { VESK_TOKEN: c.token ?? 'tok-secret' } });
    assert.equal(result.stdout, '', c.name);
    if (c.err instanceof RegExp) assert.match(result.stderr, c.err, c.name);
    else assert.equal(result.stderr, c.err, c.name);
    assert.equal(result.code, 1, c.name);
    assert.ok(!result.stderr.includes('tok-secret'), c.name);
  }
  assert.equal(stub.requests.length, 0, 'nothing reached the service');
});

test('proxies come from the environment', async (t) => {
  const direct = await startRaw(t, (req, socket) => created(socket, 'direct'));
  const proxy = await startRaw(t, (req, socket) => created(socket, 'proxied'));
  const cases = [
    { name: 'upper-case HTTP_PROXY', env: { HTTP_PROXY: proxy.origin }, id: 'proxied' },
    { name: 'lower-case http_proxy', env: { http_proxy: proxy.origin }, id: 'proxied' },
    { name: 'NO_PROXY names the host', env: { HTTP_PROXY: proxy.origin, NO_PROXY: '127.0.0.1' }, id: 'direct' },
    { name: 'HTTPS_PROXY is not for http', env: { HTTPS_PROXY: proxy.origin }, id: 'direct' },
  ];
  for (const c of cases) {
    const before = proxy.requests.length;
    const result = await runVesk(t, ['--url', direct.origin], { env: c.env });
    assert.equal(result.stderr, '', c.name);
    assert.match(result.stdout, linkPattern(`${direct.origin}/s/${c.id}`), c.name);
    assert.equal(result.code, 0, c.name);
    if (c.id === 'proxied') assert.equal(proxy.requests[before].target, `${direct.origin}/api/cli`, c.name);
  }
});

test('failures once the token and passphrase are known leak neither', async (t) => {
  // Distinctive values, so that the runner's leak check finds any copy of
  // them in the output or in a request; the cases take the token from its
  // three sources in turn.
  const passphrase = 'pp-distinct-7731';
  const token = 'tk-distinct-5529';
  const home = tempDir(t);
  fs.mkdirSync(path.join(home, '.config', 'vesk'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'vesk', 'token'), `${token}\n`);
  const sources = [
    { args: ['--token', token] },
    { env: { VESK_TOKEN: ` ${token}\n` } },
    { env: { HOME: home } },
  ];

  const port = await freePort();
  let current;
  const stub = await startRaw(t, (req, socket) => current.answer(req, socket));
  const cases = [
    { name: 'bad at after sealing', args: ['--at', '2030-01-01 00:00'], err: /^vesk: --at: .+\n$/, sent: 0 },
    { name: 'closed port', url: `http://127.0.0.1:${port}`,
      err: new RegExp(`^vesk: Post "http://127\\.0\\.0\\.1:${port}/api/cli": Failed to connect .+\\n$`), sent: 0 },
    { name: '500 answer', answer: (req, s) => answer(s, '500 Internal Server Error', 'internal trouble\n'),
      err: /^vesk: server: 500 Internal Server Error: internal trouble\n$/, sent: 1 },
    { name: 'redirect limit', answer: (req, s) => answer(s, '307 Temporary Redirect', '', { Location: `${req.target}x` }),
      err: /^vesk: Post "http:\/\/127\.0\.0\.1:\d+\/api\/clix{10}": stopped after 10 redirects\n$/, sent: 10 },
    { name: 'unexpected 201 body', answer: (req, s) => answer(s, '201 Created', '{"id":7}'),
      err: /^vesk: unexpected server response: \{"id":7\}\n$/, sent: 1 },
  ];
  for (const [i, c] of cases.entries()) {
    current = c;
    const source = sources[i % sources.length];
    const name = `${c.name}, token source ${(i % sources.length) + 1}`;
    const before = stub.requests.length;
    const result = await runVesk(t, ['--url', c.url ?? stub.origin, '--passphrase', passphrase,
      ...(source.args ?? []), ...(c.args ?? [])], { stdin: 'a secret worth keeping\n', env: source.env });
    assert.equal(result.stdout, '', name);
    assert.match(result.stderr, c.err, name);
    assert.equal(result.code, 1, name);
    assert.equal(stub.requests.length - before, c.sent, name);
    for (const req of stub.requests.slice(before)) {
      assert.equal(req.headers.authorization, `Bearer ${token}`, name);
    }
  }
});

test('a link that standard output refuses fails the run, unless its reader went away', async (t) => {
  const stub = await startRaw(t, (req, socket) => created(socket));
  const full = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(full));
  const cases = [
    { name: 'full disk', stdout: full, code: 1, err: 'vesk: cannot write the link: no space left on device\n' },
    { name: 'reader gone', stdout: 'closed', code: 0, err: '' },
  ];
  for (const c of cases) {
    const before = stub.requests.length;
    const result = await runVesk(t, ['--url', stub.origin], { stdout: c.stdout });
    assert.equal(result.stderr, c.err, c.name);
    assert.equal(result.code, c.code, c.name);
    assert.equal(stub.requests.length - before, 1, c.name);
  }
});
