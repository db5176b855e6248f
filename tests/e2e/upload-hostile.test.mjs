// Services that try to exhaust or stall the program: every one of them ends
// with one failure line, quickly, and nothing from them drives the terminal.
import assert from 'node:assert/strict';
import test from 'node:test';
import zlib from 'node:zlib';

import { runVesk, startRaw } from './upload-support.mjs';

const BODY_LIMIT = 1 << 20;

// Writes `chunk` for as long as the client keeps reading.
function endless(socket, chunk) {
  const pump = () => {
    while (!socket.destroyed && socket.write(chunk));
  };
  socket.on('drain', pump);
  pump();
}

test('an endless or oversized body is read up to the bound', async (t) => {
  const bomb = zlib.gzipSync(Buffer.alloc(64 << 20, 'a'));
  const cases = [
    { name: 'endless refusal', status: '500 Internal Server Error', head: 'Transfer-Encoding: chunked',
      send: (s) => endless(s, `10000\r\n${'x'.repeat(0x10000)}\r\n`),
      err: `server: 500 Internal Server Error: ${'x'.repeat(BODY_LIMIT)}` },
    { name: 'endless 201', status: '201 Created', head: 'Connection: close',
      send: (s) => endless(s, 'y'.repeat(0x10000)), err: `unexpected server response: ${'y'.repeat(BODY_LIMIT)}` },
    { name: 'gzip bomb', status: '403 Forbidden', head: `Content-Encoding: gzip\r\nContent-Length: ${bomb.length}`,
      send: (s) => s.write(bomb), err: `server: 403 Forbidden: ${'a'.repeat(BODY_LIMIT)}` },
  ];
  let current;
  const stub = await startRaw(t, (req, socket) => {
    socket.write(`HTTP/1.1 ${current.status}\r\n${current.head}\r\n\r\n`);
    current.send(socket);
  });
  for (const c of cases) {
    current = c;
    const result = await runVesk(t, ['--url', stub.origin]);
    assert.equal(result.stdout, '', c.name);
    assert.equal(result.stderr.length, `vesk: ${c.err}\n`.length, c.name);
    assert.ok(result.stderr === `vesk: ${c.err}\n`, c.name);
    assert.equal(result.code, 1, c.name);
  }
});

test('an endless header block is refused at its bound', async (t) => {
  const stub = await startRaw(t, (req, socket) => {
    socket.write('HTTP/1.1 200 OK\r\n');
    let n = 0;
    endless(socket, Buffer.from(Array.from({ length: 64 }, () => `X-Pad-${n++}: ${'p'.repeat(100)}\r\n`).join('')));
  });
  const result = await runVesk(t, ['--url', stub.origin]);
  assert.equal(result.stdout, '');
  assert.equal(result.stderr, `vesk: Post "${stub.origin}/api/cli": answer header block larger than 256 KiB\n`);
  assert.equal(result.code, 1);
});

test('a slow answer is waited for, not timed out', async (t) => {
  // Header lines and then the body arrive a little at a time.
  const stub = await startRaw(t, (req, socket) => {
    const pieces = ['HTTP/1.1 429 Slow Down\r\n', 'Content-Length: 9\r\n',
      ...Array.from({ length: 20 }, (_, i) => `X-Drip-${i}: ${i}\r\n`), '\r\n', 'too ', 'many\n'];
    const timer = setInterval(() => {
      if (socket.destroyed || pieces.length === 0) return clearInterval(timer);
      socket.write(pieces.shift());
    }, 25);
  });
  const result = await runVesk(t, ['--url', stub.origin]);
  assert.equal(result.stdout, '');
  assert.equal(result.stderr, 'vesk: server: 429 Slow Down: too many\n');
  assert.equal(result.code, 1);
});

test('a service that hangs up or speaks nonsense gives a transport failure', async (t) => {
  const cases = [
    // The causes are libcurl's own wording.
    { name: 'closed without answer', send: (s) => s.destroy() },
    { name: 'not http', send: (s) => { s.write('SSH-2.0-hello\r\n\r\n'); s.end(); } },
  ];
  let current;
  const stub = await startRaw(t, (req, socket) => current.send(socket));
  for (const c of cases) {
    current = c;
    const result = await runVesk(t, ['--url', stub.origin]);
    assert.equal(result.stdout, '', c.name);
    assert.match(result.stderr, new RegExp(`^vesk: Post "http://127\\.0\\.0\\.1:${stub.port}/api/cli": .+\\n$`), c.name);
    assert.equal(result.code, 1, c.name);
  }
});
