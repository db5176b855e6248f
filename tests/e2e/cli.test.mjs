// The command line end to end: help, rejections, the order of a run's
// stages, input failures, and secret option values hidden from the process
// list. Every case checks stdout, stderr and the exit status exactly.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, constants as fsConstants, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VESK_BIN as VESK, runVesk as runChecked, startVesk as startChecked } from './vesk_run.mjs';

// A generous bound for one run; a run that waits on input it should never
// read hits it instead of passing.
const RUN_TIMEOUT_MS = 15000;

let home;
before(() => {
  home = mkdtempSync(join(tmpdir(), 'vesk-cli-'));
});
after(() => {
  rmSync(home, { recursive: true, force: true });
});

// The environment of a run: a temporary HOME and nothing else, so that no
// VESK_TOKEN, VESK_URL or token file of the machine leaks in. Sanitizer
// settings pass through for the sanitized build.
function runEnv(extra = {}) {
  const env = { HOME: home };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...extra };
}

// Starts vesk as "vesk" (argv[0]) and collects its output as text. `stdin`
// is the text written before standard input is closed; null leaves it open,
// so a run that reads it never ends by itself.
function startVesk(args, { stdin = '', env = {}, cwd = home } = {}) {
  return startChecked(args, {
    argv0: 'vesk', env: runEnv(env), cwd, stdin, timeoutMs: RUN_TIMEOUT_MS, encoding: 'utf8',
  });
}

function runVesk(args, options) {
  return startVesk(args, options).done;
}

const URL_DEFAULT = 'http://vesk.test/base';

function usage(urlDefault = URL_DEFAULT, name = 'vesk') {
  return [
    `Usage of ${name}:`,
    '  -at string',
    '    \tdo not allow access before this RFC3339 time',
    '  -burn',
    '    \tdelete on first successful view',
    '  -expire string',
    '    \tlifetime: a duration (30m, 1h, 24h) or a whole number of days written Nd (7d)' +
      ' (default "24h")',
    '  -file string',
    '    \tread the secret from this file instead of stdin',
    '  -passphrase string',
    '    \twrap the key with a passphrase (recipient must enter it)',
    '  -token string',
    '    \tbearer token (default: $VESK_TOKEN or ~/.config/vesk/token; not needed on a public' +
      ' instance)',
    '  -url string',
    `    \tVesk base URL (default ${urlDefault})`,
    '  -views int',
    '    \tmaximum number of views (default 1)',
    '',
  ].join('\n');
}

const EMPTY_INPUT = 'vesk: nothing on stdin (use --file, or pipe the secret in)\n';

// Records every connection; answers an upload with 201 and an id.
async function startRecordingServer() {
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end('{"id":"abc123"}');
    });
  });
  let connections = 0;
  server.on('connection', () => { connections += 1; });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    connections: () => connections,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

describe('help', () => {
  const cases = [
    { name: '-h', args: ['-h'] },
    { name: '-help', args: ['-help'] },
    { name: '--help', args: ['--help'] },
    { name: '-help=x', args: ['-help=x'] },
    { name: 'after good options', args: ['-views', '2', '-h', '-nope'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      // stdin stays open: help must not wait for it
      const got = await runVesk(c.args, { stdin: null, env: { VESK_URL: URL_DEFAULT } });
      assert.deepEqual(got, { status: 0, signal: null, stdout: '', stderr: usage('"' + URL_DEFAULT + '"') });
    });
  }

  test('url default from the environment', async () => {
    const rows = [
      { env: { VESK_URL: 'http://v', KOLV_URL: 'http://k' }, shown: '"http://v"' },
      { env: { VESK_URL: '', KOLV_URL: 'http://k' }, shown: '"http://k"' },
      { env: { KOLV_URL: 'http://k\t"x"' }, shown: '"http://k\\t\\"x\\""' },
    ];
    for (const row of rows) {
      const got = await runVesk(['-h'], { env: row.env });
      assert.deepEqual(got, { status: 0, signal: null, stdout: '', stderr: usage(row.shown) },
        JSON.stringify(row.env));
    }
  });

  test('built-in url default and program name as invoked', async () => {
    const { status, stderr } = await runChecked(['-h'], { env: runEnv(), cwd: home, encoding: 'utf8' });
    assert.equal(status, 0);
    const lines = stderr.split('\n');
    assert.equal(lines[0], `Usage of ${VESK}:`);
    assert.match(lines[14], /^ {4}\tVesk base URL \(default "https:\/\/[^"/]+\/vesk"\)$/);
    assert.equal(lines.length, 18);  // 17 lines and the empty text after the last line feed
  });
});

describe('rejections', () => {
  const cases = [
    { args: ['-x'], message: 'flag provided but not defined: -x' },
    { args: ['--colour=red'], message: 'flag provided but not defined: -colour' },
    { args: ['-Burn'], message: 'flag provided but not defined: -Burn' },
    { args: ['---x'], message: 'bad flag syntax: ---x' },
    { args: ['-=x'], message: 'bad flag syntax: -=x' },
    { args: ['-burn=yes'], message: 'invalid boolean value "yes" for -burn: parse error' },
    { args: ['-views'], message: 'flag needs an argument: -views' },
    { args: ['-views='], message: 'invalid value "" for flag -views: parse error' },
    { args: ['-views', '08'], message: 'invalid value "08" for flag -views: parse error' },
    { args: ['-views=9223372036854775808'],
      message: 'invalid value "9223372036854775808" for flag -views: value out of range' },
    // the command line is rejected before the lifetime is looked at
    { args: ['-expire', '0d', '-x'], message: 'flag provided but not defined: -x' },
  ];
  for (const c of cases) {
    test(c.args.join(' '), async () => {
      const got = await runVesk(c.args, { stdin: null, env: { VESK_URL: URL_DEFAULT } });
      assert.deepEqual(got, {
        status: 2, signal: null, stdout: '', stderr: `${c.message}\n${usage('"' + URL_DEFAULT + '"')}`,
      });
    });
  }
});

describe('stray arguments', () => {
  // The default url names a server that counts connections, so a line that
  // got past parsing would show as a connection; standard input stays open,
  // so a run that read it would never end by itself.
  let server;
  before(async () => { server = await startRecordingServer(); });
  after(() => server.close());

  const FIRST = 'options come first, and a file is shared with -file';
  const cases = [
    { args: ['secret.txt', '-views', '3', '-passphrase', 'hunter2'],
      message: `unexpected argument "secret.txt": ${FIRST}` },
    { args: ['-views', '3', 'secret.txt'], message: `unexpected argument "secret.txt": ${FIRST}` },
    { args: ['-burn', 'false', '-views', '5'],
      message: 'unexpected argument "false": a yes/no option takes its value attached, as -burn=false' },
    { args: ['--burn', '0'],
      message: 'unexpected argument "0": a yes/no option takes its value attached, as -burn=0' },
    { args: ['-burn', 'no'], message: `unexpected argument "no": ${FIRST}` },
    { args: ['-', '-file', 'missing'], message: `unexpected argument "-file": ${FIRST}` },
    { args: ['--', '-burn'], message: `unexpected argument "-burn": ${FIRST}` },
    { args: ['-views', '2', '--', 'secret.txt'], message: `unexpected argument "secret.txt": ${FIRST}` },
    { args: [''], message: `unexpected argument "": ${FIRST}` },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.args), async () => {
      const got = await runVesk(c.args, { stdin: null, env: { VESK_URL: server.url } });
      assert.deepEqual(got, {
        status: 2, signal: null, stdout: '', stderr: `${c.message}\n${usage(`"${server.url}"`)}`,
      });
      assert.equal(server.connections(), 0);
    });
  }

  test('a lone "-" or "--" may close the line', async () => {
    for (const args of [['-views', '2', '-'], ['-burn', '--'], ['--']]) {
      const got = await runVesk(args, { stdin: 'secret', env: { VESK_URL: server.url } });
      assert.equal(got.stderr, '', JSON.stringify(args));
      assert.equal(got.status, 0, JSON.stringify(args));
      assert.match(got.stdout, new RegExp(`^${server.url}/s/abc123#k1\\.[A-Za-z0-9_-]{43}\\n$`));
    }
  });
});

describe('run order', () => {
  test('a bad lifetime never waits for stdin', async () => {
    const rows = [
      { args: ['-expire', '0d'], stderr: 'vesk: --expire: bad days value "0d"\n' },
      { args: ['-expire='], stderr: 'vesk: --expire: "" is not a valid duration\n' },
      { args: ['-expire', ' 1h 30m\n'], stderr: 'vesk: --expire: "1h 30m" is not a valid duration\n' },
      { args: ['-expire', '106752d'], stderr: 'vesk: --expire: bad days value "106752d"\n' },
      // only the lifetime is reported when at is bad too
      { args: ['-at', 'bad', '-expire', '-5m'], stderr: 'vesk: --expire: "-5m" is not a valid duration\n' },
    ];
    for (const row of rows) {
      const got = await runVesk(row.args, { stdin: null });
      assert.deepEqual(got, { status: 1, signal: null, stdout: '', stderr: row.stderr },
        row.args.join(' '));
    }
  });

  test('a bad lifetime ends the run before the token file is looked up', async () => {
    // The token file is a FIFO: opening it blocks until a writer comes, so a
    // run that looks it up cannot end by itself.
    const fifoHome = mkdtempSync(join(tmpdir(), 'vesk-fifo-'));
    try {
      mkdirSync(join(fifoHome, '.config/vesk'), { recursive: true });
      const fifo = join(fifoHome, '.config/vesk/token');
      execFileSync('mkfifo', [fifo]);
      const bad = await runVesk(['-expire', '0s'], { env: { HOME: fifoHome } });
      assert.deepEqual(bad, { status: 1, signal: null, stdout: '', stderr: 'vesk: --expire: "0s" is not a valid duration\n' });

      // With a good lifetime the lookup does open the FIFO: once it has a
      // reader, a token is written and the run goes on to the empty input.
      const { done } = startVesk([], { env: { HOME: fifoHome } });
      let writer;
      for (let tries = 0; writer === undefined; tries++) {
        try {
          writer = openSync(fifo, fsConstants.O_WRONLY | fsConstants.O_NONBLOCK);
        } catch (e) {
          if (e.code !== 'ENXIO' || tries > RUN_TIMEOUT_MS / 20) throw e;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
      writeSync(writer, 'fifo-token\n');
      closeSync(writer);
      assert.deepEqual(await done, { status: 1, signal: null, stdout: '', stderr: EMPTY_INPUT });
    } finally {
      rmSync(fifoHome, { recursive: true, force: true });
    }
  });

  test('a bad at with empty stdin reports the empty input', async () => {
    const got = await runVesk(['-at', '2026-01-01t00:00:00Z']);
    assert.deepEqual(got, { status: 1, signal: null, stdout: '', stderr: EMPTY_INPUT });
  });

  test('a bad at with input is reported and nothing is sent', async () => {
    const server = await startRecordingServer();
    try {
      const got = await runVesk(['-url', server.url, '-at', '2026-01-01T00:00:00+0100'],
        { stdin: 'secret' });
      assert.deepEqual(got, {
        status: 1, signal: null, stdout: '',
        stderr: 'vesk: --at: "2026-01-01T00:00:00+0100": cannot read "00" as ":" in the zone offset\n',
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.equal(server.connections(), 0);

      // The same run with a good at does reach the server, so the count
      // above would have seen a connection.
      const good = await runVesk(['-url', server.url, '-at', '2000-01-01T00:00:00Z'],
        { stdin: 'secret' });
      assert.equal(good.stderr, '');
      assert.equal(good.status, 0);
      assert.match(good.stdout, new RegExp(`^${server.url}/s/abc123#k1\\.[A-Za-z0-9_-]{43}\\n$`));
      assert.ok(server.connections() > 0);
    } finally {
      await server.close();
    }
  });
});

describe('input', () => {
  const cases = [
    { name: 'empty stdin', args: [], stdin: '', stderr: EMPTY_INPUT },
    { name: 'blank stdin', args: [], stdin: ' \n\t\r\n', stderr: EMPTY_INPUT },
    { name: 'unicode blank stdin', args: [], stdin: '\u00a0\u3000\u0085', stderr: EMPTY_INPUT },
    { name: 'empty file option reads stdin', args: ['-file='], stdin: '\n', stderr: EMPTY_INPUT },
    { name: 'missing file', args: ['-file', 'missing.txt'], stdin: 'ignored',
      stderr: 'vesk: open missing.txt: no such file or directory\n' },
    { name: 'file named by a single space', args: ['-file', ' '], stdin: 'ignored',
      stderr: 'vesk: open  : no such file or directory\n' },
    { name: 'file through a missing directory', args: ['-file=nowhere/x'], stdin: '',
      stderr: 'vesk: open nowhere/x: no such file or directory\n' },
    { name: 'file that is a directory', args: ['-file', '.'], stdin: 'ignored',
      stderr: 'vesk: read .: is a directory\n' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const got = await runVesk(c.args, { stdin: c.stdin });
      assert.deepEqual(got, { status: 1, signal: null, stdout: '', stderr: c.stderr });
    });
  }
});

describe('secret hygiene', () => {
  test('passphrase and token values are blanked in the argument memory', async () => {
    const args = ['-passphrase', 'SECRETVALUE', '-token=TOKENVALUE', '-views', '2'];
    const run = startVesk(args, { stdin: null });
    const cmdlinePath = `/proc/${run.child.pid}/cmdline`;
    try {
      // The values vanish once parsing is done, while the run waits on
      // stdin; if they were never blanked this loop runs out of time.
      const deadline = Date.now() + 5000;
      let cmdline = readFileSync(cmdlinePath, 'latin1');
      while (/SECRETVALUE|TOKENVALUE/.test(cmdline) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        cmdline = readFileSync(cmdlinePath, 'latin1');
      }
      assert.equal(run.child.exitCode, null, 'vesk must still be waiting on stdin');
      const parts = cmdline.split('\0');
      assert.doesNotMatch(cmdline, /SECRETVALUE|TOKENVALUE/);
      // Only the values are touched: options and other values stay readable.
      assert.equal(parts[1], '-passphrase');
      assert.notEqual(parts[2], '');
      assert.ok(parts[3].startsWith('-token='), parts[3]);
      assert.deepEqual(parts.slice(4, 6), ['-views', '2']);
    } finally {
      run.child.stdin.end();
    }
    const got = await run.done;
    assert.deepEqual(got, { status: 1, signal: null, stdout: '', stderr: EMPTY_INPUT });
  });
});
