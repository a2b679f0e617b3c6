// Loads the page's modules into a fresh context without a DOM, so node's tests can call the
// pure helpers. Each page is a module graph of its own (its own state, registry and
// dictionary) with the globals the test hands in; needs node's --experimental-vm-modules.
//   ev(expr)   evaluates an expression (or statements) in the page's context, where every
//              export of every loaded module stands as a name, read live. A test may stand
//              in for the few functions of STAND_INS by assigning to them (`render = ...`);
//              every module that imports one then calls the stand-in.
'use strict';
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');
const vm = require('vm');

const UI = path.join(__dirname, '..', '..', 'ui');

// The page's entry and its pieces in the order it imports them.
const ENTRY = 'main.js';
const PIECES = [...fs.readFileSync(path.join(UI, ENTRY), 'utf8').matchAll(/^import '\.\/([^']+)';$/gm)].map((m) => m[1]);
// The shell: the core, the page's rendering and the piece "shell".
const SHELL = 'shell/shell.js';
// The whole page: every piece, nothing started.
const PAGE = [ENTRY];

// Every module of the page, the entry first, each after the module that first imports it.
const MODULES = (() => {
  const out = [];
  const visit = (rel) => {
    if (out.includes(rel)) return;
    out.push(rel);
    for (const m of fs.readFileSync(path.join(UI, rel), 'utf8').matchAll(/^(?:import|export)\b[^;]*?from '([^']+)';|^import '([^']+)';/gm)) {
      visit(path.posix.normalize(path.posix.join(path.posix.dirname(rel), m[1] || m[2])));
    }
  };
  visit(ENTRY);
  return out;
})();

// Functions a test may stand in for, by module: what every page redraws, navigates, shows and
// copies with, and the chat view's Markdown of streamed text.
const STAND_INS = {
  'shell/render.js': ['render'],
  'shell/nav.js': ['go'],
  'core/widgets.js': ['toast', 'copyText'],
  'chat/markdown.js': ['mdHtml'],
};
// The bridge to the native side is the test's own `core` (a global it hands in, or none).
const BRIDGE = 'core/bridge.js';

function memoryStorage(init = {}, { refuse = false } = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k) => { if (refuse) throw new Error('denied'); return m.has(k) ? m.get(k) : null; },
    setItem: (k, v) => { if (refuse) throw new Error('denied'); m.set(k, String(v)); },
    removeItem: (k) => { if (refuse) throw new Error('denied'); m.delete(k); },
    map: m,
  };
}

const sources = new Map();
function source(rel) {
  if (!sources.has(rel)) sources.set(rel, fs.readFileSync(path.join(UI, rel), 'utf8'));
  return sources.get(rel);
}

// A stand-in module: the real module's exports, with the stand-in names calling what the
// test set, else the real function.
function standInSource(rel, names) {
  const real = JSON.stringify('real:' + rel);
  return `import * as real from ${real};\nexport * from ${real};\n` +
    names.map((n) => `export function ${n}(...a) { const f = globalThis.__standIns[${JSON.stringify(n)}]; return (f || real.${n}).apply(this, a); }\n`).join('');
}

// Returns { ev(expr), ctx, warnings, storage, mod(rel) } once the modules have run, in order.
// `before(ctx)` runs in the fresh context before any module does; `bridge` 'page' loads the
// page's own bridge in place of the test's `core`.
async function loadPage({ storage = memoryStorage(), modules = [SHELL], globals = {}, before = null, bridge = 'test' } = {}) {
  if (typeof vm.SourceTextModule !== 'function') throw new Error('the page tests need node --experimental-vm-modules');
  const warnings = [];
  const ctx = vm.createContext({
    localStorage: storage,
    console: { warn: (...a) => warnings.push(a.join(' ')), log() {}, error() {} },
    setTimeout, clearTimeout, queueMicrotask,
    ...globals,
  });
  const standIns = Object.create(null);
  ctx.__standIns = standIns;
  if (before) before(ctx);
  const made = new Map(); // key ('real:x.js' or 'x.js') -> module
  const seen = new Map(); // rel -> module an importer gets
  function moduleFor(key) {
    if (made.has(key)) return made.get(key);
    const realOnly = key.startsWith('real:');
    const rel = realOnly ? key.slice(5) : key;
    const url = pathToFileURL(path.join(UI, rel)).href;
    let m;
    if (!realOnly && rel === BRIDGE && bridge === 'test') {
      m = new vm.SyntheticModule(['core'], function () { this.setExport('core', ctx.core); }, { context: ctx, identifier: url });
    } else if (!realOnly && STAND_INS[rel]) {
      m = new vm.SourceTextModule(standInSource(rel, STAND_INS[rel]), { context: ctx, identifier: url + '?stand-in' });
    } else {
      m = new vm.SourceTextModule(source(rel), { context: ctx, identifier: url });
    }
    made.set(key, m);
    if (!realOnly) seen.set(rel, m);
    m.rel = rel;
    return m;
  }
  const link = (specifier, from) => {
    if (specifier.startsWith('real:')) return moduleFor(specifier);
    if (!specifier.startsWith('.')) throw new Error(`${from.rel}: import of ${specifier} outside the page`);
    return moduleFor(path.posix.normalize(path.posix.join(path.posix.dirname(from.rel), specifier)));
  };
  for (const rel of modules) {
    const m = moduleFor(rel);
    await m.link(link);
    await m.evaluate();
  }

  // Every export of every module the page loaded, as the names `ev` sees.
  const scope = Object.create(null);
  for (const [rel, m] of seen) {
    const stand = STAND_INS[rel] || [];
    for (const name of Object.keys(m.namespace)) {
      if (Object.prototype.hasOwnProperty.call(scope, name)) throw new Error(`${name} is exported by two modules (${rel})`);
      const ns = m.namespace;
      const real = stand.includes(name) ? made.get('real:' + rel).namespace : ns;
      Object.defineProperty(scope, name, {
        get: () => (stand.includes(name) && standIns[name]) || real[name],
        set: (v) => {
          if (!stand.includes(name)) throw new TypeError(`${name} is ${rel}'s own; a test stands in only for ${Object.values(STAND_INS).flat().join(', ')}`);
          standIns[name] = v;
        },
        enumerable: true,
      });
    }
  }
  ctx.__scope = scope;
  const ev = (expr) => vm.runInContext(`with (__scope) {\n${expr}\n}`, ctx);
  const mod = (rel) => {
    const m = seen.get(rel);
    if (!m) throw new Error(`${rel} is not loaded`);
    return m.namespace;
  };
  return { ev, ctx, warnings, storage, mod };
}

// A page of the shell and the given pieces whose native side answers from a script:
// `answers[cmd]` is a value, a function of the arguments, or an Error to reject with.
// Every call is recorded in `calls`.
async function scriptedPage({ lang = 'zh', answers = {}, pieces = [] } = {}) {
  const calls = [];
  const core = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      const v = typeof a === 'function' ? a(args) : a;
      if (v instanceof Error) throw v;
      return v === undefined ? null : v;
    },
    listen: async () => () => {},
  };
  const p = await loadPage({ storage: memoryStorage({ 'pexil.lang': lang }), modules: [SHELL, ...pieces], globals: { core } });
  p.calls = calls;
  return p;
}

// A signed-in page with every piece on the console view: a recording invoke answering from
// `answers` (a value, a function of the arguments, or an Error to reject with), a manual
// timer queue (`timers`, `runTimers()`), recorded toasts and a clock of its own (`__now`),
// which `elapse(ms)` moves on, running each periodic timer (setInterval) as it falls due.
// `shell`: what the bridge says of the host ({window, present}); none by default.
async function consolePage({ lang = 'zh', answers = {}, vms = [], selected = '', virtualbox = true, shell = {} } = {}) {
  const calls = [];
  const timers = [];
  const intervals = [];
  // The page's clock, readable before the page has loaded (a piece may start a timer then).
  const START = 1_000_000;
  let page = null;
  const now = () => (page ? page.ctx.__now : START);
  const core = {
    ...shell,
    invoke: async (cmd, args) => {
      calls.push([cmd, args === undefined ? args : JSON.parse(JSON.stringify(args))]);
      const a = answers[cmd];
      if (typeof a === 'function') return a(args);
      if (a instanceof Error) throw a;
      return a === undefined ? null : a;
    },
    listen: async () => () => {},
  };
  const p = await loadPage({
    storage: memoryStorage({ 'pexil.lang': lang }),
    modules: PAGE,
    globals: {
      core,
      setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
      clearTimeout: () => {},
      setInterval: (fn, ms) => { intervals.push({ fn, ms, due: now() + ms }); return intervals.length; },
    },
  });
  p.calls = calls;
  p.timers = timers;
  p.toasts = [];
  p.ctx.__toasts = p.toasts;
  p.ev('toast = (m) => { __toasts.push(m); }');
  p.ctx.__now = START;
  page = p;
  p.ev('Date.now = () => __now');
  p.S = p.ev('S');
  p.S.session = { logged_in: true, email: 'a@b.c', server_url: 'https://x', app_version: '0.2.47' };
  p.S.vms = { vms: JSON.parse(JSON.stringify(vms)), selected, running: vms.filter((v) => v.state === 'running').length, max_running: 3, virtualbox_found: virtualbox };
  p.S.view = 'dash';
  p.html = () => p.ev('vDash()');
  p.act = (name, data = {}) => p.ev('ACT')[name](data);
  p.t = (k, params) => p.ev('t')(k, params);
  p.runTimers = () => { const due = timers.splice(0); for (const x of due) x.fn(); return due; };
  // Each timer runs to its end before the clock moves on, as the page's single thread runs them.
  p.elapse = async (ms) => {
    const end = p.ctx.__now + ms;
    for (;;) {
      const next = intervals.reduce((a, x) => (!a || x.due < a.due ? x : a), null);
      if (!next || next.due > end) break;
      p.ctx.__now = next.due;
      next.due += next.ms;
      await next.fn();
    }
    p.ctx.__now = end;
  };
  return p;
}

// The one dictionary as the whole page merges it from the pieces' slices.
const pageDict = async () => (await loadPage({ modules: PAGE })).ev('DICT');

module.exports = { loadPage, memoryStorage, scriptedPage, consolePage, pageDict, UI, ENTRY, PAGE, PIECES, MODULES, SHELL, STAND_INS };
