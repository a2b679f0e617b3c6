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
  el.textContent = msg;
  el.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), ms);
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
  const cancel = S.cancelable ? ` <a href="#" class="linklike" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  return `<section class="card busy" role="status" aria-live="polite"><div class="bar"><i></i></div>` +
    `<p class="bt"><span>${esc(text)}</span>${cancel}</p>${hook('stepsCard') || ''}</section>`;
}
