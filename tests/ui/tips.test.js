// Feature tips: the tips.md grammar, choosing a spot's tip, the fingerprint and seen marks,
// and the shipped tips.md against its writers' rules.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { loadPage, memoryStorage, UI, SHELL } = require('./load.js');

const SCRIPTS = [SHELL, 'look.js', 'tips.js'];
const plain = (o) => JSON.parse(JSON.stringify(o));
const page = (init = {}, opts) => loadPage({ storage: memoryStorage(init, opts), modules: SCRIPTS });

test('tips.md grammar: spots, language blocks, the title part and ignored lines', async () => {
  const parse = (await page()).ev('parseTipsMd');
  const md = [
    '# Title of the file',
    'rules for writers | not an item',
    '### zh ignored outside a spot',
    '## share',
    '### zh   共享 文件夹  ',
    '  共享文件夹 | 第一句  ',
    '',
    '### en Shared folder',
    'Shared folder | one',
    '## empty',
    '### en',
    '# Appendix',
    'stray | line',
    '## ssh',
    'before any language | dropped',
    '### zh SSH',
    'SSH | 句子\r',
  ].join('\n');
  assert.deepEqual(plain(parse(md)), {
    share: { zh: { title: '共享 文件夹', lines: ['共享文件夹 | 第一句'] }, en: { title: 'Shared folder', lines: ['Shared folder | one'] } },
    empty: { en: { title: '', lines: [] } },
    ssh: { zh: { title: 'SSH', lines: ['SSH | 句子'] } },
  });
  assert.deepEqual(plain(parse('')), {});
  assert.deepEqual(plain(parse(null)), {});
});

test('item lines: system prefix in any case with either colon, trimmed parts, links, dropped lines', async () => {
  const parse = (await page()).ev('parseTipText');
  const cases = [
    ['打开 | 点这里', [{ os: '', h: '打开', t: '点这里', url: '' }]],
    ['mac：粘贴图片 | 按 Control+V', [{ os: 'mac', h: '粘贴图片', t: '按 Control+V', url: '' }]],
    ['WIN :  Paste | Alt+V', [{ os: 'win', h: 'Paste', t: 'Alt+V', url: '' }]],
    ['macOS: tip | text', [{ os: '', h: 'macOS: tip', t: 'text', url: '' }]],
    ['H | T | https://example.com/a | extra | more', [{ os: '', h: 'H', t: 'T', url: 'https://example.com/a' }]],
    ['H | T | http://example.com/a', [{ os: '', h: 'H', t: 'T', url: '' }]],
    ['heading only |', []],
    ['heading only', []],
    ['| sentence only', []],
    ['mac: | no heading', []],
    ['# a comment | line', []],
    ['  \n\n', []],
  ];
  for (const [line, want] of cases) assert.deepEqual(plain(parse(line)), want, line);
  assert.equal(parse('a | b\nc | d\r\n#x | y\ne | f').length, 3);
});

const BUILTIN = [
  '# PEXIL 功能提示文案',
  '## share', '### zh 共享文件夹', '共享文件夹 | 中文句子', '### en Shared folder', 'Shared folder | English sentence',
  '## lan', '### zh 内网服务', '内网服务 | 只有中文',
  '## hx', '### zh 本机执行CC',
  '打开 | 1', '复制 | 2', 'mac: 粘贴图片 | Control+V', 'win: 粘贴图片 | Alt+V', '第一次用 | 5', '保持开机 | 6', '命令 | 7',
].join('\n');

function withTips(p, { lang = 'zh', platform = 'windows', remote = null } = {}) {
  p.ev(`setLang(${JSON.stringify(lang)})`);
  p.ctx.md = BUILTIN;
  p.ctx.remote = remote;
  p.ev('S.tipsBuiltin = parseTipsMd(md); S.tips = remote;');
  p.ev(`S.session.platform = ${JSON.stringify(platform)}`);
  return (spot) => plain(p.ev(`tipFor(${JSON.stringify(spot)})`));
}

test('a spot\'s tip: built-in by language, Chinese fallback, system filter and the service\'s overrides', async () => {
  let tip = withTips(await page(), { lang: 'en' });
  assert.deepEqual(tip('share'), { title: 'Shared folder', items: [{ os: '', h: 'Shared folder', t: 'English sentence', url: '' }] });
  assert.equal(tip('lan').title, '内网服务', 'English falls back to the Chinese block');
  assert.equal(tip('nowhere'), null);

  tip = withTips(await page(), { platform: 'windows' });
  const hx = tip('hx');
  assert.equal(hx.items.length, 6);
  assert.deepEqual(hx.items.map((i) => i.h), ['打开', '复制', '粘贴图片', '第一次用', '保持开机', '命令']);
  assert.equal(hx.items[2].t, 'Alt+V');
  tip = withTips(await page(), { platform: 'macos' });
  assert.equal(tip('hx').items[2].t, 'Control+V');
  assert.equal(tip('hx').items.length, 6);

  const items8 = Array.from({ length: 8 }, (_, i) => ({ os: '', h: 'h' + i, t: 't' + i, url: '' }));
  tip = withTips(await page(), {
    remote: {
      zh: [
        { spot: 'share', title: '', items: [{ os: '', h: '远端', t: '服务给的', url: '' }], off: false },
        { spot: 'lan', title: 'X', items: [{ h: 'a', t: 'b' }], off: true },
        { spot: 'hx', title: '八条', items: [{ os: 'mac', h: 'm', t: 'm', url: '' }, ...items8], off: false },
        { spot: 'ssh', title: 'bad', items: 'not a list', off: false },
      ],
      en: [],
    },
  });
  assert.deepEqual(tip('share'), { title: '共享文件夹', items: [{ os: '', h: '远端', t: '服务给的', url: '' }] }, 'an empty title takes the built-in one');
  assert.equal(tip('lan'), null, 'off hides the spot although tips.md has text');
  assert.deepEqual(tip('hx').items.map((i) => i.h), ['h0', 'h1', 'h2', 'h3', 'h4', 'h5'], 'system filter first, then the first 6');
  assert.equal(tip('ssh'), null, 'items that are not a list give no tip');

  const p = await page();
  const btn = (spot) => p.ev(`tipBtn(${JSON.stringify(spot)}, false)`);
  withTips(p, { remote: { zh: [{ spot: 'lan', off: true }] } });
  assert.equal(btn('lan'), '', 'no "?" for a spot turned off');
  assert.match(btn('share'), /^<button type="button" class="tipq bub" data-act="tip-open" data-spot="share" aria-label="中文句子">\?<span class="tipbub" role="tooltip">中文句子<\/span><\/button>$/);
  assert.match(p.ev('tipBtn("hx", true)'), /^<span role="button" tabindex="0" class="tipq in" data-act="tip-open" data-spot="hx" aria-label="本机执行CC 小提示" title="本机执行CC">\?<\/span>$/);
  // A row that shows its bubble's sentence itself: nothing floats, the sentence is the row's while open.
  assert.match(p.ev('tipBtn("share", false, true)'), /^<button type="button" class="tipq bub noted" data-act="tip-open" data-spot="share" aria-label="中文句子" aria-expanded="false">\?<\/button>$/);
  assert.equal(p.ev('tipNote("share")'), '');
  p.ev('S.tipPop = "share"');
  assert.match(p.ev('tipBtn("share", false, true)'), /class="tipq bub noted open"[^>]* aria-expanded="true">\?<\/button>$/);
  assert.equal(p.ev('tipNote("share")'), '<p class="tipnote" role="note">中文句子</p>');
  p.ev('S.tipPop = "hx"');
  assert.equal(p.ev('tipNote("hx")'), '', 'a tip of cards has no line in a row');
});

test('the fingerprint is the 31-multiplier hash of the tip\'s JSON text, by first UTF-16 unit', async () => {
  const sig = (await page()).ev('tipSig');
  assert.equal(sig({ title: 'a', items: [] }), '448786515');
  assert.equal(sig({ title: 'SSH', items: [{ os: '', h: 'SSH', t: 'x', url: '' }] }), '1025207619');
  assert.equal(sig({ title: '😀', items: [] }), '2041429495', 'a code point above U+FFFF counts once, by its high surrogate');
  const base = { title: 'T', items: [{ os: '', h: 'h', t: 't', url: '' }] };
  const variants = [
    { title: 'T2', items: base.items },
    { title: 'T', items: [{ os: 'win', h: 'h', t: 't', url: '' }] },
    { title: 'T', items: [{ os: '', h: 'h', t: 't', url: 'https://x.example' }] },
  ];
  for (const v of variants) assert.notEqual(sig(v), sig(base));
});

test('seen marks: shown once, again after a change, kept across loads, in memory when storage refuses', async () => {
  const storage = memoryStorage();
  let p = await loadPage({ storage, modules: SCRIPTS });
  withTips(p);
  assert.equal(p.ev('tipUnseen("share")'), true);
  assert.equal(p.ev('tipUnseen("nowhere")'), false, 'a spot without a tip is never unseen');
  p.ev('markTipSeen("share")');
  assert.equal(p.ev('tipUnseen("share")'), false);
  const stored = JSON.parse(storage.map.get('pexil.tipsSeen'));
  assert.equal(stored.share, p.ev('spotSig("share")'));
  p.ev('setLang("en")');
  assert.equal(p.ev('tipUnseen("share")'), false, 'a tip seen in Chinese is not shown again in English');
  p.ev('S.tips = {en: [{spot: "share", title: "New", items: [{os: "", h: "x", t: "y", url: ""}]}]}');
  assert.equal(p.ev('tipUnseen("share")'), true, 'a changed English text shows again');
  p.ev('S.tips = null; setLang("zh")');

  p = await loadPage({ storage, modules: SCRIPTS });
  withTips(p);
  assert.equal(p.ev('tipUnseen("share")'), false, 'the mark survives a reload');
  p.ev('S.tips = {zh: [{spot: "share", title: "新", items: [{os: "", h: "x", t: "y", url: ""}]}]}');
  assert.equal(p.ev('tipUnseen("share")'), true, 'changed text shows again');
  p.ev('S.tips = null');
  assert.equal(p.ev('tipUnseen("share")'), false, 'the old mark counts again when the same text returns');

  for (const refused of [{ refuse: true }, 'write']) {
    const st = refused === 'write'
      ? Object.assign(memoryStorage(), { setItem() { throw new Error('quota'); } })
      : memoryStorage({}, refused);
    p = await loadPage({ storage: st, modules: SCRIPTS });
    withTips(p);
    p.ev('markTipSeen("share")');
    assert.equal(p.ev('tipUnseen("share")'), false, `marks live in memory (${JSON.stringify(refused)})`);
  }
  const bad = await loadPage({ storage: memoryStorage({ 'pexil.tipsSeen': '{not json', 'pexil.tips': '[1,2]' }), modules: SCRIPTS });
  assert.equal(bad.ev('S.tips'), null, 'a stored tips value that is not an object is ignored');
  withTips(bad);
  assert.equal(bad.ev('tipUnseen("share")'), true);
});

test('tip-open toggles a bubble and opens the card dialog; tip-ok runs the interrupted action', async () => {
  const p = await page();
  withTips(p);
  p.ev('ACT["tip-open"]({spot: "share"})');
  assert.equal(p.ev('S.tipPop'), 'share');
  p.ev('ACT["tip-open"]({spot: "share"})');
  assert.equal(p.ev('S.tipPop'), '');
  p.ev('ACT["tip-open"]({spot: "hx"})');
  assert.deepEqual(plain(p.ev('S.dialog')), { type: 'tip', spot: 'hx' });
  const html = p.ev('dialogHtml()');
  assert.match(html, /class="dlg tipdlg"/);
  assert.equal((html.match(/class="tipc"/g) || []).length, 6);
  assert.match(html, /data-act="tip-ok">知道了</);
  p.ev('ACT["tip-ok"]({})');
  assert.equal(p.ev('S.dialog'), null);

  // tipFirst: once per text, and only when no dialog is open.
  p.ev('window = globalThis; ran = []; ACT["probe-launch"] = (a) => { ran.push(a.id); }');
  assert.equal(p.ev('tipFirst("hx", {act: "probe-launch", args: {id: "a1b2c3d4"}})'), false, 'already seen by opening it');
  p.ev('localStorage.map.clear(); S.tipSeen = {}; S.dialog = {type: "logout"}');
  assert.equal(p.ev('tipFirst("hx", {act: "probe-launch", args: {id: "a1b2c3d4"}})'), false, 'another dialog is open');
  p.ev('S.dialog = null');
  assert.equal(p.ev('tipFirst("hx", {act: "probe-launch", args: {id: "a1b2c3d4"}})'), true);
  assert.equal(p.ev('S.dialog.type'), 'tip');
  await p.ev('ACT["tip-ok"]({})');
  assert.deepEqual(plain(p.ev('ran')), ['a1b2c3d4']);
  assert.equal(p.ev('tipFirst("hx", {act: "probe-launch", args: {id: "a1b2c3d4"}})'), false, 'the second time the feature opens at once');
  const links = await page();
  withTips(links, { remote: { zh: [{ spot: 'hx', title: 'L', items: [{ h: 'a', t: 'b', url: 'https://example.com/x?a=1&b=2' }, { h: 'c', t: 'd' }, { h: 'e', t: 'f' }, { h: 'g', t: '<i>' }] }] } });
  links.ev('S.dialog = {type: "tip", spot: "hx"}');
  const d = links.ev('dialogHtml()');
  assert.match(d, /<a href="#" data-act="ann-link" data-url="https:\/\/example.com\/x\?a=1&amp;b=2">了解更多<\/a>/);
  assert.match(d, /&lt;i&gt;/);
  links.ev('S.dialog = {type: "tip", spot: "gone"}');
  assert.match(links.ev('dialogHtml()'), /<p class="muted">-<\/p>/);
});

// Width of a card sentence: a Chinese character counts 2, anything else 1.
const width = (s) => [...s].reduce((n, c) => n + (/[\u2e80-\u9fff\uff00-\uffef\u3000-\u303f]/.test(c) ? 2 : 1), 0);

test('the shipped tips.md: every spot, its titles, item counts per system and the writers\' limits', async () => {
  const p = await page();
  p.ctx.md = fs.readFileSync(path.join(UI, 'tips.md'), 'utf8');
  assert.ok(p.ctx.md.startsWith('# PEXIL 功能提示文案\n'));
  const parsed = plain(p.ev('parseTipsMd(md)'));
  const want = {
    hx: ['本机执行CC', 'Claude Code on this computer', 6], proxy: ['代理服务', 'Proxy service', 4], share: ['共享文件夹', 'Shared folder', 1],
    ssh: ['SSH', 'SSH', 1], lan: ['内网服务', 'LAN services', 1], fusion: ['融合模式', 'Coherence mode', 6], chat: ['对话页使用说明', 'Using Chat', 6],
  };
  assert.deepEqual(Object.keys(parsed).sort(), Object.keys(want).sort());
  const parse = p.ev('parseTipText');
  for (const [spot, [zhTitle, enTitle, n]] of Object.entries(want)) {
    assert.equal(parsed[spot].zh.title, zhTitle);
    assert.equal(parsed[spot].en.title, enTitle);
    for (const lang of ['zh', 'en']) {
      const items = plain(parse(parsed[spot][lang].lines.join('\n')));
      assert.equal(items.length, parsed[spot][lang].lines.length, `${spot} ${lang}: every line is an item`);
      for (const os of ['mac', 'win']) {
        const mine = items.filter((i) => !i.os || i.os === os);
        assert.equal(mine.length, n, `${spot} ${lang} on ${os}`);
        for (const it of mine) {
          assert.ok([...it.h].length <= 16, `heading too long: ${it.h}`);
          if (n === 1) assert.ok([...it.t].length <= 80, `bubble too long: ${it.t}`);
          else assert.ok(width(it.t) <= 60, `card sentence too wide (${width(it.t)}): ${it.t}`);
        }
      }
    }
  }
  const lines = p.ctx.md.split('\n');
  for (const l of [
    '共享文件夹 | 放进这个文件夹的文件，在虚拟机「文件管理器 → 共享文件夹」里也能看到，反过来也一样',
    'Shared folder | Files here show up in the VM under File Manager → Shared folder, and vice versa',
    'SSH | 在终端里粘贴命令，要输密码时粘贴密码，只有这台电脑能连',
    'SSH | Paste the command in a terminal, then the password. Only this PC can connect',
    '内网服务 | 虚拟机里的程序连 127.0.0.1 上的端口，这台电脑会帮它转到内网',
    'LAN services | Programs in the VM use 127.0.0.1:port; this computer forwards them to your LAN',
    'mac: 粘贴图片 | 按 Control+V，⌘V 只能粘贴文字',
    'win: 粘贴图片 | 按 Alt+V，Ctrl+V 只能粘贴文字',
    'Global TUN | All programs, command line too; asks for admin each time',
    '与终端 cc 互通 | 这里的会话可以在终端中用 cc --resume 继续',
  ]) assert.ok(lines.includes(l), `missing line: ${l}`);
});
