'use strict';
// The QR login service: "/acct/lgn/sq/v1" for ordinary calls and "/acct/lp/lgn/sq/v1" for
// the long polls (the session in "x-line-access", the poll length in "x-lst"). A poll
// that runs out while the session lives answers HTTP 408; a session that has expired or
// is unknown answers HTTP 410 on the poll path.

const { v } = require('../thrift/value');
const { ServiceError, HttpError } = require('../errors');
const { waitFor } = require('../logins');
const { tokenV3Struct } = require('./password');

// SecondaryQrCodeException codes used here.
const QR = Object.freeze({ NOT_FOUND: 2, INVALID_STATE: 3, CERTIFICATE: 4, CANCELLED: 5, NONCE: 6, EXPIRED: 100 });

function install(sim, { normal, poll }) {
  const { logins } = sim;

  const sessionOf = (args, { polling } = {}) => {
    const req = args.struct(1);
    const id = req ? req.str(1) : '';
    const rec = logins.qr.get(id);
    if (rec && rec.state === 'cancelled') throw new ServiceError(QR.CANCELLED, 'The login was cancelled on the phone.');
    if (!rec || logins.qrExpired(rec)) {
      if (polling) throw new HttpError(410, '');
      throw new ServiceError(rec ? QR.EXPIRED : QR.NOT_FOUND, rec ? 'The QR code has expired.' : 'Unknown session.');
    }
    return { rec, req };
  };

  const pollLength = (ctx) => {
    const asked = Number(ctx.header('x-lst'));
    const ms = Number.isFinite(asked) && asked > 0 ? asked : 30000;
    return Math.min(ms, sim.settings.longPollMaxMs);
  };

  normal.method('createSession', () => {
    const rec = logins.createQrSession();
    return v.struct({ 1: v.str(rec.id) });
  });

  normal.method('createQrCodeForSecure', ({ args }) => {
    const { rec } = sessionOf(args);
    if (rec.state !== 'created' && rec.state !== 'qr') throw new ServiceError(QR.INVALID_STATE, 'The QR code was already used.');
    rec.nonce = sim.settings.qrNonce ? `${rec.id.slice(2, 10)}${Date.now().toString(36)}` : '';
    rec.callbackUrl = `${sim.settings.qrCallbackBase}${rec.id}${sim.settings.qrCallbackQuery ? `?${sim.settings.qrCallbackQuery}` : ''}`;
    rec.set('qr');
    return v.struct({
      1: v.str(rec.callbackUrl), 2: v.i32(sim.settings.qrLongPollingMaxCount),
      3: v.i32(sim.settings.qrLongPollingIntervalSec), 4: v.optStr(rec.nonce),
    });
  });

  poll.method('checkQrCodeVerified', async ({ ctx, args }) => {
    const { rec } = sessionOf(args, { polling: true });
    if (ctx.header('x-line-access') !== rec.id) throw new HttpError(410, '');
    const r = await waitFor(rec, ctx, pollLength(ctx), () => rec.state !== 'qr' && rec.state !== 'created');
    if (r === 'closed') { ctx.finish(0); return undefined; }
    if (rec.state === 'cancelled') throw new ServiceError(QR.CANCELLED, 'The login was cancelled on the phone.');
    if (r === 'timeout') throw new HttpError(logins.qrExpired(rec) ? 410 : 408, '');
    return undefined;
  });

  normal.method('verifyCertificate', ({ args }) => {
    const { rec, req } = sessionOf(args);
    if (rec.state !== 'scanned' && rec.state !== 'verified') throw new ServiceError(QR.INVALID_STATE, 'The QR code has not been scanned.');
    const cert = req.str(2);
    if (!cert || !sim.tokens.certificateValid(cert, rec.mid) || !sim.settings.phone.acceptCertificates) {
      throw new ServiceError(QR.CERTIFICATE, 'Certificate not accepted.');
    }
    rec.certificateAccepted = true;
    rec.set('verified');
    return undefined;
  });

  normal.method('createPinCode', ({ args }) => {
    const { rec } = sessionOf(args);
    if (rec.state !== 'scanned') throw new ServiceError(QR.INVALID_STATE, 'The QR code has not been scanned.');
    return v.struct({ 1: v.str(logins.createPin(rec)) });
  });

  poll.method('checkPinCodeVerified', async ({ ctx, args }) => {
    const { rec } = sessionOf(args, { polling: true });
    if (ctx.header('x-line-access') !== rec.id) throw new HttpError(410, '');
    if (!rec.pinCreated) throw new ServiceError(QR.INVALID_STATE, 'No PIN was created.');
    const r = await waitFor(rec, ctx, pollLength(ctx), () => rec.state === 'verified' || rec.state === 'cancelled');
    if (r === 'closed') { ctx.finish(0); return undefined; }
    if (rec.state === 'cancelled') throw new ServiceError(QR.CANCELLED, 'The login was cancelled on the phone.');
    if (r === 'timeout') throw new HttpError(logins.qrExpired(rec) ? 410 : 408, '');
    return undefined;
  });

  const login = (secure) => ({ ctx, args }) => {
    const { rec, req } = sessionOf(args);
    if (rec.state !== 'verified') throw new ServiceError(QR.INVALID_STATE, 'The login has not been confirmed on the phone.');
    if (secure && rec.nonce && req.str(5) !== rec.nonce) throw new ServiceError(QR.NONCE, 'Nonce mismatch.');
    if (!secure && rec.nonce) throw new ServiceError(QR.NONCE, 'This QR code needs the secure login.');
    const device = { systemName: req.str(2), modelName: req.str(3), method: 'qr' };
    const { session, access, refresh } = sim.tokens.openSession(rec.mid, device);
    const certificate = sim.tokens.issueCertificate(rec.mid);
    rec.set('done');
    ctx.setAccount(rec.mid);
    const u = sim.model.mustUser(rec.mid);
    const meta = {};
    if (rec.loginPub) {
      const chain = logins.keyChainFor(rec.mid, rec.loginPub);
      Object.assign(meta, {
        encryptedKeyChain: chain.encrypted.toString('base64'), publicKey: chain.publicKeyB64,
        e2eeVersion: chain.e2eeVersion, keyId: chain.keyId,
      });
    }
    const s = sim.settings;
    let metaValue = v.strMap(meta);
    if (s.qrE2EEMetaForm === 'e2eeInfo' && rec.loginPub) {
      metaValue = v.strMap({ e2eeInfo: JSON.stringify({ ...meta, keyId: Number(meta.keyId), e2eeVersion: Number(meta.e2eeVersion) }) });
    }
    return v.struct({
      1: v.str(certificate), 2: v.str(access.token),
      3: tokenV3Struct(access, refresh, session, s),
      4: v.str(u.mid), 5: v.i64(rec.scannedAt || 0),
      6: s.qrE2EEMetaField === 6 ? metaValue : undefined,
      9: v.i64(u.createdTime),
      10: s.qrE2EEMetaField === 6 ? undefined : metaValue,
    });
  };
  normal.method('qrCodeLoginV2', login(false));
  normal.method('qrCodeLoginV2ForSecure', login(true));
}

module.exports = { install, QR };
