// The chat view's diffs: the line diff of an edit (or the agent's own structured patch),
// the edit card's hunks, and the changes panel with every file a session changed, from
// which a file or a hunk is undone.
import { curLang, t } from '../core/i18n.js';
import { esc, keeper, tn } from '../core/util.js';
import { I } from '../core/icons.js';
import { dlgActs } from '../core/widgets.js';
import { chatMark, extLang, hlCode, mdGen } from './markdown.js';
import { blocks, C, chatRel, EDIT_TOOLS, onHost } from './stream.js';

const DIFF_PAIRS_MAX = 160000;

const pop32 = (v) => {
  let c = v - ((v >>> 1) & 0x55555555);
  c = (c & 0x33333333) + ((c >>> 2) & 0x33333333);
  return Math.imul((c + (c >>> 4)) & 0x0F0F0F0F, 0x01010101) >>> 24;
};

// Line diff by the longest common subsequence; removals before additions on ties. The
// lengths L(i, j) of the longest common subsequences of the lines of `a` from i on and of
// `b` from j on are kept bit-parallel, a row per line of `a` and a bit per line of `b`
// (Hyyrö's bit-vector form), so a table of 300 by 300 lines is 300 rows of 10 words.
export function lineDiff(a, b) {
  const x = String(a).split('\n');
  const y = String(b).split('\n');
  const n = x.length;
  const m = y.length;
  if (n * m > DIFF_PAIRS_MAX) return x.map((l) => ['-', l]).concat(y.map((l) => ['+', l]));
  const W = (m + 31) >>> 5;
  // Bit p of a line's mask: line m-1-p of b is that line (b is read from its end).
  const masks = new Map();
  for (let p = 0; p < m; p++) {
    let mk = masks.get(y[m - 1 - p]);
    if (!mk) masks.set(y[m - 1 - p], mk = new Uint32Array(W));
    mk[p >>> 5] |= 1 << (p & 31);
  }
  // Row k has taken the last k lines of a; its zero bits among the first q count L(n-k, m-q).
  const bits = new Uint32Array((n + 1) * W);
  bits.fill(0xFFFFFFFF, 0, W);
  for (let k = 1; k <= n; k++) {
    const mk = masks.get(x[n - k]);
    const o = k * W;
    if (!mk) { bits.copyWithin(o, o - W, o); continue; }
    let carry = 0;
    for (let w = 0; w < W; w++) {
      const v = bits[o - W + w];
      const sum = v + ((v & mk[w]) >>> 0) + carry;
      carry = sum > 0xFFFFFFFF ? 1 : 0;
      bits[o + w] = sum | (v & ~mk[w]);
    }
  }
  const L = (i, j) => {
    const o = (n - i) * W;
    const q = m - j;
    let z = 0;
    let w = 0;
    for (; w < q >>> 5; w++) z += 32 - pop32(bits[o + w]);
    if (q & 31) z += (q & 31) - pop32((bits[o + w] & ((1 << (q & 31)) - 1)) >>> 0);
    return z;
  };
  const rows = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) { rows.push([' ', x[i]]); i++; j++; } else if (L(i + 1, j) >= L(i, j + 1)) rows.push(['-', x[i++]]);
    else rows.push(['+', y[j++]]);
  }
  while (i < n) rows.push(['-', x[i++]]);
  while (j < m) rows.push(['+', y[j++]]);
  return rows;
}

export function editDiff(b) {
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

// An edit's hunks depend only on its tool use and the patch its result carried: worked out
// once per block and patch (the line diff is quadratic).
const HUNKS = keeper();
export function editHunks(b, s) {
  const patch = s && s.patch[b.id];
  return HUNKS(b, [patch], () => editHunksOf(b, patch));
}

function editHunksOf(b, patch) {
  if (Array.isArray(patch) && patch.length) {
    return patch.map((h) => ({
      o: Number(h.oldStart) || 0, n: Number(h.newStart) || 0, num: true,
      rows: (h.lines || []).filter((l) => !String(l).startsWith('\\')).map((l) => [l[0] === '+' || l[0] === '-' ? l[0] : ' ', String(l).slice(1)]),
    }));
  }
  return [{ o: 1, n: 1, num: b.name === 'Write', rows: editDiff(b) }];
}

export function hunkCount(hunks) {
  let add = 0;
  let del = 0;
  for (const h of hunks) for (const [sg] of h.rows) { if (sg === '+') add++; else if (sg === '-') del++; }
  return { add, del };
}

// The drawing of a hunk list is kept for the last options it was drawn with (a hunk button
// is a function: such drawings are made afresh).
const DRAWN = keeper();
export function diffHtml(hunks, o = {}) {
  if (o.hunkBtn) return diffDraw(hunks, o);
  return DRAWN(hunks, [o.max, o.ctx, o.lang, !!o.split, o.hl, mdGen, curLang()], () => diffDraw(hunks, o));
}

function diffDraw(hunks, o) {
  const out = [];
  // Rows past `max` are only counted: they are cut below.
  const cell = (text) => (o.max && out.length >= o.max ? '' : text === '' ? ' ' : o.lang ? hlCode(text, o.lang) : esc(text));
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
    rows = rows.slice(0, o.max).concat(`<tr class="gap"><td colspan="${o.split ? 6 : 4}">${tn('chat.more_lines', cut)}</td></tr>`);
  }
  const html = `<table class="cm-dt${o.split ? ' split' : ''}">${rows.join('')}</table>`;
  return o.hl ? chatMark(html, o.hl) : html;
}

export const diffLines = (rows, max, q) => diffHtml([{ o: 1, n: 1, num: false, rows }], { max, ctx: 2, hl: q });

export function fileChanges(s) {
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

export function diffPanel(s) {
  const files = fileChanges(s);
  const add = files.reduce((n, f) => n + f.add, 0);
  const del = files.reduce((n, f) => n + f.del, 0);
  const head = `<div class="cm-dp-h"><b>${t('chat.changes')}</b><span class="muted">${tn('chat.n_files_short', files.length)}</span>` +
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

export function revertDialog(d) {
  return `<h2 id="dt">${t('chat.revert_t')}</h2><p>${t('chat.revert_p', { f: `<code>${esc(chatRel(d.path))}</code>` })}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger-solid" data-act="cm-revert">${t('chat.revert_file')}</button>`);
}
