// Small helpers every piece uses: the page's root, the bridge calls, escaping, native errors,
// money and dates, and native texts in the interface language.
// Without a DOM (node's tests) `app` is null and nothing here touches a document.
import { core } from './bridge.js';
import { curLang, hasText, t } from './i18n.js';
import { chainCodes, hasCjk, nativeText, plainChain } from './native.js';

export const HAS_DOM = typeof document !== 'undefined';
export const app = HAS_DOM ? document.getElementById('app') : null;
export const IS_MAC = typeof navigator !== 'undefined' &&
  /mac/i.test((navigator.platform || '') + ' ' + (navigator.userAgent || ''));

/* ---------- bridge ---------- */

export function invoke(cmd, args) { return core.invoke(cmd, args || {}); }
// The headless host (the bridge says which shell): the page is a browser tab, perhaps on
// another computer's screen, with no window of the client's own to minimise or hide, and
// what the client opens does not open there.
export const headlessHost = () => typeof core === 'object' && !!core && !!core.present && core.window === false;
export function listen(ev, cb) { return core.listen(ev, cb); }
// After the client quit: no more calls to the host (the headless host; a window closes).
export function endHost() { if (typeof core === 'object' && core && typeof core.end === 'function') core.end(); }
// The headless host ended without the page's Quit: `cb` runs once, after the page stopped calling it.
export function onHostGone(cb) { if (typeof core === 'object' && core && typeof core.onGone === 'function') core.onGone(cb); }

/* ---------- escaping and native errors ---------- */

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

const CHAT_PREFIX = 'PEXIL [虚拟机·对话] ';
// {code, msg, raw, general, codes}: msg is what the interface shows (nativeText,
// core/native.js), raw the native message, general true when English had no words of its own
// for it, codes every code of the chain (its causes' too), the outermost first.
export function parseErr(e) {
  const text = e && typeof e.message === 'string' && e.message ? e.message : String(e);
  const shown = (code, raw) => {
    const msg = nativeText(code, raw);
    return { code, msg, raw, general: msg !== plainChain(raw) && msg === t('nerr.other'), codes: chainCodes(text) };
  };
  let m = /^([A-Z_]+)\|([\s\S]*)$/.exec(text);
  if (m) return shown(m[1], m[2]);
  m = /PEXIL \[虚拟机·对话\] #([a-z]+) ?([\s\S]*)$/.exec(text);
  if (m) {
    const key = 'chat.ge_' + m[1];
    if (hasText(key)) return { code: '', msg: t(key, { d: m[2] }), raw: m[2], general: false, codes: [] };
    // A code without words of its own: its sentence, said in English where it is known.
    return shown('', m[2]);
  }
  return shown('', text.startsWith(CHAT_PREFIX) ? text.slice(CHAT_PREFIX.length) : text);
}

/* ---------- money and dates ---------- */

export function money(cents) {
  const c = Math.round(Number(cents));
  const a = Math.abs(c);
  return '¥' + (c < 0 ? '-' : '') + Math.floor(a / 100) + '.' + String(a % 100).padStart(2, '0');
}

export const twoDigits = (n) => String(n).padStart(2, '0');
export function day(sec) {
  const d = new Date(Number(sec) * 1000);
  if (curLang() === 'en') return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
  return String(d.getFullYear()).padStart(4, '0') + '-' + twoDigits(d.getMonth() + 1) + '-' + twoDigits(d.getDate());
}

// A store of values made per object: `kept(key, sig, make)` gives what `make` made for `key`
// while `sig` (a list of what the value depends on) holds the same values, else makes it
// again. For drawings dear to make that depend on few things.
export function keeper() {
  const made = new WeakMap();
  return (key, sig, make) => {
    const hit = made.get(key);
    if (hit && hit.sig.length === sig.length && hit.sig.every((v, i) => v === sig[i])) return hit.value;
    const value = make();
    made.set(key, { sig, value });
    return value;
  };
}

/* ---------- native texts in the interface language ---------- */

// A text with a count {n}: English says one thing in its singular form (the key and "_1").
export function tn(key, n, more) {
  const p = Object.assign({}, more, { n });
  if (curLang() === 'en' && Number(n) === 1 && hasText(key + '_1')) return t(key + '_1', p);
  return t(key, p);
}

export function localMsg(msg, fallback) {
  return msg && (curLang() === 'zh' || !hasCjk(msg)) ? msg : fallback;
}

const PM_STEPS = ['precheck', 'pexil', 'image', 'import', 'config', 'boot', 'vpn', 'migrate', 'update', 'done'];
export function progressMsg(p) {
  if (!p) return '';
  if (curLang() !== 'en') return p.msg || '';
  if (p.step === 'share_move' && p.total) return t('share.moving', { done: p.done, total: p.total });
  if (p.sub) return t('step.' + p.sub) + '…';
  // VirtualBox's package manager has started: it runs to its end.
  if (p.step === 'pexil' && p.cancelable === false) return t('pm.pexil_final');
  return PM_STEPS.includes(p.step) ? t('pm.' + p.step) : '';
}

// Busy labels are dictionary keys of the busy family; a caller may also set a ready text.
export const busyText = (b) => (/^busy\.[a-z_]+$/.test(b) ? t(b) : b);
