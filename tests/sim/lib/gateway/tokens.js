'use strict';
// Token refresh ("/EXT/auth/tokenrefresh/v1") and logout ("/AS4" logoutV2, "/RS4"
// logoutZ).

const { v } = require('../thrift/value');
const { ServiceError } = require('../errors');

function tokenResult(access, refresh, settings) {
  return v.struct({
    1: v.str(access.token),
    2: v.i64(access.durationSec),
    3: v.struct({
      1: v.i64(settings.refreshRetry.initialDelayMs), 2: v.i64(settings.refreshRetry.maxDelayMs),
      3: v.double(settings.refreshRetry.multiplier), 4: v.double(settings.refreshRetry.jitterRate),
    }),
    4: v.i64(Math.floor(access.issuedAt / 1000)),
    5: refresh ? v.str(refresh.token) : undefined,
  });
}

function install(sim, { refresh, logoutV2, logoutZ }) {
  refresh.method('refresh', ({ args, ctx }) => {
    const req = args.struct(1);
    const token = req ? req.str(1) : '';
    const r = sim.tokens.useRefresh(token);
    if (r.error) throw new ServiceError(r.error.code, '', { reasonCode: r.error.reason });
    ctx.setAccount(r.session.mid);
    return tokenResult(r.access, r.refresh, sim.settings);
  });

  const logout = ({ session }) => {
    sim.logoutSession(session.id, 'device logged out');
    return undefined;
  };
  logoutV2.method('logoutV2', logout);
  logoutZ.method('logoutZ', logout);
}

module.exports = { install, tokenResult };
