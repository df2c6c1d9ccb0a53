#!/usr/bin/env node
'use strict';
// Standalone mode: starts the simulator, prints one JSON line with its base URLs, ports
// and CA file, and runs until SIGTERM/SIGINT, "POST /control/shutdown", or (with
// --exit-with-stdin) the end of standard input.
//
//   node tests/sim/main.js [--scenario FILE] [--host ADDR] [--gateway-port N]
//       [--obs-port N] [--profile-cdn-port N] [--sticker-cdn-port N] [--control-port N]
//       [--quiet] [--exit-with-stdin]

const path = require('node:path');
const { startSimulator } = require('./index');

function usage(msg) {
  if (msg) process.stderr.write(`sim: ${msg}\n`);
  process.stderr.write('usage: node main.js [--scenario FILE] [--host ADDR] [--gateway-port N] [--obs-port N] '
    + '[--profile-cdn-port N] [--sticker-cdn-port N] [--control-port N] [--quiet] [--exit-with-stdin]\n');
  process.exit(2);
}

function parse(argv) {
  const o = { ports: {}, quiet: false, exitWithStdin: false, scenario: null, host: '127.0.0.1' };
  const portOpt = { '--gateway-port': 'gateway', '--obs-port': 'obs', '--profile-cdn-port': 'profileCdn', '--sticker-cdn-port': 'stickerCdn', '--control-port': 'control' };
  for (let i = 0; i < argv.length; i++) {
    let a = argv[i];
    let val = null;
    const eq = a.indexOf('=');
    if (a.startsWith('--') && eq > 0) { val = a.slice(eq + 1); a = a.slice(0, eq); }
    const next = () => { if (val !== null) return val; if (i + 1 >= argv.length) usage(`${a} needs a value`); return argv[++i]; };
    if (a === '--scenario') o.scenario = path.resolve(next());
    else if (a === '--host') o.host = next();
    else if (portOpt[a]) {
      const n = Number(next());
      if (!Number.isInteger(n) || n < 0 || n > 65535) usage(`${a} needs a port number`);
      o.ports[portOpt[a]] = n;
    } else if (a === '--quiet') o.quiet = true;
    else if (a === '--exit-with-stdin') o.exitWithStdin = true;
    else if (a === '-h' || a === '--help') usage();
    else usage(`unknown argument ${a}`);
  }
  return o;
}

async function main() {
  const o = parse(process.argv.slice(2));
  const t0 = process.hrtime.bigint();
  let sim;
  try {
    sim = await startSimulator({ settings: { host: o.host, ports: o.ports, log: o.quiet ? 'none' : 'stderr' }, scenario: o.scenario });
  } catch (e) {
    process.stderr.write(`sim: cannot start: ${e.message}\n`);
    process.exit(1);
  }
  let stopping = false;
  const stop = async (code = 0) => {
    if (stopping) return;
    stopping = true;
    try { await sim.stop(); } catch { /* exit anyway */ }
    process.exit(code);
  };
  sim.onShutdown = () => setImmediate(() => stop(0));
  sim.defineControl('shutdown', () => ({ stopping: true }));
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
  process.stdout.write(`${JSON.stringify({ ...sim.describe(), startupMs: Math.round(Number(process.hrtime.bigint() - t0) / 1e5) / 10 })}\n`);
  sim.log(`ready: gateway ${sim.urls.gateway}, control ${sim.urls.control}`);
  if (o.exitWithStdin) {
    process.stdin.on('end', () => stop(0));
    process.stdin.on('error', () => stop(0));
    process.stdin.resume();
  }
}

main();
