// Safe Markdown for the chat view. Agent text is untrusted: the whole line is escaped first
// and only a small fixed set of forms is recognised on the escaped text, so no markup of the
// agent ever reaches the page. Code is highlighted with highlight.js, formulas typeset with
// KaTeX (never trusted) and diagrams drawn with Mermaid (strict security level); each library
// is loaded from vendor/ the first time a message needs it, and the source shows until then.
import { curLang, t } from '../core/i18n.js';
import { esc, HAS_DOM } from '../core/util.js';

export const MD_CACHE = new Map();
const MD_CACHE_MAX = 600;
const VEND = {};
const MMD = new Map();
let mmdQ = [];
let mmdN = 0;
let mmdBusy = false;
let mmdReady = false;
// Set by the renderer (mdWhenChanged): empties its message-area cache and schedules a redraw.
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
export let mdGen = 0;
export function mdWhenChanged(fn) {
  mdOnChange = fn;
}

export function mdChanged() {
  mdGen++;
  MD_CACHE.clear();
  if (typeof mdOnChange === 'function') mdOnChange();
}

/* ---------- libraries ---------- */

export function vendor(file, css) {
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
export function chatMark(html, q) {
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

export function hlCode(code, lang) {
  const name = code.length > 80000 ? '' : hlLang(lang);
  if (!name) return esc(code);
  try {
    return globalThis.hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch (e) {
    return esc(code);
  }
}

export function extLang(p) {
  const base = String(p || '').split(/[\\/]/).pop();
  if (base === 'Dockerfile' || base === 'Makefile') return base;
  const m = /\.([A-Za-z0-9]{1,10})$/.exec(base);
  return m ? m[1] : '';
}

const codeOpen = (lang) => `<div class="cm-code"><div class="cm-code-h"><span>${esc(lang)}</span><button class="cm-copy" data-act="cm-copy-code">${t('chat.copy')}</button></div><pre><code class="hljs">`;
const CODE_CLOSE = '</code></pre></div>';

function codeBlock(code, lang, q) {
  return codeOpen(lang) + chatMark(hlCode(code, lang), q) + CODE_CLOSE;
}

/* ---------- code of a reply still streaming ---------- */

// Such a block is drawn in chunks of whole lines. A chunk ends at a line after which the
// highlighter is back at the language's top level, so the chunks drawn stay as they are and
// a new line costs only the last one; every HC_MIN lines without highlighting, and after
// HC_MAX lines inside one construct (a string or comment that does not end) the chunk is
// drawn plain. A chunk is closed only once the line after it is complete, so the chunks
// follow from the text alone, however it arrived.
const HC_MIN = 16;
const HC_MAX = 256;
const HC_ROOT = new Map();
export const hcWrap = (h) => '<span class="cm-hc">' + h + '</span>';

function hlRun(code, name) {
  try {
    const r = globalThis.hljs.highlight(code, { language: name, ignoreIllegals: true });
    if (!HC_ROOT.has(name)) HC_ROOT.set(name, globalThis.hljs.highlight('', { language: name, ignoreIllegals: true })._top);
    return { html: r.value, top: r._top === HC_ROOT.get(name) };
  } catch (e) {
    return { html: esc(code), top: true };
  }
}

// A code block opening in a streaming reply: its state, fed its complete lines by liveCode.
export function liveCodeStart(lang, q) {
  return { lang, q, open: codeOpen(lang), lines: [], size: 0, name: null, chunks: [], at: 0, next: HC_MIN };
}

// The block's drawing from its lines so far and the partial line `rest` (null once the
// block's fence has closed): {open, chunks, n, tail}; the chunks' list only grows while
// the highlighting does not change (the library loading, the 80000 characters passed).
export function liveCode(c, rest) {
  const lines = c.lines;
  const size = c.size + (rest === null ? -1 : rest.length);
  const lang = size > 80000 ? '' : hlLang(c.lang);
  if (lang !== c.name) { c.name = lang; c.chunks = []; c.at = 0; c.next = HC_MIN; }
  for (let b = Math.max(c.next, c.at + HC_MIN); b < lines.length; b = c.next) {
    const text = lines.slice(c.at, b).join('\n') + '\n';
    const r = lang ? hlRun(text, lang) : { html: esc(text), top: true };
    if (r.top || b - c.at >= HC_MAX) {
      c.chunks.push(chatMark(r.top ? r.html : esc(text), c.q));
      c.at = b;
      c.next = b + HC_MIN;
    } else c.next = b + 1;
  }
  const left = lines.slice(c.at);
  const tail = rest === null ? left.join('\n') : left.map((l) => l + '\n').join('') + rest;
  return { open: c.open, chunks: c.chunks, n: c.chunks.length, tail: chatMark(lang ? hlRun(tail, lang).html : esc(tail), c.q) };
}

export const liveCodeHtml = (d) => d.open + d.chunks.slice(0, d.n).map(hcWrap).join('') + hcWrap(d.tail) + CODE_CLOSE;

// Adds one complete line to a streaming block.
export function liveCodeLine(c, line) {
  const l = (line.endsWith('\r') ? line.slice(0, -1) : line).split(MK).join('\uFFFD');
  c.lines.push(l);
  c.size += l.length + 1;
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

export function mmdThemeReset() {
  MMD.clear();
  mmdQ = [];
  mmdReady = false;
  mdChanged();
}

/* ---------- inline forms ---------- */

const URL_STOP = '\\s<>()（）"\'';

// The first index of `re` (global) at or after a position, for positions that only grow:
// each search starts where the last one's answer no longer holds, so a line is read once.
function ahead(text, re) {
  let from = -1;
  let hit = -1;
  return (pos) => {
    if (from < 0 || (hit >= 0 && hit < pos)) {
      re.lastIndex = pos;
      const m = re.exec(text);
      hit = m ? m.index : -1;
      from = pos;
    }
    return hit;
  };
}

// Formulas out of a raw line, code spans left as they are, in one pass from the left: where
// a "`", "\(" or "$" opens a form, the form is taken whole (a code span; a formula in
// backslash-brackets up to the first closing one; dollar-text, a formula when it reads as
// one), else the pass moves on one character.
function mathOut(line, maths) {
  const tick = ahead(line, /`/g);
  const close = ahead(line, /\\\)/g);
  const stop = ahead(line, /[\n\r\u2028\u2029]/g);
  const opener = /[`$]|\\\(/g;
  const dollar = /\$([^\s$][^$\n]{0,299})\$(?![\w$])/y;
  let out = '';
  let done = 0;
  for (let m = opener.exec(line); m; m = opener.exec(line)) {
    const p = m.index;
    let end = -1;
    let src = null;
    if (line[p] === '`') {
      // A run of k backticks closes at the next run at least as long, else pairs up in itself.
      let k = 1;
      while (line[p + k] === '`') k++;
      const r = tick(p + k);
      let n = 0;
      while (r >= 0 && n < k && line[r + n] === '`') n++;
      if (r >= 0 && n === k) end = r + k;
      else if (k > 1) end = p + 2 * (k >> 1);
    } else if (line[p] === '\\') {
      const q = close(p + 3);
      const t = stop(p + 2);
      if (q >= 0 && (t < 0 || t > q)) { end = q + 2; src = line.slice(p + 2, q); }
    } else {
      dollar.lastIndex = p;
      const d = dollar.exec(line);
      if (d) {
        end = p + d[0].length;
        if (/[\\^_{}]/.test(d[1]) && !/\s$/.test(d[1])) src = d[1];
      }
    }
    if (end < 0) { opener.lastIndex = p + 1; continue; }
    if (src !== null) {
      maths.push(src);
      out += line.slice(done, p) + MK + 'F' + (maths.length - 1) + MK;
      done = end;
    }
    opener.lastIndex = end;
  }
  return out + line.slice(done);
}

function chatMdInline(line, q) {
  const maths = [];
  const codes = [];
  // 1. Formulas come out of the raw line, except inside backtick code spans.
  let raw = mathOut(String(line), maths);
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

export const mdHtml = (src, q, live) => mdBlocks(String(src == null ? '' : src).split(MK).join('\uFFFD'), q || '', !!live);

export function md(src, q, live) {
  // The drawing holds words of the interface (the copy button, a diagram's failure): one per language.
  const key = curLang() + (q || '') + '\u0001' + (live ? '1' : '0') + String(src);
  const hit = MD_CACHE.get(key);
  if (hit !== undefined) return hit;
  const html = mdHtml(src, q, live);
  if (MD_CACHE.size >= MD_CACHE_MAX) MD_CACHE.clear();
  MD_CACHE.set(key, html);
  return html;
}

export function mdBlocks(src, q, live) {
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
  // The first line from k on that ends a display formula, per closing mark: found for every
  // line in one pass from the end the first time a formula opens.
  const ends = {};
  const endFrom = (close, k) => {
    if (!ends[close]) {
      const e = ends[close] = new Int32Array(lines.length + 1).fill(-1);
      for (let x = lines.length - 1; x >= 0; x--) e[x] = lines[x].trimEnd().endsWith(close) ? x : e[x + 1];
    }
    return ends[close][k];
  };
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
      const j = first.trimEnd().endsWith(close) ? i : endFrom(close, i + 1);
      if (j >= 0) {
        const text = j === i ? first.trimEnd().slice(0, -2) : [first, ...lines.slice(i + 1, j), lines[j].trimEnd().slice(0, -2)].join('\n');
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
