// Redirects: the method and body after each kind, the limit of ten
// requests, and where the Authorization field may go.
import assert from 'node:assert/strict';
import test from 'node:test';

import { answer, escapeRegExp, freePort, runVesk, startRaw } from './upload-support.mjs';

const linkPattern = (prefix) => new RegExp(`^${escapeRegExp(prefix)}#k1\\.[A-Za-z0-9_-]{43}\\n$`);

// A stub whose answers come from `route(request)`: [status, headers, body].
async function routed(t, route) {
  return startRaw(t, (req, socket) => {
    const [status, headers = {}, body = ''] = route(req);
    answer(socket, status, body, headers);
  });
}

function checkFailure(result, err, name) {
  assert.equal(result.stdout, '', name);
  if (err instanceof RegExp) assert.match(result.stderr, err, name);
  else assert.equal(result.stderr, err, name);
  assert.equal(result.code, 1, name);
}

test('301, 302 and 303 repeat as GET without body; 307 and 308 repeat the POST', async (t) => {
  const cases = [
    { code: '301 Moved Permanently', method: 'GET' },
    { code: '302 Found', method: 'GET' },
    { code: '303 See Other', method: 'GET' },
    { code: '307 Temporary Redirect', method: 'POST' },
    { code: '308 Permanent Redirect', method: 'POST' },
  ];
  let current;
  const stub = await routed(t, (req) =>
    req.target === '/api/cli'
      ? [current.code, { Location: '/moved/here' }, 'this body is not read']
      : ['201 Created', {}, '{"id":"after"}']);
  for (const c of cases) {
    current = c;
    const before = stub.requests.length;
    const result = await runVesk(t, ['--url', stub.origin], { env: { VESK_TOKEN: 'tok' } });
    assert.equal(result.stderr, '', c.code);
    assert.match(result.stdout, linkPattern(`${stub.origin}/s/after`), c.code);
    assert.equal(result.code, 0, c.code);
    const [first, second] = stub.requests.slice(before);
    assert.equal(stub.requests.length, before + 2, c.code);
    assert.equal(`${second.method} ${second.target}`, `${c.method} /moved/here`, c.code);
    assert.equal(second.headers['content-type'], 'application/json', c.code);
    assert.equal(second.headers.authorization, 'Bearer tok', c.code);
    if (c.method === 'POST') {
      assert.ok(second.body.equals(first.body), c.code);
      assert.equal(second.headers['content-length'], first.headers['content-length'], c.code);
    } else {
      assert.equal(second.body.length, 0, c.code);
      assert.equal(second.headers['content-length'], undefined, c.code);
    }
  }
});

test('the answer after a redirect is examined like any other', async (t) => {
  const stub = await routed(t, (req) =>
    req.target === '/api/cli' ? ['302 Found', { Location: `http://127.0.0.1:${req.headers.host.split(':')[1]}/gone` }]
      : ['404 Not Found', {}, 'gone for good\n']);
  const result = await runVesk(t, ['--url', stub.origin]);
  checkFailure(result, 'vesk: server: 404 Not Found: gone for good\n', '302 then 404');
});

test('ten requests in all: nine redirects are followed, a tenth is refused', async (t) => {
  // Answer n redirects to /hop/n until `hops` redirects have been sent.
  let current;
  const stub = await routed(t, (req) => {
    const n = req.target === '/api/cli' ? 0 : Number(req.target.split('/')[2]);
    return n < current.hops ? [current.code, { Location: `/hop/${n + 1}` }] : ['201 Created', {}, '{"id":"end"}'];
  });
  const cases = [
    { name: 'nine 307s', code: '307 Temporary Redirect', hops: 9 },
    { name: 'nine 302s', code: '302 Found', hops: 9 },
    { name: 'ten 307s', code: '307 Temporary Redirect', hops: 10,
      err: `vesk: Post "${stub.origin}/hop/10": stopped after 10 redirects\n` },
    { name: 'ten 302s', code: '302 Found', hops: 10,
      err: `vesk: Get "${stub.origin}/hop/10": stopped after 10 redirects\n` },
  ];
  for (const c of cases) {
    current = c;
    const before = stub.requests.length;
    const result = await runVesk(t, ['--url', stub.origin]);
    assert.equal(stub.requests.length - before, 10, c.name);
    if (c.err) {
      checkFailure(result, c.err, c.name);
    } else {
      assert.equal(result.stderr, '', c.name);
      assert.match(result.stdout, linkPattern(`${stub.origin}/s/end`), c.name);
      assert.equal(result.code, 0, c.name);
    }
  }
});

test('Authorization goes only to the first host and its subdomains', async (t) => {
  // Every request to /api/cli is sent on to the address in the query of
  // the url; the target records what it got.
  const target = await routed(t, () => ['201 Created', {}, '{"id":"there"}']);
  const first = await routed(t, (req) => ['307 Temporary Redirect', { Location: decodeURIComponent(req.target.split('?to=')[1]) }]);
  const at = (host, stub, path = '/next') => `http://${host}:${stub.port}${path}`;

  // libcurl resolves names under localhost to loopback itself on some
  // builds; where it does not, that row cannot run here.
  const probe = await runVesk(t, ['--url', at('sub.localhost', target, '')]);
  const subdomains = probe.code === 0;

  const cases = [
    { name: 'same host, other port', from: '127.0.0.1', to: at('127.0.0.1', target), auth: 'Bearer tok' },
    { name: 'ip to name', from: '127.0.0.1', to: at('localhost', target), auth: undefined },
    { name: 'name to ip', from: 'localhost', to: at('127.0.0.1', target), auth: undefined },
    { name: 'letter case of the host', from: 'localhost', to: at('LocalHost', target), auth: 'Bearer tok' },
    { name: 'subdomain', from: 'localhost', to: at('sub.localhost', target), auth: 'Bearer tok', needsSub: true },
    { name: 'back to the first host after another', from: '127.0.0.1',
      to: at('localhost', first, `/api/cli?to=${encodeURIComponent(at('127.0.0.1', target))}`), auth: 'Bearer tok' },
  ];
  for (const c of cases) {
    if (c.needsSub && !subdomains) {
      t.diagnostic(`skipped "${c.name}": sub.localhost does not resolve here`);
      continue;
    }
    const before = target.requests.length;
    const url = `http://${c.from}:${first.port}/api/cli?to=${encodeURIComponent(c.to)}#`;
    const result = await runVesk(t, ['--url', url], { env: { VESK_TOKEN: 'tok' } });
    assert.equal(result.stderr, '', c.name);
    assert.equal(result.code, 0, c.name);
    assert.equal(target.requests.length, before + 1, c.name);
    assert.equal(target.requests[before].headers.authorization, c.auth, c.name);
  }
});

test('a redirect that cannot be followed fails naming the address', async (t) => {
  const port = await freePort();
  let current;
  const stub = await routed(t, () => [current.code ?? '302 Found', { Location: current.location }]);
  const cases = [
    { name: 'foreign scheme', location: 'ftp://127.0.0.1/x',
      err: 'vesk: Get "ftp://127.0.0.1/x": unsupported scheme "ftp" (want http or https)\n' },
    { name: 'closed port, password masked', code: '307 Temporary Redirect', location: `http://u:pw@127.0.0.1:${port}/x`,
      err: new RegExp(`^vesk: Post "http://u:\\*\\*\\*@127\\.0\\.0\\.1:${port}/x": Failed to connect to 127\\.0\\.0\\.1 port ${port} after \\d+ ms: Couldn't connect to server\\n$`) },
    { name: 'malformed location', location: 'http://[::1/x',
      err: new RegExp(`^vesk: Post "${escapeRegExp(stub.origin)}/api/cli": bad redirect target "http://\\[::1/x": .+\\n$`) },
  ];
  for (const c of cases) {
    current = c;
    const result = await runVesk(t, ['--url', stub.origin], { env: { VESK_TOKEN: 'tok-secret' } });
    checkFailure(result, c.err, c.name);
  }
});
