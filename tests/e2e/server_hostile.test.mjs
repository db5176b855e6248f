// vesk-server against hostile clients: every bound it keeps (connections,
// deadlines, sizes, memory) met by a client that tries to pass it, while an
// honest client on another address is served throughout. Raw sockets on
// loopback only; every attack is bounded in count and time.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import {
  SANITIZED, json, lease, open, releaseKey, sleep, startServer, stateOf, tempDir, upload, uploadBody, waitFor,
} from './server_harness.mjs';

const OPEN_BIN = process.env.VESK_OPEN_BIN ||
  fileURLToPath(new URL('../../build/src/vesk-open', import.meta.url));
const dir = tempDir('vesk-server-hostile-');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Peak resident memory of a process so far, in bytes.
function peakMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

// Like a careful client, each attack stops sending once an answer has come:
// the server closes the connection after it.

// A raw connection from `from` (a loopback address: each stands for another
// client). `isClosed()` tells whether the server has closed it (or reset
// it); the test closing it does not count. `answer(ms)` resolves with
// everything the server sent once the server has closed the connection; if
// it is still open after `ms`, the test closes it and `answer` fails.
function connect(server, { from = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port: server.port, host: '127.0.0.1', localAddress: from });
    const chunks = [];
    let closedByServer = false;
    let ended;
    const end = new Promise((r) => { ended = r; });
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => { closedByServer = true; });
    socket.on('error', () => { closedByServer = true; });
    socket.on('close', () => ended());
    socket.once('connect', () => resolve({
      socket,
      // Each write waits for the next turn of the event loop, so that an
      // answer that has come is seen before more is sent.
      write: (bytes) => new Promise((r) => {
        if (socket.destroyed) r(false);
        else socket.write(bytes, () => setImmediate(() => r(!socket.destroyed)));
      }),
      text: () => Buffer.concat(chunks).toString('latin1'),
      isClosed: () => closedByServer,
      answer: async (ms = 15000) => {
        const timer = setTimeout(() => socket.destroy(), ms);
        await end;
        clearTimeout(timer);
        const text = Buffer.concat(chunks).toString('latin1');
        if (!closedByServer) assert.fail(`the server kept the connection open for ${ms} ms; it sent: ${text.slice(0, 120)}`);
        return text;
      },
    }));
    socket.once('error', reject);
  });
}

// Sends one byte of `text` every `everyMs` until it is all sent or the
// server closes the connection; resolves with the time that took.
async function trickle(connection, text, everyMs) {
  const started = Date.now();
  for (const byte of Buffer.from(text)) {
    if (connection.isClosed() || !(await connection.write(Buffer.from([byte])))) break;
    await sleep(everyMs);
  }
  return Date.now() - started;
}

// Writes `piece` up to `times` times, as fast as the server takes it, until
// the server answers or closes the connection.
async function flood(connection, piece, times) {
  for (let i = 0; i < times && !connection.isClosed() && !connection.text(); i += 1) {
    if (!(await connection.write(piece))) break;
  }
}

// An honest client on 127.0.0.1 that uploads and opens a secret every 200 ms
// while `busy` holds, and records the slowest round.
function honestClient(server) {
  let running = true;
  let slowest = 0;
  let rounds = 0;
  const done = (async () => {
    while (running) {
      const started = Date.now();
      const id = await upload(server, { maxViews: 1 });
      assert.equal((await open(server, id)).status, 200);
      slowest = Math.max(slowest, Date.now() - started);
      rounds += 1;
      await sleep(200);
    }
  })();
  return { async stop() { running = false; await done; return { slowest, rounds }; } };
}

// A connection from `from` that the server has taken and keeps: it answers
// a health check on it. One turned away is tried again.
async function servedConnection(server, from) {
  return waitFor(async () => {
    const c = await connect(server, { from });
    await c.write('GET /vesk/healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    const served = await new Promise((resolve) => {
      const check = () => {
        if (c.text().endsWith('\r\n\r\nok')) resolve(true);
        else if (c.isClosed() || c.socket.destroyed) resolve(false);
        else c.socket.once('data', check).once('close', check);
      };
      check();
    });
    if (served) return c;
    c.socket.destroy();
    return false;
  }, `a connection from ${from} that the server keeps`);
}

const status = (text) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(text)?.[1]);

describe('vesk-server against hostile clients', () => {
  it('serves an honest client while hundreds of slow and idle connections wait, and drops them on time', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'slow.db'),
                                      '--header-timeout', '3s', '--body-timeout', '4s', '--idle-timeout', '3s',
                                      '--max-client-connections', '64']);
    const honest = honestClient(server);
    try {
      const attackers = [];
      const kinds = ['idle', 'header', 'body'];
      // 300 connections from ten addresses, 30 each: within the bound per
      // client, far past any pool of threads.
      for (let i = 0; i < 300; i += 1) {
        const c = await connect(server, { from: `127.0.0.${10 + (i % 10)}` });
        const kind = kinds[i % 3];
        const started = Date.now();
        let sent;
        if (kind === 'idle') sent = Promise.resolve();
        if (kind === 'header') sent = trickle(c, `GET /vesk/healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ${'p'.repeat(100)}\r\n\r\n`, 500);
        if (kind === 'body') {
          const body = uploadBody();
          await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n`);
          sent = trickle(c, body, 500);
        }
        const done = sent.then(() => c.answer(20000))
          .then((text) => ({ text, at: Date.now() }), (e) => assert.fail(`${kind}: ${e.message}`));
        attackers.push({ kind, started, done });
      }
      const results = await Promise.all(attackers.map(async (a) => ({ ...a, ...(await a.done) })));
      const { slowest, rounds } = await honest.stop();
      assert.ok(rounds >= 5, `${rounds} rounds`);
      assert.ok(slowest < 2000, `an honest round took ${slowest} ms`);
      const limits = { idle: 3000, header: 3000, body: 4000 };
      for (const r of results) {
        // Dropped without an answer, within its deadline and a little slack.
        assert.equal(r.text, '', `${r.kind}: ${r.text.slice(0, 80)}`);
        const held = r.at - r.started;
        assert.ok(held >= limits[r.kind] - 500 && held < limits[r.kind] + 2500, `${r.kind} held ${held} ms`);
      }
    } finally {
      // Stopped first, so that a failure above is not hidden by the honest
      // client's next round meeting a stopped server.
      await honest.stop().catch(() => {});
      await server.stop();
    }
  });

  it('closes connections past the bound per client and in all, and serves others', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'caps.db'),
                                      '--max-client-connections', '5', '--max-connections', '12']);
    try {
      const held = [];
      for (let i = 0; i < 5; i += 1) held.push(await connect(server, { from: '127.0.0.2' }));
      const sixth = await connect(server, { from: '127.0.0.2' });
      assert.equal(await sixth.answer(5000), '');
      // Another address is another client.
      for (let i = 0; i < 5; i += 1) held.push(await connect(server, { from: '127.0.0.3' }));
      const id = await upload(server);
      assert.equal((await open(server, id)).status, 200);
      // Twelve in all: the thirteenth goes, whoever it is.
      // The upload's and the open's connections count until the server has
      // seen them close: a connection is held once the server answers on it.
      held.push(await servedConnection(server, '127.0.0.4'), await servedConnection(server, '127.0.0.5'));
      const thirteenth = await connect(server, { from: '127.0.0.6' });
      assert.equal(await thirteenth.answer(5000), '');
      // A freed place is taken again, once the server has seen it freed:
      // until then a new connection is turned away as the sixth was.
      held[0].socket.destroy();
      const again = await waitFor(async () => {
        const c = await connect(server, { from: '127.0.0.2' });
        await c.write('GET /vesk/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
        const answer = await c.answer();
        return answer !== '' && answer;
      }, 'place for a new connection after one closed');
      assert.equal(status(again), 200);
      for (const c of held) c.socket.destroy();
    } finally {
      await server.stop();
    }
  });

  it('refuses floods and bodies it will not read with bounded memory', async () => {
    const tokens = path.join(dir, 'tokens');
    fs.writeFileSync(tokens, 'the-token\n', { mode: 0o600 });
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'floods.db'),
                                      '--max-bytes', '1MiB', '--token-file', tokens]);
    const auth = 'Authorization: Bearer the-token\r\n';
    try {
      // Warm up the paths the attacks take, so that only what they add counts.
      for (let i = 0; i < 20; i += 1) await upload(server, {}, { Authorization: 'Bearer the-token' });
      const before = peakMemory(server.child.pid);
      const cases = [
        {
          name: 'a chunked body past the bound (256 MiB offered)',
          expect: 413,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\n${auth}Transfer-Encoding: chunked\r\n\r\n`);
            await c.write('10\r\n{"ciphertext":"A\r\n');
            await flood(c, Buffer.from(`10000\r\n${'A'.repeat(0x10000)}\r\n`), 4096);
          },
        },
        {
          name: 'a gzip-compressed body',
          expect: 415,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\n${auth}Content-Encoding: gzip\r\n` +
                          `Content-Length: ${80 << 20}\r\n\r\n`);
            await flood(c, Buffer.alloc(1 << 16), 1280);
          },
        },
        {
          name: 'an 80 MiB body without a token',
          expect: 401,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: ${80 << 20}\r\n\r\n`);
            await flood(c, Buffer.alloc(1 << 16, 0x41), 1280);
          },
        },
        {
          name: '40,000 header lines of 8 KB',
          expect: 431,
          async run(c) {
            await c.write('GET /vesk/healthz HTTP/1.1\r\nHost: x\r\n');
            await flood(c, `X-Flood: ${'f'.repeat(8192)}\r\n`, 40000);
          },
        },
        {
          name: 'a flood of small header fields',
          expect: 431,
          async run(c) {
            await c.write(`GET /vesk/healthz HTTP/1.1\r\nHost: x\r\n${'X-A: 1\r\n'.repeat(5000)}\r\n`);
          },
        },
        {
          name: 'a declared length past the bound',
          expect: 413,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\n${auth}Content-Length: ${200 << 20}\r\n\r\n`);
          },
        },
      ];
      for (const test of cases) {
        const c = await connect(server);
        await test.run(c);
        const answer = await c.answer();
        assert.equal(status(answer), test.expect, `${test.name}: ${answer.slice(0, 200)}`);
        assert.match(answer, /\r\nConnection: close\r\n/, test.name);
        assert.match(answer, /\r\n\r\n\{"error":".+","code":"[a-z_]+"\}$/, test.name);
      }
      const grown = peakMemory(server.child.pid) - before;
      if (!SANITIZED) assert.ok(grown < 48 << 20, `peak memory grew by ${(grown / 1048576).toFixed(1)} MiB`);
      // The token instance still serves its users.
      const id = await upload(server, {}, { Authorization: 'Bearer the-token' });
      assert.equal((await open(server, id)).status, 200);
    } finally {
      await server.stop();
    }
  });

  it('refuses ambiguous framing with 400 and closes the connection', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'framing.db')]);
    try {
      // Each is followed by a second request that must never be answered:
      // what follows an ambiguous request cannot be told from its body.
      const next = 'GET /vesk/healthz HTTP/1.1\r\nHost: x\r\n\r\n';
      const cases = [
        ['two lengths', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello'],
        ['a length and chunking', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n' +
                                  'Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
        ['chunking and a length', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n' +
                                  'Content-Length: 5\r\n\r\n0\r\n\r\n'],
        ['an unknown coding', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nxx'],
        ['a coding before chunking', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n'],
        ['a malformed length', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello'],
      ];
      for (const [name, request] of cases) {
        const c = await connect(server);
        await c.write(request + next);
        const answer = await c.answer();
        assert.equal(status(answer), 400, `${name}: ${answer.slice(0, 120)}`);
        assert.equal(answer.match(/HTTP\/1\.1 /g).length, 1, `${name}: the next request was answered`);
        assert.ok(c.isClosed(), name);
      }
    } finally {
      await server.stop();
    }
  });

  it('refuses new uploads as busy once the uploads in flight hold the memory bound', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'busy.db'),
                                      '--max-bytes', '1MiB', '--max-buffered-bytes', '2MiB']);
    try {
      const body = uploadBody({ blob: crypto.randomBytes(1 << 20) });
      const head = `POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n`;
      const slow = [await connect(server), await connect(server)];
      for (const c of slow) await c.write(head + body.slice(0, 100));
      await sleep(200);
      const third = await connect(server);
      await third.write(head);
      const refused = await third.answer();
      assert.equal(status(refused), 503, refused.slice(0, 200));
      assert.match(refused, /\r\nRetry-After: 1\r\n/);
      assert.match(refused, /"code":"busy"/);
      // Once the two are done, there is room again.
      for (const c of slow) await c.write(body.slice(100));
      for (const c of slow) assert.equal(status(await c.answer()), 201);
      await upload(server, { blob: crypto.randomBytes(1 << 20) });
    } finally {
      await server.stop();
    }
  });

  it('drops a client that reads nothing after the send deadline and gives the view back', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'lost.db'),
                                      '--max-bytes', '24MiB', '--send-timeout', '2s']);
    try {
      // More than loopback's socket buffers hold, so that a client that
      // reads nothing leaves the answer unsent.
      const blob = crypto.randomBytes(20 << 20);
      const stalled = await upload(server, { blob, maxViews: 1 });
      const reader = await connect(server);
      reader.socket.pause();
      await reader.write(`POST /vesk/api/open/${stalled} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n`);
      // The deadline itself is what is tested: it has passed by then.
      await sleep(3500);
      // Reading again, it finds the answer cut off: the server gave up on it.
      reader.socket.resume();
      const cut = await reader.answer(5000);
      assert.ok(reader.isClosed(), 'a client that reads nothing is dropped after the send deadline');
      assert.ok(cut.length < blob.length, `${cut.length} bytes arrived`);
      await waitFor(async () => (await stateOf(server, stalled)).state === 'ready', 'the view given back');
      const answer = await open(server, stalled);
      assert.equal(answer.status, 200);
      assert.deepEqual(answer.body, blob);
      assert.equal((await open(server, stalled)).status, 404);
    } finally {
      await server.stop();
    }
  });

  it('gives a reader who does not ask for the key nothing readable, and gives the view back', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'attack.db'),
                                      '--max-bytes', '64MiB', '--open-lease', '10s']);
    try {
      // A sealed blob as the clients make it (nonce, AES-GCM ciphertext,
      // tag), of a plaintext the test knows. AES-GCM is counter mode: any
      // prefix of the blob reads under the link's key alone, tag unchecked.
      const linkKey = crypto.randomBytes(32);
      const nonce = crypto.randomBytes(12);
      const file = crypto.randomBytes(36 << 20);
      const plain = Buffer.from(JSON.stringify({ b: file.toString('base64'), k: 'file', n: 'attacked.bin' }));
      const cipher = crypto.createCipheriv('aes-256-gcm', linkKey, nonce);
      const blob = Buffer.concat([nonce, cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
      const prefixReads = (bytes) => {
        const counter = Buffer.concat([nonce, Buffer.from([0, 0, 0, 2])]);
        const reading = crypto.createDecipheriv('aes-256-ctr', linkKey, counter).update(bytes.subarray(12));
        return reading.subarray(0, 4096).equals(plain.subarray(0, 4096));
      };
      // The check itself can fail: on the sealed blob, the prefix reads.
      assert.ok(prefixReads(blob.subarray(0, 1 << 20)));
      const id = await upload(server, { blob, maxViews: 1 });

      // A reader takes all but the last 16 MiB of the answer and resets:
      // more than the socket buffers hold, so the server sees the cut.
      const cutter = await connect(server);
      await cutter.write(`POST /vesk/api/open/${id} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n`);
      const taken = await new Promise((resolve) => {
        const chunks = [];
        let got = 0;
        cutter.socket.on('data', (c) => {
          chunks.push(c);
          got += c.length;
          if (got >= blob.length - (16 << 20)) {
            cutter.socket.resetAndDestroy();
            resolve(Buffer.concat(chunks));
          }
        });
      });
      const body = taken.subarray(taken.indexOf('\r\n\r\n') + 4);
      assert.ok(body.length > 30 << 20, `${body.length} bytes taken`);
      assert.ok(!prefixReads(body), 'what a cut answer holds reads under the link key alone');
      // The view comes back at once: the secret is not in use.
      await waitFor(async () => (await stateOf(server, id)).state === 'ready', 'the view of a cut answer given back');

      // A reader takes the whole answer and never asks for the key.
      const whole = await lease(server, id);
      assert.equal(whole.status, 200);
      assert.equal(whole.body.length, blob.length);
      assert.ok(!prefixReads(whole.body), 'a whole answer reads under the link key alone');
      // While its lease surely runs (the time shown is rounded down), the
      // secret is in use.
      const asked = Date.now();
      const held = (await stateOf(server, id)).state;
      if (Date.parse(whole.headers['vesk-lease-expires-at']) > asked + 1000) assert.equal(held, 'in_use');
      // Its lease runs out, and the view comes back with its key forgotten.
      await waitFor(async () => (await stateOf(server, id)).state === 'ready', 'the lease run out',
                    { ms: 30000 });
      const late = await releaseKey(server, id, whole.headers['vesk-open-ticket']);
      assert.equal(late.status, 404);
      assert.equal(json(late).code, 'ticket_unknown');

      // The recipient then opens it with vesk-open, and the view is spent.
      const link = `${server.url}/s/${id}#k1.${linkKey.toString('base64url')}`;
      const recipient = spawnSync(OPEN_BIN, ['-q', '-o', '-', link],
                                  { env: { PATH: process.env.PATH, HOME: dir }, maxBuffer: 64 << 20 });
      assert.equal(recipient.status, 0, recipient.stderr.toString());
      assert.ok(recipient.stdout.equals(file), 'vesk-open gave back another file');
      assert.equal((await open(server, id)).status, 404);
    } finally {
      await server.stop();
    }
  });

  it('stops on SIGTERM within its bound while clients trickle, finishing what is in flight', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'stop.db'),
                                      '--shutdown-timeout', '3s']);
    const tricklers = [];
    for (let i = 0; i < 50; i += 1) {
      const c = await connect(server, { from: `127.0.1.${1 + (i % 5)}` });
      const body = uploadBody();
      if (i % 2 === 0) {
        tricklers.push(trickle(c, 'GET /vesk/healthz HTTP/1.1\r\nHost: x\r\n\r\n', 300));
      } else {
        await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n`);
        tricklers.push(trickle(c, body, 300));
      }
    }
    // An upload in flight that completes within the bound gets its answer.
    const body = uploadBody();
    const inFlight = await connect(server);
    await inFlight.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body.slice(0, 10)}`);
    await sleep(500);
    const stopping = Date.now();
    server.child.kill('SIGTERM');
    await sleep(500);
    await inFlight.write(body.slice(10));
    const { code } = await server.exited;
    const took = Date.now() - stopping;
    assert.equal(code, 0);
    assert.ok(took < 5000, `stopped after ${took} ms`);
    assert.equal(status(await inFlight.answer()), 201);
    await Promise.all(tricklers);
  });
});
