// Feishu: binding the account (the settings rows, the scan dialog, the reminder switches);
// a bound account runs the relay (relay.js). The service is reached only through `feishu_api`.
import { core } from '../core/bridge.js';
import { t } from '../core/i18n.js';
import { piece, S } from '../core/pieces.js';
import { esc, headlessHost, invoke, listen } from '../core/util.js';
import { dlgActs, toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { F, fsApi, fsErrMsg, fsStart, fsStop } from './relay.js';

/* ---------- binding ---------- */

function fsScanned(p) {
  const d = S.dialog;
  const open = d && d.type === 'fs-bind';
  if (p && p.cancel) {
    if (!open || d.stage === 'binding') return;
    S.dialog = null;
    render();
    return;
  }
  if (!p || !p.code || p.error) {
    // A window whose page could not load says why, instead of waiting for a scan.
    const err = p && p.error === 'load_failed' ? t('fs.err_load', { why: String(p.message || '') }) : t('fs.err_denied');
    if (open) { d.stage = 'err'; d.err = err; render(); }
    return;
  }
  fsBindFinish(p.code, p.state || '');
}

async function fsBindFinish(code, state) {
  if (!S.dialog || S.dialog.type !== 'fs-bind') S.dialog = { type: 'fs-bind' };
  S.dialog.stage = 'binding';
  S.dialog.err = '';
  render();
  try {
    F.st = await fsApi('POST', '/api/feishu/bind', { code, state });
    if (S.dialog && S.dialog.type === 'fs-bind') S.dialog = null;
    toast(t('fs.done', { name: (F.st && F.st.name) || '' }));
    if (F.st && F.st.available && F.st.bound) { F.loop = 0; fsStart(); }
    render();
  } catch (e) {
    if (!S.dialog || S.dialog.type !== 'fs-bind') S.dialog = { type: 'fs-bind' };
    S.dialog.stage = 'err';
    S.dialog.err = fsErrMsg(e);
    render();
  }
}

async function fsBind() {
  if (S.dialog && S.dialog.type === 'fs-bind' && S.dialog.stage === 'binding') return;
  S.dialog = { type: 'fs-bind', stage: 'open', err: '' };
  render();
  const d = S.dialog;
  try {
    const r = await fsApi('POST', '/api/feishu/bind/start');
    if (S.dialog !== d) return;
    d.stage = 'opening';
    render();
    const url = String((r && r.url) || '');
    await invoke('feishu_scan', { url, redirect: String((r && r.redirect) || ''), title: t('fs.dlg_t') });
    // Taken by the native side: without a window of its own the page shows it for a browser.
    if (S.dialog === d && d.stage === 'opening') { d.stage = 'wait'; d.url = url; render(); }
  } catch (e) {
    if (S.dialog !== d) return;
    d.stage = 'err';
    d.err = fsErrMsg(e);
    render();
  }
}

async function fsUnbind() {
  const d = S.dialog;
  if (!d || d.type !== 'fs-unbind') return;
  d.busy = true;
  d.err = '';
  render();
  try {
    F.st = await fsApi('DELETE', '/api/feishu/bind');
    fsStop();
    S.dialog = null;
    toast(t('fs.unbound'));
  } catch (e) {
    d.busy = false;
    d.err = fsErrMsg(e);
  }
  render();
}

async function fsPref(data) {
  const key = data && data.k;
  if (key !== 'n_ask' && key !== 'n_done') return;
  if (!F.st) return;
  const before = F.st;
  const value = !before[key];
  F.st = Object.assign({}, before, { [key]: value });
  render();
  try {
    F.st = await fsApi('PUT', '/api/feishu/prefs', { [key]: value });
  } catch (e) {
    F.st = before;
    toast(fsErrMsg(e));
  }
  render();
}

function fsBindDialog(d) {
  const busy = d.stage === 'binding';
  const line = { binding: 'fs.binding', open: 'fs.loading', opening: 'fs.opening', wait: 'fs.wait' }[d.stage];
  const link = headlessHost() && d.stage === 'wait' && d.url
    ? `<a href="${esc(d.url)}" target="_blank" rel="noopener noreferrer" class="fs-url selectable">${esc(d.url)}</a>` : '';
  return `<h2 id="dt">${t('fs.dlg_t')}</h2><p>${link ? t('fs.dlg_p_link', { link }) : t('fs.dlg_p')}</p>` +
    (line ? `<p class="muted" role="status">${t(line)}</p>` : '') +
    (d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '') +
    dlgActs('', `<button class="btn" data-act="fs-bind-cancel"${busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="fs-bind"${busy ? ' disabled' : ''}>${t('fs.reopen')}</button>`);
}

function fsUnbindDialog(d) {
  return `<h2 id="dt">${t('fs.unbind_t')}</h2><p>${t('fs.unbind_p')}</p>` +
    (d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '') +
    dlgActs('', `<button class="btn" data-act="dlg-close"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn danger" data-act="fs-unbind"${d.busy ? ' disabled' : ''}>${t('fs.unbind')}</button>`);
}

function fsSwitch(key, on, label) {
  return `<button class="sw${on ? ' on' : ''}" role="switch" aria-checked="${!!on}" aria-label="${esc(label)}" data-act="fs-pref" data-k="${key}"><i></i></button>`;
}

// The settings rows: binding in the account group; reminder switches after the
// notification rows when bound.
function fsSetRows(rows) {
  const st = F.st;
  if (!st || !st.available) return rows;
  const bound = !!st.bound;
  const row = bound ? {
    g: 'account', c: 'account', kw: 'fs.kw', title: t('fs.bound_t', { name: esc(st.name || '') }),
    desc: t('fs.bound_d', { date: esc(String(st.bound_at || '').slice(0, 10)) }),
    ctl: `<button class="btn sm danger" data-act="fs-unbind-ask">${t('fs.unbind')}</button>`,
  } : {
    g: 'account', c: 'account', kw: 'fs.kw', title: t('fs.row'), desc: t('fs.row_d'),
    ctl: `<button class="btn sm" data-act="fs-bind">${t('fs.btn')}</button>`,
  };
  const out = rows.slice();
  const pw = out.findIndex((r) => r.kw === 'set.kw_pw');
  let at = pw >= 0 ? pw + 1 : -1;
  if (at < 0) { at = 0; out.forEach((r, i) => { if (r.g === 'account') at = i + 1; }); }
  out.splice(at, 0, row);
  if (bound) {
    let n = out.length;
    out.forEach((r, i) => { if (r.g === 'notify') n = i + 1; });
    out.splice(n, 0,
      { g: 'notify', c: 'feishu_n', kw: 'fs.kw_n', title: t('fs.n_ask'), desc: t('fs.n_ask_d'), ctl: fsSwitch('n_ask', st.n_ask, t('fs.n_ask')) },
      { g: 'notify', c: 'feishu_n', kw: 'fs.kw_n', title: t('fs.n_done'), desc: t('fs.n_done_d') + '<br>' + t('fs.n_note'), ctl: fsSwitch('n_done', st.n_done, t('fs.n_done')) });
  }
  return out;
}

piece({
  name: 'feishu',
  dialogs: { 'fs-bind': fsBindDialog, 'fs-unbind': fsUnbindDialog },
  hooks: { feishuSetRows: fsSetRows },
  actions: {
    'fs-bind': () => fsBind(),
    'fs-bind-cancel': async () => { await invoke('feishu_scan_close').catch(() => {}); S.dialog = null; render(); },
    'fs-unbind-ask': () => { S.dialog = { type: 'fs-unbind', err: '', busy: false }; render(); },
    'fs-unbind': () => fsUnbind(),
    'fs-pref': (data) => fsPref(data),
  },
  texts: {
    zh: {
      'fs.row': '绑定飞书',
      'fs.row_d': '绑定后可在飞书中查看和回复对话、新建会话、开关虚拟机',
      'fs.btn': '扫码绑定',
      'fs.bound_t': '已绑定：{name}',
      'fs.bound_d': '{date} 绑定 · 在飞书中打开 PEXIL 机器人即可使用',
      'fs.unbind': '解除绑定',
      'fs.unbind_t': '解除绑定飞书？',
      'fs.unbind_p': '解除后，飞书中将不再收到提醒，也无法在飞书中操作会话和虚拟机。可以随时重新绑定。',
      'fs.unbound': '已解除绑定',
      'fs.kw': '飞书 绑定 扫码 机器人 手机 Feishu Lark',
      'fs.kw_n': '飞书 提醒 静音 通知 手机 Feishu',
      'fs.card_n': '飞书提醒',
      'fs.n_ask': '等待确认',
      'fs.n_ask_d': '会话需要你确认权限时，在飞书中提醒',
      'fs.n_done': '回复完成',
      'fs.n_done_d': 'Claude 完成一轮回复时，在飞书中提醒',
      'fs.n_note': '正在电脑上查看该会话时不提醒。',
      'fs.dlg_t': '用飞书扫码绑定',
      'fs.dlg_p': '请在弹出的飞书窗口中，用飞书手机版扫描二维码，并在手机上确认授权。',
      'fs.dlg_p_link': '请在浏览器里打开飞书授权页面：{link}，用飞书手机版扫描二维码，并在手机上确认授权。',
      'fs.loading': '正在加载',
      'fs.opening': '正在打开飞书授权页',
      'fs.wait': '等待扫码',
      'fs.err_load': '飞书授权页面没有打开：{why}',
      'fs.binding': '正在完成绑定',
      'fs.reopen': '重新打开',
      'fs.err_denied': '未完成授权，请重新扫码',
      'fs.done': '已绑定飞书：{name}',
    },
    en: {
      'fs.row': 'Link Feishu',
      'fs.row_d': 'View and reply to sessions, start new sessions, and turn virtual machines on or off from Feishu',
      'fs.btn': 'Scan to link',
      'fs.bound_t': 'Linked: {name}',
      'fs.bound_d': 'Linked on {date} · Open the PEXIL bot in Feishu to use it',
      'fs.unbind': 'Unlink',
      'fs.unbind_t': 'Unlink Feishu?',
      'fs.unbind_p': 'Feishu will stop sending reminders, and sessions and virtual machines can no longer be used from Feishu. You can link again at any time.',
      'fs.unbound': 'Unlinked',
      'fs.kw': 'feishu lark link scan bot phone',
      'fs.kw_n': 'feishu lark reminders mute notifications phone',
      'fs.card_n': 'Feishu reminders',
      'fs.n_ask': 'Waiting for approval',
      'fs.n_ask_d': 'Remind in Feishu when a session needs your permission',
      'fs.n_done': 'Response complete',
      'fs.n_done_d': 'Remind in Feishu when Claude finishes a turn',
      'fs.n_note': 'No reminder while you are viewing that session on this computer.',
      'fs.dlg_t': 'Link with Feishu',
      'fs.dlg_p': 'In the Feishu window that opens, scan the QR code with the Feishu mobile app and confirm on your phone.',
      'fs.dlg_p_link': 'Open the Feishu authorization page in a browser: {link}, then scan the QR code with the Feishu mobile app and confirm on your phone.',
      'fs.loading': 'Loading',
      'fs.opening': 'Opening Feishu authorization page',
      'fs.wait': 'Waiting for scan',
      'fs.err_load': 'The Feishu authorization page did not load: {why}',
      'fs.binding': 'Finishing link',
      'fs.reopen': 'Reopen',
      'fs.err_denied': 'Authorization was not completed. Please scan again.',
      'fs.done': 'Feishu linked: {name}',
    },
  },
});

// What the authorisation window reports, once there is a native side to report it.
if (typeof core === 'object' && core && core.present) Promise.resolve(listen('feishu-scan', (ev) => fsScanned(ev && ev.payload))).catch(() => {});
