// Announcements: the bar under the header with the most important unread one, the dialog
// with all of them, read marks kept on this computer, and the small Markdown subset of
// their bodies. A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { piece, S } from './core/pieces.js';
import { esc, invoke, parseErr } from './core/util.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';

const ANN_KEY = 'pexil.ann.dismissed';
const ANN_KEEP = 200;

/* ---------- read marks ---------- */

// The stored ids with this run's own marks behind them, so a refused write still counts
// for this run.
export function annRead() {
  let stored = [];
  try {
    const raw = localStorage.getItem(ANN_KEY);
    const v = raw === null ? [] : JSON.parse(raw);
    if (Array.isArray(v)) stored = v;
  } catch (e) { /* unreadable: this run's marks only */ }
  const mem = Array.isArray(S.annRead) ? S.annRead : [];
  return annUnique(stored.concat(mem));
}

function annUnique(ids) {
  const seen = new Set();
  const out = [];
  for (const id of ids) {
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(id);
  }
  return out;
}

export function markRead(ids) {
  const keep = annUnique(annRead().concat(ids || [])).slice(-ANN_KEEP);
  S.annRead = keep;
  try { localStorage.setItem(ANN_KEY, JSON.stringify(keep)); } catch (e) { /* this run only */ }
}

export function annUnread() {
  const read = new Set(annRead());
  return (Array.isArray(S.ann) ? S.ann : []).filter((a) => a && !read.has(a.id));
}

async function loadAnnouncements() {
  try {
    const r = await invoke('client_announcements');
    if (Array.isArray(r)) S.ann = r;
  } catch (e) { /* the earlier list stays */ }
}

/* ---------- markup ---------- */

export function annBanner() {
  const un = annUnread();
  if (!un.length) return '';
  const top = un.find((a) => a.personal === true) || un.find((a) => a.level === 'warning') || un[0];
  const warn = top.level === 'warning';
  return `<div class="annbar${warn ? ' warn' : ''}" role="status"><span class="ann-dot" aria-hidden="true"></span>` +
    (top.personal === true ? `<span class="ann-tag">${t('ann.personal')}</span>` : '') +
    `<span class="ann-t">${esc(top.title)}</span>` +
    (un.length > 1 ? `<span class="ann-more">${t('ann.more', { n: un.length - 1 })}</span>` : '') +
    `<button class="ann-link-btn" data-act="ann-open">${t('ann.view')}</button>` +
    `<button class="ann-x" data-act="ann-close" aria-label="${esc(t('ann.dismiss'))}" title="${esc(t('ann.dismiss'))}">×</button></div>`;
}

function annDialog() {
  const list = Array.isArray(S.ann) ? S.ann.filter((a) => a) : [];
  const body = list.length
    ? '<div class="ann-list">' + list.map((a) =>
      `<section class="ann${a.level === 'warning' ? ' warn' : ''}">` +
      (a.personal === true ? `<span class="ann-tag">${t('ann.personal')}</span>` : '') +
      `<b>${esc(a.title)}</b>` +
      (a.body ? `<div class="ann-b">${mdLite(a.body)}</div>` : '') + '</section>').join('') + '</div>'
    : `<p class="muted">${t('ann.none')}</p>`;
  return `<h2 id="dt">${t('ann.title')}</h2>${body}` +
    dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
}

/* ---------- body markup ---------- */

const MD_LINK = /\[([^\]\n]{1,200})\]\((https:\/\/[^\s)]{1,2000})\)/g;
const MD_ITEM = /^\s*[-*] +(.*\S.*)$/;

function mdEmph(s) {
  return s.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>').replace(/\*([^*\n]+)\*/g, '<i>$1</i>');
}

// Links first; bold and italic then run over the text around the links and over each
// link's own text, never over the markup of a link (a "*" in an address stays as it is).
function mdInline(line) {
  let out = '';
  let last = 0;
  MD_LINK.lastIndex = 0;
  let m;
  while ((m = MD_LINK.exec(line))) {
    out += mdEmph(line.slice(last, m.index)) +
      `<a href="#" data-act="ann-link" data-url="${m[2]}">${mdEmph(m[1])}</a>`;
    last = MD_LINK.lastIndex;
  }
  return out + mdEmph(line.slice(last));
}

// The whole text is escaped first, so nothing in it can become markup of its own.
export function mdLite(src) {
  const lines = esc(src).split(/\r?\n/);
  let html = '';
  let para = [];
  let items = [];
  const flushPara = () => {
    if (para.length) html += `<p>${para.map(mdInline).join('<br>')}</p>`;
    para = [];
  };
  const flushList = () => {
    if (items.length) html += `<ul>${items.map((i) => `<li>${mdInline(i)}</li>`).join('')}</ul>`;
    items = [];
  };
  for (const line of lines) {
    if (!line.trim()) {
      flushPara();
      flushList();
      continue;
    }
    const li = MD_ITEM.exec(line);
    if (li) {
      flushPara();
      items.push(li[1]);
    } else {
      flushList();
      para.push(line);
    }
  }
  flushPara();
  flushList();
  return html;
}

/* ---------- the piece ---------- */

piece({
  name: 'ann',
  state: { annRead: [] },
  dialogs: { ann: annDialog },
  hooks: { loadAnnouncements, annUnread, annBanner },
  actions: {
    'ann-open': () => {
      markRead((Array.isArray(S.ann) ? S.ann : []).filter((a) => a).map((a) => a.id));
      S.dialog = { type: 'ann' };
      render();
    },
    'ann-close': () => {
      markRead(annUnread().map((a) => a.id));
      render();
    },
    'ann-link': async (a) => {
      try {
        await invoke('open_link', { url: a.url || '' });
      } catch (e) {
        toast(parseErr(e).msg);
      }
    },
  },
  texts: {
    zh: {
      // ann
      'ann.more': '另有 {n} 条',
      'ann.view': '查看',
      'ann.dismiss': '不再提示',
      'ann.title': '公告',
      'ann.none': '现在没有公告。',
      'ann.personal': '专属',
    },
    en: {
      // ann
      'ann.more': '{n} more',
      'ann.view': 'View',
      'ann.dismiss': 'Dismiss',
      'ann.title': 'Announcements',
      'ann.none': 'No announcements right now.',
      'ann.personal': 'For you',
    },
  },
});
