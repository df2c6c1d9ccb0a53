'use strict';
// Loads the shared reference vectors and converts their value trees.
const fs = require('node:fs');
const path = require('node:path');
const { T, TStruct } = require('../../lib/thrift/value');

function vectorDir() {
  return process.env.FERROVANE_TESTDATA || path.resolve(__dirname, '../../../../../shared/testdata');
}

function load(name) {
  return JSON.parse(fs.readFileSync(path.join(vectorDir(), name), 'utf8'));
}

const TYPE = {
  bool: T.BOOL, byte: T.BYTE, i16: T.I16, i32: T.I32, i64: T.I64, double: T.DOUBLE,
  string: T.STRING, struct: T.STRUCT, list: T.LIST, set: T.SET, map: T.MAP,
};

// A vector value tree -> typed value of lib/thrift/value.js.
function fromTree(n) {
  const t = TYPE[n.t];
  switch (n.t) {
    case 'bool': return { t, v: !!n.v };
    case 'byte': case 'i16': case 'i32': return { t, v: Number(n.v) };
    case 'i64': return { t, v: BigInt(n.v) };
    case 'double': return { t, v: n.bits ? Buffer.from(n.bits, 'hex').readDoubleBE(0) : Number(n.v) };
    case 'string': return { t, v: Buffer.from(n.hex, 'hex') };
    case 'struct': {
      const s = new TStruct();
      for (const f of n.fields) if (f.value !== null) s.set(f.id, fromTree(f.value));
      return { t, v: s };
    }
    case 'list': case 'set':
      return { t, v: { elem: TYPE[n.elem], items: n.items.map(fromTree) } };
    case 'map':
      return { t, v: { key: TYPE[n.key] || 0, val: TYPE[n.val] || 0, entries: n.entries.map((e) => [fromTree(e.k), fromTree(e.v)]) } };
    default: throw new Error(`unknown tree type ${n.t}`);
  }
}

// Typed value -> a comparable plain form (order of struct fields ignored, maps keep order).
function canon(tv) {
  switch (tv.t) {
    case T.BOOL: return ['bool', !!tv.v];
    case T.BYTE: case T.I16: case T.I32: return [tv.t, Number(tv.v)];
    case T.I64: return ['i64', BigInt(tv.v).toString()];
    case T.DOUBLE: { const b = Buffer.alloc(8); b.writeDoubleBE(tv.v); return ['double', b.toString('hex')]; }
    case T.STRING: return ['string', (Buffer.isBuffer(tv.v) ? tv.v : Buffer.from(String(tv.v))).toString('hex')];
    case T.STRUCT: {
      const ids = [...tv.v.keys()].sort((a, b) => a - b);
      return ['struct', ids.map((id) => [id, canon(tv.v.get(id))])];
    }
    case T.LIST: case T.SET: return [tv.t, tv.v.elem, tv.v.items.map(canon)];
    case T.MAP: return ['map', tv.v.entries.length ? [tv.v.key, tv.v.val] : [], tv.v.entries.map(([k, v]) => [canon(k), canon(v)])];
    default: return ['?', tv.t];
  }
}

module.exports = { vectorDir, load, fromTree, canon, TYPE };
