'use strict';
// Device sessions and their tokens. An access token has an issue time and a duration
// after which it is expired (calls answer "refresh required"); the refresh token is
// rotated on every refresh; logging a session out revokes all of its tokens, which then
// answer with the logged-out forms.

const { randomToken } = require('./ids');

class TokenStore {
  constructor(clock, settings) {
    this.clock = clock;
    this.settings = settings;
    this.sessions = new Map();
    this.access = new Map();
    this.refresh = new Map();
    this.certificates = new Map(); // certificate -> { mid, revoked }
    this.counter = 0;
  }

  // Opens a device session for a user and issues its first token pair.
  openSession(mid, device = {}) {
    const id = `SIM${(++this.counter).toString().padStart(6, '0')}${randomToken(6)}`;
    const s = { id, mid, device, createdAt: this.clock.now(), loggedOut: false, loggedOutReason: '', accessTokens: [], refreshToken: null };
    this.sessions.set(id, s);
    const pair = this.issue(s);
    return { session: s, ...pair };
  }

  issue(s, opts = {}) {
    const now = this.clock.now();
    const durationSec = opts.durationSec !== undefined ? opts.durationSec : this.settings.accessTokenLifetimeSec;
    const a = { token: randomToken(32), sessionId: s.id, issuedAt: now, durationSec, expiresAt: now + durationSec * 1000 };
    this.access.set(a.token, a);
    s.accessTokens.push(a.token);
    if (s.refreshToken) this.refresh.delete(s.refreshToken.token);
    const r = { token: randomToken(32), sessionId: s.id, issuedAt: now, expiresAt: now + this.settings.refreshTokenLifetimeSec * 1000 };
    this.refresh.set(r.token, r);
    s.refreshToken = r;
    return { access: a, refresh: r };
  }

  // 'unknown' | 'expired' | 'loggedOut' | 'valid', with the records.
  checkAccess(token) {
    const a = token ? this.access.get(token) : null;
    if (!a) return { state: 'unknown' };
    const s = this.sessions.get(a.sessionId);
    if (!s) return { state: 'unknown' };
    if (s.loggedOut) return { state: 'loggedOut', access: a, session: s };
    if (a.revoked) return { state: 'unknown', access: a, session: s };
    if (this.clock.now() >= a.expiresAt) return { state: 'expired', access: a, session: s };
    return { state: 'valid', access: a, session: s };
  }

  // Exchanges a refresh token. The old access tokens of the session stay valid until
  // their own expiry unless settings.revokeOldAccessOnRefresh is set.
  useRefresh(token) {
    const known = this.refresh.get(token);
    if (!known) {
      const reused = [...this.sessions.values()].find((s) => s.usedRefreshTokens && s.usedRefreshTokens.has(token));
      if (reused) return { error: { code: 1000, reason: reused.loggedOut ? 3 : 4 } };
      return { error: { code: 1000, reason: 1 } };
    }
    const s = this.sessions.get(known.sessionId);
    if (!s || s.loggedOut) return { error: { code: 1000, reason: 3 } };
    if (this.clock.now() >= known.expiresAt) return { error: { code: 1000, reason: 2 } };
    if (this.settings.revokeOldAccessOnRefresh) {
      for (const t of s.accessTokens) { const a = this.access.get(t); if (a) a.revoked = true; }
    }
    if (!s.usedRefreshTokens) s.usedRefreshTokens = new Set();
    if (this.settings.rotateRefreshToken) s.usedRefreshTokens.add(token);
    const prev = s.refreshToken;
    const pair = this.issue(s);
    if (!this.settings.rotateRefreshToken) {
      this.refresh.delete(pair.refresh.token);
      s.refreshToken = prev;
      this.refresh.set(prev.token, prev);
      return { session: s, access: pair.access, refresh: null };
    }
    return { session: s, access: pair.access, refresh: pair.refresh };
  }

  logout(sessionId, reason = 'logged out') {
    const s = this.sessions.get(sessionId);
    if (!s || s.loggedOut) return false;
    s.loggedOut = true;
    s.loggedOutReason = reason;
    return true;
  }

  sessionsOf(mid) { return [...this.sessions.values()].filter((s) => s.mid === mid); }

  expireAccess(token) {
    const a = this.access.get(token);
    if (!a) return false;
    a.expiresAt = this.clock.now() - 1;
    return true;
  }

  issueCertificate(mid) {
    const c = randomToken(48);
    this.certificates.set(c, { mid, revoked: false, issuedAt: this.clock.now() });
    return c;
  }
  certificateValid(cert, mid) {
    const c = cert ? this.certificates.get(cert) : null;
    return !!c && !c.revoked && (mid === undefined || c.mid === mid);
  }
  certificateOwner(cert) {
    const c = cert ? this.certificates.get(cert) : null;
    return c && !c.revoked ? c.mid : null;
  }
}

module.exports = { TokenStore };
