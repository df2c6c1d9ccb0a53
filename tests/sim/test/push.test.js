'use strict';
// The push stream: full duplex framing, held sync requests, split replies in both
// encodings, full syncs, exceptions, pings and acknowledgements, drops and idling.
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { simFor } = require('./helpers/fixture');
const { encodeCall, DEVICE_HEADERS } = require('./helpers/client');
const { PushClient } = require('./helpers/push');

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function open(t, sim, account = 'me', opts) {
  const tok = sim.control.issueTokens({ account });
  const p = new PushClient(sim, tok.accessToken, opts);
  t.after(() => p.close());
  assert.equal(await p.status, 200);
  p.signOn();
  return { p, tok, user: sim.model.user(account) };
}
const ops = (reply) => reply[0][1][1];

test('a sync with nothing new is held until an operation arrives; revisions come back', async (t) => {
  const sim = await simFor(t);
  const { p, user } = await open(t, sim);
  sim.control.setRevisions({ account: 'me', globalRevision: 777, individualRevision: 888 });
  const id = p.sync(user.revision);
  await delay(60);
  assert.equal(p.replies.length, 0, 'held');
  const conn = sim.control.pushConnections({ account: 'me' })[0];
  assert.deepEqual([conn.signedOn, conn.waiting, conn.protocol], [true, true, 'h2']);
  const sent = sim.control.sendMessage({ from: 'bob', to: 'me', text: 'ping me' });
  const r = await p.reply(id);
  const [op] = ops(r.reply);
  assert.deepEqual([op[3], op[20][4], op[20][10], op[1]], [26, sent.id, 'ping me', user.revision.toString()]);
  assert.equal(r.reply[0][1][3][2], '777');
  assert.equal(r.reply[0][1][4][2], '888');
  const rec = sim.control.requests({ path: '/PUSH/1/subs' })[0];
  assert.deepEqual(rec.push.frames.filter((f) => f.dir === 'in').map((f) => f.type), [0, 2]);
  assert.equal(rec.push.frames[1].lastRevision, (user.revision - 1n).toString());
});

test('full duplex: frames from the device are answered while the response streams', async (t) => {
  const sim = await simFor(t);
  const { p, user } = await open(t, sim);
  p.sync(user.revision); // held: the response stays open
  p.send(1, Buffer.from([2, 0x12, 0x34]));
  const pong = await p.frame((f) => f.type === 1 && f.payload[0] === 1);
  assert.equal(pong.payload.toString('hex'), '011234');
  p.send(4, Buffer.from([2, 7, 0xaa, 0xbb, 0xcc, 0xdd]));
  const ack = await p.frame((f) => f.type === 4 && f.payload[0] === 1);
  assert.equal(ack.payload.toString('hex'), '0107aabbccdd');

  const { pingIds } = await sim.control.pushPing({ account: 'me' });
  await sim.control.pushAck({ account: 'me', value: 9, hex: '01020304' });
  const answered = await new Promise((resolve) => {
    const check = () => { const c = sim.control.pushConnections({ account: 'me' })[0]; if (c.pingAnswers.length && c.ackAnswers) resolve(c); else setTimeout(check, 5); };
    check();
  });
  assert.equal(answered.pingAnswers[0].pingId, pingIds[0]);
  assert.ok(answered.pingAnswers[0].ms < 1000);
  assert.ok(p.frames.some((f) => f.type === 4 && f.payload.toString('hex') === '020901020304'));

  // The service keeps pinging on its own when told to.
  const sim2 = await simFor(t, { pushPingIntervalMs: 20 });
  const { p: p2 } = await open(t, sim2);
  await p2.frame((f) => f.type === 1 && f.payload[0] === 2);
});

test('acknowledgement answers count only when they are byte for byte what the request wants', async (t) => {
  const sim = await simFor(t);
  const { p } = await open(t, sim, 'me', { autoAnswer: false });
  await sim.control.pushAck({ account: 'me', value: 9, hex: '01020304' });
  await p.frame((f) => f.type === 4 && f.payload[0] === 2);
  const answers = [
    '010801020304', // another value byte
    '010901020305', // another 4-byte value
    '01090102030400', // a byte too many
    '010901020304', // the answer
    '010901020304', // again, with no request left to answer
  ];
  for (const hex of answers) p.send(4, Buffer.from(hex, 'hex'));
  const c = await new Promise((resolve) => {
    const check = () => {
      const x = sim.control.pushConnections({ account: 'me' })[0];
      if (x.ackAnswers + x.ackMismatches.length >= answers.length) resolve(x); else setTimeout(check, 5);
    };
    check();
  });
  assert.equal(c.ackAnswers, 1);
  assert.deepEqual(c.ackMismatches, ['010801020304', '010901020305', '01090102030400', '010901020304']);
  const reported = sim.control.problems({ all: true }).filter((x) => x.path === '/PUSH/1/subs');
  assert.deepEqual(reported.map((x) => x.problem), c.ackMismatches.map((h) => `acknowledgement answer ${h} matches no outstanding request`));
});

test('large replies are split over data frames, in both encodings, with more operations flagged', async (t) => {
  const sim = await simFor(t, { pushPieceBytes: 200 });
  const { p, user } = await open(t, sim);
  const start = user.revision;
  for (let i = 0; i < 12; i++) sim.control.sendMessage({ from: 'carol', to: 'team', text: `msg ${i} ${'x'.repeat(40)}` });
  const byEncoding = {};
  for (const enc of ['compact', 'tmc']) {
    sim.control.setSyncEncoding({ account: 'me', encoding: enc });
    const id = p.sync(start, 0, 0, 10);
    const r = await p.reply(id);
    assert.equal(r.encoding, enc);
    assert.ok(r.frames > 3, `${enc}: ${r.frames} frames`);
    byEncoding[enc] = r.reply;
  }
  assert.deepEqual(byEncoding.tmc, byEncoding.compact, 'both encodings carry the same reply');
  assert.equal(ops(byEncoding.compact).length, 10);
  assert.equal(byEncoding.compact[0][1][2], true, 'more operations');
  const finals = p.frames.filter((f) => f.type === 3).map((f) => f.payload.readUInt16BE(0));
  assert.equal(finals.filter((h) => h & 0x8000).length, 2, 'one final frame per reply');
  const rest = await p.reply(p.sync(BigInt(ops(byEncoding.compact)[9][1]), 0, 0, 10));
  assert.equal(ops(rest.reply).length, 2);
  assert.equal(rest.reply[0][1][2], false);
});

test('full syncs, exceptions and logged-out sessions', async (t) => {
  const sim = await simFor(t);
  const { p, tok, user } = await open(t, sim);
  const full = await p.reply(p.sync(1));
  assert.deepEqual(full.reply[0][2][2], user.revision.toString(), 'a revision older than the log gets a full sync');
  assert.equal(full.reply[0][1], undefined);
  const held = p.sync(user.revision);
  const forced = sim.control.forceFullSync({ account: 'me' });
  assert.equal((await p.reply(held)).reply[0][2][2], forced.nextRevision);

  sim.control.expireAccessToken({ token: tok.accessToken });
  const expired = await p.reply(p.sync(user.revision));
  assert.deepEqual([expired.reply[1][1], expired.reply[1][2]], [119, 'Access token refresh required']);

  const { p: p2, tok: tok2, user: u2 } = await open(t, sim);
  const waiting = p2.sync(u2.revision);
  await delay(20);
  sim.control.logoutSession({ token: tok2.accessToken });
  assert.equal((await p2.reply(waiting)).reply[1][1], 8);

  const bad = new PushClient(sim, 'nope');
  t.after(() => bad.close());
  assert.equal(await bad.status, 401);
});

test('a held sync is answered with 119 as soon as its token expires, without waiting for traffic', async (t) => {
  const sim = await simFor(t);
  const refresh = (r) => [r.reply[1][1], r.reply[1][2]];
  const want = [119, 'Access token refresh required'];
  const held = async (p, user) => {
    const id = p.sync(user.revision);
    await delay(20);
    assert.equal(p.replies.length, 0, 'held');
    return id;
  };

  // Expired by the control API, by the service's clock, and by time running out.
  const a = await open(t, sim);
  const ida = await held(a.p, a.user);
  sim.control.expireAccessToken({ token: a.tok.accessToken });
  assert.deepEqual(refresh(await a.p.reply(ida, 1000)), want);

  const b = await open(t, sim);
  const idb = await held(b.p, b.user);
  sim.control.advanceClock({ ms: (sim.settings.accessTokenLifetimeSec + 1) * 1000 });
  assert.deepEqual(refresh(await b.p.reply(idb, 1000)), want);

  const tok = sim.control.issueTokens({ account: 'me', durationSec: 0.2 });
  const c = new PushClient(sim, tok.accessToken);
  t.after(() => c.close());
  assert.equal(await c.status, 200);
  c.signOn();
  const idc = await held(c, sim.model.user('me'));
  assert.deepEqual(refresh(await c.reply(idc, 2000)), want);
});

test('the service drops streams, leaves them idle, or refuses them by fault', async (t) => {
  const sim = await simFor(t);
  for (const how of ['end', 'reset', 'connection']) {
    const { p } = await open(t, sim);
    await sim.control.waitForPush({ account: 'me' });
    assert.equal(sim.control.pushDrop({ account: 'me', how }).dropped, 1);
    await p.until(() => p.ended);
    await delay(10);
    assert.equal(sim.control.pushConnections({ account: 'me' }).length, 0, how);
  }
  const { p, user } = await open(t, sim);
  sim.control.pushIdle({ account: 'me' });
  p.send(1, Buffer.from([2, 0, 1]));
  const id = p.sync(user.revision);
  sim.control.sendMessage({ from: 'bob', to: 'me', text: 'unseen' });
  await delay(80);
  assert.deepEqual([p.frames.length, p.replies.filter((r) => r.id === id).length, p.ended], [0, 0, false]);
  p.close();

  sim.control.addFault({ path: '/PUSH/1/subs', push: { do: 'drop', afterMs: 30 } });
  const { p: dropped } = await open(t, sim);
  await dropped.until(() => dropped.ended);
  sim.control.addFault({ path: '/PUSH/1/subs', status: 503 });
  const refused = new PushClient(sim, sim.control.issueTokens({ account: 'me' }).accessToken);
  t.after(() => refused.close());
  assert.equal(await refused.status, 503);
});

test('HTTP/1.1 with a chunked body is served the same way', async (t) => {
  const sim = await simFor(t);
  const tok = sim.control.issueTokens({ account: 'me' });
  const req = https.request(`${sim.urls.gateway}/PUSH/1/subs?m=128`, {
    method: 'POST', ca: sim.caPem,
    headers: { ...DEVICE_HEADERS, 'content-type': 'application/octet-stream', 'x-line-access': tok.accessToken },
  });
  t.after(() => req.destroy());
  const frame = (type, p) => { const f = Buffer.alloc(3); f.writeUInt16BE(p.length, 0); f[2] = type; return Buffer.concat([f, p]); };
  const res = await new Promise((resolve) => { req.on('response', resolve); req.write(frame(0, Buffer.from([0, 0, 0x1e]))); });
  assert.equal(res.httpVersion, '1.1');
  const call = encodeCall('compact', 'sync', [[1, 'struct', [[1, 'i64', sim.model.user('me').revision], [2, 'i32', 100]]]]);
  const h = Buffer.alloc(6);
  h.writeUInt16BE(5, 0); h[2] = 8; h.writeUInt16BE(call.length, 4);
  req.write(frame(2, Buffer.concat([h, call])));
  const data = new Promise((resolve) => res.once('data', resolve));
  await delay(20);
  sim.control.sendMessage({ from: 'bob', to: 'me', text: 'over http/1.1' });
  const d = await data;
  assert.equal(d[2], 3);
  assert.equal(d.readUInt16BE(3), 0x8005, 'final data frame of request 5');
});
