'use strict';
// The simulator must never be the bottleneck of a benchmark: start-up well within a
// second, and at least 2,000 gateway calls per second on loopback. The rate is taken
// from the simulator's own event-loop time (calls served per second of busy loop), with
// the load coming from other processes, so a slow or busy test machine does not make
// the figure meaningless; the wall-clock rate is reported too. It runs on its own, after
// the other self-tests, and takes the best of three rounds.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const run = (args) => spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
const firstLine = (child) => new Promise((resolve, reject) => {
  let buf = '';
  child.stdout.on('data', (d) => { buf += d; const i = buf.indexOf('\n'); if (i >= 0) resolve(JSON.parse(buf.slice(0, i))); });
  child.on('exit', (code) => reject(new Error(`exited with ${code}`)));
});

test('start-up time and gateway calls per second', async (t) => {
  const t0 = process.hrtime.bigint();
  const sim = run([path.join(__dirname, '..', '..', 'main.js'), '--quiet', '--scenario', path.join(__dirname, '..', '..', 'scenarios', 'demo.json')]);
  t.after(() => sim.kill());
  const info = await firstLine(sim);
  const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
  assert.ok(info.startupMs < 1000, `start-up ${info.startupMs} ms`);
  const control = (op, args) => fetch(`${info.control}/control/${op}`, { method: 'POST', body: JSON.stringify(args || {}) }).then((r) => r.json());
  const tok = await control('issueTokens', { account: 'me' });
  const load = (calls) => Promise.all([0, 1].map(() => firstLine(run([path.join(__dirname, '..', 'helpers', 'loadclient.js'), info.gateway, info.caFile, tok.accessToken, String(calls)]))));
  await load(1500); // warm-up
  let capacity = 0;
  let wall = 0;
  for (let round = 0; round < 3 && capacity < 4000; round++) {
    const before = await control('stats');
    const res = await load(3000);
    const after = await control('stats');
    const calls = res.reduce((n, r) => n + r.calls, 0);
    const busyMs = after.eventLoop.activeMs - before.eventLoop.activeMs;
    capacity = Math.max(capacity, calls / (busyMs / 1000));
    wall = Math.max(wall, calls / ((Math.max(...res.map((r) => r.end)) - Math.min(...res.map((r) => r.start))) / 1000));
  }
  t.diagnostic(`start-up ${info.startupMs} ms in the process (${startMs.toFixed(0)} ms with node's own start); `
    + `${Math.round(capacity)} calls per second of busy event loop; ${Math.round(wall)} calls/s wall clock with two client processes`);
  assert.ok(capacity >= 2000, `${Math.round(capacity)} calls/s`);
});
