'use strict';
// Token refresh with rotation, and logout with the answers that follow it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { simFor, clientFor } = require('./helpers/fixture');

const REFRESH = '/EXT/auth/tokenrefresh/v1';
const refreshArgs = (rt) => [[1, 'struct', [[1, 'str', rt]]]];

test('refresh hands out a new token pair; the used refresh token is refused afterwards', async (t) => {
  const sim = await simFor(t, { accessTokenLifetimeSec: 600 });
  const { c, tok } = clientFor(t, sim);
  sim.control.advanceClock({ ms: 700e3 });
  assert.equal((await c.call('/S4', 'getProfile', [[1, 'i32', 2]])).reply.result[1][1], 119);
  const r = await c.ok(REFRESH, 'refresh', refreshArgs(tok.refreshToken));
  assert.notEqual(r[1].toString(), tok.accessToken);
  assert.equal(r[2], 600n);
  assert.equal(r[4], BigInt(Math.floor(sim.clock.now() / 1000)));
  assert.ok(r[5].toString() && r[5].toString() !== tok.refreshToken);
  assert.deepEqual([typeof r[3][3], r[3][1] > 0n], ['number', true]);
  assert.equal((await c.talk('getProfile', [[1, 'i32', 2]], { token: r[1].toString() }))[20].toString(), 'Mia');

  const reused = await c.call(REFRESH, 'refresh', refreshArgs(tok.refreshToken));
  assert.deepEqual([reused.reply.result[1][1], reused.reply.result[1][2]], [1000, 4n]);
  const unknown = await c.call(REFRESH, 'refresh', refreshArgs('nope'));
  assert.deepEqual([unknown.reply.result[1][1], unknown.reply.result[1][2]], [1000, 1n]);

  sim.control.settings({ rotateRefreshToken: false });
  const kept = await c.ok(REFRESH, 'refresh', refreshArgs(r[5].toString()));
  assert.equal(kept[5], undefined, 'without rotation no refresh token comes back');
  assert.ok((await c.ok(REFRESH, 'refresh', refreshArgs(r[5].toString())))[1]);
});

test('logout ends the session: calls answer code 8 and refresh answers 1000', async (t) => {
  const sim = await simFor(t);
  for (const [path, method] of [['/AS4', 'logoutV2'], ['/RS4', 'logoutZ']]) {
    await t.test(method, async (tt) => {
      const { c, tok } = clientFor(tt, sim);
      assert.equal(await c.ok(path, method, []), undefined);
      assert.equal((await c.call('/S4', 'getProfile', [[1, 'i32', 2]])).reply.result[1][1], 8);
      const r = await c.call(REFRESH, 'refresh', refreshArgs(tok.refreshToken));
      assert.deepEqual([r.reply.result[1][1], r.reply.result[1][2]], [1000, 3n]);
      assert.equal((await c.call(path, method, [])).reply.result[1][1], 8);
    });
  }
  const { c } = clientFor(t, sim);
  assert.equal((await c.call('/AS4', 'logoutV2', [], { token: 'nope' })).status, 401);
  sim.control.addFault({ method: 'logoutV2', exception: { code: 20, reason: 'internal' } });
  assert.equal((await c.call('/AS4', 'logoutV2', [])).reply.result[1][1], 20);
  assert.equal(await c.ok('/RS4', 'logoutZ', []), undefined);
});
