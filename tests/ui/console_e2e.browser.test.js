// Through the page in headless Chromium against pexil-headless, in the world scripts/run sets
// up (sim/world/world.py) for an account that has bought one machine: the check page, creating
// the machine from it (the image from sim/release, signed with the test key; the clone's agent
// comes up by sim/lib's "ready" scenario; the gateway listens on loopback), the console with
// the machine running, shutting it down and starting it again, with a screenshot of each state
// in artifacts/. Runs with the commands of machine creation, start and stop in the build;
// while one of them answers "NOT_BUILT|<name>" the test fails naming it.
// Needs a Secret Service for the login tokens (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ARTIFACTS, missing, startWorld, startBrowser, openShell, signIn, screenshot } = require('./harness.js');

const skip = missing() || false;
if (skip) console.log(`# console end-to-end test skipped: ${skip}`);

let host;
let browser;
test.before(async () => {
  if (skip) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  host = await startWorld(['--bought', '1']);
  browser = await startBrowser({ viewport: { width: 1100, height: 900 } });
});
test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `console-e2e-${name}.png`));

// The failure a finished operation left on the page, or ''.
const leftFailure = (page) => page.evaluate(() => (S.err && `${S.err.code}|${S.err.msg}`) || S.setupError || S.installError || '');

test('create a machine from the check page, see it running, shut it down and start it again', { skip, timeout: 960000 }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh', storage: { 'pexil.theme': 'light', 'pexil.tipsSeen': '{}' } });
  await signIn(page, host.email, host.password);
  await page.waitForFunction(() => S.session.logged_in && S.view === 'setup');
  await page.waitForSelector('[data-act="install"]:not([disabled])');
  await shot(page, 'setup');

  // The new-machine dialog offers the free subscription; creating runs on the installing page.
  await page.click('[data-act="install"]');
  await page.waitForSelector('.dlg #nvn');
  assert.ok((await page.textContent('.dlg')).includes('订阅 1 · 月付'));
  await page.click('.dlg [data-act="newvm-go"]');
  await page.waitForFunction(() => S.view !== 'installing' && !S.busy, null, { timeout: 300000 });
  assert.equal(await leftFailure(page), '', 'the creation ended without a failure');
  assert.equal(await page.evaluate(() => S.view), 'dash');
  await page.waitForSelector('.card.hero.run [data-act="stop-vm"]');
  await shot(page, 'created');

  // Shut down, then start again from the console.
  await page.click('.card.hero.run [data-act="stop-vm"]');
  await page.waitForFunction(() => !S.busy, null, { timeout: 120000 });
  assert.equal(await leftFailure(page), '', 'the shutdown ended without a failure');
  await page.waitForSelector('.card.hero.off [data-act="open-vm"]');
  await shot(page, 'stopped');
  await page.click('.card.hero.off [data-act="open-vm"]');
  await page.waitForFunction(() => S.busy === 'busy.start');
  await page.waitForFunction(() => !S.busy, null, { timeout: 300000 });
  assert.equal(await leftFailure(page), '', 'the start ended without a failure');
  await page.waitForSelector('.card.hero.run');
  await shot(page, 'started');
  assert.deepEqual(problems, []);
  await page.close();
});
