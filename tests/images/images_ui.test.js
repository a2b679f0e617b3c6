// The installing view, the placed-file hint, the "noimage" dialog and the image actions
// under node, in both languages.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { scriptedPage } = require(path.join(__dirname, '..', 'ui', 'load.js'));

const page = (opts = {}) => scriptedPage({ ...opts, pieces: ['images.js'] });

const MB = 1048576;

test('speed text', async () => {
  const fmtSpeed = (await page()).ev('fmtSpeed');
  for (const [b, want] of [[1048576, '1.0 MB/s'], [10485760, '10 MB/s'], [100, '1 KB/s'], [5000, '5 KB/s'], [0, '1 KB/s']]) {
    assert.equal(fmtSpeed(b), want, String(b));
  }
});

test('overall percentage by step', async () => {
  const p = await page();
  const overall = (prog) => {
    p.ev('S').progress = prog;
    const html = p.ev('vInstalling')();
    return Number(/class="num">(\d+)%/.exec(html)[1]);
  };
  assert.equal(overall({ step: 'image', pct: 50, msg: '' }), 45);
  assert.equal(overall({ step: 'image', pct: 400, msg: '' }), 100);
  assert.equal(overall({ step: 'vpn', pct: null, msg: '' }), 96);
  assert.equal(overall({ step: 'import', pct: null, msg: '' }), 80);
  assert.equal(overall({ step: 'whatever', pct: null, msg: '' }), 5);
  assert.equal(overall({ step: 'done', pct: null, msg: '' }), 100);
});

test('download line: bytes, speed, time left, delta, in both languages', async () => {
  const cases = [
    ['zh', '已下载 1000 / 2000 MB（50%） · 10 MB/s · 约剩 2 分钟 · 增量更新：只下载有变化的部分'],
    ['en', '1000 / 2000 MB downloaded (50%) · 10 MB/s · about 2 min left · Incremental update: only the changed parts are downloaded'],
  ];
  for (const [lang, want] of cases) {
    const p = await page({ lang });
    p.ev('S').progress = { step: 'image', pct: 50, msg: '', done: 1000 * MB, total: 2000 * MB, delta: true };
    p.ev('S').dl = { speed: 10485760, samples: [] };
    assert.ok(p.ev('vInstalling')().includes(want), lang);
  }
  // More bytes than announced never shows past 100 %.
  const p = await page();
  p.ev('S').progress = { step: 'image', pct: 150, msg: '', done: 3 * MB, total: 2 * MB };
  assert.ok(p.ev('vInstalling')().includes('已下载 3 / 2 MB（100%）'));
});

test('later phases say whether the image was downloaded', async () => {
  const p = await page({ lang: 'en' });
  p.ev('S').progress = { step: 'import', pct: null, msg: '正在导入' };
  p.ev('S').sawImage = false;
  assert.ok(p.ev('vInstalling')().includes('Already available, no download needed'));
  p.ev('S').sawImage = true;
  assert.ok(p.ev('vInstalling')().includes('Downloaded and verified'));
});

test('placed-file hint escapes the native texts and falls back without a status', async () => {
  const p = await page();
  p.ev('S').imageStatus = null;
  const bare = p.ev('localImageHint')(false);
  assert.ok(bare.includes('系统文件（.ova）'));
  assert.ok(!bare.includes('class="mono"'));
  p.ev('S').imageStatus = { file_name: 'a<b>.ova', local_dir: 'C:\\Users\\x<y>' };
  const during = p.ev('localImageHint')(true);
  assert.ok(during.includes('a&lt;b&gt;.ova'));
  assert.ok(during.includes('（<span class="mono">C:\\Users\\x&lt;y&gt;</span>）'));
  assert.ok(during.includes('data-act="use-local-image"'));
  assert.ok(during.includes('data-act="open-image-dir"'));
});

test('noimage dialog shows the native message in Chinese and the dictionary text in English', async () => {
  const msg = '服务端暂时还没有这台电脑能用的虚拟机系统';
  assert.ok((await page()).ev('DLG').noimage.draw({ msg }).includes(msg));
  const en = (await page({ lang: 'en' })).ev('DLG').noimage.draw({ msg });
  assert.ok(!en.includes(msg));
  assert.ok(en.includes('The server does not have a virtual machine system for this computer yet'));
});

test('image actions call their commands', async () => {
  const p = await page({ answers: { open_image_dir: new Error('打不开文件夹') } });
  await p.ev('ACT')['use-local-image']({});
  await p.ev('ACT')['open-image-dir']({});
  assert.deepEqual(p.calls.map((c) => c[0]), ['use_local_image', 'open_image_dir']);
});
