// The Feishu relay: carries out here what the user asks for in the Feishu bot (sessions,
// answers, machines) and reports back replies, requests and finished turns; it runs while the
// account is bound (`F.st`, which binding.js changes). The service is reached only through
// `feishu_api`. The chat view is reached only through its surface, hook('chatRelay') (see
// chat/chat.js); the view calls this piece's hooks feishuHolds, feishuSent and feishuAnswered.
// Two pieces (ui/core/pieces.js): this one and the binding's, registered after the chat view.
import { core } from '../core/bridge.js';
import { t } from '../core/i18n.js';
import { ACT, hook, piece, S } from '../core/pieces.js';
import { invoke, listen, parseErr } from '../core/util.js';
import { render } from '../shell/render.js';

const FS_DEV_KEY = 'pexil.feishu.dev';
const FS_STOP_CODES = ['CONFLICT', 'NOT_READY', 'UNAUTHORIZED', 'NOT_FOUND'];
const FS_DROP_CODES = ['CONFLICT', 'NOT_READY', 'BAD_REQUEST'];
const FS_BUSY_ST = ['running', 'waiting', 'retrying'];
const FS_READS = ['Read', 'Grep', 'Glob', 'LS', 'NotebookRead', 'WebSearch', 'WebFetch', 'ToolSearch'];
const FS_KEY_RE = /^[A-Za-z0-9_.-]{1,64}\/[0-9a-f-]{36}$/;
const FS_SID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
// The mode that skips every permission question is never turned on from Feishu.
const FS_BYPASS = 'bypassPermissions';

export const F = {
  st: null, loaded: false, dev: '', host: '', loop: 0, follow: new Set(), sess: {}, states: {}, seenStates: new Set(),
  runSince: {}, reminded: {}, answers: {}, rows: {}, rowsAt: {}, q: [], qTm: 0, vmSig: '', vmAt: 0, lastAct: 0, pick: {},
  nap: null, backoff: 0, created: new Set(), rowsWait: {},
};

/* ---------- small pieces ---------- */

// The chat view's surface; without the view on the page the relay refuses session work.
const fsCv = () => hook('chatRelay') || null;
const FS_NO_VIEW = { vm: '', cur: '', prefs: {}, prompts: [] };
const fsView = () => { const cv = fsCv(); return cv ? cv.view() : FS_NO_VIEW; };
const fsLists = (name) => { const cv = fsCv(); return cv ? cv.lists[name] : []; };
const fsModels = () => fsLists('models');
const fsEfforts = () => fsLists('efforts');
const fsModes = () => fsLists('modes').filter((m) => m !== FS_BYPASS);
const fsLiveSt = () => fsLists('live');
const fsEditTools = () => fsLists('edit');
// The surface, for work that cannot go on without the chat view.
function fsChat() {
  const cv = fsCv();
  if (!cv) throw new Error('这台电脑上的对话功能不可用');
  return cv;
}
const fsKey = (vm, sid) => vm + '/' + sid;

function fsClip(s, n) {
  const a = Array.from(String(s == null ? '' : s));
  return a.length > n ? a.slice(0, n - 1).join('') + '…' : a.join('');
}
// UTF-8 bytes of the JSON text.
export function fsBytes(v) {
  let n = 0;
  for (const ch of JSON.stringify(v)) { const c = ch.codePointAt(0); n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
  return n;
}
export const fsErrMsg = (e) => (parseErr(e).msg || '操作失败');
const fsCode = (e) => parseErr(e).code;
// Feishu gets the sentence as the native side said it, without the code the page reads.
const fsRefusal = (e) => (e && e.message ? parseErr(e).raw : '') || fsErrMsg(e);
const fsWait = (ms) => new Promise((r) => setTimeout(r, ms));
const fsRand36 = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('');

function fsDevId() {
  try {
    const v = localStorage.getItem(FS_DEV_KEY);
    if (typeof v === 'string' && /^[A-Za-z0-9_-]{8,64}$/.test(v)) return v;
    const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
    const b = new Uint8Array(12);
    if (typeof crypto !== 'undefined' && crypto.getRandomValues) crypto.getRandomValues(b);
    else for (let i = 0; i < b.length; i++) b[i] = Math.floor(Math.random() * 256);
    const id = Array.from(b, (x) => abc[x % 36]).join('');
    localStorage.setItem(FS_DEV_KEY, id);
    return id;
  } catch (e) {
    return 'pc' + Date.now().toString(36);
  }
}

export const fsApi = (method, path, body) => invoke('feishu_api', { method, path, body: body === undefined ? null : body });

/* ---------- machines, rows, meta ---------- */

const fsVms = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const fsVm = (id) => fsVms().find((v) => v && v.id === id) || null;

// The machine of a command: known here and running.
function fsNeedVm(id) {
  const v = fsVm(id);
  if (!v) throw new Error('这台电脑上找不到这台虚拟机');
  if (v.state !== 'running') throw new Error(`「${v.name}」未开机，请先开机`);
  return v;
}

async function fsRows(vm, fresh) {
  if (!fresh && F.rows[vm] && Date.now() - (F.rowsAt[vm] || 0) < 15000) return F.rows[vm];
  try {
    const r = await invoke('chat_list', { id: vm });
    F.rows[vm] = Array.isArray(r) ? r : (r && Array.isArray(r.rows) ? r.rows : []);
    F.rowsAt[vm] = Date.now();
  } catch (e) {
    F.rowsAt[vm] = Date.now();
    if (!F.rows[vm]) F.rows[vm] = [];
  }
  return F.rows[vm];
}
function fsRow(vm, sid) {
  const cv = fsCv();
  return (cv && cv.row(vm, sid)) || (F.rows[vm] || []).find((x) => x && x.id === sid) || null;
}

// A session the binding may reach: a row of the machine, or one the relay made itself.
async function fsNeedSession(vm, sid) {
  if (!FS_SID_RE.test(String(sid || ''))) throw new Error('会话编号不对');
  if (F.created.has(fsKey(vm, sid)) || fsRow(vm, sid)) return;
  await fsRows(vm, true);
  if (!fsRow(vm, sid)) throw new Error('这台虚拟机上没有这个会话');
}

const fsPrefs = () => fsView().prefs || {};
const fsPrefMode = () => { const m = fsPrefs().mode; return fsModes().includes(m) ? m : 'default'; };
const fsPick = (list, v, dflt) => (list.includes(v) ? v : dflt);
const fsUnderHost = (p) => /\/HostProjects\//.test(String(p || ''));
const fsLastName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '';

function fsMeta(vm, sid) {
  const row = fsRow(vm, sid) || {};
  const rec = F.sess[fsKey(vm, sid)] || {};
  const opts = rec.opts || {};
  const pick = F.pick[fsKey(vm, sid)] || {};
  const cv = fsCv();
  const vrec = cv && cv.sess(vm, sid);
  const prefs = fsPrefs();
  const model = pick.model || (vrec && vrec.modelPick) ||
    fsModels().find((m) => String(rec.model || '').includes(m)) || prefs.model || '';
  return {
    title: row.title || rec.title || '',
    project: row.project || fsLastName(opts.host || opts.cwd || row.cwd),
    model,
    effort: pick.effort || rec.effort || prefs.effort || '',
    mode: pick.mode || rec.mode || prefs.mode || '',
    host: !!(row.host || opts.host || fsUnderHost(row.cwd)),
    pinned: !!row.pinned,
  };
}

function fsDirs(v) {
  const out = [];
  const seen = new Set();
  const hostx = !!(v.hostx && v.hostx.enabled);
  const add = (d) => {
    if (!d || out.length >= 5) return;
    const k = d.host ? 'h:' + d.host : 'v:' + d.cwd;
    if ((hostx && !d.host) || (!hostx && !d.cwd) || seen.has(k)) return;
    seen.add(k);
    out.push(d.host ? { host: d.host } : { cwd: d.cwd });
  };
  const cv = fsCv();
  if (cv) for (const d of cv.recentDirs(v.id).concat(cv.savedDirs())) add(d);
  for (const r of F.rows[v.id] || []) add(r.host ? { host: r.host } : (fsUnderHost(r.cwd) ? null : { cwd: r.cwd }));
  if (hostx && v.hostx.dir) add({ host: v.hostx.dir });
  return out;
}

function fsVmList() {
  const prefs = fsPrefs();
  return fsVms().map((v) => ({
    id: v.id, name: v.name, state: v.state,
    net: v.state !== 'running' ? '' : v.vpn === 'up' ? '已连接' : (v.vpn === 'down' || v.vpn === 'failed') ? '无法连接' : '连接中',
    hostx: !!(v.hostx && v.hostx.enabled), dirs: fsDirs(v),
    def: { model: prefs.model || '', effort: prefs.effort || '', mode: fsPrefMode() },
  }));
}
function fsPrompts() {
  const list = Array.isArray(fsView().prompts) ? fsView().prompts : [];
  return list.filter((p) => p && String(p.text || '').trim()).slice(0, 20)
    .map((p) => ({ title: fsClip(String(p.title || '').trim(), 40), text: Array.from(String(p.text).trim()).slice(0, 2000).join('') }));
}

/* ---------- sending events ---------- */

function fsPush(ev) {
  F.q.push(ev);
  if (!F.qTm) F.qTm = setTimeout(() => { F.qTm = 0; fsFlush(false); }, 300);
}

function fsVmsChanged() {
  const sig = JSON.stringify([fsVmList(), fsPrompts()]);
  return sig !== F.vmSig || Date.now() - F.vmAt > 45000;
}

async function fsFlush(withVms) {
  if (!F.loop) { F.q = []; return; }
  const sendVms = withVms || fsVmsChanged();
  const vms = sendVms ? fsVmList() : null;
  const prompts = sendVms ? fsPrompts() : null;
  let size = 200 + (sendVms ? fsBytes(vms) + fsBytes(prompts) : 0);
  const batch = [];
  while (F.q.length && batch.length < 50) {
    const n = fsBytes(F.q[0]);
    if (batch.length && size + n > 57344) break;
    size += n;
    batch.push(F.q.shift());
  }
  const body = { dev: F.dev, host: F.host, events: batch };
  if (sendVms) { body.vms = vms; body.prompts = prompts; }
  try {
    await fsApi('POST', '/api/feishu/relay', body);
    if (sendVms) { F.vmSig = JSON.stringify([vms, prompts]); F.vmAt = Date.now(); }
    if (F.q.length && !F.qTm) F.qTm = setTimeout(() => { F.qTm = 0; fsFlush(false); }, 50);
  } catch (e) {
    if (!FS_DROP_CODES.includes(fsCode(e))) F.q = batch.concat(F.q).slice(0, 200);
    if (!F.qTm) F.qTm = setTimeout(() => { F.qTm = 0; fsFlush(false); }, 5000);
  }
}

function fsHello(force) {
  if (!F.loop) return;
  if (!force && !fsVmsChanged()) return;
  if (F.qTm) { clearTimeout(F.qTm); F.qTm = 0; }
  fsFlush(true);
}

/* ---------- switching the relay ---------- */

export async function fsLoad() {
  F.loaded = true;
  try { F.st = await fsApi('GET', '/api/feishu'); } catch (e) { F.st = null; }
  if (F.st && F.st.available && F.st.bound) fsStart(); else fsStop();
  if (S.view === 'settings') render();
}

export function fsStart() {
  if (F.loop) return;
  F.loop = Date.now();
  fsRun(F.loop);
}

export function fsStop() {
  F.loop = 0;
  for (const k of [...F.follow]) fsUnfollow(k);
  F.follow = new Set();
}

// A wait of the loop that a kick cuts short.
function fsNap(ms) {
  return new Promise((resolve) => {
    const tm = setTimeout(() => { F.nap = null; resolve(); }, ms);
    F.nap = () => { clearTimeout(tm); F.nap = null; resolve(); };
  });
}
function fsKick(restart) {
  if (F.loop && F.nap) { F.nap(); return; }
  if (restart && F.st && F.st.available && F.st.bound) { F.loop = Date.now(); fsRun(F.loop); }
}

async function fsRun(gen) {
  if (!F.host) { try { F.host = String((await invoke('feishu_host')) || ''); } catch (e) { F.host = ''; } }
  fsHello(true);
  while (F.loop === gen) {
    const t0 = Date.now();
    let r;
    try {
      r = await fsApi('GET', '/api/feishu/relay?dev=' + encodeURIComponent(F.dev));
      F.backoff = 0;
    } catch (e) {
      if (F.loop !== gen) return;
      if (FS_STOP_CODES.includes(fsCode(e)) || / 404/.test(String(e && e.message ? e.message : e))) {
        F.loop = 0;
        setTimeout(fsLoad, 3000);
        return;
      }
      F.backoff = F.backoff ? Math.min(F.backoff * 2, 15000) : 2000;
      await fsNap(F.backoff);
      continue;
    }
    if (!F.loop) return;
    fsSetFollow((r && r.follow) || []);
    const cmds = (r && Array.isArray(r.cmds)) ? r.cmds : [];
    for (const c of cmds) fsCmdSafe(c);
    if (F.loop !== gen) return;
    if (!cmds.length && Date.now() - t0 < 1000) await fsNap(1000);
  }
}

/* ---------- following sessions ---------- */

// The relay's own record of a session: the chat view's shape plus what the relay tracks.
function fsRecOf(vm, sid) {
  const k = fsKey(vm, sid);
  if (!F.sess[k]) {
    F.sess[k] = Object.assign(fsChat().record(sid), {
      vm, attached: false, attaching: false, askSent: '', turnSig: '', turnAt: 0, turnTm: 0, reTm: 0, stopping: false, stoppedTurn: false,
    });
  }
  return F.sess[k];
}

export function fsSetFollow(list) {
  if (!fsCv()) return;
  const want = new Set(list.filter((k) => typeof k === 'string' && FS_KEY_RE.test(k) && fsVm(k.split('/')[0])));
  for (const k of [...F.follow]) if (!want.has(k)) fsUnfollow(k);
  for (const k of want) if (!F.follow.has(k)) fsFollow(k);
}

function fsFollow(k) {
  F.follow.add(k);
  const [vm, sid] = k.split('/');
  const rec = fsRecOf(vm, sid);
  if (fsIsLive(vm, sid)) fsAttach(rec);
  return rec;
}

function fsUnfollow(k) {
  F.follow.delete(k);
  const rec = F.sess[k];
  if (!rec) return;
  clearTimeout(rec.turnTm);
  clearTimeout(rec.reTm);
  delete F.sess[k];
  const view = fsView();
  const shown = view.vm === rec.vm && view.cur === rec.id;
  if (!shown) invoke('chat_detach', { id: rec.vm, sid: rec.id }).catch(() => {});
}

// A request as a state report names it (the machine keeps no suggestions there).
const fsStateAsk = (a) => ({ id: a.id, tool: a.tool || '', input: a.input || {}, sugg: [] });

function fsState(vm, sid) { return (F.states[vm] || {})[sid] || null; }
function fsIsLive(vm, sid) { const s = fsState(vm, sid); return !!(s && fsLiveSt().includes(s.state)); }

async function fsHistory(rec) {
  if (rec.loaded) return;
  try {
    const h = await invoke('chat_history', { id: rec.vm, sid: rec.id, n: 1 });
    const list = (Array.isArray(h) ? h : []).filter((e) => e && typeof e === 'object');
    const cv = fsChat();
    for (const e of list) cv.addEntry(rec, e);
    rec.histT = cv.histT(list);
    rec.loaded = true;
  } catch (e) { /* tried again next time */ }
}

async function fsAttach(rec) {
  if (rec.attached || rec.attaching) return;
  rec.attaching = true;
  try {
    await fsHistory(rec);
    await invoke('chat_attach', { id: rec.vm, sid: rec.id });
    rec.attached = true;
    rec.live = true;
  } catch (e) {
    /* the next state change tries again */
  } finally {
    rec.attaching = false;
  }
}

function fsEv(p) {
  if (!p || !F.loop) return;
  const k = fsKey(p.vm, p.sid);
  const rec = F.sess[k];
  const cv = fsCv();
  if (!rec || !F.follow.has(k) || !cv) return;
  for (const line of Array.isArray(p.lines) ? p.lines : []) {
    let o;
    try { o = JSON.parse(line); } catch (e) { continue; }
    if (!o || typeof o !== 'object') continue;
    if (o.type === 'pexil' && o.event === 'answered' && o.request_id && !F.answers[o.request_id]) {
      F.answers[o.request_id] = { result: o.behavior === 'deny' ? 'deny' : o.always ? 'always' : 'once', where: 'pc', reason: '' };
    }
    if (o.type === 'result' && rec.stopping) rec.stoppedTurn = true;
    if (o.type === 'pexil' && o.event === 'exit') rec.stopping = false;
    try { cv.onLine(rec, o); } catch (e) { /* one bad line does not stop the rest */ }
    if (o.type === 'user' && cv.isPrompt(o)) { rec.busy = true; if (!rec.t0) rec.t0 = Date.now(); }
    if (o.type === 'assistant' && !rec.t0) rec.t0 = Date.now();
  }
  if (p.end) {
    rec.attached = false;
    clearTimeout(rec.reTm);
    rec.reTm = setTimeout(() => { if (F.follow.has(k) && fsIsLive(rec.vm, rec.id)) fsAttach(rec); }, 3000);
  }
  fsAskCheck(rec);
  fsTurnSoon(rec, !rec.busy);
}

/* ---------- requests ---------- */

function fsRel(rec, p) {
  const s = String(p || '');
  const m = s.match(/\/HostProjects\/[^/]+\/(.*)$/);
  if (m) return m[1];
  const cwd = rec && rec.opts && rec.opts.cwd;
  if (cwd && s.startsWith(cwd.replace(/\/$/, '') + '/')) return s.slice(cwd.replace(/\/$/, '').length + 1);
  return s.replace(/^\/home\/[^/]+\//, '~/');
}

function fsDiff(rec, b) {
  const input = (b && b.input) || {};
  const res = rec && rec.patch && b && b.id ? rec.patch[b.id] : null;
  const hunks = Array.isArray(res) ? res : [];
  let add = 0;
  let del = 0;
  const lines = [];
  for (const h of hunks) {
    for (const l of h.lines || []) {
      if (l.startsWith('+')) add++;
      else if (l.startsWith('-')) del++;
      if (lines.length < 80) lines.push(l);
    }
  }
  if (!hunks.length) {
    const neu = String(input.new_string != null ? input.new_string : input.content || '').split('\n');
    const old = input.old_string != null ? String(input.old_string).split('\n') : [];
    for (const l of old) { del++; if (lines.length < 80) lines.push('-' + l); }
    for (const l of neu) { if (!l && !neu.length) continue; add++; if (lines.length < 80) lines.push('+' + l); }
  }
  return { add, del, diff: fsClip(lines.join('\n'), 2400) };
}

function fsAlways(sugg) {
  for (const s of sugg || []) {
    const rule = s && Array.isArray(s.rules) ? s.rules[0] : null;
    if (s && s.type === 'addRules' && rule) {
      return '在此项目中始终允许 ' + String(rule.ruleContent || rule.toolName || '').replace(/:\*$/, '');
    }
  }
  if ((sugg || []).some((s) => s && s.type === 'setMode' && s.mode === 'acceptEdits')) return '始终允许本会话中的文件编辑';
  return '';
}

function fsQuestions(ask) { return Array.isArray(ask && ask.input && ask.input.questions) ? ask.input.questions : []; }

function fsAsk(rec, ask, sugg) {
  const tool = ask.tool || '';
  const input = ask.input || {};
  const out = { id: ask.id, kind: 'tool', line: '' };
  if (tool === 'ExitPlanMode') Object.assign(out, { kind: 'plan', line: '计划已就绪，是否开始执行？', detail: fsClip(input.plan || '', 6000) });
  else if (tool === 'AskUserQuestion') {
    const qs = fsQuestions(ask);
    const many = qs.length > 1;
    const detail = qs.map((q, i) => {
      const head = `**${many ? (i + 1) + '. ' : ''}${q.question || ''}${q.multiSelect ? '（可多选）' : ''}**`;
      const opts = (q.options || []).map((o, j) => `${j + 1}. ${o.label || ''}${o.description ? ' — ' + o.description : ''}`);
      return [head, ...opts].join('\n');
    }).join('\n\n');
    Object.assign(out, { kind: 'question', line: many ? `Claude 有 ${qs.length} 个问题需要你回答` : 'Claude 有一个问题需要你回答', detail: fsClip(detail, 6000) });
  } else if (tool === 'Bash') {
    const host = !!(rec && rec.opts && rec.opts.host);
    Object.assign(out, { kind: 'bash', line: host ? 'Claude 请求在这台电脑上执行命令' : 'Claude 请求在虚拟机中执行命令', detail: fsClip(input.command || '', 1500) });
  } else if (fsEditTools().includes(tool)) {
    Object.assign(out, { kind: 'edit', line: 'Claude 请求修改 ' + fsRel(rec, input.file_path || input.notebook_path || '') }, fsDiff(rec, { input }));
  } else if (tool === 'WebFetch') Object.assign(out, { kind: 'web', line: 'Claude 请求访问网页', detail: fsClip(input.url || '', 500) });
  else Object.assign(out, { kind: 'tool', line: 'Claude 请求使用 ' + tool, detail: fsClip(JSON.stringify(input, null, 2), 600) });
  const always = fsAlways(sugg);
  if (always) out.always = always;
  return out;
}

// The choices a request offers, as Feishu's buttons name them.
function fsChoices(ask) {
  const c = ['once', 'deny'];
  if (fsAlways(ask.sugg)) c.push('always');
  if (ask.tool === 'ExitPlanMode') c.push('plan-go');
  return c;
}

// Suggestions never carry the permission-skipping mode from Feishu.
const fsSafeSugg = (sugg) => (sugg || []).filter((s) => !(s && s.type === 'setMode' && s.mode === FS_BYPASS));

function fsLooking(vm, sid) {
  const view = fsView();
  if (!(typeof document !== 'undefined' && document.hasFocus && document.hasFocus() && document.visibilityState === 'visible')) return false;
  return S.view === 'chat' && view.vm === vm && view.cur === sid && Date.now() - F.lastAct < 120000;
}

// The request reported last went away (answered, or the next of several took its place): its
// card closes; a request not reported yet gets one.
function fsAskCheck(rec) {
  const ask = rec.ask;
  if (rec.askSent && !(rec.asks || []).some((x) => x.id === rec.askSent)) {
    const a = F.answers[rec.askSent] || { result: 'gone', where: 'pc', reason: '' };
    fsPush({ t: 'asked', vm: rec.vm, sid: rec.id, ask_id: rec.askSent, result: a.result, where: a.where, reason: a.reason || '' });
    rec.askSent = '';
  }
  if (ask && ask.id !== rec.askSent) {
    rec.askSent = ask.id;
    fsPush({ t: 'ask', vm: rec.vm, sid: rec.id, meta: fsMeta(rec.vm, rec.id), ask: fsAsk(rec, ask, ask.sugg), looking: fsLooking(rec.vm, rec.id) });
  }
}

/* ---------- the turn ---------- */

function fsStep(b) {
  const i = (b && b.input) || {};
  const n = b && b.name;
  if (n === 'Read') return '读取了' + fsClip(i.file_path || '', 60);
  if (n === 'WebFetch') return '访问了' + fsClip(i.url || '', 60);
  if (n === 'WebSearch') return '搜索了网页' + fsClip(i.query || '', 60);
  return '搜索了' + fsClip(i.pattern || i.path || i.query || '', 60);
}

function fsItem(rec, it) {
  const b = it.b || {};
  const input = b.input || {};
  if (it.k === 'text') return { k: 'text', text: fsClip(it.text || '', 6000) };
  if (it.k === 'think') {
    const secs = it.e && rec.thinkSec ? rec.thinkSec[it.e.uuid] : 0;
    return { k: 'think', label: it.live ? '思考中' : secs ? `已思考 ${secs} 秒` : '已思考' };
  }
  if (it.k === 'steps') {
    const tools = (it.its || []).filter((x) => x.k === 'tool').map((x) => fsStep(x.b));
    const out = { k: 'tool', label: tools.slice(0, 2).join('，') + (tools.length > 1 ? `（${tools.length} 步）` : '') };
    if (tools.length > 2) out.detail = tools.join('\n');
    return out;
  }
  if (it.k !== 'tool') return null;
  if (FS_READS.includes(b.name)) return { k: 'tool', label: fsStep(b) };
  if (fsEditTools().includes(b.name)) return Object.assign({ k: 'diff', file: fsRel(rec, input.file_path || input.notebook_path || '') }, fsDiff(rec, b));
  if (b.name === 'Bash') {
    const res = rec.results && rec.results[b.id];
    const outText = res ? (typeof res.content === 'string' ? res.content : (res.content || []).map((x) => x.text || '').join('\n')) : '';
    const tail = outText.split('\n').slice(-15).join('\n');
    return { k: 'tool', label: '运行了 ' + fsClip(String(input.command || '').split('\n')[0], 80), detail: fsClip(String(input.command || '') + (tail ? '\n' + tail : ''), 1400) };
  }
  if (b.name === 'Task' || b.name === 'Agent') return { k: 'tool', label: '子任务：' + fsClip(input.description || '', 80) };
  const what = input.description || input.url || input.query || input.pattern || input.path || '';
  return { k: 'tool', label: fsClip(b.name + (what ? ' ' + what : ''), 80) };
}

function fsTurn(rec) {
  const cv = fsCv();
  if (!cv) return null;
  const list = cv.items(rec) || [];
  let u = -1;
  for (let i = list.length - 1; i >= 0; i--) if (list[i].k === 'user') { u = i; break; }
  if (u < 0 && !rec.busy) return null;
  const out = [];
  for (const it of list.slice(u + 1)) { const x = fsItem(rec, it); if (x) out.push(x); }
  if (rec.todos && rec.todos.length) out.push({ k: 'todos', a: rec.todos.filter((x) => x.status === 'completed').length, b: rec.todos.length });
  const lastErr = rec.err || (rec.last && rec.last.err) || '';
  if (!rec.busy && !rec.stoppedTurn && lastErr) out.push({ k: 'err', text: fsClip(lastErr, 300) });
  const state = rec.busy ? 'running' : rec.stoppedTurn ? 'stopped' : lastErr ? 'error' : 'done';
  const took = rec.busy ? (rec.t0 ? Date.now() - rec.t0 : 0) : ((rec.last && rec.last.ms) || 0);
  const id = u >= 0 ? ((list[u].e && list[u].e.uuid) || 'live') : 'live';
  return fsFit({ id, state, took, items: out });
}

export function fsFit(turn) {
  while (fsBytes(turn) > 40960 && turn.items.length > 1) turn.items.shift();
  if (fsBytes(turn) > 40960) {
    for (const it of turn.items) {
      if (it.text) it.text = fsClip(it.text, 3000);
      if (it.detail) it.detail = fsClip(it.detail, 500);
      if (it.diff) it.diff = fsClip(it.diff, 800);
    }
  }
  return turn;
}

function fsTurnPush(rec) {
  rec.turnTm = 0;
  rec.turnAt = Date.now();
  const turn = fsTurn(rec);
  if (!turn) return;
  const sig = JSON.stringify(turn);
  if (sig === rec.turnSig) return;
  rec.turnSig = sig;
  fsPush({ t: 'turn', vm: rec.vm, sid: rec.id, meta: fsMeta(rec.vm, rec.id), turn });
}

function fsTurnSoon(rec, now) {
  if (now) { clearTimeout(rec.turnTm); fsTurnPush(rec); return; }
  if (rec.turnTm) return;
  rec.turnTm = setTimeout(() => fsTurnPush(rec), Math.max(300, 2500 - (Date.now() - rec.turnAt)));
}

/* ---------- states of unfollowed sessions ---------- */

function fsStates(p) {
  if (!p || !F.loop) return;
  const vm = p.vm;
  if (!vm || !p.states || typeof p.states !== 'object') return;
  const now = p.states;
  const before = F.states[vm] || {};
  const first = !F.seenStates.has(vm);
  F.states[vm] = now;
  F.seenStates.add(vm);
  for (const [sid, st] of Object.entries(now)) {
    if (!st || typeof st !== 'object') continue;
    const k = fsKey(vm, sid);
    const rec = F.sess[k];
    if (rec && F.follow.has(k)) {
      if (FS_BUSY_ST.includes(st.state)) { if (!rec.busy) { rec.busy = true; rec.t0 = st.since ? st.since * 1000 : Date.now(); } }
      if (fsLiveSt().includes(st.state) && !rec.attached) fsAttach(rec);
      if (!fsLiveSt().includes(st.state) && rec.busy) { rec.busy = false; fsTurnSoon(rec, true); }
      continue;
    }
    const old = before[sid];
    if (FS_BUSY_ST.includes(st.state) && !F.runSince[k]) F.runSince[k] = old ? Date.now() : (st.since ? st.since * 1000 : Date.now());
    const req = st.ask && typeof st.ask === 'object' ? st.ask : null;
    if (first) { if (st.state === 'waiting' && req) F.reminded[k] = req.id; continue; }
    // Events with the session's meta are finished once its row is known (fsAbout).
    const out = [];
    if (F.reminded[k] && !(st.state === 'waiting' && req && req.id === F.reminded[k])) {
      const a = F.answers[F.reminded[k]] || { result: 'gone', where: 'pc', reason: '' };
      out.push({ t: 'asked', vm, sid, ask_id: F.reminded[k], result: a.result, where: a.where, reason: a.reason || '' });
      delete F.reminded[k];
    }
    if (st.state === 'waiting' && req && req.id !== F.reminded[k]) {
      F.reminded[k] = req.id;
      out.push({ t: 'ask', vm, sid, meta: true, ask: fsAsk(null, fsStateAsk(req), []), looking: fsLooking(vm, sid) });
    }
    const was = old && old.state;
    if (st.state === 'idle' && FS_BUSY_ST.includes(was)) {
      const cv = fsCv();
      const vrec = cv && cv.sess(vm, sid);
      const summary = vrec ? fsClip(cv.lastText(vrec) || '', 300) : '';
      out.push({ t: 'state', vm, sid, state: 'done', took: F.runSince[k] ? Date.now() - F.runSince[k] : 0, summary, meta: true, looking: fsLooking(vm, sid) });
      delete F.runSince[k];
    } else if (st.state === 'error' && was && was !== 'error') {
      out.push({ t: 'state', vm, sid, state: 'error', text: '会话出错，已停止。请在电脑上查看。', meta: true, looking: fsLooking(vm, sid) });
    }
    if (out.length) fsAbout(vm, sid, out);
  }
}

// Events about a session go out with its title and project: a session whose row is not cached
// (made in a terminal a moment ago) waits until the machine's rows were read once more, and the
// events that wait for one reading go out in their order, whatever the reading brought.
function fsAbout(vm, sid, evs) {
  const send = () => { for (const ev of evs) fsPush(ev.meta === true ? Object.assign(ev, { meta: fsMeta(vm, sid) }) : ev); };
  if (fsRow(vm, sid)) { send(); return; }
  if (!F.rowsWait[vm]) F.rowsWait[vm] = fsRows(vm, true).finally(() => { delete F.rowsWait[vm]; });
  F.rowsWait[vm].then(send);
}

/* ---------- commands from Feishu ---------- */

function fsAck(c, extra) { fsPush(Object.assign({ t: 'ack', req: c.id, vm: c.vm, sid: c.sid, ok: true }, extra || {})); }

async function fsCmdSafe(c) {
  try {
    await fsCmd(c);
  } catch (e) {
    fsPush({ t: 'ack', req: c && c.id, vm: c && c.vm, sid: c && c.sid, ok: false, err: fsRefusal(e) });
  }
}

const FS_NEEDS_VM = ['list', 'new', 'sync', 'send', 'stop', 'answer', 'sess'];
const FS_NEEDS_SESSION = ['sync', 'send', 'stop', 'answer', 'sess'];

async function fsCmd(c) {
  if (!c || typeof c !== 'object') return;
  const args = (c.args && typeof c.args === 'object') ? c.args : {};
  const t0 = c.t;
  if (FS_NEEDS_VM.includes(t0)) fsNeedVm(c.vm);
  if (['new', 'sync', 'send', 'stop', 'answer', 'sess'].includes(t0)) fsChat();
  if (FS_NEEDS_SESSION.includes(t0)) await fsNeedSession(c.vm, c.sid);
  switch (t0) {
    case 'list': return fsList(c, args);
    case 'new': return fsNew(c, args);
    case 'sync': return fsSync(c);
    case 'send': return fsSend(c, args);
    case 'stop': return fsStopTurn(c);
    case 'answer': return fsAnswer(c, args);
    case 'sess': return fsSessOp(c, args);
    case 'vm': return fsVmOp(c, args);
    case 'open_pc': return fsOpenPc(c);
    default: return undefined;
  }
}

async function fsList(c, args) {
  const rows = (await fsRows(c.vm, true)).filter((r) => r && !r.archived);
  const projs = [];
  for (const r of rows) { const p = r.project || fsLastName(r.host || r.cwd); if (p && !projs.includes(p) && projs.length < 20) projs.push(p); }
  const mine = rows.filter((r) => !args.proj || (r.project || fsLastName(r.host || r.cwd)) === args.proj)
    .sort((a, b) => (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0) || (b.mtime || 0) - (a.mtime || 0));
  const max = args.more ? 20 : 8;
  const st = F.states[c.vm] || {};
  fsPush({
    t: 'list', req: c.id, vm: c.vm, more: mine.length > max, projs,
    rows: mine.slice(0, max).map((r) => ({ id: r.id, title: r.title || '', project: r.project || fsLastName(r.host || r.cwd),
      state: (st[r.id] && st[r.id].state) || r.state || '', mtime: Math.round(r.mtime || 0), pinned: !!r.pinned })),
  });
}

// A message joins a record as a copy: the record marks its entries, the agent gets the message.
const fsAddMsg = (rec, msg) => fsChat().addEntry(rec, JSON.parse(JSON.stringify(msg)));

async function fsNew(c, args) {
  const v = fsVm(c.vm);
  const dir = args.dir && typeof args.dir === 'object' ? args.dir : { cwd: '~' };
  if (dir.host && !(v.hostx && v.hostx.enabled)) throw new Error('这台虚拟机未开启「本机执行CC」');
  const text = String(args.text || '').trim();
  if (!text) throw new Error('请输入消息');
  const prefs = fsPrefs();
  const opts = dir.host ? { host: String(dir.host) } : { cwd: String(dir.cwd || '~') };
  opts.model = fsPick(fsModels(), args.model, prefs.model || '');
  opts.effort = fsPick(fsEfforts(), args.effort, prefs.effort || '');
  opts.mode = fsPick(fsModes(), args.mode, fsPrefMode());
  const cv = fsChat();
  const sid = cv.uuid();
  const k = fsKey(c.vm, sid);
  F.created.add(k);
  const rec = fsFollow(k);
  rec.opts = opts;
  rec.title = fsClip(text.replace(/\s+/g, ' '), 60);
  const msg = cv.userMsg(text, []);
  fsAddMsg(rec, msg);
  rec.busy = true;
  rec.t0 = Date.now();
  await invoke('chat_start', { id: c.vm, sid, opts: Object.assign({}, opts, { first: msg }) });
  cv.rememberDir(opts.host ? { host: opts.host } : { cwd: opts.cwd });
  fsPush({ t: 'created', req: c.id, vm: c.vm, sid, meta: { title: rec.title, project: fsLastName(opts.host || opts.cwd), model: opts.model, effort: opts.effort, mode: opts.mode, host: !!opts.host } });
  if (fsView().vm === c.vm) setTimeout(() => { fsChat().loadList(c.vm).catch(() => {}); }, 1500);
}

async function fsSync(c) {
  const rec = fsFollow(fsKey(c.vm, c.sid));
  await fsRows(c.vm, false);
  await fsHistory(rec);
  if (fsIsLive(c.vm, c.sid)) await fsAttach(rec);
  const st = fsState(c.vm, c.sid);
  if (st && st.state === 'waiting') for (let i = 0; i < 15 && !rec.ask; i++) await fsWait(100);
  const ev = { t: 'sync', req: c.id, vm: c.vm, sid: c.sid, meta: fsMeta(c.vm, c.sid) };
  const turn = fsTurn(rec);
  if (turn) { ev.turn = turn; rec.turnSig = JSON.stringify(turn); }
  if (rec.ask) { ev.ask = fsAsk(rec, rec.ask, rec.ask.sugg); rec.askSent = rec.ask.id; }
  fsPush(ev);
}

export function fsQAnswers(ask, text) {
  const qs = fsQuestions(ask);
  const lines = String(text || '').split('\n').map((l) => l.trim()).filter((l) => l);
  const per = qs.map((q, i) => {
    if (qs.length > 1 && lines.length >= qs.length) return i === qs.length - 1 ? lines.slice(i).join('\n') : lines[i];
    return lines.join('\n');
  });
  const out = {};
  qs.forEach((q, i) => {
    const a = per[i];
    const opts = q.options || [];
    const nums = /^\d+([\s,，、]+\d+)*$/.test(a) ? a.split(/[\s,，、]+/).map(Number) : null;
    if (nums && nums.every((n) => n >= 1 && n <= opts.length) && (nums.length === 1 || q.multiSelect)) {
      out[q.question] = nums.map((n) => opts[n - 1].label).join(', ');
    } else {
      // Anything else is the user's own answer, as the card's own-answer field would take it.
      out[q.question] = a;
    }
  });
  return out;
}

async function fsCtrlSend(rec, obj) {
  await invoke('chat_send', { id: rec.vm, sid: rec.id, line: JSON.stringify(obj) });
}

function fsRespond(rec, ask, response) {
  // As the chat host's note says it: the request is answered and the next one waiting shows.
  fsChat().onLine(rec, { type: 'pexil', event: 'answered', request_id: ask.id });
  return fsCtrlSend(rec, { type: 'control_response', response: { subtype: 'success', request_id: ask.id, response } });
}

// A file sent in Feishu ({name, type, data: base64}) as the chat view's attachment.
async function fsAtt(a) {
  const name = String((a && a.name) || '');
  const type = String((a && a.type) || '').toLowerCase();
  const data = String((a && a.data) || '');
  if (type === 'application/pdf') return { kind: 'pdf', name, b64: data };
  const bytes = Uint8Array.from(atob(data), (ch) => ch.charCodeAt(0));
  if (type.startsWith('image/')) return fsChat().shrinkImage(new Blob([bytes], { type }), name || 'image.png');
  const text = new TextDecoder().decode(bytes);
  if (text.includes('\0')) throw new Error(`「${name}」不是文字文件，暂不支持`);
  return { kind: 'text', name, text: Array.from(text).slice(0, 200000).join('') };
}

async function fsSend(c, args) {
  const k = fsKey(c.vm, c.sid);
  const rec = fsFollow(k);
  await fsRows(c.vm, false);
  await fsHistory(rec);
  const atts = [];
  for (const a of Array.isArray(args.atts) ? args.atts : []) atts.push(await fsAtt(a));
  const text = String(args.text || '');
  if (!text.trim() && !atts.length) { fsAck(c); return; }
  const ask = rec.ask;
  if (ask && !atts.length && ask.tool === 'AskUserQuestion') {
    const answers = fsQAnswers(ask, text);
    await fsRespond(rec, ask, { behavior: 'allow', updatedInput: Object.assign({}, ask.input, { answers }) });
    F.answers[ask.id] = { result: 'answered', where: 'feishu', reason: '' };
    fsAck(c);
    return;
  }
  if (ask && !atts.length && ask.tool === 'ExitPlanMode') {
    await fsRespond(rec, ask, { behavior: 'deny', message: text });
    F.answers[ask.id] = { result: 'deny', where: 'feishu', reason: text };
    fsAck(c);
    return;
  }
  const cv = fsChat();
  const msg = cv.userMsg(text, atts);
  fsAddMsg(rec, msg);
  cv.added(c.vm, c.sid, msg);
  rec.busy = true;
  rec.err = '';
  rec.stoppedTurn = false;
  rec.t0 = Date.now();
  if (fsIsLive(c.vm, c.sid)) {
    await fsAttach(rec);
    await invoke('chat_send', { id: c.vm, sid: c.sid, line: JSON.stringify(msg) });
  } else {
    const row = fsRow(c.vm, c.sid) || {};
    const pick = F.pick[k] || {};
    const prefs = fsPrefs();
    const o = rec.opts || {};
    const opts = row.host ? { host: row.host } : (row.cwd && !fsUnderHost(row.cwd)) ? { cwd: row.cwd } : o.host ? { host: o.host } : { cwd: o.cwd || '~' };
    opts.mode = fsPick(fsModes(), pick.mode || o.mode, fsPrefMode());
    opts.model = pick.model || o.model || prefs.model || '';
    opts.effort = pick.effort || o.effort || prefs.effort || '';
    opts.first = msg;
    await invoke('chat_start', { id: c.vm, sid: c.sid, opts });
  }
  fsTurnSoon(rec, true);
  fsAck(c);
}

async function fsStopTurn(c) {
  if (!fsIsLive(c.vm, c.sid)) throw new Error('会话未在回复');
  const rec = fsFollow(fsKey(c.vm, c.sid));
  rec.stopping = true;
  await fsAttach(rec);
  await fsCtrlSend(rec, { type: 'control_request', request_id: 'f' + Date.now().toString(36), request: { subtype: 'interrupt' } });
  fsAck(c);
}

async function fsAnswer(c, args) {
  const rec = F.sess[fsKey(c.vm, c.sid)] || fsRecOf(c.vm, c.sid);
  let ask = (rec.asks || []).find((a) => a.id === args.ask) || null;
  if (!ask) {
    const st = fsState(c.vm, c.sid);
    if (st && st.ask && st.ask.id === args.ask) ask = fsStateAsk(st.ask);
  }
  if (!ask) { fsAck(c); return; }
  const choice = String(args.c || '');
  if (!fsChoices(ask).includes(choice)) throw new Error('不支持的选择');
  let response;
  if (choice === 'deny') {
    const reason = String(args.reason || '').trim();
    const key = ask.tool === 'AskUserQuestion' ? 'chat.q_skipped_msg' : 'chat.denied_msg';
    // The chat view's words; its own when the view is not on the page.
    const said = t(key);
    const dflt = said !== key ? said : (ask.tool === 'AskUserQuestion' ? '用户跳过了这些问题。' : '用户拒绝了这个请求。');
    response = { behavior: 'deny', message: reason || dflt };
  } else {
    response = { behavior: 'allow', updatedInput: ask.input || {} };
    const sugg = fsSafeSugg(ask.sugg);
    if (choice === 'always' && sugg.length) response.updatedPermissions = sugg;
    if (choice === 'plan-go') { response.updatedPermissions = [{ type: 'setMode', mode: 'acceptEdits', destination: 'session' }]; rec.mode = 'acceptEdits'; }
  }
  F.answers[ask.id] = { result: choice === 'deny' && ask.tool === 'AskUserQuestion' ? 'skipped' : choice, where: 'feishu', reason: choice === 'deny' ? String(args.reason || '').trim() : '' };
  await fsAttach(rec);
  await fsRespond(rec, ask, response);
  fsAck(c);
}

// A control request whose answer comes back through the output.
function fsCtrl(rec, request) {
  const id = 'f' + Date.now().toString(36) + fsRand36(4);
  return new Promise((resolve, reject) => {
    const tm = setTimeout(() => { delete rec.ctrl[id]; reject(new Error('会话没有回应')); }, 20000);
    rec.ctrl[id] = { resolve: (v) => { clearTimeout(tm); resolve(v); }, reject: (e) => { clearTimeout(tm); reject(e); } };
    fsAttach(rec).then(() => fsCtrlSend(rec, { type: 'control_request', request_id: id, request }))
      .catch((e) => { clearTimeout(tm); delete rec.ctrl[id]; reject(e); });
  });
}

async function fsSessOp(c, args) {
  const k = fsKey(c.vm, c.sid);
  const row = fsRow(c.vm, c.sid) || {};
  const cv = fsChat();
  switch (args.op) {
    case 'set': {
      // Refused before anything of the command is carried out.
      if (args.mode && !fsModes().includes(args.mode)) throw new Error('不支持的模式');
      const extra = {};
      const title = String(args.title || '').trim();
      if (title && title !== row.title) { await invoke('chat_meta', { id: c.vm, sid: c.sid, meta: { title } }); extra.title = title; }
      const pick = F.pick[k] || (F.pick[k] = {});
      const live = fsIsLive(c.vm, c.sid);
      const rec = F.sess[k] || fsRecOf(c.vm, c.sid);
      if (fsModels().includes(args.model)) { pick.model = args.model; if (live) await fsCtrl(rec, { subtype: 'set_model', model: args.model }).catch(() => {}); }
      if (fsEfforts().includes(args.effort)) { pick.effort = args.effort; if (live) await fsCtrl(rec, { subtype: 'apply_flag_settings', settings: { effortLevel: args.effort } }).catch(() => {}); }
      if (fsModes().includes(args.mode)) { pick.mode = args.mode; if (live) await fsCtrl(rec, { subtype: 'set_permission_mode', mode: args.mode }).catch(() => {}); }
      cv.picked(c.vm, c.sid, pick);
      await fsRows(c.vm, true);
      fsAck(c, Object.assign({ meta: fsMeta(c.vm, c.sid) }, extra));
      return;
    }
    case 'pin': case 'unpin':
      await invoke('chat_meta', { id: c.vm, sid: c.sid, meta: { pinned: args.op === 'pin' ? true : null } });
      break;
    case 'archive':
      await invoke('chat_meta', { id: c.vm, sid: c.sid, meta: { archived: true } });
      cv.leave(c.vm, c.sid);
      break;
    case 'delete':
      F.follow.delete(k);
      if (F.sess[k]) { clearTimeout(F.sess[k].turnTm); clearTimeout(F.sess[k].reTm); delete F.sess[k]; }
      cv.leave(c.vm, c.sid);
      await invoke('chat_delete', { id: c.vm, sid: c.sid });
      break;
    case 'fork': {
      const meta = fsMeta(c.vm, c.sid);
      const sid = cv.uuid();
      const opts = row.host ? { host: row.host } : (row.cwd && !fsUnderHost(row.cwd)) ? { cwd: row.cwd } : { cwd: '~' };
      Object.assign(opts, { mode: fsPick(fsModes(), meta.mode, 'default'), model: meta.model, effort: meta.effort, fork_from: c.sid });
      const nk = fsKey(c.vm, sid);
      F.created.add(nk);
      fsFollow(nk).opts = opts;
      await invoke('chat_start', { id: c.vm, sid, opts });
      const title = (meta.title || '新会话') + '（分叉）';
      await invoke('chat_meta', { id: c.vm, sid, meta: { title } }).catch(() => {});
      fsPush({ t: 'created', vm: c.vm, sid, meta: Object.assign({}, meta, { title, pinned: false }) });
      break;
    }
    default: throw new Error('不支持的操作');
  }
  await fsRows(c.vm, true);
  fsAck(c, { meta: fsMeta(c.vm, c.sid) });
}

async function fsVmOp(c, args) {
  const v = fsVm(c.vm);
  if (!v) throw new Error('这台电脑上找不到这台虚拟机');
  const done = async (ok, extra) => {
    await Promise.resolve(hook('loadVms')).catch(() => {});
    fsPush(Object.assign({ t: 'vm', req: c.id, vm: c.vm, ok }, extra));
    fsHello(true);
  };
  const running = () => { const x = fsVm(c.vm); return !!x && x.state === 'running'; };
  const op = args.op;
  if (op === 'count') {
    const st = F.states[c.vm] || {};
    fsPush({ t: 'vm', req: c.id, vm: c.vm, running: Object.values(st).filter((s) => FS_BUSY_ST.includes(s.state)).length });
    return;
  }
  if (['start', 'stop', 'restart'].includes(op) && S.busy) throw new Error('电脑上正在进行其他操作，请稍后重试');
  if (op === 'start') {
    if (!running()) await ACT['open-vm']({ id: c.vm });
    return running() ? done(true, {}) : done(false, { err: S.err ? fsErrMsg(S.err) : '开机失败，请在电脑上查看' });
  }
  if (op === 'stop') {
    if (running()) await ACT['stop-vm']({ id: c.vm });
    return running() ? done(false, { err: '关机失败，请在电脑上查看' }) : done(true, {});
  }
  if (op === 'restart') {
    if (running()) await ACT['stop-vm']({ id: c.vm });
    await ACT['open-vm']({ id: c.vm });
    return running() ? done(true, {}) : done(false, { err: '重启失败，请在电脑上查看' });
  }
  if (op === 'check') {
    if (!running()) return done(false, { err: `「${v.name}」未开机` });
    await ACT['check-conn']({ id: c.vm });
    const conn = S.conn || {};
    if (conn.report) return done(true, { text: hook('connText', conn.report) });
    return done(false, { err: conn.error || '检测失败' });
  }
  throw new Error('不支持的操作');
}

async function fsOpenPc(c) {
  const cv = fsChat();
  if (c.vm && !fsVm(c.vm)) throw new Error('这台电脑上找不到这台虚拟机');
  if (c.sid && !(c.vm && FS_SID_RE.test(String(c.sid)))) throw new Error('会话编号不对');
  await invoke('show_main_window').catch(() => {});
  await cv.show(c.vm || fsView().vm, c.sid || '');
  fsAck(c);
}

/* ---------- the chat view's side ---------- */

// The chat view keeps a followed session attached when it switches away.
function feishuHolds(vm, sid) { return F.follow.has(fsKey(vm, sid)); }

// The chat view sent a message in a session: a followed one shows it in Feishu at once.
function fsSent(vm, sid, msg) {
  const rec = F.sess[fsKey(vm, sid)];
  const cv = fsCv();
  if (!rec || !F.loop || !cv) return;
  fsAddMsg(rec, msg);
  rec.busy = true;
  rec.err = '';
  rec.stoppedTurn = false;
  rec.t0 = Date.now();
  const text = cv.msgText(msg);
  if (text) fsPush({ t: 'user', vm, sid, text: fsClip(text, 2000) });
  fsTurnSoon(rec, true);
}

// The chat view answered a request: how, for the "asked" report.
function fsAnswered(id, choice, reason) {
  const result = { 'q-send': 'answered', 'q-skip': 'skipped' }[choice] || choice;
  F.answers[id] = { result, where: 'pc', reason: choice === 'deny' ? String(reason || '') : '' };
}

/* ---------- start-up ---------- */

function fsRelayBoot() {
  F.dev = fsDevId();
  if (!(typeof core === 'object' && core && core.present)) return;
  const on = (name, fn) => Promise.resolve(listen(name, (ev) => fn(ev && ev.payload))).catch(() => {});
  on('chat-ev', fsEv);
  on('chat-states', fsStates);
  if (typeof setInterval !== 'function') return;
  const loggedIn = () => !!(S.session && S.session.logged_in);
  setInterval(() => {
    if (loggedIn() && !F.loaded) fsLoad();
    else if (!loggedIn() && F.loaded) { F.loaded = false; F.st = null; fsStop(); }
  }, 3000);
  setInterval(() => { if (F.loaded && loggedIn()) fsLoad(); }, 300000);
  let tick = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (now - tick > 20000) fsKick(true);
    tick = now;
  }, 5000);
  setInterval(() => {
    if (!F.loop) return;
    fsHello(false);
    for (const v of fsVms()) if (v.state === 'running') invoke('chat_watch', { id: v.id }).catch(() => {});
  }, 10000);
  if (typeof window !== 'undefined' && window.addEventListener) {
    window.addEventListener('online', () => fsKick(true));
    for (const ev of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) window.addEventListener(ev, () => { F.lastAct = Date.now(); }, { passive: true, capture: true });
  }
  if (typeof document !== 'undefined' && document.addEventListener) {
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') fsKick(false); });
  }
}

piece({
  name: 'feishu-relay',
  hooks: { feishuHolds, feishuSent: fsSent, feishuAnswered: fsAnswered },
});

fsRelayBoot();
