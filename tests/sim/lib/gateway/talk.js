'use strict';
// The Talk service on "/S4": profile, messages, read marks, contacts, chats, revisions,
// message boxes and history.

const { v, T, TStruct } = require('../thrift/value');
const { ServiceError } = require('../errors');
const { kindOf, toTypeOf } = require('../ids');
const R = require('../records');
const { compareMessages } = require('../model');

function install(sim, talk) {
  const { model } = sim;

  talk.method('getProfile', ({ account }) => R.profileStruct(account));

  talk.method('sendMessage', ({ account, args }) => {
    const seq = args.i32(1);
    const ms = args.struct(2);
    if (!ms) throw new ServiceError(0, 'message missing');
    const m = R.messageFromStruct(ms);
    if (m.from && m.from !== account.mid) throw new ServiceError(0, 'sender does not match the session');
    if (!m.to) throw new ServiceError(0, 'recipient missing');
    if (m.toType !== toTypeOf(m.to)) throw new ServiceError(0, `toType ${m.toType} does not match ${kindOf(m.to)} ${m.to}`);
    for (const hook of sim.hooks.beforeSend) hook({ account, message: m, args });
    const stored = model.postMessage({
      ...m, id: undefined, from: account.mid, createdTime: undefined, deliveredTime: undefined, reqSeq: seq,
    });
    for (const hook of sim.hooks.afterSend) hook({ account, message: stored });
    return R.messageStruct(stored);
  });

  talk.method('sendChatChecked', ({ account, args }) => {
    const chatId = args.str(2);
    const messageId = args.str(3);
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    model.markRead(account.mid, chatId, messageId);
    return undefined;
  });

  talk.method('getContactsV2', ({ account, args }) => {
    const req = args.struct(1);
    const mids = req ? req.strList(1) : [];
    if (mids.length > sim.settings.maxContactsPerCall) throw new ServiceError(0, `too many mids (${mids.length})`);
    const entries = [];
    for (const m of mids) {
      const u = model.users.get(m);
      if (!u) continue;
      entries.push([v.str(m), v.struct({ 3: R.contactStruct(u, account.contacts.get(m)) })]);
    }
    return v.struct({ 1: v.map(T.STRING, T.STRUCT, entries) });
  });

  talk.method('getChats', ({ account, args }) => {
    const req = args.struct(1);
    const ids = req ? req.strList(1) : [];
    if (ids.length > sim.settings.maxChatsPerCall) throw new ServiceError(0, `too many chat ids (${ids.length})`);
    const withMembers = req ? req.bool(2) : false;
    const withInvitees = req ? req.bool(3) : false;
    const chats = ids.map((id) => model.chats.get(id)).filter((c) => c && (c.members.has(account.mid) || c.invitees.has(account.mid)));
    return v.struct({ 1: v.list(T.STRUCT, chats.map((c) => R.chatStruct(c, withMembers, withInvitees))) });
  });

  talk.method('getLastOpRevision', ({ account }) => v.i64(account.revision));

  talk.method('getMessageBoxes', ({ account, args }) => {
    const req = args.struct(2) || new TStruct();
    const start = req.str(1);
    const count = Math.max(1, Math.min(req.i32(4) || 100, 200));
    const lastN = Math.max(0, Math.min(req.has(6) ? req.i32(6) : 1, 50));
    const boxes = model.chatIdsOf(account.mid).map((id) => {
      const msgs = model.messagesOf(account.mid, id);
      return { id, msgs, last: msgs[msgs.length - 1] || null };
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
      from = i < 0 ? boxes.length : i + 1;
    }
    const page = boxes.slice(from, from + count);
    const list = page.map((b) => {
      const seen = account.lastSeen.get(model.conversationKey(account.mid, b.id));
      return v.struct({
        1: v.str(b.id), 2: v.i32(R.midTypeOf(b.id)),
        4: b.last ? v.struct({ 1: v.i64(b.last.deliveredTime), 2: v.i64(b.last.id) }) : undefined,
        5: v.i64(seen ? seen.id : 0), 6: v.i64(model.unreadCount(account.mid, b.id)),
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

  // The anchor message itself is part of the answer; older ones follow, newest first.
  talk.method('getPreviousMessagesV2WithRequest', ({ account, args }) => {
    const req = args.struct(2);
    if (!req) throw new ServiceError(0, 'request missing');
    const chatId = req.str(1);
    const anchor = req.struct(2);
    const count = Math.max(0, Math.min(req.i32(3), sim.settings.maxMessagesPerCall));
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    const at = { createdTime: anchor ? Number(anchor.i64(1)) : 0, id: anchor ? anchor.i64(2).toString() : '0' };
    const older = model.messagesOf(account.mid, chatId).filter((m) => {
      if (m.deliveredTime !== at.createdTime) return m.deliveredTime < at.createdTime;
      return BigInt(m.id) <= BigInt(at.id);
    });
    return v.list(T.STRUCT, older.slice(Math.max(0, older.length - count)).reverse().map(R.messageStruct));
  });
}

module.exports = { install };
