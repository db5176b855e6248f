// vesk-open end to end: secrets that vesk sealed and a running vesk-server
// keeps come back byte for byte, and hostile links, answers and names get a
// status and one line, with nothing written. Every run is checked for the
// link's key and the passphrase in what it printed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { SANITIZED, startServer } from './server_harness.mjs';
import { runVeskSync } from './vesk_run.mjs';

const OPEN_BIN = process.env.VESK_OPEN_BIN ||
  fileURLToPath(new URL('../../build/src/vesk-open', import.meta.url));
const VECTORS = JSON.parse(fs.readFileSync(new URL('../data/interop/vectors.json', import.meta.url), 'utf8')).vectors;
const TIMEOUT = SANITIZED ? 120000 : 30000;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-open-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// An empty folder to run in, so that what a run saved can be listed.
function freshFolder() {
  return fs.mkdtempSync(path.join(tmp, 'run-'));
}

function cleanEnv(extra = {}) {
  const env = { PATH: process.env.PATH, HOME: tmp, LANG: 'C', TZ: 'Europe/Berlin', ...extra };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

// The secrets of a run that must never be printed: the key fragment of the
// link and the passphrase.
function assertNoLeak(result, link, passphrase) {
  const hash = link.lastIndexOf('#');
  const secrets = [link.slice(hash + 1), passphrase].filter((s) => s && s.length >= 4);
  for (const secret of secrets) {
    for (const [where, out] of [['stdout', result.stdout], ['stderr', result.stderr]]) {
      assert.ok(!out.includes(Buffer.from(secret)), `vesk-open printed a secret on ${where}`);
    }
  }
}

// Runs vesk-open to its end, without blocking this process (the stub
// services live here). `link` goes on the command line, or on standard
// input with `viaStdin`.
async function runOpen(link, { args = [], viaStdin = false, env = {}, cwd, passphrase } = {}) {
  const child = spawn(OPEN_BIN, viaStdin ? args : [...args, link], { cwd, env: cleanEnv(env) });
  const out = [];
  const err = [];
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  child.stdin.on('error', () => {});
  child.stdin.end(viaStdin ? `${link}\n` : '');
  const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT);
  const [status, signal] = await once(child, 'close');
  clearTimeout(timer);
  assert.equal(signal, null, `vesk-open ended by ${signal}`);
  const result = { status, stdout: Buffer.concat(out), stderr: Buffer.concat(err) };
  assertNoLeak(result, link, passphrase ?? env.VESK_PASSPHRASE);
  return { ...result, stderr: result.stderr.toString('utf8') };
}

// Runs vesk-open on a pseudo-terminal that answers the passphrase prompt
// with `answers`, one a prompt; returns the status and what the terminal
// showed.
function runOnTerminal(link, answers, cwd) {
  const script = `
import os, pty, sys
answers = sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], sys.argv[2]])
seen = b''
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while answers and seen.count(b'Passphrase: ') > len(sys.argv[3:]) - len(answers):
        os.write(fd, answers.pop(0).encode() + b'\\n')
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
`;
  const result = spawnSync('python3', ['-c', script, OPEN_BIN, link, ...answers], {
    cwd, env: cleanEnv(), timeout: TIMEOUT * 2,
  });
  if (result.error) throw result.error;
  const shown = result.stdout.toString('utf8');
  for (const answer of answers) assert.ok(!shown.includes(answer), 'the passphrase was echoed or printed');
  return { status: result.status, shown };
}

describe('vesk-open against vesk-server', () => {
  let server;
  let folder;
  before(async () => {
    folder = fs.mkdtempSync(path.join(tmp, 'server-'));
    server = await startServer(['--listen', '127.0.0.1:0', '--db', path.join(folder, 'vesk.db')]);
  });
  after(async () => server && server.stop());

  function share(input, ...args) {
    const run = runVeskSync(['--url', server.url, ...args], {
      input, env: cleanEnv(), encoding: 'utf8', timeoutMs: TIMEOUT,
    });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout.trimEnd();
  }

  test('a text comes back byte for byte, the link on the command line or on standard input', async () => {
    const secret = '  tab\there \u00e9 \u{1F642} "quoted" \\ \x1b[31m red\r\nlast line without end';
    const link = share(secret, '--views', '3');
    for (const viaStdin of [false, true]) {
      const run = await runOpen(link, { viaStdin, cwd: freshFolder() });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout.toString('utf8'), secret, `exact bytes (link on ${viaStdin ? 'stdin' : 'the command line'})`);
      assert.match(run.stderr, /^vesk-open: opened a text of \d+ bytes\n/);
    }
    const last = await runOpen(link, { cwd: freshFolder() });
    assert.match(last.stderr, /that was the last view: the secret is now deleted/);
    const again = await runOpen(link, { cwd: freshFolder() });
    assert.equal(again.status, 3, 'a used-up secret is gone');
    assert.equal(again.stdout.length, 0);
    assert.match(again.stderr, /^vesk-open: gone: the secret has expired, has been opened as often as allowed, or never existed\n$/);
  });

  test('a binary file is saved under its own name, mode 0600, and -o - writes it out', async () => {
    const bytes = crypto.randomBytes(300 * 1024 + 7);
    const sent = path.join(freshFolder(), 'data (v2) \u00fcn\u00efcode.bin');
    fs.writeFileSync(sent, bytes);
    const link = share('', '--file', sent, '--views', '2', '--expire', '2h');
    const cwd = freshFolder();
    const run = await runOpen(link, { cwd });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.length, 0);
    assert.deepEqual(fs.readdirSync(cwd), [path.basename(sent)]);
    const saved = path.join(cwd, path.basename(sent));
    assert.ok(fs.readFileSync(saved).equals(bytes), 'the saved bytes');
    assert.equal(fs.statSync(saved).mode & 0o777, 0o600);
    assert.match(run.stderr, /saved 300\.0 KiB \(307207 bytes\) as "data \(v2\) \u00fcn\u00efcode\.bin"\n/);
    assert.match(run.stderr, /the link can open it once more until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d CE[S]?T \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n$/);
    const out = await runOpen(link, { args: ['-o', '-', '-q'], cwd });
    assert.equal(out.status, 0, out.stderr);
    assert.ok(out.stdout.equals(bytes), '-o - writes the bytes');
    assert.equal(out.stderr, '', '--quiet');
  });

  test('a passphrase from a file, the environment or a terminal prompt; a wrong one costs no view', async () => {
    const passphrase = 'correct horse \u00fc';
    const secret = 'behind a passphrase';
    const link = share(secret, '--passphrase', passphrase, '--views', '4');
    const passphraseFile = path.join(freshFolder(), 'pw');
    fs.writeFileSync(passphraseFile, `${passphrase}\nsecond line\n`);

    const wrong = await runOpen(link, { env: { VESK_PASSPHRASE: 'wrong horse' }, passphrase, cwd: freshFolder() });
    assert.equal(wrong.status, 1);
    assert.match(wrong.stderr, /^vesk-open: wrong passphrase: .*; nothing was fetched and the secret is still there\n$/);
    const none = await runOpen(link, { cwd: freshFolder(), passphrase });
    assert.equal(none.status, 1, 'no passphrase and no terminal');
    assert.match(none.stderr, /needs a passphrase/);

    const fromFile = await runOpen(link, { args: ['--passphrase-file', passphraseFile], passphrase, cwd: freshFolder() });
    assert.equal(fromFile.status, 0, fromFile.stderr);
    assert.equal(fromFile.stdout.toString(), secret);
    assert.match(fromFile.stderr, /open it 3 more times/, 'the wrong passphrase cost no view');
    const fromEnv = await runOpen(link, { env: { VESK_PASSPHRASE: passphrase }, viaStdin: true, cwd: freshFolder() });
    assert.equal(fromEnv.stdout.toString(), secret);
    assert.match(fromEnv.stderr, /open it 2 more times/);

    // On a terminal a wrong answer is asked again; the text is shown there.
    const prompted = runOnTerminal(link, ['not it', passphrase], freshFolder());
    assert.equal(prompted.status, 0, prompted.shown);
    assert.equal(prompted.shown.split('Passphrase: ').length - 1, 2, 'asked twice');
    assert.match(prompted.shown, /behind a passphrase\r?\n/);
    assert.match(prompted.shown, /open it once more/);
  });

  test('a secret not available yet gives status 4 and the time, and counts no view', async () => {
    const at = new Date(Math.ceil(Date.now() / 1000) * 1000 + 3000);
    const link = share('later', '--views', '1', '--at', at.toISOString().replace('.000Z', 'Z'));
    const early = await runOpen(link, { cwd: freshFolder() });
    assert.equal(early.status, 4, early.stderr);
    const utc = at.toISOString().slice(0, 19).replace('T', ' ');
    assert.match(early.stderr, new RegExp(`^vesk-open: not available yet: it can be opened from \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CES?T \\(${utc} UTC\\); no view was counted\\n$`));
    await new Promise((resolve) => setTimeout(resolve, at - Date.now() + 300));
    const later = await runOpen(link, { cwd: freshFolder() });
    assert.equal(later.status, 0, later.stderr);
    assert.equal(later.stdout.toString(), 'later');
  });

  test('an existing file is never replaced without --force', async () => {
    const cwd = freshFolder();
    fs.writeFileSync(path.join(cwd, 'taken.txt'), 'mine');
    const sent = path.join(freshFolder(), 'taken.txt');
    fs.writeFileSync(sent, 'theirs');
    const link = share('', '--file', sent, '--views', '2');

    const refused = await runOpen(link, { args: ['-o', 'taken.txt'], cwd });
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /^vesk-open: "taken.txt" exists and was left as it is; nothing was fetched/);
    const beside = await runOpen(link, { cwd });
    assert.equal(beside.status, 0, beside.stderr);
    assert.match(beside.stderr, /as "taken \(1\)\.txt" \(it was sent as "taken\.txt"\)/);
    const forced = await runOpen(link, { args: ['-f', '-o', 'taken.txt'], cwd });
    assert.equal(forced.status, 0, forced.stderr);
    assert.match(forced.stderr, /that was the last view/, 'the refused run cost no view');
    assert.deepEqual(fs.readdirSync(cwd).sort(), ['taken (1).txt', 'taken.txt']);
    assert.equal(fs.readFileSync(path.join(cwd, 'taken.txt'), 'utf8'), 'theirs');
  });
});

// A stub service that answers each open with what the test set for its id,
// and records every request it gets.
async function stubService(t) {
  const answers = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    req.resume();
    const m = /^\/base\/api\/open\/([A-Za-z0-9_-]{22})$/.exec(req.url);
    const answer = m && req.method === 'POST' ? answers.get(m[1]) : undefined;
    if (!answer) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"This secret is gone.","code":"gone"}');
      return;
    }
    answer(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  const base = `http://127.0.0.1:${server.address().port}/base`;
  return {
    requests,
    // A link whose open the stub answers with `answer(res)`.
    link(fragment, answer) {
      const id = crypto.randomBytes(16).toString('base64url');
      answers.set(id, answer);
      return `${base}/s/${id}#${fragment}`;
    },
  };
}

function blobAnswer(blob, headers = {}) {
  return (res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': blob.length,
      'Vesk-Views-Left': '0', ...headers });
    res.end(blob);
  };
}

describe('vesk-open against hostile links, answers and names', () => {
  const good = VECTORS.find((v) => v.name === 'text');
  const goodBlob = Buffer.from(good.blob, 'base64');

  test('damaged links and a wrong passphrase fail before anything is sent', async (t) => {
    const stub = await stubService(t);
    const link = stub.link(good.fragment, blobAnswer(goodBlob));
    const [address, fragment] = [link.slice(0, link.indexOf('#')), good.fragment];
    const id = address.slice(address.lastIndexOf('/') + 1);
    const cases = [
      ['no fragment', address],
      ['empty fragment', `${address}#`],
      ['id cut short', `${address.slice(0, -1)}#${fragment}`],
      ['id with a character outside base64url', `${address.slice(0, -1)}.#${fragment}`],
      ['no /s/', `${address.replace('/s/', '/x/')}#${fragment}`],
      ['another scheme', `ftp${address.slice(4)}#${fragment}`],
      ['no host', `http:///base/s/${id}#${fragment}`],
      ['not a link at all', 'hello'],
      ...VECTORS.filter((v) => v.expect === 'damaged_link').map((v) => [v.name, `${address}#${v.fragment}`]),
    ];
    for (const [name, bad] of cases) {
      const cwd = freshFolder();
      const run = await runOpen(bad, { cwd });
      assert.equal(run.status, 1, `${name}: ${run.stderr}`);
      assert.match(run.stderr, /^vesk-open: damaged link: [^\n]*; nothing was fetched\n$/, name);
      assert.deepEqual(fs.readdirSync(cwd), [], name);
    }
    const wrong = VECTORS.find((v) => v.expect === 'wrong_passphrase');
    const run = await runOpen(stub.link(wrong.fragment, blobAnswer(Buffer.from(wrong.blob, 'base64'))),
      { env: { VESK_PASSPHRASE: wrong.passphrase } });
    assert.equal(run.status, 1);
    assert.deepEqual(stub.requests, [], 'nothing was sent');
  });

  test('an answer cut short, altered or refused writes nothing', async (t) => {
    const stub = await stubService(t);
    const altered = Buffer.from(goodBlob);
    altered[20] ^= 1;
    const cases = [
      ['blob cut short', 1, /did not arrive whole \(\d+ of \d+ bytes/, (res) => {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': goodBlob.length });
        res.write(goodBlob.subarray(0, 30), () => res.socket.destroy());
      }],
      ['blob altered', 1, /does not open with the link's key: .*; the view has been counted/, blobAnswer(altered)],
      ['a byte short, announced so', 1, /does not open/, blobAnswer(goodBlob.subarray(0, -1))],
      ['not octet-stream', 1, /unexpected answer from the service: 200 with Content-Type "text\/html"/,
        blobAnswer(goodBlob, { 'Content-Type': 'text/html' })],
      ['busy', 1, /busy; no view was counted, try again in 7 seconds/, (res) => {
        res.writeHead(503, { 'Content-Type': 'application/json', 'Retry-After': '7' });
        res.end('{"error":"Too many secrets are being handed out.","code":"busy"}');
      }],
      ['storage down', 1, /cannot reach its storage/, (res) => {
        res.writeHead(503, { 'Content-Type': 'application/json', 'Retry-After': '5' });
        res.end('{"error":"x","code":"unavailable"}');
      }],
      ['refusal by sentence, not code', 1, /^vesk-open: server: 500 Internal Server Error: \\x1b\[2Jgone\n$/, (res) => {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end('{"error":"\\u001b[2Jgone","code":"internal"}');
      }],
      ['gone', 3, /^vesk-open: gone: /, (res) => {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":"whatever it says","code":"gone"}');
      }],
      ['not yet', 4, /from .* \(2031-01-02 03:04:05 UTC\); no view was counted/, (res) => {
        res.writeHead(403, { 'Content-Type': 'application/json' });
        res.end('{"error":"Not yet.","code":"not_yet","available_at":"2031-01-02T03:04:05Z"}');
      }],
      ['unreadable payload', 1, /neither a text nor a file/,
        blobAnswer(Buffer.from(VECTORS.find((v) => v.expect === 'unreadable').blob, 'base64'))],
    ];
    for (const [name, status, message, answer] of cases) {
      const fragment = name === 'unreadable payload' ? VECTORS.find((v) => v.expect === 'unreadable').fragment : good.fragment;
      const cwd = freshFolder();
      for (const output of [[], ['-o', 'out.txt']]) {
        const run = await runOpen(stub.link(fragment, answer), { args: output, cwd });
        assert.equal(run.status, status, `${name}: ${run.stderr}`);
        assert.match(run.stderr, message, name);
        assert.equal(run.stdout.length, 0, `${name}: nothing on stdout`);
        assert.deepEqual(fs.readdirSync(cwd), [], `${name}: no file`);
      }
    }
  });

  test('file names with folders, dots, control and invisible characters are saved safely', async (t) => {
    const stub = await stubService(t);
    for (const v of VECTORS.filter((vector) => vector.expect === 'file')) {
      const cwd = freshFolder();
      const run = await runOpen(stub.link(v.fragment, blobAnswer(Buffer.from(v.blob, 'base64'))), { cwd });
      assert.equal(run.status, 0, `${v.name}: ${run.stderr}`);
      assert.deepEqual(fs.readdirSync(cwd), [v.save_as], v.name);
      assert.ok(fs.readFileSync(path.join(cwd, v.save_as)).equals(Buffer.from(v.bytes, 'base64')), v.name);
      assert.doesNotMatch(run.stderr, /[\x00-\x08\x0b-\x1f\x7f]/, `${v.name}: no control character printed`);
    }
  });
});
