'use strict';
// Object storage ("OBS"): media objects by service, SID and object id with their
// variants, the object-storage access tokens that "acquireEncryptedAccessToken" hands
// out, and the encoding state a fresh object reports for a while.

const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

const DEFAULTS = Object.freeze({
  tokenLifetimeSec: 3600, // the number in front of the token; 0 means "do not cache"
  tokenReply: 'normal', // 'normal' | 'noSeparator' (a reply the device must refuse)
  encodeChecks: { image: 0, video: 0, audio: 0, file: 0 }, // info checks answering "ing"
  encodeMs: 0, // and/or service time during which a new object is still encoding
  plainImageOriginal: false, // plain images are also stored under the "original" variant
  accessRefusalStatus: 403, // answer to a wrong "p" or an "x-talk-meta" naming the wrong message (403 or 404)
  refusedExtensions: ['exe', 'apk', 'bat', 'cmd', 'com', 'msi', 'scr'],
  requireTalkMeta: true, // downloads of encrypted objects must name their message
  maxObjectBytes: 64 * 1024 * 1024,
  // A token works only while the access token it was fetched with does: not after that
  // token's refresh or expiry (false: for the whole device session).
  tokenTiedToAccess: true,
});

const SIDS = Object.freeze({ emi: 'image', emv: 'video', ema: 'audio', emf: 'file', m: 'media' });
const KIND_OF_TYPE = Object.freeze({ 1: 'image', 2: 'video', 3: 'audio', 14: 'file' });
const ENC_SID_OF_TYPE = Object.freeze({ 1: 'emi', 2: 'emv', 3: 'ema', 14: 'emf' });

class ObjectStore extends EventEmitter {
  constructor(sim) {
    super();
    this.setMaxListeners(0);
    this.sim = sim;
    this.settings = sim.settings.obs;
    this.objects = new Map(); // "service/sid/oid" -> object
    this.tokens = new Map(); // token -> { mid, sessionId, issuedAt, expiresAt }
    this.dropOidHeader = 0; // the next N SID uploads answer without "x-obs-oid"
    // "<mid> <service/sid/oid>" of object-information checks not yet followed by a download.
    this.checked = new Set();
  }

  static key(service, sid, oid) { return `${service}/${sid}/${oid}`; }

  // ----- tokens -----

  issueToken(session, access) {
    const token = `obs${crypto.randomBytes(24).toString('base64url')}`;
    const now = this.sim.clock.now();
    const life = Number(this.settings.tokenLifetimeSec);
    // A lifetime of 0 still lets the token work for a while: the device just must not
    // keep it.
    const rec = { token, mid: session.mid, sessionId: session.id, access: access ? access.token : null, issuedAt: now, expiresAt: now + (life > 0 ? life : 600) * 1000 };
    this.tokens.set(token, rec);
    return rec;
  }

  // 'valid' | 'unknown' | 'expired' | 'loggedOut', with the token record.
  checkToken(token) {
    const t = token ? this.tokens.get(token) : null;
    if (!t) return { state: 'unknown' };
    const s = this.sim.tokens.sessions.get(t.sessionId);
    if (!s || s.loggedOut) return { state: 'loggedOut', token: t };
    if (t.revoked) return { state: 'unknown', token: t };
    if (this.sim.clock.now() >= t.expiresAt) return { state: 'expired', token: t };
    if (t.access && this.settings.tokenTiedToAccess) {
      const a = this.sim.tokens.checkAccess(t.access);
      if (a.state === 'expired') return { state: 'expired', token: t, why: 'its access token expired' };
      if (a.state !== 'valid') return { state: 'unknown', token: t, why: 'its access token is no longer valid' };
      if (s.accessTokens.at(-1) !== t.access) return { state: 'expired', token: t, why: 'its access token was refreshed' };
    }
    return { state: 'valid', token: t };
  }

  expireTokens(mid) {
    let n = 0;
    for (const t of this.tokens.values()) if (!mid || t.mid === mid) { t.expiresAt = this.sim.clock.now() - 1; n++; }
    return n;
  }

  // ----- objects -----

  newOid() { return crypto.randomBytes(16).toString('hex'); }

  // spec: { service, sid, oid, data, variants: { original: Buffer }, owner, kind,
  //         messageId, pop, encodeChecks, encodeMs, encrypted, contentType }
  put(spec) {
    const service = spec.service || 'talk';
    const sid = spec.sid;
    const oid = spec.oid || this.newOid();
    const kind = spec.kind || SIDS[sid] || 'file';
    const data = Buffer.from(spec.data || Buffer.alloc(0));
    const checks = spec.encodeChecks !== undefined ? Number(spec.encodeChecks)
      : Number((this.settings.encodeChecks || {})[kind] || 0);
    const encodeMs = spec.encodeMs !== undefined ? Number(spec.encodeMs) : Number(this.settings.encodeMs || 0);
    const obj = {
      service, sid, oid, kind, data, variants: new Map(), owner: spec.owner || null,
      messageId: spec.messageId || null, pop: spec.pop || null, encrypted: !!spec.encrypted,
      contentType: spec.contentType || 'application/octet-stream',
      createdTime: this.sim.clock.now(), encodeChecksLeft: checks,
      encodedAt: this.sim.clock.now() + encodeMs, infoStatus: spec.infoStatus || null,
      uploadedBy: spec.uploadedBy || 'simulator', sha256: crypto.createHash('sha256').update(data).digest('hex'),
      downloads: 0, infoChecks: 0,
    };
    for (const [name, bytes] of Object.entries(spec.variants || {})) obj.variants.set(name, Buffer.from(bytes));
    this.objects.set(ObjectStore.key(service, sid, oid), obj);
    this.emit('stored', obj);
    return obj;
  }

  get(service, sid, oid) { return this.objects.get(ObjectStore.key(service, sid, oid)) || null; }

  findByOid(oid) {
    for (const o of this.objects.values()) if (o.oid === oid) return o;
    return null;
  }

  remove(service, sid, oid) { return this.objects.delete(ObjectStore.key(service, sid, oid)); }

  // Whether the object still encodes; an info check uses up one "ing" answer.
  encoding(obj, consume) {
    if (obj.encodeChecksLeft > 0) {
      if (consume) obj.encodeChecksLeft--;
      return true;
    }
    return this.sim.clock.now() < obj.encodedAt;
  }

  describe(obj, withData) {
    const out = {
      service: obj.service, sid: obj.sid, oid: obj.oid, kind: obj.kind, size: obj.data.length, sha256: obj.sha256,
      variants: [...obj.variants.keys()], owner: obj.owner, messageId: obj.messageId, pop: obj.pop || undefined,
      encrypted: obj.encrypted, uploadedBy: obj.uploadedBy, createdTime: obj.createdTime,
      encoding: this.encoding(obj, false), downloads: obj.downloads, infoChecks: obj.infoChecks,
    };
    if (withData) out.data = obj.data.toString('base64');
    return out;
  }
}

module.exports = { ObjectStore, DEFAULTS, SIDS, KIND_OF_TYPE, ENC_SID_OF_TYPE };
