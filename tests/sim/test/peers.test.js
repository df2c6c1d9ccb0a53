'use strict';
// The peers: sealing and opening between simulated users, what every kind of message
// carries, and the operations their actions write, as the push stream delivers them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { simFor } = require('./helpers/peerside');
const { PushClient } = require('./helpers/push');

const mid = (sim, a) => sim.model.mustUser(a).mid;

test('sealed one-to-one: a message sealed by one peer opens at the other', async (t) => {
  const sim = await simFor(t);
  for (const version of [1, 2]) {
    const m = sim.control.peerText({ from: 'bob', to: 'carol', text: `hello carol v${version}`, version });
    assert.equal(m.e2ee, true);
    assert.equal(m.metadata.e2eeVersion, String(version));
    for (const viewer of ['carol', 'bob']) {
      const [e] = sim.control.peerInbox({ viewer, id: m.id });
      assert.equal(e.text, `hello carol v${version}`, viewer);
      assert.equal(e.version, version);
      assert.equal(e.error, undefined);
    }
  }
  // After a renewal the new key seals; a message to the old key still opens.
  const oldKey = sim.e2ee.currentKey(mid(sim, 'carol')).rawKeyId;
  sim.control.renewKey({ account: 'carol' });
  const viaOld = sim.control.peerText({ from: 'bob', to: 'carol', text: 'to the old key', receiverKeyId: oldKey });
  const viaNew = sim.control.peerText({ from: 'bob', to: 'carol', text: 'to the new key' });
  const seen = sim.control.peerInbox({ viewer: 'carol', from: 'bob' });
  assert.deepEqual(seen.slice(-2).map((e) => [e.text, e.receiverKeyId]), [
    ['to the old key', oldKey], ['to the new key', sim.e2ee.currentKey(mid(sim, 'carol')).rawKeyId]]);
  assert.deepEqual(seen.slice(-2).map((e) => e.id), [viaOld.id, viaNew.id]);

  // Letter sealing off on one side: plain text; forcing a seal is refused.
  sim.control.setLetterSealing({ account: 'dave', enabled: false });
  const plain = sim.control.peerText({ from: 'bob', to: 'dave', text: 'plain' });
  assert.equal(plain.e2ee, false);
  assert.equal(plain.text, 'plain');
  assert.throws(() => sim.control.peerText({ from: 'bob', to: 'dave', text: 'x', e2ee: true }), /cannot seal/);
  // A tampered chunk is recorded as what the peer saw.
  const m = sim.peers.send({ from: 'bob', to: 'carol', text: 'tamper me', beforePost: (msg) => { msg.chunks[1] = Buffer.from(msg.chunks[1]); msg.chunks[1][0] ^= 1; } });
  assert.match(sim.control.peerInbox({ viewer: 'carol', id: m.id })[0].error, /^ltsm: GCM authentication failed/);
});

test('group messages open at every member; the phone writes as the account', async (t) => {
  const sim = await simFor(t);
  const m = sim.control.peerText({ from: 'bob', to: 'team', text: 'hi team' });
  const g = sim.control.e2eeGroup({ chat: 'team' });
  assert.equal(g.keys.length, 1);
  assert.equal(g.keys[0].creator, mid(sim, 'bob'));
  for (const viewer of ['me', 'bob', 'carol']) {
    const [e] = sim.control.peerInbox({ viewer, id: m.id });
    assert.equal(e.text, 'hi team', viewer);
    assert.equal(e.groupKeyId, g.keys[0].groupKeyId);
  }
  // The next sender reuses the key; a member change makes the next one register anew.
  const m2 = sim.control.peerText({ from: 'carol', to: 'team', text: 'me too', version: 1 });
  assert.equal(sim.control.peerInbox({ viewer: 'me', id: m2.id })[0].version, 1);
  assert.equal(sim.control.e2eeGroup({ chat: 'team' }).keys.length, 1);
  sim.control.chatChange({ chat: 'team', by: 'carol', kind: 'kick', members: ['bob'] });
  const m3 = sim.control.peerText({ from: 'carol', to: 'team', text: 'bob is gone' });
  const keys = sim.control.e2eeGroup({ chat: 'team' }).keys;
  assert.equal(keys.length, 2);
  assert.deepEqual(keys[1].members, [mid(sim, 'me'), mid(sim, 'carol')].sort());
  assert.equal(sim.control.peerInbox({ viewer: 'me', id: m3.id })[0].text, 'bob is gone');
  assert.equal(sim.control.peerInbox({ viewer: 'bob', id: m3.id }).length, 0);

  // The account's phone: a one-to-one message from the account, sealed with its key.
  const p = sim.control.peerText({ from: 'phone', to: 'bob', text: 'from my phone' });
  assert.equal(p.from, mid(sim, 'me'));
  const [atBob] = sim.control.peerInbox({ viewer: 'bob', id: p.id });
  assert.equal(atBob.text, 'from my phone');
  assert.equal(atBob.senderKeyId, sim.e2ee.currentKey(mid(sim, 'me')).rawKeyId);
  assert.equal(atBob.chatId, mid(sim, 'me'));
  assert.equal(sim.control.peerInbox({ viewer: 'me', id: p.id })[0].chatId, mid(sim, 'bob'));
});

test('kinds of messages carry what the device reads', async (t) => {
  const sim = await simFor(t);
  const st = sim.control.peerSticker({ from: 'bob', to: 'me', packageId: 11537, stickerId: 52002734 });
  assert.equal(st.contentType, 7);
  assert.deepEqual([st.metadata.STKPKGID, st.metadata.STKID, st.e2ee], ['11537', '52002734', false]);
  assert.ok(sim.cdn.stickers.has('52002734'));

  const loc = sim.control.peerLocation({ from: 'bob', to: 'me', title: 'Tower', address: '4-2-8 Shibakoen', latitude: 35.6586, longitude: 139.7454 });
  const [le] = sim.control.peerInbox({ viewer: 'me', id: loc.id });
  assert.equal(loc.e2ee, true);
  assert.deepEqual(le.location, { title: 'Tower', address: '4-2-8 Shibakoen', latitude: 35.6586, longitude: 139.7454 });
  sim.control.setLetterSealing({ account: 'dave', enabled: false });
  const plainLoc = sim.peers.location({ from: 'dave', to: 'me', title: 'Park', address: 'Ueno' });
  assert.deepEqual([plainLoc.text, plainLoc.location.address, plainLoc.chunks.length], ['Park', 'Ueno', 0]);

  const ct = sim.control.peerContact({ from: 'bob', to: 'me', mid: mid(sim, 'carol') });
  assert.deepEqual(ct.metadata, { mid: mid(sim, 'carol'), displayName: 'Carol' });

  const base = sim.control.peerText({ from: 'me', to: 'bob', text: 'question?' });
  const reply = sim.control.peerText({ from: 'bob', to: 'me', text: 'answer', replyTo: base.id });
  const stored = sim.model.messagesById.get(reply.id);
  assert.deepEqual([stored.relatedMessageId, stored.messageRelationType, stored.relatedMessageServiceCode], [base.id, 3, 1]);
  assert.equal(sim.control.peerInbox({ viewer: 'me', id: reply.id })[0].replyTo, base.id);

  // Media of each kind, encrypted where the chat seals and plain otherwise.
  for (const [kind, to, sid] of [['image', 'me', 'emi'], ['video', 'me', 'emv'], ['audio', 'team', 'ema'], ['file', 'me', 'emf'], ['image', 'dave', null]]) {
    const from = to === 'dave' ? 'me' : 'bob';
    const m = sim.control.peerMedia({ from, to, kind, size: 2000, name: kind === 'file' ? 'report.pdf' : undefined });
    const viewer = to === 'dave' ? 'dave' : 'me';
    const [e] = sim.control.peerInbox({ viewer, id: m.id });
    assert.equal(e.media.status, 'ok', `${kind} to ${to}`);
    assert.equal(e.media.size, 2000);
    assert.equal(e.media.encrypted, sid !== null);
    assert.equal(m.metadata.SID, sid || undefined);
    if (sid) assert.equal(typeof e.payload.keyMaterial, 'string');
    if (kind === 'video' || kind === 'audio') assert.equal(m.metadata.DURATION, '3000');
    if (kind === 'file') assert.deepEqual([m.metadata.FILE_NAME, e.payload.fileName], ['report.pdf', 'report.pdf']);
  }
});

test('operations of the peers reach the push stream with their types', async (t) => {
  const sim = await simFor(t);
  const tok = sim.control.issueTokens({ account: 'me' });
  const p = new PushClient(sim, tok.accessToken);
  t.after(() => p.close());
  assert.equal(await p.status, 200);
  p.signOn();
  const me = sim.model.mustUser('me');
  const start = me.revision;

  const text = sim.control.peerText({ from: 'bob', to: 'me', text: 'read me' });
  sim.control.peerRead({ by: 'bob', messageId: sim.control.peerText({ from: 'me', to: 'bob', text: 'seen?' }).id });
  sim.control.peerRead({ by: 'phone', messageId: text.id });
  sim.control.peerReact({ from: 'bob', messageId: text.id, type: 3 });
  sim.control.peerUnsend({ messageId: text.id });
  sim.control.peerMedia({ from: 'phone', to: 'bob', kind: 'image', size: 10 });
  sim.control.chatChange({ chat: 'team', by: 'bob', kind: 'rename', name: 'Team 2' });
  sim.control.chatChange({ chat: 'team', by: 'bob', kind: 'invite', members: ['dave'] });
  sim.control.chatChange({ chat: 'team', by: 'dave', kind: 'join' });
  sim.control.chatChange({ chat: 'team', by: 'carol', kind: 'leave' });
  sim.control.updateProfile({ user: 'bob', displayName: 'Robert' });

  const id = p.sync(start);
  const r = await p.reply(id);
  const got = r.reply[0][1][1].map((op) => [op[3], op[10], op[11], op[12]]);
  const bob = mid(sim, 'bob');
  const team = sim.model.resolve('team');
  const types = got.map((x) => x[0]);
  assert.deepEqual(types, [26, 25, 55, 40, 140, 65, 25, 43, 11, 13, 17, 15, 2]);
  assert.deepEqual(got[2].slice(1, 3), [bob, bob]); // receipt: chat, reader
  assert.deepEqual(got[3].slice(1, 3), [bob, text.id]); // own read mark: chat, message
  assert.deepEqual(got[5].slice(1, 3), [bob, text.id]); // unsend: chat, message
  assert.deepEqual(got[8].slice(1, 3), [team, bob]);
  assert.equal(got[9][3], mid(sim, 'dave'));
  assert.equal(got[12][1], bob);
  assert.equal(sim.model.messagesOf(me.mid, bob).some((m) => m.id === text.id), false);
  assert.equal(sim.model.chats.get(team).name, 'Team 2');
});

test('scenario sections and the HTTP control endpoint', async (t) => {
  const { SEED } = require('./helpers/peerside');
  const sim = await simFor(t, {}, {
    ...SEED,
    e2ee: { users: { dave: { letterSealing: false }, carol: { renew: 1 } }, groups: { team: { keyBy: 'carol', specVersion: 1 } } },
    stickers: [{ id: '7001' }, { id: '7002', html: true }],
    pictures: [{ path: '/0hGone', status: 404 }],
    peerHistory: [
      { kind: 'text', from: 'bob', to: 'me', text: 'sealed history', ago: '2h' },
      { kind: 'image', from: 'bob', to: 'team', ago: '1h' },
      { kind: 'sticker', from: 'carol', to: 'team', stickerId: 7001, ago: '30m', unread: true },
      { kind: 'file', from: 'dave', to: 'room', name: 'menu.txt', content: 'noodles', ago: '10m' },
    ],
  });
  const me = sim.model.mustUser('me');
  const revision = me.revision;
  const team = sim.model.resolve('team');
  const msgs = sim.model.messagesOf(me.mid, team);
  assert.equal(msgs.length, 2);
  assert.equal(msgs[0].chunks.length, 5);
  assert.equal(msgs[0].chunks[0].length, 8, 'spec version 1 group seals format 1');
  assert.equal(sim.model.unreadCount(me.mid, team), 1);
  assert.equal(sim.control.e2eeGroup({ chat: 'team' }).keys[0].creator, sim.model.mustUser('carol').mid);
  assert.equal(sim.control.e2eeUser({ account: 'carol' }).keys.length, 2);
  const file = sim.control.peerInbox({ viewer: 'me', kind: 'file', withData: true })[0];
  assert.deepEqual([file.e2ee, file.media.encrypted, Buffer.from(file.media.data, 'base64').toString()], [false, false, 'noodles']);
  assert.equal(sim.control.peerInbox({ viewer: 'me', from: 'bob', kind: 'text' })[0].text, 'sealed history');
  assert.equal(me.revision, revision, 'history writes no operations');

  const post = async (name, body) => {
    const res = await fetch(`${sim.urls.control}/control/${name}`, { method: 'POST', body: JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  };
  const r = await post('peerText', { from: 'bob', to: 'me', text: 'over HTTP' });
  assert.equal(r.status, 200);
  assert.equal(r.body.e2ee, true);
  const seen = await post('waitForPeerMessage', { viewer: 'me', id: r.body.id });
  assert.equal(seen.body.text, 'over HTTP');
  assert.deepEqual(await post('peerText', { from: 'nobody', to: 'me', text: 'x' }), { status: 400, body: { error: 'unknown user "nobody"' } });
});
