'use strict';
// Compact and binary Thrift encodings of schema-less values, on top of Apache Thrift's
// own protocol classes. Where Apache's writer and this system's rules differ, this
// system's rules win: a bool inside a list, set or map is written as the byte 1 or 0
// (Apache's compact writer would put 2 for false, which readers here take as true), a
// bool element is read as "any non-zero byte", and doubles are written from their IEEE
// bytes (Apache's writers lose the sign of -0.0).

const thrift = require('thrift');
const Int64 = require('node-int64');
const { T, TStruct } = require('./value');
const { MemoryTransport, ShortInputError } = require('./transport');

const MSG = Object.freeze({ CALL: 1, REPLY: 2, EXCEPTION: 3, ONEWAY: 4 });
const MAX_DEPTH = 64;

class ThriftDecodeError extends Error {
  constructor(msg) { super(msg); this.name = 'ThriftDecodeError'; }
}

function int64From(big) {
  const b = Buffer.alloc(8);
  b.writeBigInt64BE(BigInt.asIntN(64, big));
  return new Int64(b);
}
function bigFromInt64(x) { return x.buffer.readBigInt64BE(0); }

// Apache's compact protocol allocates two buffers for every byte and varint it writes,
// and a 64-bit object for every varint it reads; these primitives work on the transport
// directly instead (same bytes, same values).
class CompactProtocol extends thrift.TCompactProtocol {
  writeByte(b) { this.trans.writeByte(b); }
  readVarint32() {
    let x = 0;
    for (let shift = 0; shift < 35; shift += 7) {
      const b = this.trans.readByte() & 0xff;
      x |= (b & 0x7f) << shift;
      if (!(b & 0x80)) return x;
    }
    throw new ThriftDecodeError('invalid varint');
  }
  writeString(text) {
    const b = Buffer.from(String(text), 'utf8');
    this.writeVarint32(b.length);
    this.trans.write(b);
  }
  writeI64Big(n) {
    const x = BigInt.asIntN(64, n);
    let z = BigInt.asUintN(64, (x << 1n) ^ (x >> 63n));
    while (z > 0x7fn) { this.trans.writeByte(Number(z & 0x7fn) | 0x80); z >>= 7n; }
    this.trans.writeByte(Number(z));
  }
  readI64Big() {
    let z = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      const b = this.trans.readByte() & 0xff;
      z |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return BigInt.asIntN(64, (z >> 1n) ^ -(z & 1n));
    }
    throw new ThriftDecodeError('invalid varint');
  }
  writeVarint32(n) {
    let x = n >>> 0;
    while (x > 0x7f) { this.trans.writeByte((x & 0x7f) | 0x80); x >>>= 7; }
    this.trans.writeByte(x);
  }
}

function protocolFor(kind, trans) {
  return kind === 'binary' ? new thrift.TBinaryProtocol(trans, false, true) : new CompactProtocol(trans);
}

function checkType(t) {
  if (![T.BOOL, T.BYTE, T.DOUBLE, T.I16, T.I32, T.I64, T.STRING, T.STRUCT, T.MAP, T.SET, T.LIST].includes(t)) {
    throw new Error(`unsupported thrift type ${t}`);
  }
}

function writeStruct(p, s) {
  p.writeStructBegin('');
  for (const [id, tv] of s) {
    if (tv === undefined || tv === null) continue;
    checkType(tv.t);
    p.writeFieldBegin('f', tv.t, id);
    writeValue(p, tv, false);
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

function writeValue(p, tv, element) {
  const x = tv.v;
  switch (tv.t) {
    case T.BOOL:
      if (element) p.writeByte(x ? 1 : 0);
      else p.writeBool(!!x);
      return;
    case T.BYTE: p.writeByte(Number(x) << 24 >> 24); return;
    case T.I16: p.writeI16(Number(x) << 16 >> 16); return;
    case T.I32: p.writeI32(Number(x) | 0); return;
    case T.I64:
      if (p instanceof CompactProtocol) p.writeI64Big(BigInt(x)); else p.writeI64(int64From(BigInt(x)));
      return;
    case T.DOUBLE: {
      const b = Buffer.alloc(8);
      if (p instanceof CompactProtocol) b.writeDoubleLE(Number(x)); else b.writeDoubleBE(Number(x));
      p.trans.write(b);
      return;
    }
    case T.STRING: p.writeBinary(Buffer.isBuffer(x) ? x : Buffer.from(String(x), 'utf8')); return;
    case T.STRUCT: writeStruct(p, x instanceof TStruct ? x : TStruct.from(x)); return;
    case T.LIST:
    case T.SET: {
      checkType(x.elem);
      if (tv.t === T.LIST) p.writeListBegin(x.elem, x.items.length);
      else p.writeSetBegin(x.elem, x.items.length);
      for (const it of x.items) writeValue(p, { t: x.elem, v: it.v }, true);
      if (tv.t === T.LIST) p.writeListEnd(); else p.writeSetEnd();
      return;
    }
    case T.MAP: {
      checkType(x.key); checkType(x.val);
      p.writeMapBegin(x.key, x.val, x.entries.length);
      for (const [k, val] of x.entries) {
        writeValue(p, { t: x.key, v: k.v }, true);
        writeValue(p, { t: x.val, v: val.v }, true);
      }
      p.writeMapEnd();
      return;
    }
    default: throw new Error(`unsupported thrift type ${tv.t}`);
  }
}

function readStruct(p, kind, depth) {
  if (depth > MAX_DEPTH) throw new ThriftDecodeError('max nesting depth exceeded');
  const s = new TStruct();
  p.readStructBegin();
  for (;;) {
    const f = p.readFieldBegin();
    if (f.ftype === T.STOP) break;
    checkRead(f.ftype);
    s.set(f.fid, readValue(p, kind, f.ftype, depth + 1, false));
    p.readFieldEnd();
  }
  p.readStructEnd();
  return s;
}

function checkRead(t) {
  if (![T.BOOL, T.BYTE, T.DOUBLE, T.I16, T.I32, T.I64, T.STRING, T.STRUCT, T.MAP, T.SET, T.LIST].includes(t)) {
    throw new ThriftDecodeError(`unsupported type ${t}`);
  }
}

function readValue(p, kind, t, depth, element) {
  switch (t) {
    case T.BOOL:
      if (element && kind === 'compact') return { t, v: p.trans.readByte() !== 0 };
      return { t, v: !!p.readBool() };
    case T.BYTE: return { t, v: p.readByte() };
    case T.I16: return { t, v: p.readI16() << 16 >> 16 };
    case T.I32: return { t, v: p.readI32() | 0 };
    case T.I64: return { t, v: p instanceof CompactProtocol ? p.readI64Big() : bigFromInt64(p.readI64()) };
    case T.DOUBLE: return { t, v: p.readDouble() };
    case T.STRING: return { t, v: p.readBinary() };
    case T.STRUCT: return { t, v: readStruct(p, kind, depth) };
    case T.LIST:
    case T.SET: {
      const h = t === T.LIST ? p.readListBegin() : p.readSetBegin();
      checkRead(h.etype);
      if (h.size > p.trans.remaining()) throw new ThriftDecodeError(`collection size ${h.size} exceeds remaining bytes`);
      const items = [];
      for (let i = 0; i < h.size; i++) items.push(readValue(p, kind, h.etype, depth + 1, true));
      return { t, v: { elem: h.etype, items } };
    }
    case T.MAP: {
      const h = p.readMapBegin();
      if (h.size > p.trans.remaining()) throw new ThriftDecodeError(`map size ${h.size} exceeds remaining bytes`);
      const entries = [];
      if (h.size > 0) {
        checkRead(h.ktype); checkRead(h.vtype);
        for (let i = 0; i < h.size; i++) {
          const k = readValue(p, kind, h.ktype, depth + 1, true);
          const val = readValue(p, kind, h.vtype, depth + 1, true);
          entries.push([k, val]);
        }
      }
      return { t, v: { key: h.size ? h.ktype : 0, val: h.size ? h.vtype : 0, entries } };
    }
    default: throw new ThriftDecodeError(`unsupported type ${t}`);
  }
}

function wrapDecode(fn) {
  try {
    return fn();
  } catch (e) {
    if (e instanceof ThriftDecodeError) throw e;
    if (e instanceof ShortInputError) throw new ThriftDecodeError('unexpected EOF');
    throw new ThriftDecodeError(e && e.message ? e.message : String(e));
  }
}

// Encodes a message. `body` is a TStruct (or plain object of typed values).
function writeMessage(kind, name, mtype, seqid, body) {
  const trans = new MemoryTransport();
  const p = protocolFor(kind, trans);
  p.writeMessageBegin(name, mtype, seqid);
  writeStruct(p, body instanceof TStruct ? body : TStruct.from(body || {}));
  p.writeMessageEnd();
  return trans.output();
}

function readMessage(kind, buf) {
  return wrapDecode(() => {
    const trans = new MemoryTransport(buf);
    const p = protocolFor(kind, trans);
    const h = p.readMessageBegin();
    const body = readStruct(p, kind, 0);
    return { name: h.fname, mtype: h.mtype, seqid: h.rseqid, body };
  });
}

function writeBareStruct(kind, s) {
  const trans = new MemoryTransport();
  writeStruct(protocolFor(kind, trans), s instanceof TStruct ? s : TStruct.from(s));
  return trans.output();
}

function readBareStruct(kind, buf) {
  return wrapDecode(() => readStruct(protocolFor(kind, new MemoryTransport(buf)), kind, 0));
}

// Which encoding a request body uses: 0x82 starts a compact message, 0x80 0x01 a strict
// binary one.
function detectProtocol(buf) {
  if (buf.length >= 1 && buf[0] === 0x82) return 'compact';
  if (buf.length >= 2 && buf[0] === 0x80 && buf[1] === 0x01) return 'binary';
  return null;
}

module.exports = {
  MSG, ThriftDecodeError, writeMessage, readMessage, writeBareStruct, readBareStruct, detectProtocol,
};
