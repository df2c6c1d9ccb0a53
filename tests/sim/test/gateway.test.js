'use strict';
// The gateway's call contract: reply shapes, device headers, token states, HTTP/1.1 and
// binary calls, fault injection and the record of requests.
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { simFor, clientFor } = require('./helpers/fixture');
const { encodeCall, decodeReply, DEVICE_HEADERS } = require('./helpers/client');

const PROFILE = [[1, 'i32', 2]];

test('reply shapes and token states', async (t) => {
  const sim = await simFor(t);
  const { c, tok, mid } = clientFor(t, sim);
  const r = await c.call('/S4', 'getProfile', PROFILE);
  assert.equal(r.reply.type, 2);
  assert.equal(r.reply.name, 'getProfile');
  assert.deepEqual(Object.keys(r.reply.result), ['0'], 'success is field 0 only');
  assert.equal(r.reply.result[0][1].toString(), mid);

  const unknown = await c.call('/S4', 'noSuchMethod', []);
  assert.equal(unknown.reply.type, 3);
  assert.match(unknown.reply.result[1].toString(), /noSuchMethod/);

  const states = [
    ['unknown token', { token: 'nope' }, (x) => assert.equal(x.status, 401)],
    ['no token', { token: null }, (x) => assert.equal(x.status, 401)],
  ];
  for (const [name, opts, check] of states) check(await c.call('/S4', 'getProfile', PROFILE, opts), name);

  sim.control.expireAccessToken({ token: tok.accessToken });
  const expired = await c.call('/S4', 'getProfile', PROFILE);
  assert.equal(expired.reply.result[0], undefined);
  assert.equal(expired.reply.result[1][1], 119);
  assert.equal(expired.reply.result[1][2].toString(), 'Access token refresh required');

  const fresh = sim.control.issueTokens({ account: 'me' });
  sim.control.logoutSession({ token: fresh.accessToken });
  const out = await c.call('/S4', 'getProfile', PROFILE, { token: fresh.accessToken });
  assert.equal(out.reply.result[1][1], 8);
  assert.match(out.reply.result[1][2].toString(), /V3_TOKEN_CLIENT_LOGGED_OUT/);

  const other = sim.control.issueTokens({ account: 'me' });
  sim.control.advanceClock({ ms: (other.durationUntilRefreshSec + 1) * 1000 });
  assert.equal((await c.call('/S4', 'getProfile', PROFILE, { token: other.accessToken })).reply.result[1][1], 119);
});

test('device headers are checked and recorded', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const bad = [
    ['x-line-application', null],
    ['x-line-application', 'ANDROIDSECONDARY'],
    ['x-lpv', '2'],
    ['x-lhm', 'GET'],
    ['content-type', 'application/json'],
    ['user-agent', 'curl/8'],
  ];
  for (const [h, val] of bad) {
    const r = await c.call('/S4', 'getProfile', PROFILE, { headers: { [h]: val } });
    assert.equal(r.status, 400, `${h}=${val}`);
    assert.match(r.body.toString(), new RegExp(h === 'user-agent' ? 'User-Agent' : h === 'content-type' ? 'Content-Type' : h));
  }
  const [last] = sim.control.requests({ method: 'getProfile' }).slice(-1);
  assert.ok(last.headerProblems.length === 1);
  sim.control.settings({ strictHeaders: false });
  assert.equal((await c.call('/S4', 'getProfile', PROFILE, { headers: { 'x-lpv': '2' } })).status, 200);
});

test('binary calls are answered in binary; HTTP/1.1 is accepted; unknown paths get 404', async (t) => {
  const sim = await simFor(t);
  const { c, tok } = clientFor(t, sim);
  // No device profile sends the Talk service binary: refused and recorded, unless relaxed.
  const refused = await c.call('/S4', 'getProfile', PROFILE, { binary: true });
  assert.equal(refused.status, 400);
  assert.match(sim.control.problems({ method: 'getProfile' })[0].problem, /binary call on \/S4/);
  sim.control.settings({ strictProtocol: false });
  const r = await c.call('/S4', 'getProfile', PROFILE, { binary: true });
  assert.equal(r.body[0], 0x80);
  assert.equal(r.reply.result[0][20].toString(), 'Mia');
  assert.equal((await c.request('/nowhere', { headers: DEVICE_HEADERS, body: Buffer.from('x') })).status, 404);

  const body = encodeCall('compact', 'getProfile', PROFILE);
  const h1 = await new Promise((resolve, reject) => {
    const req = https.request(`${sim.urls.gateway}/S4`, { method: 'POST', ca: sim.caPem, headers: { ...DEVICE_HEADERS, 'x-line-access': tok.accessToken } }, (res) => {
      const chunks = []; res.on('data', (x) => chunks.push(x)); res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject); req.end(body);
  });
  assert.equal(h1.status, 200);
  assert.equal(decodeReply('compact', h1.body).result[0][20].toString(), 'Mia');
  assert.equal(sim.control.requests({ method: 'getProfile' }).slice(-1)[0].protocol, 'http/1.1');
});

test('faults: status, exception, delay, reset, next access token, counts and patterns', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const call = () => c.call('/S4', 'getProfile', PROFILE);

  sim.control.addFault({ method: 'getProfile', status: 503, body: 'busy', headers: { 'x-line-next-access': 'renewed' } });
  let r = await call();
  assert.deepEqual([r.status, r.body.toString(), r.headers['x-line-next-access']], [503, 'busy', 'renewed']);
  assert.equal((await call()).status, 200, 'a rule applies once by default');

  sim.control.addFault({ path: '/S4', method: 're:^get(Profile|Chats)$', exception: { code: 4, reason: 'rate limited', parameterMap: { retry: '1' } }, times: 2 });
  for (let i = 0; i < 2; i++) {
    r = await call();
    assert.deepEqual([r.reply.result[1][1], r.reply.result[1][2].toString(), r.reply.result[1][3].get('retry').toString()], [4, 'rate limited', '1']);
  }
  assert.equal((await call()).reply.result[0][20].toString(), 'Mia');

  sim.control.addFault({ method: 'getProfile', after: 1, delayMs: 150, nextAccess: 'later' });
  assert.equal((await call()).headers['x-line-next-access'], undefined, 'after: the first match is skipped');
  const t0 = Date.now();
  r = await call();
  assert.ok(Date.now() - t0 >= 140);
  assert.equal(r.headers['x-line-next-access'], 'later');
  assert.equal(r.reply.result[0][20].toString(), 'Mia');

  const id = sim.control.addFault({ server: 'gateway', path: '/S4*', reset: 'stream', times: 'always' }).id;
  await assert.rejects(call());
  await assert.rejects(call());
  sim.control.removeFault({ id });
  assert.equal((await call()).status, 200);

  sim.control.addFault({ account: sim.control.user({ account: 'bob' }).mid, status: 500 });
  assert.equal((await call()).status, 200, 'another account is not matched');
  sim.control.addFault({ method: 'getProfile', reset: 'connection' });
  await assert.rejects(call());
  assert.equal(sim.control.faults().length, 1);
  sim.control.clearFaults();
  assert.equal(sim.control.faults().length, 0);
});

test('requests are recorded decoded and can be waited for', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const since = sim.control.state().lastRequest;
  const waiting = sim.control.waitForRequest({ method: 'getContactsV2', since, timeoutMs: 2000 });
  await c.talk('getContactsV2', [[1, 'struct', [[1, 'list', ['str', ['u1', 'u2']]]]], [2, 'i32', 2]]);
  const e = await waiting;
  assert.equal(e.account, mid);
  assert.equal(e.status, 200);
  assert.deepEqual(e.thrift.args, { 1: { 1: ['u1', 'u2'] }, 2: 2 });
  assert.equal(e.headers['x-line-application'], DEVICE_HEADERS['x-line-application']);
  assert.equal(e.protocol, 'h2');
  await assert.rejects(sim.control.waitForRequest({ method: 'neverCalled', timeoutMs: 30 }));
});
