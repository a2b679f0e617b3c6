// The pieces that make the built commands reachable from the console, under node with a
// recording invoke: the system upgrade (versions, banner, dialog, the run), route switching
// (the chip against the live route fields of the machine list, the menu, the switch and its
// test polls, the routes offered under a network failure), the LAN services dialog, the
// repeated-drop bar, and the "not available yet" stand-ins of the features not built.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const VM = {
  id: 'a1b2c3d4', name: 'Box', state: 'running', vpn: 'up', image_version: '2026.11.01', has_data_disk: true,
  routes: ['reality', 'reality-alt', 'airport'], route: 'reality', route_pin: '', route_ok: true, route_ms: 182,
  route_node: '', airport_gone: false, lan: [], unstable: null,
};

async function page({ lang = 'en', answers = {}, vm = {}, shell } = {}) {
  const p = await consolePage({ lang, answers, vms: [Object.assign(JSON.parse(JSON.stringify(VM)), vm)], selected: VM.id, shell });
  p.S.vms.image_version = '2026.11.01';
  p.hook = (name, ...args) => p.ev('hook')(name, ...args);
  p.vm = () => p.S.vms.vms[0];
  return p;
}

test('versions: older by their numbers, the latest from the service, no offer for an unknown version', async () => {
  const p = await page();
  const older = p.ev('verOlder');
  for (const [a, b, want] of [
    ['2026.10.9', '2026.10.20', true], ['2026.10.20', '2026.10.9', false], ['2026.10.25', '2026.10.25', false],
    ['2026.10', '2026.10.0', false], ['2026.10', '2026.10.1', true], ['2026.10.x', '2026.10.1', true],
    ['', '1', true], ['2026.11.01', '2026.12.01', true],
  ]) assert.equal(older(a, b), want, `${a} < ${b}`);
  assert.equal(p.hook('latestVer'), '2026.11.01', 'without the service\'s answer, the template\'s version');
  assert.equal(p.hook('needsUpgrade', p.vm()), false, 'equal to the latest: no offer');
  p.S.imageStatus = { available: true, latest: '2026.12.01' };
  assert.equal(p.hook('latestVer'), '2026.12.01');
  assert.equal(p.hook('needsUpgrade', p.vm()), true);
  assert.equal(p.hook('needsUpgrade', Object.assign({}, p.vm(), { image_version: '' })), false, 'unknown version');
  assert.equal(p.hook('needsUpgrade', Object.assign({}, p.vm(), { image_version: '2027.01.01' })), false, 'newer than the latest');
  assert.equal(p.hook('vmVersion', p.vm(), false), '<span>System 2026.11.01</span> <span class="ver-old">can be updated to 2026.12.01</span>');
  assert.equal(p.hook('vmVersion', p.vm(), true), '<span>System 2026.11.01</span>');
  assert.equal(p.hook('vmVersion', Object.assign({}, p.vm(), { image_version: '' }), false), '<span>System unknown</span>');
});

test('the upgrade banner waits for a shutdown, asks first, and runs upgrade_vm not cancellable', async () => {
  const p = await page({ answers: { upgrade_vm: '2026.12.01', list_vms: () => p.S.vms } });
  p.S.imageStatus = { latest: '2026.12.01' };
  let html = p.ev('vDash()');
  assert.match(html, /class="card hero run has-upd"><div class="upd-bar"/);
  assert.match(html, /<span class="upd-note" title="The system can&#39;t be updated while the virtual machine runs; shut it down first">Shut the VM down to update it<\/span>/);
  assert.doesNotMatch(html, /data-act="upgrade-ask"/, 'nothing to press while it runs');
  p.vm().state = 'poweroff';
  html = p.ev('vDash()');
  assert.match(html, /data-act="upgrade-ask" data-id="a1b2c3d4" title="[^"]+">Update system</, 'enabled once off');
  p.S.busy = 'busy.stop';
  assert.match(p.ev('vDash()'), /Update system<\/button>/);
  assert.match(p.ev('updBanner')(p.vm()), / disabled>Update system</, 'not while another operation runs');
  p.S.busy = '';

  await p.act('upgrade-ask', { id: VM.id });
  let dlg = p.ev('dialogHtml()');
  assert.match(dlg, /Update the system of "Box"\?/);
  assert.match(dlg, /from <b>2026\.11\.01<\/b> to <b>2026\.12\.01<\/b>/);
  assert.doesNotMatch(dlg, /extra step/, 'a machine with a data disk has no migration');
  p.vm().has_data_disk = false;
  assert.match(p.ev('dialogHtml()'), /The first update has one extra step/);

  let seen = null;
  p.ev('render = () => {}');
  const run = p.act('upgrade-do', { id: VM.id });
  seen = { busy: p.S.busy, cancelable: p.S.cancelable, dialog: p.S.dialog };
  await run;
  assert.deepEqual(seen, { busy: 'busy.upgrade', cancelable: false, dialog: null });
  assert.deepEqual(p.calls.filter((c) => c[0] === 'upgrade_vm'), [['upgrade_vm', { id: VM.id }]]);
  assert.deepEqual(p.toasts, ['System updated to 2026.12.01']);

  // A refusal becomes the machine's problem card, in the interface language.
  const bad = await page({ answers: { upgrade_vm: new Error('NEED_POWEROFF|请先关闭这台虚拟机，再更新系统') } });
  bad.ev('render = () => {}');
  await bad.act('upgrade-do', { id: VM.id });
  assert.deepEqual(JSON.parse(JSON.stringify(bad.S.err)), { vmId: VM.id, code: 'NEED_POWEROFF', msg: 'Shut this virtual machine down before updating its system' });
  assert.deepEqual(bad.toasts, []);
});

test('the route chip shows the choice and the live route the machine list carries', async () => {
  const p = await page();
  const chip = () => p.hook('routeChip', p.vm());
  assert.match(chip(), /<span class="rt-k">Route<\/span><b>Auto<\/b>/);
  assert.match(chip(), /<span class="rt-live ok">Direct Reality · 182 ms<\/span>/);
  Object.assign(p.vm(), { route: 'airport', route_ok: false, route_ms: null, route_pin: 'airport' });
  assert.match(chip(), /<b>Proxy node<\/b>/);
  assert.match(chip(), /<span class="rt-live bad">Proxy node · not answering<\/span>/);
  Object.assign(p.vm(), { route_ok: null });
  assert.match(chip(), /<span class="rt-live">Testing the route…<\/span>/);
  Object.assign(p.vm(), { state: 'poweroff', route: '' });
  assert.doesNotMatch(chip(), /rt-live/, 'a stopped machine has its choice only');
  assert.equal(p.hook('routeChip', Object.assign({}, p.vm(), { routes: ['reality'] })), '', 'one route: nothing to choose');
  Object.assign(p.vm(), { state: 'running', airport_gone: true });
  assert.match(chip(), /class="rt-gone"[^]*data-act="airport-switch" data-id="a1b2c3d4"/);

  p.S.routeMenu = VM.id;
  const menu = chip();
  const items = [...menu.matchAll(/data-act="set-route" data-id="a1b2c3d4" data-r="([a-z-]+)"/g)].map((m) => m[1]);
  assert.deepEqual(items, ['auto', 'reality', 'reality-alt', 'airport'], 'auto, then the machine\'s routes in their order');
  assert.match(menu, /aria-checked="true" data-act="set-route" data-id="a1b2c3d4" data-r="airport"/);
  assert.match(menu, /data-act="airport-switch"/, 'a running machine with the airport route offers fresh nodes');
});

test('switching the route stores it, shows it as being tested and reads the list until the core has tried it', async () => {
  let polls = 0;
  const p = await page({
    answers: {
      list_vms: () => {
        polls++;
        const v = Object.assign({}, VM, { route_pin: 'reality-alt', route: 'reality-alt', route_ok: polls >= 2 ? true : null, route_ms: 90 });
        return { vms: [v], selected: VM.id, running: 1, max_running: 3, virtualbox_found: true };
      },
    },
  });
  p.ev('render = () => {}');
  p.S.routeMenu = VM.id;
  const run = p.act('set-route', { id: VM.id, r: 'reality-alt' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(p.calls.find((c) => c[0] === 'set_net_route'), ['set_net_route', { id: VM.id, route: 'reality-alt' }]);
  assert.equal(p.S.routeMenu, '', 'the menu closes');
  assert.equal(p.vm().route_pin, 'reality-alt');
  assert.equal(p.vm().route_ok, null, 'shown as being tested at once');
  assert.deepEqual(p.toasts, ['Route set to “Backup protocol”']);
  // Each poll waits 700 ms; the second answer carries the test result and ends the polling.
  for (let i = 0; i < 2; i++) {
    assert.equal(p.timers.length, 1);
    assert.equal(p.timers[0].ms, 700);
    p.timers.shift().fn();
    await new Promise((r) => setImmediate(r));
  }
  await run;
  assert.equal(polls, 2);
  assert.equal(p.timers.length, 0);
  assert.equal(p.vm().route_ok, true);

  // A refused route leaves the stored choice and says why, in English.
  const bad = await page({ answers: { set_net_route: new Error('ROUTE_UNKNOWN|未知的线路'), list_vms: () => bad.S.vms } });
  bad.ev('render = () => {}');
  await bad.act('set-route', { id: VM.id, r: 'reality' });
  assert.deepEqual(bad.toasts, ['Unknown route']);
  assert.equal(bad.vm().route_pin, '');
  // Only the kinds the page knows and "auto" reach the command.
  await bad.act('set-route', { id: VM.id, r: 'Auto' });
  assert.equal(bad.calls.filter((c) => c[0] === 'set_net_route').length, 1);
});

test('the console card writes milliseconds in one unit per page: the route chip the chart\'s', async () => {
  for (const lang of ['zh', 'en']) {
    const p = await page({ lang });
    p.S.lat[VM.id] = { entry: [{ t: Date.now() - 1000, ms: 1 }], full: [], fullOn: false, gwx: [], gwxOn: false };
    const html = p.ev('vDash()');
    assert.match(html, /class="rt-live ok">[^<]* · 182 ms</, lang);
    const units = new Set([...html.matchAll(/[0-9] ?(ms|毫秒|milliseconds?)(?![A-Za-z])/g)].map((m) => m[1]));
    assert.match(html, /class="lat-k lat-entry">.*?<b>1 ms<\/b>/, `${lang}: the chart`);
    assert.deepEqual([...units], ['ms'], lang);
  }
});

test('under a network failure the other routes are offered, and automatic choice back when one is pinned', async () => {
  const p = await page({ vm: { route_pin: 'airport' } });
  const html = p.hook('errRoutes', p.vm());
  assert.match(html, /Try another route:/);
  assert.match(html, /You pinned “Proxy node”, and it may be the one that's down\./);
  assert.match(html, /data-r="auto">Switch back to Auto</);
  const offered = [...html.matchAll(/class="btn sm" data-act="set-route" data-id="a1b2c3d4" data-r="([a-z-]+)"/g)].map((m) => m[1]);
  assert.deepEqual(offered, ['reality', 'reality-alt'], 'the pinned route is not offered again');
  assert.equal(p.hook('errRoutes', Object.assign({}, p.vm(), { routes: ['reality'] })), '');
});

test('LAN services: the row, adding with an empty or a checked port, turning on and off, removing', async () => {
  const svc = { id: 's1', name: 'db', target: '192.168.1.10:3306', vm_port: 3306, enabled: true, status: 'unreachable', why: '这台电脑连不上 192.168.1.10:3306（超时）', cause: 'timeout' };
  const p = await page({ vm: { lan: [svc] }, answers: { lan_add: null, list_vms: () => p.S.vms, lan_add_fail: null } });
  p.ev('render = () => {}');
  assert.match(p.hook('lanRow', p.vm()), /LAN services[^]*1 in total, 1 on[^]*data-act="lan-open" data-id="a1b2c3d4"/);
  await p.act('lan-open', { id: VM.id });
  let dlg = p.ev('dialogHtml()');
  assert.match(dlg, /127\.0\.0\.1:3306 → 192\.168\.1\.10:3306/);
  assert.match(dlg, /This computer can't reach 192\.168\.1\.10:3306 \(timed out\)/, 'the native reason in English');
  p.S.dialog.form = { target: ' 10.0.0.5:5432 ', name: '', port: '' };
  await p.act('lan-add', { id: VM.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'lan_add'), ['lan_add', { id: VM.id, name: '', target: ' 10.0.0.5:5432 ', vmPort: 0 }]);
  assert.deepEqual(JSON.parse(JSON.stringify(p.S.dialog.form)), {}, 'the form empties after adding');
  for (const port of ['80x', '70000']) {
    p.S.dialog.form = { target: '10.0.0.5:80', port };
    await p.act('lan-add', { id: VM.id });
    assert.equal(p.S.dialog.err, 'The port in the VM must be a number from 1024 to 65535', port);
  }
  assert.equal(p.calls.filter((c) => c[0] === 'lan_add').length, 1, 'a bad port never reaches the command');
  await p.act('lan-toggle', { id: VM.id, svc: 's1' });
  await p.act('lan-del', { id: VM.id, svc: 's1' });
  assert.deepEqual(p.calls.filter((c) => c[0].startsWith('lan_') && c[0] !== 'lan_add'),
    [['lan_set_enabled', { id: VM.id, svc: 's1', enabled: false }], ['lan_remove', { id: VM.id, svc: 's1' }]]);

  const refused = await page({ vm: { lan: [svc] }, answers: { lan_add: new Error('LAN_TAKEN|虚拟机端口 3306 已经给了「db」'), list_vms: () => refused.S.vms } });
  refused.ev('render = () => {}');
  await refused.act('lan-open', { id: VM.id });
  refused.S.dialog.form = { target: '10.0.0.5:3306' };
  await refused.act('lan-add', { id: VM.id });
  assert.equal(refused.S.dialog.err, 'VM port 3306 is already used by “db”');
});

test('a LAN target this computer cannot reach reads in one form in both languages, its cause in the page\'s', async () => {
  const target = '192.168.1.10:47311';
  // The native reason carries the system's English text; the cause is the word to say it by.
  const rows = [
    ['refused', 'Connection refused', { zh: '（对方拒绝连接，这个端口上可能没有服务在监听）', en: ' (connection refused: nothing may be listening on that port)' }],
    ['timeout', '超时', { zh: '（超时）', en: ' (timed out)' }],
    ['no_route', 'No route to host', { zh: '（没有通往它的网络）', en: ' (no network route to it)' }],
    ['no_host', 'Host not found (authoritative)', { zh: '（找不到这个地址）', en: ' (address not found)' }],
    [undefined, 'Bad file descriptor', { zh: '（连接失败）', en: ' (the connection failed)' }],
  ];
  for (const lang of ['zh', 'en']) {
    const lan = rows.map(([cause, raw], i) => ({ id: 's' + i, name: 'svc' + i, target, vm_port: 13306 + i, enabled: true,
      status: 'unreachable', why: `这台电脑连不上 ${target}（${raw}）`, cause }));
    const p = await page({ lang, vm: { lan } });
    p.ev('render = () => {}');
    await p.act('lan-open', { id: VM.id });
    const why = [...p.ev('dialogHtml()').matchAll(/<span class="muted small lan-why">([^<]*)<\/span>/g)].map((m) => m[1]);
    const lead = lang === 'zh' ? `这台电脑连不上 ${target}` : `This computer can't reach ${target}`;
    assert.deepEqual(why, rows.map((r) => lead + r[2][lang]), lang);
  }
});

test('a change is said once the list the page shows holds it: a LAN service added, the airport nodes switched', async () => {
  // The native side's list: the commands change it, list_vms reads it.
  const native = { vms: [Object.assign(JSON.parse(JSON.stringify(VM)), { route: 'airport', airport_gone: true })], selected: VM.id };
  const copy = () => JSON.parse(JSON.stringify(native));
  const added = { id: 's2', name: '10.0.0.5:5432', target: '10.0.0.5:5432', vm_port: 5432, enabled: true, status: 'waiting', why: '' };
  const p = await page({ vm: native.vms[0], answers: {
    list_vms: copy,
    lan_add: () => { native.vms[0].lan.push(added); return null; },
    airport_switch: () => { native.vms[0].airport_gone = false; return null; },
  } });
  p.ev('render = () => {}');
  // The machine as the page held it when each toast came.
  const shown = [];
  p.ctx.__shown = shown;
  p.ev('toast = (m) => { __shown.push(JSON.stringify([m, S.vms.vms[0]])); }');
  const said = (i) => JSON.parse(shown[i]);
  await p.act('lan-open', { id: VM.id });
  p.S.dialog.form = { target: '10.0.0.5:5432', name: '', port: '' };
  await p.act('lan-add', { id: VM.id });
  assert.equal(shown.length, 1);
  assert.equal(said(0)[0], p.t('lan.added'));
  assert.deepEqual(said(0)[1].lan.map((s) => s.id), ['s2']);
  await p.act('airport-switch', { id: VM.id });
  assert.equal(shown.length, 2);
  assert.equal(said(1)[0], p.t('air.done'));
  assert.equal(said(1)[1].airport_gone, false);
});

// The order of events is driven by hand: each answer the page waits for is held until the test
// lets it go, and each toast records what the page showed when it came.
function held() {
  let go;
  const p = new Promise((r) => { go = r; });
  return { p, go: (v) => go(v) };
}

test('a LAN service being added keeps the dialog busy until the list shows it, and what was typed meanwhile stays', async () => {
  const native = { vms: [JSON.parse(JSON.stringify(VM))], selected: VM.id };
  const added = { id: 's2', name: 'db', target: '10.0.0.5:5432', vm_port: 5432, enabled: true, status: 'waiting', why: '' };
  const lists = [];
  const p = await page({ answers: {
    lan_add: () => { native.vms[0].lan.push(added); return null; },
    list_vms: () => { lists.push(held()); return lists[lists.length - 1].p; },
  } });
  p.ev('render = () => {}');
  await p.act('lan-open', { id: VM.id });
  p.S.dialog.form = { target: '10.0.0.5:5432', name: 'db', port: '' };
  const tick = () => new Promise((r) => setImmediate(r));
  const first = p.act('lan-add', { id: VM.id });
  await tick();
  assert.equal(lists.length, 1, 'the list is being read');
  // A second press while the list is read sends nothing; the user types the next service.
  const second = p.act('lan-add', { id: VM.id });
  await tick();
  const sends = p.calls.filter((c) => c[0] === 'lan_add').length;
  const busyMeanwhile = /data-act="lan-add" data-id="a1b2c3d4" disabled/.test(p.ev('dialogHtml()'));
  p.S.dialog.form.target = '10.0.0.6:6379';
  // Every read of the list answers now (one more may have started meanwhile).
  for (let i = 0; i < 3; i++) { for (const l of lists) l.go(JSON.parse(JSON.stringify(native))); await tick(); }
  await Promise.all([first, second]);
  assert.equal(sends, 1, 'the same service is not sent again');
  assert.ok(busyMeanwhile, 'the Add button is off while the list is read');
  assert.equal(p.S.dialog.busy, false);
  assert.deepEqual(JSON.parse(JSON.stringify(p.S.dialog.form)), { target: '10.0.0.6:6379' }, 'the new target stays, what was sent is cleared');
  assert.deepEqual(p.vm().lan.map((s) => s.id), ['s2']);
});

test('a released slot and a cancelled operation are said once the page shows what they left', async () => {
  // Releasing a device: the toast comes with the device list, the subscriptions and the
  // account read again, the busy mark gone.
  const subs = [{ id: 'sub1', plan_name: '专业版', status: 'active', expires_at: 1900000000, device_id: '', in_use: false }];
  const p = await page({ answers: {
    release_cloud_device: null, subscriptions: subs, account_info: { vm_count: 2, device_count: 1 }, cloud_devices: [],
  } });
  p.ev('render = () => {}');
  p.S.cloud = [{ device_id: 'abc9', name: 'old pc', created: 0, status: 'active', local: false }];
  const shown = [];
  p.ctx.__shown = shown;
  p.ev('toast = (m) => { __shown.push(JSON.stringify({ m, busy: S.busy, cloud: S.cloud, subs: S.subs, account: S.account })); }');
  await p.act('release-do', { id: 'abc9' });
  assert.equal(shown.length, 1);
  assert.deepEqual(JSON.parse(shown[0]), { m: p.t('toast.released'), busy: '', cloud: [], subs, account: { vm_count: 2, device_count: 1 } });

  // A start cancelled: the toast comes with the busy card gone and the machine list read again.
  const stopped = Object.assign(JSON.parse(JSON.stringify(VM)), { state: 'poweroff', vpn: '' });
  const c = await page({ vm: { state: 'poweroff', vpn: '' }, answers: {
    start_vm: new Error('CANCELLED|已取消'), list_vms: { vms: [Object.assign({}, stopped, { name: 'read again' })], selected: VM.id },
  } });
  c.ev('render = () => {}');
  const said = [];
  c.ctx.__said = said;
  c.ev('toast = (m) => { __said.push(JSON.stringify({ m, busy: S.busy, name: S.vms.vms[0].name })); }');
  await c.act('open-vm', { id: VM.id });
  assert.deepEqual(said.map((s) => JSON.parse(s)), [{ m: c.t('toast.cancelled'), busy: '', name: 'read again' }]);
});

test('the repeated-drop bar says how often and why, and goes once dismissed', async () => {
  const p = await page({ vm: { unstable: { reason: 'gw_timeout', count: 3, mins: 8, seg: 'host' } }, answers: { list_vms: () => p.S.vms } });
  const bar = p.hook('unstableBar', p.vm());
  assert.match(bar, /Unstable connection: it dropped 3 times in 8 minutes/);
  assert.match(bar, /Connecting to the gateway timed out\. It breaks between this computer and the entry\./);
  assert.match(p.ev('vDash()'), /class="unst-bar"/);
  assert.equal(p.hook('unstableBar', Object.assign({}, p.vm(), { unstable: null })), '');
  assert.match(p.hook('unstableBar', Object.assign({}, p.vm(), { unstable: { reason: 'new_code', count: 4, mins: 9 } })), /The VPN went down\./);
  // A proxy program by its name; one minute is one minute.
  for (const [proxy, said] of [['clash_verge', 'Clash Verge'], ['other', 'A proxy program']]) {
    const one = p.hook('unstableBar', Object.assign({}, p.vm(), { unstable: { reason: 'gw_proxy', count: 3, mins: 1, proxy } }));
    assert.match(one, /dropped 3 times in 1 minute</);
    assert.ok(one.includes(`${said} on this computer may be interfering.`), one);
  }
  p.ev('render = () => {}');
  await p.act('unstable-dismiss', { id: VM.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'dismiss_unstable'), ['dismiss_unstable', { id: VM.id }]);
});

test('the settings page has no row of a feature not built', async () => {
  const p = await page();
  p.ev('render = () => {}');
  const rows = p.ev('setItems()').filter((r) => / disabled>/.test(r.ctl || ''));
  assert.equal(rows.length, 0);
});

// The headless host opens nothing on the user's screen and has no window of its own: the
// payment page is a link the page opens itself, minimising and hiding are not offered, and
// what the host did is said. The window says what it did too.
test('the headless host offers what it can do and says what happened; so does the window', async () => {
  const url = 'http://127.0.0.1:5/pay/o-1?a=1&b=2';
  const order = { order_id: 'o-1', status: 'pending', pay_url: url };
  const HEADLESS = { window: false, present: true };
  for (const [lang, said] of [['en', 'Open the payment page (order o-1) to pay:'], ['zh', '请打开支付页面（订单号 o-1）付款：']]) {
    const h = await page({ lang, shell: HEADLESS, vm: { share_dir: '/data/share' } });
    h.S.order = order;
    h.S.dialog = { type: 'paywait' };
    const dlg = h.ev('dialogHtml()');
    assert.ok(dlg.includes(said), dlg);
    assert.ok(dlg.includes(`<a href="http://127.0.0.1:5/pay/o-1?a=1&amp;b=2" target="_blank" rel="noopener noreferrer" class="pay-url">`), dlg);
    assert.ok(!dlg.includes('data-act="paywait-reopen"'), 'no reopen that opens nothing');
    assert.ok(!/opened in your browser|已在浏览器里打开/.test(dlg), dlg);
    h.S.dialog = { type: 'quit' };
    h.S.vms.running = 1;
    assert.ok(!/minimi[sz]e|最小化/i.test(h.ev('dialogHtml()')), 'nothing to minimise');
    assert.equal(h.ev('setItems()').filter((r) => r.kw === 'set.kw_close').length, 0, 'no close action to choose');
    await h.act('open-share', { id: VM.id });
    assert.deepEqual(h.toasts, [h.t('share.opened_host')]);
  }
  // A plain address only: anything else is never a link.
  const odd = await page({ shell: HEADLESS });
  odd.S.order = { order_id: 'o-2', pay_url: 'javascript:alert(1)' };
  odd.S.dialog = { type: 'paywait' };
  assert.ok(!odd.ev('dialogHtml()').includes('javascript:'));

  // The window hands the address to the desktop's browser, which may not come up: the
  // address shows too, and a click on it opens it again.
  const w = await page({ shell: { window: true, present: true } });
  w.S.order = order;
  w.S.dialog = { type: 'paywait' };
  const wd = w.ev('dialogHtml()');
  assert.ok(wd.includes('If it did not show up, open this address to pay: <a href="#" class="pay-url selectable" data-act="paywait-reopen">http://127.0.0.1:5/pay/o-1?a=1&amp;b=2</a>'), wd);
  w.S.order = { order_id: 'o-2', pay_url: 'javascript:alert(1)' };
  assert.ok(!w.ev('dialogHtml()').includes('javascript:'));
  w.S.order = order;
  await w.act('paywait-reopen');
  await w.act('open-share', { id: VM.id });
  assert.deepEqual(w.toasts, ['Opened the payment page in your browser again', 'Opened the shared folder in the file manager']);
  assert.deepEqual(w.calls.filter((c) => c[0] !== 'list_vms').map((c) => c[0]), ['reopen_pay_page', 'open_share_dir']);
});
