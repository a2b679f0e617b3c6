// Widgets every piece draws with: the toast, the dialog frame and its button row, the art
// row, copyable identifiers, the language buttons, the log panel and the busy card, and the
// clipboard copy behind the copy buttons.
import { langChoice, t } from './i18n.js';
import { hook, S } from './pieces.js';
import { busyText, esc, HAS_DOM, progressMsg } from './util.js';
import { I } from './icons.js';

/* ---------- toast ---------- */

let toastTimer = 0;
export function toast(msg, ms = 3500) {
  const el = HAS_DOM && document.getElementById('toast');
  if (!el) return;
  const fresh = el.classList.contains('hidden');
  el.textContent = msg;
  el.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastRoom(el);
  clearOfToast(fresh);
  toastTimer = setTimeout(hideToast, ms);
}

export function hideToast() {
  const el = HAS_DOM && document.getElementById('toast');
  if (!el) return;
  clearTimeout(toastTimer);
  el.classList.add('hidden');
  document.documentElement.style.removeProperty('--toast-room');
}

// While a toast shows, the scrolling view under it has room at its end for it (--toast-room,
// style.css), so whatever it stands over can scroll clear of it.
const TOAST_GAP = 12;
function toastRoom(el) {
  const bottom = parseFloat(getComputedStyle(el).bottom) || 0;
  document.documentElement.style.setProperty('--toast-room', `${Math.ceil(bottom + el.offsetHeight + TOAST_GAP)}px`);
}

// No control the user can see stays under a toast: the view under it scrolls so that the
// controls in the strip from the toast down to the view's bottom edge move up clear of it. This
// is looked at when the toast comes and at each render while it shows (a view that grew);
// controls that scrolling brought up from out of sight are not moved for again, and all moves
// together stay within twice the toast's room, so a page never walks away under a toast.
// A view the user is sent to starts at its top: no toast moves it until the user presses or
// types in it, from when a toast can be about what they did there. A press or a key in a
// dialog holds the view under it the same way: the toasts that follow are about the dialog's
// work, and the view the dialog closes back to stays where the user left it.
// `again`: a toast that just came, or 'view' for a new view under it.
const CONTROL = 'button, a[href], input, select, textarea, code, [data-act]';
let toastShift = 0;
let toastLet = new WeakSet();
let toastHeld = false;
if (HAS_DOM) {
  // Before the page's own handlers, which may send the user to another view.
  const inDialog = (e) => !!(e.target && e.target.closest && e.target.closest('.modal'));
  for (const ev of ['pointerdown', 'keydown', 'click']) window.addEventListener(ev, (e) => { toastHeld = inDialog(e); }, true);
}
export function clearOfToast(again = false) {
  if (again) {
    toastShift = 0;
    toastLet = new WeakSet();
  }
  if (again === 'view') toastHeld = true;
  if (toastHeld) return;
  const el = HAS_DOM && document.getElementById('toast');
  if (!el || el.classList.contains('hidden')) return;
  const bottom = parseFloat(getComputedStyle(el).bottom) || 0;
  // Where it stands once its entrance (a short slide) has ended.
  const top = window.innerHeight - bottom - el.offsetHeight;
  const { left, right } = el.getBoundingClientRect();
  const under = document.elementsFromPoint((left + right) / 2, top + el.offsetHeight / 2).find((e) => !el.contains(e));
  // The view that scrolls there (not a text box inside it).
  const scrolls = (e) => /^(auto|scroll)$/.test(getComputedStyle(e).overflowY) && !e.matches('textarea, input, select') &&
    e.scrollHeight > e.clientHeight;
  let box = under;
  while (box && box !== document.body && !scrolls(box)) box = box.parentElement;
  if (!box || box === document.body) return;
  const edge = Math.min(window.innerHeight, box.getBoundingClientRect().bottom);
  const strip = () => [...box.querySelectorAll(CONTROL)].filter((c) => {
    const b = c.getBoundingClientRect();
    return b.width > 0 && b.bottom > top && b.top < edge && b.right > left && b.left < right;
  });
  const shown = strip();
  if (!shown.some((c) => !toastLet.has(c))) return;
  const low = Math.max(...shown.map((c) => c.getBoundingClientRect().bottom));
  const move = Math.ceil(Math.min(low - (top - TOAST_GAP), 2 * (bottom + el.offsetHeight + TOAST_GAP) - toastShift));
  if (move > 0) {
    const was = box.scrollTop;
    box.scrollTop = was + move;
    toastShift += box.scrollTop - was;
  }
  for (const c of strip()) toastLet.add(c);
}

/* ---------- layout pieces ---------- */

export function withArt(inner, art) {
  if (!art) return inner;
  return `<div class="art-row"><div class="art-tx">${inner}</div><div class="art" aria-hidden="true">${art}</div></div>`;
}

export function idChip(key, value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const label = t('id.' + key);
  const v = String(value);
  const done = S.copied === v;
  const aria = esc(done ? t('cp.done') : t('id.copy', { what: label }));
  return `<span class="idc"><span class="idk">${label}</span><span class="mono" title="${esc(v)}">${esc(v)}</span>` +
    `<button class="cpbtn${done ? ' done' : ''}" data-act="copy-id" data-v="${esc(v)}" aria-label="${aria}" title="${aria}">` +
    `${done ? I.check() : I.copy()}</button></span>`;
}

export function langSwitch(cls) {
  return ['zh', 'en'].map((l) => {
    const on = langChoice() === l;
    return `<button class="${cls}${on ? ' primary' : ''}" aria-pressed="${on}" data-act="set-lang" data-lang="${l}">${t('lang.' + l)}</button>`;
  }).join('');
}

/* ---------- dialog frame ---------- */

export function wrap(inner, cls = '') {
  return `<div class="modal" data-act="modal-bg"><div class="dlg${cls ? ' ' + cls : ''}" role="dialog" aria-modal="true" aria-labelledby="dt">${inner}</div></div>`;
}

export const dlgActs = (left, buttons) => `<div class="acts">${left || '<span></span>'}<div class="r">${buttons}</div></div>`;

/* ---------- clipboard ---------- */

export async function copyText(text) {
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
    let ok;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    ta.remove();
    return ok;
  }
}

/* ---------- log panel and busy card ---------- */

export function logLine(l) {
  return `<div class="ln"><span class="ts">${esc(l.ts)}</span> <span class="lv ${esc(l.level)}">${esc(l.level)}</span> ` +
    `<span class="tg">${esc(l.tag)}</span> <span>${esc(l.msg)}</span></div>`;
}

export function logBox() {
  const rows = S.logs.slice(-200);
  const body = rows.length ? rows.map(logLine).join('') : `<div class="none">${t('log.none')}</div>`;
  return `<section class="log" aria-label="${esc(t('log.label'))}"><div class="lh"><span>${t('log.label')}</span>` +
    `<button class="btn sm" data-act="copy-log">${t('log.copy')}</button></div>` +
    `<div class="lb" role="log" tabindex="0">${body}</div></section>`;
}

export function busyCard() {
  if (!S.busy) return '';
  const text = progressMsg(S.progress) || busyText(S.busy);
  // A step that can no longer be cancelled (VirtualBox's package manager at work) offers none.
  const cancelable = S.cancelable && !(S.progress && S.progress.cancelable === false);
  const cancel = cancelable ? ` <a href="#" class="linklike" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  return `<section class="card busy" role="status" aria-live="polite"><div class="bar"><i></i></div>` +
    `<p class="bt"><span>${esc(text)}</span>${cancel}</p>${hook('stepsCard') || ''}</section>`;
}
