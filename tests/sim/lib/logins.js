'use strict';
// Logins in progress and the phone's side of them. A QR login goes
//   created -> qr (code made) -> scanned (phone) -> verified (certificate accepted or
//   PIN entered on the phone) -> done (tokens handed out);
// a password login that needs the phone goes
//   waiting -> confirmed (PIN entered on the phone) -> hashConfirmed (device proved it can
//   read the key chain; with letter sealing only) -> done.
// The phone's actions come from the control API, or happen by themselves when the
// scenario's phone settings say so.

const { EventEmitter } = require('node:events');
const { randomToken, randomDigits } = require('./ids');
const { encryptKeyChain, openLoginSecret } = require('./crypto/e2ee');

class LoginRecord extends EventEmitter {
  constructor(fields) { super(); this.setMaxListeners(0); Object.assign(this, fields); }
  set(state) { this.state = state; this.emit('change', state); }
}

class Logins {
  constructor(sim) {
    this.sim = sim;
    this.qr = new Map();
    this.password = new Map(); // verifier (original and confirmed) -> record
    this.rsaSessions = new Map(); // key name -> { sessionKey, expiresAt, used }
    this.timers = new Set();
  }

  later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    this.timers.add(t);
  }
  stop() { for (const t of this.timers) clearTimeout(t); this.timers.clear(); }

  phoneAccount(ref) {
    const { model, settings } = this.sim;
    const u = model.user(ref || settings.phone.account);
    if (u) return u;
    const first = model.users.values().next();
    if (first.done) throw new Error('no account for the phone');
    return first.value;
  }

  // --- QR logins -----------------------------------------------------------------
  createQrSession() {
    const now = this.sim.clock.now();
    const rec = new LoginRecord({
      kind: 'qr', id: `SQ${randomToken(18).replace(/[-_]/g, 'x')}`, state: 'created',
      createdAt: now, expiresAt: now + this.sim.settings.qrSessionLifetimeSec * 1000,
      nonce: '', callbackUrl: '', mid: null, loginPub: null, e2eeVersion: '', pin: '', pinAttempts: 0,
    });
    this.qr.set(rec.id, rec);
    return rec;
  }

  qrExpired(rec) { return this.sim.clock.now() >= rec.expiresAt || rec.state === 'cancelled'; }

  findQr(ref) {
    if (!ref) {
      const open = [...this.qr.values()].filter((r) => r.state !== 'done' && r.state !== 'cancelled');
      return open[open.length - 1] || null;
    }
    if (this.qr.has(ref)) return this.qr.get(ref);
    try {
      const u = new URL(ref);
      const id = u.pathname.split('/').filter(Boolean).pop();
      return this.qr.get(id) || null;
    } catch { return null; }
  }

  // The phone reads the QR code. With the URL as shown by the device it learns the login
  // public key from its "secret" member, which the key chain is later encrypted for.
  scanQr({ url, session, account } = {}) {
    const rec = this.findQr(url || session);
    if (!rec) throw new Error('no such QR login session');
    if (rec.state !== 'qr') throw new Error(`QR session is ${rec.state}, not waiting for a scan`);
    if (this.qrExpired(rec)) throw new Error('QR session expired');
    const u = this.phoneAccount(account);
    let loginPub = null;
    let e2eeVersion = '';
    if (url) {
      const q = new URL(url).searchParams;
      const secret = q.get('secret');
      e2eeVersion = q.get('e2eeVersion') || '';
      if (secret) {
        const key = Buffer.from(secret, 'base64');
        if (key.length !== 32) throw new Error(`QR secret holds ${key.length} bytes, not a 32-byte key`);
        loginPub = key;
      }
    }
    rec.mid = u.mid;
    rec.loginPub = loginPub;
    rec.e2eeVersion = e2eeVersion;
    rec.scannedAt = this.sim.clock.now();
    rec.set('scanned');
    this.sim.log(`phone of ${u.alias} scanned a QR code${loginPub ? '' : ' (no secret: no key chain)'}`);
    return { session: rec.id, account: u.mid, keyChain: !!loginPub };
  }

  createPin(rec) {
    rec.pin = randomDigits(6);
    rec.pinCreated = true;
    rec.emit('change', rec.state);
    const p = this.sim.settings.phone;
    if (p.autoPin) this.later(p.pinDelayMs, () => { if (rec.state === 'scanned') this.enterQrPin(rec, rec.pin); });
    return rec.pin;
  }

  enterQrPin(rec, pin) {
    if (!rec.pinCreated || rec.state !== 'scanned') throw new Error(`QR session ${rec.id} does not wait for a PIN`);
    if (String(pin) !== rec.pin) { rec.pinAttempts++; return { accepted: false, attempts: rec.pinAttempts }; }
    rec.set('verified');
    return { accepted: true };
  }

  // --- password logins ------------------------------------------------------------
  newRsaSession(keyName) {
    const sessionKey = randomToken(12);
    this.rsaSessions.set(keyName, { sessionKey, expiresAt: this.sim.clock.now() + 300e3, used: false });
    return sessionKey;
  }

  createPasswordLogin({ mid, e2ee, secret, device }) {
    const now = this.sim.clock.now();
    const rec = new LoginRecord({
      kind: 'password', verifier: randomToken(24), mid, e2ee, secret, device, state: 'waiting',
      lastVerifier: null,
      createdAt: now, expiresAt: now + this.sim.settings.passwordLoginLifetimeSec * 1000,
      pinCode: e2ee ? '' : randomDigits(6), loginPub: null, chain: null, pinAttempts: 0,
    });
    rec.lastVerifier = rec.verifier; // the completion takes only the one the last step gave
    this.password.set(rec.verifier, rec);
    const p = this.sim.settings.phone;
    if (!e2ee && p.autoPin) this.later(p.pinDelayMs, () => { if (rec.state === 'waiting') this.enterPasswordPin(rec, rec.pinCode); });
    return rec;
  }

  findPassword(verifier) {
    if (verifier) return this.password.get(verifier) || null;
    const open = [...new Set(this.password.values())].filter((r) => r.state === 'waiting');
    return open[open.length - 1] || null;
  }

  // The user types the PIN the device shows into the phone. With letter sealing the
  // phone opens the login secret with it and encrypts the account's key chain for the
  // key inside; a wrong PIN gives a wrong key, which the device's confirmation hash then
  // shows.
  enterPasswordPin(rec, pin) {
    if (rec.state !== 'waiting') throw new Error(`password login is ${rec.state}, not waiting for the phone`);
    if (!rec.e2ee) {
      if (!rec.pinCode && !/^\d{6}$/.test(String(pin))) return { accepted: false, attempts: ++rec.pinAttempts };
      if (rec.pinCode && String(pin) !== rec.pinCode) { rec.pinAttempts++; return { accepted: false, attempts: rec.pinAttempts }; }
      rec.set('confirmed');
      return { accepted: true };
    }
    rec.loginPub = openLoginSecret(rec.secret, String(pin));
    rec.chain = this.keyChainFor(rec.mid, rec.loginPub);
    rec.set('confirmed');
    return { accepted: true };
  }

  keyChainFor(mid, loginPub) {
    const u = this.sim.model.mustUser(mid);
    const s = this.sim.settings;
    const chain = encryptKeyChain(loginPub, u.e2eeKeys, { padding: s.keyChainPadding });
    const pub = s.serverKeyWithTypeByte ? Buffer.concat([Buffer.from([0x05]), chain.server.pub]) : chain.server.pub;
    const current = this.sim.model.currentKey(u);
    return { ...chain, publicKeyB64: pub.toString('base64'), keyId: current ? String(current.rawKeyId) : '', e2eeVersion: '1' };
  }

  // The phone declines the login.
  reject({ session, verifier, reason } = {}) {
    let rec = null;
    if (verifier) rec = this.findPassword(verifier);
    else if (session) rec = this.findQr(session);
    else rec = this.findQr() || this.findPassword();
    if (!rec) throw new Error('no such login');
    rec.rejectReason = reason || 'authentication failed';
    rec.set(rec.kind === 'qr' ? 'cancelled' : 'rejected');
    return { rejected: rec.kind === 'qr' ? rec.id : rec.verifier };
  }

  pending() {
    const now = this.sim.clock.now();
    const qr = [...this.qr.values()].filter((r) => r.state !== 'done').map((r) => ({
      kind: 'qr', session: r.id, state: r.state, account: r.mid, pinCreated: !!r.pinCreated,
      pin: r.pin || undefined, keyChain: !!r.loginPub, expired: now >= r.expiresAt, callbackUrl: r.callbackUrl,
    }));
    const pw = [...new Set(this.password.values())].filter((r) => r.state !== 'done').map((r) => ({
      kind: 'password', verifier: r.verifier, state: r.state, account: r.mid, e2ee: r.e2ee,
      pinCode: r.pinCode || undefined, expired: now >= r.expiresAt,
    }));
    return [...qr, ...pw];
  }
}

// Waits until `ready()` holds, the record changes to a final state, the time runs out or
// the client goes away. Resolves 'ready' | 'timeout' | 'closed'.
function waitFor(rec, ctx, ms, ready) {
  return new Promise((resolve) => {
    if (ready()) { resolve('ready'); return; }
    let timer = null;
    const finish = (r) => {
      clearTimeout(timer);
      rec.off('change', onChange);
      ctx.res.off('close', onClose);
      resolve(r);
    };
    const onChange = () => { if (ready()) finish('ready'); };
    const onClose = () => finish('closed');
    timer = setTimeout(() => finish(ready() ? 'ready' : 'timeout'), Math.max(0, ms));
    rec.on('change', onChange);
    ctx.res.on('close', onClose);
  });
}

module.exports = { Logins, LoginRecord, waitFor };
