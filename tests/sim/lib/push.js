'use strict';
// The push stream ("/PUSH/1/subs"): one long POST whose request and response bodies are
// both sequences of frames (2-byte big-endian length, 1-byte type, payload). The device
// signs on (type 0) and sends sync requests (type 2); the service answers each with the
// sync reply split over data frames (type 3, stream header = final flag | request id),
// sends pings (type 1) and acknowledgement requests (type 4) and answers the device's.
// A sync request with nothing new is held until an operation arrives.

const crypto = require('node:crypto');
const { readMessage, writeMessage, MSG } = require('./thrift/codec');
const { TStruct, v } = require('./thrift/value');
const { encodeMoreCompact } = require('./thrift/morecompact');
const { plainStruct } = require('./http/plain');
const { syncResponseStruct } = require('./records');
const { exceptionStruct, headerProblems, LOGGED_OUT_REASON, REFRESH_REQUIRED_REASON } = require('./gateway/thrift');

const FRAME = Object.freeze({ SIGN_ON: 0, PING: 1, REQUEST: 2, DATA: 3, ACK: 4 });
const MAX_RECORDED_FRAMES = 1000;

function frame(type, payload) {
  const b = Buffer.alloc(3 + payload.length);
  b.writeUInt16BE(payload.length, 0);
  b[2] = type;
  payload.copy(b, 3);
  return b;
}

class PushConnection {
  constructor(hub, ctx, account, session) {
    this.hub = hub;
    this.sim = hub.sim;
    this.ctx = ctx;
    this.account = account;
    this.session = session;
    this.id = ++hub.counter;
    this.inBuf = Buffer.alloc(0);
    this.signedOn = false;
    this.pending = null; // held sync request
    this.mode = 'normal'; // 'idle': nothing is sent or answered any more
    this.closed = false;
    this.pingId = 0;
    this.pingsSent = new Map(); // id -> hrtime
    this.pingAnswers = [];
    this.ackAnswers = [];
    this.acksSent = new Map(); // the answer each acknowledgement request wants (hex) -> requests outstanding
    this.ackMismatches = []; // answers that match no request, as hex
    this.syncCount = 0;
    this.writeChain = Promise.resolve();
    this.frames = [];
    ctx.record.push = { connection: this.id, frames: this.frames };
    this.encoding = hub.sim.settings.syncEncoding;
    this.onOp = (mid) => { if (mid === this.account.mid && this.pending) this.answerPending(); };
    this.sim.model.on('op', this.onOp);
    this.startPings();
  }

  note(dir, type, info) {
    this.frames.push({ dir, type, at: Date.now(), ...info });
    if (this.frames.length > MAX_RECORDED_FRAMES) this.frames.splice(0, this.frames.length - MAX_RECORDED_FRAMES);
  }

  startPings() {
    const ms = this.sim.settings.pushPingIntervalMs;
    if (ms > 0) this.pingTimer = setInterval(() => { if (this.mode === 'normal') this.ping(); }, ms);
  }

  write(buf) {
    if (this.closed || this.mode === 'idle') return this.writeChain;
    const { res } = this.ctx;
    this.writeChain = this.writeChain.then(() => new Promise((resolve) => {
      if (this.closed) { resolve(); return; }
      try {
        if (res.write(buf)) resolve();
        else {
          const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
          res.on('drain', done); res.on('close', done);
        }
      } catch { resolve(); }
    }));
    return this.writeChain;
  }

  ping() {
    this.pingId = (this.pingId + 1) & 0xffff;
    const p = Buffer.from([2, this.pingId >> 8, this.pingId & 0xff]);
    this.pingsSent.set(this.pingId, process.hrtime.bigint());
    this.note('out', FRAME.PING, { kind: 2, pingId: this.pingId });
    return this.write(frame(FRAME.PING, p)).then(() => this.pingId);
  }

  ack(value = 7, data = crypto.randomBytes(4)) {
    const p = Buffer.concat([Buffer.from([2, value & 0xff]), Buffer.from(data)]);
    // The answer: kind 1, then bytes 1-5 of the request unchanged, and nothing more.
    const want = Buffer.concat([Buffer.from([1]), p.subarray(1, 6)]).toString('hex');
    this.acksSent.set(want, (this.acksSent.get(want) || 0) + 1);
    this.note('out', FRAME.ACK, { kind: 2, hex: p.toString('hex') });
    return this.write(frame(FRAME.ACK, p));
  }

  onData(chunk) {
    this.inBuf = this.inBuf.length ? Buffer.concat([this.inBuf, chunk]) : chunk;
    while (this.inBuf.length >= 3) {
      const len = this.inBuf.readUInt16BE(0);
      if (this.inBuf.length < 3 + len) break;
      const type = this.inBuf[2];
      const payload = this.inBuf.subarray(3, 3 + len);
      this.inBuf = this.inBuf.subarray(3 + len);
      this.onFrame(type, Buffer.from(payload));
    }
  }

  onFrame(type, p) {
    switch (type) {
      case FRAME.SIGN_ON:
        this.signedOn = true;
        this.note('in', type, { hex: p.toString('hex') });
        return;
      case FRAME.PING: {
        if (p.length < 3) { this.note('in', type, { short: true }); return; }
        const id = p.readUInt16BE(1);
        this.note('in', type, { kind: p[0], pingId: id });
        if (p[0] === 1) {
          const sent = this.pingsSent.get(id);
          if (sent !== undefined) {
            this.pingsSent.delete(id);
            this.pingAnswers.push({ pingId: id, ms: Number(process.hrtime.bigint() - sent) / 1e6 });
            this.hub.emit('pingAnswer', this, id);
          }
        } else if (p[0] === 2 && this.mode === 'normal') {
          this.note('out', FRAME.PING, { kind: 1, pingId: id });
          this.write(frame(FRAME.PING, Buffer.from([1, p[1], p[2]])));
        }
        return;
      }
      case FRAME.ACK:
        if (p.length < 6) { this.note('in', type, { short: true }); return; }
        this.note('in', type, { kind: p[0], hex: p.toString('hex') });
        if (p[0] === 1) this.onAckAnswer(p.toString('hex')); else if (p[0] === 2 && this.mode === 'normal') {
          const a = Buffer.from(p); a[0] = 1;
          this.note('out', FRAME.ACK, { kind: 1, hex: a.toString('hex') });
          this.write(frame(FRAME.ACK, a));
        }
        return;
      case FRAME.REQUEST:
        this.onRequest(p);
        return;
      default:
        this.note('in', type, { hex: p.subarray(0, 32).toString('hex'), ignored: true });
    }
  }

  // An answer counts only when it is byte for byte the one an outstanding request wants.
  onAckAnswer(hex) {
    const n = this.acksSent.get(hex);
    if (!n) {
      this.ackMismatches.push(hex);
      if (this.ackMismatches.length > 20) this.ackMismatches.shift();
      // A wrong answer is the device's fault: the stream's record says so for the problem report.
      const rec = this.ctx.record;
      if (!rec.problems || rec.problems.length < 100) (rec.problems || (rec.problems = [])).push(`acknowledgement answer ${hex} matches no outstanding request`);
      this.hub.emit('ackMismatch', this, hex);
      return;
    }
    if (n === 1) this.acksSent.delete(hex); else this.acksSent.set(hex, n - 1);
    this.ackAnswers.push(hex);
    this.hub.emit('ackAnswer', this);
  }

  onRequest(p) {
    if (p.length < 6) { this.note('in', FRAME.REQUEST, { short: true }); return; }
    const reqId = p.readUInt16BE(0) & 0x7fff;
    const len = p.readUInt16BE(4);
    const call = p.subarray(6, 6 + len);
    let msg;
    try {
      msg = readMessage('compact', call);
    } catch (e) {
      this.note('in', FRAME.REQUEST, { reqId, error: e.message });
      return;
    }
    const req = msg.body.struct(1) || new TStruct();
    const sync = {
      reqId, method: msg.name, marker: p.subarray(2, 4).toString('hex'),
      lastRevision: req.i64(1).toString(), count: req.i32(2),
      lastGlobalRevision: req.i64(3).toString(), lastIndividualRevision: req.i64(4).toString(),
      args: plainStruct(msg.body),
    };
    this.note('in', FRAME.REQUEST, sync);
    this.hub.emit('sync', this, sync);
    if (msg.name !== 'sync') return;
    this.syncCount++;
    this.pending = { reqId, lastRevision: req.i64(1), count: Math.max(1, Math.min(req.i32(2) || 100, 500)) };
    this.answerPending();
  }

  // Answers the held sync request when there is something to say.
  answerPending() {
    if (!this.pending || this.mode !== 'normal' || this.closed) return;
    const { reqId, lastRevision, count } = this.pending;
    const auth = this.sim.tokens.checkAccess(this.ctx.header('x-line-access'));
    if (auth.state === 'loggedOut') { this.pending = null; this.sendReply(reqId, { 1: exceptionStruct('talk', { code: 8, reason: LOGGED_OUT_REASON }) }); return; }
    if (auth.state === 'expired' || auth.state === 'unknown') { this.pending = null; this.sendReply(reqId, { 1: exceptionStruct('talk', { code: 119, reason: REFRESH_REQUIRED_REASON }) }); return; }
    const u = this.account;
    const r = this.sim.model.opsAfter(u, lastRevision, count);
    if (r.full) {
      this.pending = null;
      u.fullSyncPending = false;
      this.sendReply(reqId, { 0: syncResponseStruct({ fullSyncNextRevision: u.revision }) }, { fullSync: u.revision.toString() });
      return;
    }
    if (!r.ops.length) { this.armExpiry(auth.access); return; } // held until an operation arrives or the token expires
    this.pending = null;
    this.sendReply(reqId, {
      0: syncResponseStruct({ ops: r.ops, more: r.more, globalRevision: u.globalRevision, individualRevision: u.individualRevision }),
    }, { ops: r.ops.map((o) => ({ revision: o.revision.toString(), type: o.type })) });
  }

  // A held request is answered when its token expires, without waiting for traffic.
  armExpiry(access) {
    clearTimeout(this.expiryTimer);
    const ms = Math.min(Math.max(access.expiresAt - this.sim.clock.now(), 0) + 1, 2 ** 31 - 1);
    this.expiryTimer = setTimeout(() => this.answerPending(), ms);
    this.expiryTimer.unref();
  }

  encode(fields) {
    const enc = this.encoding === 'alternate' ? (this.syncCount % 2 ? 'tmc' : 'compact') : this.encoding;
    if (enc === 'tmc') return { enc, bytes: encodeMoreCompact(TStruct.from(fields), { leadIn: crypto.randomBytes(3) }) };
    return { enc, bytes: writeMessage('compact', 'sync', MSG.REPLY, 0, TStruct.from(fields)) };
  }

  sendReply(reqId, fields, info = {}) {
    const { enc, bytes } = this.encode(fields);
    const piece = Math.max(1, Math.min(this.sim.settings.pushPieceBytes, 65533));
    const n = Math.max(1, Math.ceil(bytes.length / piece));
    this.note('out', FRAME.DATA, { reqId, encoding: enc, bytes: bytes.length, frames: n, exception: fields[1] ? true : undefined, ...info });
    const out = [];
    for (let i = 0; i < n; i++) {
      const part = bytes.subarray(i * piece, (i + 1) * piece);
      const h = Buffer.alloc(2);
      h.writeUInt16BE(((i === n - 1 ? 0x8000 : 0) | reqId) & 0xffff);
      out.push(frame(FRAME.DATA, Buffer.concat([h, part])));
    }
    let p;
    for (const f of out) p = this.write(f);
    return p;
  }

  // 'idle': the connection stays open but nothing more is sent or answered.
  idle() { this.mode = 'idle'; }

  // Ends the connection from the service's side: 'end' closes the response cleanly,
  // 'reset' resets the stream, 'connection' drops the whole connection.
  drop(how = 'end') {
    if (this.closed) return;
    this.ctx.record.push.droppedBy = how;
    if (how === 'end') {
      this.writeChain.then(() => { try { this.ctx.res.end(); } catch { /* gone */ } });
      this.mode = 'idle';
    } else {
      const { req } = this.ctx;
      if (req.stream) {
        if (how === 'reset') req.stream.close(require('node:http2').constants.NGHTTP2_CANCEL);
        else req.stream.session.destroy();
      } else {
        req.socket.destroy();
      }
    }
    this.cleanup();
  }

  cleanup() {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.pingTimer);
    clearTimeout(this.expiryTimer);
    this.sim.model.off('op', this.onOp);
    this.hub.connections.delete(this);
    this.ctx.record.push.closedAt = Date.now();
    this.hub.emit('close', this);
  }

  info() {
    return {
      id: this.id, account: this.account.mid, protocol: this.ctx.record.protocol, signedOn: this.signedOn,
      mode: this.mode, waiting: !!this.pending, syncs: this.syncCount, pingAnswers: this.pingAnswers.slice(-20),
      ackAnswers: this.ackAnswers.length, ackMismatches: this.ackMismatches.slice(), encoding: this.encoding,
    };
  }
}

class PushHub extends require('node:events').EventEmitter {
  constructor(sim) { super(); this.setMaxListeners(0); this.sim = sim; this.connections = new Set(); this.counter = 0; }

  select(account) {
    const mid = account ? this.sim.model.resolve(account) : null;
    return [...this.connections].filter((c) => !mid || c.account.mid === mid);
  }

  async handle(ctx) {
    const { sim } = this;
    const token = ctx.header('x-line-access') || '';
    const auth = sim.tokens.checkAccess(token);
    const account = auth.session ? sim.model.user(auth.session.mid) : null;
    ctx.setAccount(account && account.mid);
    const problems = headerProblems(ctx, 'POST');
    const ct = ctx.header('content-type');
    if (ct !== 'application/octet-stream') problems.push(`Content-Type is ${JSON.stringify(ct || '')}, want "application/octet-stream"`);
    if (problems.length) ctx.record.headerProblems = problems;
    const f = await ctx.fault({ account: account && account.mid });
    if (f && f.handled) { ctx.req.resume(); return; }
    if (problems.length && sim.settings.strictHeaders) { ctx.req.resume(); ctx.send(400, problems.join('; ')); return; }
    if (auth.state === 'unknown' || !account) { ctx.req.resume(); ctx.send(401, ''); return; }
    ctx.res.writeHead(200, { 'content-type': 'application/octet-stream', ...ctx.extraHeaders });
    if (ctx.res.flushHeaders) ctx.res.flushHeaders();
    const conn = new PushConnection(this, ctx, account, auth.session);
    this.connections.add(conn);
    ctx.finish(200);
    if (sim.settings.syncEncodingByQuery && ctx.query.m === '128' && conn.encoding === 'compact') conn.encoding = 'tmc';
    this.emit('open', conn);
    ctx.req.on('data', (c) => { try { conn.onData(c); } catch (e) { sim.log(`push frame error: ${e.stack || e}`); } });
    ctx.req.on('end', () => { conn.cleanup(); try { ctx.res.end(); } catch { /* gone */ } });
    ctx.res.on('close', () => conn.cleanup());
    if (f && f.push) {
      const action = typeof f.push === 'string' ? { do: f.push } : f.push;
      const run = () => (action.do === 'idle' ? conn.idle() : conn.drop(action.how || 'end'));
      if (action.afterMs) setTimeout(run, Number(action.afterMs)); else run();
    }
  }

  // Resolves with the next connection of an account that opens (or an open one).
  waitForConnection(account, timeoutMs = 5000) {
    const open = this.select(account)[0];
    if (open) return Promise.resolve(open);
    const mid = account ? this.sim.model.resolve(account) : null;
    return new Promise((resolve, reject) => {
      const onOpen = (c) => { if (!mid || c.account.mid === mid) { clearTimeout(t); this.off('open', onOpen); resolve(c); } };
      const t = setTimeout(() => { this.off('open', onOpen); reject(new Error('no push connection opened in time')); }, timeoutMs);
      this.on('open', onOpen);
    });
  }

  closeAll() { for (const c of this.connections) { c.cleanup(); } }
}

module.exports = { PushHub, PushConnection, FRAME, frame };
