'use strict';
// Every request the simulator served, decoded, for tests to inspect: HTTP facts and
// headers, the Thrift method and arguments, the account, the answer, the fault applied,
// and for push streams the frames in both directions.
const { compile } = require('./pattern');

class Recorder {
  constructor(limit = 20000) {
    this.entries = []; this.limit = limit; this.counter = 0; this.waiters = [];
    // Entries with problems that left `entries` (limit, clearRequests): the problem report
    // still needs them.
    this.dropped = [];
  }

  start(facts) {
    const e = { id: ++this.counter, at: Date.now(), ...facts, status: null, durationMs: null };
    this.entries.push(e);
    if (this.entries.length > this.limit) this.keep(this.entries.splice(0, this.entries.length - this.limit));
    return e;
  }

  keep(gone) {
    for (const e of gone) if (e.problems || e.headerProblems) this.dropped.push(e);
    if (this.dropped.length > 5000) this.dropped.splice(0, this.dropped.length - 5000);
  }

  // Every entry that may carry problems, oldest first.
  withProblems() { return [...this.dropped, ...this.entries].filter((e) => e.problems || e.headerProblems); }

  // Called when an entry has its answer (and again when a push stream ends).
  finish(e) {
    const still = [];
    for (const w of this.waiters) {
      if (w.test(e)) { clearTimeout(w.timer); w.resolve(e); } else still.push(w);
    }
    this.waiters = still;
  }

  static filter(f = {}) {
    const server = compile(f.server); const path = compile(f.path); const method = compile(f.method);
    const account = compile(f.account); const http = compile(f.httpMethod);
    const since = f.since !== undefined ? Number(f.since) : 0;
    return (e) => e.id > since && (!server || server(e.server)) && (!path || path(e.path))
      && (!method || method(e.thrift && e.thrift.method)) && (!account || account(e.account))
      && (!http || http(e.httpMethod));
  }

  find(f) { const t = Recorder.filter(f); return this.entries.filter(t); }
  clear() { this.keep(this.entries); this.entries = []; }
  last() { return this.counter; }

  // Resolves with the first finished entry matching the filter (an existing one too).
  waitFor(f = {}, timeoutMs = 5000) {
    const t = Recorder.filter(f);
    const done = this.entries.find((e) => e.status !== null && t(e));
    if (done) return Promise.resolve(done);
    return new Promise((resolve, reject) => {
      const w = { test: (e) => e.status !== null && t(e), resolve };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no request matching ${JSON.stringify(f)} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }
}
module.exports = { Recorder };
