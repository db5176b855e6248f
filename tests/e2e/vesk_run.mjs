// Runs the built vesk for the tests, and checks every run, failed or not,
// for secrets in what it wrote: the passphrase, the bearer token, the
// content key and its fragment, and the secret text it was given. A leak
// fails the test that made the run, naming which secret leaked but never
// showing it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// CTest names the built program; without it, the one in the default build
// folder, so a test file also runs by itself under node --test.
export const VESK_BIN = process.env.VESK_BIN ||
  fileURLToPath(new URL('../../build/src/vesk', import.meta.url));

// Values shorter than this are not looked for: a two- or three-byte token
// such as "tok" turns up by chance in links and messages, and would make the
// check fail for no fault of the program.
const MIN_SECRET_BYTES = 4;

// The options that take a value; every other known name is the on/off one.
const VALUE_OPTIONS = new Set(['at', 'expire', 'file', 'passphrase', 'token', 'url', 'views']);

// Every value given to `passphrase` and `token`, the overridden ones too,
// walking the arguments the way the program's parser does: a value option
// takes the next argument whatever it looks like. The parser refuses a word
// that is not an option (and anything after a lone "-" or "--"); the walk
// steps over such a word and goes on, since what the user meant as a
// passphrase or token after it is a secret all the same.
export function secretOptionValues(args) {
  const found = { passphrase: [], token: [] };
  for (let i = 0; i < args.length;) {
    const arg = String(args[i]);
    i += 1;
    if (arg.length < 2 || arg[0] !== '-' || arg === '--') continue;
    const rest = arg.startsWith('--') ? arg.slice(2) : arg.slice(1);
    if (rest === '' || rest[0] === '-' || rest[0] === '=') break;
    const eq = rest.indexOf('=', 1);
    const name = eq < 0 ? rest : rest.slice(0, eq);
    if (name === 'burn') continue;
    if (!VALUE_OPTIONS.has(name)) break;
    let value;
    if (eq >= 0) {
      value = rest.slice(eq + 1);
    } else {
      if (i >= args.length) break;
      value = String(args[i]);
      i += 1;
    }
    if (name in found) found[name].push(value);
  }
  return found;
}

// The white space that the program trims, as UTF-8 byte sequences.
const WHITE_SPACE = [
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680,
  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
  0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
].map((cp) => Buffer.from(String.fromCodePoint(cp)));

function trimWhiteSpace(bytes) {
  let start = 0;
  let end = bytes.length;
  const atStart = () => WHITE_SPACE.find((w) => end - start >= w.length &&
    bytes.subarray(start, start + w.length).equals(w));
  const atEnd = () => WHITE_SPACE.find((w) => end - start >= w.length &&
    bytes.subarray(end - w.length, end).equals(w));
  for (let w = atStart(); w; w = atStart()) start += w.length;
  for (let w = atEnd(); w; w = atEnd()) end -= w.length;
  return bytes.subarray(start, end);
}

function readTokenFile(env, cwd) {
  if (!env.HOME) return null;
  try {
    const file = path.resolve(cwd ?? process.cwd(), env.HOME, '.config/vesk/token');
    // A FIFO there would block this reader; only a regular file holds a token.
    if (!fs.statSync(file).isFile()) return null;
    return fs.readFileSync(file);
  } catch {
    return null;  // missing or unreadable: the run has no token from there
  }
}

// The secrets of one run, each with the words that name it in a failure.
export function runSecrets(args, { env = process.env, stdin = null, cwd } = {}) {
  const secrets = [];
  const add = (what, value, { trim = false, allowedInAuthorization = false } = {}) => {
    if (value === null || value === undefined) return;
    let bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value));
    if (trim) bytes = trimWhiteSpace(bytes);
    if (bytes.length >= MIN_SECRET_BYTES) secrets.push({ what, bytes, allowedInAuthorization });
  };
  const options = secretOptionValues(args);
  options.passphrase.forEach((v, i) => add(`the passphrase (value ${i + 1} of the option)`, v));
  options.token.forEach((v, i) => add(`the bearer token (value ${i + 1} of the option)`, v,
    { allowedInAuthorization: true }));
  add('the bearer token from VESK_TOKEN', env.VESK_TOKEN, { trim: true, allowedInAuthorization: true });
  add('the bearer token from the token file', readTokenFile(env, cwd),
    { trim: true, allowedInAuthorization: true });
  // The text as read is a secret, and so is it without its surrounding
  // blanks; blank input is no secret at all.
  if (stdin !== null && stdin !== undefined) add('the secret text from stdin', stdin, { trim: true });
  return secrets;
}

const FRAGMENT = /^(?:k1\.([A-Za-z0-9_-]{43})|p1\.([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{16})\.([A-Za-z0-9_-]{64}))$/;
// Text shaped like a key fragment, or like a 32-byte key written out in
// base64url, base64 or hex, standing on its own.
const KEY_SHAPES = [
  { what: 'text of a key fragment', re: /[kp]1\.[A-Za-z0-9_-]{16}/ },
  { what: 'a key in base64url', re: /(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{43}(?![A-Za-z0-9_=-])/ },
  { what: 'a key in base64', re: /(?<![A-Za-z0-9+/])[A-Za-z0-9+/]{43}=(?![A-Za-z0-9+/=])/ },
  { what: 'a key in hex', re: /(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?![0-9A-Fa-f])/ },
];

// The forms in which a known content key could show up.
function keyForms(key) {
  return [key, Buffer.from(key.toString('base64url')), Buffer.from(key.toString('base64')),
    Buffer.from(key.toString('hex'))];
}

// The decoded share link of a successful run: its fragment, the fields of
// the fragment, and the content key when the fragment holds it in the clear.
function linkOf(stdout, describe) {
  const text = stdout.toString('latin1');
  if (!/^[^\n]*\n$/.test(text)) assert.fail(`${describe}: stdout holds more than the link line`);
  const hash = text.lastIndexOf('#');
  const fragment = hash < 0 ? '' : text.slice(hash + 1, -1);
  const m = FRAGMENT.exec(fragment);
  if (!m) assert.fail(`${describe}: stdout is not a link that ends in a key fragment`);
  const fields = (m[1] ? [m[1]] : [m[2], m[3], m[4]]).map((f) => Buffer.from(f, 'base64url'));
  const sizes = fields.map((f) => f.length).join(',');
  if (sizes !== '32' && sizes !== '16,12,48') assert.fail(`${describe}: fragment fields of ${sizes} bytes`);
  return {
    prefix: Buffer.from(text.slice(0, hash), 'latin1'),
    fragment,
    fieldTexts: (m[1] ? [m[1]] : [m[2], m[3], m[4]]),
    key: m[1] ? fields[0] : null,
  };
}

// Checks the output of one run; returns what a recorded request of the
// run is checked against. `run` is {args, secrets}; `result` holds status
// and the two outputs as Buffers.
export function checkRunOutput(run, result) {
  const describe = `vesk ${redacted(run)}`;
  const outputs = [['stdout', result.stdout], ['stderr', result.stderr]];
  for (const { what, bytes } of run.secrets) {
    for (const [where, out] of outputs) {
      if (out.includes(bytes)) assert.fail(`${describe}: ${where} holds ${what}`);
    }
  }
  let link = null;
  let unlinked = outputs;
  if (result.status === 0 && result.stdout.length > 0) {
    link = linkOf(result.stdout, describe);
    if (result.stderr.length > 0) assert.fail(`${describe}: stderr is not empty after a link was written`);
    if (link.key) {
      for (const form of keyForms(link.key)) {
        if (link.prefix.includes(form)) assert.fail(`${describe}: the content key stands outside the fragment`);
      }
    }
    unlinked = [['the link before its fragment', link.prefix]];
  }
  for (const [where, out] of unlinked) {
    const text = out.toString('latin1');
    for (const { what, re } of KEY_SHAPES) {
      if (re.test(text)) assert.fail(`${describe}: ${where} holds ${what}`);
    }
  }
  return link;
}

// Checks one request that a stub service recorded during the run: no
// passphrase, secret text, key or fragment anywhere in it, and the token
// only in the Authorization field. A recorded request is {target, body}
// with its header fields either as `headerLines`, [name, value] pairs, or
// as a `headers` object.
export function checkRecordedRequest(run, link, request) {
  const describe = `vesk ${redacted(run)}: the request to ${request.target}`;
  const headerLines = request.headerLines ?? Object.entries(request.headers ?? {})
    .flatMap(([name, value]) => (Array.isArray(value) ? value : [value]).map((v) => [name, String(v)]));
  const parts = [['its target', Buffer.from(String(request.target ?? ''), 'latin1')],
    ['its body', Buffer.isBuffer(request.body) ? request.body : Buffer.from(request.body ?? '', 'latin1')]];
  for (const [name, value] of headerLines) {
    parts.push([`its ${name} field`, Buffer.from(`${name}: ${value}`, 'latin1'), name.toLowerCase() === 'authorization']);
  }
  const watched = run.secrets.map((s) => ({ ...s }));
  if (link) {
    watched.push({ what: 'the key fragment', bytes: Buffer.from(link.fragment) });
    for (const field of link.fieldTexts) watched.push({ what: 'a field of the key fragment', bytes: Buffer.from(field) });
    if (link.key) {
      for (const form of keyForms(link.key)) watched.push({ what: 'the content key', bytes: form });
    }
  }
  for (const { what, bytes, allowedInAuthorization } of watched) {
    for (const [where, value, isAuthorization] of parts) {
      if (isAuthorization && allowedInAuthorization) continue;
      if (value.includes(bytes)) assert.fail(`${describe}: ${where} holds ${what}`);
    }
  }
}

// The arguments with every one that holds a secret value shown as "***".
function redacted(run) {
  return run.args.map((arg) => {
    const bytes = Buffer.from(String(arg));
    return run.secrets.some((s) => bytes.includes(s.bytes)) ? '***' : String(arg);
  }).join(' ');
}

function prepare(args, { env, stdin, cwd, requestLogs = [] }) {
  const run = { args, secrets: runSecrets(args, { env: env ?? process.env, stdin, cwd }) };
  const marks = requestLogs.map((log) => [log, log.length]);
  return { run, marks };
}

function finish({ run, marks }, result, encoding) {
  const link = checkRunOutput(run, result);
  for (const [log, from] of marks) {
    for (const request of log.slice(from)) checkRecordedRequest(run, link, request);
  }
  if (!encoding) return result;
  return { ...result, stdout: result.stdout.toString(encoding), stderr: result.stderr.toString(encoding) };
}

// Starts vesk and returns {child, done}. `done` resolves to {status, signal,
// stdout, stderr} once the run has ended and passed the checks above; the
// outputs are Buffers, or strings in `encoding`. Options:
//   env      the whole environment of the run (default: this process's)
//   stdin    written to standard input, which is then closed; null leaves it
//            open for the caller (child.stdin)
//   argv0    the program name the run sees (default: the path of the binary)
//   cwd      the working directory
//   timeoutMs  a run still going after this long is killed and `done` rejects
//   requestLogs  arrays into which stub services record requests; those
//            recorded while the run lasted are checked too
//   stdinPipe  hand the input over through a real pipe (cat | vesk): the
//            runner's own standard input is a socket, which /dev/stdin
//            cannot be opened on. The shell, cat and vesk then run in a
//            process group of their own, which a timeout kills whole: cat
//            or vesk left behind would hold the outputs open, and the run
//            would never be seen to end.
//   stdout   'pipe' (the default) collects standard output; 'closed' gives
//            a pipe whose reading end is closed before the run can write
//            to it; a file descriptor is handed over as it is. Only 'pipe'
//            collects anything.
export function startVesk(args, options = {}) {
  const { env, stdin = '', argv0, cwd, timeoutMs = 30000, encoding, stdinPipe = false, stdout = 'pipe' } = options;
  if (!VESK_BIN) throw new Error('VESK_BIN must name the built vesk program');
  if (stdinPipe && argv0 !== undefined) throw new Error('stdinPipe runs vesk under its own name');
  const checks = prepare(args, options);
  const stdio = ['pipe', typeof stdout === 'number' ? stdout : 'pipe', 'pipe'];
  const child = stdinPipe
    ? spawn('/bin/sh', ['-c', 'cat | exec "$0" "$@"', VESK_BIN, ...args], { env, cwd, stdio, detached: true })
    : spawn(VESK_BIN, args, { env, cwd, stdio, ...(argv0 === undefined ? {} : { argv0 }) });
  const kill = () => {
    if (!stdinPipe) return child.kill('SIGKILL');
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // the whole group has ended already
    }
  };
  const out = [];
  const err = [];
  // Closed here, before the event loop runs again: nothing the run does
  // can come first, so its write meets a pipe without a reader.
  if (stdout === 'closed') child.stdout.destroy();
  else child.stdout?.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  child.stdin.on('error', () => {});  // a run that ended early closes its end
  if (stdin !== null) child.stdin.end(stdin);
  const done = new Promise((resolve, reject) => {
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      kill();
    }, timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      try {
        const result = finish(checks, { status, signal, stdout: Buffer.concat(out), stderr: Buffer.concat(err) }, encoding);
        if (timedOut) throw new Error(`vesk ${redacted(checks.run)} did not end within ${timeoutMs} ms`);
        resolve(result);
      } catch (e) {
        reject(e);
      }
    });
  });
  return { child, done };
}

// Runs vesk to its end; see startVesk.
export function runVesk(args, options) {
  return startVesk(args, options).done;
}

// Runs vesk to its end synchronously, with `input` on standard input; a run
// that outlasts `timeoutMs` is ended with SIGTERM and comes back with that
// signal. Checked and returned as startVesk's.
export function runVeskSync(args, options = {}) {
  const { env, input, argv0, cwd, timeoutMs = 30000, encoding } = options;
  if (!VESK_BIN) throw new Error('VESK_BIN must name the built vesk program');
  const checks = prepare(args, { ...options, stdin: input });
  const run = spawnSync(VESK_BIN, args, {
    env, cwd, input, timeout: timeoutMs, maxBuffer: 64 << 20, ...(argv0 === undefined ? {} : { argv0 }),
  });
  if (run.error && run.error.code !== 'ETIMEDOUT') throw run.error;
  return finish(checks, { status: run.status, signal: run.signal, stdout: run.stdout, stderr: run.stderr }, encoding);
}
