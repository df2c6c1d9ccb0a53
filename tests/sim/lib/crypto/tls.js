'use strict';
// A fresh certificate authority and a server certificate for loopback, made per run with
// node:crypto alone (ECDSA P-256, a minimal DER writer). The CA's PEM is what a client
// gets as its extra trust anchor.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function len(n) {
  if (n < 0x80) return Buffer.from([n]);
  const b = [];
  while (n > 0) { b.unshift(n & 0xff); n >>= 8; }
  return Buffer.from([0x80 | b.length, ...b]);
}
function tlv(tag, ...parts) {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from([tag]), len(body.length), body]);
}
const seq = (...p) => tlv(0x30, ...p);
const set = (...p) => tlv(0x31, ...p);
function oid(text) {
  const a = text.split('.').map(Number);
  const out = [40 * a[0] + a[1]];
  for (const n of a.slice(2)) {
    const b = [n & 0x7f];
    let x = n >> 7;
    while (x > 0) { b.unshift(0x80 | (x & 0x7f)); x >>= 7; }
    out.push(...b);
  }
  return tlv(0x06, Buffer.from(out));
}
function int(buf) {
  let b = Buffer.from(buf);
  while (b.length > 1 && b[0] === 0 && !(b[1] & 0x80)) b = b.subarray(1);
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return tlv(0x02, b);
}
const utf8 = (s) => tlv(0x0c, Buffer.from(s, 'utf8'));
const bool = (x) => tlv(0x01, Buffer.from([x ? 0xff : 0]));
const octets = (b) => tlv(0x04, b);
const bits = (b) => tlv(0x03, Buffer.from([0]), b);
function time(d) {
  const s = d.toISOString().replace(/[-:T]/g, '').slice(2, 14) + 'Z';
  return tlv(0x17, Buffer.from(s, 'ascii'));
}
const name = (cn) => seq(set(seq(oid('2.5.4.3'), utf8(cn))));
const ecdsaSha256 = seq(oid('1.2.840.10045.4.3.2'));
const ext = (id, critical, value) => seq(oid(id), ...(critical ? [bool(true)] : []), octets(value));
const ctx = (n, constructed, body) => tlv((constructed ? 0xa0 : 0x80) | n, body);

function keyId(spki) { return crypto.createHash('sha1').update(spki).digest(); }

function certificate({ subject, issuer, subjectKey, issuerKey, issuerSpki, ca, sans, days }) {
  const spki = subjectKey.export({ type: 'spki', format: 'der' });
  const now = Date.now();
  const exts = [
    ext('2.5.29.19', true, ca ? seq(bool(true)) : seq()),
    ext('2.5.29.15', true, bits(Buffer.from([ca ? 0x06 : 0x80]))), // keyCertSign|cRLSign : digitalSignature
    ext('2.5.29.14', false, octets(keyId(spki))),
    ext('2.5.29.35', false, seq(ctx(0, false, keyId(issuerSpki || spki)))),
  ];
  if (!ca) {
    exts.push(ext('2.5.29.37', false, seq(oid('1.3.6.1.5.5.7.3.1'))));
    const names = sans.map((s) => (s.ip
      ? ctx(7, false, Buffer.from(s.ip.includes(':') ? ipv6(s.ip) : s.ip.split('.').map(Number)))
      : ctx(2, false, Buffer.from(s.dns, 'ascii'))));
    exts.push(ext('2.5.29.17', false, seq(...names)));
  }
  const tbs = seq(
    ctx(0, true, int(Buffer.from([2]))),
    int(crypto.randomBytes(16)),
    ecdsaSha256,
    name(issuer),
    seq(time(new Date(now - 3600e3)), time(new Date(now + days * 86400e3))),
    name(subject),
    spki,
    ctx(3, true, seq(...exts)),
  );
  const sig = crypto.sign('sha256', tbs, issuerKey);
  const der = seq(tbs, ecdsaSha256, bits(sig));
  return `-----BEGIN CERTIFICATE-----\n${der.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
}

function ipv6(text) {
  if (text === '::1') { const b = Buffer.alloc(16); b[15] = 1; return b; }
  throw new Error(`unsupported IPv6 literal ${text}`);
}

// Makes the CA and the server certificate; writes the CA to a private temporary folder.
function makeCertificates(opts = {}) {
  const gen = () => crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const caKeys = gen();
  const caSpki = caKeys.publicKey.export({ type: 'spki', format: 'der' });
  const caPem = certificate({
    subject: 'ferrovane simulator test CA', issuer: 'ferrovane simulator test CA',
    subjectKey: caKeys.publicKey, issuerKey: caKeys.privateKey, ca: true, days: 30,
  });
  const leafKeys = gen();
  const certPem = certificate({
    subject: 'localhost', issuer: 'ferrovane simulator test CA', subjectKey: leafKeys.publicKey,
    issuerKey: caKeys.privateKey, issuerSpki: caSpki, ca: false, days: 30,
    sans: [{ dns: 'localhost' }, { ip: '127.0.0.1' }, { ip: '::1' }],
  });
  const dir = opts.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'ferrovane-sim-'));
  fs.chmodSync(dir, 0o700);
  const caFile = path.join(dir, 'ca.pem');
  fs.writeFileSync(caFile, caPem, { mode: 0o644 });
  return {
    dir, caFile, caPem, certPem,
    keyPem: leafKeys.privateKey.export({ type: 'pkcs8', format: 'pem' }),
    remove() { try { fs.rmSync(dir, { recursive: true, force: true }); } catch { /* already gone */ } },
  };
}

module.exports = { makeCertificates };
