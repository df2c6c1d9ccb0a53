'use strict';
// Service time: the wall clock plus an offset that tests can move forward, so token
// expiry and the like can be reached without waiting. Timers of long polls run on real
// time.
class Clock {
  constructor() { this.offset = 0; }
  now() { return Date.now() + this.offset; }
  advance(ms) { this.offset += Number(ms) || 0; return this.now(); }
}
module.exports = { Clock };
