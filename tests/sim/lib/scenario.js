'use strict';
// Scenarios: a JSON file that seeds the service and scripts what happens later.
//   settings   simulator settings (see README)
//   users      accounts: alias, name, email, password, userId, statusMessage,
//              picturePath, e2eeLogin, keys (count or list), contacts (aliases), phone
//   contacts   [{ owner, contact, overriddenName }]
//   groups / rooms  [{ alias, name, picturePath, members, invitees, creator }]
//   history    messages from the past: { from, to, text, ago ("90s", "5m", "2h", "3d" or
//              ms), contentType, contentMetadata, unread }
//   faults     fault rules active from the start
//   timeline   [{ at, every, times, do: <control operation>, args }]
// Further sections belong to extension modules (sim.defineScenarioSection).

const fs = require('node:fs');

function duration(x) {
  if (typeof x === 'number') return x;
  const m = /^(\d+(?:\.\d+)?)(ms|s|m|h|d)$/.exec(String(x || '').trim());
  if (!m) throw new Error(`bad duration ${JSON.stringify(x)}`);
  return Number(m[1]) * { ms: 1, s: 1e3, m: 60e3, h: 3600e3, d: 86400e3 }[m[2]];
}

const KNOWN = new Set(['name', 'description', 'settings', 'users', 'contacts', 'groups', 'rooms', 'history', 'faults', 'timeline']);

async function apply(sim, scenario) {
  const sc = typeof scenario === 'string' ? JSON.parse(fs.readFileSync(scenario, 'utf8')) : scenario;
  const { model } = sim;
  if (sc.settings) sim.control.settings(sc.settings);
  for (const u of sc.users || []) {
    model.addUser(u);
    if (u.phone) sim.settings.phone.account = u.alias || u.id || u.name;
  }
  for (const u of sc.users || []) for (const c of u.contacts || []) model.addContact(u.alias || u.id || u.name, c);
  for (const c of sc.contacts || []) model.addContact(c.owner, c.contact, c);
  for (const g of sc.groups || []) model.addChat({ ...g, kind: 'group' });
  for (const r of sc.rooms || []) model.addChat({ ...r, kind: 'room' });
  const now = sim.clock.now();
  const history = (sc.history || []).map((h, i) => ({ ...h, at: now - duration(h.ago !== undefined ? h.ago : 0), i }));
  history.sort((a, b) => a.at - b.at || a.i - b.i);
  const phone = (() => { try { return sim.logins.phoneAccount().mid; } catch { return null; } })();
  for (const h of history) {
    const m = model.postMessage({ ...h, createdTime: h.at }, { noOps: true });
    if (!h.unread) for (const mid of model.recipientsOf(m.from, m.to)) model.setLastSeen(mid, model.conversationKey(mid, m.to === mid ? m.from : m.to), m);
    else if (phone) for (const mid of model.recipientsOf(m.from, m.to)) if (mid !== phone) model.setLastSeen(mid, model.conversationKey(mid, m.to === mid ? m.from : m.to), m);
  }
  for (const f of sc.faults || []) sim.faults.add(f);
  for (const t of sc.timeline || []) schedule(sim, t);
  for (const [name, fn] of sim.scenarioSections) if (sc[name] !== undefined) await fn(sc[name], sc);
  const unknown = Object.keys(sc).filter((k) => !KNOWN.has(k) && !sim.scenarioSections.has(k));
  if (unknown.length) sim.log(`scenario: ignoring unknown sections ${unknown.join(', ')}`);
  return sc;
}

function schedule(sim, t) {
  const op = sim.control[t.do];
  if (!op) throw new Error(`timeline: unknown operation ${JSON.stringify(t.do)}`);
  let left = t.times !== undefined ? Number(t.times) : (t.every ? Infinity : 1);
  const run = async () => {
    if (left <= 0) return;
    left--;
    const args = typeof t.args === 'function' ? t.args() : { ...(t.args || {}) };
    if (args.text && t.every && t.numbered) args.text = `${args.text} #${t.times - left}`;
    try { await op(args); } catch (e) { sim.log(`timeline ${t.do}: ${e.message}`); }
    if (left > 0 && t.every) sim.after(duration(t.every), run);
  };
  sim.after(duration(t.at || 0), run);
}

module.exports = { apply, duration };
