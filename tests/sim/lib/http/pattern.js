'use strict';
// Patterns in fault rules and request filters: "/regex/flags", a glob with "*", or an
// exact text.
function compile(p) {
  if (p === undefined || p === null || p === '') return null;
  if (p instanceof RegExp) return (s) => p.test(s || '');
  const text = String(p);
  const m = /^\/(.+)\/([a-z]*)$/.exec(text);
  if (m) { const re = new RegExp(m[1], m[2]); return (s) => re.test(s || ''); }
  if (text.includes('*')) {
    const re = new RegExp(`^${text.split('*').map((x) => x.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
    return (s) => re.test(s || '');
  }
  return (s) => s === text;
}
module.exports = { compile };
