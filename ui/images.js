// The system image in the page: the installing view with its download line (speed and
// time left), the hint about a manually placed image file, the "noimage" dialog and the
// two image actions, registered as one piece.
import { t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, invoke, localMsg, parseErr, progressMsg } from './core/util.js';
import { mascot } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { header } from './shell/render.js';

const PHASE_OF = { precheck: 0, pexil: 0, image: 1, import: 2, config: 2, boot: 2, vpn: 2, done: 3 };
const PHASE2_PCT = { import: 80, config: 88, boot: 92, vpn: 96 };

export function fmtSpeed(b) {
  if (b >= 1048576) return (b / 1048576).toFixed(b >= 10485760 ? 0 : 1) + ' MB/s';
  return Math.max(1, Math.round(b / 1024)) + ' KB/s';
}

export function localImageHint(during) {
  const st = S.imageStatus || {};
  const name = st.file_name ? `<span class="mono">${esc(st.file_name)}</span>` : t('hint.file_generic');
  let dir = `<a href="#" data-act="open-image-dir">${t('hint.this_folder')}</a>`;
  if (st.local_dir) dir += t('fmt.paren', { s: `<span class="mono">${esc(st.local_dir)}</span>` });
  return `<div class="box muted small" style="margin-top:12px">${t(during ? 'hint.during' : 'hint.before', { name, dir })}${t('hint.verify')}</div>`;
}

function instOverall(p, ph) {
  let v = 5;
  if (ph === 1) v = 10 + (p.pct == null ? 0 : Number(p.pct)) * 0.7;
  else if (ph === 2) v = PHASE2_PCT[p.step] || 80;
  else if (ph === 3) v = 100;
  return Math.min(100, Math.max(2, Math.round(v)));
}

// Time left: seconds under a minute, whole minutes above.
function instEta(secs) {
  const s = Math.ceil(secs);
  return s < 60 ? t('inst.eta_s', { n: Math.max(1, s) }) : t('inst.eta', { n: Math.round(s / 60) });
}

// How far the set-up step is: its four parts (import, configuration, boot, VPN) each fill a
// fifth, so the bar moves as it works.
const SETUP_PARTS = ['import', 'config', 'boot', 'vpn'];
function setupPct(p) {
  const i = SETUP_PARTS.indexOf(p.step);
  return i < 0 ? 0 : Math.round(((i + 1) / (SETUP_PARTS.length + 1)) * 100);
}

// The second step's line: bytes, speed, time left, the delta note; or what the step did.
function instDownloadLine(p, ph) {
  if (ph === 1 && p.total != null) {
    const done = Number(p.done) || 0;
    const total = Number(p.total) || 0;
    const pct = total > 0 ? Math.min(100, Math.floor(done / total * 100)) : 0;
    let line = t('inst.downloaded', { done: Math.round(done / 1048576), total: Math.round(total / 1048576), pct });
    const speed = (S.dl && S.dl.speed) || 0;
    if (speed > 0) line += ' · ' + fmtSpeed(speed);
    if (speed > 0) line += ' · ' + instEta(Math.max(0, total - done) / speed);
    if (p.delta === true) line += ' · ' + t('inst.delta');
    return line;
  }
  if (ph === 1) return esc(progressMsg(p));
  if (ph >= 2) return t(S.sawImage ? 'inst.dl_done' : 'inst.dl_have');
  return '';
}

function instStep(i, ph, title, desc, extra) {
  const state = i < ph ? 'done' : i === ph ? 'now' : 'wait';
  const mark = state === 'done'
    ? `<svg width="24" height="24" viewBox="0 0 24 24" role="img" aria-label="${esc(t('ico.done'))}"><circle cx="12" cy="12" r="12" fill="var(--ok)"/><path d="M7 12.3l3.3 3.3L17 9" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>`
    : `<span class="ring${state === 'now' ? ' now' : ''}">${state === 'now' ? '<b></b>' : ''}</span>`;
  const label = state === 'done' ? `<span class="st-done">${t('inst.state_done')}</span>`
    : state === 'now' ? `<b class="st-now">${t('inst.state_now')}</b>`
      : `<span class="muted small">${t('inst.state_wait')}</span>`;
  const line = i < 2 ? `<i class="line${state === 'done' ? ' done' : ''}"></i>` : '';
  return `<li class="${state}"><div class="mk">${mark}${line}</div><div class="bd">` +
    `<div class="hd"><b class="tt">${title}</b> ${label}</div><div class="muted small">${desc}</div>` +
    (state === 'now' ? extra : '') + '</div></li>';
}

export function vInstalling() {
  const p = S.progress || { step: 'precheck', pct: null, msg: t('inst.preparing') };
  const ph = PHASE_OF[p.step] === undefined ? 0 : PHASE_OF[p.step];
  const overall = instOverall(p, ph);
  const dlLine = instDownloadLine(p, ph);
  const pct = p.pct == null ? 0 : Math.min(100, Number(p.pct));
  const steps = [
    instStep(0, ph, t('inst.s1'), ph === 0 ? esc(progressMsg(p) || p.msg || '') : t('inst.s1d'), ''),
    instStep(1, ph, t('inst.s2'), dlLine || t('inst.s2d'),
      `<div class="thin" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(pct)}"><i style="width:${pct}%"></i></div>` +
      `<p class="muted tiny">${t('inst.offline_ok')}</p>${localImageHint(true)}`),
    instStep(2, ph, t('inst.s3'), ph === 2 ? esc(progressMsg(p)) : t('inst.s3d'),
      `<div class="thin" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${setupPct(p)}"><i style="width:${setupPct(p)}%"></i></div>${hook('stepsCard') || ''}`),
  ].join('');
  return header() + '<main class="page"><div class="inst">' +
    `<div class="inst-head"><div><h1>${t('inst.title')}</h1><p class="muted">${t('inst.sub')}</p></div>${mascot('think', 112)}</div>` +
    `<section class="card inst-all"><div class="row"><span>${t('inst.overall')}</span><span class="num">${overall}%</span></div>` +
    `<div class="thin" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${overall}" aria-label="${esc(t('inst.overall'))}"><i style="width:${overall}%"></i></div></section>` +
    `<ol class="steps">${steps}</ol>` +
    `<p role="alert" class="err">${esc(S.installError || '')}</p>` +
    `<p class="muted small">${p.cancelable === false ? '' : `<a href="#" data-act="cancel-task">${t('inst.cancel')}</a>${t('inst.cancel_note')} · `}` +
    `${t('inst.trouble')} <a href="#" data-act="export-diag">${t('diag.export')}</a></p>` +
    '</div></main>';
}

piece({
  name: 'images',
  hooks: { localImageHint },
  views: { installing: vInstalling },
  dialogs: {
    noimage: (d) =>
      `<h2 id="dt">${t('noimage.title')}</h2><p>${esc(localMsg(d.msg, t('noimage.text')))}</p>` +
      dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`),
  },
  actions: {
    'open-image-dir': async () => {
      try { await invoke('open_image_dir'); } catch (e) { toast(parseErr(e).msg); }
    },
    'use-local-image': async () => {
      try { await invoke('use_local_image'); } catch (e) { /* the command cannot fail */ }
      toast(t('toast.checking_dir'));
    },
  },
  texts: {
    zh: {
      'inst.title': '正在安装你的虚拟机',
      'inst.sub': '可以最小化窗口，装好后会通知你。安装期间请不要让电脑休眠。',
      'inst.overall': '总进度',
      'inst.preparing': '正在准备…',
      'inst.s1': '准备环境',
      'inst.s1d': '检查电脑配置，安装运行组件',
      'inst.s2': '下载虚拟机系统',
      'inst.s2d': '获取并校验虚拟机系统',
      'inst.s3': '配置虚拟机与网络',
      'inst.s3d': '导入虚拟机、配置网络并启动',
      'inst.downloaded': '已下载 {done} / {total} MB（{pct}%）',
      'inst.eta': '约剩 {n} 分钟',
      'inst.eta_s': '约剩 {n} 秒',
      'inst.delta': '增量更新：只下载有变化的部分',
      'inst.dl_done': '已下载并校验',
      'inst.dl_have': '已有，无需下载',
      'inst.state_done': '已完成',
      'inst.state_now': '进行中',
      'inst.state_wait': '等待中',
      'inst.offline_ok': '断网也没关系：联网后会从断点继续，已下载的部分不会丢失。',
      'inst.cancel': '取消安装',
      'inst.cancel_note': '（已下载的部分会保留）',
      'inst.trouble': '遇到问题？',
      'hint.file_generic': '系统文件（.ova）',
      'hint.this_folder': '这个文件夹',
      'hint.during': '下载太慢或一直失败？可以向客服索取系统文件 {name}，放进{dir}，然后点<a href="#" data-act="use-local-image">已放好，直接使用</a>。',
      'hint.before': '客服已经把系统文件 {name} 发给你了？放进{dir}，安装时会直接使用，不用下载。',
      'hint.verify': '文件必须和当前版本完全一致，会自动校验。',
      'noimage.title': '暂时还不能创建虚拟机',
      'noimage.text': '服务端暂时还没有适合这台电脑的虚拟机系统，我们正在准备。准备好之后就能创建；你已购买的虚拟机和订阅不受影响。',
      'toast.checking_dir': '正在检查文件夹里的系统文件…',
    },
    en: {
      'inst.title': 'Installing your virtual machine',
      'inst.sub': "You can minimize the window; you'll be notified when it's done. Please don't let your computer sleep during installation.",
      'inst.overall': 'Overall progress',
      'inst.preparing': 'Preparing…',
      'inst.s1': 'Prepare environment',
      'inst.s1d': 'Check this computer and install required components',
      'inst.s2': 'Download the VM system',
      'inst.s2d': 'Fetch and verify the VM system',
      'inst.s3': 'Set up the VM and network',
      'inst.s3d': 'Import the VM, configure the network and start it',
      'inst.downloaded': '{done} / {total} MB downloaded ({pct}%)',
      'inst.eta': 'about {n} min left',
      'inst.eta_s': 'about {n}s left',
      'inst.delta': 'Incremental update: only the changed parts are downloaded',
      'inst.dl_done': 'Downloaded and verified',
      'inst.dl_have': 'Already available, no download needed',
      'inst.state_done': 'Done',
      'inst.state_now': 'In progress',
      'inst.state_wait': 'Waiting',
      'inst.offline_ok': 'No problem if you go offline: the download resumes where it stopped and nothing already downloaded is lost.',
      'inst.cancel': 'Cancel installation',
      'inst.cancel_note': ' (what has been downloaded is kept)',
      'inst.trouble': 'Having trouble?',
      'hint.file_generic': 'system file (.ova)',
      'hint.this_folder': 'this folder',
      'hint.during': 'Download too slow or keeps failing? Ask support for the system file {name}, put it in {dir}, then click <a href="#" data-act="use-local-image">Done, use it</a>.',
      'hint.before': 'Did support send you the system file {name}? Put it in {dir} and it will be used during installation, no download needed.',
      'hint.verify': ' The file must match the current version exactly; it is verified automatically.',
      'noimage.title': "Can't create a virtual machine yet",
      'noimage.text': 'The server does not have a virtual machine system for this computer yet; we are preparing one. Once it is ready you can create a virtual machine; your purchased virtual machines and subscriptions are not affected.',
      'toast.checking_dir': 'Checking the system file in the folder…',
    },
  },
});
