// Storage that cannot fill up, on the SQLite store: a small file system made
// for the test (a tmpfs, mounted as root) fills with uploads until they are
// refused with 507; what is stored still opens, the sweeper frees the room
// of what expired, and uploads are taken again. Also the stored-bytes quota
// and the two health addresses. Where mounting is impossible the full-disk
// case skips, except under CI=true as root, where it must run.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { json, open, request, sleep, startServer, tempDir, uploadBody } from './server_harness.mjs';

const DISK_MIB = 24;
const BLOB_BYTES = 900 << 10;

function store(server, blob, { expiresIn = 3600, maxViews = 2 } = {}) {
  return request(server, 'POST', '/api/cli', { body: uploadBody({ blob, expiresIn, maxViews }) });
}

// Mounts a tmpfs of DISK_MIB on a fresh folder; the reason when it cannot.
function mountSmallDisk(dir) {
  if (process.getuid?.() !== 0) return 'mounting a file system needs root';
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${DISK_MIB}m,mode=0700`, 'tmpfs', dir], { encoding: 'utf8' });
  if (mounted.status !== 0) return `mount failed: ${(mounted.stderr || mounted.error?.message || '').trim()}`;
  return null;
}

describe('vesk-server on a full disk', () => {
  const dir = tempDir('vesk-full-');
  const disk = path.join(dir, 'disk');
  let notMounted = 'not tried';
  let server;

  before(() => {
    fs.mkdirSync(disk);
    notMounted = mountSmallDisk(disk);
    if (notMounted && process.env.CI === 'true' && process.getuid?.() === 0) {
      throw new Error(`${notMounted}: under CI as root the full-disk test must run`);
    }
  });
  after(async () => {
    if (server) await server.stop();
    if (!notMounted) {
      const unmounted = spawnSync('umount', [disk]);
      if (unmounted.status !== 0) spawnSync('umount', ['-l', disk]);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('refuses uploads with 507 at the disk\'s limit, still opens what it holds, and takes uploads again once the sweeper has freed room',
    async (t) => {
      if (notMounted) return t.skip(notMounted);
      server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(disk, 'vesk.db'), '--max-bytes', '1MiB',
        '--sweep-interval', '1s']);
      const keepers = [];
      for (let i = 0; i < 3; i += 1) {
        const blob = crypto.randomBytes(BLOB_BYTES);
        const answer = await store(server, blob);
        assert.equal(answer.status, 201, answer.text);
        keepers.push({ id: json(answer).id, blob });
      }
      // Short-lived secrets until the disk is full: refused three times in
      // a row, since a refusal first frees what the log held.
      const LIFETIME_S = 8;
      const brief = [];
      let refused;
      let lastStoredAt = Date.now();
      for (let i = 0, inRow = 0; i < 4 * DISK_MIB && inRow < 3; i += 1) {
        const blob = crypto.randomBytes(BLOB_BYTES);
        const answer = await store(server, blob, { expiresIn: LIFETIME_S });
        if (answer.status === 201) {
          brief.push({ id: json(answer).id, blob });
          lastStoredAt = Date.now();
          inRow = 0;
        } else {
          refused = answer;
          inRow += 1;
        }
      }
      assert.ok(refused, 'the disk never filled');
      assert.equal(refused.status, 507, refused.text);
      assert.equal(json(refused).code, 'full');
      assert.match(json(refused).error, /no room for more secrets/);
      assert.ok(Date.now() < lastStoredAt + LIFETIME_S * 1000, 'the disk filled too slowly for the test');
      t.diagnostic(`${keepers.length + brief.length} secrets of ${BLOB_BYTES >> 10} KiB filled a ${DISK_MIB} MiB disk`);

      // What is stored still opens, on the full disk.
      for (const [what, secret] of [['a long-lived secret', keepers[0]], ['the last one stored', brief.at(-1)]]) {
        const answer = await open(server, secret.id);
        assert.equal(answer.status, 200, `${what}: ${answer.text}`);
        assert.deepEqual(answer.body, secret.blob);
      }
      // Once they have expired, the sweeper deletes them and the room comes
      // back; nothing opens them first.
      await sleep(lastStoredAt + LIFETIME_S * 1000 + 1500 - Date.now());
      const deadline = Date.now() + 15000;
      let stored;
      do {
        stored = await store(server, crypto.randomBytes(BLOB_BYTES));
        assert.ok([201, 507].includes(stored.status), stored.text);
        if (stored.status !== 201) await sleep(500);
      } while (stored.status !== 201 && Date.now() < deadline);
      assert.equal(stored.status, 201, 'no upload was taken again within 15 s of the sweep');
      assert.match(server.log(), / info  sweep +deleted \d+ secrets/);
      for (const secret of brief) assert.equal((await open(server, secret.id)).status, 404);
      for (const secret of keepers) {
        const answer = await open(server, secret.id);
        assert.equal(answer.status, 200, answer.text);
        assert.deepEqual(answer.body, secret.blob);
      }
      assert.doesNotMatch(server.log(), / error sweep /);
    });
});

describe('vesk-server with a stored-bytes quota', () => {
  const dir = tempDir('vesk-quota-');
  let server;
  before(async () => {
    server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'q.db'), '--max-stored-bytes', '2KiB']);
  });
  after(async () => {
    if (server) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('refuses an upload past the quota with 507 and takes one again once room is freed', async () => {
    const first = await store(server, crypto.randomBytes(1200), { maxViews: 1 });
    assert.equal(first.status, 201, first.text);
    const over = await store(server, crypto.randomBytes(1000));
    assert.equal(over.status, 507);
    assert.deepEqual(Object.keys(json(over)).sort(), ['code', 'error']);
    assert.equal(json(over).code, 'full');
    assert.equal((await open(server, json(first).id)).status, 200);
    assert.equal((await store(server, crypto.randomBytes(1000))).status, 201);
  });

  it('answers liveness without the store and readiness from it', async () => {
    for (const method of ['GET', 'HEAD']) {
      const live = await request(server, method, '/healthz');
      assert.equal(live.status, 200);
      const ready = await request(server, method, '/readyz');
      assert.equal(ready.status, 200);
      assert.equal(ready.text, method === 'GET' ? 'ready' : '');
    }
    assert.equal((await request(server, 'POST', '/readyz')).status, 405);
  });
});

describe('the reserve beside an SQLite database', () => {
  const dir = tempDir('vesk-reserve-');
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    { spare: '1MiB', bytes: 1 << 20, shown: '1 MiB' },
    { spare: '0', bytes: null },
  ];
  for (const c of cases) {
    it(`at --spare-bytes ${c.spare}: its size, and the start line`, async () => {
      const db = path.join(dir, `spare-${c.spare}.db`);
      const server = await startServer(['--listen', '127.0.0.1:0', '--db', db, '--spare-bytes', c.spare]);
      try {
        const started = server.log().split('\n').find((line) => / started: /.test(line));
        if (c.bytes === null) {
          assert.ok(!fs.existsSync(`${db}-reserve`));
          assert.doesNotMatch(started, /kept for a full disk/);
        } else {
          assert.equal(fs.statSync(`${db}-reserve`).size, c.bytes);
          assert.ok(started.includes(`; ${c.shown} kept for a full disk in ${db}-reserve`), started);
        }
      } finally {
        await server.stop();
      }
    });
  }
});
