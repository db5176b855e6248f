// vesk-open end to end: secrets that vesk sealed and a running vesk-server
// keeps come back byte for byte through the open's two requests, --status
// and --delete say and do what they should, and hostile links, answers and
// names get a status and one line, with nothing written. Every run is
// checked for the link's key and the passphrase in what it printed.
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

import { SANITIZED, startServer, waitFor } from './server_harness.mjs';
import { runVeskSync } from './vesk_run.mjs';

const OPEN_BIN = process.env.VESK_OPEN_BIN ||
  fileURLToPath(new URL('../../build/src/vesk-open', import.meta.url));
const VECTORS = JSON.parse(fs.readFileSync(new URL('../data/interop/vectors.json', import.meta.url), 'utf8')).vectors;
const TIMEOUT = SANITIZED ? 120000 : 30000;
// A time as vesk-open shows it, in the tests' zone (Europe/Berlin) and UTC.
const LOCAL_AND_UTC = '\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CES?T \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\)';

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

// Starts vesk-open without blocking this process (the stub services live
// here). `link` goes on the command line, or on standard input with
// `viaStdin`. `stderr()` is what it wrote there so far; `done` resolves
// with its end.
function startOpen(link, { args = [], viaStdin = false, env = {}, cwd, passphrase } = {}) {
  const child = spawn(OPEN_BIN, viaStdin ? args : [...args, link], { cwd, env: cleanEnv(env) });
  const out = [];
  const err = [];
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  child.stdin.on('error', () => {});
  child.stdin.end(viaStdin ? `${link}\n` : '');
  const timer = setTimeout(() => child.kill('SIGKILL'), TIMEOUT);
  const done = once(child, 'close').then(([status, signal]) => {
    clearTimeout(timer);
    assert.equal(signal, null, `vesk-open ended by ${signal}`);
    const result = { status, stdout: Buffer.concat(out), stderr: Buffer.concat(err) };
    assertNoLeak(result, link, passphrase ?? env.VESK_PASSPHRASE);
    return { ...result, stderr: result.stderr.toString('utf8') };
  });
  return { stderr: () => Buffer.concat(err).toString('utf8'), done };
}

// Runs vesk-open to its end.
function runOpen(link, options) {
  return startOpen(link, options).done;
}

// Runs vesk-open with `args` on a pseudo-terminal that answers each prompt
// it shows (["Link: ", LINK] and ["Passphrase: ", TEXT]), in order; once
// they are used up, the next passphrase prompt gets `then`: "ctrl-c" types
// Ctrl-C, "term" sends SIGTERM. Returns the status (minus the signal's
// number for a run a signal ended), what the terminal showed, whether echo
// was off while a passphrase prompt waited, and whether echo and line
// editing were on again once vesk-open had ended. Passphrases must not show.
function runOnTerminal(args, exchanges, { cwd, env = {}, then = null } = {}) {
  const script = `
import json, os, pty, signal, sys, termios
spec = json.load(sys.stdin)
exchanges = spec['exchanges']
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], *spec['args']])

def send(data):
    while data:
        data = data[os.write(fd, data):]

seen = b''
sent = 0
passphrases = 0
echo_while_asking = False
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while sent < len(exchanges):
        prompt, answer = exchanges[sent]
        asked = sum(1 for p, _ in exchanges[:sent + 1] if p == prompt)
        if seen.count(prompt.encode()) < asked:
            break
        if prompt == 'Passphrase: ':
            echo_while_asking |= bool(termios.tcgetattr(fd)[3] & termios.ECHO)
            passphrases += 1
        send(answer.encode() + b'\\n')
        sent += 1
    if sent == len(exchanges) and seen.count(b'Passphrase: ') > passphrases:
        passphrases += 1
        echo_while_asking |= bool(termios.tcgetattr(fd)[3] & termios.ECHO)
        if spec['then'] == 'ctrl-c':
            send(b'\\x03')
        elif spec['then'] == 'term':
            os.kill(pid, signal.SIGTERM)
_, status = os.waitpid(pid, 0)
flags = termios.tcgetattr(fd)[3]
json.dump({'status': os.waitstatus_to_exitcode(status), 'shown': seen.decode('utf-8', 'replace'),
           'echoWhileAsking': echo_while_asking, 'echo': bool(flags & termios.ECHO),
           'lineEditing': bool(flags & termios.ICANON)}, sys.stdout)
`;
  const result = spawnSync('python3', ['-c', script, OPEN_BIN], {
    cwd, env: cleanEnv(env), timeout: TIMEOUT * 2, input: JSON.stringify({ args, exchanges, then }),
    maxBuffer: 16 << 20,
  });
  if (result.error) throw result.error;
  assert.equal(result.stderr.toString(), '', 'the terminal script failed');
  const report = JSON.parse(result.stdout.toString('utf8'));
  assert.equal(report.echoWhileAsking, false, 'echo was on while the passphrase was typed');
  for (const [prompt, answer] of exchanges) {
    if (prompt === 'Passphrase: ') {
      assert.ok(!report.shown.includes(answer.slice(0, 64)), 'the passphrase was echoed or printed');
    }
  }
  return report;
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

  test('a link opens as people paste it, with what a sentence or a mail program put around it', async () => {
    const forms = [
      ['a full stop after it', (l) => `${l}.`],
      ['in brackets', (l) => `(${l})`],
      ['in angle brackets', (l) => `<${l}>`],
      ['in quotation marks and a comma', (l) => `"${l}",`],
      ['a space percent-encoded after it', (l) => `${l}%20`],
      ['"#" percent-encoded', (l) => l.replace('#', '%23')],
    ];
    const link = share('pasted', '--views', String(forms.length));
    for (const [name, form] of forms) {
      const run = await runOpen(form(link), { viaStdin: true, cwd: freshFolder() });
      assert.equal(run.status, 0, `${name}: ${run.stderr}`);
      assert.equal(run.stdout.toString(), 'pasted', name);
    }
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

    // On a terminal a wrong answer is asked again, with the tries left;
    // the text is shown there.
    const prompted = runOnTerminal([link], [['Passphrase: ', 'not it'], ['Passphrase: ', passphrase]],
      { cwd: freshFolder() });
    assert.equal(prompted.status, 0, prompted.shown);
    assert.equal(prompted.shown.split('Passphrase: ').length - 1, 2, 'asked twice');
    assert.match(prompted.shown, /^Passphrase: \r?\nwrong passphrase, 2 tries left\r?\nPassphrase: \r?\n/);
    assert.doesNotMatch(prompted.shown, /Link: /, 'a link given is not asked for');
    assert.match(prompted.shown, /behind a passphrase\r?\n/);
    assert.match(prompted.shown, /open it once more/);

    // With no link given, the terminal is asked for it first.
    const typed = runOnTerminal([], [['Link: ', link], ['Passphrase: ', passphrase]], { cwd: freshFolder() });
    assert.equal(typed.status, 0, typed.shown);
    assert.ok(typed.shown.startsWith('Link: '), typed.shown);
    assert.match(typed.shown, /Passphrase: [^]*behind a passphrase\r?\n[^]*that was the last view/);
  });

  test('the prompt takes a passphrase of up to 64 KiB, refuses a longer one as such, and gives the terminal back on Ctrl-C and SIGTERM', async () => {
    // Longer than the 4095 bytes a terminal's own line editing keeps.
    const longest = 'p'.repeat(64 * 1024 - 1) + 'q';
    const secret = 'behind the longest passphrase';
    const link = share(secret, '--passphrase', longest, '--views', '3');
    const cases = [
      { name: 'the longest passphrase', answers: [longest], status: 0, shown: /behind the longest passphrase/ },
      { name: 'erased while typed', answers: ['nope\x7f\x7f\x7f\x7f' + longest], status: 0, shown: /behind the longest passphrase/ },
      { name: 'one byte longer', answers: [longest + 'x'], status: 1,
        shown: /vesk-open: the passphrase typed is longer than 64 KiB, the most vesk-open takes; nothing was fetched and the secret is still there\r?\n$/ },
      { name: 'three wrong ones', answers: ['first guess', 'second guess', 'third guess'], status: 1, wrong: true,
        shown: /2 tries left\r?\nPassphrase: \r?\nwrong passphrase, 1 try left\r?\nPassphrase: \r?\nvesk-open: wrong passphrase: / },
      { name: 'Ctrl-C at the prompt', answers: [], then: 'ctrl-c', status: -2, shown: /^Passphrase: \r?\n$/ },
      { name: 'SIGTERM at the prompt', answers: ['a wrong guess'], then: 'term', status: -15,
        shown: /2 tries left\r?\nPassphrase: \r?\n$/ },
    ];
    for (const c of cases) {
      const run = runOnTerminal([link], c.answers.map((answer) => ['Passphrase: ', answer]),
                                { cwd: freshFolder(), then: c.then });
      assert.equal(run.status, c.status, `${c.name}: ${run.shown.slice(-300)}`);
      assert.match(run.shown, c.shown, c.name);
      assert.equal(run.shown.includes('wrong passphrase:'), Boolean(c.wrong), `${c.name}: refused as a wrong passphrase`);
      assert.ok(run.echo && run.lineEditing, `${c.name}: the terminal was not given back`);
    }
    const last = await runOpen(link, { env: { VESK_PASSPHRASE: longest }, passphrase: longest, cwd: freshFolder() });
    assert.equal(last.stdout.toString(), secret);
    assert.match(last.stderr, /that was the last view/, 'the two opens at the prompt spent a view each, the others none');
  });

  test('a secret not available yet gives status 4 and the time, and counts no view', async () => {
    const at = new Date(Math.ceil(Date.now() / 1000) * 1000 + 3000);
    const link = share('later', '--views', '1', '--at', at.toISOString().replace('.000Z', 'Z'));
    const early = await runOpen(link, { cwd: freshFolder() });
    assert.equal(early.status, 4, early.stderr);
    const utc = at.toISOString().slice(0, 19).replace('T', ' ');
    assert.match(early.stderr, new RegExp(`^vesk-open: not available yet: it can be opened from \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CES?T \\(${utc} UTC\\); no view was counted\\n$`));
    const status = await runOpen(link, { args: ['--status'] });
    assert.equal(status.status, 4, status.stderr);
    assert.match(status.stdout.toString(), new RegExp(`^not yet available: opens \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CES?T \\(${utc} UTC\\); 1 view left, expires ${LOCAL_AND_UTC}\\n$`));
    await new Promise((resolve) => setTimeout(resolve, at - Date.now() + 300));
    const later = await runOpen(link, { cwd: freshFolder() });
    assert.equal(later.status, 0, later.stderr);
    assert.equal(later.stdout.toString(), 'later');
  });

  test('--status and --delete need neither key nor passphrase, and count nothing', async () => {
    const passphrase = 'status words';
    const link = share('asked about', '--views', '3', '--passphrase', passphrase);
    const bare = link.slice(0, link.indexOf('#'));
    const status = async (which, expected) => {
      const run = await runOpen(which, { args: ['--status'], viaStdin: which === bare });
      assert.equal(run.status, expected.status, run.stderr);
      assert.match(run.stdout.toString(), expected.stdout);
      assert.match(run.stderr, expected.stderr ?? /^$/);
    };
    const available = (views) => ({ status: 0, stdout: new RegExp(`^available: ${views}, expires ${LOCAL_AND_UTC}\\n$`) });
    await status(link, available('3 views left'));
    await status(bare, available('3 views left'));
    const opened = await runOpen(link, { env: { VESK_PASSPHRASE: passphrase }, cwd: freshFolder() });
    assert.equal(opened.stdout.toString(), 'asked about', opened.stderr);
    assert.match(opened.stderr, /open it 2 more times/, 'asking the status counted no view');
    await status(bare, available('2 views left'));

    const deleted = await runOpen(bare, { args: ['--delete'] });
    assert.equal(deleted.status, 0, deleted.stderr);
    assert.equal(deleted.stdout.toString(), 'deleted: the link no longer opens anything\n');
    assert.equal(deleted.stderr, '');
    const gone = /^vesk-open: gone: the secret has expired, has been opened as often as allowed, or never existed\n$/;
    await status(link, { status: 3, stdout: /^$/, stderr: gone });
    const again = await runOpen(link, { args: ['--delete'] });
    assert.equal(again.status, 3, again.stderr);
    assert.match(again.stderr, /^vesk-open: gone: nothing to delete; /);
    const open = await runOpen(link, { env: { VESK_PASSPHRASE: passphrase } });
    assert.equal(open.status, 3, open.stderr);
  });

  test('an open waits while someone else is opening the secret, then opens it', async () => {
    // Large enough that its answer cannot all sit in socket buffers: the
    // other open is still reading it, and holds the one view, until cut.
    const bytes = crypto.randomBytes(24 << 20);
    const sent = path.join(freshFolder(), 'large.bin');
    fs.writeFileSync(sent, bytes);
    const link = share('', '--file', sent, '--views', '1');
    const id = link.slice(link.lastIndexOf('/') + 1, link.indexOf('#'));
    const other = http.request({ host: '127.0.0.1', port: server.port, method: 'POST',
      path: `${server.basePath}/api/open/${id}`, agent: false });
    other.on('error', () => {});
    other.end();
    const [answer] = await once(other, 'response');
    assert.equal(answer.statusCode, 200);
    answer.pause();

    const cwd = freshFolder();
    const run = startOpen(link, { cwd });
    await waitFor(() => run.stderr().includes('someone else is opening'), 'note that vesk-open waits',
      { ms: TIMEOUT });
    other.destroy();
    const result = await run.done;
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr.split('someone else is opening this secret right now').length - 1, 1,
      'said once');
    // The service said how long the other open's hold had left.
    assert.match(result.stderr, /right now, and their hold on it ends in [1-9][0-9a-z ]*; waiting/);
    assert.match(result.stderr, /anyone holding the link can keep the secret in use by opening it again/);
    assert.ok(fs.readFileSync(path.join(cwd, 'large.bin')).equals(bytes), 'the saved bytes');
    assert.match(result.stderr, /that was the last view/);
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

// A stub service that answers the requests about each id by the script the
// test set for it, and records every request it gets. A script is
// { open(res), key(res, req), secret(res, req) } for the open's two requests
// and for the secret's state and deletion; a function stands for `open`
// alone. What a script leaves out is answered as for a secret that is gone.
async function stubService(t) {
  const scripts = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ line: `${req.method} ${req.url}`, ticket: req.headers['vesk-open-ticket'] });
    req.resume();
    const m = /^\/base\/api\/(open|secret)\/([A-Za-z0-9_-]{22})(\/key)?$/.exec(req.url);
    const step = !m ? undefined : m[1] === 'secret' ? (m[3] ? undefined : 'secret') : m[3] ? 'key' : 'open';
    const answer = step && scripts.get(m[2])?.[step];
    if (!answer || (step !== 'secret' && req.method !== 'POST')) {
      refuse(res, 404, 'gone');
      return;
    }
    answer(res, req);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  const base = `http://127.0.0.1:${server.address().port}/base`;
  return {
    requests,
    // A link whose requests the stub answers by `script`.
    link(fragment, script) {
      const id = crypto.randomBytes(16).toString('base64url');
      scripts.set(id, typeof script === 'function' ? { open: script } : script);
      return `${base}/s/${id}#${fragment}`;
    },
    // The requests made about the secret of `link`, each "open", "key" or
    // the method and "secret".
    stepsOf(link) {
      const id = link.slice(link.lastIndexOf('/') + 1, link.indexOf('#') < 0 ? undefined : link.indexOf('#'));
      return requests.filter((r) => r.line.includes(id)).map((r) => ({
        step: r.line.endsWith('/key') ? 'key' : r.line.includes('/api/open/') ? 'open' : r.line.replace(/ .*/, ' secret'),
        ticket: r.ticket,
      }));
    },
  };
}

function refuse(res, status, code, headers = {}, sentence = 'Refused.', members = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify({ error: sentence, code, ...members }));
}

function jsonAnswer(res, value) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

// The blob as the service hands it to one open: under that open's own key,
// AES-256-CTR from a zero counter block.
function ctrWrap(key, blob) {
  const cipher = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(blob), cipher.final()]);
}

// A script that leases `blob` to each open, wrapped under a key of its own,
// and releases the key for the open's ticket; `key` may answer the second
// request otherwise, given the n-th time it is asked (from 1) and the key
// it would release.
function leasing(blob, { headers = {}, key } = {}) {
  const keys = new Map();
  let asked = 0;
  return {
    open(res) {
      const wrapKey = crypto.randomBytes(32);
      const ticket = crypto.randomBytes(32).toString('base64url');
      keys.set(ticket, wrapKey);
      const wrapped = ctrWrap(wrapKey, blob);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': wrapped.length,
        'Vesk-Open-Ticket': ticket, 'Vesk-Views-Left': '0', ...headers });
      res.end(wrapped);
    },
    key(res, req) {
      asked += 1;
      const wrapKey = keys.get(req.headers['vesk-open-ticket']);
      if (key && key(res, asked, wrapKey)) return;
      if (!wrapKey) {
        refuse(res, 404, 'ticket_unknown');
        return;
      }
      jsonAnswer(res, { key: wrapKey.toString('base64url'), views_left: 0, expires_at: '2031-01-02T03:04:05Z' });
    },
  };
}
describe('vesk-open against hostile links, answers and names', () => {
  const good = VECTORS.find((v) => v.name === 'text');
  const goodBlob = Buffer.from(good.blob, 'base64');

  test('damaged links and a wrong passphrase fail before anything is sent', async (t) => {
    const stub = await stubService(t);
    const link = stub.link(good.fragment, leasing(goodBlob));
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
      // Pasting leaves a full stop after a link, never a character of a key.
      ['key cut short, a full stop after it', `${address}#${fragment.slice(0, -1)}.`,
        /the key in the link is 1 character short \(45 of 46 after "#"\); copy the whole link again/],
      ['key run on', `${address}#${fragment}A`,
        /it has 1 character after the key, which ends 46 characters after "#"; remove them, or copy the link again/],
      ...VECTORS.filter((v) => v.expect === 'damaged_link').map((v) => [v.name, `${address}#${v.fragment}`]),
    ];
    for (const [name, bad, message] of cases) {
      const cwd = freshFolder();
      const run = await runOpen(bad, { cwd });
      assert.equal(run.status, 1, `${name}: ${run.stderr}`);
      assert.match(run.stderr, /^vesk-open: damaged link: [^\n]*; nothing was fetched\n$/, name);
      if (message) assert.match(run.stderr, message, name);
      assert.deepEqual(fs.readdirSync(cwd), [], name);
    }
    const wrong = VECTORS.find((v) => v.expect === 'wrong_passphrase');
    const run = await runOpen(stub.link(wrong.fragment, leasing(Buffer.from(wrong.blob, 'base64'))),
      { env: { VESK_PASSPHRASE: wrong.passphrase } });
    assert.equal(run.status, 1);
    assert.deepEqual(stub.requests, [], 'nothing was sent');
  });

  test('an answer cut short, altered or refused writes nothing, and only a whole blob has its key asked for', async (t) => {
    const stub = await stubService(t);
    const altered = Buffer.from(goodBlob);
    altered[20] ^= 1;
    const unreadable = VECTORS.find((v) => v.expect === 'unreadable');
    const ticket = crypto.randomBytes(32).toString('base64url');
    // Name, status, message, script, and whether the key is asked for.
    const cases = [
      ['blob cut short', 1, /did not arrive whole \(\d+ of \d+ bytes.*\); no view was counted/, (res) => {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': goodBlob.length,
          'Vesk-Open-Ticket': ticket });
        res.write(goodBlob.subarray(0, 30), () => res.socket.destroy());
      }, false],
      ['blob altered', 1, /does not open with the link's key: .*; the view has been counted/, leasing(altered), true],
      ['a byte short, announced so', 1, /does not open/, leasing(goodBlob.subarray(0, -1)), true],
      ['not octet-stream', 1, /unexpected answer from the service: 200 with Content-Type "text\/html"; no view was counted/,
        leasing(goodBlob, { headers: { 'Content-Type': 'text/html' } }), false],
      ['no ticket', 1, /unexpected answer from the service: 200 without a well-formed Vesk-Open-Ticket/,
        leasing(goodBlob, { headers: { 'Vesk-Open-Ticket': '' } }), false],
      ['ticket of the wrong length', 1, /without a well-formed Vesk-Open-Ticket/,
        leasing(goodBlob, { headers: { 'Vesk-Open-Ticket': ticket.slice(1) } }), false],
      ['busy', 1, /busy; no view was counted, try again in 7 seconds/,
        (res) => refuse(res, 503, 'busy', { 'Retry-After': '7' }), false],
      ['storage down', 1, /cannot reach its storage/, (res) => refuse(res, 503, 'unavailable', { 'Retry-After': '5' }), false],
      ['refusal by sentence, not code', 1, /^vesk-open: server: 500 Internal Server Error: \\x1b\[2Jgone\n$/,
        (res) => refuse(res, 500, 'internal', {}, '\u001b[2Jgone'), false],
      ['gone', 3, /^vesk-open: gone: /, (res) => refuse(res, 404, 'gone', {}, 'whatever it says'), false],
      ['not yet', 4, /from .* \(2031-01-02 03:04:05 UTC\); no view was counted/, (res) => {
        res.writeHead(403, { 'Content-Type': 'application/json' });
        res.end('{"error":"Not yet.","code":"not_yet","available_at":"2031-01-02T03:04:05Z"}');
      }, false],
      ['unreadable payload', 1, /neither a text nor a file/, leasing(Buffer.from(unreadable.blob, 'base64')), true],
    ];
    for (const [name, status, message, script, keyAsked] of cases) {
      const fragment = name === 'unreadable payload' ? unreadable.fragment : good.fragment;
      const cwd = freshFolder();
      for (const output of [[], ['-o', 'out.txt']]) {
        const link = stub.link(fragment, script);
        const run = await runOpen(link, { args: output, cwd });
        assert.equal(run.status, status, `${name}: ${run.stderr}`);
        assert.match(run.stderr, message, name);
        assert.equal(run.stdout.length, 0, `${name}: nothing on stdout`);
        assert.deepEqual(fs.readdirSync(cwd), [], `${name}: no file`);
        assert.equal(stub.stepsOf(link).some((r) => r.step === 'key'), keyAsked, `${name}: key asked for`);
      }
    }
  });

  test('the key is asked for with the open\'s ticket, again when the service could not answer, and the open starts afresh when its lease is gone', async (t) => {
    const stub = await stubService(t);
    const text = Buffer.from(good.text, 'base64').toString('utf8');
    const storageDown = (res) => refuse(res, 503, 'unavailable', { 'Retry-After': '1' });
    const afterWaiting = leasing(goodBlob);
    let inUse = 0;
    // Name, script, status, message, and the steps the run took.
    const cases = [
      ['both requests', leasing(goodBlob), 0, /^vesk-open: opened a text/, ['open', 'key']],
      ['someone else opening it first', {
        open: (res) => {
          inUse += 1;
          if (inUse === 1) refuse(res, 409, 'in_use', { 'Retry-After': '1' }, 'Refused.', { lease_ends_in: 287 });
          else afterWaiting.open(res);
        },
        key: (res, req) => afterWaiting.key(res, req),
      }, 0, new RegExp('^vesk-open: someone else is opening this secret right now, and their hold on it ends in '
        + '4 minutes 47 seconds; waiting for them to finish \\(up to 4 minutes 52 seconds\\)\\n'
        + 'vesk-open: anyone holding the link can keep the secret in use by opening it again: if that is not you, '
        + 'tell the sender, whose delete \\(vesk-open --delete, or the sender\'s page\\) ends it\\n'
        + 'vesk-open: opened a text'),
        ['open', 'open', 'key']],
      ['the storage down twice at the key', leasing(goodBlob, { key: (res, n) => n <= 2 && (storageDown(res), true) }),
        0, /opened a text/, ['open', 'key', 'key', 'key']],
      ['the connection lost at the key', leasing(goodBlob, { key: (res, n) => n === 1 && (res.socket.destroy(), true) }),
        0, /opened a text/, ['open', 'key', 'key']],
      ['the lease gone once', leasing(goodBlob, { key: (res, n) => n === 1 && (refuse(res, 404, 'ticket_unknown'), true) }),
        0, /opened a text/, ['open', 'key', 'open', 'key']],
      ['the lease gone every time', leasing(goodBlob, { key: (res) => (refuse(res, 404, 'ticket_unknown'), true) }),
        1, /^vesk-open: the service let go of this open before its key was asked for, 4 times in a row; no view was counted/,
        ['open', 'key', 'open', 'key', 'open', 'key', 'open', 'key']],
      ['the secret gone at the key', leasing(goodBlob, { key: (res) => (refuse(res, 404, 'gone'), true) }),
        3, /^vesk-open: gone: /, ['open', 'key']],
      // A failure of the service at the key may come after the view was
      // counted: asked again with the same ticket, then told so.
      ['the service failing at every key', leasing(goodBlob, { key: (res) => (refuse(res, 500, 'internal', {}, 'It failed.'), true) }),
        1, /^vesk-open: server: 500 Internal Server Error: It failed\.; the view may have been counted; vesk-open asked for the key 4 times with this open's ticket, which counts one view at most; running it again with the same link starts a new open, which takes another view if this one was counted\n$/,
        ['open', 'key', 'key', 'key', 'key']],
      ['the ticket refused', leasing(goodBlob, { key: (res) => (refuse(res, 400, 'bad_ticket', {}, 'Bad ticket.'), true) }),
        1, /^vesk-open: server: 400 Bad Request: Bad ticket\.\n$/, ['open', 'key']],
      ['a key that is no key', leasing(goodBlob, { key: (res) => (jsonAnswer(res, { key: 'short', views_left: 0 }), true) }),
        1, /200 without a well-formed key; the view may have been counted/, ['open', 'key']],
      ['the key of another open', leasing(goodBlob, {
        key: (res) => (jsonAnswer(res, { key: crypto.randomBytes(32).toString('base64url'), views_left: 0 }), true),
      }), 1, /does not open with the link's key: .*; the view has been counted/, ['open', 'key']],
    ];
    for (const [name, leased, status, message, steps] of cases) {
      const link = stub.link(good.fragment, leased);
      const run = await runOpen(link, { cwd: freshFolder() });
      assert.equal(run.status, status, `${name}: ${run.stderr}`);
      assert.match(run.stderr, message, name);
      assert.equal(run.stdout.toString(), status === 0 ? text : '', name);
      const taken = stub.stepsOf(link);
      assert.deepEqual(taken.map((r) => r.step), steps, name);
      // Each key request shows the ticket of the open before it: the same
      // while that lease lasts, a new one for a new lease.
      const leases = [];
      for (const r of taken) {
        if (r.step === 'open') leases.push(new Set());
        else leases.at(-1).add(r.ticket);
      }
      const asked = leases.filter((tickets) => tickets.size > 0);
      assert.ok(asked.every((tickets) => tickets.size === 1), `${name}: one ticket for each lease`);
      const tickets = asked.map((set) => [...set][0]);
      assert.ok(tickets.every((ticket) => /^[A-Za-z0-9_-]{43}$/.test(ticket)), `${name}: tickets`);
      assert.equal(new Set(tickets).size, tickets.length, `${name}: a new ticket for each lease`);
    }
  });

  test('--status and --delete say what the service answers, without key or passphrase', async (t) => {
    const stub = await stubService(t);
    const at = '2031-01-02T03:04:05Z';
    const shown = '2031-01-02 04:04:05 CET \\(2031-01-02 03:04:05 UTC\\)';
    const state = (value) => ({ secret: (res) => jsonAnswer(res, value) });
    const wrapped = VECTORS.find((v) => v.passphrase !== undefined && v.expect === 'text').fragment;
    // Name, options, script, status, standard output, standard error.
    const cases = [
      ['available', ['--status'], state({ state: 'ready', views_left: 1, expires_at: at, available_at: at }),
        0, new RegExp(`^available: 1 view left, expires ${shown}\\n$`), /^$/],
      ['not yet', ['--status'], state({ state: 'not_yet', views_left: 2, expires_at: at, available_at: at }),
        4, new RegExp(`^not yet available: opens ${shown}; 2 views left, expires ${shown}\\n$`), /^$/],
      ['in use', ['--status'], state({ state: 'in_use', views_left: 2, expires_at: at, available_at: at, retry_after: 3 }),
        0, new RegExp(`^in use: being opened right now; 2 views left, expires ${shown}\\n$`), /^$/],
      ['in use, with the hold left', ['--status'],
        state({ state: 'in_use', views_left: 2, expires_at: at, available_at: at, retry_after: 3, lease_ends_in: 95 }),
        0, new RegExp(`^in use: being opened right now, held for 1 minute 35 seconds more; 2 views left, expires ${shown}\\n$`), /^$/],
      ['gone', ['--status'], {}, 3, /^$/, /^vesk-open: gone: the secret has expired/],
      ['busy', ['--status'], { secret: (res) => refuse(res, 503, 'busy', { 'Retry-After': '7' }) },
        1, /^$/, /^vesk-open: the service is busy; try again in 7 seconds\n$/],
      ['a state of another kind', ['--status'], state({ state: 'melted' }),
        1, /^$/, /^vesk-open: unexpected answer from the service: a secret in the state "melted"\n$/],
      ['deleted', ['--delete'], { secret: (res) => { res.writeHead(204); res.end(); } },
        0, /^deleted: the link no longer opens anything\n$/, /^$/],
      ['nothing to delete', ['--delete'], {}, 3, /^$/, /^vesk-open: gone: nothing to delete; /],
      ['storage down at the delete', ['--delete'], { secret: (res) => refuse(res, 503, 'unavailable') },
        1, /^$/, /cannot reach its storage right now; nothing was deleted, try again later/],
    ];
    // Where local time is UTC, a time is shown once.
    const inUtc = await runOpen(stub.link('', state({ state: 'ready', views_left: 1, expires_at: at })),
      { args: ['--status'], env: { TZ: 'UTC' } });
    assert.equal(inUtc.stdout.toString(), 'available: 1 view left, expires 2031-01-02 03:04:05 UTC\n', inUtc.stderr);
    for (const [name, args, script, status, stdout, stderr] of cases) {
      // A key behind a passphrase, or none at all: neither is needed.
      for (const fragment of [wrapped, undefined]) {
        const link = stub.link(fragment ?? '', script);
        const run = await runOpen(fragment ? link : link.slice(0, link.indexOf('#')), { args });
        assert.equal(run.status, status, `${name}: ${run.stderr}`);
        assert.match(run.stdout.toString(), stdout, name);
        assert.match(run.stderr, stderr, name);
        const method = args[0] === '--status' ? 'GET' : 'DELETE';
        assert.deepEqual(stub.stepsOf(link), [{ step: `${method} secret`, ticket: undefined }], name);
      }
    }

    // A redirect keeps a deletion a DELETE, but after a 303 it is a GET,
    // whose answer deletes nothing.
    for (const [code, status, method] of [[301, 0, 'DELETE'], [307, 0, 'DELETE'], [303, 1, 'GET']]) {
      const target = stub.link('', {
        secret: (res, req) => (req.method === 'DELETE' ? (res.writeHead(204), res.end())
          : jsonAnswer(res, { state: 'ready', views_left: 1 })),
      });
      const link = stub.link('', { secret: (res) => { res.writeHead(code, { Location: target.slice(0, -1).replace('/s/', '/api/secret/') }); res.end(); } });
      const run = await runOpen(link, { args: ['--delete'] });
      assert.equal(run.status, status, `${code}: ${run.stderr}`);
      if (status) assert.match(run.stderr, /unexpected answer from the service: 200 OK; nothing was deleted/);
      assert.deepEqual(stub.stepsOf(target).map((r) => r.step), [`${method} secret`], `after ${code}`);
    }
  });

  test('file names with folders, dots, control and invisible characters are saved safely', async (t) => {
    const stub = await stubService(t);
    for (const v of VECTORS.filter((vector) => vector.expect === 'file')) {
      const cwd = freshFolder();
      const run = await runOpen(stub.link(v.fragment, leasing(Buffer.from(v.blob, 'base64'))), { cwd });
      assert.equal(run.status, 0, `${v.name}: ${run.stderr}`);
      assert.deepEqual(fs.readdirSync(cwd), [v.save_as], v.name);
      assert.ok(fs.readFileSync(path.join(cwd, v.save_as)).equals(Buffer.from(v.bytes, 'base64')), v.name);
      assert.doesNotMatch(run.stderr, /[\x00-\x08\x0b-\x1f\x7f]/, `${v.name}: no control character printed`);
    }
  });
});
