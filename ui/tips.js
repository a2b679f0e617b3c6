// Feature tips: the "?" next to a feature, its bubble or card dialog, and showing each tip
// once by itself (again when its text changes). Built-in texts come from tips.md
// (builtin_tips); the service may override or switch off any spot (client_tips).
// A piece (ui/core/pieces.js).
import { curLang, t } from './core/i18n.js';
import { ACT, piece, S } from './core/pieces.js';
import { app, esc, HAS_DOM, invoke, IS_MAC } from './core/util.js';
import { dlgActs } from './core/widgets.js';
import { render } from './shell/render.js';

const TIPS_KEY = 'pexil.tips';
const TIPS_SEEN_KEY = 'pexil.tipsSeen';
const TIP_MAX_ITEMS = 6;

/* ---------- tips.md ---------- */

// spot → language → {title, lines}
export function parseTipsMd(md) {
  const out = {};
  let spot = null;
  let lang = null;
  for (const raw of String(md == null ? '' : md).split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('### ')) {
      if (spot === null) continue;
      const rest = line.slice(4).trim();
      const sp = rest.search(/\s/);
      lang = sp < 0 ? rest : rest.slice(0, sp);
      out[spot][lang] = { title: sp < 0 ? '' : rest.slice(sp).trim(), lines: [] };
    } else if (line.startsWith('## ')) {
      spot = line.slice(3).trim();
      lang = null;
      if (!Object.prototype.hasOwnProperty.call(out, spot)) out[spot] = {};
    } else if (line.startsWith('# ')) {
      spot = null;
      lang = null;
    } else if (line && spot !== null && lang !== null) {
      out[spot][lang].lines.push(line);
    }
  }
  return out;
}

// Item lines: [mac|win (: or ：)] heading | sentence [| https link]
export function parseTipText(text) {
  const items = [];
  for (const raw of String(text == null ? '' : text).split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    let os = '';
    let rest = line;
    const m = /^(mac|win)\s*[:：]\s*/i.exec(line);
    if (m) {
      os = m[1].toLowerCase();
      rest = line.slice(m[0].length);
    }
    const parts = rest.split('|').map((s) => s.trim());
    const h = parts[0] || '';
    const t = parts[1] || '';
    if (!h || !t) continue;
    const url = parts[2] && parts[2].startsWith('https://') ? parts[2] : '';
    items.push({ os, h, t, url });
  }
  return items;
}

/* ---------- which tip a spot has ---------- */

function tipOs() {
  const p = S.session && S.session.platform;
  if (p) return p === 'macos' ? 'mac' : 'win';
  return IS_MAC ? 'mac' : 'win';
}

export function tipFor(spot, lang = curLang()) {
  const remoteList = S.tips && Array.isArray(S.tips[lang]) ? S.tips[lang] : [];
  const remote = remoteList.find((x) => x && typeof x === 'object' && x.spot === spot);
  const blocks = (S.tipsBuiltin && Object.prototype.hasOwnProperty.call(S.tipsBuiltin, spot) && S.tipsBuiltin[spot]) || {};
  const builtin = blocks[lang] || blocks.zh || { title: '', lines: [] };
  let title;
  let items;
  if (remote) {
    if (remote.off === true) return null;
    title = typeof remote.title === 'string' && remote.title ? remote.title : builtin.title;
    items = Array.isArray(remote.items) ? remote.items : [];
  } else {
    title = builtin.title;
    items = parseTipText(builtin.lines.join('\n'));
  }
  const os = tipOs();
  items = items.filter((it) => it && typeof it === 'object' && (!it.os || it.os === os)).slice(0, TIP_MAX_ITEMS);
  return items.length ? { title, items } : null;
}

// Fingerprint of the tip as shown: any change of its text shows it again.
export function tipSig(tip) {
  const s = JSON.stringify({ title: tip.title, items: tip.items });
  let h = 0;
  for (const ch of s) h = (h * 31 + ch.charCodeAt(0)) | 0;
  return String(h);
}

// A spot's mark covers its tip in both languages: switching the language shows nothing
// again, a changed text in either language does.
export function spotSig(spot) {
  const both = ['zh', 'en'].map((l) => tipFor(spot, l) || { title: '', items: [] });
  return tipSig({ title: both.map((x) => x.title).join('\n'), items: [].concat(...both.map((x) => x.items)) });
}

/* ---------- seen marks ---------- */

// The stored marks with this run's own on top: when storage refuses writes, the marks made
// in this run still count.
function tipSeenMarks() {
  let stored = {};
  try {
    const v = JSON.parse(localStorage.getItem(TIPS_SEEN_KEY) || '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) stored = v;
  } catch (e) { /* unreadable: this run's marks only */ }
  return Object.assign({}, stored, S.tipSeen || {});
}

export function tipUnseen(spot) {
  return !!tipFor(spot) && tipSeenMarks()[spot] !== spotSig(spot);
}

export function markTipSeen(spot) {
  if (!tipFor(spot)) return;
  const sig = spotSig(spot);
  S.tipSeen = Object.assign({}, S.tipSeen || {}, { [spot]: sig });
  const marks = tipSeenMarks();
  try { localStorage.setItem(TIPS_SEEN_KEY, JSON.stringify(marks)); } catch (e) { /* this run only */ }
}

/* ---------- loading ---------- */

function storedTips() {
  try {
    const v = JSON.parse(localStorage.getItem(TIPS_KEY));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (e) {
    return null;
  }
}

export async function loadTips() {
  try {
    const md = await invoke('builtin_tips');
    if (typeof md === 'string') S.tipsBuiltin = parseTipsMd(md);
  } catch (e) { /* service tips only */ }
  try {
    const r = await invoke('client_tips');
    if (r && typeof r === 'object' && !Array.isArray(r)) {
      S.tips = r;
      try { localStorage.setItem(TIPS_KEY, JSON.stringify(r)); } catch (e) { /* this run only */ }
    }
  } catch (e) { /* the saved copy stays in use */ }
}

/* ---------- markup ---------- */

// `noted`: the row that holds the "?" shows a bubble's sentence as a line of its own
// (tipNote) in place of a bubble floating over the row, whose contents it would cover.
export function tipBtn(spot, inside, noted) {
  const tip = tipFor(spot);
  if (!tip) return '';
  const bub = tip.items.length === 1;
  const note = bub && !!noted;
  const cls = 'tipq' + (inside ? ' in' : '') + (bub ? ' bub' : '') + (note ? ' noted' : '') + (S.tipPop === spot ? ' open' : '');
  const aria = bub ? tip.items[0].t : t('tip.aria', { name: tip.title });
  const attrs = `class="${cls}" data-act="tip-open" data-spot="${esc(spot)}" aria-label="${esc(aria)}"` +
    (bub ? '' : ` title="${esc(tip.title)}"`) + (note ? ` aria-expanded="${S.tipPop === spot}"` : '');
  const inner = '?' + (bub && !note ? `<span class="tipbub" role="tooltip">${esc(tip.items[0].t)}</span>` : '');
  // A button cannot hold another button: inside a feature button the "?" is a span.
  return inside ? `<span role="button" tabindex="0" ${attrs}>${inner}</span>` : `<button type="button" ${attrs}>${inner}</button>`;
}

// The open bubble's sentence in its row, below what it explains (see tipBtn).
export function tipNote(spot) {
  const tip = S.tipPop === spot ? tipFor(spot) : null;
  return tip && tip.items.length === 1 ? `<p class="tipnote" role="note">${esc(tip.items[0].t)}</p>` : '';
}

function tipDialog(d) {
  const tip = tipFor(d.spot);
  let body = '<p class="muted">-</p>';
  if (tip) {
    body = '<div class="tipgrid">' + tip.items.map((it) =>
      `<div class="tipc"><div class="tipc-h">${esc(it.h)}</div><div class="tipc-b">${esc(it.t)}</div>` +
      (it.url ? `<a href="#" data-act="ann-link" data-url="${esc(it.url)}">${t('tip.more')}</a>` : '') + '</div>').join('') + '</div>';
  }
  return `<h2 id="dt">${tip ? esc(tip.title) : ''}</h2>${body}` +
    dlgActs('', `<button class="btn primary" data-act="tip-ok">${t('common.got_it')}</button>`);
}

/* ---------- showing by itself ---------- */

// For feature actions: shows the spot's tip first when it is unseen. `then` = {act, args}
// runs after "Got it". Returns true when the tip opened (the caller then stops).
export function tipFirst(spot, then) {
  if (S.dialog || !tipUnseen(spot)) return false;
  markTipSeen(spot);
  S.dialog = { type: 'tip', spot, then: then || null };
  render();
  return true;
}

// Only a bubble that opens in its row opens by itself: one floating over the page would cover
// what it explains, or a toast.
function autoTips() {
  if (!HAS_DOM || S.dialog || S.tipPop) return;
  for (const el of app.querySelectorAll('.tipq.bub.noted')) {
    const spot = el.getAttribute('data-spot');
    if (spot && tipUnseen(spot)) {
      markTipSeen(spot);
      S.tipPop = spot;
      render();
      return;
    }
  }
}

/* ---------- the piece ---------- */

piece({
  name: 'tips',
  state: { tips: storedTips(), tipsBuiltin: {}, tipSeen: {}, tipPop: '' },
  dialogs: { tip: { draw: tipDialog, cls: 'tipdlg' } },
  hooks: { loadTips, tipBtn, tipFirst, tipNote },
  // Checked once the render is over: showing a tip renders again.
  afterRender: () => queueMicrotask(autoTips),
  actions: {
    'tip-open': (a) => {
      const spot = a.spot || '';
      markTipSeen(spot);
      const tip = tipFor(spot);
      if (tip && tip.items.length === 1) {
        S.tipPop = S.tipPop === spot ? '' : spot;
      } else {
        S.dialog = { type: 'tip', spot };
      }
      render();
    },
    'tip-ok': () => {
      const d = S.dialog;
      S.dialog = null;
      render();
      const then = d && d.type === 'tip' ? d.then : null;
      if (then && then.act && ACT[then.act]) return ACT[then.act](Object.assign({}, then.args || {}));
      return undefined;
    },
  },
  texts: {
    zh: {
      // tip
      'tip.aria': '{name} 小提示',
      'tip.more': '了解更多',
    },
    en: {
      // tip
      'tip.aria': '{name} tips',
      'tip.more': 'Learn more',
    },
  },
});
