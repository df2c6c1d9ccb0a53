'use strict';
// The encodings the simulator speaks, against the shared reference vectors.
const test = require('node:test');
const assert = require('node:assert/strict');
const V = require('./helpers/vectors');
const { decodeMoreCompact } = require('./helpers/tmcDecode');
const { writeMessage, readMessage, writeBareStruct, readBareStruct } = require('../lib/thrift/codec');
const { encodeMoreCompact, HUFFMAN } = require('../lib/thrift/morecompact');
const { T, TStruct, v } = require('../lib/thrift/value');
const { syncResponseStruct } = require('../lib/records');

const structOf = (fields) => V.fromTree({ t: 'struct', fields }).v;
const same = (a, b, msg) => assert.deepEqual(V.canon({ t: T.STRUCT, v: a }), V.canon({ t: T.STRUCT, v: b }), msg);

for (const [file, kind] of [['thrift_compact.json', 'compact'], ['thrift_binary.json', 'binary']]) {
  const d = V.load(file);
  test(`${kind}: calls are written byte for byte and read back`, () => {
    for (const c of d.calls) {
      if (c.name === 'byte_field_given_300') continue; // a writer-side conversion of the C++ value model
      const fields = structOf(c.fields);
      assert.equal(writeMessage(kind, c.method, 1, 0, fields).toString('hex'), c.bytes, c.name);
      const m = readMessage(kind, Buffer.from(c.bytes, 'hex'));
      assert.equal(m.name, c.method, c.name);
      same(m.body, fields, c.name);
    }
  });
  test(`${kind}: replies decode to the vector trees`, () => {
    for (const c of d.replies) {
      const m = readMessage(kind, Buffer.from(c.bytes, 'hex'));
      if (c.result === 'application_exception') {
        assert.equal(m.mtype, 3, c.name);
        assert.equal(m.body.str(1), c.exception.message, c.name);
        assert.equal(m.body.i32(2), c.exception.type, c.name);
      } else {
        same(m.body, V.fromTree(c.struct).v, c.name);
      }
    }
  });
}

test('compact: bare structs (the key chain form) and bools inside lists', () => {
  const d = V.load('thrift_compact.json');
  for (const c of d.bare_structs) {
    const s = readBareStruct('compact', Buffer.from(c.bytes, 'hex'));
    same(s, V.fromTree(c.struct).v, c.name);
  }
  const kc = d.bare_structs.find((c) => c.name === 'key_chain_like');
  assert.equal(writeBareStruct('compact', V.fromTree(kc.struct).v).toString('hex'), kc.bytes);
  for (const c of d.decode_only) same(readMessage('compact', Buffer.from(c.bytes, 'hex')).body, V.fromTree(c.struct).v, c.name);
  // Apache's own writer would put 2 for false here; so would it lose the sign of -0.0.
  const b = writeBareStruct('compact', { 1: v.list(T.BOOL, [v.bool(true), v.bool(false)]), 2: v.double(-0) });
  assert.equal(b.toString('hex'), '19210100170000000000000080' + '00');
});

// Builds the encoder input of a packed vector: the vector's value tree, with the wire
// form of each struct field taken from its type sequence.
function encoderInput(c) {
  const seq = c.type_sequence;
  let i = 0;
  const inner = (tv) => {
    if (tv.t === T.STRUCT) {
      const s = new TStruct();
      for (const id of [...tv.v.keys()].sort((a, b) => a - b)) s.set(id, field(tv.v.get(id)));
      return { t: T.STRUCT, v: s };
    }
    if (tv.t === T.LIST || tv.t === T.SET) return { t: tv.t, v: { elem: tv.v.elem, items: tv.v.items.map(inner) } };
    if (tv.t === T.MAP) return { t: T.MAP, v: { ...tv.v, entries: tv.v.entries.map(([k, x]) => [inner(k), inner(x)]) } };
    return tv;
  };
  const field = (tv) => {
    const sym = seq[i++];
    if (sym === 16) return { ...tv, wire: 'delta' };
    if (sym === 17) return { ...tv, wire: 'ref' };
    return inner(tv);
  };
  const root = V.fromTree(c.struct).v;
  const out = new TStruct();
  for (const id of root.keys()) out.set(id, field(root.get(id)));
  const payload = Buffer.from(c.payload, 'hex');
  const bits = seq.reduce((n, s) => n + HUFFMAN[s].length, 0);
  const gap = (8 - (bits % 8)) % 8;
  const h = payload[3];
  return { root: out, opts: { leadIn: payload.subarray(0, 3), extraSymbols: seq.slice(i), padBits: h ? payload[3 + h] & ((1 << gap) - 1) : 0 } };
}

// Choices in the vectors that differ from the encoder's defaults.
const VECTOR_CHOICES = {
  every_value_type: (root) => { const s = root.get(0).v; s.get(15).raw = 7; s.get(40).elemCode = 2; },
};

test('packed sync replies reproduce the vectors and decode back to the same values', () => {
  const d = V.load('more_compact.json');
  for (const c of d.cases) {
    const { root, opts } = encoderInput(c);
    if (VECTOR_CHOICES[c.name]) VECTOR_CHOICES[c.name](root);
    const out = encodeMoreCompact(root, opts);
    assert.equal(out.toString('hex'), c.payload, c.name);
    const back = decodeMoreCompact(out);
    same(back.struct, V.fromTree(c.struct).v, c.name);
    assert.deepEqual(back.table, c.string_table, c.name);
  }
  const realistic = d.cases.find((c) => c.name === 'realistic_sync_reply');
  const m = readMessage('compact', Buffer.from(realistic.equivalent_compact_reply, 'hex'));
  same(m.body, V.fromTree(realistic.struct).v, 'equivalent compact reply');
  assert.equal(writeMessage('compact', 'sync', 2, 0, V.fromTree(realistic.struct).v).toString('hex'), realistic.equivalent_compact_reply);
});

test('the test decoder agrees with the reference errors', () => {
  for (const c of V.load('more_compact.json').errors) {
    assert.throws(() => decodeMoreCompact(Buffer.from(c.payload, 'hex')), (e) => (c.error ? e.message === c.error : e.message.startsWith(c.error_prefix)), c.name);
  }
});

test('packed sync replies built by the service decode to the compact form', () => {
  const mid = (n) => `u${n.toString(16).padStart(32, '0')}`;
  const ops = Array.from({ length: 30 }, (_, i) => ({
    revision: 100n + BigInt(i), createdTime: 1700000000000 + i, type: i % 2 ? 26 : 55, reqSeq: i,
    param1: i % 2 ? '' : `c${'ab'.repeat(16)}`, param2: i % 2 ? '' : mid(i), param3: i % 2 ? '' : `${505000199469006000 + i}`,
    message: i % 2 ? {
      id: `${505000199469006000 + i}`, from: mid(1), to: mid(2), toType: 0, createdTime: 1700000000000 + i, deliveredTime: 1700000000001 + i,
      contentType: 0, text: `text ${i} é`, contentMetadata: { e2eeVersion: '2' }, chunks: [Buffer.from([i, 0, 255])], sessionId: -1,
      location: i === 3 ? { title: 't', address: 'a', latitude: 35.5, longitude: -139.25 } : null,
    } : null,
  }));
  const reply = TStruct.from({ 0: syncResponseStruct({ ops, more: true, globalRevision: 5n, individualRevision: 6n }) });
  const packed = decodeMoreCompact(encodeMoreCompact(reply)).struct;
  const compact = readMessage('compact', writeMessage('compact', 'sync', 2, 0, reply)).body;
  same(packed, compact);
  assert.ok(decodeMoreCompact(encodeMoreCompact(reply)).table.length >= 3, 'mids go to the string table');
});

test('packed replies delta-code only decimals that come back as the same text', () => {
  const texts = [
    ['0', true], ['42', true], ['-17', true], ['9223372036854775807', true], ['-9223372036854775808', true],
    ['007', false], ['00123', false], ['-0', false], ['+5', false], [' 5', false], ['', false],
    ['18446744073709551617', false], ['9223372036854775808', false], ['-9223372036854775809', false],
  ];
  const fields = {};
  texts.forEach(([t], i) => { fields[i + 1] = v.str(t, 'delta'); });
  const { struct, types } = decodeMoreCompact(encodeMoreCompact(TStruct.from({ 0: v.struct(fields) })));
  const back = struct.get(0).v;
  texts.forEach(([t, delta], i) => {
    assert.equal(back.get(i + 1).v.toString(), t, `${JSON.stringify(t)} arrives unchanged`);
    assert.equal(types[i + 1] === 16, delta, `${JSON.stringify(t)} ${delta ? 'is' : 'is not'} delta-coded`);
  });
  // Message ids and related ids of the service's records follow the same rule.
  const mid = `u${'0'.repeat(32)}`;
  const message = { id: '007', relatedMessageId: '-0', from: mid, to: mid, toType: 0, createdTime: 1, deliveredTime: 2, contentType: 0 };
  const ops = [{ revision: 1n, createdTime: 1, type: 26, reqSeq: 0, param3: '00123', message }];
  const reply = TStruct.from({ 0: syncResponseStruct({ ops, more: false, globalRevision: 1n, individualRevision: 1n }) });
  const packed = decodeMoreCompact(encodeMoreCompact(reply)).struct;
  const op = packed.get(0).v.get(1).v.get(1).v.items[0].v;
  assert.equal(op.get(12).v.toString(), '00123');
  const msg = op.get(20).v;
  assert.equal(msg.get(4).v.toString(), '007');
  assert.equal(msg.get(21).v.toString(), '-0');
});
