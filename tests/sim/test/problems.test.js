'use strict';
// The problem report: one list of everything the simulator recorded a client getting wrong,
// whichever part of it noticed, until cleared.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Client } = require('./helpers/client');
const { simFor, clientFor, messageFields, sealAsDevice } = require('./helpers/peerside');

test('the report gathers every kind of recorded problem and clearing empties it', async (t) => {
  const sim = await simFor(t);
  const { c, mid } = clientFor(t, sim);
  const cdn = new Client(sim, { url: sim.urls.profileCdn });
  t.after(() => cdn.close());
  const bob = sim.model.resolve('bob');
  const team = sim.model.resolve('team');
  assert.deepEqual(sim.control.problems({ all: true }), [], 'a fresh service has none');

  // One fault of each kind, each showing up once under its source.
  const cases = [
    { source: 'log', problem: 'message id (field 3) missing, want a string',
      provoke: () => c.call('/S4', 'sendChatChecked', [[1, 'i32', 1], [2, 'str', team], [4, 'byte', 0]]) },
    { source: 'header', problem: 'x-lpv is "2", want "1"',
      provoke: () => c.call('/S4', 'getProfile', [[1, 'i32', 2]], { headers: { 'x-lpv': '2' } }) },
    { source: 'header', problem: /User-Agent/,
      provoke: () => cdn.get('/0hBobPicture/preview', { 'user-agent': 'curl/8' }) },
    { source: 'request', problem: 'picture asked without "/preview": "/0hBobPicture"',
      provoke: () => cdn.get('/0hBobPicture', { 'user-agent': 'Line/26.6.2' }) },
    { source: 'inbox', problem: 'e2eeVersion "2" does not name format 1',
      provoke: () => c.talk('sendMessage', [[1, 'i32', 7], [2, 'struct', messageFields({
        from: mid, to: bob, metadata: { e2eeVersion: '2' },
        chunks: sealAsDevice(sim, { from: 'me', to: bob, payload: { text: 'y' }, version: 1 }),
      })]]) },
    { source: 'inbox', problem: /^cannot open the message: ltsm: GCM authentication failed/,
      provoke: () => c.talk('sendMessage', [[1, 'i32', 8], [2, 'struct', messageFields({
        from: mid, to: bob, contentType: 15, metadata: { e2eeVersion: '2' },
        chunks: sealAsDevice(sim, { from: 'me', to: bob, payload: { text: 'x' }, contentType: 0 }),
      })]]) },
  ];
  for (const k of cases) {
    const before = sim.control.problems({ all: true }).length;
    await k.provoke();
    const now = sim.control.problems({ all: true });
    const added = now.slice(before);
    assert.ok(added.length >= 1, `${k.source}: recorded`);
    assert.equal(added[0].source, k.source, JSON.stringify(added));
    if (k.problem instanceof RegExp) assert.match(added[0].problem, k.problem);
    else assert.equal(added[0].problem, k.problem);
  }
  // The log's entry is the request's too: listed once.
  const chatChecked = sim.control.problems({ all: true }).filter((p) => p.problem === cases[0].problem);
  assert.equal(chatChecked.length, 1);
  assert.equal(chatChecked[0].account, mid);

  // The plain log is unchanged: only refused calls.
  assert.deepEqual(sim.control.problems().map((p) => p.problem), [cases[0].problem]);

  // Clearing the requests keeps what they recorded; clearing the problems drops it all.
  sim.control.clearRequests();
  assert.ok(sim.control.problems({ all: true }).some((p) => p.source === 'header'));
  sim.control.clearProblems();
  assert.deepEqual(sim.control.problems({ all: true }), []);

  // Problems after a clear are reported again, also on holders cleared before.
  await cases[1].provoke();
  assert.deepEqual(sim.control.problems({ all: true }).map((p) => p.source), ['header']);
});
