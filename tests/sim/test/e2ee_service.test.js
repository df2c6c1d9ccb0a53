'use strict';
// The six E2EE key calls, group keys with their answers, and the checks of sealed sends.
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../lib/e2ee/ltsm');
const { simFor, clientFor, messageFields, sealAsDevice, exceptionOf } = require('./helpers/peerside');

const mid = (sim, a) => sim.model.mustUser(a).mid;
const chatId = (sim, a) => sim.model.resolve(a);

test('public keys: by id, after renewal, negotiation and letter sealing off', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const bob = mid(sim, 'bob');
  const old = sim.e2ee.currentKey(bob);
  const renewed = sim.control.renewKey({ account: 'bob' });
  assert.ok(renewed.rawKeyId > old.rawKeyId);

  // The older key still answers for old messages; the new one is current.
  for (const k of [old.rawKeyId, renewed.rawKeyId]) {
    const r = await c.talk('getE2EEPublicKey', [[2, 'str', bob], [3, 'i32', 1], [4, 'i32', k]]);
    assert.equal(r[2], k);
    assert.deepEqual(r[4], sim.e2ee.key(bob, k).pub);
    assert.equal(r[1], 1);
    assert.ok(r[5] > 0n);
  }
  const n = await c.talk('negotiateE2EEPublicKey', [[2, 'str', bob]]);
  assert.equal(n[2][2], renewed.rawKeyId);
  assert.equal(n[3], 2);
  assert.ok(n[1].includes(0) && n[1].includes(1) && n[1].includes(14));

  // Unknown key ids, unknown users and revoked keys are not found.
  for (const [who, k] of [[bob, 12345], ['u' + '0'.repeat(32), old.rawKeyId]]) {
    assert.deepEqual(await exceptionOf(c.talk('getE2EEPublicKey', [[2, 'str', who], [3, 'i32', 1], [4, 'i32', k]])), { code: 5, reason: 'not found' });
  }
  sim.control.revokeKey({ account: 'bob', rawKeyId: old.rawKeyId });
  assert.equal((await exceptionOf(c.talk('getE2EEPublicKey', [[2, 'str', bob], [3, 'i32', 1], [4, 'i32', old.rawKeyId]]))).code, 5);

  sim.control.setLetterSealing({ account: 'carol', enabled: false });
  const off = await c.talk('negotiateE2EEPublicKey', [[2, 'str', mid(sim, 'carol')]]);
  assert.deepEqual(off[1], []);
  assert.equal(off[3], -1);
  assert.equal(off[2], undefined);

  sim.control.setE2EESpecVersion({ account: 'dave', specVersion: 1 });
  assert.equal((await c.talk('negotiateE2EEPublicKey', [[2, 'str', mid(sim, 'dave')]]))[3], 1);

  // Members without letter sealing are left out of a chat's key list.
  const last = await c.talk('getLastE2EEPublicKeys', [[2, 'str', chatId(sim, 'team')]]);
  assert.deepEqual([...last.keys()].sort(), [mid(sim, 'me'), bob].sort());
  assert.equal(last.get(bob)[2], renewed.rawKeyId);
  assert.deepEqual(last.get(bob)[4], sim.e2ee.key(bob, renewed.rawKeyId).pub);
  const { c: daveC } = clientFor(t, sim, 'dave');
  assert.equal((await exceptionOf(daveC.talk('getLastE2EEPublicKeys', [[2, 'str', chatId(sim, 'team')]]))).code, 10);
});

// The device's registration: fetch the member keys, wrap a fresh group key for each
// from its current key, register.
async function registerAsDevice(sim, c, chat, edit = (x) => x) {
  const keys = await c.talk('getLastE2EEPublicKeys', [[2, 'str', chat]]);
  const me = sim.e2ee.currentKey(mid(sim, 'me'));
  const gk = L.generateKeyPair().priv;
  let lists = { members: [], ids: [], wrapped: [] };
  for (const [m, k] of keys) {
    lists.members.push(m); lists.ids.push(k[2]); lists.wrapped.push(L.wrapGroupKey(L.channel(me.priv, k[4]), gk));
  }
  lists = edit(lists);
  await c.talk('registerE2EEGroupKey', [[2, 'i32', 1], [3, 'str', chat], [4, 'list', ['str', lists.members]],
    [5, 'list', ['i32', lists.ids]], [6, 'list', ['bin', lists.wrapped]]]);
  return gk;
}

test('group keys: registration, per-member copies, answers and rotation', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const team = chatId(sim, 'team');
  const me = mid(sim, 'me');
  const getLast = () => c.talk('getLastE2EEGroupSharedKey', [[2, 'i32', 1], [3, 'str', team]]);

  assert.deepEqual(await exceptionOf(getLast()), { code: 5, reason: 'not found' });

  // A member list that no longer matches the chat is refused with the mismatch answer.
  const dropOne = (l) => ({ members: l.members.slice(1), ids: l.ids.slice(1), wrapped: l.wrapped.slice(1) });
  assert.deepEqual(await exceptionOf(registerAsDevice(sim, c, team, dropOne)), { code: 99, reason: 'member count mismatch' });
  const short = (l) => ({ ...l, wrapped: l.wrapped.slice(1) });
  assert.equal((await exceptionOf(registerAsDevice(sim, c, team, short))).code, 0);
  assert.deepEqual(sim.control.problems({ method: 'registerE2EEGroupKey' }).map((p) => p.problem),
    ['member, key id and key lists differ in length (3, 3, 2)'], 'the malformed one is logged, the mismatch is not');

  const gk = await registerAsDevice(sim, c, team);
  const rec = await getLast();
  assert.equal(rec[1], 1);
  assert.equal(rec[3].toString(), me);
  assert.equal(rec[4], sim.e2ee.currentKey(me).rawKeyId);
  assert.equal(rec[5].toString(), me);
  assert.equal(rec[6], sim.e2ee.currentKey(me).rawKeyId);
  assert.equal(rec[7].length, 48);
  assert.equal(rec[9], 2);
  assert.ok(rec[8].includes(0));
  const mine = L.unwrapGroupKey(L.channel(sim.e2ee.currentKey(me).priv, sim.e2ee.key(me, rec[4]).pub), rec[7]);
  assert.deepEqual(mine, gk);
  // Every simulated member unwrapped its own copy to the same key.
  const desc = sim.control.e2eeGroup({ chat: 'team' });
  assert.deepEqual(desc.keys[0].problems, []);
  assert.deepEqual(sim.e2ee.unwrapFor(sim.e2ee.latest(team), 'bob'), gk);

  const byId = await c.talk('getE2EEGroupSharedKey', [[2, 'i32', 1], [3, 'str', team], [4, 'i32', rec[2]]]);
  assert.deepEqual(byId[7], rec[7]);
  assert.equal((await exceptionOf(c.talk('getE2EEGroupSharedKey', [[2, 'i32', 1], [3, 'str', team], [4, 'i32', rec[2] + 1]]))).code, 5);

  // A member change makes the latest key stale; old keys stay fetchable by id.
  sim.control.chatChange({ chat: 'team', by: 'bob', kind: 'invite', members: ['dave'] });
  sim.control.chatChange({ chat: 'team', by: 'dave', kind: 'join' });
  assert.equal((await exceptionOf(getLast())).code, 5);
  assert.equal((await c.talk('getE2EEGroupSharedKey', [[2, 'i32', 1], [3, 'str', team], [4, 'i32', rec[2]]]))[2], rec[2]);
  await registerAsDevice(sim, c, team);
  const rec2 = await getLast();
  assert.notEqual(rec2[2], rec[2]);
  assert.deepEqual(sim.control.e2eeGroup({ chat: 'team' }).keys[1].members, [me, mid(sim, 'bob'), mid(sim, 'carol'), mid(sim, 'dave')].sort());

  // Group-level answers.
  sim.control.setGroupE2EE({ chat: 'team', memberSettingsOff: true });
  assert.deepEqual(await exceptionOf(getLast()), { code: 98, reason: 'member settings off' });
  sim.control.setGroupE2EE({ chat: 'team', memberSettingsOff: false, maxMembers: 3 });
  assert.deepEqual(await exceptionOf(getLast()), { code: 100, reason: 'exceed max member' });
  sim.control.setGroupE2EE({ chat: 'team', maxMembers: null });
  // A member without letter sealing could not read sealed messages: the group goes plain.
  sim.control.setLetterSealing({ account: 'dave', enabled: false });
  assert.deepEqual(await exceptionOf(getLast()), { code: 98, reason: 'member settings off' });
  assert.equal(sim.control.peerText({ from: 'bob', to: 'team', text: 'plain now' }).e2ee, false);
  sim.control.setLetterSealing({ account: 'dave', enabled: true });
  assert.equal((await getLast())[2], rec2[2]);

  // Spec version 1 groups register keys of spec version 1; peers then seal format 1.
  const room = chatId(sim, 'room');
  sim.control.setGroupE2EE({ chat: 'room', specVersion: 1 });
  await registerAsDevice(sim, c, room);
  const rk = await c.talk('getLastE2EEGroupSharedKey', [[2, 'i32', 1], [3, 'str', room]]);
  assert.equal(rk[9], 1);
  sim.control.peerText({ from: 'carol', to: 'room', text: 'v1 please' });
  const seen = sim.control.peerInbox({ viewer: 'me', chat: 'room' });
  assert.equal(seen.at(-1).version, 1);
  assert.equal(seen.at(-1).text, 'v1 please');
});

test('sealed sends: the peers open them, unknown sender keys are refused', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const me = mid(sim, 'me');
  const bob = mid(sim, 'bob');
  const send = (m) => c.talk('sendMessage', [[1, 'i32', 7], [2, 'struct', messageFields(m)]]);

  for (const version of [1, 2]) {
    const chunks = sealAsDevice(sim, { from: 'me', to: bob, payload: { text: `hi v${version}` }, version, sequence: version });
    const r = await send({ from: me, to: bob, chunks, metadata: { e2eeVersion: String(version) } });
    for (const viewer of ['bob', 'me']) {
      const e = sim.control.peerInbox({ viewer, id: r[4].toString() })[0];
      assert.equal(e.text, `hi v${version}`, `${viewer} v${version}`);
      assert.equal(e.version, version);
      assert.equal(e.sequence, version === 2 ? '2' : undefined);
      assert.deepEqual(e.problems, []);
    }
  }

  // A message sealed with the older of the account's keys opens as well.
  const older = sim.model.mustUser('me').e2eeKeys[0].rawKeyId;
  const viaOld = sealAsDevice(sim, { from: 'me', to: bob, payload: { text: 'old key' }, senderKeyId: older });
  const r1 = await send({ from: me, to: bob, chunks: viaOld, metadata: { e2eeVersion: '2' } });
  assert.equal(sim.control.peerInbox({ viewer: 'bob', id: r1[4].toString() })[0].text, 'old key');

  // Wrong additional data (another content type than sealed) is recorded as a failure.
  const bad = sealAsDevice(sim, { from: 'me', to: bob, payload: { text: 'x' }, contentType: 0 });
  const r2 = await send({ from: me, to: bob, chunks: bad, contentType: 15, metadata: { e2eeVersion: '2' } });
  assert.match(sim.control.peerInbox({ viewer: 'bob', id: r2[4].toString() })[0].error, /^ltsm: GCM authentication failed: /);
  const r3 = await send({ from: me, to: bob, chunks: sealAsDevice(sim, { from: 'me', to: bob, payload: { text: 'y' }, version: 1 }), metadata: { e2eeVersion: '2' } });
  assert.deepEqual(sim.control.peerInbox({ viewer: 'bob', id: r3[4].toString() })[0].problems, ['e2eeVersion "2" does not name format 1']);

  // A revoked sender key means this device's keys are outdated.
  sim.control.revokeKey({ account: 'me', rawKeyId: older });
  assert.deepEqual(await exceptionOf(send({ from: me, to: bob, chunks: viaOld })), { code: 83, reason: 'invalid sender key' });

  // Group: the device registers a key, seals with it, and every member opens.
  const team = chatId(sim, 'team');
  const gk = await registerAsDevice(sim, c, team);
  const rec = sim.e2ee.latest(team);
  const chunks = sealAsDevice(sim, { from: 'me', to: team, payload: { text: 'to all' }, groupKey: { key: gk, groupKeyId: rec.groupKeyId } });
  const r4 = await send({ from: me, to: team, toType: 2, chunks, metadata: { e2eeVersion: '2' } });
  for (const viewer of ['me', 'bob', 'carol']) {
    const e = sim.control.peerInbox({ viewer, id: r4[4].toString() })[0];
    assert.equal(e.text, 'to all', viewer);
    assert.equal(e.groupKeyId, rec.groupKeyId);
  }
});
