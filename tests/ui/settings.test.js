// The settings page under node: rows and groups, search across both languages' synonyms,
// highlighting that leaves tags, entities, buttons and text areas alone; and the pure parts
// of theme, zoom and font choice.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, PAGE } = require('./load.js');

const SCRIPTS = PAGE;
const page = (init = {}, globals = {}) => loadPage({ storage: memoryStorage(init), modules: SCRIPTS, globals });

function signedIn(p) {
  p.ev(`S.session = {logged_in: true, email: 'ann@example.com', app_version: '0.2.47', server_url: ''}; S.view = 'settings';`);
  return p;
}

const hits = (html) => [...html.matchAll(/<mark class="set-hit">([^<]*)<\/mark>/g)].map((m) => m[1]);

test('without search: the selected group\'s cards, the groups in order, the search field', async () => {
  const p = signedIn(await page());
  let html = p.ev('vSettings()');
  assert.deepEqual([...html.matchAll(/data-act="set-group" data-g="([a-z]+)"/g)].map((m) => m[1]),
    ['account', 'vms', 'chat', 'notify', 'general', 'about']);
  assert.match(html, /class="set-it on" data-act="set-group" data-g="account" aria-current="page"><span>账号<\/span><\/button>/);
  assert.match(html, /<input id="set-q" class="cm-search set-q" type="search" placeholder="搜索设置"/);
  assert.match(html, /<kbd class="set-kbd" aria-hidden="true">Ctrl\+F<\/kbd>/);
  assert.match(html, /<div class="t">ann@example.com<\/div><div class="s">已登录<\/div>/);
  assert.match(html, /data-act="logout-ask">退出登录…<\/button>/);

  p.ev('ACT["set-group"]({g: "general"})');
  html = p.ev('vSettings()');
  assert.match(html, /<div class="lbl">界面与窗口<\/div>/);
  const labels = [...html.matchAll(/<div class="row"><div class="row-l"><div class="t">([^<]*)<\/div>/g)].map((m) => m[1]);
  assert.deepEqual(labels, ['语言', '外观', '界面字体', '代码字体', '界面字号', '关闭窗口时']);
  assert.match(html, /<button type="button" class="on" aria-pressed="true" data-act="set-theme" data-v="system">跟随系统<\/button>/);
  assert.match(html, /aria-pressed="true" data-act="set-zoom" data-v="1">标准<\/button>/);
  assert.match(html, /aria-pressed="true" data-act="set-close" data-v="">每次询问<\/button>/);
  assert.match(html, /data-act="cm-menu" data-m="font-ui" aria-haspopup="menu" aria-expanded="false"><span class="fontdd-l">默认<\/span>/);

  // With no machines the machines group still offers a new machine and the counts.
  p.ev('S.account = {vm_count: 2, device_count: 0}; ACT["set-group"]({g: "vms"})');
  html = p.ev('vSettings()');
  assert.match(html, /<p class="muted">还没有虚拟机。<\/p>/);
  assert.match(html, /data-act="new-vm"/);
  assert.match(html, /已创建 0 台 \/ 已购买 2 台 · 同时最多运行 3 台 · <a href="#" class="linklike" data-act="buy-open">/);
  p.ev('ACT["set-group"]({g: "nonsense"})');
  assert.equal(p.ev('S.setGroup'), 'vms', 'an unknown group is ignored');
});

test('searching "dark" in Chinese finds the appearance row through its synonyms and marks nothing', async () => {
  const p = signedIn(await page());
  p.ev('S.setQ = "  dark "');
  const html = p.ev('vSettings()');
  assert.match(html, /「dark」的搜索结果 · 1 项/);
  assert.match(html, /<div class="lbl">通用 · 界面与窗口<\/div><div class="row"><div class="row-l"><div class="t">外观<\/div>/);
  assert.deepEqual(hits(html), []);
  assert.match(html, /class="set-it dim" data-act="set-group" data-g="account"><span>账号<\/span><span class="set-n">0<\/span>/);
  assert.match(html, /class="set-it" data-act="set-group" data-g="general"><span>通用<\/span><span class="set-n">1<\/span>/);
  assert.match(html, /data-act="set-clear" aria-label="清除搜索"/, 'the clear button replaces the key hint');
});

test('"显示" also finds the display entry under other pages, with a button to the console', async () => {
  const p = signedIn(await page());
  p.ev('S.setQ = "显示"');
  const html = p.ev('vSettings()');
  const other = html.slice(html.indexOf('<div class="lbl">其他页面中的设置</div>'));
  assert.ok(other.length < html.length, 'an "other pages" card');
  assert.match(other, /虚拟机<mark class="set-hit">显示<\/mark>/);
  assert.match(other, /<button class="btn sm" data-act="go-home">前往控制台<\/button>/);
  p.ev('S.setQ = "proxy"');
  const only = p.ev('vSettings()');
  assert.match(only, /设置页中没有「proxy」，以下设置位于其他页面/);
  assert.match(only, /<button class="btn sm" data-act="go" data-view="proxy">前往代理服务<\/button>/);
  p.ev('S.setQ = "<zzz>"');
  const none = p.ev('vSettings()');
  assert.match(none, /没有找到与「&lt;zzz&gt;」相关的设置/);
  assert.match(none, /class="mascot"/);
});

test('highlighting leaves buttons, text areas, tags and entities alone', async () => {
  const p = signedIn(await page());
  const hl = p.ev('setHl');
  assert.equal(hl('<p>x</p>', ''), '<p>x</p>');
  assert.equal(hl('<p title="amp &amp; b">a&amp;b & amp</p>', '&'), '<p title="amp &amp; b">a&amp;b <mark class="set-hit">&</mark> amp</p>');
  assert.equal(hl('<p>amp</p>', 'amp'), '<p><mark class="set-hit">amp</mark></p>');
  assert.equal(hl('<div>Pass <button>pass <b>PASS</b></button> pAss</div>', 'pass'),
    '<div><mark class="set-hit">Pass</mark> <button>pass <b>PASS</b></button> <mark class="set-hit">pAss</mark></div>');
  assert.equal(hl('<textarea>a.b</textarea>a.b aXb', 'a.b'), '<textarea>a.b</textarea><mark class="set-hit">a.b</mark> aXb', 'taken literally');

  p.ev('S.setQ = "修改密码"');
  let html = p.ev('vSettings()');
  assert.match(html, /<button class="btn sm" data-act="pw-open">修改密码<\/button>/);
  assert.deepEqual(hits(html), [], 'the only visible match is the button label');
  p.ev('S.setQ = "pexil1"; S.form.bootCode = "pexil1.abc"');
  html = p.ev('vSettings()');
  assert.match(html, />pexil1\.abc<\/textarea>/);
  assert.match(html, /placeholder="pexil1\.…"/);
  assert.deepEqual(hits(html), ['pexil1'], 'only the hint text is marked');
  p.ev('S.session.email = "a&b@example.com"; S.setQ = "&"');
  html = p.ev('vSettings()');
  assert.match(html, /a&amp;b@example.com/, 'the escaped e-mail survives the search for "&"');
});

test('every row matches by its title, description, search words, card and group in both languages', async () => {
  for (const lang of ['zh', 'en']) {
    const p = signedIn(await page({ 'pexil.lang': lang }));
    p.ev('S.vms.vms = [{id: "a1b2c3d4", name: "工作机", state: "running", vpn: "up", exit_ip: "203.0.113.9", image_version: "2026.10.25"}]');
    const rows = p.ev('setItems()');
    assert.equal(rows.length, 27, 'the settings rows, one machine, and the chat and notification rows');
    const setMatch = p.ev('setMatch');
    for (const r of rows) {
      assert.ok(setMatch(r, p.ev('setText')(r.title).trim().slice(0, 4)), `${lang}: ${r.title} by its title`);
      assert.ok(setMatch(r, p.ev('t')('set.g_' + r.g).toUpperCase()), `${lang}: ${r.title} by its group, any case`);
    }
    assert.ok(rows.some((r) => setMatch(r, 'theme') && r.kw === 'set.kw_theme'));
    assert.ok(rows.some((r) => setMatch(r, '主题') && r.kw === 'set.kw_theme'), 'Chinese synonyms in English too');
  }
});

test('theme and zoom choices read unknown values as the defaults; font names are quoted safely', async () => {
  const p = await page({ 'pexil.theme': 'blue', 'pexil.uiZoom': '2' });
  assert.equal(p.ev('themeChoice()'), 'system');
  assert.equal(p.ev('uiZoom()'), '1');
  for (const [theme, zoom] of [['dark', '1.25'], ['light', '0.9']]) {
    const q = await page({ 'pexil.theme': theme, 'pexil.uiZoom': zoom });
    assert.equal(q.ev('themeChoice()'), theme);
    assert.equal(q.ev('uiZoom()'), zoom);
  }
  const refused = await loadPage({ storage: memoryStorage({ 'pexil.theme': 'dark' }, { refuse: true }), modules: SCRIPTS });
  assert.equal(refused.ev('themeChoice()'), 'system');
  assert.equal(refused.ev('fontGet("ui")'), '');
  const fq = p.ev('fontQuote');
  assert.equal(fq('Source "Han" Sans\\X'), '"Source Han SansX"');
  assert.equal(fq('微软雅黑'), '"微软雅黑"');
  assert.match(signedIn(p).ev('ACT["set-group"]({g: "general"}); vSettings()'), /aria-pressed="true" data-act="set-zoom" data-v="1">标准</);
});

const FONTS = [
  { local: 'Cascadia Mono', mono: true, name: 'Cascadia Mono' },
  { local: '等距更纱黑体', mono: true, name: 'Sarasa Mono SC' },
  { local: 'Inter', mono: false, name: 'Inter' },
  { local: '微软雅黑', mono: false, name: 'Microsoft YaHei' },
];

test('font menus: loading line, default entry, monospace filter, search, labels and the 300 cap', async () => {
  let resolve;
  const calls = [];
  const core = { present: false, invoke: (cmd) => { calls.push(cmd); return new Promise((r) => { resolve = r; }); } };
  const p = signedIn(await page({ 'pexil.font.code': 'Sarasa Mono SC', 'pexil.font.ui': 'Gone Font' }, { core }));
  p.ev('FONT.base = {ui: "Inter Variable, sans-serif", code: "JetBrains Mono Variable, monospace"}; MENU.open = "font-code"');
  let menu = p.ev('fontPicker("code")');
  assert.deepEqual(calls, ['system_fonts']);
  assert.match(menu, /<div class="cm-menu-f">正在读取系统字体…<\/div>/);
  assert.match(menu, /data-act="set-font" data-k="code" data-v=""><span class="cm-mi-c"><\/span><span class="cm-mi-t"><b style="font-family:JetBrains Mono Variable, monospace">默认<\/b><small>JetBrains Mono（内置）<\/small>/);
  p.ev('fontPicker("ui")');
  assert.equal(calls.length, 1, 'read once per page load');
  resolve(FONTS);
  await new Promise((r) => setImmediate(r));
  menu = p.ev('fontPicker("code")');
  const names = (m) => [...m.matchAll(/data-act="set-font" data-k="[a-z]+" data-v="([^"]*)"/g)].map((x) => x[1]);
  assert.deepEqual(names(menu), ['', 'Cascadia Mono', 'Sarasa Mono SC'], 'only monospaced families');
  assert.match(menu, /class="fontdd-l">等距更纱黑体<\/span>/, 'the label is the local name');
  assert.match(menu, /<button class="cm-mi on" role="menuitemradio" aria-checked="true" data-act="set-font" data-k="code" data-v="Sarasa Mono SC"><span class="cm-mi-c"><svg/);
  assert.match(menu, /<b style="font-family:&quot;Sarasa Mono SC&quot;, JetBrains Mono Variable, monospace">等距更纱黑体<\/b><small>Sarasa Mono SC<\/small>/);
  assert.match(menu, /data-act="set-font-all"><span class="cm-mi-c"><\/span><span class="cm-mi-t">显示全部字体（包括非等宽字体）/);
  p.ev('S.fontQ = " MONO "');
  assert.deepEqual(names(p.ev('fontPicker("code")')), ['Cascadia Mono', 'Sarasa Mono SC'], 'the default entry hides while searching');
  p.ev('S.fontQ = "雅黑"; ACT["set-font-all"]()');
  assert.deepEqual(names(p.ev('fontPicker("code")')), ['Microsoft YaHei']);
  p.ev('S.fontQ = "nothing"');
  assert.match(p.ev('fontPicker("code")'), /没有匹配的字体/);
  p.ev('MENU.open = ""');
  assert.match(p.ev('fontPicker("ui")'), /class="fontdd-l">Gone Font<\/span>/, 'a stored family no longer installed shows its name');
  assert.doesNotMatch(p.ev('fontPicker("ui")'), /class="cm-menu/);
  p.ev('FONT.list = Array.from({length: 400}, (_, i) => ({name: "F" + i, local: "F" + i, mono: false})); MENU.open = "font-ui"; S.fontQ = ""');
  assert.equal(names(p.ev('fontPicker("ui")')).length, 301, 'the default entry and at most 300 families');
  p.ev('ACT["set-font"]({k: "ui", v: ""})');
  assert.equal(p.ev('fontGet("ui")'), '');
  assert.equal(p.ev('MENU.open'), '');
});
