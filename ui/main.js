// The page shell: rendering, navigation, dialogs, the click, input and key listeners, native
// events, the busy runner, timers and start-up; registered as the piece "shell" with its own
// state, actions and the close and quit dialogs. The core scripts before it hold the shared
// helpers (ui/core/); the pieces after it register their views, actions, dialogs, hooks and
// texts (ui/core/pieces.js), which the shell draws and runs from the tables.
// Without a DOM (node's tests) only the pure helpers are defined; nothing starts.
'use strict';

const NAV = [
  { key: 'home', label: 'nav.console', views: ['dash', 'setup', 'empty', 'net'] },
  { key: 'chat', label: 'nav.chat', views: ['chat'] },
  { key: 'proxy', label: 'nav.proxy', views: ['proxy'] },
  { key: 'billing', label: 'nav.billing', views: ['billing'] },
  { key: 'settings', label: 'nav.settings', views: ['settings'] },
];

let lastView = '';

/* ---------- state helpers ---------- */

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

/* ---------- rendering ---------- */

function vBoot() {
  return '<div class="boot" data-drag role="status" aria-live="polite"><img class="boot-logo" src="logo.png" width="72" height="72" alt=""><div class="boot-dots" aria-hidden="true"><i></i><i></i><i></i></div></div>';
}

// The views come from the pieces' registrations (a test may stand in a plain function).
function viewHtml() {
  const v = VIEWS[S.view];
  const draw = typeof v === 'function' ? v : v && v.draw;
  return typeof draw === 'function' ? draw() : '';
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
  for (const p of PIECES) if (p.afterRender) p.afterRender();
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
    const wait = n.key === 'chat' ? hook('chatWaitCount') || 0 : 0;
    return `<button class="tab" ${act}${cur} title="${title}">${t(n.label)}${wait ? `<span class="cm-navb">${wait}</span>` : ''}</button>`;
  }).join('');
  return `<nav class="hdr-nav" aria-label="${esc(t('nav.main'))}" data-drag>${tabs}</nav>`;
}

function header() {
  let right = hook('updHeaderButton') || '';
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
  // What the page shows is loaded by the piece that registered it.
  const v = VIEWS[view];
  try {
    if (v && typeof v.load === 'function') await v.load();
  } catch (e) {
    S.loadErr = parseErr(e).msg;
  }
  render();
}

async function enter() {
  // A page the user goes to while the lists load stays (the machines arrive after it).
  const from = S.view;
  const stays = () => S.view !== from || S.view === 'settings' || S.view === 'billing';
  const account = Promise.resolve(hook('loadAccount')).catch(() => true);
  const ann = Promise.resolve(hook('loadAnnouncements')).catch(() => {});
  Promise.resolve(hook('loadTips')).then(() => render(), () => {});
  invoke('image_status').then((r) => { S.imageStatus = r; render(); }, () => {});
  Promise.resolve(hook('checkUpdate', false)).catch(() => {});
  await hook('loadVms');
  if (!(S.vms && S.vms.vms && S.vms.vms.length)) {
    if ((await account) === false) return;
    await ann;
    if (!stays()) S.view = homeView();
    if (S.view === 'setup') Promise.resolve(hook('loadPrecheck')).catch(() => {});
    render();
    return;
  }
  if (!stays()) S.view = 'dash';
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

/* ---------- dialogs ---------- */

function closeDialog(d) {
  const rows = ['tray', 'quit'].map((v) => {
    const text = t(v === 'quit' ? 'close.quit' : IS_MAC ? 'close.tray_mac' : 'close.tray');
    return `<label class="opt${d.choice === v ? ' sel' : ''}"><input type="radio" name="close-choice" data-act="close-pick" data-v="${v}"${d.choice === v ? ' checked' : ''}><span>${text}</span></label>`;
  }).join('');
  return `<h2 id="dt">${t('close.title')}</h2><div class="opts" role="radiogroup">${rows}</div>` +
    `<p class="muted small">${t('close.hint')}</p>` +
    `<label class="check"><input type="checkbox" data-act="close-remember"${d.remember ? ' checked' : ''}><span>${t('close.remember')}</span></label>` +
    dlgActs('', `<button class="btn primary" data-act="close-ok">${t('close.ok')}</button>`);
}

function quitDialog() {
  const n = runningCount();
  const hideable = !headlessHost();
  const body = n > 0 ? `<p>${tn('quit.p_n', n)}</p>${hideable ? `<p class="muted">${t('quit.minimize')}</p>` : ''}` : `<p>${t('quit.p_0')}</p>`;
  return `<h2 id="dt">${t('quit.title')}</h2>${body}` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn ${n > 0 ? 'danger-solid' : 'primary'}" data-act="quit-confirm">${t('quit.btn')}</button>`);
}

// The open dialog in its frame; a type no piece draws shows nothing.
function dialogHtml() {
  const d = S.dialog;
  const e = d && DLG[d.type];
  return e ? wrap(e.draw(d), e.cls) : '';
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

/* ---------- actions ---------- */

let copySeq = 0;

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

// A machine name holds at most 20 characters (code points, as the native rule counts them);
// the field stops there instead of letting the user type what the save will refuse.
const NAME_MAX = 20;
function capName(f, ev) {
  if (ev.isComposing) return f.value;
  const chars = Array.from(f.value);
  if (chars.length > NAME_MAX) f.value = chars.slice(0, NAME_MAX).join('');
  return f.value;
}

function onInput(ev) {
  const f = ev.target;
  const ds = f.dataset || {};
  const d = S.dialog;
  if (ds.model !== undefined) { S.form[ds.model] = f.value; return; }
  if (ds.modelRename !== undefined && S.renaming) { S.renaming.value = capName(f, ev); S.renaming.error = ''; return; }
  if (ds.modelQuery !== undefined) { S.listQuery = f.value; render(); return; }
  if (ds.modelNewname !== undefined && d) { d.name = capName(f, ev); d.edited = true; d.error = ''; return; }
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
  // The client update's progress belongs to its own dialog.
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

async function runBusy(label, fn, vmId, cancelable, skipSteps) {
  S.busy = label;
  S.busyVm = vmId || '';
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
    const { code, msg, general } = parseErr(e);
    if (code === 'CANCELLED') {
      toast(t('toast.cancelled'));
    } else if (code === 'RUN_LIMIT') {
      try { await hook('loadVms'); } catch (e2) { /* the dialog opens anyway */ }
      S.dialog = { type: 'runlimit', target: vmId };
    } else if (code === 'NEED_VIRTUALBOX') {
      S.dialog = { type: 'virtualbox', installOnly: true };
    } else {
      // A message English has no words for leaves the problem card's own explanation.
      S.err = { vmId, code, msg: general ? '' : msg };
    }
  }
  S.busy = '';
  S.busyVm = '';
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
  if (!S.busy && !S.updRunning) await hook('checkUpdate', false);
  if (S.view === 'dash' || S.view === 'settings') {
    try { S.imageStatus = await invoke('image_status'); } catch (e) { /* keep the old status */ }
  }
  render();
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
  guardedTimer(600000, pollVersions);
  guardedTimer(4000, async () => {
    hook('maybePromptUpdate');
    if (!pageVisible() || S.busy || S.renaming || S.listOpen || S.routeMenu) return;
    if (S.dialog && S.dialog.type !== 'lan' && S.dialog.type !== 'hostx') return;
    if ((S.view !== 'dash' && S.view !== 'settings') || inField()) return;
    if (!HOOKS.loadVms) return;
    const before = jsonText(S.vms);
    await hook('loadVms');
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
    // The pieces after this script register before anything else draws.
    await domReady();
    await listen('progress', onProgress);
    await listen('log', onLog);
    await listen('poll-tick', () => pollVersions());
    await listen('net-unstable', async () => {
      try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
      if (!S.routeMenu) render();
    });
    await listen('confirm-close', () => {
      // Without a window of its own there is nothing to hide: closing is quitting.
      if (headlessHost()) return openQuit();
      S.dialog = { type: 'close', choice: 'tray', remember: false };
      render();
      return undefined;
    });
    await listen('confirm-quit', () => openQuit());
    await listen('client-update', (ev) => hook('onBgUpdate', ev && ev.payload));
    invoke('client_update_status').then((st) => hook('onBgUpdate', st), () => {});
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

/* ---------- the shell as a piece ---------- */

piece({
  name: 'shell',
  // The account and the machine list start here: the shell reads both (home view, counts,
  // the machine list refresh) whichever pieces are there.
  state: {
    session: { logged_in: false, email: '', server_url: '', app_version: '' },
    view: 'boot',
    account: null,
    vms: { vms: [], selected: '', running: 0, max_running: 3, virtualbox_found: true, template_ready: false, image_version: '' },
    progress: null,
    sawImage: false,
    dl: null,
    installError: '',
    imageStatus: null,
    dialog: null,
    err: null,
    busy: '',
    busyVm: '',
    logs: [],
    loadErr: '',
    conn: null,
    copied: '',
    steps: null,
  },
  views: { boot: vBoot },
  dialogs: { close: closeDialog, quit: quitDialog },
  actions: {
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
  },
  texts: {
    zh: {
      // close
      'close.title': '关闭窗口',
      'close.tray': '隐藏到任务栏托盘',
      'close.tray_mac': '隐藏窗口（程序坞里还在）',
      'close.quit': '退出主程序',
      'close.remember': '不再提醒我',
      'close.ok': '确定',
      'close.hint': '隐藏后虚拟机和代理服务照常运行，点托盘图标重新打开。可以在「设置」里改。',
      // quit
      'quit.title': '退出 PEXIL？',
      'quit.p_n': '现在有 <b>{n} 台虚拟机</b>正在运行。退出客户端后，它们会<b>立刻断网</b>（这是保护机制，避免泄露你的真实网络）；重新打开客户端后会自动恢复。',
      'quit.minimize': '如果只是想把窗口收起来，可以最小化，不用退出。',
      'quit.p_0': '确定要退出 PEXIL 吗？',
      'quit.btn': '退出客户端',
    },
    en: {
      // close
      'close.title': 'Close window',
      'close.tray': 'Hide to the system tray',
      'close.tray_mac': 'Hide the window (stays in the Dock)',
      'close.quit': 'Quit the app',
      'close.remember': "Don't ask again",
      'close.ok': 'OK',
      'close.hint': 'VMs and the proxy service keep running while hidden; click the tray icon to reopen. You can change this in Settings.',
      // quit
      'quit.title': 'Quit PEXIL?',
      'quit.p_n': '<b>{n} virtual machines</b> are running. After you quit the client they will <b>go offline immediately</b> (a protection mechanism so your real network is not exposed); they recover automatically when you reopen the client.',
      'quit.p_n_1': '<b>{n} virtual machine</b> is running. After you quit the client it will <b>go offline immediately</b> (a protection mechanism so your real network is not exposed); it recovers automatically when you reopen the client.',
      'quit.minimize': 'If you just want to get the window out of the way, minimize it instead of quitting.',
      'quit.p_0': 'Are you sure you want to quit PEXIL?',
      'quit.btn': 'Quit',
    },
  },
});

if (HAS_DOM) {
  app.addEventListener('click', onClick);
  app.addEventListener('input', onInput);
  app.addEventListener('keydown', onAppKey);
  document.addEventListener('keydown', onDocKey);
  startTimers();
  startup();
}
