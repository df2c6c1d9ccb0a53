'use strict';
// Encoder of the packed sync-reply form ("tmc"): field types pulled out into a
// Huffman-coded header, struct fields given by a bitmap, ids of the form "one prefix
// character + 32 lower-case hex digits" stored once in a table of 17-byte entries, and
// delta-coded numbers against a running total. Only the push stream uses it.
//
// Per struct field the wire form follows the typed value: `wire: 'ref'` writes a
// string-table reference, `wire: 'delta'` a delta-coded number (the value is its decimal
// text; a text that would not come back the same goes as a plain string); everything else is
// written as its own type.

const { T, TStruct } = require('./value');

const SYM_DELTA = 16;
const SYM_REF = 17;

// symbol -> bit string
const HUFFMAN = Object.freeze({
  10: '00', 8: '01', 17: '100', 2: '1011', 11: '10100', 14: '1010101', 13: '1010110',
  6: '1010111', 4: '10101000', 3: '10101001', 15: '1100', 12: '1101', 16: '111',
});

const COMPACT_CODE = Object.freeze({
  [T.BOOL]: 2, [T.BYTE]: 3, [T.DOUBLE]: 7, [T.I16]: 4, [T.I32]: 5, [T.I64]: 6,
  [T.STRING]: 8, [T.STRUCT]: 12, [T.MAP]: 11, [T.SET]: 10, [T.LIST]: 9,
});

const REF_PATTERN = /^[\u0000-\u00ff][0-9a-f]{32}$/u;

// Only a canonical decimal within the signed 64-bit range comes back from a delta as the same
// text; anything else ("007", "-0", "18446744073709551617") goes as a plain string.
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
function deltaCodable(text) {
  if (!/^(0|-?[1-9]\d*)$/.test(text)) return false;
  const n = BigInt(text);
  return n >= INT64_MIN && n <= INT64_MAX;
}

class Writer {
  constructor() { this.parts = []; this.cur = []; }
  byte(b) { this.cur.push(b & 0xff); if (this.cur.length >= 4096) this.flushCur(); }
  flushCur() { if (this.cur.length) { this.parts.push(Buffer.from(this.cur)); this.cur = []; } }
  bytes(buf) { this.flushCur(); this.parts.push(Buffer.from(buf)); }
  uvarint(n) {
    let x = BigInt.asUintN(64, BigInt(n));
    while (x >= 0x80n) { this.byte(Number(x & 0x7fn) | 0x80); x >>= 7n; }
    this.byte(Number(x));
  }
  zigzag32(n) { const x = Number(n) | 0; this.uvarint(((x << 1) ^ (x >> 31)) >>> 0); }
  zigzag64(n) {
    const x = BigInt.asIntN(64, BigInt(n));
    this.uvarint(BigInt.asUintN(64, (x << 1n) ^ (x >> 63n)));
  }
  output() { this.flushCur(); return Buffer.concat(this.parts); }
}

function refEntry(text) {
  if (!REF_PATTERN.test(text)) throw new Error(`tmc: ${JSON.stringify(text)} cannot be a string-table entry`);
  const e = Buffer.alloc(17);
  e[0] = text.codePointAt(0);
  Buffer.from(text.slice(1), 'hex').copy(e, 1);
  return e;
}

function textOf(x) { return Buffer.isBuffer(x) ? x.toString('utf8') : String(x); }

class Encoder {
  constructor(opts) {
    this.symbols = [];
    this.table = [];
    this.tableIndex = new Map();
    this.total = 0n;
    this.out = new Writer();
    this.autoRefs = !!(opts && opts.autoRefs);
  }

  symbolFor(tv) {
    if (tv.t === T.STRING && tv.wire === 'delta' && deltaCodable(textOf(tv.v))) return SYM_DELTA;
    if (tv.t === T.STRING && (tv.wire === 'ref' || (this.autoRefs && tv.wire !== 'plain' && REF_PATTERN.test(textOf(tv.v))))) return SYM_REF;
    if (!COMPACT_CODE[tv.t]) throw new Error(`tmc: unsupported type ${tv.t}`);
    return tv.t;
  }

  // A value in a struct field or at the root: its symbol goes into the type sequence.
  field(tv) {
    const sym = this.symbolFor(tv);
    this.symbols.push(sym);
    if (sym === SYM_DELTA) {
      const n = BigInt(textOf(tv.v));
      this.out.zigzag64(n - this.total);
      this.total = n;
    } else if (sym === SYM_REF) {
      const text = textOf(tv.v);
      let idx = this.tableIndex.get(text);
      if (idx === undefined) {
        idx = this.table.length;
        this.table.push(refEntry(text));
        this.tableIndex.set(text, idx);
      }
      this.out.uvarint(idx);
    } else {
      this.value(tv);
    }
  }

  value(tv) {
    const x = tv.v;
    const w = this.out;
    switch (tv.t) {
      // `raw` keeps a non-canonical varint for a true value (readers take any non-zero).
      case T.BOOL: w.uvarint(x ? (tv.raw || 1) : 0); return;
      case T.BYTE: w.byte(Number(x)); return;
      case T.DOUBLE: { const b = Buffer.alloc(8); b.writeDoubleLE(Number(x)); w.bytes(b); return; }
      case T.I16: case T.I32: w.zigzag32(Number(x)); return;
      case T.I64: w.zigzag64(BigInt(x)); return;
      case T.STRING: {
        const b = Buffer.isBuffer(x) ? x : Buffer.from(String(x), 'utf8');
        w.uvarint(b.length); w.bytes(b); return;
      }
      case T.STRUCT: {
        const s = x instanceof TStruct ? x : TStruct.from(x);
        const ids = [...s.keys()].filter((id) => s.get(id) !== undefined).sort((a, b) => a - b);
        let bitmap = 0n;
        for (const id of ids) {
          if (id < 0 || id > 63) throw new Error(`tmc: field id ${id} does not fit the bitmap`);
          bitmap |= 1n << BigInt(id);
        }
        w.uvarint(bitmap);
        for (const id of ids) this.field(s.get(id));
        return;
      }
      case T.LIST: case T.SET: {
        // Bool elements are announced with code 1 by default, as Apache's writers do; a list
        // may carry `elemCode` to use the other bool code (2).
        const code = tv.elemCode || (x.elem === T.BOOL ? 1 : COMPACT_CODE[x.elem]);
        if (!code) throw new Error(`tmc: unsupported element type ${x.elem}`);
        const n = x.items.length;
        if (n <= 14) w.byte((n << 4) | code);
        else { w.byte(0xf0 | code); w.uvarint(n); }
        for (const it of x.items) this.value({ t: x.elem, v: it.v });
        return;
      }
      case T.MAP: {
        const n = x.entries.length;
        w.uvarint(n);
        if (n === 0) return;
        const kc = COMPACT_CODE[x.key]; const vc = COMPACT_CODE[x.val];
        if (!kc || !vc) throw new Error('tmc: unsupported map types');
        w.byte((kc << 4) | vc);
        for (const [k, val] of x.entries) { this.value({ t: x.key, v: k.v }); this.value({ t: x.val, v: val.v }); }
        return;
      }
      default: throw new Error(`tmc: unsupported type ${tv.t}`);
    }
  }
}

// The bits after the last code up to the byte boundary are `padBits` (a number whose
// low bits fill the gap; 0 by default). Receivers ignore an incomplete trailing code.
function huffmanHeader(symbols, padBits) {
  let bits = '';
  for (const s of symbols) {
    const code = HUFFMAN[s];
    if (!code) throw new Error(`tmc: no code for symbol ${s}`);
    bits += code;
  }
  const gap = (8 - (bits.length % 8)) % 8;
  if (gap) bits += (Number(padBits || 0) & ((1 << gap) - 1)).toString(2).padStart(gap, '0');
  const out = Buffer.alloc(Math.ceil(bits.length / 8));
  for (let i = 0; i < bits.length; i++) if (bits[i] === '1') out[i >> 3] |= 0x80 >> (i & 7);
  return out;
}

// Encodes a reply struct (field 0 = result, field 1 = declared exception, or empty).
// opts.leadIn: the three leading bytes (not read by receivers); opts.extraSymbols:
// symbols appended to the type sequence after the ones the value needs; opts.padBits:
// the filler bits of the header's last byte.
function encodeMoreCompact(reply, opts = {}) {
  const s = reply instanceof TStruct ? reply : TStruct.from(reply || {});
  const enc = new Encoder(opts);
  let bitmap = 0;
  let root = null;
  if (s.has(0)) { bitmap = 1; root = s.get(0); } else if (s.has(1)) { bitmap = 2; root = s.get(1); }
  if (root) enc.field(root);
  const symbols = enc.symbols.concat(opts.extraSymbols || []);
  const header = huffmanHeader(symbols, opts.padBits);
  const w = new Writer();
  const lead = opts.leadIn ? Buffer.from(opts.leadIn) : Buffer.from([0x00, 0x00, 0x00]);
  if (lead.length !== 3) throw new Error('tmc: lead-in must be 3 bytes');
  w.bytes(lead);
  w.uvarint(header.length);
  w.bytes(header);
  w.uvarint(enc.table.length);
  for (const e of enc.table) w.bytes(e);
  w.uvarint(bitmap);
  w.bytes(enc.out.output());
  return w.output();
}

module.exports = { encodeMoreCompact, deltaCodable, HUFFMAN, SYM_DELTA, SYM_REF, REF_PATTERN };
