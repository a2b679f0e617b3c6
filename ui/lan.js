// LAN services in the page: the row under the console's SSH row and the dialog that lists a
// machine's services with their tunnel state, adds one, turns one on or off and removes it.
// A piece (ui/core/pieces.js).
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, invoke, parseErr } from './core/util.js';
import { hasCjk, nativeKnown } from './core/native.js';
import { dlgActs, toast } from './core/widgets.js';
import { render } from './shell/render.js';

const LAN_DOT = { ok: 'ok', waiting: 'waiting', unreachable: 'unreachable', denied: 'unreachable', off: 'off' };
const lanVm = (id) => ((S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []).find((v) => v && v.id === id)) || null;
const lanList = (v) => (v && Array.isArray(v.lan) ? v.lan : []);
const lanDot = (st) => `<span class="lan-dot ${LAN_DOT[st] || 'waiting'}" aria-hidden="true"></span>`;

const LAN_CAUSES = ['refused', 'timeout', 'no_route', 'no_host', 'reset'];

// What a service's state means: the native reason in Chinese, or the English words for it,
// else the state's own words. An unreachable target is said in the page's words in both
// languages, with its cause: the native reason holds the system's text, English on both.
function lanWhy(s) {
  const st = LAN_DOT[s.status] ? s.status : 'waiting';
  if (st === 'off') return t('lan.st_off');
  const cause = t('lan.cause_' + (LAN_CAUSES.includes(s.cause) ? s.cause : 'other'));
  const own = t('lan.why_' + st, { vm: esc(s.vm_port), target: esc(s.target), cause });
  if (st === 'unreachable') return own;
  if (!s.why) return own;
  if (curLang() !== 'en' || !hasCjk(s.why)) return esc(s.why);
  const known = nativeKnown('', s.why);
  return known ? esc(known) : own;
}

// What to do about a forward the machine refused: another machine port. A machine port that
// is the LAN port is said to be so, which an empty field gives without the user knowing;
// whether the field was left empty is not kept, so that is not said.
function lanFix(s) {
  if (!s.enabled || s.status !== 'denied') return '';
  const m = /:(\d+)$/.exec(String(s.target || ''));
  const same = m && Number(m[1]) === Number(s.vm_port) ? t('lan.same_port', { vm: esc(s.vm_port) }) : '';
  return `<span class="small lan-fix">${same}${t('lan.fix_denied')}</span>`;
}

export function lanRow(v) {
  if (!v) return '';
  const list = lanList(v);
  const on = list.filter((s) => s.enabled).length;
  const sum = list.length ? t('lan.count', { n: list.length, on }) : t('lan.none');
  return `<section class="card lanrow"><div class="ssh-l"><b>${t('lan.title')}</b>${hook('tipBtn', 'lan', false, true) || ''}</div>` +
    `<span class="muted small lan-sum">${sum}</span>` +
    `<button class="btn sm" data-act="lan-open" data-id="${esc(v.id)}">${t('lan.manage')}</button>${hook('tipNote', 'lan') || ''}</section>`;
}

function lanDialog(d) {
  const v = lanVm(d.id);
  if (!v) return '';
  const f = d.form || {};
  const rows = lanList(v).map((s) =>
    `<div class="row lan-svc">${lanDot(s.enabled ? s.status : 'off')}<div class="lan-tx"><b title="${esc(s.name)}">${esc(s.name)}</b>` +
    `<span class="muted small">127.0.0.1:${esc(s.vm_port)} → ${esc(s.target)}</span><span class="muted small lan-why">${lanWhy(s)}</span>${lanFix(s)}</div>` +
    `<button class="sw${s.enabled ? ' on' : ''}" role="switch" aria-checked="${!!s.enabled}" aria-label="${esc(t('lan.toggle', { name: s.name }))}" ` +
    `data-act="lan-toggle" data-id="${esc(v.id)}" data-svc="${esc(s.id)}"${d.busy ? ' disabled' : ''}><i></i></button>` +
    `<button class="btn sm danger" data-act="lan-del" data-id="${esc(v.id)}" data-svc="${esc(s.id)}"${d.busy ? ' disabled' : ''}>${t('lan.del')}</button></div>`).join('');
  const field = (k, label, ph, max) => `<label class="field"><span>${t(label)}</span>` +
    `<input id="lan-${k}" type="text" maxlength="${max}" placeholder="${esc(t(ph))}" autocomplete="off" spellcheck="false" ` +
    `data-model-lan="${k}" value="${esc(f[k] || '')}"></label>`;
  return `<h2 id="dt">${t('lan.dlg_title', { name: esc(v.name) })}</h2><p>${t('lan.p')}</p>` +
    (rows ? `<div class="box">${rows}</div>` : `<p class="muted">${t('lan.none')}</p>`) +
    `<div class="lan-add">${field('target', 'lan.f_target', 'lan.ph_target', 300)}${field('name', 'lan.f_name', 'lan.ph_name', 40)}` +
    `${field('port', 'lan.f_port', 'lan.ph_port', 5)}</div>` +
    `<p class="err" role="alert">${esc(d.err || '')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.close')}</button>` +
      `<button class="btn primary" data-act="lan-add" data-id="${esc(v.id)}"${d.busy ? ' disabled' : ''}>${t('lan.add')}</button>`);
}

const lanDialogOpen = (id) => (S.dialog && S.dialog.type === 'lan' && S.dialog.id === id ? S.dialog : null);

// Runs one command for the open dialog; the list is read again whatever the outcome. The
// dialog stays busy until the list shows the change, so a second press cannot send it again.
async function lanRun(id, cmd, args, after) {
  const d = lanDialogOpen(id);
  if (!d || d.busy) return;
  d.busy = true;
  d.err = '';
  render();
  let done = false;
  try {
    await invoke(cmd, args);
    done = true;
  } catch (e) {
    d.err = parseErr(e).msg;
  }
  try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
  d.busy = false;
  // What follows a change (its toast) comes once the list shows it.
  if (done && after) after(d);
  render();
}

piece({
  name: 'lan',
  dialogs: { lan: { draw: lanDialog, cls: 'wide' } },
  hooks: { lanRow },
  actions: {
    'lan-open': (a) => {
      if (!lanVm(a.id)) return;
      S.dialog = { type: 'lan', id: a.id, form: {}, err: '' };
      render();
    },
    'lan-add': (a) => {
      const d = lanDialogOpen(a.id);
      if (!d) return undefined;
      const f = d.form || {};
      const port = String(f.port || '').trim();
      // An empty port field means the target's own port.
      if (port && !/^[0-9]{1,5}$/.test(port)) {
        d.err = t('lan.bad_port');
        render();
        return undefined;
      }
      const vmPort = port ? Number(port) : 0;
      if (vmPort > 65535) {
        d.err = t('lan.bad_port');
        render();
        return undefined;
      }
      const sent = { target: f.target || '', name: f.name || '', port: f.port || '' };
      return lanRun(a.id, 'lan_add', { id: a.id, name: sent.name, target: sent.target, vmPort }, (dd) => {
        // What was typed while the service was being added stays.
        const now = dd.form || {};
        dd.form = {};
        for (const k of Object.keys(now)) if ((now[k] || '') !== sent[k]) dd.form[k] = now[k];
        toast(t('lan.added'));
      });
    },
    'lan-toggle': (a) => {
      const s = lanList(lanVm(a.id)).find((x) => x.id === a.svc);
      if (!s) return undefined;
      return lanRun(a.id, 'lan_set_enabled', { id: a.id, svc: a.svc, enabled: !s.enabled });
    },
    'lan-del': (a) => lanRun(a.id, 'lan_remove', { id: a.id, svc: a.svc }),
  },
  texts: {
    zh: {
      // lan (our wording)
      'lan.title': '内网服务',
      'lan.none': '还没有内网服务',
      'lan.count': '{n} 个，开着 {on} 个',
      'lan.manage': '管理',
      'lan.dlg_title': '「{name}」的内网服务',
      'lan.p': '虚拟机里的程序连 127.0.0.1 上的端口，这台电脑会把连接转到你内网里的服务（数据库、NAS 等）。虚拟机运行时自动接上。',
      'lan.f_target': '内网地址',
      'lan.ph_target': '192.168.1.10:3306',
      'lan.f_name': '名称（可不填）',
      'lan.ph_name': '比如 数据库',
      'lan.f_port': '虚拟机端口（可不填）',
      'lan.ph_port': '同内网端口',
      'lan.add': '添加',
      'lan.added': '已添加内网服务',
      'lan.del': '删除',
      'lan.toggle': '开关「{name}」',
      'lan.bad_port': '虚拟机里的端口要写 1024–65535 之间的数字',
      'lan.st_off': '已关闭',
      'lan.why_ok': '虚拟机 127.0.0.1:{vm} → {target}',
      'lan.why_waiting': '等虚拟机启动、连上它的 ssh',
      'lan.why_unreachable': '这台电脑连不上 {target}（{cause}）',
      'lan.cause_refused': '对方拒绝连接，这个端口上可能没有服务在监听',
      'lan.cause_timeout': '超时',
      'lan.cause_no_route': '没有通往它的网络',
      'lan.cause_no_host': '找不到这个地址',
      'lan.cause_reset': '连接被对方断开',
      'lan.cause_other': '连接失败',
      'lan.why_denied': '虚拟机拒绝在 127.0.0.1:{vm} 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本',
      'lan.same_port': '虚拟机端口和内网端口相同，都是 {vm}。',
      'lan.fix_denied': '换一个虚拟机端口：删掉这一项，重新添加时在「虚拟机端口」里填一个没被占用的端口（1024–65535）。',
    },
    en: {
      'lan.title': 'LAN services',
      'lan.none': 'No LAN services yet',
      'lan.count': '{n} in total, {on} on',
      'lan.manage': 'Manage',
      'lan.dlg_title': 'LAN services of "{name}"',
      'lan.p': 'Programs in the VM connect to a port on 127.0.0.1, and this computer forwards the connection to a service on your LAN (a database, a NAS…). It connects automatically while the VM runs.',
      'lan.f_target': 'LAN address',
      'lan.ph_target': '192.168.1.10:3306',
      'lan.f_name': 'Name (optional)',
      'lan.ph_name': 'e.g. database',
      'lan.f_port': 'VM port (optional)',
      'lan.ph_port': 'Same as LAN',
      'lan.add': 'Add',
      'lan.added': 'LAN service added',
      'lan.del': 'Remove',
      'lan.toggle': 'Turn "{name}" on or off',
      'lan.bad_port': 'The port in the VM must be a number from 1024 to 65535',
      'lan.st_off': 'Off',
      'lan.why_ok': 'VM 127.0.0.1:{vm} → {target}',
      'lan.why_waiting': 'Waiting for the VM to start and its ssh to answer',
      'lan.why_unreachable': "This computer can't reach {target} ({cause})",
      'lan.cause_refused': 'connection refused: nothing may be listening on that port',
      'lan.cause_timeout': 'timed out',
      'lan.cause_no_route': 'no network route to it',
      'lan.cause_no_host': 'address not found',
      'lan.cause_reset': 'the connection was reset',
      'lan.cause_other': 'the connection failed',
      'lan.why_denied': "The VM refused to listen on 127.0.0.1:{vm}: a program in the VM probably uses that port already, or the VM's system is too old to allow forwarding",
      'lan.same_port': 'The VM port and the LAN port are both {vm}. ',
      'lan.fix_denied': 'Choose another VM port: remove this service and add it again with a free port (1024–65535) under "VM port".',
    },
  },
});
