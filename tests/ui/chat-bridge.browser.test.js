// The chat page and the machine's host bridge, in headless Chromium against pexil-headless with
// the native side answered in the page: the page's picture of the bridge is the machine list's,
// which it polls, not what the chat's status said when the page was entered; a message for a
// folder of this computer, sent while the bridge still connects, says it waits for the bridge
// and goes with it; one the bridge never takes goes back into the composer with the bridge's
// status and the way to its panel; the session launcher's stage failures read in the
// interface's own words. Screens go to artifacts/ui/chat-bridge-*.png.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, screenshot } = require('./harness.js');

let host;
let browser;
const skip = browserSuite('chat and host bridge tests', { browser: { viewport: { width: 1100, height: 760 } }, ready: (h, b) => { host = h; browser = b; } });

const VM = 'bridge-vm';
const DIR = '/home/u/proj';
const NOT_READY = 'HX_NOT_READY|本机执行还没就绪: VM_NOT_RUNNING|虚拟机没在运行';
const CJK = /[\u4e00-\u9fff]/;

// The machine as the client lists it, its bridge on and in the state given.
const machine = (status, why) => ({
  vms: [{ id: VM, name: '机器', state: 'running', vpn: 'up', routes: [], lan: [],
    hostx: { enabled: true, status, why, dir: DIR, cmd: '', cli: ['claude', 'cc'], port: status === 'ok' ? 22022 : 0, mount: '', active: 0 } }],
  selected: VM, running: 1, max_running: 3, virtualbox_found: true, template_ready: true, image_version: '',
});

// A signed-in page on the chat page's new-session screen. The bridge's files were not in the
// machine yet when the chat's status was read (hostx false). Every start is held until the
// test settles it (window.starts); the machine list answers what window.listed holds.
async function bridgePage(lang) {
  const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.tipsSeen': '{"chat":1,"hx":1}' } });
  await page.evaluate(([vm, dir, listed]) => {
    window.calls = [];
    window.starts = [];
    window.listed = listed;
    core.invoke = (cmd, args) => {
      window.calls.push([cmd, args]);
      if (cmd === 'chat_start') return new Promise((resolve, reject) => window.starts.push({ args, resolve, reject }));
      if (cmd === 'list_vms') return Promise.resolve(JSON.parse(JSON.stringify(window.listed)));
      if (cmd === 'chat_list' || cmd === 'chat_x' || cmd === 'chat_history') return Promise.resolve([]);
      return Promise.resolve(null);
    };
    S.session.logged_in = true;
    S.session.email = 'bridge@example.test';
    S.vms = JSON.parse(JSON.stringify(listed));
    C.vm = vm;
    C.status = { claude: '/home/vmuser/.local/bin/claude', logged_in: true, hostx: false, hostx_on: true, hostx_dir: dir, home: '/home/u' };
    C.list = [];
    S.view = 'chat';
    render();
    window.feed = async (sid, ...lines) => {
      onChatEv({ payload: { vm, sid, lines: lines.map((l) => JSON.stringify(l)) } });
      await new Promise((r) => requestAnimationFrame(r));
    };
  }, [VM, DIR, machine('waiting', 'VM_NOT_RUNNING|虚拟机没在运行')]);
  return { page, problems };
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `chat-bridge-${name}.png`));
// Both languages of one screen, the page left in `lang` again.
async function shots(page, name, lang) {
  for (const [l, theme] of [['en', 'dark'], ['zh', 'light']]) {
    await page.evaluate(([x, th]) => { setLang(x); localStorage.setItem('pexil.theme', th); applyTheme(); render(); }, [l, theme]);
    await shot(page, `${name}-${l}-${theme}`);
  }
  await page.evaluate((x) => { setLang(x); render(); }, lang);
}
const text = (page, sel) => page.$eval(sel, (e) => e.innerText.trim());
async function send(page, message) {
  await page.fill('#cm-input', message);
  await page.click('[data-act="cm-send"]');
}
const reply = (sid, words) => [
  { type: 'pexil', event: 'run', run: 'r1', version: 1, opts: { host: DIR } },
  { type: 'assistant', uuid: 'a-' + sid, timestamp: new Date().toISOString(), message: { id: 'm-' + sid, role: 'assistant', content: [{ type: 'text', text: words }] } },
  { type: 'result', subtype: 'success', is_error: false, duration_ms: 900 },
];

test('a message sent while the host bridge still connects works on this computer\'s folder and waits for the bridge', { skip }, async () => {
  const { page, problems } = await bridgePage('en');
  // The bridge is on though not ready: new sessions go to this computer's folder, and the
  // folder menu says the bridge still connects instead of calling it off.
  assert.equal(await text(page, '.cm-wrap .cm-ell'), 'proj');
  assert.match(await page.getAttribute('#cm-input', 'placeholder'), /on this computer/);
  await page.evaluate(() => { MENU.open = 'folder'; render(); });
  assert.equal(await text(page, '.cm-menu .cm-mh'), 'Working folder (this computer)');
  assert.match(await text(page, '.cm-menu .cm-mwarn'), /^Host execution is still connecting: a message waits until it is ready/);
  assert.equal(await page.$('.cm-menu .cm-mwarn [data-act="hostx-open"]') !== null, true);
  await shots(page, 'folder-connecting', 'en');
  await page.evaluate(() => { MENU.open = ''; render(); });

  await send(page, 'Hello from the host folder');
  await page.waitForFunction(() => window.starts.length === 1);
  const opts = await page.evaluate(() => window.starts[0].args.opts);
  assert.equal(opts.host, DIR);
  assert.equal(opts.cwd, undefined);
  assert.equal(opts.first.message.content[0].text, 'Hello from the host folder');
  await page.waitForFunction(() => /Waiting for host execution to connect/.test(document.querySelector('.cm-wait').textContent));
  assert.equal(await text(page, '.cm-status'), 'Waiting for host execution');
  await shots(page, 'waiting', 'en');

  // The machine list, polled on this page, says the bridge is ready: the page follows it.
  await page.evaluate(([m]) => { window.listed = m; }, [machine('ok', '')]);
  await page.waitForFunction(() => S.vms.vms[0].hostx.status === 'ok', null, { timeout: 30000 });
  await page.waitForFunction(() => /Thinking/.test(document.querySelector('.cm-wait').textContent));
  await page.evaluate(async (words) => {
    window.starts[0].resolve(null);
    await feed(C.cur, ...words);
  }, reply('s1', 'Received: Hello from the host folder'));
  await page.waitForFunction(() => [...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => /Received: Hello from the host folder/.test(e.textContent)));
  assert.equal(await page.$('.cm-errbox'), null);
  await page.evaluate(() => { MENU.open = 'folder'; C.cur = ''; render(); });
  assert.equal(await page.$('.cm-menu .cm-mwarn'), null, 'a ready bridge needs no note');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a message the host bridge never takes goes back into the composer with the bridge\'s status and its panel', { skip }, async () => {
  const { page, problems } = await bridgePage('en');
  await send(page, 'Are you there?');
  await page.waitForFunction(() => window.starts.length === 1);
  const sid = await page.evaluate(() => C.cur);
  await page.evaluate((err) => window.starts[0].reject(new Error(err)), NOT_READY);
  await page.waitForFunction(() => document.querySelector('.cm-errbox'));
  const seen = await page.evaluate(() => ({
    draft: C.draft.text, input: document.querySelector('#cm-input').value, users: document.querySelectorAll('.cm-msgs .cm-user').length,
    busy: C.sess[C.cur].busy, row: C.list.some((r) => r.id === C.cur), cur: C.cur,
  }));
  assert.deepEqual(seen, { draft: 'Are you there?', input: 'Are you there?', users: 0, busy: false, row: true, cur: sid });
  const box = await text(page, '.cm-errbox');
  assert.match(box, /^Host execution is not ready: The virtual machine is not running/);
  assert.match(box, /The message was not sent and is back in the box below/);
  assert.doesNotMatch(box, CJK);
  await shots(page, 'not-ready', 'en');
  await page.evaluate(() => { setLang('zh'); render(); });
  const zh = await text(page, '.cm-errbox');
  assert.match(zh, /^本机执行还没就绪: 虚拟机没在运行/);
  assert.doesNotMatch(zh, /PEXIL \[|HX_NOT_READY|VM_NOT_RUNNING/);
  await page.evaluate(() => { setLang('en'); render(); });

  // The notice's button opens the host bridge's panel of that machine.
  await page.click('.cm-errbox [data-act="hostx-open"]');
  await page.waitForFunction(() => S.dialog && S.dialog.type === 'hostx');
  assert.equal(await page.evaluate(() => S.dialog.id), VM);
  await page.evaluate(() => { S.dialog = null; render(); });

  // Sent again once the bridge is back: the same session, the message goes and is answered.
  await page.evaluate(([m]) => { window.listed = m; S.vms = JSON.parse(JSON.stringify(m)); render(); }, [machine('ok', '')]);
  await page.click('[data-act="cm-send"]');
  await page.waitForFunction(() => window.starts.length === 2);
  assert.equal(await page.evaluate(() => window.starts[1].args.sid), sid);
  await page.evaluate(async (words) => { window.starts[1].resolve(null); await feed(C.cur, ...words); }, reply('s2', 'Received: Are you there?'));
  await page.waitForFunction(() => [...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => /Received: Are you there\?/.test(e.textContent)));
  assert.equal(await page.evaluate(() => [C.draft.text, document.querySelectorAll('.cm-msgs .cm-user').length, !!document.querySelector('.cm-errbox')].join('|')), '|1|false');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the session launcher\'s stage failures read in the interface\'s words, hints aside', { skip }, async () => {
  const { page, problems } = await bridgePage('en');
  const stage = 'PEXIL [虚拟机·连回宿主] 虚拟机连不回这台电脑（ssh: connect to host 127.0.0.1 port 22022: Connection refused）：客户端和虚拟机的连接可能刚断，等几秒、看客户端里「本机执行」的状态后再试';
  const hint = 'PEXIL [虚拟机·挂载] 提示：虚拟机里没有 sshfs（sudo apt install sshfs），工具会经 ssh 读写文件，慢一些。';
  const ended = (sid, exit) => page.evaluate(async ([s, lines]) => {
    sessOf(s).loaded = true;
    C.list.unshift({ id: s, title: s, project: 'proj', host: '/home/u/proj', state: 'stopped', mtime: 1, ctime: 1 });
    await chatOpen(s);
    await feed(s, ...lines);
  }, [sid, [{ type: 'pexil', event: 'run', run: 'r-' + sid, version: 1, opts: { host: DIR } }, exit]]);
  await ended('5e55a0e1-0000-4000-8000-0000000000b1', {
    event: 'exit', code: 82, stopped: false, stderr: `${hint}\n${stage}\n`, error: 'PEXIL [虚拟机·对话] #hostback ssh: connect to host 127.0.0.1 port 22022: Connection refused', type: 'pexil' });
  const en = await text(page, '.cm-errbox');
  assert.match(en, /^The VM could not reach this computer through host execution/);
  assert.match(en, /Connection refused/);
  assert.doesNotMatch(en, CJK);
  await shots(page, 'stage-failure', 'en');
  await page.evaluate(() => { setLang('zh'); render(); });
  assert.match(await text(page, '.cm-errbox'), /^虚拟机经本机执行连不回这台电脑/);
  // A note of an older chat program, without the coded line: the failure, not the hint before it.
  await ended('5e55a0e1-0000-4000-8000-0000000000b2', {
    event: 'exit', code: 84, stopped: false, stderr: `${hint}\nPEXIL [虚拟机·启动命令] 虚拟机里找不到命令 my-agent（在 PEXIL 客户端「本机执行」里改启动命令）\n`, type: 'pexil' });
  assert.equal(await text(page, '.cm-errbox'), 'PEXIL [虚拟机·启动命令] 虚拟机里找不到命令 my-agent（在 PEXIL 客户端「本机执行」里改启动命令）');
  assert.deepEqual(problems, []);
  await page.close();
});
