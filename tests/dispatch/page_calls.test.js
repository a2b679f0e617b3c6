// The page and the native side agree on every command call: each literal
// `invoke('name', {...})` in the page's modules names a command of the table, passes only
// keys of its arguments and every required one. Drift between the two is otherwise only
// found when a user clicks. The table comes from the build's own definitions
// (PEXIL_COMMAND_TABLE runs the program that prints it); the page is read with ESLint's parser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Linter } = require('eslint');

const UI = path.join(__dirname, '..', '..', 'ui');

// The literal `invoke` calls of one module: the names it may call (both sides of a
// conditional name) and the keys it passes (null when not known: a spread, a variable).
function pageCalls(text, file) {
  const calls = [];
  const literal = (n) => (n.type === 'Literal' && typeof n.value === 'string' ? [n.value] : null);
  const names = (n) =>
    literal(n) ?? (n.type === 'ConditionalExpression' ? [literal(n.consequent), literal(n.alternate)].flat() : null);
  const keyOf = (p) => (p.type !== 'Property' || p.computed ? null : p.key.type === 'Identifier' ? p.key.name : p.key.value);
  const collect = {
    create: () => ({
      CallExpression(node) {
        if (node.callee.type !== 'Identifier' || node.callee.name !== 'invoke' || !node.arguments.length) return;
        const called = names(node.arguments[0]);
        if (!called || called.includes(null)) return; // a wrapper passing its own parameter on
        const arg = node.arguments[1];
        let keys = null;
        if (!arg) keys = [];
        else if (arg.type === 'ObjectExpression') {
          keys = arg.properties.map(keyOf);
          if (keys.includes(null)) keys = null;
        }
        calls.push({ where: `${file}:${node.loc.start.line}`, names: called, keys });
      },
    }),
  };
  const linter = new Linter();
  const config = {
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module' },
    plugins: { page: { rules: { calls: collect } } },
    rules: { 'page/calls': 'error' },
  };
  const fatal = linter.verify(text, [config], file).filter((m) => m.fatal);
  assert.deepEqual(fatal, [], `${file} does not parse`);
  return calls;
}

function pageScripts(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' || e.name === 'node_modules' ? [] : pageScripts(p);
    return e.name.endsWith('.js') ? [p] : [];
  });
}

test('the reader sees the shapes the page writes', () => {
  const calls = pageCalls(
    `
    invoke('list_vms');
    // invoke('in_a_comment')
    const s = "invoke('in_a_string')";
    const t = \`invoke('in_a_template') \${invoke('in_a_hole')}\`;
    async function f(mode, email, p, args, base, a) {
      await invoke(mode === 'r' ? 'register' : 'login', { server: f.server, email, 'password': p });
      invoke('set_vm_resources', args);
      invoke('create_order', { ...base, quantity: 1 });
      invoke('open_link', { url: a.url || '', n: f(1, 2) });
      core.invoke(cmd, args);
      invoke(cmd, args);
    }`,
    'x.js',
  );
  assert.deepEqual(
    calls.map((c) => [c.where, c.names, c.keys]),
    [
      ['x.js:2', ['list_vms'], []],
      ['x.js:5', ['in_a_hole'], []],
      ['x.js:7', ['register', 'login'], ['server', 'email', 'password']],
      ['x.js:8', ['set_vm_resources'], null],
      ['x.js:9', ['create_order'], null],
      ['x.js:10', ['open_link'], ['url', 'n']],
    ],
  );
});

test('every command call of the page matches the command table', (t) => {
  const bin = process.env.PEXIL_COMMAND_TABLE;
  if (!bin) {
    if (process.env.PEXIL_TESTS_STRICT) assert.fail('PEXIL_COMMAND_TABLE is not set');
    t.skip('PEXIL_COMMAND_TABLE is not set');
    return;
  }
  // Registration may look at the data folder: a fresh one, not the user's.
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-table-'));
  let table;
  try {
    table = JSON.parse(execFileSync(bin, { env: { ...process.env, PEXIL_DATA_DIR: data }, encoding: 'utf8' }));
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
  const rows = new Map(table.map((c) => [c.name, c]));
  const calls = pageScripts(UI).flatMap((f) => pageCalls(fs.readFileSync(f, 'utf8'), path.relative(UI, f)));
  assert.ok(calls.length > 0, 'no invoke(…) found under ui/');
  const problems = [];
  for (const c of calls) {
    for (const name of c.names) {
      const row = rows.get(name);
      if (!row) {
        problems.push(`${c.where}: ${name} is not a command`);
        continue;
      }
      if (!row.built) continue; // its arguments are not declared yet
      const known = new Set(row.args.map((a) => a.key));
      for (const k of c.keys ?? []) if (!known.has(k)) problems.push(`${c.where}: ${name} has no argument ${k}`);
      if (c.keys === null) continue;
      for (const a of row.args)
        if (!a.optional && !c.keys.includes(a.key)) problems.push(`${c.where}: ${name} needs ${a.key}`);
    }
  }
  assert.deepEqual(problems, []);
});
