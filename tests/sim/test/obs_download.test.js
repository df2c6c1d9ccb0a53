'use strict';
// Object storage, download side: every download follows an object-information check, plain
// images have no "original" variant unless asked for, and a wrong "p" or "x-talk-meta" is
// refused with the status the setting names.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Client } = require('./helpers/client');
const { simFor, clientFor } = require('./helpers/peerside');
const { writeBareStruct } = require('../lib/thrift/codec');
const { v, T } = require('../lib/thrift/value');

const DEVICE = { 'user-agent': 'Line/26.6.2', 'x-line-application': 'ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16' };

function talkMeta(messageId) {
  const s = writeBareStruct('binary', { 4: v.str(messageId), 27: v.list(T.STRUCT, []) });
  return Buffer.from(JSON.stringify({ message: s.toString('base64') })).toString('base64');
}

async function device(t, settings) {
  const sim = await simFor(t, settings);
  const { c } = clientFor(t, sim);
  const obs = new Client(sim, { url: sim.urls.obs });
  t.after(() => obs.close());
  const token = (await c.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString().split('\x1e')[1];
  const get = (path, headers = {}) => obs.request(path, { method: 'GET', headers: { ...DEVICE, 'x-line-access': token, ...headers } });
  const info = (path, headers) => get(`${path.replace(/\?.*$/, '')}/object_info.obs${path.includes('?') ? path.slice(path.indexOf('?')) : ''}`, headers);
  const problems = () => sim.control.problems({ method: 'download' }).map((p) => p.problem);
  return { sim, get, info, problems };
}

test('a download without an object-information check before it is recorded', async (t) => {
  const { sim, get, info, problems } = await device(t);
  const img = crypto.randomBytes(200);
  const m = sim.peers.media({ from: 'bob', to: 'me', kind: 'image', encrypted: false, data: img, encodeChecks: 0 });
  const base = `/r/talk/m/${m.id}`;

  // Check, then download: nothing recorded; the check covers that one download only.
  assert.equal((await info(base)).status, 200);
  assert.equal((await get(base)).status, 200);
  assert.deepEqual(problems(), []);
  assert.equal((await get(base)).status, 200);
  assert.deepEqual(problems(), [`download of talk/m/${m.id} without an object-information check before it`]);
  const rec = sim.control.requests({ server: 'obs' }).at(-1);
  assert.deepEqual(rec.problems, problems());

  // The "original" fallback: the variant's 404 leaves the check for the object itself.
  sim.control.clearProblems();
  await info(base);
  assert.equal((await get(`${base}/original`)).status, 404);
  assert.equal((await get(base)).status, 200);
  assert.deepEqual(problems(), []);

  // A 202 while encoding uses the check up: the next attempt checks again.
  const enc = sim.peers.media({ from: 'bob', to: 'me', kind: 'video', encrypted: false, size: 100, encodeChecks: 2 });
  const vbase = `/r/talk/m/${enc.id}`;
  assert.equal(JSON.parse((await info(vbase)).body).encodeStatus, 'ing');
  assert.equal((await get(vbase)).status, 202);
  assert.deepEqual(problems(), []);
  assert.equal((await get(vbase)).status, 202);
  assert.equal(problems().length, 1);

  // Another account's check does not count for this one.
  sim.control.clearProblems();
  const bob = clientFor(t, sim, 'bob');
  const bobObs = new Client(sim, { url: sim.urls.obs });
  t.after(() => bobObs.close());
  const bobToken = (await bob.c.talk('acquireEncryptedAccessToken', [[2, 'i32', 2]])).toString().split('\x1e')[1];
  assert.equal((await bobObs.request(`${base}/object_info.obs`, { method: 'GET', headers: { ...DEVICE, 'x-line-access': bobToken } })).status, 200);
  assert.equal((await get(base)).status, 200);
  assert.equal(problems().length, 1);
});

test('plain images have no "original" variant unless the setting or the peer asks for one', async (t) => {
  for (const [name, settings, peerOriginal, want] of [
    ['default', {}, undefined, 404],
    ['setting on', { obs: { plainImageOriginal: true } }, undefined, 200],
    ['peer asks', {}, true, 200],
    ['peer refuses despite the setting', { obs: { plainImageOriginal: true } }, false, 404],
  ]) {
    const { sim, get, info } = await device(t, settings);
    const img = crypto.randomBytes(64);
    const m = sim.peers.media({ from: 'bob', to: 'me', kind: 'image', encrypted: false, data: img, original: peerOriginal });
    const base = `/r/talk/m/${m.id}`;
    await info(base);
    const r = await get(`${base}/original`);
    assert.equal(r.status, want, name);
    if (want === 200) assert.deepEqual(r.body, img, name);
    await info(base);
    assert.deepEqual((await get(base)).body, img, name);
    assert.deepEqual(sim.control.obsObjects({ sid: 'm', oid: m.id })[0].variants, want === 200 ? ['original'] : [], name);
  }
});

test('a wrong "p" or "x-talk-meta" is refused with the configured status', async (t) => {
  for (const status of [403, 404]) {
    const { sim, get, info } = await device(t, status === 403 ? {} : { obs: { accessRefusalStatus: 404 } });
    const plain = sim.peers.media({ from: 'bob', to: 'me', kind: 'file', encrypted: false, pop: 'p0p', size: 50 });
    const enc = sim.peers.media({ from: 'bob', to: 'me', kind: 'file', name: 'a.txt', size: 50 });
    const other = sim.peers.media({ from: 'bob', to: 'me', kind: 'file', name: 'b.txt', size: 50 });
    const hidden = sim.peers.media({ from: 'bob', to: 'carol', kind: 'file', name: 'c.txt', size: 50 });
    const eoid = enc.contentMetadata.OID;
    const cases = [
      ['missing p', () => get(`/r/talk/m/${plain.id}`)],
      ['wrong p', () => get(`/r/talk/m/${plain.id}?p=nope`)],
      ['wrong p on the info', () => info(`/r/talk/m/${plain.id}?p=nope`)],
      ['meta naming a message without the object', () => get(`/r/talk/emf/${eoid}`, { 'x-talk-meta': talkMeta(other.id) })],
      ['meta naming a message the account cannot see', () => get(`/r/talk/emf/${eoid}`, { 'x-talk-meta': talkMeta(hidden.id) })],
    ];
    for (const [name, ask] of cases) assert.equal((await ask()).status, status, `${name} (${status})`);
    // What is right is served either way; a malformed meta stays a bad request.
    await info(`/r/talk/m/${plain.id}?p=p0p`);
    assert.equal((await get(`/r/talk/m/${plain.id}?p=p0p`)).status, 200);
    await info(`/r/talk/emf/${eoid}`, { 'x-talk-meta': talkMeta(enc.id) });
    assert.equal((await get(`/r/talk/emf/${eoid}`, { 'x-talk-meta': talkMeta(enc.id) })).status, 200);
    assert.equal((await get(`/r/talk/emf/${eoid}`, { 'x-talk-meta': 'garbage' })).status, 400);
  }
});
