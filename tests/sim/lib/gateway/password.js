'use strict';
// The password login: "getRSAKeyInfo" on "/api/v4/TalkService.do", "loginV2" and
// "confirmE2EELogin" on the authentication path, and the confirmation polls "/LF1" (with
// letter sealing) and "/Q" (without), which answer JSON.

const crypto = require('node:crypto');
const { v } = require('../thrift/value');
const { ServiceError } = require('../errors');
const { decryptHex, parsePasswordPayload } = require('../crypto/rsa');
const { waitFor } = require('../logins');
const { headerProblems } = require('./thrift');

function tokenV3Struct(access, refresh, session, s) {
  return v.struct({
    1: v.str(access.token), 2: v.str(refresh.token), 3: v.i64(access.durationSec),
    4: v.struct({
      1: v.i64(s.refreshRetry.initialDelayMs), 2: v.i64(s.refreshRetry.maxDelayMs),
      3: v.double(s.refreshRetry.multiplier), 4: v.double(s.refreshRetry.jitterRate),
    }),
    5: v.str(session.id), 6: v.i64(Math.floor(access.issuedAt / 1000)),
  });
}

function loggedInResult(sim, mid, device) {
  const { session, access, refresh } = sim.tokens.openSession(mid, device);
  const u = sim.model.mustUser(mid);
  // With loginReplyEmptyFields the optional fields that mean nothing here come as empty texts.
  const empty = sim.settings.loginReplyEmptyFields ? v.str('') : undefined;
  return v.struct({
    1: v.str(access.token), 2: v.str(sim.tokens.issueCertificate(mid)), 3: empty, 4: empty, 5: v.i32(1),
    6: v.i64(u.createdTime), 7: empty, 9: tokenV3Struct(access, refresh, session, sim.settings), 10: v.str(mid),
  });
}

// The JSON refusal form of the polls. The service writes its names in mixed case (a client
// compares them ignoring case) and the reason as it has it: the device filters what it shows.
const talkExceptionBody = (code, reason, message) => ({
  code: 10051, message: 'Response_Error', data: { name: 'talkException', message: message || reason, code, reason },
});
const expiredBody = { code: 10052, message: 'RESPONSE_ERROR', data: { statusCode: 410 } };

function install(sim, { rsa, auth, server }) {
  const { logins } = sim;
  let keyCounter = 0;

  rsa.method('getRSAKeyInfo', async () => {
    const key = await sim.rsaKey();
    const keyName = `${1000 + (++keyCounter)}`;
    const sessionKey = logins.newRsaSession(keyName);
    return v.struct({ 1: v.str(keyName), 2: v.str(key.nHex), 3: v.str(key.eHex), 4: v.str(sessionKey) });
  });

  auth.method('loginV2', async ({ args, ctx }) => {
    const req = args.struct(2);
    if (!req) throw new ServiceError(0, 'login request missing');
    const type = req.i32(1);
    const device = { systemName: req.str(7), modelName: req.str(12), method: 'password' };
    if (type === 1) {
      const verifier = req.str(9);
      const rec = logins.findPassword(verifier);
      if (rec && rec.lastVerifier !== verifier) {
        // The step before handed out a new verifier; the earlier one is spent.
        sim.problem(ctx, 'loginV2', 'completion with a verifier that a later step replaced');
        throw new ServiceError(3, 'verifier is not the current one');
      }
      if (!rec || (rec.state !== 'hashConfirmed' && rec.state !== 'jqConfirmed' && rec.state !== 'plainConfirmed')) {
        throw new ServiceError(3, 'verifier is not confirmed');
      }
      if (sim.clock.now() >= rec.expiresAt) throw new ServiceError(3, 'verifier expired');
      rec.set('done');
      ctx.setAccount(rec.mid);
      return loggedInResult(sim, rec.mid, { ...device, systemName: device.systemName || rec.device.systemName });
    }
    if (type !== 0 && type !== 2) throw new ServiceError(0, `unsupported login type ${type}`);
    const keyName = req.str(3);
    const rsaSession = logins.rsaSessions.get(keyName);
    if (!rsaSession || rsaSession.used || sim.clock.now() >= rsaSession.expiresAt) throw new ServiceError(0, 'invalid key name');
    rsaSession.used = true;
    let payload;
    try {
      payload = parsePasswordPayload(decryptHex(await sim.rsaKey(), req.str(4)));
    } catch (e) {
      ctx.record.loginError = e.message;
      throw new ServiceError(0, 'invalid password payload');
    }
    if (!crypto.timingSafeEqual(Buffer.from(payload.sessionKey.padEnd(64)), Buffer.from(rsaSession.sessionKey.padEnd(64)))) {
      throw new ServiceError(0, 'invalid session key');
    }
    // The e-mail as sent: trimming it is the device's work.
    const fold = (x) => (sim.settings.emailIgnoreCase ? x.toLowerCase() : x);
    if (payload.email !== payload.email.trim()) sim.problem(ctx, 'loginV2', 'e-mail with surrounding white space');
    const u = [...sim.model.users.values()].find((x) => x.email && fold(x.email) === fold(payload.email));
    ctx.record.loginEmail = payload.email;
    if (!u) throw new ServiceError(1, 'Account ID or password is invalid');
    ctx.setAccount(u.mid);
    if (u.password !== payload.password) {
      if (sim.settings.wrongPasswordRefusal !== 'poll') throw new ServiceError(1, 'Account ID or password is invalid');
      // Refused only when the device polls for the confirmation.
      const rec = logins.createPasswordLogin({ mid: u.mid, e2ee: type === 2, secret: type === 2 ? req.bytes(10) : null, device });
      rec.set('rejected');
      rec.rejectReason = ' ACCOUNT ID or password is Invalid';
      rec.rejectMessage = 'Account ID or password is invalid';
      return v.struct({ 3: v.str(rec.verifier), 4: v.optStr(rec.pinCode), 5: v.i32(3) });
    }
    if (u.blocked) throw new ServiceError(1, 'blocked user');
    const secret = req.bytes(10);
    if (type === 0 && secret) sim.problem(ctx, 'loginV2', 'login secret in a login without E2EE');
    if (type === 2) {
      if (!u.e2eeLogin) throw new ServiceError(89, 'E2EE login is not supported for this account');
      if (!secret || secret.length !== 32) throw new ServiceError(0, 'invalid login secret');
    }
    const cert = req.str(8);
    if (cert && sim.tokens.certificateValid(cert, u.mid)) return loggedInResult(sim, u.mid, device);
    const rec = logins.createPasswordLogin({ mid: u.mid, e2ee: type === 2, secret: type === 2 ? secret : null, device });
    // Without servicePinCode the service leaves the PIN to the device: the phone then takes the
    // one the device shows.
    if (!sim.settings.servicePinCode) rec.pinCode = '';
    return v.struct({
      3: v.str(rec.verifier), 4: v.optStr(rec.pinCode), 5: v.i32(3),
      7: v.str('Enter the PIN shown on your device on your phone.'),
    });
  });

  auth.method('confirmE2EELogin', ({ args }) => {
    const rec = logins.findPassword(args.str(1));
    if (!rec || !rec.e2ee || rec.state !== 'confirmed' || !rec.chain) throw new ServiceError(3, 'nothing to confirm');
    const hash = args.bytes(2) || Buffer.alloc(0);
    if (hash.length !== 16 || !crypto.timingSafeEqual(hash, rec.chain.confirmHash)) {
      throw new ServiceError(1, 'E2EE key chain confirmation failed');
    }
    const next = `${rec.verifier.slice(0, 8)}${crypto.randomBytes(12).toString('base64url')}`;
    logins.password.set(next, rec);
    rec.lastVerifier = next;
    rec.set('hashConfirmed');
    return v.str(next);
  });

  // The polls answer JSON; their expiry form is settings.loginPollExpiry: 410, 408, or
  // 'json' (HTTP 400 with code 10052 and status 410 in the body).
  const poll = (e2ee) => async (ctx) => {
    const problems = headerProblems(ctx, 'GET');
    if (ctx.header('x-line-access') === undefined) problems.push('missing x-line-access');
    if (problems.length) ctx.record.headerProblems = problems;
    const rec = logins.findPassword(ctx.header('x-line-access'));
    if (rec) ctx.setAccount(rec.mid);
    const f = await ctx.fault({ account: rec ? rec.mid : undefined });
    if (f && f.handled) return;
    if (f && f.exception) { ctx.json(400, talkExceptionBody(f.exception.code, f.exception.reason || '', f.exception.message)); return; }
    if (problems.length && sim.settings.strictHeaders) { ctx.send(400, problems.join('; ')); return; }
    const expire = () => {
      const form = sim.settings.loginPollExpiry;
      if (form === 'json') ctx.json(400, expiredBody); else ctx.send(Number(form) || 410, '');
    };
    if (!rec || sim.clock.now() >= rec.expiresAt || rec.state === 'done') { expire(); return; }
    if (rec.e2ee !== e2ee) { ctx.json(400, talkExceptionBody(3, 'invalid state', 'wrong confirmation channel')); return; }
    const asked = Number(ctx.header('x-lst'));
    const ms = Math.min(Number.isFinite(asked) && asked > 0 ? asked : 110000, sim.settings.longPollMaxMs);
    const r = await waitFor(rec, ctx, ms, () => rec.state !== 'waiting');
    if (r === 'closed') { ctx.finish(0); return; }
    if (rec.state === 'rejected') { ctx.json(400, talkExceptionBody(1, rec.rejectReason, rec.rejectMessage || 'Login was declined on the phone')); return; }
    if (r === 'timeout') { expire(); return; }
    const timestamp = String(sim.clock.now());
    if (!e2ee) {
      const next = `${rec.verifier.slice(0, 8)}${crypto.randomBytes(12).toString('base64url')}`;
      logins.password.set(next, rec);
      rec.lastVerifier = next;
      rec.set('jqConfirmed');
      ctx.json(200, { result: { verifier: next, authPhase: 'QRCODE_VERIFIED' }, timestamp });
      return;
    }
    const form = sim.settings.lf1Form;
    let metadata;
    if (form === 'token') {
      const res = loggedInResult(sim, rec.mid, rec.device).v;
      rec.set('done');
      metadata = { authToken: res.str(1), certificate: res.str(2) };
    } else if (form === 'plain') {
      rec.set('plainConfirmed');
      metadata = {};
    } else {
      metadata = {
        encryptedKeyChain: rec.chain.encrypted.toString('base64'), publicKey: rec.chain.publicKeyB64,
        e2eeVersion: rec.chain.e2eeVersion, keyId: rec.chain.keyId, errorCode: '', pinCode: '',
      };
    }
    ctx.json(200, { result: { metadata }, timestamp, authPhase: 'QRCODE_VERIFIED' });
  };
  server.route({ method: 'GET', path: '/LF1', handler: poll(true) });
  server.route({ method: 'GET', path: '/Q', handler: poll(false) });
}

module.exports = { install, tokenV3Struct, talkExceptionBody };
