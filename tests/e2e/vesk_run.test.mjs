// The leak checks of the shared runner, fed with made-up outputs: a check
// that never fires would let every end-to-end case pass whatever the
// program prints.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { checkRecordedRequest, checkRunOutput, runSecrets } from './vesk_run.mjs';

const KEY = Buffer.alloc(32, 7);
const FRAGMENT = `k1.${KEY.toString('base64url')}`;
const P_FRAGMENT = `p1.${'S'.repeat(22)}.${'N'.repeat(16)}.${'W'.repeat(64)}`;
const LINK = `http://127.0.0.1:1/s/abc#${FRAGMENT}\n`;

function check({ args = [], env = {}, stdin = null, status = 1, stdout = '', stderr = '' }) {
  const run = { args, secrets: runSecrets(args, { env, stdin }) };
  return checkRunOutput(run, { status, stdout: Buffer.from(stdout), stderr: Buffer.from(stderr) });
}

test('a secret in the output fails the run and is named, not shown', () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-run-'));
  fs.mkdirSync(path.join(home, '.config/vesk'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config/vesk/token'), ' file-token-9\r\n');
  try {
    const cases = [
      { name: 'separate passphrase', args: ['-passphrase', 'pass-one'], stderr: 'vesk: pass-one',
        leak: /stderr holds the passphrase/, secret: 'pass-one' },
      { name: 'overridden attached passphrase', args: ['--passphrase=first-pp', '-passphrase', 'second'],
        stderr: 'vesk: first-pp', leak: /the passphrase \(value 1/, secret: 'first-pp' },
      { name: 'passphrase after a refused word', args: ['secret.txt', '-passphrase', 'meant-pp'],
        stderr: 'meant-pp', leak: /stderr holds the passphrase \(value 1/, secret: 'meant-pp' },
      { name: 'token option', args: ['-views', '2', '-token', 'opt-token'], stdout: 'opt-token',
        leak: /stdout holds the bearer token \(value 1/, secret: 'opt-token' },
      { name: 'VESK_TOKEN, trimmed', env: { VESK_TOKEN: '\u3000env-token\n' }, stderr: 'x env-token x',
        leak: /the bearer token from VESK_TOKEN/, secret: 'env-token' },
      { name: 'token file, trimmed', env: { HOME: home }, stderr: 'file-token-9',
        leak: /the bearer token from the token file/, secret: 'file-token-9' },
      { name: 'secret text', stdin: '  top secret\n', stderr: 'vesk: top secret', leak: /the secret text/,
        secret: 'top secret' },
      { name: 'fragment after a failure', stderr: `vesk: ${FRAGMENT}`, leak: /stderr holds text of a key fragment/ },
      { name: 'bare key in base64url', stderr: `vesk: ${KEY.toString('base64url')}`, leak: /a key in base64url/ },
      { name: 'bare key in hex', stderr: `vesk: ${KEY.toString('hex')}`, leak: /a key in hex/ },
      { name: 'fragment on stdout of a failed run', stdout: `#${P_FRAGMENT}`, leak: /stdout holds text of a key fragment/ },
      { name: 'more than the link', status: 0, stdout: `${LINK}more\n`, leak: /more than the link line/ },
      { name: 'stderr beside the link', status: 0, stdout: LINK, stderr: 'note', leak: /stderr is not empty/ },
      { name: 'key outside the fragment', status: 0,
        stdout: `http://h/${KEY.toString('base64')}/s/a#${FRAGMENT}\n`, leak: /content key stands outside/ },
      { name: 'link without a fragment', status: 0, stdout: 'http://h/s/a#k1.short\n', leak: /not a link/ },
    ];
    for (const c of cases) {
      assert.throws(() => check(c), (e) => {
        assert.match(e.message, c.leak, c.name);
        if (c.secret) assert.ok(!e.message.includes(c.secret), `${c.name}: the message shows the secret`);
        return true;
      }, c.name);
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('what is no secret passes', () => {
  const cases = [
    { name: 'short token', env: { VESK_TOKEN: 'tok' }, stderr: 'vesk: tok tok' },
    { name: 'blank stdin', stdin: ' \n\u00a0\n', stderr: 'vesk: nothing on stdin' },
    { name: 'option name taken as a value', args: ['-file', '-passphrase', 'not-taken'], stderr: 'not-taken' },
    { name: 'plain link', status: 0, stdout: LINK, args: ['-token', 'tok-en'], stdin: 'the secret' },
    { name: 'passphrase link', status: 0, stdout: `http://h/s/a#${P_FRAGMENT}\n`, args: ['-passphrase', 'pp-1'] },
    { name: 'help', status: 0, stderr: 'Usage of vesk:\n  -passphrase string\n' },
  ];
  for (const c of cases) assert.doesNotThrow(() => check(c), c.name);
});

test('a recorded request holds the token only in Authorization, and no key', () => {
  const args = ['-passphrase', 'pass-one', '-token', 'tok-en'];
  const run = { args, secrets: runSecrets(args, { env: {}, stdin: 'the secret' }) };
  const link = checkRunOutput(run, { status: 0, stdout: Buffer.from(LINK), stderr: Buffer.alloc(0) });
  const request = (over) => ({
    target: '/api/cli', headerLines: [['Authorization', 'Bearer tok-en'], ['Host', 'h']], body: '{}', ...over,
  });
  assert.doesNotThrow(() => checkRecordedRequest(run, link, request({})));
  const cases = [
    { name: 'token in another field', req: { headerLines: undefined, headers: { authorization: 'Bearer x', 'x-copy': 'tok-en' } },
      leak: /x-copy field holds the bearer token/ },
    { name: 'passphrase in the target', req: { target: '/api/cli?p=pass-one' }, leak: /target holds the passphrase/ },
    { name: 'fragment in the body', req: { body: Buffer.from(`{"f":"${FRAGMENT}"}`) }, leak: /body holds the key fragment/ },
    { name: 'key in the body', req: { body: `{"k":"${KEY.toString('hex')}"}` }, leak: /body holds the content key/ },
    { name: 'secret text in the body', req: { body: '{"b":"the secret"}' }, leak: /body holds the secret text/ },
  ];
  for (const c of cases) {
    assert.throws(() => checkRecordedRequest(run, link, request(c.req)), c.leak, c.name);
  }
});
