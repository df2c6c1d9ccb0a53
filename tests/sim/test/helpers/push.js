'use strict';
// A push-stream client for the self-tests: one HTTP/2 POST whose request body carries the
// device's frames while the response body streams the service's frames.
const http2 = require('node:http2');
const { encodeCall, decodeReply, DEVICE_HEADERS } = require('./client');
const { decodeMoreCompact } = require('./tmcDecode');
const { plainStruct } = require('../../lib/http/plain');

function frame(type, payload) {
  const b = Buffer.alloc(3 + payload.length);
  b.writeUInt16BE(payload.length, 0); b[2] = type; payload.copy(b, 3);
  return b;
}

class PushClient {
  constructor(sim, token, opts = {}) {
    this.session = http2.connect(sim.urls.gateway, { ca: sim.caPem });
    this.session.on('error', () => {});
    const headers = { ...DEVICE_HEADERS, 'content-type': 'application/octet-stream', accept: 'application/octet-stream', ...(opts.headers || {}) };
    if (token) headers['x-line-access'] = token;
    this.stream = this.session.request({ ':method': 'POST', ':path': '/PUSH/1/subs?m=128', ...headers }, { endStream: false });
    this.frames = [];
    this.waiters = [];
    this.buf = Buffer.alloc(0);
    this.pieces = new Map();
    this.replies = [];
    this.autoAnswer = opts.autoAnswer !== false;
    this.ended = false;
    this.status = new Promise((resolve) => this.stream.on('response', (h) => resolve(h[':status'])));
    this.stream.on('data', (c) => this.onData(c));
    this.stream.on('end', () => { this.ended = true; this.wake(); });
    this.stream.on('close', () => { this.ended = true; this.wake(); });
    this.stream.on('error', () => {});
    this.reqId = 0;
  }

  send(type, payload) { this.stream.write(frame(type, payload)); }
  signOn() { this.send(0, Buffer.from([0, 0, 0x1e])); }
  sync(rev, global = 0n, individual = 0n, count = 100) {
    const id = ++this.reqId;
    const call = encodeCall('compact', 'sync', [[1, 'struct', [[1, 'i64', BigInt(rev)], [2, 'i32', count], [3, 'i64', BigInt(global)], [4, 'i64', BigInt(individual)]]]]);
    const h = Buffer.alloc(6);
    h.writeUInt16BE(id, 0); h[2] = 0x08; h[3] = 0; h.writeUInt16BE(call.length, 4);
    this.send(2, Buffer.concat([h, call]));
    return id;
  }

  onData(c) {
    this.buf = Buffer.concat([this.buf, c]);
    while (this.buf.length >= 3) {
      const len = this.buf.readUInt16BE(0);
      if (this.buf.length < 3 + len) break;
      const f = { type: this.buf[2], payload: Buffer.from(this.buf.subarray(3, 3 + len)), at: process.hrtime.bigint() };
      this.buf = this.buf.subarray(3 + len);
      this.frames.push(f);
      if (f.type === 1 && f.payload[0] === 2 && this.autoAnswer) this.send(1, Buffer.from([1, f.payload[1], f.payload[2]]));
      if (f.type === 4 && f.payload[0] === 2 && this.autoAnswer) { const a = Buffer.from(f.payload); a[0] = 1; this.send(4, a); }
      if (f.type === 3) {
        const hdr = f.payload.readUInt16BE(0);
        const id = hdr & 0x7fff;
        const parts = this.pieces.get(id) || [];
        parts.push(f.payload.subarray(2));
        if (hdr & 0x8000) {
          this.pieces.delete(id);
          const bytes = Buffer.concat(parts);
          this.replies.push({ id, bytes, frames: parts.length, ...decodeSync(bytes) });
        } else this.pieces.set(id, parts);
      }
      this.wake();
    }
  }

  wake() { const w = this.waiters; this.waiters = []; for (const fn of w) fn(); }

  // Resolves with the first collected item for which pick() returns something.
  until(pick, timeoutMs = 3000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('push: timed out')), timeoutMs);
      const check = () => {
        const r = pick();
        if (r) { clearTimeout(t); resolve(r); return; }
        if (this.ended) { clearTimeout(t); reject(new Error('push: stream ended')); return; }
        this.waiters.push(check);
      };
      check();
    });
  }
  reply(id, timeoutMs) { return this.until(() => this.replies.find((r) => r.id === id), timeoutMs); }
  frame(test, timeoutMs) { return this.until(() => this.frames.find(test), timeoutMs); }
  close() { try { this.stream.end(); } catch { /* gone */ } this.session.close(); }
}

// A complete sync reply: compact when it starts like a compact message, else packed.
function decodeSync(bytes) {
  if (bytes[0] === 0x82 && (bytes[1] & 0x1f) === 1) {
    const r = decodeReply('compact', bytes);
    return { encoding: 'compact', reply: norm(r.result) };
  }
  const { struct } = decodeMoreCompact(bytes);
  return { encoding: 'tmc', reply: plainStruct(struct) };
}

// The client's decoded form in the plain view of lib/http/plain.js, so that both
// encodings compare equal.
function norm(x) {
  if (Buffer.isBuffer(x)) return plainStruct(new Map([[0, { t: 11, v: x }]]))[0];
  if (typeof x === 'bigint') return x.toString();
  if (x instanceof Map) { const o = {}; for (const [k, v] of x) o[k] = norm(v); return o; }
  if (Array.isArray(x)) return x.map(norm);
  if (x && typeof x === 'object') { const o = {}; for (const [k, v] of Object.entries(x)) o[k] = norm(v); return o; }
  return x;
}

module.exports = { PushClient, decodeSync, norm };
