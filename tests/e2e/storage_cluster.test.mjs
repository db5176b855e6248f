// Three vesk-server instances on one PostgreSQL database behind nginx from
// Debian, as deploy/nginx/vesk.conf sets it up, with TLS ending at nginx:
// vesk uploads through it; concurrent opens spread over the instances
// deliver a secret exactly as often as it allows; an instance killed with
// SIGKILL mid-load loses nothing acknowledged; the database stopped and
// started again mid-load, or stalled, gives 503s (never a hang) and every
// instance recovers by itself.
//
// The test makes its own cluster (scripts/pg_cluster.sh), since it stops
// and stalls it, and its own certificate. Without PostgreSQL, nginx or
// openssl it skips, except under CI=true, where it fails.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  SANITIZED, freePort, lanes, open, request, sleep, startServer, tempDir, unwrap, upload,
  uploadBody as harnessUploadBody,
  waitFor,
} from './server_harness.mjs';
import { runVesk } from './vesk_run.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const PG_CLUSTER = path.join(ROOT, 'scripts/pg_cluster.sh');
const NGINX_CONF = path.join(ROOT, 'deploy/nginx/vesk.conf');
const INSTANCES = 3;
const READY_TIMEOUT_MS = 1000;
const STORE_TIMEOUT_MS = 2000;

function missingTools() {
  const missing = [];
  const has = (cmd, args) => spawnSync(cmd, args, { stdio: 'ignore' }).status === 0;
  if (!has('nginx', ['-v'])) missing.push('nginx');
  if (!has('openssl', ['version'])) missing.push('openssl');
  const versions = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql') : [];
  if (!versions.some((v) => fs.existsSync(path.join('/usr/lib/postgresql', v, 'bin/initdb')))) {
    missing.push('postgresql-15');
  }
  return missing;
}

function skipReason() {
  const missing = missingTools();
  if (missing.length === 0) return null;
  const reason = `needs ${missing.join(', ')}`;
  if (process.env.CI === 'true') throw new Error(`${reason}: under CI this test must run`);
  return reason;
}

function opensIn(log) {
  return (log.match(/POST \/vesk\/api\/open\/:id /g) || []).length;
}

const reason = skipReason();

describe('vesk-server instances on PostgreSQL behind nginx', { skip: reason ?? false, timeout: 300_000 }, () => {
  const dir = tempDir('vesk-cluster-');
  const pgDir = path.join(dir, 'pg');
  let uri;
  let password;
  let cert;
  let proxyPort;
  let nginx;
  let accessLog;
  const servers = [];
  const ports = [];
  const logs = [];  // every instance's log, the killed ones' too

  const cluster = async (command) =>
    (await promisify(execFile)('bash', [PG_CLUSTER, command, pgDir], { encoding: 'utf8' })).stdout.trim();

  const startInstance = async (index) => {
    const server = await startServer(
      ['--listen', `127.0.0.1:${ports[index] ?? 0}`, '--max-client-connections', '0', '--sweep-interval', '1s',
       '--open-lease', '2s',
       '--store-timeout', `${STORE_TIMEOUT_MS}ms`, '--ready-timeout', `${READY_TIMEOUT_MS}ms`, '--hsts'],
      { env: { VESK_SERVER_STORE: uri } });
    servers[index] = server;
    ports[index] = server.port;
    logs.push(server);
    return server;
  };

  // One request through nginx, on a connection of its own unless `agent`.
  const viaProxy = (method, pathName, options) =>
    request({ port: proxyPort, basePath: '/vesk', ca: cert }, method, pathName, options);
  const uploadBody = (blob, maxViews) => harnessUploadBody({ blob, maxViews, expiresIn: 600 });

  // An open in both steps through nginx, each step on whichever instance
  // nginx picks: a ticket works on every instance sharing the store. A busy
  // database may answer 503, which counts nothing, and a secret may be in
  // use by another open: the client asks again, as a recipient's would, ten
  // times at the most (for in use, only when `waitInUse`). Resolves with
  // the last answer, its body unwrapped when it is 200.
  const openViaProxy = async (id, { agent, waitInUse = true } = {}) => {
    for (let attempt = 1; ; attempt += 1) {
      let answer = await viaProxy('POST', `/api/open/${id}`, { agent });
      if (answer.status === 200) {
        const ticket = answer.headers['vesk-open-ticket'];
        let key;
        for (let keyTry = 1; ; keyTry += 1) {
          key = await viaProxy('POST', `/api/open/${id}/key`, { agent, headers: { 'Vesk-Open-Ticket': ticket } });
          if (key.status !== 503 || keyTry === 10) break;
          await sleep(200);
        }
        // A lease that ran out before its key was asked for (a loaded
        // machine can take longer than the short lease here) was given
        // back: the client opens again, as a recipient's would.
        if (key.status === 404 && /ticket_unknown/.test(key.text) && attempt < 10) continue;
        if (key.status !== 200) return key;
        const body = unwrap(answer.body, JSON.parse(key.text).key);
        answer = { ...answer, body };
      }
      const again = answer.status === 503 || (answer.status === 409 && waitInUse);
      if (!again || attempt === 10) return answer;
      await sleep(answer.status === 409 ? 1000 * Number(answer.headers['retry-after']) : 500);
    }
  };

  before(async () => {
    // The cluster's user and nginx's workers are not root: they must reach
    // their files.
    fs.chmodSync(dir, 0o755);
    fs.mkdirSync(pgDir);
    uri = await cluster('start');
    password = fs.readFileSync(path.join(pgDir, 'password'), 'utf8').trim();
    for (let i = 0; i < INSTANCES; i += 1) await startInstance(i);

    // A certificate for localhost, made now; the clients trust it alone.
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'pipe' });
    cert = fs.readFileSync(path.join(dir, 'cert.pem'));

    // The shipped configuration with this run's ports and files. All of the
    // test's clients share one address, so the bound per client is raised.
    proxyPort = await freePort();
    let conf = fs.readFileSync(NGINX_CONF, 'utf8');
    const upstreams = conf.match(/^\s*server 127\.0\.0\.1:\d+ .*$/gm);
    assert.equal(upstreams.length, INSTANCES, 'the shipped configuration lists three instances');
    upstreams.forEach((line, i) => { conf = conf.replace(line, line.replace(/:\d+/, `:${ports[i]}`)); });
    const fill = (pattern, value) => {
      assert.match(conf, pattern);
      conf = conf.replace(pattern, value);
    };
    fill(/listen 443 ssl http2;/, `listen 127.0.0.1:${proxyPort} ssl http2;`);
    fill(/ssl_certificate \s*\S+;/, `ssl_certificate ${path.join(dir, 'cert.pem')};`);
    fill(/ssl_certificate_key \S+;/, `ssl_certificate_key ${path.join(dir, 'key.pem')};`);
    fill(/limit_conn vesk_clients \d+;/, 'limit_conn vesk_clients 512;');
    const nginxDir = path.join(dir, 'nginx');
    accessLog = path.join(nginxDir, 'access.log');
    fill(/access_log \S+ vesk_no_path;/, `access_log ${accessLog} vesk_no_path;`);
    fs.mkdirSync(nginxDir);
    const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((name) => `  ${name}_temp_path ${path.join(nginxDir, name)};`).join('\n');
    fs.writeFileSync(path.join(nginxDir, 'nginx.conf'), `worker_processes 1;
daemon off;
pid ${path.join(nginxDir, 'nginx.pid')};
error_log ${path.join(nginxDir, 'error.log')} warn;
events { worker_connections 2048; }
http {
  access_log off;
${temp}
${conf}
}
`);
    nginx = spawn('nginx', ['-p', nginxDir, '-c', path.join(nginxDir, 'nginx.conf'), '-e', path.join(nginxDir, 'error.log')],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let nginxErr = '';
    nginx.stderr.on('data', (c) => { nginxErr += c; });
    for (let i = 0; ; i += 1) {
      try {
        if ((await viaProxy('GET', '/healthz')).status === 200) break;
      } catch (e) {
        if (i >= 100 || nginx.exitCode !== null) throw new Error(`nginx did not start: ${nginxErr} ${e.message}`);
      }
      await sleep(100);
    }
  });

  after(async () => {
    if (nginx && nginx.exitCode === null) {
      const exited = new Promise((resolve) => nginx.on('exit', resolve));
      nginx.kill('SIGQUIT');
      const timer = setTimeout(() => nginx.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    for (const server of servers) if (server) await server.stop();
    try {
      await cluster('stop');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('takes an upload from vesk over TLS and hands every view out once across the instances', async () => {
    const secret = `cluster secret ${crypto.randomBytes(8).toString('hex')}`;
    const run = await runVesk(['--url', `https://localhost:${proxyPort}/vesk`, '--views', '3'], {
      env: { PATH: process.env.PATH, HOME: dir, SSL_CERT_FILE: path.join(dir, 'cert.pem') },
      stdin: secret, encoding: 'utf8',
    });
    assert.equal(run.status, 0, run.stderr);
    const link = /^https:\/\/localhost:\d+\/vesk\/s\/([A-Za-z0-9_-]{22})#k1\.([A-Za-z0-9_-]{43})\n$/.exec(run.stdout);
    assert.ok(link, run.stdout);
    const [, id, key] = link;

    const before = logs.map((s) => opensIn(s.log()));
    // A busy database may answer 503, which counts nothing: the client asks
    // again, as the viewer's user would.
    // Each of the 200 takes the first answer that is not a 503: those that
    // find every view leased are told the secret is in use.
    const answers = await Promise.all(Array.from({ length: 200 }, () => openViaProxy(id, { waitInUse: false })));
    const statuses = answers.map((a) => a.status);
    const others = answers.filter((a) => ![200, 404, 409].includes(a.status)).map((a) => `${a.status} ${a.text}`);
    const failures = logs.flatMap((server) => server.log().split('\n').filter((l) => /^\S+ error /.test(l)));
    assert.deepEqual(others, [], failures.join('\n'));
    assert.equal(statuses.filter((s) => s === 200).length, 3, statuses.join());
    // Every one of the three that came through opens to the secret.
    for (const answer of answers.filter((a) => a.status === 200)) {
      const blob = answer.body;
      const decipher = crypto.createDecipheriv('aes-256-gcm', Buffer.from(key, 'base64url'), blob.subarray(0, 12));
      decipher.setAuthTag(blob.subarray(blob.length - 16));
      const plain = Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]);
      assert.equal(JSON.parse(plain.toString('utf8')).b, secret);
    }
    // An instance logs a request after answering it: wait for the lines.
    const spread = await waitFor(() => {
      const counts = logs.map((s, i) => opensIn(s.log()) - before[i]);
      return counts.reduce((a, b) => a + b, 0) >= 200 && counts;
    }, 'log line for each of the 200 opens');
    assert.ok(spread.reduce((a, b) => a + b, 0) >= 200);
    for (const count of spread) assert.ok(count > 20, `opens per instance: ${spread}`);
  });

  it('loses nothing acknowledged when an instance is killed mid-load', async (t) => {
    const COUNT = SANITIZED ? 150 : 300;
    const secrets = [];
    const agent = new https.Agent({ keepAlive: true, maxSockets: 8 });
    let killed = false;
    const statuses = new Map();
    const note = (s) => statuses.set(s, (statuses.get(s) || 0) + 1);
    try {
      await lanes(COUNT, 8, async (i) => {
        if (i === Math.floor(COUNT / 3) && !killed) {
          killed = true;
          await servers[1].kill();
          servers[1] = null;
        }
        const blob = crypto.randomBytes(40 + (i % 100));
        let stored;
        try {
          stored = await viaProxy('POST', '/api/cli', { body: uploadBody(blob, 2), agent });
        } catch {
          note('cut');
          return;
        }
        note(stored.status);
        if (stored.status !== 201) return;
        const secret = { id: JSON.parse(stored.text).id, blob, first: null };
        secrets.push(secret);
        try {
          const opened = await openViaProxy(secret.id, { agent });
          note(opened.status);
          secret.first = opened.status;
          if (opened.status === 200) assert.deepEqual(opened.body, blob);
        } catch {
          note('cut');
        }
      });
    } finally {
      agent.destroy();
    }
    t.diagnostic(`answers around the kill: ${JSON.stringify(Object.fromEntries(statuses))}`);
    // Only the requests in flight on the killed instance may fail.
    for (const [status, count] of statuses) {
      if (status !== 200 && status !== 201) assert.ok(count <= 16, `${count} answers ${status}`);
    }
    assert.ok(secrets.length >= COUNT - 16, `${secrets.length} of ${COUNT} uploads acknowledged`);
    // Every acknowledged secret is there with its views: one left after a
    // first open that came through; after one cut off, one or two (the key
    // may have been released before the answer with it was lost), never
    // three. A lease the killed instance held runs out and is given back.
    await lanes(secrets.length, 8, async (i) => {
      const secret = secrets[i];
      let delivered = 0;
      for (let attempt = 0; attempt < 3; attempt += 1) {
        const answer = await openViaProxy(secret.id);
        if (answer.status === 200) {
          assert.deepEqual(answer.body, secret.blob);
          delivered += 1;
        } else {
          assert.equal(answer.status, 404, answer.text);
        }
      }
      if (secret.first === 200) assert.equal(delivered, 1, secret.id);
      else if (secret.first === 404) assert.fail(`a fresh secret was gone at its first open: ${secret.id}`);
      else assert.ok(delivered >= 1 && delivered <= 2, `${secret.id}: ${delivered} after a cut-off open`);
    });
    await startInstance(1);
  });

  it('answers 503, never hangs, while the database is away or stalled, and recovers by itself', async (t) => {
    const secrets = [];
    const statuses = new Map();
    const note = (s) => statuses.set(s, (statuses.get(s) || 0) + 1);
    let phase = 'up';
    // Uploads to every instance until the database has been away and back.
    const load = lanes(6, 6, async (lane) => {
      for (let i = lane; phase !== 'done'; i += 6) {
        const started = Date.now();
        const blob = crypto.randomBytes(40);
        const stored = await request(servers[i % INSTANCES], 'POST', '/api/cli', { body: uploadBody(blob, 1) });
        note(stored.status);
        assert.ok([201, 503].includes(stored.status), `upload while ${phase}: ${stored.status} ${stored.text}`);
        if (stored.status === 503) assert.equal(JSON.parse(stored.text).code, 'unavailable');
        assert.ok(Date.now() - started < STORE_TIMEOUT_MS + 4000, `an upload took ${Date.now() - started} ms`);
        if (stored.status === 201) secrets.push({ id: JSON.parse(stored.text).id, blob });
        await sleep(20);
      }
    });

    await sleep(500);
    phase = 'away';
    await cluster('down');
    // Readiness says so within its deadline; liveness does not change.
    for (const server of servers) {
      const started = Date.now();
      const ready = await request(server, 'GET', '/readyz');
      assert.equal(ready.status, 503, ready.text);
      assert.equal(JSON.parse(ready.text).code, 'not_ready');
      assert.ok(Date.now() - started < READY_TIMEOUT_MS + 1500);
      assert.equal((await request(server, 'GET', '/healthz')).status, 200);
    }
    await sleep(1000);
    await cluster('up');
    phase = 'back';
    await sleep(2000);
    phase = 'done';
    await load;
    t.diagnostic(`uploads around the restart: ${JSON.stringify(Object.fromEntries(statuses))}`);
    assert.ok((statuses.get(503) || 0) > 0, 'some uploads met the database away');
    assert.ok((statuses.get(201) || 0) > 0, 'some uploads were stored');

    // Stalled: connections open, nothing answers.
    await cluster('freeze');
    try {
      await Promise.all(servers.map(async (server, index) => {
        let started = Date.now();
        // A flood of checks waits on one question to the database.
        const checks = await Promise.all(Array.from({ length: index === 0 ? 100 : 1 },
          () => request(server, 'GET', '/readyz')));
        for (const ready of checks) assert.equal(ready.status, 503, ready.text);
        assert.ok(Date.now() - started < READY_TIMEOUT_MS + 1500, `readyz took ${Date.now() - started} ms`);
        started = Date.now();
        const stored = await request(server, 'POST', '/api/cli', { body: uploadBody(crypto.randomBytes(40), 1) });
        assert.equal(stored.status, 503, stored.text);
        assert.ok(Date.now() - started < STORE_TIMEOUT_MS + 4000, `an upload took ${Date.now() - started} ms`);
      }));
    } finally {
      await cluster('thaw');
    }

    // Each instance by itself: ready again, and storing and opening.
    for (const server of servers) {
      const deadline = Date.now() + 30000;
      while ((await request(server, 'GET', '/readyz')).status !== 200) {
        assert.ok(Date.now() < deadline, 'an instance did not become ready within 30 s');
        await sleep(200);
      }
      const id = await upload(server, { maxViews: 1 });
      assert.equal((await open(server, id)).status, 200);
    }
    // Every upload answered 201, through the outage too, is there.
    await lanes(secrets.length, 8, async (i) => {
      const answer = await openViaProxy(secrets[i].id);
      assert.equal(answer.status, 200, answer.text);
      assert.deepEqual(answer.body, secrets[i].blob);
    });
  });

  it('answers 503 unavailable when the blob cannot be read before the answer starts, and counts nothing', async () => {
    const id = await upload(servers[0], { maxViews: 1 });
    // Another session holds the pieces' table: the view is leased, then its
    // first piece waits past the store's deadline.
    const holder = spawn('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', uri], { stdio: ['pipe', 'pipe', 'pipe'] });
    let said = '';
    holder.stdout.on('data', (c) => { said += c; });
    holder.stderr.on('data', (c) => { said += c; });
    holder.stdin.write("BEGIN; LOCK TABLE vesk_chunks IN ACCESS EXCLUSIVE MODE; SELECT 'held';\n");
    try {
      await waitFor(() => said.includes('held'), 'the pieces\' table held');
      const answer = await request(servers[0], 'POST', `/api/open/${id}`);
      assert.equal(answer.status, 503, answer.text);
      assert.equal(JSON.parse(answer.text).code, 'unavailable');
      assert.equal(answer.headers['retry-after'], '1');
    } finally {
      holder.stdin.end('ROLLBACK;\n');
      if (holder.exitCode === null) await new Promise((resolve) => holder.on('exit', resolve));
    }
    const answer = await openViaProxy(id);
    assert.equal(answer.status, 200, answer.text);
  });

  it('never logs the database password or an id', () => {
    for (const server of logs) {
      const log = server.log();
      assert.ok(!log.includes(password), 'an instance logged the database password');
      assert.match(log, /started: http:\/\/\S+; postgresql database vesk on 127\.0\.0\.1:\d+ as vesk;/);
      assert.doesNotMatch(log, /\/api\/open\/[A-Za-z0-9_-]{22}/);
    }
    // nginx's access log: time, method, status, bytes and duration alone.
    const lines = fs.readFileSync(accessLog, 'utf8').trimEnd().split('\n');
    assert.ok(lines.length > 200, `${lines.length} lines`);
    for (const line of lines) assert.match(line, /^\S+ (GET|POST) \d{3} \d+ [\d.]+$/);
  });

  it('says once, through the proxy, to keep to https', async () => {
    // The instances send it too (--hsts); nginx puts its own in their place.
    for (const [method, where] of [['GET', '/healthz'], ['GET', '/s/abc'], ['POST', '/api/open/AAAAAAAAAAAAAAAAAAAAAA']]) {
      const answer = await viaProxy(method, where);
      assert.equal(answer.headers['strict-transport-security'], 'max-age=31536000', `${method} ${where}`);
    }
  });
});
