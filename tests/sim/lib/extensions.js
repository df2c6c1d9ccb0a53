'use strict';
// The E2EE key service with its registry and group keys, the peers, object storage and
// the two CDNs, installed into a simulator with sim.use(require('./extensions')).
//
// Objects made here: sim.e2ee (registry), sim.obs (object store), sim.cdn, sim.peers.
// Control operations and scenario sections: see the README ("E2EE, peers, media").

const { E2EERegistry, DEFAULTS: E2EE_DEFAULTS } = require('./e2ee/registry');
const { ObjectStore, DEFAULTS: OBS_DEFAULTS } = require('./obs/store');
const { Cdn } = require('./cdn');
const { Peers } = require('./peers');
const { duration } = require('./scenario');

function summary(m) {
  return {
    id: m.id, from: m.from, to: m.to, toType: m.toType, contentType: m.contentType, createdTime: m.createdTime,
    e2ee: m.chunks.length > 0, metadata: m.contentMetadata, text: m.text || undefined,
  };
}

function need(x, what) {
  if (x === undefined || x === null || x === '') throw new Error(`${what} is required`);
  return x;
}

function bool(x) { return x === true || x === 'true' || x === 1 || x === '1'; }

// Talk methods and routes need the servers, which exist once the simulator starts.
function wire(sim) {
  if (sim.extensionsWired) return;
  sim.extensionsWired = true;
  require('./e2ee/calls').install(sim, sim.talk, sim.e2ee);
  sim.mediaFlow = require('./obs/calls').install(sim, sim.talk, sim.obs, sim.e2ee);
  require('./obs/server').install(sim, sim.obs);
  sim.cdn.install();
}

function install(sim) {
  sim.settings.e2ee = { ...E2EE_DEFAULTS, ...(sim.settings.e2ee || {}) };
  sim.settings.obs = { ...OBS_DEFAULTS, ...(sim.settings.obs || {}) };
  sim.e2ee = new E2EERegistry(sim);
  sim.e2ee.settings = sim.settings.e2ee;
  sim.obs = new ObjectStore(sim);
  sim.cdn = new Cdn(sim);
  sim.peers = new Peers(sim, sim.e2ee, sim.obs, sim.cdn);
  const { peers, e2ee, obs, cdn, model } = sim;

  // The peers open what the bridge sends.
  sim.hooks.afterSend.push(({ message }) => peers.observe(message, { byDevice: true }));
  sim.hooks.stop.push(() => peers.stop());

  if (sim.servers) wire(sim);
  else {
    const start = sim.start.bind(sim);
    sim.start = async (...args) => {
      // Routes may be added after the listeners are up; requests only look them up.
      const out = await start(...args);
      wire(sim);
      return out;
    };
  }

  const inboxOf = (a) => peers.inbox(need(a.viewer || a.account, 'viewer'), a).map((e) => Peers.describe(e, bool(a.withData)));
  const user = (a) => need(a.account || a.user, 'account');

  const ops = {
    // Peers sending.
    peerSend: (a) => summary(peers.send(a)),
    peerText: (a) => summary(peers.text(a)),
    peerSticker: (a) => summary(peers.sticker(a)),
    peerLocation: (a) => summary(peers.location(a)),
    peerContact: (a) => summary(peers.contact(a)),
    peerMedia: (a) => summary(peers.media(a)),
    peerReact: (a) => peers.react(a),
    peerRead: (a) => peers.read(a),
    peerUnsend: (a) => peers.unsend(a),
    chatChange: (a) => peers.chatChange(a),
    updateProfile: (a) => peers.profile(a),
    // What the peers saw.
    peerInbox: inboxOf,
    waitForPeerMessage: async (a) => Peers.describe(await peers.waitFor(need(a.viewer || a.account, 'viewer'), { ...a, media: bool(a.media) }, Number(a.timeoutMs || 5000)), bool(a.withData)),
    // Keys.
    e2eeUser: (a) => e2ee.describeUser(user(a)),
    renewKey: (a) => { const k = e2ee.renewKey(user(a)); return { rawKeyId: k.rawKeyId, version: k.version, publicKey: k.pub.toString('base64') }; },
    revokeKey: (a) => { e2ee.revokeKey(user(a), Number(need(a.rawKeyId, 'rawKeyId'))); return e2ee.describeUser(user(a)); },
    setLetterSealing: (a) => { e2ee.setLetterSealing(user(a), a.enabled === undefined ? false : bool(a.enabled)); return e2ee.describeUser(user(a)); },
    setE2EESpecVersion: (a) => { e2ee.setSpecVersion(user(a), a.specVersion === null ? null : Number(a.specVersion)); return e2ee.describeUser(user(a)); },
    e2eeGroup: (a) => e2ee.describeGroup(need(a.chat, 'chat')),
    setGroupE2EE: (a) => {
      const c = e2ee.chat(need(a.chat, 'chat'));
      const g = e2ee.group(c.id);
      if (a.memberSettingsOff !== undefined) g.memberSettingsOff = bool(a.memberSettingsOff);
      if (a.specVersion !== undefined) g.specVersion = a.specVersion === null ? null : Number(a.specVersion);
      if (a.maxMembers !== undefined) g.maxMembers = a.maxMembers === null ? null : Number(a.maxMembers);
      if (a.stale !== undefined) g.stale = bool(a.stale);
      return e2ee.describeGroup(c.id);
    },
    createGroupKey: (a) => { const r = e2ee.createByPeer(need(a.chat, 'chat'), a.by ? peers.resolveUser(a.by).mid : [...e2ee.chat(a.chat).members.keys()].find((m) => e2ee.letterSealing(m))); return { groupKeyId: r.groupKeyId, creator: r.creator, members: r.members }; },
    // Object storage.
    obsObjects: (a = {}) => [...obs.objects.values()].filter((o) => (!a.oid || o.oid === a.oid) && (!a.sid || o.sid === a.sid) && (!a.owner || o.owner === model.resolve(a.owner))).map((o) => obs.describe(o, bool(a.withData))),
    obsPut: (a) => obs.describe(obs.put({
      ...a, sid: need(a.sid, 'sid'), data: Buffer.from(need(a.data, 'data'), 'base64'),
      variants: Object.fromEntries(Object.entries(a.variants || {}).map(([k, x]) => [k, Buffer.from(x, 'base64')])),
    })),
    obsSetObject: (a) => {
      const o = obs.get(a.service || 'talk', need(a.sid, 'sid'), need(a.oid, 'oid'));
      if (!o) throw new Error(`no object ${a.sid}/${a.oid}`);
      if (bool(a.remove)) { obs.remove(o.service, o.sid, o.oid); return { removed: true }; }
      if (a.encodeChecks !== undefined) o.encodeChecksLeft = Number(a.encodeChecks);
      if (a.encodeMs !== undefined) o.encodedAt = sim.clock.now() + Number(a.encodeMs);
      if (a.infoStatus !== undefined) o.infoStatus = a.infoStatus || null;
      if (a.pop !== undefined) o.pop = a.pop || null;
      if (a.removeVariant) o.variants.delete(a.removeVariant);
      if (a.stallAfter !== undefined) o.stallAfter = a.stallAfter === null ? null : Number(a.stallAfter);
      if (a.data !== undefined) o.data = Buffer.from(a.data, 'base64');
      return obs.describe(o, false);
    },
    obsDropOidHeader: (a = {}) => { obs.dropOidHeader = Number(a.times === undefined ? 1 : a.times); return { times: obs.dropOidHeader }; },
    expireObsTokens: (a = {}) => ({ expired: obs.expireTokens(a.account ? model.mustUser(a.account).mid : null) }),
    setMediaFlow: (a) => { sim.mediaFlow.setFlow(model.resolve(need(a.chat, 'chat')), bool(a.omit) ? 'omit' : (a.flow || null)); return { ok: true }; },
    // CDNs.
    setSticker: (a) => { cdn.setSticker(need(a.id, 'id'), bool(a.remove) ? null : a); return { ok: true }; },
    setPicture: (a) => { cdn.setPicture(need(a.path, 'path'), bool(a.remove) ? null : a); return { ok: true }; },
  };
  for (const [name, fn] of Object.entries(ops)) sim.defineControl(name, fn);

  // Scenario sections.
  sim.defineScenarioSection('e2ee', (sec) => {
    for (const [ref, s] of Object.entries(sec.users || {})) {
      if (s.letterSealing !== undefined) e2ee.setLetterSealing(ref, s.letterSealing);
      if (s.specVersion !== undefined) e2ee.setSpecVersion(ref, s.specVersion);
      for (let i = 0; i < Number(s.renew || 0); i++) e2ee.renewKey(ref);
    }
    for (const [ref, s] of Object.entries(sec.groups || {})) ops.setGroupE2EE({ chat: ref, ...s });
    for (const [ref, s] of Object.entries(sec.groups || {})) if (s.keyBy) ops.createGroupKey({ chat: ref, by: s.keyBy });
  });
  sim.defineScenarioSection('stickers', (list) => { for (const s of list) cdn.setSticker(s.id, s); });
  sim.defineScenarioSection('pictures', (list) => { for (const p of list) cdn.setPicture(p.path, p); });
  // Messages from the past sent through the peers, so they are sealed where the chat
  // seals: { kind (text, sticker, location, contact, image, video, audio, file), from,
  // to, ago, unread, ...the fields of that kind }.
  sim.defineScenarioSection('peerHistory', (list) => {
    const now = sim.clock.now();
    const items = list.map((h, i) => ({ ...h, createdTime: now - duration(h.ago !== undefined ? h.ago : 0), i }));
    items.sort((a, b) => a.createdTime - b.createdTime || a.i - b.i);
    for (const h of items) sendKind(peers, { ...h, history: true });
  });
}

function sendKind(peers, a) {
  switch (a.kind || 'text') {
    case 'text': return peers.text(a);
    case 'sticker': return peers.sticker(a);
    case 'location': return peers.location(a);
    case 'contact': return peers.contact(a);
    case 'image': case 'video': case 'audio': case 'file': return peers.media(a);
    default: throw new Error(`unknown message kind ${JSON.stringify(a.kind)}`);
  }
}

module.exports = { install, wire, sendKind };
