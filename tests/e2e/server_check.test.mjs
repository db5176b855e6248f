// vesk-server --check, which a package runs before it restarts a running
// service: every setting and the token file are read, one line says whether
// they hold, and no database is opened or made.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SERVER_BIN, tempDir } from './server_harness.mjs';

const dir = tempDir('vesk-server-check-');
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Token files are the server user's alone; comments and blank lines are
// no tokens.
const tokens = path.join(dir, 'tokens');
fs.writeFileSync(tokens, '# made with openssl rand\nfirst-secret-token\r\n\n  # retired: old-secret-token\nsecond-secret-token\n',
                 { mode: 0o600 });
fs.writeFileSync(path.join(dir, 'empty-tokens'), '\n\n', { mode: 0o600 });
// The shipped example, installed as it stands: it holds only comments.
fs.copyFileSync(new URL('../../deploy/tokens.example', import.meta.url), path.join(dir, 'example-tokens'));
fs.chmodSync(path.join(dir, 'example-tokens'), 0o600);
const shared = { 'group-tokens': 0o640, 'world-tokens': 0o604, 'group-writable-tokens': 0o620 };
fs.writeFileSync(path.join(dir, 'one-token'), 'first-secret-token\n', { mode: 0o600 });
for (const [name, mode] of Object.entries(shared)) {
  fs.writeFileSync(path.join(dir, name), 'first-secret-token\n');
  fs.chmodSync(path.join(dir, name), mode);
}

function check(args, env = {}) {
  const run = spawnSync(SERVER_BIN, ['--check', ...args], {
    cwd: dir, encoding: 'utf8', timeout: 10000, env: { PATH: process.env.PATH, ...env },
  });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

describe('vesk-server --check', () => {
  const cases = [
    { name: 'the defaults', args: [], status: 0, out: /^vesk-server: settings check out: sqlite:vesk\.db; listen 127\.0\.0\.1:8787; no token file\n$/ },
    { name: 'a token file', args: ['--token-file', tokens], status: 0, out: /; 2 bearer tokens\n$/ },
    { name: 'a token file of one token', args: ['--token-file', path.join(dir, 'one-token')], status: 0, out: /; 1 bearer token\n$/ },
    { name: 'a database in a folder that does not exist', args: ['--db', path.join(dir, 'nowhere', 'vesk.db')], status: 0, out: /check out: sqlite:.*nowhere/ },
    // Nothing listens there: the check never asks.
    { name: 'a PostgreSQL database out of reach', args: [], env: { VESK_SERVER_STORE: 'postgresql://vesk:hunter2@127.0.0.1:1/vesk' }, status: 0, out: /check out: postgresql database vesk on 127\.0\.0\.1:1 as vesk;/ },
    { name: 'a token file that is not there', args: ['--token-file', path.join(dir, 'missing')], status: 2, err: /^vesk-server: token file ".*missing": no such file or directory\n$/ },
    { name: 'a token file without a token', args: ['--token-file', path.join(dir, 'empty-tokens')], status: 2, err: /^vesk-server: token file .*: holds no token\n$/ },
    { name: 'the example token file as shipped', args: ['--token-file', path.join(dir, 'example-tokens')], status: 2, err: /^vesk-server: token file .*example-tokens": holds no token\n$/ },
    ...Object.entries(shared).map(([name, mode]) => ({
      name: `a token file of mode 0${mode.toString(8)}`, args: ['--token-file', path.join(dir, name)], status: 2,
      err: new RegExp(`^vesk-server: token file ".*${name}": its mode 0${mode.toString(8)} lets users other than its owner read or change it; make it the owner's alone \\(chmod 600\\)\n$`),
    })),
    { name: 'a setting out of range in the environment', args: [], env: { VESK_SERVER_MAX_CONNECTIONS: '0' }, status: 2, err: /^vesk-server: VESK_SERVER_MAX_CONNECTIONS: "0": expected a whole number from 1 to 1000000\n$/ },
    { name: 'a setting after --check', args: ['--listen', 'nowhere'], status: 2, err: /^vesk-server: --listen: "nowhere": / },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const run = check(c.args, c.env);
      assert.equal(run.status, c.status, run.stderr);
      if (c.out) {
        assert.match(run.stdout, c.out);
        assert.equal(run.stderr, '');
      }
      if (c.err) {
        assert.match(run.stderr, c.err);
        assert.equal(run.stdout, '');
      }
      for (const secret of ['hunter2', 'secret-token']) {
        assert.ok(!run.stdout.includes(secret) && !run.stderr.includes(secret), `${secret} shown`);
      }
    });
  }

  it('makes no database file', () => {
    assert.deepEqual(fs.readdirSync(dir).sort(), ['empty-tokens', 'example-tokens', 'one-token', ...Object.keys(shared), 'tokens'].sort());
  });
});

// A database moved or restored as root, or one its user cannot write, is refused at
// start and at --check with the command that mends it, and a status (3) the
// unit does not restart on. Each case is its own folder.
describe('a database file that is not the server user\'s alone', () => {
  const root = tempDir('vesk-server-dbfile-');
  after(() => fs.rmSync(root, { recursive: true, force: true }));
  const asRoot = process.getuid?.() === 0;
  const user = spawnSync('id', ['-un'], { encoding: 'utf8' }).stdout.trim();
  const group = spawnSync('id', ['-gn'], { encoding: 'utf8' }).stdout.trim();

  const cases = [
    { name: 'mode 0400, which the owner cannot write', make: (db) => fs.writeFileSync(db, '', { mode: 0o400 }),
      err: (db) => `database file vesk.db belongs to .* with mode 0400; .*: chmod 0600 ${db}` },
    { name: 'a log the owner cannot write', make: (db) => { fs.writeFileSync(db, '', { mode: 0o600 }); fs.writeFileSync(`${db}-wal`, '', { mode: 0o400 }); },
      err: (db) => `database file vesk.db-wal belongs to .* with mode 0400; .*: chmod 0600 ${db}-wal` },
    { name: 'a symbolic link', make: (db) => { fs.writeFileSync(`${db}.real`, '', { mode: 0o600 }); fs.symlinkSync(`${db}.real`, db); },
      err: (db) => `database file vesk.db is a symbolic link to ${db}.real; the server opens the file itself: move it in its place \\(mv ${db}.real ${db}\\) or name it with --db` },
    ...(asRoot ? [{ name: 'a file of another user', make: (db) => { fs.writeFileSync(db, '', { mode: 0o600 }); fs.chownSync(db, 65534, 65534); },
      err: (db) => `database file vesk.db belongs to [^ ]+ \\(in the service's sandbox, any user outside it, root say\\) with mode 0600; .*: chown ${user}:${group} ${db} && chmod 0600 ${db}` }] : []),
    { name: 'the user\'s own file of mode 0600', make: (db) => fs.writeFileSync(db, '', { mode: 0o600 }) },
    // One an older version left open to others is the user's own: it is
    // made the owner's alone when the store opens it.
    { name: 'the user\'s own file of mode 0644', make: (db) => fs.writeFileSync(db, '', { mode: 0o644 }) },
  ];
  for (const [i, c] of cases.entries()) {
    const folder = path.join(root, String(i));
    fs.mkdirSync(folder);
    const db = path.join(folder, 'vesk.db');
    c.make(db);
    const escaped = db.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    // A start with a file that passes would listen: that case is a --check.
    for (const mode of c.err ? ['--check', 'start'] : ['--check']) {
      it(`${c.name}, at ${mode}`, () => {
        const run = spawnSync(SERVER_BIN, [...(mode === '--check' ? ['--check'] : []), '--db', 'vesk.db', '--listen', '127.0.0.1:0'],
                              { cwd: folder, encoding: 'utf8', timeout: 10000, env: { PATH: process.env.PATH } });
        if (!c.err) {
          assert.equal(run.status, 0, run.stderr);
          return;
        }
        assert.equal(run.status, 3, run.stderr);
        assert.match(run.stderr, new RegExp(`^vesk-server: ${c.err(escaped)}\n$`));
        assert.equal(run.stdout, '');
      });
    }
  }
});
