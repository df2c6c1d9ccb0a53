'use strict';
// The service's data: users with profiles and E2EE key pairs, contacts, groups and rooms
// with members, messages with read marks, and per user an operation log with revisions
// that the push stream's sync serves.

const { EventEmitter } = require('node:events');
const crypto = require('node:crypto');
const { midFor, isMid, kindOf, toTypeOf } = require('./ids');
const { generateKeyPair } = require('./crypto/e2ee');
const { ServiceError } = require('./errors');

// Operation types the service writes.
const OP = Object.freeze({
  END_OF_OPERATION: 0, UPDATE_PROFILE: 1, ADD_CONTACT: 4, UPDATE_CONTACT: 2,
  SEND_MESSAGE: 25, RECEIVE_MESSAGE: 26, SEND_CHAT_CHECKED: 40, SEND_CONTENT: 43,
  NOTIFIED_READ_MESSAGE: 55, NOTIFIED_UPDATE_GROUP: 11, NOTIFIED_DESTROY_MESSAGE: 65,
  DESTROY_MESSAGE: 64,
});

const MEDIA_TYPES = new Set([1, 2, 3, 14]);

let keyIdCounter = 1400000 + crypto.randomInt(0, 100000);

class Model extends EventEmitter {
  constructor(clock, settings) {
    super();
    this.setMaxListeners(0);
    this.clock = clock;
    this.settings = settings;
    this.users = new Map();
    this.aliases = new Map();
    this.chats = new Map();
    this.conversations = new Map(); // conversation key -> [message] ordered by (createdTime, id)
    this.messagesById = new Map();
    this.boxOverrides = new Map(); // `${mid}|${chat id}` -> what that account's box shows instead
    this.nextMessageId = 505000199469006000n + BigInt(crypto.randomInt(0, 1000)) * 1000n;
  }

  // Accepts a mid or an alias given in a scenario.
  resolve(ref) {
    if (ref === undefined || ref === null) return undefined;
    if (this.users.has(ref) || this.chats.has(ref)) return ref;
    if (this.aliases.has(ref)) return this.aliases.get(ref);
    return ref;
  }
  user(ref) { return this.users.get(this.resolve(ref)) || null; }
  mustUser(ref) {
    const u = this.user(ref);
    if (!u) throw new Error(`unknown user ${JSON.stringify(ref)}`);
    return u;
  }

  addUser(spec = {}) {
    const alias = spec.alias || spec.id || spec.name;
    const mid = spec.mid || midFor('u', alias);
    if (!isMid(mid) || mid[0] !== 'u') throw new Error(`invalid user mid ${JSON.stringify(mid)}`);
    if (this.users.has(mid)) throw new Error(`user ${mid} exists already`);
    const now = this.clock.now();
    const u = {
      mid, alias: alias || mid,
      displayName: spec.displayName || spec.name || alias || mid.slice(0, 8),
      userId: spec.userId || '',
      statusMessage: spec.statusMessage || '',
      picturePath: spec.picturePath || '',
      regionCode: spec.regionCode || 'JP',
      email: spec.email ? String(spec.email) : '',
      password: spec.password ? String(spec.password) : '',
      // whether a password login may run with letter sealing (else TalkException 89)
      e2eeLogin: spec.e2eeLogin !== false,
      createdTime: spec.createdTime || now - 400 * 86400e3,
      contacts: new Map(),
      lastSeen: new Map(), // conversation key -> { time, id } of the last message read
      e2eeKeys: [],
      ops: [],
      revision: BigInt(spec.revision || 1000 + crypto.randomInt(0, 9000)),
      globalRevision: BigInt(spec.globalRevision || 5000 + crypto.randomInt(0, 9000)),
      individualRevision: BigInt(spec.individualRevision || 9000 + crypto.randomInt(0, 9000)),
      oldestRetained: 0n,
      fullSyncPending: false,
    };
    u.oldestRetained = u.revision + 1n;
    const nKeys = spec.keys === undefined ? 1 : spec.keys;
    const keySpecs = Array.isArray(nKeys) ? nKeys : Array.from({ length: Number(nKeys) }, () => ({}));
    for (const k of keySpecs) this.addOwnKey(u, k);
    this.users.set(mid, u);
    if (alias) this.aliases.set(alias, mid);
    return u;
  }

  // Each account's own E2EE key pairs with raw key ids; the highest id is the current one.
  addOwnKey(u, k = {}) {
    const pair = k.privateKey
      ? { priv: Buffer.from(k.privateKey, k.privateKey.length === 64 ? 'hex' : 'base64') }
      : generateKeyPair();
    if (!pair.pub) pair.pub = require('./crypto/e2ee').publicFromPrivate(pair.priv);
    keyIdCounter += 1 + crypto.randomInt(0, 50);
    const entry = { version: k.version || 1, rawKeyId: k.rawKeyId || keyIdCounter, priv: pair.priv, pub: pair.pub, createdTime: this.clock.now() };
    u.e2eeKeys.push(entry);
    u.e2eeKeys.sort((a, b) => a.rawKeyId - b.rawKeyId);
    return entry;
  }
  currentKey(u) { return u.e2eeKeys.length ? u.e2eeKeys[u.e2eeKeys.length - 1] : null; }

  addContact(ownerRef, contactRef, opts = {}) {
    const owner = this.mustUser(ownerRef);
    const c = this.mustUser(contactRef);
    owner.contacts.set(c.mid, { overriddenName: opts.overriddenName || '', addedAt: this.clock.now(), favorite: !!opts.favorite });
    return c;
  }

  addChat(spec = {}) {
    const kind = spec.kind || (spec.type === 'room' ? 'room' : 'group');
    const prefix = kind === 'room' ? 'r' : 'c';
    const id = spec.mid || midFor(prefix, spec.alias || spec.id || spec.name);
    if (!isMid(id) || id[0] !== prefix) throw new Error(`invalid ${kind} id ${JSON.stringify(id)}`);
    const now = this.clock.now();
    const chat = {
      id, kind, alias: spec.alias || spec.id || id,
      name: spec.name || '', picturePath: spec.picturePath || '',
      createdTime: spec.createdTime || now - 30 * 86400e3,
      creator: this.resolve(spec.creator) || null,
      members: new Map(), invitees: new Map(),
      notificationDisabled: !!spec.notificationDisabled,
      preventedJoinByTicket: spec.preventedJoinByTicket !== false,
      invitationTicket: spec.invitationTicket || '',
    };
    for (const m of spec.members || []) chat.members.set(this.mustUser(m).mid, now - 7 * 86400e3);
    for (const m of spec.invitees || []) chat.invitees.set(this.mustUser(m).mid, now - 86400e3);
    if (!chat.creator && chat.members.size) chat.creator = [...chat.members.keys()][0];
    this.chats.set(id, chat);
    if (spec.alias || spec.id) this.aliases.set(spec.alias || spec.id, id);
    return chat;
  }

  // The key under which a conversation's messages are kept.
  conversationKey(viewerMid, chatId) {
    if (kindOf(chatId) !== 'user') return chatId;
    return viewerMid < chatId ? `${viewerMid}|${chatId}` : `${chatId}|${viewerMid}`;
  }

  // Who sees a message sent by `from` to `to`.
  recipientsOf(from, to) {
    if (kindOf(to) === 'user') return from === to ? [from] : [from, to];
    const chat = this.chats.get(to);
    return chat ? [...chat.members.keys()] : [];
  }

  isMember(mid, chatId) {
    if (kindOf(chatId) === 'user') return this.users.has(chatId);
    const chat = this.chats.get(chatId);
    return !!chat && chat.members.has(mid);
  }

  newMessageId() {
    this.nextMessageId += BigInt(1 + crypto.randomInt(0, 7));
    return this.nextMessageId.toString();
  }

  // Stores a message and writes the operations: SEND_MESSAGE for the sender (carrying the
  // request sequence number), RECEIVE_MESSAGE for every other recipient. History seeding
  // passes noOps.
  postMessage(spec, opts = {}) {
    const from = this.resolve(spec.from);
    const to = this.resolve(spec.to);
    if (!this.users.has(from)) throw new ServiceError(0, `unknown sender ${from}`);
    if (kindOf(to) === 'user' ? !this.users.has(to) : !this.chats.has(to)) throw new ServiceError(5, 'not found');
    if (!this.isMember(from, to)) throw new ServiceError(10, 'not a member');
    const now = this.clock.now();
    const createdTime = spec.createdTime !== undefined ? Number(spec.createdTime) : now;
    const m = {
      id: spec.id || this.newMessageId(),
      from, to,
      toType: spec.toType !== undefined ? spec.toType : toTypeOf(to),
      createdTime,
      deliveredTime: spec.deliveredTime !== undefined ? Number(spec.deliveredTime) : createdTime,
      contentType: spec.contentType || 0,
      hasContent: !!spec.hasContent,
      text: spec.text || '',
      contentMetadata: { ...(spec.contentMetadata || {}) },
      chunks: (spec.chunks || []).map((c) => (Buffer.isBuffer(c) ? c : Buffer.from(c, 'base64'))),
      location: spec.location || null,
      relatedMessageId: spec.relatedMessageId || '',
      messageRelationType: spec.messageRelationType || 0,
      relatedMessageServiceCode: spec.relatedMessageServiceCode || 0,
      sessionId: spec.sessionId || 0,
      reactions: spec.reactions || [],
    };
    const key = this.conversationKey(from, to);
    const list = this.conversations.get(key) || [];
    list.push(m);
    list.sort(compareMessages);
    this.conversations.set(key, list);
    this.messagesById.set(m.id, m);
    if (!opts.noOps) {
      const media = MEDIA_TYPES.has(m.contentType);
      for (const mid of this.recipientsOf(from, to)) {
        if (mid === from) {
          this.addOp(mid, { type: OP.SEND_MESSAGE, reqSeq: spec.reqSeq || 0, message: m });
          if (media && opts.contentOp !== false) this.addOp(mid, { type: OP.SEND_CONTENT, reqSeq: spec.reqSeq || 0, message: m });
        } else {
          this.addOp(mid, { type: OP.RECEIVE_MESSAGE, message: m });
        }
      }
    }
    if (opts.markSenderRead !== false) this.setLastSeen(from, key, m);
    return m;
  }

  setLastSeen(mid, key, m) {
    const u = this.users.get(mid);
    if (!u) return;
    const cur = u.lastSeen.get(key);
    if (!cur || compareMessages(cur, m) < 0) u.lastSeen.set(key, { createdTime: m.createdTime, id: m.id });
  }

  boxOverride(mid, chatId) { return this.boxOverrides.get(`${mid}|${chatId}`) || null; }
  setBoxOverride(mid, chatId, over) {
    if (over) this.boxOverrides.set(`${mid}|${chatId}`, over); else this.boxOverrides.delete(`${mid}|${chatId}`);
  }

  messagesOf(viewerMid, chatId) {
    return this.conversations.get(this.conversationKey(viewerMid, chatId)) || [];
  }

  // The chat as its viewer addresses it: the group or room id, or the other user.
  chatIdFor(viewerMid, m) {
    if (kindOf(m.to) !== 'user') return m.to;
    return m.from === viewerMid ? m.to : m.from;
  }

  unreadCount(mid, chatId) {
    const u = this.users.get(mid);
    const key = this.conversationKey(mid, chatId);
    const seen = u && u.lastSeen.get(key);
    let n = 0;
    for (const m of this.messagesOf(mid, chatId)) {
      if (m.from === mid) continue;
      if (!seen || compareMessages(m, seen) > 0) n++;
    }
    return n;
  }

  // Every chat the user has: conversations with messages, and groups and rooms they
  // belong to.
  chatIdsOf(mid) {
    const ids = new Set();
    for (const [key, list] of this.conversations) {
      if (!list.length) continue;
      if (key.includes('|')) {
        const [a, b] = key.split('|');
        if (a === mid) ids.add(b); else if (b === mid) ids.add(a);
      } else if (this.isMember(mid, key)) {
        ids.add(key);
      }
    }
    for (const chat of this.chats.values()) if (chat.members.has(mid)) ids.add(chat.id);
    return [...ids];
  }

  markRead(mid, chatId, messageId) {
    const msgs = this.messagesOf(mid, chatId);
    const m = msgs.find((x) => x.id === messageId) || (messageId ? null : msgs[msgs.length - 1]);
    if (!m) throw new ServiceError(5, 'not found');
    this.setLastSeen(mid, this.conversationKey(mid, chatId), m);
    this.addOp(mid, { type: OP.SEND_CHAT_CHECKED, param1: chatId, param2: m.id });
    // Readers are announced to the other people who wrote in the chat.
    const notified = new Set();
    for (const x of msgs) {
      if (x.from === mid || notified.has(x.from) || compareMessages(x, m) > 0) continue;
      notified.add(x.from);
      const chatForSender = kindOf(chatId) === 'user' ? mid : chatId;
      this.addOp(x.from, { type: OP.NOTIFIED_READ_MESSAGE, param1: chatForSender, param2: mid, param3: m.id });
    }
    return m;
  }

  // Appends an operation to a user's log and wakes the push streams waiting for it.
  addOp(ref, spec) {
    const u = this.mustUser(ref);
    u.revision += 1n;
    const op = {
      revision: u.revision,
      createdTime: spec.createdTime || this.clock.now(),
      type: spec.type || 0,
      reqSeq: spec.reqSeq || 0,
      param1: spec.param1 || '', param2: spec.param2 || '', param3: spec.param3 || '',
      message: spec.message || null,
    };
    u.ops.push(op);
    const keep = this.settings.opLogRetention;
    if (u.ops.length > keep) {
      u.ops.splice(0, u.ops.length - keep);
      u.oldestRetained = u.ops[0].revision;
    }
    this.emit('op', u.mid, op);
    return op;
  }

  // Operations after `rev`, at most `count`; `full` when `rev` is too old for the log.
  opsAfter(u, rev, count) {
    if (u.fullSyncPending || rev < u.oldestRetained - 1n || rev > u.revision) {
      return { full: true, ops: [], more: false };
    }
    const ops = u.ops.filter((o) => o.revision > rev);
    return { full: false, ops: ops.slice(0, count), more: ops.length > count };
  }
}

function compareMessages(a, b) {
  if (a.createdTime !== b.createdTime) return a.createdTime < b.createdTime ? -1 : 1;
  const x = BigInt(a.id); const y = BigInt(b.id);
  return x < y ? -1 : x > y ? 1 : 0;
}

module.exports = { Model, OP, compareMessages, MEDIA_TYPES };
