// The machine pieces of the page under node: the switcher's rules and markup, the
// configuration dialog, the check items in both languages and the actions' calls.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { scriptedPage } = require(path.join(__dirname, '..', 'ui', 'load.js'));

// A page with a scripted native side (see scriptedPage); `act` runs one of its actions.
async function page(opts = {}) {
  const p = await scriptedPage({ ...opts, pieces: ['vbox.js'] });
  p.act = (name, data) => p.ev('runAct')(name, data || {});
  return p;
}

const vm = (id, name, state = 'poweroff', vpn = '') => ({ id, name, state, vpn });
const LIST = { vms: [vm('a1', '工作机', 'running', 'up'), vm('b2', 'Dev Box', 'running', 'failed'), vm('c3', 'Old', 'missing')],
  selected: 'a1', running: 2, max_running: 3, virtualbox_found: true, template_ready: true, image_version: '' };

test('machine state dots and lines', async () => {
  const p = await page();
  const stateOf = p.ev('stateOf');
  const vmSub = p.ev('vmSub');
  const cases = [
    [vm('x', 'x', 'running', 'up'), 'ok', '运行中'],
    [vm('x', 'x', 'running', ''), 'ok', '运行中'],
    [vm('x', 'x', 'running', 'down'), 'down', '运行中，网络没有连通'],
    [vm('x', 'x', 'running', 'failed'), 'down', '运行中，网络没有连通'],
    [vm('x', 'x', 'poweroff', 'up'), 'off', '已关机'],
    [vm('x', 'x', 'missing'), 'off', 'VirtualBox 里找不到这台虚拟机'],
  ];
  for (const [v, s, sub] of cases) {
    assert.equal(stateOf(v), s, JSON.stringify(v));
    assert.equal(vmSub(v), sub, JSON.stringify(v));
  }
});

test('memory steps and sizes', async () => {
  const p = await page();
  const gb = p.ev('gb');
  const list = (r) => Array.from(p.ev('cfgMemList')(r));
  assert.equal(gb(2048), '2 GB');
  assert.equal(gb(2560), '2.5 GB');
  assert.equal(gb(16384), '16 GB');
  assert.deepEqual(list({ min_mem_mb: 2048, max_mem_mb: 6144, auto_mem_mb: 2048, mem_mb: 4096 }), [2048, 3072, 4096, 5120, 6144]);
  assert.deepEqual(list({ min_mem_mb: 2048, max_mem_mb: 5500, auto_mem_mb: 3500, mem_mb: 9000 }), [2048, 3072, 3500, 4096, 5120, 5500]);
  assert.deepEqual(list({ min_mem_mb: 2048, max_mem_mb: 2048, auto_mem_mb: 2048, mem_mb: 1024 }), [2048]);
});

test('check items in each language', async () => {
  const zh = (await page({ lang: 'zh' })).ev('checkView');
  const en = (await page({ lang: 'en' })).ev('checkView');
  const item = (id, level, detail, label = 'L') => ({ id, label, level, detail });
  assert.deepEqual({ ...zh(item('ram', 'ok', '15.9 GB（建议 8 GB 以上）', '内存')) }, { label: '内存', detail: '15.9 GB（建议 8 GB 以上）' });
  const cases = [
    [item('os', 'ok', 'Debian GNU/Linux 12 (bookworm)'), 'Operating system', 'Debian GNU/Linux 12 (bookworm)'],
    [item('virt', 'ok', '已启用'), 'CPU virtualization', 'Enabled'],
    [item('virt', 'fail', '未启用。'), 'CPU virtualization', 'Not enabled. Restart into BIOS/UEFI and turn on Intel VT-x or AMD SVM (often called Virtualization Technology / SVM Mode)'],
    [item('virt', 'fail', '未启用。这台电脑本身运行在虚拟机里，外层没有为它开启嵌套虚拟化'), 'CPU virtualization',
      'Not enabled. This computer itself runs in a virtual machine whose host does not pass nested virtualization on: turn on nested virtualization (Intel VT-x / AMD-V) in the outer virtualization software, then start this computer again'],
    [item('ram', 'ok', '15.9 GB（建议 8 GB 以上）'), 'Memory', '15.9 GB (8 GB or more recommended)'],
    [item('ram', 'fail', '未知'), 'Memory', '未知'],
    [item('disk', 'warn', '可用 39.9 GB（建议 40 GB 以上）'), 'Disk space', '39.9 GB free (40 GB or more recommended)'],
    [item('pexil', 'ok', '已安装 7.2.20r175154', 'VirtualBox'), 'VirtualBox', 'Installed 7.2.20r175154'],
    [item('pexil', 'warn', '未安装，安装过程中将经你确认后自动安装', 'VirtualBox'), 'VirtualBox', 'Not installed; it is installed automatically during setup once you agree'],
    [item('pexil', 'warn', '已安装 7.2.20r175154，但它的内核驱动（vboxdrv）没有加载：请装好', 'VirtualBox'), 'VirtualBox',
      'Installed 7.2.20r175154, but its kernel driver (vboxdrv) is not loaded: install the linux-headers package of the running kernel, then run sudo /sbin/vboxconfig in a terminal'],
  ];
  for (const [c, label, detail] of cases) assert.deepEqual({ ...en(c) }, { label, detail }, `${c.id} ${c.detail}`);
  const kvm = en(item('compat', 'warn', '处理器的虚拟化功能正被 KVM（kvm_amd）占用……sudo modprobe -r kvm_amd')).detail;
  assert.match(kvm, /^The processor's virtualization is held by KVM \(kvm_amd\);.*sudo modprobe -r kvm_amd in a terminal/);
});

test('switcher, chips and the list popover', async () => {
  const p = await page();
  p.ev('S').vms = JSON.parse(JSON.stringify(LIST));
  let html = p.ev('switcher()');
  assert.match(html, /<div class="strip" role="group" aria-label="切换虚拟机">/);
  assert.equal((html.match(/class="chip[ "]/g) || []).length, 3);
  assert.match(html, /<div class="chip sel"><button class="chip-b" data-act="select-vm" data-id="a1" aria-pressed="true"/);
  assert.equal((html.match(/data-act="rename-start"/g) || []).length, 1, 'only the selected chip has a pen');
  assert.match(html, /class="dot bad"/);
  assert.match(html, /全部 3 台/);
  assert.doesNotMatch(html, /class="pop"/);

  // Names from outside are escaped.
  p.ev('S').vms.vms[1].name = '<b>x</b>';
  html = p.ev('switcher()');
  assert.ok(!html.includes('<b>x</b>') && html.includes('&lt;b&gt;x&lt;/b&gt;'));

  // Popover: the filter, the full note, the current row, the footer.
  p.act('toggle-list');
  const S = p.ev('S');
  assert.equal(S.listOpen, true);
  S.vms.running = 3;
  S.listQuery = '  OLD ';
  S.account = { vm_count: 5, device_count: 3 };
  html = p.ev('popover()');
  assert.equal((html.match(/class="pop-row/g) || []).length, 1);
  assert.match(html, /data-act="pick-vm" data-id="c3"/);
  assert.match(html, /最多同时运行 3 台虚拟机/);
  assert.match(html, /已创建 3 台 \/ 已购买 5 台/);
  S.listQuery = 'zzz';
  assert.match(p.ev('popover()'), /没有名称匹配的虚拟机/);
  S.listQuery = '';
  S.vms.running = 1;
  html = p.ev('popover()');
  assert.doesNotMatch(html, /最多同时运行/);
  assert.match(html, /<span class="pop-cur">当前<\/span>/);
  assert.equal((html.match(/data-act="rename-from-list"/g) || []).length, 2);
});

test('selecting and renaming', async () => {
  const p = await page({ answers: { select_vm: new Error('NOT_BUILT|select_vm'), rename_vm: (a) => (a.name.trim() === 'dup' ? new Error('已有同名的虚拟机') : a.name.trim()) } });
  const S = p.ev('S');
  S.vms = JSON.parse(JSON.stringify(LIST));
  S.err = { vmId: 'a1', code: 'X', msg: 'm' };
  S.conn = { vmId: 'a1' };
  await p.act('select-vm', { id: 'b2' });
  assert.equal(S.vms.selected, 'b2');
  assert.equal(S.err, null);
  assert.equal(S.conn, null);
  assert.deepEqual(p.calls.map((c) => c[0]), ['select_vm'], 'its failure is ignored');

  await p.act('rename-start');
  assert.deepEqual({ ...S.renaming }, { id: 'b2', value: 'Dev Box', error: '' });
  const html = p.ev('switcher()');
  assert.match(html, /<input id="rn" type="text" maxlength="40" aria-label="名称" data-model-rename value="Dev Box">/);
  assert.match(html, /名称最长 20 个字/);
  S.renaming.value = 'dup';
  await p.act('rename-save');
  assert.equal(S.renaming.error, '已有同名的虚拟机');
  assert.match(p.ev('switcher()'), /<p class="err rn-err" role="alert">已有同名的虚拟机<\/p>/);
  S.renaming.value = '  新名字 ';
  await p.act('rename-save');
  assert.equal(S.renaming, null);
  assert.equal(S.vms.vms[1].name, '新名字');

  await p.act('rename-from-list', { id: 'c3' });
  assert.equal(S.vms.selected, 'c3');
  assert.equal(S.renaming.id, 'c3');
  await p.act('rename-cancel');
  assert.equal(S.renaming, null);
});

test('the configuration dialog', async () => {
  const res = { cpus: 2, mem_mb: 4096, auto_cpus: 4, auto_mem_mb: 4096, max_cpus: 8, min_mem_mb: 2048, max_mem_mb: 12288, custom: false, compat: false };
  let setArgs = null;
  let setAnswer = null;
  const p = await page({ answers: { vm_resources: res, set_vm_resources: (a) => { setArgs = a; return setAnswer; }, list_vms: LIST } });
  const S = p.ev('S');
  S.vms = JSON.parse(JSON.stringify(LIST));
  await p.act('cfg-ask', { id: 'c3' });
  const d = S.dialog;
  assert.equal(d.type, 'vmcfg');
  assert.equal(d.auto, true);
  let html = p.ev('dialogHtml()');
  assert.match(html, /虚拟机配置：Old/);
  assert.match(html, /按这台电脑的配置自动分配/);
  assert.match(html, /data-act="cfg-cpu" data-n="1" aria-pressed="false" disabled/);
  assert.match(html, /data-act="cfg-save" disabled/, 'nothing changed');

  await p.act('cfg-cpu', { n: '6' });
  assert.equal(d.cpus, 2, 'locked in automatic mode');
  await p.act('cfg-custom');
  assert.equal(d.cpus, 4, 'custom starts from the automatic values');
  assert.equal(d.mem, 4096);
  html = p.ev('dialogHtml()');
  assert.match(html, /4 核<span class="rec">推荐<\/span>/);
  assert.doesNotMatch(html, /data-act="cfg-save" disabled/, 'switching the mode is a change');
  await p.act('cfg-cpu', { n: '6' });
  d.mem = 8192;
  await p.act('cfg-save');
  assert.deepEqual({ ...setArgs }, { id: 'c3', cpus: 6, memMb: 8192 });
  assert.equal(S.dialog, null);
  assert.ok(p.calls.some((c) => c[0] === 'list_vms'), 'the list is reloaded');

  // Automatic mode saves 0 and 0; a refusal stays in the dialog.
  await p.act('cfg-ask', { id: 'c3' });
  await p.act('cfg-custom');
  await p.act('cfg-auto');
  setAnswer = new Error('请先关机再调整虚拟机配置');
  await p.act('cfg-save');
  assert.deepEqual({ ...setArgs }, { id: 'c3', cpus: 0, memMb: 0 });
  assert.equal(S.dialog.err, '请先关机再调整虚拟机配置');
  assert.match(p.ev('dialogHtml()'), /<p class="err" role="alert">请先关机再调整虚拟机配置<\/p>/);

  // A running machine in compatibility mode: mode locked, the risk note once 2 cores are chosen.
  const compat = { ...res, max_cpus: 2, auto_cpus: 1, custom: true, cpus: 2, compat: true };
  const q = await page({ answers: { vm_resources: compat } });
  q.ev('S').vms = JSON.parse(JSON.stringify(LIST));
  await q.act('cfg-ask', { id: 'a1' });
  html = q.ev('dialogHtml()');
  assert.match(html, /这台虚拟机正在运行，关机后才能调整/);
  assert.match(html, /data-act="cfg-auto" aria-pressed="false" disabled/);
  assert.match(html, /兼容模式下用多核有卡死风险/);
  assert.match(html, /data-act="cfg-save" disabled/);
  const single = await page({ answers: { vm_resources: { ...compat, max_cpus: 1 } } });
  single.ev('S').vms = JSON.parse(JSON.stringify(LIST));
  await single.act('cfg-ask', { id: 'c3' });
  assert.match(single.ev('dialogHtml()'), /只能用 1 核/);
});

test('the VirtualBox dialog and the environment check', async () => {
  const p = await page({ answers: { install_virtualbox: null, precheck: new Error('探测失败'), image_status: new Error('x') } });
  const S = p.ev('S');
  S.session.server_url = 'https://api.example.com/<x>';
  await p.act('vb-install-dialog');
  let html = p.ev('dialogHtml()');
  assert.match(html, /安装运行环境/);
  assert.match(html, /<dd>https:\/\/api\.example\.com\/&lt;x&gt;<\/dd>/);
  assert.match(html, /data-act="pexil-go">继续</);
  await p.act('pexil-go');
  assert.equal(S.dialog, null);
  assert.ok(p.calls.some((c) => c[0] === 'install_virtualbox'));

  await p.ev('loadPrecheck')(false);
  assert.equal(S.report, null);
  assert.equal(S.setupError, '环境检测失败：探测失败');
  assert.equal(S.imageStatus, null);
  assert.match(p.ev('checkCard()'), /正在检测这台电脑/);
  const ok = await page({ lang: 'en', answers: { precheck: { checks: [{ id: 'ram', label: '内存', level: 'warn', detail: '7 GB（建议 8 GB 以上）' }, { id: 'virt', label: 'CPU 虚拟化', level: 'fail', detail: '未启用' }], can_install: false, pexil_installed: false }, image_status: { available: true } } });
  ok.ev('S').setupError = 'kept';
  await ok.ev('loadPrecheck')(true);
  assert.equal(ok.ev('S').setupError, 'kept');
  html = ok.ev('checkCard()');
  assert.match(html, /<li class="chk warn" data-id="ram">.*Memory.*7 GB \(8 GB or more recommended\)/);
  assert.match(html, /<li class="chk fail" data-id="virt"><svg class="fail-ico"/);
});

// Once VirtualBox's package manager has started, its step says in each language that it can no
// longer be cancelled, and neither the busy card nor the installing page offers Cancel; before
// that both do. The install that goes on past the time limit says so in English too.
test('a VirtualBox install that can no longer be cancelled', async () => {
  const asking = { step: 'pexil', pct: null, msg: '正在安装 VirtualBox（请在弹出的授权窗口中确认）…' };
  const finishing = { step: 'pexil', pct: null, msg: '正在安装 VirtualBox，已经不能取消，请等它装完…', cancelable: false };
  const cases = [
    ['zh', asking, '正在安装 VirtualBox（请在弹出的授权窗口中确认）…', true],
    ['zh', finishing, '正在安装 VirtualBox，已经不能取消，请等它装完…', false],
    ['en', asking, 'Preparing the runtime component…', true],
    ['en', finishing, 'Installing VirtualBox. It can no longer be cancelled; please wait for it to finish…', false],
  ];
  for (const [lang, progress, text, offered] of cases) {
    const what = `${lang} ${progress.msg}`;
    const p = await scriptedPage({ lang, pieces: ['vbox.js', 'images.js'] });
    const S = p.ev('S');
    Object.assign(S, { busy: 'busy.install_vb', cancelable: true, progress });
    const card = p.ev('busyCard()');
    assert.ok(card.includes(`<span>${text}</span>`), `${what}: ${card}`);
    assert.equal(card.includes('data-act="cancel-task"'), offered, `${what}: ${card}`);
    const installing = p.ev('vInstalling()');
    assert.ok(installing.includes(text), `${what}: ${installing}`);
    assert.equal(installing.includes('data-act="cancel-task"'), offered, `${what}: ${installing}`);
  }
  const running = 'VirtualBox 在 30 分钟内没有装完。安装已经开始，不能中途停下，会在后台装完；PEXIL 下次启动时会告诉你结果（安装日志：/var/tmp/pexil-install-log.Ab12）';
  const en = await scriptedPage({ lang: 'en', pieces: ['vbox.js'] });
  assert.equal(en.ev('nativeText')('VB_INSTALL_RUNNING', running),
    'VirtualBox did not finish installing in the time allowed. The installation has begun and cannot be stopped halfway; it will finish in the background, and PEXIL will tell you the outcome when it next starts (installation log: /var/tmp/pexil-install-log.Ab12)');
  const zh = await scriptedPage({ lang: 'zh', pieces: ['vbox.js'] });
  assert.equal(zh.ev('nativeText')('VB_INSTALL_RUNNING', running), running);
});
