'use strict';
// The peers' sealing, opening, group-key wrapping and file encryption against the
// shared reference vectors.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('../lib/e2ee/ltsm');
const F = require('../lib/media/fileenc');
const { deriveKey, deriveIV, macV1, publicFromPrivate } = require('../lib/crypto/e2ee');

const dir = process.env.FERROVANE_TESTDATA || path.resolve(__dirname, '../../../../shared/testdata');
const load = (n) => JSON.parse(fs.readFileSync(path.join(dir, n), 'utf8'));
const ltsm = load('ltsm.json');
const files = load('file_encryption.json');
const hex = (s) => Buffer.from(s || '', 'hex');
const idOf = (v, name) => (v[`${name}_hex`] !== undefined ? hex(v[`${name}_hex`]) : Buffer.from(v[name] || ''));
const meta = (v) => ({
  to: idOf(v, 'recipient_id'), from: idOf(v, 'sender_id'), senderKeyId: v.sender_key_id,
  receiverKeyId: v.receiver_key_id, contentType: v.content_type, sequence: v.sequence,
});

test('channel, derivation and tag', () => {
  const c = ltsm.channel;
  assert.equal(L.channel(hex(c.private_key), hex(c.peer_public_key)).toString('hex'), c.shared_secret);
  assert.equal(L.channel(hex(c.peer_private_key), hex(c.public_key)).toString('hex'), c.shared_secret);
  assert.equal(publicFromPrivate(hex(c.private_key)).toString('hex'), c.public_key);
  for (const d of ltsm.derive) {
    assert.equal(deriveKey(hex(d.shared_secret), hex(d.salt)).toString('hex'), d.key);
    assert.equal(deriveIV(hex(d.shared_secret), hex(d.salt)).toString('hex'), d.iv);
  }
  for (const m of ltsm.mac_v1) assert.equal(macV1(hex(m.key), hex(m.data)).toString('hex'), m.tag);
  assert.throws(() => L.channel(hex(c.private_key), Buffer.alloc(32)), /^LtsmError: ltsm: X25519 failed: /);
});

test('V1 seal reproduces the vectors and opens', () => {
  for (const v of ltsm.v1_seal) {
    const s = hex(v.shared_secret);
    const sealed = L.sealV1(s, hex(v.plaintext), { salt: hex(v.salt) });
    assert.equal(sealed.toString('hex'), v.sealed, v.name);
    const chunks = L.toChunks(1, sealed, v.sender_key_id, v.receiver_key_id).map((b) => b.toString('base64'));
    assert.deepEqual(chunks, v.chunks, v.name);
    const o = L.openChunks(s, v.chunks, {});
    assert.equal(o.plaintext.toString('hex'), v.plaintext, v.name);
    assert.equal(o.version, 1);
    assert.equal(o.senderKeyId, v.sender_key_id);
    assert.equal(o.receiverKeyId, v.receiver_key_id);
  }
  for (const v of ltsm.v1_open_errors) {
    assert.throws(() => L.openV1(hex(v.shared_secret), hex(v.sealed)), (e) => e.message === v.error, v.name);
  }
});

test('V2 seal reproduces the vectors, opens, and binds its additional data', () => {
  for (const v of ltsm.aad_v2) {
    const m = meta(v);
    assert.equal(L.aadV2(m.to, m.from, m.senderKeyId, m.receiverKeyId, m.contentType).toString('hex'), v.aad);
  }
  for (const v of ltsm.v2_seal) {
    const s = hex(v.shared_secret);
    const m = meta(v);
    assert.equal(L.aadV2(m.to, m.from, m.senderKeyId, m.receiverKeyId, m.contentType).toString('hex'), v.aad, v.name);
    const sealed = L.sealV2(s, m, hex(v.plaintext), { salt: hex(v.salt), nonceRandom: hex(v.nonce_random) });
    assert.equal(sealed.toString('hex'), v.sealed, v.name);
    assert.deepEqual(L.toChunks(2, sealed, m.senderKeyId, m.receiverKeyId).map((b) => b.toString('base64')), v.chunks, v.name);
    const o = L.openChunks(s, v.chunks, { to: m.to, from: m.from, contentType: m.contentType });
    assert.equal(o.plaintext.toString('hex'), v.plaintext, v.name);
    assert.equal(o.version, 2);
    for (const ov of v.open_variants) {
      const x = meta(ov);
      const open = () => L.openV2(s, x, hex(v.sealed));
      if (ov.opens) assert.equal(open().toString('hex'), v.plaintext, `${v.name}: ${ov.change}`);
      else assert.throws(open, /^LtsmError: ltsm: GCM authentication failed: /, `${v.name}: ${ov.change}`);
    }
  }
  for (const v of ltsm.v2_open_errors) {
    assert.throws(() => L.openV2(hex(v.shared_secret), meta(v), hex(v.sealed)),
      (e) => (v.error ? e.message === v.error : e.message.startsWith(v.error_prefix)), v.name);
  }
});

test('group keys wrap per member and unwrap', () => {
  for (const v of ltsm.group_key_wrap) {
    const own = L.channel(hex(v.own_private_key), hex(v.member_public_key));
    assert.equal(L.wrapGroupKey(own, hex(v.group_key)).toString('hex'), v.wrapped);
    // The member opens its copy with its own private key and the creator's public key.
    const member = L.channel(hex(v.member_private_key), publicFromPrivate(hex(v.own_private_key)));
    assert.equal(L.unwrapGroupKey(member, hex(v.wrapped)).toString('hex'), v.group_key);
    assert.equal(publicFromPrivate(hex(v.group_key)).toString('hex'), v.group_public_key);
  }
  for (const v of ltsm.group_key_unwrap) {
    const s = hex(v.shared_secret);
    if (v.error) assert.throws(() => L.unwrapGroupKey(s, hex(v.wrapped)), (e) => e.message === v.error, v.name);
    else assert.equal(L.unwrapGroupKey(s, hex(v.wrapped)).toString('hex'), v.group_key, v.name);
  }
  for (const v of ltsm.pkcs7_unpad) {
    if (v.error) assert.throws(() => L.pkcs7Unpad(hex(v.data), v.block_size), (e) => e.message === v.error, v.name);
    else assert.equal(L.pkcs7Unpad(hex(v.data), v.block_size).toString('hex'), v.result, v.name);
  }
});

test('media file encryption reproduces the vectors', () => {
  for (const c of files.cases) {
    const k = F.deriveFileKeys(hex(c.key_material));
    assert.equal(k.hkdf.toString('hex'), c.hkdf_output, c.name);
    assert.equal(k.counter.toString('hex'), c.initial_counter_block, c.name);
    const e = F.encryptFile(hex(c.plaintext), hex(c.key_material));
    assert.equal(e.stored.toString('hex'), c.stored, c.name);
    assert.equal(e.keyMaterial, c.key_material_b64);
    const d = F.decryptFile(hex(c.stored), c.key_material_b64);
    assert.equal(d.plaintext.toString('hex'), c.plaintext);
    assert.equal(d.macOk, true);
  }
  for (const c of files.tampered) {
    const d = F.decryptFile(hex(c.stored), c.key_material_b64);
    assert.equal(d.macOk, false, c.name);
    assert.equal(d.plaintext.toString('hex'), c.plaintext_produced, c.name);
  }
  for (const c of files.errors) assert.throws(() => F.decryptFile(hex(c.stored), c.key_material_b64), { message: c.error });
});
