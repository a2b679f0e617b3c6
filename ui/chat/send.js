// The chat view's sending: the folders new sessions start in, a message with its
// attachments as the agent reads it, starting a session or writing to a running one, messages
// queued behind a turn, stopping a turn, the permission mode, the answers to permission
// requests and questions, and a background command's output.
import { t } from '../core/i18n.js';
import { hook, S } from '../core/pieces.js';
import { app, invoke, parseErr } from '../core/util.js';
import { toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import {
  addEntry, askDrop, C, CHAT_DIRS, CHAT_PREFS, chatLoad, chatSave, chatSaveDrafts, chatSchedule, chatSubscribe,
  chatUuid, chatVm, cinv, ctrl, curSess, endTurn, fileName, MODES, qAnswers, row, sessOf,
} from './stream.js';
import { chatNew, lostForget } from './session.js';

/* ---------- folders ---------- */

// The machine's host bridge as the page knows it now: the machine list (polled on this page
// too) follows the bridge; the chat's status, read once when the page was entered, is the
// fallback for a machine the list does not hold.
export function chatBridge() {
  const h = (chatVm() || {}).hostx;
  const st = C.status || {};
  if (h && typeof h === 'object') {
    const on = h.enabled === true;
    return { on, ready: on && h.status === 'ok', dir: String(h.dir || '') };
  }
  const on = !!st.hostx_on;
  return { on, ready: on && !!st.hostx, dir: String(st.hostx_dir || '') };
}

// New sessions work on this computer's files while the bridge is on, ready or not: a message
// waits for a bridge that is still connecting (chat_start) rather than going to the machine.
export const hostxOn = () => chatBridge().on;
const bridgeDir = () => chatBridge().dir || (C.status && C.status.hostx_dir) || '';

export function chatRecentDirs() {
  const kind = hostxOn() ? 'host' : 'cwd';
  const out = [];
  const add = (d) => { if (d && d[kind] && out.length < 5 && !out.some((x) => x[kind] === d[kind])) out.push({ [kind]: d[kind] }); };
  for (const d of chatLoad(CHAT_DIRS, [])) add(d);
  for (const r of C.list) {
    if (kind === 'host') add({ host: r.host });
    else if (!String(r.cwd || '').includes('/HostProjects/')) add({ cwd: r.cwd });
  }
  if (kind === 'host' && bridgeDir()) add({ host: bridgeDir() });
  return out;
}

// The folder of a project's newest session, one of the kind new sessions use now when it has one.
export function chatProjDir(p) {
  const kind = hostxOn() ? 'host' : 'cwd';
  const rows = C.list.filter((r) => (r.project || '~') === p).sort((a, b) => (b.mtime || 0) - (a.mtime || 0));
  const dirOf = (r) => (r.host ? { host: r.host } : r.cwd && !String(r.cwd).includes('/HostProjects/') ? { cwd: r.cwd } : null);
  const dirs = rows.map(dirOf).filter(Boolean);
  return dirs.find((d) => d[kind]) || dirs[0] || null;
}

export function chatDefaultDir() {
  const r = chatRecentDirs()[0];
  if (r) return r;
  if (hostxOn()) return { host: bridgeDir() || (C.status && C.status.home) || '' };
  return { cwd: '~' };
}

export function chatRememberDir(d) {
  const list = chatLoad(CHAT_DIRS, []).filter((x) => !(x && ((d.host && x.host === d.host) || (d.cwd && x.cwd === d.cwd))));
  list.unshift(d);
  chatSave(CHAT_DIRS, list.slice(0, 10));
}

export function sessOpts(s) {
  const r = row(s.id) || {};
  const o = s.opts || {};
  const opts = {};
  if (o.host) opts.host = o.host;
  else if (r.host) opts.host = r.host;
  else if (o.cwd) opts.cwd = o.cwd;
  else if (r.cwd && !String(r.cwd).includes('/HostProjects/')) opts.cwd = r.cwd;
  opts.mode = s.mode || C.prefs.mode;
  opts.model = s.modelPick || C.prefs.model;
  opts.effort = s.effort || C.prefs.effort;
  return opts;
}

export async function chatPickHost() {
  const start = (C.newDir && C.newDir.host) || bridgeDir() || (C.status && C.status.home) || null;
  try {
    const p = await invoke('chat_pick_dir', { title: t('chat.pick_dir'), start });
    return typeof p === 'string' && p ? p : null;
  } catch (e) {
    toast(parseErr(e).msg);
    return null;
  }
}

/* ---------- sending ---------- */

export function userMsg(text, atts) {
  const content = [];
  const refs = [];
  for (const a of atts || []) {
    if (a.kind === 'image') content.push({ type: 'image', source: { type: 'base64', media_type: a.mime, data: a.b64 } });
    else if (a.kind === 'pdf') content.push({ type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: a.b64 }, title: a.name });
    else if (a.kind === 'text') content.push({ type: 'text', text: `<file name="${String(a.name).replace(/["<>\n\r]/g, '_')}">\n${a.text}\n</file>` });
    else if (a.kind === 'paste') content.push({ type: 'text', text: `<pasted_text lines="${String(a.text).split('\n').length}">\n${a.text}\n</pasted_text>` });
    else if (a.kind === 'ref') refs.push('@' + a.ref);
  }
  const tail = [refs.join(' '), text].filter(Boolean).join(' ');
  if (tail) content.push({ type: 'text', text: tail });
  return { type: 'user', message: { role: 'user', content }, uuid: chatUuid() };
}

// Sends one message; false when it did not go out because the host bridge was not ready
// (the message is then taken back out of the transcript: the caller may give it back to the
// user), else true, also for other failures (the message stays, with the error under it).
export async function chatSendMsg(s, msg) {
  hook('feishuSent', C.vm, s.id, msg);
  s.busy = true;
  s.t0 = Date.now();
  s.tFirst = 0;
  s.turn = msg.uuid || '';
  s.turnOld = false;
  s.echoed = false;
  // The view sees this turn from its start: its end and its first reply as they come.
  s.behind = false;
  s.endOwed = false;
  s.last = null;
  s.err = '';
  s.gaveUp = '';
  addEntry(s, JSON.parse(JSON.stringify(msg)));
  C.stick = true;
  render();
  try {
    // A prompt goes into the stream the view holds of a running process. Without that stream
    // (lost, or its process gone with the machine) it goes with a start, which hands it to the
    // process when one runs, else starts a fresh one.
    if (s.live && !s.lost) await cinv('chat_send', { sid: s.id, line: JSON.stringify(msg) });
    else {
      const opts = sessOpts(s);
      if (!opts.host && !opts.cwd) {
        const h = await chatPickHost();
        if (!h) { s.busy = false; render(); return; }
        opts.host = h;
        s.opts = Object.assign({}, s.opts, { host: h });
      }
      // On this computer's files the start waits for the host bridge; the page says so while
      // the bridge is not ready.
      s.starting = !!opts.host;
      try {
        await cinv('chat_start', { sid: s.id, opts: Object.assign(opts, { first: msg }) });
      } finally {
        s.starting = false;
      }
    }
    cinv('chat_watch').catch(() => {});
  } catch (e) {
    s.busy = false;
    const er = parseErr(e);
    if (er.code === 'HX_NOT_READY') {
      // Nothing reached the machine: the message leaves the transcript, the notice keeps the
      // code so that it offers the host bridge's panel.
      s.entries = s.entries.filter((x) => x.uuid !== msg.uuid);
      s.byId.delete(msg.uuid);
      s.err = e && typeof e.message === 'string' && e.message ? e.message : String(e);
      render();
      return false;
    }
    s.err = er.msg;
  }
  render();
  return true;
}

// A message that did not go out goes back into that session's composer, before whatever the
// user has typed there since.
function putBack(sid, text, atts) {
  const here = C.cur === sid;
  const d = here ? C.draft : (C.drafts[sid] || { text: '', atts: [] });
  const merged = { text: d.text.trim() ? text + '\n' + d.text : text, atts: atts.concat(d.atts) };
  if (here) C.draft = merged; else C.drafts[sid] = merged;
  chatSaveDrafts();
  render();
}

const cleanTitle = (text) => String(text).replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 60);

export async function chatSubmit() {
  const text = C.draft.text.trim();
  const atts = C.draft.atts;
  if (!text && !atts.length) return;
  if (text === '/clear') { C.draft = { text: '', atts: [] }; chatSaveDrafts(); chatNew(); return; }
  if (text === '/memory') { C.draft = { text: '', atts: [] }; chatSaveDrafts(); render(); hook('chatProjOpen', curSess(), 'memo'); return; }
  const msg = userMsg(text, atts);
  C.draft = { text: '', atts: [] };
  C.attErr = '';
  chatSaveDrafts();
  const ta = app && app.querySelector('#cm-input');
  if (ta) ta.value = '';
  if (!C.cur) {
    const sid = chatUuid();
    const s = sessOf(sid);
    s.loaded = true;
    const dir = C.newDir || chatDefaultDir();
    s.opts = dir.host ? { host: dir.host } : { cwd: dir.cwd || '~' };
    s.mode = C.prefs.mode;
    s.modelPick = C.prefs.model;
    s.effort = C.prefs.effort;
    // Seconds with their fraction, as the machine lists a session: the row keeps its place
    // among others started within the same second when the machine's list replaces it.
    const now = Date.now() / 1000;
    C.list.unshift({
      id: sid, title: cleanTitle(text) || '', project: fileName(dir.host || dir.cwd), host: dir.host || null, cwd: dir.cwd || '',
      mtime: now, ctime: now, state: 'running', ours: true,
    });
    C.cur = sid;
    if (dir.host || (dir.cwd && dir.cwd !== '~')) chatRememberDir(dir);
    if (!await chatSendMsg(s, msg)) {
      const r = row(sid);
      if (r) r.state = 'stopped';
      putBack(sid, text, atts);
    }
    return;
  }
  const s = curSess();
  if (s.busy) { s.queue.push(msg); render(); return; }
  if (!await chatSendMsg(s, msg)) putBack(s.id, text, atts);
}

// Stop ends the turn. The agent is asked first (an interrupt); when the turn has not ended
// STOP_WAIT_MS later, or the request could not go out, or the stream is lost, the session's
// process is stopped in the machine, agent and all, and the turn ends here whatever the
// machine answers.
const STOP_WAIT_MS = 5000;

export async function chatStop() {
  const s = curSess();
  if (!s || s.stopping) return;
  s.queue = [];
  const turn = s.t0;
  const going = () => s.busy && s.t0 === turn;
  s.stopping = true;
  s.stopTurn = turn;
  try {
    if (s.live && !s.lost) {
      // The agent has its time to end the turn; the wait ends with the turn, so that the
      // next turn can be stopped at once.
      await new Promise((resolve) => {
        const done = () => { clearTimeout(timer); if (s.endWait === done) s.endWait = null; resolve(); };
        const timer = setTimeout(done, STOP_WAIT_MS);
        s.endWait = done;
        ctrl(s, 'interrupt').catch(done);
      });
    }
    if (going()) await stopHard(s);
  } finally {
    s.stopping = false;
  }
}

async function stopHard(s) {
  try {
    await cinv('chat_stop', { sid: s.id });
    s.live = false;
    lostForget(s);
  } catch (e) {
    toast(parseErr(e).msg);
  }
  if (s.busy) endTurn(s, { duration_ms: Date.now() - s.t0 });
  render();
}

export async function chatSetMode(m) {
  if (!MODES.includes(m)) return;
  C.prefs.mode = m;
  chatSave(CHAT_PREFS, C.prefs);
  MENU.open = '';
  const s = S.view === 'chat' ? curSess() : null;
  render();
  if (!s) return;
  s.mode = m;
  render();
  if (s.live) { try { await ctrl(s, 'set_permission_mode', { mode: m }); } catch (e) { toast(parseErr(e).msg); } }
}

/* ---------- answers ---------- */

export async function chatAnswer(choice) {
  const s = curSess();
  if (!s || !s.ask) return;
  const a = s.ask;
  let resp;
  if (choice === 'once') resp = { behavior: 'allow', updatedInput: a.input };
  else if (choice === 'always') {
    resp = { behavior: 'allow', updatedInput: a.input };
    if (a.sugg.length) resp.updatedPermissions = a.sugg;
  } else if (choice === 'plan-go') {
    resp = { behavior: 'allow', updatedInput: a.input, updatedPermissions: [{ type: 'setMode', mode: 'acceptEdits', destination: 'session' }] };
    s.mode = 'acceptEdits';
  } else if (choice === 'deny') resp = { behavior: 'deny', message: String(a.deny || '').trim() || t('chat.denied_msg') };
  else if (choice === 'q-send') {
    const answers = qAnswers(a);
    if (!Object.keys(answers).length) return;
    resp = { behavior: 'allow', updatedInput: Object.assign({}, a.input, { answers }) };
  } else if (choice === 'q-skip') resp = { behavior: 'deny', message: t('chat.q_skipped_msg') };
  else return;
  hook('feishuAnswered', a.id, choice, choice === 'deny' ? String(a.deny || '').trim() : '');
  s.answered.add(a.id);
  // The next request waiting, if any, takes the card's place.
  askDrop(s, a.id);
  render();
  const line = JSON.stringify({ type: 'control_response', response: { subtype: 'success', request_id: a.id, response: resp } });
  try {
    await cinv('chat_send', { sid: s.id, line });
  } catch (e) {
    toast(parseErr(e).msg);
  }
}

/* ---------- background commands ---------- */

export async function shellLoad(s, sh) {
  const box = s.shellOut[sh.id] || (s.shellOut[sh.id] = { open: false, text: '', cut: false, err: '', at: 0, busy: false });
  if (box.busy) return;
  box.busy = true;
  try {
    const r = await ctrl(s, 'get_task_output', { task_id: sh.id });
    box.text = String((r && r.output) || '');
    box.cut = !!(r && r.truncated);
    box.err = '';
  } catch (e) {
    if (!box.err && !box.text) box.err = parseErr(e).msg;
  }
  box.busy = false;
  box.at = Date.now();
  chatSchedule();
}

chatSubscribe({ send: chatSendMsg, output: shellLoad });
