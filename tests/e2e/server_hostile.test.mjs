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
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { Worker } from 'node:worker_threads';
import {
  SANITIZED, json, lease, open, releaseKey, request, sleep, startServer, stateOf, tempDir, upload, uploadBody, waitFor,
} from './server_harness.mjs';

const OPEN_BIN = process.env.VESK_OPEN_BIN ||
  fileURLToPath(new URL('../../build/src/vesk-open', import.meta.url));
const SLOW_READER_BIN = process.env.VESK_SLOW_READER_BIN ||
  fileURLToPath(new URL('../../build/tests/e2e/slow_reader', import.meta.url));
const dir = tempDir('vesk-server-hostile-');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Peak resident memory of a process so far, in bytes.
function peakMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

// What the kernel's send queues of the server's sockets hold now, in bytes
// of the kernel's own reckoning (ss's skmem "w": what the queues take of
// memory, bookkeeping included). Sockets the server has closed but the
// kernel still sends from count too.
// Read without blocking the test's own event loop, which its clients need.
async function sendQueues(port) {
  const { stdout: out } = await promisify(execFile)('ss', ['-tnmH', 'state', 'all', `( sport = :${port} )`],
                                                     { encoding: 'utf8', maxBuffer: 64 << 20 });
  let bytes = 0;
  for (const [, queued] of out.matchAll(/skmem:\([^)]*\bw(\d+)/g)) bytes += Number(queued);
  return bytes;
}

// The unit's MemoryMax, in bytes: what the service may hold, its sockets'
// buffers included, before the kernel ends it.
const MEMORY_MAX = (() => {
  const unit = fs.readFileSync(new URL('../../deploy/systemd/vesk-server.service.in', import.meta.url), 'utf8');
  return Number(/^MemoryMax=(\d+)M$/m.exec(unit)[1]) * 1048576;
})();

// Samples the server's peak memory plus its send queues, one sample after
// another, until stopped; stop() resolves with the largest sum seen.
function watchMemory(server) {
  let largest = 0;
  let running = true;
  const sample = async () => {
    const queued = await sendQueues(server.port);
    largest = Math.max(largest, peakMemory(server.child.pid) + queued);
  };
  const done = (async () => {
    while (running) {
      await sample();
      await sleep(100);
    }
  })();
  return {
    async stop() {
      if (!running) return largest;
      running = false;
      await done;
      await sample();
      return largest;
    },
  };
}

// The counters of a server started with --metrics-listen, by name and labels.
async function metrics(server) {
  const port = Number(/metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics/.exec(server.log())[1]);
  const { text } = await request({ port, basePath: '' }, 'GET', '/metrics');
  return Object.fromEntries([...text.matchAll(/^(vesk_[a-z_]+(?:\{[^}]*\})?) (\S+)$/gm)].map(([, k, v]) => [k, Number(v)]));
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
                                      '--max-client-connections', '64', '--max-client-uploads', '0']);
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
          await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`);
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

  it('closes a connection whose secret finds the locked memory full, and serves on', async () => {
    // 64 KiB of locked memory: some sixty connections that each keep an
    // Authorization field of 900 bytes fill it.
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'locked.db'),
                                      '--secret-memory', '64KiB']);
    const held = [];
    try {
      let refused;
      for (let i = 0; i < 100 && !refused; i += 1) {
        const c = await connect(server, { from: `127.0.0.${20 + (i % 10)}` });
        await c.write(`GET /vesk/healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${'t'.repeat(900)}\r\n\r\n`);
        const answered = await new Promise((resolve) => {
          const check = () => {
            if (c.text().endsWith('\r\n\r\nok')) resolve(true);
            else if (c.isClosed() || c.socket.destroyed) resolve(false);
            else c.socket.once('data', check).once('close', check);
          };
          check();
        });
        if (answered) held.push(c);
        else refused = c;
      }
      assert.ok(refused, `${held.length} connections held 900 bytes of secret each in 64 KiB`);
      assert.equal(refused.text(), '', 'the connection goes without an answer');
      assert.ok(held.length >= 32, `only ${held.length} fitted`);
      // The server goes on: a request that holds no secret is answered now,
      // and once the memory is given back, uploads and opens work again.
      assert.equal((await request(server, 'GET', '/healthz')).status, 200);
      for (const c of held) c.socket.destroy();
      await waitFor(async () => {
        const id = await upload(server).catch(() => null);
        return id !== null && (await open(server, id)).status === 200;
      }, 'an upload and an open once the connections are gone');
      assert.match(server.log(), /the locked memory for secrets is full; a connection was closed/);
    } finally {
      for (const c of held) c.socket.destroy();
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
      // Twelve in all. The upload's and the open's connections count until
      // the server has seen them close: a connection is held once the
      // server answers on it.
      held.push(await servedConnection(server, '127.0.0.4'), await servedConnection(server, '127.0.0.5'));
      // The thirteenth is taken, and the connection idle for longest, the
      // first one held, is closed to make room.
      const thirteenth = await servedConnection(server, '127.0.0.6');
      await waitFor(() => held[0].isClosed(), 'the close of the connection idle for longest');
      assert.ok(held.slice(1).every((c) => !c.isClosed()), 'a newer connection was closed');
      held.push(thirteenth);
      // When every connection is busy with a request, none gives way: the
      // new one is turned away. Uploads whose bodies have begun are busy.
      const body = uploadBody();
      for (const c of held.slice(1)) {
        await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n` +
                      'Expect: 100-continue\r\n\r\n');
      }
      // The server answers "100 Continue" once it reads the body.
      await waitFor(() => held.slice(1).every((c) => c.text().endsWith('HTTP/1.1 100 Continue\r\n\r\n')),
                    'every upload reading its body');
      const refused = await connect(server, { from: '127.0.0.7' });
      assert.equal(await refused.answer(5000), '');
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
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${auth}Transfer-Encoding: chunked\r\n\r\n`);
            await c.write('10\r\n{"ciphertext":"A\r\n');
            await flood(c, Buffer.from(`10000\r\n${'A'.repeat(0x10000)}\r\n`), 4096);
          },
        },
        {
          name: 'a gzip-compressed body',
          expect: 415,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${auth}Content-Encoding: gzip\r\n` +
                          `Content-Length: ${80 << 20}\r\n\r\n`);
            await flood(c, Buffer.alloc(1 << 16), 1280);
          },
        },
        {
          name: 'an 80 MiB body without a token',
          expect: 401,
          async run(c) {
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${80 << 20}\r\n\r\n`);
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
            await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${auth}Content-Length: ${200 << 20}\r\n\r\n`);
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
        ['two lengths', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello'],
        ['a length and chunking', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\n' +
                                  'Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
        ['chunking and a length', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n' +
                                  'Content-Length: 5\r\n\r\n0\r\n\r\n'],
        ['an unknown coding', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\nxx'],
        ['a coding before chunking', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n'],
        ['a malformed length', 'POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5x\r\n\r\nhello'],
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

  it('counts the memory of an upload as its bytes arrive, against its client\'s share and the total', async () => {
    // Each upload that has begun its blob holds a 1 MiB piece: one client
    // may hold two, all clients together four.
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'busy.db'),
                                      '--max-bytes', '1MiB', '--max-buffered-bytes', '4MiB',
                                      '--max-client-buffered-bytes', '2MiB', '--metrics-listen', '127.0.0.1:0']);
    const body = uploadBody({ blob: crypto.randomBytes(1 << 20) });
    const head = `POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n`;
    // An upload from `from` whose blob has begun; resolves once the server
    // holds `expect` bytes for all of them.
    const begin = async (from, expect) => {
      const c = await connect(server, { from });
      await c.write(head + body.slice(0, 100));
      if (expect !== undefined) {
        await waitFor(async () => (await metrics(server)).vesk_buffered_bytes === expect, `${expect} bytes held`);
      }
      return c;
    };
    const refusedBusy = async (c) => {
      const refused = await c.answer();
      assert.equal(status(refused), 503, refused.slice(0, 200));
      assert.match(refused, /\r\nRetry-After: 1\r\n/);
      assert.match(refused, /"code":"busy"/);
    };
    try {
      // A declared length takes nothing: these four declare 4 MiB of blobs.
      const declared = [];
      for (let i = 0; i < 4; i += 1) {
        const c = await connect(server, { from: '127.0.0.2' });
        await c.write(head);
        declared.push(c);
      }
      const a = [await begin('127.0.0.2', 1 << 20), await begin('127.0.0.2', 2 << 20)];
      // Past its share, client 2 is refused; client 3 is not.
      await refusedBusy(await begin('127.0.0.2'));
      const b = [await begin('127.0.0.3', 3 << 20), await begin('127.0.0.3', 4 << 20)];
      // Past the total, every client is refused.
      await refusedBusy(await begin('127.0.0.4'));
      // Once uploads are done, there is room again.
      for (const c of [...a, ...b]) await c.write(body.slice(100));
      for (const c of [...a, ...b]) assert.equal(status(await c.answer()), 201);
      await upload(server, { blob: crypto.randomBytes(1 << 20) }, {}, false, '127.0.0.2');
      for (const c of declared) c.socket.destroy();
    } finally {
      await server.stop();
    }
  });

  it('keeps one client\'s connections and memory to its share when its connections are on different loops', async () => {
    // Connections are handed to the loops in turn: with three loops, the
    // client's three connections are one on each.
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'loops.db'), '--loops', '3',
                                      '--max-client-connections', '3', '--max-bytes', '1MiB',
                                      '--max-client-buffered-bytes', '2MiB']);
    const body = uploadBody({ blob: crypto.randomBytes(1 << 20) });
    const head = `POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n`;
    const held = [];
    try {
      for (let i = 0; i < 3; i += 1) held.push(await connect(server, { from: '127.0.0.2' }));
      assert.equal(await (await connect(server, { from: '127.0.0.2' })).answer(5000), '', 'a fourth connection');
      // Each upload whose blob has begun holds a 1 MiB piece: two fit in
      // the client's share, and whichever of the three comes last is
      // refused.
      for (const c of held) await c.write(head + body.slice(0, 100));
      await waitFor(() => held.some((c) => c.isClosed()), 'an upload refused');
      const refused = held.filter((c) => c.isClosed());
      assert.equal(refused.length, 1);
      const text = await refused[0].answer();
      assert.equal(status(text), 503, text.slice(0, 200));
      assert.match(text, /"code":"busy"/);
      const kept = held.filter((c) => c !== refused[0]);
      for (const c of kept) await c.write(body.slice(100));
      for (const c of kept) assert.equal(status(await c.answer()), 201);
    } finally {
      for (const c of held) c.socket.destroy();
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
      // The server gives the view back once it has given up on the answer;
      // that is waited for while the reader still reads nothing.
      await waitFor(async () => (await stateOf(server, stalled)).state === 'in_use', 'the view leased');
      await waitFor(async () => (await stateOf(server, stalled)).state === 'ready', 'the view given back');
      // Reading again, it finds the answer cut off: the server gave up on it.
      reader.socket.resume();
      const cut = await reader.answer(5000);
      assert.ok(reader.isClosed(), 'a client that reads nothing is dropped after the send deadline');
      assert.ok(cut.length < blob.length, `${cut.length} bytes arrived`);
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
                    { ms: 60000 });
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
        await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`);
        tricklers.push(trickle(c, body, 300));
      }
    }
    // An upload in flight that completes within the bound gets its answer.
    const body = uploadBody();
    const inFlight = await connect(server);
    await inFlight.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body.slice(0, 10)}`);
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
  it('serves other clients while one declares the largest bodies and sends none, and drops it under the rate', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'declared.db'),
                                      '--max-bytes', '8MiB', '--max-buffered-bytes', '32MiB', '--rate-window', '2s',
                                      '--body-timeout', '120s', '--max-client-uploads', '0']);
    const memory = watchMemory(server);
    try {
      // The largest body this service reads, declared 64 times from one
      // address: were memory taken from the length, 16 would hold it all.
      const largest = 4 * Math.ceil((8 << 20) / 3) + 1024;
      const started = Date.now();
      const silent = [];
      for (let i = 0; i < 64; i += 1) {
        const c = await connect(server, { from: '127.0.0.2' });
        await c.write(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${largest}\r\n\r\n`);
        silent.push(c);
      }
      const blob = crypto.randomBytes(8 << 20);
      const id = await upload(server, { blob }, {}, false, '127.0.0.3');
      const opened = await open(server, id, false, {}, '127.0.0.3');
      assert.equal(opened.status, 200);
      assert.ok(opened.body.equals(blob));
      // Dropped one window after they stalled, without an answer, long
      // before the body deadline (120 s): half of it leaves room for a
      // loaded machine and still tells the two apart.
      for (const c of silent) assert.equal(await c.answer(60000), '');
      assert.ok(Date.now() - started < 60000, `held for ${Date.now() - started} ms`);
      const largestSeen = await memory.stop();
      assert.ok(largestSeen < MEMORY_MAX, `${largestSeen} bytes held`);
    } finally {
      await memory.stop().catch(() => {});
      await server.stop();
    }
  });

  it('lets an honest reader on a small receive buffer at four times the minimum rate take a whole answer', async () => {
    // A reader this slow on a 16 KiB buffer keeps the kernel probing a
    // closed window for far longer than a rate window while the kernel's
    // queue (1 MiB here) drains: a kernel timeout of one window would reset
    // it within seconds. 2 MiB at 40 KiB/s: some 52 s.
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'poor-link.db'),
                                      '--min-transfer-rate', '10KiB', '--rate-window', '2s',
                                      '--metrics-listen', '127.0.0.1:0']);
    try {
      const blob = crypto.randomBytes(2 << 20);
      const id = await upload(server, { blob });
      const reader = await promisify(execFile)(SLOW_READER_BIN,
        [String(server.port), `/vesk/api/open/${id}`, String(16 << 10), String(40 << 10)], { encoding: 'utf8' });
      const [, status, length, body, end] = /^status (\d+) length (-?\d+) body (\d+) end (\w+)\n$/.exec(reader.stdout);
      assert.equal(status, '200');
      assert.equal(Number(body), Number(length), `${body} of ${length} bytes, then ${end}`);
      assert.equal(end, 'closed');
      const m = await metrics(server);
      assert.equal(m['vesk_connections_too_slow_total{phase="answer"}'], 0);
      assert.equal(m['vesk_connections_dropped_total{phase="answer"}'], 0);
      assert.equal(m['vesk_opens_total{outcome="sent"}'], 1);
    } finally {
      await server.stop();
    }
  });

  it('serves other clients while one opens its own large secret 64 times and reads nothing', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'readers.db'),
                                      '--rate-window', '3s', '--metrics-listen', '127.0.0.1:0']);
    const memory = watchMemory(server);
    try {
      const own = await upload(server, { blob: crypto.randomBytes(8 << 20), maxViews: 1000 }, {}, false, '127.0.0.2');
      const readers = [];
      for (let i = 0; i < 64; i += 1) {
        const c = await connect(server, { from: '127.0.0.2' });
        c.socket.pause();
        await c.write(`POST /vesk/api/open/${own} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
        readers.push(c);
      }
      // Its share holds some of the answers; the rest are refused as busy.
      const busy = await waitFor(async () => (await metrics(server))['vesk_refusals_total{code="busy"}'],
                                 'opens refused as busy');
      assert.ok(busy < 64, 'every open was refused');
      // Another client is served throughout.
      for (let i = 0; i < 3; i += 1) {
        const blob = crypto.randomBytes(8 << 20);
        const id = await upload(server, { blob }, {}, false, '127.0.0.3');
        const opened = await open(server, id, false, {}, '127.0.0.3');
        assert.equal(opened.status, 200);
        assert.ok(opened.body.equals(blob));
      }
      // The silent readers are dropped, by the minimum rate or by the
      // kernel, which gives up on a peer that takes nothing: every answer
      // but those refused is given back.
      await waitFor(async () => {
        const m = await metrics(server);
        return m['vesk_opens_total{outcome="given_back"}'] + m['vesk_refusals_total{code="busy"}'] === 64;
      }, 'the views of the silent readers given back', { ms: 60000 });
      for (const c of readers) c.socket.destroy();
      const largestSeen = await memory.stop();
      if (!SANITIZED) assert.ok(largestSeen < MEMORY_MAX, `${largestSeen} bytes held, the unit allows ${MEMORY_MAX}`);
    } finally {
      await memory.stop().catch(() => {});
      await server.stop();
    }
  });

  it('answers a real client within 2 s while 2,000 clients trickle headers into a full table', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'table.db'),
                                      '--max-connections', '1000', '--metrics-listen', '127.0.0.1:0']);
    const memory = watchMemory(server);
    // 2,000 clients, each on its own loopback address, each trickling a
    // header a byte a second and coming back whenever it is dropped. They
    // run on a thread of their own, as they would on machines of their
    // own: the real client's request is not held up behind theirs.
    const attack = new Worker(`
      const net = require('node:net');
      const { workerData, parentPort } = require('node:worker_threads');
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      let attacking = true;
      parentPort.on('message', () => { attacking = false; });
      const header = Buffer.from('GET /vesk/healthz HTTP/1.1\\r\\nHost: x\\r\\nX-Pad: ' + 'p'.repeat(64) + '\\r\\n\\r\\n');
      const trickler = async (i) => {
        const localAddress = '127.1.' + (i >> 8) + '.' + (i & 255);
        while (attacking) {
          const socket = net.connect({ port: workerData.port, host: '127.0.0.1', localAddress });
          let closed = false;
          socket.on('error', () => { closed = true; });
          socket.on('close', () => { closed = true; });
          for (let b = 0; b < header.length && attacking && !closed; b += 1) {
            socket.write(header.subarray(b, b + 1));
            await sleep(1000);
          }
          socket.destroy();
          if (closed) await sleep(10);
        }
      };
      Promise.all(Array.from({ length: 2000 }, (_, i) => trickler(i))).then(() => parentPort.postMessage('done'));
    `, { eval: true, workerData: { port: server.port } });
    const attackDone = new Promise((resolve) => attack.once('message', resolve));
    try {
      let checks = 0;
      let slowest = 0;
      // Until the table has turned over twice through evictions, and at
      // least 20 checks were made.
      const deadline = Date.now() + 120000;
      for (;;) {
        const started = Date.now();
        const answer = await request(server, 'GET', '/healthz', { from: '127.0.0.1' });
        assert.equal(answer.status, 200);
        slowest = Math.max(slowest, Date.now() - started);
        checks += 1;
        const m = await metrics(server);
        const evicted = m['vesk_connections_evicted_total{phase="header"}'] + m['vesk_connections_evicted_total{phase="idle"}'];
        if (checks >= 20 && evicted >= 2000) break;
        assert.ok(Date.now() < deadline, `${evicted} evicted after ${checks} checks`);
        await sleep(200);
      }
      // A sanitized build is several times slower at everything, and more
      // so with several loops on two cores.
      assert.ok(slowest < (SANITIZED ? 10000 : 2000), `a health check took ${slowest} ms`);
      const largestSeen = await memory.stop();
      if (!SANITIZED) assert.ok(largestSeen < MEMORY_MAX, `${largestSeen} bytes held`);
    } finally {
      attack.postMessage('stop');
      await attackDone;
      await attack.terminate();
      await memory.stop().catch(() => {});
      await server.stop();
    }
  });

  it('keeps a pace of uploads per client: by address, through a trusted proxy, and by token', async () => {
    const tokens = path.join(dir, 'pace-tokens');
    fs.writeFileSync(tokens, 'token-one\ntoken-two\n', { mode: 0o600 });
    const pace = ['--max-client-uploads', '3', '--trusted-proxy', '127.0.0.9/32'];
    const open = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'pace.db'), ...pace]);
    const guarded = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'pace-token.db'),
                                       '--token-file', tokens, ...pace]);
    const send = (server, from, headers = {}) => request(server, 'POST', '/api/cli', { body: uploadBody(), headers, from });
    const bearer = (token) => ({ Authorization: `Bearer ${token}` });
    // Each case: what a client sends three times, then the fourth time
    // (refused), and what another client sends (served).
    const cases = [
      { name: 'by address', server: open, over: ['127.0.0.20'], other: ['127.0.0.21'] },
      { name: 'through a trusted proxy', server: open, over: ['127.0.0.9', { 'X-Forwarded-For': '203.0.113.5' }],
        other: ['127.0.0.9', { 'X-Forwarded-For': '203.0.113.6' }],
        // What a client writes left of the proxy's own entry changes nothing.
        fourth: ['127.0.0.9', { 'X-Forwarded-For': '198.51.100.1, 203.0.113.5' }] },
      { name: 'through a trusted proxy that writes Forwarded', server: open,
        over: ['127.0.0.9', { Forwarded: 'for=203.0.113.7' }], other: ['127.0.0.9', { Forwarded: 'for=203.0.113.8' }] },
      { name: 'a forged X-Forwarded-For from an untrusted peer', server: open,
        over: ['127.0.0.22', { 'X-Forwarded-For': '198.51.100.2' }], other: ['127.0.0.23'],
        fourth: ['127.0.0.22', { 'X-Forwarded-For': '198.51.100.3' }] },
      { name: 'by token, whatever the address', server: guarded, over: ['127.0.0.30', bearer('token-one')],
        other: ['127.0.0.30', bearer('token-two')], fourth: ['127.0.0.31', bearer('token-one')] },
    ];
    try {
      for (const c of cases) {
        for (let i = 0; i < 3; i += 1) assert.equal((await send(c.server, ...c.over)).status, 201, `${c.name}: upload ${i + 1}`);
        const refused = await send(c.server, ...(c.fourth ?? c.over));
        assert.equal(refused.status, 429, `${c.name}: ${refused.text}`);
        assert.ok(Number(refused.headers['retry-after']) >= 1, `${c.name}: Retry-After ${refused.headers['retry-after']}`);
        assert.deepEqual(JSON.parse(refused.text), {
          error: `this service takes at most 3 secrets a minute from one client; try again in ${refused.headers['retry-after']} seconds`,
          code: 'too_many',
        });
        assert.equal((await send(c.server, ...c.other)).status, 201, `${c.name}: another client`);
      }
      // Opens are not uploads: the client over its pace still opens.
      const id = await upload(open, {}, {}, false, '127.0.0.21');
      assert.equal((await request(open, 'POST', `/api/open/${id}`, { from: '127.0.0.20' })).status, 200);
    } finally {
      await open.stop();
      await guarded.stop();
    }
  });

  it('keeps a pace of opens per address, whatever the id, while another address opens', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'open-pace.db'),
                                      '--max-client-opens', '3']);
    try {
      const id = await upload(server, { maxViews: 10 });
      // An unknown id spends the pace too: probing for ids is paced.
      assert.equal((await lease(server, 'A'.repeat(22), false, {}, '127.0.0.50')).status, 404);
      for (let i = 0; i < 2; i += 1) assert.equal((await open(server, id, false, {}, '127.0.0.50')).status, 200);
      const refused = await lease(server, id, false, {}, '127.0.0.50');
      assert.equal(refused.status, 429, refused.text);
      const wait = refused.headers['retry-after'];
      assert.ok(Number(wait) >= 1 && Number(wait) <= 20, `Retry-After ${wait}`);
      assert.deepEqual(JSON.parse(refused.text), {
        error: `this service takes at most 3 opens a minute from one client; try again in ${wait} seconds`,
        code: 'too_many',
      });
      // Nothing was leased for it: the views are all there for another.
      assert.equal((await stateOf(server, id)).views_left, 8);
      assert.equal((await open(server, id, false, {}, '127.0.0.51')).status, 200, 'another address');
    } finally {
      await server.stop();
    }
  });

  it('bounds the opens an address holds without asking for their keys, over every secret', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'held.db'),
                                      '--max-client-leases', '2', '--open-lease', '30s']);
    try {
      const ids = [await upload(server, { maxViews: 5 }), await upload(server, { maxViews: 5 })];
      // Two first steps on two secrets, neither key asked for.
      const held = [];
      for (const id of ids) {
        const first = await lease(server, id, false, {}, '127.0.0.60');
        assert.equal(first.status, 200, first.text);
        held.push({ id, ticket: first.headers['vesk-open-ticket'] });
      }
      const single = await upload(server, { maxViews: 1 });
      const refused = await lease(server, single, false, {}, '127.0.0.60');
      assert.equal(refused.status, 429, refused.text);
      const wait = Number(refused.headers['retry-after']);
      assert.ok(wait >= 25 && wait <= 30, `Retry-After ${wait}: until the first lease runs out`);
      assert.deepEqual(JSON.parse(refused.text), {
        error: `this client holds 2 opens whose key it has not asked for, as many as this service allows at once; ` +
               `ask for their keys, or try again in ${wait} seconds`,
        code: 'too_many',
      });
      // The refused open leased nothing, and another address is not held to
      // this one's leases: it takes the one view.
      assert.equal((await open(server, single, false, {}, '127.0.0.61')).status, 200, 'another address');
      // Asking for a key ends a lease, and the client may open again.
      assert.equal((await releaseKey(server, held[0].id, held[0].ticket, false, '127.0.0.60')).status, 200);
      assert.equal((await open(server, ids[1], false, {}, '127.0.0.60')).status, 200, 'after a key');
    } finally {
      await server.stop();
    }
  });

  it('bounds max_views by --max-views and reports it in the limits', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'views.db'),
                                      '--max-views', '50']);
    try {
      assert.equal(json(await request(server, 'GET', '/api/limits')).max_views, 50);
      for (const views of ['51', '9223372036854775807']) {
        const refused = await request(server, 'POST', '/api/cli', { body: uploadBody({ maxViews: views }) });
        assert.equal(refused.status, 400, refused.text);
        assert.deepEqual(JSON.parse(refused.text), {
          error: 'max_views may be at most 50 on this service (vesk -views)', code: 'bad_upload' });
      }
      assert.equal((await stateOf(server, await upload(server, { maxViews: 50 }))).views_left, 50);
    } finally {
      await server.stop();
    }
  });

  it('keeps a share of the stored bytes per client: one address full, another still uploads', async () => {
    // A quarter of the quota by default: 2 MiB, two secrets of 1 MiB.
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'share.db'),
                                      '--max-stored-bytes', '8MiB', '--max-bytes', '1MiB']);
    const send = (from) => request(server, 'POST', '/api/cli', {
      body: uploadBody({ blob: crypto.randomBytes(1 << 20), expiresIn: 30 * 86400 }), from });
    try {
      const first = json(await send('127.0.0.40')).id;
      assert.equal((await send('127.0.0.40')).status, 201);
      const refused = await send('127.0.0.40');
      assert.equal(refused.status, 429, refused.text);
      assert.equal(refused.headers['retry-after'], '60');
      assert.deepEqual(JSON.parse(refused.text), {
        error: 'this service keeps at most 2 MiB of secrets for one client at a time; try again once one of yours ' +
               'is opened, deleted or expires, or in 1 minute',
        code: 'too_many',
      });
      assert.equal((await send('127.0.0.41')).status, 201, 'another client');
      // Opened for the last time, a secret no longer counts.
      assert.equal((await open(server, first, false, {}, '127.0.0.42')).status, 200);
      assert.equal((await send('127.0.0.40')).status, 201, 'after an open');
    } finally {
      await server.stop();
    }
  });
});
