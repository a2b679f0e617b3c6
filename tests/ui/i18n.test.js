// Dictionary lookup, language choice and the dictionary's own consistency.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, PAGE } = require('./load.js');

test('t fills placeholders once, keeps unknown ones and falls back to Chinese', async () => {
  const p = await loadPage({ modules: PAGE });
  const t = p.ev('t');
  assert.equal(t('hdr.version'), '版本 {v}');
  assert.equal(t('hdr.version', { v: 1 }), '版本 1');
  assert.equal(t('hdr.version', { v: null }), '版本 ');
  assert.equal(t('hdr.version', { w: 1 }), '版本 {v}');
  assert.equal(t('hdr.version', { v: '{v}' }), '版本 {v}', 'a value is not expanded again');
  assert.equal(t('id.copy', { what: '$& {x}' }), '复制$& {x}（联系客服时发给我们，后台能直接搜到）');
  assert.equal(t('logout.p', { cond: 'A' }).startsWith('退出登录后，A，'), true);
  assert.deepEqual(p.warnings, []);
});

test('a key missing in both languages shows the key and warns; an English-only key too in Chinese', async () => {
  const p = await loadPage({ modules: PAGE });
  assert.equal(p.ev('t("no.such_key", {x: 1})'), 'no.such_key');
  assert.equal(p.ev('t("chat.g_read_1")'), 'chat.g_read_1');
  assert.deepEqual(p.warnings, ['[i18n] missing key no.such_key', '[i18n] missing key chat.g_read_1']);
  assert.equal(p.ev('t("toString")'), 'toString', 'inherited members are no keys');
});

test('English when chosen, Chinese for anything else stored or unreadable storage', async () => {
  const cases = [
    [{ 'pexil.lang': 'en' }, 'en', 'Console'],
    [{ 'pexil.lang': 'EN' }, 'zh', '控制台'],
    [{ 'pexil.lang': 'en-US' }, 'zh', '控制台'],
    [{}, 'zh', '控制台'],
  ];
  for (const [init, lang, text] of cases) {
    const p = await loadPage({ modules: PAGE, storage: memoryStorage(init) });
    assert.equal(p.ev('curLang()'), lang, JSON.stringify(init));
    assert.equal(p.ev('langChoice()'), lang);
    assert.equal(p.ev('t("nav.console")'), text);
  }
  const p = await loadPage({ modules: PAGE, storage: memoryStorage({}, { refuse: true }) });
  assert.equal(p.ev('curLang()'), 'zh');
  p.ev('setLang("en")');
  assert.equal(p.ev('t("nav.console")'), 'Console', 'a refused store still switches for this run');
});

test('setLang stores the choice and raises pexil-lang, any other value meaning Chinese', async () => {
  const storage = memoryStorage();
  let events = 0;
  const p = await loadPage({
    modules: PAGE,
    storage,
    globals: {
      Event: class { constructor(type) { this.type = type; } },
      dispatchEvent: (e) => { if (e.type === 'pexil-lang') events++; },
    },
  });
  p.ev('setLang("en")');
  assert.equal(storage.map.get('pexil.lang'), 'en');
  assert.equal(p.ev('t("log.copy")'), 'Copy log');
  p.ev('setLang("fr")');
  assert.equal(storage.map.get('pexil.lang'), 'zh');
  assert.equal(p.ev('curLang()'), 'zh');
  assert.equal(events, 2);
});
