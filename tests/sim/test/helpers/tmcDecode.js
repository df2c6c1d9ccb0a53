'use strict';
// An independent reader of the packed sync-reply form, written from its decoding rules,
// used to check the simulator's encoder. Strings come back as Buffers; delta-coded
// numbers and table references read as strings.
const { T, TStruct } = require('../../lib/thrift/value');

const CODES = [
  ['00', 10], ['01', 8], ['100', 17], ['1011', 2], ['10100', 11], ['1010101', 14],
  ['1010110', 13], ['1010111', 6], ['10101000', 4], ['10101001', 3], ['1100', 15], ['1101', 12], ['111', 16],
];
const TREE = new Array(512).fill(0);
for (const [bits, sym] of CODES) {
  let n = 0;
  for (const b of bits) n = b === '0' ? 2 * n + 1 : 2 * n + 2;
  TREE[n] = sym;
}
const FROM_COMPACT = { 1: T.BOOL, 2: T.BOOL, 3: T.BYTE, 4: T.I16, 5: T.I32, 6: T.I64, 7: T.DOUBLE, 8: T.STRING, 9: T.LIST, 10: T.SET, 11: T.MAP, 12: T.STRUCT };

function decodeMoreCompact(buf) {
  if (buf.length <= 4) throw new Error(`tmc: payload too short (${buf.length} bytes)`);
  let pos = 3;
  const uvarint = () => {
    let x = 0n; let shift = 0n;
    for (let i = 0; i < 10; i++) {
      if (pos >= buf.length) throw new Error('tmc: invalid varint');
      const b = buf[pos++];
      if (i === 9 && b > 1) throw new Error('tmc: invalid varint');
      x |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return x;
      shift += 7n;
    }
    throw new Error('tmc: invalid varint');
  };
  const unzig = (x) => BigInt.asIntN(64, (x >> 1n) ^ -(x & 1n));
  const wrap = (what, fn) => { try { return fn(); } catch (e) { throw new Error(`tmc: ${what}: ${e.message}`); } };
  const h = Number(wrap('header length', uvarint));
  if (h > buf.length - pos) throw new Error(`tmc: header length ${h} exceeds payload`);
  const types = [];
  let node = 0;
  for (let i = 0; i < h * 8; i++) {
    const bit = (buf[pos + (i >> 3)] >> (7 - (i & 7))) & 1;
    node = bit ? 2 * node + 2 : 2 * node + 1;
    if (TREE[node]) { types.push(TREE[node]); node = 0; }
  }
  pos += h;
  const n = Number(wrap('string table size', uvarint));
  if (n > Math.floor((buf.length - pos) / 17)) throw new Error(`tmc: string table size ${n} exceeds payload`);
  const table = [];
  for (let i = 0; i < n; i++) {
    table.push(String.fromCodePoint(buf[pos]) + buf.subarray(pos + 1, pos + 17).toString('hex'));
    pos += 17;
  }
  let ti = 0;
  const next = () => { if (ti >= types.length) throw new Error('tmc: type sequence exhausted'); return types[ti++]; };
  let total = 0n;
  const value = (t, depth) => {
    if (depth > 64) throw new Error('tmc: max nesting depth exceeded');
    switch (t) {
      case 2: return { t: T.BOOL, v: uvarint() !== 0n };
      case 3: if (pos >= buf.length) throw new Error('tmc: unexpected EOF'); return { t: T.BYTE, v: buf.readInt8(pos++) };
      case 4: { if (buf.length - pos < 8) throw new Error('tmc: unexpected EOF reading double'); const d = buf.readDoubleLE(pos); pos += 8; return { t: T.DOUBLE, v: d }; }
      case 6: return { t: T.I16, v: Number(BigInt.asIntN(16, unzig(uvarint()))) };
      case 8: return { t: T.I32, v: Number(BigInt.asIntN(32, unzig(BigInt.asUintN(32, uvarint())))) };
      case 10: return { t: T.I64, v: unzig(uvarint()) };
      case 11: {
        const len = Number(uvarint());
        if (len > buf.length - pos) throw new Error(`tmc: string length ${len} exceeds remaining bytes`);
        const s = Buffer.from(buf.subarray(pos, pos + len)); pos += len; return { t: T.STRING, v: s };
      }
      case 12: {
        const bitmap = uvarint();
        const s = new TStruct();
        for (let id = 0; id < 64; id++) if ((bitmap >> BigInt(id)) & 1n) s.set(id, value(next(), depth + 1));
        return { t: T.STRUCT, v: s };
      }
      case 13: {
        const cnt = Number(uvarint());
        if (cnt === 0) return { t: T.MAP, v: { key: 0, val: 0, entries: [] } };
        if (cnt > buf.length - pos) throw new Error(`tmc: map size ${cnt} exceeds remaining bytes`);
        if (pos >= buf.length) throw new Error('tmc: unexpected EOF');
        const kv = buf[pos++];
        const kt = FROM_COMPACT[kv >> 4]; const vt = FROM_COMPACT[kv & 15];
        if (!kt || !vt) throw new Error(`thrift: unknown compact type ${!kt ? kv >> 4 : kv & 15}`);
        const entries = [];
        for (let i = 0; i < cnt; i++) { const k = value(kt, depth + 1); entries.push([k, value(vt, depth + 1)]); }
        return { t: T.MAP, v: { key: kt, val: vt, entries } };
      }
      case 14: case 15: {
        if (pos >= buf.length) throw new Error('tmc: unexpected EOF');
        const hb = buf[pos++];
        let cnt = hb >> 4;
        if (hb >= 0xf0) cnt = Number(uvarint());
        const code = hb & 15;
        if (code === 0) throw new Error('tmc: unsupported type 0');
        const et = FROM_COMPACT[code];
        if (!et) throw new Error(`thrift: unknown compact type ${code}`);
        if (cnt > buf.length - pos) throw new Error(`tmc: list size ${cnt} exceeds remaining bytes`);
        const items = [];
        for (let i = 0; i < cnt; i++) items.push(value(et, depth + 1));
        return { t: t === 14 ? T.SET : T.LIST, v: { elem: et, items } };
      }
      case 16: total = BigInt.asIntN(64, total + unzig(uvarint())); return { t: T.STRING, v: Buffer.from(total.toString()) };
      case 17: {
        const idx = Number(uvarint());
        if (idx >= table.length) throw new Error(`tmc: string table index ${idx} out of range (${table.length})`);
        return { t: T.STRING, v: Buffer.from(table[idx], 'utf8') };
      }
      default: throw new Error(`tmc: unsupported type ${t}`);
    }
  };
  const bitmap = Number(wrap('root bitmap', uvarint));
  const out = new TStruct();
  if (bitmap === 0) return { struct: out, types, table };
  const root = value(next(), 0);
  if (bitmap === 1) out.set(0, root);
  else if (bitmap === 2) out.set(1, root);
  else throw new Error(`tmc: unexpected root bitmap ${bitmap}: ${JSON.stringify(root.v)}`);
  return { struct: out, types, table };
}

module.exports = { decodeMoreCompact };
