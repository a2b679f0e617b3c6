// Creating a machine from the page: the environment check page ("setup"), the new-machine
// dialog with its subscription pick, and startCreate, which runs create_vm on the installing
// page and sends each failure where it belongs. A piece (ui/core/pieces.js); the check rows,
// the quota dialog and the placed-file hint are the machine, account and image pieces' own.
import { DICT, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { day, esc, HAS_DOM, invoke, localMsg, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { available, header, render } from './shell/render.js';
import { loadLogs } from './shell/nav.js';

// The current system is already on this computer: creating is a clone, not a download.
function systemReady() {
  const have = S.vms && S.vms.template_ready && S.vms.image_version;
  const latest = S.imageStatus && S.imageStatus.latest;
  return !!have && (!latest || latest === S.vms.image_version);
}

export function vSetup() {
  const report = S.report;
  const noQuota = !!S.account && available() === 0;
  const st = S.imageStatus;
  const noImage = !!st && st.available === false;
  const notice = noImage
    ? `<div class="box setup-note" role="status"><b>${t('setup.cant_create')}</b>` +
      `<p>${esc(localMsg(st.message || '', t('noimage.text')))}</p><p class="muted small">${t('setup.recheck_hint')}</p></div>`
    : '';
  const hint = !noQuota && !noImage && !systemReady() ? hook('localImageHint', false) || '' : '';
  const canInstall = !!report && report.can_install === true && !noImage;
  const go = noQuota
    ? `<button class="btn primary" data-act="buy-open">${t('buy.cta')}</button>`
    : `<button class="btn primary" data-act="install"${canInstall ? '' : ' disabled'}>${I.dl()}${t('setup.install')}</button>`;
  return header() + '<main class="page"><div class="setup">' +
    `<h1>${t('setup.title')}</h1><p class="muted">${t(systemReady() ? 'setup.sub_ready' : 'setup.sub')}</p>` +
    (hook('checkCard') || '') + notice +
    `<p class="err" role="alert">${esc(S.setupError || '')}</p>${hint}` +
    `<div class="setup-foot"><span class="muted small">${t(noQuota ? 'setup.no_quota' : systemReady() ? 'setup.have_system' : 'setup.auto_dl')}</span>` +
    `<div class="r"><button class="btn" data-act="recheck">${t('setup.recheck')}</button>${go}</div></div>` +
    '</div></main>';
}

/* ---------- new-machine dialog ---------- */

const subLabel = (s) => t('bill.sub_n', { n: s.n }) + ' · ' + esc(hook('planName', s.plan_id, s.plan_name) || s.plan_name);

function subPick(d) {
  const cur = d.subs.find((s) => s.id === d.subId) || d.subs[0];
  const exp = (s) => t('newvm.sub_exp', { d: day(s.expires_at) });
  const menu = d.subOpen
    ? '<div class="cm-menu dd-menu" role="menu">' + d.subs.map((s) => {
      const on = s.id === cur.id;
      return `<button class="cm-mi" role="menuitemradio" aria-checked="${on}" data-act="newsub-pick" data-sub="${esc(s.id)}">` +
        `<span class="cm-mi-c">${on ? I.check() : ''}</span><span class="cm-mi-t"><b>${subLabel(s)}</b><small>${exp(s)}</small></span></button>`;
    }).join('') + '</div>'
    : '';
  return '<div class="cm-wrap dd-full">' +
    `<button class="cm-dd dd-btn" data-act="newsub-menu" aria-haspopup="menu" aria-expanded="${!!d.subOpen}" aria-labelledby="nvs-l">` +
    `<span class="fontdd-l">${subLabel(cur)} · ${exp(cur)}</span>${I.chev(d.subOpen ? 'up' : 'down')}</button>${menu}</div>`;
}

function newvmDialog(d) {
  const a = S.account || {};
  // A name the user has not touched follows the language in force.
  if (d.native && !d.edited) d.name = defaultName(d.native);
  const sub = d.subs && d.subs.length
    ? `<div class="field"><span id="nvs-l">${t('newvm.sub')}</span>${subPick(d)}</div>` : '';
  // The first machine has no other whose system it could share.
  const first = !(S.vms && Array.isArray(S.vms.vms) && S.vms.vms.length);
  return `<h2 id="dt">${t('vm.new')}</h2><p>${t(first ? 'newvm.p_first' : 'newvm.p')}</p>` +
    `<label class="field"><span>${t('vm.name')}</span>` +
    `<input id="nvn" type="text" maxlength="40" data-model-newname value="${esc(d.name)}"></label>` +
    (d.cut ? `<p class="small rn-cut" role="status">${t('rn.cut')}</p>` : '') + sub +
    (d.error ? `<p class="err" role="alert">${esc(d.error)}</p>` : '') +
    `<p class="box muted small newvm-box">${t('newvm.box', { bought: esc(a.vm_count || 0), made: esc(a.device_count || 0), avail: available(), max: esc(S.vms.max_running) })}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="newvm-go">${t('newvm.go')}</button>`);
}

// The native default name is Chinese ("虚拟机 N"); the page offers its own language's form
// with the first number from N on that no machine's name takes in either language's form, so
// a machine named on the other page never shares its number.
export function defaultName(n) {
  const m = /^虚拟机 ([0-9]+)$/.exec(n);
  if (!m) return n;
  const taken = new Set((S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).map((v) => String(v.name).toLowerCase()));
  const form = (l, i) => DICT[l]['newvm.default'].replace('{n}', i);
  let i = Number(m[1]);
  while (taken.has(form('zh', i).toLowerCase()) || taken.has(form('en', i).toLowerCase())) i++;
  return t('newvm.default', { n: i });
}

async function openNewVm() {
  S.listOpen = false;
  if (!S.account) await hook('loadAccount');
  if (available() === 0) {
    await hook('openQuota');
    return;
  }
  let native = '';
  try {
    const n = await invoke('default_vm_name');
    if (typeof n === 'string') native = n;
  } catch (e) { /* the native side picks the default */ }
  let subs = [];
  try {
    const list = await invoke('subscriptions');
    if (Array.isArray(list)) {
      subs = list.map((s, i) => Object.assign({}, s, { n: i + 1 }))
        .filter((s) => s.status !== 'expired' && !s.device_id && !s.in_use);
    }
  } catch (e) { /* no pick: the service chooses */ }
  S.dialog = { type: 'newvm', name: defaultName(native), native, error: '', subs, subId: subs.length ? subs[0].id : '' };
  render();
  setTimeout(() => {
    const f = HAS_DOM && document.getElementById('nvn');
    if (f) { f.focus(); f.select(); }
  }, 0);
}

/* ---------- creation ---------- */

export async function startCreate(name, allowVirtualbox, subId) {
  const before = (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).length;
  // Without a name the machine is named in the language in force, not the native side's.
  if (!name) {
    try {
      const n = await invoke('default_vm_name');
      if (typeof n === 'string') name = defaultName(n);
    } catch (e) { /* the native side names it */ }
  }
  S.progress = null;
  hook('stepsReset');
  S.stepsSkip = null;
  S.sawImage = false;
  S.dl = null;
  S.installError = '';
  S.busy = 'busy.creating';
  S.cancelable = true;
  S.dialog = null;
  S.view = 'installing';
  render();
  try {
    const id = await invoke('create_vm', {
      name: name || null, planId: null, subscriptionId: subId || null, allowVirtualboxInstall: !!allowVirtualbox,
    });
    S.err = null;
    S.busy = '';
    await hook('loadVms');
    if (typeof id === 'string' && id) S.vms.selected = id;
    await hook('loadAccount');
    await loadLogs();
    try { S.imageStatus = await invoke('image_status'); } catch (e) { /* the old status stays */ }
    S.view = 'dash';
    toast(t('toast.vm_ready'));
    render();
  } catch (e) {
    S.busy = '';
    const { code, msg, raw, general } = parseErr(e);
    try { await hook('loadVms'); } catch (e2) { /* the old list stays */ }
    try { await hook('loadAccount'); } catch (e2) { /* the old account stays */ }
    const list = S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : [];
    const grew = list.length > before;
    const consoleOrSetup = list.length ? 'dash' : 'setup';
    let renders = true;
    if (code === 'CANCELLED') {
      S.view = consoleOrSetup;
      if (grew) { S.err = null; await loadLogs(); }
      toast(t('toast.cancelled'));
    } else if (code === 'NEED_VIRTUALBOX') {
      S.view = consoleOrSetup;
      S.dialog = { type: 'virtualbox', name: name || '', subId: subId || '', create: true };
    } else if (code === 'NO_IMAGE') {
      // The native text: the notice and the dialog show it in the language in effect.
      S.imageStatus = Object.assign({}, S.imageStatus, { available: false, message: raw });
      S.view = consoleOrSetup;
      S.dialog = { type: 'noimage', msg: raw };
    } else if (code === 'NO_QUOTA') {
      S.view = list.length ? 'dash' : 'empty';
      renders = false;
      hook('openQuota');
    } else if (code === 'RUN_LIMIT') {
      S.view = 'dash';
      S.dialog = { type: 'runlimit' };
    } else if (code === 'BAD_NAME') {
      S.view = consoleOrSetup;
      S.dialog = { type: 'newvm', name: name || '', error: msg, subs: [], subId: subId || '' };
    } else if (grew) {
      // The machine exists but did not come up: its console shows the failure.
      S.err = { vmId: S.vms.selected, code, msg: general ? '' : msg };
      S.view = 'dash';
      await loadLogs();
    } else {
      S.view = 'setup';
      S.setupError = msg;
      S.installError = msg;
      renders = false;
      await hook('loadPrecheck', true);
    }
    if (renders) render();
  } finally {
    S.cancelable = false;
  }
}

/* ---------- the piece ---------- */

piece({
  name: 'create',
  views: { setup: { draw: vSetup, load: () => { Promise.resolve(hook('loadPrecheck')).catch(() => {}); } } },
  dialogs: { newvm: newvmDialog },
  hooks: { startCreate },
  actions: {
    install: openNewVm,
    'new-vm': openNewVm,
    'newvm-go': () => {
      const d = S.dialog;
      if (!d || d.type !== 'newvm') return undefined;
      return startCreate(d.name, false, d.subs && d.subs.length ? d.subId : '');
    },
    'newsub-menu': () => {
      const d = S.dialog;
      if (!d || d.type !== 'newvm') return;
      d.subOpen = !d.subOpen;
      render();
    },
    'newsub-pick': (a) => {
      const d = S.dialog;
      if (!d || d.type !== 'newvm') return;
      d.subId = a.sub;
      d.subOpen = false;
      d.error = '';
      render();
    },
  },
  texts: {
    zh: {
      // setup.cant_create, setup.recheck_hint, setup.sub_ready and setup.have_system are our wording
      'setup.title': '开始前，先检查一下这台电脑',
      'setup.sub': '安装约需 10–20 分钟，期间你可以继续做别的事。',
      'setup.sub_ready': '系统已经下载好，创建只需一两分钟。',
      'setup.have_system': '这台电脑上已有最新的虚拟机系统，不用再下载。',
      'setup.cant_create': '暂时还不能创建虚拟机',
      'setup.recheck_hint': '服务端准备好之后，点「重新检测」再试。',
      'setup.no_quota': '没有可创建的虚拟机，请先购买。',
      'setup.auto_dl': '安装过程中会自动下载虚拟机系统。',
      'setup.install': '一键安装',
      'newvm.p': '新虚拟机和现有虚拟机使用同一套系统，已下载的内容会直接复用，通常几分钟就能装好。',
      'newvm.p_first': '虚拟机的系统只需准备一次（这台电脑上还没有时会先下载），以后再建虚拟机都直接复用，通常几分钟就能装好。',
      'newvm.box': '你已购买 {bought} 台虚拟机，已创建 {made} 台，还可以再创建 {avail} 台。同时最多运行 {max} 台，运行越多占用内存越多，不用的建议及时关机。',
      'newvm.sub': '使用的订阅',
      'newvm.sub_exp': '{d} 到期',
      'newvm.go': '创建虚拟机',
      'newvm.default': '虚拟机 {n}',
      'toast.vm_ready': '虚拟机已就绪',
    },
    en: {
      'setup.title': "Let's check this computer first",
      'setup.sub': 'Installation takes about 10–20 minutes. You can keep using your computer meanwhile.',
      'setup.sub_ready': 'The system is already downloaded, so creating takes only a minute or two.',
      'setup.have_system': 'The latest virtual machine system is already on this computer; nothing to download.',
      'setup.cant_create': "Can't create a virtual machine yet",
      'setup.recheck_hint': 'Once the server is ready, click "Check again" to try again.',
      'setup.no_quota': 'No virtual machine available to create. Please buy one first.',
      'setup.auto_dl': 'The virtual machine system is downloaded automatically during installation.',
      'setup.install': 'Install',
      'newvm.p': 'New virtual machines use the same system as existing ones; what has already been downloaded is reused, so it usually takes only a few minutes.',
      'newvm.p_first': 'The system for virtual machines is prepared once (downloaded first if this computer does not have it yet); later virtual machines reuse it, so they usually take only a few minutes.',
      'newvm.box': 'Virtual machines purchased: {bought}, created: {made}; you can create {avail} more. Up to {max} can run at once; the more that run, the more memory they use, so shut down the ones you are not using.',
      'newvm.sub': 'Subscription to use',
      'newvm.sub_exp': 'expires {d}',
      'newvm.go': 'Create virtual machine',
      'newvm.default': 'VM {n}',
      'toast.vm_ready': 'Virtual machine is ready',
    },
  },
});
