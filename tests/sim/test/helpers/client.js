'use strict';
// A small gateway client for the self-tests, built directly on Apache Thrift's protocol
// classes and node:http2 (it does not use the simulator's own codec).
//
// Argument fields are [id, type, value] with types 'bool', 'byte', 'i16', 'i32', 'i64',
// 'double', 'str', 'bin', 'struct' (value: list of fields), 'list'/'set' (value:
// [elemType, items]) and 'map' (value: [keyType, valType, [[k, v]...]]). Replies read
// back as plain objects keyed by field id: numbers, BigInt for i64, Buffers for strings,
// arrays for lists and sets, Maps for maps.

const http2 = require('node:http2');
const thrift = require('thrift');
const Int64 = require('node-int64');

const TT = thrift.Thrift.Type;
const TYPE = { bool: TT.BOOL, byte: TT.BYTE, i16: TT.I16, i32: TT.I32, i64: TT.I64, double: TT.DOUBLE, str: TT.STRING, bin: TT.STRING, struct: TT.STRUCT, list: TT.LIST, set: TT.SET, map: TT.MAP };

class Buf {
  constructor(b) { this.b = b || Buffer.alloc(0); this.p = 0; this.out = []; }
  write(x) { this.out.push(Buffer.from(x)); }
  flush() {}
  setCurrSeqId() {}
  read(n) { if (this.p + n > this.b.length) throw new Error('short'); const r = this.b.subarray(this.p, this.p + n); this.p += n; return Buffer.from(r); }
  readByte() { if (this.p >= this.b.length) throw new Error('short'); return this.b.readInt8(this.p++); }
  readI16() { const x = this.b.readInt16BE(this.p); this.p += 2; return x; }
  readI32() { const x = this.b.readInt32BE(this.p); this.p += 4; return x; }
  readDouble() { const x = this.b.readDoubleBE(this.p); this.p += 8; return x; }
  readString(n) { return this.read(n).toString('utf8'); }
  bytes() { return Buffer.concat(this.out); }
}

const proto = (kind, t) => (kind === 'binary' ? new thrift.TBinaryProtocol(t, false, true) : new thrift.TCompactProtocol(t));

function writeVal(p, kind, type, val, elem) {
  switch (type) {
    case 'bool': if (elem && kind === 'compact') p.writeByte(val ? 1 : 0); else p.writeBool(val); break;
    case 'byte': p.writeByte(val); break;
    case 'i16': p.writeI16(val); break;
    case 'i32': p.writeI32(val); break;
    case 'i64': { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt(val)); p.writeI64(new Int64(b)); break; }
    case 'double': p.writeDouble(val); break;
    case 'str': p.writeString(String(val)); break;
    case 'bin': p.writeBinary(Buffer.from(val)); break;
    case 'struct': writeFields(p, kind, val); break;
    case 'list': case 'set': {
      const [et, items] = val;
      if (type === 'list') p.writeListBegin(TYPE[et], items.length); else p.writeSetBegin(TYPE[et], items.length);
      for (const it of items) writeVal(p, kind, et, it, true);
      break;
    }
    case 'map': {
      const [kt, vt, entries] = val;
      p.writeMapBegin(TYPE[kt], TYPE[vt], entries.length);
      for (const [k, x] of entries) { writeVal(p, kind, kt, k, true); writeVal(p, kind, vt, x, true); }
      break;
    }
    default: throw new Error(`bad type ${type}`);
  }
}

function writeFields(p, kind, fields) {
  p.writeStructBegin('');
  for (const [id, type, val] of fields) {
    if (val === undefined) continue;
    p.writeFieldBegin('f', TYPE[type], id);
    writeVal(p, kind, type, val, false);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

function readVal(p, kind, t, elem) {
  switch (t) {
    case TT.BOOL: return elem && kind === 'compact' ? p.trans.readByte() !== 0 : p.readBool();
    case TT.BYTE: return p.readByte();
    case TT.I16: return p.readI16();
    case TT.I32: return p.readI32();
    case TT.I64: return p.readI64().buffer.readBigInt64BE(0);
    case TT.DOUBLE: return p.readDouble();
    case TT.STRING: return p.readBinary();
    case TT.STRUCT: return readFields(p, kind);
    case TT.LIST: case TT.SET: {
      const h = t === TT.LIST ? p.readListBegin() : p.readSetBegin();
      const out = [];
      for (let i = 0; i < h.size; i++) out.push(readVal(p, kind, h.etype, true));
      return out;
    }
    case TT.MAP: {
      const h = p.readMapBegin();
      const m = new Map();
      for (let i = 0; i < h.size; i++) { const k = readVal(p, kind, h.ktype, true); m.set(Buffer.isBuffer(k) ? k.toString() : k, readVal(p, kind, h.vtype, true)); }
      return m;
    }
    default: throw new Error(`bad type ${t}`);
  }
}

function readFields(p, kind) {
  const o = {};
  p.readStructBegin();
  for (;;) {
    const f = p.readFieldBegin();
    if (f.ftype === TT.STOP) break;
    o[f.fid] = readVal(p, kind, f.ftype, false);
  }
  p.readStructEnd();
  return o;
}

function encodeCall(kind, method, fields) {
  const t = new Buf();
  const p = proto(kind, t);
  p.writeMessageBegin(method, thrift.Thrift.MessageType.CALL, 0);
  writeFields(p, kind, fields);
  p.writeMessageEnd();
  return t.bytes();
}

function decodeReply(kind, buf) {
  const t = new Buf(buf);
  const p = proto(kind, t);
  const h = p.readMessageBegin();
  return { name: h.fname, type: h.mtype, result: readFields(p, kind) };
}

function bareStruct(kind, buf) { return readFields(proto(kind, new Buf(buf)), kind); }

const DEVICE_HEADERS = {
  'user-agent': 'Line/26.6.2', 'x-line-application': 'ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16',
  'content-type': 'application/x-thrift', accept: 'application/x-thrift', 'x-lal': 'en_US', 'x-lpv': '1', 'x-lhm': 'POST',
};

class Client {
  constructor(sim, opts = {}) {
    this.sim = sim;
    this.session = http2.connect(opts.url || sim.urls.gateway, { ca: sim.caPem });
    this.session.on('error', () => {});
    this.token = opts.token || '';
  }

  request(path, { method = 'POST', headers = {}, body = null } = {}) {
    return new Promise((resolve, reject) => {
      const req = this.session.request({ ':method': method, ':path': path, ...headers });
      const chunks = [];
      let status = 0; let resHeaders = {};
      req.on('response', (h) => { status = h[':status']; resHeaders = h; });
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => { if (status) resolve({ status, headers: resHeaders, body: Buffer.concat(chunks) }); });
      req.on('close', () => { if (!status) reject(new Error('stream closed without a response')); });
      req.on('error', reject);
      if (body) req.end(body); else req.end();
    });
  }

  // One Thrift call; `token` null sends no access token.
  async call(path, method, fields = [], opts = {}) {
    const kind = opts.binary ? 'binary' : 'compact';
    const headers = { ...DEVICE_HEADERS, ...(opts.headers || {}) };
    const token = opts.token !== undefined ? opts.token : this.token;
    if (token) headers['x-line-access'] = token;
    for (const [k, val] of Object.entries(headers)) if (val === null) delete headers[k];
    const res = await this.request(path, { headers, body: encodeCall(kind, method, fields) });
    if (res.status === 200 && res.body.length) res.reply = decodeReply(kind, res.body);
    return res;
  }

  // The success value (field 0) of a call, or throws with the status / exception.
  async ok(path, method, fields, opts) {
    const r = await this.call(path, method, fields, opts);
    if (r.status !== 200) throw Object.assign(new Error(`HTTP ${r.status}: ${r.body}`), { status: r.status, res: r });
    if (r.reply.type === 3) throw Object.assign(new Error(`application exception: ${r.reply.result[1]}`), { appException: r.reply.result });
    if (r.reply.result[1] !== undefined && r.reply.result[0] === undefined) {
      throw Object.assign(new Error(`exception ${r.reply.result[1][1]}: ${r.reply.result[1][2]}`), { exception: r.reply.result[1] });
    }
    return r.reply.result[0];
  }

  talk(method, fields, opts) { return this.ok('/S4', method, fields, opts); }

  get(path, headers = {}) {
    const h = { ...DEVICE_HEADERS, 'x-lhm': 'GET', ...headers };
    delete h['content-type'];
    return this.request(path, { method: 'GET', headers: h });
  }

  close() { this.session.close(); }
}

module.exports = { Client, encodeCall, decodeReply, bareStruct, DEVICE_HEADERS };
