'use strict';
// The password login refuses or records what a faulty device would get wrong: a spent
// verifier at the completion, an e-mail it did not trim, a token where none belongs, the
// wrong encoding for its device profile; and the wrong password in both refusal forms.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { simFor } = require('./helpers/fixture');
const { Client } = require('./helpers/client');
const dev = require('./helpers/device');

const AUTH = '/api/v4p/rs';
const RSA = '/api/v4/TalkService.do';
const noToken = { token: null };

async function rsaKey(c, opts = noToken) {
  const k = await c.ok(RSA, 'getRSAKeyInfo', [[2, 'i32', 1]], opts);
  return { keyName: k[1].toString(), n: k[2].toString(), e: k[3].toString(), sessionKey: k[4].toString() };
}

function encryptPassword(k, email, password) {
  const payload = Buffer.concat([k.sessionKey, email, password].map(Buffer.from).flatMap((p) => [Buffer.from([p.length]), p]));
  const b64u = (h) => Buffer.from(h.length % 2 ? `0${h}` : h, 'hex').toString('base64url');
  const pub = crypto.createPublicKey({ key: { kty: 'RSA', n: b64u(k.n), e: b64u(k.e) }, format: 'jwk' });
  return crypto.publicEncrypt({ key: pub, padding: crypto.constants.RSA_PKCS1_PADDING }, payload).toString('hex');
}

function loginV2(c, { type, k, email, password, secret, verifier }, opts = noToken) {
  return c.call(AUTH, 'loginV2', [[2, 'struct', [
    [1, 'i32', type], [2, 'i32', 1], [3, 'str', k ? k.keyName : ''], [4, 'str', k ? encryptPassword(k, email, password) : ''],
    [5, 'bool', true], [6, 'str', ''], [7, 'str', 'ANDROIDSECONDARY'], [9, 'str', verifier],
    [10, 'bin', secret], [11, 'i32', 1], [12, 'str', 'Pixel 8'],
  ]]], opts);
}
const result = (r) => { assert.equal(r.status, 200, String(r.body)); return r.reply.result; };
const poll = (c, path, verifier, ms) => c.get(path, { 'x-line-access': verifier, 'x-lst': String(ms || 110000) });
const problems = (sim, method) => sim.control.problems({ method }).map((p) => p.problem);

async function confirmedLF1(c, sim, kp, pin) {
  const first = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret: dev.loginSecret(kp.pub, pin) }))[0];
  const verifier = first[3].toString();
  sim.control.phoneEnterPin({ pin, verifier });
  const meta = JSON.parse((await poll(c, '/LF1', verifier)).body).result.metadata;
  return { verifier, meta };
}

test('the completion takes only the verifier the last step handed out', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());

  await t.test('after confirmE2EELogin', async () => {
    const kp = dev.loginKeyPair();
    const { verifier, meta } = await confirmedLF1(c, sim, kp, '135790');
    const next = (await c.ok(AUTH, 'confirmE2EELogin', [[1, 'str', verifier], [2, 'bin', dev.confirmHash(kp, meta.publicKey, meta.encryptedKeyChain)]], noToken)).toString();
    const stale = result(await loginV2(c, { type: 1, verifier }))[1];
    assert.equal(stale[1], 3);
    assert.deepEqual(problems(sim, 'loginV2'), ['completion with a verifier that a later step replaced']);
    assert.ok(result(await loginV2(c, { type: 1, verifier: next }))[0][1].length > 0);
  });

  await t.test('after the /Q poll', async () => {
    sim.control.clearProblems();
    const first = result(await loginV2(c, { type: 0, k: await rsaKey(c), email: 'bob@example.com', password: 'bob-pass' }))[0];
    const verifier = first[3].toString();
    sim.control.phoneEnterPin({ pin: first[4].toString(), verifier });
    const next = JSON.parse((await poll(c, '/Q', verifier, 180000)).body).result.verifier;
    assert.notEqual(next, verifier);
    assert.equal(result(await loginV2(c, { type: 1, verifier }))[1][1], 3);
    assert.equal(problems(sim, 'loginV2').length, 1);
    assert.ok(result(await loginV2(c, { type: 1, verifier: next }))[0][1].length > 0);
  });
});

test('the e-mail is taken as sent: not trimmed, letter case kept unless relaxed', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());
  const secret = dev.loginSecret(dev.loginKeyPair().pub, '111111');
  const cases = [
    { email: ' mia@example.com', refused: true, problem: 'e-mail with surrounding white space' },
    { email: 'MIA@example.com', refused: true },
    { email: 'MIA@example.com', relaxed: true, refused: false },
    { email: 'mia@example.com', refused: false },
  ];
  for (const tc of cases) {
    sim.control.clearProblems();
    sim.control.settings({ emailIgnoreCase: !!tc.relaxed });
    const r = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: tc.email, password: 'correct horse', secret }));
    assert.equal(!!r[1], tc.refused, JSON.stringify(tc));
    if (tc.refused) assert.equal(r[1][1], 1);
    assert.deepEqual(problems(sim, 'loginV2'), tc.problem ? [tc.problem] : [], JSON.stringify(tc));
  }
});

test('an access token on the authentication path or on getRSAKeyInfo is recorded', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());
  const withToken = { token: 'some-token' };
  await rsaKey(c, withToken);
  assert.deepEqual(problems(sim, 'getRSAKeyInfo'), [`x-line-access sent on ${RSA}, where no token belongs`]);
  await loginV2(c, { type: 1, verifier: 'none' }, withToken);
  assert.deepEqual(problems(sim, 'loginV2'), [`x-line-access sent on ${AUTH}, where no token belongs`]);
  sim.control.clearProblems();
  await rsaKey(c);
  await loginV2(c, { type: 1, verifier: 'none' });
  assert.deepEqual(sim.control.problems(), []);
});

test('a wrong password is refused by loginV2 or, as a setting, by the poll in mixed case', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());
  const secret = dev.loginSecret(dev.loginKeyPair().pub, '111111');
  const wrong = async () => result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'wrong', secret }));

  const r = await wrong();
  assert.equal(r[1][1], 1);
  assert.equal(r[1][2].toString(), 'Account ID or password is invalid');

  sim.control.settings({ wrongPasswordRefusal: 'poll' });
  const first = (await wrong())[0];
  assert.equal(first[5], 3);
  const res = await poll(c, '/LF1', first[3].toString());
  assert.equal(res.status, 400);
  const body = JSON.parse(res.body);
  assert.equal(body.code, 10051);
  assert.notEqual(body.message, 'RESPONSE_ERROR', 'the names come in mixed case');
  assert.equal(body.message.toUpperCase(), 'RESPONSE_ERROR');
  assert.notEqual(body.data.name, 'TalkException');
  assert.equal(body.data.name.toLowerCase(), 'talkexception');
  assert.notEqual(body.data.reason, 'Account ID or password is invalid', 'the reason is left for the device to filter');
  assert.equal(body.data.reason.trim().toLowerCase(), 'account id or password is invalid');
});

test('the authentication service takes the encoding of the device profile, every other path compact', async (t) => {
  const sim = await simFor(t, { binaryAuthDevices: ['DESKTOPWIN'] });
  const c = new Client(sim);
  t.after(() => c.close());
  const desktop = { 'x-line-application': 'DESKTOPWIN\t9.0.0\tWINDOWS\t10' };
  const call = (path, method, fields, binary, headers) => c.call(path, method, fields, { token: null, binary, headers });
  const rsaArgs = [[2, 'i32', 1]];
  const verifierArgs = [[2, 'struct', [[1, 'i32', 1], [9, 'str', 'none']]]];
  const cases = [
    { path: AUTH, method: 'loginV2', args: verifierArgs, binary: false, ok: true },
    { path: AUTH, method: 'loginV2', args: verifierArgs, binary: true, ok: false },
    { path: AUTH, method: 'loginV2', args: verifierArgs, binary: true, headers: desktop, ok: true },
    { path: AUTH, method: 'loginV2', args: verifierArgs, binary: false, headers: desktop, ok: false },
    { path: RSA, method: 'getRSAKeyInfo', args: rsaArgs, binary: true, headers: desktop, ok: false },
    { path: RSA, method: 'getRSAKeyInfo', args: rsaArgs, binary: false, headers: desktop, ok: true },
  ];
  for (const tc of cases) {
    sim.control.clearProblems();
    const r = await call(tc.path, tc.method, tc.args, tc.binary, tc.headers);
    const label = JSON.stringify({ ...tc, args: undefined });
    assert.equal(r.status, tc.ok ? 200 : 400, label);
    if (tc.ok) assert.equal(r.body[0], tc.binary ? 0x80 : 0x82, label);
    assert.equal(sim.control.problems().length, tc.ok ? 0 : 1, label);
  }
  // Relaxed, the call is answered in its own encoding and still recorded.
  sim.control.settings({ strictProtocol: false });
  sim.control.clearProblems();
  const r = await call(AUTH, 'loginV2', verifierArgs, true);
  assert.equal(r.status, 200);
  assert.equal(r.body[0], 0x80);
  assert.match(sim.control.problems()[0].problem, /binary call on \/api\/v4p\/rs, the device profile sends compact/);
});
