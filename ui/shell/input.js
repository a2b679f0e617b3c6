// The page's input: the close and quit dialogs, the action runner behind every data-act, and
// the click, input and key listeners with their shortcuts.
import { t } from '../core/i18n.js';
import { ACT, hook, S } from '../core/pieces.js';
import { app, headlessHost, IS_MAC, parseErr, tn } from '../core/util.js';
import { dlgActs, toast } from '../core/widgets.js';
import { dialogClosable, homeView, NAV, render, runningCount, showNav } from './render.js';
import { go } from './nav.js';

/* ---------- dialogs ---------- */

export function closeDialog(d) {
  const rows = ['tray', 'quit'].map((v) => {
    const text = t(v === 'quit' ? 'close.quit' : IS_MAC ? 'close.tray_mac' : 'close.tray');
    return `<label class="opt${d.choice === v ? ' sel' : ''}"><input type="radio" name="close-choice" data-act="close-pick" data-v="${v}"${d.choice === v ? ' checked' : ''}><span>${text}</span></label>`;
  }).join('');
  return `<h2 id="dt">${t('close.title')}</h2><div class="opts" role="radiogroup">${rows}</div>` +
    `<p class="muted small">${t('close.hint')}</p>` +
    `<label class="check"><input type="checkbox" data-act="close-remember"${d.remember ? ' checked' : ''}><span>${t('close.remember')}</span></label>` +
    dlgActs('', `<button class="btn primary" data-act="close-ok">${t('close.ok')}</button>`);
}

export function quitDialog() {
  const n = runningCount();
  const hideable = !headlessHost();
  const body = n > 0 ? `<p>${tn('quit.p_n', n)}</p>${hideable ? `<p class="muted">${t('quit.minimize')}</p>` : ''}` : `<p>${t('quit.p_0')}</p>`;
  return `<h2 id="dt">${t('quit.title')}</h2>${body}` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn ${n > 0 ? 'danger-solid' : 'primary'}" data-act="quit-confirm">${t('quit.btn')}</button>`);
}

export async function openQuit() {
  try { await hook('loadVms'); } catch (e) { /* the dialog opens anyway */ }
  S.dialog = { type: 'quit' };
  render();
}

/* ---------- actions ---------- */

export async function runAct(name, data, ev) {
  const fn = ACT[name];
  if (!fn) return;
  try {
    await fn(data || {}, ev);
  } catch (e) {
    toast(parseErr(e).msg);
  }
}

/* ---------- listeners ---------- */

export function onClick(ev) {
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
// the field stops there instead of letting the user type what the save will refuse. What was
// cut (a pasted name) is said until the name is shorter again: `holder.cut`.
const NAME_MAX = 20;
function capName(f, ev, holder) {
  const was = !!holder.cut;
  if (!ev.isComposing) {
    const chars = Array.from(f.value);
    if (chars.length > NAME_MAX) {
      f.value = chars.slice(0, NAME_MAX).join('');
      holder.cut = true;
    } else if (chars.length < NAME_MAX) holder.cut = false;
  }
  if (holder.cut !== was) render();
  return f.value;
}

export function onInput(ev) {
  const f = ev.target;
  const ds = f.dataset || {};
  const d = S.dialog;
  if (ds.model !== undefined) { S.form[ds.model] = f.value; return; }
  if (ds.modelRename !== undefined && S.renaming) { S.renaming.error = ''; S.renaming.value = capName(f, ev, S.renaming); return; }
  if (ds.modelQuery !== undefined) { S.listQuery = f.value; render(); return; }
  if (ds.modelNewname !== undefined && d) { d.edited = true; d.error = ''; d.name = capName(f, ev, d); return; }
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

export function onAppKey(ev) {
  const f = ev.target;
  const ds = (f && f.dataset) || {};
  if (ev.key === 'Escape' && ds.modelSetq !== undefined) {
    ev.stopPropagation();
    if (S.setQ) runAct('set-clear');
    else f.blur();
    return;
  }
  // A "?" inside a feature's button is a span acting as a button: its keys work it, and
  // never the button around it (whose own action they would run instead).
  if ((ev.key === 'Enter' || ev.key === ' ') && f && f.tagName !== 'BUTTON' && f.getAttribute && f.getAttribute('role') === 'button' &&
    f.parentElement && f.parentElement.closest('button')) {
    ev.preventDefault();
    f.click();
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

export function inField() {
  const a = document.activeElement;
  return !!a && ['INPUT', 'TEXTAREA', 'SELECT'].includes(a.tagName);
}

export function onDocKey(ev) {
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
