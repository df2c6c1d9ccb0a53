'use strict';
// A simulator with a small seeded service for one test file.
const { startSimulator } = require('../..');
const { Client } = require('./client');

const SEED = {
  users: [
    { alias: 'me', name: 'Mia', email: 'mia@example.com', password: 'correct horse', userId: 'mia', phone: true, keys: 2 },
    { alias: 'bob', name: 'Bob', email: 'bob@example.com', password: 'bob-pass', e2eeLogin: false },
    { alias: 'carol', name: 'Carol' },
  ],
  contacts: [{ owner: 'me', contact: 'bob', overriddenName: 'Bobby' }, { owner: 'me', contact: 'carol' }],
  groups: [{ alias: 'team', name: 'Team', members: ['me', 'bob', 'carol'] }],
  rooms: [{ alias: 'room', members: ['me', 'carol'] }],
  history: [
    { from: 'bob', to: 'me', text: 'old 1', ago: '3h' },
    { from: 'me', to: 'bob', text: 'old 2', ago: '2h' },
    { from: 'carol', to: 'team', text: 'team hello', ago: '1h', unread: true },
  ],
};

async function simFor(t, settings = {}, scenario = SEED) {
  const sim = await startSimulator({ settings: { pushPingIntervalMs: 0, ...settings }, scenario });
  t.after(() => sim.stop());
  return sim;
}

// A logged-in client of an account, with tokens issued through the control API.
function clientFor(t, sim, account = 'me', opts = {}) {
  const tok = sim.control.issueTokens({ account, ...opts });
  const c = new Client(sim, { token: tok.accessToken });
  t.after(() => c.close());
  return { c, tok, mid: tok.mid };
}

module.exports = { simFor, clientFor, SEED };
