'use strict';
// Letter sealing as the peers do it: format 1 (AES-256-CBC with the folded-SHA-256 tag)
// and format 2 (AES-256-GCM over 82 bytes of additional data), the five message chunks,
// and group keys wrapped per member. The peers must open exactly what LINE's clients
// seal, so every layout here is fixed; the error texts follow the client's so that a
// recorded failure reads the same on both sides.

const crypto = require('node:crypto');
const {
  sharedSecret, deriveKey, deriveIV, macV1, cbcEncrypt, cbcDecrypt, publicFromPrivate, generateKeyPair,
} = require('../crypto/e2ee');

class LtsmError extends Error {
  constructor(msg) { super(msg); this.name = 'LtsmError'; }
}

const EMPTY = Buffer.alloc(0);

function channel(priv, peerPub) {
  try {
    return sharedSecret(Buffer.from(priv), Buffer.from(peerPub));
  } catch (e) {
    throw new LtsmError(`ltsm: X25519 failed: ${e.message}`);
  }
}

function pkcs7Unpad(data, block = 16) {
  if (data.length === 0 || data.length % block !== 0) throw new LtsmError(`invalid PKCS#7 padded data length: ${data.length}`);
  const p = data[data.length - 1];
  if (p === 0 || p > block) throw new LtsmError(`invalid PKCS#7 padding value: ${p}`);
  for (let i = data.length - p; i < data.length; i++) {
    if (data[i] !== p) throw new LtsmError(`invalid PKCS#7 padding at byte ${i}`);
  }
  return data.subarray(0, data.length - p);
}

function sealV1(secret, plaintext, opts = {}) {
  const salt = opts.salt ? Buffer.from(opts.salt) : crypto.randomBytes(8);
  const key = deriveKey(secret, salt);
  const ct = cbcEncrypt(key, deriveIV(secret, salt), Buffer.from(plaintext));
  return Buffer.concat([salt, ct, macV1(key, ct)]);
}

function openV1(secret, sealed) {
  if (sealed.length < 40) throw new LtsmError(`ltsm: V1 ciphertext too short (${sealed.length} bytes)`);
  if ((sealed.length - 24) % 16 !== 0) throw new LtsmError(`ltsm: V1 ciphertext not block-aligned (${sealed.length - 24} bytes)`);
  const salt = sealed.subarray(0, 8);
  const ct = sealed.subarray(8, sealed.length - 16);
  const tag = sealed.subarray(sealed.length - 16);
  const key = deriveKey(secret, salt);
  if (!crypto.timingSafeEqual(macV1(key, ct), tag)) throw new LtsmError('ltsm: V1 MAC verification failed');
  const padded = cbcDecrypt(key, deriveIV(secret, salt), ct, false);
  try {
    return Buffer.from(pkcs7Unpad(padded, 16));
  } catch (e) {
    throw new LtsmError(`ltsm: ${e.message}`);
  }
}

function idField(id) {
  const raw = Buffer.isBuffer(id) ? id : Buffer.from(String(id || ''), 'utf8');
  const out = Buffer.alloc(33);
  const n = Math.min(raw.length, 33);
  for (let i = 0; i < n; i++) {
    const c = raw[i];
    out[i] = c >= 0x41 && c <= 0x5a ? c + 32 : c;
  }
  return out;
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(Number(BigInt.asUintN(32, BigInt(n))));
  return b;
}

function aadV2(recipient, sender, senderKeyId, receiverKeyId, contentType) {
  return Buffer.concat([idField(recipient), idField(sender), u32(senderKeyId), u32(receiverKeyId), u32(2), u32(contentType)]);
}

// m: { to, from, senderKeyId, receiverKeyId, contentType, sequence }
function sealV2(secret, m, plaintext, opts = {}) {
  const salt = opts.salt ? Buffer.from(opts.salt) : crypto.randomBytes(16);
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt.asUintN(64, BigInt(m.sequence || 0)));
  (opts.nonceRandom ? Buffer.from(opts.nonceRandom) : crypto.randomBytes(4)).copy(nonce, 8);
  const c = crypto.createCipheriv('aes-256-gcm', deriveKey(secret, salt), nonce);
  c.setAAD(aadV2(m.to, m.from, m.senderKeyId, m.receiverKeyId, m.contentType));
  const ct = Buffer.concat([c.update(Buffer.from(plaintext)), c.final()]);
  return Buffer.concat([salt, nonce, ct, c.getAuthTag()]);
}

function openV2(secret, m, sealed) {
  if (sealed.length < 44) throw new LtsmError(`ltsm: V2 ciphertext too short (${sealed.length} bytes)`);
  const salt = sealed.subarray(0, 16);
  const nonce = sealed.subarray(16, 28);
  const body = sealed.subarray(28, sealed.length - 16);
  const tag = sealed.subarray(sealed.length - 16);
  try {
    const d = crypto.createDecipheriv('aes-256-gcm', deriveKey(secret, salt), nonce);
    d.setAAD(aadV2(m.to, m.from, m.senderKeyId, m.receiverKeyId, m.contentType));
    d.setAuthTag(tag);
    return Buffer.concat([d.update(body), d.final()]);
  } catch (e) {
    throw new LtsmError(`ltsm: GCM authentication failed: ${e.message}`);
  }
}

// The five chunks of a sealed message, as raw buffers.
function toChunks(version, sealed, senderKeyId, receiverKeyId) {
  if (version === 1) {
    return [sealed.subarray(0, 8), sealed.subarray(8, sealed.length - 16), sealed.subarray(sealed.length - 16),
      u32(senderKeyId), u32(receiverKeyId)];
  }
  return [sealed.subarray(0, 16), sealed.subarray(28), sealed.subarray(16, 28), u32(senderKeyId), u32(receiverKeyId)];
}

function decodeKeyId(chunk) {
  if (!chunk || chunk.length !== 4) throw new LtsmError('invalid key id length');
  return chunk.readUInt32BE(0);
}

// Reads the version and key ids of a chunk list and reassembles the sealed bytes.
function parseChunks(chunks) {
  if (!chunks || chunks.length < 5) throw new LtsmError('not enough chunks');
  const bufs = chunks.map((c) => (Buffer.isBuffer(c) ? c : Buffer.from(String(c), 'base64')));
  const version = bufs[0].length === 16 ? 2 : 1;
  const sealed = version === 2 ? Buffer.concat([bufs[0], bufs[2], bufs[1]]) : Buffer.concat([bufs[0], bufs[1], bufs[2]]);
  return {
    version, sealed,
    senderKeyId: decodeKeyId(bufs[bufs.length - 2]),
    receiverKeyId: decodeKeyId(bufs[bufs.length - 1]),
  };
}

// Seals a payload into chunks. m carries the ids, key ids, content type and sequence.
function sealChunks(secret, version, m, plaintext, opts) {
  const sealed = version === 1 ? sealV1(secret, plaintext, opts) : sealV2(secret, m, plaintext, opts);
  return toChunks(version, sealed, m.senderKeyId, m.receiverKeyId);
}

// Opens chunks in the version their first chunk names. No fallback to the other format:
// the peers check that the bridge sealed what it claims.
function openChunks(secret, chunks, m) {
  const p = parseChunks(chunks);
  const meta = { ...m, senderKeyId: p.senderKeyId, receiverKeyId: p.receiverKeyId };
  const plaintext = p.version === 1 ? openV1(secret, p.sealed) : openV2(secret, meta, p.sealed);
  return { plaintext, version: p.version, senderKeyId: p.senderKeyId, receiverKeyId: p.receiverKeyId };
}

function wrapGroupKey(secret, groupKey) {
  if (groupKey.length !== 32) throw new LtsmError(`ltsm: invalid group key length (${groupKey.length})`);
  return cbcEncrypt(deriveKey(secret, EMPTY), deriveIV(secret, EMPTY), Buffer.concat([groupKey, Buffer.alloc(16, 16)]), false);
}

function unwrapGroupKey(secret, wrapped) {
  if (wrapped.length === 0 || wrapped.length % 16 !== 0) throw new LtsmError(`ltsm: invalid wrapped group key length (${wrapped.length})`);
  const plain = cbcDecrypt(deriveKey(secret, EMPTY), deriveIV(secret, EMPTY), wrapped, false);
  try {
    const k = pkcs7Unpad(plain, 16);
    if (k.length === 32) return Buffer.from(k);
  } catch { /* a key wrapped without padding is tried next */ }
  if (wrapped.length === 32) return Buffer.from(plain);
  throw new LtsmError(`ltsm: unexpected unwrapped group key length (${wrapped.length})`);
}

module.exports = {
  LtsmError, channel, pkcs7Unpad, sealV1, openV1, sealV2, openV2, aadV2, toChunks, parseChunks, decodeKeyId,
  sealChunks, openChunks, wrapGroupKey, unwrapGroupKey, u32, publicFromPrivate, generateKeyPair,
};
