'use strict';
// The HTTP control endpoint for standalone runs: plain HTTP on loopback.
//   GET  /control            the list of operations
//   POST /control/<name>     runs an operation; the body is its JSON argument object
//   GET  /control/<name>?k=v runs an operation with the query as arguments
// Answers are JSON; failures are {"error": text} with status 400 (404 for unknown names).

const http = require('node:http');

function listen(sim, port, host) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://control');
    const send = (status, obj) => {
      const body = JSON.stringify(obj, (k, v) => (typeof v === 'bigint' ? v.toString() : v));
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
      res.end(body);
    };
    const parts = url.pathname.split('/').filter(Boolean);
    if (parts[0] !== 'control' || parts.length > 2) { send(404, { error: 'not found' }); return; }
    if (parts.length === 1) { send(200, { operations: Object.keys(sim.control).sort() }); return; }
    const op = sim.control[parts[1]];
    if (!op) { send(404, { error: `unknown operation ${parts[1]}` }); return; }
    let args = Object.fromEntries(url.searchParams);
    if (req.method === 'POST') {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const text = Buffer.concat(chunks).toString('utf8').trim();
      if (text) {
        try { args = { ...args, ...JSON.parse(text) }; } catch { send(400, { error: 'body is not JSON' }); return; }
      }
    } else if (req.method !== 'GET') { send(405, { error: 'use GET or POST' }); return; }
    try {
      const out = await op(args);
      send(200, out === undefined ? { ok: true } : out);
      if (parts[1] === 'shutdown' && sim.onShutdown) sim.onShutdown();
    } catch (e) {
      send(400, { error: e && e.message ? e.message : String(e) });
    }
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const p = server.address().port;
      resolve({
        port: p, url: `http://${host}:${p}`,
        close: () => new Promise((r) => { server.close(() => r()); server.closeAllConnections(); }),
      });
    });
  });
}

module.exports = { listen };
