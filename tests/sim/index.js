'use strict';
// In-process use: const { startSimulator } = require('tests/sim');
//   const sim = await startSimulator({ settings, scenario, modules });
//   sim.urls, sim.caFile, sim.control.<operation>(args), await sim.stop()
const { Simulator, startSimulator, DEFAULTS } = require('./lib/simulator');
const { v, T, TStruct } = require('./lib/thrift/value');
const codec = require('./lib/thrift/codec');
const { encodeMoreCompact } = require('./lib/thrift/morecompact');
const e2ee = require('./lib/crypto/e2ee');
const { ServiceError, HttpError } = require('./lib/errors');

module.exports = { Simulator, startSimulator, DEFAULTS, v, T, TStruct, codec, encodeMoreCompact, e2ee, ServiceError, HttpError };
