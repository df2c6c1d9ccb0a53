'use strict';
// A Thrift service on one gateway path: POST of one CALL message (compact, or binary when
// the body starts like a strict binary message), answered in the same encoding. The
// success value is the reply struct's field 0; a declared exception is its field 1, in
// the form of the path's service. Unknown methods get an EXCEPTION message.

const { readMessage, writeMessage, detectProtocol, MSG } = require('../thrift/codec');
const { v, TStruct } = require('../thrift/value');
const { plainStruct } = require('../http/plain');
const { ServiceError, HttpError } = require('../errors');

const LOGGED_OUT_REASON = 'V3_TOKEN_CLIENT_LOGGED_OUT';
const REFRESH_REQUIRED_REASON = 'Access token refresh required';

function exceptionStruct(kind, e) {
  switch (kind) {
    case 'qr': return v.struct({ 1: v.i32(e.code), 2: v.optStr(e.reason || e.alertMessage) });
    case 'refresh': return v.struct({ 1: v.i32(e.code), 2: v.i64(e.reasonCode || 0) });
    default: return v.struct({
      1: v.i32(e.code), 2: v.str(e.reason || ''),
      3: e.parameterMap ? v.strMap(e.parameterMap) : undefined,
    });
  }
}

// Checks the device headers every gateway request carries.
function headerProblems(ctx, expectedMethod) {
  const p = [];
  const app = ctx.header('x-line-application');
  if (!app) p.push('missing x-line-application');
  else if (app.split('\t').length !== 4 || !app.split('\t')[0]) p.push(`malformed x-line-application ${JSON.stringify(app)}`);
  const ua = ctx.header('user-agent');
  if (!ua || !ua.startsWith('Line/')) p.push(`unexpected User-Agent ${JSON.stringify(ua || '')}`);
  if (!ctx.header('x-lal')) p.push('missing x-lal');
  if (ctx.header('x-lpv') !== '1') p.push(`x-lpv is ${JSON.stringify(ctx.header('x-lpv') || '')}, want "1"`);
  if (ctx.header('x-lhm') !== (expectedMethod || ctx.httpMethod)) p.push(`x-lhm is ${JSON.stringify(ctx.header('x-lhm') || '')}, want ${JSON.stringify(expectedMethod || ctx.httpMethod)}`);
  return p;
}

class ThriftService {
  // opts: path, exceptionKind ('talk' | 'qr' | 'refresh'), auth ('access' | 'none'),
  // contentType (expected request Content-Type)
  constructor(sim, opts) {
    this.sim = sim;
    this.path = opts.path;
    this.exceptionKind = opts.exceptionKind || 'talk';
    this.auth = opts.auth || 'none';
    // No access token belongs on the path (the login calls before there is one).
    this.noAccessHeader = !!opts.noAccessHeader;
    // The encoding follows the device profile (the authentication service); else compact.
    this.deviceProtocol = !!opts.deviceProtocol;
    this.methods = new Map();
  }

  method(name, handler) { this.methods.set(name, handler); return this; }

  async handle(ctx) {
    const { sim } = this;
    const body = ctx.body || Buffer.alloc(0);
    const proto = detectProtocol(body);
    let msg = null;
    if (proto) {
      try { msg = readMessage(proto, body); } catch (e) { ctx.record.decodeError = e.message; }
    }
    const token = ctx.header('x-line-access') || '';
    const auth = this.auth === 'access' ? sim.tokens.checkAccess(token) : null;
    const account = auth && auth.session ? auth.session.mid : undefined;
    ctx.setAccount(account);
    if (msg) {
      // The decoded arguments are turned into their plain form only when inspected.
      const t = { method: msg.name, protocol: proto, messageType: msg.mtype, seqid: msg.seqid };
      let plain = null;
      Object.defineProperty(t, 'args', { enumerable: true, get: () => (plain || (plain = plainStruct(msg.body))) });
      ctx.record.thrift = t;
    }
    const problems = headerProblems(ctx);
    const ctype = ctx.header('content-type');
    if (ctype !== 'application/x-thrift') problems.push(`Content-Type is ${JSON.stringify(ctype || '')}, want "application/x-thrift"`);
    if (problems.length) ctx.record.headerProblems = problems;

    const method = msg ? msg.name : this.path;
    if (this.noAccessHeader && ctx.header('x-line-access') !== undefined) {
      sim.problem(ctx, method, `x-line-access sent on ${this.path}, where no token belongs`);
    }
    let wrongProtocol = null;
    if (msg) {
      const want = this.expectedProtocol(ctx);
      if (proto !== want) {
        wrongProtocol = `${proto} call on ${this.path}, the device profile sends ${want}`;
        sim.problem(ctx, method, wrongProtocol);
      }
    }

    const f = await ctx.fault({ method: msg ? msg.name : undefined, account });
    if (f && f.handled) return;
    if (!msg) throw new HttpError(400, proto ? `bad thrift message: ${ctx.record.decodeError}` : 'not a thrift message');
    if (wrongProtocol && sim.settings.strictProtocol) throw new HttpError(400, wrongProtocol);
    if (msg.mtype !== MSG.CALL && msg.mtype !== MSG.ONEWAY) throw new HttpError(400, `message type ${msg.mtype} is not a call`);
    const reply = (result) => this.reply(ctx, proto, msg, result);
    if (f && f.exception) return reply({ 1: exceptionStruct(this.exceptionKind, f.exception) });
    if (problems.length && sim.settings.strictHeaders) throw new HttpError(400, problems.join('; '));

    if (auth) {
      if (auth.state === 'unknown') throw new HttpError(401, '');
      if (auth.state === 'loggedOut') return reply({ 1: exceptionStruct(this.exceptionKind, { code: 8, reason: LOGGED_OUT_REASON }) });
      if (auth.state === 'expired') return reply({ 1: exceptionStruct(this.exceptionKind, { code: 119, reason: REFRESH_REQUIRED_REASON }) });
    }
    const handler = this.methods.get(msg.name);
    if (!handler) {
      const out = writeMessage(proto, msg.name, MSG.EXCEPTION, msg.seqid,
        { 1: v.str(`Invalid method name: '${msg.name}'`), 2: v.i32(1) });
      ctx.send(200, out, { 'content-type': 'application/x-thrift' });
      return undefined;
    }
    let result;
    try {
      result = await handler({
        ctx, sim, args: msg.body, method: msg.name, token,
        account: account ? sim.model.user(account) : null, session: auth ? auth.session : null, access: auth ? auth.access : null,
      });
    } catch (e) {
      if (e instanceof ServiceError) return reply({ 1: exceptionStruct(this.exceptionKind, e) });
      throw e;
    }
    if (ctx.done) return undefined;
    return reply(result === undefined ? {} : { 0: result });
  }

  // The encoding the caller's device profile uses on this path, told by the application type
  // of its x-line-application header.
  expectedProtocol(ctx) {
    if (!this.deviceProtocol) return 'compact';
    const app = (ctx.header('x-line-application') || '').split('\t')[0];
    return (this.sim.settings.binaryAuthDevices || []).includes(app) ? 'binary' : 'compact';
  }

  reply(ctx, proto, msg, fields) {
    const out = writeMessage(proto, msg.name, MSG.REPLY, msg.seqid, TStruct.from(fields));
    ctx.send(200, out, { 'content-type': 'application/x-thrift' });
  }
}

module.exports = { ThriftService, exceptionStruct, headerProblems, LOGGED_OUT_REASON, REFRESH_REQUIRED_REASON };
