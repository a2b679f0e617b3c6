// The two dictionaries stay in step: same keys (but the English-only singular forms) and the
// same placeholders in both texts of every key.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageDict } = require('./load.js');
const { CHINESE } = require('./chinese.js');

let DICT;
test.before(async () => { DICT = await pageDict(); });
// English-only singular forms end in "_1".
const EN_ONLY = { has: (k) => /_1$/.test(k) };
const holes = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('zh and en hold the same keys', () => {
  const zh = Object.keys(DICT.zh);
  const en = Object.keys(DICT.en);
  assert.deepEqual(zh.filter((k) => !(k in DICT.en)), [], 'keys missing in English');
  assert.deepEqual(en.filter((k) => !(k in DICT.zh) && !EN_ONLY.has(k)), [], 'keys missing in Chinese');
});

test('every pair uses the same placeholders', () => {
  const bad = Object.keys(DICT.zh).filter((k) => k in DICT.en && holes(DICT.zh[k]).join() !== holes(DICT.en[k]).join());
  assert.deepEqual(bad, []);
});

test('keys are dotted lower snake case and every text is a non-empty string', () => {
  for (const lang of ['zh', 'en']) {
    for (const [k, v] of Object.entries(DICT[lang])) {
      assert.match(k, /^[a-z][a-z0-9_]*(\.[a-z0-9_]+){1,2}$/, k);
      assert.equal(typeof v, 'string', k);
      assert.notEqual(v.trim(), '', `${lang} ${k}`);
    }
  }
});

test('the English texts hold no Chinese, full-width punctuation included', () => {
  // The language switch names Chinese in Chinese, as every language switch does; the settings'
  // search words are never shown and find a setting in either language.
  const shownEnglish = ([k]) => k !== 'lang.zh' && !/\.kw_/.test(k);
  const bad = Object.entries(DICT.en).filter((e) => shownEnglish(e) && CHINESE.test(e[1])).map(([k, v]) => `${k}: ${v}`);
  assert.deepEqual(bad, []);
});
