// The chat view's message rendering: the user's messages, the agent's replies, thinking and
// tool uses, the turn footer, the retry card, the status line and the panels of subtasks,
// background commands and to-dos; the message area itself is owned here (repainted only
// where its HTML changed), with in-session find. Every text from the agent, the machine or
// the native side goes through esc or the safe Markdown.
import { curLang, t } from '../core/i18n.js';
import { hook } from '../core/pieces.js';
import { app, esc, keeper, parseErr, tn } from '../core/util.js';
import { morphInto } from '../core/morph.js';
import { I, mascot } from '../core/icons.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import {
  chatMark, extLang, hcWrap, liveCode, liveCodeHtml, liveCodeLine, liveCodeStart, md, mdGen, mdHtml, mdWhenChanged,
} from './markdown.js';
import {
  blocks, C, chatCmd, chatLastStop, chatRel, chatSchedule, chatSubscribe, curSess, EDIT_TOOLS, firstMs, fmtSec, items,
  modeKey, onHost, READ_TOOLS, resultText, shellFor, shellsRunning, tasksRunning, textOf,
} from './stream.js';
import { editHunks, hunkCount } from './diff.js';
import { chatBridge } from './send.js';
import { diffHtml } from './changes.js';

export const MSG_HTML = new WeakMap();

/* ---------- small view helpers ---------- */

export const spin = () => '<span class="cm-spin" aria-hidden="true"></span>';
const firstLine = (s, n) => {
  const lines = String(s || '').trim().split('\n');
  const l = lines[0].slice(0, n);
  return l + (lines.length > 1 || lines[0].length > n ? ' …' : '');
};

// Terminal escapes: CSI sequences, OSC sequences (ended by BEL or ESC \), two-character ESC sequences.
/* eslint-disable no-control-regex */
function stripAnsi(s) {
  return String(s || '')
    .replace(/\u001b\[[0-?]*[ -/]*[@-~]/g, '')
    .replace(/\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)/g, '')
    .replace(/\u001b[@-Z\\-_]/g, '');
}
/* eslint-enable no-control-regex */

const TIME_HTML = new Map();
export function chatTime(ms) {
  const now0 = new Date();
  const key = curLang() + now0.toDateString() + ms;
  const hit = TIME_HTML.get(key);
  if (hit) return hit;
  if (TIME_HTML.size > 2000) TIME_HTML.clear();
  const html = chatTimeHtml(ms);
  TIME_HTML.set(key, html);
  return html;
}

function chatTimeHtml(ms) {
  const d = new Date(ms);
  const hm = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  const now = new Date();
  const mid = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  let shown;
  if (ms >= mid) shown = hm;
  else if (ms >= mid - 86400000) shown = t('chat.g_yesterday') + ' ' + hm;
  else if (curLang() === 'en') shown = d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: d.getFullYear() !== now.getFullYear() ? 'numeric' : undefined }) + ' ' + hm;
  else shown = (d.getFullYear() !== now.getFullYear() ? d.getFullYear() + ' 年 ' : '') + (d.getMonth() + 1) + ' 月 ' + d.getDate() + ' 日 ' + hm;
  return `<time class="cm-time" title="${esc(fullTime(curLang() === 'en' ? 'en-US' : 'zh-CN').format(d))}">${esc(shown)}</time>`;
}

// What toLocaleString gives, with the formatter made once per language (making it is slow).
const FULL_TIME = {};
const fullTime = (loc) => FULL_TIME[loc] || (FULL_TIME[loc] = new Intl.DateTimeFormat(loc, {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
}));

const stRunning = (s, b, live) => !s.results[b.id] && (live || s.busy);
// The icon of a subtask's or background command's state; a running subtask has three dots.
const stIcon = (st, size) => (st === 'run' ? spin() : st === 'fail' ? I.fail(size) : st === 'stop' ? '<span class="cm-stopsq"></span>' : I.check('var(--ok)'));
const DOTS = '<span class="cm-dots" aria-hidden="true"><i></i><i></i><i></i></span>';
// A subtask's running time: the reported duration plus the time since the report while it
// runs (or the time since its start when nothing was reported); once ended, the reported
// duration or its end minus its start.
const taskMs = (x) => (x.st === 'run' ? (x.ms ? x.ms + Date.now() - x.at : Date.now() - x.t0) : x.ms || x.end - x.t0);
export const stFailed = (s, b) => !!(s.results[b.id] && s.results[b.id].is_error);
export const durOf = (s, id) => (s.tEnd[id] && s.tStart[id] ? fmtSec(s.tEnd[id] - s.tStart[id]) : '');

/* ---------- tools ---------- */

function bashOut(s, b) {
  const res = s.results[b.id];
  if (!res) return '';
  const lines = stripAnsi(resultText(res)).split('\n').filter((l) => l.trim());
  if (!lines.length) return '';
  const all = !!s.openOut[b.id] || lines.length <= 4;
  const shown = all ? lines : lines.slice(-4);
  const q = C.find ? C.find.q : '';
  const head = lines.length > 4
    ? `<div class="cm-out-h"><span>${esc(firstLine(chatCmd(b.input && b.input.command), 60))}</span><span>${t('chat.out_lines', { n: lines.length, k: shown.length })}</span>` +
      `<button class="linklike" data-act="cm-toggle-out" data-id="${esc(b.id)}">${t(all ? 'chat.collapse' : 'chat.expand_all')}</button></div>`
    : '';
  return `<div class="cm-out">${head}<pre>${chatMark(esc(shown.join('\n')), q)}</pre></div>`;
}

function editCard(s, b, live) {
  const inp = b.input || {};
  const res = s.results[b.id];
  const path = chatRel(inp.file_path || inp.notebook_path || '');
  const hunks = editHunks(b, s);
  const c = hunkCount(hunks);
  const verb = b.name === 'Write' ? (res ? 'chat.wrote' : 'chat.writing') : 'chat.edited';
  const err = res && res.is_error ? `<div class="cm-err-l">${esc(resultText(res).slice(0, 300))}</div>` : '';
  const body = c.add || c.del ? `<div class="cm-diff">${diffHtml(hunks, { ctx: 2, max: 14, lang: extLang(path), hl: C.find ? C.find.q : '' })}</div>` : '';
  return `<div class="cm-edit${stRunning(s, b, live) ? ' run' : ''}"><div class="cm-edit-h">${t(verb)} <code>${esc(path)}</code>` +
    `<span class="cm-add">+${c.add}</span><span class="cm-del">−${c.del}</span></div>${body}${err}</div>`;
}

function qaHtml(s, b, live) {
  const qs = Array.isArray(b.input && b.input.questions) ? b.input.questions : [];
  const res = s.results[b.id];
  const asked = s.asks.some((a) => a.tuid === b.id);
  if (!res) {
    if (!asked && !stRunning(s, b, live)) return `<div class="cm-qa">${t('chat.q_title')} · ${t('chat.q_skipped')}</div>`;
    const head = qs.length > 1 ? t('chat.q_title_n', { n: qs.length }) : t('chat.q_title');
    return `<div class="cm-qa">${asked ? I.warn(14) : spin()} ${head}</div>`;
  }
  const ans = s.qans[b.id] || qaFromText(qs, resultText(res));
  const rows = qs.map((q) => {
    const a = ans[q.question];
    const v = Array.isArray(a) ? a.join(', ') : a;
    return `<div class="cm-qa-r"><span>${esc(q.question)}</span><b>${v ? esc(v) : t('chat.q_none')}</b></div>`;
  }).join('');
  return `<div class="cm-qa">${t('chat.q_title')} · ${t('chat.q_done')}${rows}</div>`;
}

// The answers an agent without a structured result reports in its text:
//   User has answered your questions: "Q1"="A", "Q2"="(no option selected)". You can now ...
// each question's value runs from its quoted question and "=" to the next question.
export function qaFromText(qs, text) {
  const at = qs.map((q) => {
    const k = '"' + q.question + '"=';
    const i = text.indexOf(k);
    return i < 0 ? null : { q: q.question, from: i + k.length, at: i };
  });
  const out = {};
  at.forEach((x, n) => {
    if (!x) return;
    const next = at.slice(n + 1).find((y) => y && y.at >= x.from);
    let v = text.slice(x.from, next ? next.at : text.length).trim();
    v = v.replace(/"\. (?:You can now|Read the answers)[\s\S]*$/, '"').replace(/,$/, '').trim();
    v = v.replace(/^"([\s\S]*)"$/, '$1');
    if (v && !v.startsWith('(no option selected)')) out[x.q] = v;
  });
  return out;
}

// A SendMessage that resumed a subtask without a task event naming it: the subtask it is
// sent to, by id, else by description, when no other message has taken it already.
function sendTarget(s, b) {
  if (s.taskOf[b.id]) return;
  const to = String((b.input && b.input.to) || '');
  if (!to) return;
  const tasks = Object.values(s.tasks);
  const tk = s.tasks[to] || tasks.find((x) => x.desc === to);
  if (!tk) return;
  const taken = Object.entries(s.taskOf).some(([tuid, id]) => id === tk.id && tuid !== tk.tuid && tuid !== b.id);
  if (taken) return;
  s.taskOf[b.id] = tk.id;
  tk.tuid = b.id;
}

export function taskCard(s, b, live) {
  const inp = b.input || {};
  const tk = s.tasks[s.taskOf[b.id]];
  const rec = tk && tk.tuid === b.id ? tk : null;
  const res = s.results[b.id];
  const st = rec ? rec.st : stRunning(s, b, live) ? 'run' : res && res.is_error ? 'fail' : 'done';
  const title = (rec && rec.desc) || inp.description || inp.subagent_type || inp.to || '';
  // Backgrounded as the agent reports it, or as the tool use asked.
  const bg = !!(rec && rec.bg) || !!inp.run_in_background;
  // Started in the background by an agent that reports nothing of it: its outcome is unknown.
  const launched = !rec && bg && !!res && !res.is_error;
  const icon = launched ? stIcon('done', 14) : st === 'run' ? DOTS : stIcon(st, 14);
  const ms = rec ? taskMs(rec) : 0;
  const step = st === 'run' && rec ? hook('chatTaskNow', s, b.id, rec) : '';
  const log = hook('chatTaskLog', s, rec) || { btn: '', body: '' };
  const open = s.openTask['r' + (rec ? rec.id : b.id)];
  const report = rec && rec.res ? rec.res : res ? resultText(res) : '';
  const resBtn = st !== 'run' && report && b.name !== 'SendMessage'
    ? `<button class="linklike" data-act="cm-task-res" data-id="${esc(rec ? rec.id : b.id)}">${t(open ? 'chat.task_res_hide' : 'chat.task_res')}</button>` : '';
  const state = launched ? t('chat.task_launched') : t('chat.tst_' + st) + (ms ? ' · ' + fmtSec(ms) : '');
  return `<div class="cm-task ${st}" data-tuid="${esc(b.id)}"><div class="cm-task-h">${icon}<b>${t(b.name === 'SendMessage' ? 'chat.subtask_cont' : 'chat.subtask')}${t('chat.colon')}${esc(title)}</b>` +
    (bg ? `<span class="cm-chip cm-bgchip">${t('chat.task_bg')}</span>` : '') + `<span class="cm-r">${state}</span></div>` +
    (st === 'run' && !launched ? '<div class="cm-tbar"><i></i></div>' : '') +
    (step ? `<div class="cm-task-s">${step}</div>` : '') + (rec && rec.err ? `<div class="cm-err-l">${esc(rec.err)}</div>` : '') +
    (rec && (rec.n || rec.tok) ? `<div class="cm-task-n">${tn('chat.task_meta', rec.n, { tok: fmtTok(rec.tok) })} ${resBtn} ${log.btn}</div>` : resBtn + log.btn) +
    (open && report ? `<div class="cm-md">${md(report, C.find ? C.find.q : '', false)}</div>` : '') + log.body + '</div>';
}

function stepText(s, b, live) {
  const inp = b.input || {};
  const done = !stRunning(s, b, live);
  if (b.name === 'Bash') return t(done ? 'chat.v_ran' : 'chat.g_running_cmd') + ' <code>' + esc(firstLine(chatCmd(inp.command), 200)) + '</code>';
  if (['BashOutput', 'TaskOutput'].includes(b.name)) return t('chat.sh_tool_out');
  if (['KillShell', 'KillBash', 'TaskStop'].includes(b.name)) return t('chat.sh_tool_stop');
  if (b.name === 'Read' || b.name === 'NotebookRead') return t('chat.v_read') + ' <code>' + esc(chatRel(inp.file_path || inp.notebook_path)) + '</code>';
  if (b.name === 'WebFetch') return t('chat.v_fetch') + ' ' + esc(inp.url || '');
  if (b.name === 'WebSearch') return t('chat.v_web') + ' ' + esc(inp.query || '');
  if (READ_TOOLS.includes(b.name)) return t('chat.v_search') + ' <code>' + esc(inp.pattern || inp.path || inp.query || '') + '</code>';
  const what = inp.description || inp.url || inp.query || inp.pattern || inp.file_path || inp.command || '';
  return t('chat.used', { tool: esc(b.name) }) + ' ' + esc(String(what).slice(0, 160));
}

// A background command: its own status, running time, output and stop buttons, and the output box.
function shellLine(s, b, sh) {
  const host = onHost(s);
  const icon = stIcon(sh.st, 14);
  const box = s.shellOut[sh.id];
  const open = !!(box && box.open);
  const ms = (sh.end || Date.now()) - sh.t0;
  const btns = shellBtns(s, sh, '');
  let body = '';
  if (open) {
    const lines = stripAnsi(box.text).replace(/\s+$/, '').split('\n');
    const cut = box.cut || lines.length > 200;
    const head = t(sh.st === 'run' ? 'chat.sh_live' : 'chat.sh_final') + (cut ? ' · ' + t('chat.sh_tail') : '');
    const text = !box.at && !box.err ? t('chat.task_log_loading') : box.text.trim() ? esc(lines.slice(-200).join('\n')) : t('chat.sh_empty');
    body = `<div class="cm-out"><div class="cm-out-h"><span>${head}</span></div>${box.err ? `<div class="cm-err-l">${esc(box.err)}</div>` : ''}<pre>${text}</pre></div>`;
  }
  return `<div class="cm-tool cm-bash" data-tuid="${esc(b.id)}">${icon}<span>${t(host ? 'chat.ran_host' : 'chat.ran_vm')} <code>${esc(firstLine(chatCmd((b.input || {}).command), 160))}</code> · ` +
    `${t('chat.sh_st_' + sh.st)} · ${fmtSec(ms)}</span><span class="cm-r">${btns}</span></div>${body}`;
}

// The output and stop buttons of a background command; `from` "panel" when they stand in the
// panel above the composer (opening the output there brings the command's line into view).
function shellBtns(s, sh, from) {
  const box = s.shellOut[sh.id];
  const open = !!(box && box.open);
  const fromAttr = from ? ` data-from="${from}"` : '';
  return `<button class="linklike" data-act="cm-sh-out" data-id="${esc(sh.id)}"${fromAttr}>${t(open ? 'chat.sh_hide' : 'chat.sh_out')}</button>` +
    (sh.st === 'run' ? `<button class="linklike" data-act="cm-sh-stop" data-id="${esc(sh.id)}">${t('chat.stop')}</button>` : '');
}

// The tool use of an id, looked up from the newest entry back.
export function toolUse(s, tuid) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (e.type !== 'assistant') continue;
    const b = blocks(e.message && e.message.content).find((x) => x.type === 'tool_use' && x.id === tuid);
    if (b) return b;
  }
  return null;
}

function toolHtml(s, b, live) {
  const inp = b.input || {};
  if (EDIT_TOOLS.includes(b.name)) return editCard(s, b, live);
  if (b.name === 'AskUserQuestion') return qaHtml(s, b, live);
  if (b.name === 'ExitPlanMode') {
    const res = s.results[b.id];
    return `<div class="cm-plan"><div class="cm-plan-h">${t('chat.plan')}</div><div class="cm-md">${md(inp.plan || '', C.find ? C.find.q : '', false)}</div>` +
      (res && !res.is_error ? `<div class="cm-plan-ok">${t('chat.plan_ok')}</div>` : '') + '</div>';
  }
  if (b.name === 'SendMessage') sendTarget(s, b);
  if (b.name === 'Task' || b.name === 'Agent' || (b.name === 'SendMessage' && s.taskOf[b.id])) return taskCard(s, b, live);
  const run = stRunning(s, b, live);
  const fail = stFailed(s, b);
  const icon = run ? spin() : fail ? I.fail(14) : I.check('var(--ok)');
  if (b.name === 'Bash') {
    const host = onHost(s);
    const sh = shellFor(s, b.id);
    const res = s.results[b.id];
    const where = t(run ? (host ? 'chat.run_host' : 'chat.run_vm') : host ? 'chat.ran_host' : 'chat.ran_vm');
    let tail = '';
    if (sh) return shellLine(s, b, sh);
    if (res) tail = ' · ' + t(fail ? 'chat.failed' : inp.run_in_background ? 'chat.bg' : 'chat.passed') + (durOf(s, b.id) ? ' · ' + durOf(s, b.id) : '');
    return `<div class="cm-tool cm-bash">${icon}<span>${where} <code>${esc(firstLine(chatCmd(inp.command), 160))}</code>${tail}</span></div>${run ? '' : bashOut(s, b)}`;
  }
  return `<div class="cm-tool">${icon}<span>${stepText(s, b, live)}</span><span class="cm-r">${durOf(s, b.id)}</span></div>`;
}

function stepsHtml(it, s) {
  const tools = it.its.filter((x) => x.k === 'tool');
  if (it.its.length === 1 && tools.length === 1) {
    const b = tools[0].b;
    return b.name === 'Bash' ? toolHtml(s, b, tools[0].live) : `<div class="cm-step">${stepLine(tools[0], s)}</div>`;
  }
  const running = tools.filter((x) => stRunning(s, x.b, x.live));
  const failed = tools.filter((x) => stFailed(s, x.b));
  const key = tools[0].b.id;
  const q = C.find ? C.find.q.toLowerCase() : '';
  const hit = q && tools.some((x) => JSON.stringify(x.b.input || {}).toLowerCase().includes(q) || resultText(s.results[x.b.id]).toLowerCase().includes(q));
  const open = !!s.openSteps[key] || hit;
  let head;
  const done = tools.length - running.length;
  if (running.length) {
    const allCmd = running.every((x) => x.b.name === 'Bash');
    const k = allCmd ? (onHost(s) ? 'chat.g_running_host' : 'chat.g_running_vm') : 'chat.g_running';
    head = spin() + (done ? tn(k, done) : t(k + '0'));
  } else {
    const n = { cmd: 0, read: 0, search: 0, web: 0, tool: 0 };
    for (const x of tools) {
      const nm = x.b.name;
      if (nm === 'Bash') n.cmd++;
      else if (nm === 'Read' || nm === 'NotebookRead') n.read++;
      else if (nm === 'WebFetch') n.web++;
      else if (READ_TOOLS.includes(nm)) n.search++;
      else n.tool++;
    }
    const parts = [];
    if (n.cmd) parts.push(tn(onHost(s) ? 'chat.g_cmd_host' : 'chat.g_cmd_vm', n.cmd));
    if (n.read) parts.push(tn('chat.g_read', n.read));
    if (n.search) parts.push(tn('chat.g_search', n.search));
    if (n.web) parts.push(tn('chat.g_web', n.web));
    if (n.tool) parts.push(tn('chat.g_tool', n.tool));
    let text = parts.join(t('chat.comma'));
    if (curLang() === 'en') text = text.charAt(0).toUpperCase() + text.slice(1);
    head = `${I.chev(open ? 'up' : 'down')}${esc(text)}` + (failed.length ? ' · ' + I.fail(12) + t('chat.g_failed', { n: failed.length }) : '');
  }
  // The group's time: from its first step's start to now while a step runs, else to its last end.
  const t0 = Math.min(...tools.map((x) => s.tStart[x.b.id] || Infinity));
  const t1 = running.length ? Date.now() : Math.max(...tools.map((x) => s.tEnd[x.b.id] || 0));
  const dur = Number.isFinite(t0) && t1 >= t0 ? `<span class="cm-r">${fmtSec(t1 - t0)}</span>` : '';
  let body = [];
  if (open) body = it.its;
  else if (running.length) body = it.its.filter((x, i) => i >= it.its.length - 3 || (x.k === 'tool' && stFailed(s, x.b)));
  else if (failed.length) body = failed;
  return `<div class="cm-steps"><div class="cm-steps-h it" role="button" tabindex="0" data-act="cm-toggle-steps" data-id="${esc(key)}"><span>${head}</span>${dur}</div>` +
    (body.length ? `<div class="cm-steps-b">${body.map((x) => `<div class="cm-step">${stepLine(x, s)}</div>`).join('')}</div>` : '') + '</div>';
}

function stepLine(x, s) {
  if (x.k === 'think') return thinkHtml(x, s);
  const b = x.b;
  const run = stRunning(s, b, x.live);
  const fail = stFailed(s, b);
  const icon = run ? spin() : fail ? I.fail(12) : I.check('var(--ok)');
  const showOut = b.name === 'Bash' && !run && (s.openStep[b.id] === undefined ? fail : s.openStep[b.id]);
  const line = `<div class="cm-step-l it" role="button" tabindex="0" data-act="cm-toggle-step" data-id="${esc(b.id)}">${icon}<span>${stepText(s, b, x.live)}` +
    `${fail ? ' · ' + t('chat.failed') : ''}</span><span class="cm-r">${durOf(s, b.id)}</span></div>`;
  return line + (showOut ? bashOut(s, b) : '') + (hook('chatToolImgs', s, b) || '');
}

function thinkHtml(it, s) {
  const key = it.live ? 'live' : it.e.uuid;
  const open = it.live ? !!s.openThink.live : s.openThink[key] !== undefined ? s.openThink[key] : C.prefs.thinking;
  if (it.live) {
    const sec = Math.max(0, Math.round((Date.now() - (it.t0 || Date.now())) / 1000));
    const btn = it.text ? `<button class="linklike" data-act="cm-toggle-think" data-id="live">${t(open ? 'chat.collapse' : 'chat.think_open')}</button>` : '';
    return `<div class="cm-think live">${mascot('think', 18)}<span>${t('chat.thinking')} ${sec}s</span>${btn}</div>` +
      (open && it.text ? `<div class="cm-think-b">${md(it.text, '', true)}</div>` : '');
  }
  const sec = s.thinkSec[it.e.uuid];
  const label = sec ? t('chat.thought_s', { n: sec }) : t('chat.thought');
  if (!String(it.text || '').trim()) return `<div class="cm-think">${label} · <span class="muted">${t('chat.think_hidden')}</span></div>`;
  return `<div class="cm-think it" role="button" tabindex="0" data-act="cm-toggle-think" data-id="${esc(key)}">${I.chev(open ? 'up' : 'down')}${label}</div>` +
    (open ? `<div class="cm-think-b">${md(it.text, C.find ? C.find.q : '', false)}</div>` : '');
}

function userHtml(it, s) {
  if (C.editing && C.editing.uuid === it.e.uuid && !s.alt) return hook('chatEditBox', it, s) || '';
  const q = C.find ? C.find.q : '';
  const atts = (it.files || []).map((a) => attChip(a)).join('');
  const imgs = hook('chatUserImgs', it) || '';
  const docs = (it.docs || []).map((d) => `<span class="cm-chip">${esc(d.title || 'PDF')}</span>`).join('');
  const own = String(it.e.uuid || '').startsWith('x') || s.alt;
  const acts = own ? '' : `<div class="cm-uacts">${hook('chatUserActs', it, s) || `<button class="linklike" data-act="cm-copy-msg" data-k="${esc(it.e.uuid)}">${t('chat.copy')}</button>`}</div>`;
  return `<div class="cm-user">${acts}<div class="cm-bubble">${imgs}${docs}${atts}<div class="cm-utext">${chatMark(esc(it.text), q).replace(/\n/g, '<br>')}</div></div>` +
    `<div class="cm-umeta">${hook('chatVerSwitch', it, s) || ''}${chatTime(it.e._t || Date.now())}</div></div>`;
}

export function attChip(a) {
  const lines = String(a.text || '').split('\n').length;
  return `<span class="cm-att" title="${esc(a.kind === 'paste' ? String(a.text).slice(0, 40) : a.name)}">📄 <b>${esc(a.name || t('chat.pasted'))}</b> <span>${tn('chat.n_lines', lines)}</span></span>`;
}

// A streaming reply in slices, split at blank lines outside fences and after each fenced
// block. A finished slice is drawn once and kept on the streamed block, so a new line costs
// the slice it lands in, not the whole reply; a fenced block (other than a diagram) is drawn
// in chunks (liveCode), so a long one costs its last chunk. The caret goes before the closing
// tag of the last paragraph, list item or heading. A slice is its HTML, or for a fenced
// block {pre: the HTML of the lines before it in the slice, code: liveCode's drawing}.
const CARET = '<span class="cm-caret"></span>';
const sliceHtml = (x) => (typeof x === 'string' ? x : x.html);
function codeSlice(pre, code) {
  return { pre, code, html: pre + liveCodeHtml(code) };
}

function liveSlices(b, q) {
  let lv = b.lv;
  const text = b.text;
  const lang = curLang();
  if (!lv || lv.q !== q || lv.gen !== mdGen || lv.lang !== lang || text.length < lv.at) lv = b.lv = { q, gen: mdGen, lang, at: 0, cur: [], fence: null, done: [] };
  for (let nl = text.indexOf('\n', lv.at); nl >= 0; nl = text.indexOf('\n', lv.at)) {
    const line = text.slice(lv.at, nl);
    lv.at = nl + 1;
    const fc = lv.fence;
    if (fc) {
      if (!line.trimStart().startsWith(fc.mark)) {
        if (fc.code) liveCodeLine(fc.code, line); else fc.lines.push(line);
      } else {
        lv.done.push(fc.code ? codeSlice(fc.pre, liveCode(fc.code, null)) : fc.pre + mdHtml(fc.lines.concat(line).join('\n'), q, true));
        lv.fence = null;
      }
      continue;
    }
    const f = /^\s*(`{3,}|~{3,})\s*([\w+#.-]*)/.exec(line);
    if (f) {
      const diagram = f[2].toLowerCase() === 'mermaid' && !q;
      lv.fence = { mark: f[1], pre: lv.cur.length ? mdHtml(lv.cur.join('\n'), q, true) : '', code: diagram ? null : liveCodeStart(f[2], q), lines: [line] };
      lv.cur = [];
    } else if (!line.trim() && lv.cur.length) { lv.done.push(mdHtml(lv.cur.join('\n'), q, true)); lv.cur = []; } else lv.cur.push(line);
  }
  const rest = text.slice(lv.at);
  const out = lv.done.slice();
  const fc = lv.fence;
  if (fc) out.push(fc.code ? codeSlice(fc.pre, liveCode(fc.code, rest)) : fc.pre + mdHtml(fc.lines.concat(rest).join('\n'), q, true));
  else if (lv.cur.length || rest) out.push(mdHtml(lv.cur.concat(rest).join('\n'), q, true));
  for (let i = out.length - 1; i >= 0; i--) {
    const h = typeof out[i] === 'string' ? out[i] : out[i].pre;
    const at = Math.max(...['</p>', '</li>', '</h3>', '</h4>'].map((tag) => h.lastIndexOf(tag)));
    if (at < 0) continue;
    const marked = h.slice(0, at) + CARET + h.slice(at);
    out[i] = typeof out[i] === 'string' ? marked : codeSlice(marked, out[i].code);
    break;
  }
  return out;
}

const SLICE = (h) => '<div class="cm-sl">' + h + '</div>';
const replyHtml = (slices) => '<div class="cm-md cm-reply">' + slices.map((x) => SLICE(sliceHtml(x))).join('') + '</div>';

// Brings a list of elements from the HTML it shows (`was`) to `now`: only entries that
// changed are worked on (by `deep` when it can, else morphed), new ones appended.
function paintKids(box, was, now, wrap, deep) {
  if (!box || box.children.length !== was.length) return false;
  for (let i = 0; i < now.length; i++) {
    if (i >= was.length) box.insertAdjacentHTML('beforeend', wrap(sliceHtml(now[i])));
    else if (was[i] !== now[i] && !(deep && deep(box.children[i], was[i], now[i]))) morphInto(box.children[i], sliceHtml(now[i]));
  }
  while (box.children.length > now.length) box.lastElementChild.remove();
  return true;
}

// A fenced block that grew: the chunks it shows stay, the last one and the new ones are drawn.
function paintCode(el, was, now) {
  if (typeof was === 'string' || typeof now === 'string' || was.pre !== now.pre || was.code.open !== now.code.open || was.code.chunks !== now.code.chunks) return false;
  const list = (d) => d.chunks.slice(0, d.n).concat(d.tail);
  const code = el.lastElementChild && el.lastElementChild.querySelector('pre > code');
  return paintKids(code, list(was.code), list(now.code), hcWrap);
}

// Brings a streaming reply's element from the slices it shows to the new ones.
const paintSlices = (node, was, now) => paintKids(node.firstElementChild, was, now, SLICE, paintCode);

// Drawings of the items that change only with what their signature lists (a reply that is
// not the turn's last, an edit card) are kept per item: a render of a long session then
// builds and compares only the items that can have changed.
const kept = keeper();

export function itemHtml(it, s, q, foot) {
  switch (it.k) {
    case 'user': return userHtml(it, s);
    case 'text': {
      if (it.live) return replyHtml(liveSlices(it.blk, q));
      if (!foot) return kept(it, [q, mdGen, curLang()], () => `<div class="cm-md cm-reply">${md(it.text, q, false)}</div>`);
      const html = md(it.text, q, false);
      const acts = foot ? `<div class="cm-tacts"><button class="linklike" data-act="cm-copy-msg" data-k="${esc(it.e.uuid)}">${t('chat.copy')}</button>${s.alt ? '' : hook('chatReplyActs', it, s) || ''}</div>` : '';
      return `<div class="cm-md cm-reply">${html}</div>${acts}${foot || ''}`;
    }
    case 'think': return thinkHtml(it, s);
    case 'steps': return stepsHtml(it, s);
    case 'tool': {
      const b = it.b;
      const draw = () => toolHtml(s, b, it.live) + (hook('chatToolImgs', s, b) || '');
      if (!EDIT_TOOLS.includes(b.name)) return draw();
      const inp = b.input || {};
      return kept(b, [q, mdGen, curLang(), s.results[b.id], s.patch[b.id], stRunning(s, b, it.live), chatRel(inp.file_path || inp.notebook_path || '')], draw);
    }
    case 'compact': return `<div class="cm-div">${t('chat.compacted')}</div>`;
    case 'div': return `<div class="cm-div${it.e.kind === 'lost' ? ' lost' : ''}">${t(it.e.kind === 'lost' ? 'chat.div_lost' : 'chat.div_back')} · ${chatTime(it.e._t)}</div>`;
    default: return '';
  }
}

export function fmtTok(n) {
  const v = Number(n) || 0;
  if (curLang() === 'en') {
    if (v >= 1e9) return (v / 1e9).toFixed(1) + 'B';
    if (v >= 1e6) return (v / 1e6).toFixed(1) + 'M';
    if (v >= 1e3) return (v / 1e3).toFixed(1) + 'K';
    return String(v);
  }
  if (v >= 1e8) return (v / 1e8).toFixed(2) + '亿';
  if (v >= 1e4) return (v / 1e4).toFixed(1) + '万';
  return String(v);
}

function turnFoot(s, its, lastUser) {
  if (s.busy && !s.ending) return '';
  const after = its.slice(lastUser + 1);
  const lastText = [...after].reverse().find((x) => x.k === 'text');
  const time = lastText && lastText.e._t ? chatTime(lastText.e._t) : '';
  if (!s.last) return time ? `<div class="cm-foot">${time}</div>` : '';
  const tools = after.flatMap((x) => (x.k === 'steps' ? x.its : [x])).filter((x) => x.k === 'tool');
  const files = new Set(tools.filter((x) => EDIT_TOOLS.includes(x.b.name)).map((x) => (x.b.input || {}).file_path));
  const parts = [time];
  if (s.last.ms) parts.push(t('chat.took', { t: fmtSec(s.last.ms) }));
  if (tools.length) parts.push(tn('chat.n_steps', tools.length));
  if (files.size) parts.push(tn('chat.n_files', files.size));
  const text = parts.filter(Boolean).join(' · ');
  if (s.last.stopped) return `<div class="cm-foot stopped">${[t('chat.st_stopped'), text].filter(Boolean).join(' · ')}</div>`;
  return `<div class="cm-foot${s.last.err ? ' err' : ''}">${s.last.err ? t('chat.turn_err') + ' · ' : ''}${text}</div>`;
}

function retryCard(s) {
  const r = s.retry;
  const left = Math.max(0, Math.round((r.at - Date.now()) / 1000));
  const waited = s.t0 ? Math.round((Date.now() - s.t0) / 1000) : 0;
  let more = '';
  if (r.n >= 3) {
    more = `<p>${t('chat.retry_big')}${r.status ? ` (${esc(r.status)})` : ''}</p><div class="acts-row">` +
      `<button class="btn sm" data-act="cm-net">${t('chat.check_net')}</button><button class="btn sm" data-act="cm-stop">${t('chat.cancel_turn')}</button></div>`;
  }
  return `${spin()}<b>${t('chat.retry_title')}</b><span>${t('chat.retry_sub', { n: r.n, left, waited })}</span>${more}`;
}

// The same key can stand for several items of one entry: the n-th use of a key is its own.
const uniqKeys = (list) => { const n = {}; return list.map((p) => p[0] + '\u0001' + (n[p[0]] = (n[p[0]] || 0) + 1)); };

// Items of the message still streaming stand on a bare {uuid}, never on an entry.
const streamed = (it) => !it.e.type || (it.k === 'steps' && it.its.some((x) => !x.e.type));

// The message area as parts, each one element: [key, class, inner HTML, extra attributes].
// While a reply streams only the parts whose inner HTML changed are touched. `kept`: the
// parts last painted, when only streamed blocks grew since (see paintInto): the parts of the
// other items, but for the turn's last text (its footer counts the streamed tools), are
// taken from there as they are.
export function msgsParts(s, kept) {
  const q = C.find ? C.find.q : '';
  const its = items(s);
  const users = [];
  its.forEach((it, i) => { if (it.k === 'user') users.push(i); });
  let start = 0;
  const out = [];
  if (users.length > C.showTurns) {
    start = users[users.length - C.showTurns];
    out.push(['~earlier', 'cm-earlier', `<button class="btn sm" data-act="cm-earlier">${t('chat.earlier')}</button>`]);
  }
  const lastUser = users.length ? users[users.length - 1] : -1;
  let lastText = -1;
  if (!s.busy || s.ending) {
    for (let i = its.length - 1; i > lastUser; i--) if (its[i].k === 'text' && !its[i].live) { lastText = i; break; }
  }
  const foot = turnFoot(s, its, lastUser);
  const was = new Map();
  if (kept) uniqKeys(kept).forEach((k, i) => was.set(k, kept[i]));
  const uses = {};
  for (let i = start; i < its.length; i++) {
    const it = its[i];
    const k = it.e.uuid;
    const p = was.get(k + '\u0001' + (uses[k] = (uses[k] || 0) + 1));
    if (p && p[1] === 'cm-it cm-k-' + it.k && !streamed(it) && i !== lastText) out.push(p);
    else if (it.k === 'text' && it.live) {
      const sl = liveSlices(it.blk, q);
      out.push([it.e.uuid, 'cm-it cm-k-text', replyHtml(sl), '', sl]);
    } else out.push([it.e.uuid, 'cm-it cm-k-' + it.k, itemHtml(it, s, q, i === lastText ? foot || ' ' : '')]);
  }
  if (lastText < 0 && foot) out.push(['~foot', 'cm-it', foot]);
  const stop = s.last ? s.last.stop : chatLastStop(s);
  if (!s.busy && !s.queue.length && stop && !s.alt) {
    out.push(['~cut', 'cm-cut', `${t(stop === 'max_turns' ? 'chat.cut_max_turns' : 'chat.cut_max_tokens')} <button class="btn sm" data-act="cm-continue">${t('chat.continue')}</button>`]);
  }
  s.queue.forEach((m, i) => {
    out.push(['~q' + i, 'cm-queued', `<span class="cm-chip">${t('chat.queued')}</span><div class="cm-qtext">${esc(textOf(m.message.content))}</div>` +
      `<button class="linklike" data-act="cm-sendnow" data-i="${i}">${t('chat.send_now')}</button><button class="linklike" data-act="cm-unqueue" data-i="${i}">${t('chat.unqueue')}</button>`]);
  });
  const last = its[its.length - 1];
  const lastTool = last && (last.k === 'tool' ? last : last.k === 'steps' ? last.its[last.its.length - 1] : null);
  const waitingTool = lastTool && lastTool.k === 'tool' && !s.results[lastTool.b.id];
  if (s.busy && !s.ending && !s.parts && !s.retry && !s.ask && !its.some((x) => x.live) && !waitingTool) {
    const sec = s.t0 ? Math.max(0, Math.round((Date.now() - s.t0) / 1000)) : 0;
    const what = bridgeWait(s) ? 'chat.hx_waiting' : s.status === 'compacting' ? 'chat.compacting' : 'chat.thinking';
    out.push(['~wait', 'cm-wait', `${mascot('think', 22)}<span>${t(what)} · ${sec}s</span>`]);
  }
  if (s.retry) out.push(['~retry', 'cm-retry', retryCard(s)]);
  // The machine's exit notes and refusals are shown in the interface's words.
  if (s.err && !s.busy) out.push(['~err', 'cm-errbox', errHtml(s.err), ' role="alert"']);
  return out;
}

// A start on this computer's files that waits for the host bridge.
const bridgeWait = (s) => !!s.starting && !chatBridge().ready;

function errHtml(err) {
  const er = parseErr(err);
  const line = `${I.fail(16)}<span>${esc(er.msg)}</span>`;
  if (er.code !== 'HX_NOT_READY') return line;
  // The message went back to the composer; the bridge's panel says what the bridge is doing.
  return line + `<span class="cm-err-d">${t('chat.hx_not_ready_d')}</span>` +
    `<button class="btn sm" data-act="hostx-open" data-id="${esc(C.vm)}">${t('chat.hx_open_panel')}</button>`;
}

const partHtml = ([key, cls, inner, attrs]) => `<div class="${cls}" data-k="${esc(key)}"${attrs || ''}>${inner}</div>`;
export function msgsHtml(s) {
  return msgsParts(s).map(partHtml).join('');
}

/* ---------- the own-managed message area ---------- */

// Paints the messages of a session into its container, touching only the parts that
// changed: parts are matched by key, so a part that appears or goes costs itself alone.
// `stream`: only blocks of the streaming message grew since the last paint (see
// chatSchedule); then only their items, the turn's last text with its footer and the parts
// after the items are worked out again. Returns whether it painted.
export function paintInto(el, s, stream) {
  if (el.__sid !== s.id) { el.innerHTML = ''; MSG_HTML.delete(el); el.__sid = s.id; }
  const before = MSG_HTML.get(el);
  if (stream && (s.repaint || !before || el.children.length !== before.length || !s.parts)) return false;
  if (!stream) s.repaint = false;
  const parts = msgsParts(s, stream ? before : null);
  if (!before || el.children.length !== before.length) {
    const html = parts.map(partHtml).join('');
    if (el.firstChild) morphInto(el, html); else el.innerHTML = html;
    MSG_HTML.set(el, parts);
    return true;
  }
  const old = new Map();
  uniqKeys(before).forEach((k, i) => old.set(k, [before[i], el.children[i]]));
  const fresh = [];
  const nodes = uniqKeys(parts).map((k, i) => {
    const p = parts[i];
    const o = old.get(k);
    if (o && o[0][1] === p[1] && (o[0][3] || '') === (p[3] || '')) {
      old.delete(k);
      if (o[0][2] !== p[2] && !(p[4] && o[0][4] && paintSlices(o[1], o[0][4], p[4]))) morphInto(o[1], p[2]);
      return o[1];
    }
    fresh.push(i);
    return null;
  });
  // New parts are parsed in one go.
  if (fresh.length) {
    const tpl = document.createElement('template');
    tpl.innerHTML = fresh.map((i) => partHtml(parts[i])).join('');
    const made = Array.from(tpl.content.children);
    fresh.forEach((i, k) => { nodes[i] = made[k]; });
  }
  for (const [, [, n]] of old) n.remove();
  nodes.forEach((n, i) => { if (el.children[i] !== n) el.insertBefore(n, el.children[i] || null); });
  MSG_HTML.set(el, parts);
  return true;
}

// Whether the messages follow their end, from where they stand; true when that changed.
function readScroll(el) {
  el.__at = el.scrollTop;
  const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 60;
  if (bottom && Date.now() < C.jumpUntil) return false;
  const was = C.pinned;
  C.pinned = bottom;
  if (bottom) C.newBelow = false;
  return was !== C.pinned;
}

// `stream`: a frame for streamed text alone; false when it needs the whole page drawn.
export function paintMsgs(stream) {
  const el = app && app.querySelector('.cm-msgs');
  const s = curSess();
  if (!el || !s) return false;
  // A scroll since the last paint whose event has not come yet (it comes with the next frame)
  // is read first: following the end must not undo a scroll up the user just made.
  if (el.__at !== undefined && el.scrollTop !== el.__at && readScroll(el) && stream) return false;
  if (!paintInto(el, s.alt && s.alt.view ? s.alt.view : s, stream)) return false;
  if (C.find) chatFindMark();
  if (!el.__scroll) {
    el.__scroll = true;
    el.addEventListener('scroll', () => { if (readScroll(el)) render(); });
  }
  if (C.pinned || C.stick) {
    el.scrollTop = el.scrollHeight;
    C.stick = false;
    C.pinned = true;
    C.newBelow = false;
  } else if (s.busy && !C.newBelow) {
    C.newBelow = true;
    // The hint is page markup.
    if (stream) {
      el.__at = el.scrollTop;
      return false;
    }
  }
  el.__at = el.scrollTop;
  return true;
}

export function chatScrollEnd() {
  C.stick = true;
  C.pinned = true;
  paintMsgs();
}

mdWhenChanged(() => {
  if (app) for (const el of app.querySelectorAll('.cm-msgs')) MSG_HTML.delete(el);
  chatSchedule();
});

chatSubscribe({ messages: paintMsgs });

/* ---------- in-session find ---------- */

export function findBar() {
  const f = C.find;
  const count = f.q ? (f.n ? `${f.i + 1} / ${f.n}` : '0') : '';
  return `<div class="cm-find"><input id="cm-find" class="cm-search" type="search" data-cm-find placeholder="${esc(t('chat.find'))}" value="${esc(f.q)}" autocomplete="off" spellcheck="false">` +
    `<span class="cm-find-n">${count}</span><button class="cm-x" data-act="cm-find-step" data-d="-1" title="${esc(t('chat.find_prev'))}">${I.chev('up')}</button>` +
    `<button class="cm-x" data-act="cm-find-step" data-d="1" title="${esc(t('chat.find_next'))}">${I.chev('down')}</button>` +
    `<button class="cm-x" data-act="cm-find-close" aria-label="${esc(t('common.close'))}">${I.x()}</button></div>`;
}

// Counts the marks of the painted messages, highlights the current one and scrolls to it.
function chatFindMark() {
  const f = C.find;
  const el = app && app.querySelector('.cm-msgs');
  if (!f || !el) return;
  const marks = el.querySelectorAll('mark.cm-hl');
  f.n = marks.length;
  if (f.i >= f.n) f.i = f.n ? f.n - 1 : 0;
  marks.forEach((m, k) => m.classList.toggle('cur', k === f.i));
  const n = app.querySelector('.cm-find-n');
  if (n) n.textContent = f.q ? (f.n ? `${f.i + 1} / ${f.n}` : '0') : '';
  if (f.jump && marks[f.i]) {
    f.jump = false;
    hook('chatJump', marks[f.i], 'center');
  }
}

export function chatFindStep(d) {
  const f = C.find;
  if (!f || !f.n) return;
  f.i = (f.i + d + f.n) % f.n;
  f.jump = true;
  chatFindMark();
}

export function chatFindOpen() {
  if (!C.cur) return;
  MENU.open = '';
  if (!C.find) C.find = { q: '', i: 0, n: 0, jump: false };
  render();
  const f = app && app.querySelector('#cm-find');
  if (f) { f.focus(); f.select(); }
}

/* ---------- status line and cards ---------- */

export function statusLine(s) {
  if (!s) return `<div class="cm-status">${t('chat.st_attach')}</div>`;
  let parts = [];
  if (s.ask) {
    parts = [I.warn(12) + t(s.ask.tool === 'AskUserQuestion' ? 'chat.st_q' : 'chat.st_ask'), t('chat.mode_is', { m: t('chat.mode_' + modeKey(s.mode || C.prefs.mode)) })];
  } else if (s.retry) parts = [t('chat.st_retrying', { n: s.retry.n })];
  else if (s.busy && bridgeWait(s)) parts = [t('chat.st_hx_waiting')];
  else if (s.busy) {
    parts = [t(s.tFirst ? 'chat.st_replying' : 'chat.st_waiting_first')];
    if (firstMs(s)) parts.push(t('chat.first_after', { t: (firstMs(s) / 1000).toFixed(1) }));
    if (s.t0) parts.push(t('chat.this_turn', { t: fmtSec(Date.now() - s.t0) }));
  } else if (s.err && (s.err !== s.gaveUp || (s.last && s.last.cut))) parts = [t('chat.st_stopped')];
  else if (shellsRunning(s).length && !tasksRunning(s).length) parts = [tn('chat.st_shells', shellsRunning(s).length)];
  else if (tasksRunning(s).length) parts = [tn('chat.st_tasks', tasksRunning(s).length)];
  else if (s.last) {
    parts = [t(s.last.stopped ? 'chat.st_stopped' : 'chat.st_done')];
    if (s.last.ms) parts.push(t('chat.took', { t: fmtSec(s.last.ms) }));
    if (s.last.first) parts.push(t('chat.first_after', { t: (s.last.first / 1000).toFixed(1) }));
  }
  return `<div class="cm-status" role="status">${parts.join(' · ')}</div>`;
}

const panelHead = (act, closed, text) => `<div class="cm-panel-h it" role="button" tabindex="0" aria-expanded="${!closed}" data-act="${act}">` +
  `<span>${text}</span><span class="cm-r">${t(closed ? 'chat.expand' : 'chat.collapse')}</span></div>`;

export function todosHtml(s) {
  if (!s.todos || (!s.busy && s.todos.every((x) => x.status === 'completed'))) return '';
  const done = s.todos.filter((x) => x.status === 'completed').length;
  const list = C.todoClosed ? '' : '<ul>' + s.todos.map((x) => `<li class="${esc(x.status)}"><span class="cm-box"></span>${esc(x.status === 'in_progress' ? x.activeForm : x.content)}</li>`).join('') + '</ul>';
  return `<div class="cm-panel cm-todos">${panelHead('cm-todos', C.todoClosed, t('chat.todos', { a: done, b: s.todos.length }))}${list}</div>`;
}

// Subtasks, while one runs: each with its current step or its outcome; a row brings its card into view.
export function tasksHtml(s) {
  const all = Object.values(s.tasks);
  const run = all.filter((x) => x.st === 'run');
  if (!run.length) return '';
  const ended = all.length - run.length;
  const head = ended ? t('chat.tasks_n2', { a: run.length, b: ended }) : t('chat.tasks_n', { a: run.length });
  const rows = C.taskClosed ? '' : all.map((x) => {
    const now = x.st === 'run' ? hook('chatTaskNow', s, x.tuid, x) : '';
    return `<div class="cm-prow it" role="button" tabindex="0" data-act="cm-task-go" data-id="${esc(x.tuid || '')}">${x.st === 'run' ? DOTS : stIcon(x.st, 12)}` +
      `<span class="cm-prow-t">${esc(x.desc || x.type)}</span><span class="cm-prow-s">${now || t('chat.tst_' + x.st)}</span><span class="cm-r">${fmtSec(taskMs(x))}</span></div>`;
  }).join('');
  return `<div class="cm-panel">${panelHead('cm-tasks', C.taskClosed, head)}${rows}</div>`;
}

// Background commands, while one runs: its command, time, output and stop buttons.
export function shellsHtml(s) {
  const run = shellsRunning(s);
  if (!run.length) return '';
  const rows = C.shellClosed ? '' : run.map((x) => {
    if (!x.cmd) { const b = toolUse(s, x.tuid); if (b) x.cmd = firstLine(chatCmd((b.input || {}).command), 120); }
    return `<div class="cm-prow">${spin()}<span class="cm-prow-t it" role="button" tabindex="0" data-act="cm-sh-go" data-id="${esc(x.tuid || '')}">${x.cmd ? `<code>${esc(x.cmd)}</code>` : esc(x.desc)}</span>` +
      `<span class="cm-r">${fmtSec(Date.now() - x.t0)} ${shellBtns(s, x, 'panel')}</span></div>`;
  }).join('');
  return `<div class="cm-panel">${panelHead('cm-shells', C.shellClosed, t('chat.sh_n', { a: run.length }))}${rows}</div>`;
}
