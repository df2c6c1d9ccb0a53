'use strict';
// The control operations, shared by the in-process API (sim.control.name(args)) and the
// HTTP control endpoint (POST /control/<name> with the arguments as a JSON object). Each
// takes one plain object and returns a JSON-friendly value (or a promise of one).

const { plainStruct } = require('./http/plain');
const { exportedKey } = require('./crypto/e2ee');
const { messageStruct } = require('./records');
const { OP } = require('./model');

function userInfo(sim, u, withKeys) {
  const out = {
    mid: u.mid, alias: u.alias, displayName: u.displayName, email: u.email || undefined, userId: u.userId || undefined,
    revision: u.revision.toString(), contacts: [...u.contacts.keys()],
    e2eeLogin: u.e2eeLogin,
    currentKeyId: sim.model.currentKey(u) ? sim.model.currentKey(u).rawKeyId : null,
  };
  if (withKeys) {
    out.keys = u.e2eeKeys.map((k) => ({
      rawKeyId: k.rawKeyId, version: k.version, publicKey: k.pub.toString('base64'), exported: exportedKey(k),
    }));
  }
  return out;
}

const messageInfo = (m) => ({ ...plainStruct(messageStruct(m).v), id: m.id });

function install(sim) {
  const { model, tokens, logins, faults, recorder, push } = sim;
  const need = (x, what) => { if (x === undefined || x === null || x === '') throw new Error(`${what} is required`); return x; };
  const sessionsFor = (a) => {
    if (a.session) return [tokens.sessions.get(a.session)].filter(Boolean);
    if (a.token) { const r = tokens.checkAccess(a.token); return r.session ? [r.session] : []; }
    if (a.account) return tokens.sessionsOf(model.mustUser(a.account).mid);
    throw new Error('account, session or token is required');
  };

  const ops = {
    state: () => ({
      now: sim.clock.now(),
      accounts: [...model.users.values()].map((u) => userInfo(sim, u, false)),
      chats: [...model.chats.values()].map((c) => ({ id: c.id, alias: c.alias, kind: c.kind, name: c.name, members: [...c.members.keys()] })),
      sessions: [...tokens.sessions.values()].map((s) => ({ id: s.id, account: s.mid, loggedOut: s.loggedOut, device: s.device, createdAt: s.createdAt })),
      pendingLogins: logins.pending(),
      push: [...push.connections].map((c) => c.info()),
      faults: faults.list(),
      lastRequest: recorder.last(),
    }),
    // Event-loop and CPU use of the simulator process, for throughput measurements.
    stats: () => {
      const elu = require('node:perf_hooks').performance.eventLoopUtilization();
      const cpu = process.cpuUsage();
      return { eventLoop: { activeMs: elu.active, idleMs: elu.idle }, cpuMs: (cpu.user + cpu.system) / 1000, requests: recorder.last() };
    },
    settings: (patch = {}) => {
      for (const [k, v] of Object.entries(patch)) {
        if (v && typeof v === 'object' && !Array.isArray(v) && sim.settings[k] && typeof sim.settings[k] === 'object') Object.assign(sim.settings[k], v);
        else sim.settings[k] = v;
      }
      return sim.settings;
    },
    user: (a) => userInfo(sim, model.mustUser(need(a.account, 'account')), true),
    addUser: (spec) => userInfo(sim, model.addUser(spec), true),
    addOwnKey: (a) => {
      const u = model.mustUser(need(a.account, 'account'));
      const k = model.addOwnKey(u, a);
      return { rawKeyId: k.rawKeyId, version: k.version, publicKey: k.pub.toString('base64') };
    },
    addContact: (a) => { model.addContact(need(a.owner, 'owner'), need(a.contact, 'contact'), a); return { ok: true }; },
    addChat: (spec) => { const c = model.addChat(spec); return { id: c.id, kind: c.kind }; },
    // A message from any user (a peer) into a chat; its operations reach the push streams.
    sendMessage: (a) => messageInfo(model.postMessage({ ...a, from: need(a.from, 'from'), to: need(a.to, 'to') })),
    messages: (a) => model.messagesOf(model.mustUser(need(a.account, 'account')).mid, model.resolve(need(a.chat, 'chat'))).map(messageInfo),
    markRead: (a) => messageInfo(model.markRead(model.mustUser(need(a.account, 'account')).mid, model.resolve(need(a.chat, 'chat')), a.messageId || '')),
    addOperation: (a) => {
      const op = model.addOp(need(a.account, 'account'), { ...a, type: a.type !== undefined ? a.type : OP.END_OF_OPERATION, message: a.messageId ? model.messagesById.get(a.messageId) : null });
      return { revision: op.revision.toString(), type: op.type };
    },
    setRevisions: (a) => {
      const u = model.mustUser(need(a.account, 'account'));
      if (a.globalRevision !== undefined) u.globalRevision = BigInt(a.globalRevision);
      if (a.individualRevision !== undefined) u.individualRevision = BigInt(a.individualRevision);
      return { globalRevision: u.globalRevision.toString(), individualRevision: u.individualRevision.toString() };
    },
    // Tokens for an account without a login, as if a device had logged in earlier.
    issueTokens: (a) => {
      const u = model.mustUser(need(a.account, 'account'));
      const { session, access, refresh } = tokens.openSession(u.mid, { method: 'control', systemName: 'control', modelName: 'control' });
      if (a.durationSec !== undefined) { access.durationSec = Number(a.durationSec); access.expiresAt = access.issuedAt + access.durationSec * 1000; }
      return {
        mid: u.mid, session: session.id, accessToken: access.token, refreshToken: refresh.token,
        durationUntilRefreshSec: access.durationSec, tokenIssueTimeEpochSec: Math.floor(access.issuedAt / 1000),
        certificate: tokens.issueCertificate(u.mid),
      };
    },
    expireAccessToken: (a) => {
      let n = 0;
      if (a.token) n += tokens.expireAccess(a.token) ? 1 : 0;
      else for (const s of sessionsFor(a)) for (const t of s.accessTokens) n += tokens.expireAccess(t) ? 1 : 0;
      for (const c of push.connections) c.answerPending(); // held syncs of those tokens get 119 now
      return { expired: n };
    },
    logoutSession: (a) => ({ loggedOut: sessionsFor(a).filter((s) => sim.logoutSession(s.id, a.reason || 'removed on the phone')).map((s) => s.id) }),
    revokeCertificate: (a) => { const c = tokens.certificates.get(need(a.certificate, 'certificate')); if (c) c.revoked = true; return { revoked: !!c }; },
    advanceClock: (a) => {
      const now = sim.clock.advance(Number(need(a.ms, 'ms')));
      for (const c of push.connections) c.answerPending(); // tokens that expired on the way
      return { now };
    },
    // The phone.
    pendingLogins: () => logins.pending(),
    phoneScan: (a) => logins.scanQr(a),
    phoneEnterPin: (a) => {
      const pin = need(a.pin, 'pin');
      if (a.verifier) return logins.enterPasswordPin(need(logins.findPassword(a.verifier), 'password login'), pin);
      const qr = a.session ? logins.findQr(a.session) : logins.findQr();
      if (qr && qr.pinCreated && qr.state === 'scanned') return logins.enterQrPin(qr, pin);
      const pw = logins.findPassword();
      if (pw) return logins.enterPasswordPin(pw, pin);
      throw new Error('no login waits for a PIN');
    },
    phoneReject: (a) => logins.reject(a),
    setPhone: (a) => Object.assign(sim.settings.phone, a),
    // Faults.
    addFault: (rule) => ({ id: faults.add(rule) }),
    removeFault: (a) => ({ removed: faults.remove(need(a.id, 'id')) }),
    clearFaults: () => { faults.clear(); return { ok: true }; },
    faults: () => faults.list(),
    // Recorded requests.
    requests: (f = {}) => recorder.find(f),
    clearRequests: () => { recorder.clear(); return { ok: true }; },
    // What requests got wrong (malformed calls the service refused); with `all`, every
    // problem the simulator recorded anywhere (see problemReport).
    problems: (f = {}) => ([true, 'true', '1'].includes(f.all) ? sim.problemReport() : sim.problems).filter((p) => (!f.method || p.method === f.method)
      && (!f.account || p.account === model.resolve(f.account)) && (f.since === undefined || p.request > Number(f.since))),
    clearProblems: () => { sim.clearProblems(); return { ok: true }; },
    waitForRequest: (f = {}) => recorder.waitFor(f, Number(f.timeoutMs || 5000)),
    // Push streams.
    pushConnections: (a = {}) => push.select(a.account).map((c) => c.info()),
    waitForPush: async (a = {}) => (await push.waitForConnection(a.account, Number(a.timeoutMs || 5000))).info(),
    pushPing: async (a = {}) => ({ pingIds: await Promise.all(push.select(a.account).map((c) => c.ping())) }),
    pushAck: async (a = {}) => { await Promise.all(push.select(a.account).map((c) => c.ack(a.value, a.hex ? Buffer.from(a.hex, 'hex') : undefined))); return { ok: true }; },
    pushDrop: (a = {}) => { const cs = push.select(a.account); cs.forEach((c) => c.drop(a.how || 'end')); return { dropped: cs.length }; },
    pushIdle: (a = {}) => { const cs = push.select(a.account); cs.forEach((c) => c.idle()); return { idle: cs.length }; },
    forceFullSync: (a) => {
      const u = model.mustUser(need(a.account, 'account'));
      u.fullSyncPending = true;
      for (const c of push.select(u.mid)) c.answerPending();
      return { nextRevision: u.revision.toString() };
    },
    setSyncEncoding: (a) => {
      const enc = need(a.encoding, 'encoding');
      if (!['compact', 'tmc', 'alternate'].includes(enc)) throw new Error(`unknown encoding ${enc}`);
      if (!a.account) sim.settings.syncEncoding = enc;
      for (const c of push.select(a.account)) c.encoding = enc;
      return { encoding: enc };
    },
  };
  for (const [name, fn] of Object.entries(ops)) sim.defineControl(name, fn);
}

module.exports = { install, userInfo };
