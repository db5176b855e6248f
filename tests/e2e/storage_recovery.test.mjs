// The way back for each store, and what it must not bring back: a secret
// opened before the point returned to stays opened.
//
// PostgreSQL: continuous archiving of the log and a base backup; the
// cluster is lost and rebuilt from the backup, replaying the archive up to
// a named point, and vesk-server starts on it: what was opened before the
// point is gone, what was stored before it opens, what came after it is
// not there.
//
// SQLite: vesk-server --backup copies the live database (a new file of
// mode 0600); --restore names how many secrets in the copy may have been
// opened since and writes nothing unless told --yes.
//
// The PostgreSQL case makes its own cluster (scripts/pg_cluster.sh); without
// PostgreSQL it skips, except under CI=true, where it fails.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  SERVER_BIN, open, request, startServer, tempDir, upload, waitFor,
} from './server_harness.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const PG_CLUSTER = path.join(ROOT, 'scripts/pg_cluster.sh');

function pgBin() {
  const versions = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql').sort().reverse() : [];
  const found = versions.map((v) => path.join('/usr/lib/postgresql', v, 'bin'))
    .find((bin) => fs.existsSync(path.join(bin, 'pg_basebackup')));
  if (!found && process.env.CI === 'true') throw new Error('needs postgresql-15: under CI this test must run');
  return found;
}

// Runs vesk-server for one of its modes; its status and what it printed.
function serverMode(args) {
  const run = spawnSync(SERVER_BIN, args, { encoding: 'utf8', env: { PATH: process.env.PATH }, timeout: 60000 });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

describe('the way back from a backup', () => {
  const dir = tempDir('vesk-recovery-');
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('PostgreSQL: a base backup and the archived log bring the store back to a point, used links used',
    { skip: pgBin() ? false : 'needs postgresql-15', timeout: 300_000 }, async () => {
      const bin = pgBin();
      fs.chmodSync(dir, 0o755);
      const pgDir = path.join(dir, 'pg');
      fs.mkdirSync(pgDir);
      const cluster = async (command) =>
        (await promisify(execFile)('bash', [PG_CLUSTER, command, pgDir], { encoding: 'utf8' })).stdout.trim();
      const uri = await cluster('start');
      // The cluster's files belong to its user (postgres when run as root):
      // what it reads and writes is made as that user.
      const owner = fs.statSync(path.join(pgDir, 'data'));
      const asOwner = (cmd, args, env = {}) => execFileSync(cmd, args, {
        uid: owner.uid, gid: owner.gid, env: { PATH: process.env.PATH, ...env }, encoding: 'utf8',
      });
      const password = fs.readFileSync(path.join(pgDir, 'password'), 'utf8').trim();
      const port = /:(\d+)\//.exec(uri)[1];
      const psql = (sql) => asOwner(path.join(bin, 'psql'),
        ['-X', '-q', '-At', '-h', '127.0.0.1', '-p', port, '-U', 'vesk', '-d', 'vesk', '-c', sql], { PGPASSWORD: password })
        .trim();
      const archive = path.join(pgDir, 'archive');
      asOwner('mkdir', ['-m', '700', archive]);
      fs.appendFileSync(path.join(pgDir, 'data/postgresql.auto.conf'),
        `archive_mode = on\narchive_command = 'test ! -f ${archive}/%f && cp %p ${archive}/%f'\n`);
      await cluster('down');
      await cluster('up');

      let server;
      const stopServer = async () => {
        if (server) await server.stop();
        server = null;
      };
      const serve = async () => {
        server = await startServer(['--listen', '127.0.0.1:0'], { env: { VESK_SERVER_STORE: uri } });
      };
      try {
        await serve();
        const opened = await upload(server, { maxViews: 1, expiresIn: 3600 });
        const kept = await upload(server, { maxViews: 1, expiresIn: 3600 });
        // The base backup, with the log it needs.
        asOwner(path.join(bin, 'pg_basebackup'), ['-h', '127.0.0.1', '-p', port, '-U', 'vesk', '-D',
          path.join(pgDir, 'base'), '-X', 'stream', '--no-sync'], { PGPASSWORD: password });
        // After it: one secret opened, one stored, then the point; then
        // one more stored that the restore must not bring.
        assert.equal((await open(server, opened)).status, 200);
        const later = await upload(server, { maxViews: 1, expiresIn: 3600 });
        psql("SELECT pg_create_restore_point('before-the-fault')");
        const after = await upload(server, { maxViews: 1, expiresIn: 3600 });
        // The last segment goes to the archive; wait until it is there.
        const last = psql('SELECT pg_walfile_name(pg_switch_wal())');
        await waitFor(() => fs.existsSync(path.join(archive, last)), `archived ${last}`);
        await stopServer();
        await cluster('crash');

        // The cluster is lost; its backup and the archive are what is left.
        const data = path.join(pgDir, 'data');
        fs.rmSync(data, { recursive: true, force: true });
        asOwner('cp', ['-a', path.join(pgDir, 'base'), data]);
        fs.appendFileSync(path.join(data, 'postgresql.auto.conf'),
          `archive_mode = off\nrestore_command = 'cp ${archive}/%f %p'\n` +
          "recovery_target_name = 'before-the-fault'\nrecovery_target_action = 'promote'\n");
        asOwner('touch', [path.join(data, 'recovery.signal')]);
        await cluster('up');
        await waitFor(() => psql('SELECT NOT pg_is_in_recovery()') === 't', 'the end of recovery');

        await serve();
        assert.equal((await open(server, opened)).status, 404, 'a secret opened before the point came back');
        assert.equal((await open(server, kept)).status, 200);
        assert.equal((await open(server, later)).status, 200);
        assert.equal((await request(server, 'GET', `/api/secret/${after}`)).status, 404);
      } finally {
        await stopServer();
        await cluster('stop');
      }
    });

  it('SQLite: an online copy of mode 0600, and a restore that names what may open again', async () => {
    const db = path.join(dir, 'live.db');
    const copy = path.join(dir, 'copy.db');
    const server = await startServer(['--listen', '127.0.0.1:0', '--db', db]);
    let opened;
    let kept;
    let spent;
    try {
      opened = await upload(server, { maxViews: 2, expiresIn: 3600 });
      kept = await upload(server, { maxViews: 1, expiresIn: 3600 });
      spent = await upload(server, { maxViews: 1, expiresIn: 3600 });
      assert.equal((await open(server, spent)).status, 200);
      // Taken while the server runs and holds the database open.
      const backup = serverMode(['--db', db, '--backup', copy]);
      assert.equal(backup.status, 0, backup.stderr);
      assert.match(backup.stdout, /^vesk-server: backup of \S+ written to \S+ at \d{4}-\d\d-\d\dT[\d:]+Z: \d+ secrets\n$/);
      assert.equal(fs.statSync(copy).mode & 0o777, 0o600);
      assert.equal(fs.statSync(copy).uid, process.getuid());
      // Never over a file that is there.
      const again = serverMode(['--db', db, `--backup=${copy}`]);
      assert.equal(again.status, 1);
      assert.match(again.stderr, /exists already/);
      // After the backup, one view of `opened` is spent.
      assert.equal((await open(server, opened)).status, 200);
    } finally {
      await server.stop();
    }

    const restored = path.join(dir, 'restored.db');
    const cases = [
      // [what, arguments, status, standard error]
      ['onto a database that is there', ['--db', db, '--restore', copy, '--yes'], 1, /exists already.*move the database aside/],
      ['without --yes', ['--db', restored, '--restore', copy], 1,
        /2 secrets in the backup of \S+ can still be opened; any of them opened since then would open again\. Nothing was written; to restore anyway, add --yes/],
      ['from a file that is not a backup', ['--db', restored, '--restore', db, '--yes'], 1, /is not a backup made by vesk-server --backup/],
      ['onto PostgreSQL', ['--store', 'postgresql://u@127.0.0.1:1/x', '--restore', copy], 2, /work on an SQLite database/],
      ['with no file named', ['--db', restored, '--restore'], 2, /--restore needs a value/],
    ];
    for (const [what, args, status, stderr] of cases) {
      const run = serverMode(args);
      assert.equal(run.status, status, `${what}: ${run.stderr}`);
      assert.match(run.stderr, stderr, what);
      assert.ok(!fs.existsSync(restored), `${what}: something was written`);
    }
    const run = serverMode(['--db', restored, '--restore', copy, '--yes']);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /restored from .*; 2 secrets in the backup/);
    assert.equal(fs.statSync(restored).mode & 0o777, 0o600);
    const back = await startServer(['--listen', '127.0.0.1:0', '--db', restored]);
    try {
      // The view spent after the backup is back, as the warning said; the
      // one spent before it is not.
      const views = await request(back, 'GET', `/api/secret/${opened}`);
      assert.equal(JSON.parse(views.text).views_left, 2, views.text);
      assert.equal((await open(back, kept)).status, 200);
      assert.equal((await open(back, spent)).status, 404);
    } finally {
      await back.stop();
    }
  });
});
