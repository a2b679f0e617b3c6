// The chat view as a piece (ui/core/pieces.js): its view, actions and dialogs, its hooks,
// the surface the Feishu relay works through, and the native events and page listeners it
// takes. The view's parts are the modules beside this one.
import { t } from '../core/i18n.js';
import { hook, piece, S } from '../core/pieces.js';
import { app, HAS_DOM, invoke, listen, parseErr } from '../core/util.js';
import { copyText, toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import { go } from '../shell/nav.js';
import { mmdThemeReset } from './markdown.js';
import {
  addEntry, C, CHAT_DIRS, CHAT_PREFS, chatClearVm, chatHistT, chatLastText, chatLoad, chatRel, chatSave, chatSchedule,
  chatUuid, chatVm, cinv, ctrl, curSess, EDIT_TOOLS, EFFORTS, isPrompt, items, LIVE_ST, MODELS, MODES, newSess, onLine,
  PREFS_DEFAULT, promptsNow, qList, qQuick, row, sessOf, shellsRunning, splitMsg, tasksRunning, textOf,
} from './stream.js';
import { fileChanges } from './diff.js';
import {
  chatEnter, chatLoadList, chatLoadStatus, chatNew, chatOpen, chatSearchGo, chatSearchOpen, chatShow, chatStatesAnew,
  chatWaitCount, onChatEv, onChatOpen, onStates, setMeta,
} from './session.js';
import {
  chatAnswer, chatBridge, chatPickHost, chatProjDir, chatRecentDirs, chatRememberDir, chatSendMsg, chatSetMode, chatStop,
  chatSubmit, hostxOn, shellLoad, userMsg,
} from './send.js';
import { revertDialog } from './changes.js';
import { chatFindOpen, chatFindStep, chatScrollEnd, paintMsgs, stFailed } from './render.js';
import {
  chatGrow, chatPickFiles, compositionEnded, onChatDocKey, onChatInput, onChatKey, onChatPaste, shrinkImage,
} from './composer.js';
import { chatEntry, chatExportMd, chatSetItems, delDialog, keysDialog, onListPointer, searchDialog, vChat } from './list.js';

/* ---------- actions ---------- */

async function openTerminal(id) {
  // The terminal opens once the machine's host bridge is ready: said while it is not.
  if (!chatBridge().ready) toast(t('chat.hx_waiting'));
  await invoke('hostx_open_terminal', { id: id || C.vm, dir: '' });
  toast(t('chat.login_opened'));
}

export const ACTIONS = {
  'cm-send': () => chatSubmit(),
  'cm-stop': () => chatStop(),
  'cm-open': (a) => { MENU.open = ''; return chatOpen(a.sid); },
  'cm-new': () => chatNew(),
  'cm-side': () => { C.prefs.sideHide = !C.prefs.sideHide; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-row-menu': (a, ev) => ctxOpen('ctx:' + a.sid, ev),
  'cm-proj-menu': (a, ev) => ctxOpen('pctx:' + a.p, ev),
  'cm-pin-proj': (a) => {
    const pins = C.prefs.pinProj.filter((p) => p !== a.p);
    C.prefs.pinProj = pins.length === C.prefs.pinProj.length ? pins.concat(a.p) : pins;
    MENU.open = '';
    chatSave(CHAT_PREFS, C.prefs);
    render();
  },
  'cm-new-proj': (a) => {
    const d = chatProjDir(a.p);
    if (d) C.newDir = d;
    chatNew();
  },
  'cm-fold-all': () => {
    for (const r of C.list) if (!r.archived) C.prefs.folded['p:' + (r.project || '~')] = true;
    MENU.open = '';
    chatSave(CHAT_PREFS, C.prefs);
    render();
  },
  'cm-arch': (a) => { C.arch = a.v === '1'; MENU.open = ''; render(); },
  'cm-lproj': (a) => { C.arch = false; C.prefs.proj = a.p || ''; MENU.open = ''; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-lgroup': (a) => { C.prefs.group = a.v === 'project' ? 'project' : 'time'; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-lsort': (a) => { C.prefs.sort = a.v === 'recent' ? 'recent' : 'created'; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-fold': (a) => { const k = 'p:' + a.p; if (C.prefs.folded[k]) delete C.prefs.folded[k]; else C.prefs.folded[k] = true; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-proj-more': (a) => { if (C.prefs.more[a.p]) delete C.prefs.more[a.p]; else C.prefs.more[a.p] = true; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-pin': async (a) => {
    const r = row(a.sid);
    if (!r) return;
    MENU.open = '';
    r.pinned = !r.pinned;
    render();
    await setMeta(r.id, { pinned: r.pinned ? true : null });
  },
  'cm-archive': async (a) => {
    const r = row(a.sid);
    if (!r) return;
    MENU.open = '';
    const on = !r.archived;
    r.archived = on;
    if (on && C.cur === r.id) chatNew(); else render();
    // Said once the machine holds it; a failure is said and the row goes back.
    if (await setMeta(r.id, { archived: on ? true : null }, true)) toast(t(on ? 'chat.archived_tag' : 'chat.unarchived'));
    else {
      const now = row(r.id);
      if (now && now.archived === on) now.archived = !on;
      render();
    }
  },
  'cm-rename': (a) => {
    const r = row(a.sid || C.cur);
    if (!r) return;
    MENU.open = '';
    C.renaming = { sid: r.id, value: r.title || '' };
    render();
    const f = app && app.querySelector('#cm-rename');
    if (f) { f.focus(); f.select(); }
  },
  'cm-rename-save': async () => {
    const rn = C.renaming;
    if (!rn) return;
    const title = rn.value.trim();
    C.renaming = null;
    const r = row(rn.sid);
    if (!title || !r) { render(); return; }
    r.title = title;
    render();
    await setMeta(r.id, { title }, true);
  },
  'cm-del-ask': (a) => { MENU.open = ''; S.dialog = { type: 'chat-del', sid: a.sid || C.cur, busy: false, err: '' }; render(); },
  'cm-del': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-del' || d.busy) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      await cinv('chat_delete', { sid: d.sid });
      C.list = C.list.filter((r) => r.id !== d.sid);
      delete C.sess[d.sid];
      if (C.cur === d.sid) { C.cur = ''; C.draft = { text: '', atts: [] }; }
      if (S.dialog === d) S.dialog = null;
    } catch (e) {
      d.busy = false;
      d.err = parseErr(e).msg;
    }
    render();
  },
  'cm-export': async (a) => {
    MENU.open = '';
    render();
    const s = sessOf(a.sid || C.cur);
    if (!s.loaded) {
      const hist = await cinv('chat_history', { sid: s.id, n: 200 });
      for (const e of Array.isArray(hist) ? hist : []) addEntry(s, e);
      s.loaded = true;
    }
    const r = row(s.id) || {};
    const path = await invoke('chat_export', { name: r.title || 'chat', text: chatExportMd(s) });
    if (path) toast(t('chat.exported'));
  },
  'cm-term': async () => {
    MENU.open = '';
    const cmd = 'cc --resume ' + C.cur;
    render();
    if (await copyText(cmd)) toast(t('chat.term_copied', { cmd }));
  },
  'cm-login': (a) => openTerminal(a.id),
  'cm-retry-status': async () => {
    C.status = null;
    render();
    await chatLoadStatus();
    if (C.status) await chatLoadList();
    render();
  },
  'cm-trust-key': async () => {
    if (!C.keyChange) return;
    await invoke('vm_trust_host_key', { id: C.vm, fingerprint: C.keyChange.now });
    C.keyChange = null;
    await ACTIONS['cm-retry-status']();
  },
  'cm-set-vm': async (a) => {
    MENU.open = '';
    if (a.id !== C.vm) { chatClearVm(a.id); chatStatesAnew(); }
    render();
    await chatEnter();
    render();
  },
  'cm-set-model': async (a) => {
    if (!MODELS.includes(a.v)) return;
    C.prefs.model = a.v;
    chatSave(CHAT_PREFS, C.prefs);
    MENU.open = '';
    const s = S.view === 'chat' ? curSess() : null;
    render();
    if (!s) return;
    s.modelPick = a.v;
    if (!s.live) { s.model = ''; render(); return; }
    try {
      const r = await ctrl(s, 'set_model', { model: a.v });
      if (r && r.model) s.model = r.model;
    } catch (e) { toast(parseErr(e).msg); }
    render();
  },
  'cm-set-effort': async (a) => {
    if (!EFFORTS.includes(a.v)) return;
    C.prefs.effort = a.v;
    chatSave(CHAT_PREFS, C.prefs);
    const s = S.view === 'chat' ? curSess() : null;
    render();
    if (!s) return;
    s.effort = a.v;
    if (s.live) { try { await ctrl(s, 'apply_flag_settings', { settings: { effortLevel: a.v } }); } catch (e) { toast(parseErr(e).msg); } }
  },
  'cm-set-mode': (a) => chatSetMode(a.v),
  'cm-dir': (a) => {
    const d = chatRecentDirs()[Number(a.i)];
    if (!d) return;
    C.newDir = d;
    chatRememberDir(d);
    MENU.open = '';
    render();
  },
  'cm-dir-other': async () => {
    MENU.open = '';
    if (!hostxOn()) { hook('chatVmDirOpen'); render(); return; }
    const h = await chatPickHost();
    if (h) { C.newDir = { host: h }; chatRememberDir(C.newDir); }
    render();
  },
  'cm-answer': (a) => chatAnswer(a.c),
  'cm-q-opt': (a) => {
    const s = curSess();
    if (!s || !s.ask) return;
    const ask = s.ask;
    ask.q = ask.q || { sel: {}, own: {} };
    const q = qList(ask)[Number(a.q)];
    const o = q && Array.isArray(q.options) && q.options[Number(a.o)];
    if (!o) return;
    const cur = ask.q.sel[a.q] || [];
    if (q.multiSelect) ask.q.sel[a.q] = cur.includes(o.label) ? cur.filter((l) => l !== o.label) : cur.concat(o.label);
    else { ask.q.sel[a.q] = [o.label]; ask.q.own[a.q] = ''; }
    if (qQuick(ask)) return chatAnswer('q-send');
    render();
  },
  'cm-toggle-steps': (a) => { const s = curSess(); if (s) { s.openSteps[a.id] = !s.openSteps[a.id]; render(); } },
  'cm-toggle-step': (a) => {
    const s = curSess();
    if (!s) return;
    const fail = stFailed(s, { id: a.id });
    s.openStep[a.id] = !(s.openStep[a.id] === undefined ? fail : s.openStep[a.id]);
    render();
  },
  'cm-toggle-out': (a) => { const s = curSess(); if (s) { s.openOut[a.id] = !s.openOut[a.id]; render(); } },
  'cm-toggle-think': (a) => {
    const s = curSess();
    if (!s) return;
    const cur = a.id === 'live' ? !!s.openThink.live : s.openThink[a.id] !== undefined ? s.openThink[a.id] : C.prefs.thinking;
    s.openThink[a.id] = !cur;
    render();
  },
  'cm-task-res': (a) => { const s = curSess(); if (s) { s.openTask['r' + a.id] = !s.openTask['r' + a.id]; render(); } },
  'cm-todos': () => { C.todoClosed = !C.todoClosed; render(); },
  'cm-tasks': () => { C.taskClosed = !C.taskClosed; render(); },
  'cm-shells': () => { C.shellClosed = !C.shellClosed; render(); },
  'cm-earlier': () => { C.showTurns += 30; render(); },
  'cm-scroll-end': () => { chatScrollEnd(); render(); },
  'cm-continue': () => { const s = curSess(); if (s) return chatSendMsg(s, userMsg(t('chat.continue_msg'), [])); },
  'cm-sendnow': async (a) => {
    const s = curSess();
    if (!s) return;
    const [m] = s.queue.splice(Number(a.i), 1);
    if (!m) return;
    if (s.busy) { s.queue.unshift(m); render(); try { await ctrl(s, 'interrupt'); } catch (e) { toast(parseErr(e).msg); } } else await chatSendMsg(s, m);
  },
  'cm-unqueue': (a) => {
    const s = curSess();
    if (!s) return;
    s.queue.splice(Number(a.i), 1);
    render();
    const ta = app && app.querySelector('#cm-input');
    if (ta) ta.focus();
  },
  'cm-copy-msg': async (a) => {
    const live = curSess();
    const s = live && live.alt && live.alt.view ? live.alt.view : live;
    if (!s) return;
    const i = s.entries.findIndex((e) => e.uuid === a.k);
    if (i < 0) return;
    let text;
    if (s.entries[i].type === 'user') text = splitMsg(s.entries[i].message.content).text;
    else {
      const parts = [];
      for (let j = i; j < s.entries.length && !(j > i && isPrompt(s.entries[j])); j++) {
        if (s.entries[j].type === 'assistant') { const x = textOf(s.entries[j].message.content); if (x.trim()) parts.push(x); }
      }
      text = parts.join('\n\n');
    }
    if (await copyText(text)) toast(t('chat.copied'));
  },
  'cm-copy-code': async (a, ev) => {
    const box = ev && ev.target && ev.target.closest ? ev.target.closest('.cm-code') : null;
    const code = box && box.querySelector('pre code');
    if (!code) return;
    const btn = box.querySelector('.cm-copy');
    if (await copyText(code.textContent) && btn) {
      btn.textContent = t('chat.copied');
      setTimeout(() => { btn.textContent = t('chat.copy'); }, 1500);
    }
  },
  'cm-open-file': async (a) => {
    const s = curSess();
    if (!s) return;
    const r = row(s.id) || {};
    const dir = (s.opts && s.opts.host) || r.host;
    if (!dir) { toast(t('chat.file_vm')); return; }
    await invoke('chat_open_file', { dir, path: a.path, line: a.line ? Number(a.line) : null });
  },
  'cm-find-open': () => chatFindOpen(),
  'cm-sh-out': async (a) => {
    const s = curSess();
    const sh = s && s.shells[a.id];
    if (!sh) return;
    const box = s.shellOut[sh.id] || (s.shellOut[sh.id] = { open: false, text: '', cut: false, err: '', at: 0, busy: false });
    box.open = !box.open;
    render();
    if (!box.open) return;
    // Opened from the panel: the command's line comes to the top, and again once its output is in.
    if (a.from === 'panel') toCard(sh.tuid, 'start');
    await shellLoad(s, sh);
    if (a.from === 'panel') { paintMsgs(); toCard(sh.tuid, 'start'); }
  },
  'cm-task-go': (a) => toCard(a.id, 'center'),
  'cm-sh-go': (a) => toCard(a.id, 'start'),
  'cm-sh-stop': async (a) => {
    const s = curSess();
    const sh = s && s.shells[a.id];
    if (!sh || sh.st !== 'run') return;
    await ctrl(s, 'stop_task', { task_id: sh.id });
    if (sh.st === 'run') { sh.st = 'stop'; sh.end = Date.now(); }
    render();
  },
  'cm-attach': () => chatPickFiles(),
  'cm-att-rm': (a) => { C.draft.atts.splice(Number(a.i), 1); C.attErr = ''; render(); },
  'cm-search-open': () => chatSearchOpen(),
  'cm-search-proj': (a) => { if (S.dialog && S.dialog.type === 'chat-search') { S.dialog.proj = a.v; render(); } },
  'cm-search-go': (a) => chatSearchGo(a.sid),
  'cm-find-step': (a) => chatFindStep(Number(a.d) < 0 ? -1 : 1),
  'cm-find-close': () => { C.find = null; render(); },
  'cm-diff': () => { C.diff = C.diff ? null : { file: '' }; render(); },
  'cm-diff-close': () => { C.diff = null; render(); },
  'cm-diff-file': (a) => { C.diff = { file: a.path }; render(); },
  'cm-diff-view': (a) => { C.prefs.diffView = a.v === 'split' ? 'split' : 'unified'; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-revert-ask': (a) => { S.dialog = { type: 'chat-revert', sid: C.cur, path: a.path }; render(); },
  'cm-revert': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-revert') return;
    S.dialog = null;
    render();
    await cinv('chat_revert', { sid: d.sid, path: d.path });
    toast(t('chat.reverted', { f: chatRel(d.path) }));
  },
  'cm-unhunk': async (a) => {
    const s = curSess();
    if (!s) return;
    const f = fileChanges(s).find((x) => x.edits.some((e) => e.id === a.id));
    const ed = f && f.edits.find((e) => e.id === a.id);
    const h = ed && ed.hunks[Number(a.i)];
    if (!h) return;
    const old = h.rows.filter((x) => x[0] !== '+' && x[0] !== '@').map((x) => x[1]).join('\n');
    const neu = h.rows.filter((x) => x[0] !== '-' && x[0] !== '@').map((x) => x[1]).join('\n');
    await cinv('chat_x', { op: 'proj_set', arg: { op: 'unhunk', sid: s.id, path: f.path, old, new: neu } });
    toast(t('chat.unhunked'));
  },
  'cm-net': () => go('net'),
  'cm-pref': (a) => {
    if (!(a.k in PREFS_DEFAULT) || typeof PREFS_DEFAULT[a.k] !== 'boolean') return;
    C.prefs[a.k] = !C.prefs[a.k];
    chatSave(CHAT_PREFS, C.prefs);
    render();
  },
};

// A session's or project's menu under its "⋯" button (a second click closes it).
function ctxOpen(key, ev) {
  const open = MENU.open === key;
  MENU.open = open ? '' : key;
  const r = !open && ev && ev.target && ev.target.closest ? ev.target.closest('button').getBoundingClientRect() : null;
  C.ctxAt = r ? { x: r.left, y: r.bottom + 4 } : null;
  render();
}

// A right click on a session or project row opens its menu at the pointer.
function onChatContext(ev) {
  if (S.view !== 'chat' || !ev.target || !ev.target.closest) return;
  const r = ev.target.closest('.cm-row[data-sid]');
  const p = !r && ev.target.closest('.cm-proj-r[data-p]');
  if (!r && !p) return;
  ev.preventDefault();
  MENU.open = r ? 'ctx:' + r.dataset.sid : 'pctx:' + p.dataset.p;
  C.ctxAt = { x: ev.clientX, y: ev.clientY };
  render();
}

// Leaving the title field cancels the rename, as Escape does.
function onChatFocusOut(ev) {
  if (!C.renaming || !ev.target || !ev.target.dataset || ev.target.dataset.cmRename === undefined) return;
  C.renaming = null;
  render();
}

// Brings the card or line of a tool use into view; one in the turns not drawn yet draws them.
function toCard(tuid, align) {
  const s = curSess();
  const box = app && app.querySelector('.cm-msgs');
  if (!s || !box || !tuid) return;
  const find = () => box.querySelector(`[data-tuid="${CSS.escape(tuid)}"]`);
  let el = find();
  if (!el) {
    C.showTurns = Infinity;
    paintMsgs();
    el = find();
  }
  if (el) hook('chatJump', el, align);
  render();
}

// Rows that act as buttons keep their text selectable: Space works them as Enter does, and a
// click that ends a selection made inside one is a selection, not a click.
function onRowKey(ev) {
  const el = ev.target;
  if (ev.key !== ' ' || !el || !el.classList || !el.classList.contains('it') || el.getAttribute('role') !== 'button') return;
  ev.preventDefault();
  el.click();
}

function onRowSelect(ev) {
  if (!ev.detail) return;
  const el = ev.target && ev.target.closest ? ev.target.closest('[role="button"][data-act^="cm-"]') : null;
  const sel = el && window.getSelection();
  if (!sel || sel.isCollapsed || !String(sel).trim()) return;
  if (el.contains(sel.anchorNode) || el.contains(sel.focusNode)) ev.stopPropagation();
}

// A machine that was not running when the page was entered, and is now (the machine list
// is polled on this page), is entered once it shows running: the page does not wait for the
// user to leave and come back.
let lateEnter = false;

function chatAfterRender() {
  if (S.view !== 'chat') return;
  paintMsgs();
  const ta = app.querySelector('#cm-input');
  if (ta) chatGrow(ta);
  const v = chatVm();
  if (v && v.state === 'running' && !C.status && !C.statusBusy && !C.statusErr && !C.keyChange && !lateEnter) {
    lateEnter = true;
    chatEnter().then(render, () => {}).finally(() => { lateEnter = false; });
  }
}

function chatTick() {
  if (!HAS_DOM || document.hidden || S.view !== 'chat') return;
  const s = curSess();
  const moving = Object.values(C.sess).some((x) => x.parts);
  if (s) for (const sh of shellsRunning(s)) { const box = s.shellOut[sh.id]; if (box && box.open && Date.now() - box.at > 3000) shellLoad(s, sh); }
  if (s) hook('chatTaskLogTick', s);
  if (moving || (s && (s.busy || s.retry || tasksRunning(s).length || shellsRunning(s).length))) render();
}

/* ---------- what the Feishu relay works through ---------- */
// The Feishu relay (feishu/relay.js) reaches this view only through hook('chatRelay'), which
// returns this object; the view tells the relay about itself through the relay's hooks
// feishuHolds (keep a followed session attached when leaving it), feishuSent (a message sent
// here) and feishuAnswered (a request answered here). Machine-bound calls answer only for the machine the view shows.
//   lists                 the view's models, efforts, modes, live states and edit tools
//   view()                {vm, cur, prefs, prompts}: the machine shown, its open session, the
//                         preferences and saved prompts
//   row(vm, sid), sess(vm, sid)   the view's row and record of a session, or null
//   record(sid)           a fresh record of the view's shape, kept by the caller
//   onLine, addEntry, items, isPrompt, histT, lastText, userMsg, uuid, shrinkImage
//                         the stream handling and message building of the view, on any record
//   msgText(msg)          a message's text without its attachments
//   recentDirs(vm), savedDirs(), rememberDir(d)   folders for new sessions
//   added(vm, sid, msg)   a message sent from Feishu joins the view's record
//   picked(vm, sid, p)    the model, effort or mode chosen in Feishu joins the view's record
//   loadList(vm), leave(vm, sid), show(vm, sid)   reload the rows; leave the session when it is
//                         open; bring the chat page to a machine and session
const CHAT_RELAY = Object.freeze({
  lists: Object.freeze({ models: MODELS, efforts: EFFORTS, modes: MODES, live: LIVE_ST, edit: EDIT_TOOLS }),
  view: () => ({ vm: C.vm, cur: C.cur, prefs: C.prefs, prompts: promptsNow() }),
  row: (vm, sid) => (vm === C.vm ? row(sid) || null : null),
  sess: (vm, sid) => (vm === C.vm ? C.sess[sid] || null : null),
  record: newSess,
  onLine, addEntry, items, isPrompt, histT: chatHistT, lastText: chatLastText, userMsg, uuid: chatUuid, shrinkImage,
  msgText: (msg) => splitMsg(msg && msg.message && msg.message.content).text,
  recentDirs: (vm) => (vm === C.vm && C.status ? chatRecentDirs() : []),
  savedDirs: () => chatLoad(CHAT_DIRS, []),
  rememberDir: chatRememberDir,
  added(vm, sid, msg) {
    const s = CHAT_RELAY.sess(vm, sid);
    if (s && addEntry(s, JSON.parse(JSON.stringify(msg)))) { s.busy = true; s.err = ''; if (!s.t0) s.t0 = Date.now(); chatSchedule(); }
  },
  picked(vm, sid, p) {
    const s = CHAT_RELAY.sess(vm, sid);
    if (!s) return;
    if (p.model) s.modelPick = p.model;
    if (p.mode) s.mode = p.mode;
    if (p.effort) s.effort = p.effort;
    chatSchedule();
  },
  loadList: (vm) => (vm === C.vm ? chatLoadList().then(() => chatSchedule()) : Promise.resolve()),
  leave: (vm, sid) => { if (vm === C.vm && C.cur === sid) chatNew(); },
  show: chatShow,
});

piece({
  name: 'chat',
  views: { chat: { draw: vChat, load: async () => { await hook('loadVms'); await chatEnter(); } } },
  actions: ACTIONS,
  dialogs: { 'chat-keys': { draw: keysDialog, cls: 'cm-dlg' }, 'chat-search': { draw: searchDialog, cls: 'cm-dlg wide' }, 'chat-del': { draw: delDialog, cls: 'cm-dlg' }, 'chat-revert': { draw: revertDialog, cls: 'cm-dlg' } },
  hooks: {
    mmdThemeReset, chatEntry, chatSetItems, chatWaitCount, chatRelay: () => CHAT_RELAY,
  },
  afterRender: chatAfterRender,
});

if (HAS_DOM) {
  listen('chat-ev', (ev) => { try { onChatEv(ev); } catch (e) { /* one bad event never stops the rest */ } }).catch(() => {});
  listen('chat-open', (ev) => { onChatOpen(ev).catch(() => {}); }).catch(() => {});
  listen('chat-states', (ev) => { try { onStates(ev); } catch (e) { /* the next event repairs the view */ } }).catch(() => {});
  app.addEventListener('input', onChatInput);
  app.addEventListener('keydown', onChatKey);
  app.addEventListener('keydown', onRowKey);
  app.addEventListener('click', onRowSelect, true);
  app.addEventListener('contextmenu', onChatContext);
  app.addEventListener('focusout', onChatFocusOut);
  app.addEventListener('compositionend', compositionEnded);
  app.addEventListener('paste', onChatPaste);
  document.addEventListener('keydown', onChatDocKey, true);
  document.addEventListener('pointerover', onListPointer);
  document.addEventListener('pointerout', onListPointer);
  document.addEventListener('pointermove', onListPointer, { passive: true });
  document.addEventListener('visibilitychange', onListPointer);
  window.addEventListener('blur', onListPointer);
  app.addEventListener('click', (ev) => {
    if (!MENU.open) return;
    const tg = ev.target && ev.target.closest ? ev.target : null;
    if (tg && tg.closest('.cm-wrap, .cm-menu, .cm-row-m, .cm-row')) return;
    MENU.open = '';
    render();
  });
  setInterval(chatTick, 1000);
  window.addEventListener('focus', () => {
    const n = C.lastNotified;
    if (!n || Date.now() - n.at > 120000) return;
    C.lastNotified = null;
    (S.view === 'chat' ? Promise.resolve() : go('chat')).then(() => chatOpen(n.sid)).catch(() => {});
  });
}
