'use strict';
// The service's E2EE key registry: every user's public keys by raw key id (the current
// key is the highest id; a renewed key leaves the older ones valid for old messages),
// users with letter sealing switched off, revoked keys, and the group shared keys of
// groups and rooms, each wrapped once per member.
//
// The simulated users' private keys live in the model next to their public keys, so the
// peers can seal and open; the service's answers only ever carry public material and the
// wrapped copies.

const crypto = require('node:crypto');
const L = require('./ltsm');
const { ServiceError } = require('../errors');
const { kindOf } = require('../ids');

// Content types that may be sealed, as negotiation announces them.
const SEALABLE_TYPES = Object.freeze([0, 1, 2, 3, 13, 14, 15]);

const DEFAULTS = Object.freeze({
  specVersion: 2, // spec version negotiation announces for users
  groupSpecVersion: 2, // spec version of newly registered group keys (1 selects format 1)
  maxGroupMembers: 200, // groups with more eligible members answer "exceed max member"
  rotateGroupKeyOnMemberChange: true,
  checkSenderKey: true, // sealed sends with an unknown or revoked sender key get code 83
  // a group with a member whose letter sealing is off answers "member settings off"
  offWhenAMemberIsOff: true,
  // raw key ids whose public key struct the key calls answer without the key data (field 4)
  publicKeysWithoutData: [],
});

let groupKeyCounter = 30000 + crypto.randomInt(0, 10000);

class E2EERegistry {
  constructor(sim) {
    this.sim = sim;
    this.model = sim.model;
    this.clock = sim.clock;
    this.settings = { ...DEFAULTS, ...(sim.settings.e2ee || {}) };
    this.users = new Map(); // mid -> { letterSealing, specVersion, revoked: Set }
    this.groups = new Map(); // chat id -> group state
  }

  userState(mid) {
    let s = this.users.get(mid);
    if (!s) {
      s = { letterSealing: true, specVersion: null, revoked: new Set(), allowedTypes: null };
      this.users.set(mid, s);
    }
    return s;
  }

  mustUser(ref) {
    const u = this.model.user(ref);
    if (!u) throw new Error(`unknown user ${JSON.stringify(ref)}`);
    return u;
  }

  letterSealing(ref) {
    const u = this.model.user(ref);
    return !!u && this.userState(u.mid).letterSealing && this.validKeys(u).length > 0;
  }

  setLetterSealing(ref, on) { this.userState(this.mustUser(ref).mid).letterSealing = !!on; }

  setSpecVersion(ref, n) { this.userState(this.mustUser(ref).mid).specVersion = n; }

  // Keys that the service still accepts, oldest first.
  validKeys(u) {
    const st = this.userState(u.mid);
    return u.e2eeKeys.filter((k) => !st.revoked.has(k.rawKeyId));
  }

  currentKey(ref) {
    const u = this.model.user(ref);
    if (!u) return null;
    const keys = this.validKeys(u);
    return keys.length ? keys[keys.length - 1] : null;
  }

  key(ref, rawKeyId) {
    const u = this.model.user(ref);
    if (!u) return null;
    return u.e2eeKeys.find((k) => k.rawKeyId === Number(rawKeyId)) || null;
  }

  isValidKey(ref, rawKeyId) {
    const u = this.model.user(ref);
    return !!u && this.validKeys(u).some((k) => k.rawKeyId === Number(rawKeyId));
  }

  // Who holds a raw key id (ids are unique across users).
  ownerOf(rawKeyId) {
    for (const u of this.model.users.values()) {
      const k = u.e2eeKeys.find((x) => x.rawKeyId === Number(rawKeyId));
      if (k) return { user: u, key: k };
    }
    return null;
  }

  // A new key pair for the user; the older keys stay registered.
  renewKey(ref, spec = {}) {
    const u = this.mustUser(ref);
    const k = this.model.addOwnKey(u, spec);
    return k;
  }

  revokeKey(ref, rawKeyId) {
    const u = this.mustUser(ref);
    if (!u.e2eeKeys.some((k) => k.rawKeyId === Number(rawKeyId))) throw new Error(`user ${u.mid} has no key ${rawKeyId}`);
    this.userState(u.mid).revoked.add(Number(rawKeyId));
  }

  negotiation(ref) {
    const u = this.model.user(ref);
    if (!u) return null;
    const st = this.userState(u.mid);
    const key = this.currentKey(u.mid);
    if (!st.letterSealing || !key) return { allowedTypes: [], specVersion: -1, key: null };
    return { allowedTypes: st.allowedTypes || [...SEALABLE_TYPES], specVersion: st.specVersion || this.settings.specVersion, key };
  }

  // ----- groups -----

  group(chatId) {
    let g = this.groups.get(chatId);
    if (!g) {
      g = {
        chatId, keys: [], memberSettingsOff: false, specVersion: null, maxMembers: null,
        // members when the newest key was made; a different set makes it stale
        stale: false,
      };
      this.groups.set(chatId, g);
    }
    return g;
  }

  chat(chatId) {
    const c = this.model.chats.get(this.model.resolve(chatId));
    if (!c) throw new ServiceError(5, 'not found');
    return c;
  }

  // Members whose keys a group key is wrapped for: letter sealing on and a valid key.
  eligibleMembers(chatId) {
    const c = this.chat(chatId);
    return [...c.members.keys()].filter((m) => this.letterSealing(m));
  }

  // Whether the chat's messages go out plain: switched off for the chat, or (by
  // default) a member has letter sealing off and could not read sealed messages.
  membersOff(chatId) {
    const c = this.chat(chatId);
    const g = this.groups.get(c.id);
    if (g && g.memberSettingsOff) return true;
    return !!this.settings.offWhenAMemberIsOff && [...c.members.keys()].some((m) => !this.letterSealing(m));
  }

  // Checks the group-level answers shared by the fetch calls.
  checkGroupUsable(chatId) {
    const c = this.chat(chatId);
    const g = this.group(c.id);
    if (this.membersOff(c.id)) throw new ServiceError(98, 'member settings off');
    const max = g.maxMembers || this.settings.maxGroupMembers;
    if (this.eligibleMembers(c.id).length > max) throw new ServiceError(100, 'exceed max member');
    return { chat: c, group: g };
  }

  // Stores a group key registered by `creator` with parallel lists of members, their key
  // ids and their wrapped copies. `groupKey` is known only when a simulated peer made it.
  register(chatId, creatorRef, members, keyIds, wrapped, opts = {}) {
    const creator = this.mustUser(creatorRef).mid;
    const c = this.chat(chatId);
    if (!c.members.has(creator)) throw new ServiceError(10, 'not a member');
    if (members.length !== keyIds.length || members.length !== wrapped.length) {
      throw new ServiceError(0, `member, key id and key lists differ in length (${members.length}, ${keyIds.length}, ${wrapped.length})`);
    }
    const { group } = this.checkGroupUsable(c.id);
    const want = new Set(this.eligibleMembers(c.id));
    const got = new Set(members);
    if (got.size !== members.length || want.size !== got.size || [...want].some((m) => !got.has(m))) {
      throw new ServiceError(99, 'member count mismatch');
    }
    const copies = new Map();
    for (let i = 0; i < members.length; i++) {
      const w = Buffer.from(wrapped[i]);
      if (w.length !== 48 && w.length !== 32) throw new ServiceError(0, `encryptedSharedKey[${i}] has ${w.length} bytes`);
      if (!this.isValidKey(members[i], keyIds[i])) throw new ServiceError(84, `invalid receiver key ${keyIds[i]} for ${members[i]}`);
      copies.set(members[i], { receiverKeyId: Number(keyIds[i]), wrapped: w });
    }
    // The creator wrapped every copy from its own key, the one its own entry names.
    if (!copies.has(creator)) throw new ServiceError(0, 'the registering member is not in the member list');
    const creatorKeyId = copies.get(creator).receiverKeyId;
    groupKeyCounter += 1 + crypto.randomInt(0, 9);
    const rec = {
      groupKeyId: groupKeyCounter, keyVersion: opts.keyVersion || 1, chatId: c.id, creator, creatorKeyId,
      specVersion: group.specVersion || this.settings.groupSpecVersion,
      allowedTypes: [...SEALABLE_TYPES], copies, createdTime: this.clock.now(),
      members: [...members].sort(), groupKey: opts.groupKey || null, problems: [],
    };
    this.checkCopies(rec);
    group.keys.push(rec);
    group.stale = false;
    return rec;
  }

  // Unwraps every copy a simulated member can open and records the ones that do not
  // agree, so a test can see a bad registration by the bridge.
  checkCopies(rec) {
    const creatorKey = this.key(rec.creator, rec.creatorKeyId);
    for (const [mid, copy] of rec.copies) {
      const k = this.key(mid, copy.receiverKeyId);
      if (!k || !k.priv || !creatorKey) continue;
      try {
        const gk = L.unwrapGroupKey(L.channel(k.priv, creatorKey.pub), copy.wrapped);
        if (!rec.groupKey) rec.groupKey = gk;
        else if (!gk.equals(rec.groupKey)) rec.problems.push(`copy for ${mid} holds another group key`);
      } catch (e) {
        rec.problems.push(`copy for ${mid}: ${e.message}`);
      }
    }
  }

  // A fresh group key made by a simulated member, wrapped from its current key.
  createByPeer(chatId, creatorRef) {
    const creator = this.mustUser(creatorRef);
    const ck = this.currentKey(creator.mid);
    if (!ck) throw new Error(`${creator.mid} has no E2EE key`);
    const members = this.eligibleMembers(chatId);
    const gk = L.generateKeyPair().priv;
    const keyIds = []; const wrapped = [];
    for (const m of members) {
      const mk = this.currentKey(m);
      keyIds.push(mk.rawKeyId);
      wrapped.push(L.wrapGroupKey(L.channel(ck.priv, mk.pub), gk));
    }
    return this.register(chatId, creator.mid, members, keyIds, wrapped, { groupKey: gk });
  }

  groupKeyRecord(chatId, groupKeyId) {
    const g = this.groups.get(this.model.resolve(chatId));
    return g ? g.keys.find((k) => k.groupKeyId === Number(groupKeyId)) || null : null;
  }

  // The newest key that still covers the chat's members, if any.
  latest(chatId) {
    const g = this.groups.get(this.model.resolve(chatId));
    if (!g || !g.keys.length || g.stale) return null;
    return g.keys[g.keys.length - 1];
  }

  // Called when a chat's members change: the next sender must register a new key.
  membersChanged(chatId) {
    if (!this.settings.rotateGroupKeyOnMemberChange) return;
    const g = this.groups.get(this.model.resolve(chatId));
    if (g) g.stale = true;
  }

  // The plaintext group key as a simulated member recovers it from its copy.
  unwrapFor(rec, memberRef) {
    const m = this.mustUser(memberRef).mid;
    const copy = rec.copies.get(m);
    if (!copy) throw new Error(`group key ${rec.groupKeyId} has no copy for ${m}`);
    const own = this.key(m, copy.receiverKeyId);
    const creatorKey = this.key(rec.creator, rec.creatorKeyId);
    if (!own || !own.priv) throw new Error(`no private key ${copy.receiverKeyId} for ${m}`);
    if (!creatorKey) throw new Error(`unknown creator key ${rec.creatorKeyId}`);
    return L.unwrapGroupKey(L.channel(own.priv, creatorKey.pub), copy.wrapped);
  }

  describeGroup(chatId) {
    const id = this.model.resolve(chatId);
    const g = this.groups.get(id);
    if (!g) return { chatId: id, keys: [], memberSettingsOff: false, stale: false };
    return {
      chatId: id, memberSettingsOff: g.memberSettingsOff, stale: g.stale, specVersion: g.specVersion,
      keys: g.keys.map((k) => ({
        groupKeyId: k.groupKeyId, keyVersion: k.keyVersion, creator: k.creator, creatorKeyId: k.creatorKeyId,
        specVersion: k.specVersion, members: k.members, createdTime: k.createdTime, problems: k.problems,
        receivers: Object.fromEntries([...k.copies].map(([m, c]) => [m, c.receiverKeyId])),
      })),
    };
  }

  describeUser(ref) {
    const u = this.mustUser(ref);
    const st = this.userState(u.mid);
    const cur = this.currentKey(u.mid);
    return {
      mid: u.mid, letterSealing: st.letterSealing, specVersion: st.specVersion || this.settings.specVersion,
      currentKeyId: cur ? cur.rawKeyId : null,
      keys: u.e2eeKeys.map((k) => ({
        rawKeyId: k.rawKeyId, version: k.version, publicKey: k.pub.toString('base64'), createdTime: k.createdTime,
        revoked: st.revoked.has(k.rawKeyId),
      })),
    };
  }
}

const isGroupish = (id) => kindOf(id) !== 'user';

module.exports = { E2EERegistry, SEALABLE_TYPES, DEFAULTS, isGroupish };
