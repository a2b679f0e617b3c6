// Native events (progress, log), the busy runner every long machine operation goes through,
// the timers and the start-up sequence.
import { t } from '../core/i18n.js';
import { hook, HOOKS, S } from '../core/pieces.js';
import { app, headlessHost, invoke, listen, parseErr } from '../core/util.js';
import { logLine, toast } from '../core/widgets.js';
import { render } from './render.js';
import { enter, loadLogs, readImageStatus } from './nav.js';
import { inField, openQuit } from './input.js';

/* ---------- native events, progress and log ---------- */

export function speedSample(done, now) {
  const dl = S.dl;
  const last = dl && dl.samples[dl.samples.length - 1];
  // The first sample of a (resumed) download is a starting point, never speed.
  if (!last || done < last.d) {
    S.dl = { samples: [{ t: now, d: done }], speed: 0 };
    return;
  }
  dl.samples.push({ t: now, d: done });
  while (dl.samples.length > 2 && now - dl.samples[1].t >= 5000) dl.samples.shift();
  const first = dl.samples[0];
  const span = (now - first.t) / 1000;
  dl.speed = span < 2 ? 0 : (done - first.d) / span;
}

export function onProgress(ev) {
  const p = (ev && ev.payload) || {};
  // The client update's progress belongs to its own dialog.
  if (p.step === 'update' && S.dialog && S.dialog.type === 'updating') {
    hook('updProgress', p);
    return;
  }
  S.progress = p;
  hook('stepsOnProgress', p);
  if (p.step === 'image') {
    S.sawImage = true;
    if (p.done !== undefined && p.done !== null) speedSample(Number(p.done), performance.now());
  }
  if (S.view === 'installing' || S.busy) render();
}

function onLog(ev) {
  const l = ev && ev.payload;
  if (!l) return;
  S.logs.push(l);
  if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
  const lb = app && app.querySelector('.log .lb');
  if (!lb) return;
  const none = lb.querySelector('.none');
  if (none) none.remove();
  lb.insertAdjacentHTML('beforeend', logLine(l));
  lb.scrollTop = lb.scrollHeight;
}

export async function runBusy(label, fn, vmId, cancelable, skipSteps) {
  S.busy = label;
  S.busyVm = vmId || '';
  S.progress = null;
  hook('stepsReset');
  S.stepsSkip = skipSteps || null;
  S.err = null;
  S.conn = null;
  S.cancelable = !!cancelable;
  render();
  let cancelled = false;
  try {
    await fn();
    S.err = null;
  } catch (e) {
    const { code, msg, general } = parseErr(e);
    if (code === 'CANCELLED') {
      cancelled = true;
    } else if (code === 'RUN_LIMIT') {
      try { await hook('loadVms'); } catch (e2) { /* the dialog opens anyway */ }
      S.dialog = { type: 'runlimit', target: vmId };
    } else if (code === 'NEED_VIRTUALBOX') {
      S.dialog = { type: 'virtualbox', installOnly: true };
    } else {
      // A message English has no words for leaves the problem card's own explanation.
      S.err = { vmId, code, msg: general ? '' : msg };
    }
  }
  S.busy = '';
  S.busyVm = '';
  S.cancelable = false;
  try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
  try { await hook('loadAccount'); } catch (e) { /* keep the old account */ }
  await loadLogs();
  render();
  // Said once the busy card is gone and the lists show what the cancel left.
  if (cancelled) toast(t('toast.cancelled'));
}

/* ---------- polls and timers ---------- */

let lastPoll = 0;

async function pollVersions() {
  if (!S.session.logged_in || Date.now() - lastPoll < 60000) return;
  lastPoll = Date.now();
  if (!S.busy && !S.updRunning) await hook('checkUpdate', false);
  // Whatever the page shows: a user who stays in the chat still gets the system update offered.
  await readImageStatus();
  render();
}

export const pageVisible = () => !document.hidden;
export const jsonText = (v) => JSON.stringify(v === undefined ? null : v);

// A periodic job that never overlaps itself and never lets a failure escape.
export function guardedTimer(ms, work) {
  let running = false;
  setInterval(async () => {
    if (running) return;
    running = true;
    try { await work(); } catch (e) { /* the loaders keep their old data */ } finally { running = false; }
  }, ms);
}

export function startTimers() {
  // step clock: the elapsed seconds of the current start-up step
  guardedTimer(1000, () => {
    if (pageVisible() && S.steps && S.steps.cur && (S.busy || S.view === 'installing')) render();
  });
  guardedTimer(600000, pollVersions);
  guardedTimer(4000, async () => {
    hook('maybePromptUpdate');
    if (!pageVisible() || S.busy || S.renaming || S.listOpen || S.routeMenu) return;
    if (S.dialog && S.dialog.type !== 'lan' && S.dialog.type !== 'hostx') return;
    // The chat page shows the machine's host bridge as it is now; its composer keeps what
    // is typed through a redraw, as it does while a reply streams in.
    const chat = S.view === 'chat';
    if ((S.view !== 'dash' && S.view !== 'settings' && !chat) || (!chat && inField())) return;
    if (!HOOKS.loadVms) return;
    const before = jsonText(S.vms);
    await hook('loadVms');
    if (jsonText(S.vms) !== before) render();
  });
  document.addEventListener('visibilitychange', () => {
    if (pageVisible() && Date.now() - lastPoll > 600000) pollVersions();
  });
}

/* ---------- start-up ---------- */

// Runs once every piece has registered (main.js).
export async function startup() {
  render();
  try {
    await listen('progress', onProgress);
    await listen('log', onLog);
    await listen('poll-tick', () => pollVersions());
    await listen('net-unstable', async () => {
      try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
      if (!S.routeMenu) render();
    });
    await listen('confirm-close', () => {
      // Without a window of its own there is nothing to hide: closing is quitting.
      if (headlessHost()) return openQuit();
      S.dialog = { type: 'close', choice: 'tray', remember: false };
      render();
      return undefined;
    });
    await listen('confirm-quit', () => openQuit());
    await listen('client-update', (ev) => hook('onBgUpdate', ev && ev.payload));
    invoke('client_update_status').then((st) => hook('onBgUpdate', st), () => {});
    const si = await invoke('session_info');
    S.session = Object.assign({ logged_in: false, email: '', server_url: '', app_version: '' }, si);
    if (S.session.server_url) S.form.server = S.session.server_url;
    if (S.session.email) S.form.email = S.session.email;
    if (S.session.logged_in) await enter();
    else { S.view = 'auth'; render(); }
  } catch (e) {
    S.view = 'auth';
    S.authError = parseErr(e).msg;
    render();
  }
}
