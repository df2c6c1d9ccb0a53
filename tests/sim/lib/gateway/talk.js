'use strict';
// The Talk service on "/S4": profile, messages, read marks, contacts, chats, revisions,
// message boxes and history.

const { v, T, TYPE_NAMES } = require('../thrift/value');
const { ServiceError } = require('../errors');
const { kindOf, toTypeOf } = require('../ids');
const R = require('../records');
const { compareMessages } = require('../model');

function install(sim, talk) {
  const { model } = sim;
  // A malformed call: refused as the service would (code 0) and logged as the caller's fault.
  const malformed = (ctx, method, text) => {
    sim.problem(ctx, method, text);
    return new ServiceError(0, text);
  };

  talk.method('getProfile', ({ account }) => R.profileStruct(account));

  talk.method('sendMessage', ({ ctx, account, args }) => {
    const seq = args.i32(1);
    const ms = args.struct(2);
    if (!ms) throw malformed(ctx, 'sendMessage', 'message missing');
    const m = R.messageFromStruct(ms);
    if (m.from && m.from !== account.mid) throw malformed(ctx, 'sendMessage', 'sender does not match the session');
    if (!m.to) throw malformed(ctx, 'sendMessage', 'recipient missing');
    if (m.toType !== toTypeOf(m.to)) throw malformed(ctx, 'sendMessage', `toType ${m.toType} does not match ${kindOf(m.to)} ${m.to}`);
    for (const hook of sim.hooks.beforeSend) hook({ account, message: m, args });
    const stored = model.postMessage({
      ...m, id: undefined, from: account.mid, createdTime: undefined, deliveredTime: undefined, reqSeq: seq,
    });
    for (const hook of sim.hooks.afterSend) hook({ account, message: stored });
    return R.messageStruct(stored);
  });

  // The message id must be a string (field 3); a number there would name another message, so
  // it is refused like a missing one.
  talk.method('sendChatChecked', ({ ctx, account, args }) => {
    const idType = args.typeOf(3);
    if (idType !== T.STRING || !args.str(3)) {
      let what = `of type ${TYPE_NAMES[idType] || idType}`;
      if (idType === undefined) what = 'missing';
      else if (idType === T.STRING) what = 'empty';
      sim.problem(ctx, 'sendChatChecked', `message id (field 3) ${what}, want a string`);
      throw new ServiceError(0, 'message id must be a string');
    }
    const chatId = args.str(2);
    const messageId = args.str(3);
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    model.markRead(account.mid, chatId, messageId);
    return undefined;
  });

  talk.method('getContactsV2', ({ ctx, account, args }) => {
    const req = args.struct(1);
    const mids = req ? req.strList(1) : [];
    if (mids.length > sim.settings.maxContactsPerCall) throw malformed(ctx, 'getContactsV2', `too many mids (${mids.length})`);
    const entries = [];
    for (const m of mids) {
      const u = model.users.get(m);
      if (!u) continue;
      entries.push([v.str(m), v.struct({ 3: R.contactStruct(u, account.contacts.get(m)) })]);
    }
    return v.struct({ 1: v.map(T.STRING, T.STRUCT, entries) });
  });

  talk.method('getChats', ({ ctx, account, args }) => {
    const req = args.struct(1);
    const ids = req ? req.strList(1) : [];
    if (ids.length > sim.settings.maxChatsPerCall) throw malformed(ctx, 'getChats', `too many chat ids (${ids.length})`);
    const withMembers = req ? req.bool(2) : false;
    const withInvitees = req ? req.bool(3) : false;
    const invited = sim.settings.getChatsInvited !== 'exclude';
    const chats = ids.map((id) => model.chats.get(id)).filter((c) => c && (c.members.has(account.mid) || (invited && c.invitees.has(account.mid))));
    const extra = (c) => c.kind !== 'room' || sim.settings.roomMembers !== 'none';
    return v.struct({ 1: v.list(T.STRUCT, chats.map((c) => R.chatStruct(c, withMembers, withInvitees, extra(c)))) });
  });

  talk.method('getLastOpRevision', ({ account }) => v.i64(account.revision));

  // The request struct is field 2; one elsewhere, or none, is a caller's mistake that the service
  // would answer with defaults, so it is refused and logged.
  talk.method('getMessageBoxes', ({ ctx, account, args }) => {
    const req = args.struct(2);
    if (!req) {
      const elsewhere = [...args.keys()].filter((id) => args.typeOf(id) === T.STRUCT);
      const where = elsewhere.length ? `in field ${elsewhere.join(', ')} instead of field 2` : (args.has(2) ? `field 2 is of type ${TYPE_NAMES[args.typeOf(2)]}` : 'missing');
      sim.problem(ctx, 'getMessageBoxes', `request struct ${where}`);
      throw new ServiceError(0, 'request struct missing');
    }
    const start = req.str(1);
    const count = Math.max(1, Math.min(req.i32(4) || 100, 200));
    const lastN = Math.max(0, Math.min(req.has(6) ? req.i32(6) : 1, 50));
    const ids = model.chatIdsOf(account.mid);
    if (sim.settings.messageBoxesInvited === 'include') {
      for (const c of model.chats.values()) if (c.invitees.has(account.mid) && !ids.includes(c.id)) ids.push(c.id);
    }
    const boxes = ids.map((id) => {
      const over = model.boxOverride(account.mid, id) || {};
      // An invitation shows the chat, not what its members wrote.
      const all = model.isMember(account.mid, id) ? model.messagesOf(account.mid, id) : [];
      const msgs = over.hideMessages ? [] : all;
      return { id, msgs, last: all[all.length - 1] || null, over, invited: !model.isMember(account.mid, id) };
    });
    // newest activity first; chats without messages last, by id
    boxes.sort((a, b) => {
      if (a.last && b.last) return compareMessages(b.last, a.last);
      if (a.last || b.last) return a.last ? -1 : 1;
      return a.id < b.id ? -1 : 1;
    });
    let from = 0;
    if (start) {
      const i = boxes.findIndex((b) => b.id === start);
      if (i < 0) from = boxes.length;
      else from = sim.settings.messageBoxPageStart === 'at' ? i : i + 1;
    }
    const page = boxes.slice(from, from + count);
    const list = page.map((b) => {
      const seen = account.lastSeen.get(model.conversationKey(account.mid, b.id));
      const delivered = b.over.deliveredTime !== undefined ? b.over.deliveredTime : (b.last ? b.last.deliveredTime : undefined);
      return v.struct({
        1: v.str(b.id), 2: v.i32(R.midTypeOf(b.id)),
        4: delivered !== undefined ? v.struct({ 1: v.i64(delivered), 2: v.i64(b.last ? b.last.id : 0) }) : undefined,
        5: v.i64(seen ? seen.id : 0), 6: v.i64(b.over.unreadCount !== undefined ? b.over.unreadCount : (b.invited ? 0 : model.unreadCount(account.mid, b.id))),
        7: v.list(T.STRUCT, b.msgs.slice(Math.max(0, b.msgs.length - lastN)).map(R.messageStruct)),
      });
    });
    return v.struct({ 1: v.list(T.STRUCT, list), 2: v.bool(from + count < boxes.length) });
  });

  talk.method('getRecentMessagesV2', ({ account, args }) => {
    const chatId = args.str(2);
    const count = Math.max(0, Math.min(args.i32(3), sim.settings.maxMessagesPerCall));
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    const msgs = model.messagesOf(account.mid, chatId);
    return v.list(T.STRUCT, msgs.slice(Math.max(0, msgs.length - count)).reverse().map(R.messageStruct));
  });

  // The messages before the anchor, newest first, with the anchor itself first unless the
  // setting previousMessagesAnchor is 'exclude'. The anchor is found by its id; an id the chat
  // does not hold falls back to the time (delivered time, then id).
  talk.method('getPreviousMessagesV2WithRequest', ({ ctx, account, args }) => {
    const req = args.struct(2);
    if (!req) throw malformed(ctx, 'getPreviousMessagesV2WithRequest', 'request missing');
    const chatId = req.str(1);
    const anchor = req.struct(2);
    const count = Math.max(0, Math.min(req.i32(3), sim.settings.maxMessagesPerCall));
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    const at = { time: anchor ? Number(anchor.i64(1)) : 0, id: anchor ? anchor.i64(2).toString() : '0' };
    const msgs = model.messagesOf(account.mid, chatId);
    const include = sim.settings.previousMessagesAnchor !== 'exclude';
    const i = msgs.findIndex((m) => m.id === at.id);
    const older = i >= 0 ? msgs.slice(0, include ? i + 1 : i) : msgs.filter((m) => {
      if (m.deliveredTime !== at.time) return m.deliveredTime < at.time;
      return include ? BigInt(m.id) <= BigInt(at.id) : BigInt(m.id) < BigInt(at.id);
    });
    return v.list(T.STRUCT, older.slice(Math.max(0, older.length - count)).reverse().map(R.messageStruct));
  });

  // Many chats at once for one account, for the list tests and benchmarks: `users` one-to-one
  // chats (each a user who wrote one message), `groups` and `rooms` with the account and
  // `membersPerChat` of those users, each with one message (none with `messages: false`), and
  // `contacts` more users that are only contacts. Messages are a minute apart, the first chat
  // newest. Returns the chat ids newest first.
  sim.defineControl('seedChats', (a = {}) => {
    const owner = model.mustUser(a.account);
    const tag = a.prefix || `bulk${model.users.size}`;
    const n = { users: Number(a.users || 0), groups: Number(a.groups || 0), rooms: Number(a.rooms || 0), contacts: Number(a.contacts || 0) };
    const now = sim.clock.now();
    const users = [];
    for (let i = 0; i < n.users + n.contacts; i++) {
      const u = model.addUser({ alias: `${tag}-u${i}`, name: `User ${i}`, picturePath: `/os/p/${tag}-u${i}`, keys: 0 });
      if (i >= n.users || a.asContacts !== false) model.addContact(owner.mid, u.mid, {});
      users.push(u);
    }
    const per = Math.max(1, Number(a.membersPerChat || 2));
    const chats = [];
    for (let i = 0; i < n.groups + n.rooms; i++) {
      const kind = i < n.groups ? 'group' : 'room';
      const members = [owner.mid];
      for (let k = 0; k < per && users.length; k++) members.push(users[(i * per + k) % users.length].mid);
      chats.push(model.addChat({ kind, alias: `${tag}-${kind}${i}`, name: `${kind} ${i}`, picturePath: `/os/g/${tag}-${kind}${i}`, members }));
    }
    const targets = [...users.slice(0, n.users).map((u) => ({ from: u.mid, to: owner.mid, chat: u.mid })),
      ...chats.map((c) => ({ from: [...c.members.keys()][1] || owner.mid, to: c.id, chat: c.id }))];
    if (a.messages !== false) targets.forEach((t, i) => {
      model.postMessage({ from: t.from, to: t.to, text: `hello ${i}`, createdTime: now - (i + 1) * 60000 }, { noOps: true });
    });
    return { chats: targets.map((t) => t.chat), users: users.map((u) => u.mid) };
  });

  // What one account's box of a chat shows, overriding the model: `hideMessages` (no last
  // messages, as after they were removed), `deliveredTime`, `unreadCount`; `clear` drops it.
  sim.defineControl('setMessageBox', (a = {}) => {
    const owner = model.mustUser(a.account);
    const chat = model.resolve(a.chat);
    if (a.clear) { model.setBoxOverride(owner.mid, chat, null); return { ok: true }; }
    const over = {};
    if (a.hideMessages !== undefined) over.hideMessages = !!a.hideMessages;
    if (a.deliveredTime !== undefined) over.deliveredTime = Number(a.deliveredTime);
    if (a.unreadCount !== undefined) over.unreadCount = Number(a.unreadCount);
    model.setBoxOverride(owner.mid, chat, over);
    return { ok: true };
  });
}

module.exports = { install };
