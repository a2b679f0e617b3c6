// The client's own update: the header button, the row of the settings page, the offer and
// the running update's dialogs, and the notes of the background update (downloading, ready,
// just updated, an update that did not take). A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { piece, S } from './core/pieces.js';
import { esc, HAS_DOM, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';

const UPD_STAGES = ['download', 'verify', 'install'];

// The newer version the page knows of: the check's offer, else a background download.
function updVersion() {
  if (S.update && S.update.version) return S.update.version;
  if (S.bg && (S.bg.phase === 'ready' || S.bg.phase === 'downloading') && S.bg.version) return S.bg.version;
  return '';
}

function bgUpdNote() {
  const b = S.bg;
  if (!b) return '';
  if (b.phase === 'downloading') return t('upd.bg_dl', { v: esc(b.version), pct: Math.floor(Number(b.pct) || 0) });
  if (b.phase === 'ready') return t('upd.bg_ready', { v: esc(b.version) });
  return '';
}

export function onBgUpdate(st) {
  if (!st || typeof st !== 'object') return;
  const before = S.bg;
  S.bg = st;
  // Told once per start: the version this client came up as, or the one that did not take.
  if (!before || before.just_updated !== st.just_updated) {
    if (st.just_updated) toast(t('upd.just_updated', { v: st.just_updated }));
  }
  if (!before || before.last_failed !== st.last_failed) {
    if (st.last_failed) toast(t('upd.last_failed', { v: st.last_failed }), 6000);
  }
  if (!S.updRunning) render();
}

function updProgress(p) {
  const d = S.dialog;
  if (!d || d.type !== 'updating' || d.err) return;
  d.stage = UPD_STAGES.includes(p.stage) ? p.stage : d.stage;
  if (typeof p.pct === 'number' && Number.isFinite(p.pct)) d.pct = Math.max(0, Math.min(100, p.pct));
  d.done = p.done;
  d.total = p.total;
  render();
}

// A release downloaded in the background that could not install by itself is offered once.
export function maybePromptUpdate() {
  const b = S.bg;
  if (!b || b.phase !== 'ready' || !b.version || !b.blocked) return;
  if (S.updatePrompted === b.version || S.dialog || S.busy || S.updRunning || !S.session.logged_in) return;
  S.updatePrompted = b.version;
  S.dialog = { type: 'update' };
  render();
}

// An earlier check's "latest version" note, still on screen, no longer holds once a
// release is found.
function dropLatestToast() {
  const el = HAS_DOM && document.getElementById('toast');
  if (el && el.textContent === t('upd.latest')) el.classList.add('hidden');
}

export async function checkUpdate(manual) {
  let offer;
  try {
    offer = await invoke('check_client_update');
  } catch (e) {
    if (manual) toast(parseErr(e).msg);
    return;
  }
  S.update = offer || null;
  if (S.update) dropLatestToast();
  if (manual) {
    if (S.update) S.dialog = { type: 'update' };
    else toast(t('upd.latest'));
  }
  render();
}

export function updHeaderButton() {
  const v = updVersion();
  if (!v) return '';
  return `<button class="btn hdr-btn upd-btn" data-act="update-ask" title="${esc(t('hdr.update_title'))}">` +
    `${I.upd()} ${t('hdr.update_btn', { v: esc(v) })}</button>`;
}

export function updSetRows() {
  const v = updVersion();
  const busyElse = !!S.busy && !S.updRunning;
  const ctl = v
    ? `<button class="btn primary sm" data-act="update-ask"${busyElse ? ' disabled' : ''}>${t('upd.update')}</button>`
    : `<button class="btn sm" data-act="update-check"${busyElse ? ' disabled' : ''}>${t('set.upd_check_btn')}</button>`;
  const desc = bgUpdNote() || (v ? t('set.upd_hint') : t('set.upd_auto'));
  return [{ g: 'about', c: 'ver', title: v ? t('set.upd_new', { v: esc(v) }) : t('set.upd_check'), desc, ctl, kw: 'set.kw_upd' }];
}

const fmtSize = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : `${Math.max(1, Math.round(n / 1024))} KB`);

function updateDialog() {
  const v = updVersion();
  const offer = S.update && S.update.version === v ? S.update : null;
  const notes = offer && offer.notes ? `<p class="upd-notes">${esc(offer.notes)}</p>` : '';
  const size = offer && offer.size ? `<p class="muted">${t('upd.size', { s: fmtSize(offer.size) })}</p>` : '';
  const why = S.bg && S.bg.version === v && S.bg.blocked ? `<p class="muted">${t('upd.why_' + S.bg.blocked)}</p>` : '';
  const cur = esc((offer && offer.current) || S.session.app_version || '');
  return `<h2 id="dt">${t('upd.title', { v: esc(v) })}</h2><p>${t('upd.p', { from: cur, to: esc(v) })}</p>${notes}${size}${why}` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('upd.later')}</button>` +
      `<button class="btn primary" data-act="update-do"${S.busy ? ' disabled' : ''}>${t('upd.now')}</button>`);
}

function updatingDialog(d) {
  if (d.err) {
    return `<h2 id="dt">${t('upd.failed_t')}</h2><p class="err">${esc(d.err)}</p>` +
      dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
  }
  const pct = Math.floor(d.pct || 0);
  const msg = d.stage === 'download' ? t('upd.m_download', { pct }) : t('upd.m_' + (d.stage || 'check'), { v: esc(d.v) });
  const cancel = d.stage === 'download' || !d.stage
    ? `<button class="btn" data-act="update-cancel">${t('common.cancel')}</button>` : '';
  return `<h2 id="dt">${t('pm.update')}</h2><p role="status" aria-live="polite">${msg}</p>` +
    `<div class="upd-prog" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><i style="width:${pct}%"></i></div>` +
    dlgActs('', cancel);
}

piece({
  name: 'update',
  state: { update: null, bg: null, upd: null, updRunning: false, updatePrompted: '' },
  dialogs: { update: updateDialog, updating: updatingDialog },
  hooks: { onBgUpdate, updProgress, maybePromptUpdate, checkUpdate, bgUpdNote, updHeaderButton, updSetRows },
  actions: {
    'update-check': () => checkUpdate(true),
    'update-ask': () => {
      S.dialog = { type: 'update' };
      render();
    },
    'update-do': async () => {
      const v = updVersion();
      S.updRunning = true;
      S.upd = { v };
      S.dialog = { type: 'updating', v, stage: '', pct: 0 };
      render();
      try {
        // Success means the client is closing to install: the dialog stays until it does.
        await invoke('install_client_update');
      } catch (e) {
        const err = parseErr(e);
        S.updRunning = false;
        if (err.code === 'CANCELLED') {
          S.dialog = null;
          toast(t('toast.cancelled'));
        } else {
          S.dialog = { type: 'updating', v, err: err.msg || err.raw || String(e) };
        }
        render();
      }
    },
    'update-cancel': async () => {
      try { await invoke('cancel_task'); } catch (e) { /* the download ends by itself */ }
    },
  },
  texts: {
    zh: {
      'upd.now': '立即更新',
      'upd.later': '以后再说',
      'upd.latest': '已经是最新版本',
      'upd.title': '新版本 {v}',
      'upd.p': '当前版本 {from}，可以更新到 {to}。更新时客户端会关闭，装好后自动重新打开。',
      'upd.size': '安装包 {s}',
      'upd.bg_dl': '正在后台下载新版本 {v}（{pct}%）',
      'upd.bg_ready': '新版本 {v} 已下载好，点「更新」安装',
      'upd.just_updated': '已更新到 {v}',
      'upd.last_failed': '上次更新到 {v} 没有成功，可以再试一次',
      'upd.failed_t': '更新没有完成',
      'upd.m_check': '正在检查新版本…',
      'upd.m_download': '下载新版本 {pct}%',
      'upd.m_verify': '正在校验安装包…',
      'upd.m_install': '正在安装 {v}，客户端会自动重新打开…',
      'upd.why_silent_failed': '上次自动安装没有成功，需要你手动安装。',
      'upd.why_no_permission': '安装目录需要管理员权限，安装时会弹出授权窗口。',
      'upd.why_vm_running': '有虚拟机在运行，所以没有自动安装；更新时网络会断开几秒。',
      'upd.why_focused': '你正在使用客户端，所以没有自动安装。',
      'upd.why_busy': '另一个操作正在进行，所以没有自动安装。',
    },
    en: {
      'upd.now': 'Update now',
      'upd.later': 'Later',
      'upd.latest': "You're on the latest version",
      'upd.title': 'Version {v}',
      'upd.p': 'You have version {from}; version {to} is available. The client closes while it updates and opens again when it is done.',
      'upd.size': 'Download size {s}',
      'upd.bg_dl': 'Downloading version {v} in the background ({pct}%)',
      'upd.bg_ready': 'Version {v} is downloaded. Press Update to install it',
      'upd.just_updated': 'Updated to {v}',
      'upd.last_failed': "The update to {v} didn't complete. You can try again",
      'upd.failed_t': "The update didn't complete",
      'upd.m_check': 'Checking for a new version…',
      'upd.m_download': 'Downloading the new version: {pct}%',
      'upd.m_verify': 'Verifying the installer…',
      'upd.m_install': 'Installing {v}. The client will open again by itself…',
      'upd.why_silent_failed': "The last automatic installation didn't work, so this one needs you.",
      'upd.why_no_permission': 'The install folder needs administrator rights; you will be asked for them.',
      'upd.why_vm_running': "A virtual machine is running, so it wasn't installed automatically; the network drops for a few seconds while updating.",
      'upd.why_focused': "You were using the client, so it wasn't installed automatically.",
      'upd.why_busy': "Another operation was running, so it wasn't installed automatically.",
    },
  },
});
