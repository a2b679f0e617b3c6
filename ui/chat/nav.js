// The chat view's ways around a session: a subtask's own transcript inside its card (read
// from the machine with the agent_log operation), the strip of ticks beside the messages that
// jumps to each of the user's messages, images shown large and the left column's width. A
// piece of its own; the chat view calls it through the hooks it offers where it draws.
import { t } from '../core/i18n.js';
import { piece, S } from '../core/pieces.js';
import { app, esc, HAS_DOM } from '../core/util.js';
import { I } from '../core/icons.js';
import { dlgActs } from '../core/widgets.js';
import { render } from '../shell/render.js';
import {
  addEntry, blocks, C, CHAT_PREFS, chatCmd, chatRel, chatSave, chatSchedule, cinv, curSess, EDIT_TOOLS, newSess,
  READ_TOOLS, tasksRunning,
} from './stream.js';
import { editHunks, hunkCount } from './diff.js';
import { durOf, spin } from './render.js';

const TLOG_SHOWN = 5;
const TLOG_RELOAD_MS = 5000;
const NAV_MIN_USERS = 3;
const SIDE_MIN = 200;
const SIDE_MAX = 420;
const SIDE_STEP = 16;

/* ---------- images ---------- */

// An image block's own bytes as a data address; an image is never fetched from elsewhere.
function chatImgSrc(b) {
  const src = b && b.source;
  if (!src || src.type !== 'base64' || !/^image\/(png|jpeg|gif|webp)$/.test(src.media_type)) return '';
  return `data:${src.media_type};base64,${String(src.data || '').replace(/[^A-Za-z0-9+/=]/g, '')}`;
}

const resultImgs = (res) => (res && Array.isArray(res.content) ? res.content.filter((b) => b && b.type === 'image' && chatImgSrc(b)) : []);

// The images a tool's result carries (screenshots, captures), as thumbnails under its line.
function toolImgs(s, b) {
  const imgs = resultImgs(s.results[b.id]);
  if (!imgs.length) return '';
  return `<div class="cm-timgs">${imgs.map((x, i) =>
    `<button class="cm-zoomb" data-act="cm-tzoom" data-id="${esc(b.id)}" data-i="${i}" title="${esc(t('chat.zoom'))}"><img class="cm-thumb" src="${chatImgSrc(x)}" alt=""></button>`).join('')}</div>`;
}

// A user message's thumbnails; the index counts every image block of the message.
function userImgs(it) {
  return (it.imgs || []).map((b, i) => {
    const src = chatImgSrc(b);
    return src ? `<button class="cm-zoomb" data-act="cm-zoom" data-k="${esc(it.e.uuid)}" data-i="${i}" title="${esc(t('chat.zoom'))}"><img class="cm-thumb" src="${src}" alt=""></button>` : '';
  }).join('');
}

function zoom(src) {
  if (!src) return;
  S.dialog = { type: 'chat-img', src };
  render();
}

const imgDialog = (d) => `<div class="cm-zoom"><img id="dt" src="${esc(d.src)}" alt="${esc(t('chat.zoom'))}"></div>` +
  dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.close')}</button>`);

/* ---------- what a tool use does ---------- */

// First line only, at most 80 characters, the 80th an ellipsis when cut.
function cut80(x) {
  const l = String(x || '').trim().split('\n')[0];
  return l.length > 80 ? l.slice(0, 79) + '…' : l;
}

// One tool use as a step: in the past form once it ended, else in the present form.
function taskStep(b, done) {
  const inp = b.input || {};
  const n = b.name;
  const verb = (past, now) => t(done ? past : now);
  const path = () => ' <code>' + esc(chatRel(inp.file_path || inp.notebook_path || inp.path || '')) + '</code>';
  if (n === 'Read' || n === 'NotebookRead') return verb('chat.tkd_read', 'chat.tk_read') + path();
  if (EDIT_TOOLS.includes(n)) return verb('chat.tkd_edit', 'chat.tk_edit') + path();
  if (n === 'Bash') return verb('chat.tkd_bash', 'chat.tk_bash') + ' <code>' + esc(cut80(chatCmd(inp.command))) + '</code>';
  if (n === 'WebFetch') return verb('chat.tkd_fetch', 'chat.tk_fetch') + ' ' + esc(cut80(inp.url));
  if (n === 'WebSearch') return verb('chat.tkd_web', 'chat.tk_web') + ' ' + esc(cut80(inp.query));
  if (READ_TOOLS.includes(n)) return verb('chat.tkd_search', 'chat.tk_search') + ' <code>' + esc(cut80(inp.pattern || inp.path || inp.query)) + '</code>';
  return t(done ? 'chat.used' : 'chat.tk_use', { tool: esc(n) });
}

// Knowing only a tool's name.
function toolOnly(n) {
  if (n === 'Read' || n === 'NotebookRead') return t('chat.tkn_read');
  if (EDIT_TOOLS.includes(n)) return t('chat.tkn_edit');
  if (n === 'Bash') return t('chat.tkn_bash');
  if (n === 'WebFetch') return t('chat.tkn_fetch');
  if (n === 'WebSearch') return t('chat.tkn_web');
  if (READ_TOOLS.includes(n)) return t('chat.tkn_search');
  return t('chat.tk_use', { tool: esc(n) });
}

// A running subtask's current step: its latest tool use, else its progress summary, else
// the name of the tool it last used.
function taskNow(s, tuid, rec) {
  const last = s.subLast[tuid];
  if (last) return taskStep(last, false);
  if (rec.sum) return esc(rec.sum);
  return rec.last ? toolOnly(rec.last) : '';
}

/* ---------- subtask transcripts ---------- */

// Reads the subtask's transcript; a load never overlaps another, a failed reload keeps what
// was read before.
async function taskLogLoad(s, tk) {
  const log = s.taskLog[tk.id] || (s.taskLog[tk.id] = { entries: null, sc: null, err: false, at: 0, busy: false });
  if (log.busy) return;
  log.busy = true;
  try {
    const res = await cinv('chat_x', { op: 'agent_log', arg: { sid: s.id, id: tk.id } });
    const first = Array.isArray(res) ? res[0] : null;
    if (!first || !Array.isArray(first.entries)) throw new Error('agent_log');
    // A scratch record pairs each result with its tool use.
    const sc = newSess(s.id);
    for (const e of first.entries) if (e && typeof e === 'object') addEntry(sc, e);
    log.entries = first.entries;
    log.sc = sc;
    log.err = false;
  } catch (e) {
    if (!log.entries) log.err = true;
  }
  log.busy = false;
  log.at = Date.now();
  chatSchedule();
}

function taskLogHtml(s, tk) {
  const log = s.taskLog[tk.id];
  if (!log || !log.entries) return `<div class="cm-tlog"><span class="${log && log.err ? 'cm-err-l' : 'muted'}">${t(log && log.err ? 'chat.task_log_err' : 'chat.task_log_loading')}</span></div>`;
  const sc = log.sc;
  const uses = [];
  for (const e of sc.entries) if (e.type === 'assistant') for (const b of blocks(e.message && e.message.content)) if (b.type === 'tool_use') uses.push(b);
  if (!uses.length) return `<div class="cm-tlog"><span class="muted">${t('chat.task_log_none')}</span></div>`;
  const all = !!s.openTask['a' + tk.id];
  const shown = all ? uses : uses.slice(-TLOG_SHOWN);
  const run = tk.st === 'run';
  const lines = shown.map((b) => {
    const res = sc.results[b.id];
    const icon = !res ? (run ? spin() : '<span class="cm-stopsq"></span>') : res.is_error ? I.fail(12) : I.check('var(--ok)');
    let tail = '';
    if (EDIT_TOOLS.includes(b.name)) {
      const c = hunkCount(editHunks(b, sc));
      tail = ` <span class="cm-add">+${c.add}</span><span class="cm-del">−${c.del}</span>`;
    } else if (b.name === 'Bash' && res) tail = ' · ' + t(res.is_error ? 'chat.failed' : 'chat.passed') + (durOf(sc, b.id) ? ' · ' + durOf(sc, b.id) : '');
    return `<div class="cm-tlog-l">${icon}<span>${taskStep(b, !!res || !run)}${tail}</span></div>`;
  }).join('');
  const more = uses.length > TLOG_SHOWN
    ? `<button class="linklike" data-act="cm-task-all" data-id="${esc(tk.id)}">${t(all ? 'chat.collapse' : 'chat.expand_all')}</button>` : '';
  return `<div class="cm-tlog"><div class="cm-tlog-h"><span>${t('chat.task_steps', { n: uses.length, k: shown.length })}</span>${more}</div>${lines}</div>`;
}

// The "view steps" button of a subtask card and, when open, its transcript.
function taskLogPart(s, rec) {
  if (!rec) return { btn: '', body: '' };
  const open = !!s.openTask['l' + rec.id];
  return {
    btn: `<button class="linklike" data-act="cm-task-log" data-id="${esc(rec.id)}">${t(open ? 'chat.task_log_hide' : 'chat.task_log')}</button>`,
    body: open ? taskLogHtml(s, rec) : '',
  };
}

// Every second while the page shows: open transcripts of running subtasks are read again
// once their last read is 5 seconds old.
function taskLogTick(s) {
  for (const tk of tasksRunning(s)) {
    const log = s.taskLog[tk.id];
    if (s.openTask['l' + tk.id] && log && !log.busy && Date.now() - log.at > TLOG_RELOAD_MS) taskLogLoad(s, tk);
  }
}

/* ---------- scrolling to a place ---------- */

// Scrolls the message area so that the element stands at its top ('start') or middle
// ('center'); reaching the bottom right after does not count as returning to it.
function chatJump(el, align) {
  const box = el && el.closest('.cm-msgs');
  if (!box) return;
  C.pinned = false;
  C.jumpUntil = Date.now() + 1200;
  const at = el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
  box.scrollTop = align === 'center' ? at - (box.clientHeight - el.offsetHeight) / 2 : at - 8;
}

/* ---------- the navigation strip ---------- */

// One tick per user message at its relative height in the scrolled content. The ticks are
// built again only when the messages change; otherwise they only move, so a tick under the
// pointer survives a streaming reply.
function paintNav() {
  const box = app && app.querySelector('.cm-msgs');
  // The strip stands beside the messages: a search of the page would read every message first.
  const nav = box && Array.from(box.parentElement.children).find((el) => el.classList.contains('cm-nav'));
  if (!nav || !box) return;
  let inner = nav.firstElementChild;
  if (!inner) {
    inner = document.createElement('div');
    inner.className = 'cm-nav-in';
    nav.appendChild(inner);
  }
  if (!box.__nav) {
    box.__nav = true;
    box.addEventListener('scroll', () => navPlace(box, inner));
  }
  const users = Array.from(box.children).filter((el) => el.classList.contains('cm-k-user'));
  const keys = users.map((el) => el.dataset.k).join('\n');
  if (inner.__keys !== keys) {
    inner.__keys = keys;
    inner.innerHTML = users.map((el) => {
      const text = el.querySelector('.cm-utext');
      const tip = text ? text.textContent.slice(0, 60) : '';
      return `<button class="cm-tick" data-act="cm-nav-go" data-k="${esc(el.dataset.k)}" title="${esc(tip)}" aria-label="${esc(tip)}"></button>`;
    }).join('');
  }
  inner.__users = users;
  navPlace(box, inner);
}

function navPlace(box, inner) {
  const users = inner.__users || [];
  const h = box.clientHeight;
  const full = box.scrollHeight;
  const show = users.length >= NAV_MIN_USERS && full >= 1.5 * h;
  if (inner.hidden === show) inner.hidden = !show;
  if (!show) return;
  // Reads first, then writes: one layout per paint.
  const tops = users.map((el) => el.offsetTop);
  const lo = box.scrollTop - 8;
  const hi = box.scrollTop + h;
  inner.style.top = box.offsetTop + 'px';
  inner.style.height = h + 'px';
  Array.from(inner.children).forEach((tick, i) => {
    const y = Math.round((tops[i] / full) * (h - 4));
    if (tick.__y !== y) { tick.__y = y; tick.style.top = y + 'px'; }
    const on = tops[i] >= lo && tops[i] <= hi;
    if (tick.__on !== on) { tick.__on = on; tick.classList.toggle('on', on); }
  });
}

/* ---------- the left column's width ---------- */

const sideDefault = () => (window.innerWidth < 1000 ? 200 : 248);
const sideClamp = (w) => Math.round(Math.max(SIDE_MIN, Math.min(SIDE_MAX, window.innerWidth * 0.4, w)));

// The column's width as a style variable, when the user set one; the style sheet keeps the
// default and the limit of 40% of the window.
const sideStyle = () => { const w = C.prefs.sideW; return w ? ` style="--cm-side-w:${sideClamp(w)}px"` : ''; };
const sideHandle = () => `<div class="cm-side-rs" role="separator" aria-orientation="vertical" tabindex="0" aria-label="${esc(t('chat.side_resize'))}" title="${esc(t('chat.side_resize_t'))}"></div>`;

function sideSet(w, store) {
  C.prefs.sideW = w;
  if (store) chatSave(CHAT_PREFS, C.prefs);
  render();
}

function onSideDown(ev) {
  const h = ev.target && ev.target.closest && ev.target.closest('.cm-side-rs');
  if (!h || ev.button !== 0) return;
  ev.preventDefault();
  const side = h.parentElement;
  const x0 = ev.clientX;
  const w0 = side.getBoundingClientRect().width;
  let w = w0;
  const move = (e) => {
    w = sideClamp(w0 + e.clientX - x0);
    if (w !== C.prefs.sideW) sideSet(w, false);
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    if (w !== w0) sideSet(w, true);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function onSideKey(ev) {
  const h = ev.target && ev.target.classList && ev.target.classList.contains('cm-side-rs') ? ev.target : null;
  if (!h || (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight')) return;
  ev.preventDefault();
  const w = C.prefs.sideW || h.parentElement.getBoundingClientRect().width || sideDefault();
  sideSet(sideClamp(w + (ev.key === 'ArrowRight' ? SIDE_STEP : -SIDE_STEP)), true);
}

/* ---------- the piece ---------- */

const NAV_ACTIONS = {
  'cm-task-log': (a) => {
    const s = curSess();
    const tk = s && s.tasks[a.id];
    if (!tk) return;
    const k = 'l' + tk.id;
    s.openTask[k] = !s.openTask[k];
    render();
    if (s.openTask[k]) return taskLogLoad(s, tk);
  },
  'cm-task-all': (a) => { const s = curSess(); if (s) { s.openTask['a' + a.id] = !s.openTask['a' + a.id]; render(); } },
  'cm-nav-go': (a) => {
    const box = app.querySelector('.cm-msgs');
    const el = box && Array.from(box.children).find((x) => x.dataset.k === a.k);
    if (!el) return;
    chatJump(el, 'start');
    render();
  },
  'cm-zoom': (a) => {
    const s = curSess();
    const e = s && s.byId.get(a.k);
    zoom(chatImgSrc(e && blocks(e.message && e.message.content).filter((b) => b.type === 'image')[Number(a.i)]));
  },
  'cm-tzoom': (a) => {
    const s = curSess();
    zoom(chatImgSrc(s && resultImgs(s.results[a.id])[Number(a.i)]));
  },
};

piece({
  name: 'chatnav',
  actions: NAV_ACTIONS,
  dialogs: { 'chat-img': { draw: imgDialog, cls: 'cm-dlg cm-imgdlg' } },
  hooks: {
    chatUserImgs: userImgs, chatToolImgs: toolImgs, chatTaskNow: taskNow, chatTaskLog: taskLogPart, chatTaskLogTick: taskLogTick,
    chatJump, chatSideStyle: sideStyle, chatSideHandle: sideHandle,
  },
  afterRender: () => { if (S.view === 'chat') paintNav(); },
  texts: {
    zh: {
      'chat.tk_read': '正在读取',
      'chat.tk_edit': '正在修改',
      'chat.tk_bash': '正在执行',
      'chat.tk_search': '正在搜索',
      'chat.tk_fetch': '正在访问',
      'chat.tk_web': '正在搜索网页',
      'chat.tkn_read': '正在读取文件',
      'chat.tkn_edit': '正在修改文件',
      'chat.tkn_bash': '正在执行命令',
      'chat.tkn_fetch': '正在访问网页',
      'chat.tkn_search': '正在搜索',
      'chat.tkn_web': '正在搜索网页',
      'chat.tkd_read': '读取了',
      'chat.tkd_edit': '修改了',
      'chat.tkd_bash': '执行了',
      'chat.tkd_search': '搜索了',
      'chat.tkd_fetch': '访问了',
      'chat.tkd_web': '搜索了网页',
      'chat.task_log': '查看过程',
      'chat.task_log_hide': '收起过程',
      'chat.task_steps': '过程 · 共 {n} 步，显示最近 {k} 步',
      'chat.task_log_err': '无法读取子任务的记录',
      'chat.task_log_none': '暂无记录',
      'chat.side_resize': '调整侧栏宽度',
      'chat.side_resize_t': '拖动调整宽度，双击恢复默认宽度',
      'chat.zoom': '查看大图',
    },
    en: {
      'chat.tk_read': 'Reading',
      'chat.tk_edit': 'Editing',
      'chat.tk_bash': 'Running',
      'chat.tk_search': 'Searching',
      'chat.tk_fetch': 'Opening',
      'chat.tk_web': 'Searching the web',
      'chat.tkn_read': 'Reading a file',
      'chat.tkn_edit': 'Editing a file',
      'chat.tkn_bash': 'Running a command',
      'chat.tkn_fetch': 'Opening a web page',
      'chat.tkn_search': 'Searching',
      'chat.tkn_web': 'Searching the web',
      'chat.tkd_read': 'Read',
      'chat.tkd_edit': 'Edited',
      'chat.tkd_bash': 'Ran',
      'chat.tkd_search': 'Searched',
      'chat.tkd_fetch': 'Opened',
      'chat.tkd_web': 'Searched the web for',
      'chat.task_log': 'Show steps',
      'chat.task_log_hide': 'Hide steps',
      'chat.task_steps': 'Steps · {n} in all, the last {k} shown',
      'chat.task_log_err': "Couldn't read the subtask's record",
      'chat.task_log_none': 'Nothing recorded yet',
      'chat.side_resize': 'Resize the sidebar',
      'chat.side_resize_t': 'Drag to resize; double-click for the default width',
      'chat.zoom': 'View larger',
    },
  },
});

if (HAS_DOM) {
  app.addEventListener('pointerdown', onSideDown);
  app.addEventListener('keydown', onSideKey);
  app.addEventListener('dblclick', (ev) => {
    if (ev.target && ev.target.closest && ev.target.closest('.cm-side-rs')) sideSet(0, true);
  });
}
