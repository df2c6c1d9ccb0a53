'use strict';
// Scenario files: seeding, read state of the history, the phone's account, timelines and
// the errors a broken scenario gives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('..');
const { duration } = require('../lib/scenario');

test('durations', () => {
  for (const [text, ms] of [['90s', 90e3], ['5m', 300e3], ['2h', 7200e3], ['3d', 259200e3], ['250ms', 250], [15, 15]]) assert.equal(duration(text), ms, String(text));
  for (const bad of ['', '5 minutes', '-1s', 'h']) assert.throws(() => duration(bad), /bad duration/, bad);
});

test('a scenario seeds the service and runs its timeline', async (t) => {
  const sim = await startSimulator({
    modules: [],
    scenario: {
      settings: { accessTokenLifetimeSec: 77 },
      users: [{ alias: 'me', name: 'Me', phone: true, contacts: ['ann'] }, { alias: 'ann', name: 'Ann' }],
      history: [
        { from: 'ann', to: 'me', text: 'second', ago: '1h' },
        { from: 'ann', to: 'me', text: 'first', ago: '2h' },
        { from: 'ann', to: 'me', text: 'third', ago: '30m', unread: true },
      ],
      timeline: [{ at: '10ms', every: '10ms', times: 3, do: 'sendMessage', args: { from: 'ann', to: 'me', text: 'tick' } }],
    },
  });
  t.after(() => sim.stop());
  assert.equal(sim.settings.accessTokenLifetimeSec, 77);
  const me = sim.model.user('me');
  assert.equal(sim.logins.phoneAccount().mid, me.mid);
  assert.ok(me.contacts.has(sim.model.resolve('ann')));
  const texts = () => sim.control.messages({ account: 'me', chat: 'ann' }).map((m) => m[10]);
  assert.deepEqual(texts(), ['first', 'second', 'third'], 'history in time order');
  assert.equal(sim.model.unreadCount(me.mid, sim.model.resolve('ann')), 1);
  assert.equal(me.ops.length, 0, 'history writes no operations');
  await new Promise((r) => setTimeout(r, 120));
  assert.deepEqual(texts().slice(3), ['tick', 'tick', 'tick']);
  assert.deepEqual(me.ops.map((o) => o.type), [26, 26, 26]);
});

test('broken scenarios are refused with a reason', async () => {
  const cases = [
    [{ users: [{ alias: 'a' }], contacts: [{ owner: 'a', contact: 'nobody' }] }, /unknown user "nobody"/],
    [{ users: [{ alias: 'a', mid: 'x1' }] }, /invalid user mid/],
    [{ users: [{ alias: 'a' }], timeline: [{ do: 'noSuchOperation' }] }, /unknown operation/],
    [{ users: [{ alias: 'a' }, { alias: 'a' }] }, /exists already/],
  ];
  for (const [scenario, error] of cases) {
    await assert.rejects(async () => {
      const sim = await startSimulator({ modules: [] });
      try { await require('../lib/scenario').apply(sim, scenario); } finally { await sim.stop(); }
    }, error);
  }
});

test('simulators in one process do not share settings', async (t) => {
  const a = await startSimulator({ modules: [], settings: { phone: { pinDelayMs: 5 } } });
  t.after(() => a.stop());
  a.control.setPhone({ autoPin: true });
  a.control.settings({ refreshRetry: { multiplier: 3 } });
  const b = await startSimulator({ modules: [] });
  t.after(() => b.stop());
  assert.deepEqual([a.settings.phone.autoPin, a.settings.phone.pinDelayMs, a.settings.refreshRetry.multiplier], [true, 5, 3]);
  assert.deepEqual([b.settings.phone.autoPin, b.settings.phone.pinDelayMs, b.settings.refreshRetry.multiplier], [false, 300, 2]);
});
