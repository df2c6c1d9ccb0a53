'use strict';
// Fault injection. A rule matches requests by server, path, HTTP method, Thrift method
// and account, for the next `times` matches (default 1; "always" or 0 for every match),
// optionally after skipping `after` matches. Its action is any mix of: a delay, an HTTP
// status with body and headers, a declared exception (in the path's exception form), a
// reset stream or connection, a push stream that is dropped or left idle, and an
// announced next access token ("x-line-next-access").
const { compile } = require('./pattern');

let ruleCounter = 0;

class Faults {
  constructor() { this.rules = []; }

  add(spec) {
    const rule = {
      id: spec.id || `fault-${++ruleCounter}`,
      spec: { ...spec },
      match: {
        server: compile(spec.server), path: compile(spec.path), httpMethod: compile(spec.httpMethod),
        method: compile(spec.method), account: compile(spec.account),
      },
      remaining: spec.times === 'always' || spec.times === 0 || spec.times === Infinity ? Infinity : Number(spec.times || 1),
      skip: Number(spec.after || 0),
      hits: 0,
    };
    this.rules.push(rule);
    return rule.id;
  }

  remove(id) { const n = this.rules.length; this.rules = this.rules.filter((r) => r.id !== id); return n !== this.rules.length; }
  clear() { this.rules = []; }
  list() { return this.rules.map((r) => ({ id: r.id, ...r.spec, remaining: r.remaining === Infinity ? 'always' : r.remaining, hits: r.hits })); }

  // Finds the first rule matching the request facts and consumes one use of it.
  take(facts) {
    for (const r of this.rules) {
      const m = r.match;
      if (m.server && !m.server(facts.server)) continue;
      if (m.path && !m.path(facts.path)) continue;
      if (m.httpMethod && !m.httpMethod(facts.httpMethod)) continue;
      if (m.method && !m.method(facts.method)) continue;
      if (m.account && !m.account(facts.account)) continue;
      if (r.skip > 0) { r.skip--; continue; }
      r.hits++;
      r.remaining--;
      if (r.remaining <= 0) this.rules = this.rules.filter((x) => x !== r);
      return { id: r.id, ...r.spec };
    }
    return null;
  }
}
module.exports = { Faults };
