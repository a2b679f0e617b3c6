// The installing view in headless Chromium against pexil-headless, in both themes and both
// languages: the step list, the bars, the download line and the placed-file hint drawn
// with the design variables, nothing spilling sideways, readable text. Screens are saved
// under tests/ui/artifacts/ to be looked at.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { browserSuite, openShell } = require(path.join(__dirname, '..', 'ui', 'harness.js'));

const ARTIFACTS = path.join(__dirname, '..', 'ui', 'artifacts');
let host;
let browser;
const skip = browserSuite('installing view tests', {
  browser: { viewport: { width: 1000, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  },
});

const MB = 1048576;

for (const theme of ['light', 'dark']) {
  for (const lang of ['zh', 'en']) {
    test(`installing view, ${lang}, ${theme} theme`, { skip }, async () => {
      const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.theme': theme } });
      await page.evaluate((mb) => {
        S.view = 'installing';
        S.imageStatus = { available: true, file_name: 'pexil-2026.10.25.ova', local_dir: '/home/u/.local/share/PEXIL/images' };
        S.progress = { step: 'image', pct: 50, msg: '已下载 1000 / 2000 MB', done: 1000 * mb, total: 2000 * mb, delta: true };
        S.dl = { speed: 10485760, samples: [] };
        render();
      }, MB);
      await page.evaluate(() => document.fonts.ready);
      const got = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const spills = [...document.querySelectorAll('.inst, .inst *')].filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible');
        const bar = q('.inst-all .thin i');
        return {
          text: q('.inst').textContent,
          overall: q('.inst-all .num').textContent,
          barShare: bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width,
          barColour: getComputedStyle(bar).backgroundColor,
          clay: getComputedStyle(document.documentElement).getPropertyValue('--clay').trim(),
          states: [...document.querySelectorAll('.inst .steps li')].map((li) => li.className),
          hint: !!q('.inst [data-act="use-local-image"]') && !!q('.inst [data-act="open-image-dir"]'),
          spills: spills.length,
          wide: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        };
      });
      assert.equal(got.overall, '45%');
      assert.ok(Math.abs(got.barShare - 0.45) < 0.02, `bar ${got.barShare}`);
      assert.deepEqual(got.states, ['done', 'now', 'wait']);
      assert.ok(got.hint);
      assert.ok(got.text.includes('10 MB/s'));
      assert.ok(got.text.includes(lang === 'zh' ? '约剩 2 分钟' : 'about 2 min left'));
      assert.ok(got.text.includes('pexil-2026.10.25.ova'));
      assert.equal(got.wide, false);
      assert.equal(got.spills, 0);
      const hex = got.clay.replace('#', '');
      const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
      assert.equal(got.barColour, `rgb(${rgb.join(', ')})`);
      await page.screenshot({ path: path.join(ARTIFACTS, `images-installing-${lang}-${theme}.png`) });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}
