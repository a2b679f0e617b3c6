// The chat view's history work: editing a sent message and sending it again, another answer,
// rewinding to before a message (optionally undoing later file changes), forking into a new
// session, and browsing and continuing from earlier versions that a rewind or resend left.
// Rewinds go through the agent's own control requests; versions and forks of a version
// through the chat host's extended operations. A piece of its own; nothing from the agent
// or the machine enters markup unescaped.
import { t } from '../core/i18n.js';
import { piece, S } from '../core/pieces.js';
import { app, esc, HAS_DOM, parseErr, tn } from '../core/util.js';
import { dlgActs, toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import {
  addEntry, attOf, blocks, C, chatSaveDrafts, chatSchedule, chatUuid, cinv, ctrl, curSess, EDIT_TOOLS, isPrompt,
  items, row, sessOf, splitMsg,
} from './stream.js';
import { chatOpen, setMeta } from './session.js';
import { chatPickHost, chatSendMsg, sessOpts } from './send.js';
import { chatTime } from './render.js';

const LIVE_WAIT_STEPS = 100;
const LIVE_WAIT_MS = 100;

const verSleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The uuid of the session's last prompt, '' when none.
function lastPrompt(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) if (isPrompt(s.entries[i])) return s.entries[i].uuid;
  return '';
}

async function waitLive(s) {
  for (let i = 0; i < LIVE_WAIT_STEPS && !s.live; i++) await verSleep(LIVE_WAIT_MS);
}

// Starts the session's background process without a message when it has none.
async function chatEnsureLive(s) {
  if (s.live) return;
  const opts = sessOpts(s);
  if (!opts.host && !opts.cwd) {
    const h = await chatPickHost();
    if (!h) throw new Error(t('chat.need_dir'));
    opts.host = h;
    s.opts = Object.assign({}, s.opts, { host: h });
  }
  await cinv('chat_start', { sid: s.id, opts });
  await waitLive(s);
}

async function rewindTo(s, target, files) {
  if (files) await ctrl(s, 'rewind_files', { user_message_id: target });
  const r = await ctrl(s, 'rewind_conversation', { target_message_uuid: target, last_seen_user_message_uuid: lastPrompt(s) || target });
  if (!r || r.rewound !== true) throw new Error(t('chat.rewind_fail', { why: (r && (r.reason || r.error)) || '' }));
  return r;
}

// Drops the target entry and everything after it from the view. Their uuids stay known, so a
// later replay of the old run does not bring them back.
function cutAt(s, target) {
  const i = s.entries.findIndex((e) => e.uuid === target);
  if (i >= 0) s.entries = s.entries.slice(0, i);
  s.last = null;
  s.alt = null;
  s.resent = true;
  C.editing = null;
}

// Sends `content` again in place of the message `target`; true when the message went out.
async function chatResend(s, target, content, files) {
  if (s.busy) { toast(t('chat.busy_wait')); return false; }
  try {
    await chatEnsureLive(s);
    await rewindTo(s, target, files);
  } catch (e) {
    toast(parseErr(e).msg);
    render();
    return false;
  }
  cutAt(s, target);
  await chatSendMsg(s, { type: 'user', message: { role: 'user', content }, uuid: chatUuid() });
  return true;
}

/* ---------- edit and retry ---------- */

function chatEditStart(s, uuid) {
  const e = s.byId.get(uuid);
  if (!e || !isPrompt(e) || s.alt) return;
  const content = e.message && e.message.content;
  C.editing = { uuid, text: splitMsg(content).text, files: false, content, focused: false };
  render();
}

// The sent content with its images, documents and attachments kept and its text replaced.
function editedContent(content, text) {
  const kept = blocks(content).filter((b) => b.type === 'image' || b.type === 'document' || (b.type === 'text' && attOf(String(b.text || ''))));
  return text.trim() ? kept.concat([{ type: 'text', text }]) : kept;
}

async function chatEditSend() {
  const ed = C.editing;
  const s = curSess();
  if (!ed || !s) return;
  const content = editedContent(ed.content, ed.text);
  if (!content.length) return;
  await chatResend(s, ed.uuid, content, ed.files);
}

// Another answer to the prompt before the reply `uuid`, without touching files.
async function chatRegen(s, uuid) {
  const i = s.entries.findIndex((e) => e.uuid === uuid);
  for (let j = i; j >= 0; j--) {
    const e = s.entries[j];
    if (isPrompt(e)) return chatResend(s, e.uuid, e.message.content, false);
  }
  return false;
}

function editBox(it) {
  const ed = C.editing;
  const ok = editedContent(ed.content, ed.text).length > 0;
  return `<div class="cm-user cv-editing"><div class="cv-edit"><textarea id="cv-edit" rows="3" data-cv-edit aria-label="${esc(t('chat.edit'))}">${esc(ed.text)}</textarea>` +
    `<label class="check"><input type="checkbox" data-act="cv-edit-files"${ed.files ? ' checked' : ''}><span>${t('chat.edit_files')}</span></label>` +
    `<div class="r"><button class="btn sm" data-act="cv-edit-cancel">${t('common.cancel')}</button>` +
    `<button class="btn sm primary" data-act="cv-edit-send"${ok ? '' : ' disabled'}>${t('chat.resend')}</button></div></div>` +
    `<div class="cm-umeta">${chatTime(it.e._t || Date.now())}</div></div>`;
}

/* ---------- rewind ---------- */

// Distinct paths changed by successful edits from the message `uuid` to the end.
function filesAfter(s, uuid) {
  const its = items(s);
  const at = its.findIndex((it) => it.k === 'user' && it.e.uuid === uuid);
  if (at < 0) return [];
  const paths = new Set();
  for (const it of its.slice(at).flatMap((x) => (x.k === 'steps' ? x.its : [x]))) {
    if (it.k !== 'tool' || !EDIT_TOOLS.includes(it.b.name)) continue;
    const r = s.results[it.b.id];
    const p = (it.b.input || {}).file_path || (it.b.input || {}).notebook_path;
    if (r && !r.is_error && p) paths.add(p);
  }
  return [...paths];
}

function rewindDialog(d) {
  const files = d.n
    ? `<label class="check"><input type="checkbox" data-act="cv-rewind-files"${d.files ? ' checked' : ''}><span>${tn('chat.rewind_files', d.n)}</span></label>`
    : `<p class="muted">${t('chat.rewind_nofiles')}</p>`;
  return `<h2 id="dt">${t('chat.rewind_t')}</h2><p>${t('chat.rewind_p')}</p>${files}` +
    dlgActs('', `<button class="btn" data-act="dlg-close"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="cv-rewind"${d.busy ? ' disabled' : ''}>${t('chat.rewind_go')}</button>`);
}

// The composer's attachments for a message put back: its images and its text attachments.
function backToDraft(content) {
  const atts = [];
  for (const b of blocks(content)) {
    if (b.type === 'image' && b.source && b.source.type === 'base64') atts.push({ kind: 'image', name: 'image.png', mime: b.source.media_type, b64: b.source.data });
    else if (b.type === 'text') {
      const a = attOf(String(b.text || ''));
      if (a) atts.push(a.kind === 'paste' ? { kind: 'paste', name: '', text: a.text } : { kind: 'text', name: a.name, text: a.text });
    }
  }
  return atts;
}

async function chatRewind(s, uuid, withFiles) {
  if (s.busy) { toast(t('chat.busy_wait')); return false; }
  const e = s.byId.get(uuid);
  if (!e) return false;
  const files = withFiles && filesAfter(s, uuid).length > 0;
  let r;
  try {
    await chatEnsureLive(s);
    r = await rewindTo(s, uuid, files);
  } catch (err) {
    toast(parseErr(err).msg);
    render();
    return false;
  }
  const content = e.message && e.message.content;
  cutAt(s, uuid);
  const text = typeof r.prefillText === 'string' && r.prefillText ? r.prefillText : splitMsg(content).text;
  if (C.cur === s.id) { C.draft = { text, atts: backToDraft(content) }; C.attErr = ''; chatSaveDrafts(); }
  toast(t(files ? 'chat.rewound_files' : 'chat.rewound'));
  C.stick = true;
  render();
  const ta = app && app.querySelector('#cm-input');
  if (ta) { ta.value = text; ta.focus(); ta.setSelectionRange(text.length, text.length); }
  return true;
}

/* ---------- fork ---------- */

function folderOf(opts) {
  return opts.host ? { host: opts.host } : opts.cwd ? { cwd: opts.cwd } : {};
}

// A row for a session made from `src` here, before the machine lists it.
function derivedRow(src, sid, title, state) {
  const now = Date.now() / 1000;
  const r = Object.assign({}, row(src.id) || {}, { id: sid, title, mtime: now, ctime: now, pinned: false, state, terminal: false, ours: true });
  C.list.unshift(r);
  return r;
}

// Forks `src` into a new session; from the message `uuid` when given, else whole.
async function chatFork(src, uuid) {
  MENU.open = '';
  try {
    const opts = sessOpts(src);
    if (!opts.host && !opts.cwd) {
      const h = await chatPickHost();
      if (!h) return false;
      opts.host = h;
    }
    const nsid = chatUuid();
    await cinv('chat_start', { sid: nsid, opts: Object.assign({}, opts, { fork_from: src.id }) });
    const ns = sessOf(nsid);
    ns.opts = folderOf(opts);
    ns.mode = opts.mode;
    ns.modelPick = opts.model;
    ns.effort = opts.effort;
    await waitLive(ns);
    const title = t('chat.fork_title', { t: (row(src.id) || {}).title || t('chat.untitled') });
    derivedRow(src, nsid, title, 'idle');
    if (uuid) {
      const at = src.entries.findIndex((e) => e.uuid === uuid);
      const from = at >= 0 ? src.entries[at] : null;
      const target = at < 0 ? null : src.entries.slice(at).find((e) => isPrompt(e));
      if (target) {
        const r = await ctrl(ns, 'rewind_conversation', { target_message_uuid: target.uuid, last_seen_user_message_uuid: lastPrompt(src) || target.uuid });
        if (r && r.rewound === true) {
          if (from && isPrompt(from)) C.drafts[nsid] = { text: (typeof r.prefillText === 'string' && r.prefillText) || splitMsg(from.message.content).text, atts: [] };
        } else toast(t('chat.rewind_fail', { why: (r && (r.reason || r.error)) || '' }));
      }
    }
    setMeta(nsid, { title });
    await chatOpen(nsid, true);
    return true;
  } catch (e) {
    toast(parseErr(e).msg);
    render();
    return false;
  }
}

/* ---------- versions ---------- */

export async function chatLoadBranches(s) {
  try {
    const rows = await cinv('chat_x', { op: 'branches', arg: { sid: s.id } });
    const br = {};
    for (const r of Array.isArray(rows) ? rows : []) if (r && r.uuid && Array.isArray(r.sibs)) br[r.uuid] = { idx: Number(r.idx) || 0, sibs: r.sibs };
    s.branches = br;
  } catch (e) {
    s.branches = null;
  }
  chatSchedule();
}

// A read-only record for one version's history: it shares the live session's fold states and
// thinking durations, and knows the session it belongs to.
function altView(s, entries) {
  const key = '\u0000alt:' + s.id;
  delete C.sess[key];
  const v = sessOf(key);
  delete C.sess[key];
  Object.assign(v, {
    loaded: true, liveOf: s, opts: s.opts, openSteps: s.openSteps, openStep: s.openStep, openOut: s.openOut,
    openThink: s.openThink, openTask: s.openTask, thinkSec: s.thinkSec, branches: s.branches,
  });
  v.alt = s.alt;
  for (const e of entries) if (e && typeof e === 'object') addEntry(v, e);
  return v;
}

// What the switcher of message `uuid` stands on: its versions, the one shown, the current one.
function verOf(s, uuid) {
  if (s.alt && s.alt.at === uuid) return { sibs: s.alt.sibs, shown: s.alt.idx, cur: s.alt.cur };
  const b = s.branches && s.branches[uuid];
  return b && b.sibs.length > 1 ? { sibs: b.sibs, shown: b.idx, cur: b.idx } : null;
}

async function chatShowVersion(s, uuid, dir) {
  const v = verOf(s, uuid);
  if (!v) return;
  const n = Math.max(0, Math.min(v.sibs.length - 1, v.shown + dir));
  if (n === v.shown) return;
  if (n === v.cur) { s.alt = null; C.stick = true; render(); return; }
  const sib = v.sibs[n];
  let hist;
  try {
    hist = await cinv('chat_history', { sid: s.id, n: 200, leaf: sib.leaf });
  } catch (e) {
    toast(parseErr(e).msg);
    return;
  }
  const entries = Array.isArray(hist) ? hist : [];
  s.alt = { at: sib.uuid, idx: n, cur: v.cur, sibs: v.sibs, leaf: sib.leaf, entries, view: null };
  s.alt.view = altView(s, entries);
  C.editing = null;
  C.verJump = sib.uuid;
  render();
}

function verSwitch(it, s) {
  const live = s.liveOf || s;
  const v = verOf(live, it.e.uuid);
  if (!v) return '';
  return `<span class="cv-ver" role="group" aria-label="${esc(t('chat.versions'))}">` +
    `<button class="cm-x" data-act="cm-ver" data-k="${esc(it.e.uuid)}" data-d="-1" title="${esc(t('chat.ver_prev'))}"${v.shown <= 0 ? ' disabled' : ''}>‹</button>` +
    `<span>${v.shown + 1} / ${v.sibs.length}</span>` +
    `<button class="cm-x" data-act="cm-ver" data-k="${esc(it.e.uuid)}" data-d="1" title="${esc(t('chat.ver_next'))}"${v.shown >= v.sibs.length - 1 ? ' disabled' : ''}>›</button></span>`;
}

function altBar(s) {
  const a = s.alt;
  return `<div class="cm-bottom"><div class="cv-altbar"><div><b>${t('chat.alt_t', { a: a.idx + 1, b: a.sibs.length })}</b><p class="muted small">${t('chat.alt_d')}</p></div>` +
    `<div class="r"><button class="btn sm" data-act="cv-alt-back">${t('chat.alt_back')}</button>` +
    `<button class="btn sm primary" data-act="cv-alt-fork">${t('chat.alt_fork')}</button></div></div></div>`;
}

async function chatForkVersion(s) {
  const a = s.alt;
  if (!a) return false;
  const nsid = chatUuid();
  try {
    await cinv('chat_x', { op: 'branch_fork', arg: { sid: s.id, leaf: a.leaf, nsid } });
  } catch (e) {
    toast(parseErr(e).msg);
    return false;
  }
  const title = t('chat.ver_title', { t: (row(s.id) || {}).title || t('chat.untitled'), n: a.idx + 1 });
  derivedRow(s, nsid, title, 'stopped');
  sessOf(nsid).opts = folderOf(sessOpts(s));
  setMeta(nsid, { title });
  s.alt = null;
  await chatOpen(nsid, true);
  toast(t('chat.ver_forked'));
  return true;
}

/* ---------- the message actions ---------- */

function userActs(it, s) {
  const k = esc(it.e.uuid);
  const b = (act, key) => `<button class="linklike" data-act="${act}" data-k="${k}">${t(key)}</button>`;
  return b('cm-edit', 'chat.edit') + b('cm-copy-msg', 'chat.copy') + b('cm-rewind-ask', 'chat.rewind') + b('cm-fork', 'chat.fork_here');
}

function replyActs(it) {
  const k = esc(it.e.uuid);
  return `<button class="linklike" data-act="cm-regen" data-k="${k}">${t('chat.regen')}</button>` +
    `<button class="linklike" data-act="cm-fork" data-k="${k}">${t('chat.fork_here')}</button>`;
}

function verAfterRender() {
  if (S.view !== 'chat') return;
  const ed = C.editing;
  if (ed && !ed.focused) {
    const ta = app && app.querySelector('#cv-edit');
    if (ta) { ed.focused = true; ta.focus(); ta.setSelectionRange(ta.value.length, ta.value.length); }
  }
  if (C.verJump) {
    const el = app && app.querySelector(`.cm-msgs [data-k="${CSS.escape(C.verJump)}"]`);
    C.verJump = '';
    if (el) {
      C.pinned = false;
      C.jumpUntil = Date.now() + 1200;
      el.scrollIntoView({ block: 'start' });
    }
  }
}

const VER_ACTIONS = {
  'cm-edit': (a) => { const s = curSess(); if (s) chatEditStart(s, a.k); },
  'cv-edit-files': () => { if (C.editing) { C.editing.files = !C.editing.files; render(); } },
  'cv-edit-cancel': () => { C.editing = null; render(); },
  'cv-edit-send': () => chatEditSend(),
  'cm-regen': (a) => { const s = curSess(); if (s) return chatRegen(s, a.k); },
  'cm-rewind-ask': (a) => {
    const s = curSess();
    if (!s) return;
    if (s.busy) { toast(t('chat.busy_wait')); return; }
    S.dialog = { type: 'chat-rewind', sid: s.id, uuid: a.k, n: filesAfter(s, a.k).length, files: true, busy: false };
    render();
  },
  'cv-rewind-files': () => { const d = S.dialog; if (d && d.type === 'chat-rewind') { d.files = !d.files; render(); } },
  'cv-rewind': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-rewind' || d.busy) return;
    S.dialog = null;
    render();
    await chatRewind(sessOf(d.sid), d.uuid, d.files);
  },
  'cm-fork': (a) => { const s = curSess(); if (s) return chatFork(s, a.k); },
  'cm-fork-sess': (a) => { const sid = a.sid || C.cur; if (sid) return chatFork(sessOf(sid), null); },
  'cm-ver': (a) => { const s = curSess(); if (s) return chatShowVersion(s, a.k, Number(a.d) < 0 ? -1 : 1); },
  'cv-alt-back': () => { const s = curSess(); if (s) { s.alt = null; C.stick = true; render(); } },
  'cv-alt-fork': () => { const s = curSess(); if (s) return chatForkVersion(s); },
};

piece({
  name: 'chat-versions',
  actions: VER_ACTIONS,
  dialogs: { 'chat-rewind': { draw: rewindDialog, cls: 'cm-dlg' } },
  hooks: {
    chatLoadBranches,
    chatUserActs: userActs,
    chatReplyActs: replyActs,
    chatVerSwitch: verSwitch,
    chatEditBox: editBox,
    chatAltBar: altBar,
  },
  afterRender: verAfterRender,
  texts: {
    zh: {
      'chat.edit': '编辑',
      'chat.edit_files': '同时将文件恢复到此消息发送前的状态',
      'chat.resend': '重新发送',
      'chat.regen': '重新生成',
      'chat.busy_wait': '请等待当前回复完成',
      'chat.need_dir': '请先选择文件夹',
      'chat.rewind': '回退到此处',
      'chat.rewind_t': '回退到此消息之前？',
      'chat.rewind_p': '此消息及之后的对话将被移除，消息内容放回输入框，可修改后重新发送。原对话不会删除，发送后可在版本中切换查看。',
      'chat.rewind_nofiles': '此消息之后没有文件改动。',
      'chat.rewind_files': '同时撤销之后修改的 {n} 个文件',
      'chat.rewind_go': '回退',
      'chat.rewind_fail': '无法回退：{why}',
      'chat.rewound': '已回退到此消息之前，消息内容已放回输入框',
      'chat.rewound_files': '已回退到此消息之前，之后的文件改动已撤销',
      'chat.fork_here': '从此处分叉',
      'chat.fork_new': '分叉为新会话',
      'chat.fork_cont': '在新会话中继续',
      'chat.fork_title': '{t}（分叉）',
      'chat.versions': '版本',
      'chat.ver_prev': '上一个版本',
      'chat.ver_next': '下一个版本',
      'chat.ver_title': '{t}（版本 {n}）',
      'chat.ver_forked': '已基于此版本新建会话',
      'chat.alt_t': '正在查看第 {a} 个版本（共 {b} 个）',
      'chat.alt_d': '这是之前的版本，仅可查看。如需在此版本上继续对话，将新建一个会话。',
      'chat.alt_back': '回到当前版本',
      'chat.alt_fork': '从此版本继续',
    },
    en: {
      'chat.edit': 'Edit',
      'chat.edit_files': 'Also restore files to how they were before this message',
      'chat.resend': 'Send again',
      'chat.regen': 'Regenerate',
      'chat.busy_wait': 'Wait for the current reply to finish',
      'chat.need_dir': 'Choose a folder first',
      'chat.rewind': 'Rewind to here',
      'chat.rewind_t': 'Rewind to before this message?',
      'chat.rewind_p': 'This message and everything after it are removed from the conversation, and the message goes back into the composer so you can change it and send it again. The original conversation is kept: after sending, you can switch to it under versions.',
      'chat.rewind_nofiles': 'No files were changed after this message.',
      'chat.rewind_files': 'Also undo the {n} files changed since then',
      'chat.rewind_files_1': 'Also undo the {n} file changed since then',
      'chat.rewind_go': 'Rewind',
      'chat.rewind_fail': 'Couldn\'t rewind: {why}',
      'chat.rewound': 'Rewound to before this message; it is back in the composer',
      'chat.rewound_files': 'Rewound to before this message; later file changes were undone',
      'chat.fork_here': 'Fork from here',
      'chat.fork_new': 'Fork into a new session',
      'chat.fork_cont': 'Continue in a new session',
      'chat.fork_title': '{t} (fork)',
      'chat.versions': 'Versions',
      'chat.ver_prev': 'Previous version',
      'chat.ver_next': 'Next version',
      'chat.ver_title': '{t} (version {n})',
      'chat.ver_forked': 'New session created from this version',
      'chat.alt_t': 'Viewing version {a} of {b}',
      'chat.alt_d': 'This is an earlier version and is read-only. To continue from it, a new session is created.',
      'chat.alt_back': 'Back to the current version',
      'chat.alt_fork': 'Continue from this version',
    },
  },
});

if (HAS_DOM) {
  app.addEventListener('input', (ev) => {
    const f = ev.target;
    if (f && f.dataset && f.dataset.cvEdit !== undefined && C.editing) {
      const had = editedContent(C.editing.content, C.editing.text).length > 0;
      C.editing.text = f.value;
      if (had !== editedContent(C.editing.content, f.value).length > 0) render();
    }
  });
  app.addEventListener('keydown', (ev) => {
    const f = ev.target;
    const ds = (f && f.dataset) || {};
    if (S.view !== 'chat' || ev.isComposing || ev.keyCode === 229) return;
    if (ds.cvEdit !== undefined && ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); chatEditSend(); return; }
    // Up in an empty composer edits the session's last prompt.
    if (ds.cmInput !== undefined && ev.key === 'ArrowUp' && !f.value && !ev.shiftKey && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
      const s = curSess();
      const last = s && !s.busy && !s.alt ? lastPrompt(s) : '';
      if (last && !last.startsWith('x')) { ev.preventDefault(); chatEditStart(s, last); }
    }
  });
}
