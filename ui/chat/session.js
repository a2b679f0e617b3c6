// The chat view's actions on its sessions: entering the page (the machine, the agent's
// status, retried while it fails, and the rows), opening, showing and leaving a session, the
// stream's events ("chat-ev") with lost streams and their reconnects, the states of the
// sessions ("chat-states") with notifications, the tray badge and unread marks, the facts
// stored of a session, and the search across sessions.
import { t } from '../core/i18n.js';
import { hook, S } from '../core/pieces.js';
import { app, HAS_DOM, invoke, parseErr } from '../core/util.js';
import { toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import { go } from '../shell/nav.js';
import {
  addEntry, blockDelta, C, CHAT_PREFS, CHAT_SEEN, chatClearVm, chatCmd, chatHistT, chatLastText, chatRel, chatSave,
  chatSchedule, chatSubscribe, chatSwap, chatVm, cinv, curSess, divider, EDIT_TOOLS, endTurn, fmtSec, LIVE_ST, onLine,
  row, rowDrawing, rowState, sessOf,
} from './stream.js';

/* ---------- entering the page ---------- */

function chatPickVm() {
  const list = (S.vms && S.vms.vms) || [];
  const run = (v) => v && v.state === 'running';
  const cur = list.find((v) => v.id === C.vm);
  const sel = list.find((v) => v.id === (S.vms && S.vms.selected));
  const pick = (run(cur) && cur) || (run(sel) && sel) || list.find(run) || sel || list[0] || null;
  return pick ? pick.id : '';
}

// Status reads in flight: only the last one asked is the machine's word; an earlier one that
// answers later (a retry and a re-entry at once) is older than what it would overwrite.
let statusAsks = 0;

export async function chatLoadStatus() {
  const vm = C.vm;
  if (!vm) return;
  const ask = ++statusAsks;
  C.statusBusy = true;
  try {
    const st = await cinv('chat_status');
    // Another machine was chosen meanwhile, or the status asked again: not this answer's.
    if (vm !== C.vm || ask !== statusAsks) return;
    C.status = st;
    C.statusErr = '';
    C.keyChange = null;
    if (C.status && C.status.rl && C.status.rl.info && (!C.rl || C.rlAt)) { C.rl = C.status.rl.info; C.rlAt = C.status.rl.at || 0; }
  } catch (e) {
    if (vm !== C.vm || ask !== statusAsks) return;
    const er = parseErr(e);
    C.statusErr = er.msg;
    // A machine showing another SSH host key: the user may trust the new one by its fingerprint.
    const k = er.code === 'VM_HOST_KEY_CHANGED' && /记下的 (SHA256:\S+)，现在的 (SHA256:\S+)$/.exec(er.raw);
    C.keyChange = k ? { old: k[1], now: k[2] } : null;
  } finally {
    if (ask === statusAsks) C.statusBusy = false;
  }
}

export async function chatLoadList() {
  const vm = C.vm;
  try {
    const rows = await cinv('chat_list');
    if (vm !== C.vm) return;
    const got = Array.isArray(rows) ? rows : [];
    const ids = new Set(got.map((r) => r.id));
    // A row made here stays while its session has entries, or is the open one (a first
    // message that did not go out is back in its composer).
    const local = C.list.filter((r) => r.ours && !ids.has(r.id) && C.sess[r.id] && (C.sess[r.id].entries.length || r.id === C.cur));
    C.list = local.concat(got);
    C.listAt = Date.now();
    C.listErr = '';
    for (const r of C.list) {
      const st = C.states[r.id];
      if (st) { r.state = st.state; r.ask = st.ask; }
      const pend = META_PEND.get(r.id);
      if (pend) for (const [k, v] of Object.entries(pend)) r[k] = v === null ? false : v;
    }
  } catch (e) {
    if (!C.list.length) C.listErr = parseErr(e).msg;
  }
  chatBadge();
}

// The notice of a failed status says the page reconnects by itself: it tries again, after 3 s,
// then twice as long each time up to 30 s, while the page shows that machine and no answer of
// the user's is awaited (a changed host key).
const RETRY_MS = 3000;
const RETRY_MAX_MS = 30000;
const retry = { timer: 0, n: 0 };

function statusRetryLater(vm) {
  clearTimeout(retry.timer);
  retry.timer = setTimeout(() => {
    retry.timer = 0;
    if (S.view !== 'chat' || C.vm !== vm || C.status || C.keyChange) { retry.n = 0; return; }
    retry.n += 1;
    chatEnter().then(render, () => {});
  }, Math.min(RETRY_MAX_MS, RETRY_MS * 2 ** Math.min(retry.n, 4)));
}

export async function chatEnter() {
  const vm = chatPickVm();
  if (vm !== C.vm) { chatClearVm(vm); chatStatesAnew(); }
  const v = chatVm();
  if (!v || v.state !== 'running') return;
  // The open session is opened again below, once the list is read: what the view said of its
  // lost stream goes now, not after the machine's answers.
  if (C.cur) reopening(sessOf(C.cur));
  if (!C.status) await chatLoadStatus();
  render();
  if (vm !== C.vm) return;
  if (!C.status) {
    if (!C.keyChange) statusRetryLater(vm);
    return;
  }
  retry.n = 0;
  await chatLoadList();
  render();
  if (C.cur) chatOpen(C.cur, true).catch(() => {});
  cinv('chat_watch').catch(() => {});
}

/* ---------- states of the sessions ---------- */

// When each session's last notification went out, the tray badge last set, and whether the
// next states event is the first for the machine shown (that one notifies nothing).
let notified = {};
let lastBadge = '';
let firstStates = true;

export function chatStatesAnew() {
  firstStates = true;
  reported = {};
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

// The machine's watch ended (with the connection, and the machine perhaps): a session it last
// saw running may run no more, so no state saying so is kept; the next watch tells anew.
function statesEnded() {
  let changed = false;
  for (const [sid, st] of Object.entries(C.states)) {
    if (!st || !LIVE_ST.includes(st.state)) continue;
    delete C.states[sid];
    delete C.runSince[sid];
    const r = row(sid);
    if (r && LIVE_ST.includes(r.state)) {
      r.state = '';
      r.ask = null;
    }
    changed = true;
  }
  if (!changed) return;
  chatBadge();
  if (S.view === 'chat') chatSchedule(); else if (HAS_DOM) render();
}

// The user sees the session's turn end, on screen: its seen mark.
function markSeen(s) {
  const r = row(s.id);
  C.seen[s.id] = r ? r.mtime : Date.now() / 1000;
  chatSave(CHAT_SEEN, C.seen);
}

// A turn ended that the user did not see end: the session is unread.
function markUnseen(sid) {
  const s = C.sess[sid];
  if (s) s.unseen = true;
  if (!(sid in C.seen)) return;
  delete C.seen[sid];
  chatSave(CHAT_SEEN, C.seen);
}

// The machine's report of a turn's end and the stream's line of it come in either order and
// at either side of the user leaving; a short turn shows in no report as running. Each end
// is told once by both: the report by a new idle state (a new `since`, or after a running
// one), the stream by its result. A session keeps whether an end the user saw on screen is
// yet to be reported (`endOwed`), and how many reports came on screen before their line
// (`endAhead`); the machine's last word of each session stays across a watch that ended.
let reported = {};
const BUSY_ST = ['running', 'waiting', 'retrying'];

// An idle state written anew with another count of subtasks is a subtask that started or
// ended between turns, not a turn's end.
const agentsOf = (st) => st.agents || 0;

function reportedEnd(sid, st) {
  const prev = reported[sid];
  reported[sid] = { state: st.state, since: st.since, agents: agentsOf(st) };
  const s = C.sess[sid];
  if (s && BUSY_ST.includes(st.state) && !onScreen(sid)) s.endOwed = false;
  if (st.state !== 'idle' || !prev) return;
  const turnEnded = BUSY_ST.includes(prev.state) || (prev.state === 'idle' && prev.since !== st.since && prev.agents === agentsOf(st));
  if (!turnEnded) return;
  if (onScreen(sid)) {
    if (s && s.endOwed) { s.endOwed = false; markSeen(s); } else if (s) s.endAhead += 1;
  } else if (s && s.endOwed) s.endOwed = false;
  else markUnseen(sid);
}

// The stream of a session told of turns ending (`ends`): seen when on screen.
function streamEnds(s, ends) {
  for (let i = 0; i < ends; i++) {
    if (!onScreen(s.id)) {
      if (s.endAhead) { s.endAhead -= 1; markUnseen(s.id); }
    } else if (s.endAhead) { s.endAhead -= 1; markSeen(s); } else { s.endOwed = true; markSeen(s); }
  }
  // A turn under way: what the machine reports next is of its end.
  if (s.busy) s.endOwed = false;
}

// The user leaves a session: an end reported whose line has not come was not seen.
export function leaveSeen(s) {
  if (s.endAhead) { s.endAhead = 0; markUnseen(s.id); }
  if (s.busy) s.endOwed = false;
  s.behind = true;
}

const onScreen = (sid) => S.view === 'chat' && C.cur === sid;

export function onStates(ev) {
  const p = (ev && ev.payload) || ev || {};
  if (!p.vm || p.vm !== C.vm) return;
  if (p.ended) { statesEnded(); return; }
  if (!p.states || typeof p.states !== 'object') return;
  const first = firstStates || C.statesFor !== p.vm;
  firstStates = false;
  C.statesFor = p.vm;
  let changed = false;
  let follow = '';
  const notes = [];
  const now = Date.now();
  // The machine reports every session it keeps a state of: one it reported before and no
  // longer does (its records are gone) runs no more.
  for (const sid of Object.keys(C.states)) {
    if (sid in p.states) continue;
    delete C.states[sid];
    delete C.runSince[sid];
    const r = row(sid);
    if (r && r.state !== 'stopped') { r.state = 'stopped'; r.ask = null; changed = true; }
  }
  for (const [sid, st] of Object.entries(p.states)) {
    if (!st || typeof st !== 'object') continue;
    const r = row(sid);
    const old = C.states[sid] ? C.states[sid].state : r ? r.state : undefined;
    C.states[sid] = st;
    if (first) reported[sid] = { state: st.state, since: st.since, agents: agentsOf(st) };
    else reportedEnd(sid, st);
    if (!r) changed = true;
    else if (r.state !== st.state || JSON.stringify(r.ask) !== JSON.stringify(st.ask)) { r.state = st.state; r.ask = st.ask; changed = true; }
    // The open session was opened while the machine had yet to say that its process runs:
    // it is followed now that the machine says so.
    if (C.cur === sid && LIVE_ST.includes(st.state) && !LIVE_ST.includes(old)) follow = sid;
    if (first || old === st.state) continue;
    if (['running', 'waiting', 'retrying'].includes(st.state) && !C.runSince[sid]) C.runSince[sid] = now;
    if (old === undefined && st.state !== 'waiting') continue;
    if (st.state === 'waiting') notes.push([sid, 'ask', st.ask]);
    else if (st.state === 'idle' && ['running', 'retrying', 'waiting'].includes(old)) {
      const ran = C.runSince[sid] ? now - C.runSince[sid] : 0;
      delete C.runSince[sid];
      if (ran >= 30000) notes.push([sid, 'done', ran]);
    } else if (st.state === 'error') notes.push([sid, 'err']);
    if (st.state === 'idle') delete C.runSince[sid];
  }
  if (first) for (const [sid, st] of Object.entries(p.states)) if (st && ['running', 'waiting', 'retrying'].includes(st.state)) C.runSince[sid] = C.runSince[sid] || now;
  if (changed && Date.now() - C.listAt > 3000) chatLoadList().then(() => chatSchedule());
  // The tray badge and the page are given the new states before a notification tells of them.
  chatBadge();
  if (S.view === 'chat') chatSchedule(); else if (HAS_DOM) render();
  for (const [sid, kind, arg] of notes) chatNotify(sid, kind, arg);
  if (follow) followLive(sessOf(follow)).catch(() => {});
}

/* ---------- the stream of a session ---------- */

const DETACH_GRACE_MS = 5000;
// Tries to attach a lost stream again, 2, 4, 8, 16, 30 and 30 seconds apart; then the view
// gives up and says so in the session.
const LOST_TRIES = 6;

// A stream that ends while its session runs in the machine is lost: the view attaches again
// with back-off. An attach that opens counts as reconnected, but only a line proves the stream
// back: when the new stream ends again before carrying one (the machine keeps nothing for the
// session to send), that was a failed try of the same loss, which goes on counting, and its
// "reconnected" mark is taken back.
function markLost(s) {
  if (s.lost) return;
  const dry = s.dry;
  s.dry = null;
  s.lost = { at: Date.now(), n: dry ? dry.n : 0, timer: 0, trying: false, ended: false };
  s.behind = true;
  const last = s.entries[s.entries.length - 1];
  if (dry && last === dry.div) {
    s.entries.pop();
    s.byId.delete(last.uuid);
  } else {
    divider(s, 'lost');
  }
  lostRetry(s, s.lost);
}

// The machine is off, or being started, shut down or updated here: nothing answers there.
function vmAway() {
  const v = chatVm();
  return !!v && (v.state !== 'running' || (!!S.busy && S.busyVm === v.id));
}

function lostRetry(s, rec) {
  if (rec.n >= LOST_TRIES) { lostGiveUp(s, rec); return; }
  const wait = Math.min(30000, 2000 * 2 ** Math.min(rec.n, 4));
  rec.timer = setTimeout(async () => {
    if (s.lost !== rec || C.cur !== s.id) {
      if (s.lost === rec) s.lost = null;
      return;
    }
    // While the machine is away no try is spent, however long a shutdown or an update takes:
    // the tries start over once it runs, and the first stream says whether the session's
    // process ended with it.
    if (vmAway()) {
      rec.n = 0;
      lostRetry(s, rec);
      return;
    }
    rec.n += 1;
    rec.trying = true;
    rec.ended = false;
    try {
      await cinv('chat_attach', { sid: s.id });
      // The new stream may have ended already, without a line: a failed try.
      if (s.lost === rec && !rec.ended) { markBack(s, rec); chatSchedule(); }
    } catch (e) { /* the back-off tries again */ }
    rec.trying = false;
    if (s.lost === rec) lostRetry(s, rec);
  }, wait);
}

// `rec`: the loss an attach ended, whose stream has yet to carry a line.
function markBack(s, rec) {
  if (!s.lost) return;
  clearTimeout(s.lost.timer);
  s.lost = null;
  divider(s, 'back');
  s.dry = rec ? { n: rec.n, div: s.entries[s.entries.length - 1] } : null;
}

// The view stops trying: the turn it showed ends here, and the session says why. Whether its
// process still runs in the machine is no longer known: the next prompt starts it (a start
// hands the prompt to a process that runs), and opening the session again looks anew.
function lostGiveUp(s, rec) {
  if (s.lost !== rec) return;
  s.lost = null;
  s.dry = null;
  s.live = false;
  // Only a turn under way is stopped here; an idle session's status still reads as its last
  // turn did.
  if (s.busy) {
    endTurn(s, { duration_ms: Date.now() - s.t0 });
    s.last.cut = true;
  }
  s.err = s.gaveUp = t('chat.lost_gave_up', { n: rec.n });
  chatSchedule();
}

// The session's stream no longer matters (its process was stopped): no more tries.
export function lostForget(s) {
  if (s.lost) clearTimeout(s.lost.timer);
  s.lost = null;
  s.dry = null;
}

export function onChatEv(ev) {
  const p = (ev && ev.payload) || ev || {};
  if (p.vm !== C.vm || !p.sid) return;
  const s = sessOf(p.sid);
  const lines = Array.isArray(p.lines) ? p.lines : [];
  // Another session shows only in its row of the list and in the quota line: the page is
  // drawn for its lines only when one of those changed.
  const open = C.cur === s.id;
  const rl = C.rl;
  const was = open ? '' : rowDrawing(s.id);
  let delta = open && !s.lost && !p.end;
  const ended = s.turnsEnded;
  if (lines.length) {
    s.dry = null;
    if (s.lost) markBack(s);
  }
  for (const l of lines) {
    let o;
    try { o = typeof l === 'string' ? JSON.parse(l) : l; } catch (e) { continue; }
    if (!blockDelta(s, o)) delta = false;
    onLine(s, o);
  }
  if (lines.length) streamEnds(s, s.turnsEnded - ended);
  if (p.end && s.lost && s.lost.trying && !lines.length) s.lost.ended = true;
  // A stream the view ends itself (a detach, a stop) is not lost.
  if (p.end && s.live && !s.stopping && Date.now() - s.detachAt > DETACH_GRACE_MS && open) markLost(s);
  if (open) chatSchedule(delta);
  else if (C.rl !== rl || rowDrawing(s.id) !== was) chatSchedule();
}

// Opening a session again reconnects it: a retry still waiting goes, and so does the notice
// that the view gave up retrying.
function reopening(s) {
  lostForget(s);
  if (s.gaveUp) {
    if (s.err === s.gaveUp) s.err = '';
    s.gaveUp = '';
  }
}

export async function chatOpen(sid, force) {
  const prev = curSess();
  if (prev && prev.id !== sid) {
    leaveSeen(prev);
    prev.detachAt = Date.now();
    if (!hook('feishuHolds', C.vm, prev.id)) cinv('chat_detach', { sid: prev.id }).catch(() => {});
  }
  chatSwap(sid);
  C.cur = sid;
  MENU.open = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  C.showTurns = 30;
  const s = sessOf(sid);
  s.alt = null;
  reopening(s);
  const r = row(sid);
  if (r) {
    C.seen[sid] = r.mtime;
    chatSave(CHAT_SEEN, C.seen);
    const g = 'p:' + (r.project || '~');
    if (C.prefs.folded[g]) { delete C.prefs.folded[g]; chatSave(CHAT_PREFS, C.prefs); }
  }
  C.stick = true;
  render();
  // The user may leave the session (or the machine) while any of this waits: what comes
  // after a wait goes on only for the session still open, and an attach that lands after
  // the user left is taken back.
  s.opening += 1;
  try {
    if (!s.loaded || force) {
      const vm = C.vm;
      try {
        const hist = await cinv('chat_history', { sid, n: 200 });
        s.entries = [];
        s.byId = new Map();
        s.results = {};
        s.tStart = {};
        s.tEnd = {};
        for (const e of Array.isArray(hist) ? hist : []) if (e && typeof e === 'object') addEntry(s, e);
        s.histT = chatHistT(hist);
        s.loaded = true;
      } catch (e) {
        s.err = parseErr(e).msg;
      }
      if (C.vm !== vm || C.cur !== sid) return;
      hook('chatLoadBranches', s);
    }
    const st = (C.states[sid] && C.states[sid].state) || (r && r.state) || '';
    // No process of it runs in the machine (one that ran ended, with the machine perhaps).
    if (!LIVE_ST.includes(st)) s.live = false;
    else if (!await attachRun(s, st)) return;
  } finally {
    s.opening -= 1;
  }
  C.stick = true;
  render();
}

// Follows a session whose process runs in the machine (`st`: the machine's word on it): the
// whole current run replays from its start, and a re-attach is not a loss. The user may
// leave the session (or the machine) while this waits: an attach that lands after the user
// left is taken back, and the result is false.
async function attachRun(s, st) {
  // One reset and attach at a time: a second (the open row clicked while the view starts to
  // follow it) would replay the run twice.
  if (s.attaching) return s.attaching;
  s.attaching = attachOnce(s, st);
  try {
    return await s.attaching;
  } finally {
    s.attaching = null;
  }
}

async function attachOnce(s, st) {
  const vm = C.vm;
  const sid = s.id;
  const open = () => C.vm === vm && C.cur === sid;
  s.live = true;
  s.detachAt = Date.now();
  // The run replays from its start: its lines come long after the machine sent them.
  s.behind = true;
  const ended = s.turnsEnded;
  try {
    await cinv('chat_reset', { sid });
    if (!open()) return false;
    await cinv('chat_attach', { sid });
  } catch (e) {
    if (open()) s.err = parseErr(e).msg;
  }
  if (!open()) {
    s.detachAt = Date.now();
    if (!hook('feishuHolds', vm, sid)) invoke('chat_detach', { id: vm, sid }).catch(() => {});
    return false;
  }
  // A turn runs as the machine last said, unless the stream said meanwhile that the process
  // had ended or that the turn had: the machine's word may be older than the replay (its
  // watch had yet to report the turn's end).
  if (st !== 'idle' && s.live && s.turnsEnded === ended) {
    s.busy = true;
    if (!s.t0) s.t0 = Date.now();
  }
  return true;
}

// The open session, opened while the machine still read its process as ended (its watch
// had yet to report the start), is followed once the machine says the process runs; unless
// the view follows it already, or is opening, starting or stopping it.
async function followLive(s) {
  if (S.view !== 'chat' || C.cur !== s.id || !s.loaded || s.opening || s.live || s.lost || s.busy || s.stopping) return;
  reopening(s);
  if (await attachRun(s, C.states[s.id] ? C.states[s.id].state : '')) chatSchedule();
}

// The chat page on a machine (its state cleared when another one was shown), with a session.
export async function chatShow(vm, sid) {
  if (vm && vm !== C.vm) chatClearVm(vm);
  await go('chat');
  if (sid) await chatOpen(sid);
}

export function onChatOpen(ev) {
  const text = String((ev && ev.payload) || '');
  const at = text.indexOf(':');
  return chatShow(at >= 0 ? text.slice(0, at) : text, at >= 0 ? text.slice(at + 1) : '');
}

export function chatNew() {
  const prev = curSess();
  if (prev) {
    leaveSeen(prev);
    prev.detachAt = Date.now();
    if (!hook('feishuHolds', C.vm, prev.id)) cinv('chat_detach', { sid: prev.id }).catch(() => {});
  }
  chatSwap('');
  C.cur = '';
  MENU.open = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  render();
  const ta = app && app.querySelector('#cm-input');
  if (ta) ta.focus();
}

/* ---------- facts of a session ---------- */

// Facts being stored stay laid over the rows, so a list read in between does not undo them.
// True once the machine holds them; a failure is said when `loud`.
const META_PEND = new Map();
export async function setMeta(sid, meta, loud) {
  const mine = Object.assign({}, meta);
  META_PEND.set(sid, Object.assign(META_PEND.get(sid) || {}, mine));
  try {
    await cinv('chat_meta', { sid, meta });
    return true;
  } catch (e) {
    if (loud) toast(parseErr(e).msg);
    return false;
  } finally {
    const p = META_PEND.get(sid);
    if (p) {
      for (const k of Object.keys(mine)) if (p[k] === mine[k]) delete p[k];
      if (!Object.keys(p).length) META_PEND.delete(sid);
    }
  }
}

/* ---------- search across sessions ---------- */

let searchSeq = 0;
let searchTimer = 0;

// The search runs once the user stops typing for a moment.
export function chatSearchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(chatSearch, 250);
}

async function chatSearch() {
  const d = S.dialog;
  if (!d || d.type !== 'chat-search') return;
  const q = (d.q || '').trim();
  const seq = ++searchSeq;
  if (!q) { d.res = null; d.busy = false; render(); return; }
  d.busy = true;
  render();
  try {
    const res = await cinv('chat_search', { q });
    if (seq !== searchSeq || S.dialog !== d) return;
    d.res = Array.isArray(res) ? res : [];
    d.sel = 0;
  } catch (e) {
    if (seq !== searchSeq || S.dialog !== d) return;
    d.res = [];
    toast(parseErr(e).msg);
  }
  d.busy = false;
  render();
}

export function chatSearchOpen() {
  S.dialog = { type: 'chat-search', q: C.filter, res: null, proj: '', sel: 0, busy: false };
  render();
  const f = app && app.querySelector('#cm-sq');
  if (f) f.focus();
  if (C.filter.trim()) chatSearch();
}

export async function chatSearchGo(sid) {
  const d = S.dialog;
  const q = d && d.q ? d.q.trim() : '';
  S.dialog = null;
  if (S.view !== 'chat') await go('chat');
  await chatOpen(sid);
  if (q) { C.find = { q, i: 0, n: 0, jump: true }; render(); }
}

chatSubscribe({ status: () => chatLoadStatus().then(() => chatSchedule()) });
