'use strict';
// The service's side of LINE's letter-sealing primitives that the login needs: X25519 key
// pairs, the channel secret, the derived key and IV, the folded-SHA-256 tag, and the key
// chain handed to a new device (encrypted for its login key) with its confirmation hash.

const crypto = require('node:crypto');
const { v, T } = require('../thrift/value');
const { writeBareStruct } = require('../thrift/codec');

const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');

function clamp(raw) {
  const k = Buffer.from(raw);
  k[0] &= 0xf8; k[31] &= 0x7f; k[31] |= 0x40;
  return k;
}

function privateKeyObject(priv) {
  if (priv.length !== 32) throw new Error(`invalid X25519 private key length (${priv.length})`);
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_X25519, priv]), format: 'der', type: 'pkcs8' });
}
function publicKeyObject(pub) {
  if (pub.length !== 32) throw new Error(`invalid X25519 public key length (${pub.length})`);
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, pub]), format: 'der', type: 'spki' });
}

function publicFromPrivate(priv) {
  const der = crypto.createPublicKey(privateKeyObject(priv)).export({ format: 'der', type: 'spki' });
  return Buffer.from(der.subarray(der.length - 32));
}

function generateKeyPair() {
  const priv = clamp(crypto.randomBytes(32));
  return { priv, pub: publicFromPrivate(priv) };
}

function sharedSecret(priv, peerPub) {
  const s = crypto.diffieHellman({ privateKey: privateKeyObject(priv), publicKey: publicKeyObject(peerPub) });
  if (s.every((b) => b === 0)) throw new Error('X25519 produced the all-zero secret');
  return s;
}

const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();

function deriveKey(secret, salt) { return sha256(secret, salt || Buffer.alloc(0), Buffer.from('Key')); }
function deriveIV(secret, salt) {
  const h = sha256(secret, salt || Buffer.alloc(0), Buffer.from('IV'));
  const iv = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) iv[i] = h[i] ^ h[i + 16];
  return iv;
}

function aesBlockEncrypt(key, block) {
  const c = crypto.createCipheriv('aes-256-ecb', key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(block), c.final()]);
}
function aesBlockDecrypt(key, block) {
  const d = crypto.createDecipheriv('aes-256-ecb', key, null);
  d.setAutoPadding(false);
  return Buffer.concat([d.update(block), d.final()]);
}

function macV1(key, data) {
  const h = sha256(data);
  const x = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) x[i] = h[i] ^ h[i + 16];
  return aesBlockEncrypt(key, x);
}

function cbcEncrypt(key, iv, data, pad = true) {
  const c = crypto.createCipheriv('aes-256-cbc', key, iv);
  c.setAutoPadding(pad);
  return Buffer.concat([c.update(data), c.final()]);
}
function cbcDecrypt(key, iv, data, pad = true) {
  const d = crypto.createDecipheriv('aes-256-cbc', key, iv);
  d.setAutoPadding(pad);
  return Buffer.concat([d.update(data), d.final()]);
}

// The key chain plaintext: one compact struct, field 1 a list of the account's keys.
function keyChainPlaintext(keys) {
  return writeBareStruct('compact', {
    1: v.list(T.STRUCT, keys.map((k) => v.struct({
      1: v.i32(k.version), 2: v.i32(k.rawKeyId), 4: v.bin(k.pub), 5: v.bin(k.priv),
    }))),
  });
}

// Encrypts the key chain for a login public key. Returns the server key pair used, the
// encrypted bytes and the confirmation hash the device must send back.
function encryptKeyChain(loginPub, keys, opts = {}) {
  const server = opts.serverKeyPair || generateKeyPair();
  const secret = sharedSecret(server.priv, loginPub);
  const k0 = deriveKey(secret);
  const iv0 = deriveIV(secret);
  const plaintext = opts.plaintext || keyChainPlaintext(keys);
  // 'zero' fills the last block with zero bytes instead of PKCS#7 padding, a form some
  // phones send; receivers then read the struct and ignore the zeros after it.
  const encrypted = opts.padding === 'zero'
    ? cbcEncrypt(k0, iv0, Buffer.concat([plaintext, Buffer.alloc((16 - (plaintext.length % 16)) % 16)]), false)
    : cbcEncrypt(k0, iv0, plaintext);
  return { server, encrypted, confirmHash: macV1(k0, encrypted), plaintext };
}

// The password login's secret: the login public key, its two halves each encrypted with
// the raw AES block function under SHA-256 of the six PIN digits. The phone, told the PIN
// by its user, recovers the key this way.
function openLoginSecret(secret, pin) {
  if (secret.length !== 32) throw new Error(`login secret must be 32 bytes, got ${secret.length}`);
  const key = sha256(Buffer.from(String(pin), 'ascii'));
  return Buffer.concat([aesBlockDecrypt(key, secret.subarray(0, 16)), aesBlockDecrypt(key, secret.subarray(16, 32))]);
}
function sealLoginSecret(pub, pin) {
  const key = sha256(Buffer.from(String(pin), 'ascii'));
  return Buffer.concat([aesBlockEncrypt(key, pub.subarray(0, 16)), aesBlockEncrypt(key, pub.subarray(16, 32))]);
}

function exportedKey(k) {
  const b = Buffer.alloc(76);
  b.write('LKEY', 0, 'ascii');
  b.writeUInt32BE(k.version >>> 0, 4);
  b.writeUInt32BE(k.rawKeyId >>> 0, 8);
  k.priv.copy(b, 12);
  k.pub.copy(b, 44);
  return b.toString('base64');
}

module.exports = {
  clamp, generateKeyPair, publicFromPrivate, sharedSecret, deriveKey, deriveIV, macV1,
  aesBlockEncrypt, aesBlockDecrypt, cbcEncrypt, cbcDecrypt, sha256,
  keyChainPlaintext, encryptKeyChain, openLoginSecret, sealLoginSecret, exportedKey,
};
