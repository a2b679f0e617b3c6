// The page is built from pieces: the shell (shell/shell.js) and one module per feature
// (account, machines, console, routes, upgrade, look, settings, tips, the chat view, ...).
// The page's entry (main.js) imports each piece's module after the shell's; it registers the
// piece once, with
//
//   piece({ name, state, views, actions, dialogs, hooks, afterRender, texts })
//
//   name         unique among the pieces
//   state        fields the piece adds to S, with their start values
//   views        S.view -> function returning that page's HTML, or {draw, load}: load
//                (async) is what `go` runs to fill the page when it is entered (into VIEWS)
//   actions      data-act name -> async (data, ev) handler                 (into ACT)
//   dialogs      S.dialog.type -> draw(d) returning the dialog's inner HTML,
//                or {draw, cls} with the extra class of its frame          (into DLG)
//   hooks        named functions the shell and other pieces call through
//                hook(name, ...args), which does nothing while no piece has one (into HOOKS)
//   afterRender  run after every render, in the order the pieces registered
//   texts        {zh, en}: the piece's slice of the dictionary, the same keys in both
//                languages (English-only singular forms ending "_1" aside)
//
// A name already taken (piece, field of S, view, action, dialog type, hook, text key), an
// unknown member or a slice whose languages differ is refused with an error while the module
// runs, before anything of the piece is taken, so the first test that loads the page shows
// the clash. The tables stay plain objects: an entry may later be wrapped or replaced by
// assignment (a later piece extending an action, a test standing in for a piece not built).
// The shell draws, enters and lights the tabs of the views the pieces register, and calls
// the hooks they offer; a hook no piece offers is a fault the page's tests report, so a
// piece that asks for one lands together with the piece that answers it. A piece's module
// imports the core, the shell and the modules of its own feature (the chat view's pieces
// share ui/chat/), never another piece's module: pieces reach each other through these tables.
import { addTexts } from './i18n.js';

export const S = {};
export const ACT = {};
export const VIEWS = {};
export const DLG = {};
export const HOOKS = {};
export const PIECES = [];

const PIECE_MEMBERS = ['name', 'state', 'views', 'actions', 'dialogs', 'hooks', 'afterRender', 'texts'];

export function piece(def) {
  const name = def && def.name;
  if (typeof name !== 'string' || !name) throw new Error('piece: a piece needs a name');
  const refuse = (why) => { throw new Error(`piece ${name}: ${why}`); };
  if (PIECES.some((p) => p.name === name)) refuse('registered twice');
  for (const k of Object.keys(def)) if (!PIECE_MEMBERS.includes(k)) refuse(`unknown member ${k}`);
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const dialogs = {};
  for (const [type, d] of Object.entries(def.dialogs || {})) {
    dialogs[type] = typeof d === 'function' ? { draw: d, cls: '' } : { draw: d && d.draw, cls: (d && d.cls) || '' };
  }
  const views = {};
  for (const [name, v] of Object.entries(def.views || {})) {
    views[name] = typeof v === 'function' ? { draw: v, load: null } : { draw: v && v.draw, load: (v && v.load) || null };
  }
  const parts = [
    ['state field', S, def.state, null],
    ['view', VIEWS, views, (v) => typeof v.draw === 'function' && (!v.load || typeof v.load === 'function')],
    ['action', ACT, def.actions, (f) => typeof f === 'function'],
    ['dialog', DLG, dialogs, (d) => typeof d.draw === 'function'],
    ['hook', HOOKS, def.hooks, (f) => typeof f === 'function'],
  ];
  for (const [what, table, entries, ok] of parts) {
    for (const [k, v] of Object.entries(entries || {})) {
      if (own(table, k)) refuse(`${what} ${k} is taken`);
      if (ok && !ok(v)) refuse(`${what} ${k} is not a function`);
    }
  }
  if (def.afterRender !== undefined && typeof def.afterRender !== 'function') refuse('afterRender is not a function');
  // The dictionary checks the slice whole before it merges it, and throws on a fault.
  if (def.texts) addTexts(def.texts, name);
  for (const [, table, entries] of parts) Object.assign(table, entries || {});
  PIECES.push({ name, afterRender: def.afterRender || null });
}

// Calls the named function a piece offers, when one does.
export function hook(name, ...args) {
  const f = HOOKS[name];
  return typeof f === 'function' ? f(...args) : undefined;
}
