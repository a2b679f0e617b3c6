// The chat view's reaction to session state changes ("chat-states"): notifications, the
// tray badge, the number on the chat tab and unread marks; and its ties to other pages: the
// console's chat card and the chat rows of the settings page.
import { t } from '../core/i18n.js';
import { hook, S } from '../core/pieces.js';
import { esc, HAS_DOM, invoke, IS_MAC } from '../core/util.js';
import { render } from '../shell/render.js';
import { dd, MENU } from '../shell/menus.js';
import {
  C, CHAT_SEEN, chatCmd, chatLastText, chatRel, chatSave, chatSchedule, EDIT_TOOLS, fmtSec, row,
} from './stream.js';
import { modeKey, modelMenu, modeMenu } from './composer.js';
import { chatLoadList, chatVm, rowState } from './list.js';

// When each session's last notification went out, the tray badge last set, and whether the
// next states event is the first for the machine shown (that one notifies nothing).
let notified = {};
let lastBadge = '';
let firstStates = true;

export function chatStatesAnew() {
  firstStates = true;
}

function chatAskLine(ask) {
  if (!ask) return t('chat.n_open');
  const inp = ask.input || {};
  if (ask.tool === 'Bash') return t('chat.n_ask_cmd', { cmd: chatCmd(inp.command).slice(0, 80) });
  if (EDIT_TOOLS.includes(ask.tool)) return t('chat.n_ask_edit', { file: chatRel(inp.file_path || inp.notebook_path || '') });
  if (ask.tool === 'AskUserQuestion') {
    const q = Array.isArray(inp.questions) && inp.questions[0] && inp.questions[0].question;
    return q ? t('chat.n_ask_q', { q: String(q).slice(0, 80) }) : t('chat.q_title');
  }
  return ask.tool ? t('chat.n_ask_tool', { tool: ask.tool }) : t('chat.n_open');
}

function looking(sid) {
  return HAS_DOM && document.hasFocus() && !document.hidden && S.view === 'chat' && C.cur === sid;
}

function chatNotify(sid, kind, extra) {
  const pref = { ask: 'n_ask', done: 'n_done', err: 'n_err' }[kind];
  if (!C.prefs[pref] || looking(sid)) return;
  const k = sid + ':' + kind;
  if (notified[k] && Date.now() - notified[k] < 10000) return;
  const r = row(sid) || {};
  const title = (r.title || t('chat.untitled')) + ' · ' + t({ ask: 'chat.st_ask', done: 'chat.st_done', err: 'chat.st_stopped' }[kind]);
  let body;
  if (kind === 'ask') body = chatAskLine(extra);
  else if (kind === 'done') {
    const s = C.sess[sid];
    body = [s ? chatLastText(s).slice(0, 80) : '', extra ? t('chat.took', { t: fmtSec(extra) }) : ''].filter(Boolean).join(' · ');
  } else body = t('chat.n_err');
  invoke('chat_notify', { title, body: body || t('chat.n_open'), sound: !!C.prefs.n_sound }).catch(() => {});
  notified[k] = Date.now();
  C.lastNotified = { sid, at: Date.now() };
}

export function chatWaitCount() {
  return C.list.filter((r) => rowState(r) === 'waiting').length;
}

export function chatBadge() {
  const n = chatWaitCount();
  const its = C.list.filter((r) => ['waiting', 'running', 'retrying'].includes(rowState(r))).slice(0, 6).map((r) => {
    const title = r.title || t('chat.untitled');
    return [C.vm + ':' + r.id, rowState(r) === 'waiting' ? t('chat.st_ask') + ' · ' + title : title + ' · ' + t('chat.st_running')];
  });
  const key = JSON.stringify([n, its]);
  if (key === lastBadge) return;
  lastBadge = key;
  invoke('chat_badge', { n, items: its }).catch(() => {});
}

export function onStates(ev) {
  const p = (ev && ev.payload) || ev || {};
  if (!p.vm || p.vm !== C.vm || !p.states || typeof p.states !== 'object') return;
  const first = firstStates || C.statesFor !== p.vm;
  firstStates = false;
  C.statesFor = p.vm;
  let changed = false;
  const now = Date.now();
  for (const [sid, st] of Object.entries(p.states)) {
    if (!st || typeof st !== 'object') continue;
    const r = row(sid);
    const old = C.states[sid] ? C.states[sid].state : r ? r.state : undefined;
    C.states[sid] = st;
    if (!r) changed = true;
    else if (r.state !== st.state || JSON.stringify(r.ask) !== JSON.stringify(st.ask)) { r.state = st.state; r.ask = st.ask; changed = true; }
    if (first || old === st.state) continue;
    if (['running', 'waiting', 'retrying'].includes(st.state) && !C.runSince[sid]) C.runSince[sid] = now;
    if (old === undefined && st.state !== 'waiting') continue;
    if (st.state === 'waiting') chatNotify(sid, 'ask', st.ask);
    else if (st.state === 'idle' && ['running', 'retrying', 'waiting'].includes(old)) {
      const ran = C.runSince[sid] ? now - C.runSince[sid] : 0;
      delete C.runSince[sid];
      if (ran >= 30000) chatNotify(sid, 'done', ran);
      if (!(S.view === 'chat' && C.cur === sid)) { delete C.seen[sid]; chatSave(CHAT_SEEN, C.seen); }
    } else if (st.state === 'error') chatNotify(sid, 'err');
    if (st.state === 'idle') delete C.runSince[sid];
  }
  if (first) for (const [sid, st] of Object.entries(p.states)) if (st && ['running', 'waiting', 'retrying'].includes(st.state)) C.runSince[sid] = C.runSince[sid] || now;
  if (changed && Date.now() - C.listAt > 3000) chatLoadList().then(() => chatSchedule());
  chatBadge();
  if (S.view === 'chat') chatSchedule(); else if (HAS_DOM) render();
}

/* ---------- console card and settings rows ---------- */

export function chatEntry(v) {
  if (!v) return '';
  let line = t('chat.entry_d');
  if (v.id === C.vm && C.list.length) {
    const r = C.list.slice().sort((a, b) => b.mtime - a.mtime)[0];
    line = t('chat.entry_recent', { t: esc(r.title || t('chat.untitled')) }) + (rowState(r) === 'waiting' ? ' · ' + t('chat.st_ask') : '');
  }
  return `<section class="card cm-entry"><div><b>${t('chat.entry')}</b><p class="muted small">${line}</p></div>` +
    `<button class="btn sm" data-act="go" data-view="chat">${t('chat.entry_open')}</button></section>`;
}

const sw = (k, label) => `<button class="sw${C.prefs[k] ? ' on' : ''}" role="switch" aria-checked="${!!C.prefs[k]}" aria-label="${esc(label)}" data-act="cm-pref" data-k="${k}"><i></i></button>`;

export function chatSetItems() {
  const mod = IS_MAC ? '⌘' : 'Ctrl';
  const v = chatVm() || ((S.vms && S.vms.vms) || [])[0];
  const wrapMenu = (m, label, menu) => `<div class="cm-wrap">${dd(m, label)}${MENU.open === m ? menu : ''}</div>`;
  const rows = [
    { g: 'chat', c: 'defaults', kw: 'set.kw_model', title: t('chat.set_model'), desc: t('chat.set_model_d'),
      ctl: wrapMenu('set-model', t('chat.m_' + C.prefs.model) + ' · ' + t('chat.e_' + C.prefs.effort), modelMenu(null)) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_mode', title: t('chat.set_mode'), desc: t('chat.set_mode_d'), ctl: wrapMenu('set-mode', t('chat.mode_' + modeKey(C.prefs.mode)), modeMenu(null)) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_think', title: t('chat.set_think'), desc: t('chat.set_think_d'), ctl: sw('thinking', t('chat.set_think')) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_enter', title: t('chat.set_enter'), desc: t('chat.set_enter_d', { m: mod }), ctl: sw('enter', t('chat.set_enter')) },
  ];
  if (v) {
    const login = v.id === C.vm && C.status ? t(C.status.logged_in ? 'chat.set_logged' : 'chat.set_notlogged') : t('chat.set_unknown');
    rows.push(
      { g: 'chat', c: 'cc', kw: 'set.kw_where', title: t('chat.set_where'), desc: t('chat.set_where_d'),
        ctl: `<button class="btn sm" data-act="hostx-open" data-id="${esc(v.id)}">${t('chat.set_where_btn', { name: esc(v.name) })}</button>` },
      { g: 'chat', c: 'cc', kw: 'set.kw_login', title: t('chat.set_login'), desc: esc(v.name) + t('chat.colon') + login,
        ctl: `<button class="btn sm" data-act="cm-login" data-id="${esc(v.id)}">${t('chat.relogin')}</button>` },
      ...(hook('chatProjRows', v) || []),
    );
  }
  for (const k of ['n_ask', 'n_done', 'n_err', 'n_sound']) {
    rows.push({ g: 'notify', c: 'notify', kw: 'set.kw_n', title: t('chat.set_' + k), desc: t('chat.set_' + k + '_d'), ctl: sw(k, t('chat.set_' + k)) });
  }
  return rows;
}
