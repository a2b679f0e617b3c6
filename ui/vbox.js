// The machines in the page: the machine list loader, the machine switcher with in-place
// renaming, the machine configuration dialog, the environment check items and the
// VirtualBox dialog. Loads after main.js and uses its globals (S, ACT, DLG, render, t, ...).
'use strict';

/* ---------- machine list ---------- */

// A failed call keeps the last good list on screen.
async function loadVms() {
  try {
    const r = await invoke('list_vms');
    if (r && Array.isArray(r.vms)) S.vms = r;
  } catch (e) { /* the last good list stays */ }
}

/* ---------- machine switcher and renaming ---------- */

function stateOf(v) {
  if (!v || v.state !== 'running') return 'off';
  return v.vpn === 'down' || v.vpn === 'failed' ? 'down' : 'ok';
}

const DOT_CLS = { ok: 'run', down: 'bad', off: 'off' };
const vmDot = (v) => `<i class="dot ${DOT_CLS[stateOf(v)]}" aria-hidden="true"></i>`;

function vmSub(v) {
  const s = stateOf(v);
  if (s === 'ok') return t('vm.sub_ok');
  if (s === 'down') return t('vm.sub_down');
  return t(v && v.state === 'missing' ? 'vm.sub_missing' : 'vm.sub_off');
}

const vmList = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const vmById = (id) => vmList().find((v) => v.id === id) || null;

function chip(v) {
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

function popover() {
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

function switcher() {
  const all = vmList();
  let under = '';
  if (S.renaming && S.renaming.error) under = `<p class="err rn-err" role="alert">${esc(S.renaming.error)}</p>`;
  else if (S.renaming) under = `<p class="muted small rn-hint">${t('rn.hint')}</p>`;
  return `<div class="vm-sw"><div class="strip-wrap">` +
    `<div class="strip" role="group" aria-label="${esc(t('vm.switch'))}">${all.map(chip).join('')}</div></div>` +
    `<button class="btn sm" data-act="new-vm">${I.plus()}${t('vm.new')}</button>` +
    `<div class="pop-wrap"><button class="btn sm" data-act="toggle-list" aria-haspopup="dialog" aria-expanded="${!!S.listOpen}">` +
    `${t('vm.all', { n: all.length })}${I.chev(S.listOpen ? 'up' : 'down')}</button>${S.listOpen ? popover() : ''}</div></div>${under}`;
}

function selectVm(id) {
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

Object.assign(ACT, {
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
      const v = vmById(r.id);
      if (v) v.name = name;
      if (S.renaming === r) S.renaming = null;
    } catch (e) {
      r.saving = false;
      if (S.renaming === r) r.error = parseErr(e).msg;
    }
    render();
  },
});

/* ---------- machine configuration dialog ---------- */

function gb(mb) {
  const g = Number(mb) / 1024;
  return (Number.isInteger(g) ? String(g) : g.toFixed(1)) + ' GB';
}

function cfgMemList(r) {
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

DLG.vmcfg = (d) => {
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
};

const cfgDialog = () => (S.dialog && S.dialog.type === 'vmcfg' ? S.dialog : null);

Object.assign(ACT, {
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
    toast(t('toast.vmcfg'));
    await loadVms();
    render();
  },
});

/* ---------- environment check ---------- */

async function loadPrecheck(keepError) {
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
function checkView(c) {
  if (curLang() !== 'en') return { label: c.label, detail: c.detail };
  const label = ['os', 'virt', 'ram', 'disk', 'compat'].includes(c.id) ? t('chk.' + c.id) : c.label;
  const d = String(c.detail || '');
  let detail = d;
  let m;
  if (c.id === 'virt') detail = t(c.level === 'ok' ? 'chk.virt_on' : 'chk.virt_off');
  else if (c.id === 'ram' && (m = /^([0-9]+(?:\.[0-9]+)?) GB/.exec(d))) detail = t('chk.ram_d', { n: m[1] });
  else if (c.id === 'disk' && (m = /([0-9]+(?:\.[0-9]+)?) GB/.exec(d))) detail = t('chk.disk_d', { n: m[1] });
  else if (c.id === 'pexil') detail = d.startsWith('已安装 ') ? t('chk.vb_installed', { v: d.slice('已安装 '.length) }) : t('chk.vb_auto');
  else if (c.id === 'compat') detail = t(d.includes('内存完整性') ? 'chk.compat_hvci' : 'chk.compat_wsl');
  return { label, detail };
}

const CHECK_ICON = { ok: () => I.ok(), warn: () => I.warn() };

// The card of check rows of the setup page.
function checkCard() {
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

ACT.recheck = () => loadPrecheck(false);

/* ---------- VirtualBox dialog ---------- */

DLG.virtualbox = () =>
  `<h2 id="dt">${t('vb.title')}</h2><p>${t('vb.p_win')}</p>` +
  `<dl class="kv"><dt>${t('vb.k_component')}</dt><dd>VirtualBox</dd>` +
  `<dt>${t('vb.k_source')}</dt><dd>${esc(S.session.server_url)}</dd>` +
  `<dt>${t('vb.k_safety')}</dt><dd>${t('vb.safety_win')}</dd></dl>` +
  dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
    `<button class="btn primary" data-act="pexil-go">${t('common.continue')}</button>`);

Object.assign(ACT, {
  'vb-install-dialog': () => {
    S.dialog = { type: 'virtualbox', installOnly: true };
    render();
  },
  'pexil-go': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'virtualbox') return;
    S.dialog = null;
    if (d.installOnly) {
      await runBusy('busy.install_vb', async () => {
        await invoke('install_virtualbox');
        toast(t('toast.vb_installed'));
      });
      return;
    }
    render();
    await hook('startCreate', d.name || '', true, d.subId || '');
  },
});
