'use strict';
// Test server for the HTTP engine: HTTPS with HTTP/2 (and HTTP/1.1 fallback) on loopback, driven
// by JSON lines on stdin (one answer line on stdout each). Usage: node h2server.js KEY CERT

const http2 = require('node:http2');
const net = require('node:net');
const fs = require('node:fs');
const readline = require('node:readline');

const [keyFile, certFile] = process.argv.slice(2);
const replies = new Map();  // path -> queued replies
let log = [];
let connections = 0;
let open = 0;
const stalled = [];
const stallState = {bytes: 0, ended: false};
const small = Buffer.alloc(32, 7);  // a small gateway reply

const server = http2.createSecureServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  allowHTTP1: true,
});
server.on('secureConnection', (sock) => {
  connections++;
  open++;
  sock.on('close', () => open--);
});
server.on('sessionError', () => {});

function record(req, body) {
  if (req.url === '/small') return;  // benchmark traffic is not logged
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  log.push({method: req.method, path: req.url, httpVersion: req.httpVersion, headers,
            body: body.toString('base64'), authority: req.headers[':authority'] || req.headers.host});
}

function readBody(req, cb) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => cb(Buffer.concat(chunks)));
  req.on('error', () => {});
}

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = i % 251;
  return b;
}

function writeWithBackpressure(res, buf, done) {
  let off = 0;
  const step = () => {
    while (off < buf.length) {
      const piece = buf.subarray(off, off + 65536);
      off += piece.length;
      if (!res.write(piece)) {
        res.once('drain', step);
        return;
      }
    }
    done();
  };
  step();
}

server.on('request', (req, res) => {
  const url = new URL(req.url, 'https://x');
  const path = url.pathname;
  res.on('error', () => {});
  if (path === '/duplex') {
    const mode = url.searchParams.get('mode') || 'echo';
    if (mode === 'deny') {
      res.writeHead(401, {'content-type': 'text/plain'});
      res.end('  not allowed \n');
      return;
    }
    res.writeHead(200, {'content-type': 'application/octet-stream', 'x-mode': mode});
    if (typeof res.flushHeaders === 'function') res.flushHeaders();
    if (mode === 'echo') {
      req.on('data', (c) => res.write(c));
      req.on('end', () => res.end());
    } else if (mode === 'end') {
      req.once('data', (c) => res.end(c));
      req.resume();
    } else if (mode === 'stall') {
      stallState.bytes = 0;
      stallState.ended = false;
      req.pause();
      stalled.push(req);
      req.on('data', (c) => { stallState.bytes += c.length; });
      req.on('end', () => { stallState.ended = true; res.end('done'); });
      req.pause();
    } else if (mode === 'big') {
      const n = Number(url.searchParams.get('n'));
      req.once('data', () => writeWithBackpressure(res, pattern(n), () => res.end()));
      req.resume();
    }
    return;
  }
  readBody(req, (body) => {
    record(req, body);
    const queue = replies.get(path);
    if (queue && queue.length) {
      const r = queue.shift();
      const delay = r.delayMs || 0;
      setTimeout(() => {
        res.writeHead(r.status, r.headers || {});
        res.end(Buffer.from(r.body || '', 'base64'));
      }, delay);
      return;
    }
    if (path === '/echo') {
      res.writeHead(200, {'content-type': 'application/json', 'x-echo': 'yes'});
      res.end(JSON.stringify(log[log.length - 1]));
    } else if (path === '/small') {
      res.writeHead(200, {'content-type': 'application/x-thrift'});
      res.end(small);
    } else if (path === '/hang') {
      // never answers
    } else if (path === '/slowbody') {
      res.writeHead(200, {'x-early': 'yes'});
      res.write('first');
    } else if (path === '/big') {
      const n = Number(url.searchParams.get('n'));
      res.writeHead(200, {'content-length': String(n)});
      writeWithBackpressure(res, pattern(n), () => res.end());
    } else if (path === '/upload') {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({len: body.length, httpVersion: req.httpVersion}));
    } else {
      res.writeHead(404);
      res.end('no such path: ' + path);
    }
  });
});

function startRelay(target, delayMs, cb) {
  const relay = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    const pipe = (from, to) => {
      from.on('data', (c) => setTimeout(() => { if (!to.destroyed) to.write(c); }, delayMs));
      from.on('end', () => setTimeout(() => to.end(), delayMs));
      from.on('error', () => to.destroy());
    };
    pipe(client, upstream);
    pipe(upstream, client);
  });
  relay.listen(0, '127.0.0.1', () => cb(relay.address().port));
}

// An HTTPS proxy (TLS to the proxy itself, then CONNECT with basic authorisation). Debian has no
// small TLS proxy, so this one stands in for it.
function startHTTPSProxy(user, pass, cb) {
  const https = require('node:https');
  const want = 'Basic ' + Buffer.from(user + ':' + pass).toString('base64');
  const proxy = https.createServer({key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile)});
  proxy.on('connect', (req, client, head) => {
    if (req.headers['proxy-authorization'] !== want) {
      client.end('HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      client.write('HTTP/1.1 200 Connection established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  proxy.listen(0, '127.0.0.1', () => cb(proxy.address().port));
}

// An HTTPS server that speaks HTTP/1.1 only (no "h2" in ALPN).
function startHTTP1Server(cb) {
  const https = require('node:https');
  const srv = https.createServer({key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile)},
                                 (req, res) => {
    res.writeHead(200, {'content-type': 'text/plain'});
    res.end('http ' + req.httpVersion);
  });
  srv.listen(0, '127.0.0.1', () => cb(srv.address().port));
}

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

server.listen(0, '127.0.0.1', () => {
  answer({port: server.address().port});
  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    const c = JSON.parse(line);
    switch (c.cmd) {
      case 'reply': {
        if (!replies.has(c.path)) replies.set(c.path, []);
        replies.get(c.path).push(c);
        answer({ok: true});
        break;
      }
      case 'log':
        answer({requests: log});
        log = [];
        break;
      case 'stats':
        answer({connections, open});
        break;
      case 'stall':
        answer(stallState);
        break;
      case 'resume':
        while (stalled.length) stalled.shift().resume();
        answer({ok: true});
        break;
      case 'httpsProxy':
        startHTTPSProxy(c.user, c.pass, (port) => answer({port}));
        break;
      case 'http1Server':
        startHTTP1Server((port) => answer({port}));
        break;
      case 'relay':
        startRelay(c.target, c.delayMs, (port) => answer({port}));
        break;
      default:
        answer({error: 'unknown command'});
    }
  });
  rl.on('close', () => process.exit(0));
});
