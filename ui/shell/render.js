// The page's rendering (the shell's part of ui/): the tabs, the state helpers every view
// reads, the page drawn from the registered views and morphed into #app in place, the
// after-render fix-ups, the header, the home view and the dialog frame.
import { DICT, t } from '../core/i18n.js';
import { DLG, hook, PIECES, S, VIEWS } from '../core/pieces.js';
import { app, esc, IS_MAC } from '../core/util.js';
import { LOGO_URI } from '../core/logo.js';
import { morphInto } from '../core/morph.js';
import { clearOfToast, wrap } from '../core/widgets.js';

export const NAV = [
  { key: 'home', label: 'nav.console', views: ['dash', 'setup', 'empty', 'net'] },
  { key: 'chat', label: 'nav.chat', views: ['chat'] },
  { key: 'proxy', label: 'nav.proxy', views: ['proxy'] },
  { key: 'billing', label: 'nav.billing', views: ['billing'] },
  { key: 'settings', label: 'nav.settings', views: ['settings'] },
];

let lastView = '';

/* ---------- state helpers ---------- */

export function selVm() {
  const list = (S.vms && S.vms.vms) || [];
  return list.find((v) => v.id === S.vms.selected) || list[0] || null;
}

export function available() {
  if (!S.account) return 0;
  return Math.max(0, (S.account.vm_count || 0) - (S.account.device_count || 0));
}

export function runningCount() {
  return ((S.vms && S.vms.vms) || []).filter((v) => v.state === 'running').length;
}

/* ---------- rendering ---------- */

export function vBoot() {
  return '<div class="boot" data-drag role="status" aria-live="polite"><img class="boot-logo" src="logo.png" width="72" height="72" alt=""><div class="boot-dots" aria-hidden="true"><i></i><i></i><i></i></div></div>';
}

// After the client quit, a page in a browser tab (the headless host) outlives it: it says so
// in place of every view and dialog, with the logo it holds itself.
export function vEnded() {
  return `<div class="boot ended" role="status" aria-live="polite"><img src="${LOGO_URI}" width="72" height="72" alt=""><h1>${t('quit.ended')}</h1><p class="muted">${t('quit.ended_d')}</p></div>`;
}

// That page's words in both languages, drawn unseen before the quit: the fonts they need come
// from the host while it is there, and a language switch after it asks it for none.
export async function endedFonts() {
  const probe = document.createElement('div');
  probe.setAttribute('aria-hidden', 'true');
  probe.style.visibility = 'hidden';
  probe.innerHTML = Object.values(DICT).map((d) => `<div class="boot ended"><h1>${d['quit.ended']}</h1><p class="muted">${d['quit.ended_d']}</p></div>`).join('');
  document.body.append(probe);
  void probe.offsetHeight;
  try {
    await document.fonts.ready;
  } finally {
    probe.remove();
  }
}

// The views come from the pieces' registrations (a test may stand in a plain function).
export function viewHtml() {
  const v = VIEWS[S.view];
  const draw = typeof v === 'function' ? v : v && v.draw;
  return typeof draw === 'function' ? draw() : '';
}

export function render() {
  if (!app) return;
  const ae = document.activeElement;
  let keep = null;
  if (ae && ae.id && ae !== document.body) {
    keep = { id: ae.id, s: null, e: null };
    try { keep.s = ae.selectionStart; keep.e = ae.selectionEnd; } catch (e) { /* no selection */ }
  }
  const before = app.querySelector('main.page');
  const entering = before && before.classList.contains('view-enter');
  const hadDialog = !!app.querySelector('.modal');
  morphInto(app, S.ended ? vEnded() : viewHtml() + dialogHtml());
  if (!hadDialog && app.querySelector('.modal')) tooltipAway();
  const page = app.querySelector('main.page');
  const newView = S.view !== lastView;
  if (newView) {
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
  clearOfToast(newView && 'view');
}

// The desktop window's tooltip (the `title` under the pointer) is looked at again when the
// pointer moves or a scroll moves what lies under it: a dialog opened by a key or by the
// accessibility bus would keep the tooltip of the button under the pointer on top of it. A
// scroll of a box over the whole window (invisible, one pixel) makes the window look again,
// and the dialog's backdrop has no tooltip. At the next frame: the render lays nothing out.
let tipNudge = null;
function tooltipAway() {
  if (!tipNudge) {
    tipNudge = document.createElement('div');
    tipNudge.className = 'tip-nudge';
    tipNudge.setAttribute('aria-hidden', 'true');
    tipNudge.append(document.createElement('i'));
    document.body.append(tipNudge);
  }
  requestAnimationFrame(() => { tipNudge.scrollTop = tipNudge.scrollTop ? 0 : 1; });
}

export function afterRender() {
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
  // A dialog that scrolls marks whether more lies under its buttons. The render lays nothing
  // out: it keeps the last mark, measured again at the next frame.
  const dlg = app.querySelector('.modal .dlg');
  if (dlg) {
    const more = () => { dlg.__moreOn = dlg.scrollTop + dlg.clientHeight < dlg.scrollHeight - 1; dlg.classList.toggle('more', dlg.__moreOn); };
    if (!dlg.__more) {
      dlg.__more = true;
      dlg.addEventListener('scroll', more);
      if (typeof ResizeObserver === 'function') new ResizeObserver(more).observe(dlg);
    }
    dlg.classList.toggle('more', !!dlg.__moreOn);
    requestAnimationFrame(more);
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

export function showNav() {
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

export function header() {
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

export function homeView() {
  if (S.vms && S.vms.vms && S.vms.vms.length) return 'dash';
  if (S.account && S.account.vm_count > 0) return 'setup';
  return 'empty';
}

// The open dialog in its frame; a type no piece draws shows nothing.
export function dialogHtml() {
  const d = S.dialog;
  const e = d && DLG[d.type];
  return e ? wrap(e.draw(d), e.cls) : '';
}

// The payment wait never closes by itself; the running update only once it shows an error.
export function dialogClosable(d) {
  if (!d) return false;
  if (d.type === 'paywait') return false;
  if (d.type === 'updating') return !!(d.err || d.error);
  return true;
}
