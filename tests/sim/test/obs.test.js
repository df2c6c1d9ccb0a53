'use strict';
// Object storage: the token, uploads, object information with encoding states,
// downloads with variants, "p" and "x-talk-meta", refused file types, the media flow
// call, and encrypted media that the peers open.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Client } = require('./helpers/client');
const { simFor, clientFor, messageFields, sealAsDevice, exceptionOf } = require('./helpers/peerside');
const { encryptFile, decryptFile } = require('../lib/media/fileenc');
const { writeBareStruct } = require('../lib/thrift/codec');
const { v, T } = require('../lib/thrift/value');

const DEVICE = { 'user-agent': 'Line/26.6.2', 'x-line-application': 'ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16' };

function obsParams(type, extra = {}) {
  return Buffer.from(JSON.stringify({ name: String(Date.now()), type, ver: '2.0', ...extra })).toString('base64');
}

function talkMeta(messageId) {
  const s = writeBareStruct('binary', { 4: v.str(messageId), 27: v.list(T.STRUCT, []) });
  return Buffer.from(JSON.stringify({ message: s.toString('base64') })).toString('base64');
}

async function setup(t, settings) {
  const sim = await simFor(t, settings);
  const { c, mid, tok } = clientFor(t, sim);
  const obs = new Client(sim, { url: sim.urls.obs });
  t.after(() => obs.close());
  const raw = (await c.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString();
  const token = raw.split('\x1e')[1];
  const upload = (path, body, type, headers = {}) => obs.request(path, {
    method: 'POST', body,
    headers: { ...DEVICE, 'x-lal': 'en_US', 'content-type': 'application/octet-stream', 'x-obs-params': obsParams(type), 'x-line-access': token, ...headers },
  });
  const get = (path, headers = {}) => obs.request(path, { method: 'GET', headers: { ...DEVICE, 'x-line-access': token, ...headers } });
  const send = async (m) => c.talk('sendMessage', [[1, 'i32', 1], [2, 'struct', messageFields({ from: mid, ...m })]]);
  return { sim, c, mid, tok, obs, raw, token, upload, get, send };
}

const reqid = () => crypto.randomUUID();

test('token, SID uploads and their refusals', async (t) => {
  const { sim, raw, token, upload, obs, c } = await setup(t);
  assert.match(raw, /^3600\x1eobs[\w-]+$/);
  assert.equal((await exceptionOf(c.talk('acquireEncryptedAccessToken', [[2, 'i32', 1]]))).code, 0);

  const body = crypto.randomBytes(100);
  const ok = await upload(`/r/talk/emi/reqid-${reqid()}`, body, 'file');
  assert.equal(ok.status, 201);
  const oid = ok.headers['x-obs-oid'];
  assert.match(oid, /^[0-9a-f]{32}$/);
  assert.deepEqual(sim.obs.get('talk', 'emi', oid).data, body);
  const rec = sim.control.requests({ server: 'obs' }).at(-1);
  assert.equal(rec.obs.kind, 'upload');
  assert.equal(rec.obs.oid, oid);

  const cases = [
    ['no token', { 'x-line-access': null }, 401],
    ['gateway token', { 'x-line-access': sim.control.issueTokens({ account: 'me' }).accessToken }, 401],
    ['bad params', { 'x-obs-params': 'not json' }, 400],
    ['image type for emi', { 'x-obs-params': obsParams('image') }, 400],
    ['extra params key', { 'x-obs-params': obsParams('file', { size: 3 }) }, 400],
    ['wrong content type', { 'content-type': 'image/jpeg' }, 400],
  ];
  for (const [name, headers, status] of cases) {
    const h = Object.fromEntries(Object.entries(headers).filter(([, x]) => x !== null));
    const r = await obs.request(`/r/talk/emi/reqid-${reqid()}`, {
      method: 'POST', body,
      headers: { ...DEVICE, 'x-lal': 'en_US', 'content-type': 'application/octet-stream', 'x-obs-params': obsParams('file'), ...(headers['x-line-access'] === null ? {} : { 'x-line-access': token }), ...h },
    });
    assert.equal(r.status, status, name);
  }
  assert.equal((await upload('/r/talk/emi/reqid-123', body, 'file')).status, 400);
  assert.equal((await upload(`/r/talk/emi/reqid-${reqid()}`, Buffer.alloc(31), 'file')).status, 400);

  // The store keeps the bytes but can leave out the object id.
  sim.control.obsDropOidHeader({ times: 1 });
  const noOid = await upload(`/r/talk/emf/reqid-${reqid()}`, body, 'file');
  assert.equal(noOid.status, 201);
  assert.equal(noOid.headers['x-obs-oid'], undefined);
  assert.equal(sim.control.obsObjects({ sid: 'emf' }).length, 1);

  // Expired object-storage tokens answer 401 until a new one is fetched.
  sim.control.expireObsTokens({ account: 'me' });
  assert.equal((await upload(`/r/talk/emi/reqid-${reqid()}`, body, 'file')).status, 401);

  // Faults and zero lifetimes.
  sim.control.addFault({ server: 'obs', path: '/r/talk/*', status: 503 });
  sim.control.settings({ obs: { tokenLifetimeSec: 0 } });
  const t2 = (await c.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString().split('\x1e');
  assert.equal(t2[0], '0');
  assert.equal((await upload(`/r/talk/emi/reqid-${reqid()}`, body, 'file', { 'x-line-access': t2[1] })).status, 503);
  assert.equal((await upload(`/r/talk/emi/reqid-${reqid()}`, body, 'file', { 'x-line-access': t2[1] })).status, 201);
});

test('plain media under the message id, variants, encoding and downloads', async (t) => {
  const { sim, upload, get, send } = await setup(t, { obs: { encodeChecks: { image: 2 }, plainImageOriginal: true } });
  const bob = sim.model.mustUser('bob').mid;
  const img = crypto.randomBytes(300);
  const sent = await send({ to: bob, contentType: 1, hasContent: true });
  const id = sent[4].toString();
  const info = async () => JSON.parse((await get(`/r/talk/m/${id}/object_info.obs`)).body);
  assert.deepEqual(await info(), { status: 'notexist' });
  assert.equal((await upload(`/r/talk/m/${id}`, img, 'file')).status, 400);
  assert.equal((await upload('/r/talk/m/12345', img, 'image')).status, 404);
  assert.equal((await upload(`/r/talk/m/${id}`, img, 'image')).status, 201);

  // Two checks report encoding, then the object is ready; a download meanwhile is 202.
  assert.equal((await get(`/r/talk/m/${id}`)).status, 202);
  assert.equal((await info()).encodeStatus, 'ing');
  assert.equal((await info()).encodeStatus, 'ing');
  const done = await info();
  assert.equal(done.status, 'exist');
  assert.equal(done.encodeStatus, 'done');
  for (const p of [`/r/talk/m/${id}`, `/r/talk/m/${id}/original`]) {
    const r = await get(p);
    assert.equal(r.status, 200, p);
    assert.deepEqual(r.body, img, p);
  }
  assert.equal((await get(`/r/talk/m/${id}/preview`)).status, 404);

  // The recipient downloads too (plain media name their message through the object id);
  // an outsider may not.
  const bobView = await setupAs(t, sim, 'bob');
  assert.equal((await bobView.get(`/r/talk/m/${id}/original`)).status, 200);
  const dave = await setupAs(t, sim, 'dave');
  assert.equal((await dave.get(`/r/talk/m/${id}`)).status, 403);

  // A peer's plain image without the "original" variant and with a "p" value.
  const m = sim.peers.media({ from: 'bob', to: 'me', kind: 'image', encrypted: false, original: false, pop: 'p0p', data: img, encodeChecks: 0 });
  assert.equal(m.contentMetadata.OBS_POP, 'p0p');
  assert.equal((await get(`/r/talk/m/${m.id}?p=p0p`)).status, 200);
  assert.equal((await get(`/r/talk/m/${m.id}/original?p=p0p`)).status, 404);
  assert.equal((await get(`/r/talk/m/${m.id}/object_info.obs`)).status, 403);
  assert.equal((await get(`/r/talk/m/${m.id}?p=other`)).status, 403);

  // Any other info status.
  sim.control.obsSetObject({ sid: 'm', oid: m.id, infoStatus: 'deleted' });
  assert.deepEqual(JSON.parse((await get(`/r/talk/m/${m.id}/object_info.obs?p=p0p`)).body), { status: 'deleted' });
});

async function setupAs(t, sim, account) {
  const { c } = clientFor(t, sim, account);
  const obs = new Client(sim, { url: sim.urls.obs });
  t.after(() => obs.close());
  const token = (await c.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString().split('\x1e')[1];
  return { get: (path, headers = {}) => obs.request(path, { method: 'GET', headers: { ...DEVICE, 'x-line-access': token, ...headers } }) };
}

test('encrypted media: upload, sealed message, x-talk-meta and the peers opening them', async (t) => {
  const { sim, upload, get, send } = await setup(t);
  const bob = sim.model.mustUser('bob').mid;
  const picture = crypto.randomBytes(5000);
  const { stored, keyMaterial } = encryptFile(picture);
  const oid = (await upload(`/r/talk/emi/reqid-${reqid()}`, stored, 'file')).headers['x-obs-oid'];
  const chunks = sealAsDevice(sim, { from: 'me', to: bob, contentType: 1, payload: { keyMaterial } });
  const sent = await send({
    to: bob, contentType: 1, hasContent: true, chunks,
    metadata: { OID: oid, SID: 'emi', contentType: '1', FILE_SIZE: String(stored.length), e2eeVersion: '2' },
  });
  const id = sent[4].toString();

  // The peer opened the payload, fetched the object and checked its MAC.
  const seen = await sim.control.waitForPeerMessage({ viewer: 'bob', id, media: true, withData: true });
  assert.equal(seen.media.status, 'ok');
  assert.equal(seen.media.macOk, true);
  assert.equal(Buffer.from(seen.media.data, 'base64').equals(picture), true);
  assert.equal(seen.media.sha256, crypto.createHash('sha256').update(picture).digest('hex'));

  // Downloads of encrypted objects must name a message that carries the object.
  assert.equal((await get(`/r/talk/emi/${oid}`)).status, 400);
  assert.equal((await get(`/r/talk/emi/${oid}`, { 'x-talk-meta': 'garbage' })).status, 400);
  assert.equal((await get(`/r/talk/emi/${oid}`, { 'x-talk-meta': talkMeta('999') })).status, 403);
  const r = await get(`/r/talk/emi/${oid}`, { 'x-talk-meta': talkMeta(id) });
  assert.equal(r.status, 200);
  assert.deepEqual(decryptFile(r.body, keyMaterial).plaintext, picture);
  const info = await get(`/r/talk/emi/${oid}/object_info.obs`, { 'x-talk-meta': talkMeta(id) });
  assert.equal(JSON.parse(info.body).status, 'exist');
  assert.equal(sim.control.requests({ server: 'obs' }).at(-1).obs.talkMeta.messageId, id);

  // A stored object whose MAC does not match is reported by the peer.
  const tampered = Buffer.from(encryptFile(picture).stored);
  const km2 = encryptFile(Buffer.alloc(1)).keyMaterial;
  const oid2 = (await upload(`/r/talk/emi/reqid-${reqid()}`, tampered, 'file')).headers['x-obs-oid'];
  const s2 = await send({
    to: bob, contentType: 1, hasContent: true, chunks: sealAsDevice(sim, { from: 'me', to: bob, contentType: 1, payload: { keyMaterial: km2 }, sequence: 2 }),
    metadata: { OID: oid2, SID: 'emi', contentType: '1', e2eeVersion: '2' },
  });
  const bad = await sim.control.waitForPeerMessage({ viewer: 'bob', id: s2[4].toString(), media: true });
  assert.equal(bad.media.status, 'error');
  assert.equal(bad.media.error, 'file HMAC mismatch');

  // Peers' encrypted files carry the key material in the sealed payload.
  const f = sim.peers.media({ from: 'bob', to: 'me', kind: 'file', name: 'notes.txt', data: Buffer.from('file body') });
  assert.equal(f.contentMetadata.SID, 'emf');
  assert.equal(f.contentMetadata.ENC_KM, undefined);
  const mine = sim.control.peerInbox({ viewer: 'me', id: f.id, withData: true })[0];
  assert.equal(mine.payload.fileName, 'notes.txt');
  assert.equal(Buffer.from(mine.media.data, 'base64').toString(), 'file body');
  const dl = await get(`/r/talk/emf/${f.contentMetadata.OID}`, { 'x-talk-meta': talkMeta(f.id) });
  assert.equal(decryptFile(dl.body, mine.payload.keyMaterial).plaintext.toString(), 'file body');
});

test('refused file types and the media flow of chats', async (t) => {
  const { sim, upload, send, c } = await setup(t);
  const bob = sim.model.mustUser('bob').mid;
  const refused = 'file type .exe does not support file upload';

  // Plain path: the message is sent, the upload under its id is refused.
  const sent = await send({ to: bob, contentType: 14, hasContent: true, metadata: { FILE_NAME: 'setup.EXE', FILE_SIZE: '3', contentType: '14' } });
  const r = await upload(`/r/talk/m/${sent[4]}`, Buffer.from('abc'), 'file');
  assert.equal(r.status, 400);
  assert.equal(r.body.toString(), refused);
  const zipSent = await send({ to: bob, contentType: 14, hasContent: true, metadata: { FILE_NAME: 'setup.EXE.zip', FILE_SIZE: '3', contentType: '14' } });
  assert.equal((await upload(`/r/talk/m/${zipSent[4]}`, Buffer.from('abc'), 'file')).status, 201);

  // Encrypted path: the message naming the object is refused.
  const oid = (await upload(`/r/talk/emf/reqid-${reqid()}`, Buffer.alloc(40), 'file')).headers['x-obs-oid'];
  assert.deepEqual(await exceptionOf(send({ to: bob, contentType: 14, metadata: { FILE_NAME: 'a.exe', OID: oid, SID: 'emf' } })), { code: 0, reason: refused });

  const flow = (chat) => c.talk('determineMediaMessageFlow', [[1, 'struct', [[1, 'str', chat]]]]);
  const f1 = await flow(bob);
  assert.deepEqual([...f1[1].entries()].sort((a, b) => a[0] - b[0]), [[1, 2], [2, 2], [3, 2], [14, 2]]);
  assert.equal(f1[2], 3600000n);
  sim.control.setLetterSealing({ account: 'bob', enabled: false });
  assert.equal((await flow(bob))[1].get(1), 1);
  sim.control.setGroupE2EE({ chat: 'team', memberSettingsOff: true });
  assert.equal((await flow(sim.model.resolve('team')))[1].get(14), 1);
  sim.control.setMediaFlow({ chat: 'room', flow: { 1: 1, 14: 2 } });
  assert.deepEqual([...(await flow(sim.model.resolve('room')))[1].entries()].sort((a, b) => a[0] - b[0]), [[1, 1], [14, 2]]);
  sim.control.setMediaFlow({ chat: 'room', omit: true });
  assert.equal(await flow(sim.model.resolve('room')), undefined);
  assert.equal((await exceptionOf(flow(sim.model.mustUser('dave').mid + 'x'))).code, 5);
});

test('object-storage tokens live only as long as the access token they were fetched with', async (t) => {
  const { sim, tok, upload } = await setup(t);
  const body = crypto.randomBytes(100);
  const path = () => `/r/talk/emf/reqid-${reqid()}`;
  const lastError = () => sim.control.requests({ server: 'obs' }).at(-1).obs.error;
  assert.equal((await upload(path(), body, 'file')).status, 201);

  // A refresh hands out a new access token: the old one's object-storage token is done,
  // although the old access token itself still works until its expiry.
  assert.ok(sim.tokens.useRefresh(tok.refreshToken).access);
  assert.equal(sim.tokens.checkAccess(tok.accessToken).state, 'valid');
  assert.equal((await upload(path(), body, 'file')).status, 401);
  assert.match(lastError(), /access token was refreshed/);
  sim.control.settings({ obs: { tokenTiedToAccess: false } });
  assert.equal((await upload(path(), body, 'file')).status, 201);
  sim.control.settings({ obs: { tokenTiedToAccess: true } });

  // The expiry of the access token ends it too.
  const { c: c2, tok: tok2 } = clientFor(t, sim);
  const t2 = (await c2.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString().split('\x1e')[1];
  assert.equal((await upload(path(), body, 'file', { 'x-line-access': t2 })).status, 201);
  sim.control.expireAccessToken({ token: tok2.accessToken });
  assert.equal((await upload(path(), body, 'file', { 'x-line-access': t2 })).status, 401);
  assert.match(lastError(), /access token expired/);
});

test('object information of an encrypted object without x-talk-meta is a problem', async (t) => {
  const { sim, upload, get, send } = await setup(t);
  const bob = sim.model.mustUser('bob').mid;
  const { stored } = encryptFile(crypto.randomBytes(50));
  const oid = (await upload(`/r/talk/emf/reqid-${reqid()}`, stored, 'file')).headers['x-obs-oid'];
  const sent = await send({ to: bob, contentType: 14, hasContent: true, metadata: { OID: oid, SID: 'emf', FILE_NAME: 'a.bin', contentType: '14' } });
  const id = sent[4].toString();
  const problems = () => sim.control.problems({ method: 'obs.info' });

  assert.equal((await get(`/r/talk/emf/${oid}/object_info.obs`, { 'x-talk-meta': talkMeta(id) })).status, 200);
  assert.equal(problems().length, 0);
  // Still answered, but recorded.
  assert.equal((await get(`/r/talk/emf/${oid}/object_info.obs`)).status, 200);
  assert.equal(problems().length, 1);
  assert.match(problems()[0].problem, /without x-talk-meta/);

  // Plain media name their message through the object id: no header needed.
  const plain = await send({ to: bob, contentType: 1, hasContent: true });
  assert.equal((await upload(`/r/talk/m/${plain[4]}`, Buffer.from('img'), 'image')).status, 201);
  assert.equal((await get(`/r/talk/m/${plain[4]}/object_info.obs`)).status, 200);
  assert.equal(problems().length, 1);
});
