'use strict';
// A load generator for the throughput test, run as its own process so that the
// simulator's event loop does nothing but serve: one HTTP/2 connection, a fixed number of
// calls in flight, pre-encoded getProfile calls.
//   node loadclient.js GATEWAY CA_FILE TOKEN CALLS
const http2 = require('node:http2');
const fs = require('node:fs');
const { encodeCall, DEVICE_HEADERS } = require('./client');

const [gateway, caFile, token, total] = process.argv.slice(2);
const body = encodeCall('compact', 'getProfile', [[1, 'i32', 2]]);
const headers = { ':method': 'POST', ':path': '/S4', ...DEVICE_HEADERS, 'x-line-access': token };
const session = http2.connect(gateway, { ca: fs.readFileSync(caFile) });
const one = () => new Promise((resolve, reject) => {
  const r = session.request(headers);
  let status = 0;
  r.on('response', (h) => { status = h[':status']; });
  r.on('data', () => {});
  r.on('end', () => (status === 200 ? resolve() : reject(new Error(`status ${status}`))));
  r.on('error', reject);
  r.end(body);
});

(async () => {
  let n = 0;
  const t0 = Date.now();
  await Promise.all(Array.from({ length: 16 }, async () => { while (n < Number(total)) { n++; await one(); } }));
  process.stdout.write(`${JSON.stringify({ calls: Number(total), start: t0, end: Date.now() })}\n`);
  session.close();
})().catch((e) => { process.stderr.write(`${e.message}\n`); process.exit(1); });
