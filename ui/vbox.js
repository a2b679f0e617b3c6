// The machines in the page: the machine list loader, the machine switcher with in-place
// renaming, the machine configuration dialog, the environment check items and the
// VirtualBox dialog. A piece (ui/core/pieces.js).
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, HAS_DOM, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';
import { go } from './shell/nav.js';
import { runBusy } from './shell/events.js';

/* ---------- machine list ---------- */

// A failed call keeps the last good list on screen. A machine the user picked while the
// call was out stays picked: the reply still names the selection it read before. A reply
// read before a rename finished would bring the old name back: it is read again.
let vmPicks = 0;
let vmEdits = 0;
export async function loadVms() {
  for (let tries = 0; tries < 3; tries++) {
    const picks = vmPicks;
    const edits = vmEdits;
    try {
      const r = await invoke('list_vms');
      if (edits !== vmEdits) continue;
      if (r && Array.isArray(r.vms)) {
        if (picks !== vmPicks && S.vms) r.selected = S.vms.selected;
        S.vms = r;
      }
    } catch (e) { /* the last good list stays */ }
    return;
  }
}

/* ---------- machine switcher and renaming ---------- */

export function stateOf(v) {
  if (!v || v.state !== 'running') return 'off';
  return v.vpn === 'down' || v.vpn === 'failed' ? 'down' : 'ok';
}

const DOT_CLS = { ok: 'run', down: 'bad', off: 'off' };
const vmDot = (v) => `<i class="dot ${DOT_CLS[stateOf(v)]}" aria-hidden="true"></i>`;

export function vmSub(v) {
  const s = stateOf(v);
  if (s === 'ok') return t('vm.sub_ok');
  if (s === 'down') return t('vm.sub_down');
  return t(v && v.state === 'missing' ? 'vm.sub_missing' : 'vm.sub_off');
}

const vmList = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const vmById = (id) => vmList().find((v) => v.id === id) || null;

export function chip(v) {
  const sel = v.id === S.vms.selected;
  if (S.renaming && S.renaming.id === v.id) {
    return `<div class="chip edit${sel ? ' sel' : ''}">` +
      `<input id="rn" type="text" maxlength="40" aria-label="${esc(t('vm.name'))}" data-model-rename value="${esc(S.renaming.value)}">` +
      `<button class="btn sm primary" data-act="rename-save" title="${esc(t('rn.save_tip'))}">${t('rn.save')}</button>` +
      `<button class="btn sm" data-act="rename-cancel" title="${esc(t('rn.cancel_tip'))}">${t('common.cancel')}</button></div>`;
  }
  const upd = hook('needsUpgrade', v)
    ? `<i class="upd-dot" title="${esc(t('ver.banner', { v: hook('latestVer') || '' }))}"></i>` : '';
  const pen = sel
    ? `<button class="pen" data-act="rename-start" aria-label="${esc(t('rn.aria', { name: v.name }))}" title="${esc(t('rn.title'))}">${I.pen()}</button>`
    : '';
  return `<div class="chip${sel ? ' sel' : ''}">` +
    `<button class="chip-b" data-act="select-vm" data-id="${esc(v.id)}" aria-pressed="${sel}" title="${esc(v.name)}">` +
    `${vmDot(v)}<span class="nm">${esc(v.name)}</span>${upd}</button>${pen}</div>`;
}

export function popover() {
  const all = vmList();
  const q = String(S.listQuery || '').trim().toLowerCase();
  const rows = all.filter((v) => String(v.name).toLowerCase().includes(q));
  const max = S.vms.max_running || 3;
  const full = (S.vms.running || 0) >= max ? `<p class="pop-full" role="note">${t('pop.full', { n: max })}</p>` : '';
  const body = rows.length ? rows.map((v) => {
    const cur = v.id === S.vms.selected;
    const right = cur
      ? `<span class="pop-cur">${t('pop.current')}</span>`
      : `<button class="pen" data-act="rename-from-list" data-id="${esc(v.id)}" aria-label="${esc(t('rn.aria', { name: v.name }))}" title="${esc(t('rn.title'))}">${I.pen()}</button>`;
    return `<div class="pop-row${cur ? ' cur' : ''}" data-act="pick-vm" data-id="${esc(v.id)}" role="button" tabindex="0">` +
      `${vmDot(v)}<div class="pop-tx"><b>${esc(v.name)}</b><span class="muted small">${esc(vmSub(v))}</span></div>${right}</div>`;
  }).join('') : `<p class="muted pop-none">${t('pop.no_match')}</p>`;
  const made = S.account ? S.account.device_count || 0 : all.length;
  const bought = S.account ? S.account.vm_count || 0 : 0;
  return `<div class="pop" role="dialog" aria-label="${esc(t('vm.switch'))}">` +
    `<input id="pop-q" type="search" class="pop-q" data-model-query placeholder="${esc(t('pop.search'))}" value="${esc(S.listQuery || '')}">` +
    `${full}<div class="pop-list">${body}</div>` +
    `<div class="pop-foot"><span class="muted small">${t('pop.footer', { made, bought })}</span>` +
    `<button class="btn sm" data-act="new-vm">${I.plus()}${t('vm.new')}</button></div></div>`;
}

export function switcher() {
  const all = vmList();
  let under = '';
  if (S.renaming && S.renaming.error) under = `<p class="err rn-err" role="alert">${esc(S.renaming.error)}</p>`;
  else if (S.renaming && S.renaming.cut) under = `<p class="small rn-hint rn-cut" role="status">${t('rn.cut')}</p>`;
  else if (S.renaming) under = `<p class="muted small rn-hint">${t('rn.hint')}</p>`;
  return `<div class="vm-sw"><div class="strip-wrap">` +
    `<div class="strip" role="group" aria-label="${esc(t('vm.switch'))}">${all.map(chip).join('')}</div></div>` +
    `<button class="btn sm" data-act="new-vm">${I.plus()}${t('vm.new')}</button>` +
    `<div class="pop-wrap"><button class="btn sm" data-act="toggle-list" aria-haspopup="dialog" aria-expanded="${!!S.listOpen}">` +
    `${t('vm.all', { n: all.length })}${I.chev(S.listOpen ? 'up' : 'down')}</button>${S.listOpen ? popover() : ''}</div></div>${under}`;
}

function selectVm(id) {
  vmPicks++;
  S.vms.selected = id;
  S.err = null;
  invoke('select_vm', { id }).catch(() => { /* the page keeps its choice */ });
}

function startRename(id) {
  const v = vmById(id);
  if (!v) return;
  S.renaming = { id: v.id, value: v.name, error: '' };
  S.listOpen = false;
}

/* ---------- machine configuration dialog ---------- */

export function gb(mb) {
  const g = Number(mb) / 1024;
  return (Number.isInteger(g) ? String(g) : g.toFixed(1)) + ' GB';
}

export function cfgMemList(r) {
  if (!r) return [];
  const min = r.min_mem_mb;
  const max = r.max_mem_mb;
  const list = [];
  for (let m = min; m < max; m += 1024) list.push(m);
  for (const m of [max, r.auto_mem_mb, r.mem_mb]) {
    if (m >= min && m <= max && !list.includes(m)) list.push(m);
  }
  return list.sort((a, b) => a - b);
}

const cfgRunning = (d) => {
  const v = vmById(d.id);
  return !!v && v.state === 'running';
};

function cfgChanged(d) {
  if (!d.res) return false;
  if (d.auto !== !d.res.custom) return true;
  return !d.auto && (d.cpus !== d.res.cpus || d.mem !== d.res.mem_mb);
}

function vmcfgDialog(d) {
  const v = vmById(d.id);
  const name = v ? v.name : '';
  const title = `<h2 id="dt">${esc(t('vmcfg.title', { name }))}</h2>`;
  if (!d.res) {
    const body = d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '<p class="muted">…</p>';
    return title + body + dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>`);
  }
  const r = d.res;
  const running = cfgRunning(d);
  const lock = running || d.auto;
  const cpus = d.auto ? r.auto_cpus : d.cpus;
  const mem = d.auto ? r.auto_mem_mb : d.mem;
  const rec = `<span class="rec">${t('vmcfg.rec')}</span>`;
  const mode = ['auto', 'custom'].map((m) => {
    const on = (m === 'auto') === !!d.auto;
    return `<button class="seg${on ? ' on' : ''}" data-act="cfg-${m}" aria-pressed="${on}"${running ? ' disabled' : ''}>${t('vmcfg.mode_' + m)}</button>`;
  }).join('');
  let cpuCtl;
  if (r.max_cpus <= 1) {
    cpuCtl = `<p class="muted small">${t('vmcfg.single')}</p>`;
  } else {
    const btns = [];
    for (let n = 1; n <= r.max_cpus; n++) {
      const pin = n === r.auto_cpus ? '<i class="pin" aria-hidden="true"></i>' : '';
      btns.push(`<button class="cpu${n === cpus ? ' on' : ''}" data-act="cfg-cpu" data-n="${n}" aria-pressed="${n === cpus}"${lock ? ' disabled' : ''}>${n}${pin}</button>`);
    }
    cpuCtl = `<div class="cpus" role="group" aria-label="${esc(t('vmcfg.cpus_t'))}">${btns.join('')}</div>` +
      `<p class="muted small">${t('vmcfg.cpus_hint', { max: r.max_cpus })}</p>`;
  }
  const risk = r.compat && cpus > 1
    ? `<p class="risk" role="note"><b>${t('vmcfg.compat_risk_t')}</b>${t('vmcfg.compat_risk')}</p>` : '';
  const list = cfgMemList(r);
  const idx = Math.max(0, list.indexOf(mem));
  const slider = list.length
    ? `<input type="range" class="mem" data-cfg="mem" min="0" max="${list.length - 1}" step="1" value="${idx}" aria-label="${esc(t('vmcfg.mem_t'))}"${lock ? ' disabled' : ''}>` +
      `<div class="ends muted small"><span>${gb(list[0])}</span><span>${gb(list[list.length - 1])}</span></div>`
    : '';
  const saveOff = running || d.saving || !cfgChanged(d);
  return title + `<p>${t('vmcfg.p')}</p>` +
    (running ? `<p class="warn" role="note">${t('vmcfg.running')}</p>` : '') +
    `<div class="row"><span class="k">${t('vmcfg.mode')}</span><div class="segs" role="group" aria-label="${esc(t('vmcfg.mode'))}">${mode}</div></div>` +
    `<div class="row"><span class="k">${t('vmcfg.cpus_t')}</span><b class="v">${t('vmcfg.cores', { n: cpus })}${!d.auto && cpus === r.auto_cpus ? rec : ''}</b></div>` +
    cpuCtl + risk +
    `<div class="row"><span class="k">${t('vmcfg.mem_t')}</span><b class="v">${gb(mem)}${mem === r.auto_mem_mb ? rec : ''}</b></div>` +
    slider +
    (d.auto ? `<p class="muted small">${t('vmcfg.auto_hint')}</p>` : '') +
    `<p class="err" role="alert">${esc(d.err || '')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="cfg-save"${saveOff ? ' disabled' : ''}>${t('vmcfg.save')}</button>`);
}

const cfgDialog = () => (S.dialog && S.dialog.type === 'vmcfg' ? S.dialog : null);

/* ---------- environment check ---------- */

export async function loadPrecheck(keepError) {
  S.report = null;
  if (!keepError) S.setupError = '';
  render();
  const image = invoke('image_status').then((r) => r, () => null);
  try {
    S.report = await invoke('precheck');
  } catch (e) {
    S.setupError = t('setup.check_failed', { msg: parseErr(e).msg });
  }
  S.imageStatus = await image;
  render();
}

// Label and detail of one check item in the interface language, as plain text.
export function checkView(c) {
  if (curLang() !== 'en') return { label: c.label, detail: c.detail };
  const label = ['os', 'virt', 'ram', 'disk', 'compat'].includes(c.id) ? t('chk.' + c.id) : c.label;
  const d = String(c.detail || '');
  let detail = d;
  let m;
  if (c.id === 'virt') detail = t(c.level === 'ok' ? 'chk.virt_on' : d.includes('嵌套') ? 'chk.virt_nested' : 'chk.virt_off');
  else if (c.id === 'ram' && (m = /^([0-9]+(?:\.[0-9]+)?) GB/.exec(d))) detail = t('chk.ram_d', { n: m[1] });
  else if (c.id === 'disk' && (m = /([0-9]+(?:\.[0-9]+)?) GB/.exec(d))) detail = t('chk.disk_d', { n: m[1] });
  else if (c.id === 'pexil' && d.startsWith('已安装 ')) {
    const v = d.slice('已安装 '.length).split('，')[0];
    detail = t(d.includes('vboxdrv') ? 'chk.vb_no_driver' : 'chk.vb_installed', { v });
  } else if (c.id === 'pexil') detail = t('chk.vb_auto');
  else if (c.id === 'compat') detail = t('chk.compat_kvm', { m: (/kvm_[a-z]+/.exec(d) || ['KVM'])[0] });
  return { label, detail };
}

const CHECK_ICON = { ok: () => I.ok(), warn: () => I.warn() };

// The card of check rows of the setup page.
export function checkCard() {
  const rows = S.report && Array.isArray(S.report.checks)
    ? S.report.checks.map((c) => {
      const { label, detail } = checkView(c);
      const icon = (CHECK_ICON[c.level] || (() => I.fail()))();
      return `<li class="chk ${c.level === 'ok' || c.level === 'warn' ? c.level : 'fail'}" data-id="${esc(c.id)}">${icon}` +
        `<div><b>${esc(label)}</b><p class="muted small">${esc(detail)}</p></div></li>`;
    }).join('')
    : `<li class="chk wait" role="status">${t('setup.checking')}</li>`;
  return `<section class="card checks"><ul class="chks">${rows}</ul></section>`;
}

/* ---------- VirtualBox dialog ---------- */

function vboxDialog() {
  return `<h2 id="dt">${t('vb.title')}</h2><p>${t('vb.p_win')}</p>` +
    `<dl class="kv"><dt>${t('vb.k_component')}</dt><dd>VirtualBox</dd>` +
    `<dt>${t('vb.k_source')}</dt><dd>${esc(S.session.server_url)}</dd>` +
    `<dt>${t('vb.k_safety')}</dt><dd>${t('vb.safety_win')}</dd></dl>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="pexil-go">${t('common.continue')}</button>`);
}

/* ---------- the piece ---------- */

piece({
  name: 'vbox',
  state: {
    report: null,
    setupError: '',
    listOpen: false,
    listQuery: '',
    renaming: null,
  },
  dialogs: { vmcfg: vmcfgDialog, virtualbox: vboxDialog },
  hooks: { loadVms, loadPrecheck, vmSub, cfgMemList, stateOf, switcher, checkCard },
  actions: {
    // machine switcher and renaming
    'select-vm': (a) => {
      selectVm(a.id);
      S.conn = null;
      S.renaming = null;
      render();
    },
    'pick-vm': (a) => {
      selectVm(a.id);
      S.listOpen = false;
      render();
    },
    'toggle-list': () => {
      S.listOpen = !S.listOpen;
      S.listQuery = '';
      render();
      const q = S.listOpen && HAS_DOM && document.getElementById('pop-q');
      if (q) q.focus();
    },
    'rename-start': () => {
      startRename(S.vms.selected);
      render();
    },
    'rename-from-list': (a) => {
      selectVm(a.id);
      startRename(a.id);
      render();
    },
    'rename-from-settings': async (a) => {
      selectVm(a.id);
      await go('dash');
      startRename(a.id);
      render();
    },
    'rename-cancel': () => {
      S.renaming = null;
      render();
    },
    'rename-save': async () => {
      const r = S.renaming;
      if (!r || r.saving) return;
      r.saving = true;
      try {
        const name = await invoke('rename_vm', { id: r.id, name: r.value });
        vmEdits++;
        const v = vmById(r.id);
        if (v) v.name = name;
        if (S.renaming === r) S.renaming = null;
      } catch (e) {
        r.saving = false;
        if (S.renaming === r) r.error = parseErr(e).msg;
      }
      render();
    },

    // machine configuration dialog
    'cfg-ask': async (a) => {
      const d = { type: 'vmcfg', id: a.id, res: null };
      S.dialog = d;
      render();
      try {
        const res = await invoke('vm_resources', { id: a.id });
        if (S.dialog !== d) return;
        d.res = res;
        d.cpus = res.cpus;
        d.mem = res.mem_mb;
        d.auto = !res.custom;
      } catch (e) {
        if (S.dialog !== d) return;
        d.err = parseErr(e).msg;
      }
      render();
    },
    'cfg-auto': () => {
      const d = cfgDialog();
      if (!d || !d.res || cfgRunning(d)) return;
      d.auto = true;
      d.err = '';
      render();
    },
    'cfg-custom': () => {
      const d = cfgDialog();
      if (!d || !d.res || cfgRunning(d) || !d.auto) return;
      d.auto = false;
      if (!d.res.custom) {
        d.cpus = d.res.auto_cpus;
        d.mem = d.res.auto_mem_mb;
      }
      d.err = '';
      render();
    },
    'cfg-cpu': (a) => {
      const d = cfgDialog();
      if (!d || !d.res || d.auto) return;
      d.cpus = Number(a.n);
      d.err = '';
      render();
    },
    'cfg-save': async () => {
      const d = cfgDialog();
      if (!d || !d.res || d.saving) return;
      d.saving = true;
      d.err = '';
      render();
      const args = d.auto ? { id: d.id, cpus: 0, memMb: 0 } : { id: d.id, cpus: d.cpus, memMb: d.mem };
      try {
        await invoke('set_vm_resources', args);
      } catch (e) {
        d.saving = false;
        if (S.dialog === d) { d.err = parseErr(e).msg; render(); }
        return;
      }
      if (S.dialog === d) S.dialog = null;
      await loadVms();
      toast(t('toast.vmcfg'));
      render();
    },

    // environment check
    recheck: () => loadPrecheck(false),

    // VirtualBox dialog
    'vb-install-dialog': () => {
      S.dialog = { type: 'virtualbox', installOnly: true };
      render();
    },
    'pexil-go': async () => {
      const d = S.dialog;
      if (!d || d.type !== 'virtualbox') return;
      S.dialog = null;
      if (d.installOnly) {
        let installed = false;
        await runBusy('busy.install_vb', async () => {
          await invoke('install_virtualbox');
          installed = true;
        });
        // Said once the busy display has ended and the page has read the machines again.
        if (installed) toast(t('toast.vb_installed'));
        return;
      }
      render();
      await hook('startCreate', d.name || '', true, d.subId || '');
    },
  },
  texts: {
    zh: {
      // VirtualBox dialog and installation (the mac texts belong to a variant this client never shows)
      'vb.title': '安装运行环境',
      'vb.p_win': 'PEXIL 需要先装一个运行组件（VirtualBox），只要装一次。点「继续」后会自动完成，期间系统会弹出一次授权窗口，点「是」即可。',
      'vb.p_mac': 'PEXIL 需要先装一个运行组件（VirtualBox），只要装一次。点「继续」后会下载官方安装包，按提示装好后回到这里。',
      'vb.k_component': '组件',
      'vb.k_source': '来源',
      'vb.k_safety': '安全',
      'vb.k_intel': '处理器',
      'vb.v_mac': 'VirtualBox（macOS 版）',
      'vb.safety_mac': '安装包直接来自 VirtualBox 官方网站',
      'vb.safety_win': '安装前会核对文件，确保没有被改动',
      'vb.intel': '这台 Mac 需要 Intel 处理器',
      'vb.self_dl': '自己下载安装',
      'vb.installed': '我已经装好了',
      'toast.vb_installed': 'VirtualBox 已安装，可以继续使用了',
      'toast.vb_not_found': '还没有检测到 VirtualBox',
      'toast.vb_found': '已检测到 VirtualBox',
      'prob.vb.kind': '缺少组件',
      'prob.vb.title': '没有找到 VirtualBox',
      'prob.vb.text': '运行虚拟机需要 VirtualBox，它可能被卸载了。点「安装 VirtualBox」会自动下载并安装，虚拟机里的数据不受影响。',
      'act.install_vb': '安装 VirtualBox',
      // machine switcher and renaming
      'vm.name': '名称',
      'vm.switch': '切换虚拟机',
      'vm.new': '新建虚拟机',
      'vm.all': '全部 {n} 台',
      'vm.sub_ok': '运行中',
      'vm.sub_down': '运行中，网络没有连通',
      'vm.sub_missing': 'VirtualBox 里找不到这台虚拟机',
      'vm.sub_off': '已关机',
      'rn.save': '保存',
      'rn.save_tip': '保存新名称（Enter）',
      'rn.cancel_tip': '不改名（Esc）',
      'rn.aria': '给「{name}」改名',
      'rn.title': '改名',
      'rn.hint': '名称最长 20 个字，同一账号下不能重复。按 Enter 保存，按 Esc 取消。',
      'rn.cut': '名称最长 20 个字，后面多出的已去掉。',
      'pop.current': '当前',
      'pop.search': '搜索虚拟机名称',
      'pop.full': '为避免电脑卡顿，最多同时运行 {n} 台虚拟机，现在已满。启动其他虚拟机前，请先关机一台。',
      'pop.no_match': '没有名称匹配的虚拟机',
      'pop.footer': '已创建 {made} 台 / 已购买 {bought} 台',
      // machine configuration dialog
      'vmcfg.title': '虚拟机配置：{name}',
      'vmcfg.p': 'CPU 和内存只能在虚拟机关机时调整，下次启动生效。配得太高会拖慢这台电脑。',
      'vmcfg.running': '这台虚拟机正在运行，关机后才能调整。',
      'vmcfg.mode': '分配方式',
      'vmcfg.mode_auto': '自动',
      'vmcfg.mode_custom': '自定义',
      'vmcfg.cpus_t': 'CPU',
      'vmcfg.cores': '{n} 核',
      'vmcfg.cpus_hint': '这台电脑最多可分 {max} 核。绿点是自动会用的档位。',
      'vmcfg.mem_t': '内存',
      'vmcfg.rec': '推荐',
      'vmcfg.auto_hint': '按这台电脑的配置自动分配，换了电脑也会跟着调整。要手动设置请选「自定义」。',
      'vmcfg.single': '这台电脑的处理器虚拟化正被 KVM 占用（兼容模式），多核会让虚拟机卡死，只能用 1 核。',
      'vmcfg.compat_risk_t': '兼容模式下用多核有卡死风险。',
      'vmcfg.compat_risk': '如果虚拟机卡住不动，请改回 1 核。',
      'vmcfg.save': '保存',
      'toast.vmcfg': '已保存虚拟机配置',
      'set.rename': '改名',
      'set.config': 'CPU 和内存',
      // environment check (the items' Chinese texts come from the native side)
      'chk.os': '操作系统',
      'chk.virt': 'CPU 虚拟化',
      'chk.ram': '内存',
      'chk.disk': '磁盘空间',
      'chk.compat': '运行速度',
      'chk.virt_on': '已启用',
      'chk.virt_off': '未启用。请重启进入 BIOS/UEFI，开启 Intel VT-x 或 AMD SVM（常见名称：Virtualization Technology / SVM Mode）',
      'chk.virt_nested': '未启用。这台电脑本身运行在虚拟机里，外层没有为它开启嵌套虚拟化：请在外层的虚拟化软件里开启嵌套虚拟化（Intel VT-x / AMD-V），再重新启动这台电脑',
      'chk.ram_d': '{n} GB（建议 8 GB 以上）',
      'chk.disk_d': '可用 {n} GB（建议 40 GB 以上）',
      'chk.vb_installed': '已安装 {v}',
      'chk.vb_no_driver': '已安装 {v}，但它的内核驱动（vboxdrv）没有加载：请装好当前内核的 linux-headers 软件包，再在终端运行 sudo /sbin/vboxconfig',
      'chk.vb_auto': '未安装，安装过程中将经你确认后自动安装',
      'chk.compat_kvm': '处理器的虚拟化功能正被 KVM（{m}）占用，VirtualBox 的虚拟机要等它释放后才能启动。请先关闭用 KVM 运行的虚拟机（例如 GNOME Boxes、virt-manager），或在终端运行 sudo modprobe -r {m} 释放它；若是内核参数让它一加载就占用，把 kvm.enable_virt_at_load 设为 0。',
      'setup.checking': '正在检测这台电脑…',
      'setup.check_failed': '环境检测失败：{msg}',
      'setup.recheck': '重新检测',
    },
    en: {
      // VirtualBox dialog and installation (the mac texts belong to a variant this client never shows)
      'vb.title': 'Install the runtime component',
      'vb.p_win': 'PEXIL needs a runtime component (VirtualBox), installed once. Click "Continue" and it completes automatically; the system shows an authorization prompt once, where you click "Yes".',
      'vb.p_mac': 'PEXIL needs a runtime component (VirtualBox), installed once. Click "Continue" to download the official installer, install it as prompted, then come back here.',
      'vb.k_component': 'Component',
      'vb.k_source': 'Source',
      'vb.k_safety': 'Safety',
      'vb.k_intel': 'Processor',
      'vb.v_mac': 'VirtualBox (macOS)',
      'vb.safety_mac': 'The installer comes straight from the VirtualBox website',
      'vb.safety_win': 'The file is verified before installing to make sure nothing was altered',
      'vb.intel': 'This Mac needs an Intel processor',
      'vb.self_dl': 'Download it myself',
      'vb.installed': 'I have installed it',
      'toast.vb_installed': 'VirtualBox is installed; you can carry on',
      'toast.vb_not_found': 'VirtualBox is not detected yet',
      'toast.vb_found': 'VirtualBox detected',
      'prob.vb.kind': 'Missing component',
      'prob.vb.title': 'VirtualBox not found',
      'prob.vb.text': 'Running virtual machines requires VirtualBox, which may have been uninstalled. Click "Install VirtualBox" to download and install it automatically; data inside your virtual machines is not affected.',
      'act.install_vb': 'Install VirtualBox',
      // machine switcher and renaming
      'vm.name': 'Name',
      'vm.switch': 'Switch virtual machine',
      'vm.new': 'New virtual machine',
      'vm.all': 'All {n}',
      'vm.sub_ok': 'Running',
      'vm.sub_down': 'Running, network not connected',
      'vm.sub_missing': 'Not found in VirtualBox',
      'vm.sub_off': 'Off',
      'rn.save': 'Save',
      'rn.save_tip': 'Save the new name (Enter)',
      'rn.cancel_tip': 'Keep the old name (Esc)',
      'rn.aria': 'Rename "{name}"',
      'rn.title': 'Rename',
      'rn.hint': 'Up to 20 characters, and unique within your account. Press Enter to save, Esc to cancel.',
      'rn.cut': 'A name holds at most 20 characters; the rest was cut.',
      'pop.current': 'Current',
      'pop.search': 'Search by name',
      'pop.full': 'To keep your computer responsive, at most {n} virtual machines can run at once, and the limit is reached. Shut one down before starting another.',
      'pop.no_match': 'No virtual machine with a matching name',
      'pop.footer': '{made} created / {bought} purchased',
      // machine configuration dialog
      'vmcfg.title': 'VM settings: {name}',
      'vmcfg.p': 'CPU and memory can only be changed while the virtual machine is off, and apply at the next start. Setting them too high slows this computer down.',
      'vmcfg.running': 'This virtual machine is running; shut it down to change these.',
      'vmcfg.mode': 'Allocation',
      'vmcfg.mode_auto': 'Automatic',
      'vmcfg.mode_custom': 'Custom',
      'vmcfg.cpus_t': 'CPU',
      'vmcfg.cores': '{n} cores',
      'vmcfg.cpus_hint': 'Up to {max} cores can be given on this computer. The green dot marks the automatic choice.',
      'vmcfg.mem_t': 'Memory',
      'vmcfg.rec': 'Recommended',
      'vmcfg.auto_hint': 'Sized automatically for this computer, and adjusted if the computer changes. Choose “Custom” to set it yourself.',
      'vmcfg.single': 'The processor\'s virtualization on this computer is held by KVM (compatibility mode); more than one core makes the virtual machine freeze, so only 1 core is available.',
      'vmcfg.compat_risk_t': 'More than one core may freeze the virtual machine in compatibility mode. ',
      'vmcfg.compat_risk': 'If the virtual machine stops responding, go back to 1 core.',
      'vmcfg.save': 'Save',
      'toast.vmcfg': 'VM settings saved',
      'set.rename': 'Rename',
      'set.config': 'CPU and memory',
      // environment check
      'chk.os': 'Operating system',
      'chk.virt': 'CPU virtualization',
      'chk.ram': 'Memory',
      'chk.disk': 'Disk space',
      'chk.compat': 'Speed',
      'chk.virt_on': 'Enabled',
      'chk.virt_off': 'Not enabled. Restart into BIOS/UEFI and turn on Intel VT-x or AMD SVM (often called Virtualization Technology / SVM Mode)',
      'chk.virt_nested': 'Not enabled. This computer itself runs in a virtual machine whose host does not pass nested virtualization on: turn on nested virtualization (Intel VT-x / AMD-V) in the outer virtualization software, then start this computer again',
      'chk.ram_d': '{n} GB (8 GB or more recommended)',
      'chk.disk_d': '{n} GB free (40 GB or more recommended)',
      'chk.vb_installed': 'Installed {v}',
      'chk.vb_no_driver': 'Installed {v}, but its kernel driver (vboxdrv) is not loaded: install the linux-headers package of the running kernel, then run sudo /sbin/vboxconfig in a terminal',
      'chk.vb_auto': 'Not installed; it is installed automatically during setup once you agree',
      'chk.compat_kvm': 'The processor\'s virtualization is held by KVM ({m}); VirtualBox\'s virtual machines cannot start until it lets go. Close the virtual machines that run on KVM (for example GNOME Boxes or virt-manager), or run sudo modprobe -r {m} in a terminal to release it; if a kernel parameter makes it take hold as soon as it loads, set kvm.enable_virt_at_load to 0.',
      'setup.checking': 'Checking this computer…',
      'setup.check_failed': 'Environment check failed: {msg}',
      'setup.recheck': 'Check again',
    },
  },
});
