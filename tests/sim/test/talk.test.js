'use strict';
// The Talk service calls against the seeded model.
const test = require('node:test');
const assert = require('node:assert/strict');
const { simFor, clientFor } = require('./helpers/fixture');

const boxesArgs = (start, count = 100) => [[2, 'struct', [[1, 'str', start], [3, 'bool', true], [4, 'i32', count], [5, 'bool', true], [6, 'i32', 1], [7, 'bool', false]]], [3, 'i32', 2]];
const str = (b) => (b === undefined ? undefined : b.toString());

test('profile, contacts and chats', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const p = await c.talk('getProfile', [[1, 'i32', 2]]);
  assert.deepEqual([str(p[1]), str(p[3]), str(p[20])], [mid, 'mia', 'Mia']);
  assert.ok(p[42] > 0n);

  const bob = sim.control.user({ account: 'bob' }).mid;
  const carol = sim.control.user({ account: 'carol' }).mid;
  const contacts = await c.talk('getContactsV2', [[1, 'struct', [[1, 'list', ['str', [bob, carol, 'u0000']]]]], [2, 'i32', 2]]);
  const map = contacts[1];
  assert.deepEqual([...map.keys()].sort(), [bob, carol].sort(), 'unknown mids are left out');
  assert.deepEqual([str(map.get(bob)[3][1]), str(map.get(bob)[3][22]), str(map.get(bob)[3][27])], [bob, 'Bob', 'Bobby']);
  assert.equal(map.get(carol)[3][27], undefined);
  const tooMany = await c.call('/S4', 'getContactsV2', [[1, 'struct', [[1, 'list', ['str', Array(101).fill(bob)]]]], [2, 'i32', 2]]);
  assert.equal(tooMany.reply.result[1][1], 0);

  const team = sim.model.resolve('team');
  const room = sim.model.resolve('room');
  const chats = (await c.talk('getChats', [[1, 'struct', [[1, 'list', ['str', [team, room, 'cnope']]], [2, 'bool', true], [3, 'bool', false]]], [2, 'i32', 2]]))[1];
  assert.deepEqual(chats.map((x) => str(x[2])), [team, room]);
  const g = chats[0];
  assert.deepEqual([g[1], str(g[6])], [0, 'Team']);
  assert.equal(g[8][1][4].size, 3);
  assert.equal(g[8][1][5].size, 0);
  assert.equal(chats[1][1], 1);
  const noMembers = (await c.talk('getChats', [[1, 'struct', [[1, 'list', ['str', [team]]], [2, 'bool', false], [3, 'bool', false]]], [2, 'i32', 2]]))[1];
  assert.equal(noMembers[0][8][1][4].size, 0);
});

test('sending: stored, echoed to the sender, received by the others; checks of sender and recipient', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const team = sim.model.resolve('team');
  const bob = sim.model.user('bob');
  const before = { me: sim.model.user('me').revision, bob: bob.revision };
  const msg = (to, toType, extra = []) => [[1, 'i32', 4242], [2, 'struct', [[1, 'str', mid], [2, 'str', to], [3, 'i32', toType], [4, 'str', 'local-1'], [5, 'i64', 1n], [10, 'str', 'hello team'], [14, 'bool', false], [15, 'i32', 0], [18, 'map', ['str', 'str', [['k', 'v']]]], [19, 'byte', 0], ...extra]]];
  const sent = await c.talk('sendMessage', msg(team, 2, [[20, 'list', ['bin', [Buffer.from([1, 2]), Buffer.from([])]]], [21, 'str', '123'], [22, 'i32', 3], [24, 'i32', 1]]));
  assert.match(str(sent[4]), /^\d{18}$/);
  assert.notEqual(str(sent[4]), 'local-1');
  assert.ok(sent[5] > 1n, 'the service sets the time');
  assert.deepEqual([str(sent[1]), str(sent[2]), sent[3], str(sent[10]), str(sent[18].get('k'))], [mid, team, 2, 'hello team', 'v']);
  assert.deepEqual(sent[20].map((b) => b.toString('hex')), ['0102', '']);
  assert.deepEqual([str(sent[21]), sent[22], sent[24]], ['123', 3, 1]);

  const myOp = sim.model.user('me').ops.slice(-1)[0];
  assert.deepEqual([myOp.type, myOp.reqSeq, myOp.revision], [25, 4242, before.me + 1n]);
  const bobOp = bob.ops.slice(-1)[0];
  assert.deepEqual([bobOp.type, bobOp.reqSeq, bobOp.message.id], [26, 0, str(sent[4])]);

  const refusals = [
    ['wrong toType', msg(team, 0), 0],
    ['unknown chat', msg(`c${'0'.repeat(32)}`, 2), 5],
    ['not a member', msg(sim.model.addChat({ alias: 'other', members: ['bob'] }).id, 2), 10],
    ['another sender', [[1, 'i32', 1], [2, 'struct', [[1, 'str', bob.mid], [2, 'str', team], [3, 'i32', 2], [15, 'i32', 0]]]], 0],
  ];
  for (const [name, args, code] of refusals) {
    const r = await c.call('/S4', 'sendMessage', args);
    assert.equal(r.reply.result[1][1], code, name);
  }
});

test('read marks, revisions, message boxes and history', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const team = sim.model.resolve('team');
  const bob = sim.model.resolve('bob');
  assert.equal(await c.talk('getLastOpRevision', []), sim.model.user('me').revision);

  const page = await c.talk('getMessageBoxes', boxesArgs(''));
  const ids = page[1].map((b) => str(b[1]));
  assert.deepEqual(ids.slice(0, 2), [team, bob], 'newest activity first');
  assert.ok(ids.includes(sim.model.resolve('room')), 'a room without messages is listed too');
  const teamBox = page[1][0];
  assert.deepEqual([teamBox[2], teamBox[6], str(teamBox[7][0][10])], [2, 1n, 'team hello']);
  assert.equal(page[1][1][6], 0n, 'read history has no unread messages');
  assert.equal(page[2], false);
  const first = await c.talk('getMessageBoxes', boxesArgs('', 1));
  assert.deepEqual([first[1].length, first[2]], [1, true]);
  const second = await c.talk('getMessageBoxes', boxesArgs(str(first[1][0][1]), 1));
  assert.equal(str(second[1][0][1]), ids[1], 'the start chat is not repeated');

  const lastId = str(teamBox[7][0][4]);
  const rev = sim.model.user('me').revision;
  await c.talk('sendChatChecked', [[1, 'i32', 9], [2, 'str', team], [3, 'str', lastId], [4, 'byte', 0]]);
  assert.equal((await c.talk('getMessageBoxes', boxesArgs('')))[1][0][6], 0n);
  const op = sim.model.user('me').ops.slice(-1)[0];
  assert.deepEqual([op.type, op.param1, op.param2, op.revision], [40, team, lastId, rev + 1n]);
  const receipt = sim.model.user('carol').ops.slice(-1)[0];
  assert.deepEqual([receipt.type, receipt.param1, receipt.param2, receipt.param3], [55, team, mid, lastId]);
  assert.equal((await c.call('/S4', 'sendChatChecked', [[1, 'i32', 9], [2, 'str', team], [3, 'str', '1'], [4, 'byte', 0]])).reply.result[1][1], 5);

  for (let i = 0; i < 5; i++) sim.control.sendMessage({ from: 'bob', to: 'me', text: `n${i}` });
  const recent = await c.talk('getRecentMessagesV2', [[2, 'str', bob], [3, 'i32', 3]]);
  assert.deepEqual(recent.map((m) => str(m[10])), ['n4', 'n3', 'n2'], 'newest first');
  const anchor = recent[2];
  const prev = await c.talk('getPreviousMessagesV2WithRequest', [[2, 'struct', [[1, 'str', bob], [2, 'struct', [[1, 'i64', anchor[6]], [2, 'i64', BigInt(str(anchor[4]))]]], [3, 'i32', 3]]], [3, 'i32', 0]]);
  assert.deepEqual(prev.map((m) => str(m[10])), ['n2', 'n1', 'n0'], 'the anchor and older ones');
  const all = await c.talk('getRecentMessagesV2', [[2, 'str', bob], [3, 'i32', 100]]);
  assert.deepEqual(all.slice(-2).map((m) => str(m[10])), ['old 2', 'old 1']);
  assert.equal((await c.call('/S4', 'getRecentMessagesV2', [[2, 'str', sim.model.resolve('other') || `c${'1'.repeat(32)}`], [3, 'i32', 1]])).reply.result[1][1], 5);
});

test('both readings of a box page start and of the history anchor', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const bob = sim.model.resolve('bob');
  const all = (await c.talk('getMessageBoxes', boxesArgs('')))[1].map((b) => str(b[1]));
  const after = await c.talk('getMessageBoxes', boxesArgs(all[0], 1));
  assert.equal(str(after[1][0][1]), all[1], 'after the start box by default');
  sim.control.settings({ messageBoxPageStart: 'at' });
  const at = await c.talk('getMessageBoxes', boxesArgs(all[0], 2));
  assert.deepEqual(at[1].map((b) => str(b[1])), [all[0], all[1]], 'the start box first');

  for (let i = 0; i < 4; i++) sim.control.sendMessage({ from: 'bob', to: 'me', text: `p${i}` });
  const recent = await c.talk('getRecentMessagesV2', [[2, 'str', bob], [3, 'i32', 2]]);
  const anchor = recent[1];
  const prevArgs = (n) => [[2, 'struct', [[1, 'str', bob], [2, 'struct', [[1, 'i64', anchor[6]], [2, 'i64', BigInt(str(anchor[4]))]]], [3, 'i32', n]]], [3, 'i32', 0]];
  assert.deepEqual((await c.talk('getPreviousMessagesV2WithRequest', prevArgs(2))).map((m) => str(m[10])), ['p2', 'p1']);
  sim.control.settings({ previousMessagesAnchor: 'exclude' });
  assert.deepEqual((await c.talk('getPreviousMessagesV2WithRequest', prevArgs(2))).map((m) => str(m[10])), ['p1', 'p0']);
});

test('malformed calls (read marks, box requests, sends, lookups, history) are refused and logged', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const team = sim.model.resolve('team');
  const lastId = sim.control.messages({ account: 'me', chat: 'team' }).slice(-1)[0].id;
  const before = sim.model.user('me').ops.length;
  const cases = [
    { method: 'sendChatChecked', fields: [[1, 'i32', 9], [2, 'str', team], [3, 'i64', BigInt(lastId)], [4, 'byte', 0]], problem: 'message id (field 3) of type i64, want a string' },
    { method: 'sendChatChecked', fields: [[1, 'i32', 9], [2, 'str', team], [4, 'byte', 0]], problem: 'message id (field 3) missing, want a string' },
    { method: 'getMessageBoxes', fields: [[1, 'struct', [[3, 'bool', true], [4, 'i32', 100]]], [3, 'i32', 2]], problem: 'request struct in field 1 instead of field 2' },
    { method: 'getMessageBoxes', fields: [[3, 'i32', 2]], problem: 'request struct missing' },
    { method: 'sendMessage', fields: [[1, 'i32', 3], [2, 'struct', [[2, 'str', team], [3, 'i32', 0], [10, 'str', 'x']]]], problem: `toType 0 does not match group ${team}` },
    { method: 'sendMessage', fields: [[1, 'i32', 3]], problem: 'message missing' },
    { method: 'getContactsV2', fields: [[1, 'struct', [[1, 'list', ['str', Array(101).fill(mid)]]]], [2, 'i32', 2]], problem: 'too many mids (101)' },
    { method: 'getChats', fields: [[1, 'struct', [[1, 'list', ['str', Array(101).fill(team)]]]], [2, 'i32', 2]], problem: 'too many chat ids (101)' },
    { method: 'getPreviousMessagesV2WithRequest', fields: [[3, 'i32', 0]], problem: 'request missing' },
  ];
  for (const k of cases) {
    const r = await c.call('/S4', k.method, k.fields);
    assert.equal(r.reply.result[1][1], 0, `${k.problem}: exception code 0`);
    const p = sim.control.problems({ method: k.method }).slice(-1)[0];
    assert.deepEqual([p.problem, p.account], [k.problem, mid]);
    const rec = sim.control.requests({ method: k.method }).slice(-1)[0];
    assert.deepEqual(rec.problems, [k.problem]);
  }
  assert.equal(sim.model.user('me').ops.length, before, 'no read mark was made');
  assert.equal(sim.control.problems({ method: 'sendChatChecked' }).length, 2);
  sim.control.clearProblems();
  assert.deepEqual(sim.control.problems(), []);
});

test('message box overrides and seeded chats', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const bob = sim.model.resolve('bob');
  sim.control.setMessageBox({ account: 'me', chat: 'bob', hideMessages: true, deliveredTime: 42, unreadCount: 7 });
  const box = (await c.talk('getMessageBoxes', boxesArgs('')))[1].find((b) => str(b[1]) === bob);
  assert.deepEqual([box[4][1], box[6], box[7].length], [42n, 7n, 0]);
  sim.control.setMessageBox({ account: 'me', chat: 'bob', clear: true });

  const seeded = sim.control.seedChats({ account: 'me', users: 120, groups: 30, rooms: 10, contacts: 5, prefix: 's' });
  assert.equal(seeded.chats.length, 160);
  assert.equal(seeded.users.length, 125);
  let start = '';
  const ids = [];
  for (;;) {
    const page = await c.talk('getMessageBoxes', boxesArgs(start));
    ids.push(...page[1].map((b) => str(b[1])));
    if (!page[2]) break;
    start = ids[ids.length - 1];
  }
  assert.deepEqual(ids.filter((id) => seeded.chats.includes(id)), seeded.chats, 'newest first, every chat once');
  assert.equal(sim.model.user('me').contacts.size >= 125, true);
});

test('open readings: rooms with or without their member list, invitations listed or not', async (t) => {
  const sim = await simFor(t);
  const { c } = clientFor(t, sim);
  const team = sim.model.resolve('team');
  const room = sim.model.resolve('room');
  const inv = sim.control.addChat({ kind: 'group', alias: 'inv', name: 'Invited', members: ['bob'], invitees: ['me'] }).id;
  sim.control.sendMessage({ from: 'bob', to: inv, text: 'members only' });
  const chats = async (ids) => (await c.talk('getChats', [[1, 'struct', [[1, 'list', ['str', ids]], [2, 'bool', true], [3, 'bool', false]]], [2, 'i32', 2]]))[1];
  const boxes = async () => (await c.talk('getMessageBoxes', boxesArgs('')))[1];

  const cases = [
    { settings: {}, roomExtra: true, chatsInvited: true, boxInvited: false },
    { settings: { roomMembers: 'none' }, roomExtra: false, chatsInvited: true, boxInvited: false },
    { settings: { getChatsInvited: 'exclude' }, roomExtra: true, chatsInvited: false, boxInvited: false },
    { settings: { messageBoxesInvited: 'include' }, roomExtra: true, chatsInvited: true, boxInvited: true },
  ];
  for (const k of cases) {
    const name = JSON.stringify(k.settings);
    sim.control.settings({ roomMembers: 'list', getChatsInvited: 'include', messageBoxesInvited: 'exclude', ...k.settings });
    const got = await chats([team, room, inv]);
    const by = new Map(got.map((x) => [str(x[2]), x]));
    assert.equal(by.get(team)[8][1][4].size, 3, `${name}: a group keeps its members`);
    if (k.roomExtra) assert.equal(by.get(room)[8][1][4].size, 2, name);
    else assert.equal(by.get(room)[8], undefined, `${name}: no extra for the room`);
    assert.equal(by.has(inv), k.chatsInvited, `${name}: invited group in getChats`);
    if (k.chatsInvited) assert.equal(by.get(inv)[8][1][4].size, 1, `${name}: members only`);

    const box = (await boxes()).find((b) => str(b[1]) === inv);
    assert.equal(!!box, k.boxInvited, `${name}: invited group in getMessageBoxes`);
    if (box) assert.deepEqual([box[2], box[4], box[6], box[7].length], [2, undefined, 0n, 0], `${name}: an invitation shows no messages`);
  }
});
