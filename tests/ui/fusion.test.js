// Fusion windows in the page, under node with a recording invoke: the button on a running
// machine's card with its tip, the tip before the first launch, one launch at a time with
// its steps as a 60-second notice, the outcome, and the native sentences in English.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { consolePage, UI } = require('./load.js');

const VM = { id: 'f00dcafe', name: 'Box', state: 'running', vpn: 'up', lan: [], unstable: null, share_dir: '', hostx: {} };

async function page({ lang = 'en', answers = {} } = {}) {
  const p = await consolePage({ lang, answers: { builtin_tips: fs.readFileSync(path.join(UI, 'tips.md'), 'utf8'), ...answers }, vms: [VM], selected: VM.id });
  p.toasts.length = 0;
  p.ev('toast = (m, ms) => { __toasts.push(JSON.stringify([m, ms === undefined ? 3500 : ms])); }');
  p.said = () => p.toasts.map((x) => JSON.parse(x));
  p.ev('render = () => {}');
  p.hook = (name, ...args) => p.ev('hook')(name, ...args);
  p.progress = (payload) => p.ev('onFusionProgress')(payload);
  return p;
}

// A reply the test settles when it likes.
function later() {
  let settle;
  const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { promise, ...settle };
}

test('the button: on a running machine\'s card with the fusion tip inside it, busy while a launch runs', async () => {
  const p = await page();
  await p.hook('loadTips');
  const html = p.html();
  assert.match(html, /<button class="btn mid ghost fx-hero" data-act="fusion-launch" data-id="f00dcafe" title="Open Claude Desktop from the VM as a window on this computer">/);
  assert.match(html, /data-act="fusion-launch"[^>]*>.*Coherence mode<span role="button" tabindex="0" class="tipq in" data-act="tip-open" data-spot="fusion"/);
  p.S.fusionBusy = VM.id;
  assert.match(p.html(), /data-act="fusion-launch" data-id="f00dcafe" title="[^"]*" disabled aria-busy="true">.*Opening…/);
  p.S.fusionBusy = '';
  p.S.vms.vms[0].state = 'poweroff';
  assert.doesNotMatch(p.html(), /fusion-launch/, 'only a running machine offers it');
  const zh = await page({ lang: 'zh' });
  assert.match(zh.html(), /data-act="fusion-launch"[^>]*>.*融合模式/);
});

test('the first press shows the tip; "Got it" launches Claude Desktop; its steps are a notice while it runs', async () => {
  const reply = later();
  const p = await page({ answers: { fusion_launch: () => reply.promise } });
  await p.hook('loadTips');
  await p.act('fusion-launch', { id: VM.id });
  assert.equal(p.S.dialog.type, 'tip');
  assert.equal(p.S.dialog.spot, 'fusion');
  assert.equal(p.calls.filter((c) => c[0] === 'fusion_launch').length, 0, 'nothing opens before the tip');
  // A step of another page's launch is not this page's to show.
  p.progress({ id: VM.id, msg: '正在连接虚拟机，准备打开Claude Desktop…' });
  assert.deepEqual(p.said(), []);

  const running = p.act('tip-ok');
  assert.deepEqual(p.calls.filter((c) => c[0] === 'fusion_launch'), [['fusion_launch', { id: VM.id, which: 'claude' }]]);
  assert.equal(p.S.fusionBusy, VM.id);
  p.progress({ id: VM.id, msg: '正在连接虚拟机，准备打开Claude Desktop…' });
  p.progress({ id: VM.id, msg: '正在安装 Claude Desktop：Unpacking claude-desktop (0.9) ...' });
  p.progress({ id: VM.id, msg: '' });
  p.progress({ id: VM.id, msg: '一句页面还不认识的话' });
  // A second press while it runs does nothing.
  await p.act('fusion-launch', { id: VM.id });
  assert.equal(p.calls.filter((c) => c[0] === 'fusion_launch').length, 1);
  reply.resolve('Claude Desktop已经打开');
  await running;
  assert.deepEqual(p.said(), [
    ['Connecting to the VM to open Claude Desktop…', 60000],
    ['Installing Claude Desktop: Unpacking claude-desktop (0.9) ...', 60000],
    ['Opening coherence mode…', 60000],
    ['Claude Desktop is open', 3500],
  ]);
  assert.equal(p.S.fusionBusy, '');
  assert.equal(p.S.dialog, null);

  // Seen once: the next press launches at once.
  await p.act('fusion-launch', { id: VM.id });
  assert.equal(p.calls.filter((c) => c[0] === 'fusion_launch').length, 2);
  assert.equal(p.S.dialog, null);
});

test('outcomes and refusals: said for 8 seconds, in the page\'s language, the button free again', async () => {
  const cases = [
    ['终端还在打开，窗口出来要再等一会儿', 'Terminal is still opening. Its window will appear shortly', 3500, false],
    ['Claude Desktop正在打开，请稍候', 'Claude Desktop is already opening. Please wait', 8000, true],
    ['这台虚拟机的系统还不支持融合模式，请先「更新系统」', 'This VM\'s system does not support coherence mode yet. Update the system first', 8000, true],
    ['虚拟机里没能打开Claude Desktop：pexil-fusion: 没有安装：claude', 'Could not open Claude Desktop in the VM: pexil-fusion: 没有安装：claude', 8000, true],
    ['安装 Claude Desktop 失败：E: no such package', 'Could not install Claude Desktop: E: no such package', 8000, true],
    ['安装 Claude Desktop 失败：虚拟机里没有 sudo，请先「更新系统」再试', 'Could not install Claude Desktop: the VM has no sudo. Update the system first, then try again', 8000, true],
    ['Claude Desktop的窗口没能打开：exit code: 1', 'The Claude Desktop window did not open: exit code: 1', 8000, true],
    ['虚拟机没在运行，请先启动虚拟机', 'The VM is not running. Start it first', 8000, true],
  ];
  for (const [native, english, ms, failed] of cases) {
    const p = await page({ answers: { fusion_launch: failed ? new Error(native) : native } });
    await p.act('fusion-launch', { id: VM.id });
    const [said, shown] = p.said().at(-1);
    if (native.startsWith('虚拟机没在运行')) assert.equal(said, p.t('nerr.vm_not_running'), native);
    else assert.equal(said, english, native);
    assert.equal(shown, ms, native);
    assert.equal(p.S.fusionBusy, '', native);
    const zh = await page({ lang: 'zh', answers: { fusion_launch: failed ? new Error(native) : native } });
    await zh.act('fusion-launch', { id: VM.id });
    assert.equal(zh.said().at(-1)[0], native, 'Chinese shows the native sentence');
  }
});
