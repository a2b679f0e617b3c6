// The host execution bridge: the console button of a running machine and the settings
// dialog (on/off, project folder, start command, launcher names, status, open a folder in a
// host terminal). A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';

const HX_DOT = { ok: 'ok', waiting: 'waiting', error: 'unreachable', off: 'off' };

export function hostxSt(h) {
  if (!h || h.enabled !== true) return 'off';
  return ['ok', 'waiting', 'error'].includes(h.status) ? h.status : 'waiting';
}

export const hxVm = (id) => ((S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).find((v) => v && v.id === id)) || {};
const hxOf = (v) => (v && v.hostx && typeof v.hostx === 'object' ? v.hostx : {});
const hxNames = (h) => (Array.isArray(h.cli) && h.cli.length ? h.cli : ['claude', 'cc']);
const hxDot = (st) => `<span class="lan-dot ${HX_DOT[st]}" aria-hidden="true"></span>`;
// The status's reason, coded as a command's failure is.
const hxWhy = (h) => (h.why ? parseErr(new Error(h.why)).msg : '');

function hostxHero(v) {
  const h = hxOf(v);
  const st = hostxSt(h);
  const why = hxWhy(h);
  const title = t('hx.title') + ' · ' + t('hx.st_' + st) + (why ? '\n' + why : '');
  return `<button class="btn mid ghost hx-hero" data-act="hostx-open" data-id="${esc(v.id)}" title="${esc(title)}">` +
    `${I.term()}${t('hx.chip')}${hxDot(st)}${hook('tipBtn', 'hx', true) || ''}</button>`;
}

function hxField(id, label, model, max, ph, value, mono) {
  return `<label class="field" for="${id}"><span>${t(label)}</span>` +
    `<input id="${id}" type="text"${mono ? ' class="mono"' : ''} maxlength="${max}" placeholder="${esc(t(ph))}" ` +
    `data-model-hx="${model}" value="${esc(value)}" autocomplete="off" spellcheck="false"></label>`;
}

export function hostxDialog(d, v) {
  const h = hxOf(v);
  const f = d.form || {};
  const st = hostxSt(h);
  const names = hxNames(h);
  const typed = (k) => Object.prototype.hasOwnProperty.call(f, k);
  let html = `<h2 id="dt">${t('hx.title')}</h2><p>${t('hx.p')}</p><div class="box warn tiny">${esc(t('hx.warn'))}</div>`;
  html += hxField('hx-dir', 'hx.f_dir', 'dir', 1000, 'hx.ph_dir', typed('dir') ? f.dir : (h.dir || ''), true);
  html += `<p class="muted small">${t('hx.dir_note')}</p>`;
  html += '<div class="row2">' +
    hxField('hx-cmd', 'hx.f_cmd', 'cmd', 300, 'hx.ph_cmd', typed('cmd') ? f.cmd : (h.cmd || ''), false) +
    hxField('hx-cli', 'hx.f_cli', 'cli', 200, 'hx.ph_cli', typed('cli') ? f.cli : names.join(' '), false) + '</div>';
  if (d.err) html += `<p class="err">${esc(d.err)}</p>`;
  if (h.enabled) {
    const active = st === 'ok' && h.active ? ' · ' + t('hx.active', { n: esc(h.active) }) : '';
    const why = hxWhy(h);
    const note = why || (h.mount ? t('hx.mounted', { m: h.mount }) : '');
    html += `<div class="runrow">${hxDot(st)}<span>${esc(t('hx.st_' + st))}${active}</span>` +
      `<span class="muted small ell" title="${esc(why)}">${esc(note)}</span></div>`;
    const alt = names.length > 1 ? '   # ' + t('hx.use_alt', { n: names.slice(1).join(' / ') }) : '';
    const lines = [t('hx.use_cd'), names[0] + alt, names[0] + ' --pexil-check   # ' + t('hx.use_check')];
    const can = st === 'ok' && !d.busy;
    html += `<div class="hx-use"><div class="muted small">${esc(t('hx.use'))}</div>` +
      `<pre class="mono">${esc(lines.join('\n'))}</pre><div class="hx-last"><div class="muted small">${t('hx.use_vm')}</div>` +
      `<button class="btn small primary" data-act="hostx-launch" data-id="${esc(d.id)}"${can ? '' : ' disabled'}>${esc(t('hx.open'))}</button></div></div>`;
  }
  const off = d.saving ? ' disabled' : '';
  const close = `<button class="btn" data-act="dlg-close">${t('common.close')}</button>`;
  const buttons = h.enabled
    ? `<button class="btn primary" data-act="hostx-save" data-id="${esc(d.id)}" data-on="1"${off}>${t(d.saving ? 'hx.saving' : 'hx.save')}</button>` +
      `<button class="btn danger" data-act="hostx-save" data-id="${esc(d.id)}" data-on=""${off}>${t('hx.disable')}</button>`
    : `<button class="btn primary" data-act="hostx-save" data-id="${esc(d.id)}" data-on="1"${off}>${t(d.saving ? 'hx.saving' : 'hx.enable')}</button>`;
  return html + dlgActs(`<span class="muted small note">${esc(t('hx.note'))}</span>`, close + buttons);
}

async function hostxOpen(data) {
  // After the tip's "Got it" the dialog opens for the same machine.
  if (hook('tipFirst', 'hx', { act: 'hostx-open', args: { id: data.id } })) return;
  S.dialog = { type: 'hostx', id: data.id, form: {} };
  render();
}

export async function hostxSave(data) {
  const d = S.dialog;
  if (!d || d.type !== 'hostx' || d.saving) return;
  const v = hxVm(data.id);
  const h = hxOf(v);
  const f = d.form || {};
  const typed = (k) => Object.prototype.hasOwnProperty.call(f, k);
  const enabled = typeof data.on === 'string' && data.on !== '';
  const args = {
    id: data.id,
    enabled,
    dir: typed('dir') ? f.dir : (h.dir || ''),
    cmd: typed('cmd') ? f.cmd : null,
    cli: typed('cli') ? f.cli : null,
  };
  const was = h.enabled === true;
  d.saving = true;
  d.err = '';
  render();
  let saved = false;
  try {
    await invoke('hostx_set', args);
    d.form = {};
    saved = true;
  } catch (e) {
    d.err = parseErr(e).msg;
  }
  d.saving = false;
  try { await hook('loadVms'); } catch (e) { /* the earlier list stays */ }
  // Said once the list shows the setting.
  if (saved) toast(t(enabled === was ? 'hx.saved' : enabled ? 'hx.saved_on' : 'hx.saved_off'));
  render();
}

export async function hostxLaunch(data) {
  const d = S.dialog;
  if (!d || d.type !== 'hostx' || d.busy) return;
  d.busy = true;
  d.err = '';
  render();
  try {
    const dir = await invoke('hostx_pick_dir', { prompt: t('hx.pick') });
    if (typeof dir === 'string' && dir) {
      await invoke('hostx_open_terminal', { id: data.id, dir });
      toast(t('hx.opened'));
    }
  } catch (e) {
    d.err = parseErr(e).msg;
  }
  d.busy = false;
  render();
}

piece({
  name: 'hostx',
  dialogs: { hostx: { draw: (d) => hostxDialog(d, hxVm(d.id)), cls: 'wide hx-dlg' } },
  hooks: { hostxHero, hostxSt },
  actions: { 'hostx-open': hostxOpen, 'hostx-save': hostxSave, 'hostx-launch': hostxLaunch },
  texts: {
    zh: {
      'hx.chip': '本机执行CC',
      'hx.title': '本机执行CC',
      'hx.p': '开启后，在这台电脑的终端里进到项目文件夹，敲 <span class="mono">claude</span>（或 <span class="mono">cc</span>），就打开虚拟机里的 Claude Code：程序和网络在虚拟机，读写的是这个文件夹，命令也在这台电脑上执行。',
      'hx.warn': '这不是沙箱：开启后，虚拟机里的任何程序都能以你在这台电脑上的身份执行命令、读写你能访问的所有文件。命令用的是这台电脑自己的网络。只在需要时开启。',
      'hx.f_dir': '默认项目目录（可不填）',
      'hx.ph_dir': '不填就是你的用户目录',
      'hx.dir_note': '从终端打开时用的是终端所在的文件夹；在虚拟机里直接用 hostx 时，命令在这里执行（会挂到虚拟机的 ~/Host/目录名）。',
      'hx.f_cmd': '虚拟机里启动的命令',
      'hx.ph_cmd': 'claude',
      'hx.f_cli': '这台电脑上的命令名（空格分开）',
      'hx.ph_cli': 'claude cc',
      'hx.open': '用 Claude Code 打开文件夹…',
      'hx.pick': '选择要用 Claude Code 打开的文件夹',
      'hx.opened': '已在新终端里打开',
      'hx.saved': '设置已保存',
      'hx.saved_on': '本机执行已开启',
      'hx.saved_off': '本机执行已关闭',
      'hx.saving': '保存中…',
      'hx.enable': '开启',
      'hx.disable': '关闭本机执行',
      'hx.save': '保存设置',
      'hx.note': '虚拟机运行时自动接上；关闭后会删掉虚拟机里的配置。',
      'hx.st_off': '未开启',
      'hx.st_waiting': '等虚拟机',
      'hx.st_ok': '已就绪',
      'hx.st_error': '出错了',
      'hx.active': '{n} 条命令在执行',
      'hx.mounted': '项目目录已挂到 {m}',
      'hx.use': '在这台电脑上新开一个终端（之前已经开着的终端找不到这个命令）：',
      'hx.use_cd': 'cd 你的项目文件夹',
      'hx.use_check': '检查每一段是否正常',
      'hx.use_alt': '也可以用 {n}',
      'hx.use_vm': '出错时会写明是哪一段（宿主 / 虚拟机）出的问题。虚拟机里的程序也能直接用 hostx \'命令\'。',
    },
    en: {
      'hx.chip': 'Claude Code on this computer',
      'hx.title': 'Claude Code on this computer (host execution)',
      'hx.p': 'Once on, open a terminal on this computer, go to a project folder and type <span class="mono">claude</span> (or <span class="mono">cc</span>) to open Claude Code from the VM: the program and network are in the VM, while it works on this folder and runs commands on this computer.',
      'hx.warn': 'This is not a sandbox: once on, any program in the VM can run commands as you on this computer and read or change every file you can. Commands use this computer\'s own network. Turn it on only when you need it.',
      'hx.f_dir': 'Default project folder (optional)',
      'hx.ph_dir': 'Empty = your user folder',
      'hx.dir_note': 'Opening from a terminal uses that terminal\'s folder. When programs in the VM use hostx directly, commands start here (mounted at ~/Host/&lt;name&gt; in the VM).',
      'hx.f_cmd': 'Command to start in the VM',
      'hx.ph_cmd': 'claude',
      'hx.f_cli': 'Command names on this computer (space separated)',
      'hx.ph_cli': 'claude cc',
      'hx.open': 'Open a folder with Claude Code…',
      'hx.pick': 'Choose a folder to open with Claude Code',
      'hx.opened': 'Opened in a new terminal',
      'hx.saved': 'Settings saved',
      'hx.saved_on': 'Host execution is on',
      'hx.saved_off': 'Host execution is off',
      'hx.saving': 'Saving…',
      'hx.enable': 'Turn on',
      'hx.disable': 'Turn off host execution',
      'hx.save': 'Save settings',
      'hx.note': 'Connects automatically while the VM runs; turning off removes the setup from the VM.',
      'hx.st_off': 'Off',
      'hx.st_waiting': 'Waiting for VM',
      'hx.st_ok': 'Ready',
      'hx.st_error': 'Error',
      'hx.active': '{n} running',
      'hx.mounted': 'Project folder mounted at {m}',
      'hx.use': 'In a new terminal on this computer (terminals opened earlier won\'t find the command):',
      'hx.use_cd': 'cd your-project-folder',
      'hx.use_check': 'check every hop',
      'hx.use_vm': 'Errors name the hop (host / VM) that failed. Programs in the VM can also use hostx \'&lt;command&gt;\' directly.',
      'hx.use_alt': 'or {n}',
    },
  },
});
