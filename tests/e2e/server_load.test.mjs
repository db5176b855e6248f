// vesk-server under a bounded load and under faults: nothing answered 201
// is lost, no view is counted twice, and bad clients harm no one else.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  SANITIZED, lanes, open, openWhenFree, request, sleep, startServer, tempDir, upload, uploadBody,
} from './server_harness.mjs';

const CONNECTIONS = 8;
const SECRETS = SANITIZED ? 300 : 1000;

function shuffled(items) {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = crypto.randomInt(i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

describe('vesk-server under load', () => {
  const dir = tempDir('vesk-server-load-');
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('loses no upload and counts every view once', async (t) => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'load.db')]);
    const agent = new http.Agent({ keepAlive: true, maxSockets: CONNECTIONS });
    try {
      const secrets = [];
      const started = performance.now();
      await lanes(SECRETS, CONNECTIONS, async (i) => {
        const blob = crypto.randomBytes(28 + (i % 200));
        const maxViews = 1 + (i % 3);
        secrets[i] = { id: await upload(server, { blob, maxViews }, {}, agent), blob, maxViews, delivered: 0 };
      });
      const uploaded = performance.now();
      // Every secret is opened once more than it allows, in random order
      // across the connections.
      const opens = shuffled(secrets.flatMap((s) => Array.from({ length: s.maxViews + 1 }, () => s)));
      let gone = 0;
      await lanes(opens.length, CONNECTIONS, async (i) => {
        const secret = opens[i];
        // Opens of one secret on other lanes may hold its views for a moment.
        const answer = await openWhenFree(server, secret.id, agent);
        if (answer.status === 200) {
          secret.delivered += 1;
          assert.deepEqual(answer.body, secret.blob);
        } else {
          assert.equal(answer.status, 404, answer.text);
          gone += 1;
        }
      });
      const finished = performance.now();
      assert.equal(new Set(secrets.map((s) => s.id)).size, SECRETS);
      for (const secret of secrets) assert.equal(secret.delivered, secret.maxViews, secret.id);
      assert.equal(gone, SECRETS);
      t.diagnostic(`${SECRETS} uploads: ${Math.round(SECRETS / ((uploaded - started) / 1000))} requests/s; ` +
                   `${opens.length} opens: ${Math.round(opens.length / ((finished - uploaded) / 1000))} requests/s ` +
                   `over ${CONNECTIONS} connections`);
    } finally {
      agent.destroy();
      await server.stop();
    }
  });

  it('keeps every acknowledged secret and its views through SIGKILL', async (t) => {
    const db = path.join(dir, 'kill.db');
    // Leases that the killed server holds run out soon after the restart,
    // and their views are given back.
    const lease = ['--open-lease', '3s'];
    let server = await startServer(['--listen', '127.0.0.1:0', '--db', db, ...lease]);
    const agent = new http.Agent({ keepAlive: true, maxSockets: CONNECTIONS });
    const acknowledged = [];  // answered 201
    let killed = false;
    let failedRequests = 0;
    // Each lane uploads a secret of three views and opens it once, until the
    // server dies under it.
    const load = lanes(100000, CONNECTIONS, async () => {
      if (killed) return;
      const blob = crypto.randomBytes(64);
      let secret;
      try {
        const id = await upload(server, { blob, maxViews: 3 }, {}, agent);
        secret = { id, blob, seen: 0, uncertain: false };
        acknowledged.push(secret);
        secret.uncertain = true;  // an open in flight may or may not count
        const answer = await open(server, id, agent);
        assert.equal(answer.status, 200, answer.text);
        secret.seen += 1;
        secret.uncertain = false;
      } catch (error) {
        if (!killed) throw error;
        failedRequests += 1;
      }
    });
    while (acknowledged.length < (SANITIZED ? 100 : 400)) await sleep(5);
    killed = true;
    const { signal } = await server.kill();
    assert.equal(signal, 'SIGKILL');
    await load;
    agent.destroy();

    server = await startServer(['--listen', '127.0.0.1:0', '--db', db, ...lease]);
    try {
      let checked = 0;
      await lanes(acknowledged.length, CONNECTIONS, async (i) => {
        const secret = acknowledged[i];
        let delivered = 0;
        for (;;) {
          const answer = await openWhenFree(server, secret.id);
          if (answer.status !== 200) {
            assert.equal(answer.status, 404, answer.text);
            break;
          }
          assert.deepEqual(answer.body, secret.blob);
          delivered += 1;
        }
        const left = 3 - secret.seen;
        if (secret.uncertain) assert.ok(delivered === left || delivered === left - 1, `${secret.id}: ${delivered}`);
        else assert.equal(delivered, left, secret.id);
        checked += 1;
      });
      assert.equal(checked, acknowledged.length);
      t.diagnostic(`killed with ${acknowledged.length} secrets acknowledged and ${failedRequests} requests ` +
                   'cut off; all of them were there after the restart with their remaining views');
    } finally {
      await server.stop();
    }
  });

  it('refuses malformed, oversized and slow requests without harming others', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'bad.db'),
                                      '--max-bytes', '4KiB', '--header-timeout', '2s', '--body-timeout', '2s']);
    const raw = (bytes) => new Promise((resolve, reject) => {
      const socket = net.connect(server.port, '127.0.0.1', () => socket.write(bytes));
      let answer = '';
      socket.on('data', (c) => { answer += c; });
      socket.on('close', () => resolve(answer));
      socket.on('error', reject);
      socket.setTimeout(30000, () => socket.destroy(new Error('no answer in 30 s')));
    });
    try {
      // Slow clients: a request line and then silence, and a body that
      // never ends. The server drops them after its header and body
      // deadlines.
      const slow = [
        raw('POST /vesk/api/cli HTTP/1.1\r\n'),
        raw('POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"available_in":'),
      ];
      const bad = await Promise.all([
        raw('NONSENSE\r\n\r\n'),
        raw(`GET /vesk/${'a'.repeat(20000)} HTTP/1.1\r\nHost: x\r\n\r\n`),
        raw(`GET /vesk/healthz HTTP/1.1\r\nHost: x\r\nX-Big: ${'b'.repeat(20000)}\r\n\r\n`),
        raw(`POST /vesk/api/cli HTTP/1.1\r\nHost: x\r\n${'X-Many: m\r\n'.repeat(500)}Content-Length: 2\r\n\r\n{}`),
        request(server, 'POST', '/api/cli', { body: 'z'.repeat(64 * 1024) }),
        request(server, 'POST', '/api/cli', { body: uploadBody({ blob: Buffer.alloc(4097) }) }),
      ]);
      assert.match(bad[0], /^HTTP\/1\.1 400 [^]*\{"error":"the request is not well-formed HTTP\/1\.1","code":"bad_request"\}$/);
      assert.match(bad[1], /^HTTP\/1\.1 431 [^]*"code":"header_too_large"\}$/);
      assert.match(bad[2], /^HTTP\/1\.1 431 [^]*"code":"header_too_large"\}$/);
      assert.match(bad[3], /^HTTP\/1\.1 431 [^]*\{"error":"the request has more header fields than this service accepts \(100\)","code":"header_too_large"\}$/);
      assert.equal(bad[4].status, 413);
      assert.equal(bad[5].status, 413);
      // Meanwhile everyone else is served as usual.
      await lanes(50, 4, async () => {
        const id = await upload(server, { maxViews: 1 });
        assert.equal((await open(server, id)).status, 200);
      });
      for (const answer of await Promise.all(slow)) assert.doesNotMatch(answer, /^HTTP\/1\.1 2/);
    } finally {
      await server.stop();
    }
  });
});
