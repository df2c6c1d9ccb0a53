'use strict';
// The profile-picture and sticker CDNs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Client } = require('./helpers/client');
const { simFor } = require('./helpers/peerside');

const PNG = Buffer.from('89504e470d0a1a0a', 'hex');

test('profile pictures by picture path and stickers by id, with their refusals', async (t) => {
  const sim = await simFor(t);
  const profile = new Client(sim, { url: sim.urls.profileCdn });
  const stickers = new Client(sim, { url: sim.urls.stickerCdn });
  t.after(() => { profile.close(); stickers.close(); });
  const get = (c, path) => c.get(path, { 'user-agent': 'Line/26.6.2' });

  sim.control.setPicture({ path: '/0hPrivate', status: 403 });
  sim.control.setPicture({ path: '/0hCustom', body: Buffer.from('custom picture').toString('base64'), contentType: 'image/jpeg' });
  sim.control.setSticker({ id: '100' });
  sim.control.setSticker({ id: '200', status: 403 });
  sim.control.setSticker({ id: '300', html: true });
  const cases = [
    [profile, '/0hBobPicture/preview', 200, 'image/png'],
    [profile, '/0hBobPicture', 404],
    [profile, '/0hUnknown/preview', 404],
    [profile, '/0hPrivate/preview', 403],
    [profile, '/0hCustom/preview', 200, 'image/jpeg', Buffer.from('custom picture')],
    [stickers, '/stickershop/v1/sticker/100/android/sticker.png', 200, 'image/png'],
    [stickers, '/stickershop/v1/sticker/101/android/sticker.png', 404],
    [stickers, '/stickershop/v1/sticker/200/android/sticker.png', 403],
    [stickers, '/stickershop/v1/sticker/300/android/sticker.png', 200, 'text/html; charset=utf-8'],
    [stickers, '/stickershop/v1/sticker/100/iphone/sticker.png', 404],
  ];
  for (const [c, path, status, ctype, body] of cases) {
    const r = await get(c, path);
    assert.equal(r.status, status, path);
    if (ctype) assert.equal(r.headers['content-type'], ctype, path);
    if (body) assert.deepEqual(r.body, body, path);
    else if (ctype === 'image/png') assert.deepEqual(r.body.subarray(0, 8), PNG, path);
  }
  assert.match((await get(stickers, '/stickershop/v1/sticker/300/android/sticker.png')).body.toString(), /^<!DOCTYPE html>/);
  // The preview is stable; the bare picture path is not what the device asks for.
  const a = (await get(profile, '/0hBobPicture/preview')).body;
  assert.deepEqual((await get(profile, '/0hBobPicture/preview')).body, a);
  const bare = sim.control.requests({ server: 'profileCdn', path: '/0hBobPicture' });
  assert.deepEqual(bare.at(-1).problems, ['picture asked without "/preview": "/0hBobPicture"']);
  assert.equal(sim.control.requests({ server: 'profileCdn', path: '/0hBobPicture/preview' }).at(-1).problems, undefined);

  const rec = sim.control.requests({ server: 'stickerCdn' }).at(-1);
  assert.deepEqual(rec.cdn, { kind: 'sticker', stickerId: '300' });
  assert.equal(rec.headerProblems, undefined);

  sim.control.addFault({ server: 'profileCdn', status: 500, times: 1 });
  assert.equal((await get(profile, '/0hBobPicture/preview')).status, 500);
  assert.equal((await get(profile, '/0hBobPicture/preview')).status, 200);
  sim.control.addFault({ server: 'stickerCdn', path: '*/100/*', delayMs: 30, status: 404 });
  assert.equal((await get(stickers, '/stickershop/v1/sticker/100/android/sticker.png')).status, 404);
});

test('a missing or wrong User-Agent is recorded on both CDNs', async (t) => {
  const sim = await simFor(t);
  const profile = new Client(sim, { url: sim.urls.profileCdn });
  const stickers = new Client(sim, { url: sim.urls.stickerCdn });
  const gateway = new Client(sim);
  t.after(() => { profile.close(); stickers.close(); gateway.close(); });
  sim.control.setSticker({ id: '100' });
  const ask = async (ua) => {
    const headers = ua === null ? {} : { 'user-agent': ua };
    await profile.request('/0hBobPicture/preview', { method: 'GET', headers });
    await stickers.request('/stickershop/v1/sticker/100/android/sticker.png', { method: 'GET', headers });
    return ['profileCdn', 'stickerCdn'].map((server) => sim.control.requests({ server }).at(-1).headerProblems);
  };
  // Before the device has called the gateway, any "Line/" with a dotted version will do.
  assert.deepEqual(await ask('Line/1.2'), [undefined, undefined]);
  const curl = 'unexpected User-Agent "curl", want "Line/" and a dotted version';
  assert.deepEqual(await ask('curl'), [[curl], [curl]]);
  assert.deepEqual(await ask(null), [['missing User-Agent'], ['missing User-Agent']]);
  // Once it has, exactly the version it announced there.
  await gateway.call('/S4', 'getProfile', []);
  assert.deepEqual(await ask('Line/26.6.2'), [undefined, undefined]);
  const old = 'unexpected User-Agent "Line/1.2", want "Line/26.6.2"';
  assert.deepEqual(await ask('Line/1.2'), [[old], [old]]);
});

test('bodies of a given size, and bodies that stall part-way', async (t) => {
  const sim = await simFor(t);
  const profile = new Client(sim, { url: sim.urls.profileCdn });
  t.after(() => profile.close());
  sim.control.setPicture({ path: '/0hBig', size: 100000 });
  const big = await profile.get('/0hBig/preview', { 'user-agent': 'Line/26.6.2' });
  assert.equal(big.status, 200);
  assert.equal(big.body.length, 100000);
  assert.deepEqual(big.body.subarray(0, 8), PNG);
  sim.control.setPicture({ path: '/0hUnsized', size: 70000, noLength: true });
  const unsized = await profile.get('/0hUnsized/preview', { 'user-agent': 'Line/26.6.2' });
  assert.equal(unsized.body.length, 70000);
  assert.equal(unsized.headers['content-length'], undefined);
  assert.throws(() => sim.control.setPicture({ path: '/0hHuge', size: 65 * 1024 * 1024 }), /must be 8 to 64 MiB/);

  sim.control.setPicture({ path: '/0hSlow', size: 50000, stallAfter: 1000 });
  const pending = profile.get('/0hSlow/preview', { 'user-agent': 'Line/26.6.2' }).catch((e) => e);
  let rec;
  for (let i = 0; i < 500 && !(rec && rec.stalled); i++) {
    await new Promise((r) => setTimeout(r, 10));
    rec = sim.control.requests({ server: 'profileCdn', path: '/0hSlow/preview' }).at(-1);
  }
  assert.equal(rec.stalled, true);
  assert.equal(rec.status, null, 'the stalled answer has not finished');
  profile.session.destroy();
  const cut = await pending;
  assert.ok(cut instanceof Error || cut.body.length < 50000, 'the client never got the whole body');
  const done = await sim.control.waitForRequest({ server: 'profileCdn', path: '/0hSlow/preview', timeoutMs: 5000 });
  assert.equal(done.status, 200);
});
