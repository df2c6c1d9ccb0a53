'use strict';
// Patterns in fault rules and request filters: "re:<regular expression>", a glob with
// "*", or an exact text (in process also a RegExp).
function compile(p) {
  if (p === undefined || p === null || p === '') return null;
  if (p instanceof RegExp) return (s) => p.test(s || '');
  const text = String(p);
  if (text.startsWith('re:')) { const re = new RegExp(text.slice(3)); return (s) => re.test(s || ''); }
  if (text.includes('*')) {
    const re = new RegExp(`^${text.split('*').map((x) => x.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
    return (s) => re.test(s || '');
  }
  return (s) => s === text;
}
module.exports = { compile };
