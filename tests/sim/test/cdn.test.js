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
    [profile, '/0hBobPicture', 200, 'image/png'],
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
  // The preview and the full picture differ, and each is stable.
  const a = (await get(profile, '/0hBobPicture/preview')).body;
  assert.deepEqual((await get(profile, '/0hBobPicture/preview')).body, a);
  assert.notDeepEqual((await get(profile, '/0hBobPicture')).body, a);

  const rec = sim.control.requests({ server: 'stickerCdn' }).at(-1);
  assert.deepEqual(rec.cdn, { kind: 'sticker', stickerId: '300' });
  const noUa = await profile.request('/0hBobPicture/preview', { method: 'GET', headers: { 'user-agent': 'curl' } });
  assert.equal(noUa.status, 200);
  assert.deepEqual(sim.control.requests({ server: 'profileCdn' }).at(-1).headerProblems, ['unexpected User-Agent "curl"']);

  sim.control.addFault({ server: 'profileCdn', status: 500, times: 1 });
  assert.equal((await get(profile, '/0hBobPicture/preview')).status, 500);
  assert.equal((await get(profile, '/0hBobPicture/preview')).status, 200);
  sim.control.addFault({ server: 'stickerCdn', path: '*/100/*', delayMs: 30, status: 404 });
  assert.equal((await get(stickers, '/stickershop/v1/sticker/100/android/sticker.png')).status, 404);
});
