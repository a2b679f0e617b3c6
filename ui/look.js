// Theme, interface zoom, interface and code fonts, the custom title bar and the rules that
// make the page feel like a desktop program. A piece (ui/core/pieces.js).
// Without a DOM (node's tests) nothing is applied.
import { core } from './core/bridge.js';
import { t } from './core/i18n.js';
import { hook, piece, PIECES, S } from './core/pieces.js';
import { app, esc, HAS_DOM, headlessHost, invoke, IS_MAC, listen, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { toast } from './core/widgets.js';
import { render } from './shell/render.js';
import { dd, MENU } from './shell/menus.js';

const THEME_KEY = 'pexil.theme';
const THEMES = ['system', 'light', 'dark'];
const UI_ZOOM_KEY = 'pexil.uiZoom';
const UI_ZOOMS = ['0.9', '1', '1.1', '1.25'];
const FONT_KEYS = { ui: 'pexil.font.ui', code: 'pexil.font.code' };
const FONT_VARS = { ui: '--sans', code: '--mono' };
const FONT_MENU_MAX = 300;

// `base`: the built-in stacks as the style sheet defines them, read before any chosen font
// applies; `list`: the installed families from system_fonts, null until a font menu first opens.
export const FONT = { base: { ui: '', code: '' }, list: null };
export let fontsLoading = false;

/* ---------- local storage: failures read as absent, writes may be refused ---------- */

function lsRead(k) {
  try { return globalThis.localStorage ? globalThis.localStorage.getItem(k) : null; } catch (e) { return null; }
}
function lsWrite(k, v) {
  try { globalThis.localStorage.setItem(k, v); } catch (e) { /* lasts for this run only */ }
}
function lsRemove(k) {
  try { globalThis.localStorage.removeItem(k); } catch (e) { /* lasts for this run only */ }
}

// The application (window or headless host) rather than a plain browser preview.
function bridgePresent() {
  return typeof core === 'object' && !!core && !!core.present;
}

// A call of the window or webview; missing or failing calls are ignored.
function winCall(name, args) {
  if (!bridgePresent()) return Promise.resolve(null);
  return invoke(name, args).catch(() => null);
}

/* ---------- theme ---------- */

export function themeChoice() {
  const v = lsRead(THEME_KEY);
  return THEMES.includes(v) ? v : 'system';
}

const darkQuery = HAS_DOM && typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

export function applyTheme() {
  const v = themeChoice();
  const dark = v === 'dark' || (v === 'system' && !!(darkQuery && darkQuery.matches));
  const was = document.documentElement.getAttribute('data-theme');
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  if (was && was !== (dark ? 'dark' : 'light')) hook('mmdThemeReset');
  winCall('plugin:window|set_theme', { theme: v === 'system' ? null : v });
}

/* ---------- zoom ---------- */

export function uiZoom() {
  const v = lsRead(UI_ZOOM_KEY);
  return UI_ZOOMS.includes(v) ? v : '1';
}

async function applyZoom(v) {
  await winCall('plugin:webview|set_zoom', { factor: Number(v) });
}

/* ---------- fonts ---------- */

export function fontGet(k) {
  return FONT_KEYS[k] ? lsRead(FONT_KEYS[k]) || '' : '';
}

export function fontQuote(f) {
  return '"' + String(f).replace(/["\\]/g, '') + '"';
}

function fontApply() {
  if (!HAS_DOM) return;
  const st = document.documentElement.style;
  for (const k of ['ui', 'code']) {
    const f = fontGet(k);
    if (f) st.setProperty(FONT_VARS[k], fontQuote(f) + ', ' + FONT.base[k]);
    else st.removeProperty(FONT_VARS[k]);
  }
}

async function fontsLoad() {
  if (FONT.list !== null) return;
  FONT.list = [];
  fontsLoading = true;
  try {
    const r = await invoke('system_fonts');
    if (Array.isArray(r)) FONT.list = r;
  } catch (e) {
    toast(parseErr(e).msg);
  }
  fontsLoading = false;
  render();
}

// Families the menu offers for k and the search text q (lower-cased, trimmed).
function fontMatches(k, q) {
  const list = Array.isArray(FONT.list) ? FONT.list : [];
  return list.filter((f) => {
    if (k === 'code' && !S.fontAll && !f.mono) return false;
    if (!q) return true;
    return String(f.name).toLowerCase().includes(q) || String(f.local).toLowerCase().includes(q);
  }).slice(0, FONT_MENU_MAX);
}

const fontTick = () => I.check('var(--clay)');

function fontItem(k, v, title, second, family, on) {
  const style = family ? ` style="font-family:${esc(family)}"` : '';
  return `<button class="cm-mi${on ? ' on' : ''}" role="menuitemradio" aria-checked="${on}" data-act="set-font" data-k="${k}" data-v="${esc(v)}">` +
    `<span class="cm-mi-c">${on ? fontTick() : ''}</span>` +
    `<span class="cm-mi-t"><b${style}>${title}</b>${second ? `<small>${second}</small>` : ''}</span></button>`;
}

export function fontPicker(k) {
  const key = 'font-' + k;
  const open = MENU.open === key;
  if (open && FONT.list === null) fontsLoad();
  const cur = fontGet(k);
  const known = cur && Array.isArray(FONT.list) ? FONT.list.find((f) => f.name === cur) : null;
  const label = cur ? esc(known ? known.local : cur) : t('set.font_default');
  let menu = '';
  if (open) {
    const q = String(S.fontQ || '').trim().toLowerCase();
    let list = '';
    if (!q) {
      list += fontItem(k, '', t('set.font_default'), t(k === 'ui' ? 'set.font_default_ui' : 'set.font_default_code'), FONT.base[k], !cur);
    }
    if (fontsLoading) {
      list += `<div class="cm-menu-f">${t('set.font_loading')}</div>`;
    } else {
      const hits = fontMatches(k, q);
      if (!hits.length) list += `<div class="cm-menu-f">${t('set.font_none')}</div>`;
      for (const f of hits) {
        list += fontItem(k, f.name, esc(f.local), f.local !== f.name ? esc(f.name) : '',
          fontQuote(f.name) + ', ' + FONT.base[k], f.name === cur);
      }
    }
    let foot = '';
    if (k === 'code') {
      foot = '<div class="cm-sep"></div>' +
        `<button class="cm-mi" role="menuitemcheckbox" aria-checked="${!!S.fontAll}" data-act="set-font-all">` +
        `<span class="cm-mi-c">${S.fontAll ? fontTick() : ''}</span><span class="cm-mi-t">${t('set.font_all')}</span></button>`;
    }
    menu = `<div class="cm-menu r fontm" role="menu">` +
      `<label class="vh" for="font-q">${t('set.font_search')}</label>` +
      `<input id="font-q" class="cm-search" type="search" placeholder="${esc(t('set.font_search'))}" value="${esc(S.fontQ || '')}" data-font-q autocomplete="off" spellcheck="false">` +
      `<div class="fontm-l">${list}</div>${foot}</div>`;
  }
  return `<div class="cm-wrap fontw">${dd(key, `<span class="fontdd-l">${label}</span>`, 'fontdd')}${menu}</div>`;
}

// The font menus' search box and outside clicks are the chat view's once it is there.
const ownMenus = () => !PIECES.some((p) => p.name === 'chat');

// The theme switch whose cross-fade is running; a newer switch ends it instead.
let fadeSeq = 0;

/* ---------- title bar ---------- */

const WIN_ICONS = {
  min: '<svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5.5h10" stroke="currentColor" stroke-width="1"/></svg>',
  max: '<svg class="i-max" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><rect x=".5" y=".5" width="9" height="9" fill="none" stroke="currentColor" stroke-width="1"/></svg>' +
    '<svg class="i-rest" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M2.5 2.5V.5h7v7h-2" fill="none" stroke="currentColor" stroke-width="1"/><rect x=".5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" stroke-width="1"/></svg>',
  close: '<svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M.5.5l9 9M9.5.5l-9 9" stroke="currentColor" stroke-width="1"/></svg>',
};

function titleBar() {
  const root = document.documentElement;
  if (bridgePresent() && IS_MAC) {
    root.classList.add('tb-mac');
    return;
  }
  const preview = new URLSearchParams(location.search).has('winctl');
  if (!preview && !bridgePresent()) return;
  root.classList.add('tb-win');
  const bar = document.createElement('div');
  bar.className = 'winctl';
  // The headless host has no window to minimise or maximise: closing (quitting) is all.
  bar.innerHTML = (headlessHost() ? ['close'] : ['min', 'max', 'close']).map((w) =>
    `<button type="button" data-w="${w}"${w === 'close' ? ' class="close"' : ''}>${WIN_ICONS[w]}</button>`).join('');
  document.body.appendChild(bar);
  const relabel = () => {
    for (const b of bar.querySelectorAll('[data-w]')) {
      const text = t('win.' + b.getAttribute('data-w'));
      b.setAttribute('aria-label', text);
      b.setAttribute('title', text);
    }
  };
  const sync = async () => {
    const m = await winCall('plugin:window|is_maximized');
    bar.classList.toggle('maxed', m === true);
  };
  relabel();
  window.addEventListener('pexil-lang', relabel);
  bar.addEventListener('click', async (ev) => {
    const b = ev.target.closest('[data-w]');
    if (!b) return;
    const w = b.getAttribute('data-w');
    if (w === 'min') await winCall('plugin:window|minimize');
    else if (w === 'max') { await winCall('plugin:window|toggle_maximize'); await sync(); }
    else if (w === 'close') await winCall('plugin:window|close');
  });
  sync();
  if (bridgePresent()) Promise.resolve(listen('window-resized', () => sync())).catch(() => {});
}

// Drag regions (data-drag) move the window; a double-click toggles maximised. Controls
// inside a region keep their clicks.
const DRAG_SKIP = 'button, a, input, textarea, select, label, summary, [data-act], [role="button"], [contenteditable]';

function dragTarget(ev) {
  const el = ev.target && ev.target.closest ? ev.target : null;
  if (!el) return null;
  const region = el.closest('[data-drag]');
  if (!region) return null;
  const ctl = el.closest(DRAG_SKIP);
  if (ctl && region.contains(ctl)) return null;
  return region;
}

function dragRegions() {
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || ev.detail > 1 || !dragTarget(ev)) return;
    winCall('plugin:window|start_dragging');
  });
  document.addEventListener('dblclick', async (ev) => {
    if (!dragTarget(ev)) return;
    await winCall('plugin:window|toggle_maximize');
    const bar = document.querySelector('.winctl');
    if (bar) bar.classList.toggle('maxed', (await winCall('plugin:window|is_maximized')) === true);
  });
}

/* ---------- native feel ---------- */

const EDITABLE = 'input, textarea, .selectable, .log';
const RELOAD_KEYS = new Set(['r', 'p', 'f', 'g', 'u', 's', '+', '=', '-', '0']);

function inEditable(el) {
  return !!(el && el.closest && el.closest(EDITABLE));
}

function nativeFeel() {
  const root = document.documentElement;
  if (!IS_MAC) root.classList.add('is-win');
  document.addEventListener('contextmenu', (ev) => { if (!inEditable(ev.target)) ev.preventDefault(); });
  window.addEventListener('dragover', (ev) => ev.preventDefault());
  window.addEventListener('drop', (ev) => ev.preventDefault());
  window.addEventListener('wheel', (ev) => { if (ev.ctrlKey) ev.preventDefault(); }, { passive: false });
  if (!bridgePresent()) return;
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'F5') { ev.preventDefault(); return; }
    if (!(ev.ctrlKey || ev.metaKey)) return;
    const k = String(ev.key).toLowerCase();
    if (ev.shiftKey && k === 'r') { ev.preventDefault(); return; }
    if (RELOAD_KEYS.has(k) && !inEditable(ev.target)) ev.preventDefault();
  });
}

/* ---------- the piece ---------- */

// Registered before the start-up below, which labels the window controls with its texts.
piece({
  name: 'look',
  // What the settings page offers and marks as chosen, and the font menus it shows.
  hooks: {
    lookChoices: () => ({ themes: THEMES, theme: themeChoice(), zooms: UI_ZOOMS, zoom: uiZoom() }),
    fontPicker,
  },
  actions: {
    'set-theme': (a) => {
      lsWrite(THEME_KEY, a.v);
      const root = document.documentElement;
      const seq = ++fadeSeq;
      root.classList.add('theme-fade');
      applyTheme();
      render();
      setTimeout(() => { if (seq === fadeSeq) root.classList.remove('theme-fade'); }, 260);
    },
    'set-zoom': async (a) => {
      lsWrite(UI_ZOOM_KEY, a.v);
      await applyZoom(uiZoom());
      render();
    },
    'set-font': (a) => {
      if (!FONT_KEYS[a.k]) return;
      if (a.v) lsWrite(FONT_KEYS[a.k], a.v);
      else lsRemove(FONT_KEYS[a.k]);
      MENU.open = '';
      S.fontQ = '';
      fontApply();
      render();
    },
    'set-font-all': () => {
      S.fontAll = !S.fontAll;
      render();
    },
  },
  texts: {
    zh: {
      // win
      'win.min': '最小化',
      'win.max': '最大化',
      'win.close': '关闭',
      // set (theme, zoom, fonts and the settings page)
      'set.theme': '外观',
      'set.theme_sub': '浅色、深色，或跟着系统切换',
      'set.theme_system': '跟随系统',
      'set.theme_light': '浅色',
      'set.theme_dark': '深色',
      'set.zoom': '界面字号',
      'set.zoom_sub': '整个界面一起放大或缩小',
      'set.zoom_09': '小',
      'set.zoom_1': '标准',
      'set.zoom_11': '大',
      'set.zoom_125': '特大',
      'set.font_ui': '界面字体',
      'set.font_ui_sub': '菜单、按钮和正文用的字体',
      'set.font_code': '代码字体',
      'set.font_code_sub': '代码、命令和日志用的等宽字体',
      'set.font_default': '默认',
      'set.font_default_ui': 'Inter + 思源黑体（内置）',
      'set.font_default_code': 'JetBrains Mono（内置）',
      'set.font_search': '搜索字体',
      'set.font_loading': '正在读取系统字体…',
      'set.font_none': '没有匹配的字体',
      'set.font_all': '显示全部字体（包括非等宽字体）',
    },
    en: {
      // win
      'win.min': 'Minimize',
      'win.max': 'Maximize',
      'win.close': 'Close',
      // set (theme, zoom, fonts and the settings page)
      'set.theme': 'Appearance',
      'set.theme_sub': 'Light, dark, or follow the system',
      'set.theme_system': 'System',
      'set.theme_light': 'Light',
      'set.theme_dark': 'Dark',
      'set.zoom': 'Text size',
      'set.zoom_sub': 'Makes the whole interface larger or smaller',
      'set.zoom_09': 'Small',
      'set.zoom_1': 'Default',
      'set.zoom_11': 'Large',
      'set.zoom_125': 'Extra large',
      'set.font_ui': 'Interface font',
      'set.font_ui_sub': 'Used for menus, buttons and text',
      'set.font_code': 'Code font',
      'set.font_code_sub': 'Monospaced font for code, commands and logs',
      'set.font_default': 'Default',
      'set.font_default_ui': 'Inter + Noto Sans SC (built in)',
      'set.font_default_code': 'JetBrains Mono (built in)',
      'set.font_search': 'Search fonts',
      'set.font_loading': 'Loading system fonts…',
      'set.font_none': 'No matching fonts',
      'set.font_all': 'Show all fonts (including proportional)',
    },
  },
});

/* ---------- load ---------- */

if (HAS_DOM) {
  nativeFeel();
  applyTheme();
  if (darkQuery) {
    const onScheme = () => { if (themeChoice() === 'system') { applyTheme(); render(); } };
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', onScheme);
    else if (darkQuery.addListener) darkQuery.addListener(onScheme);
  }
  if (uiZoom() !== '1') applyZoom(uiZoom());
  const cs = getComputedStyle(document.documentElement);
  FONT.base = { ui: cs.getPropertyValue('--sans').trim(), code: cs.getPropertyValue('--mono').trim() };
  fontApply();
  titleBar();
  dragRegions();
  // The font menu's search box; the chat view takes this over once it is loaded.
  app.addEventListener('input', (ev) => {
    if (!ownMenus() || !ev.target.dataset || ev.target.dataset.fontQ === undefined) return;
    S.fontQ = ev.target.value;
    render();
  });
  app.addEventListener('click', (ev) => {
    if (!ownMenus() || !MENU.open) return;
    const tg = ev.target && ev.target.closest ? ev.target : null;
    if (tg && tg.closest('.cm-wrap, .cm-menu')) return;
    MENU.open = '';
    render();
  });
}
