// The piece registry on the whole page: a clash of any name, an unknown member or a text in
// one language only is refused, and a refused piece leaves nothing of itself behind.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, PAGE, PIECES, MODULES } = require('./load.js');

const page = () => loadPage({ modules: PAGE });

test('every piece on the page registered once, and all of them together', async () => {
  const p = await page();
  const names = [...p.ev('PIECES.map((x) => x.name)')];
  // Each module the page's entry imports is one piece.
  const features = PIECES;
  assert.equal(new Set(names).size, names.length);
  assert.equal(names.length, features.length, `pieces ${names} for scripts ${features}`);
  assert.ok(names.includes('shell') && names.includes('images'));
});

test('a piece that takes a taken name, names an unknown member or lacks a language is refused whole', async () => {
  const fresh = "'probe-act': () => 1";
  const cases = [
    ['a piece registered twice', `{ name: 'tips' }`, /piece tips: registered twice/],
    ['an action of another piece', `{ name: 'x', actions: { ${fresh}, 'copy-id': () => 1 } }`, /piece x: action copy-id is taken/],
    ['a view of another piece', `{ name: 'x', actions: { ${fresh} }, views: { settings: () => '' } }`, /view settings is taken/],
    ['a dialog type of another piece', `{ name: 'x', actions: { ${fresh} }, dialogs: { buy: () => '' } }`, /dialog buy is taken/],
    ['a hook another piece offers', `{ name: 'x', actions: { ${fresh} }, hooks: { loadVms: () => 1 } }`, /hook loadVms is taken/],
    ['a field of S another piece holds', `{ name: 'x', actions: { ${fresh} }, state: { vms: null } }`, /state field vms is taken/],
    ['a text key of another piece', `{ name: 'x', actions: { ${fresh} }, texts: { zh: { 'auth.hero': 'a' }, en: { 'auth.hero': 'a' } } }`, /auth\.hero is taken/],
    ['a text without English', `{ name: 'x', actions: { ${fresh} }, texts: { zh: { 'probe.a': 'a', 'probe.b': 'b' }, en: { 'probe.a': 'a' } } }`, /probe\.b has no English text/],
    ['a text without Chinese', `{ name: 'x', actions: { ${fresh} }, texts: { zh: {}, en: { 'probe.a': 'a' } } }`, /probe\.a has no Chinese text/],
    ['a misspelt member', `{ name: 'x', action: { ${fresh} } }`, /unknown member action/],
    ['an action that is no function', `{ name: 'x', actions: { 'probe-act': 'go' } }`, /action probe-act is not a function/],
    ['a dialog without a draw function', `{ name: 'x', dialogs: { probe: { cls: 'wide' } } }`, /dialog probe is not a function/],
    ['a piece without a name', `{ actions: { ${fresh} } }`, /a piece needs a name/],
  ];
  for (const [what, def, message] of cases) {
    const p = await page();
    const before = p.ev('JSON.stringify([Object.keys(ACT), Object.keys(S), Object.keys(DICT.zh), Object.keys(DICT.en), PIECES.length])');
    assert.throws(() => p.ev(`piece(${def})`), message, what);
    const after = p.ev('JSON.stringify([Object.keys(ACT), Object.keys(S), Object.keys(DICT.zh), Object.keys(DICT.en), PIECES.length])');
    assert.equal(after, before, `${what}: nothing of the refused piece stays`);
  }
});

test('a new piece joins the tables; an English-only singular form is accepted', async () => {
  const p = await page();
  p.ev(`piece({ name: 'probe', state: { probeOn: true }, views: { probe: () => 'v' },
    actions: { 'probe-act': () => 'ran' }, dialogs: { probe: { draw: () => 'd', cls: 'wide' } },
    hooks: { probeHook: (n) => n + 1 },
    texts: { zh: { 'probe.n': '{n} 个' }, en: { 'probe.n': '{n} items', 'probe.n_1': 'one item' } } })`);
  assert.equal(p.ev('S.probeOn'), true);
  assert.equal(p.ev('ACT["probe-act"]()'), 'ran');
  assert.equal(p.ev('S.dialog = { type: "probe" }; dialogHtml()'), p.ev('wrap("d", "wide")'));
  assert.equal(p.ev('hook("probeHook", 1)'), 2);
  assert.equal(p.ev('hook("noSuchHook", 1)'), undefined);
  assert.equal(p.ev('setLang("en"); t("probe.n_1")'), 'one item');
});

// The names a page module asks for by literal: hook('name'), data-act="name" in markup (the
// dictionary's texts included), act: 'name' in the problem cards' buttons.
function asked(re) {
  const fs = require('fs');
  const path = require('path');
  const found = new Map();
  for (const s of MODULES) {
    const text = fs.readFileSync(path.join(__dirname, '..', '..', 'ui', s), 'utf8');
    for (const m of text.matchAll(re)) if (!found.has(m[1])) found.set(m[1], s);
  }
  return found;
}

test('every hook a script asks for is offered by a piece on the page', async () => {
  const p = await page();
  const missing = [...asked(/\bhook\('([A-Za-z]+)'/g)].filter(([name]) => !p.ev(`typeof HOOKS[${JSON.stringify(name)}] === 'function'`));
  assert.deepEqual(missing, [], 'hooks without a provider (name, asking script)');
});

test('every action the markup names is in the action table, and every tab leads to a registered view', async () => {
  const p = await page();
  const acts = asked(/data-act=\\?"([a-z][a-z0-9-]*[a-z0-9])\\?"/g);
  for (const [k, v] of asked(/\bact: '([a-z][a-z0-9-]*)'/g)) acts.set(k, v);
  const dict = p.ev('DICT');
  for (const lang of ['zh', 'en']) {
    for (const text of Object.values(dict[lang])) for (const m of text.matchAll(/data-act="([a-z0-9-]+)"/g)) acts.set(m[1], 'dictionary');
  }
  const missing = [...acts].filter(([name]) => !p.ev(`typeof ACT[${JSON.stringify(name)}] === 'function'`));
  assert.deepEqual(missing, [], 'actions without a handler (name, where)');
  const views = JSON.parse(p.ev('JSON.stringify(NAV.flatMap((n) => n.views))'));
  assert.deepEqual(views.filter((v) => !p.ev(`!!VIEWS[${JSON.stringify(v)}]`)), [], 'tab views no piece draws');
});
