// Moving between the page's views: `go` (draw at once, then load what the view shows),
// `enter` (the first screen after start-up or a login) and the log reload.
import { hook, S, VIEWS } from '../core/pieces.js';
import { invoke, parseErr } from '../core/util.js';
import { homeView, render } from './render.js';

export async function go(view) {
  if (view === 'settings' && S.view !== 'settings') S.setQ = '';
  S.view = view;
  S.dialog = null;
  S.listOpen = false;
  S.renaming = null;
  S.loadErr = '';
  render();
  // What the page shows is loaded by the piece that registered it.
  const v = VIEWS[view];
  try {
    if (v && typeof v.load === 'function') await v.load();
  } catch (e) {
    S.loadErr = parseErr(e).msg;
  }
  render();
}

// When the system-image status was last asked for (ms; 0: not yet this session).
let imageAskedAt = 0;

// The system-image status into S.imageStatus; a failure keeps the old one.
export async function readImageStatus() {
  imageAskedAt = Date.now();
  try { S.imageStatus = await invoke('image_status'); } catch (e) { /* keep the old status */ }
}

// The last reading is older than the version poll's period.
export const imageStatusStale = () => Date.now() - imageAskedAt > 600000;

export async function enter() {
  // A page the user goes to while the lists load stays (the machines arrive after it).
  const from = S.view;
  const stays = () => S.view !== from || S.view === 'settings' || S.view === 'billing';
  const account = Promise.resolve(hook('loadAccount')).catch(() => true);
  const ann = Promise.resolve(hook('loadAnnouncements')).catch(() => {});
  Promise.resolve(hook('loadTips')).then(() => render(), () => {});
  readImageStatus().then(() => render());
  Promise.resolve(hook('checkUpdate', false)).catch(() => {});
  await hook('loadVms');
  if (!(S.vms && S.vms.vms && S.vms.vms.length)) {
    if ((await account) === false) return;
    await ann;
    if (!stays()) S.view = homeView();
    if (S.view === 'setup') Promise.resolve(hook('loadPrecheck')).catch(() => {});
    render();
    return;
  }
  if (!stays()) S.view = 'dash';
  render();
  account.then((ok) => { if (ok !== false && S.session.logged_in) render(); });
  ann.then(() => render());
  if (S.view === 'dash') loadLogs().then(() => render());
}

export async function loadLogs() {
  try {
    const rows = await invoke('get_logs', { limit: 200 });
    if (Array.isArray(rows)) S.logs = rows;
  } catch (e) { /* keep the old entries */ }
}
