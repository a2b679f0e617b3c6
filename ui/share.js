// The shared folder in the page: the row under the console's machine card (open, change,
// restore the default) and the change dialog (the new place, leave or move the old items,
// the warnings), with the change itself shown as a busy operation with the move's progress.
// A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, headlessHost, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';

const shareVm = (id) => ((S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).find((v) => v && v.id === id)) || null;
// The folder can change only while the machine is off and nothing else runs.
const shareCanChange = (v) => !!v && v.state !== 'running' && !S.busy;

export function shareRow(v) {
  if (!v) return '';
  const dir = typeof v.share_dir === 'string' ? v.share_dir : '';
  const can = shareCanChange(v);
  const why = v.state === 'running' ? ` title="${esc(t('share.off_first'))}"` : '';
  const path = dir
    ? `<code class="mono share-path" title="${esc(dir)}">${esc(dir)}</code>`
    : `<span class="muted small share-path">${t('share.none')}</span>`;
  return `<section class="card sharerow"><div class="ssh-l"><b>${t('share.label')}</b>${hook('tipBtn', 'share', false, true) || ''}</div>` +
    path +
    `<button class="btn sm" data-act="open-share" data-id="${esc(v.id)}"${dir ? '' : ' disabled'}>${t('share.open')}</button>` +
    `<button class="btn sm" data-act="share-change" data-id="${esc(v.id)}"${can ? '' : ' disabled'}${why}>${I.pen()}${t('share.change')}</button>` +
    (v.share_custom ? `<button class="linkbtn" data-act="share-default" data-id="${esc(v.id)}"${can ? '' : ' disabled'}>${t('share.default')}</button>` : '') +
    (hook('tipNote', 'share') || '') + '</section>';
}

function shareDialog(d) {
  const v = shareVm(d.id);
  const r = d.res || {};
  if (!v) return '';
  const old = typeof v.share_dir === 'string' ? v.share_dir : '';
  const n = (x) => (typeof x === 'number' && x > 0 ? x : 0);
  let html = `<h2 id="dt">${t(d.restore ? 'share.default_title' : 'share.title')}</h2><p>${t('share.p')}</p>` +
    `<dl class="kv"><dt>${t('share.now')}</dt><dd class="mono">${old ? esc(old) : t('share.none')}</dd>` +
    `<dt>${t('share.new')}</dt><dd class="mono share-new">${esc(r.path || '')}</dd></dl>`;
  for (const w of Array.isArray(r.warnings) ? r.warnings : []) {
    if (w === 'network' || w === 'cloud') html += `<p class="warn">${t('share.w_' + w)}</p>`;
  }
  if (n(r.new_files)) html += `<p class="warn">${t('share.new_has', { n: n(r.new_files) })}</p>`;
  if (n(r.old_files)) {
    const opt = (v2, text) => `<label class="opt${d.choice === v2 ? ' sel' : ''}"><input type="radio" name="share-choice" ` +
      `data-act="share-pick" data-v="${v2}"${d.choice === v2 ? ' checked' : ''}${d.busy ? ' disabled' : ''}><span>${text}</span></label>`;
    html += `<div class="opts" role="radiogroup">${opt('move', t('share.move', { n: n(r.old_files) }))}${opt('leave', t('share.leave'))}</div>`;
  }
  html += `<p class="err" role="alert">${esc(d.err || '')}</p>`;
  const off = d.busy ? ' disabled' : '';
  const other = d.restore ? '' : `<button class="linklike" data-act="share-change" data-id="${esc(d.id)}"${off}>${t('share.other')}</button>`;
  return html + dlgActs(other, `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
    `<button class="btn primary" data-act="share-do" data-id="${esc(d.id)}"${off}>${t('share.do')}</button>`);
}

// Checks the folder (empty: the machine's default) and opens the dialog with what the check
// found; a refused folder is said in a toast and no dialog opens.
async function shareAsk(id, path, restore) {
  let res;
  try {
    res = await invoke('share_check', { id, path });
  } catch (e) {
    const d = S.dialog;
    if (d && d.type === 'share' && d.id === id) {
      d.busy = false;
      d.err = parseErr(e).msg;
      render();
    } else {
      toast(parseErr(e).msg);
    }
    return;
  }
  const old = res && res.old_files > 0;
  S.dialog = { type: 'share', id, restore: !!restore, res, choice: old ? 'move' : '', busy: false, err: '' };
  render();
}

async function shareChange(a) {
  const v = shareVm(a.id);
  if (!shareCanChange(v)) return;
  const d = S.dialog && S.dialog.type === 'share' && S.dialog.id === a.id ? S.dialog : null;
  if (d) {
    if (d.busy) return;
    d.busy = true;
    d.err = '';
    render();
  }
  let dir;
  try {
    dir = await invoke('pick_share_dir', { id: a.id, title: t('share.pick') });
  } catch (e) {
    if (d) { d.busy = false; d.err = parseErr(e).msg; render(); } else toast(parseErr(e).msg);
    return;
  }
  if (typeof dir !== 'string' || !dir) {
    if (d) { d.busy = false; render(); }
    return;
  }
  await shareAsk(a.id, dir, false);
}

async function shareDefault(a) {
  if (!shareCanChange(shareVm(a.id))) return;
  await shareAsk(a.id, '', true);
}

// The change itself: a busy operation on the console (the move reports its progress), its
// outcome in a toast, the machine list read again.
async function shareDo(a) {
  const d = S.dialog;
  if (!d || d.type !== 'share' || d.id !== a.id || d.busy || S.busy) return;
  const moveFiles = !!(d.res && d.res.old_files > 0 && d.choice === 'move');
  const path = d.restore ? '' : String((d.res && d.res.path) || '');
  S.dialog = null;
  S.busy = moveFiles ? 'busy.share_move' : 'busy.share';
  S.busyVm = a.id;
  S.progress = null;
  render();
  let said;
  try {
    const r = (await invoke('set_share_dir', { id: a.id, path, moveFiles })) || {};
    const moved = typeof r.moved === 'number' ? r.moved : 0;
    const left = (Array.isArray(r.conflicts) ? r.conflicts.length : 0) + (Array.isArray(r.failed) ? r.failed.length : 0);
    let msg = moveFiles ? t('share.done_moved', { n: moved }) : t('share.done');
    if (left > 0) msg += t('share.left', { n: left });
    said = [msg, left > 0 ? 8000 : 3500];
  } catch (e) {
    said = [parseErr(e).msg, 6000];
  }
  S.busy = '';
  S.busyVm = '';
  S.progress = null;
  try { await hook('loadVms'); } catch (e) { /* the old list stays */ }
  // The outcome is said once the console shows the folder it names.
  toast(...said);
  render();
}

async function shareOpen(a) {
  try {
    await invoke('open_share_dir', { id: a.id });
    // Said where it opened: in the headless host that is the computer the client runs on.
    toast(t(headlessHost() ? 'share.opened_host' : 'share.opened'));
  } catch (e) {
    toast(parseErr(e).msg);
  }
}

piece({
  name: 'share',
  dialogs: { share: { draw: shareDialog, cls: 'wide' } },
  hooks: { shareRow },
  actions: {
    'open-share': shareOpen,
    'share-change': shareChange,
    'share-default': shareDefault,
    'share-pick': (a) => {
      const d = S.dialog;
      if (d && d.type === 'share' && !d.busy && (a.v === 'move' || a.v === 'leave')) { d.choice = a.v; render(); }
    },
    'share-do': shareDo,
  },
  texts: {
    zh: {
      // share (our wording)
      'share.label': '共享文件夹',
      'share.none': '还没有共享文件夹，虚拟机启动时会自动建好',
      'share.open': '打开',
      'share.opened': '已在文件管理器里打开共享文件夹',
      'share.opened_host': '已在运行客户端的那台电脑上打开共享文件夹',
      'share.change': '修改',
      'share.default': '恢复默认',
      'share.off_first': '关机后才能修改共享文件夹',
      'share.pick': '选择新的共享文件夹',
      'share.title': '修改共享文件夹',
      'share.default_title': '恢复默认的共享文件夹',
      'share.p': '虚拟机里的位置不变，还是「文件管理器 → 共享文件夹」（/home/vmuser/Shared）。',
      'share.now': '现在',
      'share.new': '改为',
      'share.move': '把原来文件夹里的东西搬过去（{n} 项）',
      'share.leave': '留在原来的文件夹',
      'share.new_has': '新文件夹里已经有东西（{n} 项）：同名的不会被覆盖，会留在原来的文件夹。',
      'share.w_network': '这是网络上的文件夹：网络断开时，虚拟机里也打不开它。',
      'share.w_cloud': '这个文件夹由网盘同步：正在同步的文件可能暂时打不开，改动也会同步到网盘。',
      'share.do': '确定修改',
      'share.other': '换一个文件夹…',
      'share.done': '共享文件夹已修改',
      'share.done_moved': '共享文件夹已修改，搬过去 {n} 项',
      'share.left': '；留在原来的文件夹（同名或出错）：{n} 项',
      'share.moving': '正在搬文件（{done}/{total}）…',
    },
    en: {
      'share.label': 'Shared folder',
      'share.none': 'No shared folder yet; one is made when the VM starts',
      'share.open': 'Open',
      'share.opened': 'Opened the shared folder in the file manager',
      'share.opened_host': 'Opened the shared folder on the computer the client runs on',
      'share.change': 'Change',
      'share.default': 'Restore default',
      'share.off_first': 'Shut the VM down to change its shared folder',
      'share.pick': 'Choose a new shared folder',
      'share.title': 'Change shared folder',
      'share.default_title': 'Restore the default shared folder',
      'share.p': 'In the VM it stays where it was: File Manager → Shared folder (/home/vmuser/Shared).',
      'share.now': 'Now',
      'share.new': 'New',
      'share.move': 'Move what is in the old folder here ({n})',
      'share.leave': 'Leave it in the old folder',
      'share.new_has': 'The new folder is not empty ({n}): anything with the same name is not replaced and stays in the old folder.',
      'share.w_network': 'This folder is on the network: the VM can\'t open it while the network is down.',
      'share.w_cloud': 'This folder is synced by a cloud drive: files being synced may be briefly unavailable, and changes sync to the cloud.',
      'share.do': 'Change',
      'share.other': 'Choose another folder…',
      'share.done': 'Shared folder changed',
      'share.done_moved': 'Shared folder changed. Moved: {n}',
      'share.left': '. Left in the old folder (same name or errors): {n}',
      'share.moving': 'Moving files ({done}/{total})…',
    },
  },
});
