'use strict';
// Fixture for the tests of the E2EE key service, the peers, object storage and the CDNs:
// a simulator with those extensions, a seeded service, and the device's own sealing of
// messages as the bridge would do it (with the account's keys from the model).
const { startSimulator } = require('../../lib/simulator');
const ext = require('../../lib/extensions');
const L = require('../../lib/e2ee/ltsm');
const { Client } = require('./client');

const SEED = {
  users: [
    { alias: 'me', name: 'Mia', phone: true, keys: 2 },
    { alias: 'bob', name: 'Bob', picturePath: '/0hBobPicture' },
    { alias: 'carol', name: 'Carol' },
    { alias: 'dave', name: 'Dave' },
  ],
  contacts: [{ owner: 'me', contact: 'bob' }, { owner: 'me', contact: 'carol' }],
  groups: [{ alias: 'team', name: 'Team', members: ['me', 'bob', 'carol'] }],
  rooms: [{ alias: 'room', members: ['me', 'carol', 'dave'] }],
};

async function simFor(t, settings = {}, scenario = SEED) {
  const sim = await startSimulator({ settings: { pushPingIntervalMs: 0, ...settings }, scenario, modules: [ext] });
  t.after(() => sim.stop());
  return sim;
}

function clientFor(t, sim, account = 'me', url) {
  const tok = sim.control.issueTokens({ account });
  const c = new Client(sim, { token: tok.accessToken, url });
  t.after(() => c.close());
  return { c, tok, mid: tok.mid };
}

// The Thrift fields of a message struct as the device sends it.
function messageFields(m) {
  const f = [[1, 'str', m.from], [2, 'str', m.to], [3, 'i32', m.toType || 0], [5, 'i64', 0], [6, 'i64', 0],
    [14, 'bool', !!m.hasContent], [15, 'i32', m.contentType || 0], [19, 'byte', 0]];
  if (m.text) f.push([10, 'str', m.text]);
  const meta = Object.entries(m.metadata || {});
  if (meta.length) f.push([18, 'map', ['str', 'str', meta]]);
  if (m.chunks && m.chunks.length) f.push([20, 'list', ['bin', m.chunks]]);
  if (m.replyTo) f.push([21, 'str', m.replyTo], [22, 'i32', 3], [24, 'i32', 1]);
  return f;
}

// Seals a payload as the account's device: one-to-one with the peer's current key, or
// for a group with the group key unwrapped from the account's copy.
function sealAsDevice(sim, { from, to, contentType = 0, payload, version = 2, senderKeyId, sequence = 1, groupKey }) {
  const me = sim.model.mustUser(from);
  const own = senderKeyId ? sim.e2ee.key(me.mid, senderKeyId) : sim.e2ee.currentKey(me.mid);
  const plain = Buffer.from(JSON.stringify(payload));
  if (groupKey) {
    const m = { to, from: me.mid, senderKeyId: own.rawKeyId, receiverKeyId: groupKey.groupKeyId, contentType, sequence };
    return L.sealChunks(L.channel(groupKey.key, own.pub), version, m, plain);
  }
  const peer = sim.e2ee.currentKey(to);
  const m = { to, from: me.mid, senderKeyId: own.rawKeyId, receiverKeyId: peer.rawKeyId, contentType, sequence };
  return L.sealChunks(L.channel(own.priv, peer.pub), version, m, plain);
}

const exceptionOf = async (p) => {
  try { await p; } catch (e) { if (e.exception) return { code: e.exception[1], reason: String(e.exception[2] || '') }; throw e; }
  throw new Error('call succeeded');
};

module.exports = { simFor, clientFor, messageFields, sealAsDevice, exceptionOf, SEED };
