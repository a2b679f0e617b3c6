// The account and the shop in headless Chromium against pexil-headless and sim/service:
// register, log in, buy through the payment page, see the subscription and the bill,
// release a cloud device, renew, log out; and the login page's error cases.
// Needs a Secret Service for the login tokens: run under dbus-run-session with a private
// keyring (tests/api/with_keyring.sh), as CTest does.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { browserSuite, openShell } = require('./harness.js');

let host;
let browser;
const skip = browserSuite('account browser tests', { ready: (h, b) => { host = h; browser = b; } });

const sim = (...a) => host.sim(...a);

// The desktop opener's stand-in (sim/bin/xdg-open) records each address it is handed in the
// call log the harness gives the host.
function opened() {
  const calls = path.join(host.dataDir, 'calls.jsonl');
  return (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((c) => c.prog === 'xdg-open');
}

// The stand-in runs detached: wait until it has written its n-th call, however long that
// takes on a busy machine (the test's own time limit ends a hang).
async function handedOver(n) {
  while (opened().length < n) await new Promise((r) => setTimeout(r, 25));
  return opened();
}

const toastIs = (page, text) =>
  page.waitForFunction((m) => document.getElementById('toast').textContent === m, text);

async function loginForm(page, { mode = 'login', email, password }) {
  // Each test starts signed out, whatever the one before left behind.
  if (await page.evaluate(() => S.view !== 'auth')) await page.evaluate(() => doLogout(false));
  await page.waitForSelector('.auth');
  await page.click(`[data-act="tab"][data-mode="${mode}"]`);
  await page.fill('#email', email);
  await page.fill('#pw', password);
  await page.click('[data-act="auth-submit"]');
}

test('refused logins show the service\'s message without its code, the wait of a 429 included', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  assert.equal(await page.evaluate(() => S.form.server), host.serviceUrl, 'the saved service is offered');
  await loginForm(page, { email: 'user@example.test', password: 'not the password' });
  await page.waitForFunction(() => document.querySelector('.auth .err').textContent !== '');
  assert.equal(await page.textContent('.auth .err'), '邮箱或密码错误');
  assert.equal(await page.evaluate(() => S.busy), '');

  await sim('POST', '/_sim/script', { match: { path: '/api/login' }, reply: { status: 429, headers: { 'Retry-After': '30' }, json: { error: 'slow down' } } });
  await page.click('[data-act="auth-submit"]');
  await page.waitForFunction(() => document.querySelector('.auth .err').textContent.includes('30'));
  assert.equal(await page.textContent('.auth .err'), '尝试太频繁，请 30 秒后再试');
  assert.equal(await page.evaluate(() => S.view), 'auth');
  assert.deepEqual(problems, []);
  await page.close();
});

test('register, buy, pay, see the subscription and the bill, release a device, renew and log out', { skip }, async () => {
  await sim('PATCH', '/_sim/data', {
    plans: [
      { id: 'basic', name: '基础版', price_cents: 4900, period: 'month' },
      { id: 'pro', name: '专业版', price_cents: 9900, period: 'month' },
    ],
  });
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  const email = 'new.buyer@example.test';
  await loginForm(page, { mode: 'register', email: '  New.Buyer@Example.TEST ', password: 'buyer pass 1' });
  await page.waitForFunction(() => S.view === 'empty');
  assert.equal(await page.textContent('header .who b'), email);
  assert.match(await page.textContent('main.page'), /已购买 0 台 · 已创建 0 台/);
  assert.equal(await page.evaluate(() => S.form.password), '', 'the password does not stay in the form');

  // Buy two of the second plan.
  await page.click('main.page [data-act="buy-open"]');
  await page.waitForSelector('.dlg .plan[aria-pressed="true"]');
  assert.match(await page.textContent('.dlg .plan[aria-pressed="true"]'), /专业版/);
  await page.click('.dlg [data-act="qty"][data-step="1"]');
  assert.match(await page.textContent('.dlg .total'), /¥198\.00/);
  await page.click('.dlg [data-act="pay"]');
  await page.waitForSelector('.dlg [data-act="paywait-check"]');
  const order = await page.evaluate(() => S.order);
  assert.match(await page.textContent('.dlg'), new RegExp(`订单号 ${order.order_id}`));
  const handed = await handedOver(1);
  assert.equal(handed.length, 1);
  assert.deepEqual(handed[0].args, [order.pay_url]);

  // The payment page as the user's browser opens it: every font it names is served, and
  // opening it asks for nothing that is not there.
  const payHtml = await (await fetch(order.pay_url)).text();
  const fonts = [...new Set([...payHtml.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]))];
  assert.ok(fonts.length > 0, 'the page brings a font for its Chinese');
  const unserved = [];
  for (const f of fonts) {
    const r = await fetch(new URL(f, order.pay_url));
    await r.arrayBuffer();
    if (r.status !== 200 || r.headers.get('content-type') !== 'font/woff2') unserved.push(`${r.status} ${f}`);
  }
  assert.deepEqual(unserved, [], `of the ${fonts.length} fonts the page names`);
  const payPage = await browser.context.newPage();
  const failed = [];
  payPage.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  await payPage.goto(order.pay_url);
  await payPage.waitForSelector('form button');
  await payPage.evaluate(() => document.fonts.ready);
  assert.deepEqual(failed, []);
  await payPage.close();

  // Not paid yet: the manual check says so; Escape leaves the wait open.
  await page.click('.dlg [data-act="paywait-check"]');
  await toastIs(page, '还没有确认到账，确认收款一般需要几分钟');
  await page.keyboard.press('Escape');
  assert.ok(await page.$('.dlg [data-act="paywait-check"]'));

  // The user pays on the page the browser opened; the next poll sees it.
  const paid = await fetch(order.pay_url, { method: 'POST' });
  assert.equal((await paid.json()).status, 'paid');
  await toastIs(page, '支付成功，已购买 2 台');
  assert.equal(await page.$('.dlg'), null);
  assert.equal(await page.evaluate(() => S.order), null);
  // With the machines read again, the page goes on to the check of this computer.
  await page.waitForFunction(() => S.view === 'setup');

  // A machine of this account on another computer holds the first subscription.
  const data = await sim('GET', '/_sim/data');
  const subs = data.subscriptions[email];
  assert.equal(subs.length, 2);
  subs[0].device_id = 'abc9';
  subs[0].in_use = true;
  data.devices.abc9 = { device_id: 'abc9', email, credential: 'c-abc9', name: 'old pc', plan_id: 'pro',
    subscription_id: subs[0].id, created: 1700000000, status: 'active' };
  await sim('PATCH', '/_sim/data', { subscriptions: data.subscriptions, devices: data.devices });

  await page.click('.tab[data-view="billing"]');
  await page.waitForFunction(() => document.querySelectorAll('.subs .s').length === 2 && document.querySelector('.relbox'));
  assert.match(await page.textContent('.pt'), /已购买 2 台，已创建 1 台/);
  assert.match(await page.textContent('.relbox'), /有 1 台虚拟机不在这台电脑上/);
  assert.match(await page.textContent('.subs .s >> nth=0'), /虚拟机：「old pc」/);
  const bill = await page.textContent('.bills .b');
  assert.match(bill, new RegExp(`专业版 × 2.*¥198\\.00.*已支付.*${order.order_id}`));

  await page.click('.subs [data-act="release-ask"]');
  assert.equal(await page.textContent('#dt'), '解除「old pc」的占用？');
  await page.click('.dlg [data-act="release-do"]');
  await toastIs(page, '已解除占用，可以新建虚拟机了');
  await page.waitForFunction(() => !document.querySelector('.relbox') && !document.querySelector('[data-act="release-ask"]'));
  assert.equal((await sim('GET', '/_sim/data')).devices.abc9, undefined);
  assert.doesNotMatch(await page.textContent('.subs'), /old pc/);

  // Renewing the first subscription, paid from the back office while the page is shown.
  await page.click('.subs .s >> nth=0 >> [data-act="renew"]');
  await page.waitForSelector('.dlg [data-act="paywait-check"]');
  assert.equal(await page.textContent('#dt'), '等待续费支付完成');
  const renewal = await page.evaluate(() => S.order);
  assert.equal((await handedOver(2)).length, 2);
  await sim('POST', `/_sim/orders/${encodeURIComponent(renewal.order_id)}`, { status: 'paid' });
  await toastIs(page, '续费成功');
  await page.waitForFunction(() => document.querySelectorAll('.bills .b').length === 2);
  assert.equal(await page.evaluate(() => S.view), 'billing');

  // The settings page: its account rows show the user id; a wrong current password in the
  // password dialog.
  await page.click('.tab[data-view="settings"]');
  await page.waitForSelector('[data-act="pw-open"]');
  await page.waitForFunction(() => S.account && document.querySelector('.idc .mono'));
  assert.equal(await page.textContent('.idc .mono'), String(await page.evaluate(() => S.account.user_id)));
  await page.click('[data-act="pw-open"]');
  await page.fill('#pw-cur', 'not it at all');
  await page.fill('#pw-nw', 'a new password');
  await page.fill('#pw-nw2', 'a new password');
  await page.press('#pw-nw2', 'Enter');
  await page.waitForFunction(() => document.querySelector('.dlg .err').textContent === '当前密码错误');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pw-cur');
  await page.click('.dlg [data-act="dlg-close"]');

  // Log out: the dialog, then the login page with the e-mail still in the form.
  await page.click('[data-act="logout-ask"]');
  assert.match(await page.textContent('.dlg'), /虚拟机将无法联网/);
  await page.click('.dlg [data-act="logout-confirm"]');
  await page.waitForSelector('.auth');
  assert.equal(await page.textContent('.auth .err'), '');
  // (An e-mail field trims what it holds; the letter case is as typed, the service saw it lowered.)
  assert.equal(await page.inputValue('#email'), 'New.Buyer@Example.TEST');
  const log = await sim('GET', '/_sim/log');
  assert.ok(log.some((e) => e.method === 'POST' && e.path === '/api/logout'));
  assert.equal(await page.evaluate(() => invoke('session_info').then((s) => s.logged_in)), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('an expired session returns to the login page with the notice', { skip }, async () => {
  const { users } = await sim('GET', '/_sim/data');
  users['user@example.test'].vm_count = 0;
  await sim('PATCH', '/_sim/data', { users });
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await loginForm(page, { email: 'user@example.test', password: 'secret-pass' });
  await page.waitForFunction(() => S.view === 'empty');
  // The service forgets every token: the refresh is refused too.
  await sim('PATCH', '/_sim/data', { tokens: { access: {}, refresh: {} } });
  await page.click('main.page [data-act="refresh-account"]');
  await page.waitForSelector('.auth');
  assert.equal(await page.textContent('.auth .err'), '登录已过期，请重新登录');
  assert.equal(await page.evaluate(() => S.session.logged_in), false);
  assert.deepEqual(problems, []);
  await page.close();
});
