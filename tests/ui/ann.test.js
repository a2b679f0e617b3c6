// Announcements on the page: read marks (the newest 200), the bar's choice, the dialog, and
// the Markdown subset of the bodies.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, SHELL } = require('./load.js');

const SCRIPTS = [SHELL, 'ann.js'];
const plain = (o) => JSON.parse(JSON.stringify(o));
const page = (storage = memoryStorage()) => loadPage({ storage, modules: SCRIPTS });
const ann = (id, extra = {}) => ({ title: 'T' + id, body: '', level: 'info', audience: 'client', id, personal: false, ...extra });

test('read marks: ids in first-seen order without duplicates, only the newest 200 kept', async () => {
  const storage = memoryStorage();
  const p = await page(storage);
  p.ctx.ids = Array.from({ length: 250 }, (_, i) => i + 1);
  p.ev('markRead(ids.slice(0, 100)); markRead([5, 5, 1]); markRead(ids.slice(100))');
  const stored = JSON.parse(storage.map.get('pexil.ann.dismissed'));
  assert.equal(stored.length, 200);
  assert.deepEqual(stored.slice(0, 3), [51, 52, 53]);
  assert.equal(stored[199], 250);
  assert.deepEqual(plain(p.ev('annRead()')), stored);
  assert.deepEqual(plain((await page(memoryStorage())).ev('annRead()')), [], 'an absent key reads as none');
  assert.deepEqual(plain((await page(memoryStorage({ 'pexil.ann.dismissed': '{"a":1}' }))).ev('annRead()')), []);
});

test('the bar shows the first unread personal one, else warning, else the first, with the count of others', async () => {
  const p = await page();
  p.ctx.list = [ann(1), ann(2, { level: 'warning' }), ann(3, { personal: true, title: '<b>给你的</b>' })];
  p.ev('S.ann = list');
  let bar = p.ev('annBanner()');
  assert.match(bar, /^<div class="annbar" role="status">/);
  assert.match(bar, /<span class="ann-tag">专属<\/span><span class="ann-t">&lt;b&gt;给你的&lt;\/b&gt;<\/span><span class="ann-more">另有 2 条<\/span>/);
  p.ev('markRead([3])');
  bar = p.ev('annBanner()');
  assert.match(bar, /^<div class="annbar warn"/);
  assert.match(bar, /<span class="ann-t">T2<\/span><span class="ann-more">另有 1 条<\/span>/);
  assert.doesNotMatch(bar, /ann-tag/);
  p.ev('markRead([2])');
  bar = p.ev('annBanner()');
  assert.match(bar, /<span class="ann-t">T1<\/span><button/);
  assert.doesNotMatch(bar, /ann-more/);

  // "×" marks every unread one read; a new announcement brings the bar back with itself only.
  p.ev('ACT["ann-close"]()');
  assert.equal(p.ev('annBanner()'), '');
  p.ev('S.ann = [ann(9)].concat(S.ann)'.replace('ann(9)', JSON.stringify(ann(9))));
  assert.match(p.ev('annBanner()'), /<span class="ann-t">T9<\/span><button/);
  assert.deepEqual(plain(p.ev('annUnread().map((a) => a.id)')), [9]);
  assert.match(p.ev('header()'), /<button class="btn hdr-btn ann-btn" data-act="ann-open">公告<span class="ann-badge">1<\/span><\/button>/);
});

test('opening the dialog reads everything; the dialog keeps the list order and renders bodies', async () => {
  const p = await page();
  p.ctx.list = [ann(1, { personal: true, body: '**重要** 说明' }), ann(2, { level: 'warning' })];
  p.ev('S.ann = list; ACT["ann-open"]()');
  assert.deepEqual(plain(p.ev('annUnread()')), []);
  assert.equal(p.ev('S.dialog.type'), 'ann');
  const html = p.ev('dialogHtml()');
  assert.match(html, /<section class="ann"><span class="ann-tag">专属<\/span><b>T1<\/b><div class="ann-b"><p><b>重要<\/b> 说明<\/p><\/div><\/section><section class="ann warn"><b>T2<\/b><\/section>/);
  assert.match(html, /data-act="dlg-close">知道了/);
  p.ev('S.ann = []');
  assert.match(p.ev('dialogHtml()'), /<p class="muted">现在没有公告。<\/p>/);
  assert.doesNotMatch(p.ev('header()'), /ann-btn/, 'no header button without announcements');
});

test('read marks still count for this run when storage refuses or cannot be read', async () => {
  for (const st of [memoryStorage({}, { refuse: true }), Object.assign(memoryStorage(), { setItem() { throw new Error('quota'); } })]) {
    const p = await page(st);
    p.ctx.list = [ann(1), ann(2)];
    p.ev('S.ann = list; ACT["ann-close"]()');
    assert.equal(p.ev('annBanner()'), '');
  }
});

test('mdLite: escaped first, links, bold and italic, paragraphs and lists', async () => {
  const md = (await page()).ev('mdLite');
  const cases = [
    ['a **bold** word', '<p>a <b>bold</b> word</p>'],
    ['an *italic* word', '<p>an <i>italic</i> word</p>'],
    ['<script>alert(1)</script> & "q"', '<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot;</p>'],
    ['see [the docs](https://example.com/a?b=1&c=2)', '<p>see <a href="#" data-act="ann-link" data-url="https://example.com/a?b=1&amp;c=2">the docs</a></p>'],
    ['[plain](http://example.com/x)', '<p>[plain](http://example.com/x)</p>'],
    ['[js](javascript:alert(1))', '<p>[js](javascript:alert(1))</p>'],
    ['[x](https://e.com/a b)', '<p>[x](https://e.com/a b)</p>'],
    ['[a*b](https://e.com/p*q*r) and *it*', '<p><a href="#" data-act="ann-link" data-url="https://e.com/p*q*r">a*b</a> and <i>it</i></p>'],
    ['[**x**](https://e.com/**y**)', '<p><a href="#" data-act="ann-link" data-url="https://e.com/**y**"><b>x</b></a></p>'],
    ['*[a](https://e.com/x*)*', '<p>*<a href="#" data-act="ann-link" data-url="https://e.com/x*">a</a>*</p>'],
    ['["](https://e.com/")', '<p><a href="#" data-act="ann-link" data-url="https://e.com/&quot;">&quot;</a></p>'],
    ['line one\nline two\r\n\r\n- a\n* b\n  - c\nafter', '<p>line one<br>line two</p><ul><li>a</li><li>b</li><li>c</li></ul><p>after</p>'],
    ['plain\n- one\n- two\nplain again', '<p>plain</p><ul><li>one</li><li>two</li></ul><p>plain again</p>'],
    ['-not a list\n*also not*', '<p>-not a list<br><i>also not</i></p>'],
    ['', ''],
    ['   \n  ', ''],
  ];
  for (const [src, want] of cases) assert.equal(md(src), want, JSON.stringify(src));
  assert.equal(md('[' + 'x'.repeat(201) + '](https://e.com)'), '<p>[' + 'x'.repeat(201) + '](https://e.com)</p>', 'link text over 200');
  const long = 'https://e.com/' + 'a'.repeat(1994);
  assert.match(md(`[x](${long})`), /data-url=/, '2000 characters after https://');
  assert.doesNotMatch(md(`[x](${long}a)`), /data-url=/, '2001 characters after https://');
});

test('mdLite output parsed as HTML keeps every link address exactly as written', async () => {
  // A browser-free check of the mend: the data-url attribute reads back to the address.
  const md = (await page()).ev('mdLite');
  for (const url of ['https://e.com/p*q*r', 'https://e.com/**a**/b', 'https://e.com/?q=a&b=*c*', "https://e.com/it's"]) {
    const html = md(`go [here](${url}) *now*`);
    const m = /data-url="([^"]*)"/.exec(html);
    assert.ok(m, html);
    const decoded = m[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
    assert.equal(decoded, url);
    assert.match(html, /<i>now<\/i>/);
  }
});
