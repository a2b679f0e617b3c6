// The shell's pure helpers and the in-place morph.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, PIECES } = require('./load.js');
const { h, frag } = require('./fakedom.js');

const plain = (o) => JSON.parse(JSON.stringify(o));

test('parseErr reads coded errors, chat component errors and plain texts', async () => {
  for (const [lang, cases] of Object.entries({
    zh: [
      ['NO_QUOTA|没有可用的虚拟机\n请先购买', 'NO_QUOTA', '没有可用的虚拟机\n请先购买'],
      ['UNAUTHORIZED|', 'UNAUTHORIZED', ''],
      ['NOT_BUILT|start_vm', 'NOT_BUILT', '这个版本还没有这项功能（start_vm）'],
      ['No_QUOTA|x', '', 'No_QUOTA|x'],
      ['CODE1|x', '', 'CODE1|x'],
      ['BAD CODE|x', '', 'BAD CODE|x'],
      ['连接失败: 超时', '', '连接失败: 超时'],
      ['保存失败：STATE_WRITE|写入状态文件失败: 磁盘已满', '', '保存失败：写入状态文件失败: 磁盘已满'],
      ['Command list_vm not found', '', 'Command list_vm not found'],
      ['PEXIL [虚拟机·对话] #readfail /home/a.txt', '', '无法读取文件：/home/a.txt'],
      ['ssh: PEXIL [虚拟机·对话] #sid', '', '会话编号无效'],
      ['PEXIL [虚拟机·对话] #crash 进程退出了', '', '进程退出了'],
      ['PEXIL [虚拟机·对话] #gone', '', ''],
      ['PEXIL [虚拟机·对话] usage: chat-host <cmd>', '', 'usage: chat-host <cmd>'],
      ['出错了 PEXIL [虚拟机·对话] 后面', '', '出错了 PEXIL [虚拟机·对话] 后面'],
      ['CHAT|PEXIL [虚拟机·对话] #readfail x', 'CHAT', 'PEXIL [虚拟机·对话] #readfail x'],
    ],
    en: [
      ['PEXIL [虚拟机·对话] #readfail /home/a.txt', '', "Couldn't read the file: /home/a.txt"],
      ['NO_QUOTA|没有可用的虚拟机', 'NO_QUOTA', 'All purchased virtual machines are created'],
      ['NOT_BUILT|start_vm', 'NOT_BUILT', "This version doesn't have this feature yet (start_vm)"],
      ['连接失败: 超时', '', "The operation didn't complete; the activity log has the details"],
      ['Command list_vm not found', '', 'Command list_vm not found'],
    ],
  })) {
    const p = await loadPage({ storage: memoryStorage({ 'pexil.lang': lang }) });
    const parseErr = p.ev('parseErr');
    for (const [text, code, msg] of cases) {
      const r = parseErr(text);
      assert.deepEqual({ code: r.code, msg: r.msg }, { code, msg }, `${lang}: ${text}`);
    }
    assert.deepEqual(p.warnings, [], 'a chat code without a text does not warn');
  }
  const parseErr = (await loadPage()).ev('parseErr');
  assert.deepEqual(plain(parseErr(new Error('RUN_LIMIT|满了'))), { code: 'RUN_LIMIT', msg: '满了', raw: '满了', general: false, codes: ['RUN_LIMIT'] });
  assert.deepEqual(plain(parseErr(new Error(''))), { code: '', msg: 'Error', raw: 'Error', general: false, codes: [] }, 'an empty message reads the error as text');
  assert.deepEqual(plain(parseErr(undefined)), { code: '', msg: 'undefined', raw: 'undefined', general: false, codes: [] });
});

test('esc makes any value safe inside markup and double-quoted attributes', async () => {
  const esc = (await loadPage()).ev('esc');
  assert.equal(esc(`<a href="x" title='y'>&amp;</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
  assert.equal(esc(false), 'false');
  assert.equal(esc('中文 ¥'), '中文 ¥');
});

test('money shows cents as yuan with two decimals', async () => {
  const money = (await loadPage()).ev('money');
  const cases = [[0, '¥0.00'], [5, '¥0.05'], [1990, '¥19.90'], [123456, '¥1234.56'], [100, '¥1.00'], [-250, '¥-2.50'], ['1005', '¥10.05']];
  for (const [c, s] of cases) assert.equal(money(c), s, String(c));
});

test('day is year-month-day in Chinese and the short US form in English', async () => {
  // noon UTC keeps the local date the same in every time zone from -11 to +11 hours
  const sec = Date.UTC(2027, 2, 5, 12) / 1000;
  assert.equal((await loadPage()).ev('day')(sec), '2027-03-05');
  const en = await loadPage({ storage: memoryStorage({ 'pexil.lang': 'en' }) });
  assert.equal(en.ev('day')(sec), 'Mar 5, 2027');
  assert.equal((await loadPage()).ev('day')(Date.UTC(2026, 11, 31, 12) / 1000), '2026-12-31');
});

test('homeView, available and idChip follow the loaded account and machines', async () => {
  const p = await loadPage();
  assert.equal(p.ev('homeView()'), 'empty', 'account not loaded');
  p.ev('S.account = {vm_count: 0, device_count: 0}');
  assert.equal(p.ev('homeView()'), 'empty');
  p.ev('S.account = {vm_count: 2, device_count: 3}');
  assert.equal(p.ev('homeView()'), 'setup');
  assert.equal(p.ev('available()'), 0);
  p.ev('S.account.device_count = 1');
  assert.equal(p.ev('available()'), 1);
  p.ev('S.vms.vms = [{id: "a1b2c3d4", state: "running"}]');
  assert.equal(p.ev('homeView()'), 'dash');
  assert.equal(p.ev('idChip("vm", 0)'), '');
  assert.equal(p.ev('idChip("vm", "")'), '');
  assert.equal(p.ev('idChip("vm", null)'), '');
  const chip = p.ev('idChip("user", 42)');
  assert.match(chip, /<span class="idk">用户 ID<\/span>/);
  assert.match(chip, /data-act="copy-id" data-v="42"/);
  assert.doesNotMatch(chip, /cpbtn done/);
  p.ev('S.copied = "42"');
  assert.match(p.ev('idChip("user", 42)'), /class="cpbtn done".*aria-label="已复制"/);
  assert.match(p.ev('idChip("vm", "<x>")'), /title="&lt;x&gt;">&lt;x&gt;</);
});

test('localMsg and progressMsg pick native or dictionary texts by language', async () => {
  const zh = await loadPage();
  const en = await loadPage({ storage: memoryStorage({ 'pexil.lang': 'en' }) });
  assert.equal(zh.ev('localMsg("连接失败", "fallback")'), '连接失败');
  assert.equal(en.ev('localMsg("连接失败", "fallback")'), 'fallback');
  assert.equal(en.ev('localMsg("timeout 5s", "fallback")'), 'timeout 5s');
  assert.equal(zh.ev('localMsg("", "fallback")'), 'fallback');
  assert.equal(en.ev('localMsg("", "fallback")'), 'fallback');
  assert.equal(zh.ev('progressMsg({step: "boot", msg: "正在启动"})'), '正在启动');
  assert.equal(zh.ev('progressMsg({step: "boot"})'), '');
  assert.equal(en.ev('progressMsg({step: "boot", msg: "正在启动"})'), 'Starting the virtual machine…');
  assert.equal(en.ev('progressMsg({step: "net_check", msg: "x"})'), '');
});

test('the download speed meter ignores a resumed start and restarts when bytes go back', async () => {
  const p = await loadPage();
  const sample = p.ev('speedSample');
  const GB = 1e9;
  sample(3 * GB, 0);
  assert.equal(p.ev('S.dl.speed'), 0, 'the first sample of a resumed download is no speed');
  sample(3 * GB + 1e6, 1000);
  assert.equal(p.ev('S.dl.speed'), 0, 'under two seconds of samples');
  sample(3 * GB + 4e6, 2000);
  assert.equal(p.ev('S.dl.speed'), 2e6);
  for (let ms = 3000; ms <= 9000; ms += 1000) sample(3 * GB + 4e6 + (ms - 2000) * 1000, ms);
  assert.equal(p.ev('S.dl.samples[0].t'), 4000, 'samples older than about five seconds are dropped');
  assert.equal(p.ev('S.dl.speed'), 1e6);
  sample(1e6, 10000);
  assert.equal(p.ev('S.dl.samples.length'), 1, 'fewer bytes than before start a new meter');
  assert.equal(p.ev('S.dl.speed'), 0);
});

test('morph keeps the open dialog node when content before it appears or disappears', async () => {
  const p = await loadPage();
  p.ctx.document = { activeElement: null };
  const morph = p.ev('morphChildren');
  const btn = h('button', { 'data-act': 'close-ok' }, 'OK');
  const dialog = h('div', { class: 'modal', 'data-act': 'modal-bg' }, h('div', { class: 'dlg' }, btn));
  const root = h('div', {}, h('div', { class: 'annbar' }, 'news'), h('main', { class: 'page' }, 'a'), dialog);
  morph(root, frag(h('main', { class: 'page' }, 'b'), h('div', { class: 'modal', 'data-act': 'modal-bg' }, h('div', { class: 'dlg' }, h('button', { 'data-act': 'close-ok' }, 'OK')))));
  assert.equal(root.childNodes.length, 2);
  assert.equal(root.childNodes[1], dialog, 'same dialog node');
  assert.equal(dialog.moves, undefined, 'never taken out of the page (that would drop its focus)');
  assert.equal(dialog.childNodes[0].childNodes[0], btn, 'same button node');
  assert.equal(root.childNodes[0].textContent, 'b');

  morph(root, frag(h('div', { class: 'annbar' }, 'new'), h('main', { class: 'page' }, 'c'), h('div', { class: 'modal', 'data-act': 'modal-bg' }, h('div', { class: 'dlg' }, h('button', { 'data-act': 'close-ok' }, 'OK')))));
  assert.equal(root.childNodes.length, 3);
  assert.equal(root.childNodes[2], dialog, 'the dialog survives a bar appearing before it');
  assert.equal(dialog.moves, undefined);
  assert.equal(dialog.childNodes[0].childNodes[0], btn);
  assert.deepEqual(root.childNodes.map((n) => n.getAttribute('class')), ['annbar', 'page', 'modal']);

  // A dialog that opens while another element stood at its place pairs with nothing live.
  const r2 = h('div', {}, h('main', { class: 'page' }), h('div', { class: 'toastish' }));
  morph(r2, frag(h('main', { class: 'page' }), h('div', { class: 'modal' }, 'd')));
  assert.deepEqual(r2.childNodes.map((n) => n.getAttribute('class')), ['page', 'modal']);
  assert.equal(r2.childNodes[1].textContent, 'd');
});

// Rows of sessions that change order keep their nodes: the focused one is never taken out of
// the page, and stays with its session (an Enter on it opens that session, not the one now
// at its place); the others follow their sessions too.
test('morph keeps a session row\'s node with its session across a re-order, the focused one never moved', async () => {
  const p = await loadPage();
  const morph = p.ev('morphChildren');
  const row = (sid, title) => h('div', { class: 'cm-row', 'data-sid': sid }, h('button', { 'data-act': 'cm-open', 'data-sid': sid }, title));
  const rows = (...sids) => sids.map((x) => row(x, x.toUpperCase()));
  for (const [what, before, after, focus] of [
    ['a reply brings the last to the top', ['b', 'c', 'd', 'a'], ['a', 'b', 'c', 'd'], 'd'],
    ['the focused row itself goes to the top', ['b', 'c', 'd', 'a'], ['d', 'b', 'c', 'a'], 'd'],
    ['a new row comes above, one below goes', ['a', 'b', 'd', 'c'], ['e', 'a', 'b', 'd'], 'b'],
  ]) {
    const list = h('div', { class: 'cm-list' }, ...rows(...before));
    const nodes = new Map(list.childNodes.map((n) => [n.getAttribute('data-sid'), n]));
    const focused = nodes.get(focus).childNodes[0];
    p.ctx.document = { activeElement: focused, body: null };
    morph(list, frag(...rows(...after)));
    assert.deepEqual(list.childNodes.map((n) => n.getAttribute('data-sid')), after, what);
    assert.deepEqual(list.childNodes.map((n) => n.childNodes[0].getAttribute('data-sid')), after, `${what}: each button says its row's session`);
    assert.equal(list.childNodes.find((n) => n.getAttribute('data-sid') === focus).childNodes[0], focused, `${what}: the focus stays on its session`);
    assert.equal(nodes.get(focus).moves, undefined, `${what}: the focused row never left the page`);
    for (const sid of after) if (nodes.has(sid)) assert.equal(list.childNodes[after.indexOf(sid)], nodes.get(sid), `${what}: ${sid} keeps its node`);
  }
});

test('morph replaces on a tag change, keeps nodes of the same tag and leaves owned children alone', async () => {
  const p = await loadPage();
  p.ctx.document = { activeElement: null };
  const morph = p.ev('morphChildren');
  const span = h('span', { class: 'a', title: 'x' }, 'one');
  const owned = h('div', { 'data-own': '1', class: 'msgs' }, h('p', {}, 'kept'));
  const root = h('div', {}, span, h('b', {}, h('i', {}, 'deep')), owned, h('p', {}, 'extra'));
  morph(root, frag(h('span', { class: 'b' }, 'two'), h('em', {}, 'new'), h('div', { 'data-own': '1', class: 'msgs wide' })));
  assert.equal(root.childNodes[0], span);
  assert.deepEqual(span.attributes, [{ name: 'class', value: 'b' }], 'attribute removed and changed');
  assert.equal(span.textContent, 'two');
  assert.equal(root.childNodes[1].nodeName, 'EM');
  assert.equal(root.childNodes[2], owned);
  assert.equal(owned.getAttribute('class'), 'msgs wide');
  assert.equal(owned.textContent, 'kept');
  assert.equal(root.childNodes.length, 3, 'surplus live children removed');
});

test('morph leaves a focused field as typed and updates the others from the markup', async () => {
  const p = await loadPage();
  const typed = h('input', { id: 'email', value: 'old' });
  typed.value = 'being typed';
  const other = h('input', { id: 'server', value: 'old' });
  other.value = 'stale';
  const box = h('input', { type: 'checkbox', checked: '' });
  const area = h('textarea', {}, 'old text');
  area.value = 'stale';
  p.ctx.document = { activeElement: typed };
  const root = h('div', {}, typed, other, box, area);
  p.ev('morphChildren')(root, frag(h('input', { id: 'email', value: 'new', class: 'x' }), h('input', { id: 'server' }), h('input', { type: 'checkbox' }), h('textarea', {}, 'new text')));
  assert.equal(typed.value, 'being typed');
  assert.equal(typed.getAttribute('class'), 'x', 'attributes still reach a focused field');
  assert.equal(other.value, '', 'no value attribute means empty');
  assert.equal(box.checked, false);
  assert.equal(area.value, 'new text');
  // Markup equal to what stands: a field below it still gets the markup's value.
  const inner = h('input', { id: 'q', value: 'v' });
  inner.value = 'stale';
  const same = h('div', { class: 'f' }, h('label', {}, 'Q'), inner);
  p.ev('morphChildren')(h('div', {}, same), frag(h('div', { class: 'f' }, h('label', {}, 'Q'), h('input', { id: 'q', value: 'v' }))));
  assert.equal(inner.value, 'v');
});

test('the boot markup of index.html is what vBoot draws, so the first render changes nothing', async () => {
  const html = require('fs').readFileSync(require('path').join(__dirname, '..', '..', 'ui', 'index.html'), 'utf8');
  const m = /<div id="app">([\s\S]*?)<\/div>\n<div id="toast"/.exec(html);
  assert.ok(m, 'index.html holds #app followed by #toast');
  assert.equal(m[1], (await loadPage()).ev('vBoot()'));
  // The theme boot script blocks in the head; the page's modules come from one entry, which
  // imports the shell and then the pieces in the order they register.
  const scripts = [...html.matchAll(/<script (?:type="([a-z]+)" )?src="([^"]+)"><\/script>/g)].map((x) => [x[1] || 'classic', x[2]]);
  assert.deepEqual(scripts, [['classic', 'theme-boot.js'], ['module', 'main.js']]);
  assert.ok(/<head>[\s\S]*theme-boot\.js[\s\S]*<\/head>/.test(html), 'the theme is set before the style sheets');
  assert.deepEqual(PIECES, ['shell/shell.js', 'look.js', 'tips.js', 'ann.js', 'settings.js', 'vbox.js', 'images.js', 'account.js', 'hostx.js', 'routes.js', 'lan.js', 'share.js', 'fusion.js', 'unstable.js', 'upgrade.js', 'console.js', 'diag.js', 'hostproxy.js', 'create.js', 'update.js', 'chat/chat.js', 'chat/texts.js', 'chat/composer-helpers.js', 'chat/nav.js', 'chat/versions.js', 'chat/project.js', 'feishu/relay.js', 'feishu/binding.js']);
});

test('a late reply meant for a page load that has been replaced settles nothing in the new one', async () => {
  // The window's native side: one message handler that outlives the page's loads.
  const sent = [];
  const webkit = { messageHandlers: { pexil: { postMessage: (m) => sent.push(m) } } };
  const load = async () => {
    const p = await loadPage({ modules: ['core/bridge.js'], bridge: 'page', globals: { webkit, crypto: globalThis.crypto, console }, before: (ctx) => { ctx.window = ctx; } });
    return { core: p.mod('core/bridge.js').core, __pexil_reply: p.ctx.__pexil_reply };
  };
  const crashed = await load();
  crashed.core.invoke('list_vms');
  const fresh = await load(); // the web process crashed and the page loaded again
  let settled = null;
  const call = fresh.core.invoke('list_vms').then((v) => { settled = v; });
  assert.equal(sent.length, 2);
  assert.notEqual(sent[0].id, sent[1].id, 'each load numbers its calls apart');
  // The crashed page's answer arrives late, in the new page.
  fresh.__pexil_reply(sent[0].id, true, 'old');
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, null);
  fresh.__pexil_reply(sent[1].id, true, 'new');
  await call;
  assert.equal(settled, 'new');
});

test('the logo the page holds for when the host is gone is ui/logo.png', async () => {
  const png = require('fs').readFileSync(require('path').join(__dirname, '..', '..', 'ui', 'logo.png'));
  assert.equal((await loadPage()).ev('LOGO_URI'), 'data:image/png;base64,' + png.toString('base64'));
});
