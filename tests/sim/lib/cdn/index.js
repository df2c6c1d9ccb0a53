'use strict';
// The two CDNs: profile pictures under "<picture path>/preview" (the only form the device
// asks for; the bare picture path answers 404 and is recorded as a problem) and sticker
// images under "/stickershop/v1/sticker/<id>/android/sticker.png". Pictures of the model's
// users and chats are made up on the fly as small PNGs; stickers come from a catalog. Any
// entry can instead answer with a status (404, 403, 500, ...), another body (an HTML page),
// a body of a given size, or a body that stalls part-way until the client goes away.
//
// Every request must carry the device's User-Agent, "Line/" and the app version that the
// device announces to the gateway in x-line-application (before any gateway call: "Line/"
// and a dotted version); a missing or other one is listed in the record's headerProblems.

const crypto = require('node:crypto');
const zlib = require('node:zlib');

function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(zlib.crc32(td) >>> 0);
  return Buffer.concat([len, td, crc]);
}

// A solid w×h RGB picture whose colour comes from the seed.
function png(seed, w = 16, h = 16) {
  const c = crypto.createHash('sha256').update(String(seed)).digest();
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8-bit RGB
  const row = Buffer.alloc(1 + 3 * w);
  for (let x = 0; x < w; x++) { row[1 + 3 * x] = c[0]; row[2 + 3 * x] = c[1]; row[3 + 3 * x] = c[2]; }
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PNG_SIGNATURE = Buffer.from('89504e470d0a1a0a', 'hex');
const STICKER_PATH = /^\/stickershop\/v1\/sticker\/([^/]+)\/android\/sticker\.png$/;
const HTML_PAGE = '<!DOCTYPE html>\n<html><head><title>LINE STORE</title></head><body><p>This sticker is not available.</p></body></html>\n';

class Cdn {
  constructor(sim) {
    this.sim = sim;
    this.pictures = new Map(); // picture path -> entry
    this.stickers = new Map(); // sticker id -> entry
  }

  // entry: { status, body (Buffer | base64 text), contentType, html: true, size (a PNG of
  // that many bytes), stallAfter (bytes sent before the answer stalls), noLength (no
  // content-length header) }
  static entry(spec = {}) {
    if (spec.html) return { status: 200, body: Buffer.from(HTML_PAGE), contentType: 'text/html; charset=utf-8' };
    let body = spec.body === undefined || spec.body === null ? null : Buffer.isBuffer(spec.body) ? spec.body : Buffer.from(String(spec.body), spec.encoding || 'base64');
    if (spec.size !== undefined) {
      const n = Number(spec.size);
      if (!Number.isInteger(n) || n < 8 || n > 64 * 1024 * 1024) throw new Error(`size ${JSON.stringify(spec.size)} must be 8 to 64 MiB`);
      body = Buffer.alloc(n, 0x70);
      PNG_SIGNATURE.copy(body);
    }
    const e = { status: Number(spec.status || 200), body, contentType: spec.contentType || (body && spec.size === undefined ? 'application/octet-stream' : 'image/png') };
    if (spec.stallAfter !== undefined) e.stallAfter = Number(spec.stallAfter);
    if (spec.noLength) e.noLength = true;
    return e;
  }

  setPicture(path, spec) {
    if (!/^\//.test(path)) throw new Error(`picture path ${JSON.stringify(path)} must start with "/"`);
    if (spec === null) this.pictures.delete(path); else this.pictures.set(path, Cdn.entry(spec));
  }

  setSticker(id, spec = {}) {
    const key = String(id);
    if (spec === null) this.stickers.delete(key); else this.stickers.set(key, Cdn.entry(spec));
  }

  knownPicturePath(path) {
    for (const u of this.sim.model.users.values()) if (u.picturePath === path) return true;
    for (const c of this.sim.model.chats.values()) if (c.picturePath === path) return true;
    return false;
  }

  async answer(ctx, e, seed) {
    if (e.status !== 200) { ctx.send(e.status, e.status === 404 ? 'Not Found' : `status ${e.status}`); return; }
    const body = e.body || png(seed);
    if (e.noLength && e.stallAfter === undefined) {
      try {
        ctx.res.writeHead(200, { 'content-type': e.contentType });
        ctx.res.end(body);
      } catch { /* the peer went away */ }
      ctx.finish(200);
      return;
    }
    if (e.stallAfter === undefined || e.stallAfter >= body.length) {
      ctx.send(200, body, { 'content-type': e.contentType, 'cache-control': 'max-age=604800' });
      return;
    }
    // Part of the body, then nothing until the client gives up or goes away.
    ctx.record.stalled = true;
    try {
      const h = { 'content-type': e.contentType };
      if (!e.noLength) h['content-length'] = body.length;
      ctx.res.writeHead(200, h);
      ctx.res.write(body.subarray(0, e.stallAfter));
    } catch { /* the peer went away */ }
    await new Promise((resolve) => { if (ctx.closed) resolve(); else ctx.res.once('close', resolve); });
    ctx.finish(200);
  }

  // The app version the device last announced to the gateway, if it has made a call.
  deviceAppVersion() {
    const entries = this.sim.recorder.entries;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.server !== 'gateway' || !e.headers) continue;
      const app = e.headers['x-line-application'];
      const parts = typeof app === 'string' ? app.split('\t') : [];
      if (parts.length === 4 && parts[1]) return parts[1];
    }
    return null;
  }

  userAgentProblems(ctx) {
    const ua = ctx.header('user-agent');
    if (!ua) return ['missing User-Agent'];
    const version = this.deviceAppVersion();
    if (version ? ua === `Line/${version}` : /^Line\/\d+(\.\d+)+$/.test(ua)) return [];
    const want = version ? `"Line/${version}"` : '"Line/" and a dotted version';
    return [`unexpected User-Agent ${JSON.stringify(ua)}, want ${want}`];
  }

  install() {
    const check = (ctx) => {
      const p = this.userAgentProblems(ctx);
      if (p.length) ctx.record.headerProblems = p;
    };
    this.sim.servers.profileCdn.route({
      method: 'GET',
      path: () => true,
      handler: async (ctx) => {
        check(ctx);
        const f = await ctx.fault({});
        if (f && f.handled) return;
        const preview = ctx.path.endsWith('/preview');
        const path = preview ? ctx.path.slice(0, -'/preview'.length) : ctx.path;
        ctx.record.cdn = { kind: 'profile', picturePath: path, preview };
        if (!preview) {
          ctx.record.problems = [`picture asked without "/preview": ${JSON.stringify(ctx.path)}`];
          ctx.send(404, 'Not Found');
          return;
        }
        const e = this.pictures.get(path) || (this.knownPicturePath(path) ? Cdn.entry({}) : { status: 404 });
        await this.answer(ctx, e, `${path}/preview`);
      },
    });
    this.sim.servers.stickerCdn.route({
      method: 'GET',
      path: () => true,
      handler: async (ctx) => {
        check(ctx);
        const f = await ctx.fault({});
        if (f && f.handled) return;
        const m = STICKER_PATH.exec(ctx.path);
        ctx.record.cdn = { kind: 'sticker', stickerId: m ? m[1] : undefined };
        if (!m) ctx.record.problems = [`not a sticker path: ${JSON.stringify(ctx.path)}`];
        const e = (m && this.stickers.get(m[1])) || { status: 404 };
        await this.answer(ctx, e, `sticker:${m ? m[1] : ''}`);
      },
    });
  }
}

module.exports = { Cdn, png, HTML_PAGE };
