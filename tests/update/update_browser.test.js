// The page's update pieces in headless Chromium against pexil-headless and sim/service, both
// languages and themes: "Check for updates" on the settings page says the client is current,
// then finds a published release and offers it (dialog, header button, the row), and a
// background update's status event draws its note. Screens go to the harness's artifacts folder.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require(path.join(__dirname, '..', 'ui', 'harness.js'));

let host;
let browser;
const skip = browserSuite('update page tests', {
  browser: { viewport: { width: 1100, height: 760 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  },
});

const WORDS = {
  zh: { check: '检查更新', latest: '已经是最新版本', now: '立即更新', row: '新版本 9.9.9 可以更新', note: '正在后台下载新版本 9.9.9（41%）' },
  en: { check: 'Check for updates', latest: "You're on the latest version", now: 'Update now', row: 'Version 9.9.9 is available', note: 'Downloading version 9.9.9 in the background (41%)' },
};

for (const [lang, theme] of [['zh', 'light'], ['en', 'dark']]) {
  test(`check for updates, ${lang}, ${theme} theme`, { skip }, async () => {
    const w = WORDS[lang];
    await host.sim('PATCH', '/_sim/data', { manifest: {} });
    const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.theme': theme, 'pexil.tipsSeen': '{}' } });
    await signIn(page, 'user@example.test', 'secret-pass');
    await page.waitForFunction(() => S.session.logged_in && S.view !== 'auth');
    await page.evaluate(() => ACT['go-settings']());
    await page.waitForFunction(() => S.view === 'settings');
    // The update row sits under "About and help", as a user finds it.
    await page.locator('[data-act="set-group"][data-g="about"]').click();
    const btn = page.locator('[data-act="update-check"]');
    assert.equal((await btn.textContent()).trim(), w.check);
    await btn.click();
    await page.waitForFunction((m) => document.body.textContent.includes(m), w.latest);
    assert.equal(await page.locator('.upd-btn').count(), 0);

    // A newer release: the same button now finds it and offers it.
    await host.sim('PATCH', '/_sim/data', { manifest: { client: { version: '9.9.9', url: 'http://127.0.0.1:9/x.deb', sha256: 'ab'.repeat(32), size: 3145728, notes: 'Faster start' } } });
    await page.locator('[data-act="update-check"]').click();
    await page.waitForFunction(() => S.dialog && S.dialog.type === 'update');
    const dlg = await page.locator('.dlg').textContent();
    assert.ok(dlg.includes('9.9.9') && dlg.includes('Faster start') && dlg.includes('3.0 MB') && dlg.includes(w.now), dlg);
    await screenshot(page, path.join(ARTIFACTS, `update-offer-${lang}-${theme}.png`));
    // The first check's note does not stay up beside the offer.
    assert.equal(await page.locator('#toast').isVisible(), false);
    await page.locator('.dlg [data-act="dlg-close"]').click();
    assert.equal(await page.locator('.upd-btn').count(), 1);
    assert.ok((await page.textContent('main')).includes(w.row));

    // The background update's event draws its note in the row.
    await page.evaluate(() => hook('onBgUpdate', { phase: 'downloading', version: '9.9.9', pct: 41, blocked: '', err: '', just_updated: '', last_failed: '' }));
    assert.ok((await page.textContent('main')).includes(w.note));
    await screenshot(page, path.join(ARTIFACTS, `update-row-${lang}-${theme}.png`));
    assert.deepEqual(problems, []);
    await page.close();
  });
}
