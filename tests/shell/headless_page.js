// Opens the headless host's page in Debian's Chromium (driven by playwright-core), waits until
// its script has made its calls and received the log event of one of them, and prints the
// page's report lines as JSON.   node headless_page.js <page url>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..');
const { CHROMIUM } = require(path.join(ROOT, 'tests', 'ui', 'harness.js'));

(async () => {
  const { chromium } = require(path.join(ROOT, 'node_modules', 'playwright-core'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-shell-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // test traffic stays on loopback
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  try {
    const page = await context.newPage();
    await page.goto(process.argv[2]);
    await page.waitForFunction(() => {
      const items = [...document.querySelectorAll('li')].map((li) => li.textContent);
      return items.includes('PAGE done') && items.some((t) => t.startsWith('EVENT log') && t.includes('用户取消了当前操作'));
    }, null, { timeout: 60000 });
    const items = await page.$$eval('li', (els) => els.map((e) => e.textContent));
    process.stdout.write(JSON.stringify(items) + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
