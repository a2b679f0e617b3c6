// The chat view's diffs: the line diff of an edit (or the agent's own structured patch),
// the edit card's hunks and every file a session changed with its edits; drawn by changes.js.
import { keeper } from '../core/util.js';
import { blocks, chatRel, EDIT_TOOLS } from './stream.js';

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
