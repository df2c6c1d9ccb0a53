'use strict';
// The key material the service hands out: the key chain for a login key, its
// confirmation hash, the password login's secret and the RSA password payload.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const V = require('./helpers/vectors');
const e2ee = require('../lib/crypto/e2ee');
const rsa = require('../lib/crypto/rsa');

const hex = (s) => Buffer.from(s, 'hex');

test('key chains are encrypted for the login key as the vectors show', () => {
  const chains = V.load('ltsm.json').key_chain.filter((c) => !c.error);
  assert.ok(chains.length >= 3);
  for (const c of chains) {
    const priv = hex(c.server_private_key);
    const server = { priv, pub: e2ee.publicFromPrivate(priv) };
    assert.equal(server.pub.toString('base64'), c.server_public_key_b64, c.name);
    const r = e2ee.encryptKeyChain(hex(c.login_public_key), null, {
      serverKeyPair: server, plaintext: hex(c.plaintext), padding: c.padded_with_pkcs7 === false ? 'zero' : 'pkcs7',
    });
    assert.equal(r.encrypted.toString('hex'), c.encrypted, c.name);
    assert.equal(r.confirmHash.toString('base64'), c.confirm_hash_b64, c.name);
    // The device's side of the same channel gives the same secret.
    assert.equal(e2ee.sharedSecret(hex(c.login_private_key), server.pub).toString('hex'), c.shared_secret, c.name);
    assert.equal(e2ee.deriveKey(hex(c.shared_secret)).toString('hex'), c.k0, c.name);
    assert.equal(e2ee.deriveIV(hex(c.shared_secret)).toString('hex'), c.iv0, c.name);
  }
  const two = chains.find((c) => c.name === 'two_keys');
  const keys = two.keys.map((k) => ({ version: k.version, rawKeyId: k.raw_key_id, pub: hex(k.public_key), priv: hex(k.private_key) }));
  assert.equal(e2ee.keyChainPlaintext(keys).toString('hex'), two.plaintext);
  assert.deepEqual(keys.map(e2ee.exportedKey), two.keys.map((k) => k.exported));
});

test('key pairs are clamped X25519 pairs', () => {
  for (const p of V.load('keys.json').x25519_pairs) {
    assert.equal(e2ee.clamp(hex(p.random)).toString('hex'), p.private_key, p.name);
    assert.equal(e2ee.publicFromPrivate(hex(p.private_key)).toString('hex'), p.public_key, p.name);
  }
  const k = e2ee.generateKeyPair();
  assert.equal(k.priv[0] & 7, 0);
  assert.equal(k.priv[31] & 0xc0, 0x40);
});

test('the phone recovers the login key from the password login secret with the PIN', () => {
  const d = V.load('keys.json');
  for (const s of d.login_secret) {
    assert.equal(e2ee.openLoginSecret(Buffer.from(s.secret, 'base64'), s.pin).toString('hex'), s.public_key);
    assert.equal(e2ee.sealLoginSecret(hex(s.public_key), s.pin).toString('base64'), s.secret);
  }
  for (const s of d.e2ee_secret) assert.equal(e2ee.openLoginSecret(Buffer.from(s.secret, 'base64'), s.pin).toString('hex'), s.public_key_hex);
  const wrong = d.login_secret[1];
  assert.notEqual(e2ee.openLoginSecret(Buffer.from(wrong.secret, 'base64'), '000001').toString('hex'), wrong.public_key);
});

test('RSA password payloads are decrypted and checked', () => {
  const d = V.load('password.json');
  const key = rsa.fromPrivateKey(d.rsa_key.private_key_pem);
  assert.equal(key.nHex, d.rsa_key.n_hex);
  assert.equal(key.eHex.replace(/^0+/, ''), d.rsa_key.e_hex.replace(/^0+/, ''));
  for (const c of d.cases.filter((x) => x.fits_key)) {
    assert.equal(rsa.decryptHex(key, c.sample_ciphertext_hex).toString('hex'), c.payload, c.name);
    const p = rsa.parsePasswordPayload(hex(c.payload));
    assert.deepEqual([p.sessionKey, p.email, p.password].map((x) => Buffer.from(x).toString('hex')), [c.session_key_hex, c.email_hex, c.password_hex], c.name);
    const fresh = crypto.publicEncrypt({ key: d.rsa_key.public_key_pem, padding: crypto.constants.RSA_PKCS1_PADDING }, hex(c.payload));
    assert.equal(rsa.decryptHex(key, fresh.toString('hex').toUpperCase()).toString('hex'), c.payload, c.name);
  }
  const bad = [
    ['not hex', 'zz'],
    ['wrong length', '00'.repeat(255)],
    ['not a type 2 block', crypto.privateEncrypt({ key: d.rsa_key.private_key_pem, padding: crypto.constants.RSA_PKCS1_PADDING }, Buffer.from('x')).toString('hex')],
  ];
  for (const [name, text] of bad) assert.throws(() => rsa.decryptHex(key, text), undefined, name);
  for (const [name, buf] of [['truncated', '05616263'], ['trailing', '0161016201630000']]) assert.throws(() => rsa.parsePasswordPayload(hex(buf)), undefined, name);
});
