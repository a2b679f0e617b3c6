// The system upgrade of a machine in the page: the latest system version, the version line
// of a machine, the banner on its console card and the dot on its chip when its system is
// older, and the dialog that asks before upgrade_vm runs. A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { piece, S } from './core/pieces.js';
import { esc, invoke } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';
import { runBusy } from './shell/events.js';

// The service's current system (image_status), else the installed template's version.
export function latestVer() {
  const st = S.imageStatus;
  if (st && typeof st.latest === 'string' && st.latest) return st.latest;
  return (S.vms && S.vms.image_version) || '';
}

// Dotted versions compared piece by piece as numbers; a piece that does not start with a
// digit counts as 0, a missing one too, so 2026.10.9 is older than 2026.10.20.
export function verOlder(a, b) {
  const pa = String(a == null ? '' : a).split('.');
  const pb = String(b == null ? '' : b).split('.');
  const num = (p) => { const m = /^[0-9]+/.exec(p || ''); return m ? Number(m[0]) : 0; };
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = num(pa[i]);
    const y = num(pb[i]);
    if (x !== y) return x < y;
  }
  return false;
}

// A machine of unknown version is never offered the upgrade.
export function needsUpgrade(v) {
  const latest = latestVer();
  return !!v && !!v.image_version && !!latest && verOlder(v.image_version, latest);
}

export function vmVersion(v, withButton) {
  const text = t('ver.system', { v: v.image_version ? esc(v.image_version) : t('ver.unknown') });
  if (withButton || !needsUpgrade(v)) return `<span>${text}</span>`;
  return `<span>${text}</span> <span class="ver-old">${t('ver.new', { v: esc(latestVer()) })}</span>`;
}

export function updBanner(v) {
  if (!needsUpgrade(v)) return '';
  // While the machine runs there is nothing to press: the bar says what to do first.
  const act = v.state === 'running'
    ? `<span class="upd-note" title="${esc(t('ver.update_after_stop'))}">${t('ver.update_after_stop_btn')}</span>`
    : `<button class="btn sm upd-btn" data-act="upgrade-ask" data-id="${esc(v.id)}" title="${esc(t('ver.update_tip'))}"${S.busy ? ' disabled' : ''}>${t('ver.update')}</button>`;
  return `<div class="upd-bar" role="status">${I.upd()}<span>${t('ver.banner', { v: esc(latestVer()) })}</span>${act}</div>`;
}

const upgVm = (id) => ((S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).find((v) => v && v.id === id)) || null;

function upgradeDialog(d) {
  const v = upgVm(d.id);
  if (!v) return '';
  const from = v.image_version ? esc(v.image_version) : t('upg.old');
  const first = v.has_data_disk ? '' : `<div class="relbox"><div><b>${t('upg.first_t')}</b><p>${t('upg.first')}</p></div></div>`;
  return `<h2 id="dt">${t('upg.title', { name: esc(v.name) })}</h2><p>${t('upg.p', { from, to: esc(latestVer()) })}</p>${first}` +
    `<p class="muted small">${t('upg.note')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="upgrade-do" data-id="${esc(d.id)}">${t('ver.update')}</button>`);
}

piece({
  name: 'upgrade',
  dialogs: { upgrade: upgradeDialog },
  hooks: { latestVer, needsUpgrade, vmVersion, updBanner },
  actions: {
    'upgrade-ask': (a) => {
      if (S.busy || !upgVm(a.id)) return;
      S.dialog = { type: 'upgrade', id: a.id };
      render();
    },
    // Not cancellable: the upgrade neither clears nor offers the cancel flag.
    'upgrade-do': async (a) => {
      S.dialog = null;
      let version = '';
      await runBusy('busy.upgrade', async () => {
        const r = await invoke('upgrade_vm', { id: a.id });
        version = typeof r === 'string' ? r : '';
      }, a.id, false);
      if (version) toast(t('toast.upgraded', { v: version }));
    },
  },
  texts: {
    zh: {
      // upg (upg.old and upg.p are our wording)
      'upg.title': '更新「{name}」的系统？',
      'upg.old': '旧版本',
      'upg.p': '系统会从 <b>{from}</b> 更新到 <b>{to}</b>，数据盘上你的文件都会保留。',
      'upg.first_t': '第一次更新要多一步',
      'upg.first': '这台虚拟机是旧版本创建的，会先在后台开一次机，把你的文件迁到单独的数据盘上（约 1 分钟），以后更新就不用了。',
      'upg.note': '网络授权、出口 IP、共享文件夹都不变。整个过程约几分钟，期间不要关闭客户端。',
      // ver (ver.system, ver.unknown, ver.new, ver.update, ver.update_after_stop and ver.update_tip are our wording)
      'ver.system': '系统 {v}',
      'ver.unknown': '未知',
      'ver.new': '可更新到 {v}',
      'ver.update': '更新系统',
      'ver.update_after_stop': '虚拟机运行时不能更新系统，关机后再更新',
      'ver.update_after_stop_btn': '关机后可以更新',
      'ver.banner': '有新系统 {v} 可以更新',
      'ver.update_tip': '换上新系统；你的文件、网络授权和出口 IP 都不变',
      'toast.upgraded': '系统已更新到 {v}',
    },
    en: {
      'upg.title': 'Update the system of "{name}"?',
      'upg.old': 'an older version',
      'upg.p': 'The system is updated from <b>{from}</b> to <b>{to}</b>; your files on the data disk stay as they are.',
      'upg.first_t': 'The first update has one extra step',
      'upg.first': 'This virtual machine was created by an older version, so it is first started once in the background to move your files to a separate data disk (about 1 minute). Later updates will not need this.',
      'upg.note': 'Network authorization, exit IP and shared folder stay the same. The whole process takes a few minutes; do not close the client meanwhile.',
      'ver.system': 'System {v}',
      'ver.unknown': 'unknown',
      'ver.new': 'can be updated to {v}',
      'ver.update': 'Update system',
      'ver.update_after_stop': "The system can't be updated while the virtual machine runs; shut it down first",
      'ver.update_after_stop_btn': 'Shut the VM down to update it',
      'ver.banner': 'New system {v} is available',
      'ver.update_tip': 'Install the new system; your files, network authorization and exit IP stay the same',
      'toast.upgraded': 'System updated to {v}',
    },
  },
});
