'use strict';
// The password-encryption key. Node refuses PKCS#1 v1.5 private decryption, so the raw
// RSA operation is done without padding and the type-2 padding is checked here.

const crypto = require('node:crypto');

function generate() {
  return new Promise((resolve, reject) => {
    crypto.generateKeyPair('rsa', { modulusLength: 2048, publicExponent: 0x10001 }, (err, pub, priv) => {
      if (err) reject(err); else resolve(fromPrivateKey(priv));
    });
  });
}

function fromPrivateKey(priv) {
  const key = typeof priv === 'string' ? crypto.createPrivateKey(priv) : priv;
  const jwk = key.export({ format: 'jwk' });
  const hex = (b64u) => Buffer.from(b64u, 'base64url').toString('hex');
  return { privateKey: key, nHex: hex(jwk.n).replace(/^0+/, ''), eHex: hex(jwk.e).replace(/^0+/, ''), bytes: Buffer.from(jwk.n, 'base64url').length };
}

// Decrypts a hex ciphertext; throws on anything that is not a well-formed PKCS#1 v1.5
// encryption block.
function decryptHex(rsa, hexText) {
  if (!/^[0-9a-fA-F]+$/.test(hexText) || hexText.length % 2) throw new Error('ciphertext is not hexadecimal');
  const ct = Buffer.from(hexText, 'hex');
  if (ct.length !== rsa.bytes) throw new Error(`ciphertext is ${ct.length} bytes, key is ${rsa.bytes}`);
  const em = crypto.privateDecrypt({ key: rsa.privateKey, padding: crypto.constants.RSA_NO_PADDING }, ct);
  if (em[0] !== 0 || em[1] !== 2) throw new Error('bad PKCS#1 block type');
  const sep = em.indexOf(0, 2);
  if (sep < 10) throw new Error('bad PKCS#1 padding');
  return em.subarray(sep + 1);
}

// The payload: session key, e-mail, password, each a length byte and its bytes.
function parsePasswordPayload(buf) {
  const out = [];
  let pos = 0;
  for (let i = 0; i < 3; i++) {
    if (pos >= buf.length) throw new Error('password payload truncated');
    const n = buf[pos++];
    if (pos + n > buf.length) throw new Error('password payload truncated');
    out.push(buf.subarray(pos, pos + n).toString('utf8'));
    pos += n;
  }
  if (pos !== buf.length) throw new Error('password payload has trailing bytes');
  return { sessionKey: out[0], email: out[1], password: out[2] };
}

module.exports = { generate, fromPrivateKey, decryptHex, parsePasswordPayload };
