// vesk-server as an operator runs it: the version, the log lines for start,
// reload and stop in the log's one shape, SIGHUP reading the token file
// again, the reserve file that lives as long as the server, and the metrics
// on their own address.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SERVER_BIN, assertLogShape, lease, open, releaseKey, request, startServer, tempDir, upload, uploadBody, waitFor } from './server_harness.mjs';

const dir = tempDir('vesk-server-operation-');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The value of one sample of a scrape, such as vesk_opens_total{outcome="gone"}.
function sampleOf(scrape, name) {
  const line = scrape.split('\n').find((l) => l.startsWith(`${name} `));
  return line === undefined ? undefined : Number(line.slice(name.length + 1));
}

describe('vesk-server in operation', () => {
  it('prints its version', () => {
    const run = spawnSync(SERVER_BIN, ['--version'], { encoding: 'utf8' });
    assert.equal(run.status, 0);
    assert.match(run.stdout, /^vesk-server \d+\.\d+\.\d+\n$/);
  });

  it('reads the token file again on SIGHUP and keeps the old tokens when the new file is bad', async () => {
    const tokens = path.join(dir, 'tokens');
    fs.writeFileSync(tokens, 'first-token\nsecond-token\n', { mode: 0o600 });
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'reload.db'),
                                      '--token-file', tokens]);
    const bearer = (token) => ({ Authorization: `Bearer ${token}` });
    const status = async (token) => (await request(server, 'POST', '/api/cli', { body: uploadBody(), headers: bearer(token) })).status;
    try {
      assert.match(server.log(), /^\S+ info  start +vesk-server \d+\.\d+\.\d+ started: http:\/\/127\.0\.0\.1:\d+\/vesk; .*uploads need one of 2 bearer tokens/m);
      assert.equal(await status('third-token'), 401);

      fs.writeFileSync(tokens, 'second-token\nthird-token\n');
      server.child.kill('SIGHUP');
      await waitFor(() => / info  reload +token file read again: 2 tokens \(1 added, 1 removed\)/.test(server.log()), 'reload line');
      assert.equal(await status('third-token'), 201);
      assert.equal(await status('second-token'), 201);
      assert.equal(await status('first-token'), 401);

      // A file with no token, one that others may read, or none at all,
      // leaves the tokens in use.
      for (const broken of [{ text: '\n  \n# fourth-token\n' }, { text: 'fourth-token\n', mode: 0o644 }, null]) {
        if (broken === null) {
          fs.rmSync(tokens);
        } else {
          fs.writeFileSync(tokens, broken.text);
          fs.chmodSync(tokens, broken.mode ?? 0o600);
        }
        const before = server.log().length;
        server.child.kill('SIGHUP');
        await waitFor(() => / error reload +.*; the 2 tokens in use stay/.test(server.log().slice(before)), 'refused reload line');
        assert.equal(await status('third-token'), 201);
        assert.equal(await status('fourth-token'), 401);
      }
      assert.ok(!/first-token|second-token|third-token|fourth-token/.test(server.log()), 'a token reached the log');
    } finally {
      assert.deepEqual(await server.stop(), { code: 0, signal: null });
    }
    assert.match(server.log(), / info  stop +stopping on SIGTERM: \d+ connections open/);
    assert.match(server.log(), / info  stop +stopped\n$/);
    // Requests, reloads done and refused, the start and the stop: each a
    // line of one shape.
    assertLogShape(server.log());
  });

  it('keeps its reserve file only while it runs: a stop removes it, a crash leaves one the next start takes', async () => {
    const db = path.join(dir, 'reserve.db');
    const reserve = `${db}-reserve`;
    const cases = [
      { signal: 'SIGKILL', exit: { code: null, signal: 'SIGKILL' }, left: true },
      { signal: 'SIGTERM', exit: { code: 0, signal: null }, left: false },
      { signal: 'SIGINT', exit: { code: 0, signal: null }, left: false },
    ];
    for (const c of cases) {
      const server = await startServer(['--listen', '127.0.0.1:0', '--db', db, '--spare-bytes', '1MiB']);
      assert.equal(fs.statSync(reserve).size, 1 << 20, c.signal);
      server.child.kill(c.signal);
      assert.deepEqual(await server.exited, c.exit, c.signal);
      assert.equal(fs.existsSync(reserve), c.left, c.signal);
      // The start after the crash takes the file it finds without a word.
      assertLogShape(server.log());
      assert.doesNotMatch(server.log(), /^\S+ error /m, c.signal);
    }
  });

  it('serves metrics on their own address only, counting what happens', async () => {
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(dir, 'metrics.db'),
                                      '--metrics-listen', '127.0.0.1:0', '--sweep-interval', '1']);
    try {
      const port = Number(/metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics/.exec(server.log())[1]);
      const metrics = { port, basePath: '' };
      assert.equal((await request(server, 'GET', '/metrics')).status, 404);
      assert.equal((await request(metrics, 'GET', '/nothing')).status, 404);
      const before = (await request(metrics, 'GET', '/metrics')).text;

      const id = await upload(server, { maxViews: 1 });
      assert.equal((await open(server, id)).status, 200);
      assert.equal((await open(server, id)).status, 404);
      // A key asked for twice under one ticket (the first answer lost) is
      // one view delivered.
      const twice = await upload(server, { maxViews: 1 });
      const first = await lease(server, twice);
      assert.equal(first.status, 200);
      for (let ask = 0; ask < 2; ask += 1) {
        assert.equal((await releaseKey(server, twice, first.headers['vesk-open-ticket'])).status, 200);
      }
      assert.equal((await request(server, 'POST', '/api/cli', { body: '{' })).status, 400);
      await upload(server, { expiresIn: 1 });
      // The sweep deletes the expired one.
      const swept = (text) => sampleOf(text, 'vesk_swept_secrets_total') ?? 0;
      const scrape = await waitFor(async () => {
        const now = await request(metrics, 'GET', '/metrics');
        return (now.status !== 200 || swept(now.text) > swept(before)) && now;
      }, 'sweep of the expired secret', { ms: 60000 });
      assert.equal(scrape.status, 200);
      assert.match(scrape.headers['content-type'], /^text\/plain; version=0\.0\.4/);
      const moved = (name) => sampleOf(scrape.text, name) - (sampleOf(before, name) ?? 0);
      assert.equal(moved('vesk_uploads_total{outcome="stored"}'), 3);
      assert.equal(moved('vesk_uploads_total{outcome="refused"}'), 1);
      assert.equal(moved('vesk_opens_total{outcome="delivered"}'), 2);
      assert.equal(moved('vesk_opens_total{outcome="gone"}'), 1);
      assert.equal(moved('vesk_refusals_total{code="bad_upload"}'), 1);
      assert.equal(moved('vesk_refusals_total{code="gone"}'), 1);
      assert.ok(moved('vesk_swept_secrets_total') >= 1);
      assert.equal(sampleOf(scrape.text, 'vesk_stored_secrets'), 0);
      assert.equal(moved('vesk_request_duration_seconds_count{route="open"}'), 3);
      assert.equal(sampleOf(scrape.text, 'vesk_request_duration_seconds_bucket{route="upload",le="+Inf"}'),
                   sampleOf(scrape.text, 'vesk_request_duration_seconds_count{route="upload"}'));
      assert.ok(!scrape.text.includes(id), 'an id reached the metrics');
    } finally {
      await server.stop();
    }
    assert.match(server.log(), /^\S+ info  sweep +deleted [1-9]\d* secrets, \d+ sealed bytes$/m);
    assertLogShape(server.log());
  });
});
