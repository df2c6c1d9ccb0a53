'use strict';
// The peers: the simulated users (and the account's own phone, another device of the
// same account) who write into the account's chats and read what it sends.
//
// Sending: plain or sealed text (format 1 or 2, one-to-one or group), stickers,
// locations, contacts, images, videos, audio and files (encrypted into object storage
// with the key material in the sealed payload, or plain under the message id), replies
// and reactions; read marks, read receipts, unsends and chat changes are operations in
// the users' logs, so they reach the push stream with their types.
//
// Receiving: every message a simulated user can see is opened as that user sees it:
// sealed chunks are checked against the sender's and recipient's keys and the 82-byte
// additional data, media are fetched from object storage, decrypted with the key
// material of the sealed payload and their MAC checked. What each user saw is kept in
// its inbox for tests to read.

const crypto = require('node:crypto');
const L = require('./e2ee/ltsm');
const { encryptFile, decryptFile } = require('./media/fileenc');
const { kindOf } = require('./ids');
const { SEALABLE_TYPES } = require('./e2ee/registry');
const { ENC_SID_OF_TYPE, KIND_OF_TYPE } = require('./obs/store');
const { png } = require('./cdn');

// Operation types written here besides the message and read operations of the model.
const OPS = Object.freeze({
  NOTIFIED_UPDATE_PROFILE: 2,
  CREATE_GROUP: 9, UPDATE_GROUP: 10, NOTIFIED_UPDATE_GROUP: 11, INVITE_INTO_GROUP: 12,
  NOTIFIED_INVITE_INTO_GROUP: 13, LEAVE_GROUP: 14, NOTIFIED_LEAVE_GROUP: 15, ACCEPT_GROUP_INVITATION: 16,
  NOTIFIED_ACCEPT_GROUP_INVITATION: 17, KICKOUT_FROM_GROUP: 18, NOTIFIED_KICKOUT_FROM_GROUP: 19,
  INVITE_INTO_ROOM: 21, NOTIFIED_INVITE_INTO_ROOM: 22, LEAVE_ROOM: 23, NOTIFIED_LEAVE_ROOM: 24,
  DESTROY_MESSAGE: 64, NOTIFIED_DESTROY_MESSAGE: 65,
  SEND_REACTION: 139, NOTIFIED_SEND_REACTION: 140,
});

const KIND_WORDS = { 0: 'text', 1: 'image', 2: 'video', 3: 'audio', 7: 'sticker', 13: 'contact', 14: 'file', 15: 'location' };
const MEDIA = { image: 1, video: 2, audio: 3, file: 14 };
const DEFAULT_EXT = { 1: 'jpg', 2: 'mp4', 3: 'm4a', 14: 'bin' };

class Peers {
  constructor(sim, reg, store, cdn) {
    this.sim = sim;
    this.model = sim.model;
    this.reg = reg;
    this.store = store;
    this.cdn = cdn;
    this.inboxes = new Map(); // viewer mid -> [entry]
    this.sequences = new Map(); // "sender|chat" -> last sequence number
    this.pending = new Set(); // entries whose media object has not arrived yet
    this.waiters = [];
    this.counter = 0;
    store.on('stored', () => this.resolvePending());
  }

  // "phone" names the account whose phone the simulator plays.
  resolveUser(ref) {
    if (ref === 'phone') return this.sim.logins.phoneAccount();
    return this.model.mustUser(ref);
  }

  resolveChat(ref) {
    const id = this.model.resolve(ref === 'phone' ? this.resolveUser(ref).mid : ref);
    if (kindOf(id) === 'user' ? !this.model.users.has(id) : !this.model.chats.has(id)) throw new Error(`unknown chat ${JSON.stringify(ref)}`);
    return id;
  }

  nextSequence(sender, chat) {
    const k = `${sender}|${chat}`;
    const n = (this.sequences.get(k) || 0) + 1;
    this.sequences.set(k, n);
    return n;
  }

  canSeal(from, to) {
    if (!this.reg.letterSealing(from)) return false;
    if (kindOf(to) === 'user') return this.reg.letterSealing(to);
    return !this.reg.membersOff(to) && this.reg.eligibleMembers(to).includes(from);
  }

  // Seals `plaintext` from `from` to `to`; returns { chunks, version, ... }.
  seal(from, to, contentType, plaintext, spec = {}) {
    const sequence = spec.sequence !== undefined ? spec.sequence : this.nextSequence(from, to);
    if (kindOf(to) === 'user') {
      const sk = spec.senderKeyId ? this.reg.key(from, spec.senderKeyId) : this.reg.currentKey(from);
      const rk = spec.receiverKeyId ? this.reg.key(to, spec.receiverKeyId) : this.reg.currentKey(to);
      if (!sk || !sk.priv) throw new Error(`no sender key for ${from}`);
      if (!rk) throw new Error(`no receiver key for ${to}`);
      const spec1 = [from, to].some((m) => this.reg.userState(m).specVersion === 1);
      const version = spec.version || (spec1 ? 1 : 2);
      const m = { to, from, senderKeyId: sk.rawKeyId, receiverKeyId: rk.rawKeyId, contentType, sequence };
      return { chunks: L.sealChunks(L.channel(sk.priv, rk.pub), version, m, plaintext), version, ...m };
    }
    let rec = spec.groupKeyId ? this.reg.groupKeyRecord(to, spec.groupKeyId) : this.reg.latest(to);
    if (!rec || !rec.copies.has(from)) rec = this.reg.createByPeer(to, from);
    const gk = this.reg.unwrapFor(rec, from);
    const sk = spec.senderKeyId ? this.reg.key(from, spec.senderKeyId) : this.reg.currentKey(from);
    const version = spec.version || (rec.specVersion === 1 ? 1 : 2);
    const m = { to, from, senderKeyId: sk.rawKeyId, receiverKeyId: rec.groupKeyId, contentType, sequence };
    return { chunks: L.sealChunks(L.channel(gk, sk.pub), version, m, plaintext), version, groupKeyId: rec.groupKeyId, ...m };
  }

  // The general send. spec: from, to, contentType, text, payload (object sealed instead
  // of {"text": text}), metadata, location, e2ee ("auto" | true | false), version,
  // senderKeyId, receiverKeyId, groupKeyId, replyTo, hasContent, beforePost(message).
  send(spec) {
    const from = this.resolveUser(spec.from).mid;
    const to = this.resolveChat(spec.to);
    const contentType = Number(spec.contentType || 0);
    const want = spec.e2ee === undefined ? 'auto' : spec.e2ee;
    const possible = this.canSeal(from, to);
    if (want === true && !possible) throw new Error(`${from} cannot seal for ${to}: letter sealing is off on one side`);
    const sealed = want === true || (want === 'auto' && possible && SEALABLE_TYPES.includes(contentType));
    const metadata = { ...(spec.metadata || {}) };
    const msg = {
      from, to, contentType, contentMetadata: metadata, text: '', chunks: [], location: null,
      hasContent: !!spec.hasContent, createdTime: spec.createdTime,
    };
    if (spec.replyTo) Object.assign(msg, { relatedMessageId: String(spec.replyTo), messageRelationType: 3, relatedMessageServiceCode: 1 });
    let info = null;
    if (sealed) {
      const payload = spec.payload || { text: spec.text || '' };
      info = this.seal(from, to, contentType, Buffer.from(JSON.stringify(payload), 'utf8'), spec);
      msg.chunks = info.chunks;
      metadata.e2eeVersion = String(info.version);
    } else {
      msg.text = spec.text || '';
      msg.location = spec.location || null;
    }
    if (spec.beforePost) spec.beforePost(msg, sealed);
    // History entries are stored without operations, as already seen unless unread.
    const stored = this.model.postMessage(msg, spec.history ? { noOps: true } : {});
    if (spec.history && !spec.unread) {
      for (const mid of this.model.recipientsOf(stored.from, stored.to)) {
        this.model.setLastSeen(mid, this.model.conversationKey(mid, this.model.chatIdFor(mid, stored)), stored);
      }
    }
    if (spec.afterPost) spec.afterPost(stored, sealed);
    this.observe(stored);
    return stored;
  }

  text(a) {
    return this.send({ ...a, contentType: 0 });
  }

  sticker(a) {
    const stickerId = String(a.stickerId);
    if (!/^\d{1,15}$/.test(stickerId)) throw new Error(`bad sticker id ${JSON.stringify(a.stickerId)}`);
    if (this.cdn && !this.cdn.stickers.has(stickerId) && a.register !== false) this.cdn.setSticker(stickerId, {});
    return this.send({
      ...a, contentType: 7, e2ee: false, text: '',
      metadata: { STKPKGID: String(a.packageId || '1'), STKID: stickerId, STKVER: String(a.version || '100'), STKTXT: a.altText || '[Sticker]', ...(a.metadata || {}) },
    });
  }

  location(a) {
    const loc = { title: a.title || '', address: a.address || '', latitude: Number(a.latitude || 0), longitude: Number(a.longitude || 0) };
    return this.send({ ...a, contentType: 15, text: loc.title, location: loc, payload: { location: loc } });
  }

  contact(a) {
    const c = this.model.mustUser(a.mid || a.contact);
    return this.send({ ...a, contentType: 13, e2ee: false, metadata: { mid: c.mid, displayName: a.displayName || c.displayName } });
  }

  // a: from, to, kind (image | video | audio | file) or contentType; the bytes as data
  // (Buffer or base64), content (text) or size (random bytes), else an image is a small
  // PNG of width × height; name, encrypted ("auto" | true | false), original (plain
  // images also under the "original" variant; the setting plainImageOriginal when absent), pop ("p" value), encodeChecks,
  // encodeMs, duration, kmInMetadata (key material as "ENC_KM" instead of in the
  // sealed payload).
  media(a) {
    const contentType = Number(a.contentType || MEDIA[a.kind || 'image']);
    if (!KIND_OF_TYPE[contentType]) throw new Error(`not a media kind: ${a.kind || a.contentType}`);
    const width = Number(a.width || 64);
    const height = Number(a.height || 48);
    let data;
    let generated = false;
    if (a.data !== undefined) data = Buffer.isBuffer(a.data) ? a.data : Buffer.from(String(a.data), 'base64');
    else if (a.content !== undefined) data = Buffer.from(String(a.content), 'utf8');
    else if (contentType === 1 && a.size === undefined) { data = png(`${Date.now()}:${this.counter}`, width, height); generated = true; }
    else data = crypto.randomBytes(Number(a.size || 1024));
    const from = this.resolveUser(a.from).mid;
    const to = this.resolveChat(a.to);
    const name = a.name || `${KIND_OF_TYPE[contentType]}-${Date.now()}.${generated ? 'png' : DEFAULT_EXT[contentType]}`;
    const sealable = this.canSeal(from, to) && a.e2ee !== false;
    const encrypted = a.encrypted === undefined || a.encrypted === 'auto' ? sealable : !!a.encrypted;
    // Without a sealed payload the key material can only travel in the metadata.
    const kmInMetadata = !!a.kmInMetadata || !sealable;
    const meta = { ...(a.metadata || {}) };
    const ext = (name.split('.').pop() || DEFAULT_EXT[contentType]).toLowerCase();
    if (contentType === 14) Object.assign(meta, { FILE_NAME: name, FILE_SIZE: String(data.length) });
    if (contentType === 2 || contentType === 3) meta.DURATION = String(a.duration || 3000);
    const objOpts = { pop: a.pop, encodeChecks: a.encodeChecks, encodeMs: a.encodeMs };
    if (a.pop) meta.OBS_POP = a.pop;
    if (encrypted) {
      const { stored, keyMaterial } = encryptFile(data);
      const sid = ENC_SID_OF_TYPE[contentType];
      const obj = this.store.put({ service: 'talk', sid, data: stored, owner: from, encrypted: true, ...objOpts });
      Object.assign(meta, { OID: obj.oid, SID: sid, contentType: String(contentType) });
      if (contentType === 1) {
        Object.assign(meta, {
          FILE_NAME: name, FILE_SIZE: String(stored.length),
          MEDIA_CONTENT_INFO: JSON.stringify({ category: 'original', extension: ext, fileSize: stored.length, height, width }),
        });
      }
      const payload = kmInMetadata ? {} : { keyMaterial };
      if (kmInMetadata) meta.ENC_KM = keyMaterial;
      if (contentType === 14) payload.fileName = name;
      return this.send({
        ...a, from, to, contentType, metadata: meta, payload, hasContent: true, e2ee: sealable ? 'auto' : false,
        afterPost: (m) => { obj.messageId = m.id; },
      });
    }
    if (contentType === 1) meta.MEDIA_CONTENT_INFO = JSON.stringify({ height, width });
    // Plain media: the message first, then the object under its id.
    return this.send({
      ...a, from, to, contentType, metadata: meta, e2ee: false, hasContent: true,
      afterPost: (m) => {
        const original = a.original !== undefined ? !!a.original : !!this.store.settings.plainImageOriginal;
        const variants = contentType === 1 && original ? { original: data } : {};
        this.store.put({ service: 'talk', sid: 'm', oid: m.id, data, variants, owner: from, messageId: m.id, kind: KIND_OF_TYPE[contentType], ...objOpts });
      },
    });
  }

  // ----- operations -----

  react(a) {
    const by = this.resolveUser(a.from || a.by).mid;
    const m = this.model.messagesById.get(String(a.messageId));
    if (!m) throw new Error(`unknown message ${a.messageId}`);
    const recipients = this.model.recipientsOf(m.from, m.to);
    if (!recipients.includes(by)) throw new Error(`${by} cannot see message ${m.id}`);
    const type = Number(a.type || 2);
    const r = { fromUserMid: by, atMillis: this.sim.clock.now(), predefinedReactionType: type };
    m.reactions = (m.reactions || []).filter((x) => x.fromUserMid !== by).concat([r]);
    for (const mid of recipients) {
      this.model.addOp(mid, {
        type: mid === by ? OPS.SEND_REACTION : OPS.NOTIFIED_SEND_REACTION,
        param1: this.model.chatIdFor(mid, m), param2: m.id,
        param3: JSON.stringify({ chatMid: m.to, curr: { reactionType: { predefinedReactionType: type } }, from: by }),
      });
    }
    return { messageId: m.id, reactions: m.reactions };
  }

  // A read mark by `by` (a peer: the account gets a receipt; the phone: the account gets
  // its own read mark).
  read(a) {
    const by = this.resolveUser(a.by || a.from).mid;
    let chat = a.chat ? this.model.resolve(a.chat) : null;
    if (!chat) {
      const m = this.model.messagesById.get(String(a.messageId));
      if (!m) throw new Error('chat or messageId is required');
      chat = this.model.chatIdFor(by, m);
    }
    const m = this.model.markRead(by, chat, a.messageId ? String(a.messageId) : '');
    return { chat, messageId: m.id };
  }

  unsend(a) {
    const m = this.model.messagesById.get(String(a.messageId));
    if (!m) throw new Error(`unknown message ${a.messageId}`);
    const by = a.by || a.from ? this.resolveUser(a.by || a.from).mid : m.from;
    if (by !== m.from) throw new Error(`only the sender ${m.from} can unsend ${m.id}`);
    const key = this.model.conversationKey(m.from, m.to);
    const list = this.model.conversations.get(key) || [];
    this.model.conversations.set(key, list.filter((x) => x.id !== m.id));
    m.unsent = true;
    for (const mid of this.model.recipientsOf(m.from, m.to)) {
      this.model.addOp(mid, { type: mid === by ? OPS.DESTROY_MESSAGE : OPS.NOTIFIED_DESTROY_MESSAGE, param1: this.model.chatIdFor(mid, m), param2: m.id });
    }
    return { messageId: m.id };
  }

  // Chat changes: kind is rename, picture, invite, join, leave or kick; by is who does it,
  // members the users invited or kicked.
  chatChange(a) {
    const chat = this.model.chats.get(this.model.resolve(a.chat));
    if (!chat) throw new Error(`unknown chat ${JSON.stringify(a.chat)}`);
    const by = this.resolveUser(a.by).mid;
    const room = chat.kind === 'room';
    const targets = (a.members || (a.member ? [a.member] : [])).map((x) => this.resolveUser(x).mid);
    const everyone = () => new Set([...chat.members.keys(), ...chat.invitees.keys()]);
    const notify = (mids, own, other, p3) => {
      for (const mid of mids) this.model.addOp(mid, { type: mid === by ? own : other, param1: chat.id, param2: by, param3: p3 || '' });
    };
    switch (a.kind) {
      case 'rename':
        chat.name = String(a.name || '');
        notify(everyone(), OPS.UPDATE_GROUP, OPS.NOTIFIED_UPDATE_GROUP, '1');
        break;
      case 'picture':
        chat.picturePath = String(a.picturePath || '');
        notify(everyone(), OPS.UPDATE_GROUP, OPS.NOTIFIED_UPDATE_GROUP, '2');
        break;
      case 'invite': {
        for (const t of targets) if (!chat.members.has(t)) chat.invitees.set(t, this.sim.clock.now());
        if (room) {
          // Rooms have no invitations: the invited are members at once.
          for (const t of targets) { chat.invitees.delete(t); chat.members.set(t, this.sim.clock.now()); }
          notify(everyone(), OPS.INVITE_INTO_ROOM, OPS.NOTIFIED_INVITE_INTO_ROOM, targets.join('\x1e'));
          this.reg.membersChanged(chat.id);
        } else {
          notify(everyone(), OPS.INVITE_INTO_GROUP, OPS.NOTIFIED_INVITE_INTO_GROUP, targets.join('\x1e'));
        }
        break;
      }
      case 'join':
        if (!chat.invitees.has(by) && !a.force) throw new Error(`${by} has no invitation to ${chat.id}`);
        chat.invitees.delete(by);
        chat.members.set(by, this.sim.clock.now());
        notify(everyone(), OPS.ACCEPT_GROUP_INVITATION, OPS.NOTIFIED_ACCEPT_GROUP_INVITATION);
        this.reg.membersChanged(chat.id);
        break;
      case 'leave': {
        const before = everyone();
        chat.members.delete(by);
        notify(before, room ? OPS.LEAVE_ROOM : OPS.LEAVE_GROUP, room ? OPS.NOTIFIED_LEAVE_ROOM : OPS.NOTIFIED_LEAVE_GROUP);
        this.reg.membersChanged(chat.id);
        break;
      }
      case 'kick': {
        const before = everyone();
        for (const t of targets) { chat.members.delete(t); chat.invitees.delete(t); }
        notify(before, OPS.KICKOUT_FROM_GROUP, OPS.NOTIFIED_KICKOUT_FROM_GROUP, targets.join('\x1e'));
        this.reg.membersChanged(chat.id);
        break;
      }
      default: throw new Error(`unknown chat change ${JSON.stringify(a.kind)}`);
    }
    return { chat: chat.id, name: chat.name, members: [...chat.members.keys()], invitees: [...chat.invitees.keys()] };
  }

  // A user's profile changes; everyone who has the user as a contact is told.
  profile(a) {
    const u = this.resolveUser(a.user || a.by);
    for (const k of ['displayName', 'statusMessage', 'picturePath']) if (a[k] !== undefined) u[k] = String(a[k]);
    for (const other of this.model.users.values()) {
      if (other.contacts.has(u.mid)) this.model.addOp(other.mid, { type: OPS.NOTIFIED_UPDATE_PROFILE, param1: u.mid, param2: '' });
    }
    return { mid: u.mid, displayName: u.displayName, statusMessage: u.statusMessage, picturePath: u.picturePath };
  }

  // ----- receiving -----

  // Opens a stored message for every user who can see it.
  // byDevice: the message came through the gateway, so what fails to open is the device's fault.
  observe(m, { byDevice = false } = {}) {
    for (const viewer of this.model.recipientsOf(m.from, m.to)) {
      const e = this.open(viewer, m);
      if (byDevice) e.byDevice = true;
      const box = this.inboxes.get(viewer) || [];
      box.push(e);
      this.inboxes.set(viewer, box);
      if (e.media && e.media.status === 'pending') this.pending.add(e);
      this.wake();
    }
  }

  open(viewer, m) {
    const meta = m.contentMetadata || {};
    const e = {
      seq: ++this.counter, viewer, id: m.id, chatId: this.model.chatIdFor(viewer, m), from: m.from, to: m.to,
      toType: m.toType, contentType: m.contentType, kind: KIND_WORDS[m.contentType] || 'other', createdTime: m.createdTime,
      e2ee: m.chunks.length > 0, metadata: meta, problems: [],
    };
    if (m.relatedMessageId) Object.assign(e, { replyTo: m.relatedMessageId, relationType: m.messageRelationType, relatedServiceCode: m.relatedMessageServiceCode });
    let payload = { text: m.text };
    if (e.e2ee) {
      try {
        const o = this.openChunks(viewer, m);
        Object.assign(e, { version: o.version, senderKeyId: o.senderKeyId, receiverKeyId: o.receiverKeyId });
        if (o.groupKeyId) e.groupKeyId = o.groupKeyId;
        // Format 2 carries the sender's sequence number in the first 8 nonce bytes.
        if (o.version === 2) e.sequence = Buffer.from(m.chunks[2]).readBigUInt64BE(0).toString();
        e.plaintext = o.plaintext.toString('utf8');
        try {
          const j = JSON.parse(e.plaintext);
          payload = j && typeof j === 'object' && !Array.isArray(j) ? j : { text: e.plaintext };
        } catch { payload = { text: e.plaintext }; }
        if (meta.e2eeVersion !== String(o.version)) e.problems.push(`e2eeVersion ${JSON.stringify(meta.e2eeVersion)} does not name format ${o.version}`);
        if (m.text) e.problems.push('sealed message also carries plain text');
      } catch (err) {
        e.error = err.message;
        payload = null;
      }
    }
    e.payload = payload;
    if (payload && typeof payload.text === 'string') e.text = payload.text;
    if (m.contentType === 15) {
      e.location = payload && payload.location ? payload.location : m.location;
      if (!e.location) e.problems.push('location message without a location');
    }
    if (m.contentType === 7) e.sticker = { packageId: meta.STKPKGID, stickerId: meta.STKID };
    if (m.contentType === 13) e.contact = { mid: meta.mid, displayName: meta.displayName };
    if (KIND_OF_TYPE[m.contentType] && !e.error) {
      const km = (payload && typeof payload.keyMaterial === 'string' && payload.keyMaterial) || meta.ENC_KM || '';
      e.media = {
        name: meta.FILE_NAME || (payload && payload.fileName) || undefined, declaredSize: meta.FILE_SIZE,
        oid: meta.OID || m.id, sid: meta.OID ? meta.SID : 'm', encrypted: !!meta.OID, keyMaterial: km || undefined,
        status: 'pending',
      };
      if (meta.OID && !km) { e.media.status = 'error'; e.media.error = 'no key material in the payload or metadata'; }
      if (meta.OID && payload && payload.fileName !== undefined && meta.FILE_NAME && payload.fileName !== meta.FILE_NAME) e.problems.push('payload fileName differs from FILE_NAME');
      this.resolveMedia(e);
    }
    return e;
  }

  openChunks(viewer, m) {
    const p = L.parseChunks(m.chunks);
    const group = kindOf(m.to) !== 'user';
    if (group) {
      const rec = this.reg.groupKeyRecord(m.to, p.receiverKeyId);
      if (!rec) throw new Error(`group key ${p.receiverKeyId} not found`);
      const senderKey = this.reg.key(m.from, p.senderKeyId);
      if (!senderKey) throw new Error(`sender key ${p.senderKeyId} is not a key of ${m.from}`);
      const gk = this.reg.unwrapFor(rec, viewer);
      const o = L.openChunks(L.channel(gk, senderKey.pub), m.chunks, { to: m.to, from: m.from, contentType: m.contentType });
      return { ...o, groupKeyId: rec.groupKeyId };
    }
    const senderKey = this.reg.key(m.from, p.senderKeyId);
    const receiverKey = this.reg.key(m.to, p.receiverKeyId);
    if (!senderKey) throw new Error(`sender key ${p.senderKeyId} is not a key of ${m.from}`);
    if (!receiverKey) throw new Error(`receiver key ${p.receiverKeyId} is not a key of ${m.to}`);
    const [own, other] = viewer === m.from ? [senderKey, receiverKey] : [receiverKey, senderKey];
    if (!own.priv) throw new Error(`no private key ${own.rawKeyId} for ${viewer}`);
    return L.openChunks(L.channel(own.priv, other.pub), m.chunks, { to: m.to, from: m.from, contentType: m.contentType });
  }

  resolveMedia(e) {
    const md = e.media;
    if (!md || md.status !== 'pending') return;
    const obj = this.store.get('talk', md.sid, md.oid);
    if (!obj) return;
    md.objectSize = obj.data.length;
    let plain = obj.data;
    if (md.encrypted) {
      try {
        const d = decryptFile(obj.data, md.keyMaterial);
        md.macOk = d.macOk;
        plain = d.plaintext;
        if (!d.macOk) { md.status = 'error'; md.error = 'file HMAC mismatch'; }
      } catch (err) {
        md.status = 'error'; md.error = err.message;
        this.pending.delete(e);
        return;
      }
    }
    Object.defineProperty(md, 'data', { value: plain, enumerable: false, configurable: true });
    md.size = plain.length;
    md.sha256 = crypto.createHash('sha256').update(plain).digest('hex');
    if (md.status === 'pending') md.status = 'ok';
    this.pending.delete(e);
    this.wake();
  }

  resolvePending() { for (const e of [...this.pending]) this.resolveMedia(e); }

  // ----- inspection -----

  inbox(ref, f = {}) {
    const mid = this.resolveUser(ref).mid;
    this.resolvePending();
    const g = { ...f };
    if (g.from !== undefined) g.from = this.resolveUser(g.from).mid;
    if (g.chat !== undefined) g.chat = this.model.resolve(g.chat === 'phone' ? this.resolveUser('phone').mid : g.chat);
    return (this.inboxes.get(mid) || []).filter((e) => match(e, g));
  }

  static describe(e, withData) {
    const out = { ...e, media: e.media ? { ...e.media } : undefined };
    if (withData && e.media && e.media.data) out.media.data = e.media.data.toString('base64');
    return out;
  }

  // Resolves with the first entry of the viewer's inbox that matches (media: true also
  // waits for its object).
  waitFor(ref, f = {}, timeoutMs = 5000) {
    const mid = this.resolveUser(ref).mid;
    const find = () => this.inbox(mid, f).find((e) => !f.media || !e.media || e.media.status !== 'pending');
    const hit = find();
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = { find, resolve };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`${mid} saw no message matching ${JSON.stringify(f)} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  wake() {
    if (!this.waiters.length) return;
    const still = [];
    for (const w of this.waiters) {
      const e = w.find();
      if (e) { clearTimeout(w.timer); w.resolve(e); } else still.push(w);
    }
    this.waiters = still;
  }

  stop() { for (const w of this.waiters) clearTimeout(w.timer); this.waiters = []; }
}

function match(e, f) {
  if (f.id !== undefined && e.id !== String(f.id)) return false;
  if (f.from !== undefined && e.from !== f.from) return false;
  if (f.chat !== undefined && e.chatId !== f.chat && e.to !== f.chat) return false;
  if (f.kind !== undefined && e.kind !== f.kind) return false;
  if (f.since !== undefined && e.seq <= Number(f.since)) return false;
  if (f.e2ee !== undefined && e.e2ee !== !!f.e2ee) return false;
  return true;
}

module.exports = { Peers, OPS };
