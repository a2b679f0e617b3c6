// Lint rules for the page (ui/): ES modules in the browser, no build step. A module uses only
// its own names, the names it imports and the browser's (no-undef); every import is a path
// inside ui/ to a module that exports each name asked for, so a wrong import shows here and
// not first when the page loads; and imports follow the page's layers (page/imports, below).
// The theme boot script alone is a classic script: it runs in the head before the style sheets.
// No module imports one that leads back to it (page/no-circle): a circle of imports runs
// one of its modules before the others it uses are ready, and ties modules no layer can part.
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

// The chat view's own layers, lowest first: its state (the one state object, the stream's
// model, the diffs), the actions on the state (entering the page, opening and showing a
// session, the stream's events and reconnects, sending, answering, search), the views, and
// the chat's pieces. A module imports its own layer and those below it: the state tells the
// views that it changed through what they register with it (chatSubscribe), never by import.
const CHAT_LAYERS = [
  ['stream.js', 'diff.js'],
  ['session.js', 'send.js'],
  ['markdown.js', 'changes.js', 'render.js', 'cards.js', 'composer.js', 'list.js'],
  ['chat.js', 'texts.js', 'composer-helpers.js', 'nav.js', 'versions.js', 'project.js'],
];
const CHAT_LAYER_NAMES = ['state', 'actions', 'views', 'pieces'];
const chatLayer = (file) => CHAT_LAYERS.findIndex((l) => l.includes(path.basename(file)));
function chatLayered(from, to) {
  if (area(from) !== 'chat' || area(to) !== 'chat') return '';
  const [a, b] = [chatLayer(from), chatLayer(to)];
  if (a < 0 || b < 0) return `${path.basename(a < 0 ? from : to)} is in none of the chat's layers (eslint.config.mjs)`;
  return b > a ? `the chat's ${CHAT_LAYER_NAMES[a]} may not import its ${CHAT_LAYER_NAMES[b]}` : '';
}

// The modules a module imports (by `import` or `export ... from`), as absolute paths.
const importsOf = new Map();
function imported(file) {
  if (!importsOf.has(file)) {
    const out = [];
    try {
      const ast = espree.parse(fs.readFileSync(file, 'utf8'), { ecmaVersion: 'latest', sourceType: 'module' });
      for (const st of ast.body) {
        if (st.source && /^(Import|ExportNamed|ExportAll)Declaration$/.test(st.type)) out.push(path.resolve(path.dirname(file), st.source.value));
      }
    } catch (e) { /* a module that does not parse is reported by the parser itself */ }
    importsOf.set(file, out);
  }
  return importsOf.get(file);
}

// The shortest way of imports from `start` back to `goal`, or null.
function wayBack(start, goal) {
  const before = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const f = queue.shift();
    if (f === goal) {
      const way = [];
      for (let x = f; x !== null; x = before.get(x)) way.unshift(x);
      return way;
    }
    for (const g of imported(f)) if (!before.has(g) && fs.existsSync(g)) { before.set(g, f); queue.push(g); }
  }
  return null;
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
        const sub = chatLayered(context.filename, target);
        if (sub) {
          context.report({ node: node.source, message: `'${spec}': ${sub}` });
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

const noCircle = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    const here = path.dirname(context.filename);
    const check = (node) => {
      if (!node.source || !/^\.\.?\//.test(node.source.value)) return;
      const target = path.resolve(here, node.source.value);
      if (!fs.existsSync(target)) return;
      const way = wayBack(target, path.resolve(context.filename));
      if (!way) return;
      const names = [context.filename, ...way].map((f) => path.relative(UI, f)).join(' → ');
      context.report({ node: node.source, message: `'${node.source.value}' closes a circle of imports: ${names}` });
    };
    return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check };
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
    plugins: { page: { rules: { imports, 'no-circle': noCircle } } },
    rules: {
      'page/imports': 'error',
      'page/no-circle': 'error',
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
