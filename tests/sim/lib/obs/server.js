'use strict';
// The object-storage endpoints:
//   POST /r/talk/m/<oid>                 plain upload under a message id
//   POST /r/talk/<sid>/reqid-<uuid>      upload with a store-assigned id ("x-obs-oid")
//   GET  /r/<service>/<sid>/<oid>/object_info.obs
//   GET  /r/<service>/<sid>/<oid>[/<variant>]
// Every request needs an object-storage token in "x-line-access"; downloads of
// encrypted objects name their message in "x-talk-meta"; objects uploaded with a "p"
// value must be asked for with it.

const { readBareStruct } = require('../thrift/codec');
const { T } = require('../thrift/value');
const { SIDS, KIND_OF_TYPE } = require('./store');

const REQID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function seg(s) {
  try { return decodeURIComponent(s); } catch { return null; }
}

function fileExtension(name) {
  const base = String(name || '').split('/').pop();
  const i = base.lastIndexOf('.');
  return i > 0 ? base.slice(i + 1).toLowerCase() : '';
}

function refusal(store, name) {
  const ext = fileExtension(name);
  if (ext && (store.settings.refusedExtensions || []).includes(ext)) return `file type .${ext} does not support file upload`;
  return null;
}

// Reads "x-talk-meta": base64 of a JSON object whose "message" is the base64 of a binary
// Thrift struct with the message id in field 4.
function decodeTalkMeta(text) {
  let json;
  try { json = JSON.parse(Buffer.from(String(text), 'base64').toString('utf8')); } catch { return { error: 'x-talk-meta is not base64 of JSON' }; }
  if (!json || typeof json.message !== 'string') return { error: 'x-talk-meta has no "message"' };
  let s;
  try { s = readBareStruct('binary', Buffer.from(json.message, 'base64')); } catch (e) { return { error: `x-talk-meta message: ${e.message}` }; }
  const problems = [];
  if (s.typeOf(4) !== T.STRING) problems.push('field 4 is not a string');
  if (s.typeOf(27) !== T.LIST) problems.push('field 27 is not a list');
  else if (s.get(27).v.elem !== T.STRUCT || s.get(27).v.items.length) problems.push('field 27 is not an empty list of structs');
  return { messageId: s.str(4), problems };
}

function install(sim, store) {
  const srv = sim.servers.obs;
  const { model } = sim;

  function deviceHeaderProblems(ctx, upload) {
    const p = [];
    const ua = ctx.header('user-agent') || '';
    if (!ua.startsWith('Line/')) p.push(`unexpected User-Agent ${JSON.stringify(ua)}`);
    const app = ctx.header('x-line-application') || '';
    if (app.split('\t').length !== 4) p.push(`malformed x-line-application ${JSON.stringify(app)}`);
    if (upload) {
      if (ctx.header('x-lal') !== 'en_US') p.push(`x-lal is ${JSON.stringify(ctx.header('x-lal') || '')}`);
      if (ctx.header('content-type') !== 'application/octet-stream') p.push(`Content-Type is ${JSON.stringify(ctx.header('content-type') || '')}, want "application/octet-stream"`);
    }
    return p;
  }

  // Token and header checks shared by every endpoint. Returns the token record or
  // answers the request itself (null).
  async function admit(ctx, facts, upload) {
    ctx.record.obs = facts;
    const problems = deviceHeaderProblems(ctx, upload);
    const tok = store.checkToken(ctx.header('x-line-access'));
    if (tok.token) ctx.setAccount(tok.token.mid);
    if (problems.length) ctx.record.headerProblems = problems;
    const f = await ctx.fault({ account: tok.token ? tok.token.mid : undefined, method: facts.kind });
    if (f && f.handled) return null;
    if (tok.state !== 'valid') {
      const access = ctx.header('x-line-access');
      if (access && sim.tokens.checkAccess(access).state !== 'unknown') ctx.record.headerProblems = [...problems, 'gateway access token sent to object storage'];
      if (tok.why) ctx.record.obs.error = `object storage token ${tok.state}: ${tok.why}`;
      ctx.send(401, JSON.stringify({ code: 401, message: `object storage token ${tok.state}` }), { 'content-type': 'application/json' });
      return null;
    }
    if (problems.length && sim.settings.strictHeaders) { ctx.send(400, problems.join('; ')); return null; }
    return tok.token;
  }

  function obsParams(ctx) {
    const raw = ctx.header('x-obs-params');
    if (!raw) return { error: 'missing X-Obs-Params' };
    let p;
    try { p = JSON.parse(Buffer.from(raw, 'base64').toString('utf8')); } catch { return { error: 'X-Obs-Params is not base64 of JSON' }; }
    const problems = [];
    const keys = Object.keys(p);
    if (keys.join(',') !== 'name,type,ver') problems.push(`X-Obs-Params keys ${JSON.stringify(keys)}, want ["name","type","ver"]`);
    if (!/^\d+$/.test(String(p.name))) problems.push(`X-Obs-Params name ${JSON.stringify(p.name)} is not a time in ms`);
    if (p.ver !== '2.0') problems.push(`X-Obs-Params ver ${JSON.stringify(p.ver)}`);
    return { params: p, problems };
  }

  function badRequest(ctx, msg) { ctx.record.obs.error = msg; ctx.send(400, msg); }

  async function upload(ctx, sid, oid, reqid) {
    const facts = { kind: 'upload', sid, oid: oid || undefined, reqid: reqid || undefined };
    const tok = await admit(ctx, facts, true);
    if (!tok) return;
    const op = obsParams(ctx);
    if (op.error) { badRequest(ctx, op.error); return; }
    if (op.problems.length) { badRequest(ctx, op.problems.join('; ')); return; }
    facts.params = op.params;
    const data = ctx.body || Buffer.alloc(0);
    facts.size = data.length;
    if (!data.length) { badRequest(ctx, 'empty object'); return; }
    if (data.length > store.settings.maxObjectBytes) { ctx.send(413, 'object too large'); return; }
    if (reqid !== null) {
      // Store-assigned id: encrypted media of a message that is sent afterwards.
      if (!REQID.test(reqid)) { badRequest(ctx, `malformed request id ${JSON.stringify(reqid)}`); return; }
      if (!SIDS[sid]) { badRequest(ctx, `unknown SID ${sid}`); return; }
      const want = sid === 'm' ? 'image' : 'file';
      if (op.params.type !== want) { badRequest(ctx, `type ${JSON.stringify(op.params.type)} does not match SID ${sid}, want ${JSON.stringify(want)}`); return; }
      if (sid !== 'm' && data.length < 32) { badRequest(ctx, 'encrypted object shorter than its MAC'); return; }
      const obj = store.put({ service: 'talk', sid, data, owner: tok.mid, encrypted: sid !== 'm', uploadedBy: 'device' });
      facts.oid = obj.oid;
      const headers = {};
      if (store.dropOidHeader > 0) store.dropOidHeader--;
      else headers['x-obs-oid'] = obj.oid;
      ctx.send(201, JSON.stringify({ oid: obj.oid }), { 'content-type': 'application/json', ...headers });
      return;
    }
    // Plain media go up after their message, under its id.
    const m = model.messagesById.get(oid);
    if (!m) { ctx.record.obs.error = 'no such message'; ctx.send(404, `no message ${oid}`); return; }
    if (m.from !== tok.mid) { ctx.record.obs.error = 'message of another sender'; ctx.send(404, `no message ${oid} of this sender`); return; }
    const kind = KIND_OF_TYPE[m.contentType];
    if (!kind) { badRequest(ctx, `message ${oid} has content type ${m.contentType}, not media`); return; }
    if (op.params.type !== (kind === 'image' ? 'image' : kind === 'file' ? 'file' : kind)) {
      badRequest(ctx, `type ${JSON.stringify(op.params.type)} does not match the message's ${kind}`); return;
    }
    if (kind === 'file') {
      const r = refusal(store, (m.contentMetadata || {}).FILE_NAME);
      if (r) { badRequest(ctx, r); return; }
    }
    const variants = kind === 'image' && store.settings.plainImageOriginal ? { original: data } : {};
    store.put({ service: 'talk', sid: 'm', oid, data, variants, owner: tok.mid, messageId: oid, kind, uploadedBy: 'device' });
    ctx.send(201, '{}', { 'content-type': 'application/json', 'x-obs-oid': oid });
  }

  // Download and info share the checks of the object, the "p" value and the message.
  async function lookup(ctx, facts) {
    const tok = await admit(ctx, facts, false);
    if (!tok) return null;
    const { service, sid, oid } = facts;
    if ([service, sid, oid].some((x) => x === null)) { badRequest(ctx, 'malformed object path'); return null; }
    const obj = store.get(service, sid, oid);
    // The real store's answer to a request it may not serve; which one it is stays open.
    const refuse = (text) => ctx.send(Number(store.settings.accessRefusalStatus) === 404 ? 404 : 403, text);
    if (obj && obj.pop && ctx.query.p !== obj.pop) {
      ctx.record.obs.error = ctx.query.p ? 'wrong p' : 'missing p';
      refuse('p does not match'); return null;
    }
    const meta = ctx.header('x-talk-meta');
    let messageId = null;
    if (meta) {
      const d = decodeTalkMeta(meta);
      facts.talkMeta = d;
      if (d.error) { badRequest(ctx, d.error); return null; }
      if (d.problems.length) { badRequest(ctx, `x-talk-meta: ${d.problems.join('; ')}`); return null; }
      messageId = d.messageId;
    } else if (sid !== 'm' && store.settings.requireTalkMeta && facts.kind === 'download') {
      badRequest(ctx, 'x-talk-meta required for this object'); return null;
    } else if (sid !== 'm' && store.settings.requireTalkMeta && facts.kind === 'info') {
      // Answered, as the service may, but a device that leaves it out here forgets the
      // message it asks for.
      sim.problem(ctx, 'obs.info', `object information of ${sid}/${oid} without x-talk-meta`);
    }
    if (sid === 'm' && !messageId) messageId = oid;
    if (messageId) {
      const m = model.messagesById.get(messageId);
      const visible = m && model.recipientsOf(m.from, m.to).includes(tok.mid);
      if (!visible) { ctx.record.obs.error = `message ${messageId} not visible`; refuse('message not accessible'); return null; }
      if (sid !== 'm' && m && (m.contentMetadata || {}).OID !== oid) {
        ctx.record.obs.error = `message ${messageId} does not carry object ${oid}`;
        refuse('object does not belong to the message'); return null;
      }
    }
    return { tok, obj: obj || null };
  }

  srv.route({
    method: 'POST',
    path: /^\/r\/talk\/[^/]+\/[^/]+$/,
    handler: async (ctx) => {
      const [, , , sidRaw, last] = ctx.path.split('/');
      const sid = seg(sidRaw);
      if (last.startsWith('reqid-')) await upload(ctx, sid, null, last.slice(6));
      else if (sid === 'm') await upload(ctx, 'm', seg(last), null);
      else { ctx.record.obs = { kind: 'upload' }; ctx.send(404, 'not found'); }
    },
  });

  srv.route({
    method: 'GET',
    path: /^\/r\/[^/]+\/[^/]+\/[^/]+\/object_info\.obs$/,
    handler: async (ctx) => {
      const [, , service, sid, oid] = ctx.path.split('/').map((x, i) => (i > 1 ? seg(x) : x));
      const facts = { kind: 'info', service, sid, oid };
      const r = await lookup(ctx, facts);
      if (!r) return;
      store.checked.add(`${r.tok.mid} ${service}/${sid}/${oid}`);
      const { obj } = r;
      if (!obj) { facts.answer = 'notexist'; ctx.json(200, { status: 'notexist' }); return; }
      obj.infoChecks++;
      if (obj.infoStatus) { facts.answer = obj.infoStatus; ctx.json(200, { status: obj.infoStatus }); return; }
      const ing = store.encoding(obj, true);
      facts.answer = ing ? 'ing' : 'exist';
      ctx.json(200, {
        status: 'exist', encodeStatus: ing ? 'ing' : 'done', size: obj.data.length,
        ctype: obj.contentType, created: obj.createdTime,
      });
    },
  });

  srv.route({
    method: 'GET',
    path: /^\/r\/[^/]+\/[^/]+\/[^/]+(\/[^/]+)?$/,
    handler: async (ctx) => {
      const parts = ctx.path.split('/');
      const [service, sid, oid, variant] = parts.slice(2).map((x) => (x === undefined ? undefined : seg(x)));
      const facts = { kind: 'download', service, sid, oid, variant: variant || undefined };
      const r = await lookup(ctx, facts);
      if (!r) return;
      // Each download attempt follows its own object-information check; a missing variant
      // leaves the check for the download of the object itself that follows it.
      const checkKey = `${r.tok.mid} ${service}/${sid}/${oid}`;
      if (!store.checked.has(checkKey)) sim.problem(ctx, 'download', `download of ${service}/${sid}/${oid} without an object-information check before it`);
      const { obj } = r;
      const missingVariant = !!(variant && obj && !obj.variants.has(variant) && !store.encoding(obj, false));
      if (!missingVariant) store.checked.delete(checkKey);
      if (!obj) { ctx.send(404, 'object not found'); return; }
      if (store.encoding(obj, false)) { ctx.send(202, 'encoding'); return; }
      let data = obj.data;
      if (variant) {
        if (missingVariant) { facts.answer = 'no variant'; ctx.send(404, `no variant ${variant}`); return; }
        data = obj.variants.get(variant);
      }
      obj.downloads++;
      facts.size = data.length;
      if (obj.stallAfter === undefined || obj.stallAfter === null || obj.stallAfter >= data.length) {
        ctx.send(200, data, { 'content-type': obj.contentType });
        return;
      }
      // Part of the body, then nothing until the client gives up or goes away.
      ctx.record.stalled = true;
      try {
        ctx.res.writeHead(200, { 'content-type': obj.contentType, 'content-length': data.length });
        ctx.res.write(data.subarray(0, obj.stallAfter));
      } catch { /* the peer went away */ }
      await new Promise((resolve) => { if (ctx.closed) resolve(); else ctx.res.once('close', resolve); });
      ctx.finish(200);
    },
  });
}

module.exports = { install, decodeTalkMeta, refusal, fileExtension };
