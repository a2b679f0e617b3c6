// The page shell: state, rendering with an in-place morph, navigation, the action table,
// dialogs, keyboard, native events, the busy runner, timers and start-up.
// Plain classic script: its globals (S, ACT, render, go, esc, t, invoke, listen, toast,
// parseErr, I, mascot, ...) are shared with the scripts that load after it.
// Without a DOM (node's tests) only the pure helpers are defined; nothing starts.
'use strict';

const HAS_DOM = typeof document !== 'undefined';

/* ---------- bridge ---------- */

function invoke(cmd, args) { return core.invoke(cmd, args || {}); }
function listen(ev, cb) { return core.listen(ev, cb); }

/* ---------- globals ---------- */

// Built-in service address offered on the login page until the saved one is known.
const DEFAULT_SERVER = 'https://api.pexil.app';

const app = HAS_DOM ? document.getElementById('app') : null;
const IS_MAC = typeof navigator !== 'undefined' &&
  /mac/i.test((navigator.platform || '') + ' ' + (navigator.userAgent || ''));

const NAV = [
  { key: 'home', label: 'nav.console', views: ['dash', 'setup', 'empty', 'net'] },
  { key: 'chat', label: 'nav.chat', views: ['chat'] },
  { key: 'proxy', label: 'nav.proxy', views: ['proxy'] },
  { key: 'billing', label: 'nav.billing', views: ['billing'] },
  { key: 'settings', label: 'nav.settings', views: ['settings'] },
];

let lastView = '';

const S = {
  session: { logged_in: false, email: '', server_url: '', app_version: '' },
  view: 'boot',
  setGroup: 'account',
  setQ: '',
  authMode: 'login',
  authError: '',
  form: { server: DEFAULT_SERVER, email: '', password: '' },
  account: null,
  vms: { vms: [], selected: '', running: 0, max_running: 3, virtualbox_found: true, template_ready: false, image_version: '' },
  report: null,
  setupError: '',
  progress: null,
  sawImage: false,
  dl: null,
  installError: '',
  imageStatus: null,
  dialog: null,
  listOpen: false,
  listQuery: '',
  renaming: null,
  err: null,
  busy: '',
  logs: [],
  plans: [],
  planId: '',
  qty: 1,
  order: null,
  payTimer: null,
  subs: [],
  bills: [],
  loadErr: '',
  conn: null,
  copied: '',
  steps: null,
};

// Calls a function that another piece of the front end defines, when it is there.
function hook(name, ...args) {
  const f = globalThis[name];
  return typeof f === 'function' ? f(...args) : undefined;
}

/* ---------- small helpers ---------- */

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

const CHAT_PREFIX = 'PEXIL [虚拟机·对话] ';
function parseErr(e) {
  const text = e && typeof e.message === 'string' && e.message ? e.message : String(e);
  let m = /^([A-Z_]+)\|([\s\S]*)$/.exec(text);
  if (m) return { code: m[1], msg: m[2] };
  m = /PEXIL \[虚拟机·对话\] #([a-z]+) ?([\s\S]*)$/.exec(text);
  if (m) {
    const key = 'chat.ge_' + m[1];
    return { code: '', msg: hasText(key) ? t(key, { d: m[2] }) : m[2] };
  }
  return { code: '', msg: text.startsWith(CHAT_PREFIX) ? text.slice(CHAT_PREFIX.length) : text };
}

let toastTimer = 0;
function toast(msg, ms = 3500) {
  const el = HAS_DOM && document.getElementById('toast');
  if (!el) return;
  el.textContent = msg;
  el.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), ms);
}

function money(cents) {
  const c = Math.round(Number(cents));
  const a = Math.abs(c);
  return '¥' + (c < 0 ? '-' : '') + Math.floor(a / 100) + '.' + String(a % 100).padStart(2, '0');
}

const twoDigits = (n) => String(n).padStart(2, '0');
function day(sec) {
  const d = new Date(Number(sec) * 1000);
  if (curLang() === 'en') return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
  return String(d.getFullYear()).padStart(4, '0') + '-' + twoDigits(d.getMonth() + 1) + '-' + twoDigits(d.getDate());
}

function selVm() {
  const list = (S.vms && S.vms.vms) || [];
  return list.find((v) => v.id === S.vms.selected) || list[0] || null;
}

function available() {
  if (!S.account) return 0;
  return Math.max(0, (S.account.vm_count || 0) - (S.account.device_count || 0));
}

function runningCount() {
  return ((S.vms && S.vms.vms) || []).filter((v) => v.state === 'running').length;
}

function withArt(inner, art) {
  if (!art) return inner;
  return `<div class="art-row"><div class="art-tx">${inner}</div><div class="art" aria-hidden="true">${art}</div></div>`;
}

function idChip(key, value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const label = t('id.' + key);
  const v = String(value);
  const done = S.copied === v;
  const aria = esc(done ? t('cp.done') : t('id.copy', { what: label }));
  return `<span class="idc"><span class="idk">${label}</span><span class="mono" title="${esc(v)}">${esc(v)}</span>` +
    `<button class="cpbtn${done ? ' done' : ''}" data-act="copy-id" data-v="${esc(v)}" aria-label="${aria}" title="${aria}">` +
    `${done ? I.check() : I.copy()}</button></span>`;
}

const hasCjk = (s) => /[\u4e00-\u9fff]/.test(String(s == null ? '' : s));

function localMsg(msg, fallback) {
  return msg && (curLang() === 'zh' || !hasCjk(msg)) ? msg : fallback;
}

const PM_STEPS = ['precheck', 'pexil', 'image', 'import', 'config', 'boot', 'vpn', 'migrate', 'update', 'done'];
function progressMsg(p) {
  if (!p) return '';
  if (curLang() !== 'en') return p.msg || '';
  if (p.sub) return t('step.' + p.sub) + '…';
  return PM_STEPS.includes(p.step) ? t('pm.' + p.step) : '';
}

function langSwitch(cls) {
  return ['zh', 'en'].map((l) => {
    const on = langChoice() === l;
    return `<button class="${cls}${on ? ' primary' : ''}" aria-pressed="${on}" data-act="set-lang" data-lang="${l}">${t('lang.' + l)}</button>`;
  }).join('');
}

// Busy labels are dictionary keys of the busy family; a caller may also set a ready text.
const busyText = (b) => (/^busy\.[a-z_]+$/.test(b) ? t(b) : b);

/* ---------- icons and mascot ---------- */

const icoSvg = (w, h, body, extra = '') =>
  `<svg width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" ${extra || 'aria-hidden="true"'} focusable="false">${body}</svg>`;
const icoLabel = (key) => `role="img" aria-label="${esc(t(key))}"`;
const icoStroke = (c) => `fill="none" stroke="${c}" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"`;

const I = {
  logo: (size = 28) => `<img src="logo.png" width="${size}" height="${size}" alt="PEXIL" style="display:block">`,
  ok: (size = 18) => `<svg class="ok-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.ok')} focusable="false"><circle cx="9" cy="9" r="9" fill="var(--ok)"/><path d="M5 9.2l2.6 2.6L13 6.5" ${icoStroke('#fff')}/></svg>`,
  warn: (size = 18) => `<svg class="warn-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.warn')} focusable="false"><path d="M9 1.5L17 16H1z" fill="var(--warn)" stroke="var(--warn)" stroke-linejoin="round"/><path d="M9 6.5v4.2M9 13.2v.1" ${icoStroke('#fff')}/></svg>`,
  fail: (size = 18) => `<svg class="fail-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.fail')} focusable="false"><rect x="1" y="1" width="16" height="16" rx="4" fill="var(--fail)"/><path d="M6 6l6 6M12 6l-6 6" ${icoStroke('#fff')}/></svg>`,
  idle: (size = 16) => `<svg width="${size}" height="${size}" viewBox="0 0 16 16" ${icoLabel('ico.off')} focusable="false"><circle cx="8" cy="8" r="6.5" fill="none" stroke="var(--faint)" stroke-width="1.6"/></svg>`,
  pen: (c = 'currentColor') => icoSvg(14, 14, `<path d="M2.5 11.5l.6-2.6 6.8-6.8 2 2-6.8 6.8zM8.8 3.2l2 2" ${icoStroke(c)}/>`),
  plus: (c = 'var(--muted)', size = 14) => `<svg width="${size}" height="${size}" viewBox="0 0 14 14" aria-hidden="true" focusable="false"><path d="M7 2.5v9M2.5 7h9" ${icoStroke(c)}/></svg>`,
  chev: (dir = 'down') => icoSvg(12, 12, `<path d="${dir === 'up' ? 'M3 7.5L6 4.5l3 3' : 'M3 4.5l3 3 3-3'}" ${icoStroke('currentColor')}/>`),
  upd: () => icoSvg(14, 14, `<path d="M7 10V2.5M4 5.5l3-3 3 3M2.5 12h9" ${icoStroke('currentColor')}/>`),
  dl: () => icoSvg(18, 18, `<path d="M9 2.5v9M5.5 8l3.5 3.5L12.5 8M3 15h12" ${icoStroke('currentColor')}/>`),
  monitor: () => icoSvg(20, 20, `<rect x="2.5" y="3" width="15" height="10.5" rx="1.5" ${icoStroke('currentColor')}/><path d="M10 13.5V17M6.5 17h7" ${icoStroke('currentColor')}/>`),
  gear: () => icoSvg(18, 18, `<circle cx="9" cy="9" r="2.4" ${icoStroke('currentColor')}/><path d="M9 1.8v2M9 14.2v2M1.8 9h2M14.2 9h2M3.9 3.9l1.4 1.4M12.7 12.7l1.4 1.4M3.9 14.1l1.4-1.4M12.7 5.3l1.4-1.4" ${icoStroke('currentColor')}/>`),
  power: () => icoSvg(18, 18, `<path d="M9 2.5V9M5.2 4.8a6 6 0 1 0 7.6 0" ${icoStroke('currentColor')}/>`),
  play: () => icoSvg(18, 18, '<path d="M5.5 3.5v11l9-5.5z" fill="currentColor"/>'),
  refresh: () => icoSvg(18, 18, `<path d="M14.5 9a5.5 5.5 0 1 1-1.6-3.9M14.5 2.8v3.4h-3.4" ${icoStroke('currentColor')}/>`),
  check: (c = 'currentColor') => icoSvg(14, 14, `<path d="M2.5 7.4l3 3 6-6.3" ${icoStroke(c)}/>`),
  x: (c = 'currentColor') => icoSvg(12, 12, `<path d="M3 3l6 6M9 3l-6 6" ${icoStroke(c)}/>`),
  copy: () => icoSvg(12, 12, `<rect x="4" y="4" width="6.5" height="6.5" rx="1.5" ${icoStroke('currentColor')} stroke-width="1.2"/><path d="M8 2.5V2a.8.8 0 0 0-.8-.8H2.3a.8.8 0 0 0-.8.8v4.9a.8.8 0 0 0 .8.8H3" ${icoStroke('currentColor')} stroke-width="1.2"/>`),
  win: () => icoSvg(18, 18, `<rect x="2" y="2.5" width="10" height="8" rx="1.2" ${icoStroke('currentColor')}/><rect x="6" y="7" width="10" height="8.5" rx="1.2" fill="var(--card)" stroke="currentColor" stroke-width="1.6"/>`),
  term: () => icoSvg(18, 18, `<rect x="2" y="3" width="14" height="12" rx="1.8" ${icoStroke('currentColor')}/><path d="M5 7.5l2.2 2L5 11.5M9 11.5h4" ${icoStroke('currentColor')}/>`),
  pulse: () => icoSvg(18, 18, `<path d="M1.5 9.5h3.2l2-5 3.4 9 2-4h4.4" ${icoStroke('currentColor')}/>`),
  tickBig: () => `<svg class="tick" width="20" height="20" viewBox="0 0 20 20" ${icoLabel('ico.selected')} focusable="false"><circle cx="10" cy="10" r="10" fill="var(--slate)"/><path d="M5.8 10.3l2.8 2.8 5.6-6" ${icoStroke('var(--ivory)')} stroke-width="2"/></svg>`,
};

const MC_TONE = {
  light: { cloud: '#D97757', screen: '#FFFFFF', dots: '#F0CBC0', face: '#D97757', sp1: '#D97757', sp2: '#D97757' },
  dark: { cloud: '#FFFFFF', screen: '#D97757', dots: '#F0CBC0', face: '#FFFFFF', sp1: '#FFFFFF', sp2: '#F0CBC0' },
};
const MC_MOTION = { idle: 'mc-float', wave: 'mc-wave', think: 'mc-floatslow', sleep: 'mc-breathe', happy: 'mc-hop', error: 'mc-shake' };

function mascot(state = 'idle', size = 120, tone = 'light') {
  const st = MC_MOTION[state] ? state : 'idle';
  const c = MC_TONE[tone] || MC_TONE.light;
  const eye = (x) => `<ellipse cx="${x}" cy="78" rx="4.2" ry="6" fill="${c.face}"/>`;
  const smile = `<path d="M101 92q9 8 18 0" fill="none" stroke="${c.face}" stroke-width="4" stroke-linecap="round"/>`;
  const spark = (x, y, r, fill, cls, op = 1) =>
    `<path class="${cls}" d="M${x} ${y - r}L${x + r * 0.3} ${y - r * 0.3}L${x + r} ${y}L${x + r * 0.3} ${y + r * 0.3}L${x} ${y + r}L${x - r * 0.3} ${y + r * 0.3}L${x - r} ${y}L${x - r * 0.3} ${y - r * 0.3}Z" fill="${fill}" opacity="${op}"/>`;
  let face = '';
  let extras = '';
  if (st === 'idle') {
    face = `<g class="mc-blink">${eye(96)}${eye(124)}</g>${smile}`;
    extras = spark(180, 40, 9, c.sp1, 'mc-twinkle') + spark(40, 52, 5, c.sp2, 'mc-twinkle', 0.5);
  } else if (st === 'wave') {
    face = `${eye(96)}<g class="mc-wink">${eye(124)}</g>${smile}`;
    extras = spark(180, 40, 9, c.sp1, 'mc-twinkle') + spark(40, 52, 5, c.sp2, 'mc-twinkle', 0.5);
  } else if (st === 'think') {
    face = `<g class="mc-look">${eye(96)}${eye(124)}</g>` +
      [0, 0.2, 0.4].map((d, i) => `<circle class="mc-dot" style="animation-delay:${d}s" cx="${100 + i * 10}" cy="96" r="3" fill="${c.face}"/>`).join('');
    extras = spark(180, 40, 8, c.sp1, 'mc-twinkle-fast');
  } else if (st === 'sleep') {
    face = `<path d="M91 79q5 4 10 0M119 79q5 4 10 0" fill="none" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/><circle cx="110" cy="94" r="3.5" fill="${c.face}"/>`;
    extras = `<text class="mc-zrise" x="170" y="44" font-size="18" font-weight="700" fill="${c.sp1}">z</text>` +
      `<text class="mc-zrise" style="animation-delay:1.5s" x="182" y="30" font-size="13" font-weight="700" fill="${c.sp1}">z</text>`;
  } else if (st === 'happy') {
    const heart = (x, y, s, cls, extra = '') =>
      `<path class="${cls}" ${extra} d="M${x} ${y + s * 0.9}C${x - s * 1.4} ${y - s * 0.1} ${x - s * 0.7} ${y - s * 1.1} ${x} ${y - s * 0.35}C${x + s * 0.7} ${y - s * 1.1} ${x + s * 1.4} ${y - s * 0.1} ${x} ${y + s * 0.9}Z" fill="${c.face}"/>`;
    face = heart(96, 78, 6, 'mc-beat') + heart(124, 78, 6, 'mc-beat') + smile;
    extras = heart(176, 48, 6, 'mc-hearts', 'fill-opacity="1"') +
      heart(44, 56, 5, 'mc-hearts', 'style="animation-delay:1.2s"') + spark(186, 70, 6, c.sp1, 'mc-twinkle');
  } else {
    face = `<g class="mc-flicker"><path d="M91 73l10 10M101 73l-10 10M119 73l10 10M129 73l-10 10" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/>` +
      `<path d="M98 96q3-4 6 0t6 0 6 0 6 0" fill="none" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/></g>`;
  }
  const h = Math.round((size * 150) / 180);
  return `<svg class="mascot" width="${size}" height="${h}" viewBox="20 10 180 150" aria-hidden="true" focusable="false">` +
    `<g class="mc-tb ${MC_MOTION[st]}">` +
    `<circle cx="78" cy="112" r="26" fill="${c.cloud}"/><circle cx="112" cy="100" r="34" fill="${c.cloud}"/><circle cx="146" cy="114" r="24" fill="${c.cloud}"/>` +
    `<rect x="44" y="112" width="132" height="32" rx="16" fill="${c.cloud}"/>` +
    `<rect x="72" y="52" width="76" height="62" rx="12" fill="${c.screen}" stroke="${c.cloud}" stroke-width="4"/>` +
    `<circle cx="82" cy="61" r="2.2" fill="${c.dots}"/><circle cx="89" cy="61" r="2.2" fill="${c.dots}"/><circle cx="96" cy="61" r="2.2" fill="${c.dots}"/>` +
    face + `</g>${extras}</svg>`;
}

/* ---------- rendering ---------- */

function vBoot() {
  return '<div class="boot" data-drag role="status" aria-live="polite"><img class="boot-logo" src="logo.png" width="72" height="72" alt=""><div class="boot-dots" aria-hidden="true"><i></i><i></i><i></i></div></div>';
}

// Views of other pieces are looked up when drawn, so a piece that is not there yet leaves
// a page with the header (and the tabs to leave it) instead of breaking the shell.
const VIEWS = {
  boot: 'vBoot', auth: 'vAuth', empty: 'vEmpty', billing: 'vBilling', setup: 'vSetup',
  installing: 'vInstalling', dash: 'vDash', settings: 'vSettings', net: 'vNet', proxy: 'vProxy', chat: 'vChat',
};

function viewHtml() {
  const name = VIEWS[S.view];
  if (!name) return '';
  const f = globalThis[name];
  if (typeof f === 'function') return f();
  if (S.view === 'chat') return header();
  return header() + '<main class="page"></main>';
}

function render() {
  if (!app) return;
  const ae = document.activeElement;
  let keep = null;
  if (ae && ae.id && ae !== document.body) {
    keep = { id: ae.id, s: null, e: null };
    try { keep.s = ae.selectionStart; keep.e = ae.selectionEnd; } catch (e) { /* no selection */ }
  }
  const before = app.querySelector('main.page');
  const entering = before && before.classList.contains('view-enter');
  morphInto(app, viewHtml() + dialogHtml());
  queueMicrotask(() => hook('autoTips'));
  const page = app.querySelector('main.page');
  if (S.view !== lastView) {
    lastView = S.view;
    if (page) {
      page.scrollTop = 0;
      page.classList.remove('view-enter');
      void page.offsetWidth;
      page.classList.add('view-enter');
    }
  } else if (page && entering && page === before) {
    // The markup does not carry the class; keep it so a running entrance is not cut short.
    page.classList.add('view-enter');
  }
  if (keep) {
    const el = document.getElementById(keep.id);
    if (el) {
      if (el !== document.activeElement) el.focus();
      if (keep.s !== null && keep.s !== undefined) {
        try { el.setSelectionRange(keep.s, keep.e); } catch (e) { /* not a text field */ }
      }
    }
  }
  afterRender();
}

function afterRender() {
  const strip = app.querySelector('.strip');
  if (strip) {
    const more = () => {
      if (strip.parentElement) strip.parentElement.classList.toggle('more', strip.scrollWidth > strip.clientWidth + strip.scrollLeft + 4);
    };
    if (!strip.__more) {
      strip.__more = true;
      strip.addEventListener('scroll', more);
    }
    more();
    const chip = strip.querySelector('.chip.sel');
    if (chip) {
      const l = chip.offsetLeft - strip.offsetLeft;
      const r = l + chip.offsetWidth;
      if (l < strip.scrollLeft) strip.scrollLeft = l - 8;
      else if (r > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = r - strip.clientWidth + 8;
    }
  }
  const lb = app.querySelector('.log .lb');
  if (lb) lb.scrollTop = lb.scrollHeight;
  const rn = app.querySelector('.chip.edit input');
  if (rn && rn !== document.activeElement) {
    rn.focus();
    rn.select();
  }
  hook('chatAfterRender');
}

function morphInto(root, html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  morphChildren(root, tpl.content);
}

const isModal = (n) => !!n && n.nodeType === 1 && n.classList.contains('modal');

function morphChildren(live, fresh) {
  let i = 0;
  for (const N of Array.from(fresh.childNodes)) {
    let L = live.childNodes[i];
    // Keep the open dialog's node (and the button under the pointer) when something before
    // it appears or disappears: pair dialog with dialog, never page content with the dialog.
    if (L && isModal(L) !== isModal(N)) {
      if (isModal(L)) {
        live.insertBefore(N, L);
        i++;
        continue;
      }
      let j = i + 1;
      while (j < live.childNodes.length && !isModal(live.childNodes[j])) j++;
      const m = live.childNodes[j];
      if (m) {
        // Bring the dialog to the cursor by moving the nodes before it behind it: moving
        // the dialog itself would take the focus out of it.
        const between = Array.from(live.childNodes).slice(i, j);
        const after = m.nextSibling;
        for (const x of between) live.insertBefore(x, after);
        L = m;
      }
    }
    i++;
    if (!L) { live.appendChild(N); continue; }
    if (L.nodeType !== N.nodeType || L.nodeName !== N.nodeName) { live.replaceChild(N, L); continue; }
    if (N.nodeType !== 1) {
      if (L.nodeValue !== N.nodeValue) L.nodeValue = N.nodeValue;
      continue;
    }
    for (const a of Array.from(L.attributes)) if (!N.hasAttribute(a.name)) L.removeAttribute(a.name);
    for (const a of Array.from(N.attributes)) if (L.getAttribute(a.name) !== a.value) L.setAttribute(a.name, a.value);
    if (L.getAttribute('data-own')) continue;
    const tag = L.nodeName.toUpperCase();
    if ((tag === 'INPUT' || tag === 'TEXTAREA') && L !== document.activeElement) {
      if (tag === 'TEXTAREA') {
        if (L.value !== N.textContent) L.value = N.textContent;
      } else if (L.type === 'checkbox' || L.type === 'radio') {
        const on = N.hasAttribute('checked');
        if (L.checked !== on) L.checked = on;
      } else {
        const v = N.getAttribute('value') || '';
        if (L.value !== v) L.value = v;
      }
    }
    morphChildren(L, N);
  }
  while (live.childNodes.length > i) live.removeChild(live.lastChild);
}

/* ---------- header and navigation ---------- */

function showNav() {
  return !!S.session.logged_in && !['auth', 'boot', 'installing'].includes(S.view);
}

function navTabs() {
  if (!showNav()) return '<nav class="hdr-nav" aria-hidden="true" data-drag></nav>';
  const tabs = NAV.map((n, i) => {
    const act = n.key === 'home' ? 'data-act="go-home"' : `data-act="go" data-view="${n.key}"`;
    const cur = n.views.includes(S.view) ? ' aria-current="page"' : '';
    const title = esc(t(n.label) + t('fmt.paren', { s: (IS_MAC ? '⌘' : 'Ctrl+') + (i + 1) }));
    let badge = '';
    if (n.key === 'chat') {
      const w = Number(hook('chatWaitCount')) || 0;
      if (w) badge = `<span class="cm-navb" aria-label="${esc(t('chat.st_waiting'))}">${w}</span>`;
    }
    return `<button class="tab" ${act}${cur} title="${title}">${t(n.label)}${badge}</button>`;
  }).join('');
  return `<nav class="hdr-nav" aria-label="${esc(t('nav.main'))}" data-drag>${tabs}</nav>`;
}

function header() {
  let right = '';
  if (S.update) {
    right += `<button class="btn hdr-btn upd-btn" data-act="update-ask" title="${esc(t('hdr.update_title'))}">${I.upd()}${t('hdr.update_btn', { v: esc(S.update.version) })}</button>`;
  }
  if (S.ann && S.ann.length) {
    const unread = (hook('annUnread') || []).length;
    right += `<button class="btn hdr-btn ann-btn" data-act="ann-open">${t('ann.title')}${unread ? `<span class="ann-badge">${unread}</span>` : ''}</button>`;
  }
  right += `<div class="who" data-drag><b>${esc(S.session.email)}</b><span>${t('hdr.version', { v: esc(S.session.app_version) })}</span></div>`;
  return `<header class="hdr" data-drag>` +
    `<button class="brand brand-btn" data-act="go-home" title="${esc(t('hdr.home'))}" aria-label="${esc(t('hdr.home_aria'))}"><img class="banner" src="banner.svg" height="30" alt="PEXIL"></button>` +
    navTabs() + `<div class="hdr-r" data-drag>${right}</div></header>` + (hook('annBanner') || '');
}

function homeView() {
  if (S.vms && S.vms.vms && S.vms.vms.length) return 'dash';
  if (S.account && S.account.vm_count > 0) return 'setup';
  return 'empty';
}

async function go(view) {
  if (view === 'settings' && S.view !== 'settings') S.setQ = '';
  S.view = view;
  S.dialog = null;
  S.listOpen = false;
  S.renaming = null;
  S.loadErr = '';
  render();
  try {
    if (view === 'billing') {
      const [subs, bills] = await Promise.all([invoke('subscriptions'), invoke('billing')]);
      S.subs = subs;
      S.bills = bills;
      await Promise.all([hook('loadAccount'), hook('loadVms'), hook('loadCloud')]);
    } else if (view === 'settings') {
      await hook('loadAccount');
      await hook('loadVms');
      try {
        const [diag, close] = await Promise.all([invoke('diag_enabled'), invoke('close_action')]);
        S.diagOn = diag;
        S.closeAction = close;
      } catch (e) { /* both stay */ }
      try { S.installId = await invoke('install_id'); } catch (e) { /* stays */ }
      try { S.subs = await invoke('subscriptions'); } catch (e) { /* stays */ }
    } else if (view === 'dash') {
      await hook('loadVms');
      await loadLogs();
    } else if (view === 'setup') {
      Promise.resolve(hook('loadPrecheck')).catch(() => {});
    } else if (view === 'proxy') {
      await hook('loadHp', true);
    } else if (view === 'chat') {
      await hook('loadVms');
      hook('chatEnter');
    }
  } catch (e) {
    S.loadErr = parseErr(e).msg;
  }
  render();
}

async function enter() {
  const account = Promise.resolve(hook('loadAccount')).catch(() => true);
  const ann = Promise.resolve(hook('loadAnnouncements')).catch(() => {});
  Promise.resolve(hook('loadTips')).then(() => render(), () => {});
  invoke('image_status').then((r) => { S.imageStatus = r; render(); }, () => {});
  Promise.resolve(hook('checkUpdate', false)).catch(() => {});
  await hook('loadVms');
  if (!(S.vms && S.vms.vms && S.vms.vms.length)) {
    if ((await account) === false) return;
    await ann;
    S.view = homeView();
    if (S.view === 'setup') Promise.resolve(hook('loadPrecheck')).catch(() => {});
    render();
    return;
  }
  if (S.view !== 'settings' && S.view !== 'billing') S.view = 'dash';
  render();
  account.then((ok) => { if (ok !== false && S.session.logged_in) render(); });
  ann.then(() => render());
  if (S.view === 'dash') loadLogs().then(() => render());
}

async function loadLogs() {
  try {
    const rows = await invoke('get_logs', { limit: 200 });
    if (Array.isArray(rows)) S.logs = rows;
  } catch (e) { /* keep the old entries */ }
}

/* ---------- login page ---------- */

function vAuth() {
  const reg = S.authMode === 'register';
  const steps = [1, 2, 3].map((i) =>
    `<li><span class="num">${i}</span><div><b>${t('auth.s' + i)}</b><p>${t('auth.s' + i + 'd')}</p></div></li>`).join('');
  const tabs = ['login', 'register'].map((m) =>
    `<button role="tab" class="atab" aria-selected="${S.authMode === m}" data-act="tab" data-mode="${m}">${t(m === 'login' ? 'auth.tab_login' : 'auth.tab_register')}</button>`).join('');
  const adv = S.advOpen || S.bootMsg || S.form.bootCode ? ' open' : '';
  return `<div class="auth"><div class="auth-drag" data-drag></div>` +
    `<aside><img class="banner" src="banner-white.svg" alt="PEXIL" height="44">${mascot('idle', 132, 'dark')}` +
    `<h1>${t('auth.hero')}</h1><ol class="steps">${steps}</ol><p class="legal tiny">PEXIL · ${t('auth.legal')}</p></aside>` +
    `<main class="auth-form"><div class="form">` +
    `<div class="atabs" role="tablist">${tabs}</div>` +
    `<h2>${t(reg ? 'auth.create' : 'auth.welcome')}</h2><p class="muted">${t('auth.sub')}</p>` +
    `<label class="field"><span>${t('auth.email')}</span><input type="email" id="email" autocomplete="username" data-model="email" value="${esc(S.form.email)}" placeholder="name@example.com"></label>` +
    `<label class="field"><span>${t('auth.password')}</span><input type="password" id="pw" autocomplete="${reg ? 'new-password' : 'current-password'}" data-model="password" value="${esc(S.form.password)}" placeholder="${esc(t('auth.pw_ph'))}"></label>` +
    `<p class="err" role="alert">${esc(S.authError)}</p>` +
    `<button class="btn primary full tall" data-act="auth-submit"${S.busy ? ' disabled' : ''}>${t(reg ? 'auth.submit_reg' : 'auth.tab_login')}</button>` +
    `<details class="adv" id="adv"${adv}><summary>${t('auth.advanced')}</summary>` +
    `<label class="field"><span>${t('auth.server')}</span><input type="text" id="server" data-model="server" value="${esc(S.form.server)}"></label>` +
    `${bootCodeField()}</details>` +
    `<div class="langs" role="group" aria-label="${esc(t('set.lang'))}">${langSwitch('linkbtn')}</div>` +
    `</div></main></div>`;
}

function bootCodeField() {
  const msg = S.bootMsg
    ? `<p role="status" class="${S.bootErr ? 'err' : 'muted'}">${esc(S.bootMsg)}</p>` : '';
  return `<div class="field"><label for="bootcode">${t('boot.label')}</label>` +
    `<textarea id="bootcode" class="code" rows="3" spellcheck="false" placeholder="pexil1.…" data-model="bootCode">${esc(S.form.bootCode)}</textarea>` +
    `<p class="muted small">${t('boot.hint')}</p>` +
    `<button class="btn sm" data-act="boot-apply"${S.busy ? ' disabled' : ''}>${t('boot.apply')}</button>${msg}</div>`;
}

async function doLogout(silent) {
  try { await invoke('logout'); } catch (e) { /* the local side is signed out anyway */ }
  S.session.logged_in = false;
  S.session.email = '';
  S.account = null;
  S.view = 'auth';
  S.dialog = null;
  S.authError = silent ? t('auth.expired') : '';
  render();
}

/* ---------- dialogs ---------- */

function wrap(inner, cls = '') {
  return `<div class="modal" data-act="modal-bg"><div class="dlg${cls ? ' ' + cls : ''}" role="dialog" aria-modal="true" aria-labelledby="dt">${inner}</div></div>`;
}

const dlgActs = (left, buttons) => `<div class="acts">${left || '<span></span>'}<div class="r">${buttons}</div></div>`;

// Dialog types drawn here: other pieces add theirs to DLG (and a frame class to DLG_CLS).
const DLG = {
  close(d) {
    const rows = ['tray', 'quit'].map((v) => {
      const text = t(v === 'quit' ? 'close.quit' : IS_MAC ? 'close.tray_mac' : 'close.tray');
      return `<label class="opt${d.choice === v ? ' sel' : ''}"><input type="radio" name="close-choice" data-act="close-pick" data-v="${v}"${d.choice === v ? ' checked' : ''}><span>${text}</span></label>`;
    }).join('');
    return `<h2 id="dt">${t('close.title')}</h2><div class="opts" role="radiogroup">${rows}</div>` +
      `<p class="muted small">${t('close.hint')}</p>` +
      `<label class="check"><input type="checkbox" data-act="close-remember"${d.remember ? ' checked' : ''}><span>${t('close.remember')}</span></label>` +
      dlgActs('', `<button class="btn primary" data-act="close-ok">${t('close.ok')}</button>`);
  },
  quit() {
    const n = runningCount();
    const body = n > 0 ? `<p>${t('quit.p_n', { n })}</p><p class="muted">${t('quit.minimize')}</p>` : `<p>${t('quit.p_0')}</p>`;
    return `<h2 id="dt">${t('quit.title')}</h2>${body}` +
      dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
        `<button class="btn ${n > 0 ? 'danger-solid' : 'primary'}" data-act="quit-confirm">${t('quit.btn')}</button>`);
  },
  logout() {
    const n = runningCount();
    const cond = n > 0 ? t('logout.cond_n', { n }) : t('logout.cond_0');
    return `<h2 id="dt">${t('logout.title')}</h2><p>${t('logout.p', { cond })}</p>` +
      dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
        `<button class="btn danger-solid" data-act="logout-confirm">${t('logout.btn')}</button>`);
  },
};

const DLG_CLS = { lan: 'wide', hostx: 'wide', share: 'wide', tip: 'tipdlg', buy: 'wide', hpconflict: 'wide', hprules: 'wide rules' };

function dialogHtml() {
  const d = S.dialog;
  if (!d) return '';
  const draw = DLG[d.type];
  if (typeof draw === 'function') return wrap(draw(d), DLG_CLS[d.type]);
  return hook('chatDialog', d, wrap) || '';
}

// The payment wait never closes by itself; the running update only once it shows an error.
function dialogClosable(d) {
  if (!d) return false;
  if (d.type === 'paywait') return false;
  if (d.type === 'updating') return !!(d.err || d.error);
  return true;
}

async function openQuit() {
  try { await hook('loadVms'); } catch (e) { /* the dialog opens anyway */ }
  S.dialog = { type: 'quit' };
  render();
}

/* ---------- clipboard ---------- */

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    // Some webviews refuse the async clipboard; the selection copy still works there.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    ta.remove();
    return ok;
  }
}

/* ---------- action table ---------- */

let copySeq = 0;

const ACT = {
  go: (a) => go(a.view),
  'go-home': () => go(homeView()),
  'go-settings': () => { S.setGroup = 'vms'; return go('settings'); },
  'go-billing': () => go('billing'),
  'dlg-settings': () => ACT['go-settings'](),
  'dlg-billing': () => ACT['go-billing'](),
  'dlg-close': () => { S.dialog = null; render(); },
  'modal-bg': (a, ev) => {
    if (!ev || !ev.target || !ev.target.classList || !ev.target.classList.contains('modal')) return;
    const d = S.dialog;
    if (d && d.type === 'tip') return ACT['tip-ok'] ? ACT['tip-ok']({}) : undefined;
    if (dialogClosable(d)) { S.dialog = null; render(); }
  },
  'set-lang': (a) => { setLang(a.lang); render(); },
  'copy-id': async (a) => {
    if (!(await copyText(a.v))) return;
    const seq = ++copySeq;
    S.copied = a.v;
    render();
    setTimeout(() => {
      if (seq === copySeq && S.copied === a.v) { S.copied = ''; render(); }
    }, 2000);
  },
  'copy-log': async () => {
    const text = S.logs.map((l) => [l.ts, l.level, l.tag, l.msg].join(' ')).join('\n');
    toast(t((await copyText(text)) ? 'toast.log_copied' : 'toast.copy_failed'));
  },
  'cancel-task': async () => {
    await invoke('cancel_task');
    toast(t('toast.cancelling'));
  },

  // close and quit
  'close-pick': (a) => { if (S.dialog && S.dialog.type === 'close') { S.dialog.choice = a.v; render(); } },
  'close-remember': () => { if (S.dialog && S.dialog.type === 'close') { S.dialog.remember = !S.dialog.remember; render(); } },
  'close-ok': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'close') return;
    if (d.remember) {
      try {
        await invoke('set_close_action', { action: d.choice });
        S.closeAction = d.choice;
      } catch (e) { /* the next close asks again */ }
    }
    if (d.choice === 'tray') {
      S.dialog = null;
      render();
      await invoke('hide_to_tray');
    } else {
      await openQuit();
    }
  },
  'set-close': async (a) => {
    try {
      await invoke('set_close_action', { action: a.v });
      S.closeAction = a.v;
    } catch (e) {
      toast(parseErr(e).msg);
    }
    render();
  },
  'quit-confirm': () => invoke('quit_app'),

  // login page and logout
  tab: (a) => { S.authMode = a.mode; S.authError = ''; render(); },
  'auth-submit': async () => {
    if (S.busy) return;
    S.authError = '';
    S.busy = 'busy.signing_in';
    render();
    try {
      const f = S.form;
      await invoke(S.authMode === 'register' ? 'register' : 'login', { server: f.server, email: f.email, password: f.password });
      f.password = '';
      S.session = await invoke('session_info');
    } catch (e) {
      S.busy = '';
      S.authError = parseErr(e).msg;
      render();
      return;
    }
    S.busy = '';
    S.view = 'dash';
    await enter();
  },
  'logout-ask': () => { S.dialog = { type: 'logout' }; render(); },
  'logout-confirm': () => { S.dialog = null; return doLogout(false); },
  'boot-apply': async () => {
    S.bootMsg = '';
    S.bootErr = false;
    render();
    try {
      const r = await invoke('apply_boot_code', { code: S.form.bootCode || '' });
      if (r && r.reachable != null) {
        if (S.session.logged_in) S.session.server_url = r.reachable;
        else S.form.server = r.reachable;
        S.bootMsg = t('boot.ok', { url: r.reachable });
        S.form.bootCode = '';
      } else {
        S.bootMsg = t('boot.saved_unreachable');
      }
    } catch (e) {
      S.bootErr = true;
      S.bootMsg = parseErr(e).msg;
    }
    render();
  },
};

async function runAct(name, data, ev) {
  const fn = ACT[name];
  if (!fn) return;
  try {
    await fn(data || {}, ev);
  } catch (e) {
    toast(parseErr(e).msg);
  }
}

/* ---------- listeners ---------- */

function onClick(ev) {
  const tg = ev.target && (ev.target.closest ? ev.target : ev.target.parentElement);
  const el = tg ? tg.closest('[data-act]') : null;
  const inside = (sel) => !!(tg && tg.closest(sel));
  if (S.tipPop && !inside('.tipq.bub')) {
    S.tipPop = null;
    if (!el) { render(); return; }
  }
  if (S.routeMenu && !inside('.rt-wrap')) {
    S.routeMenu = '';
    if (!el) { render(); return; }
  }
  if (S.dialog && S.dialog.subOpen && !inside('.dd-full')) {
    S.dialog.subOpen = false;
    if (!el) { render(); return; }
  }
  if (!el) {
    if (S.listOpen && !inside('.pop')) { S.listOpen = false; render(); }
    return;
  }
  const name = el.getAttribute('data-act');
  if (!ACT[name]) return;
  if (el.tagName === 'A') ev.preventDefault();
  if (name !== 'toggle-list' && S.listOpen && !inside('.pop')) S.listOpen = false;
  return runAct(name, Object.assign({}, el.dataset), ev);
}

function onInput(ev) {
  const f = ev.target;
  const ds = f.dataset || {};
  const d = S.dialog;
  if (ds.model !== undefined) { S.form[ds.model] = f.value; return; }
  if (ds.modelRename !== undefined && S.renaming) { S.renaming.value = f.value; S.renaming.error = ''; return; }
  if (ds.modelQuery !== undefined) { S.listQuery = f.value; render(); return; }
  if (ds.modelNewname !== undefined && d) { d.name = f.value; d.error = ''; return; }
  if (ds.modelPw !== undefined && d && d.type === 'chpw') { d[ds.modelPw] = f.value; return; }
  if (ds.modelHprule !== undefined && d) { d.input = f.value; return; }
  if (ds.modelHprf !== undefined && d) { d.filter = f.value; render(); return; }
  if (ds.modelHpq !== undefined) { S.hpQuery = f.value; render(); return; }
  if (ds.modelSetq !== undefined) {
    S.setQ = f.value;
    const m = app.querySelector('main.set-main');
    if (m) m.scrollTop = 0;
    render();
    return;
  }
  if (ds.modelHx !== undefined && d && d.type === 'hostx') { (d.form = d.form || {})[ds.modelHx] = f.value; d.err = ''; return; }
  if (ds.modelLan !== undefined && d && d.type === 'lan') { (d.form = d.form || {})[ds.modelLan] = f.value; d.err = ''; return; }
  if (ds.cfg === 'mem' && d && d.type === 'vmcfg' && !d.auto) {
    const list = hook('cfgMemList', d.res) || [];
    const i = Number(f.value);
    if (Number.isInteger(i) && i >= 0 && i < list.length) { d.mem = list[i]; d.err = ''; }
    render();
  }
}

function onAppKey(ev) {
  const f = ev.target;
  const ds = (f && f.dataset) || {};
  if (ev.key === 'Escape' && ds.modelSetq !== undefined) {
    ev.stopPropagation();
    if (S.setQ) runAct('set-clear');
    else f.blur();
    return;
  }
  if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229) return;
  let act = null;
  let data = {};
  if (ds.modelRename !== undefined) act = 'rename-save';
  else if (ds.modelNewname !== undefined) act = 'newvm-go';
  else if (ds.modelPw !== undefined) act = 'pw-go';
  else if (ds.modelHprule !== undefined) act = 'hpr-add';
  else if (ds.modelLan !== undefined && S.dialog) { act = 'lan-add'; data = { id: S.dialog.id }; }
  else if (S.view === 'auth' && f.tagName === 'INPUT') act = 'auth-submit';
  else if (f.classList && f.classList.contains('it')) {
    ev.preventDefault();
    f.click();
    return;
  }
  if (!act) return;
  ev.preventDefault();
  runAct(act, data);
}

function inField() {
  const a = document.activeElement;
  return !!a && ['INPUT', 'TEXTAREA', 'SELECT'].includes(a.tagName);
}

function onDocKey(ev) {
  const mod = ev.ctrlKey || ev.metaKey;
  if (mod && !ev.altKey && !ev.shiftKey) {
    const n = /^[1-5]$/.test(ev.key) ? Number(ev.key) : 0;
    if (n) {
      if (!showNav() || S.dialog || S.busy || S.renaming || inField()) return;
      ev.preventDefault();
      const tab = NAV[n - 1];
      go(tab.key === 'home' ? homeView() : tab.key);
      return;
    }
    if ((ev.key === 'f' || ev.key === 'F') && S.view === 'settings' && !S.dialog) {
      ev.preventDefault();
      const q = document.getElementById('set-q');
      if (q) { q.focus(); q.select(); }
      return;
    }
  }
  if (ev.key === 'Escape') {
    if (S.renaming) { S.renaming = null; render(); }
    else if (S.dialog && dialogClosable(S.dialog)) { S.dialog = null; render(); }
    else if (S.listOpen) { S.listOpen = false; render(); }
  }
}

/* ---------- native events, progress and log ---------- */

function speedSample(done, now) {
  const dl = S.dl;
  const last = dl && dl.samples[dl.samples.length - 1];
  // The first sample of a (resumed) download is a starting point, never speed.
  if (!last || done < last.d) {
    S.dl = { samples: [{ t: now, d: done }], speed: 0 };
    return;
  }
  dl.samples.push({ t: now, d: done });
  while (dl.samples.length > 2 && now - dl.samples[1].t >= 5000) dl.samples.shift();
  const first = dl.samples[0];
  const span = (now - first.t) / 1000;
  dl.speed = span < 2 ? 0 : (done - first.d) / span;
}

function onProgress(ev) {
  const p = (ev && ev.payload) || {};
  if (p.step === 'update' && S.dialog && S.dialog.type === 'updating') {
    hook('updProgress', p);
    return;
  }
  S.progress = p;
  hook('stepsOnProgress', p);
  if (p.step === 'image') {
    S.sawImage = true;
    if (p.done !== undefined && p.done !== null) speedSample(Number(p.done), performance.now());
  }
  if (S.view === 'installing' || S.busy) render();
}

function logLine(l) {
  return `<div class="ln"><span class="ts">${esc(l.ts)}</span> <span class="lv ${esc(l.level)}">${esc(l.level)}</span> ` +
    `<span class="tg">${esc(l.tag)}</span> <span>${esc(l.msg)}</span></div>`;
}

function logBox() {
  const rows = S.logs.slice(-200);
  const body = rows.length ? rows.map(logLine).join('') : `<div class="none">${t('log.none')}</div>`;
  return `<section class="log" aria-label="${esc(t('log.label'))}"><div class="lh"><span>${t('log.label')}</span>` +
    `<button class="btn sm" data-act="copy-log">${t('log.copy')}</button></div>` +
    `<div class="lb" role="log" tabindex="0">${body}</div></section>`;
}

function onLog(ev) {
  const l = ev && ev.payload;
  if (!l) return;
  S.logs.push(l);
  if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
  const lb = app && app.querySelector('.log .lb');
  if (!lb) return;
  const none = lb.querySelector('.none');
  if (none) none.remove();
  lb.insertAdjacentHTML('beforeend', logLine(l));
  lb.scrollTop = lb.scrollHeight;
}

function busyCard() {
  if (!S.busy) return '';
  const text = progressMsg(S.progress) || busyText(S.busy);
  const cancel = S.cancelable ? ` <a href="#" class="linklike" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  return `<section class="card busy" role="status" aria-live="polite"><div class="bar"><i></i></div>` +
    `<p class="bt"><span>${esc(text)}</span>${cancel}</p>${hook('stepsCard') || ''}</section>`;
}

async function runBusy(label, fn, vmId, cancelable, skipSteps) {
  S.busy = label;
  S.progress = null;
  hook('stepsReset');
  S.stepsSkip = skipSteps || null;
  S.err = null;
  S.conn = null;
  S.cancelable = !!cancelable;
  render();
  try {
    await fn();
    S.err = null;
  } catch (e) {
    const { code, msg } = parseErr(e);
    if (code === 'CANCELLED') {
      toast(t('toast.cancelled'));
    } else if (code === 'RUN_LIMIT') {
      try { await hook('loadVms'); } catch (e2) { /* the dialog opens anyway */ }
      S.dialog = { type: 'runlimit', target: vmId };
    } else if (code === 'NEED_VIRTUALBOX') {
      S.dialog = { type: 'virtualbox', installOnly: true };
    } else {
      S.err = { vmId, code, msg };
    }
  }
  S.busy = '';
  S.cancelable = false;
  try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
  try { await hook('loadAccount'); } catch (e) { /* keep the old account */ }
  await loadLogs();
  render();
}

/* ---------- polls and timers ---------- */

let lastPoll = 0;

async function pollVersions() {
  if (!S.session.logged_in || Date.now() - lastPoll < 60000) return;
  lastPoll = Date.now();
  if (S.view === 'dash' || S.view === 'settings') {
    try { S.imageStatus = await invoke('image_status'); } catch (e) { /* keep the old status */ }
  }
  if (!S.busy && !S.updRunning && typeof globalThis.checkUpdate === 'function') await checkUpdate(false);
  else render();
}

const pageVisible = () => !document.hidden;
const jsonText = (v) => JSON.stringify(v === undefined ? null : v);

// A periodic job that never overlaps itself and never lets a failure escape.
function guardedTimer(ms, work) {
  let running = false;
  setInterval(async () => {
    if (running) return;
    running = true;
    try { await work(); } catch (e) { /* the loaders keep their old data */ } finally { running = false; }
  }, ms);
}

function startTimers() {
  // step clock: the elapsed seconds of the current start-up step
  guardedTimer(1000, () => {
    if (pageVisible() && S.steps && S.steps.cur && (S.busy || S.view === 'installing')) render();
  });
  guardedTimer(3000, async () => {
    if (!pageVisible() || S.view !== 'proxy' || S.hpStarting) return;
    if (S.dialog && S.dialog.type !== 'hpconflict') return;
    if (typeof globalThis.loadHp !== 'function') return;
    const before = jsonText(S.hp);
    await loadHp(false);
    if (jsonText(S.hp) !== before) render();
  });
  guardedTimer(600000, pollVersions);
  guardedTimer(4000, async () => {
    hook('maybePromptUpdate');
    if (!pageVisible() || S.busy || S.renaming || S.listOpen || S.routeMenu) return;
    if (S.dialog && S.dialog.type !== 'lan' && S.dialog.type !== 'hostx') return;
    if ((S.view !== 'dash' && S.view !== 'settings') || inField()) return;
    if (typeof globalThis.loadVms !== 'function') return;
    const before = jsonText(S.vms);
    await loadVms();
    if (jsonText(S.vms) !== before) render();
  });
  document.addEventListener('visibilitychange', () => {
    if (pageVisible() && Date.now() - lastPoll > 600000) pollVersions();
  });
}

/* ---------- start-up ---------- */

function domReady() {
  if (document.readyState !== 'loading') return Promise.resolve();
  return new Promise((r) => document.addEventListener('DOMContentLoaded', r, { once: true }));
}

async function startup() {
  render();
  try {
    // The scripts after this one (chat view, Feishu binding) load before anything else draws.
    await domReady();
    await listen('progress', onProgress);
    await listen('fusion-progress', (ev) => {
      const m = ev.payload && ev.payload.msg;
      if (S.fusionBusy && m) toast(m, 60000);
    });
    await listen('log', onLog);
    await listen('poll-tick', () => pollVersions());
    await listen('net-unstable', async () => {
      try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
      if (!S.routeMenu) render();
    });
    await listen('client-update', (ev) => hook('onBgUpdate', ev.payload));
    try { hook('onBgUpdate', await invoke('client_update_status')); } catch (e) { /* no status yet */ }
    await listen('confirm-close', () => {
      S.dialog = { type: 'close', choice: 'tray', remember: false };
      render();
    });
    await listen('hp-changed', async () => {
      try { await hook('loadHp', false); } catch (e) { /* keep the old status */ }
      if (S.view === 'proxy') render();
    });
    await listen('confirm-quit', () => openQuit());
    const si = await invoke('session_info');
    S.session = Object.assign({ logged_in: false, email: '', server_url: '', app_version: '' }, si);
    if (S.session.server_url) S.form.server = S.session.server_url;
    if (S.session.email) S.form.email = S.session.email;
    if (S.session.logged_in) await enter();
    else { S.view = 'auth'; render(); }
  } catch (e) {
    S.view = 'auth';
    S.authError = parseErr(e).msg;
    render();
  }
}

if (HAS_DOM) {
  app.addEventListener('click', onClick);
  app.addEventListener('input', onInput);
  app.addEventListener('keydown', onAppKey);
  // The advanced block of the login page stays as the user left it across renders.
  app.addEventListener('toggle', (ev) => { if (ev.target && ev.target.id === 'adv') S.advOpen = ev.target.open; }, true);
  document.addEventListener('keydown', onDocKey);
  startTimers();
  startup();
}
