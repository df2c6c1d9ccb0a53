'use strict';
// The service's records in their Thrift form. Strings that are mids carry the 'ref' wire
// hint and message ids the 'delta' hint, which only the packed sync-reply encoder uses.

const { v, T } = require('./thrift/value');
const { kindOf } = require('./ids');
const { deltaCodable } = require('./thrift/morecompact');

const mid = (s) => v.optStr(s, 'ref');
const num = (s) => (deltaCodable(String(s)) ? v.str(String(s), 'delta') : v.optStr(s));

function messageStruct(m) {
  return v.struct({
    1: mid(m.from), 2: mid(m.to), 3: v.i32(m.toType), 4: num(m.id),
    5: v.i64(m.createdTime), 6: v.i64(m.deliveredTime),
    10: v.optStr(m.text),
    11: m.location ? v.struct({
      1: v.str(m.location.title || ''), 2: v.str(m.location.address || ''),
      3: v.double(m.location.latitude || 0), 4: v.double(m.location.longitude || 0),
    }) : undefined,
    14: v.bool(m.hasContent), 15: v.i32(m.contentType),
    18: Object.keys(m.contentMetadata || {}).length ? v.strMap(m.contentMetadata) : undefined,
    19: v.byte(m.sessionId || 0),
    20: m.chunks && m.chunks.length ? v.list(T.STRING, m.chunks.map((c) => v.bin(c))) : undefined,
    21: m.relatedMessageId ? num(m.relatedMessageId) : undefined,
    22: m.messageRelationType ? v.i32(m.messageRelationType) : undefined,
    24: m.relatedMessageServiceCode ? v.i32(m.relatedMessageServiceCode) : undefined,
    27: m.reactions && m.reactions.length ? v.list(T.STRUCT, m.reactions.map(reactionStruct)) : undefined,
  });
}

function reactionStruct(r) {
  return v.struct({
    1: mid(r.fromUserMid), 2: v.i64(r.atMillis || 0),
    3: v.struct({
      1: v.i32(r.predefinedReactionType || 0),
      2: r.paidReactionType ? v.struct({
        1: v.str(r.paidReactionType.productId || ''), 2: v.str(r.paidReactionType.emojiId || ''),
        3: v.i32(r.paidReactionType.resourceType || 0), 4: v.i64(r.paidReactionType.version || 0),
      }) : undefined,
    }),
  });
}

// A message struct from a request, in the model's form.
function messageFromStruct(s) {
  const meta = s.strMap(18);
  const loc = s.struct(11);
  return {
    id: s.str(4), from: s.str(1), to: s.str(2), toType: s.i32(3),
    createdTime: Number(s.i64(5)), deliveredTime: Number(s.i64(6)),
    text: s.str(10), contentType: s.i32(15), hasContent: s.bool(14), contentMetadata: meta,
    sessionId: s.has(19) ? Number(BigInt.asIntN(8, s.i64(19))) : 0,
    chunks: s.list(20).filter((x) => x.t === T.STRING).map((x) => (Buffer.isBuffer(x.v) ? x.v : Buffer.from(String(x.v)))),
    location: loc ? { title: loc.str(1), address: loc.str(2), latitude: loc.f64(3), longitude: loc.f64(4) } : null,
    relatedMessageId: s.str(21), messageRelationType: s.i32(22), relatedMessageServiceCode: s.i32(24),
  };
}

function profileStruct(u) {
  return v.struct({
    1: v.str(u.mid), 3: v.str(u.userId), 12: v.str(u.regionCode), 20: v.str(u.displayName),
    24: v.str(u.statusMessage), 31: v.bool(true), 32: v.bool(false), 33: v.str(u.picturePath),
    36: v.strMap({}), 38: v.bool(false), 40: v.str(`${u.mid.slice(0, 9)}-profile`), 41: v.i32(0), 42: v.i64(u.createdTime),
  });
}

function contactStruct(u, link) {
  return v.struct({
    1: v.str(u.mid), 11: v.i32(1), 22: v.str(u.displayName), 26: v.str(u.statusMessage),
    27: link && link.overriddenName ? v.str(link.overriddenName) : undefined,
    37: v.str(u.picturePath),
  });
}

// withExtra false leaves out the extra struct (field 8), members and all.
function chatStruct(chat, withMembers, withInvitees, withExtra = true) {
  const members = (m) => v.map(T.STRING, T.I64, [...m].map(([k, t]) => [v.str(k), v.i64(t)]));
  return v.struct({
    1: v.i32(chat.kind === 'room' ? 1 : 0), 2: v.str(chat.id), 3: v.i64(chat.createdTime),
    4: v.bool(chat.notificationDisabled), 5: v.i64(0), 6: v.str(chat.name), 7: v.str(chat.picturePath),
    8: !withExtra ? undefined : v.struct({
      1: v.struct({
        1: v.str(chat.creator || ''), 2: v.bool(chat.preventedJoinByTicket), 3: v.str(chat.invitationTicket),
        4: withMembers ? members(chat.members) : members(new Map()),
        5: withInvitees ? members(chat.invitees) : members(new Map()),
        6: v.bool(false), 7: v.bool(true), 8: v.bool(chat.kind === 'room' || !chat.name),
      }),
    }),
  });
}

function opStruct(op) {
  return v.struct({
    1: v.i64(op.revision), 2: v.i64(op.createdTime), 3: v.i32(op.type), 4: v.i32(op.reqSeq),
    10: op.param1 ? (/^[ucr][0-9a-f]{32}$/.test(op.param1) ? mid(op.param1) : num(op.param1)) : undefined,
    11: op.param2 ? (/^[ucr][0-9a-f]{32}$/.test(op.param2) ? mid(op.param2) : num(op.param2)) : undefined,
    12: op.param3 ? (/^[ucr][0-9a-f]{32}$/.test(op.param3) ? mid(op.param3) : num(op.param3)) : undefined,
    20: op.message ? messageStruct(op.message) : undefined,
  });
}

function syncResponseStruct({ ops, more, globalRevision, individualRevision, fullSyncNextRevision }) {
  if (fullSyncNextRevision !== undefined) {
    return v.struct({ 2: v.struct({ 1: v.i32(1), 2: v.i64(fullSyncNextRevision) }) });
  }
  return v.struct({
    1: v.struct({
      1: v.list(T.STRUCT, ops.map(opStruct)), 2: v.bool(!!more),
      3: v.struct({ 1: v.i32(1), 2: v.i64(globalRevision) }),
      4: v.struct({ 1: v.i32(1), 2: v.i64(individualRevision) }),
    }),
  });
}

const midTypeOf = (id) => ({ user: 0, room: 1, group: 2 })[kindOf(id)];

module.exports = {
  messageStruct, messageFromStruct, profileStruct, contactStruct, chatStruct, opStruct, syncResponseStruct, midTypeOf,
};
