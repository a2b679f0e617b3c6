// The account pieces of the page without a browser: the password checks, subscription
// states, the ties between machines, subscriptions and cloud devices, and the payment wait.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, pageDict, SHELL } = require('./load.js');

const plain = (o) => JSON.parse(JSON.stringify(o));
const page = (globals) => loadPage({ modules: [SHELL, 'account.js'], globals });

test('the password checks run in order and count code points', async () => {
  const { ev } = await page();
  const pwProblem = ev('pwProblem');
  const astral = '😀';
  for (const [d, want] of [
    [{ cur: '', nw: 'short', nw2: 'short' }, ['pw.err_cur', 'cur']],
    [{ cur: 'old', nw: '1234567', nw2: '1234567' }, ['pw.err_short', 'nw']],
    [{ cur: 'old', nw: '1234567' + astral, nw2: '1234567' + astral }, null],  // 8 code points, 9 UTF-16 units
    [{ cur: 'old', nw: '123456' + astral, nw2: '123456' + astral }, ['pw.err_short', 'nw']],
    [{ cur: 'old', nw: 'x'.repeat(128), nw2: 'x'.repeat(128) }, null],
    [{ cur: 'old', nw: 'x'.repeat(129), nw2: 'x'.repeat(129) }, ['pw.err_long', 'nw']],
    [{ cur: 'same-pass', nw: 'same-pass', nw2: 'other' }, ['pw.err_same', 'nw']],
    [{ cur: 'old', nw: 'new-pass!', nw2: 'new-pass' }, ['pw.err_diff', 'nw2']],
    [{ cur: ' old ', nw: ' new pass ', nw2: ' new pass ' }, null],
  ]) assert.deepEqual(plain(pwProblem(d)), want, JSON.stringify(d));
});

test('a subscription row says how long it has left and when renewing is urgent', async () => {
  const { ev } = await page();
  const st = ev('accSubStatus');
  const now = 1800000000;
  const DAY = 86400;
  const row = (status, left) => {
    const r = st({ status, expires_at: now + left }, now);
    return [r.html.replace(/<svg[\s\S]*?<\/svg>|<[^>]+>/g, ''), r.urgent];
  };
  assert.deepEqual(row('active', 7 * DAY - 1), ['还剩 7 天到期', true]);
  assert.deepEqual(row('active', DAY), ['还剩 1 天到期', true]);
  assert.deepEqual(row('active', DAY - 1), ['今天到期', true]);
  assert.deepEqual(row('active', -5), ['今天到期', true]);
  assert.deepEqual(row('active', 7 * DAY), ['订阅中', false]);
  assert.deepEqual(row('grace', 30 * DAY), ['已到期 · 宽限期内仍可使用，请尽快续费', true]);
  assert.deepEqual(row('suspended', 30 * DAY), ['已到期', true]);
});

test('machines, subscriptions and cloud devices meet on non-empty device ids', async () => {
  const { ev } = await page();
  ev(`S.vms.vms = [{ id: 'a', name: 'here', device_id: 'd1' }, { id: 'b', name: 'new', device_id: '' }];
      S.subs = [{ id: 's1', device_id: 'd1' }, { id: 's2', device_id: 'd1' }, { id: 's3', device_id: '' }];
      S.cloud = [{ device_id: 'd1', name: 'cloud name', created: 0, local: true },
                 { device_id: 'd2', name: 'old pc', created: 1700000000, local: false },
                 { device_id: 'd3', name: '', created: 0, local: false },
                 { device_id: 'd4', name: 'marked here', created: 0, local: true }];`);
  assert.equal(ev(`vmSubId(S.vms.vms[0])`), 's1', 'the first in the service order');
  assert.equal(ev(`vmSubId(S.vms.vms[1])`), '', 'no device id, no subscription');
  assert.equal(ev(`subVmName('d1')`), 'here', 'the local name wins');
  assert.match(ev(`subVmName('d2')`), /^「old pc」（\d{4}-\d\d-\d\d 创建，不在这台电脑上）$/);
  assert.equal(ev(`subVmName('d3')`), '其他电脑上的虚拟机');
  assert.equal(ev(`subVmName('zz')`), '其他电脑上的虚拟机');
  assert.deepEqual(plain(ev(`['', 'd1', 'd2', 'd3', 'd4', 'zz'].map(isOrphan)`)), [false, false, true, true, false, false]);
  assert.deepEqual(plain(ev(`orphans().map((d) => d.device_id)`)), ['d2', 'd3']);
  ev(`S.cloud = null`);
  assert.deepEqual(plain(ev(`orphans()`)), []);
  assert.equal(ev(`isOrphan('d2')`), false);
});

test('the buy dialog preselects the second of several plans and keeps the quantity in 1..10', async () => {
  const { ev } = await page();
  const pick = ev('accDefaultPlan');
  assert.equal(pick([{ id: 'a' }, { id: 'b' }, { id: 'c' }]), 'b');
  assert.equal(pick([{ id: 'a' }]), 'a');
  assert.equal(pick([]), '');
  ev(`S.qty = 1`);
  await ev(`ACT.qty({ step: '-1' })`);
  assert.equal(ev('S.qty'), 1);
  ev(`S.qty = 10`);
  await ev(`ACT.qty({ step: '1' })`);
  assert.equal(ev('S.qty'), 10);
});

test('a late answer about an earlier order leaves the wait for the new one alone', async () => {
  const answers = [];
  const core = { invoke: (cmd, args) => new Promise((resolve) => answers.push({ cmd, args, resolve })) };
  // Timed polls are not needed here: each check is started by hand.
  const timers = new Set();
  const { ev } = await page({
    core,
    setInterval: () => { const h = {}; timers.add(h); return h; },
    clearInterval: (h) => timers.delete(h),
  });
  ev(`S.order = { order_id: 'o-1', pay_url: 'https://pay.example.test/1' }; S.dialog = { type: 'paywait' }; startPayPolling();`);
  const first = ev(`checkPaid(false)`);
  // Meanwhile the user cancelled the wait and bought again.
  ev(`ACT['paywait-cancel']()`);
  ev(`S.order = { order_id: 'o-2', pay_url: 'https://pay.example.test/2' }; S.dialog = { type: 'paywait' }; startPayPolling();`);
  assert.deepEqual(plain(answers[0].args), { orderId: 'o-1' });
  answers[0].resolve({ order_id: 'o-1', status: 'paid', pay_url: '' });
  await first;
  assert.equal(ev(`S.order && S.order.order_id`), 'o-2');
  assert.equal(ev(`S.dialog && S.dialog.type`), 'paywait');
  assert.ok(timers.has(ev('S.payTimer')), 'still polling for o-2');
  assert.equal(timers.size, 1, 'the first poll was stopped by the cancel');

  // The answer about the order held ends the wait.
  const second = ev(`checkPaid(false)`);
  answers[1].resolve({ order_id: 'o-2', status: 'canceled', pay_url: '' });
  await second;
  assert.equal(ev('S.order'), null);
  assert.equal(ev('S.dialog'), null);
  assert.equal(ev('S.payTimer'), null);
  assert.equal(timers.size, 0);
});

test('every dictionary key the account pieces name exists in both languages', async () => {
  const fs = require('fs');
  const path = require('path');
  const DICT = await pageDict();
  const src = fs.readFileSync(path.join(__dirname, '..', '..', 'ui', 'account.js'), 'utf8');
  const keys = new Set([...src.matchAll(/'([a-z]+\.[a-z0-9_]+)'(?!\s*\+)/g)].map((m) => m[1])
    .filter((k) => !/\.(js|test)$/.test(k)));
  assert.ok(keys.size > 60, `found ${keys.size} keys`);
  // An English-only singular form ("_1") has no Chinese of its own.
  const missingKeys = [...keys].filter((k) => !(k in DICT.en) || (!(k in DICT.zh) && !/_1$/.test(k)));
  assert.deepEqual(missingKeys, []);
});
