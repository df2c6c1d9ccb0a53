'use strict';
// The Talk calls around media: "acquireEncryptedAccessToken" (the object-storage token
// with its lifetime) and "determineMediaMessageFlow" (whether a chat expects encrypted
// media), and the send-side rules for media messages: a file type the service refuses,
// and the link from an encrypted object to the message that names it.

const { v, T } = require('../thrift/value');
const { ServiceError } = require('../errors');
const { kindOf } = require('../ids');
const { refusal } = require('./server');
const { KIND_OF_TYPE } = require('./store');

const FLOW_PLAIN = 1;
const FLOW_E2EE = 2;
const MEDIA_TYPES = [1, 2, 3, 14];

function install(sim, talk, store, reg) {
  const { model } = sim;
  const flowOverrides = new Map(); // chat id -> { "1": 2, ... } or 'omit'

  talk.method('acquireEncryptedAccessToken', ({ args, session, access }) => {
    if (args.i32(2) !== 2) throw new ServiceError(0, `unsupported token type ${args.i32(2)}`);
    const t = store.issueToken(session, access);
    if (store.settings.tokenReply === 'noSeparator') return v.str(t.token);
    return v.str(`${Math.max(0, Number(store.settings.tokenLifetimeSec))}\x1e${t.token}`);
  });

  // Encrypted media go to chats whose messages are sealed: a user who has letter sealing
  // on, or a group whose member settings allow it.
  const e2eeChat = (account, chatId) => {
    if (!reg.letterSealing(account.mid)) return false;
    if (kindOf(chatId) === 'user') return reg.letterSealing(chatId);
    return !reg.membersOff(chatId);
  };

  talk.method('determineMediaMessageFlow', ({ account, args }) => {
    const req = args.struct(1);
    const chatId = req ? req.str(1) : '';
    if (!chatId) throw new ServiceError(0, 'chat id missing');
    if (!model.isMember(account.mid, chatId)) throw new ServiceError(5, 'not found');
    const o = flowOverrides.get(chatId);
    if (o === 'omit') return undefined;
    const flow = e2eeChat(account, chatId) ? FLOW_E2EE : FLOW_PLAIN;
    const map = o || Object.fromEntries(MEDIA_TYPES.map((t) => [t, flow]));
    return v.struct({
      1: v.map(T.I32, T.I32, Object.entries(map).map(([k, x]) => [v.i32(Number(k)), v.i32(Number(x))])),
      2: v.i64(store.settings.flowCacheTtlMs || 3600000),
    });
  });

  sim.hooks.beforeSend.push(({ message }) => {
    const meta = message.contentMetadata || {};
    if (message.contentType === 14 && meta.OID) {
      // The store cannot see the name inside an encrypted object, so refused types are
      // caught when the message naming the object is sent.
      const r = refusal(store, meta.FILE_NAME);
      if (r) throw new ServiceError(0, r);
    }
  });

  sim.hooks.afterSend.push(({ message }) => {
    const meta = message.contentMetadata || {};
    if (!KIND_OF_TYPE[message.contentType] || !meta.OID) return;
    const obj = store.get('talk', meta.SID || '', meta.OID);
    if (obj && !obj.messageId) obj.messageId = message.id;
  });

  return {
    setFlow: (chatId, map) => { if (map === null || map === undefined) flowOverrides.delete(chatId); else flowOverrides.set(chatId, map); },
  };
}

module.exports = { install, FLOW_PLAIN, FLOW_E2EE };
