// The permission and question cards that take the composer's place while the agent waits:
// allow once, allow always or deny a tool; approve a plan; answer the agent's questions.
import { t } from '../core/i18n.js';
import { esc } from '../core/util.js';
import { I } from '../core/icons.js';
import { md } from './markdown.js';
import { chatCmd, chatRel, EDIT_TOOLS, onHost, qAnswers, qKind, qList, qQuick } from './stream.js';
import { editDiff } from './diff.js';
import { diffLines } from './changes.js';

export function alwaysText(a) {
  const add = a.sugg.find((x) => x && x.type === 'addRules' && Array.isArray(x.rules) && x.rules.length);
  if (add) {
    const r = add.rules[0];
    return t('chat.ask_always_rule', { r: `<code>${esc(String(r.ruleContent || r.toolName || '').replace(/:\*$/, ''))}</code>` });
  }
  const mode = a.sugg.find((x) => x && x.type === 'setMode');
  if (mode) return t(mode.mode === 'acceptEdits' ? 'chat.ask_always_mode_edits' : 'chat.ask_always_mode_other');
  return '';
}

function qCard(a) {
  a.q = a.q || { sel: {}, own: {} };
  const qs = qList(a);
  const quick = qQuick(a);
  const groups = qs.map((q, i) => {
    const kind = qKind(q);
    let body;
    if (kind === 'choice') {
      const opts = (Array.isArray(q.options) ? q.options : []).map((o, k) => {
        const on = (a.q.sel[i] || []).includes(o.label);
        const mark = q.multiSelect ? `<span class="cm-cb${on ? ' on' : ''}"></span>` : quick ? `<span class="cm-num">${k + 1}</span>` : `<span class="cm-rd${on ? ' on' : ''}"></span>`;
        return `<button class="cm-opt${on ? ' on' : ''}" data-act="cm-q-opt" data-q="${i}" data-o="${k}">${mark}<span><b>${esc(o.label)}</b>` +
          (o.description ? `<small>${esc(o.description)}</small>` : '') + '</span></button>';
      }).join('');
      body = opts + `<input class="cm-own" data-cm-own="${i}" placeholder="${esc(t('chat.q_own_ph'))}" value="${esc(a.q.own[i] || '')}">`;
    } else {
      const type = kind === 'number' ? 'number' : 'text';
      const range = kind === 'number' && typeof q.min === 'number' && typeof q.max === 'number' ? `<small>${t('chat.q_range', { a: q.min, b: q.max })}${esc(q.unit || '')}</small>` : '';
      const val = a.q.own[i] !== undefined ? a.q.own[i] : kind === 'number' && q.defaultValue !== undefined ? q.defaultValue : '';
      const lim = kind === 'number' ? ['min', 'max', 'step'].filter((k) => typeof q[k] === 'number').map((k) => ` ${k}="${q[k]}"`).join('') : '';
      body = `<input class="cm-own" type="${type}"${lim} data-cm-own="${i}" placeholder="${esc(q.placeholder || t('chat.q_text_ph'))}" value="${esc(val)}">${range}`;
    }
    return `<div class="cm-qg">${q.header ? `<span class="cm-chip">${esc(q.header)}</span>` : ''}<p><b>${esc(q.question)}</b>${q.multiSelect ? t('chat.q_multi') : ''}</p>` +
      (q.description ? `<p class="muted">${esc(q.description)}</p>` : '') + body + '</div>';
  }).join('');
  const any = Object.keys(qAnswers(a)).length > 0;
  const title = qs.length > 1 ? t('chat.q_title_n', { n: qs.length }) : t('chat.q_title');
  return `<div class="cm-ask cm-q" role="group" aria-label="${esc(title)}"><div class="cm-ask-h">${I.warn(16)}<b>${title}</b></div><div class="cm-qs">${groups}</div>` +
    `<div class="cm-ask-f"><span class="muted">${t(quick ? 'chat.q_hint1' : 'chat.q_hint')}</span><button class="btn sm" data-act="cm-answer" data-c="q-skip">${t('chat.q_skip')}</button>` +
    (quick ? '' : `<button class="btn sm primary" data-act="cm-answer" data-c="q-send"${any ? '' : ' disabled'}>${t('chat.q_send')}</button>`) + '</div></div>';
}

export function askCard(s) {
  const a = s.ask;
  if (!a) return '';
  if (a.tool === 'AskUserQuestion') return qCard(a);
  const inp = a.input || {};
  let title;
  let body;
  if (a.tool === 'ExitPlanMode') {
    return `<div class="cm-ask"><div class="cm-ask-h">${I.warn(16)}<b>${t('chat.ask_plan')}</b></div><div class="cm-plan-b cm-md">${md(inp.plan || '', '', false)}</div>` +
      `<button class="cm-opt" data-act="cm-answer" data-c="plan-go"><span class="cm-num">1</span><span>${t('chat.plan_go')}</span></button>` +
      `<div class="cm-opt"><span class="cm-num">2</span><input id="cm-deny" class="cm-own" data-cm-deny placeholder="${esc(t('chat.plan_more'))}" value="${esc(a.deny || '')}"></div></div>`;
  }
  if (a.tool === 'Bash') {
    title = t(onHost(s) ? 'chat.ask_bash_host' : 'chat.ask_bash_vm');
    body = `<pre class="cm-ask-cmd">${esc(chatCmd(inp.command))}</pre>`;
  } else if (EDIT_TOOLS.includes(a.tool)) {
    title = t('chat.ask_edit', { file: esc(chatRel(inp.file_path || inp.notebook_path || '')) });
    body = `<div class="cm-diff">${diffLines(editDiff({ name: a.tool, input: inp }), 10, '')}</div>`;
  } else if (a.tool === 'WebFetch') {
    title = t('chat.ask_web');
    body = `<pre class="cm-ask-cmd">${esc(inp.url || '')}</pre>`;
  } else {
    title = t('chat.ask_tool', { tool: esc(a.tool) });
    body = `<pre class="cm-ask-cmd">${esc(JSON.stringify(inp, null, 2).slice(0, 600))}</pre>`;
  }
  const always = alwaysText(a);
  const n = always ? 3 : 2;
  return `<div class="cm-ask" role="group" aria-label="${esc(title)}"><div class="cm-ask-h">${I.warn(16)}<b>${title}</b></div>${body}` +
    `<button class="cm-opt" data-act="cm-answer" data-c="once"><span class="cm-num">1</span><span>${t('chat.ask_once')}</span></button>` +
    (always ? `<button class="cm-opt" data-act="cm-answer" data-c="always"><span class="cm-num">2</span><span>${always}</span></button>` : '') +
    `<div class="cm-opt"><span class="cm-num">${n}</span><input id="cm-deny" class="cm-own" data-cm-deny placeholder="${esc(t('chat.ask_deny_ph'))}" value="${esc(a.deny || '')}"></div></div>`;
}

