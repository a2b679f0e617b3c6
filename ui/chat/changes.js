// The chat view's drawing of diffs: a hunk list as a table (unified or side by side, with
// highlighting and find marks), and the changes panel with every file a session changed,
// from which a file or a hunk is undone.
import { curLang, t } from '../core/i18n.js';
import { esc, keeper, tn } from '../core/util.js';
import { I } from '../core/icons.js';
import { dlgActs } from '../core/widgets.js';
import { chatMark, extLang, hlCode, mdGen } from './markdown.js';
import { C, chatRel, onHost } from './stream.js';
import { fileChanges } from './diff.js';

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
