'use strict';
// The simulator: four TLS listeners on loopback (gateway, object storage, profile-picture
// CDN, sticker CDN), an HTTP control endpoint, the service model, and the services on
// the gateway. Object storage and the CDNs have no routes of their own here; extension
// modules (sim.use) add them, as they add Talk methods, control operations and scenario
// sections.

const { makeCertificates } = require('./crypto/tls');
const rsa = require('./crypto/rsa');
const { SimServer } = require('./http/server');
const { Faults } = require('./http/faults');
const { Recorder } = require('./http/recorder');
const { Clock } = require('./clock');
const { Model } = require('./model');
const { TokenStore } = require('./tokens');
const { Logins } = require('./logins');
const { PushHub } = require('./push');
const { ThriftService } = require('./gateway/thrift');

const DEFAULTS = Object.freeze({
  host: '127.0.0.1',
  ports: { gateway: 0, obs: 0, profileCdn: 0, stickerCdn: 0, control: 0 },
  controlEndpoint: true,
  log: 'none', // 'stderr' | 'none' | a function
  strictHeaders: true,
  maxBodyBytes: 64 * 1024 * 1024,
  authPath: '/api/v4p/rs',
  accessTokenLifetimeSec: 3600,
  refreshTokenLifetimeSec: 30 * 86400,
  rotateRefreshToken: true,
  revokeOldAccessOnRefresh: false,
  refreshRetry: { initialDelayMs: 1000, maxDelayMs: 60000, multiplier: 2.0, jitterRate: 0.1 },
  longPollMaxMs: 180000,
  qrSessionLifetimeSec: 300,
  qrLongPollingMaxCount: 10,
  qrLongPollingIntervalSec: 30,
  qrCallbackBase: 'https://line.me/R/au/lgn/sq/',
  qrCallbackQuery: '',
  qrNonce: true,
  qrE2EEMetaField: 10,
  qrE2EEMetaForm: 'map', // 'map' | 'e2eeInfo'
  passwordLoginLifetimeSec: 180,
  // How a wrong password is refused: by 'loginV2' (TalkException 1), or by the confirmation
  // 'poll' (loginV2 hands out a verifier; the poll answers the refusal JSON).
  wrongPasswordRefusal: 'loginV2',
  // Whether a login without E2EE gets a PIN of the service's own (else the device shows its own).
  servicePinCode: true,
  // Whether the completion's reply carries its unused optional fields as empty texts.
  loginReplyEmptyFields: false,
  // The service compares e-mails exactly as sent (never trimmed); true ignores letter case.
  emailIgnoreCase: false,
  // Application types (first part of x-line-application) whose device profile speaks the
  // binary protocol to the authentication service; every other call of every device is compact.
  binaryAuthDevices: [],
  // A call in the other encoding is refused (HTTP 400) as well as recorded as a problem.
  strictProtocol: true,
  loginPollExpiry: 410, // 410 | 408 | 'json'
  lf1Form: 'keyChain', // 'keyChain' | 'token' | 'plain'
  keyChainPadding: 'pkcs7', // 'pkcs7' | 'zero'
  serverKeyWithTypeByte: false,
  phone: { account: null, autoPin: false, pinDelayMs: 300, acceptCertificates: true },
  syncEncoding: 'compact', // 'compact' | 'tmc' | 'alternate'
  syncEncodingByQuery: false,
  pushPingIntervalMs: 30000,
  pushPieceBytes: 16384,
  opLogRetention: 5000,
  maxContactsPerCall: 100,
  maxChatsPerCall: 100,
  maxMessagesPerCall: 200,
  // Where a "getMessageBoxes" page starts: 'after' the box named in field 1, or 'at' it
  // (the named box comes again first).
  messageBoxPageStart: 'after',
  // Whether "getPreviousMessagesV2WithRequest" answers with the anchor message itself
  // ('include') or only the messages before it ('exclude').
  previousMessagesAnchor: 'include',
  // Whether a room's chat record carries the group extra with its member list ('list') or no
  // extra at all ('none').
  roomMembers: 'list',
  // Whether groups and rooms the account is only invited to are answered by "getChats"
  // ('include' | 'exclude') and listed by "getMessageBoxes" ('exclude' | 'include').
  getChatsInvited: 'include',
  messageBoxesInvited: 'exclude',
  rsaPrivateKeyPem: null,
});

// What kept a peer from opening a message the device sent, or its media: the device's fault.
function openingFaults(e) {
  if (!e.byDevice) return [];
  const out = [];
  if (e.error) out.push(`cannot open the message: ${e.error}`);
  if (e.media && e.media.status === 'error') out.push(`cannot open the media: ${e.media.error}`);
  return out;
}

const isPlain = (x) => x && typeof x === 'object' && !Array.isArray(x) && Object.getPrototypeOf(x) === Object.prototype;

// A deep copy of `base` with `patch` applied, so no two simulators share a settings object.
function merge(base, patch) {
  const out = {};
  for (const [k, val] of Object.entries(base)) out[k] = isPlain(val) ? merge(val, {}) : val;
  for (const [k, val] of Object.entries(patch || {})) {
    if (isPlain(val) && isPlain(base[k])) out[k] = merge(base[k], val);
    else out[k] = val;
  }
  return out;
}

class Simulator {
  constructor(opts = {}) {
    this.settings = merge(DEFAULTS, opts.settings || {});
    this.clock = new Clock();
    this.faults = new Faults();
    this.recorder = new Recorder();
    this.model = new Model(this.clock, this.settings);
    this.tokens = new TokenStore(this.clock, this.settings);
    this.logins = new Logins(this);
    this.push = new PushHub(this);
    this.hooks = { beforeSend: [], afterSend: [], logout: [], stop: [] };
    this.services = new Map();
    this.modules = [];
    this.timers = new Set();
    this.control = {};
    this.scenarioSections = new Map();
    this.problems = [];
    // How many of a holder's problems (record, inbox entry, group key) clearProblems saw.
    this.problemsCleared = new WeakMap();
    this.rsa = null;
  }

  // Records what a request got wrong that the service refuses (or would misread): on the
  // request's record and in the simulator's problem log.
  problem(ctx, method, text) {
    const rec = ctx && ctx.record;
    const entry = { at: Date.now(), request: rec ? rec.id : null, method, account: rec ? rec.account : undefined, problem: text };
    this.problems.push(entry);
    if (this.problems.length > 5000) this.problems.splice(0, this.problems.length - 5000);
    if (rec) (rec.problems || (rec.problems = [])).push(text);
    this.log(`problem: ${method}: ${text}`);
    return entry;
  }

  // Everything the simulator noticed a client get wrong and not cleared since: the problem
  // log, the requests' header problems and problems, what the peers found odd in messages
  // they opened, and group-key copies that do not agree. One list, so that a test can
  // insist on none.
  problemReport() {
    const out = [];
    const seen = new Set();
    const fresh = (holder, key) => {
      const list = key === 'opening' ? openingFaults(holder) : holder[key];
      if (!Array.isArray(list)) return [];
      const done = (this.problemsCleared.get(holder) || {})[key] || 0;
      return list.slice(done);
    };
    for (const p of this.problems) {
      seen.add(`${p.request}\n${p.problem}`);
      out.push({ source: 'log', ...p });
    }
    for (const e of this.recorder.withProblems()) {
      const where = { request: e.id, server: e.server, path: e.path, method: e.thrift ? e.thrift.method : undefined, account: e.account };
      for (const text of fresh(e, 'headerProblems')) out.push({ source: 'header', ...where, problem: text });
      for (const text of fresh(e, 'problems')) {
        if (!seen.has(`${e.id}\n${text}`)) out.push({ source: 'request', ...where, problem: text });
      }
    }
    if (this.peers) {
      for (const box of this.peers.inboxes.values()) {
        for (const e of box) {
          for (const text of [...fresh(e, 'problems'), ...fresh(e, 'opening')]) out.push({ source: 'inbox', viewer: e.viewer, message: e.id, problem: text });
        }
      }
    }
    if (this.e2ee) {
      for (const [chat, g] of this.e2ee.groups) {
        for (const k of g.keys) {
          for (const text of fresh(k, 'problems')) out.push({ source: 'groupKey', chat, groupKeyId: k.groupKeyId, problem: text });
        }
      }
    }
    return out;
  }

  clearProblems() {
    this.problems = [];
    const mark = (holder, ...keys) => {
      const m = {};
      for (const k of keys) {
        const list = k === 'opening' ? openingFaults(holder) : holder[k];
        m[k] = Array.isArray(list) ? list.length : 0;
      }
      this.problemsCleared.set(holder, m);
    };
    for (const e of this.recorder.withProblems()) mark(e, 'headerProblems', 'problems');
    this.recorder.dropped = [];
    if (this.peers) for (const box of this.peers.inboxes.values()) for (const e of box) mark(e, 'problems', 'opening');
    if (this.e2ee) for (const g of this.e2ee.groups.values()) for (const k of g.keys) if (k.problems.length) mark(k, 'problems');
  }

  log(msg) {
    const l = this.settings.log;
    if (typeof l === 'function') l(msg);
    else if (l === 'stderr') process.stderr.write(`${new Date().toISOString()} sim: ${msg}\n`);
  }

  rsaKey() {
    if (!this.rsa) this.rsa = this.settings.rsaPrivateKeyPem ? Promise.resolve(rsa.fromPrivateKey(this.settings.rsaPrivateKeyPem)) : rsa.generate();
    return this.rsa;
  }

  // A Thrift service on a gateway path; created on first use so modules can share it.
  thriftService(path, opts = {}) {
    let s = this.services.get(path);
    if (!s) {
      s = new ThriftService(this, { path, ...opts });
      this.services.set(path, s);
      this.servers.gateway.route({ method: 'POST', path, handler: (ctx) => s.handle(ctx) });
    }
    return s;
  }

  get talk() { return this.thriftService('/S4', { auth: 'access', exceptionKind: 'talk' }); }

  // Installs an extension: module.install(sim) may add Talk methods, routes on any
  // server, control operations (sim.defineControl) and scenario sections
  // (sim.defineScenarioSection).
  use(mod) { mod.install(this); this.modules.push(mod); return this; }

  defineControl(name, fn) { this.control[name] = fn; }
  defineScenarioSection(name, fn) { this.scenarioSections.set(name, fn); }

  every(ms, fn) { const t = setInterval(fn, ms); this.timers.add(t); return t; }
  after(ms, fn) { const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms); this.timers.add(t); return t; }

  // Ends a device session; every open push stream of it answers its sync with the
  // logged-out exception.
  logoutSession(sessionId, reason) {
    const changed = this.tokens.logout(sessionId, reason);
    if (changed) {
      for (const c of this.push.connections) if (c.session && c.session.id === sessionId) c.answerPending();
      for (const h of this.hooks.logout) h(sessionId);
    }
    return changed;
  }

  async start() {
    this.tls = makeCertificates();
    this.caFile = this.tls.caFile;
    this.caPem = this.tls.caPem;
    this.servers = {};
    for (const name of ['gateway', 'obs', 'profileCdn', 'stickerCdn']) this.servers[name] = new SimServer(this, name, this.tls);
    this.rsaKey().catch((e) => this.log(`RSA key generation failed: ${e.message}`));
    require('./gateway/talk').install(this, this.talk);
    require('./gateway/qr').install(this, {
      normal: this.thriftService('/acct/lgn/sq/v1', { exceptionKind: 'qr' }),
      poll: this.thriftService('/acct/lp/lgn/sq/v1', { exceptionKind: 'qr' }),
    });
    require('./gateway/password').install(this, {
      rsa: this.thriftService('/api/v4/TalkService.do', { noAccessHeader: true }),
      auth: this.thriftService(this.settings.authPath, { noAccessHeader: true, deviceProtocol: true }),
      server: this.servers.gateway,
    });
    require('./gateway/tokens').install(this, {
      refresh: this.thriftService('/EXT/auth/tokenrefresh/v1', { exceptionKind: 'refresh' }),
      logoutV2: this.thriftService('/AS4', { auth: 'access' }),
      logoutZ: this.thriftService('/RS4', { auth: 'access' }),
    });
    this.servers.gateway.route({ method: 'POST', path: '/PUSH/1/subs', stream: true, handler: (ctx) => this.push.handle(ctx) });
    require('./control').install(this);
    for (const m of this.pendingModules || []) this.use(m);
    const { host, ports } = this.settings;
    for (const [name, srv] of Object.entries(this.servers)) await srv.listen(ports[name] || 0, host);
    if (this.settings.controlEndpoint) this.controlServer = await require('./control-http').listen(this, ports.control || 0, host);
    this.urls = {
      gateway: this.servers.gateway.baseURL, obs: this.servers.obs.baseURL,
      profileCdn: this.servers.profileCdn.baseURL, stickerCdn: this.servers.stickerCdn.baseURL,
      control: this.controlServer ? this.controlServer.url : null,
    };
    this.ports = Object.fromEntries(Object.entries(this.servers).map(([k, s]) => [k, s.port]));
    if (this.controlServer) this.ports.control = this.controlServer.port;
    return this;
  }

  // The line that the standalone mode prints.
  describe() {
    return {
      ready: true, pid: process.pid, ...this.urls, caFile: this.caFile, ports: this.ports,
      phoneAccount: (() => { try { return this.logins.phoneAccount().mid; } catch { return null; } })(),
    };
  }

  async stop() {
    for (const h of this.hooks.stop) { try { await h(); } catch { /* keep stopping */ } }
    for (const t of this.timers) { clearTimeout(t); clearInterval(t); }
    this.timers.clear();
    this.logins.stop();
    this.push.closeAll();
    const closing = Object.values(this.servers || {}).map((s) => s.close());
    if (this.controlServer) closing.push(this.controlServer.close());
    await Promise.all(closing);
    if (this.tls) this.tls.remove();
  }
}

async function startSimulator(opts = {}) {
  const sim = new Simulator(opts);
  // The E2EE peers, object storage and the CDNs (lib/extensions.js) come with every
  // simulator unless the caller names its own modules.
  sim.pendingModules = opts.modules || [require('./extensions')];
  await sim.start();
  if (opts.scenario) await require('./scenario').apply(sim, opts.scenario);
  return sim;
}

module.exports = { Simulator, startSimulator, DEFAULTS };
