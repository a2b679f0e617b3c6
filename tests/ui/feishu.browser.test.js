// The Feishu binding in headless Chromium against pexil-headless and sim/service with its
// Feishu side: the settings row, the scan dialog (its stages in English, cancelled, which
// closes the authorisation window), then in Chinese the QR scan confirmed on the phone, the
// redirect caught by the window's hook and the bound state shown, also in English.
// Screenshots in artifacts/ui/feishu-*.png. Needs a Secret Service for the login tokens
// (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require('./harness.js');

let host;
let browser;
const skip = browserSuite('Feishu binding page test', {
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  },
});

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `feishu-${name}.png`));

// The headless shell's stand-in for the authorisation window: the page it shows moves on.
async function navigate(url) {
  const r = await fetch(`${host.base}window`, {
    method: 'POST', headers: { Authorization: `Bearer ${host.token}` }, body: JSON.stringify({ label: 'feishu-bind', op: 'navigate', url }),
  });
  return { status: r.status, body: r.status === 200 ? await r.json() : null };
}

test('binding Feishu from the settings page: dialog, cancel, scan, bound row, in both languages', { skip, timeout: 120000 }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'en' });
  await signIn(page, 'user@example.test', 'secret-pass');
  await page.waitForFunction(() => S.session.logged_in && S.view !== 'auth', null, { timeout: 20000 });
  await page.click('[data-act="go"][data-view="settings"]');
  // The row shows once the status is in (the relay's status check after login).
  const bindBtn = page.locator('[data-act="fs-bind"]');
  await bindBtn.waitFor({ timeout: 20000 });
  await bindBtn.scrollIntoViewIfNeeded();
  assert.equal(await bindBtn.textContent(), 'Scan to link');

  // The dialog opens the authorisation window and waits for the scan.
  await bindBtn.click();
  const dlg = page.locator('.dlg, [role="dialog"]').first();
  await page.waitForFunction(() => S.dialog && S.dialog.type === 'fs-bind' && S.dialog.stage === 'wait', null, { timeout: 20000 });
  assert.match(await dlg.textContent(), /Link with Feishu[\s\S]*Waiting for scan/);
  await shot(page, 'dialog-en');
  // Cancelled: the dialog goes and so does the window.
  await page.click('[data-act="fs-bind-cancel"]');
  await page.waitForFunction(() => !S.dialog);
  assert.equal((await navigate('https://open.feishu.cn/')).status, 404, 'the authorisation window is closed');

  // In Chinese, again: scanned and confirmed on the phone.
  await page.evaluate(() => { setLang('zh'); render(); });
  await page.click('[data-act="fs-bind"]');
  await page.waitForFunction(() => S.dialog && S.dialog.stage === 'wait', null, { timeout: 20000 });
  assert.match(await dlg.textContent(), /用飞书扫码绑定[\s\S]*等待扫码/);
  await shot(page, 'dialog-zh');
  // Feishu's own pages within the window are left alone; the redirect with the code is caught.
  assert.deepEqual(await navigate('https://accounts.feishu.cn/qr'), { status: 200, body: { blocked: false } });
  const { redirect } = await host.sim('POST', '/_sim/feishu/scan', { name: '张三' });
  assert.deepEqual(await navigate(redirect), { status: 200, body: { blocked: true } });

  const bound = page.locator('[data-act="fs-unbind-ask"]');
  await bound.waitFor({ timeout: 20000 });
  await bound.scrollIntoViewIfNeeded();
  await page.waitForFunction(() => !S.dialog);
  const row = page.locator('.set-row, .row', { has: bound }).first();
  assert.match(await row.textContent(), /已绑定：张三[\s\S]*绑定 · 在飞书中打开 PEXIL 机器人即可使用/);
  assert.equal((await host.sim('GET', '/_sim/data')).feishu.users['user@example.test'].bound, true);
  await shot(page, 'bound-zh');
  await page.evaluate(() => { setLang('en'); render(); });
  assert.match(await row.textContent(), /Linked: 张三[\s\S]*Open the PEXIL bot in Feishu/);
  await bound.scrollIntoViewIfNeeded();
  await shot(page, 'bound-en');
  // The reminder switches follow the notification rows.
  await page.click('[data-act="set-group"][data-g="notify"]');
  const switches = page.locator('[data-act="fs-pref"]');
  await switches.first().waitFor();
  assert.equal(await switches.count(), 2);
  await switches.first().scrollIntoViewIfNeeded();
  await shot(page, 'reminders-en');
  assert.deepEqual(problems, []);
  await page.close();
});
