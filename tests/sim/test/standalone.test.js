'use strict';
// The standalone mode: the JSON line, start-up time, the HTTP control endpoint, the demo
// scenario and shutting down.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { Client } = require('./helpers/client');
const dev = require('./helpers/device');

function start(args) {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'main.js'), ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const t0 = process.hrtime.bigint();
  const line = new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve({ info: JSON.parse(buf.slice(0, i)), ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, line, exited };
}

async function control(info, op, args) {
  const res = await fetch(`${info.control}/control/${op}`, { method: 'POST', body: JSON.stringify(args || {}) });
  return { status: res.status, body: await res.json() };
}

test('standalone: one JSON line, the demo scenario, a QR login the phone finishes, shutdown', async (t) => {
  const { child, line, exited } = start(['--scenario', path.join(__dirname, '..', 'scenarios', 'demo.json'), '--quiet', '--exit-with-stdin']);
  t.after(() => child.kill('SIGKILL'));
  const { info, ms } = await line;
  // The start-up limit is checked by the throughput test, which runs alone.
  t.diagnostic(`start-up ${info.startupMs} ms in the process, ${Math.round(ms)} ms from spawning node`);
  for (const k of ['gateway', 'obs', 'profileCdn', 'stickerCdn']) assert.match(info[k], /^https:\/\/127\.0\.0\.1:\d+$/, k);
  assert.match(info.control, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(info.ports.gateway, Number(new URL(info.gateway).port));
  assert.ok(fs.readFileSync(info.caFile, 'utf8').startsWith('-----BEGIN CERTIFICATE-----'));

  const ops = await (await fetch(`${info.control}/control`)).json();
  assert.ok(ops.operations.includes('phoneScan'));
  const state = (await control(info, 'state')).body;
  assert.equal(state.accounts.length, 5);
  assert.equal(info.phoneAccount, state.accounts.find((a) => a.alias === 'me').mid);
  assert.deepEqual(await control(info, 'nope'), { status: 404, body: { error: 'unknown operation nope' } });
  assert.equal((await control(info, 'user', { account: 'nobody' })).status, 400);

  // A QR login against the standalone simulator; the phone enters the PIN by itself.
  await control(info, 'settings', { phone: { pinDelayMs: 10 } });
  const sim = { urls: { gateway: info.gateway }, caPem: fs.readFileSync(info.caFile) };
  const c = new Client(sim);
  t.after(() => c.close());
  const noToken = { token: null };
  const s = (x) => [[1, 'struct', [[1, 'str', x]]]];
  const session = (await c.ok('/acct/lgn/sq/v1', 'createSession', [], noToken))[1].toString();
  const code = await c.ok('/acct/lgn/sq/v1', 'createQrCodeForSecure', s(session), noToken);
  const kp = dev.loginKeyPair();
  const url = `${code[1]}?e2eeVersion=1&secret=${encodeURIComponent(kp.pub.toString('base64'))}`;
  assert.equal((await control(info, 'phoneScan', { url })).body.keyChain, true);
  await c.ok('/acct/lgn/sq/v1', 'createPinCode', s(session), noToken);
  await c.ok('/acct/lp/lgn/sq/v1', 'checkPinCodeVerified', s(session), { token: session, headers: { 'x-lst': '5000' } });
  const r = await c.ok('/acct/lgn/sq/v1', 'qrCodeLoginV2ForSecure', [[1, 'struct', [[1, 'str', session], [2, 'str', 'Android OS'], [3, 'str', 'Pixel 8'], [4, 'bool', true], [5, 'str', code[4].toString()]]]], noToken);
  assert.equal(r[4].toString(), info.phoneAccount);
  const token = r[3][1].toString();
  const boxes = await c.talk('getMessageBoxes', [[2, 'struct', [[3, 'bool', true], [4, 'i32', 100], [5, 'bool', true], [6, 'i32', 1], [7, 'bool', false]]], [3, 'i32', 2]], { token });
  assert.equal(boxes[1].length, 5, 'chats with alice, bob, carol, the group and the room');
  const recorded = (await control(info, 'requests', { method: 'getMessageBoxes' })).body;
  assert.equal(recorded[0].account, info.phoneAccount);

  child.stdin.end();
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.ok(!fs.existsSync(info.caFile), 'the CA folder is removed');
});

test('standalone: SIGTERM stops it; bad arguments exit with 2', async () => {
  const { child, line, exited } = start(['--quiet', '--gateway-port', '0']);
  const { info } = await line;
  assert.equal(info.phoneAccount, null);
  child.kill('SIGTERM');
  assert.equal((await exited).code, 0);
  const bad = start(['--bogus']);
  bad.line.catch(() => {});
  assert.equal((await bad.exited).code, 2);
});
