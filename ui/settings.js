// The settings page: groups in a left column with a search box, cards of rows on the
// right; while searching, every matching row from all groups with the words marked,
// then the settings that live on other pages. A piece (ui/core/pieces.js). The look's rows
// come through its hooks, the export row through diagSetRows, the
// client update's through updSetRows; the chat and notification rows through chatSetItems.
import { langChoice, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { app, esc, HAS_DOM, headlessHost, invoke, IS_MAC, parseErr } from './core/util.js';
import { I, mascot } from './core/icons.js';
import { idChip, toast } from './core/widgets.js';
import { header, render } from './shell/render.js';

const SET_GROUPS = ['account', 'vms', 'chat', 'notify', 'general', 'about'];
const SET_CARDS = {
  account: 'set.account', vms: 'set.my_vms', chat: 'set.g_chat', defaults: 'set.c_defaults', cc: 'set.c_cc', notify: 'set.c_notify',
  general: 'set.c_general', ver: 'set.c_ver', diag: 'set.c_diag', boot: 'boot.title', feishu_n: 'fs.card_n',
};
// Cards drawn with the chat view's setting styles.
const SET_CHAT_CARDS = new Set(['defaults', 'cc', 'notify', 'feishu_n']);
// Offered only in search results: key → the view it lives on.
const SET_ELSEWHERE = [
  { key: 'proxy', view: 'proxy' },
  { key: 'disp', view: 'home' },
  { key: 'share', view: 'home' },
  { key: 'hostx', view: 'home' },
];

/* ---------- row pieces ---------- */

function setRow(title, desc, ctl, extra) {
  return `<div class="row"><div class="row-l"><div class="t">${title}</div>` +
    (desc ? `<div class="s">${desc}</div>` : '') + (extra || '') + '</div>' +
    (ctl ? `<div class="set-ctl">${ctl}</div>` : '') + '</div>';
}

function setSeg(label, opts, cur, act, key, cls) {
  const btns = opts.map(([v, l]) => {
    const on = v === cur;
    return `<button type="button"${on ? ' class="on"' : ''} aria-pressed="${on}" data-act="${act}" data-${key}="${esc(v)}">${l}</button>`;
  }).join('');
  return `<div class="seg2${cls ? ' ' + cls : ''}" role="group" aria-label="${esc(label)}">${btns}</div>`;
}

const SET_SEARCH_ICON = '<svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" focusable="false"><circle cx="6" cy="6" r="4.3" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M9.3 9.3L12.5 12.5" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>';

function setVmDot(v) {
  if (v.state !== 'running') return `<span class="sdot" title="${esc(t('ico.off'))}"></span>`;
  if (v.vpn === 'down' || v.vpn === 'failed') return `<span class="sdot warn" title="${esc(t('ico.warn'))}"></span>`;
  return `<span class="sdot ok" title="${esc(t('ico.ok'))}"></span>`;
}

// The machine's summary line: its state as the machine list words it, where it exits and
// its exit address.
function setVmSummary(v) {
  const state = hook('vmSub', v);
  const where = hook('exitPlace', v);
  const parts = [where, v.exit_ip || v.assigned_ip].filter((x) => x).map(esc);
  if (typeof state === 'string' && state) parts.unshift(state);
  return parts.join(' · ');
}

function setVmRow(v) {
  const ver = hook('vmVersion', v, false);
  const verLine = typeof ver === 'string' ? ver : esc(v.image_version || '');
  const sub = hook('vmSubId', v);
  const btn = (act, label, cls = '') => `<button class="btn sm${cls}" data-act="${act}" data-id="${esc(v.id)}">${t(label)}</button>`;
  return `<div class="row"><div class="set-vm">${setVmDot(v)}<div>` +
    `<div class="t">${esc(v.name)}</div><div class="s">${setVmSummary(v)}</div>` +
    (verLine ? `<div class="ver">${verLine}</div>` : '') +
    `<div class="ids">${idChip('vm', v.id)}${idChip('sub', sub)}</div></div></div>` +
    `<div class="set-ctl">${btn('rename-from-settings', 'set.rename')}${btn('cfg-ask', 'set.config')}` +
    `${btn('reset-ask', 'set.reset')}${btn('delete-ask', 'set.delete', ' danger')}</div></div>`;
}

function setBootRow() {
  const msg = S.bootMsg ? `<p role="status" class="${S.bootErr ? 'err' : 'muted'}">${esc(S.bootMsg)}</p>` : '';
  return `<div class="row col set-boot"><div><div class="t">${t('boot.label')}</div><div class="s">${t('boot.hint')}</div></div>` +
    `<textarea id="bootcode" class="code" rows="3" spellcheck="false" placeholder="pexil1.…" aria-label="${esc(t('boot.label'))}" data-model="bootCode">${esc(S.form.bootCode)}</textarea>` +
    `<div class="boot-acts"><button class="btn sm" data-act="boot-apply"${S.busy ? ' disabled' : ''}>${t('boot.apply')}</button>${msg}</div></div>`;
}

/* ---------- the rows ---------- */

export function setItems() {
  const rows = [];
  const acc = S.account || {};
  rows.push({
    g: 'account', c: 'account', title: esc(S.session.email), desc: t('set.signed_in'), kw: 'set.kw_account',
    ctl: `<button class="btn sm" data-act="go" data-view="billing">${t('nav.billing')}</button>` +
      `<button class="btn sm danger" data-act="logout-ask">${t('set.logout')}</button>`,
    extra: idChip('user', acc.user_id),
  });
  rows.push({
    g: 'account', c: 'account', title: t('set.pw_title'), desc: t('set.pw_sub'), kw: 'set.kw_pw',
    ctl: `<button class="btn sm" data-act="pw-open">${t('set.pw_btn')}</button>`,
  });
  for (const v of (S.vms && S.vms.vms) || []) {
    rows.push({ g: 'vms', c: 'vms', title: esc(v.name), desc: setVmSummary(v), kw: 'set.kw_vm', html: setVmRow(v) });
  }
  const look = hook('lookChoices');
  rows.push({
    g: 'general', c: 'general', title: t('set.lang_title'), desc: t('set.lang_sub'), kw: 'set.kw_lang',
    ctl: setSeg(t('set.lang'), [['zh', t('lang.zh')], ['en', t('lang.en')]], langChoice(), 'set-lang', 'lang'),
  });
  rows.push({
    g: 'general', c: 'general', title: t('set.theme'), desc: t('set.theme_sub'), kw: 'set.kw_theme',
    ctl: setSeg(t('set.theme'), look.themes.map((v) => [v, t('set.theme_' + v)]), look.theme, 'set-theme', 'v'),
  });
  rows.push({ g: 'general', c: 'general', title: t('set.font_ui'), desc: t('set.font_ui_sub'), kw: 'set.kw_font', ctl: hook('fontPicker', 'ui') });
  rows.push({ g: 'general', c: 'general', title: t('set.font_code'), desc: t('set.font_code_sub'), kw: 'set.kw_font_code', ctl: hook('fontPicker', 'code') });
  rows.push({
    g: 'general', c: 'general', title: t('set.zoom'), desc: t('set.zoom_sub'), kw: 'set.kw_zoom',
    ctl: setSeg(t('set.zoom'), look.zooms.map((v) => [v, t('set.zoom_' + v.replace('.', ''))]), look.zoom, 'set-zoom', 'v'),
  });
  // The headless host has no window to close or hide.
  if (!headlessHost()) {
    rows.push({
      g: 'general', c: 'general', title: t('set.close'), desc: t('set.close_sub'), kw: 'set.kw_close',
      ctl: setSeg(t('set.close'), [['', t('set.close_ask')], ['tray', t('set.close_tray')], ['quit', t('set.close_quit')]],
        S.closeAction || '', 'set-close', 'v'),
    });
  }
  rows.push({
    g: 'about', c: 'ver', title: 'PEXIL ' + esc(S.session.app_version),
    desc: t('set.img_ver', { v: esc((S.vms && S.vms.image_version) || '-') }), kw: 'set.kw_ver',
  });
  rows.push({
    g: 'about', c: 'diag', title: t('set.diag_title'), desc: t('set.diag_sub'), kw: 'set.kw_diag',
    ctl: `<button class="sw${S.diagOn ? ' on' : ''}" role="switch" aria-checked="${!!S.diagOn}" aria-label="${esc(t('set.diag_title'))}" data-act="toggle-diag"><i></i></button>`,
    extra: idChip('install', S.installId),
  });
  rows.push(...(hook('diagSetRows') || []));
  rows.push({ g: 'about', c: 'boot', title: t('boot.label'), desc: t('boot.hint'), kw: 'set.kw_boot', html: setBootRow() });
  rows.push(...(hook('updSetRows') || []));
  rows.push(...(hook('chatSetItems') || []));
  // The Feishu rows go between others (after the password row, after the reminders).
  const placed = hook('feishuSetRows', rows);
  const all = Array.isArray(placed) ? placed : rows;
  // Each card's rows together, cards in their order, rows in the order they came.
  const order = Object.keys(SET_CARDS);
  const at = (r) => { const i = order.indexOf(r.c); return i < 0 ? order.length : i; };
  return all.map((r, i) => [r, i]).sort((a, b) => at(a[0]) - at(b[0]) || a[1] - b[1]).map(([r]) => r);
}

/* ---------- search ---------- */

const SET_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

export function setText(html) {
  return String(html == null ? '' : html).replace(/<[^>]*>/g, ' ')
    .replace(/&(amp|lt|gt|quot|#39);/g, (m, e) => SET_ENTITIES[e]);
}

function setLabel(key) {
  return key ? t(key) : '';
}

export function setMatch(r, q) {
  const text = [setText(r.title), setText(r.desc), r.kw ? t(r.kw) : '', setLabel(SET_CARDS[r.c]), t('set.g_' + r.g)].join(' ');
  return text.toLowerCase().includes(String(q).trim().toLowerCase());
}

// Marks the search text in the text of the markup; tags and entities stay untouched, and
// nothing inside a button (its size would change) or a textarea (its text is a value).
export function setHl(html, q) {
  if (!q) return html;
  const re = new RegExp(String(q).replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'gi');
  let depth = 0;
  return String(html).replace(/(<[^>]*>)|(&[#A-Za-z0-9]+;)|([^<&]+|&)/g, (m, tag, ent, text) => {
    if (tag) {
      const x = /^<(\/?)(button|textarea)\b/i.exec(tag);
      if (x) depth = Math.max(0, depth + (x[1] ? -1 : 1));
      return tag;
    }
    if (ent || depth > 0) return m;
    return text.replace(re, (s) => `<mark class="set-hit">${s}</mark>`);
  });
}

function setVmsFoot() {
  const made = ((S.vms && S.vms.vms) || []).length;
  const bought = (S.account && S.account.vm_count) || 0;
  const max = (S.vms && S.vms.max_running) || 3;
  return `<div class="set-foot"><button class="btn sm dashed" data-act="new-vm">${I.plus()}${t('vm.new')}</button>` +
    `<span class="muted">${t('set.counts', { made, bought, max })}<a href="#" class="linklike" data-act="buy-open">${t('buy.cta')}</a></span></div>` +
    `<p class="set-warn">${t('set.warn')}</p>`;
}

function setCards(list, q) {
  const order = [];
  const by = {};
  for (const r of list) {
    if (!by[r.c]) {
      by[r.c] = [];
      order.push(r.c);
    }
    by[r.c].push(r);
  }
  return order.map((c) => {
    const rows = by[c];
    const card = setLabel(SET_CARDS[c]) || c;
    const group = t('set.g_' + rows[0].g);
    const label = q && group !== card ? `${group} · ${card}` : card;
    let body = rows.map((r) => setHl(r.html || setRow(r.title, r.desc, r.ctl, r.extra), q)).join('');
    if (!q && c === 'vms') body += setVmsFoot();
    return `<section class="card section${SET_CHAT_CARDS.has(c) ? ' cm-set' : ''}"><div class="lbl">${label}</div>${body}</section>`;
  }).join('');
}

function setOtherMatch(o, q) {
  const text = [t('set.o_' + o.key), t('set.o_' + o.key + '_d'), t('set.kw_o_' + o.key)].join(' ');
  return text.toLowerCase().includes(q.toLowerCase());
}

/* ---------- the page ---------- */

export function vSettings() {
  const q = String(S.setQ || '').trim();
  const all = setItems();
  const perGroup = {};
  let content;
  if (!q) {
    const rows = all.filter((r) => r.g === S.setGroup);
    if (S.setGroup === 'vms' && !rows.length) {
      content = `<section class="card section"><div class="lbl">${t('set.my_vms')}</div>` +
        `<p class="muted">${t('set.no_vms')}</p>${setVmsFoot()}</section>`;
    } else {
      content = setCards(rows, '');
    }
  } else {
    const hits = all.filter((r) => setMatch(r, q));
    for (const r of hits) perGroup[r.g] = (perGroup[r.g] || 0) + 1;
    const other = SET_ELSEWHERE.filter((o) => setOtherMatch(o, q));
    if (hits.length || other.length) {
      const head = hits.length ? t('set.res', { q: esc(q), n: hits.length }) : t('set.res_other', { q: esc(q) });
      content = `<div class="set-res" role="status"><span>${head}</span><a href="#" class="linklike" data-act="set-clear">${t('set.clear')}</a></div>` +
        setCards(hits, q);
      if (other.length) {
        content += `<section class="card section"><div class="lbl">${t('set.other')}</div>` + other.map((o) => {
          const home = o.view === 'home';
          const page = t(home ? 'nav.console' : 'nav.' + o.view);
          const go = home ? 'data-act="go-home"' : `data-act="go" data-view="${o.view}"`;
          return setHl(setRow(t('set.o_' + o.key), t('set.o_' + o.key + '_d'),
            `<button class="btn sm" ${go}>${t('set.goto', { p: page })}</button>`), q);
        }).join('') + '</section>';
      }
    } else {
      content = `<section class="card set-none">${mascot('idle', 72)}<p><b>${t('set.none', { q: esc(q) })}</b></p>` +
        `<p class="muted small">${t('set.none_sub')}</p><button class="btn sm" data-act="set-clear">${t('set.clear')}</button></section>`;
    }
  }
  const tail = q
    ? `<button type="button" class="set-x" data-act="set-clear" aria-label="${esc(t('set.clear'))}" title="${esc(t('set.clear'))}">${I.x()}</button>`
    : `<kbd class="set-kbd" aria-hidden="true">${IS_MAC ? '⌘F' : 'Ctrl+F'}</kbd>`;
  const groups = SET_GROUPS.map((g) => {
    const on = !q && S.setGroup === g;
    const n = perGroup[g] || 0;
    return `<button type="button" class="set-it${on ? ' on' : ''}${q && !n ? ' dim' : ''}" data-act="set-group" data-g="${g}"${on ? ' aria-current="page"' : ''}>` +
      `<span>${t('set.g_' + g)}</span>${q ? `<span class="set-n">${n}</span>` : ''}</button>`;
  }).join('');
  const side = `<nav class="set-side" aria-label="${esc(t('nav.settings'))}"><div class="set-sr">${SET_SEARCH_ICON}` +
    `<input id="set-q" class="cm-search set-q" type="search" placeholder="${esc(t('set.search'))}" aria-label="${esc(t('set.search'))}" autocomplete="off" spellcheck="false" value="${esc(S.setQ || '')}" data-model-setq>` +
    `${tail}</div>${groups}</nav>`;
  return header() + `<div class="set-wrap">${side}<main class="page set-main"><div class="set-col">${content}</div></main></div>`;
}

// Entering the page: the account and machines it lists, and the values of its switches.
async function loadSettings() {
  await hook('loadAccount');
  await hook('loadVms');
  try {
    const [diag, close] = await Promise.all([invoke('diag_enabled'), invoke('close_action')]);
    S.diagOn = diag;
    S.closeAction = close;
  } catch (e) { /* both stay */ }
  try { S.installId = await invoke('install_id'); } catch (e) { /* stays */ }
  try { S.subs = await invoke('subscriptions'); } catch (e) { /* stays */ }
}

/* ---------- the piece ---------- */

piece({
  name: 'settings',
  state: { setGroup: 'account', setQ: '' },
  views: { settings: { draw: vSettings, load: loadSettings } },
  actions: {
    'toggle-diag': async () => {
      const on = !S.diagOn;
      try {
        await invoke('set_diag_enabled', { on });
        S.diagOn = on;
      } catch (e) {
        toast(parseErr(e).msg);
      }
      render();
    },
    'set-group': (a) => {
      if (!SET_GROUPS.includes(a.g)) return;
      S.setQ = '';
      S.setGroup = a.g;
      render();
      const m = HAS_DOM && app.querySelector('main.set-main');
      if (m) m.scrollTop = 0;
    },
    'set-clear': () => {
      S.setQ = '';
      render();
      const q = HAS_DOM && document.getElementById('set-q');
      if (q) q.focus();
    },
  },
  texts: {
    zh: {
      // set (the two the login page uses; set.lang is our wording)
      'set.logout': '退出登录…',
      'set.lang': '界面语言',
      // shown on the settings page; these keys belong to the families of their own pages
      'diag.export': '导出诊断信息',
      'upd.update': '更新',
      // set (theme, zoom, fonts and the settings page)
      'set.kw_theme': '外观 主题 深色 浅色 暗色 夜间 黑色 白色 appearance theme dark light',
      'set.kw_zoom': '界面字号 字号 字体大小 缩放 放大 缩小 看不清 zoom text size scale',
      'set.kw_font': '字体 界面字体 字型 font typeface',
      'set.kw_font_code': '代码字体 等宽字体 编程字体 monospace code font',
      'set.g_account': '账号',
      'set.g_vms': '虚拟机',
      'set.g_chat': '对话',
      'set.g_notify': '通知',
      'set.g_general': '通用',
      'set.g_about': '关于与帮助',
      'set.account': '账号',
      'set.my_vms': '我的虚拟机',
      'set.c_defaults': '默认设置',
      'set.c_cc': 'Claude Code',
      'set.c_notify': '桌面通知',
      'set.c_general': '界面与窗口',
      'set.c_ver': '版本与更新',
      'set.c_diag': '诊断',
      'set.search': '搜索设置',
      'set.clear': '清除搜索',
      'set.res': '「{q}」的搜索结果 · {n} 项',
      'set.res_other': '设置页中没有「{q}」，以下设置位于其他页面',
      'set.none': '没有找到与「{q}」相关的设置',
      'set.none_sub': '请尝试其他关键词，例如「通知」「语言」「更新」。',
      'set.other': '其他页面中的设置',
      'set.goto': '前往{p}',
      'set.o_proxy': '代理服务',
      'set.o_proxy_d': '让这台电脑上的其他程序也走你的专属出口，在「代理服务」页打开',
      'set.o_disp': '虚拟机显示',
      'set.o_disp_d': '虚拟机中的文字和图标大小、融合模式中的软件大小，在控制台卡片标题后的齿轮中',
      'set.o_share': '共享文件夹',
      'set.o_share_d': '和虚拟机互传文件的文件夹，在控制台卡片下方打开或修改',
      'set.o_hostx': '本机执行',
      'set.o_hostx_d': '让虚拟机里的 Claude Code 在这台电脑上执行命令，在控制台的卡片里设置',
      'set.kw_o_proxy': '代理 系统代理 全局 TUN 本机代理 proxy system proxy tun',
      'set.kw_o_disp': '显示 分辨率 缩放 字号 图标 融合 display scale resolution',
      'set.kw_o_share': '共享 文件夹 传文件 剪贴板 share folder files',
      'set.kw_o_hostx': '本机执行 主机 命令 终端 host exec command',
      'set.no_vms': '还没有虚拟机。',
      'set.counts': '已创建 {made} 台 / 已购买 {bought} 台 · 同时最多运行 {max} 台 · ',
      'set.warn': '恢复出厂会清除该虚拟机里保存的所有数据；删除会移除它的网络授权，但不会取消订阅，订阅期内可以再新建。',
      'set.signed_in': '已登录',
      'set.kw_account': '账号 邮箱 登录 退出登录 用户 account email sign out logout',
      'set.pw_title': '登录密码',
      'set.pw_sub': '修改后，其他电脑上的登录将退出。',
      'set.pw_btn': '修改密码',
      'set.kw_pw': '密码 修改密码 改密码 password',
      'set.kw_vm': '虚拟机 机器 重命名 改名 配置 内存 恢复出厂 删除 vm machine rename reset delete',
      'set.reset': '恢复出厂',
      'set.delete': '删除',
      'set.lang_title': '语言',
      'set.lang_sub': '界面上显示的语言',
      'set.kw_lang': '语言 中文 英文 language english chinese',
      'set.close': '关闭窗口时',
      'set.close_sub': '点窗口右上角的关闭按钮之后怎么做',
      'set.kw_close': '关闭 托盘 退出 最小化 close tray quit',
      'set.close_ask': '每次询问',
      'set.close_tray': '隐藏到托盘',
      'set.close_quit': '退出程序',
      'set.img_ver': '虚拟机系统 {v}',
      'set.kw_ver': '版本 关于 系统版本 version about',
      'set.upd_new': '新版本 {v} 可以更新',
      'set.upd_check': '客户端更新',
      'set.upd_auto': '有新版本时会在后台下载，下载好再提醒你',
      'set.upd_hint': '点「更新」安装新版本',
      'set.kw_upd': '更新 升级 新版本 检查更新 update upgrade',
      'set.upd_check_btn': '检查更新',
      'set.diag_title': '自动上报诊断信息',
      'set.diag_sub': '出错时把诊断信息（不含你的文件）发给我们，帮我们更快修好问题',
      'set.kw_diag': '诊断 上报 日志 隐私 diagnostics report privacy',
      'set.export_sub': '把日志和检测结果存成一个文件，方便发给客服',
      'set.kw_export': '导出 诊断 日志 客服 export diagnostics log',
      'set.kw_boot': '配置码 服务器 连接不上 备用地址 pexil1',
    },
    en: {
      // set (the two the login page uses; set.lang is our wording)
      'set.logout': 'Sign out…',
      'set.lang': 'Language',
      // shown on the settings page; these keys belong to the families of their own pages
      'diag.export': 'Export diagnostics',
      'upd.update': 'Update',
      // set (theme, zoom, fonts and the settings page)
      'set.kw_theme': 'appearance theme dark light mode night 外观 主题 深色 浅色',
      'set.kw_zoom': 'text size zoom scale bigger smaller font size 界面字号 字号 缩放 放大',
      'set.kw_font': 'font typeface interface font 字体 界面字体',
      'set.kw_font_code': 'code font monospace programming font 代码字体 等宽',
      'set.g_account': 'Account',
      'set.g_vms': 'Virtual machines',
      'set.g_chat': 'Chat',
      'set.g_notify': 'Notifications',
      'set.g_general': 'General',
      'set.g_about': 'About & help',
      'set.account': 'Account',
      'set.my_vms': 'My virtual machines',
      'set.c_defaults': 'Defaults',
      'set.c_cc': 'Claude Code',
      'set.c_notify': 'Desktop notifications',
      'set.c_general': 'Display & window',
      'set.c_ver': 'Version & updates',
      'set.c_diag': 'Diagnostics',
      'set.search': 'Search settings',
      'set.clear': 'Clear search',
      'set.res': 'Results for “{q}” · {n}',
      'set.res_other': 'Nothing on this page matches “{q}”. These settings are on other pages.',
      'set.none': 'No settings match “{q}”',
      'set.none_sub': 'Try another keyword, such as “notifications”, “language” or “update”.',
      'set.other': 'On other pages',
      'set.goto': 'Go to {p}',
      'set.o_proxy': 'Proxy service',
      'set.o_proxy_d': 'Let other programs on this computer use your exit too; turn it on on the Proxy page',
      'set.o_disp': 'VM display',
      'set.o_disp_d': 'Text and icon size in the VM and app size in fusion mode, under the gear next to the console card title',
      'set.o_share': 'Shared folder',
      'set.o_share_d': 'The folder for passing files to and from the VM; open or change it under the console card',
      'set.o_hostx': 'Host execution',
      'set.o_hostx_d': 'Let Claude Code in the VM run commands on this computer; set it up on the console card',
      'set.kw_o_proxy': 'proxy system proxy global tun 代理 系统代理',
      'set.kw_o_disp': 'display scale resolution icon size fusion dpi 显示 缩放 分辨率',
      'set.kw_o_share': 'shared folder share files exchange clipboard 共享 文件夹',
      'set.kw_o_hostx': 'host execution run on host command terminal 本机执行 命令',
      'set.no_vms': 'No virtual machines yet.',
      'set.counts': '{made} created / {bought} purchased · up to {max} running at once · ',
      'set.warn': 'Resetting to factory erases everything stored in that virtual machine; deleting removes its network authorization but does not cancel the subscription, and you can create a new one during the subscription period.',
      'set.signed_in': 'Signed in',
      'set.kw_account': 'account email user sign in sign out logout 账号 邮箱 退出登录',
      'set.pw_title': 'Password',
      'set.pw_sub': 'After you change it, other computers are signed out.',
      'set.pw_btn': 'Change password',
      'set.kw_pw': 'password change password 密码 修改密码',
      'set.kw_vm': 'virtual machine vm rename settings cpu memory reset delete 虚拟机 重命名 删除',
      'set.reset': 'Reset',
      'set.delete': 'Delete',
      'set.lang_title': 'Language',
      'set.lang_sub': 'The language of the interface',
      'set.kw_lang': 'language english chinese 语言 中文 英文',
      'set.close': 'When closing the window',
      'set.close_sub': 'What the close button of the window does',
      'set.kw_close': 'close tray quit minimize exit 关闭 托盘 退出',
      'set.close_ask': 'Ask',
      'set.close_tray': 'Hide to tray',
      'set.close_quit': 'Quit',
      'set.img_ver': 'VM system {v}',
      'set.kw_ver': 'version about system version 版本 关于',
      'set.upd_new': 'Version {v} is available',
      'set.upd_check': 'Client updates',
      'set.upd_auto': 'New versions download in the background; you are told when one is ready',
      'set.upd_hint': 'Press Update to install the new version',
      'set.kw_upd': 'update upgrade new version check for updates 更新 升级',
      'set.upd_check_btn': 'Check for updates',
      'set.diag_title': 'Send diagnostics automatically',
      'set.diag_sub': 'When something fails, send diagnostic details (never your files) so we can fix it faster',
      'set.kw_diag': 'diagnostics report logs privacy 诊断 上报 隐私',
      'set.export_sub': 'Save logs and check results to one file to send to support',
      'set.kw_export': 'export diagnostics logs support 导出 诊断 日志',
      'set.kw_boot': 'configuration code server unreachable backup address pexil1',
    },
  },
});
