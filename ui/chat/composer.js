// The chat view's composer: the message the user writes with its attachments, the mode,
// model, effort and folder menus, and the view's input and keys.
import { t } from '../core/i18n.js';
import { ACT, hook, S } from '../core/pieces.js';
import { app, esc } from '../core/util.js';
import { I } from '../core/icons.js';
import { render } from '../shell/render.js';
import { dd, MENU, menuItem } from '../shell/menus.js';
import { go } from '../shell/nav.js';
import {
  C, chatSaveDrafts, curSess, EFFORTS, fileName, modeKey, MODELS, MODES, qKind, qList, qQuick,
} from './stream.js';
import { chatNew, chatOpen, chatSearchGo, chatSearchOpen, chatSearchSoon } from './session.js';
import { chatAnswer, chatBridge, chatDefaultDir, chatRecentDirs, chatSetMode, chatStop, chatSubmit, hostxOn } from './send.js';
import { attChip, chatFindOpen, chatFindStep, MSG_HTML } from './render.js';
import { alwaysText } from './cards.js';

// When the last input-method composition ended, and the pending save of the drafts.
let composing = 0;
let draftTimer = 0;
let searchAsks = 0;

export const modelLabel = (m) => {
  const r = /(opus|sonnet|haiku|fable)(?:[-_.](\d+)(?:[-_.](\d{1,2})(?!\d))?)?/i.exec(String(m || ''));
  if (!m) return t('chat.m_' + C.prefs.model);
  if (!r) return String(m);
  const name = r[1].charAt(0).toUpperCase() + r[1].slice(1).toLowerCase();
  return r[2] ? `${name} ${r[2]}${r[3] ? '.' + r[3] : ''}` : name;
};

export function modelMenu(s) {
  const cur = (s && s.modelPick) || (s && MODELS.find((m) => String(s.model).toLowerCase().includes(m))) || C.prefs.model;
  const eff = (s && s.effort) || C.prefs.effort;
  // The current model carries the check mark, the others their digit (pressed while open, it chooses).
  const rows = MODELS.map((m, i) => menuItem('cm-set-model', m === cur, t('chat.m_' + m), '', ` data-v="${m}" data-key="${i + 1}"`)
    .replace('<span class="cm-mi-c"></span>', `<span class="cm-mi-c"><span class="cm-num">${i + 1}</span></span>`)).join('');
  const seg = EFFORTS.map((e) => `<button class="cm-seg${e === eff ? ' on' : ''}" data-act="cm-set-effort" data-v="${e}" aria-pressed="${e === eff}">${t('chat.e_' + e)}</button>`).join('');
  return `<div class="cm-menu up" role="menu">${rows}<div class="cm-sep"></div><div class="cm-eff"><span>${t('chat.effort')}</span><div class="cm-segs">${seg}</div></div></div>`;
}

export function modeMenu(s) {
  const cur = (s && s.mode) || C.prefs.mode;
  return `<div class="cm-menu up" role="menu">${MODES.map((m) => menuItem('cm-set-mode', m === cur, t('chat.mode_' + modeKey(m)), t('chat.moded_' + modeKey(m)), ` data-v="${m}"`, m === 'bypassPermissions' ? 'danger' : '')).join('')}</div>`;
}

function folderMenu() {
  const cur = C.newDir || chatDefaultDir();
  const kind = hostxOn() ? 'host' : 'cwd';
  const rows = chatRecentDirs().map((d, i) => menuItem('cm-dir', d[kind] === cur[kind], esc(fileName(d[kind])), esc(d[kind]), ` data-i="${i}"`)).join('');
  // Off: the user may turn it on. On but still connecting: said, so that a new session's
  // folder on this computer is no surprise.
  const b = chatBridge();
  const open = (key) => `<button class="linklike" data-act="hostx-open" data-id="${esc(C.vm)}">${t(key)}</button>`;
  const warn = !b.on ? `<div class="cm-mwarn">${t('chat.hostx_off')} ${open('chat.hostx_open')}</div>`
    : !b.ready ? `<div class="cm-mwarn">${t('chat.hx_connecting')} ${open('chat.hx_open_panel')}</div>` : '';
  const other = `<button class="cm-mi" data-act="cm-dir-other"><span class="cm-mi-c"></span><span class="cm-mi-t"><b>${t('chat.dir_other')}</b></span></button>`;
  return `<div class="cm-menu up" role="menu"><div class="cm-mh">${t(hostxOn() ? 'chat.dir_host' : 'chat.dir_vm')}</div>${rows}${other}${warn}</div>`;
}

export function composer(s) {
  const mode = (s && s.mode) || C.prefs.mode;
  const busy = s && s.busy;
  const stop = busy && !C.draft.text.trim() && !C.draft.atts.length;
  let ph = t('chat.ph');
  if (!s) ph = t('chat.ph_new') + t('chat.ph_new_at', { where: t(hostxOn() ? 'chat.ph_new_host' : 'chat.ph_new_vm') });
  else if (s.retry) ph = t('chat.ph_retry');
  else if (busy) ph = t('chat.ph_busy');
  const wrapMenu = (m, label, menu) => `<div class="cm-wrap">${dd(m, label)}${MENU.open === m ? menu : ''}</div>`;
  const dir = C.newDir || chatDefaultDir();
  const folder = s ? '' : wrapMenu('folder', `<span class="cm-ell">${esc(fileName(dir.host || dir.cwd))}</span>`, folderMenu());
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
export const TEXT_MAX = 200000;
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
export async function shrinkImage(blob, name) {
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

export function chatPickFiles() {
  const f = document.createElement('input');
  f.type = 'file';
  f.multiple = true;
  f.onchange = async () => { for (const file of Array.from(f.files || [])) await chatAddBlob(file, file.name); };
  f.click();
}

export function onChatPaste(ev) {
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
    return attChip(a).replace('<span class="cm-att"', `<span class="cm-att it" data-act="cm-att-view" data-i="${i}" role="button" tabindex="0"`).replace(/<\/span>$/, rm(i) + '</span>');
  }).join('');
  const notes = atts.filter((a) => a.note).map((a) => esc(a.note)).join('；');
  return `<div class="cm-atts">${items}</div>${notes ? `<div class="cm-att-n">${notes}</div>` : ''}`;
}

/* ---------- input and keys ---------- */

export function chatGrow(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(220, Math.max(30, ta.scrollHeight)) + 'px';
}

export function onChatInput(ev) {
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
    chatSearchSoon();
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

export function compositionEnded() {
  composing = Date.now();
}

const imeEnter = (ev) => ev.isComposing || ev.keyCode === 229 || Date.now() - composing < 80;

export function onChatKey(ev) {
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
export function onChatDocKey(ev) {
  if (!S.session.logged_in) return;
  const mod = ev.ctrlKey || ev.metaKey;
  if (mod && !ev.altKey && (ev.key === 'k' || ev.key === 'K') && !S.dialog) {
    ev.preventDefault();
    // Only the newest press opens the search, once the page is there: an earlier one whose
    // page took a while would open it again after the user closed it.
    const ask = ++searchAsks;
    (S.view === 'chat' ? Promise.resolve() : go('chat')).then(() => {
      if (ask === searchAsks && S.view === 'chat' && !S.dialog) chatSearchOpen();
    }, () => {});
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
    if (MENU.open) { ev.stopPropagation(); MENU.open = ''; render(); return; }
    if (C.editing) { ev.stopPropagation(); C.editing = null; render(); return; }
    if (s && s.busy && !s.ask) { ev.stopPropagation(); chatStop(); }
    return;
  }
  if (MENU.open && !mod && !ev.altKey && hook('chatMenuArrow', ev)) return;
  const typing = inText(document.activeElement);
  // A menu's keys work from the composer too, not from other fields.
  if (MENU.open && !mod && !ev.altKey && /^[a-zA-Z1-9]$/.test(ev.key) && (!typing || document.activeElement.id === 'cm-input')) {
    const el = app.querySelector(`.cm-menu [data-key="${ev.key.toUpperCase()}"]`);
    if (el) { ev.preventDefault(); el.click(); return; }
  }
  if (mod || ev.altKey || typing) return;
  if (MENU.open && /^[a-zA-Z1-9]$/.test(ev.key)) return;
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
