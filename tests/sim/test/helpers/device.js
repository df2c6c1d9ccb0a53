'use strict';
// The device's side of the login cryptography, written independently of the simulator
// for its tests: a login key pair, the password login secret, opening the key chain and
// the confirmation hash.
const crypto = require('node:crypto');
const { bareStruct } = require('./client');

function loginKeyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('x25519');
  return {
    publicKey, privateKey,
    pub: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url'),
  };
}

function channel(kp, serverPubB64) {
  const raw = Buffer.from(serverPubB64, 'base64');
  const pub = raw.subarray(raw.length - 32);
  const serverKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: pub.toString('base64url') }, format: 'jwk' });
  const s = crypto.diffieHellman({ privateKey: kp.privateKey, publicKey: serverKey });
  const h = (label) => crypto.createHash('sha256').update(Buffer.concat([s, Buffer.from(label)])).digest();
  const ivh = h('IV');
  const iv = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) iv[i] = ivh[i] ^ ivh[i + 16];
  return { key: h('Key'), iv };
}

// The key chain's keys, as the device reads them.
function openKeyChain(kp, serverPubB64, encryptedB64) {
  const { key, iv } = channel(kp, serverPubB64);
  const d = crypto.createDecipheriv('aes-256-cbc', key, iv);
  const plain = Buffer.concat([d.update(Buffer.from(encryptedB64, 'base64')), d.final()]);
  const s = bareStruct('compact', plain);
  return s[1].map((k) => ({ version: k[1], rawKeyId: k[2], pub: k[4], priv: k[5] }));
}

function confirmHash(kp, serverPubB64, encryptedB64) {
  const { key } = channel(kp, serverPubB64);
  const h = crypto.createHash('sha256').update(Buffer.from(encryptedB64, 'base64')).digest();
  const x = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) x[i] = h[i] ^ h[i + 16];
  const c = crypto.createCipheriv('aes-256-ecb', key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(x), c.final()]);
}

function loginSecret(pub, pin) {
  const key = crypto.createHash('sha256').update(pin).digest();
  const c = crypto.createCipheriv('aes-256-ecb', key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(pub), c.final()]);
}

function publicOf(priv) {
  const k = crypto.createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), priv]), format: 'der', type: 'pkcs8' });
  return Buffer.from(crypto.createPublicKey(k).export({ format: 'jwk' }).x, 'base64url');
}

module.exports = { loginKeyPair, openKeyChain, confirmHash, loginSecret, publicOf };
