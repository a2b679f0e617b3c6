// The console's machine view under node, with a recording `invoke`: the view per machine
// state, the problem model, the boot step list driven by "progress" events, the machine
// actions with their confirmations, the display dialog and the creation entry point.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const OFF = {
  id: 'aaaa0001', name: '工作机', state: 'poweroff', vpn: '', assigned_ip: '203.0.113.7', exit_ip: '198.51.100.1',
  exit_country: 'JP', exit_city: 'Tokyo', ssh_cmd: 'ssh -p 2222 vmuser@127.0.0.1', ssh_pass: 'pw-off',
};
const RUN = {
  id: 'aaaa0002', name: 'Dev <Box>', state: 'running', vpn: 'up', exit_ip: '198.51.100.9', assigned_ip: '203.0.113.8',
  exit_country: 'US', exit_city: 'Seattle', hostname: 'dev-box', ssh_cmd: 'ssh -p 2223 vmuser@127.0.0.1', ssh_pass: 'secret-pass',
};
const BUSY_TEXT = '另一个操作正在进行，请稍候';
const BUSY_ERR = 'BUSY|' + BUSY_TEXT;

// The console's page (load.js), by default with the two machines above.
const page = ({ vms = [OFF, RUN], selected = OFF.id, ...o } = {}) => consolePage({ vms, selected, ...o });

const has = (html, s, why) => assert.ok(html.includes(s), `${why || ''} expected ${JSON.stringify(s)}`);
const hasNot = (html, s, why) => assert.ok(!html.includes(s), `${why || ''} unexpected ${JSON.stringify(s)}`);

test('machine view: powered off, running, connecting, busy and no machine', async () => {
  const p = await page();
  let h = p.html();
  has(h, 'class="card hero off"');
  has(h, '工作机 已关机');
  has(h, 'data-act="open-vm" data-id="aaaa0001"');
  has(h, 'class="card netcard off"');
  has(h, '203.0.113.7', 'a powered-off machine shows the assigned IP');
  hasNot(h, '198.51.100.1', 'never the stale measured IP of a machine that is off');
  hasNot(h, 'sshrow', 'no SSH row while off, even with a command');
  has(h, 'class="dot off"');
  has(h, 'data-act="disp-open" data-id="aaaa0001"');
  hasNot(h, 'role="alert"');

  // Being started (its list still says powered off): the VPN cell says so too, never "已关机".
  for (const [lang, word] of [['zh', '正在启动'], ['en', 'Starting']]) {
    const s = await page({ lang });
    s.S.busy = 'busy.start';
    s.S.busyVm = OFF.id;
    const vpn = /<span class="nc-k">VPN<\/span><span class="nc-v">(.*?)<\/span>/.exec(s.html());
    assert.equal(vpn && vpn[1], `<i class="dot wait" aria-hidden="true"></i>${word}`, lang);
  }

  p.S.vms.selected = RUN.id;
  h = p.html();
  has(h, 'class="card hero run"');
  has(h, 'Dev &lt;Box&gt; 正在运行', 'the name is escaped');
  has(h, '已就绪 · 网络已连接');
  has(h, 'data-act="stop-vm" data-id="aaaa0002"');
  has(h, '198.51.100.9');
  has(h, '主机名 dev-box');
  has(h, 'class="card sshrow"');
  has(h, 'title="ssh -p 2223 vmuser@127.0.0.1"');
  hasNot(h, 'secret-pass', 'the SSH password is never shown');
  has(h, 'class="dot run"');
  has(h, 'mc-hop', 'a ready machine has the happy mascot');

  p.S.vms.vms[1].vpn = 'connecting';
  h = p.html();
  has(h, '运行中 · VPN 连接中…');
  has(h, '连接中…');
  has(h, 'class="dot wait"');

  p.S.busy = 'busy.stop';
  p.S.progress = { step: 'stop', msg: '正在关机…' };
  h = p.html();
  has(h, 'class="card busy"');
  has(h, 'data-act="stop-vm" data-id="aaaa0002" disabled');
  has(h, 'data-act="disp-open" data-id="aaaa0002" title="显示设置" aria-label="显示设置" disabled');

  const empty = await page({ vms: [] });
  h = empty.html();
  has(h, '正在加载…');
  hasNot(h, 'hero');
});

test('exit cell: short region name, no IP, nothing at all, IPv6', async () => {
  const p = await page({ lang: 'en' });
  p.S.vms.selected = RUN.id;
  const tiles = p.ev('tiles');
  let h = tiles(p.S.vms.vms[1]);
  has(h, '<span class="exit-c">US · Seattle</span>');
  has(h, '<span class="exit-ip">198.51.100.9</span>');
  has(h, 'data-act="copy-ip" data-ip="198.51.100.9"');
  h = tiles({ id: 'x', state: 'running', vpn: 'up', exit_country: 'DE' });
  has(h, 'Germany');
  has(h, 'Checking line');
  hasNot(h, 'copy-ip', 'no copy button without an IP');
  h = tiles({ id: 'x', state: 'poweroff' });
  has(h, '<span class="exit-none">—</span>');
  h = tiles({ id: 'x', state: 'running', vpn: 'up', exit_ip: '2001:db8::1234:5678:9abc' });
  has(h, 'class="exit-ip v6"');
  // Chinese interface: the platform's Chinese short name.
  const zh = await page();
  has(zh.ev('tiles')(zh.S.vms.vms[0]), '日本 · Tokyo');
});

test('problem cards by code: kind, title, text and primary action', async () => {
  const p = await page();
  const describe = p.ev('describeProblem');
  const off = p.S.vms.vms[0];
  const run = p.S.vms.vms[1];
  const cases = [
    [run, { code: 'GATEWAY_UNREACHABLE', msg: '连不上网关：超时' }, '网络不通', '连不上网关：超时', 'reconnect', '重新连接'],
    [off, { code: 'AGENT_TIMEOUT', msg: 'x' }, '启动异常', p.t('prob.agent.text'), 'open-vm', '重试'],
    [off, { code: 'VM_MISSING', msg: '' }, '虚拟机丢失', p.t('prob.missing.text'), 'go-settings', '去设置'],
    [off, { code: 'NEED_VIRTUALBOX', msg: '' }, '缺少组件', p.t('prob.vb.text'), 'vb-install-dialog', '安装 VirtualBox'],
    [off, { code: 'NO_EXIT_IP', msg: 'y' }, '线路分配中', p.t('prob.noexit.text'), 'open-vm', '重试'],
    [off, { code: 'CLIENT_TOO_OLD', msg: '' }, '需要更新', p.t('prob.old.text'), 'update-check', '检查更新'],
    [off, { code: 'SUBSCRIPTION_EXPIRED', msg: '' }, '订阅已到期', p.t('prob.expired.text'), 'go-billing', '去续费'],
    [off, { code: 'NO_QUOTA', msg: '已购买 1 台' }, '账号异常', '已购买 1 台', 'open-vm', '重试'],
    [off, { code: 'DEVICE', msg: '' }, '账号异常', p.t('prob.device.text'), 'open-vm', '重试'],
    [off, { code: '', msg: BUSY_TEXT }, '出错了', BUSY_TEXT, 'open-vm', '重试'],
    [off, { code: 'NOT_BUILT', msg: 'start_vm' }, '出错了', 'start_vm', 'open-vm', '重试'],
    [off, { code: 'WHATEVER', msg: '' }, '出错了', '发生了未知错误。', 'open-vm', '重试'],
  ];
  for (const [v, e, kind, text, act, label] of cases) {
    const r = describe(v, e);
    assert.equal(r.kind, kind, e.code);
    assert.equal(r.text, text, e.code);
    assert.equal(r.primary.act, act, e.code);
    assert.equal(r.primary.label, label, e.code);
    assert.equal(r.primary.disabled, false, e.code);
  }

  // English: a Chinese native message gives way to the dictionary text; a plain one stays.
  const en = await page({ lang: 'en' });
  const d = en.ev('describeProblem');
  assert.equal(d(off, { code: 'GATEWAY_UNREACHABLE', msg: '连不上网关' }).text, en.t('prob.gw.text'));
  assert.equal(d(off, { code: 'GATEWAY_UNREACHABLE', msg: 'connect timeout' }).text, 'connect timeout');
  assert.equal(d(off, { code: '', msg: BUSY_TEXT }).text, 'An unknown error occurred.');
  assert.equal(d(off, { code: 'x', msg: '<b>' }).text, '&lt;b&gt;', 'native text is escaped');
});

test('VPN problems: reasons, the relay pin and the 30-second grace with its redraw', async () => {
  const p = await page();
  const describe = p.ev('describeProblem');
  const v = Object.assign({}, RUN, { vpn: 'down', last_error: 'exit_unreachable: relay 3', last_error_text: '出口线路不通' });
  p.S.vms.vms[1] = v;
  let r = describe(v, null);
  assert.equal(r.title, 'VPN 已断开，虚拟机暂时无法上网');
  assert.equal(r.text, p.t('prob.vpn.text') + '可能的原因：出口线路不通。' + p.t('prob.vpn.auto'));
  assert.deepEqual([r.primary.act, r.primary.label, r.primary.disabled], ['reconnect', '重连中…', true]);
  assert.equal(p.timers.length, 1, 'one redraw timer for the end of the grace');
  assert.equal(p.timers[0].ms, 30050);
  describe(v, null);
  assert.equal(p.timers.length, 1, 'no second timer while one is pending');

  p.ctx.__now += 30000;
  let redrawn = 0;
  p.ev('render = () => { __redraws(); }');
  p.ctx.__redraws = () => { redrawn++; };
  p.runTimers();
  assert.equal(redrawn, 1, 'the end of the grace redraws by itself');
  r = describe(v, null);
  assert.deepEqual([r.primary.label, r.primary.disabled], ['重新连接', false]);
  assert.ok(r.text.endsWith(p.t('prob.vpn.try')));

  // The VPN comes back; a second drop gets its own full grace.
  v.vpn = 'up';
  p.ev('PIECES.find((x) => x.name === "console").afterRender()');
  v.vpn = 'down';
  assert.equal(describe(v, null).primary.disabled, true);

  // Never a grace for a failed VPN or for a failure of the user's own reconnect.
  const failed = Object.assign({}, v, { vpn: 'failed' });
  r = describe(failed, null);
  assert.equal(r.title, 'VPN 没有连上，虚拟机暂时无法上网');
  assert.equal(r.primary.disabled, false);
  describe(v, null);
  assert.ok(p.S.dropAt[v.id] !== undefined, 'the drop is being timed');
  r = describe(v, { code: 'VPN_TIMEOUT', msg: '等待 VPN 超时：网关没有响应' });
  assert.equal(r.primary.disabled, false);
  assert.equal(p.S.dropAt[v.id], undefined, 'a failure of the user\'s own reconnect ends the grace');
  assert.ok(r.text.includes('可能的原因：网关没有响应。'), 'the Chinese reason is what follows the first full-width colon');
  r = describe(v, { code: 'VPN_FAILED', msg: 'VPN 没有连上' });
  assert.ok(r.text.includes(p.t('prob.vpn.nowhy')));

  // A pinned direct exit says only that.
  assert.equal(describe(Object.assign({}, v, { route_pin: 'exit-relay' }), null).text, p.t('prob.vpn.relay'));

  // English reasons come from the agent's code.
  const en = await page({ lang: 'en' });
  const de = en.ev('describeProblem');
  assert.ok(de(v, { code: 'VPN_FAILED', msg: 'x' }).text.includes('Possible cause: connected to the gateway server, but the exit line is not working'));
  const unknown = Object.assign({}, v, { last_error: 'weird_code: x' });
  assert.ok(de(unknown, { code: 'VPN_FAILED', msg: 'x' }).text.includes(en.t('prob.vpn.nowhy')));
});

test('the problem card replaces the hero, starts one connection check per problem and yields to a running operation', async () => {
  const p = await page({ selected: RUN.id });
  p.S.vms.vms[1].vpn = 'down';
  let checks = 0;
  // The check's record is the machine's from its start.
  p.ev('ACT')['check-conn'] = (a) => { checks++; p.S.conn = { vmId: a.id, loading: true }; };
  let h = p.html();
  has(h, 'class="card prob" role="alert"');
  has(h, 'data-act="open-net" data-id="aaaa0002"');
  has(h, 'data-act="export-diag"');
  has(h, 'class="btn stop" data-act="stop-vm" data-id="aaaa0002"');
  has(h, 'mc-shake', 'the mascot in its error state');
  has(h, 'section class="log"', 'the log box follows the card');
  hasNot(h, 'class="card hero');
  p.html();
  p.runTimers();
  await Promise.resolve();
  assert.equal(checks, 1, 'one check for the problem, not one per render');
  p.html();
  p.runTimers();
  assert.equal(checks, 1);

  // An answer dropped because the record was cleared meanwhile (another machine picked) showed
  // no verdict: the card checks again when it shows next, and only then.
  p.S.conn = null;
  p.S.netAuto = null;
  const settled = () => new Promise((r) => setImmediate(r));
  p.ev('ACT')['check-conn'] = (a) => { checks++; if (checks === 3) p.S.conn = { vmId: a.id, loading: true }; };
  for (let i = 0; i < 3; i++) {
    p.html();
    p.runTimers();
    await settled();
  }
  assert.equal(checks, 3);

  // While a reconnect runs, the running card with its busy card is shown instead.
  p.S.busy = 'busy.reconnect';
  h = p.html();
  has(h, 'class="card hero run"');
  has(h, 'class="card busy"');
  hasNot(h, 'role="alert"');

  // VirtualBox gone, and a machine gone from VirtualBox: not network problems.
  p.S.busy = '';
  const q = await page({ virtualbox: false });
  h = q.html();
  has(h, 'data-act="vb-install-dialog"');
  hasNot(h, 'data-act="open-net"');
  const m = await page();
  m.S.vms.vms[0].state = 'missing';
  has(m.html(), 'data-act="go-settings"');
});

test('boot steps: events move through the list with their durations, hints and hidden steps', async () => {
  const p = await page();
  const on = (step, sub, dt = 0) => { p.ctx.__now += dt * 1000; p.ev('stepsOnProgress')({ step, sub, pct: null, msg: 'm' }); };
  const card = () => p.ev('stepsCard()');
  p.ev('stepsReset()');
  assert.equal(card(), '', 'nothing before the first sub-step');
  on('config', 'config');
  on('boot', 'net_check', 2);
  on('boot', 'vm_start', 3);
  on('boot', 'os_boot', 4);
  on('boot', 'os_boot', 30);
  on('boot', 'os_boot', 20);
  p.ctx.__now += 5000;
  let h = card();
  has(h, '<ol class="stp" aria-label="进度">');
  has(h, '<li class="done">', 'config, net_check and vm_start are done');
  has(h, '获取网络配置</span><span class="stp-t">2 秒');
  has(h, '检查网络</span><span class="stp-t">3 秒');
  has(h, '启动虚拟机</span><span class="stp-t">4 秒');
  has(h, '<li class="cur"><i class="stp-now"', 'repeated events of the current step do not restart its clock');
  has(h, '等系统启动</span><span class="stp-t">55 秒');
  assert.equal((h.match(/class="wait"/g) || []).length, 4, 'net_config, vpn, exit and sso wait');
  hasNot(h, 'stp-hint');
  p.ctx.__now += 6000;
  h = card();
  has(h, '<li class="cur slow">', 'past 60 seconds in os_boot');
  has(h, 'warn-ico');
  has(h, '<p class="stp-hint" role="status">这一步比平时慢，可能原因：' + p.t('step.os_boot.why'));
  has(h, '1 分 01 秒');

  on('vpn', 'net_config', 0);
  on('vpn', 'vpn', 7);
  on('vpn', 'net_config', 9);
  h = card();
  has(h, '连接 VPN</span></li>', 'a step after the current one in list order waits again');
  has(h, '配置网络</span><span class="stp-t">16 秒', 'a step met again keeps its first start');
  on('done', undefined, 1);
  assert.equal(card(), '', '"done" closes the last step and the list disappears');
  assert.equal(p.S.steps.dur.net_config, 17);

  // A reconnect hides vm_start and os_boot; a list starting late shows no earlier steps.
  const r = await page();
  r.S.stepsSkip = ['vm_start', 'os_boot'];
  const ron = (sub, dt) => { r.ctx.__now += dt * 1000; r.ev('stepsOnProgress')({ step: 'boot', sub }); };
  ron('net_check', 0);
  ron('vm_start', 1);
  ron('os_boot', 1);
  ron('net_config', 1);
  h = r.ev('stepsCard()');
  hasNot(h, '启动虚拟机');
  hasNot(h, '等系统启动');
  hasNot(h, '获取网络配置', 'the list starts at the first step that ran');
  has(h, '检查网络</span><span class="stp-t">3 秒');
  has(h, '<li class="cur"><i class="stp-now" aria-hidden="true"></i><span class="stp-n">配置网络');

  // Steps passed over show as done without a time; events without a sub are ignored.
  const s = await page();
  s.ev('stepsOnProgress')({ step: 'config', sub: 'config' });
  s.ev('stepsOnProgress')({ step: 'vpn', sub: 'exit' });
  s.ev('stepsOnProgress')({ step: 'vpn' });
  h = s.ev('stepsCard()');
  has(h, '检查网络</span><span class="stp-t"></span>');
  assert.equal(s.S.steps.cur, 'exit');
});

test('fmtSecs and the busy card message in both languages', async () => {
  const zh = await page();
  const en = await page({ lang: 'en' });
  assert.equal(zh.ev('fmtSecs')(59), '59 秒');
  assert.equal(zh.ev('fmtSecs')(125), '2 分 05 秒');
  assert.equal(en.ev('fmtSecs')(59), '59s');
  assert.equal(en.ev('fmtSecs')(125), '2m 05s');
  const payload = { step: 'boot', sub: 'os_boot', msg: '正在等待系统启动（第 2 次重置）' };
  assert.equal(zh.ev('progressMsg')(payload), payload.msg);
  assert.equal(en.ev('progressMsg')(payload), 'Wait for the system to boot…');
  assert.equal(en.ev('progressMsg')({ step: 'config', msg: '正在获取' }), 'Getting network settings from the server…');
});

test('start, reconnect and stop run through the busy runner; failures reach the card or their dialog', async () => {
  const p = await page({ answers: { start_vm: new Error(BUSY_ERR) } });
  let seen = null;
  p.ctx.__seen = (s) => { seen = s; };
  p.ev('render = () => { if (S.busy) __seen({ busy: S.busy, cancelable: S.cancelable, skip: S.stepsSkip }); }');
  await p.act('open-vm', { id: OFF.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'start_vm'), ['start_vm', { id: OFF.id }]);
  assert.equal(seen.busy, 'busy.start');
  assert.equal(seen.cancelable, true);
  assert.equal(seen.skip, null);
  assert.deepEqual(JSON.parse(JSON.stringify(p.S.err)), { vmId: OFF.id, code: 'BUSY', msg: BUSY_TEXT });
  let h = p.html();
  has(h, 'role="alert"');
  has(h, `<p class="prob-t">${BUSY_TEXT}</p>`, 'the busy refusal is shown as it stands');
  has(h, 'data-act="open-vm" data-id="aaaa0001"', 'with a retry');

  await p.act('reconnect', { id: RUN.id });
  assert.equal(seen.busy, 'busy.reconnect');
  assert.deepEqual(JSON.parse(JSON.stringify(seen.skip)), ['vm_start', 'os_boot']);
  assert.ok(p.calls.some((c) => c[0] === 'reconnect_vm' && c[1].id === RUN.id));
  assert.equal(p.S.err, null, 'a successful operation clears the failure');

  p.S.conn = { vmId: RUN.id };
  await p.act('stop-vm', { id: RUN.id });
  assert.equal(seen.busy, 'busy.stop');
  assert.equal(seen.cancelable, false);
  assert.equal(p.S.conn, null);

  // The busy refusal in English in English words; one English has none for leaves the
  // card's own text; RUN_LIMIT opens its dialog.
  const en = await page({ lang: 'en', answers: { stop_vm: new Error(BUSY_ERR) } });
  await en.act('stop-vm', { id: RUN.id });
  en.S.vms.selected = RUN.id;
  has(en.html(), 'Another operation is in progress. Please wait.');
  const odd = await page({ lang: 'en', answers: { stop_vm: new Error('某个没见过的原因') } });
  await odd.act('stop-vm', { id: RUN.id });
  odd.S.vms.selected = RUN.id;
  has(odd.html(), 'An unknown error occurred.');
  const rl = await page({ answers: { start_vm: new Error('RUN_LIMIT|最多同时运行 3 台') } });
  await rl.act('open-vm', { id: OFF.id });
  assert.deepEqual(JSON.parse(JSON.stringify(rl.S.dialog)), { type: 'runlimit', target: OFF.id });
  has(rl.ev('DLG').runlimit.draw(rl.S.dialog), '要启动「工作机」，请先关机其中一台。');
});

test('factory reset and delete ask first; a failed reset shows the card and no toast', async () => {
  const p = await page({ answers: { reset_vm: new Error('恢复出厂失败：磁盘被占用'), delete_vm: '已删除「工作机」' } });
  await p.act('reset-ask', { id: OFF.id });
  let h = p.ev('dialogHtml()');
  has(h, '恢复出厂「工作机」？');
  has(h, 'class="btn danger-solid" data-act="reset-do" data-id="aaaa0001"');
  assert.ok(!p.calls.some((c) => c[0] === 'reset_vm'), 'asking runs nothing');
  await p.act('reset-do', { id: OFF.id });
  assert.equal(p.S.dialog, null);
  assert.deepEqual(p.toasts, []);
  has(p.html(), '恢复出厂失败：磁盘被占用');

  const ok = await page();
  await ok.act('reset-do', { id: OFF.id });
  assert.deepEqual(ok.toasts, ['已恢复出厂']);

  await p.act('delete-ask', { id: OFF.id });
  h = p.ev('dialogHtml()');
  has(h, '删除「工作机」？');
  has(h, '删除不会取消订阅');
  has(h, 'data-act="dlg-billing"');
  has(h, 'data-act="delete-do" data-id="aaaa0001"');
  p.S.err = { vmId: OFF.id, code: '', msg: 'x' };
  await p.act('delete-do', { id: OFF.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'delete_vm'), ['delete_vm', { id: OFF.id }]);
  assert.deepEqual(p.toasts, ['已删除「工作机」']);
  assert.equal(p.S.err, null);
  assert.equal(p.S.busy, '');
  assert.equal(p.S.view, 'dash', 'machines remain');

  // The last machine gone: the home view, and the setup view checks the computer again.
  const last = await page({ vms: [OFF], answers: { delete_vm: 'ok', list_vms: { vms: [], selected: '', running: 0, max_running: 3, virtualbox_found: true }, account_info: { vm_count: 1, device_count: 0 } } });
  await last.act('delete-do', { id: OFF.id });
  assert.equal(last.S.view, 'setup');
  assert.ok(last.calls.some((c) => c[0] === 'precheck'));
  const failed = await page({ answers: { delete_vm: new Error('NOT_BUILT|delete_vm') } });
  await failed.act('delete-do', { id: OFF.id });
  assert.deepEqual(failed.toasts, ['这个版本还没有这项功能（delete_vm）']);
});

test('copying the exit IP and the SSH command and password', async () => {
  const p = await page({ selected: RUN.id });
  const copied = [];
  p.ctx.__copied = copied;
  p.ev('copyText = async (s) => { __copied.push(s); return true; }');
  await p.act('copy-ip', { ip: '198.51.100.9' });
  has(p.html(), 'class="cpbtn done" data-act="copy-ip"');
  assert.equal(p.timers.at(-1).ms, 2000);
  p.runTimers();
  hasNot(p.html(), 'cpbtn done');
  await p.act('copy-ssh', { id: RUN.id });
  await p.act('copy-ssh-pass', { id: RUN.id });
  await p.act('copy-ssh', { id: 'nope' });
  assert.deepEqual(copied, ['198.51.100.9', RUN.ssh_cmd, 'secret-pass']);
  assert.deepEqual(p.toasts, ['已复制 SSH 命令', '已复制 SSH 密码']);
  p.ev('copyText = async () => false');
  await p.act('copy-ssh', { id: RUN.id });
  await p.act('copy-ip', { ip: '198.51.100.9' });
  assert.deepEqual(p.toasts.slice(2), ['复制失败，可以改用「导出诊断信息」', '没能自动复制，已选中 IP，请按 Ctrl+C 复制']);
});

test('display dialog: loading, picks, save toasts, defaults, failures and late answers', async () => {
  const reply = { vm_zoom: 100, fusion_zoom: 125, zooms: [75, 100, 125, 150, 175, 200] };
  const p = await page({ answers: { display_prefs: reply, set_display_prefs: (a) => ({ vm_zoom: a.vmZoom, fusion_zoom: a.fusionZoom, zooms: reply.zooms }), reset_display_prefs: { vm_zoom: 100, fusion_zoom: 100, zooms: reply.zooms } } });
  const dlg = () => p.ev('dialogHtml()');
  await p.act('disp-open', { id: OFF.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'display_prefs'), ['display_prefs', { id: OFF.id }]);
  let h = dlg();
  has(h, '「工作机」的显示设置');
  assert.equal((h.match(/role="radio"/g) || []).length, 12);
  has(h, 'class="cpu on" role="radio" aria-checked="true" data-act="disp-pick" data-k="fusion_zoom" data-v="125"');
  has(h, '100%<i class="pin"', 'the automatic size carries its dot');
  has(h, 'data-act="disp-save" disabled');
  await p.act('disp-pick', { k: 'vm_zoom', v: '150' });
  hasNot(dlg(), 'data-act="disp-save" disabled');
  await p.act('disp-pick', { k: 'vm_zoom', v: '100' });
  has(dlg(), 'data-act="disp-save" disabled', 'back to what it opened with');

  // Toasts: only fusion of a running machine; both of one that is off; each case.
  const cases = [
    [RUN.id, 100, 150, '已保存，下次打开融合模式时生效'],
    [OFF.id, 150, 150, '已保存，下次启动虚拟机时生效'],
    [RUN.id, 150, 150, '已保存，重启虚拟机并重新打开融合模式后生效'],
    [RUN.id, 150, 125, '已保存，重启虚拟机后生效'],
  ];
  for (const [id, vm, fx, want] of cases) {
    p.toasts.length = 0;
    await p.act('disp-open', { id });
    await p.act('disp-pick', { k: 'vm_zoom', v: String(vm) });
    await p.act('disp-pick', { k: 'fusion_zoom', v: String(fx) });
    await p.act('disp-save');
    assert.deepEqual(p.calls.at(-1), ['set_display_prefs', { id, vmZoom: vm, fusionZoom: fx }]);
    assert.deepEqual(p.toasts, [want]);
    assert.equal(p.S.dialog, null);
  }
  p.toasts.length = 0;
  await p.act('disp-open', { id: RUN.id });
  await p.act('disp-default');
  assert.deepEqual(p.toasts, ['已恢复默认，重启虚拟机后生效']);

  // A failure stays in the open dialog with the picks.
  const bad = await page({ answers: { display_prefs: reply, set_display_prefs: new Error('不支持的大小：90%') } });
  await bad.act('disp-open', { id: OFF.id });
  await bad.act('disp-pick', { k: 'vm_zoom', v: '75' });
  await bad.act('disp-save');
  has(bad.ev('dialogHtml()'), '<p class="err" role="alert">不支持的大小：90%</p>');
  assert.equal(bad.S.dialog.vm_zoom, 75);
  const nb = await page({ answers: { display_prefs: new Error('NOT_BUILT|display_prefs') } });
  await nb.act('disp-open', { id: OFF.id });
  has(nb.ev('dialogHtml()'), '<p class="muted">这个版本还没有这项功能（display_prefs）</p>');

  // An answer for a dialog closed meanwhile is dropped; nothing opens while busy.
  let release;
  const slow = await page({ answers: { display_prefs: () => new Promise((r) => { release = r; }) } });
  const opening = slow.act('disp-open', { id: OFF.id });
  slow.S.dialog = null;
  release(reply);
  await opening;
  assert.equal(slow.S.dialog, null);
  slow.S.busy = 'busy.start';
  await slow.act('disp-open', { id: OFF.id });
  assert.equal(slow.S.dialog, null);
});

test('creation: the quota, the new-machine dialog with its subscriptions, and where each ending goes', async () => {
  const subs = [
    { id: 's1', plan_name: '专业版', status: 'active', expires_at: 1900000000, device_id: 'dev-1', in_use: true },
    { id: 's2', plan_name: '基础版', status: 'expired', expires_at: 1700000000, device_id: '', in_use: false },
    { id: 's3', plan_name: '专业版', status: 'active', expires_at: 1900000000, device_id: '', in_use: false },
  ];
  const p = await page({ answers: { account_info: { vm_count: 3, device_count: 2 }, default_vm_name: '虚拟机 3', subscriptions: subs, create_vm: 'bbbb0003', list_vms: { vms: [OFF, RUN, { id: 'bbbb0003', name: '虚拟机 3', state: 'running', vpn: 'up' }], selected: OFF.id, max_running: 3, virtualbox_found: true } } });
  await p.act('new-vm');
  const d = p.S.dialog;
  assert.equal(d.type, 'newvm');
  assert.equal(d.name, '虚拟机 3');
  assert.deepEqual(d.subs.map((s) => [s.id, s.n]), [['s3', 3]], 'numbered in the service order, only the free ones kept');
  let h = p.ev('dialogHtml()');
  has(h, 'id="nvn"');
  has(h, '订阅 3 · 专业版');
  has(h, '还可以再创建 1 台');
  await p.act('newvm-go');
  assert.deepEqual(p.calls.find((c) => c[0] === 'create_vm'), ['create_vm', { name: '虚拟机 3', planId: null, subscriptionId: 's3', allowVirtualboxInstall: false }]);
  assert.equal(p.S.view, 'dash');
  assert.equal(p.S.vms.selected, 'bbbb0003');
  assert.deepEqual(p.toasts, ['虚拟机已就绪']);
  assert.equal(p.S.cancelable, false);

  const full = await page({ answers: { account_info: { vm_count: 2, device_count: 2 } } });
  full.S.account = null;
  await full.act('install');
  assert.equal(full.S.dialog.type, 'quota');

  // Endings: a refused name reopens the dialog without subscriptions; an unbuilt command or
  // any failure before a machine exists goes back to the check page with the message.
  const name = await page({ answers: { create_vm: new Error('BAD_NAME|名称不能为空') } });
  await name.ev('startCreate')('  ', false, 's3');
  assert.deepEqual(JSON.parse(JSON.stringify(name.S.dialog)), { type: 'newvm', name: '  ', error: '名称不能为空', subs: [], subId: 's3' });
  const nb = await page({ answers: { create_vm: new Error('NOT_BUILT|create_vm') } });
  await nb.ev('startCreate')('', true, '');
  assert.equal(nb.S.view, 'setup');
  assert.equal(nb.S.setupError, '这个版本还没有这项功能（create_vm）');
  assert.equal(nb.S.installError, '这个版本还没有这项功能（create_vm）');
  assert.deepEqual(nb.calls.find((c) => c[0] === 'create_vm')[1], { name: null, planId: null, subscriptionId: null, allowVirtualboxInstall: true });
  // The machine was made but did not come up: its console shows the failure.
  const grew = await page({ answers: { create_vm: new Error('AGENT_TIMEOUT|虚拟机没有按时就绪'), list_vms: { vms: [OFF, RUN, { id: 'cccc0003', name: 'n', state: 'running', vpn: '' }], selected: 'cccc0003', max_running: 3, virtualbox_found: true } } });
  await grew.ev('startCreate')('n', false, '');
  assert.equal(grew.S.view, 'dash');
  assert.deepEqual(JSON.parse(JSON.stringify(grew.S.err)), { vmId: 'cccc0003', code: 'AGENT_TIMEOUT', msg: '虚拟机没有按时就绪' });
  has(grew.html(), '虚拟机没有按时就绪');
  const vb = await page({ answers: { create_vm: new Error('NEED_VIRTUALBOX|需要先安装 VirtualBox') } });
  await vb.ev('startCreate')('n', false, 's9');
  assert.deepEqual(JSON.parse(JSON.stringify(vb.S.dialog)), { type: 'virtualbox', name: 'n', subId: 's9', create: true });
});

test('the new-machine dialog speaks of reusing the system only when there is a machine to share it', async () => {
  for (const [lang, first, more] of [['zh', '只需准备一次', '和现有虚拟机使用同一套系统'], ['en', 'prepared once', 'same system as existing ones']]) {
    const p = await page({ lang, vms: [] });
    p.S.dialog = { type: 'newvm', name: 'a', subs: [], subId: '' };
    has(p.ev('dialogHtml()'), first, lang);
    hasNot(p.ev('dialogHtml()'), more, lang);
    p.S.vms.vms = [OFF];
    has(p.ev('dialogHtml()'), more, lang);
  }
});

// A machine is named in the language in force when it is made: the dialog's untouched
// default follows a switch of language, and a creation without a name gets one too.
test('the default machine name is in the language in force when the machine is made', async () => {
  const answers = { account_info: { vm_count: 3, device_count: 1 }, default_vm_name: '虚拟机 2', subscriptions: [], create_vm: 'bbbb0002' };
  const p = await page({ answers });
  await p.act('new-vm');
  has(p.ev('dialogHtml()'), 'value="虚拟机 2"');
  p.ev('setLang("en")');
  has(p.ev('dialogHtml()'), 'value="VM 2"');
  await p.act('newvm-go');
  assert.equal(p.calls.find((c) => c[0] === 'create_vm')[1].name, 'VM 2');

  const typed = await page({ answers });
  await typed.act('new-vm');
  typed.S.dialog.name = '我的机器';
  typed.S.dialog.edited = true;
  typed.ev('setLang("en")');
  has(typed.ev('dialogHtml()'), 'value="我的机器"', 'a name the user gave stays');

  const bare = await page({ lang: 'en', answers });
  await bare.ev('startCreate')('', false, '');
  assert.equal(bare.calls.find((c) => c[0] === 'create_vm')[1].name, 'VM 2');
  assert.doesNotMatch(p.ev('S.dialog = { type: "newvm", name: "", subs: [], subId: "" }; dialogHtml()'), /<p class="err"/, 'no empty error line');
});

// A name field keeps 20 characters: a longer name pasted or typed in is cut, and the page says
// so until the name is shorter again, rather than saving the first 20 without a word.
test('a machine name cut to what is kept says it was cut, in the rename field and the new-machine dialog', async () => {
  const long = '机'.repeat(40) + 'x'.repeat(40);
  for (const lang of ['zh', 'en']) {
    const p = await page({ lang, answers: { rename_vm: (a) => a.name } });
    let renders = 0;
    p.ctx.__r = () => { renders++; };
    p.ev('render = () => __r()');
    const cut = p.t('rn.cut');
    const field = (model) => ({ dataset: { [model]: '' }, value: long });
    // The rename field.
    await p.act('rename-start');
    renders = 0;
    const rn = field('modelRename');
    p.ev('onInput')({ target: rn, isComposing: false });
    assert.equal(rn.value, '机'.repeat(20), lang);
    assert.equal(p.S.renaming.value, '机'.repeat(20));
    assert.equal(renders, 1, `${lang}: the note is drawn at once`);
    has(p.ev('switcher()'), cut, lang);
    hasNot(p.ev('switcher()'), p.t('rn.hint'), lang);
    // At the limit it is still said; shorter, the usual hint is back.
    rn.value = '机'.repeat(20);
    p.ev('onInput')({ target: rn, isComposing: false });
    has(p.ev('switcher()'), cut, `${lang}: still at the limit`);
    rn.value = '机'.repeat(19);
    p.ev('onInput')({ target: rn, isComposing: false });
    hasNot(p.ev('switcher()'), cut, `${lang}: shorter`);
    has(p.ev('switcher()'), p.t('rn.hint'), lang);
    // While an input method composes, nothing is cut yet.
    const ime = field('modelRename');
    p.ev('onInput')({ target: ime, isComposing: true });
    assert.equal(ime.value, long);
    // The new-machine dialog's field.
    p.S.renaming = null;
    p.S.dialog = { type: 'newvm', name: '', subs: [], subId: '', error: '' };
    hasNot(p.ev('dialogHtml()'), cut, lang);
    const nvn = field('modelNewname');
    p.ev('onInput')({ target: nvn, isComposing: false });
    assert.equal(p.S.dialog.name, '机'.repeat(20));
    has(p.ev('dialogHtml()'), cut, lang);
  }
});

test('setup page: the install button waits for a passing check and an available image', async () => {
  const p = await page({ vms: [] });
  p.S.view = 'setup';
  p.S.account = { vm_count: 1, device_count: 0 };
  const html = () => p.ev('vSetup()');
  has(html(), 'data-act="install" disabled');
  p.S.report = { can_install: true, checks: [{ id: 'os', label: '操作系统', detail: 'Windows 11', level: 'ok' }] };
  hasNot(html(), 'data-act="install" disabled');
  has(html(), '操作系统');
  p.S.imageStatus = { available: false, message: '服务端还没有系统' };
  has(html(), 'data-act="install" disabled');
  has(html(), '<b>暂时还不能创建虚拟机</b><p>服务端还没有系统</p>');
  p.S.account.device_count = 1;
  has(html(), 'data-act="buy-open"');
  has(html(), '没有可创建的虚拟机，请先购买。');
});

test('a machine picked while a list refresh is out stays picked when the stale reply lands', async () => {
  let answer;
  const p = await page({ answers: { list_vms: () => new Promise((r) => { answer = r; }) } });
  const refresh = p.ev('loadVms')();
  await p.act('select-vm', { id: RUN.id });
  answer({ vms: [OFF, RUN], selected: OFF.id, running: 1, max_running: 3, virtualbox_found: true });
  await refresh;
  assert.equal(p.S.vms.selected, RUN.id);
  has(p.html(), 'class="card hero run"');
  // Without a pick in between, the reply's selection stands.
  const q = await page({ selected: RUN.id, answers: { list_vms: { vms: [OFF, RUN], selected: OFF.id, running: 1, max_running: 3, virtualbox_found: true } } });
  await q.ev('loadVms')();
  assert.equal(q.S.vms.selected, OFF.id);
});
