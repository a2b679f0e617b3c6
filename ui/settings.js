// The settings page: groups in a left column with a search box, cards of rows on the
// right; while searching, every matching row from all groups with the words marked,
// then the settings that live on other pages. Classic script after main.js and look.js.
// setItems and SET_CARDS may be replaced or extended by later scripts.
'use strict';

const SET_GROUPS = ['account', 'vms', 'chat', 'notify', 'general', 'about'];
var SET_CARDS = {
  account: 'set.account', vms: 'set.my_vms', defaults: 'set.c_defaults', cc: 'set.c_cc', notify: 'set.c_notify',
  general: 'set.c_general', ver: 'set.c_ver', diag: 'set.c_diag', boot: 'boot.title',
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
  const where = [v.exit_country, v.exit_city].filter((x) => x).join(' ');
  const parts = [where, v.exit_ip || v.assigned_ip].filter((x) => x).map(esc);
  if (typeof state === 'string' && state) parts.unshift(state);
  return parts.join(' · ');
}

function setVmRow(v) {
  const ver = hook('vmVersion', v, true);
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

function setUpdateRow() {
  const u = S.update;
  const note = hook('bgUpdNote');
  const title = u ? t('set.upd_new', { v: esc(u.version) }) : t('set.upd_check');
  let desc;
  if (u && u.notes) desc = esc(u.notes);
  else if (typeof note === 'string' && note) desc = esc(note);
  else desc = t(u ? 'set.upd_hint' : 'set.upd_auto');
  const disabled = S.busy && !S.updRunning ? ' disabled' : '';
  const ctl = u
    ? `<button class="btn sm primary" data-act="update-ask"${disabled}>${t('upd.update')}</button>`
    : `<button class="btn sm" data-act="update-check"${disabled}>${t('set.upd_check_btn')}</button>`;
  return { g: 'about', c: 'ver', title, desc, ctl, kw: 'set.kw_upd' };
}

function setBootRow() {
  const msg = S.bootMsg ? `<p role="status" class="${S.bootErr ? 'err' : 'muted'}">${esc(S.bootMsg)}</p>` : '';
  return `<div class="row col set-boot"><div><div class="t">${t('boot.label')}</div><div class="s">${t('boot.hint')}</div></div>` +
    `<textarea id="bootcode" class="code" rows="3" spellcheck="false" placeholder="pexil1.…" aria-label="${esc(t('boot.label'))}" data-model="bootCode">${esc(S.form.bootCode)}</textarea>` +
    `<div class="boot-acts"><button class="btn sm" data-act="boot-apply"${S.busy ? ' disabled' : ''}>${t('boot.apply')}</button>${msg}</div></div>`;
}

/* ---------- the rows ---------- */

function setItems() {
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
  const chat = hook('chatSetItems');
  if (Array.isArray(chat)) rows.push(...chat);
  rows.push({
    g: 'general', c: 'general', title: t('set.lang_title'), desc: t('set.lang_sub'), kw: 'set.kw_lang',
    ctl: setSeg(t('set.lang'), [['zh', t('lang.zh')], ['en', t('lang.en')]], langChoice(), 'set-lang', 'lang'),
  });
  rows.push({
    g: 'general', c: 'general', title: t('set.theme'), desc: t('set.theme_sub'), kw: 'set.kw_theme',
    ctl: setSeg(t('set.theme'), THEMES.map((v) => [v, t('set.theme_' + v)]), themeChoice(), 'set-theme', 'v'),
  });
  rows.push({ g: 'general', c: 'general', title: t('set.font_ui'), desc: t('set.font_ui_sub'), kw: 'set.kw_font', ctl: fontPicker('ui') });
  rows.push({ g: 'general', c: 'general', title: t('set.font_code'), desc: t('set.font_code_sub'), kw: 'set.kw_font_code', ctl: fontPicker('code') });
  rows.push({
    g: 'general', c: 'general', title: t('set.zoom'), desc: t('set.zoom_sub'), kw: 'set.kw_zoom',
    ctl: setSeg(t('set.zoom'), UI_ZOOMS.map((v) => [v, t('set.zoom_' + v.replace('.', ''))]), uiZoom(), 'set-zoom', 'v'),
  });
  rows.push({
    g: 'general', c: 'general', title: t('set.close'), desc: t('set.close_sub'), kw: 'set.kw_close',
    ctl: setSeg(t('set.close'), [['', t('set.close_ask')], ['tray', t('set.close_tray')], ['quit', t('set.close_quit')]],
      S.closeAction || '', 'set-close', 'v'),
  });
  rows.push({
    g: 'about', c: 'ver', title: 'PEXIL ' + esc(S.session.app_version),
    desc: t('set.img_ver', { v: esc((S.vms && S.vms.image_version) || '-') }), kw: 'set.kw_ver',
  });
  rows.push(setUpdateRow());
  rows.push({
    g: 'about', c: 'diag', title: t('set.diag_title'), desc: t('set.diag_sub'), kw: 'set.kw_diag',
    ctl: `<button class="sw${S.diagOn ? ' on' : ''}" role="switch" aria-checked="${!!S.diagOn}" aria-label="${esc(t('set.diag_title'))}" data-act="toggle-diag"><i></i></button>`,
    extra: idChip('install', S.installId),
  });
  rows.push({
    g: 'about', c: 'diag', title: t('diag.export'), desc: t('set.export_sub'), kw: 'set.kw_export',
    ctl: `<button class="btn sm" data-act="export-diag">${t('diag.export')}</button>`,
  });
  rows.push({ g: 'about', c: 'boot', title: t('boot.label'), desc: t('boot.hint'), kw: 'set.kw_boot', html: setBootRow() });
  return rows;
}

/* ---------- search ---------- */

const SET_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

function setText(html) {
  return String(html == null ? '' : html).replace(/<[^>]*>/g, ' ')
    .replace(/&(amp|lt|gt|quot|#39);/g, (m, e) => SET_ENTITIES[e]);
}

function setLabel(key) {
  return key ? t(key) : '';
}

function setMatch(r, q) {
  const text = [setText(r.title), setText(r.desc), r.kw ? t(r.kw) : '', setLabel(SET_CARDS[r.c]), t('set.g_' + r.g)].join(' ');
  return text.toLowerCase().includes(String(q).trim().toLowerCase());
}

// Marks the search text in the text of the markup; tags and entities stay untouched, and
// nothing inside a button (its size would change) or a textarea (its text is a value).
function setHl(html, q) {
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

function vSettings() {
  const q = String(S.setQ || '').trim();
  const all = setItems();
  const perGroup = {};
  let content = '';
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

/* ---------- actions ---------- */

Object.assign(ACT, {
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
});
