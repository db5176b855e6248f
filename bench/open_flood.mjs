#!/usr/bin/env node
// What a flood of opens that never ask for their key does to everyone else.
//
// Flooders open their own secret over and over and never take the key step,
// so each open that gets a lease leaves it in flight for the lease's length.
// Meanwhile a bystander, from addresses of its own, does what a sender and a
// recipient do: an upload, an open and its key, one after the other. The
// figure is the bystander's median time for the three, against its median
// on the idle service measured first in the same run (the floor), and
// against the budget of 0.1 s. The flooders run in processes of their own
// at the lowest priority, as if on machines of their own: on a machine this
// small, a flooder at full priority measures how the machine shares its
// cores, not what the service does.
//
// Phases, for each store and each set of bounds:
//   idle   the bystander alone;
//   one    one address (127.0.0.2) with 60 connections flooding;
//   three  three addresses (127.0.0.2-4) with 180 connections in all.
// Sets of bounds: "default" (the pace of opens and the bound on opens held
// at their defaults), "pace off" (--max-client-opens 0: the other bounds and
// the store alone stand against the flood), "all off" (--max-client-opens 0
// and --max-client-leases 0: only --max-views and the store's own lease
// bookkeeping).
//
// Usage: node bench/open_flood.mjs [SECONDS] [STORES] [BOUNDS]
//   SECONDS  length of each flood phase (default 30; idle takes a third)
//   STORES   sqlite, postgres or both (default both)
//   BOUNDS   default, pace-off, all-off or all (default all)
// The server is build/server/vesk-server unless VESK_SERVER_BIN names one.
// PostgreSQL: VESK_BENCH_POSTGRES_URI, else a throw-away cluster made by
// scripts/pg_cluster.sh in a temporary folder. Writes only there and in the
// temporary folder of its SQLite databases; stops everything it started.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Set in the flooders this script starts.
const flooder = process.env.VESK_FLOOD ? JSON.parse(process.env.VESK_FLOOD) : null;
const mainRun = flooder === null;

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SERVER = process.env.VESK_SERVER_BIN || path.join(root, 'build/server/vesk-server');
const SECONDS = Number(process.argv[2] ?? 30);
const STORES = process.argv[3] ?? 'both';
const BOUNDS = process.argv[4] ?? 'all';
const BUDGET_MS = 100;
// The whole run, whatever happens.
const DEADLINE_MS = 30 * 60 * 1000;
const CONNECTIONS_PER_FLOODER = 60;

if (mainRun && (!(SECONDS > 0) || !['sqlite', 'postgres', 'both'].includes(STORES) ||
                !['default', 'pace-off', 'all-off', 'all'].includes(BOUNDS))) {
  console.error('usage: node bench/open_flood.mjs [SECONDS] [sqlite|postgres|both] [default|pace-off|all-off|all]');
  process.exit(2);
}
if (mainRun && !fs.existsSync(SERVER)) {
  console.error(`no vesk-server at ${SERVER}: build first, or set VESK_SERVER_BIN`);
  process.exit(1);
}

const work = mainRun ? fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-open-flood-')) : null;
const started = [];  // servers and flooders to stop
let cluster = null;  // folder of the PostgreSQL cluster this run made
function cleanUp() {
  for (const child of started) if (child.exitCode === null) child.kill('SIGKILL');
  if (cluster) spawnSync('bash', [path.join(root, 'scripts/pg_cluster.sh'), 'stop', cluster], { stdio: 'ignore' });
  fs.rmSync(work, { recursive: true, force: true });
}
if (mainRun) {
  const deadline = setTimeout(() => {
    console.error('the run took too long; stopping');
    cleanUp();
    process.exit(1);
  }, DEADLINE_MS);
  deadline.unref();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function startServer(store, extra) {
  const args = ['--listen', '127.0.0.1:0', '--store', store, '--max-client-uploads', '0', ...extra];
  const child = spawn(SERVER, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH } });
  started.push(child);
  let out = '';
  let err = '';
  child.stderr.on('data', (c) => { err += c; if (err.length > 1 << 16) err = err.slice(-(1 << 15)); });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (c) => {
      out += c;
      const m = /^vesk-server listening on (http:\/\/\S+)\n/m.exec(out);
      if (m) resolve({ child, url: new URL(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`vesk-server exited with ${code}: ${err}`)));
  });
}

async function stopServer(server) {
  if (server.child.exitCode !== null) return;
  const exited = new Promise((resolve) => server.child.on('exit', resolve));
  server.child.kill('SIGTERM');
  await exited;
}

// One request; resolves with status, headers and body once it is all read.
function send(server, method, pathName, { body, headers = {}, agent = false, from } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: server.url.port, method, agent, localAddress: from,
      path: server.url.pathname.replace(/\/$/, '') + pathName,
      headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

function uploadBody(maxViews) {
  const ciphertext = Buffer.alloc(64, 7).toString('base64');
  return `{"available_in":0,"burn":false,"ciphertext":"${ciphertext}","expires_in":3600,"max_views":${maxViews}}`;
}

async function upload(server, maxViews, from) {
  const answer = await send(server, 'POST', '/api/cli', { body: uploadBody(maxViews), from });
  if (answer.status !== 201) throw new Error(`upload: ${answer.status} ${answer.body}`);
  return JSON.parse(answer.body).id;
}

// Opens `id` from `from` on `connections` kept-alive connections until
// told to stop, never asking for a key and never waiting between opens (a
// refusal's Retry-After included), and counts the answers by status. It
// runs in a process of its own at the lowest priority: a flooder has a
// machine of its own, and here it must neither hold up the bystander's
// requests in this process nor take the server's share of this machine.
function flood(server, id, from, connections) {
  const task = JSON.stringify({ port: server.url.port, base: server.url.pathname, id, from, connections });
  const child = spawn('nice', ['-n', '19', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, VESK_FLOOD: task },
  });
  started.push(child);
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  const done = new Promise((resolve, reject) => {
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`flooder exited with ${code}`))));
  });
  return {
    stop() {
      child.stdin.end();
      return done;
    },
  };
}

// The flooder's side: runs until its standard input closes, then prints
// what it got.
async function floodLanes({ port, base, id, from, connections }) {
  const server = { url: new URL(`http://127.0.0.1:${port}${base}`) };
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections, localAddress: from });
  const statuses = {};
  let stopped = false;
  process.stdin.on('end', () => { stopped = true; });
  process.stdin.resume();
  const lane = async () => {
    while (!stopped) {
      try {
        const answer = await send(server, 'POST', `/api/open/${id}`, { agent });
        statuses[answer.status] = (statuses[answer.status] ?? 0) + 1;
      } catch {
        statuses.error = (statuses.error ?? 0) + 1;
        await sleep(10);
      }
    }
  };
  await Promise.all(Array.from({ length: connections }, lane));
  agent.destroy();
  process.stdout.write(JSON.stringify(statuses));
}

// The bystander: upload, open and key, each time from the next of its own
// addresses (so that none of them meets a pace of its own), with a short
// pause between rounds. Resolves with the time of each round in ms.
async function bystander(server, ms, round) {
  const times = [];
  const failures = {};
  const end = Date.now() + ms;
  let n = 0;
  while (Date.now() < end) {
    const from = `127.0.1.${(round.next++ % 250) + 1}`;
    const t0 = process.hrtime.bigint();
    try {
      const id = await upload(server, 1, from);
      const first = await send(server, 'POST', `/api/open/${id}`, { from });
      if (first.status !== 200) throw new Error(`open ${first.status}`);
      const key = await send(server, 'POST', `/api/open/${id}/key`,
                             { from, headers: { 'Vesk-Open-Ticket': first.headers['vesk-open-ticket'] } });
      if (key.status !== 200) throw new Error(`key ${key.status}`);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    } catch (e) {
      failures[e.message] = (failures[e.message] ?? 0) + 1;
    }
    n += 1;
    await sleep(50);
  }
  return { times, failures, rounds: n };
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

async function phase(server, name, flooders, round) {
  const floods = [];
  for (const from of flooders) {
    // Each flooder's own secret, with as many views as the service allows.
    const limits = JSON.parse((await send(server, 'GET', '/api/limits')).body);
    const id = await upload(server, limits.max_views, from);
    floods.push(flood(server, id, from, CONNECTIONS_PER_FLOODER));
  }
  const ms = flooders.length === 0 ? Math.max(3000, (SECONDS * 1000) / 3) : SECONDS * 1000;
  const seen = await bystander(server, ms, round);
  const statuses = {};
  for (const f of floods) for (const [k, v] of Object.entries(await f.stop())) statuses[k] = (statuses[k] ?? 0) + v;
  // The last third of the phase: what the flood does once it has piled up.
  const late = seen.times.slice(Math.floor((seen.times.length * 2) / 3));
  return { name, median: median(seen.times), p90: quantile(seen.times, 0.9), lateMedian: median(late),
           rounds: seen.times.length, failures: seen.failures, statuses, seconds: ms / 1000 };
}

function fmt(ms) { return Number.isNaN(ms) ? '-' : (ms / 1000).toFixed(3) + ' s'; }

async function postgresUri() {
  if (process.env.VESK_BENCH_POSTGRES_URI) return process.env.VESK_BENCH_POSTGRES_URI;
  // Beside the run's folder rather than in it: the cluster's owner must
  // reach it, and the run's folder is this user's alone.
  cluster = path.join(os.tmpdir(), `vesk-open-flood-pg-${process.pid}`);
  const made = spawnSync('bash', [path.join(root, 'scripts/pg_cluster.sh'), 'start', cluster], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`pg_cluster.sh start: ${made.stderr}`);
  return made.stdout.trim();
}

const bounds = [
  { name: 'default', args: [] },
  { name: 'pace off', args: ['--max-client-opens', '0'] },
  { name: 'all off', args: ['--max-client-opens', '0', '--max-client-leases', '0'] },
].filter((b) => BOUNDS === 'all' || b.name.replace(' ', '-') === BOUNDS);

async function run() {
  let overBudget = false;
  try {
    const stores = [];
    if (STORES !== 'postgres') stores.push({ name: 'SQLite', store: (n) => `sqlite:${path.join(work, `flood-${n}.db`)}` });
    if (STORES !== 'sqlite') {
      const uri = await postgresUri();
      stores.push({ name: 'PostgreSQL', store: () => uri });
    }
    console.log(`open flood: ${SECONDS} s a phase; bystander upload + open + key, median (budget ${BUDGET_MS / 1000} s)`);
    let n = 0;
    for (const { name: storeName, store } of stores) {
      for (const { name: boundName, args } of bounds) {
        const server = await startServer(store(n++), args);
        const round = { next: 0 };
        try {
          const results = [];
          results.push(await phase(server, 'idle', [], round));
          results.push(await phase(server, 'one address, 60 connections', ['127.0.0.2'], round));
          results.push(await phase(server, 'three addresses, 180 connections', ['127.0.0.2', '127.0.0.3', '127.0.0.4'], round));
          const floor = results[0].median;
          for (const r of results) {
            const ratio = (r.median / floor).toFixed(1);
            const statuses = Object.entries(r.statuses).map(([k, v]) => `${k}:${v}`).join(' ');
            const failures = Object.entries(r.failures).map(([k, v]) => `${k}:${v}`).join(' ');
            console.log(`${storeName.padEnd(10)} ${boundName.padEnd(8)} ${r.name.padEnd(34)} median ${fmt(r.median)}` +
                        ` (${ratio}x idle) p90 ${fmt(r.p90)} last third ${fmt(r.lateMedian)} rounds ${r.rounds}` +
                        (statuses ? ` flood ${statuses}` : '') + (failures ? ` failed ${failures}` : ''));
            if (r.median > BUDGET_MS && boundName === 'default') overBudget = true;
          }
        } finally {
          await stopServer(server);
        }
      }
    }
    if (bounds.some((b) => b.name === 'default')) {
      console.log(overBudget ? 'OVER BUDGET with the default bounds' : 'within budget with the default bounds');
    }
  } catch (e) {
    console.error(e);
    overBudget = true;
  } finally {
    cleanUp();
  }
  process.exit(overBudget ? 1 : 0);
}

if (mainRun) await run();
else await floodLanes(flooder);
