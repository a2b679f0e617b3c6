// Loads the page's classic scripts into one fresh context without a DOM, the way the page
// shares their globals, so node's tests can call the pure helpers.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const UI = path.join(__dirname, '..', '..', 'ui');

// The page's scripts in index.html's order, without the theme boot and the bridge (a test
// hands in a `core` of its own) and without the files later work adds.
const PAGE = [...fs.readFileSync(path.join(UI, 'index.html'), 'utf8').matchAll(/<script src="([^"]+)"><\/script>/g)]
  .map((m) => m[1])
  .filter((s) => s !== 'theme-boot.js' && s !== 'core/bridge.js' && fs.existsSync(path.join(UI, s)));
// The shared helpers every piece loads after.
const CORE = PAGE.filter((s) => s.startsWith('core/'));

function memoryStorage(init = {}, { refuse = false } = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k) => { if (refuse) throw new Error('denied'); return m.has(k) ? m.get(k) : null; },
    setItem: (k, v) => { if (refuse) throw new Error('denied'); m.set(k, String(v)); },
    removeItem: (k) => { if (refuse) throw new Error('denied'); m.delete(k); },
    map: m,
  };
}

// Returns { ev(expr), ctx, warnings, storage }.
function loadPage({ storage = memoryStorage(), scripts = [...CORE, 'main.js'], globals = {} } = {}) {
  const warnings = [];
  const ctx = vm.createContext({
    localStorage: storage,
    console: { warn: (...a) => warnings.push(a.join(' ')), log() {}, error() {} },
    setTimeout, clearTimeout, queueMicrotask,
    ...globals,
  });
  for (const s of scripts) vm.runInContext(fs.readFileSync(path.join(UI, s), 'utf8'), ctx, { filename: s });
  return { ev: (expr) => vm.runInContext(expr, ctx), ctx, warnings, storage };
}

// A page of the shell and the given pieces whose native side answers from a script:
// `answers[cmd]` is a value, a function of the arguments, or an Error to reject with.
// Every call is recorded in `calls`.
function scriptedPage({ lang = 'zh', answers = {}, pieces = [] } = {}) {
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
  const p = loadPage({ storage: memoryStorage({ 'pexil.lang': lang }), scripts: [...CORE, 'main.js', ...pieces], globals: { core } });
  p.calls = calls;
  return p;
}

// A signed-in page with every piece on the console view: a recording invoke answering from
// `answers` (a value, a function of the arguments, or an Error to reject with), a manual
// timer queue (`timers`, `runTimers()`), recorded toasts and a clock of its own (`__now`).
// `shell`: what the bridge says of the host ({window, present}); none by default.
function consolePage({ lang = 'zh', answers = {}, vms = [], selected = '', virtualbox = true, shell = {} } = {}) {
  const calls = [];
  const timers = [];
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
  const p = loadPage({
    storage: memoryStorage({ 'pexil.lang': lang }),
    scripts: PAGE,
    globals: {
      core,
      setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
      clearTimeout: () => {},
    },
  });
  p.calls = calls;
  p.timers = timers;
  p.toasts = [];
  p.ctx.__toasts = p.toasts;
  p.ev('toast = (m) => { __toasts.push(m); }');
  p.ctx.__now = 1_000_000;
  p.ev('Date.now = () => __now');
  p.S = p.ev('S');
  p.S.session = { logged_in: true, email: 'a@b.c', server_url: 'https://x', app_version: '0.2.47' };
  p.S.vms = { vms: JSON.parse(JSON.stringify(vms)), selected, running: vms.filter((v) => v.state === 'running').length, max_running: 3, virtualbox_found: virtualbox };
  p.S.view = 'dash';
  p.html = () => p.ev('vDash()');
  p.act = (name, data = {}) => p.ev('ACT')[name](data);
  p.t = (k, params) => p.ev('t')(k, params);
  p.runTimers = () => { const due = timers.splice(0); for (const x of due) x.fn(); return due; };
  return p;
}

// The one dictionary as the whole page merges it from the pieces' slices.
const pageDict = () => loadPage({ scripts: PAGE }).ev('DICT');

module.exports = { loadPage, memoryStorage, scriptedPage, consolePage, pageDict, UI, PAGE, CORE };
