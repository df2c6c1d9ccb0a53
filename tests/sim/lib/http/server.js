'use strict';
// One loopback listener: TLS with HTTP/2 (HTTP/1.1 accepted through ALPN), routes, request
// recording and fault injection. Every simulated endpoint runs on one of these.

const http2 = require('node:http2');
const { HttpError } = require('../errors');

const PSEUDO = /^:/;

// HTTP/2 streams are served on the core stream API (Node's compatibility layer costs a
// good part of a small call); this adapter gives them the request/response surface the
// handlers use, which HTTP/1.1 requests have natively.
function adaptStream(stream, headers) {
  stream.on('error', () => {});
  const req = {
    url: headers[':path'] || '/', method: headers[':method'], headers, httpVersion: '2.0', stream,
    on: (ev, fn) => { stream.on(ev, fn); return req; },
    resume: () => stream.resume(),
    destroy: () => stream.destroy(),
  };
  let closed = false;
  stream.once('close', () => { closed = true; });
  const res = {
    writeHead: (status, h) => { if (!stream.headersSent && !closed) stream.respond({ ...h, ':status': status }); return res; },
    write: (buf) => stream.write(buf),
    end: (buf) => { if (!closed) stream.end(buf); },
    flushHeaders: () => {},
    on: (ev, fn) => { stream.on(ev, fn); return res; },
    once: (ev, fn) => { stream.once(ev, fn); return res; },
    off: (ev, fn) => { stream.off(ev, fn); return res; },
  };
  return { req, res };
}

class RequestContext {
  constructor(server, req, res, route) {
    this.server = server;
    this.sim = server.sim;
    this.req = req;
    this.res = res;
    this.route = route;
    const q = req.url.indexOf('?');
    this.path = q < 0 ? req.url : req.url.slice(0, q);
    this.query = q < 0 ? {} : Object.fromEntries(new URLSearchParams(req.url.slice(q + 1)));
    this.httpMethod = req.method;
    this.headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (!PSEUDO.test(k)) this.headers[k] = v;
    this.extraHeaders = {};
    this.body = null;
    this.done = false;
    this.closed = false;
    res.on('close', () => { this.closed = true; });
    this.record = this.sim.recorder.start({
      server: server.name, protocol: req.httpVersion === '2.0' ? 'h2' : `http/${req.httpVersion}`,
      httpMethod: req.method, path: this.path, query: this.query, headers: this.headers,
    });
    this.started = process.hrtime.bigint();
  }

  header(name) { const v = this.headers[name.toLowerCase()]; return Array.isArray(v) ? v[0] : v; }

  setAccount(mid) { if (mid) this.record.account = mid; }

  finish(status) {
    if (this.done) return;
    this.done = true;
    this.record.status = status;
    this.record.durationMs = Number(process.hrtime.bigint() - this.started) / 1e6;
    this.sim.recorder.finish(this.record);
  }

  send(status, body = '', headers = {}) {
    if (this.done || this.closed) { this.finish(this.done ? this.record.status : 0); return; }
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
    const h = { ...this.extraHeaders, ...headers, 'content-length': buf.length };
    if (!h['content-type']) h['content-type'] = 'text/plain; charset=utf-8';
    try {
      this.res.writeHead(status, h);
      this.res.end(buf);
    } catch { /* the peer went away */ }
    this.finish(status);
  }

  json(status, obj, headers = {}) { this.send(status, JSON.stringify(obj), { 'content-type': 'application/json', ...headers }); }

  // Ends the exchange abruptly: 'stream' resets this request, 'connection' drops the
  // whole connection.
  reset(kind = 'connection') {
    this.record.reset = kind;
    this.finish(0);
    const { req } = this;
    if (req.stream) {
      if (kind === 'stream') req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
      else req.stream.session.destroy();
    } else {
      req.socket.destroy();
    }
  }

  sleep(ms) {
    return new Promise((resolve) => {
      if (ms <= 0 || this.closed) { resolve(); return; }
      const t = setTimeout(done, ms);
      const onClose = () => done();
      function done() { clearTimeout(t); resolve(); }
      this.res.once('close', onClose);
    });
  }

  // Applies the first matching fault rule. Returns null when none applies, or
  // { handled } when the answer has been given, or the rule's remaining actions
  // (exception, push) for the endpoint to carry out.
  async fault(facts = {}) {
    const rule = this.sim.faults.take({
      server: this.server.name, path: this.path, httpMethod: this.httpMethod,
      method: facts.method, account: facts.account,
    });
    if (!rule) return null;
    this.record.fault = rule.id;
    if (rule.delayMs) await this.sleep(Number(rule.delayMs));
    if (this.closed) { this.finish(0); return { handled: true }; }
    if (rule.nextAccess) this.extraHeaders['x-line-next-access'] = rule.nextAccess;
    if (rule.reset) { this.reset(rule.reset === true ? 'connection' : rule.reset); return { handled: true }; }
    if (rule.status) {
      this.send(Number(rule.status), rule.body !== undefined ? (typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body)) : '', rule.headers || {});
      return { handled: true };
    }
    return { handled: false, exception: rule.exception || null, push: rule.push || null, rule };
  }

  readBody(limit) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let n = 0;
      this.req.on('data', (c) => {
        n += c.length;
        if (n > limit) { reject(new HttpError(413, 'request body too large')); this.req.destroy(); return; }
        chunks.push(c);
      });
      this.req.on('end', () => resolve(Buffer.concat(chunks)));
      this.req.on('error', reject);
      this.req.on('aborted', () => reject(new Error('aborted')));
    });
  }
}

class SimServer {
  constructor(sim, name, tls) {
    this.sim = sim;
    this.name = name;
    this.routes = [];
    this.sessions = new Set();
    this.sockets = new Set();
    this.server = http2.createSecureServer({
      key: tls.keyPem, cert: tls.certPem, allowHTTP1: true,
      settings: { maxConcurrentStreams: 1000 },
    });
    this.server.on('request', (req, res) => this.onRequest(req, res));
    // The 'request' listener also installs the compatibility layer for HTTP/2 streams;
    // replace it with the stream handler.
    this.server.removeAllListeners('stream');
    this.server.on('stream', (stream, headers) => { const { req, res } = adaptStream(stream, headers); this.onRequest(req, res); });
    this.server.on('session', (s) => { this.sessions.add(s); s.on('close', () => this.sessions.delete(s)); s.on('error', () => {}); });
    this.server.on('secureConnection', (sock) => { this.sockets.add(sock); sock.on('close', () => this.sockets.delete(sock)); });
    this.server.on('tlsClientError', () => {});
    this.server.on('sessionError', () => {});
  }

  // route({ method: 'POST' | 'GET' | '*', path: text | RegExp | function, stream, handler })
  route(r) {
    const p = r.path;
    const test = typeof p === 'function' ? p : p instanceof RegExp ? (s) => p.test(s) : (s) => s === p;
    this.routes.push({ method: r.method || '*', test, stream: !!r.stream, handler: r.handler, raw: !!r.raw });
    return this;
  }

  async onRequest(req, res) {
    req.on('error', () => {});
    res.on('error', () => {});
    const q = req.url.indexOf('?');
    const path = q < 0 ? req.url : req.url.slice(0, q);
    const route = this.routes.find((r) => r.test(path) && (r.method === '*' || r.method === req.method))
      || this.routes.find((r) => r.test(path));
    const ctx = new RequestContext(this, req, res, route);
    try {
      if (!route) {
        const f = await ctx.fault();
        if (f && f.handled) return;
        ctx.send(404, 'not found');
        return;
      }
      if (route.method !== '*' && route.method !== req.method) {
        ctx.send(405, 'method not allowed', { allow: route.method });
        return;
      }
      if (!route.stream) ctx.body = await ctx.readBody(this.sim.settings.maxBodyBytes);
      await route.handler(ctx);
    } catch (e) {
      if (e instanceof HttpError) ctx.send(e.status, e.body, e.headers);
      else if (e && e.message === 'aborted') ctx.finish(0);
      else {
        this.sim.log(`error on ${this.name} ${path}: ${e && e.stack ? e.stack : e}`);
        ctx.send(500, 'internal simulator error');
      }
    }
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        this.port = this.server.address().port;
        this.host = host;
        resolve(this.port);
      });
    });
  }

  get baseURL() { return `https://${this.host === '::1' ? '[::1]' : this.host}:${this.port}`; }

  close() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      for (const s of this.sessions) s.destroy();
      for (const s of this.sockets) s.destroy();
    });
  }
}

module.exports = { SimServer, RequestContext };
