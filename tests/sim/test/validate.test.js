'use strict';
// The check of the bridge's lines against docs/openrpc.json: right lines pass, wrong ones are
// caught with the reason.
const test = require('node:test');
const assert = require('node:assert');
const { makeValidator, checkRecord } = require('../validate');

const v = makeValidator();
const MID = 'u0123456789abcdef0123456789abcdef';
const state = '{"stage":"loggedOut","link":"offline","e2ee":false,"hasCertificate":false,"version":"3.59.1-18621fbc"}';
const msg = `{"id":"5","chatId":"${MID}","from":"${MID}","fromMe":false,"at":1,"kind":"text","text":"hi","e2ee":true}`;
const note = (method, params) => `{"jsonrpc":"2.0","method":"${method}","params":${params}}`;
const result = (r) => `{"jsonrpc":"2.0","id":1,"result":${r}}`;
const error = (code, message = code) => `{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"${message}","data":{"code":"${code}"}}}`;

test('every schema of the document compiles under the strict rules', () => {
  v.compileAll();
});

test('lines the bridge writes pass', () => {
  const cases = [
    [note('state', state)],
    [note('state', state.replace('}', ',"unsaved":true}'))],
    [note('login', '{"method":"qr","phase":"qr","url":"https://line.me/R/au/lgn/sq/x","expiresAt":1797804427410}')],
    [note('login', '{"method":"qr","phase":"failed","error":"LOGIN_CANCELED","message":"context canceled"}')],
    [note('message', `{"message":${msg}}`)],
    [note('message', `{"message":${msg.replace('"text":"hi",', '').replace('}', ',"media":{}}').replace('"text"', '"image"')}}`)],
    [note('chats', '{"op":11}')],
    [note('chats', '{"fullSync":true}')],
    [note('receipt', `{"chatId":"${MID}","messageId":"5","reader":"${MID}"}`)],
    ['{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}'],
    [result('{"ok":true,"version":"3.59.1-18621fbc"}'), 'ping'],
    [result(JSON.stringify(v.doc)), 'rpc.discover'],
    [result(msg), 'send.text'],
    [result('[]'), 'chats.list'],
    [result('{"path":""}'), 'sticker.get'],
    [error('BAD_PARAMS', 'BAD_PARAMS: chatId'), 'messages.list'],
    [error('UNKNOWN_METHOD', 'UNKNOWN_METHOD: PING'), 'PING'],
    [error('NOT_LOGGED_IN'), undefined],
  ];
  for (const [line, method] of cases) assert.strictEqual(v.output(line, method), null, line);
});

test('a wrong line is caught', () => {
  const cases = [
    ['not json', null, /not JSON/],
    [note('state', state.replace(',"version":"3.59.1-18621fbc"', '')), null, /version/],
    [note('state', state.replace('}', ',"unsaved":false}')), null, /unsaved/],
    [note('state', state.replace('loggedOut', 'loggedIn')), null, /stage/],
    [note('state', state.replace('}', ',"extra":1}')), null, /additional/],
    [note('login', '{"method":"qr","phase":"starting"}'), null, /phase/],
    [note('login', '{"method":"qr","phase":"qr"}'), null, /url/],
    [note('message', `{"message":${msg.replace('"at":1', '"at":"1"')}}`), null, /at/],
    [note('message', `{"message":${msg.replace('"text":"hi"', '"text":""')}}`), null, /text/],
    [note('typing', '{}'), null, /no notification/],
    [note('chats', '{"op":11}').replace('"2.0"', '"1.0"'), null, /jsonrpc/],
    ['{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}', null, /parse error/],
    [result('{"ok":true}'), 'ping', /version/],
    [result('{"openrpc":"1.2.6","info":{}}'), 'rpc.discover', /methods/],
    [result('{}'), 'sticker.get', /path/],
    [result('{"ok":true}').replace('"result"', '"answer"'), 'ping', /result or error/],
    [error('NOT_LOGGED_IN'), 'ping', /does not list/],
    [error('OOPS'), 'ping', /unknown error code/],
    [error('BAD_PARAMS', 'chatId'), 'messages.list', /message/],
    [error('INTERNAL').replace('-32000', '-32603'), 'ping', /-32603/],
  ];
  for (const [line, method, want] of cases) {
    const why = v.output(line, method ?? undefined);
    assert.notStrictEqual(why, null, line);
    assert.match(why, want, line);
  }
});

test('a record pairs each response with its request and names the faulty line', () => {
  const record = [
    `# --data /tmp/x`,
    `> {"jsonrpc":"2.0","id":"a","method":"ping"}`,
    `> {"jsonrpc":"2.0","id":2,"method":"sticker.get","params":{"stickerId":"1"}}`,
    `> not json`,
    `< ${note('state', state)}`,
    `< {"jsonrpc":"2.0","id":2,"result":{"ok":true,"version":"3.59.1-18621fbc"}}`,
    `< {"jsonrpc":"2.0","id":"a","result":{"ok":true,"version":"3.59.1-18621fbc"}}`,
    '',
  ].join('\n');
  const faults = checkRecord(v, 'run.rec', record);
  assert.strictEqual(faults.length, 1, faults.join('\n'));
  assert.match(faults[0], /^run\.rec:6: "sticker\.get" result/);
  // a run asked for its version prints it, not a channel
  assert.deepStrictEqual(checkRecord(v, 'v.rec', '# --version\n< 3.59.1-18621fbc\n'), []);
});
