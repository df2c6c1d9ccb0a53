'use strict';
// Schema-less Thrift values. Every value is tagged with its Thrift type so that the
// compact, binary and more-compact writers can encode it without a schema:
//   { t: T.STRING, v: Buffer|string, wire?: 'ref'|'delta' }
//   { t: T.STRUCT, v: TStruct }
//   { t: T.LIST|T.SET, v: { elem: T.x, items: [typed...] } }
//   { t: T.MAP, v: { key: T.x, val: T.y, entries: [[typed, typed]...] } }
// Integers are numbers, except I64 which is a BigInt.

const T = Object.freeze({
  STOP: 0, BOOL: 2, BYTE: 3, DOUBLE: 4, I16: 6, I32: 8, I64: 10,
  STRING: 11, STRUCT: 12, MAP: 13, SET: 14, LIST: 15,
});

const TYPE_NAMES = Object.freeze({
  2: 'bool', 3: 'byte', 4: 'double', 6: 'i16', 8: 'i32', 10: 'i64',
  11: 'string', 12: 'struct', 13: 'map', 14: 'set', 15: 'list',
});

function toBigInt(x) {
  if (typeof x === 'bigint') return BigInt.asIntN(64, x);
  if (typeof x === 'number') return BigInt.asIntN(64, BigInt(Math.trunc(x)));
  if (typeof x === 'string') {
    const s = x.trim();
    if (/^[+-]?\d+$/.test(s)) return BigInt.asIntN(64, BigInt(s));
    return 0n;
  }
  return 0n;
}

function isInt(t) { return t === T.BYTE || t === T.I16 || t === T.I32 || t === T.I64; }

// A decoded or outgoing struct: field id -> typed value, in insertion order.
class TStruct extends Map {
  static from(obj) {
    const s = new TStruct();
    if (obj instanceof Map) {
      for (const [k, v] of obj) if (v !== undefined && v !== null) s.set(Number(k), v);
      return s;
    }
    for (const k of Object.keys(obj)) {
      const v = obj[k];
      if (v !== undefined && v !== null) s.set(Number(k), v);
    }
    return s;
  }
  typeOf(id) { const f = this.get(id); return f ? f.t : undefined; }
  str(id) {
    const f = this.get(id);
    if (!f || f.t !== T.STRING) return '';
    return Buffer.isBuffer(f.v) ? f.v.toString('utf8') : String(f.v);
  }
  bytes(id) {
    const f = this.get(id);
    if (!f || f.t !== T.STRING) return null;
    return Buffer.isBuffer(f.v) ? f.v : Buffer.from(String(f.v), 'utf8');
  }
  i64(id) {
    const f = this.get(id);
    if (!f || !isInt(f.t)) return 0n;
    return toBigInt(f.v);
  }
  i32(id) { return Number(BigInt.asIntN(32, this.i64(id))); }
  bool(id) { const f = this.get(id); return !!(f && f.t === T.BOOL && f.v); }
  f64(id) { const f = this.get(id); return f && f.t === T.DOUBLE ? f.v : 0; }
  struct(id) { const f = this.get(id); return f && f.t === T.STRUCT ? f.v : null; }
  list(id) {
    const f = this.get(id);
    return f && (f.t === T.LIST || f.t === T.SET) ? f.v.items : [];
  }
  strList(id) { return this.list(id).filter((x) => x.t === T.STRING).map(asString); }
  entries_(id) { const f = this.get(id); return f && f.t === T.MAP ? f.v.entries : []; }
  strMap(id) {
    const out = {};
    for (const [k, v] of this.entries_(id)) out[asString(k)] = asString(v);
    return out;
  }
}

function asString(tv) {
  if (!tv || tv.t !== T.STRING) return '';
  return Buffer.isBuffer(tv.v) ? tv.v.toString('utf8') : String(tv.v);
}

// Builders. A builder given undefined/null returns undefined, and struct() drops such
// fields, so optional fields can be written inline.
const v = {
  bool: (x) => (x === undefined || x === null ? undefined : { t: T.BOOL, v: !!x }),
  byte: (x) => (x === undefined || x === null ? undefined : { t: T.BYTE, v: Number(x) }),
  i16: (x) => (x === undefined || x === null ? undefined : { t: T.I16, v: Number(x) }),
  i32: (x) => (x === undefined || x === null ? undefined : { t: T.I32, v: Number(BigInt.asIntN(32, toBigInt(x))) }),
  i64: (x) => (x === undefined || x === null ? undefined : { t: T.I64, v: toBigInt(x) }),
  double: (x) => (x === undefined || x === null ? undefined : { t: T.DOUBLE, v: Number(x) }),
  str: (x, wire) => {
    if (x === undefined || x === null) return undefined;
    const tv = { t: T.STRING, v: Buffer.isBuffer(x) ? x : String(x) };
    if (wire) tv.wire = wire;
    return tv;
  },
  // A string that is left out when empty.
  optStr: (x, wire) => (x === undefined || x === null || x === '' || (Buffer.isBuffer(x) && x.length === 0)
    ? undefined : v.str(x, wire)),
  bin: (x) => (x === undefined || x === null ? undefined : { t: T.STRING, v: Buffer.from(x) }),
  struct: (obj) => ({ t: T.STRUCT, v: obj instanceof TStruct ? obj : TStruct.from(obj || {}) }),
  list: (elem, items) => ({ t: T.LIST, v: { elem, items: items.filter((x) => x !== undefined) } }),
  set: (elem, items) => ({ t: T.SET, v: { elem, items: items.filter((x) => x !== undefined) } }),
  map: (key, val, entries) => ({ t: T.MAP, v: { key, val, entries } }),
  strList: (arr) => v.list(T.STRING, arr.map((s) => v.str(s))),
  strMap: (obj) => v.map(T.STRING, T.STRING,
    Object.keys(obj || {}).map((k) => [v.str(k), v.str(obj[k])])),
};

module.exports = { T, TYPE_NAMES, TStruct, v, toBigInt, asString, isInt };
