// Lint rules for the page (ui/): classic scripts in the browser, no build step, one global
// scope that all of them share. A script may use the browser's globals and what the shared
// scripts declare or publish at their top level (read from the scripts themselves below):
// the core (ui/core/) for everyone, the shell (ui/main.js) for the pieces. A piece never uses
// another piece's names: pieces reach each other through the registry (hooks, actions,
// views, dialogs), so a piece's globals stay its own. A name declared at the top level of two
// scripts is refused: the second declaration would break or silently replace the first.
import fs from 'node:fs';
import path from 'node:path';
import js from '@eslint/js';
import globals from 'globals';

const UI = path.join(import.meta.dirname, 'ui');

function scripts(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return scripts(p);
    return e.name.endsWith('.js') ? [p] : [];
  });
}

// Top-level declarations (the code keeps them at the start of a line) and the globals a
// wrapped script publishes on its root (`root.t = t`, `globalThis.C = ...`).
const DECL = /^(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm;
const PUBLISHED = /\b(?:root|globalThis)\.([A-Za-z_$][\w$]*)\s*=(?!=)/gm;

const declared = new Map(); // file (relative to the repository) -> its top-level names
const owner = new Map(); // top-level name -> file
const published = new Map(); // published name -> file
const clashes = [];
for (const file of scripts(UI)) {
  const rel = path.relative(import.meta.dirname, file);
  const text = fs.readFileSync(file, 'utf8');
  const names = new Set([...text.matchAll(DECL)].map((m) => m[1]));
  for (const m of text.matchAll(PUBLISHED)) published.set(m[1], rel);
  for (const n of names) {
    if (owner.has(n)) clashes.push(`${n} (${owner.get(n)}, ${rel})`);
    owner.set(n, rel);
  }
  declared.set(rel, names);
}
if (clashes.length) throw new Error('ui/: declared at the top level of two scripts: ' + clashes.join(', '));

// The scripts whose names a script may use: the core's for every script, the shell's for
// the pieces, and the names it publishes itself.
const SHELL = 'ui/main.js';
const isCore = (f) => f.startsWith('ui/core/');
function visible(rel, from) {
  if (from === rel) return true;
  if (isCore(from)) return true;
  return from === SHELL && !isCore(rel);
}
function shared(rel) {
  const own = declared.get(rel);
  const names = [...owner].filter(([, f]) => f !== rel && visible(rel, f)).map(([n]) => n)
    .concat([...published].filter(([n, f]) => !own.has(n) && visible(rel, f)).map(([n]) => n));
  return Object.fromEntries(names.map((n) => [n, 'readonly']));
}

export default [
  js.configs.recommended,
  {
    files: ['ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    rules: {
      // Top-level names are shared with the other scripts; caught errors are often ignored on purpose.
      'no-unused-vars': ['error', { vars: 'local', args: 'none', caughtErrors: 'none' }],
    },
  },
  ...[...declared.keys()].map((rel) => ({ files: [rel], languageOptions: { globals: shared(rel) } })),
  {
    // The dictionary also loads under node's require for the tests.
    files: ['ui/core/i18n.js'],
    languageOptions: { globals: { module: 'readonly' } },
  },
];
