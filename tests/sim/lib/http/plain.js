'use strict';
// A JSON-friendly view of typed Thrift values for inspection: structs become objects keyed
// by field id, strings become text when they are printable UTF-8 and {"base64": ...}
// otherwise, i64 values decimal strings, maps objects when their keys are strings.
const { T } = require('../thrift/value');

function text(buf) {
  const s = buf.toString('utf8');
  if (Buffer.from(s, 'utf8').equals(buf) && !/[\u0000-\u0008\u000e-\u001f\ufffd]/.test(s)) return s;
  return { base64: buf.toString('base64') };
}

function plain(tv) {
  if (!tv) return null;
  switch (tv.t) {
    case T.BOOL: return !!tv.v;
    case T.BYTE: case T.I16: case T.I32: case T.DOUBLE: return tv.v;
    case T.I64: return tv.v.toString();
    case T.STRING: return Buffer.isBuffer(tv.v) ? text(tv.v) : tv.v;
    case T.STRUCT: return plainStruct(tv.v);
    case T.LIST: case T.SET: return tv.v.items.map(plain);
    case T.MAP: {
      if (tv.v.key === T.STRING || tv.v.entries.length === 0) {
        const o = {};
        for (const [k, val] of tv.v.entries) { const pk = plain(k); o[typeof pk === 'string' ? pk : JSON.stringify(pk)] = plain(val); }
        return o;
      }
      return tv.v.entries.map(([k, val]) => [plain(k), plain(val)]);
    }
    default: return null;
  }
}
function plainStruct(s) {
  const o = {};
  for (const [id, tv] of s) o[id] = plain(tv);
  return o;
}
module.exports = { plain, plainStruct };
