#!/usr/bin/env node
'use strict';
// Checks lines the bridge wrote against docs/openrpc.json.
//
//   node validate.js FILE...
//
// Each FILE is a run's record: "# " and the bridge's arguments, "> " and a line the host sent,
// "< " and a line the bridge wrote. A run asked for its version writes no channel.
// Requests are read only to know which method a response answers. Prints one line per fault and
// exits 1 when there is any.

const fs = require('node:fs');
const path = require('node:path');
const Ajv = require('ajv');

const DEFAULT_DOC = path.join(__dirname, '..', '..', 'docs', 'openrpc.json');
const PARSE_ERROR = '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}';

function keysAre(obj, keys) {
  const have = Object.keys(obj).sort();
  const want = [...keys].sort();
  return have.length === want.length && have.every((k, i) => k === want[i]);
}

function describe(ajv, errors) {
  return ajv.errorsText(errors, { dataVar: '' });
}

// The checks of one document: output(line, method) answers null for a valid line, else why not.
function makeValidator(docPath = DEFAULT_DOC) {
  const doc = JSON.parse(fs.readFileSync(docPath, 'utf8'));
  // strict: a typo in a schema keyword fails here instead of passing everything; "required" in
  // the if/then branches names members declared beside them, and their "properties" go without a
  // "type", which the strict checks of those two would refuse
  const ajv = new Ajv({ strict: true, strictRequired: false, strictTypes: false, allErrors: false });
  for (const k of ['openrpc', 'info', 'methods', 'x-notifications', 'components']) ajv.addKeyword(k);
  ajv.addSchema({ ...doc, $id: 'openrpc' });
  // Compiled on first use: a run meets a few of them, and the test binaries start one check each.
  const compile = (pointer) => {
    let fn;
    const check = (data) => {
      fn = fn || ajv.compile({ $ref: `openrpc#${pointer}` });
      const ok = fn(data);
      check.errors = fn.errors;
      return ok;
    };
    return check;
  };

  const codes = new Set(doc.components.schemas.ErrorCode.enum);
  const methods = new Map();
  doc.methods.forEach((m, i) => {
    methods.set(m.name, {
      result: compile(`/methods/${i}/result/schema`),
      errors: new Set(m.errors.map((e) => e.data.code)),
    });
  });
  const notifications = new Map();
  doc['x-notifications'].forEach((n, i) => notifications.set(n.name, compile(`/x-notifications/${i}/params`)));

  function output(line, method) {
    let j;
    try {
      j = JSON.parse(line);
    } catch (e) {
      return `not JSON: ${e.message}`;
    }
    if (j === null || typeof j !== 'object' || Array.isArray(j)) return 'not an object';
    if (j.jsonrpc !== '2.0') return 'jsonrpc is not "2.0"';
    if ('method' in j) {
      if (!keysAre(j, ['jsonrpc', 'method', 'params'])) return 'a notification holds jsonrpc, method and params only';
      const check = notifications.get(j.method);
      if (!check) return `no notification ${JSON.stringify(j.method)} in the document`;
      if (!check(j.params)) return `"${j.method}" params${describe(ajv, check.errors)}`;
      return null;
    }
    if (!('id' in j)) return 'neither a notification nor a response';
    if ('error' in j && j.error && j.error.code === -32700) {
      return line === PARSE_ERROR ? null : `a parse error is written exactly as ${PARSE_ERROR}`;
    }
    if (keysAre(j, ['jsonrpc', 'id', 'result'])) {
      if (method === undefined) return null;  // a request the record did not see
      const m = methods.get(method);
      if (!m) return `a result for ${JSON.stringify(method)}, which the document does not have`;
      if (!m.result(j.result)) return `"${method}" result${describe(ajv, m.result.errors)}`;
      return null;
    }
    if (!keysAre(j, ['jsonrpc', 'id', 'error'])) return 'a response holds jsonrpc, id and result or error only';
    const e = j.error;
    if (!e || typeof e !== 'object' || !keysAre(e, ['code', 'message', 'data'])) return 'error holds code, message and data';
    if (e.code !== -32000) return `error code ${e.code}, not -32000`;
    if (!e.data || typeof e.data !== 'object' || !keysAre(e.data, ['code'])) return 'error data holds code only';
    const c = e.data.code;
    if (!codes.has(c)) return `unknown error code ${JSON.stringify(c)}`;
    if (typeof e.message !== 'string' || (e.message !== c && !e.message.startsWith(`${c}: `))) {
      return `message ${JSON.stringify(e.message)} is not ${c} or "${c}: …"`;
    }
    if (method === undefined) return null;
    const m = methods.get(method);
    if (!m) return c === 'UNKNOWN_METHOD' ? null : `${c} for ${JSON.stringify(method)}, which the document does not have`;
    if (!m.errors.has(c)) return `"${method}" does not list the error ${c}`;
    return null;
  }

  // Every schema at once, for a test of the document itself.
  function compileAll() {
    doc.methods.forEach((_, i) => ajv.compile({ $ref: `openrpc#/methods/${i}/result/schema` }));
    doc['x-notifications'].forEach((_, i) => ajv.compile({ $ref: `openrpc#/x-notifications/${i}/params` }));
  }

  return { doc, output, compileAll };
}

// Faults of one record, as "file:line: why: the line".
function checkRecord(v, file, text) {
  const faults = [];
  const asked = new Map();  // the request id as written back, to its method
  const lines = text.split('\n');
  const args = lines[0].startsWith('# ') ? lines[0].slice(2).split(' ') : [];
  if (args.some((a) => /^--?version(=|$)/.test(a))) return faults;
  lines.forEach((raw, i) => {
    if (raw === '') return;
    const body = raw.slice(2);
    if (raw.startsWith('> ')) {
      try {
        const r = JSON.parse(body);
        if (r && typeof r === 'object' && typeof r.method === 'string' && 'id' in r) {
          asked.set(JSON.stringify(r.id), r.method);
        }
      } catch {
        // a malformed request: its answer is the parse error
      }
      return;
    }
    if (!raw.startsWith('< ')) return;
    let method;
    try {
      const j = JSON.parse(body);
      if (j && typeof j === 'object' && 'id' in j) method = asked.get(JSON.stringify(j.id));
    } catch {
      // reported by output()
    }
    const why = v.output(body, method);
    if (why) faults.push(`${file}:${i + 1}: ${why}: ${body.length > 400 ? body.slice(0, 400) + '…' : body}`);
  });
  return faults;
}

module.exports = { makeValidator, checkRecord };

if (require.main === module) {
  const v = makeValidator(process.env.FERROVANE_OPENRPC || DEFAULT_DOC);
  let faults = [];
  for (const f of process.argv.slice(2)) faults = faults.concat(checkRecord(v, f, fs.readFileSync(f, 'utf8')));
  for (const f of faults) console.log(f);
  process.exit(faults.length ? 1 : 0);
}
