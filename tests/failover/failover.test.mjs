// vesk-server through a PostgreSQL failover that nobody steers: two
// instances behind nginx, a store address naming both nodes of a
// pg_auto_failover pair (scripts/failover_cluster.sh), a bounded load of
// uploads and two-step opens, and the primary's postmaster killed mid-load.
// The monitor promotes the synchronous standby by itself; the instances
// find it through target_session_attrs=read-write. Afterwards every upload
// answered 201 is there, every key handed out was counted as a view, and
// no secret gave more views than it allows. The gap (the longest time
// without an upload stored, around the kill) is printed.
//
// Not part of the CTest suite: scripts/test.sh runs it as a stage of its
// own (it needs pg_auto_failover and takes a minute or two). Run alone:
//   node --test tests/failover/failover.test.mjs
// with the built server in build/ (or VESK_SERVER_BIN).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  freePort, lanes, request, sleep, startServer, tempDir, unwrap, uploadBody, waitFor,
} from '../e2e/server_harness.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const CLUSTER = path.join(ROOT, 'scripts/failover_cluster.sh');
const INSTANCES = 2;
const LANES = 6;
const VIEWS = 2;
const BEFORE_KILL = 150;     // uploads acknowledged before the primary is killed
const AFTER_GAP = 100;       // and after the first one stored past the kill
const MAX_ROUNDS = 20000;    // a bound on the load whatever happens
const GAP_LIMIT_MS = 30000;  // the engine's defaults promote well within this

describe('vesk-server through an automatic PostgreSQL failover', { timeout: 400_000 }, () => {
  const dir = tempDir('vesk-failover-');
  const clusterDir = path.join(dir, 'pg');
  const servers = [];
  let nginx;
  let proxy;

  const cluster = async (command) =>
    (await promisify(execFile)('bash', [CLUSTER, command, clusterDir], { encoding: 'utf8' })).stdout.trim();

  before(async () => {
    fs.chmodSync(dir, 0o755);  // the cluster's user and nginx's workers reach their folders
    const uri = await cluster('start');
    for (let i = 0; i < INSTANCES; i += 1) {
      servers.push(await startServer(['--listen', '127.0.0.1:0', '--max-client-connections', '0',
        '--open-lease', '2s', '--store-timeout', '2s', '--ready-timeout', '1s', '--sweep-interval', '1s'],
      { env: { VESK_SERVER_STORE: uri } }));
    }
    const port = await freePort();
    const nginxDir = path.join(dir, 'nginx');
    fs.mkdirSync(nginxDir);
    const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((name) => `  ${name}_temp_path ${path.join(nginxDir, name)};`).join('\n');
    // The shipped configuration's proxying, in plain HTTP: nginx does not
    // send a POST to another instance once the first has it, so a
    // request is never run twice.
    fs.writeFileSync(path.join(nginxDir, 'nginx.conf'), `worker_processes 1;
daemon off;
pid ${path.join(nginxDir, 'nginx.pid')};
error_log ${path.join(nginxDir, 'error.log')} warn;
events { worker_connections 1024; }
http {
  access_log off;
${temp}
  upstream vesk {
${servers.map((s) => `    server 127.0.0.1:${s.port} max_fails=1 fail_timeout=5s;`).join('\n')}
    keepalive 32;
  }
  server {
    listen 127.0.0.1:${port};
    location /vesk/ {
      proxy_pass http://vesk;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_connect_timeout 2s;
      proxy_read_timeout 60s;
      proxy_next_upstream error timeout;
    }
  }
}
`);
    nginx = spawn('nginx', ['-p', nginxDir, '-c', path.join(nginxDir, 'nginx.conf'), '-e', path.join(nginxDir, 'error.log')],
      { stdio: 'ignore' });
    proxy = { port, basePath: '/vesk' };
    await waitFor(async () => {
      try {
        return (await request(proxy, 'GET', '/readyz')).status === 200;
      } catch {
        return false;
      }
    }, 'ready answer through nginx');
  });

  after(async () => {
    if (nginx && nginx.exitCode === null) {
      const exited = new Promise((resolve) => nginx.on('exit', resolve));
      nginx.kill('SIGQUIT');
      await exited;
    }
    for (const server of servers) await server.stop();
    try {
      await cluster('stop');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('keeps every 201 and counts every released key once while the standby is promoted', async (t) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: LANES });
    const secrets = [];
    const statuses = new Map();
    const note = (what) => statuses.set(what, (statuses.get(what) || 0) + 1);
    let killedAt = null;
    const storedAt = [];  // when each 201 arrived
    let storedAfter = 0;  // uploads begun after the kill and stored
    let killedPort;

    // Each round uploads a secret of VIEWS views and opens it once in both
    // steps. A request the failover cuts off or refuses is noted and the
    // round moves on: the outcome of an open whose key step did not answer
    // 200 is unknown (the view may have been counted just before the
    // primary died).
    let rounds = 0;
    let failure = null;
    const load = lanes(LANES, LANES, async () => {
      while (rounds < MAX_ROUNDS && storedAfter < AFTER_GAP) {
        rounds += 1;
        const started = Date.now();
        const blob = crypto.randomBytes(48 + (rounds % 64));
        let stored;
        try {
          stored = await request(proxy, 'POST', '/api/cli', { body: uploadBody({ blob, maxViews: VIEWS, expiresIn: 600 }), agent });
        } catch {
          note('upload cut');
          continue;
        }
        note(`upload ${stored.status}`);
        if (stored.status !== 201) {
          assert.equal(stored.status, 503, stored.text);
          await sleep(50);  // the store is away: ask again shortly, as a client would
          continue;
        }
        storedAt.push(Date.now());
        if (killedAt !== null && started > killedAt) storedAfter += 1;
        const secret = { id: JSON.parse(stored.text).id, blob, released: 0, uncertain: false };
        secrets.push(secret);
        try {
          const leased = await request(proxy, 'POST', `/api/open/${secret.id}`, { agent });
          note(`open ${leased.status}`);
          if (leased.status !== 200) {
            // The first step counts nothing; the store away is a 503.
            assert.equal(leased.status, 503, leased.text);
            continue;
          }
          secret.uncertain = true;
          const key = await request(proxy, 'POST', `/api/open/${secret.id}/key`,
            { agent, headers: { 'Vesk-Open-Ticket': leased.headers['vesk-open-ticket'] } });
          note(`key ${key.status}`);
          if (key.status === 200) {
            assert.deepEqual(unwrap(leased.body, JSON.parse(key.text).key), blob);
            secret.released += 1;
            secret.uncertain = false;
          } else {
            // The view may or may not have been counted; the store away is a 503.
            assert.equal(key.status, 503, key.text);
          }
        } catch (error) {
          if (error instanceof assert.AssertionError) throw error;
          note('open cut');
        }
      }
    }).catch((error) => { failure = error; });

    await waitFor(() => secrets.length >= BEFORE_KILL || rounds >= MAX_ROUNDS || failure, `${BEFORE_KILL} uploads`,
      { ms: 120000 });
    if (failure) throw failure;
    killedPort = await cluster('kill-primary');
    killedAt = Date.now();
    await load;
    if (failure) throw failure;
    agent.destroy();
    assert.ok(storedAfter > 0, `no upload was stored after the kill in ${rounds} rounds`);
    // The gap: the longest time without an upload stored, from the last
    // one before the kill on. (A backend of the dead postmaster may still
    // finish a commit or two just after the kill.)
    const since = storedAt.filter((t) => t >= killedAt);
    let gap = 0;
    for (let i = 0, last = Math.max(...storedAt.filter((t) => t < killedAt)); i < since.length; i += 1) {
      gap = Math.max(gap, since[i] - last);
      last = since[i];
    }
    const primary = await cluster('primary').catch(() => 'none');
    t.diagnostic(`failover gap: ${(gap / 1000).toFixed(1)} s (primary on port ${killedPort} killed; now on ${primary}); ` +
      `${secrets.length} uploads acknowledged; answers: ${JSON.stringify(Object.fromEntries(statuses))}`);
    console.log(`failover gap: ${(gap / 1000).toFixed(1)} s`);
    assert.ok(gap < GAP_LIMIT_MS, `the gap was ${gap} ms`);

    // Every acknowledged secret is there with exactly the views it has
    // left: opened until gone, it gives VIEWS less those released under
    // load, or one fewer than that when the last key step's outcome was
    // unknown. A lease left by an open cut short ends within its 2 s.
    await lanes(secrets.length, 4, async (i) => {
      const secret = secrets[i];
      let delivered = 0;
      let inUse = 0;
      for (let attempt = 0; attempt <= VIEWS + 1; attempt += 1) {
        const leased = await request(proxy, 'POST', `/api/open/${secret.id}`);
        if (leased.status === 409 && inUse < 20) {
          inUse += 1;
          await sleep(1000 * Number(leased.headers['retry-after'] || 1));
          attempt -= 1;
          continue;
        }
        if (leased.status === 404) break;
        assert.equal(leased.status, 200, `${secret.id}: ${leased.status} ${leased.text}`);
        const key = await request(proxy, 'POST', `/api/open/${secret.id}/key`,
          { headers: { 'Vesk-Open-Ticket': leased.headers['vesk-open-ticket'] } });
        assert.equal(key.status, 200, key.text);
        assert.deepEqual(unwrap(leased.body, JSON.parse(key.text).key), secret.blob);
        delivered += 1;
      }
      const left = VIEWS - secret.released;
      if (secret.uncertain) {
        assert.ok(delivered === left || delivered === left - 1, `${secret.id}: ${delivered} of ${left} left`);
      } else {
        assert.equal(delivered, left, `${secret.id}: ${delivered} views after ${secret.released} released`);
      }
    });
  });
});
