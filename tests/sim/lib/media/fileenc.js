'use strict';
// Media file encryption of end-to-end-encrypted chats: 32 bytes of key material per file,
// HKDF-SHA256 (no salt, info "FileEncryption") into an AES-256-CTR key, an HMAC-SHA256
// key and a 12-byte nonce; the stored object is the ciphertext followed by the HMAC of
// the ciphertext.

const crypto = require('node:crypto');

const INFO = Buffer.from('FileEncryption', 'ascii');

function deriveFileKeys(keyMaterial) {
  const km = Buffer.from(keyMaterial);
  const out = Buffer.from(crypto.hkdfSync('sha256', km, Buffer.alloc(0), INFO, 76));
  return {
    encKey: out.subarray(0, 32), macKey: out.subarray(32, 64), nonce: out.subarray(64, 76),
    counter: Buffer.concat([out.subarray(64, 76), Buffer.alloc(4)]), hkdf: out,
  };
}

function ctr(key, counter, data) {
  const c = crypto.createCipheriv('aes-256-ctr', key, counter);
  return Buffer.concat([c.update(data), c.final()]);
}

// Returns { stored, keyMaterial (base64) }.
function encryptFile(plaintext, keyMaterial = crypto.randomBytes(32)) {
  const k = deriveFileKeys(keyMaterial);
  const ct = ctr(k.encKey, k.counter, Buffer.from(plaintext));
  const mac = crypto.createHmac('sha256', k.macKey).update(ct).digest();
  return { stored: Buffer.concat([ct, mac]), keyMaterial: Buffer.from(keyMaterial).toString('base64') };
}

// Returns { plaintext, macOk }; the plaintext comes out even when the MAC differs.
function decryptFile(stored, keyMaterialB64) {
  const km = Buffer.from(String(keyMaterialB64 || ''), 'base64');
  if (km.length !== 32) throw new Error(`key material must be 32 bytes, got ${km.length}`);
  if (stored.length < 32) throw new Error('encrypted file too short');
  const k = deriveFileKeys(km);
  const ct = stored.subarray(0, stored.length - 32);
  const mac = crypto.createHmac('sha256', k.macKey).update(ct).digest();
  return { plaintext: ctr(k.encKey, k.counter, ct), macOk: crypto.timingSafeEqual(mac, stored.subarray(stored.length - 32)) };
}

module.exports = { deriveFileKeys, encryptFile, decryptFile };
