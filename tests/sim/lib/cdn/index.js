'use strict';
// The two CDNs: profile pictures under their picture path (the bridge asks for
// "<path>/preview"; the full picture is the path alone) and sticker images under
// "/stickershop/v1/sticker/<id>/android/sticker.png". Pictures of the model's users and
// chats are made up on the fly as small PNGs; stickers come from a catalog. Any entry
// can instead answer with a status (404, 403, 500, ...) or another body (an HTML page).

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

const STICKER_PATH = /^\/stickershop\/v1\/sticker\/([^/]+)\/android\/sticker\.png$/;
const HTML_PAGE = '<!DOCTYPE html>\n<html><head><title>LINE STORE</title></head><body><p>This sticker is not available.</p></body></html>\n';

class Cdn {
  constructor(sim) {
    this.sim = sim;
    this.pictures = new Map(); // picture path -> entry
    this.stickers = new Map(); // sticker id -> entry
  }

  // entry: { status, body (Buffer | base64 text), contentType, html: true }
  static entry(spec = {}) {
    if (spec.html) return { status: 200, body: Buffer.from(HTML_PAGE), contentType: 'text/html; charset=utf-8' };
    const body = spec.body === undefined ? null : Buffer.isBuffer(spec.body) ? spec.body : Buffer.from(String(spec.body), spec.encoding || 'base64');
    return { status: spec.status || 200, body, contentType: spec.contentType || (body ? 'application/octet-stream' : 'image/png') };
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

  answer(ctx, e, seed) {
    if (e.status !== 200) { ctx.send(e.status, e.status === 404 ? 'Not Found' : `status ${e.status}`); return; }
    ctx.send(200, e.body || png(seed), { 'content-type': e.contentType, 'cache-control': 'max-age=604800' });
  }

  install() {
    const check = (ctx) => {
      const ua = ctx.header('user-agent') || '';
      if (!ua.startsWith('Line/')) ctx.record.headerProblems = [`unexpected User-Agent ${JSON.stringify(ua)}`];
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
        const e = this.pictures.get(path) || (this.knownPicturePath(path) ? Cdn.entry({}) : { status: 404 });
        this.answer(ctx, e, `${path}${preview ? '/preview' : ''}`);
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
        const e = (m && this.stickers.get(m[1])) || { status: 404 };
        this.answer(ctx, e, `sticker:${m ? m[1] : ''}`);
      },
    });
  }
}

module.exports = { Cdn, png, HTML_PAGE };
