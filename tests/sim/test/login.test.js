'use strict';
// QR and password logins end to end, with the phone's side driven through the control
// API, and the device's side done by the test's own cryptography.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { simFor } = require('./helpers/fixture');
const { Client } = require('./helpers/client');
const dev = require('./helpers/device');

const QR = '/acct/lgn/sq/v1';
const LP = '/acct/lp/lgn/sq/v1';
const noToken = { token: null };
const lp = (session, ms = 5000) => ({ token: session, headers: { 'x-lst': String(ms) } });
const sess = (s) => [[1, 'struct', [[1, 'str', s]]]];

async function startQr(c) {
  const session = (await c.ok(QR, 'createSession', [], noToken))[1].toString();
  const code = await c.ok(QR, 'createQrCodeForSecure', sess(session), noToken);
  return { session, url: code[1].toString(), count: code[2], interval: code[3], nonce: code[4] ? code[4].toString() : '' };
}

// The URL as the device shows it: its own login key in "secret".
const shownUrl = (url, kp) => `${url}?e2eeVersion=1&secret=${encodeURIComponent(kp.pub.toString('base64'))}`;

async function finishQr(c, q) {
  return c.ok(QR, 'qrCodeLoginV2ForSecure', [[1, 'struct', [[1, 'str', q.session], [2, 'str', 'Android OS'], [3, 'str', 'Pixel 8'], [4, 'bool', true], [5, 'str', q.nonce]]]], noToken);
}

test('QR login: scan, PIN, key chain, then a certificate skips the PIN', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());
  const kp = dev.loginKeyPair();
  const q = await startQr(c);
  assert.match(q.url, /^https:\/\/line\.me\/R\/au\/lgn\/sq\/SQ/);
  assert.ok(q.count > 0 && q.interval > 0 && q.nonce);

  const scanned = c.ok(LP, 'checkQrCodeVerified', sess(q.session), lp(q.session));
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(sim.control.pendingLogins()[0].state, 'qr');
  assert.deepEqual(sim.control.phoneScan({ url: shownUrl(q.url, kp) }).keyChain, true);
  assert.equal(await scanned, undefined);

  const noCert = await c.call(QR, 'verifyCertificate', sess(q.session), noToken);
  assert.equal(noCert.reply.result[1][1], 4, 'no certificate: not accepted');
  const pin = (await c.ok(QR, 'createPinCode', sess(q.session), noToken))[1].toString();
  assert.match(pin, /^\d{6}$/);
  const entered = c.ok(LP, 'checkPinCodeVerified', sess(q.session), lp(q.session));
  assert.equal(sim.control.phoneEnterPin({ pin: pin === '000000' ? '000001' : '000000' }).accepted, false);
  assert.equal(sim.control.phoneEnterPin({ pin }).accepted, true);
  assert.equal(await entered, undefined);

  const r = await finishQr(c, q);
  const me = sim.control.user({ account: 'me' });
  assert.equal(r[4].toString(), me.mid);
  const tokens = r[3];
  assert.equal(r[2].toString(), tokens[1].toString());
  assert.ok(tokens[2].length > 0 && tokens[3] > 0n && tokens[6] > 0n && tokens[5].length > 0);
  const meta = r[10];
  assert.equal(meta.get('e2eeVersion').toString(), '1');
  assert.equal(meta.get('keyId').toString(), String(me.currentKeyId));
  const keys = dev.openKeyChain(kp, meta.get('publicKey').toString(), meta.get('encryptedKeyChain').toString());
  assert.deepEqual(keys.map((k) => k.rawKeyId), me.keys.map((k) => k.rawKeyId));
  for (const k of keys) assert.ok(dev.publicOf(k.priv).equals(k.pub));
  assert.deepEqual(keys.map((k) => k.pub.toString('base64')), me.keys.map((k) => k.publicKey));
  const prof = await c.talk('getProfile', [[1, 'i32', 2]], { token: tokens[1].toString() });
  assert.equal(prof[1].toString(), me.mid);

  // The same device logs in again with the certificate it got.
  const q2 = await startQr(c);
  sim.control.phoneScan({ session: q2.session });
  assert.equal(await c.ok(QR, 'verifyCertificate', [[1, 'struct', [[1, 'str', q2.session], [2, 'str', r[1].toString()]]]], noToken), undefined);
  const r2 = await finishQr(c, q2);
  assert.equal(r2[4].toString(), me.mid);
  assert.equal(r2[10].size, 0, 'a scan without the secret hands over no key chain');
  assert.throws(() => sim.control.phoneScan({ session: q2.session }), /not waiting for a scan/);
});

test('QR login: polls run out, sessions expire, steps out of order, the phone declines', async (t) => {
  const sim = await simFor(t, { longPollMaxMs: 50 });
  const c = new Client(sim);
  t.after(() => c.close());
  const q = await startQr(c);
  const cases = [
    ['poll runs out', () => c.call(LP, 'checkQrCodeVerified', sess(q.session), lp(q.session)), (r) => assert.equal(r.status, 408)],
    ['poll with another session header', () => c.call(LP, 'checkQrCodeVerified', sess(q.session), lp('other')), (r) => assert.equal(r.status, 410)],
    ['PIN before the scan', () => c.call(QR, 'createPinCode', sess(q.session), noToken), (r) => assert.equal(r.reply.result[1][1], 3)],
    ['login before confirmation', () => finishQr(c, q).catch((e) => e), (e) => assert.equal(e.exception[1], 3)],
    ['unknown session', () => c.call(QR, 'createPinCode', sess('SQnope'), noToken), (r) => assert.equal(r.reply.result[1][1], 2)],
  ];
  for (const [name, run, check] of cases) await t.test(name, async () => check(await run()));

  sim.control.phoneScan({ session: q.session });
  await c.ok(QR, 'createPinCode', sess(q.session), noToken);
  const waiting = c.call(LP, 'checkPinCodeVerified', sess(q.session), lp(q.session, 60000));
  sim.control.settings({ longPollMaxMs: 60000 });
  setTimeout(() => sim.control.phoneReject({ session: q.session }), 20);
  const declined = await waiting;
  assert.equal(declined.status, 200);
  assert.equal(declined.reply.result[1][1], 5);

  const q2 = await startQr(c);
  sim.control.advanceClock({ ms: (sim.settings.qrSessionLifetimeSec + 1) * 1000 });
  assert.equal((await c.call(LP, 'checkQrCodeVerified', sess(q2.session), lp(q2.session))).status, 410);
  assert.equal((await c.call(QR, 'createPinCode', sess(q2.session), noToken)).reply.result[1][1], 100);
});

test('QR login: the phone enters the PIN by itself when told to', async (t) => {
  const sim = await simFor(t, { phone: { autoPin: true, pinDelayMs: 5 }, qrNonce: false, qrE2EEMetaField: 6, qrE2EEMetaForm: 'e2eeInfo' });
  const c = new Client(sim);
  t.after(() => c.close());
  const kp = dev.loginKeyPair();
  const q = await startQr(c);
  assert.equal(q.nonce, '');
  sim.control.phoneScan({ url: shownUrl(q.url, kp) });
  await c.ok(QR, 'createPinCode', sess(q.session), noToken);
  await c.ok(LP, 'checkPinCodeVerified', sess(q.session), lp(q.session));
  const r = await c.ok(QR, 'qrCodeLoginV2', [[1, 'struct', [[1, 'str', q.session], [2, 'str', 'Android OS'], [3, 'str', 'Pixel 8'], [4, 'bool', true]]]], noToken);
  assert.equal(r[10], undefined);
  const info = JSON.parse(r[6].get('e2eeInfo').toString());
  assert.equal(typeof info.keyId, 'number');
  assert.ok(dev.openKeyChain(kp, info.publicKey, info.encryptedKeyChain).length === 2);
});

// --- password login --------------------------------------------------------------

async function rsaKey(c) {
  const k = await c.ok('/api/v4/TalkService.do', 'getRSAKeyInfo', [[2, 'i32', 1]], noToken);
  return { keyName: k[1].toString(), n: k[2].toString(), e: k[3].toString(), sessionKey: k[4].toString() };
}

function encryptPassword(k, email, password) {
  const parts = [k.sessionKey, email, password].map((s) => Buffer.from(s));
  const payload = Buffer.concat(parts.flatMap((p) => [Buffer.from([p.length]), p]));
  const b64u = (h) => Buffer.from(h.length % 2 ? `0${h}` : h, 'hex').toString('base64url');
  const pub = crypto.createPublicKey({ key: { kty: 'RSA', n: b64u(k.n), e: b64u(k.e) }, format: 'jwk' });
  return crypto.publicEncrypt({ key: pub, padding: crypto.constants.RSA_PKCS1_PADDING }, payload).toString('hex');
}

async function loginV2(c, { type, k, email, password, secret, verifier, cert }) {
  return c.call('/api/v4p/rs', 'loginV2', [[2, 'struct', [
    [1, 'i32', type], [2, 'i32', 1], [3, 'str', k ? k.keyName : ''], [4, 'str', k ? encryptPassword(k, email, password) : ''],
    [5, 'bool', true], [6, 'str', ''], [7, 'str', 'ANDROIDSECONDARY'], [8, 'str', cert], [9, 'str', verifier],
    [10, 'bin', secret], [11, 'i32', 1], [12, 'str', 'Pixel 8'],
  ]]], noToken);
}
const result = (r) => { assert.equal(r.status, 200, String(r.body)); return r.reply.result; };
const poll = (c, path, verifier, ms) => c.get(path, { 'x-line-access': verifier, 'x-lst': String(ms || 110000) });

test('password login with letter sealing: PIN on the phone, LF1, confirmation, completion', async (t) => {
  const sim = await simFor(t);
  const c = new Client(sim);
  t.after(() => c.close());
  const kp = dev.loginKeyPair();
  const pin = '482913';
  const first = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret: dev.loginSecret(kp.pub, pin) }))[0];
  const verifier = first[3].toString();
  assert.equal(first[5], 3);
  assert.equal(first[4], undefined, 'with letter sealing the device shows its own PIN');
  const lf1 = poll(c, '/LF1', verifier);
  setTimeout(() => sim.control.phoneEnterPin({ pin }), 20);
  const res = await lf1;
  assert.equal(res.status, 200);
  const meta = JSON.parse(res.body).result.metadata;
  const me = sim.control.user({ account: 'me' });
  assert.equal(meta.keyId, String(me.currentKeyId));
  assert.equal(dev.openKeyChain(kp, meta.publicKey, meta.encryptedKeyChain).length, 2);
  const bad = await c.call('/api/v4p/rs', 'confirmE2EELogin', [[1, 'str', verifier], [2, 'bin', Buffer.alloc(16)]], noToken);
  assert.equal(bad.reply.result[1][1], 1);
  const next = await c.ok('/api/v4p/rs', 'confirmE2EELogin', [[1, 'str', verifier], [2, 'bin', dev.confirmHash(kp, meta.publicKey, meta.encryptedKeyChain)]], noToken);
  assert.notEqual(next.toString(), verifier);
  const done = result(await loginV2(c, { type: 1, verifier: next.toString() }))[0];
  assert.equal(done[10].toString(), me.mid);
  assert.equal(done[9][1].toString(), done[1].toString());
  assert.equal((await c.talk('getProfile', [[1, 'i32', 2]], { token: done[1].toString() }))[20].toString(), 'Mia');

  // The certificate of that login makes the next one immediate.
  const again = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret: dev.loginSecret(kp.pub, pin), cert: done[2].toString() }))[0];
  assert.ok(again[1].length > 0 && again[3] === undefined);
});

test('password login refusals and the polls\' failure answers', async (t) => {
  const sim = await simFor(t, { longPollMaxMs: 40 });
  const c = new Client(sim);
  t.after(() => c.close());
  const kp = dev.loginKeyPair();
  const secret = dev.loginSecret(kp.pub, '111111');
  const exc = (r) => result(r)[1];

  await t.test('wrong password, reused key, bad payload', async () => {
    assert.equal(exc(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'wrong', secret }))[1], 1);
    const k = await rsaKey(c);
    await loginV2(c, { type: 2, k, email: 'mia@example.com', password: 'wrong', secret });
    assert.equal(exc(await loginV2(c, { type: 2, k, email: 'mia@example.com', password: 'correct horse', secret }))[1], 0);
    const r = await c.call('/api/v4p/rs', 'loginV2', [[2, 'struct', [[1, 'i32', 2], [3, 'str', (await rsaKey(c)).keyName], [4, 'str', 'abcd'], [10, 'bin', secret]]]], noToken);
    assert.equal(exc(r)[2].toString(), 'invalid password payload');
  });

  await t.test('an account without letter-sealed login: code 89, then the login without it and /Q', async () => {
    assert.equal(exc(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'bob@example.com', password: 'bob-pass', secret }))[1], 89);
    const first = result(await loginV2(c, { type: 0, k: await rsaKey(c), email: 'bob@example.com', password: 'bob-pass' }))[0];
    const pinCode = first[4].toString();
    assert.match(pinCode, /^\d{6}$/);
    sim.control.settings({ longPollMaxMs: 60000 });
    const q = poll(c, '/Q', first[3].toString(), 180000);
    assert.equal((await poll(c, '/LF1', first[3].toString())).status, 400, 'the other poll is refused');
    setTimeout(() => sim.control.phoneEnterPin({ pin: pinCode }), 10);
    const body = JSON.parse((await q).body);
    assert.equal(body.result.authPhase, 'QRCODE_VERIFIED');
    const done = result(await loginV2(c, { type: 1, verifier: body.result.verifier }))[0];
    assert.equal(done[10].toString(), sim.control.user({ account: 'bob' }).mid);
    sim.control.settings({ longPollMaxMs: 40 });
  });

  await t.test('a wrong PIN on the phone makes the confirmation fail', async () => {
    const first = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret }))[0];
    sim.control.phoneEnterPin({ pin: '222222', verifier: first[3].toString() });
    const meta = JSON.parse((await poll(c, '/LF1', first[3].toString())).body).result.metadata;
    assert.throws(() => dev.openKeyChain(kp, meta.publicKey, meta.encryptedKeyChain));
    const r = await c.call('/api/v4p/rs', 'confirmE2EELogin', [[1, 'str', first[3].toString()], [2, 'bin', dev.confirmHash(kp, meta.publicKey, meta.encryptedKeyChain)]], noToken);
    assert.equal(exc(r)[1], 1);
  });

  const expiryForms = [
    [410, (r) => assert.equal(r.status, 410)],
    [408, (r) => assert.equal(r.status, 408)],
    ['json', (r) => { assert.equal(r.status, 400); assert.deepEqual(JSON.parse(r.body), { code: 10052, message: 'RESPONSE_ERROR', data: { statusCode: 410 } }); }],
  ];
  for (const [form, check] of expiryForms) {
    await t.test(`LF1 runs out: ${form}`, async () => {
      sim.control.settings({ loginPollExpiry: form });
      const first = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret }))[0];
      check(await poll(c, '/LF1', first[3].toString()));
      check(await poll(c, '/LF1', 'unknown-verifier'));
    });
  }

  await t.test('the phone declines', async () => {
    const first = result(await loginV2(c, { type: 2, k: await rsaKey(c), email: 'mia@example.com', password: 'correct horse', secret }))[0];
    sim.control.phoneReject({ verifier: first[3].toString() });
    const r = await poll(c, '/LF1', first[3].toString());
    assert.equal(r.status, 400);
    const body = JSON.parse(r.body);
    assert.equal(body.code, 10051);
    assert.equal(body.message.toUpperCase(), 'RESPONSE_ERROR');
    assert.equal(body.data.name.toLowerCase(), 'talkexception');
    assert.equal(body.data.reason, 'authentication failed');
  });
});
