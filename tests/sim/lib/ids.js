'use strict';
// Identifiers in the service's forms: mids are a type letter and 32 lower-case hex digits
// ("u" users, "c" groups, "r" rooms); message ids are decimal numbers that fit an i64.
const crypto = require('node:crypto');

function midFor(prefix, seed) {
  if (seed === undefined) return prefix + crypto.randomBytes(16).toString('hex');
  return prefix + crypto.createHash('md5').update(`${prefix}:${seed}`).digest('hex');
}
const isMid = (s) => typeof s === 'string' && /^[ucr][0-9a-f]{32}$/.test(s);
const randomToken = (bytes = 24) => crypto.randomBytes(bytes).toString('base64url');
const randomDigits = (n) => {
  let s = '';
  while (s.length < n) s += crypto.randomInt(0, 10).toString();
  return s;
};
function kindOf(id) {
  const c = (id || '')[0];
  if (c === 'c' || c === 'C') return 'group';
  if (c === 'r' || c === 'R') return 'room';
  return 'user';
}
const toTypeOf = (id) => ({ user: 0, room: 1, group: 2 })[kindOf(id)];

module.exports = { midFor, isMid, randomToken, randomDigits, kindOf, toTypeOf };
