// The chat view's state and stream handling: the one state object `C`, the per-session
// records, the agent's stream-json lines as the native side forwards them ("chat-ev"),
// de-duplicated by uuid and assembled from streaming deltas, the trackers of subtasks,
// background commands and to-dos, the permission requests, the stored preferences and
// drafts, and the items the renderer draws. The state imports none of the actions and views
// above it: they register with it (chatSubscribe) what it calls when a change needs them.
import { t } from '../core/i18n.js';
import { hook, S } from '../core/pieces.js';
import { HAS_DOM, invoke } from '../core/util.js';
import { render } from '../shell/render.js';

export const MODELS = ['opus', 'fable', 'sonnet', 'haiku'];
export const EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
export const MODES = ['default', 'acceptEdits', 'plan', 'bypassPermissions'];
export const READ_TOOLS = ['Read', 'Grep', 'Glob', 'LS', 'NotebookRead', 'WebSearch', 'WebFetch', 'ToolSearch'];
export const EDIT_TOOLS = ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'];
const CARD_TOOLS = ['Task', 'Agent', 'SendMessage', 'AskUserQuestion', 'ExitPlanMode'];
const TODO2 = ['TaskCreate', 'TaskUpdate', 'TaskList', 'TaskGet'];
export const LIVE_ST = ['running', 'waiting', 'retrying', 'idle', 'starting'];
const SKIP_PREFIX = ['<command-name>', '<local-command-stdout>', '<local-command-stderr>', '<local-command-caveat>',
  '<command-message>', '<system-reminder>', '<task-notification>', 'Caveat:', '[Request interrupted'];
const TASK_END = { completed: 'done', failed: 'fail', killed: 'stop', stopped: 'stop' };

export const CHAT_PREFS = 'pexil.chat.prefs';
export const CHAT_SEEN = 'pexil.chat.seen';
export const CHAT_DIRS = 'pexil.chat.dirs';
const CHAT_DRAFTS = 'pexil.chat.drafts';
export const CHAT_PROMPTS = 'pexil.chat.prompts';
const DRAFT_MAX = 20000;
export const PREFS_DEFAULT = {
  model: 'opus', effort: 'high', mode: 'default', thinking: false, enter: true, n_ask: true, n_done: true, n_err: true,
  n_sound: false, group: 'time', proj: '', folded: {}, diffView: 'unified', sort: 'created', pinProj: [], more: {}, sideW: 0, sideHide: false,
};
const CTRL_TIMEOUT_MS = 30000;

/* ---------- what the layers above are told ---------- */

// Each is set by the layer that owns it, when its module runs. The views: `messages(delta)`
// paints the open session's messages alone and says whether that was enough (else the page is
// drawn), `row(r)` is a session's row as the list draws it. The actions: `send(s, msg)` sends
// a message that waited for the turn to end, `status()` reloads the agent's status after a
// refused login, `output(s, sh)` reads a background command's output again once it ended.
const ABOVE = { messages: () => false, row: () => '', send() {}, status() {}, output() {} };

// A session's row as the list draws it ('' without a row): another session's lines draw the
// page only when they changed its row.
export const rowDrawing = (sid) => { const r = row(sid); return r ? ABOVE.row(r) : ''; };

export function chatSubscribe(parts) {
  for (const [k, fn] of Object.entries(parts)) {
    if (!(k in ABOVE) || typeof fn !== 'function') throw new Error(`chatSubscribe: no such part ${k}`);
    ABOVE[k] = fn;
  }
}

/* ---------- stored preferences ---------- */

export function chatLoad(key, def) {
  const base = Array.isArray(def) ? def.slice() : def && typeof def === 'object' ? Object.assign({}, def) : def;
  try {
    const raw = localStorage.getItem(key);
    if (raw === null || raw === undefined) return base;
    const v = JSON.parse(raw);
    if (Array.isArray(def)) return Array.isArray(v) ? v : base;
    if (def && typeof def === 'object') return v && typeof v === 'object' && !Array.isArray(v) ? Object.assign(base, v) : base;
    return v;
  } catch (e) {
    return base;
  }
}

export function chatSave(key, v) {
  try { localStorage.setItem(key, JSON.stringify(v)); } catch (e) { /* lasts for this run only */ }
}

function chatDraftsAtStart() {
  const stored = chatLoad(CHAT_DRAFTS, {});
  const drafts = {};
  for (const [k, v] of Object.entries(stored)) if (typeof v === 'string' && v) drafts[k] = { text: v, atts: [] };
  const draft = drafts[''] || { text: '', atts: [] };
  delete drafts[''];
  return { draft, drafts };
}

const START = chatDraftsAtStart();

export const C = {
  vm: '', status: null, statusErr: '', keyChange: null, statusBusy: false, list: [], listAt: 0, states: {}, statesFor: '', cur: '', sess: {},
  filter: '', draft: START.draft, drafts: START.drafts, newDir: null, diff: null, find: null, editing: null,
  renaming: null, drag: 0, rl: null, rlAt: 0, showTurns: 30, prefs: chatLoad(CHAT_PREFS, PREFS_DEFAULT),
  seen: chatLoad(CHAT_SEEN, {}), prompts: null, attErr: '', am: null, amBusy: false, arch: false,
  ctxAt: null, at: null, pinned: true, newBelow: false, stick: false, jumpUntil: 0, lastNotified: null, runSince: {},
  todoClosed: false, taskClosed: false, shellClosed: false,
};

// The saved prompts. While the user never stored a list (C.prompts null) two examples are
// offered, in the language shown; they are never stored: the list holds only what the user wrote.
export const promptsNow = () => (Array.isArray(C.prompts) ? C.prompts : [
  { title: t('chat.pr_ex_review'), text: t('chat.pr_ex_review_x'), ex: true },
  { title: t('chat.pr_ex_commit'), text: t('chat.pr_ex_commit_x'), ex: true },
]);

export function chatSaveDrafts() {
  const out = {};
  for (const [k, d] of Object.entries(C.drafts)) if (d && d.text) out[k] = d.text.slice(0, DRAFT_MAX);
  if (C.draft && C.draft.text) out[C.cur || ''] = C.draft.text.slice(0, DRAFT_MAX);
  chatSave(CHAT_DRAFTS, out);
}

export function chatSwap(sid) {
  const cur = C.cur || '';
  if ((C.draft.text && C.draft.text.trim()) || C.draft.atts.length) C.drafts[cur] = C.draft;
  else delete C.drafts[cur];
  C.draft = C.drafts[sid || ''] || { text: '', atts: [] };
  delete C.drafts[sid || ''];
  C.attErr = '';
  chatSaveDrafts();
}

/* ---------- small helpers ---------- */

const rnd36 = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('');

export function chatUuid() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const h = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16));
  h[12] = 4;
  h[16] = (h[16] & 3) | 8;
  const s = h.map((x) => x.toString(16)).join('');
  return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
}

export function fmtSec(ms) {
  const sec = Math.max(0, Math.round(Number(ms) / 1000) || 0);
  if (sec < 60) return t('chat.sec', { n: sec });
  return t('chat.min_sec', { m: Math.floor(sec / 60), s: sec % 60 });
}

export function cinv(cmd, args) {
  return invoke(cmd, Object.assign({ id: C.vm }, args || {}));
}

export const fileName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '~';
export const modeKey = (m) => String(m).toLowerCase();

// The machine the view talks to, as the machine list has it, or null.
export function chatVm() {
  return ((S.vms && S.vms.vms) || []).find((v) => v.id === C.vm) || null;
}

// A fresh session record; the view keeps its own in C.sess (sessOf), the Feishu relay its own.
export function newSess(sid) {
  return {
    id: sid, entries: [], byId: new Map(), parts: null, live: false, busy: false, ask: null, asks: [], answered: new Set(), retry: null,
    err: '', t0: 0, tFirst: 0, turnsEnded: 0, turn: '', turnOld: false, echoes: false, echoed: false, firsts: {}, last: null, model: '', mode: '', effort: '', modelPick: '', usage: null, usageAt: 0, ctxWin: 0,
    ctrl: {}, queue: [], loaded: false, histT: 0, todos: null, slash: [], mcp: [], results: {}, patch: {}, tStart: {}, tEnd: {},
    status: '', branches: null, alt: null, resent: false, opts: null, ending: false, stopReason: '', thinkPend: [], thinkSec: {},
    tasks: {}, taskOf: {}, subLast: {}, shells: {}, shellOf: {}, shellOut: {}, todo2: { pend: {}, tasks: {} }, qans: {},
    lost: null, dry: null, gaveUp: '', stopping: false, stopTurn: 0, detachAt: 0, opening: 0, endOwed: false, endAhead: 0, unseen: false, behind: false, endWait: null, attaching: null, openSteps: {}, openStep: {}, openOut: {}, openThink: {}, openTask: {}, taskLog: {},
  };
}

export function sessOf(sid) {
  if (!C.sess[sid]) C.sess[sid] = newSess(sid);
  return C.sess[sid];
}

export const row = (sid) => C.list.find((r) => r && r.id === sid);
export const rowState = (r) => (C.states[r.id] && C.states[r.id].state) || r.state || '';
export const curSess = () => (C.cur ? sessOf(C.cur) : null);
export const blocks = (content) => (Array.isArray(content) ? content.filter((b) => b && typeof b === 'object') : []);

export function textOf(content) {
  if (typeof content === 'string') return content;
  return blocks(content).filter((b) => b.type === 'text').map((b) => String(b.text || '')).join('\n');
}

export function isPrompt(e) {
  if (!e || e.type !== 'user' || e.isMeta || e.isSidechain || e.parent_tool_use_id) return false;
  const content = e.message && e.message.content;
  if (blocks(content).some((b) => b.type === 'tool_result')) return false;
  const text = textOf(content).trimStart();
  const img = blocks(content).some((b) => b.type === 'image');
  if (!text.trim() && !img) return false;
  return !SKIP_PREFIX.some((p) => text.startsWith(p));
}

export function attOf(text) {
  let m = /^<file name="([^"]*)">\n([\s\S]*)\n<\/file>$/.exec(text);
  if (m) return { kind: 'file', name: m[1], text: m[2] };
  m = /^<pasted_text[^>]*>\n([\s\S]*)\n<\/pasted_text>$/.exec(text);
  if (m) return { kind: 'paste', name: '', text: m[1] };
  m = /^(?:文件 (.+)：|File (.+):)\n```\n([\s\S]*)\n```$/.exec(text);
  if (m) return { kind: 'file', name: m[1] || m[2], text: m[3] };
  return null;
}

export function splitMsg(content) {
  if (typeof content === 'string') return { text: content, atts: [] };
  const atts = [];
  const texts = [];
  for (const b of blocks(content)) {
    if (b.type !== 'text') continue;
    const a = attOf(String(b.text || ''));
    if (a) atts.push(a); else texts.push(String(b.text || ''));
  }
  return { text: texts.join('\n'), atts };
}

export function chatHistT(entries) {
  let max = 0;
  for (const e of entries || []) {
    const v = e && e.timestamp ? Date.parse(e.timestamp) : NaN;
    if (v > max) max = v;
  }
  return max;
}

function chatExitText(note) {
  const text = String((note && (note.error || note.stderr)) || '').trim();
  // The machine's lines from their component's prefix on: the last that is no hint says why
  // it ended (hints of other stages come before it).
  const marked = text.split('\n').map((l) => l.slice(Math.max(0, l.search(/PEXIL \[[^\]]*\]/))))
    .filter((l) => /^PEXIL \[[^\]]*\]/.test(l));
  const why = marked.filter((l) => !/^PEXIL \[[^\]]*\] 提示：/.test(l));
  if (marked.length) return why.length ? why[why.length - 1] : marked[0];
  if (/not logged in|login|authenticat|401/i.test(text)) return t('chat.err_login');
  if (text) return text.split('\n').filter((l) => l.trim()).slice(-2).join(' ').slice(0, 300);
  return t('chat.err_exit', { code: note && note.code });
}

export function chatLastText(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (e.type !== 'assistant') continue;
    const text = textOf(e.message && e.message.content);
    if (text.trim()) return text.trim().split('\n')[0];
  }
  return '';
}

export function chatLastStop(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (isPrompt(e)) return '';
    if (e.type === 'assistant') return e.message && e.message.stop_reason === 'max_tokens' ? 'max_tokens' : '';
  }
  return '';
}

export function chatCmd(cmd) {
  const c = String(cmd || '');
  let m = /^ssh -F ~\/\.pexil\/host\/config host-script\s*<<\s*'?(\w+)'?\n([\s\S]*?)\n\1\s*$/.exec(c.trim());
  if (m) return m[2].trim();
  m = /^hostx '([\s\S]*)'$/.exec(c.trim());
  if (m) return m[1];
  return c.trim();
}

export function onHost(s) {
  const r = row(s.id);
  if ((s.opts && s.opts.host) || (r && r.host)) return true;
  return !!(r && r.cwd && r.cwd.includes('/HostProjects/'));
}

export function chatRel(p) {
  const path = String(p || '');
  let m = /^.*\/HostProjects\/[^/]+\/(.*)$/.exec(path);
  if (m) return m[1];
  const s = curSess();
  const r = s && row(s.id);
  const cwd = (s && s.opts && s.opts.cwd) || (r && r.cwd) || '';
  if (cwd && cwd !== '/' && path.startsWith(cwd.replace(/\/$/, '') + '/')) return path.slice(cwd.replace(/\/$/, '').length + 1);
  m = /^\/home\/[^/]+\/(.*)$/.exec(path);
  if (m) return '~/' + m[1];
  return path;
}

export const tasksRunning = (s) => Object.values(s.tasks).filter((x) => x.st === 'run');
export const shellsRunning = (s) => Object.values(s.shells).filter((x) => x.st === 'run');

/* ---------- entries ---------- */

function todoRebuild(s) {
  const list = Object.keys(s.todo2.tasks).sort((a, b) => Number(a) - Number(b)).map((k) => s.todo2.tasks[k]);
  const all = list.concat(Object.values(s.todo2.pend));
  s.todos = all.length ? all : null;
}

function todoTool(s, b) {
  const inp = b.input || {};
  if (b.name === 'TaskCreate') {
    const subj = inp.subject || inp.title || inp.content || inp.description;
    if (!subj) return;
    s.todo2.pend[b.id] = { content: subj, activeForm: inp.activeForm || subj, status: 'pending' };
  } else if (b.name === 'TaskUpdate') {
    const n = inp.taskId || inp.task_id || inp.id;
    if (n === undefined || n === null || n === '') return;
    if (inp.status === 'deleted') delete s.todo2.tasks[n];
    else {
      const old = s.todo2.tasks[n] || {};
      s.todo2.tasks[n] = {
        content: inp.subject || old.content || String(n),
        activeForm: inp.activeForm || old.activeForm || inp.subject || String(n),
        status: inp.status || old.status || 'pending',
      };
    }
  } else return;
  todoRebuild(s);
}

function todoResult(s, r) {
  const pend = s.todo2.pend[r.tool_use_id];
  if (!pend) return;
  delete s.todo2.pend[r.tool_use_id];
  const m = /^Task #(\d+) created successfully/.exec(resultText(r));
  if (!r.is_error && m && !s.todo2.tasks[m[1]]) s.todo2.tasks[m[1]] = pend;
  todoRebuild(s);
}

export function resultText(r) {
  if (!r) return '';
  if (typeof r.content === 'string') return r.content;
  return blocks(r.content).filter((b) => b.type === 'text').map((b) => String(b.text || '')).join('\n');
}

export function addEntry(s, e) {
  if (!e.uuid) e.uuid = 'x' + (s.entries.length + 1) + '-' + rnd36(8);
  const ts = e.timestamp ? Date.parse(e.timestamp) : NaN;
  e._t = Number.isFinite(ts) ? ts : Date.now();
  if (s.byId.has(e.uuid)) return false;
  s.entries.push(e);
  s.byId.set(e.uuid, e);
  const content = e.message && e.message.content;
  if (e.type === 'user') {
    for (const b of blocks(content)) {
      if (b.type !== 'tool_result') continue;
      s.results[b.tool_use_id] = b;
      s.tEnd[b.tool_use_id] = e._t;
      const tur = e.tool_use_result || e.toolUseResult;
      if (tur && Array.isArray(tur.structuredPatch)) s.patch[b.tool_use_id] = tur.structuredPatch;
      if (tur && tur.answers && typeof tur.answers === 'object') s.qans[b.tool_use_id] = tur.answers;
      todoResult(s, b);
    }
  } else if (e.type === 'assistant') {
    for (const b of blocks(content)) {
      if (b.type !== 'tool_use') continue;
      s.tStart[b.id] = e._t;
      if (b.name === 'TodoWrite' && b.input && Array.isArray(b.input.todos)) s.todos = b.input.todos;
      if (TODO2.includes(b.name)) todoTool(s, b);
    }
    if (e.message && e.message.usage) { s.usage = e.message.usage; s.usageAt = e._t; }
  }
  return true;
}

/* ---------- trackers ---------- */

const evTime = (o) => (typeof o.pexil_ts === 'number' ? o.pexil_ts : Date.now());
// A count or duration from the stream: a number, whatever the line carried (such values are
// put into texts unescaped).
const num = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);

function shellEvent(s, o) {
  const at = evTime(o);
  if (o.subtype === 'task_started') {
    if (o.task_type !== 'local_bash') return false;
    s.shells[o.task_id] = { id: o.task_id, tuid: o.tool_use_id, desc: o.description || '', st: 'run', t0: at, end: 0 };
    if (o.tool_use_id) s.shellOf[o.tool_use_id] = o.task_id;
    return true;
  }
  const sh = s.shells[o.task_id];
  if (!sh) return false;
  const was = sh.st;
  if (o.subtype === 'task_updated') {
    const st = o.patch && TASK_END[o.patch.status];
    if (st && sh.st === 'run') { sh.st = st; sh.end = at; }
  } else if (o.subtype === 'task_notification') {
    if (sh.st === 'run') { sh.st = TASK_END[o.status] || 'done'; sh.end = at; }
  }
  if (was === 'run' && sh.st !== 'run' && s.shellOut[sh.id] && s.shellOut[sh.id].open) ABOVE.output(s, sh);
  return true;
}

function taskEvent(s, o) {
  const at = evTime(o);
  if (o.subtype === 'task_started') {
    if (o.task_type && o.task_type !== 'local_agent') return;
    const old = s.tasks[o.task_id] || {};
    s.tasks[o.task_id] = {
      id: o.task_id, run: o.run_id, tuid: o.tool_use_id, desc: o.description || old.desc || '', type: o.subagent_type || old.type || '',
      bg: !!o.is_backgrounded, st: 'run', t0: at, at, n: 0, tok: 0, ms: 0, last: '', sum: '', res: '', err: '', end: 0,
    };
    if (o.tool_use_id) s.taskOf[o.tool_use_id] = o.task_id;
    return;
  }
  const tk = s.tasks[o.task_id];
  if (!tk || (o.run_id && tk.run && String(o.run_id) < String(tk.run))) return;
  if (o.usage) {
    if (num(o.usage.tool_uses)) tk.n = num(o.usage.tool_uses);
    if (num(o.usage.total_tokens)) tk.tok = num(o.usage.total_tokens);
    if (num(o.usage.duration_ms)) tk.ms = num(o.usage.duration_ms);
    tk.at = at;
  }
  if (o.subtype === 'task_progress') {
    if (o.last_tool_name) tk.last = o.last_tool_name;
    if (o.summary) tk.sum = o.summary;
    if (o.description) tk.desc = o.description;
  } else if (o.subtype === 'task_updated') {
    const p = o.patch || {};
    if (p.is_backgrounded !== undefined) tk.bg = !!p.is_backgrounded;
    if (p.description) tk.desc = p.description;
    if (p.error) tk.err = p.error;
    if (TASK_END[p.status]) { tk.st = TASK_END[p.status]; tk.end = at; }
  } else if (o.subtype === 'task_notification') {
    tk.st = TASK_END[o.status] || 'done';
    tk.end = at;
    if (o.summary) tk.res = o.summary;
  }
}

function shellsSync(s, list) {
  const now = Date.now();
  const ids = new Set();
  for (const x of list) {
    if (!x || x.type !== 'local_bash') continue;
    const id = x.id || x.task_id;
    ids.add(id);
    if (!s.shells[id]) s.shells[id] = { id, tuid: x.tool_use_id || '', desc: x.description || '', st: 'run', t0: now, end: 0 };
  }
  for (const sh of Object.values(s.shells)) if (sh.st === 'run' && !ids.has(sh.id)) { sh.st = 'done'; sh.end = now; }
}

// The background command a Bash tool use started: by its start event, else from its result text.
export function shellFor(s, tuid) {
  const id = s.shellOf[tuid] || ((/background with ID:\s*([\w-]+)/.exec(resultText(s.results[tuid])) || [])[1]);
  return id ? s.shells[id] || null : null;
}

/* ---------- one stream line ---------- */

// The running turn's time to its first reply: measured once, as the reply began, and kept
// with the turn (by its prompt's uuid), since a replay of the stream brings the reply again
// long after. A turn whose reply had come before its lines were seen has no measure.
export function firstMs(s) {
  const kept = s.turn && s.firsts[s.turn];
  if (kept) return kept;
  return s.tFirst && s.t0 && !s.turnOld ? s.tFirst - s.t0 : 0;
}

function replyBegan(s, now) {
  if (s.tFirst || !s.busy) return;
  // An agent that echoes prompts answers the turn's own only after its echo: what comes
  // before it is an earlier turn's (a run replayed behind a prompt just sent).
  if (s.turn && s.echoes && !s.echoed) return;
  // Lines that may have waited in the machine while the view did not follow the stream
  // (left, lost, attached anew) came when the machine sent them, not now.
  if (s.behind) s.turnOld = true;
  s.tFirst = now;
  if (s.turn && !s.turnOld && s.t0 && !s.firsts[s.turn]) s.firsts[s.turn] = Math.max(1, now - s.t0);
}

// The prompts a result answers, when the agent names them (else null: it answers the oldest).
function resultNames(o) {
  if (Array.isArray(o.user_message_uuids) && o.user_message_uuids.length) return o.user_message_uuids;
  if (typeof o.user_message_uuid === 'string' && o.user_message_uuid) return [o.user_message_uuid];
  return null;
}

// A result ends the turn the view follows unless it names other prompts than the turn's and
// came before the turn's prompt was taken in (echoed): then it is an earlier turn's, and the
// reply seen before it was that turn's too.
function resultOf(s, o) {
  const names = resultNames(o);
  if (!s.turn || !names || s.echoed || names.includes(s.turn)) return true;
  s.parts = null;
  s.ending = false;
  s.stopReason = '';
  s.tFirst = 0;
  delete s.firsts[s.turn];
  return false;
}

// The prompt `uuid` is answered among the entries already: its turn's lines are coming again.
function answeredAlready(s, uuid) {
  const i = s.entries.findIndex((e) => e.uuid === uuid);
  return i >= 0 && s.entries.slice(i + 1).some((e) => e.type === 'assistant');
}

export function endTurn(s, o) {
  // A turn the user stopped ends as stopped whatever the agent sent last (a plain result, an
  // error result, or nothing before its exit), and its time is the time it ran here.
  const stopped = !!s.t0 && s.stopTurn === s.t0;
  s.stopTurn = 0;
  s.busy = false;
  s.turnsEnded += 1;
  if (s.endWait) s.endWait();
  s.retry = null;
  s.parts = null;
  s.status = '';
  s.ending = false;
  const err = !stopped && o.is_error && o.subtype !== 'success' ? o.subtype || 'error' : '';
  s.last = {
    ms: stopped ? Date.now() - s.t0 : num(o.duration_ms), err, first: firstMs(s), stopped,
    stop: stopped ? '' : o.subtype === 'error_max_turns' ? 'max_turns' : s.stopReason === 'max_tokens' ? 'max_tokens' : '',
  };
  s.stopReason = '';
  s.t0 = 0;
  s.tFirst = 0;
  s.turn = '';
  s.turnOld = false;
  s.echoed = false;
  const mu = o.modelUsage && Object.values(o.modelUsage)[0];
  if (mu && num(mu.contextWindow)) s.ctxWin = num(mu.contextWindow);
  if (s.resent) { s.resent = false; hook('chatLoadBranches', s); }
  if (s.queue.length) {
    const next = s.queue.shift();
    setTimeout(() => ABOVE.send(s, next), 0);
  }
}

function streamEvent(s, o) {
  const ev = o.event || {};
  const now = Date.now();
  if (ev.type === 'message_start') {
    s.parts = { id: ev.message && ev.message.id, blocks: {} };
    s.retry = null;
    s.ending = false;
    replyBegan(s, now);
    return;
  }
  if (!s.parts) return;
  const b = s.parts.blocks[ev.index];
  if (ev.type === 'content_block_start') {
    const cb = Object.assign({}, ev.content_block || {});
    s.parts.blocks[ev.index] = Object.assign(cb, { text: cb.text || '', thinking: '', json: '', t0: now });
  } else if (ev.type === 'content_block_delta' && b) {
    const d = ev.delta || {};
    if (d.type === 'text_delta') b.text += d.text || '';
    else if (d.type === 'thinking_delta') b.thinking += d.thinking || '';
    else if (d.type === 'input_json_delta') b.json += d.partial_json || '';
  } else if (ev.type === 'content_block_stop' && b) {
    b.done = now;
    if (b.type === 'thinking') s.thinkPend.push(Math.max(1, Math.round((b.done - b.t0) / 1000)));
  } else if (ev.type === 'message_delta') {
    const sr = ev.delta && ev.delta.stop_reason;
    if (sr) {
      s.stopReason = sr;
      if (sr !== 'tool_use') s.ending = true;
    }
  } else if (ev.type === 'message_stop') {
    s.parts = null;
  }
}

function message(s, o) {
  const content = o.message && o.message.content;
  if (o.parent_tool_use_id) {
    if (o.type === 'assistant') {
      for (const b of blocks(content)) if (b.type === 'tool_use') s.subLast[o.parent_tool_use_id] = { name: b.name, input: b.input || {} };
    }
    return;
  }
  if (o.type === 'assistant' && o.error === 'authentication_failed' && C.status && C.status.logged_in && !C.statusBusy) {
    ABOVE.status();
  }
  if (o.type === 'user' && o.isReplay && isPrompt(o)) {
    s.busy = true;
    s.err = '';
    if (!s.t0) s.t0 = o.timestamp ? Date.parse(o.timestamp) || Date.now() : Date.now();
    if (!s.turn && o.uuid) {
      s.turn = o.uuid;
      s.turnOld = answeredAlready(s, o.uuid);
    }
  }
  if (o.type === 'user' && o.isReplay) {
    s.echoes = true;
    if (o.uuid && o.uuid === s.turn) s.echoed = true;
  }
  if (s.histT && o.timestamp && Date.parse(o.timestamp) < s.histT && !(o.uuid && s.byId.has(o.uuid))) return;
  if (o.type === 'assistant') {
    s.retry = null;
    // One the view holds already is an earlier turn's, coming again.
    if (!(o.uuid && s.byId.has(o.uuid))) replyBegan(s, Date.now());
    if (o.uuid && blocks(content).some((b) => b.type === 'thinking') && s.thinkPend.length) s.thinkSec[o.uuid] = s.thinkPend.shift();
  }
  addEntry(s, o);
}

// A streamed piece of a block the view already shows (reply text that has begun, thinking,
// a tool's input): it changes that block's item and nothing else.
export function blockDelta(s, o) {
  const ev = o.type === 'stream_event' && !o.parent_tool_use_id && o.event;
  const b = ev && ev.type === 'content_block_delta' && ev.delta && s.parts && s.parts.blocks[ev.index];
  if (!b) return false;
  const k = ev.delta.type;
  return (k === 'text_delta' && b.type === 'text' && !!b.text) || (k === 'thinking_delta' && b.type === 'thinking') ||
    (k === 'input_json_delta' && b.type === 'tool_use');
}

export function onLine(s, o) {
  if (!o || typeof o !== 'object') return;
  if (!blockDelta(s, o)) s.repaint = true;
  const now = Date.now();
  switch (o.type) {
    case 'pexil':
      if (o.event === 'run') {
        s.live = true;
        s.err = '';
        if (o.opts) { s.opts = o.opts; if (o.opts.mode) s.mode = o.opts.mode; }
      } else if (o.event === 'exit') {
        if (s.busy && s.t0 && s.stopTurn === s.t0) endTurn(s, {});
        s.live = false;
        s.busy = false;
        s.t0 = 0;
        s.tFirst = 0;
        s.turn = '';
        s.turnOld = false;
        s.echoed = false;
        s.asks = [];
        s.ask = null;
        s.retry = null;
        s.parts = null;
        s.ending = false;
        for (const x of Object.values(s.tasks).concat(Object.values(s.shells))) if (x.st === 'run') { x.st = 'stop'; x.end = now; }
        if (o.code && !o.stopped) s.err = chatExitText(o);
      } else if (o.event === 'answered') {
        s.answered.add(o.request_id);
        askDrop(s, o.request_id);
      }
      return;
    case 'system':
      if (o.subtype === 'init') {
        if (o.model) s.model = o.model;
        if (o.permissionMode) s.mode = o.permissionMode;
        if (Array.isArray(o.slash_commands)) s.slash = o.slash_commands;
        if (Array.isArray(o.mcp_servers)) s.mcp = o.mcp_servers;
        s.live = true;
      } else if (o.subtype === 'api_retry') {
        s.retry = { n: num(o.attempt), max: num(o.max_retries), at: now + num(o.retry_delay_ms), status: o.error_status, error: o.error };
      } else if (o.subtype === 'status') {
        s.status = o.status || '';
      } else if (o.subtype === 'compact_boundary') {
        addEntry(s, o);
      } else if (['task_started', 'task_progress', 'task_updated', 'task_notification'].includes(o.subtype)) {
        if (!shellEvent(s, o)) taskEvent(s, o);
      } else if (o.subtype === 'background_tasks_changed' && Array.isArray(o.tasks)) {
        shellsSync(s, o.tasks);
      } else if (o.subtype === 'session_title_changed') {
        const r = row(s.id);
        if (r && o.title) r.title = o.title;
      }
      return;
    case 'stream_event':
      if (!o.parent_tool_use_id) streamEvent(s, o);
      return;
    case 'assistant':
    case 'user':
      message(s, o);
      return;
    case 'result':
      if (resultOf(s, o)) endTurn(s, o);
      return;
    case 'control_request': {
      const r = o.request || {};
      if (r.subtype === 'can_use_tool' && !s.answered.has(o.request_id)) {
        askAdd(s, { id: o.request_id, tool: r.tool_name, input: r.input || {}, sugg: r.permission_suggestions || [], tuid: r.tool_use_id });
      }
      return;
    }
    case 'control_response': {
      const r = o.response || {};
      const w = s.ctrl[r.request_id];
      if (!w) return;
      delete s.ctrl[r.request_id];
      clearTimeout(w.timer);
      if (r.subtype === 'error') w.reject(new Error(r.error || 'error'));
      else w.resolve(r.response || {});
      return;
    }
    case 'rate_limit_event':
      C.rl = o.rate_limit_info || {};
      C.rlAt = 0;
      return;
    default:
  }
}

/* ---------- permission requests ---------- */

// The agent may wait on several requests at once (tools run side by side): each waits by its
// id, oldest first, and `ask` is the one shown. A request seen again (the run replayed when
// the session is opened anew) keeps its record, with what the user began to answer.
function askAdd(s, a) {
  const old = s.asks.find((x) => x.id === a.id);
  if (old) Object.assign(old, { tool: a.tool, input: a.input, sugg: a.sugg, tuid: a.tuid });
  else s.asks.push(a);
  s.ask = s.asks[0];
}

export function askDrop(s, id) {
  s.asks = s.asks.filter((x) => x.id !== id);
  s.ask = s.asks[0] || null;
}

// The questions of an AskUserQuestion request and the answers the user gave in its card.
export function qList(a) {
  const qs = a.input && Array.isArray(a.input.questions) ? a.input.questions : [];
  return qs.filter((q) => q && typeof q.question === 'string' && q.question);
}
export const qKind = (q) => (q.kind === 'text' || q.kind === 'number' ? q.kind : 'choice');
export function qQuick(a) {
  const qs = qList(a);
  return qs.length === 1 && qKind(qs[0]) === 'choice' && !qs[0].multiSelect && Array.isArray(qs[0].options) && qs[0].options.length > 0;
}

export function qAnswers(a) {
  const st = a.q || { sel: {}, own: {} };
  const out = {};
  qList(a).forEach((q, i) => {
    const own = String(st.own[i] || '').trim();
    const labels = (Array.isArray(q.options) ? q.options : []).map((o) => o.label);
    const sel = (st.sel[i] || []).filter((l) => labels.includes(l));
    let parts;
    if (qKind(q) !== 'choice') parts = own ? [own] : [];
    else if (q.multiSelect) parts = own ? sel.concat(own) : sel;
    else parts = own ? [own] : sel.slice(0, 1);
    if (parts.length) out[q.question] = parts.join(', ');
  });
  return out;
}

/* ---------- control requests ---------- */

export function ctrl(s, subtype, extra) {
  const id = 'c' + Date.now().toString(36) + rnd36(4);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      if (!s.ctrl[id]) return;
      delete s.ctrl[id];
      reject(new Error(t('chat.ctrl_timeout')));
    }, CTRL_TIMEOUT_MS);
    s.ctrl[id] = { resolve, reject, timer };
    const line = JSON.stringify({ type: 'control_request', request_id: id, request: Object.assign({ subtype }, extra || {}) });
    cinv('chat_send', { sid: s.id, line }).catch((e) => {
      if (!s.ctrl[id]) return;
      delete s.ctrl[id];
      clearTimeout(timer);
      reject(e);
    });
  });
}

/* ---------- items ---------- */

const ITEMS_OF = new WeakMap();

function entryItems(e) {
  const out = [];
  if (e.type === 'system' && e.subtype === 'compact_boundary') out.push({ k: 'compact', e });
  else if (e.type === 'pexil-div') out.push({ k: 'div', e });
  else if (e.type === 'user') {
    if (!isPrompt(e)) return out;
    const content = e.message && e.message.content;
    const sm = splitMsg(content);
    out.push({ k: 'user', e, text: sm.text, files: sm.atts, imgs: blocks(content).filter((b) => b.type === 'image'), docs: blocks(content).filter((b) => b.type === 'document') });
  } else if (e.type === 'assistant') {
    for (const b of blocks(e.message && e.message.content)) {
      if (b.type === 'text' && String(b.text || '').trim()) out.push({ k: 'text', e, text: b.text });
      else if (b.type === 'thinking') out.push({ k: 'think', e, text: b.thinking || '' });
      else if (b.type === 'redacted_thinking') out.push({ k: 'think', e, text: '' });
      else if (b.type === 'tool_use') out.push({ k: 'tool', e, b });
    }
  }
  return out;
}

export function items(s, entries) {
  const out = [];
  const src = entries || s.entries;
  const seen = {};
  for (const e of src) {
    // An entry never changes once added: its items are worked out once.
    if (!ITEMS_OF.has(e)) ITEMS_OF.set(e, entryItems(e));
    out.push(...ITEMS_OF.get(e));
    const mid = e.type === 'assistant' && e.message && e.message.id;
    if (mid) seen[mid] = (seen[mid] || 0) + blocks(e.message.content).length;
  }
  if (s.parts && !entries) {
    const skip = seen[s.parts.id] || 0;
    const idx = Object.keys(s.parts.blocks).map(Number).sort((a, b) => a - b);
    for (const i of idx.slice(skip)) {
      const b = s.parts.blocks[i];
      if (b.type === 'text' && b.text) out.push({ k: 'text', e: { uuid: 'live' + i }, text: b.text, live: true, blk: b });
      else if (b.type === 'thinking') out.push({ k: 'think', e: { uuid: 'livet' + i }, text: b.thinking, live: !b.done, t0: b.t0 });
      else if (b.type === 'tool_use') {
        let input;
        try { input = b.json ? JSON.parse(b.json) : {}; } catch (err) { input = {}; }
        out.push({ k: 'tool', e: { uuid: 'liveu' + i }, b: { type: 'tool_use', id: b.id, name: b.name, input }, live: true });
      }
    }
  }
  // To-do tools feed the panel, not the transcript; blank thinking shows only when it was
  // redacted or watched live (then its duration is worth the line).
  return mergeSteps(out.filter((it) => {
    if (it.k === 'tool') return !(it.b.name === 'TodoWrite' || TODO2.includes(it.b.name));
    if (it.k !== 'think' || it.live || String(it.text || '').trim()) return true;
    const redacted = blocks(it.e.message && it.e.message.content).some((b) => b.type === 'redacted_thinking');
    return redacted || !!s.thinkSec[it.e.uuid];
  }));
}

function isStep(it) {
  if (it.k === 'think') return !it.live;
  if (it.k !== 'tool') return false;
  const n = it.b.name;
  if (EDIT_TOOLS.includes(n) || CARD_TOOLS.includes(n)) return false;
  return !(n === 'Bash' && it.b.input && it.b.input.run_in_background);
}

function mergeSteps(list) {
  const out = [];
  let run = [];
  const flush = () => {
    if (!run.length) return;
    if (run.some((it) => it.k === 'tool')) out.push({ k: 'steps', e: run[0].e, its: run });
    else out.push(...run);
    run = [];
  };
  for (const it of list) {
    if (isStep(it)) run.push(it);
    else { flush(); out.push(it); }
  }
  flush();
  return out;
}

/* ---------- the stream of a session ---------- */

let chatFrame = 0;
let frameAll = false;
// `delta`: only blocks the open session already shows grew (blockDelta); a frame asked for
// by such changes alone repaints those messages without drawing the page.
export function chatSchedule(delta) {
  if (delta !== true) frameAll = true;
  if (chatFrame || !HAS_DOM) return;
  const run = () => {
    chatFrame = 0;
    const all = frameAll;
    frameAll = false;
    if (S.view === 'chat' && (all || !ABOVE.messages(true))) render();
  };
  chatFrame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16);
}

export function divider(s, kind) {
  addEntry(s, { type: 'pexil-div', kind, uuid: 'div' + Date.now().toString(36) + rnd36(4) });
}

export function chatClearVm(vm) {
  C.vm = vm;
  C.status = null;
  C.statusErr = '';
  C.am = null;
  C.list = [];
  C.sess = {};
  C.cur = '';
  C.states = {};
  C.statesFor = '';
}
