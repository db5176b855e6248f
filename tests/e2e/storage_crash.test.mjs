// PostgreSQL stopped at once under load, as a power cut would stop it: two
// vesk-server instances take uploads and two-step opens until the database
// goes (immediate shutdown, no checkpoint); once it has replayed its log
// and is back, every upload answered 201 is there and every key handed out
// was counted as a view. (The SIGKILL of a server on SQLite is in
// server_load.test.mjs.)
//
// The test makes its own cluster (scripts/pg_cluster.sh). Without
// PostgreSQL it skips, except under CI=true, where it fails.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  SANITIZED, lanes, lease, releaseKey, request, sleep, startServer, tempDir, unwrap, upload, waitFor,
} from './server_harness.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const PG_CLUSTER = path.join(ROOT, 'scripts/pg_cluster.sh');
const VIEWS = 3;
const BEFORE_CRASH = SANITIZED ? 100 : 300;

function skipReason() {
  const versions = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql') : [];
  if (versions.some((v) => fs.existsSync(path.join('/usr/lib/postgresql', v, 'bin/initdb')))) return null;
  if (process.env.CI === 'true') throw new Error('needs postgresql-15: under CI this test must run');
  return 'needs postgresql-15';
}

const reason = skipReason();

describe('vesk-server on PostgreSQL stopped at once under load', { skip: reason ?? false, timeout: 300_000 }, () => {
  const dir = tempDir('vesk-crash-');
  const pgDir = path.join(dir, 'pg');
  const servers = [];
  let uri;

  const cluster = async (command) =>
    (await promisify(execFile)('bash', [PG_CLUSTER, command, pgDir], { encoding: 'utf8' })).stdout.trim();

  before(async () => {
    fs.chmodSync(dir, 0o755);
    fs.mkdirSync(pgDir);
    uri = await cluster('start');
    for (let i = 0; i < 2; i += 1) {
      servers.push(await startServer(['--listen', '127.0.0.1:0', '--open-lease', '2s', '--store-timeout', '2s',
        '--ready-timeout', '1s', '--sweep-interval', '1s'], { env: { VESK_SERVER_STORE: uri } }));
    }
  });

  after(async () => {
    for (const server of servers) await server.stop();
    try {
      await cluster('stop');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('loses no acknowledged upload and releases no key without its count', async (t) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const secrets = [];  // answered 201
    let crashing = false;  // from here on, a failed request is the database going
    let stopped = false;
    let refused = 0;
    // Each lane uploads a secret and opens it once in both steps until the
    // database is gone and the stop has returned. A key step that did not answer 200 leaves the view
    // in doubt: counted just before the stop, or not.
    const load = lanes(8, 8, async (lane) => {
      const server = servers[lane % servers.length];
      while (!stopped) {
        const blob = crypto.randomBytes(64);
        let secret;
        try {
          const id = await upload(server, { blob, maxViews: VIEWS, expiresIn: 600 }, {}, agent);
          secret = { id, blob, released: 0, uncertain: false };
          secrets.push(secret);
          const leased = await lease(server, id, agent);
          if (leased.status !== 200) throw new Error(`lease ${leased.status}`);
          secret.uncertain = true;
          const key = await releaseKey(server, id, leased.headers['vesk-open-ticket'], agent);
          if (key.status !== 200) throw new Error(`key ${key.status}`);
          assert.deepEqual(unwrap(leased.body, JSON.parse(key.text).key), blob);
          secret.released = 1;
          secret.uncertain = false;
        } catch (error) {
          if (!crashing || error instanceof assert.AssertionError) throw error;
          refused += 1;
          await sleep(20);
        }
      }
    });
    await waitFor(() => secrets.length >= BEFORE_CRASH, `${BEFORE_CRASH} uploads`, { ms: 120000 });
    crashing = true;
    await cluster('crash');
    stopped = true;
    await load;
    agent.destroy();
    await cluster('up');
    for (const server of servers) {
      await waitFor(async () => (await request(server, 'GET', '/readyz')).status === 200, 'ready instance');
    }

    // Opened until gone on either instance, each secret gives the views it
    // has left; a lease of a cut-off open ends within its 2 s.
    await lanes(secrets.length, 8, async (i) => {
      const secret = secrets[i];
      let delivered = 0;
      for (let inUse = 0; delivered <= VIEWS && inUse < 20;) {
        const server = servers[(i + delivered) % servers.length];
        const leased = await lease(server, secret.id);
        if (leased.status === 409) {
          inUse += 1;
          await sleep(1000 * Number(leased.headers['retry-after'] || 1));
          continue;
        }
        if (leased.status === 404) break;
        assert.equal(leased.status, 200, `${secret.id}: ${leased.status} ${leased.text}`);
        const key = await releaseKey(server, secret.id, leased.headers['vesk-open-ticket']);
        assert.equal(key.status, 200, key.text);
        assert.deepEqual(unwrap(leased.body, JSON.parse(key.text).key), secret.blob);
        delivered += 1;
      }
      const left = VIEWS - secret.released;
      if (secret.uncertain) assert.ok(delivered === left || delivered === left - 1, `${secret.id}: ${delivered}`);
      else assert.equal(delivered, left, `${secret.id}: ${delivered} of ${left}`);
    });
    t.diagnostic(`stopped with ${secrets.length} uploads acknowledged and ${refused} requests refused or cut; ` +
                 'every one was there afterwards with its remaining views');
  });
});
