// The chat view: the page on which the user talks to the coding agent inside a machine.
// One script in four parts: safe Markdown; state and stream handling; message rendering,
// composer, page and session list, permission and question cards; the reaction to session
// state changes, the console card and the settings rows. A piece (ui/core/pieces.js) loading
// after main.js; its texts are in chat-texts.js.
'use strict';

/* ======================================================================== */
// Safe Markdown for the chat view. Agent text is untrusted: the whole line is escaped first
// and only a small fixed set of forms is recognised on the escaped text, so no markup of the
// agent ever reaches the page. Code is highlighted with highlight.js, formulas typeset with
// KaTeX (never trusted) and diagrams drawn with Mermaid (strict security level); each library
// is loaded from vendor/ the first time a message needs it, and the source shows until then.
// A piece (ui/core/pieces.js) loading after main.js; chat.js uses these globals.

const MD_CACHE = new Map();
const MD_CACHE_MAX = 600;
const VEND = {};
const MMD = new Map();
let mmdQ = [];
let mmdN = 0;
let mmdBusy = false;
let mmdReady = false;
// Set by chat.js: empties its message-area cache and schedules a redraw.
let mdOnChange = null;

const LANG_ALIAS = {
  sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash', ps: 'powershell', ps1: 'powershell', pwsh: 'powershell',
  py: 'python', js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', tsx: 'typescript',
  rs: 'rust', yml: 'yaml', md: 'markdown', html: 'xml', htm: 'xml', vue: 'xml', svg: 'xml', toml: 'ini', h: 'c',
  hpp: 'cpp', cc: 'cpp', cs: 'csharp', kt: 'kotlin', rb: 'ruby', golang: 'go', docker: 'dockerfile', jsonc: 'json', patch: 'diff',
};

// Markers stand for code spans and formulas while the line is worked on; NUL never survives
// in the source, so no text can forge one.
const MK = '\u0000';
const mkRe = new RegExp(MK + '([CFL])(\\d+)' + MK, 'g');

// Drawings made before a library loaded (or the theme changed) are stale: this counts changes.
let mdGen = 0;
function mdChanged() {
  mdGen++;
  MD_CACHE.clear();
  if (typeof mdOnChange === 'function') mdOnChange();
}

/* ---------- libraries ---------- */

function vendor(file, css) {
  if (VEND[file]) return VEND[file];
  VEND[file] = new Promise((resolve, reject) => {
    if (!HAS_DOM) { reject(new Error('no page')); return; }
    if (css) {
      const l = document.createElement('link');
      l.rel = 'stylesheet';
      l.href = 'vendor/' + css;
      document.head.appendChild(l);
    }
    const s = document.createElement('script');
    s.src = 'vendor/' + file;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error('load ' + file));
    document.head.appendChild(s);
  });
  VEND[file].then(mdChanged, () => {});
  return VEND[file];
}
const vendorLoaded = (name) => typeof globalThis[name] !== 'undefined' && globalThis[name];

/* ---------- find marks ---------- */

// Wraps every case-insensitive match of the escaped find text outside tags in a mark; a
// match that would start or end inside an entity is skipped.
function chatMark(html, q) {
  if (!q) return html;
  const eq = esc(q).toLowerCase();
  return String(html).split(/(<[^>]*>)/).map((part, i) => {
    if (i % 2 === 1 || !part) return part;
    const low = part.toLowerCase();
    const inside = new Set();
    for (const m of part.matchAll(/&[#\w]+;/g)) for (let k = m.index + 1; k < m.index + m[0].length; k++) inside.add(k);
    let out = '';
    let from = 0;
    let at = low.indexOf(eq);
    while (at >= 0) {
      const end = at + eq.length;
      if (inside.has(at) || inside.has(end)) { at = low.indexOf(eq, at + 1); continue; }
      out += part.slice(from, at) + '<mark class="cm-hl">' + part.slice(at, end) + '</mark>';
      from = end;
      at = low.indexOf(eq, end);
    }
    return out + part.slice(from);
  }).join('');
}

/* ---------- code ---------- */

function hlLang(lang) {
  const l = String(lang || '').toLowerCase();
  if (!l || l === 'text' || l === 'plaintext' || l === 'txt') return '';
  const name = LANG_ALIAS[l] || l;
  const hljs = vendorLoaded('hljs');
  if (!hljs) { vendor('highlight.min.js'); return ''; }
  return hljs.getLanguage(name) ? name : '';
}

function hlCode(code, lang) {
  const name = code.length > 80000 ? '' : hlLang(lang);
  if (!name) return esc(code);
  try {
    return globalThis.hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch (e) {
    return esc(code);
  }
}

function extLang(p) {
  const base = String(p || '').split(/[\\/]/).pop();
  if (base === 'Dockerfile' || base === 'Makefile') return base;
  const m = /\.([A-Za-z0-9]{1,10})$/.exec(base);
  return m ? m[1] : '';
}

function codeBlock(code, lang, q) {
  const head = `<div class="cm-code-h"><span>${esc(lang)}</span><button class="cm-copy" data-act="cm-copy-code">${t('chat.copy')}</button></div>`;
  return `<div class="cm-code">${head}<pre><code class="hljs">${chatMark(hlCode(code, lang), q)}</code></pre></div>`;
}

/* ---------- formulas ---------- */

function tex(src, display) {
  const katex = vendorLoaded('katex');
  if (!katex) {
    vendor('katex.min.js', 'katex.min.css');
    return display ? `<pre class="cm-math-src">${esc(src)}</pre>` : `<code>${esc(src)}</code>`;
  }
  try {
    return katex.renderToString(src, {
      displayMode: !!display, throwOnError: false, trust: false, output: 'html', maxSize: 50, maxExpand: 1000, strict: false,
    });
  } catch (e) {
    return `<code>${esc(src)}</code>`;
  }
}

/* ---------- diagrams ---------- */

function mermaidHtml(src, live) {
  const got = MMD.get(src);
  const head = `<div class="cm-code-h"><span>Mermaid</span><button class="cm-copy" data-act="cm-copy-code">${t('chat.copy')}</button></div>`;
  if (got && got.svg) return `<div class="cm-code cm-mmd">${head}<div class="cm-mmd-svg">${got.svg}</div><pre hidden><code>${esc(src)}</code></pre></div>`;
  const err = got && got.err ? `<div class="cm-mmd-err">${t('chat.mmd_err')}${t('chat.colon')}${esc(got.err)}</div>` : '';
  if (!live && !got && !mmdQ.includes(src)) {
    mmdQ.push(src);
    setTimeout(mmdRun, 0);
  }
  return `<div class="cm-code cm-mmd">${head}<pre><code>${esc(src)}</code></pre>${err}</div>`;
}

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

async function mmdRun() {
  if (mmdBusy || !mmdQ.length) return;
  mmdBusy = true;
  try {
    await vendor('mermaid.min.js');
    const mermaid = globalThis.mermaid;
    if (!mmdReady) {
      mermaid.initialize({
        startOnLoad: false, securityLevel: 'strict', theme: 'base',
        // Labels as SVG text, never as HTML, and no diagram directive may change that.
        htmlLabels: false, flowchart: { htmlLabels: false },
        secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'maxEdges', 'htmlLabels', 'flowchart', 'themeCSS', 'dompurifyConfig', 'fontFamily'],
        fontFamily: getComputedStyle(document.body).fontFamily, fontSize: '13px',
        themeVariables: {
          primaryColor: cssVar('--oat'), primaryBorderColor: cssVar('--faint'), primaryTextColor: cssVar('--slate'),
          lineColor: cssVar('--muted'), secondaryColor: cssVar('--ivory'), tertiaryColor: cssVar('--card'),
        },
      });
      mmdReady = true;
    }
    while (mmdQ.length) {
      const src = mmdQ.shift();
      try {
        const { svg } = await mermaid.render('cm-mmd-' + (++mmdN), mmdSource(src));
        MMD.set(src, { svg: svgClean(svg) });
      } catch (e) {
        MMD.set(src, { err: String((e && e.message) || e).split('\n')[0].slice(0, 160) });
      }
      for (const el of Array.from(document.body.children)) if (el.id && el.id.startsWith('dcm-mmd-')) el.remove();
    }
    mdChanged();
  } catch (e) {
    // The library did not load: the sources stay shown as they are.
    mmdQ = [];
  } finally {
    mmdBusy = false;
  }
}

// The library measures labels in live elements before it sanitizes them, so markup in a
// label would reach the page for a moment: every tag but a bare line break or emphasis
// loses its opening bracket before the source is drawn.
const mmdSource = (src) => src.replace(/<(?!\/?(?:br|b|i|strong|em)\s*\/?>)(?=[A-Za-z/!?])/gi, '‹');

// The library's strict level still lets image tags through in labels: a drawing keeps no
// element that loads or runs anything, no handler, no link other than within itself, and no
// style that reaches outside the page.
const SVG_DROP = ['script', 'img', 'image', 'iframe', 'object', 'embed', 'link', 'audio', 'video', 'source', 'use', 'animate', 'set'];
function svgClean(svg) {
  const tpl = document.createElement('template');
  tpl.innerHTML = svg;
  for (const el of Array.from(tpl.content.querySelectorAll('*'))) {
    if (SVG_DROP.includes(el.localName.toLowerCase())) { el.remove(); continue; }
    for (const a of Array.from(el.attributes)) {
      const n = a.name.toLowerCase();
      const outward = (n === 'href' || n === 'xlink:href' || n === 'src' || n === 'action' || n === 'formaction') && !/^#/.test(a.value.trim());
      if (n.startsWith('on') || outward) el.removeAttribute(a.name);
      else if (n === 'style' && /url\(|@import|expression/i.test(a.value)) el.removeAttribute(a.name);
    }
    if (el.localName === 'style') el.textContent = el.textContent.replace(/@import[^;]*;?/gi, '').replace(/url\((?!\s*['"]?#)[^)]*\)/gi, 'none');
  }
  return tpl.innerHTML;
}

function mmdThemeReset() {
  MMD.clear();
  mmdQ = [];
  mmdReady = false;
  mdChanged();
}

/* ---------- inline forms ---------- */

const URL_STOP = '\\s<>()（）"\'';

function chatMdInline(line, q) {
  const maths = [];
  const codes = [];
  // 1. Formulas come out of the raw line, except inside backtick code spans.
  let raw = String(line).replace(/(`+)[^`]*?\1|\\\((.+?)\\\)|\$([^\s$][^$\n]{0,299})\$(?![\w$])/g, (m, tick, paren, dollar) => {
    if (tick) return m;
    if (paren !== undefined) { maths.push(paren); return MK + 'F' + (maths.length - 1) + MK; }
    if (dollar.length > 300 || !/[\\^_{}]/.test(dollar) || /\s$/.test(dollar)) return m;
    maths.push(dollar);
    return MK + 'F' + (maths.length - 1) + MK;
  });
  // 2. Everything else is escaped before any form is recognised.
  let h = esc(raw);
  // 3. Code spans.
  h = h.replace(/`([^`\n]+)`/g, (m, c) => { codes.push(c); return MK + 'C' + (codes.length - 1) + MK; });
  // 4, 5. Links: only https, opened outside the page by the shell's ann-link action.
  // Anchors become markers too, so emphasis never reaches into an address.
  const links = [];
  const link = (url, text) => { links.push(`<a href="#" data-act="ann-link" data-url="${url}">${text}</a>`); return MK + 'L' + (links.length - 1) + MK; };
  h = h.replace(new RegExp(`\\[([^\\]\\n]{1,300})\\]\\((https://[^\\s)]{1,2000})\\)`, 'g'), (m, text, url) =>
    url.includes(MK) ? m : link(url, text));
  h = h.replace(new RegExp(`(^|[\\s(（])(https://[^${URL_STOP}&${MK}]{4,2000}(?:&amp;[^${URL_STOP}&${MK}]*)*)`, 'g'), (m, pre, url) => pre + link(url, url));
  // 6, 7. Emphasis with asterisks only.
  h = h.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
  h = h.replace(/(^|[^*\w])\*([^*\n]+)\*(?!\w)/g, '$1<i>$2</i>');
  h = h.replace(mkRe, (m, k, n) => (k === 'L' ? links[Number(n)] : m));
  // 8. Code spans come back, file references clickable.
  h = h.replace(mkRe, (m, k, n) => {
    if (k !== 'C') return m;
    const c = codes[Number(n)];
    const plain = c.replace(/&amp;/g, '&');
    const f = /^([\w.\-/]*\.[A-Za-z0-9]{1,8})(?::(\d+))?$/.exec(plain);
    if (f) return `<code class="cm-file" data-act="cm-open-file" data-path="${esc(f[1])}" data-line="${f[2] || ''}">${c}</code>`;
    return `<code>${c}</code>`;
  });
  // 9. Find marks, never inside formulas.
  if (q) h = chatMark(h, q);
  // 10. Formulas come back.
  return h.replace(mkRe, (m, k, n) => (k === 'F' ? `<span class="cm-math">${tex(maths[Number(n)], false)}</span>` : m));
}

/* ---------- blocks ---------- */

const mdHtml = (src, q, live) => mdBlocks(String(src == null ? '' : src).split(MK).join('\uFFFD'), q || '', !!live);

function md(src, q, live) {
  const key = (q || '') + '\u0001' + (live ? '1' : '0') + String(src);
  const hit = MD_CACHE.get(key);
  if (hit !== undefined) return hit;
  const html = mdHtml(src, q, live);
  if (MD_CACHE.size >= MD_CACHE_MAX) MD_CACHE.clear();
  MD_CACHE.set(key, html);
  return html;
}

function mdBlocks(src, q, live) {
  const lines = src.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  const out = [];
  let para = [];
  let list = null; // {tag, items: [html]}
  let quote = [];
  const flushPara = () => { if (para.length) out.push(`<p>${para.map((l) => chatMdInline(l, q)).join('<br>')}</p>`); para = []; };
  const flushList = () => {
    if (list) out.push(`<${list.tag}>${list.items.map((it) => `<li>${it.chk}${chatMdInline(it.text, q)}</li>`).join('')}</${list.tag}>`);
    list = null;
  };
  const flushQuote = () => { if (quote.length) out.push(`<blockquote>${quote.map((l) => chatMdInline(l, q)).join('<br>')}</blockquote>`); quote = []; };
  const flush = () => { flushPara(); flushList(); flushQuote(); };
  const isRow = (l) => /^\s*\|.*\|\s*$/.test(l);
  const cells = (l) => l.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    // 1. Fenced code (an unterminated fence runs to the end).
    const fence = /^\s*(`{3,}|~{3,})\s*([\w+#.-]*)/.exec(line);
    if (fence) {
      flush();
      const body = [];
      let closed = false;
      let j = i + 1;
      for (; j < lines.length; j++) {
        if (lines[j].trimStart().startsWith(fence[1])) { closed = true; break; }
        body.push(lines[j]);
      }
      i = j;
      const lang = fence[2];
      const code = body.join('\n');
      if (lang.toLowerCase() === 'mermaid' && !q) out.push(mermaidHtml(code, live || !closed));
      else out.push(codeBlock(code, lang, q));
      continue;
    }
    // 2. Display formula, only with its end.
    const disp = /^\s*(\$\$|\\\[)/.exec(line);
    if (disp) {
      const close = disp[1] === '$$' ? '$$' : '\\]';
      const first = line.trimStart().slice(2);
      let j = i;
      let text = first;
      let found = first.trimEnd().endsWith(close);
      if (found) text = first.trimEnd().slice(0, -2);
      while (!found && j + 1 < lines.length) {
        j++;
        const l = lines[j].trimEnd();
        if (l.endsWith(close)) { text += '\n' + l.slice(0, -2); found = true; } else text += '\n' + lines[j];
      }
      if (found) {
        flush();
        out.push(`<div class="cm-math d">${tex(text.trim(), true)}</div>`);
        i = j;
        continue;
      }
    }
    // 3. Blank line.
    if (!line.trim()) { flush(); continue; }
    // 4. Heading.
    const hd = /^(#{1,6})\s+(.*)$/.exec(line);
    if (hd) {
      flush();
      const lv = Math.min(4, hd[1].length + 2);
      out.push(`<h${lv}>${chatMdInline(hd[2], q)}</h${lv}>`);
      continue;
    }
    // 5. Rule.
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) { flush(); out.push('<hr>'); continue; }
    // 6. Table.
    if (isRow(line) && i + 1 < lines.length && /^\s*\|?\s*:?-{2,}/.test(lines[i + 1])) {
      flush();
      const head = cells(line).map((c) => `<th>${chatMdInline(c, q)}</th>`).join('');
      const rows = [];
      let j = i + 2;
      for (; j < lines.length && isRow(lines[j]); j++) rows.push(`<tr>${cells(lines[j]).map((c) => `<td>${chatMdInline(c, q)}</td>`).join('')}</tr>`);
      out.push(`<div class="cm-tbl"><table><thead><tr>${head}</tr></thead><tbody>${rows.join('')}</tbody></table></div>`);
      i = j - 1;
      continue;
    }
    // 7. Quote.
    const qt = /^\s*>\s?(.*)$/.exec(line);
    if (qt) { flushPara(); flushList(); quote.push(qt[1]); continue; }
    // 8. List item.
    const li = /^\s*(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(line);
    if (li) {
      flushPara(); flushQuote();
      const tag = li[2] !== undefined ? 'ol' : 'ul';
      if (list && list.tag !== tag) flushList();
      if (!list) list = { tag, items: [] };
      let text = li[3];
      let chk = '';
      const box = /^\[( |x|X)\] (.*)$/.exec(text);
      if (box) {
        chk = `<span class="cm-chk${box[1] === ' ' ? '' : ' on'}"></span>`;
        text = box[2];
      }
      list.items.push({ chk, text });
      continue;
    }
    // 9. Continuation of the last list item.
    if (list && /^ {2,}\S/.test(line)) { list.items[list.items.length - 1].text += ' ' + line.trim(); continue; }
    // 10. Paragraph.
    flushList(); flushQuote();
    para.push(line);
  }
  flush();
  return out.join('');
}


/* ======================================================================== */
// The chat view's state and stream handling: the one state object `C`, the per-session
// records, the agent's stream-json lines as the native side forwards them ("chat-ev"),
// de-duplicated by uuid and assembled from streaming deltas, the trackers of subtasks,
// background commands and to-dos, lost streams and their reconnects with back-off, the
// stored preferences and drafts, and the items the renderer draws (chat-view.js).
// A piece (ui/core/pieces.js) loading after main.js and chat-md.js.

const MODELS = ['opus', 'fable', 'sonnet', 'haiku'];
const EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
const MODES = ['default', 'acceptEdits', 'plan', 'bypassPermissions'];
const READ_TOOLS = ['Read', 'Grep', 'Glob', 'LS', 'NotebookRead', 'WebSearch', 'WebFetch', 'ToolSearch'];
const EDIT_TOOLS = ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'];
const CARD_TOOLS = ['Task', 'Agent', 'SendMessage', 'AskUserQuestion', 'ExitPlanMode'];
const TODO2 = ['TaskCreate', 'TaskUpdate', 'TaskList', 'TaskGet'];
const LIVE_ST = ['running', 'waiting', 'retrying', 'idle', 'starting'];
const SKIP_PREFIX = ['<command-name>', '<local-command-stdout>', '<local-command-stderr>', '<local-command-caveat>',
  '<command-message>', '<system-reminder>', '<task-notification>', 'Caveat:', '[Request interrupted'];
const TASK_END = { completed: 'done', failed: 'fail', killed: 'stop', stopped: 'stop' };

const CHAT_PREFS = 'pexil.chat.prefs';
const CHAT_SEEN = 'pexil.chat.seen';
const CHAT_DIRS = 'pexil.chat.dirs';
const CHAT_DRAFTS = 'pexil.chat.drafts';
const CHAT_PROMPTS = 'pexil.chat.prompts';
const DRAFT_MAX = 20000;
const PREFS_DEFAULT = {
  model: 'opus', effort: 'high', mode: 'default', thinking: false, enter: true, n_ask: true, n_done: true, n_err: true,
  n_sound: false, group: 'time', proj: '', folded: {}, diffView: 'unified', sort: 'created', pinProj: [], more: {}, sideW: 0, sideHide: false,
};
const CTRL_TIMEOUT_MS = 30000;
const DETACH_GRACE_MS = 5000;

/* ---------- stored preferences ---------- */

function chatLoad(key, def) {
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

function chatSave(key, v) {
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

const C = {
  vm: '', status: null, statusErr: '', keyChange: null, statusBusy: false, list: [], listAt: 0, states: {}, statesFor: '', cur: '', sess: {},
  menu: '', filter: '', draft: START.draft, drafts: START.drafts, newDir: null, diff: null, find: null, editing: null,
  renaming: null, drag: 0, rl: null, rlAt: 0, showTurns: 30, prefs: chatLoad(CHAT_PREFS, PREFS_DEFAULT),
  seen: chatLoad(CHAT_SEEN, {}), prompts: chatLoad(CHAT_PROMPTS, []), attErr: '', am: null, amBusy: false, arch: false,
  ctxAt: null, at: null, pinned: true, newBelow: false, stick: false, jumpUntil: 0, lastNotified: null, runSince: {},
  todoClosed: false, taskClosed: false, shellClosed: false,
};

function chatSaveDrafts() {
  const out = {};
  for (const [k, d] of Object.entries(C.drafts)) if (d && d.text) out[k] = d.text.slice(0, DRAFT_MAX);
  if (C.draft && C.draft.text) out[C.cur || ''] = C.draft.text.slice(0, DRAFT_MAX);
  chatSave(CHAT_DRAFTS, out);
}

function chatSwap(sid) {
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

function chatUuid() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const h = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16));
  h[12] = 4;
  h[16] = (h[16] & 3) | 8;
  const s = h.map((x) => x.toString(16)).join('');
  return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
}

function fmtSec(ms) {
  const sec = Math.max(0, Math.round(Number(ms) / 1000) || 0);
  if (sec < 60) return t('chat.sec', { n: sec });
  return t('chat.min_sec', { m: Math.floor(sec / 60), s: sec % 60 });
}

function cinv(cmd, args) {
  return invoke(cmd, Object.assign({ id: C.vm }, args || {}));
}

// A fresh session record; the view keeps its own in C.sess (sessOf), the Feishu relay its own.
function newSess(sid) {
  return {
    id: sid, entries: [], byId: new Map(), parts: null, live: false, busy: false, ask: null, answered: new Set(), retry: null,
    err: '', t0: 0, tFirst: 0, last: null, model: '', mode: '', effort: '', modelPick: '', usage: null, usageAt: 0, ctxWin: 0,
    ctrl: {}, queue: [], loaded: false, histT: 0, todos: null, slash: [], mcp: [], results: {}, patch: {}, tStart: {}, tEnd: {},
    status: '', branches: null, alt: null, resent: false, opts: null, ending: false, stopReason: '', thinkPend: [], thinkSec: {},
    tasks: {}, taskOf: {}, subLast: {}, shells: {}, shellOf: {}, shellOut: {}, todo2: { pend: {}, tasks: {} }, qans: {},
    lost: null, detachAt: 0, openSteps: {}, openStep: {}, openOut: {}, openThink: {}, openTask: {}, taskLog: {},
  };
}

function sessOf(sid) {
  if (!C.sess[sid]) C.sess[sid] = newSess(sid);
  return C.sess[sid];
}

const row = (sid) => C.list.find((r) => r && r.id === sid);
const curSess = () => (C.cur ? sessOf(C.cur) : null);
const blocks = (content) => (Array.isArray(content) ? content.filter((b) => b && typeof b === 'object') : []);

function textOf(content) {
  if (typeof content === 'string') return content;
  return blocks(content).filter((b) => b.type === 'text').map((b) => String(b.text || '')).join('\n');
}

function isPrompt(e) {
  if (!e || e.type !== 'user' || e.isMeta || e.isSidechain || e.parent_tool_use_id) return false;
  const content = e.message && e.message.content;
  if (blocks(content).some((b) => b.type === 'tool_result')) return false;
  const text = textOf(content).trimStart();
  const img = blocks(content).some((b) => b.type === 'image');
  if (!text.trim() && !img) return false;
  return !SKIP_PREFIX.some((p) => text.startsWith(p));
}

function attOf(text) {
  let m = /^<file name="([^"]*)">\n([\s\S]*)\n<\/file>$/.exec(text);
  if (m) return { kind: 'file', name: m[1], text: m[2] };
  m = /^<pasted_text[^>]*>\n([\s\S]*)\n<\/pasted_text>$/.exec(text);
  if (m) return { kind: 'paste', name: '', text: m[1] };
  m = /^(?:文件 (.+)：|File (.+):)\n```\n([\s\S]*)\n```$/.exec(text);
  if (m) return { kind: 'file', name: m[1] || m[2], text: m[3] };
  return null;
}

function splitMsg(content) {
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

function chatHistT(entries) {
  let max = 0;
  for (const e of entries || []) {
    const v = e && e.timestamp ? Date.parse(e.timestamp) : NaN;
    if (v > max) max = v;
  }
  return max;
}

function chatExitText(note) {
  const text = String((note && (note.error || note.stderr)) || '').trim();
  const at = text.search(/PEXIL \[[^\]]*\]/);
  if (at >= 0) return text.slice(at).split('\n')[0];
  if (/not logged in|login|authenticat|401/i.test(text)) return t('chat.err_login');
  if (text) return text.split('\n').filter((l) => l.trim()).slice(-2).join(' ').slice(0, 300);
  return t('chat.err_exit', { code: note && note.code });
}

function chatLastText(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (e.type !== 'assistant') continue;
    const text = textOf(e.message && e.message.content);
    if (text.trim()) return text.trim().split('\n')[0];
  }
  return '';
}

function chatLastStop(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (isPrompt(e)) return '';
    if (e.type === 'assistant') return e.message && e.message.stop_reason === 'max_tokens' ? 'max_tokens' : '';
  }
  return '';
}

function chatCmd(cmd) {
  const c = String(cmd || '');
  let m = /^ssh -F ~\/\.pexil\/host\/config host-script\s*<<\s*'?(\w+)'?\n([\s\S]*?)\n\1\s*$/.exec(c.trim());
  if (m) return m[2].trim();
  m = /^hostx '([\s\S]*)'$/.exec(c.trim());
  if (m) return m[1];
  return c.trim();
}

function onHost(s) {
  const r = row(s.id);
  if ((s.opts && s.opts.host) || (r && r.host)) return true;
  return !!(r && r.cwd && r.cwd.includes('/HostProjects/'));
}

function chatRel(p) {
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

const tasksRunning = (s) => Object.values(s.tasks).filter((x) => x.st === 'run');
const shellsRunning = (s) => Object.values(s.shells).filter((x) => x.st === 'run');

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

function resultText(r) {
  if (!r) return '';
  if (typeof r.content === 'string') return r.content;
  return blocks(r.content).filter((b) => b.type === 'text').map((b) => String(b.text || '')).join('\n');
}

function addEntry(s, e) {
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
  if (was === 'run' && sh.st !== 'run' && s.shellOut[sh.id] && s.shellOut[sh.id].open) shellLoad(s, sh);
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
    if (o.usage.tool_uses) tk.n = o.usage.tool_uses;
    if (o.usage.total_tokens) tk.tok = o.usage.total_tokens;
    if (o.usage.duration_ms) tk.ms = o.usage.duration_ms;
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
function shellFor(s, tuid) {
  const id = s.shellOf[tuid] || ((/background with ID:\s*([\w-]+)/.exec(resultText(s.results[tuid])) || [])[1]);
  return id ? s.shells[id] || null : null;
}

/* ---------- one stream line ---------- */

function endTurn(s, o) {
  s.busy = false;
  s.retry = null;
  s.parts = null;
  s.status = '';
  s.ending = false;
  const err = o.is_error && o.subtype !== 'success' ? o.subtype || 'error' : '';
  s.last = {
    ms: o.duration_ms || 0, err, first: s.tFirst && s.t0 ? s.tFirst - s.t0 : 0,
    stop: o.subtype === 'error_max_turns' ? 'max_turns' : s.stopReason === 'max_tokens' ? 'max_tokens' : '',
  };
  s.stopReason = '';
  s.t0 = 0;
  s.tFirst = 0;
  const mu = o.modelUsage && Object.values(o.modelUsage)[0];
  if (mu && mu.contextWindow) s.ctxWin = mu.contextWindow;
  if (s.resent) { s.resent = false; hook('chatLoadBranches', s); }
  if (s.queue.length) {
    const next = s.queue.shift();
    setTimeout(() => chatSendMsg(s, next), 0);
  }
}

function streamEvent(s, o) {
  const ev = o.event || {};
  const now = Date.now();
  if (ev.type === 'message_start') {
    s.parts = { id: ev.message && ev.message.id, blocks: {} };
    s.retry = null;
    s.ending = false;
    if (!s.tFirst && s.busy) s.tFirst = now;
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
    chatLoadStatus().then(chatSchedule);
  }
  if (o.type === 'user' && o.isReplay && isPrompt(o)) {
    s.busy = true;
    s.err = '';
    if (!s.t0) s.t0 = o.timestamp ? Date.parse(o.timestamp) || Date.now() : Date.now();
  }
  if (s.histT && o.timestamp && Date.parse(o.timestamp) < s.histT && !(o.uuid && s.byId.has(o.uuid))) return;
  if (o.type === 'assistant') {
    s.retry = null;
    if (!s.tFirst && s.busy) s.tFirst = Date.now();
    if (o.uuid && blocks(content).some((b) => b.type === 'thinking') && s.thinkPend.length) s.thinkSec[o.uuid] = s.thinkPend.shift();
  }
  addEntry(s, o);
}

// A streamed piece of text for a reply block that already shows text.
function textDelta(s, o) {
  const ev = o.type === 'stream_event' && !o.parent_tool_use_id && o.event;
  const b = ev && ev.type === 'content_block_delta' && ev.delta && ev.delta.type === 'text_delta' && s.parts && s.parts.blocks[ev.index];
  return !!(b && b.type === 'text' && b.text);
}

function onLine(s, o) {
  if (!o || typeof o !== 'object') return;
  if (!textDelta(s, o)) s.repaint = true;
  const now = Date.now();
  switch (o.type) {
    case 'pexil':
      if (o.event === 'run') {
        s.live = true;
        s.err = '';
        if (o.opts) { s.opts = o.opts; if (o.opts.mode) s.mode = o.opts.mode; }
      } else if (o.event === 'exit') {
        s.live = false;
        s.busy = false;
        s.ask = null;
        s.retry = null;
        s.parts = null;
        s.ending = false;
        for (const x of Object.values(s.tasks).concat(Object.values(s.shells))) if (x.st === 'run') { x.st = 'stop'; x.end = now; }
        if (o.code && !o.stopped) s.err = chatExitText(o);
      } else if (o.event === 'answered') {
        s.answered.add(o.request_id);
        if (s.ask && s.ask.id === o.request_id) s.ask = null;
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
        s.retry = { n: o.attempt, max: o.max_retries, at: now + (o.retry_delay_ms || 0), status: o.error_status, error: o.error };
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
      endTurn(s, o);
      return;
    case 'control_request': {
      const r = o.request || {};
      if (r.subtype === 'can_use_tool' && !s.answered.has(o.request_id)) {
        s.ask = { id: o.request_id, tool: r.tool_name, input: r.input || {}, sugg: r.permission_suggestions || [], tuid: r.tool_use_id };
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

/* ---------- control requests ---------- */

function ctrl(s, subtype, extra) {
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

function items(s, entries) {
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
// `text`: only streamed text of replies already shown changed; a frame asked for by such
// changes alone repaints the message area without drawing the page.
function chatSchedule(text) {
  if (text !== true) frameAll = true;
  if (chatFrame || !HAS_DOM) return;
  const run = () => {
    chatFrame = 0;
    const all = frameAll;
    frameAll = false;
    if (S.view === 'chat' && (all || !paintMsgs(true))) render();
  };
  chatFrame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16);
}

function divider(s, kind) {
  addEntry(s, { type: 'pexil-div', kind, uuid: 'div' + Date.now().toString(36) + rnd36(4) });
}

function markLost(s) {
  if (s.lost) return;
  s.lost = { at: Date.now(), n: 0, timer: 0 };
  divider(s, 'lost');
  lostRetry(s, s.lost);
}

function lostRetry(s, rec) {
  const wait = Math.min(30000, 2000 * 2 ** Math.min(rec.n, 4));
  rec.timer = setTimeout(async () => {
    if (s.lost !== rec || C.cur !== s.id) {
      if (s.lost === rec) s.lost = null;
      return;
    }
    rec.n += 1;
    try {
      await cinv('chat_attach', { sid: s.id });
      if (s.lost === rec) { markBack(s); chatSchedule(); }
    } catch (e) { /* silent: the back-off tries again */ }
    if (s.lost === rec) lostRetry(s, rec);
  }, wait);
}

function markBack(s) {
  if (!s.lost) return;
  clearTimeout(s.lost.timer);
  s.lost = null;
  divider(s, 'back');
}

function onChatEv(ev) {
  const p = (ev && ev.payload) || ev || {};
  if (p.vm !== C.vm || !p.sid) return;
  const s = sessOf(p.sid);
  const lines = Array.isArray(p.lines) ? p.lines : [];
  let text = !s.lost && !p.end;
  if (s.lost && lines.length) markBack(s);
  for (const l of lines) {
    let o;
    try { o = typeof l === 'string' ? JSON.parse(l) : l; } catch (e) { continue; }
    if (!textDelta(s, o)) text = false;
    onLine(s, o);
  }
  if (p.end && s.live && Date.now() - s.detachAt > DETACH_GRACE_MS && C.cur === s.id) markLost(s);
  chatSchedule(text);
}

async function chatOpen(sid, force) {
  const prev = curSess();
  if (prev && prev.id !== sid) {
    prev.detachAt = Date.now();
    if (!hook('feishuHolds', C.vm, prev.id)) cinv('chat_detach', { sid: prev.id }).catch(() => {});
  }
  chatSwap(sid);
  C.cur = sid;
  C.menu = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  C.showTurns = 30;
  const s = sessOf(sid);
  s.alt = null;
  const r = row(sid);
  if (r) {
    C.seen[sid] = r.mtime;
    chatSave(CHAT_SEEN, C.seen);
    const g = 'p:' + (r.project || '~');
    if (C.prefs.folded[g]) { delete C.prefs.folded[g]; chatSave(CHAT_PREFS, C.prefs); }
  }
  C.stick = true;
  render();
  if (!s.loaded || force) {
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
    hook('chatLoadBranches', s);
  }
  const st = (C.states[sid] && C.states[sid].state) || (r && r.state) || '';
  if (LIVE_ST.includes(st)) {
    s.live = true;
    s.detachAt = Date.now();
    try {
      await cinv('chat_reset', { sid });
      await cinv('chat_attach', { sid });
    } catch (e) {
      s.err = parseErr(e).msg;
    }
    if (st !== 'idle') {
      s.busy = true;
      if (!s.t0) s.t0 = Date.now();
    }
  }
  C.stick = true;
  render();
}

function chatClearVm(vm) {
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

// The chat page on a machine (its state cleared when another one was shown), with a session.
async function chatShow(vm, sid) {
  if (vm && vm !== C.vm) chatClearVm(vm);
  await go('chat');
  if (sid) await chatOpen(sid);
}

function onChatOpen(ev) {
  const text = String((ev && ev.payload) || '');
  const at = text.indexOf(':');
  return chatShow(at >= 0 ? text.slice(0, at) : text, at >= 0 ? text.slice(at + 1) : '');
}

if (HAS_DOM) {
  listen('chat-ev', (ev) => { try { onChatEv(ev); } catch (e) { /* one bad event never stops the rest */ } }).catch(() => {});
  listen('chat-open', (ev) => { onChatOpen(ev).catch(() => {}); }).catch(() => {});
}

/* ======================================================================== */
// The chat page: message rendering (an own-managed message area repainted only where its HTML
// changed), the composer and sending, the page with its session list and session actions,
// the permission and question cards, and the reaction to session state changes
// (notifications, tray badge, the chat tab's number), the console's chat card and the chat
// rows of the settings page. Every text from the agent, the machine or the native side goes
// through esc or the safe Markdown of chat-md.js. A piece loading after chat.js.

const MSG_HTML = new WeakMap();
const PROJ_N = 5;
let composing = 0;
let draftTimer = 0;
let notified = {};
let lastBadge = '';
let firstStates = true;

/* ---------- small view helpers ---------- */

const spin = () => '<span class="cm-spin" aria-hidden="true"></span>';
const firstLine = (s, n) => {
  const lines = String(s || '').trim().split('\n');
  const l = lines[0].slice(0, n);
  return l + (lines.length > 1 || lines[0].length > n ? ' …' : '');
};
const fileName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '~';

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
function chatTime(ms) {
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
  return `<time class="cm-time" title="${esc(d.toLocaleString(curLang() === 'en' ? 'en-US' : 'zh-CN'))}">${esc(shown)}</time>`;
}

const stRunning = (s, b, live) => !s.results[b.id] && (live || s.busy);
const stFailed = (s, b) => !!(s.results[b.id] && s.results[b.id].is_error);
const durOf = (s, id) => (s.tEnd[id] && s.tStart[id] ? fmtSec(s.tEnd[id] - s.tStart[id]) : '');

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

/* ---------- diffs and the changes panel ---------- */

const DIFF_PAIRS_MAX = 160000;

// Line diff by the longest common subsequence; removals before additions on ties.
function lineDiff(a, b) {
  const x = String(a).split('\n');
  const y = String(b).split('\n');
  if (x.length * y.length > DIFF_PAIRS_MAX) return x.map((l) => ['-', l]).concat(y.map((l) => ['+', l]));
  const w = y.length + 1;
  const L = new Uint16Array((x.length + 1) * w);
  for (let i = x.length - 1; i >= 0; i--) {
    for (let j = y.length - 1; j >= 0; j--) {
      L[i * w + j] = x[i] === y[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  const rows = [];
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    if (x[i] === y[j]) { rows.push([' ', x[i]]); i++; j++; } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) rows.push(['-', x[i++]]);
    else rows.push(['+', y[j++]]);
  }
  while (i < x.length) rows.push(['-', x[i++]]);
  while (j < y.length) rows.push(['+', y[j++]]);
  return rows;
}

function editDiff(b) {
  const inp = b.input || {};
  if (b.name === 'Write') return String(inp.content || '').split('\n').map((l) => ['+', l]);
  if (b.name === 'MultiEdit') {
    const rows = [];
    (Array.isArray(inp.edits) ? inp.edits : []).forEach((e, k) => {
      if (k) rows.push(['@', '']);
      rows.push(...lineDiff((e && e.old_string) || '', (e && e.new_string) || ''));
    });
    return rows;
  }
  if (b.name === 'NotebookEdit') return lineDiff('', inp.new_source || '');
  return lineDiff(inp.old_string || '', inp.new_string || '');
}

function editHunks(b, s) {
  const patch = s && s.patch[b.id];
  if (Array.isArray(patch) && patch.length) {
    return patch.map((h) => ({
      o: h.oldStart || 0, n: h.newStart || 0, num: true,
      rows: (h.lines || []).filter((l) => !String(l).startsWith('\\')).map((l) => [l[0] === '+' || l[0] === '-' ? l[0] : ' ', String(l).slice(1)]),
    }));
  }
  return [{ o: 1, n: 1, num: b.name === 'Write', rows: editDiff(b) }];
}

function hunkCount(hunks) {
  let add = 0;
  let del = 0;
  for (const h of hunks) for (const [sg] of h.rows) { if (sg === '+') add++; else if (sg === '-') del++; }
  return { add, del };
}

function diffHtml(hunks, o = {}) {
  const out = [];
  const cell = (text) => (text === '' ? ' ' : o.lang ? hlCode(text, o.lang) : esc(text));
  const gap = () => (o.split ? '<tr class="gap"><td colspan="6">⋯</td></tr>' : '<tr class="gap"><td colspan="4">⋯</td></tr>');
  hunks.forEach((h, hi) => {
    let on = h.o;
    let nn = h.n;
    const rows = h.rows.map(([sg, text]) => {
      const r = { sg, text, o: sg === '+' || sg === '@' ? '' : on, n: sg === '-' || sg === '@' ? '' : nn };
      if (sg !== '+' && sg !== '@') on++;
      if (sg !== '-' && sg !== '@') nn++;
      return r;
    });
    let kept = rows;
    if (o.ctx !== undefined) {
      const near = (i) => rows.slice(Math.max(0, i - o.ctx), i + o.ctx + 1).some((r) => r.sg === '+' || r.sg === '-');
      kept = [];
      rows.forEach((r, i) => {
        if (r.sg !== ' ' || near(i)) kept.push(r);
        else if (kept.length && kept[kept.length - 1].sg !== '@') kept.push({ sg: '@' });
      });
    }
    if (o.hunkBtn) {
      const nums = kept.filter((r) => r.sg !== '@');
      const a = (nums.find((r) => r.n !== '') || nums.find((r) => r.o !== '') || {});
      const first = a.n !== '' && a.n !== undefined ? a.n : a.o;
      const lastN = [...nums].reverse().find((r) => r.n !== '');
      const label = h.num ? t('chat.hunk_at', { a: first, b: lastN ? lastN.n : first }) : '';
      out.push(`<tr class="hh"><td colspan="${o.split ? 6 : 4}"><span>${label}</span>${o.hunkBtn(h, hi)}</td></tr>`);
    } else if (hi) out.push(gap());
    const num = (v) => `<td class="ln">${h.num && v !== '' ? v : ''}</td>`;
    if (!o.split) {
      for (const r of kept) {
        if (r.sg === '@') { out.push(gap()); continue; }
        const cls = r.sg === '+' ? 'add' : r.sg === '-' ? 'del' : '';
        out.push(`<tr class="${cls}">${num(r.o)}${num(r.n)}<td class="sg">${r.sg === ' ' ? '' : r.sg}</td><td class="tx">${cell(r.text)}</td></tr>`);
      }
    } else {
      for (let i = 0; i < kept.length;) {
        const r = kept[i];
        if (r.sg === '@') { out.push(gap()); i++; continue; }
        if (r.sg === ' ' || r.sg === '+') {
          const side = (x) => `${num(r.sg === '+' ? '' : x)}<td class="sg"></td><td class="tx">${cell(r.text)}</td>`;
          out.push(r.sg === ' ' ? `<tr>${side(r.o)}${num(r.n)}<td class="sg"></td><td class="tx">${cell(r.text)}</td></tr>`
            : `<tr><td class="ln"></td><td class="sg"></td><td></td>${num(r.n)}<td class="sg">+</td><td class="tx add">${cell(r.text)}</td></tr>`);
          i++;
          continue;
        }
        const dels = [];
        const adds = [];
        while (i < kept.length && kept[i].sg === '-') dels.push(kept[i++]);
        while (i < kept.length && kept[i].sg === '+') adds.push(kept[i++]);
        for (let k = 0; k < Math.max(dels.length, adds.length); k++) {
          const d = dels[k];
          const ad = adds[k];
          out.push('<tr>' + (d ? `${num(d.o)}<td class="sg">-</td><td class="tx del">${cell(d.text)}</td>` : '<td class="ln"></td><td class="sg"></td><td></td>') +
            (ad ? `${num(ad.n)}<td class="sg">+</td><td class="tx add">${cell(ad.text)}</td>` : '<td class="ln"></td><td class="sg"></td><td></td>') + '</tr>');
        }
      }
    }
  });
  let rows = out;
  if (o.max && rows.length > o.max) {
    const cut = rows.length - o.max;
    rows = rows.slice(0, o.max).concat(`<tr class="gap"><td colspan="${o.split ? 6 : 4}">${t('chat.more_lines', { n: cut })}</td></tr>`);
  }
  const html = `<table class="cm-dt${o.split ? ' split' : ''}">${rows.join('')}</table>`;
  return o.hl ? chatMark(html, o.hl) : html;
}

const diffLines = (rows, max, q) => diffHtml([{ o: 1, n: 1, num: false, rows }], { max, ctx: 2, hl: q });

function fileChanges(s) {
  const files = [];
  for (const e of s.entries) {
    if (e.type !== 'assistant') continue;
    for (const b of blocks(e.message && e.message.content)) {
      if (b.type !== 'tool_use' || !EDIT_TOOLS.includes(b.name)) continue;
      const res = s.results[b.id];
      if (!res || res.is_error) continue;
      const p = (b.input || {}).file_path || (b.input || {}).notebook_path;
      if (!p) continue;
      let f = files.find((x) => x.path === p);
      if (!f) { f = { path: p, rel: chatRel(p), add: 0, del: 0, edits: [] }; files.push(f); }
      const hunks = editHunks(b, s);
      const c = hunkCount(hunks);
      f.add += c.add;
      f.del += c.del;
      f.edits.push({ id: b.id, hunks });
    }
  }
  return files;
}

function diffPanel(s) {
  const files = fileChanges(s);
  const add = files.reduce((n, f) => n + f.add, 0);
  const del = files.reduce((n, f) => n + f.del, 0);
  const head = `<div class="cm-dp-h"><b>${t('chat.changes')}</b><span class="muted">${t('chat.n_files', { n: files.length })}</span>` +
    `<span class="cm-add">+${add}</span><span class="cm-del">−${del}</span><button class="cm-x" data-act="cm-diff-close" aria-label="${esc(t('common.close'))}">${I.x()}</button></div>`;
  if (!files.length) return `<aside class="cm-dp">${head}<div class="cm-none">${t('chat.no_changes')}</div></aside>`;
  const sel = files.find((f) => f.path === (C.diff && C.diff.file)) || files[0];
  const list = files.map((f) => `<button class="cm-dp-f${f === sel ? ' on' : ''}" data-act="cm-diff-file" data-path="${esc(f.path)}"><span><bdi>${esc(f.rel)}</bdi></span>` +
    `<span class="cm-add">+${f.add}</span><span class="cm-del">−${f.del}</span></button>`).join('');
  const split = C.prefs.diffView === 'split';
  const seg = ['unified', 'split'].map((v) => `<button class="cm-seg${(split ? 'split' : 'unified') === v ? ' on' : ''}" data-act="cm-diff-view" data-v="${v}">${t(v === 'split' ? 'chat.diff_split' : 'chat.diff_unified')}</button>`).join('');
  const lastEdit = sel.edits[sel.edits.length - 1];
  const edits = sel.edits.map((ed) => diffHtml(ed.hunks, {
    max: 600, lang: extLang(sel.path), split,
    hunkBtn: ed === lastEdit && !s.busy ? (h, i) => (h.num ? `<button class="linklike" data-act="cm-unhunk" data-id="${esc(ed.id)}" data-i="${i}">${t('chat.unhunk')}</button>` : '') : null,
  })).join('');
  const open = onHost(s) ? `<button class="btn sm" data-act="cm-open-file" data-path="${esc(sel.rel)}" data-line="">${t('chat.open_editor')}</button>` : '';
  return `<aside class="cm-dp">${head}<div class="cm-dp-l">${list}</div><div class="cm-dp-sel"><code>${esc(sel.rel)}</code><div class="cm-segs">${seg}</div>${open}` +
    `<button class="btn sm danger" data-act="cm-revert-ask" data-path="${esc(sel.path)}">${t('chat.revert_file')}</button></div><div class="cm-dp-d">${edits}</div></aside>`;
}

function revertDialog(d) {
  return `<h2 id="dt">${t('chat.revert_t')}</h2><p>${t('chat.revert_p', { f: `<code>${esc(chatRel(d.path))}</code>` })}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger-solid" data-act="cm-revert">${t('chat.revert_file')}</button>`);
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
  const asked = s.ask && s.ask.tuid === b.id;
  if (!res) {
    if (!asked && !stRunning(s, b, live)) return `<div class="cm-qa">${t('chat.q_title')} · ${t('chat.q_skipped')}</div>`;
    const head = qs.length > 1 ? t('chat.q_title_n', { n: qs.length }) : t('chat.q_title');
    return `<div class="cm-qa">${asked ? I.warn(14) : spin()} ${head}</div>`;
  }
  const ans = s.qans[b.id] || {};
  const rows = qs.map((q) => {
    const a = ans[q.question];
    const v = Array.isArray(a) ? a.join(', ') : a;
    return `<div class="cm-qa-r"><span>${esc(q.question)}</span><b>${v ? esc(v) : t('chat.q_none')}</b></div>`;
  }).join('');
  return `<div class="cm-qa">${t('chat.q_title')} · ${t('chat.q_done')}${rows}</div>`;
}

function taskCard(s, b, live) {
  const inp = b.input || {};
  const tk = s.tasks[s.taskOf[b.id]];
  const rec = tk && tk.tuid === b.id ? tk : null;
  const res = s.results[b.id];
  const st = rec ? rec.st : stRunning(s, b, live) ? 'run' : res && res.is_error ? 'fail' : 'done';
  const title = (rec && rec.desc) || inp.description || inp.subagent_type || inp.to || '';
  const icon = st === 'run' ? spin() : st === 'fail' ? I.fail(14) : st === 'stop' ? '<span class="cm-stopsq"></span>' : I.check('var(--ok)');
  const ms = rec ? (st === 'run' ? (rec.ms ? rec.ms + Date.now() - rec.at : Date.now() - rec.t0) : rec.ms || rec.end - rec.t0) : 0;
  const step = st === 'run' && rec ? hook('chatTaskNow', s, b.id, rec) : '';
  const log = hook('chatTaskLog', s, rec) || { btn: '', body: '' };
  const open = s.openTask['r' + (rec ? rec.id : b.id)];
  const report = rec && rec.res ? rec.res : res ? resultText(res) : '';
  const resBtn = st !== 'run' && report && b.name !== 'SendMessage'
    ? `<button class="linklike" data-act="cm-task-res" data-id="${esc(rec ? rec.id : b.id)}">${t(open ? 'chat.task_res_hide' : 'chat.task_res')}</button>` : '';
  return `<div class="cm-task ${st}"><div class="cm-task-h">${icon}<b>${t(b.name === 'SendMessage' ? 'chat.subtask_cont' : 'chat.subtask')}${t('chat.colon')}${esc(title)}</b>` +
    `<span class="cm-r">${t('chat.tst_' + st)}${ms ? ' · ' + fmtSec(ms) : ''}</span></div>` +
    (step ? `<div class="cm-task-s">${step}</div>` : '') + (rec && rec.err ? `<div class="cm-err-l">${esc(rec.err)}</div>` : '') +
    (rec && (rec.n || rec.tok) ? `<div class="cm-task-n">${t('chat.task_meta', { n: rec.n, tok: fmtTok(rec.tok) })} ${resBtn} ${log.btn}</div>` : resBtn + log.btn) +
    (open && report ? `<div class="cm-md">${md(report, C.find ? C.find.q : '', false)}</div>` : '') + log.body + '</div>';
}

function stepText(s, b, live) {
  const inp = b.input || {};
  const done = !stRunning(s, b, live);
  if (b.name === 'Bash') return t(done ? 'chat.v_ran' : 'chat.p_run') + ' <code>' + esc(firstLine(chatCmd(inp.command), 200)) + '</code>';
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
  const icon = sh.st === 'run' ? spin() : sh.st === 'fail' ? I.fail(14) : sh.st === 'stop' ? '<span class="cm-stopsq"></span>' : I.check('var(--ok)');
  const box = s.shellOut[sh.id];
  const open = !!(box && box.open);
  const ms = (sh.end || Date.now()) - sh.t0;
  const btns = `<button class="linklike" data-act="cm-sh-out" data-id="${esc(sh.id)}">${t(open ? 'chat.sh_hide' : 'chat.sh_out')}</button>` +
    (sh.st === 'run' ? `<button class="linklike" data-act="cm-sh-stop" data-id="${esc(sh.id)}">${t('chat.stop')}</button>` : '');
  let body = '';
  if (open) {
    const lines = stripAnsi(box.text).replace(/\s+$/, '').split('\n');
    const cut = box.cut || lines.length > 200;
    const head = t(sh.st === 'run' ? 'chat.sh_live' : 'chat.sh_final') + (cut ? ' · ' + t('chat.sh_tail') : '');
    const text = !box.at && !box.err ? t('chat.loading') : box.text.trim() ? esc(lines.slice(-200).join('\n')) : t('chat.sh_empty');
    body = `<div class="cm-out"><div class="cm-out-h"><span>${head}</span></div>${box.err ? `<div class="cm-err-l">${esc(box.err)}</div>` : ''}<pre>${text}</pre></div>`;
  }
  return `<div class="cm-tool cm-bash">${icon}<span>${t(host ? 'chat.ran_host' : 'chat.ran_vm')} <code>${esc(firstLine(chatCmd((b.input || {}).command), 160))}</code> · ` +
    `${t('chat.sh_st_' + sh.st)} · ${fmtSec(ms)}</span><span class="cm-r">${btns}</span></div>${body}`;
}

async function shellLoad(s, sh) {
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

function toolHtml(s, b, live) {
  const inp = b.input || {};
  if (EDIT_TOOLS.includes(b.name)) return editCard(s, b, live);
  if (b.name === 'AskUserQuestion') return qaHtml(s, b, live);
  if (b.name === 'ExitPlanMode') {
    const res = s.results[b.id];
    return `<div class="cm-plan"><div class="cm-plan-h">${t('chat.plan')}</div><div class="cm-md">${md(inp.plan || '', C.find ? C.find.q : '', false)}</div>` +
      (res && !res.is_error ? `<div class="cm-plan-ok">${t('chat.plan_ok')}</div>` : '') + '</div>';
  }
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
    head = spin() + t(done ? k : k + '0', { n: done });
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
  let body = [];
  if (open) body = it.its;
  else if (running.length) body = it.its.filter((x, i) => i >= it.its.length - 3 || (x.k === 'tool' && stFailed(s, x.b)));
  else if (failed.length) body = failed;
  return `<div class="cm-steps"><div class="cm-steps-h" role="button" tabindex="0" data-act="cm-toggle-steps" data-id="${esc(key)}">${head}</div>` +
    (body.length ? `<div class="cm-steps-b">${body.map((x) => `<div class="cm-step">${stepLine(x, s)}</div>`).join('')}</div>` : '') + '</div>';
}

function stepLine(x, s) {
  if (x.k === 'think') return thinkHtml(x, s);
  const b = x.b;
  const run = stRunning(s, b, x.live);
  const fail = stFailed(s, b);
  const icon = run ? spin() : fail ? I.fail(12) : I.check('var(--ok)');
  const showOut = b.name === 'Bash' && !run && (s.openStep[b.id] === undefined ? fail : s.openStep[b.id]);
  const line = `<div class="cm-step-l" role="button" tabindex="0" data-act="cm-toggle-step" data-id="${esc(b.id)}">${icon}<span>${stepText(s, b, x.live)}` +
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
  return `<div class="cm-think" role="button" tabindex="0" data-act="cm-toggle-think" data-id="${esc(key)}">${I.chev(open ? 'up' : 'down')}${label}</div>` +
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

function attChip(a) {
  const lines = String(a.text || '').split('\n').length;
  return `<span class="cm-att" title="${esc(a.kind === 'paste' ? String(a.text).slice(0, 40) : a.name)}">📄 <b>${esc(a.name || t('chat.pasted'))}</b> <span>${t('chat.n_lines', { n: lines })}</span></span>`;
}

// A streaming reply in slices, split at blank lines outside fences. A finished slice is drawn
// once and kept on the streamed block, so a new line costs the slice it lands in, not the
// whole reply; the caret goes before the closing tag of the last paragraph, list item or
// heading.
const CARET = '<span class="cm-caret"></span>';
function liveSlices(b, q) {
  let lv = b.lv;
  const text = b.text;
  if (!lv || lv.q !== q || lv.gen !== mdGen || text.length < lv.at) lv = b.lv = { q, gen: mdGen, at: 0, cur: [], fence: '', done: [] };
  for (let nl = text.indexOf('\n', lv.at); nl >= 0; nl = text.indexOf('\n', lv.at)) {
    const line = text.slice(lv.at, nl);
    lv.at = nl + 1;
    const f = /^\s*(`{3,}|~{3,})/.exec(line);
    if (f && (!lv.fence || line.trimStart().startsWith(lv.fence))) lv.fence = lv.fence ? '' : f[1];
    if (!lv.fence && !line.trim() && lv.cur.length) { lv.done.push(mdHtml(lv.cur.join('\n'), q, true)); lv.cur = []; } else lv.cur.push(line);
  }
  const rest = text.slice(lv.at);
  const out = lv.done.slice();
  if (lv.cur.length || rest) out.push(mdHtml(lv.cur.concat(rest).join('\n'), q, true));
  for (let i = out.length - 1; i >= 0; i--) {
    const at = Math.max(...['</p>', '</li>', '</h3>', '</h4>'].map((tag) => out[i].lastIndexOf(tag)));
    if (at >= 0) { out[i] = out[i].slice(0, at) + CARET + out[i].slice(at); break; }
  }
  return out;
}

const SLICE = (h) => '<div class="cm-sl">' + h + '</div>';
const replyHtml = (slices) => '<div class="cm-md cm-reply">' + slices.map(SLICE).join('') + '</div>';

// Brings a streaming reply's element from the slices it shows to the new ones: only slices
// that changed are morphed, new ones appended.
function paintSlices(node, was, now) {
  const box = node.firstElementChild;
  if (!box || box.children.length !== was.length) return false;
  for (let i = 0; i < now.length; i++) {
    if (i >= was.length) box.insertAdjacentHTML('beforeend', SLICE(now[i]));
    else if (was[i] !== now[i]) morphInto(box.children[i], now[i]);
  }
  while (box.children.length > now.length) box.lastElementChild.remove();
  return true;
}

function itemHtml(it, s, q, foot) {
  switch (it.k) {
    case 'user': return userHtml(it, s);
    case 'text': {
      if (it.live) return replyHtml(liveSlices(it.blk, q));
      const html = md(it.text, q, false);
      const acts = foot ? `<div class="cm-tacts"><button class="linklike" data-act="cm-copy-msg" data-k="${esc(it.e.uuid)}">${t('chat.copy')}</button>${s.alt ? '' : hook('chatReplyActs', it, s) || ''}</div>` : '';
      return `<div class="cm-md cm-reply">${html}</div>${acts}${foot || ''}`;
    }
    case 'think': return thinkHtml(it, s);
    case 'steps': return stepsHtml(it, s);
    case 'tool': return toolHtml(s, it.b, it.live) + (hook('chatToolImgs', s, it.b) || '');
    case 'compact': return `<div class="cm-div">${t('chat.compacted')}</div>`;
    case 'div': return `<div class="cm-div${it.e.kind === 'lost' ? ' lost' : ''}">${t(it.e.kind === 'lost' ? 'chat.div_lost' : 'chat.div_back')} · ${chatTime(it.e._t)}</div>`;
    default: return '';
  }
}

function fmtTok(n) {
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
  if (tools.length) parts.push(t('chat.n_steps', { n: tools.length }));
  if (files.size) parts.push(t('chat.n_changed', { n: files.size }));
  const text = parts.filter(Boolean).join(' · ');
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

// The message area as parts, each one element: [key, class, inner HTML, extra attributes].
// While a reply streams only the parts whose inner HTML changed are touched.
function msgsParts(s) {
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
  for (let i = start; i < its.length; i++) {
    const it = its[i];
    if (it.k === 'text' && it.live) {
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
    out.push(['~wait', 'cm-wait', `${mascot('think', 22)}<span>${t(s.status === 'compacting' ? 'chat.compacting' : 'chat.thinking')} · ${sec}s</span>`]);
  }
  if (s.retry) out.push(['~retry', 'cm-retry', retryCard(s)]);
  if (s.err && !s.busy) out.push(['~err', 'cm-errbox', `${I.fail(16)}<span>${esc(s.err)}</span>`, ' role="alert"']);
  return out;
}

const partHtml = ([key, cls, inner, attrs]) => `<div class="${cls}" data-k="${esc(key)}"${attrs || ''}>${inner}</div>`;
function msgsHtml(s) {
  return msgsParts(s).map(partHtml).join('');
}

/* ---------- the own-managed message area ---------- */

// Paints the messages of a session into its container, touching only the parts that
// changed: parts are matched by key, so a part that appears or goes costs itself alone.
// `stream`: only streamed text changed since the last paint (see chatSchedule); then only
// the streaming replies are worked out again. Returns whether it painted.
function paintInto(el, s, stream) {
  if (el.__sid !== s.id) { el.innerHTML = ''; MSG_HTML.delete(el); el.__sid = s.id; }
  const before = MSG_HTML.get(el);
  const q = C.find ? C.find.q : '';
  if (stream) {
    // Which replies stream is unchanged: a block's first text, or a block arriving whole,
    // is a change of its own (s.repaint).
    if (s.repaint || !before || el.children.length !== before.length || !s.parts) return false;
    before.forEach((p, i) => {
      const b = p[4] && s.parts.blocks[p[0].slice(4)];
      if (!b) return;
      const sl = liveSlices(b, q);
      paintSlices(el.children[i], p[4], sl);
      before[i] = [p[0], p[1], replyHtml(sl), '', sl];
    });
    return true;
  }
  s.repaint = false;
  const parts = msgsParts(s);
  if (!before || el.children.length !== before.length) {
    morphInto(el, parts.map(partHtml).join(''));
    MSG_HTML.set(el, parts);
    return true;
  }
  // The same key can stand for several items of one entry: the n-th use of a key is its own.
  const uniq = (list) => { const n = {}; return list.map((p) => p[0] + '\u0001' + (n[p[0]] = (n[p[0]] || 0) + 1)); };
  const old = new Map();
  uniq(before).forEach((k, i) => old.set(k, [before[i], el.children[i]]));
  const nodes = uniq(parts).map((k, i) => {
    const p = parts[i];
    const o = old.get(k);
    if (o && o[0][1] === p[1] && (o[0][3] || '') === (p[3] || '')) {
      old.delete(k);
      if (o[0][2] !== p[2] && !(p[4] && o[0][4] && paintSlices(o[1], o[0][4], p[4]))) morphInto(o[1], p[2]);
      return o[1];
    }
    const tpl = document.createElement('template');
    tpl.innerHTML = partHtml(p);
    return tpl.content.firstElementChild;
  });
  for (const [, [, n]] of old) n.remove();
  nodes.forEach((n, i) => { if (el.children[i] !== n) el.insertBefore(n, el.children[i] || null); });
  MSG_HTML.set(el, parts);
  return true;
}

// `stream`: a frame for streamed text alone; false when it needs the whole page drawn.
function paintMsgs(stream) {
  const el = app && app.querySelector('.cm-msgs');
  const s = curSess();
  if (!el || !s) return false;
  if (!paintInto(el, s.alt && s.alt.view ? s.alt.view : s, stream)) return false;
  if (C.find) chatFindMark();
  if (!el.__scroll) {
    el.__scroll = true;
    el.addEventListener('scroll', () => {
      const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 60;
      if (bottom && Date.now() < C.jumpUntil) return;
      const was = C.pinned;
      C.pinned = bottom;
      if (bottom) C.newBelow = false;
      if (was !== C.pinned) render();
    });
  }
  if (C.pinned || C.stick) {
    el.scrollTop = el.scrollHeight;
    C.stick = false;
    C.pinned = true;
    C.newBelow = false;
  } else if (s.busy && !C.newBelow) {
    C.newBelow = true;
    // The hint is page markup.
    if (stream) return false;
  }
  return true;
}

function chatScrollEnd() {
  C.stick = true;
  C.pinned = true;
  paintMsgs();
}

mdOnChange = () => {
  if (app) for (const el of app.querySelectorAll('.cm-msgs')) MSG_HTML.delete(el);
  chatSchedule();
};

/* ---------- in-session find ---------- */

function findBar() {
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

function chatFindStep(d) {
  const f = C.find;
  if (!f || !f.n) return;
  f.i = (f.i + d + f.n) % f.n;
  f.jump = true;
  chatFindMark();
}

function chatFindOpen() {
  if (!C.cur) return;
  C.menu = '';
  if (!C.find) C.find = { q: '', i: 0, n: 0, jump: false };
  render();
  const f = app && app.querySelector('#cm-find');
  if (f) { f.focus(); f.select(); }
}

/* ---------- status line and cards ---------- */

function statusLine(s) {
  if (!s) return `<div class="cm-status">${t('chat.st_attach')}</div>`;
  let parts = [];
  if (s.ask) {
    parts = [I.warn(12) + t(s.ask.tool === 'AskUserQuestion' ? 'chat.st_q' : 'chat.st_ask'), t('chat.mode_is', { m: t('chat.mode_' + modeKey(s.mode || C.prefs.mode)) })];
  } else if (s.retry) parts = [t('chat.st_retrying', { n: s.retry.n })];
  else if (s.busy) {
    parts = [t(s.tFirst ? 'chat.st_replying' : 'chat.st_waiting_first')];
    if (s.tFirst && s.t0) parts.push(t('chat.first_after', { t: ((s.tFirst - s.t0) / 1000).toFixed(1) }));
    if (s.t0) parts.push(t('chat.this_turn', { t: fmtSec(Date.now() - s.t0) }));
  } else if (s.err) parts = [t('chat.st_stopped')];
  else if (shellsRunning(s).length && !tasksRunning(s).length) parts = [t('chat.st_shells', { n: shellsRunning(s).length })];
  else if (tasksRunning(s).length) parts = [t('chat.st_tasks', { n: tasksRunning(s).length })];
  else if (s.last) {
    parts = [t('chat.st_done')];
    if (s.last.ms) parts.push(t('chat.took', { t: fmtSec(s.last.ms) }));
    if (s.last.first) parts.push(t('chat.first_after', { t: (s.last.first / 1000).toFixed(1) }));
  }
  return `<div class="cm-status" role="status">${parts.join(' · ')}</div>`;
}

function todosHtml(s) {
  if (!s.todos || (!s.busy && s.todos.every((x) => x.status === 'completed'))) return '';
  const done = s.todos.filter((x) => x.status === 'completed').length;
  const list = C.todoClosed ? '' : '<ul>' + s.todos.map((x) => `<li class="${esc(x.status)}"><span class="cm-box"></span>${esc(x.status === 'in_progress' ? x.activeForm : x.content)}</li>`).join('') + '</ul>';
  return `<div class="cm-panel cm-todos"><div class="cm-panel-h" role="button" tabindex="0" data-act="cm-todos">${t('chat.todos', { a: done, b: s.todos.length })}</div>${list}</div>`;
}

function tasksHtml(s) {
  const run = tasksRunning(s);
  if (!run.length) return '';
  const rows = C.taskClosed ? '' : run.map((x) => `<div class="cm-prow">${spin()}<span>${esc(x.desc || x.type)}</span><span class="cm-r">${fmtSec(Date.now() - x.t0)}</span></div>`).join('');
  return `<div class="cm-panel"><div class="cm-panel-h" role="button" tabindex="0" data-act="cm-tasks">${t('chat.tasks_n', { a: run.length })}</div>${rows}</div>`;
}

function shellsHtml(s) {
  const run = shellsRunning(s);
  if (!run.length) return '';
  const rows = C.shellClosed ? '' : run.map((x) => `<div class="cm-prow">${spin()}<span>${esc(x.desc)}</span><span class="cm-r">${fmtSec(Date.now() - x.t0)}</span></div>`).join('');
  return `<div class="cm-panel"><div class="cm-panel-h" role="button" tabindex="0" data-act="cm-shells">${t('chat.sh_n', { a: run.length })}</div>${rows}</div>`;
}

/* ---------- permission and question cards ---------- */

function alwaysText(a) {
  const add = a.sugg.find((x) => x && x.type === 'addRules' && Array.isArray(x.rules) && x.rules.length);
  if (add) {
    const r = add.rules[0];
    return t('chat.ask_always_rule', { r: `<code>${esc(String(r.ruleContent || r.toolName || '').replace(/:\*$/, ''))}</code>` });
  }
  const mode = a.sugg.find((x) => x && x.type === 'setMode');
  if (mode) return t(mode.mode === 'acceptEdits' ? 'chat.ask_always_mode_edits' : 'chat.ask_always_mode_other');
  return '';
}

function qList(a) {
  const qs = a.input && Array.isArray(a.input.questions) ? a.input.questions : [];
  return qs.filter((q) => q && typeof q.question === 'string' && q.question);
}
const qKind = (q) => (q.kind === 'text' || q.kind === 'number' ? q.kind : 'choice');
function qQuick(a) {
  const qs = qList(a);
  return qs.length === 1 && qKind(qs[0]) === 'choice' && !qs[0].multiSelect && Array.isArray(qs[0].options) && qs[0].options.length > 0;
}

function qAnswers(a) {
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

function askCard(s) {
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

async function chatAnswer(choice) {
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
  s.ask = null;
  render();
  const line = JSON.stringify({ type: 'control_response', response: { subtype: 'success', request_id: a.id, response: resp } });
  try {
    await cinv('chat_send', { sid: s.id, line });
  } catch (e) {
    toast(parseErr(e).msg);
  }
}

/* ---------- composer and sending ---------- */

const modeKey = (m) => String(m).toLowerCase();
const hostxOn = () => !!(C.status && C.status.hostx_on && C.status.hostx);

function chatRecentDirs() {
  const kind = hostxOn() ? 'host' : 'cwd';
  const out = [];
  const add = (d) => { if (d && d[kind] && out.length < 5 && !out.some((x) => x[kind] === d[kind])) out.push({ [kind]: d[kind] }); };
  for (const d of chatLoad(CHAT_DIRS, [])) add(d);
  for (const r of C.list) {
    if (kind === 'host') add({ host: r.host });
    else if (!String(r.cwd || '').includes('/HostProjects/')) add({ cwd: r.cwd });
  }
  if (kind === 'host' && C.status && C.status.hostx_dir) add({ host: C.status.hostx_dir });
  return out;
}

function chatDefaultDir() {
  const r = chatRecentDirs()[0];
  if (r) return r;
  if (hostxOn()) return { host: (C.status && (C.status.hostx_dir || C.status.home)) || '' };
  return { cwd: '~' };
}

function chatRememberDir(d) {
  const list = chatLoad(CHAT_DIRS, []).filter((x) => !(x && ((d.host && x.host === d.host) || (d.cwd && x.cwd === d.cwd))));
  list.unshift(d);
  chatSave(CHAT_DIRS, list.slice(0, 10));
}

function sessOpts(s) {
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

async function chatPickHost() {
  const start = (C.newDir && C.newDir.host) || (C.status && (C.status.hostx_dir || C.status.home)) || null;
  try {
    const p = await invoke('chat_pick_dir', { title: t('chat.pick_dir'), start });
    return typeof p === 'string' && p ? p : null;
  } catch (e) {
    toast(parseErr(e).msg);
    return null;
  }
}

function userMsg(text, atts) {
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

async function chatSendMsg(s, msg) {
  hook('feishuSent', C.vm, s.id, msg);
  s.busy = true;
  s.t0 = Date.now();
  s.tFirst = 0;
  s.last = null;
  s.err = '';
  addEntry(s, JSON.parse(JSON.stringify(msg)));
  C.stick = true;
  render();
  try {
    if (s.live) await cinv('chat_send', { sid: s.id, line: JSON.stringify(msg) });
    else {
      const opts = sessOpts(s);
      if (!opts.host && !opts.cwd) {
        const h = await chatPickHost();
        if (!h) { s.busy = false; render(); return; }
        opts.host = h;
        s.opts = Object.assign({}, s.opts, { host: h });
      }
      await cinv('chat_start', { sid: s.id, opts: Object.assign(opts, { first: msg }) });
    }
    cinv('chat_watch').catch(() => {});
  } catch (e) {
    s.busy = false;
    s.err = parseErr(e).msg;
  }
  render();
}

const cleanTitle = (text) => String(text).replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 60);

async function chatSubmit() {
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
    const now = Math.floor(Date.now() / 1000);
    C.list.unshift({
      id: sid, title: cleanTitle(text) || '', project: fileName(dir.host || dir.cwd), host: dir.host || null, cwd: dir.cwd || '',
      mtime: now, ctime: now, state: 'running', ours: true,
    });
    C.cur = sid;
    if (dir.host || (dir.cwd && dir.cwd !== '~')) chatRememberDir(dir);
    await chatSendMsg(s, msg);
    return;
  }
  const s = curSess();
  if (s.busy) { s.queue.push(msg); render(); return; }
  await chatSendMsg(s, msg);
}

async function chatStop() {
  const s = curSess();
  if (!s) return;
  s.queue = [];
  try { await ctrl(s, 'interrupt'); } catch (e) { toast(parseErr(e).msg); }
}

const modelLabel = (m) => {
  const r = /(opus|sonnet|haiku|fable)(?:[-_.](\d+)(?:[-_.](\d{1,2})(?!\d))?)?/i.exec(String(m || ''));
  if (!m) return t('chat.m_' + C.prefs.model);
  if (!r) return String(m);
  const name = r[1].charAt(0).toUpperCase() + r[1].slice(1).toLowerCase();
  return r[2] ? `${name} ${r[2]}${r[3] ? '.' + r[3] : ''}` : name;
};

function dd(m, label, cls) {
  const open = C.menu === m;
  return `<button class="cm-dd${cls ? ' ' + cls : ''}" data-act="cm-menu" data-m="${esc(m)}" aria-haspopup="menu" aria-expanded="${open}">${label}${I.chev(open ? 'up' : 'down')}</button>`;
}

function menuItem(act, on, title, desc, attrs, cls) {
  return `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitemradio" aria-checked="${!!on}" data-act="${act}"${attrs || ''}>` +
    `<span class="cm-mi-c">${on ? I.check('var(--clay)') : ''}</span><span class="cm-mi-t"><b>${title}</b>${desc ? `<small>${desc}</small>` : ''}</span></button>`;
}

function modelMenu(s) {
  const cur = (s && s.modelPick) || (s && MODELS.find((m) => String(s.model).toLowerCase().includes(m))) || C.prefs.model;
  const eff = (s && s.effort) || C.prefs.effort;
  // The current model carries the check mark, the others their digit (pressed while open, it chooses).
  const rows = MODELS.map((m, i) => menuItem('cm-set-model', m === cur, t('chat.m_' + m), '', ` data-v="${m}" data-key="${i + 1}"`)
    .replace('<span class="cm-mi-c"></span>', `<span class="cm-mi-c"><span class="cm-num">${i + 1}</span></span>`)).join('');
  const seg = EFFORTS.map((e) => `<button class="cm-seg${e === eff ? ' on' : ''}" data-act="cm-set-effort" data-v="${e}" aria-pressed="${e === eff}">${t('chat.e_' + e)}</button>`).join('');
  return `<div class="cm-menu up" role="menu">${rows}<div class="cm-sep"></div><div class="cm-eff"><span>${t('chat.effort')}</span><div class="cm-segs">${seg}</div></div></div>`;
}

function modeMenu(s) {
  const cur = (s && s.mode) || C.prefs.mode;
  return `<div class="cm-menu up" role="menu">${MODES.map((m) => menuItem('cm-set-mode', m === cur, t('chat.mode_' + modeKey(m)), t('chat.moded_' + modeKey(m)), ` data-v="${m}"`, m === 'bypassPermissions' ? 'danger' : '')).join('')}</div>`;
}

function folderMenu() {
  const cur = C.newDir || chatDefaultDir();
  const kind = hostxOn() ? 'host' : 'cwd';
  const rows = chatRecentDirs().map((d, i) => menuItem('cm-dir', d[kind] === cur[kind], esc(fileName(d[kind])), esc(d[kind]), ` data-i="${i}"`)).join('');
  const warn = hostxOn() ? '' : `<div class="cm-mwarn">${t('chat.hostx_off')} <button class="linklike" data-act="hostx-open" data-id="${esc(C.vm)}">${t('chat.hostx_open')}</button></div>`;
  const other = `<button class="cm-mi" data-act="cm-dir-other"><span class="cm-mi-c"></span><span class="cm-mi-t"><b>${t('chat.dir_other')}</b></span></button>`;
  return `<div class="cm-menu up" role="menu"><div class="cm-mh">${t(hostxOn() ? 'chat.dir_host' : 'chat.dir_vm')}</div>${rows}${other}${warn}</div>`;
}

function composer(s) {
  const mode = (s && s.mode) || C.prefs.mode;
  const busy = s && s.busy;
  const stop = busy && !C.draft.text.trim() && !C.draft.atts.length;
  let ph = t('chat.ph');
  if (!s) ph = t('chat.ph_new') + t('chat.ph_new_at', { where: t(hostxOn() ? 'chat.ph_new_host' : 'chat.ph_new_vm') });
  else if (s.retry) ph = t('chat.ph_retry');
  else if (busy) ph = t('chat.ph_busy');
  const wrapMenu = (m, label, menu) => `<div class="cm-wrap">${dd(m, label)}${C.menu === m ? menu : ''}</div>`;
  const folder = s ? '' : wrapMenu('folder', esc(fileName((C.newDir || chatDefaultDir()).host || (C.newDir || chatDefaultDir()).cwd)), folderMenu());
  const btn = stop
    ? `<button class="cm-send stop" data-act="cm-stop" title="${esc(t('chat.stop') + t('fmt.paren', { s: 'Esc' }))}" aria-label="${esc(t('chat.stop'))}"><span class="cm-stopsq"></span></button>`
    : `<button class="cm-send" data-act="cm-send" title="${esc(t('chat.send'))}" aria-label="${esc(t('chat.send'))}"${C.draft.text.trim() || C.draft.atts.length ? '' : ' disabled'}>↑</button>`;
  return `<div class="cm-comp${mode === 'bypassPermissions' ? ' bypass' : ''}${C.attErr ? ' err' : ''}">` +
    (C.attErr ? `<div class="cm-atterr">${esc(C.attErr)}</div>` : '') +
    attsHtml() + (hook('chatComposeMenu') || '') +
    `<textarea id="cm-input" rows="1" data-cm-input placeholder="${esc(ph)}" aria-label="${esc(t('chat.msg'))}">${esc(C.draft.text)}</textarea>` +
    `<div class="cm-tools"><button class="cm-x" data-act="cm-attach" title="${esc(t('chat.attach'))}" aria-label="${esc(t('chat.attach'))}">${I.plus('currentColor', 16)}</button>${folder}${wrapMenu('mode', t('chat.mode_' + modeKey(mode)), modeMenu(s))}${hook('chatPromptsDd') || ''}<span class="cm-gap"></span>` +
    `${hook('ctxRing', s) || ''}${wrapMenu('model', esc(s && s.model ? modelLabel(s.model) : t('chat.m_' + ((s && s.modelPick) || C.prefs.model))), modelMenu(s))}${btn}</div></div>`;
}

/* ---------- attachments ---------- */

const IMG_EDGE = 2000;
const IMG_B64_MAX = Math.floor(3.7 * 1024 * 1024);
const TEXT_MAX = 200000;
const PASTE_CHARS = 2000;
const PASTE_LINES = 40;
const IMG_KEEP = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

function b64OfBytes(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('decode'));
    img.src = url;
  });
}

// Images within the limits go as they are; others are scaled to 2000 pixels on the longer
// edge (never enlarged) as PNG, else JPEG at 0.85 when the PNG is still too large.
async function shrinkImage(blob, name) {
  const type = String(blob.type || '').toLowerCase();
  if (/hei[cf]/.test(type) || /\.hei[cf]$/i.test(name)) throw new Error(t('chat.heic'));
  const url = URL.createObjectURL(blob);
  try {
    const img = await loadImage(url).catch(() => { throw new Error(t('chat.bad_img')); });
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    const bytes = new Uint8Array(await blob.arrayBuffer());
    if (IMG_KEEP.includes(type) && Math.max(w, h) <= IMG_EDGE && Math.ceil(bytes.length / 3) * 4 <= IMG_B64_MAX) {
      return { kind: 'image', name, mime: type, b64: b64OfBytes(bytes), w, h, note: '' };
    }
    const k = Math.min(1, IMG_EDGE / Math.max(w, h));
    const cv = document.createElement('canvas');
    cv.width = Math.max(1, Math.round(w * k));
    cv.height = Math.max(1, Math.round(h * k));
    cv.getContext('2d').drawImage(img, 0, 0, cv.width, cv.height);
    let mime = 'image/png';
    let data = cv.toDataURL(mime).split(',')[1];
    if (data.length > IMG_B64_MAX) { mime = 'image/jpeg'; data = cv.toDataURL(mime, 0.85).split(',')[1]; }
    return { kind: 'image', name, mime, b64: data, w: cv.width, h: cv.height, note: t('chat.shrunk', { w, h }) };
  } finally {
    URL.revokeObjectURL(url);
  }
}

async function chatAddBlob(blob, name) {
  C.attErr = '';
  try {
    const type = String(blob.type || '').toLowerCase();
    if (type.startsWith('image/') || /\.hei[cf]$/i.test(name)) C.draft.atts.push(await shrinkImage(blob, name || 'image.png'));
    else if (type === 'application/pdf' || /\.pdf$/i.test(name)) C.draft.atts.push({ kind: 'pdf', name, b64: b64OfBytes(new Uint8Array(await blob.arrayBuffer())) });
    else {
      const text = await blob.text();
      if (text.includes('\u0000')) throw new Error(t('chat.bin', { name }));
      C.draft.atts.push({ kind: 'text', name, text: text.slice(0, TEXT_MAX) });
    }
  } catch (e) {
    C.attErr = e.message;
  }
  render();
}

function chatPickFiles() {
  const f = document.createElement('input');
  f.type = 'file';
  f.multiple = true;
  f.onchange = async () => { for (const file of Array.from(f.files || [])) await chatAddBlob(file, file.name); };
  f.click();
}

function onChatPaste(ev) {
  const ta = ev.target;
  if (!ta || !ta.dataset || ta.dataset.cmInput === undefined || !ev.clipboardData) return;
  const files = Array.from(ev.clipboardData.files || []);
  const text = ev.clipboardData.getData('text/plain') || '';
  if (files.length) {
    ev.preventDefault();
    for (const f of files) chatAddBlob(f, f.name || 'image.png');
    if (text) document.execCommand('insertText', false, text);
    return;
  }
  if (text.length > PASTE_CHARS || text.split('\n').length > PASTE_LINES) {
    ev.preventDefault();
    C.attErr = '';
    C.draft.atts.push({ kind: 'paste', name: '', text: text.slice(0, TEXT_MAX) });
    render();
  }
}

function attsHtml() {
  const atts = C.draft.atts;
  if (!atts.length) return '';
  const rm = (i) => `<button class="cm-att-x" data-act="cm-att-rm" data-i="${i}" aria-label="${esc(t('chat.remove'))}">${I.x()}</button>`;
  const items = atts.map((a, i) => {
    if (a.kind === 'image') return `<span class="cm-att img"><img src="data:${esc(a.mime)};base64,${esc(a.b64)}" alt="${esc(a.name)}">${rm(i)}</span>`;
    if (a.kind === 'pdf') return `<span class="cm-att">📄 <b>${esc(a.name || 'PDF')}</b>${rm(i)}</span>`;
    if (a.kind === 'ref') return `<span class="cm-att">@${esc(a.ref)}${rm(i)}</span>`;
    return attChip(a).replace('<span class="cm-att"', `<span class="cm-att" data-act="cm-att-view" data-i="${i}" role="button" tabindex="0"`).replace(/<\/span>$/, rm(i) + '</span>');
  }).join('');
  const notes = atts.filter((a) => a.note).map((a) => esc(a.note)).join('；');
  return `<div class="cm-atts">${items}</div>${notes ? `<div class="cm-att-n">${notes}</div>` : ''}`;
}

/* ---------- the page ---------- */

function chatVm() {
  return ((S.vms && S.vms.vms) || []).find((v) => v.id === C.vm) || null;
}

function chatPickVm() {
  const list = (S.vms && S.vms.vms) || [];
  const run = (v) => v && v.state === 'running';
  const cur = list.find((v) => v.id === C.vm);
  const sel = list.find((v) => v.id === (S.vms && S.vms.selected));
  const pick = (run(cur) && cur) || (run(sel) && sel) || list.find(run) || sel || list[0] || null;
  return pick ? pick.id : '';
}

async function chatLoadStatus() {
  if (!C.vm) return;
  C.statusBusy = true;
  try {
    C.status = await cinv('chat_status');
    C.statusErr = '';
    C.keyChange = null;
    if (C.status && C.status.rl && C.status.rl.info && (!C.rl || C.rlAt)) { C.rl = C.status.rl.info; C.rlAt = C.status.rl.at || 0; }
  } catch (e) {
    const er = parseErr(e);
    C.statusErr = er.msg;
    // A machine showing another SSH host key: the user may trust the new one by its fingerprint.
    const k = er.code === 'VM_HOST_KEY_CHANGED' && /记下的 (SHA256:\S+)，现在的 (SHA256:\S+)$/.exec(er.raw);
    C.keyChange = k ? { old: k[1], now: k[2] } : null;
  }
  C.statusBusy = false;
}

async function chatLoadList() {
  const vm = C.vm;
  try {
    const rows = await cinv('chat_list');
    if (vm !== C.vm) return;
    const got = Array.isArray(rows) ? rows : [];
    const ids = new Set(got.map((r) => r.id));
    const local = C.list.filter((r) => r.ours && !ids.has(r.id) && C.sess[r.id] && C.sess[r.id].entries.length);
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

async function chatEnter() {
  const vm = chatPickVm();
  if (vm !== C.vm) { chatClearVm(vm); firstStates = true; }
  const v = chatVm();
  if (!v || v.state !== 'running') return;
  if (!C.status) await chatLoadStatus();
  render();
  if (!C.status) return;
  await chatLoadList();
  render();
  if (C.cur) chatOpen(C.cur, true).catch(() => {});
  cinv('chat_watch').catch(() => {});
}

function chatBlock() {
  const v = chatVm();
  const card = (title, line, btns) => `<section class="card empty cm-block">${mascot('sleep', 96)}${title ? `<h2>${title}</h2>` : ''}<p class="muted">${line}</p><div class="row">${btns || ''}</div></section>`;
  const toConsole = `<button class="btn primary" data-act="go-home">${t('chat.to_console')}</button>`;
  if (!v) return card(t('chat.b_novm'), t('chat.b_novm_d'), toConsole);
  if (v.state !== 'running') return card(t('chat.b_off', { name: esc(v.name) }), t('chat.b_off_d'), toConsole);
  if (!C.status && C.keyChange) {
    // Refused unless the user says otherwise: the first button keeps the old key.
    const line = `${t('chat.key_d')}<br>${t('chat.key_old', { fp: esc(C.keyChange.old) })}<br>${t('chat.key_new', { fp: esc(C.keyChange.now) })}`;
    return card(t('chat.key_title'), line, `<button class="btn primary" data-act="go-home">${t('chat.key_keep')}</button><button class="btn" data-act="cm-trust-key">${t('chat.key_trust')}</button>`);
  }
  if (!C.status && C.statusErr) return card(t('chat.b_err'), esc(C.statusErr) + ' ' + t('chat.b_err_d'), toConsole);
  if (!C.status) return card('', t('chat.connecting'), '');
  if (C.status.claude === false) {
    return card(t('chat.b_noclaude'), t('chat.b_noclaude_d'), `<button class="btn" data-act="cm-login">${t('chat.b_install')}</button><button class="btn primary" data-act="cm-retry-status">${t('chat.b_done')}</button>`);
  }
  if (!C.status.logged_in) {
    return card(t('chat.b_login'), t('chat.b_login_d'), `<button class="btn" data-act="cm-login">${t('chat.b_login_btn')}</button><button class="btn primary" data-act="cm-retry-status">${t('chat.b_logged')}</button>`);
  }
  return '';
}

const rowState = (r) => (C.states[r.id] && C.states[r.id].state) || r.state || '';

function unread(r) {
  const s = C.sess[r.id];
  return !!s && s.loaded && !s.busy && !(r.id in C.seen) && C.cur !== r.id && !!s.last && !LIVE_ST.slice(0, 3).includes(rowState(r));
}

function sideRow(r) {
  const st = rowState(r);
  let badge = '';
  if (st === 'waiting') badge = `<span class="cm-badge warn">${t('chat.st_ask')}</span>`;
  else if (st === 'running' || st === 'starting') badge = `<span class="cm-badge run">${t('chat.st_running')}</span>`;
  else if (st === 'retrying') badge = `<span class="cm-badge">${t('chat.st_retry')}</span>`;
  else if (st === 'error') badge = `<span class="cm-badge err">${t('chat.st_error')}</span>`;
  else if (unread(r)) badge = `<span class="cm-badge done">${t('chat.st_done')}</span>`;
  const bold = st === 'waiting' || unread(r);
  if (C.renaming && C.renaming.sid === r.id) {
    return `<div class="cm-row sel"><input id="cm-rename" class="cm-rename" maxlength="80" data-cm-rename value="${esc(C.renaming.value)}"></div>`;
  }
  const menu = C.menu === 'ctx:' + r.id ? ctxMenu(r) : '';
  return `<div class="cm-row${C.cur === r.id ? ' sel' : ''}${bold ? ' bold' : ''}" data-sid="${esc(r.id)}">` +
    `<button class="cm-row-b" data-act="cm-open" data-sid="${esc(r.id)}"><span class="cm-row-t">${esc(r.title || t('chat.new'))}</span>${badge}` +
    `<span class="cm-row-p">${esc(r.project || '~')}${r.terminal ? ' · ' + t('chat.from_term') : ''}</span></button>` +
    `<button class="cm-row-m" data-act="cm-row-menu" data-sid="${esc(r.id)}" aria-label="${esc(t('chat.more'))}">⋯</button>${menu}</div>`;
}

function ctxMenu(r) {
  const mi = (act, label, key, cls) => `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitem" data-act="${act}" data-sid="${esc(r.id)}" data-key="${key}"><span class="cm-mi-t"><b>${label}</b></span><kbd>${key}</kbd></button>`;
  return `<div class="cm-menu cm-ctx" role="menu">${mi('cm-pin', t(r.pinned ? 'chat.unpin' : 'chat.pin'), 'P')}${mi('cm-rename', t('chat.rename'), 'R')}${mi('cm-fork-sess', t('chat.fork_cont'), 'F')}` +
    `${mi('cm-archive', t(r.archived ? 'chat.unarchive' : 'chat.archive'), 'A')}${mi('cm-export', t('chat.export'), 'E')}${mi('cm-del-ask', t('chat.delete'), 'D', 'danger')}</div>`;
}

function groupsHtml() {
  const q = C.filter.trim().toLowerCase();
  if (C.arch) {
    const rows = C.list.filter((r) => r.archived).sort((a, b) => b.mtime - a.mtime).slice(0, 200);
    if (!rows.length) return `<div class="cm-none">${mascot('sleep', 64)}<b>${t('chat.arch_none')}</b><small>${t('chat.arch_none_d')}</small></div>`;
    return `<div class="cm-gh">${t('chat.archived')}</div>` + rows.map(sideRow).join('');
  }
  const key = (r) => (C.prefs.sort === 'recent' ? r.mtime : r.ctime || r.mtime) || 0;
  const live = C.list.filter((r) => !r.archived);
  const proj = C.prefs.proj && live.some((r) => (r.project || '~') === C.prefs.proj) ? C.prefs.proj : '';
  const rows = live.filter((r) => (!proj || (r.project || '~') === proj) &&
    (!q || String(r.title || '').toLowerCase().includes(q) || String(r.project || '').toLowerCase().includes(q))).sort((a, b) => key(b) - key(a));
  if (!rows.length) return q || proj ? `<div class="cm-none">${t('chat.no_match')}</div>` : `<div class="cm-none">${mascot('idle', 64)}<b>${t('chat.none')}</b><small>${t('chat.none_d')}</small></div>`;
  if (C.prefs.group === 'project' && !proj) return projGroups(rows, key, !!q);
  const now = new Date();
  const mid = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime() / 1000;
  const groups = [['g_pinned', []], ['g_today', []], ['g_yesterday', []], ['g_week', []], ['g_older', []]];
  for (const r of rows) {
    const k = key(r);
    const g = r.pinned ? 0 : k >= mid ? 1 : k >= mid - 86400 ? 2 : k >= mid - 7 * 86400 ? 3 : 4;
    groups[g][1].push(r);
  }
  return groups.filter(([, l]) => l.length).map(([g, l]) => `<div class="cm-gh">${t('chat.' + g)}</div>` + l.slice(0, 200).map(sideRow).join('')).join('');
}

const ST_RANK = { waiting: 4, error: 3, running: 2, starting: 2, retrying: 1 };

// Sessions by project: pinned sessions and pinned projects on top, then the other projects,
// each placed by its latest (sorting by last message) or earliest (by creation) session.
function projGroups(rows, key, searching) {
  const by = new Map();
  for (const r of rows) {
    const p = r.project || '~';
    if (!by.has(p)) by.set(p, []);
    by.get(p).push(r);
  }
  const pos = (list) => (C.prefs.sort === 'recent' ? Math.max(...list.map(key)) : Math.min(...list.map(key)));
  const projs = [...by.entries()].sort((a, b) => pos(b[1]) - pos(a[1]));
  const pinned = rows.filter((r) => r.pinned);
  const pinProj = projs.filter(([p]) => C.prefs.pinProj.includes(p));
  const other = projs.filter(([p]) => !C.prefs.pinProj.includes(p));
  const block = ([p, list]) => {
    const folded = !searching && !!C.prefs.folded['p:' + p];
    const all = searching || !!C.prefs.more[p];
    let shown = all ? list : list.slice(0, PROJ_N);
    const cur = list.find((r) => r.id === C.cur);
    if (!all && cur && !shown.includes(cur)) shown = shown.concat(cur);
    const worst = list.reduce((m, r) => Math.max(m, ST_RANK[rowState(r)] || 0), 0);
    const badge = folded && worst ? `<span class="cm-badge ${worst === 4 ? 'warn' : worst === 3 ? 'err' : 'run'}"></span>` : '';
    const more = !searching && list.length > PROJ_N
      ? `<button class="linklike cm-pmore" data-act="cm-proj-more" data-p="${esc(p)}">${all ? t('chat.show_less') : t('chat.show_all', { n: list.length })}</button>` : '';
    return `<div class="cm-proj-r" role="button" tabindex="0" data-act="cm-fold" data-p="${esc(p)}">${folded ? '📁' : '📂'} <b>${esc(p)}</b><span class="muted">${list.length}</span>${badge}</div>` +
      (folded ? '' : `<div class="cm-proj-l">${shown.map(sideRow).join('')}${more}</div>`);
  };
  let html = '';
  if (pinned.length || pinProj.length) html += `<div class="cm-gh">${t('chat.g_pinned')}</div>` + pinned.map(sideRow).join('') + pinProj.map(block).join('');
  if (other.length) html += (html ? `<div class="cm-gh">${t('chat.g_projects')}</div>` : '') + other.map(block).join('');
  return html;
}

function vmButton() {
  const v = chatVm();
  if (!v) return `<div class="cm-vm">${t('chat.no_vm')}</div>`;
  let st;
  if (v.state !== 'running') st = t('chat.vm_off');
  else if (C.status && !C.statusErr) st = t('chat.vm_ok');
  else if (C.statusErr) st = t('chat.vm_bad');
  else st = t('chat.vm_conn');
  const list = (S.vms && S.vms.vms) || [];
  const menu = C.menu === 'vm' ? `<div class="cm-menu up" role="menu">${list.map((x) => menuItem('cm-set-vm', x.id === C.vm, esc(x.name), t(x.state === 'running' ? 'chat.vm_running' : 'chat.vm_off'), ` data-id="${esc(x.id)}"`)).join('')}</div>` : '';
  const label = `<span class="cm-dot ${v.state === 'running' && C.status ? 'on' : v.state === 'running' ? 'wait' : 'off'}"></span>${esc(v.name)} · ${st}`;
  return `<div class="cm-vm cm-wrap">${list.length > 1 ? dd('vm', label) : `<span>${label}</span>`}${menu}</div>`;
}

// The 5-hour quota above the machine switcher; a recorded value whose reset has passed reads as reset.
function rlLine() {
  const info = C.rl;
  const wins = info && info.unifiedWindows;
  const five = wins && wins.five_hour;
  if (!five) return '';
  const pct = (u) => { const v = Number(u) || 0; return Math.round(v <= 1 ? v * 100 : v); };
  const at = (x) => { const v = Number(x) || 0; return v < 1e12 ? v * 1000 : v; };
  const resetAt = at(five.resets_at);
  const reset = C.rlAt && resetAt && resetAt < Date.now();
  const used = reset ? 0 : pct(five.utilization);
  const hm = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };
  const when = reset ? t('chat.rl_was_reset') : resetAt ? t('chat.rl_reset', { t: hm(resetAt) }) : '';
  const week = wins.seven_day && !reset ? `<div class="muted">${t('chat.rl_week', { n: pct(wins.seven_day.utilization) })}</div>` : '';
  const rec = C.rlAt ? `<div class="muted">${t('chat.rl_at', { t: hm(C.rlAt * 1000) })}</div>` : '';
  return `<div class="cm-rl"><div><b>${t('chat.rl')}</b><span>${t('chat.rl_used', { n: used })}</span></div>` +
    `<div class="thin"><i style="width:${Math.min(100, used)}%"></i></div><div class="muted">${when}</div>${week}${rec}</div>`;
}

function listBar(arch) {
  const counts = new Map();
  for (const r of C.list) if (!r.archived) counts.set(r.project || '~', (counts.get(r.project || '~') || 0) + 1);
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  const label = C.arch ? t('chat.archived') : C.prefs.proj && counts.has(C.prefs.proj) ? esc(C.prefs.proj) : t('chat.all_proj');
  const menu = C.menu !== 'lproj' ? '' : `<div class="cm-menu" role="menu"><div class="cm-mh">${t('chat.l_show')}</div>` +
    menuItem('cm-lproj', !C.arch && !C.prefs.proj, t('chat.all_proj'), '', ' data-p=""') +
    top.map(([p, n]) => menuItem('cm-lproj', !C.arch && C.prefs.proj === p, esc(p), t('chat.n_sess', { n }), ` data-p="${esc(p)}"`)).join('') +
    menuItem('cm-arch', C.arch, t('chat.archived'), String(arch), ' data-v="1"') +
    `<div class="cm-sep"></div><div class="cm-mh">${t('chat.l_group')}</div>` +
    menuItem('cm-lgroup', C.prefs.group !== 'project', t('chat.l_by_time'), '', ' data-v="time"') + menuItem('cm-lgroup', C.prefs.group === 'project', t('chat.l_by_proj'), '', ' data-v="project"') +
    `<div class="cm-sep"></div><div class="cm-mh">${t('chat.l_sort')}</div>` +
    menuItem('cm-lsort', C.prefs.sort !== 'recent', t('chat.sort_created'), t('chat.sort_created_d'), ' data-v="created"') +
    menuItem('cm-lsort', C.prefs.sort === 'recent', t('chat.sort_recent'), t('chat.sort_recent_d'), ' data-v="recent"') + '</div>';
  return `<div class="cm-listbar cm-wrap">${dd('lproj', label)}${menu}</div>`;
}

function sidebar() {
  const mod = IS_MAC ? '⌘' : 'Ctrl+';
  const v = chatVm();
  const listOk = v && v.state === 'running' && C.status;
  const arch = C.list.filter((r) => r.archived).length;
  const bar = listOk && C.list.length ? listBar(arch) : '';
  return `<aside class="cm-side"${hook('chatSideStyle') || ''}><button class="btn cm-new" data-act="cm-new" title="${esc(t('chat.new') + t('fmt.paren', { s: mod + 'N' }))}">${I.plus('currentColor')}${t('chat.new')}</button>` +
    `<div class="cm-filter"><input id="cm-filter" class="cm-search" type="search" data-cm-filter placeholder="${esc(t('chat.search_ph') + t('fmt.paren', { s: mod + 'K' }))}" value="${esc(C.filter)}">` +
    `<button class="cm-x" data-act="cm-search-open" title="${esc(t('chat.search'))}">⌕</button></div>` +
    bar + `<div class="cm-list">${listOk ? (C.listErr ? `<div class="cm-none">${esc(C.listErr)}</div>` : groupsHtml()) : ''}</div>` + rlLine() + vmButton() + (hook('chatSideHandle') || '') + '</aside>';
}

function sessHead(s) {
  const r = row(s.id) || {};
  const open = C.menu === 'more';
  const mi = (act, label, key, cls, kbd) => `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitem" data-act="${act}" data-sid="${esc(s.id)}" data-key="${key}"><span class="cm-mi-t"><b>${label}</b></span><kbd>${kbd || key}</kbd></button>`;
  const menu = open ? `<div class="cm-menu" role="menu">${mi('cm-rename', t('chat.rename'), 'R')}${mi('cm-fork-sess', t('chat.fork_new'), 'F')}` +
    `${mi('cm-find-open', t('chat.find'), '', '', (IS_MAC ? '⌘' : 'Ctrl+') + 'F')}${mi('cm-export', t('chat.export'), 'E')}` +
    `${mi('cm-term', t('chat.in_term'), 'T')}${mi('cm-proj', t('chat.proj_set'), 'S')}${mi('cm-usage', t('chat.usage'), 'U')}${mi('cm-del-ask', t('chat.del_sess'), 'D', 'danger')}</div>` : '';
  const files = fileChanges(s);
  const ch = files.length ? `<button class="cm-dd cm-chg${C.diff ? ' on' : ''}" data-act="cm-diff">${t('chat.n_changed', { n: files.length })}` +
    `<span class="cm-add">+${files.reduce((n, f) => n + f.add, 0)}</span><span class="cm-del">−${files.reduce((n, f) => n + f.del, 0)}</span></button>` : '';
  return `<div class="cm-head"><h2>${esc(r.title || t('chat.new'))}</h2>${ch}<div class="cm-wrap">` +
    `<button class="cm-dd" data-act="cm-menu" data-m="more" aria-haspopup="menu" aria-expanded="${open}" aria-label="${esc(t('chat.more'))}">⋯</button>${menu}</div></div>`;
}

function vChat() {
  const block = chatBlock();
  let main;
  if (block) main = block;
  else if (!C.cur) {
    main = `<div class="cm-hello">${mascot('wave', 96)}<h2>${t('chat.hello')}</h2>${composer(null)}${statusLine(null)}</div>`;
  } else {
    const s = curSess();
    const r = row(s.id) || {};
    const bottom = s.ask ? askCard(s) : (hook('chatTermNotice', s) || composer(s));
    const proj = `<div class="cm-proj" title="${esc([(s.opts && (s.opts.host || s.opts.cwd)) || r.host || r.cwd || '', t(onHost(s) ? 'chat.run_host' : 'chat.run_vm')].join(' · '))}">📁 ${esc(r.project || fileName((s.opts && (s.opts.host || s.opts.cwd)) || ''))}</div>`;
    const hint = C.newBelow ? `<button class="cm-newbelow" data-act="cm-scroll-end">${t('chat.new_below')}</button>` : !C.pinned ? `<button class="cm-newbelow" data-act="cm-scroll-end">${t('chat.to_latest')}</button>` : '';
    main = sessHead(s) + `<div class="cm-body"><div class="cm-col">${C.find ? findBar() : ''}<div class="cm-msgs" data-own="1" aria-live="polite"></div><div class="cm-nav" data-own="1"></div>${hint}` +
      (s.alt ? hook('chatAltBar', s) || '' : `<div class="cm-bottom">${tasksHtml(s)}${shellsHtml(s)}${todosHtml(s)}${proj}${bottom}${statusLine(s)}</div>`) + `</div>${C.diff ? diffPanel(s) : ''}</div>`;
  }
  const side = C.prefs.sideHide ? '' : sidebar();
  return header() + `<main class="page cm-page">${side}<section class="cm-main"><button class="cm-side-t" data-act="cm-side" title="${esc(t(C.prefs.sideHide ? 'chat.side_show' : 'chat.side_hide'))}">☰</button>${main}</section>${block ? '' : hook('chatDropOverlay') || ''}</main>`;
}

/* ---------- session actions ---------- */

function chatNew() {
  const prev = curSess();
  if (prev) {
    prev.detachAt = Date.now();
    if (!hook('feishuHolds', C.vm, prev.id)) cinv('chat_detach', { sid: prev.id }).catch(() => {});
  }
  chatSwap('');
  C.cur = '';
  C.menu = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  render();
  const ta = app && app.querySelector('#cm-input');
  if (ta) ta.focus();
}

function chatExportMd(s) {
  const r = row(s.id) || {};
  const lines = ['# ' + (r.title || t('chat.new')), ''];
  const flat = items(s).flatMap((it) => (it.k === 'steps' ? it.its : [it]));
  for (const it of flat) {
    if (it.k === 'user') lines.push(`**${t('chat.you')}**`, '', it.text, '');
    else if (it.k === 'text' && !it.live) lines.push('**Claude**', '', it.text, '');
    else if (it.k === 'tool' && it.b.name === 'Bash') lines.push('```bash', chatCmd(it.b.input && it.b.input.command), '```', '');
    else if (it.k === 'tool' && EDIT_TOOLS.includes(it.b.name)) lines.push(`> ${t('chat.edited')} \`${chatRel((it.b.input || {}).file_path)}\``, '');
  }
  return lines.join('\n');
}

// Facts being stored stay laid over the rows, so a list read in between does not undo them.
const META_PEND = new Map();
async function setMeta(sid, meta, loud) {
  const mine = Object.assign({}, meta);
  META_PEND.set(sid, Object.assign(META_PEND.get(sid) || {}, mine));
  try {
    await cinv('chat_meta', { sid, meta });
  } catch (e) {
    if (loud) toast(parseErr(e).msg);
  } finally {
    const p = META_PEND.get(sid);
    if (p) {
      for (const k of Object.keys(mine)) if (p[k] === mine[k]) delete p[k];
      if (!Object.keys(p).length) META_PEND.delete(sid);
    }
  }
}

function delDialog(d) {
  const r = row(d.sid) || {};
  return `<h2 id="dt">${t('chat.del_t')}</h2><p>${t('chat.del_p', { t: esc(r.title || t('chat.new')) })}</p>` +
    (d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '') +
    dlgActs('', `<button class="btn" data-act="dlg-close"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="cm-del"${d.busy ? ' disabled' : ''}>${t(d.busy ? 'chat.deleting' : 'chat.delete')}</button>`);
}

/* ---------- the shortcut list ---------- */

function keysDialog() {
  const m = IS_MAC ? '⌘' : 'Ctrl';
  const rows = [[m + ' N', 'k_new'], [m + ' K', 'k_search'], [m + ' F', 'k_find'], ['Esc', 'k_stop'], ['↑', 'k_edit'], ['Shift Tab', 'k_mode'],
    ['1 2 3', 'k_ask'], [m + ' [ ]', 'k_prev'], [m + ' B', 'k_side'], ['@', 'k_at'], [m + ' /', 'k_keys']];
  return `<h2 id="dt">${t('chat.keys')}</h2><table class="cm-keys">${rows.map(([k, d]) => `<tr><td><kbd>${esc(k)}</kbd></td><td>${t('chat.' + d)}</td></tr>`).join('')}</table>` +
    dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
}

/* ---------- search across sessions ---------- */

let searchSeq = 0;
let searchTimer = 0;

function searchDialog(d) {
  const q = d.q || '';
  const projects = [...new Set((d.res || C.list).map((r) => r.project).filter(Boolean))].slice(0, 6);
  const chips = [['', t('chat.all_proj')]].concat(projects.map((x) => [x, x])).map(([v, label]) =>
    `<button class="cm-chip${(d.proj || '') === v ? ' on' : ''}" data-act="cm-search-proj" data-v="${esc(v)}">${esc(label)}</button>`).join('');
  let body = '';
  if (d.busy) body = `<div class="cm-none">${t('chat.searching')}</div>`;
  else if (q.trim() && d.res) {
    const res = d.res.filter((r) => !d.proj || r.project === d.proj).slice(0, 40);
    if (!res.length) body = `<div class="cm-none">${t('chat.no_result', { q: esc(q) })}</div>`;
    else {
      body = res.map((r, i) => {
        const title = r.title || t('chat.new');
        const ex = r.hit && r.hit !== r.title ? `<small>…${chatMark(esc(r.hit), q)}…</small>` : '';
        const when = r.mtime ? searchDay(r.mtime) : '';
        return `<button class="cm-sr${i === (d.sel || 0) ? ' on' : ''}" data-act="cm-search-go" data-sid="${esc(r.id)}"><b>${chatMark(esc(title), q)}</b>${ex}` +
          `<span class="muted small">${esc(r.project || '~')}${when ? ' · ' + when : ''}${r.archived ? ' · ' + t('chat.archived') : ''}</span></button>`;
      }).join('');
    }
  }
  return `<h2 id="dt">${t('chat.search')}</h2><input id="cm-sq" class="cm-search" type="search" data-cm-sq placeholder="${esc(t('chat.search_ph2'))}" value="${esc(q)}" autocomplete="off">` +
    `<div class="cm-chips">${chips}</div><div class="cm-srs">${body}</div>`;
}

function searchDay(sec) {
  const d = new Date(sec * 1000);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return t('chat.g_today');
  return curLang() === 'en' ? d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' }) : `${d.getMonth() + 1} 月 ${d.getDate()} 日`;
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

function chatSearchOpen() {
  S.dialog = { type: 'chat-search', q: C.filter, res: null, proj: '', sel: 0, busy: false };
  render();
  const f = app && app.querySelector('#cm-sq');
  if (f) f.focus();
  if (C.filter.trim()) chatSearch();
}

async function chatSearchGo(sid) {
  const d = S.dialog;
  const q = d && d.q ? d.q.trim() : '';
  S.dialog = null;
  if (S.view !== 'chat') await go('chat');
  await chatOpen(sid);
  if (q) { C.find = { q, i: 0, n: 0, jump: true }; render(); }
}

/* ---------- states, notifications, badge ---------- */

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
  const title = (r.title || t('chat.new')) + ' · ' + t({ ask: 'chat.st_ask', done: 'chat.st_done', err: 'chat.st_stopped' }[kind]);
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

function chatWaitCount() {
  return C.list.filter((r) => rowState(r) === 'waiting').length;
}

function chatBadge() {
  const n = chatWaitCount();
  const its = C.list.filter((r) => ['waiting', 'running', 'retrying'].includes(rowState(r))).slice(0, 6).map((r) => {
    const title = r.title || t('chat.new');
    return [C.vm + ':' + r.id, rowState(r) === 'waiting' ? t('chat.st_ask') + ' · ' + title : title + ' · ' + t('chat.st_running')];
  });
  const key = JSON.stringify([n, its]);
  if (key === lastBadge) return;
  lastBadge = key;
  invoke('chat_badge', { n, items: its }).catch(() => {});
}

function onStates(ev) {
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

function chatEntry(v) {
  if (!v) return '';
  let line = t('chat.entry_d');
  if (v.id === C.vm && C.list.length) {
    const r = C.list.slice().sort((a, b) => b.mtime - a.mtime)[0];
    line = t('chat.entry_recent', { t: esc(r.title || t('chat.new')) }) + (rowState(r) === 'waiting' ? ' · ' + t('chat.st_ask') : '');
  }
  return `<section class="card cm-entry"><div><b>${t('chat.entry')}</b><p class="muted small">${line}</p></div>` +
    `<button class="btn sm" data-act="go" data-view="chat">${t('chat.entry_open')}</button></section>`;
}

const sw = (k, label) => `<button class="sw${C.prefs[k] ? ' on' : ''}" role="switch" aria-checked="${!!C.prefs[k]}" aria-label="${esc(label)}" data-act="cm-pref" data-k="${k}"><i></i></button>`;

function chatSetItems() {
  const mod = IS_MAC ? '⌘' : 'Ctrl';
  const v = chatVm() || ((S.vms && S.vms.vms) || [])[0];
  const wrapMenu = (m, label, menu) => `<div class="cm-wrap">${dd(m, label)}${C.menu === m ? menu : ''}</div>`;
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

/* ---------- actions ---------- */

function chatMenuToggle(a) {
  C.menu = C.menu === a.m ? '' : a.m;
  render();
}

async function openTerminal(id) {
  await invoke('hostx_open_terminal', { id: id || C.vm, dir: '' });
  toast(t('chat.login_opened'));
}

const ACTIONS = {
  'cm-send': () => chatSubmit(),
  'cm-stop': () => chatStop(),
  'cm-open': (a) => { C.menu = ''; return chatOpen(a.sid); },
  'cm-new': () => chatNew(),
  'cm-side': () => { C.prefs.sideHide = !C.prefs.sideHide; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-row-menu': (a) => { C.menu = C.menu === 'ctx:' + a.sid ? '' : 'ctx:' + a.sid; render(); },
  'cm-arch': (a) => { C.arch = a.v === '1'; C.menu = ''; render(); },
  'cm-lproj': (a) => { C.arch = false; C.prefs.proj = a.p || ''; C.menu = ''; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-lgroup': (a) => { C.prefs.group = a.v === 'project' ? 'project' : 'time'; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-lsort': (a) => { C.prefs.sort = a.v === 'recent' ? 'recent' : 'created'; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-fold': (a) => { const k = 'p:' + a.p; if (C.prefs.folded[k]) delete C.prefs.folded[k]; else C.prefs.folded[k] = true; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-proj-more': (a) => { if (C.prefs.more[a.p]) delete C.prefs.more[a.p]; else C.prefs.more[a.p] = true; chatSave(CHAT_PREFS, C.prefs); render(); },
  'cm-pin': async (a) => {
    const r = row(a.sid);
    if (!r) return;
    C.menu = '';
    r.pinned = !r.pinned;
    render();
    await setMeta(r.id, { pinned: r.pinned ? true : null });
  },
  'cm-archive': async (a) => {
    const r = row(a.sid);
    if (!r) return;
    C.menu = '';
    r.archived = !r.archived;
    toast(t(r.archived ? 'chat.archived_tag' : 'chat.unarchived'));
    if (r.archived && C.cur === r.id) chatNew(); else render();
    await setMeta(r.id, { archived: r.archived ? true : null });
  },
  'cm-rename': (a) => {
    const r = row(a.sid || C.cur);
    if (!r) return;
    C.menu = '';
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
  'cm-del-ask': (a) => { C.menu = ''; S.dialog = { type: 'chat-del', sid: a.sid || C.cur, busy: false, err: '' }; render(); },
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
    C.menu = '';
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
    C.menu = '';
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
    C.menu = '';
    if (a.id !== C.vm) { chatClearVm(a.id); firstStates = true; }
    render();
    await chatEnter();
    render();
  },
  'cm-set-model': async (a) => {
    if (!MODELS.includes(a.v)) return;
    C.prefs.model = a.v;
    chatSave(CHAT_PREFS, C.prefs);
    C.menu = '';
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
    C.menu = '';
    render();
  },
  'cm-dir-other': async () => {
    C.menu = '';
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
  'cm-sh-out': (a) => {
    const s = curSess();
    const sh = s && s.shells[a.id];
    if (!sh) return;
    const box = s.shellOut[sh.id] || (s.shellOut[sh.id] = { open: false, text: '', cut: false, err: '', at: 0, busy: false });
    box.open = !box.open;
    render();
    if (box.open) return shellLoad(s, sh);
  },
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

async function chatSetMode(m) {
  if (!MODES.includes(m)) return;
  C.prefs.mode = m;
  chatSave(CHAT_PREFS, C.prefs);
  C.menu = '';
  const s = S.view === 'chat' ? curSess() : null;
  render();
  if (!s) return;
  s.mode = m;
  render();
  if (s.live) { try { await ctrl(s, 'set_permission_mode', { mode: m }); } catch (e) { toast(parseErr(e).msg); } }
}

/* ---------- input and keys ---------- */

function chatGrow(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(220, Math.max(30, ta.scrollHeight)) + 'px';
}

function onChatInput(ev) {
  const f = ev.target;
  const ds = (f && f.dataset) || {};
  if (ds.cmInput !== undefined) {
    const had = !!C.draft.text.trim();
    C.draft.text = f.value;
    chatGrow(f);
    hook('chatComposeInput', f);
    clearTimeout(draftTimer);
    draftTimer = setTimeout(chatSaveDrafts, 600);
    const s = curSess();
    if ((s && s.busy) || had !== !!f.value.trim()) render();
  } else if (ds.cmFilter !== undefined) { C.filter = f.value; render(); }
  else if (ds.fontQ !== undefined) { S.fontQ = f.value; render(); }
  else if (ds.cmSq !== undefined && S.dialog && S.dialog.type === 'chat-search') {
    S.dialog.q = f.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(chatSearch, 250);
  } else if (ds.cmFind !== undefined && C.find) {
    C.find.q = f.value;
    C.find.i = 0;
    C.find.jump = true;
    if (app) for (const el of app.querySelectorAll('.cm-msgs')) MSG_HTML.delete(el);
    render();
  }
  else if (ds.cmRename !== undefined && C.renaming) C.renaming.value = f.value;
  else if (ds.cmPr !== undefined) hook('chatComposeField', f);
  else if (ds.cmDeny !== undefined) { const s = curSess(); if (s && s.ask) s.ask.deny = f.value; }
  else if (ds.cmOwn !== undefined) {
    const s = curSess();
    if (!s || !s.ask) return;
    const a = s.ask;
    a.q = a.q || { sel: {}, own: {} };
    a.q.own[ds.cmOwn] = f.value;
    const q = qList(a)[Number(ds.cmOwn)];
    if (q && qKind(q) === 'choice' && !q.multiSelect && f.value.trim()) a.q.sel[ds.cmOwn] = [];
    render();
  }
}

const imeEnter = (ev) => ev.isComposing || ev.keyCode === 229 || Date.now() - composing < 80;

function onChatKey(ev) {
  const f = ev.target;
  const ds = (f && f.dataset) || {};
  if (S.view !== 'chat' && ds.cmSq === undefined) return;
  if (ev.key === 'Enter' && imeEnter(ev)) return;
  if (ds.cmInput !== undefined) {
    if (hook('chatComposeKey', ev)) return;
    const mod = ev.ctrlKey || ev.metaKey;
    if (ev.key === 'Enter' && !ev.shiftKey && (C.prefs.enter ? !mod : mod)) { ev.preventDefault(); chatSubmit(); return; }
    if (ev.key === 'Tab' && ev.shiftKey) {
      ev.preventDefault();
      const s = curSess();
      const cur = (s && s.mode) || C.prefs.mode;
      chatSetMode(MODES[(MODES.indexOf(cur) + 1) % MODES.length]);
    }
    return;
  }
  if (ds.cmRename !== undefined) {
    if (ev.key === 'Enter') { ev.preventDefault(); ACT['cm-rename-save'](); } else if (ev.key === 'Escape') { ev.stopPropagation(); C.renaming = null; render(); }
    return;
  }
  if (ds.cmSq !== undefined && S.dialog) {
    const d = S.dialog;
    const res = (d.res || []).filter((r) => !d.proj || r.project === d.proj).slice(0, 40);
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (res.length) { d.sel = ((d.sel || 0) + (ev.key === 'ArrowDown' ? 1 : -1) + res.length) % res.length; render(); }
    } else if (ev.key === 'Enter' && res[d.sel || 0]) { ev.preventDefault(); chatSearchGo(res[d.sel || 0].id); }
    return;
  }
  if (ds.cmFind !== undefined) {
    if (ev.key === 'Enter') { ev.preventDefault(); chatFindStep(ev.shiftKey ? -1 : 1); } else if (ev.key === 'Escape') { ev.stopPropagation(); C.find = null; render(); }
    return;
  }
  if (ds.cmDeny !== undefined && ev.key === 'Enter') { ev.preventDefault(); chatAnswer('deny'); return; }
  if (ds.cmOwn !== undefined && ev.key === 'Enter') { ev.preventDefault(); chatAnswer('q-send'); }
}

function inText(el) {
  return !!el && (el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(el.type)));
}

// Runs before the shell's own keys (capture), so an Escape that closes a menu never also stops a turn.
function onChatDocKey(ev) {
  if (!S.session.logged_in) return;
  const mod = ev.ctrlKey || ev.metaKey;
  if (mod && !ev.altKey && (ev.key === 'k' || ev.key === 'K') && !S.dialog) {
    ev.preventDefault();
    (S.view === 'chat' ? Promise.resolve() : go('chat')).then(chatSearchOpen, () => {});
    return;
  }
  if (S.view !== 'chat' || S.dialog) return;
  const s = curSess();
  if (mod && !ev.altKey && (ev.key === 'n' || ev.key === 'N')) { ev.preventDefault(); chatNew(); return; }
  if (mod && (ev.key === 'b' || ev.key === 'B')) { ev.preventDefault(); ACT['cm-side'](); return; }
  if (mod && (ev.key === 'f' || ev.key === 'F') && C.cur) { ev.preventDefault(); chatFindOpen(); return; }
  if (mod && ev.key === '/') { ev.preventDefault(); S.dialog = { type: 'chat-keys' }; render(); return; }
  if (mod && (ev.key === '[' || ev.key === ']')) {
    ev.preventDefault();
    const list = C.list.filter((r) => !r.archived);
    if (!list.length) return;
    const i = list.findIndex((r) => r.id === C.cur);
    const next = list[(i < 0 ? 0 : i + (ev.key === ']' ? 1 : -1) + list.length) % list.length];
    chatOpen(next.id).catch(() => {});
    return;
  }
  if (ev.key === 'Escape') {
    if (C.renaming || (ev.target && ev.target.dataset && ev.target.dataset.cmFind !== undefined)) return;
    if (C.menu) { ev.stopPropagation(); C.menu = ''; render(); return; }
    if (C.editing) { ev.stopPropagation(); C.editing = null; render(); return; }
    if (s && s.busy && !s.ask) { ev.stopPropagation(); chatStop(); }
    return;
  }
  if (C.menu && !mod && !ev.altKey && hook('chatMenuArrow', ev)) return;
  if (mod || ev.altKey || inText(document.activeElement)) return;
  if (C.menu && /^[a-zA-Z1-9]$/.test(ev.key)) {
    const el = app.querySelector(`.cm-menu [data-key="${ev.key.toUpperCase()}"]`);
    if (el) { ev.preventDefault(); el.click(); }
    return;
  }
  if (s && s.ask && /^[1-9]$/.test(ev.key)) {
    const n = Number(ev.key);
    const a = s.ask;
    ev.preventDefault();
    if (a.tool === 'AskUserQuestion') {
      if (!qQuick(a)) return;
      const opts = qList(a)[0].options;
      if (n <= opts.length) ACT['cm-q-opt']({ q: '0', o: String(n - 1) });
      else if (n === opts.length + 1) { const o = app.querySelector('[data-cm-own]'); if (o) o.focus(); }
      return;
    }
    if (n === 1) chatAnswer(a.tool === 'ExitPlanMode' ? 'plan-go' : 'once');
    else if (n === 2 && a.tool !== 'ExitPlanMode' && alwaysText(a)) chatAnswer('always');
    else if (n <= 3) { const d = app.querySelector('#cm-deny'); if (d) d.focus(); }
  }
}

function chatAfterRender() {
  if (S.view !== 'chat') return;
  paintMsgs();
  const ta = app.querySelector('#cm-input');
  if (ta) chatGrow(ta);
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
// feishu.js reaches this view only through hook('chatRelay'), which returns this object; the
// view tells the relay about itself through the relay's hooks feishuHolds (keep a followed
// session attached when leaving it), feishuSent (a message sent here) and feishuAnswered (a
// request answered here). Machine-bound calls answer only for the machine the view shows.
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
  view: () => ({ vm: C.vm, cur: C.cur, prefs: C.prefs, prompts: C.prompts }),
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

// What the pieces that extend the view (chat-compose.js, chat-nav.js, chat-versions.js,
// chat-project.js) use of it.
const CHAT_VIEW = {
  C, curSess, newSess, sessOf, addEntry, blocks, row, cinv, chatSchedule, chatSave, chatSaveDrafts, CHAT_PREFS, CHAT_PROMPTS, TEXT_MAX,
  chatRel, chatCmd, READ_TOOLS, EDIT_TOOLS, hunkCount, editHunks, durOf, spin, tasksRunning, chatDefaultDir, chatRememberDir,
  chatGrow, dd, fileName, shrinkImage, chatBlock, tn, attOf, chatOpen, chatPickHost, chatSendMsg, chatTime, chatUuid, ctrl, fmtTok,
  isPrompt, items, modelLabel, sessOpts, setMeta, splitMsg,
};

piece({
  name: 'chat',
  views: { chat: { draw: vChat, load: async () => { await hook('loadVms'); await chatEnter(); } } },
  actions: ACTIONS,
  dialogs: { 'chat-keys': { draw: keysDialog, cls: 'cm-dlg' }, 'chat-search': { draw: searchDialog, cls: 'cm-dlg wide' }, 'chat-del': { draw: delDialog, cls: 'cm-dlg' }, 'chat-revert': { draw: revertDialog, cls: 'cm-dlg' } },
  hooks: {
    mmdThemeReset, chatEntry, chatSetItems, chatWaitCount, chatRelay: () => CHAT_RELAY, chatView: () => CHAT_VIEW,
  },
  afterRender: chatAfterRender,
});

// The font pickers keep using the menus; this view's toggle serves both.
ACT['cm-menu'] = chatMenuToggle;

if (HAS_DOM) {
  listen('chat-states', (ev) => { try { onStates(ev); } catch (e) { /* the next event repairs the view */ } }).catch(() => {});
  app.addEventListener('input', onChatInput);
  app.addEventListener('keydown', onChatKey);
  app.addEventListener('compositionend', () => { composing = Date.now(); });
  app.addEventListener('paste', onChatPaste);
  document.addEventListener('keydown', onChatDocKey, true);
  app.addEventListener('click', (ev) => {
    if (!C.menu) return;
    const tg = ev.target && ev.target.closest ? ev.target : null;
    if (tg && tg.closest('.cm-wrap, .cm-menu, .cm-row-m, .cm-row')) return;
    C.menu = '';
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
