// Lint rules for the page (ui/): ES modules in the browser, no build step. A module uses only
// its own names, the names it imports and the browser's (no-undef); every import is a path
// inside ui/ to a module that exports each name asked for, so a wrong import shows here and
// not first when the page loads; and imports follow the page's layers (page/imports, below).
// The theme boot script alone is a classic script: it runs in the head before the style sheets.
import fs from 'node:fs';
import path from 'node:path';
import js from '@eslint/js';
import globals from 'globals';
import * as espree from 'espree';

const UI = path.join(import.meta.dirname, 'ui');

// The names a module exports (declarations and lists; the page uses no default exports).
const exportsOf = new Map();
function exported(file) {
  if (!exportsOf.has(file)) {
    const names = new Set();
    const ast = espree.parse(fs.readFileSync(file, 'utf8'), { ecmaVersion: 'latest', sourceType: 'module' });
    for (const st of ast.body) {
      if (st.type !== 'ExportNamedDeclaration') continue;
      const d = st.declaration;
      if (d && d.id) names.add(d.id.name);
      if (d && d.declarations) for (const v of d.declarations) names.add(v.id.name);
      for (const s of st.specifiers) names.add(s.exported.name);
    }
    exportsOf.set(file, names);
  }
  return exportsOf.get(file);
}

// The layers: ui/core/ imports only the core; ui/shell/ the core and the shell; a piece the
// core, the shell and its own feature (a file of its own, or the folder its modules share,
// ui/chat/); the entry (main.js) everything. Pieces reach each other through the registry.
const area = (file) => path.relative(UI, file).split(path.sep)[0];
function layered(from, to) {
  const [a, b] = [area(from), area(to)];
  if (a === 'main.js' || b === 'core') return true;
  if (a === 'core') return false;
  if (b === 'shell') return true;
  return a !== 'shell' && a === b;
}

const imports = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    const here = path.dirname(context.filename);
    return {
      ImportDeclaration(node) {
        const spec = node.source.value;
        const target = path.resolve(here, spec);
        if (!/^\.\.?\//.test(spec) || !spec.endsWith('.js')) {
          context.report({ node: node.source, message: `'${spec}': the page imports its own modules by relative path with .js` });
          return;
        }
        if (!target.startsWith(UI + path.sep) || !fs.existsSync(target)) {
          context.report({ node: node.source, message: `'${spec}' is no module of the page` });
          return;
        }
        if (!layered(context.filename, target)) {
          context.report({ node: node.source, message: `'${spec}': ${area(context.filename)} may not import from ${area(target)}` });
          return;
        }
        const names = exported(target);
        for (const s of node.specifiers) {
          if (s.type === 'ImportSpecifier' && !names.has(s.imported.name)) {
            context.report({ node: s, message: `'${spec}' does not export ${s.imported.name}` });
          } else if (s.type === 'ImportDefaultSpecifier') {
            context.report({ node: s, message: `'${spec}' has no default export` });
          }
        }
      },
    };
  },
};

export default [
  js.configs.recommended,
  {
    files: ['ui/**/*.js'],
    ignores: ['ui/theme-boot.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    plugins: { page: { rules: { imports } } },
    rules: {
      'page/imports': 'error',
      // Caught errors are often ignored on purpose.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
  {
    files: ['ui/theme-boot.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
    rules: { 'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }] },
  },
];
