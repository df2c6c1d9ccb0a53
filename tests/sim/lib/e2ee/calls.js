'use strict';
// The six E2EE key calls of the Talk service, and the check of the sender key on sealed
// sends.

const { v, T } = require('../thrift/value');
const { ServiceError } = require('../errors');
const { kindOf } = require('../ids');

function publicKeyStruct(k) {
  return v.struct({ 1: v.i32(k.version || 1), 2: v.i32(k.rawKeyId), 4: v.bin(k.pub), 5: v.i64(k.createdTime || 0) });
}

function groupKeyStruct(rec, receiver) {
  const copy = rec.copies.get(receiver);
  return v.struct({
    1: v.i32(rec.keyVersion), 2: v.i32(rec.groupKeyId), 3: v.str(rec.creator), 4: v.i32(rec.creatorKeyId),
    5: v.str(receiver), 6: v.i32(copy.receiverKeyId), 7: v.bin(copy.wrapped),
    8: v.list(T.I32, rec.allowedTypes.map((t) => v.i32(t))), 9: v.i32(rec.specVersion),
  });
}

function install(sim, talk, reg) {
  const { model } = sim;
  const answeredKey = (k) => {
    const blank = reg.settings.publicKeysWithoutData || [];
    if (!blank.includes(k.rawKeyId)) return publicKeyStruct(k);
    return v.struct({ 1: v.i32(k.version || 1), 2: v.i32(k.rawKeyId), 5: v.i64(k.createdTime || 0) });
  };

  talk.method('getE2EEPublicKey', ({ args }) => {
    const mid = args.str(2);
    const keyId = args.i32(4);
    const u = model.users.get(mid);
    if (!u) throw new ServiceError(5, 'not found');
    const k = u.e2eeKeys.find((x) => x.rawKeyId === (keyId >>> 0) || x.rawKeyId === keyId);
    if (!k || reg.userState(u.mid).revoked.has(k.rawKeyId)) throw new ServiceError(5, 'not found');
    return answeredKey(k);
  });

  talk.method('negotiateE2EEPublicKey', ({ args }) => {
    const n = reg.negotiation(args.str(2));
    if (!n) throw new ServiceError(5, 'not found');
    return v.struct({
      1: v.list(T.I32, n.allowedTypes.map((t) => v.i32(t))),
      2: n.key ? answeredKey(n.key) : undefined,
      3: v.i32(n.specVersion),
    });
  });

  // The current keys of a chat's members; members without letter sealing are left out.
  talk.method('getLastE2EEPublicKeys', ({ account, args }) => {
    const chatId = args.str(2);
    let members;
    if (kindOf(chatId) === 'user') {
      if (!model.users.has(chatId)) throw new ServiceError(5, 'not found');
      members = [...new Set([account.mid, chatId])];
    } else {
      const c = model.chats.get(chatId);
      if (!c) throw new ServiceError(5, 'not found');
      if (!c.members.has(account.mid)) throw new ServiceError(10, 'not a member');
      members = [...c.members.keys()];
    }
    const entries = [];
    for (const m of members) {
      if (!reg.letterSealing(m)) continue;
      entries.push([v.str(m), publicKeyStruct(reg.currentKey(m))]);
    }
    return v.map(T.STRING, T.STRUCT, entries);
  });

  const fetchGroupKey = (account, chatId, groupKeyId) => {
    const c = model.chats.get(chatId);
    if (!c || !c.members.has(account.mid)) throw new ServiceError(5, 'not found');
    reg.checkGroupUsable(c.id);
    const rec = groupKeyId === undefined ? reg.latest(c.id) : reg.groupKeyRecord(c.id, groupKeyId);
    if (!rec || !rec.copies.has(account.mid)) throw new ServiceError(5, 'not found');
    return groupKeyStruct(rec, account.mid);
  };

  talk.method('getE2EEGroupSharedKey', ({ account, args }) => fetchGroupKey(account, args.str(3), args.i32(4)));
  talk.method('getLastE2EEGroupSharedKey', ({ account, args }) => fetchGroupKey(account, args.str(3), undefined));

  talk.method('registerE2EEGroupKey', ({ ctx, account, args }) => {
    const chatId = args.str(3);
    const members = args.strList(4);
    const keyIds = args.list(5).map((x) => Number(x.v));
    const wrapped = args.list(6).map((x) => (Buffer.isBuffer(x.v) ? x.v : Buffer.from(String(x.v))));
    const c = model.chats.get(chatId);
    if (!c) throw new ServiceError(5, 'not found');
    try {
      reg.register(c.id, account.mid, members, keyIds, wrapped, { keyVersion: args.i32(2) || 1 });
    } catch (e) {
      // Code 0 is a malformed registration (lists, key sizes): the caller's fault, logged.
      if (e instanceof ServiceError && e.code === 0) sim.problem(ctx, 'registerE2EEGroupKey', e.reason);
      throw e;
    }
    return undefined;
  });

  // A sealed message names its sender key in its second-to-last chunk; a key the service
  // does not know (or has revoked) for the sender means this device's keys are outdated.
  if (sim.hooks && sim.hooks.beforeSend) {
    sim.hooks.beforeSend.push(({ account, message }) => {
      if (!reg.settings.checkSenderKey || !message.chunks || message.chunks.length < 5) return;
      const c = message.chunks[message.chunks.length - 2];
      const id = c && c.length === 4 ? c.readUInt32BE(0) : -1;
      if (!reg.isValidKey(account.mid, id)) throw new ServiceError(83, 'invalid sender key');
    });
  }
}

module.exports = { install, publicKeyStruct, groupKeyStruct };
