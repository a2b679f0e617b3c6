// The client update's page pieces under node, with a recording `invoke`: where the check's
// answer shows (dialog, header button, the settings row, the note), and the pages a user
// opens right after signing in (the settings page holds the update row).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const OFFER = { version: '0.2.48', notes: 'fixes', size: 3145728, current: '0.2.47' };

test('signing in: a page opened while the machines load stays open', async () => {
  const go = { settings: (p) => p.act('go-settings'), chat: (p) => p.act('go', { view: 'chat' }),
    proxy: (p) => p.act('go', { view: 'proxy' }), billing: (p) => p.act('go-billing') };
  for (const [view, open] of Object.entries(go)) {
    for (const vms of [[], [{ id: 'aaaa0001', name: 'a', state: 'poweroff', vpn: '' }]]) {
      // The list stays out until `release`; later calls answer at once.
      const list = { vms, selected: '', running: 0, max_running: 3, virtualbox_found: true };
      let release;
      const out = new Promise((r) => { release = () => r(list); });
      const p = await consolePage({ answers: { list_vms: () => out, account_info: { vm_count: 0, device_count: 0 } } });
      p.S.vms = null;
      const entering = p.ev('enter')();
      const going = open(p);
      assert.equal(p.S.view, view);
      release();
      await Promise.all([entering, going]);
      assert.equal(p.S.view, view, `${view} with ${vms.length} machines`);
    }
  }
  // Without a page opened meanwhile, entering lands on the console.
  const p = await consolePage({ vms: [{ id: 'aaaa0001', name: 'a', state: 'poweroff', vpn: '' }] });
  p.S.view = 'login';
  await p.ev('enter')();
  assert.equal(p.S.view, 'dash');
});

test('the check: an offer opens the dialog and fills the row; none says so only when asked', async () => {
  const cases = [
    { manual: true, offer: OFFER, dialog: 'update', toasts: [], row: '新版本 0.2.48 可以更新' },
    { manual: true, offer: null, dialog: null, toasts: ['已经是最新版本'], row: '客户端更新' },
    { manual: false, offer: OFFER, dialog: null, toasts: [], row: '新版本 0.2.48 可以更新' },
    { manual: false, offer: null, dialog: null, toasts: [], row: '客户端更新' },
  ];
  for (const c of cases) {
    const p = await consolePage({ answers: { check_client_update: c.offer } });
    await p.ev('checkUpdate')(c.manual);
    const why = JSON.stringify(c);
    assert.equal(p.S.dialog ? p.S.dialog.type : null, c.dialog, why);
    assert.deepEqual(p.toasts, c.toasts, why);
    const [row] = p.ev('updSetRows')();
    assert.equal(row.title, c.row, why);
    assert.equal(row.ctl.includes('data-act="update-ask"'), !!c.offer, why);
    assert.equal(p.ev('updHeaderButton')().includes('0.2.48'), !!c.offer, why);
  }
  // A check that fails says why only when the user asked.
  for (const manual of [true, false]) {
    const p = await consolePage({ answers: { check_client_update: new Error('NETWORK|连不上服务器') } });
    await p.ev('checkUpdate')(manual);
    assert.deepEqual(p.toasts, manual ? ['连不上服务器'] : []);
  }
});

test('the background status: the row\'s note, and each start\'s outcome told once', async () => {
  const p = await consolePage();
  const st = { phase: 'downloading', version: '0.2.48', pct: 41.9, blocked: '', err: '', just_updated: '', last_failed: '' };
  p.ev('onBgUpdate')(st);
  assert.equal(p.ev('updSetRows')()[0].desc, '正在后台下载新版本 0.2.48（41%）');
  p.ev('onBgUpdate')({ ...st, phase: 'ready', pct: 100, just_updated: '0.2.47' });
  assert.equal(p.ev('updSetRows')()[0].desc, '新版本 0.2.48 已下载好，点「更新」安装');
  p.ev('onBgUpdate')({ ...st, phase: 'ready', pct: 100, just_updated: '0.2.47', blocked: 'focused' });
  assert.deepEqual(p.toasts, ['已更新到 0.2.47']);
  // A release ready but held back is offered once per version.
  p.ev('maybePromptUpdate')();
  assert.equal(p.S.dialog.type, 'update');
  p.S.dialog = null;
  p.ev('maybePromptUpdate')();
  assert.equal(p.S.dialog, null);
});

test('the system update reaches a page left open: within ten minutes in the chat, at once on the console after a held clock', async () => {
  const MIN = 60000;
  const vm = { id: 'aaaa0001', name: 'a', state: 'poweroff', vpn: '', image_version: '2026.11.01' };
  for (const lang of ['zh', 'en']) {
    const banner = lang === 'en' ? 'New system 2026.12.01 is available' : '有新系统 2026.12.01 可以更新';
    const start = async () => {
      const service = { latest: '2026.11.01' };
      const p = await consolePage({ lang, vms: [vm], answers: { image_status: () => ({ available: true, latest: service.latest }) } });
      p.ctx.document = { hidden: false, addEventListener: () => {} };
      p.ev('startTimers')();
      await p.ev('enter')();
      assert.equal(p.S.imageStatus.latest, '2026.11.01');
      await p.act('go', { view: 'chat' });
      assert.equal(p.S.view, 'chat');
      // Published once the page had read the status.
      service.latest = '2026.12.01';
      p.asked = () => p.calls.filter(([c]) => c === 'image_status').length;
      return p;
    };

    // Left in the chat: the ten-minute poll reads the status there.
    let p = await start();
    const before = p.asked();
    await p.elapse(10 * MIN + 1000);
    assert.equal(p.S.view, 'chat');
    assert.ok(p.asked() > before, `${lang}: the status asked for from the chat`);
    assert.equal(p.S.imageStatus.latest, '2026.12.01', lang);
    await p.act('go', { view: 'dash' });
    assert.ok(p.html().includes(banner), `${lang}: the console offers the update`);

    // The webview held the page's timers for eleven minutes: the console asks at once.
    p = await start();
    p.ctx.__now += 11 * MIN;
    const held = p.asked();
    await p.act('go', { view: 'dash' });
    await Promise.resolve();
    assert.equal(p.asked(), held + 1, `${lang}: asked on the way to the console`);
    await new Promise((r) => setImmediate(r));
    assert.ok(p.html().includes(banner), `${lang}: offered at once`);

    // A reading younger than the poll's period is not asked for again on the way in.
    p = await start();
    p.ctx.__now += 5 * MIN;
    const young = p.asked();
    await p.act('go', { view: 'dash' });
    assert.equal(p.asked(), young, `${lang}: a fresh reading kept`);
  }
});
