// The proxy service page under node with a recording invoke: what the switch says and allows
// by the status object, the switch-on road (introduction, conflicts, the TUN take refused
// beside another TUN device, a failed start), a take change while on, the node list's
// filters, the rules dialog's domains as the native side stores them, the 3-second refresh
// and both languages.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');
const { CHINESE } = require('./chinese.js');

// A status as the native side answers it (defaults of a fresh install, service allowing).
function status(over = {}) {
  return {
    supported: true, cli_supported: true, known: true, allowed: true, reason: '', on: false, want: false, port: 7899,
    mode: 'rule', pick: 'auto', cli_env: false, intro_done: true, now_id: null, now_name: '', now_ms: null,
    nodes: [
      { id: 1, name: '东京 1', region: 'jp', ms: 120 },
      { id: 7, name: '香港 7', region: 'hk', ms: 0 },
      { id: 12, name: '新加坡', region: 'sg', ms: null },
      { id: 3, name: 'Osaka', region: 'jp', ms: 45 },
    ],
    taken: '', err: '', block: [], take: 'sys', tun_supported: true, on_tun: false, rules: [], no_builtin: false,
    builtin: ['qq.com', 'baidu.com'], ...over,
  };
}

// Values made in the page's context, comparable with this one's.
const plain = (x) => JSON.parse(JSON.stringify(x));

async function page({ lang = 'zh', st = status(), answers = {} } = {}) {
  const p = await consolePage({ lang, answers: { hp_status: () => p.st, ...answers } });
  p.st = st;
  p.S.view = 'proxy';
  p.S.hp = st;
  p.html = () => p.ev('viewHtml()') + p.ev('dialogHtml()');
  p.names = () => p.calls.map((c) => c[0]);
  return p;
}

test('the switch: usable when on or allowed; why not in words; the start error only when wanted or of the TUN take', async () => {
  const p = await page();
  const why = (over) => p.ev('hpWhyOff')(status(over));
  const shown = (over) => p.ev('hpShownErr')(status(over));
  const cases = [
    // [status fields, can switch, why-off text, shown error]
    [{}, true, '', ''],
    [{ on: true, allowed: false }, true, '', ''],
    [{ allowed: false, reason: 'no_sub' }, false, '需要有效的订阅才能用代理服务', ''],
    [{ allowed: false, reason: 'abc' }, false, '代理服务现在不能用（abc）', ''],
    [{ known: false, allowed: false, err: 'HP_OLD|后台还不支持代理服务' }, false, '后台还不支持代理服务', ''],
    [{ known: false, allowed: false }, false, '还没取到代理服务的状态', ''],
    [{ err: '内核退出了（exit code: 1）' }, true, '', ''],
    [{ err: '内核退出了（exit code: 1）', want: true }, true, '', '内核退出了（exit code: 1）'],
    [{ err: '内核退出了（exit code: 1）', want: true, on: true }, true, '', ''],
    [{ err: 'HP_TUN_RESUME', take: 'tun' }, true, '', '上次开着全局 TUN。全局 TUN 每次都要管理员确认，所以没有自动打开，需要时请手动打开。'],
    [{ err: 'HP_TUN_DENIED|你取消了管理员权限的确认', take: 'tun' }, true, '', '你取消了管理员权限的确认'],
    // Back on the system proxy, the TUN take's errors are not shown, wanted on or not.
    [{ err: 'HP_TUN_RESUME' }, true, '', ''],
    [{ err: 'HP_TUN_DENIED|你取消了管理员权限的确认' }, true, '', ''],
    [{ err: 'HP_TUN_HELPER|管理员进程没有和客户端接上就退出了（退出码 1）', want: true }, true, '', ''],
    [{ err: 'HP_TUN_GONE', take: 'tun', want: true }, true, '', '全局 TUN 的管理员进程已经退出，代理服务已关闭'],
    [{ err: 'HP_NO_SUB', want: true }, true, '', '需要有效的订阅才能用代理服务'],
  ];
  for (const [over, can, w, e] of cases) {
    const label = JSON.stringify(over);
    assert.equal(p.ev('hpCanSwitch')(status(over)), can, label);
    assert.equal(why(over), w, label);
    assert.equal(shown(over), e, label);
  }
  p.S.hp = status({ allowed: false, reason: 'no_nodes' });
  assert.match(p.html(), /data-act="hp-toggle" disabled/);

  // A refused TUN start, then the user goes back to the system proxy: the native side keeps
  // the last error; the page under "off" no longer shows it.
  const denied = 'HP_TUN_DENIED|你取消了管理员权限的确认';
  const q = await page({ st: status({ take: 'tun', err: denied }), answers: { hp_set: (a) => (q.st = status({ take: a.take, err: denied })) } });
  q.ev('render = () => {}');
  assert.match(q.html(), /class="hp-err" role="alert">.*你取消了管理员权限的确认/);
  await q.act('hp-take', { v: 'sys' });
  assert.equal(q.S.hp.take, 'sys');
  assert.doesNotMatch(q.html(), /你取消了管理员权限的确认/);
});

test('switching on: the introduction once, then the conflicts; the TUN take is refused beside another TUN device', async () => {
  let checks = [{ kind: 'app', app: 'clash_verge', detail: '' }, { kind: 'tun', app: 'clash_verge', detail: 'Meta' }];
  const p = await page({
    st: status({ intro_done: false, take: 'tun' }),
    answers: {
      hp_set: (a) => { p.st = status({ ...p.st, intro_done: a.introDone === undefined ? p.st.intro_done : a.introDone, take: a.take || p.st.take }); return p.st; },
      hp_check: () => checks,
      hp_enable: () => status({ on: true, want: true, on_tun: p.st.take === 'tun', take: p.st.take, now_id: 3, now_name: 'Osaka', now_ms: 45 }),
    },
  });
  await p.act('hp-toggle');
  assert.equal(p.S.dialog.type, 'hpintro');
  assert.deepEqual(p.names(), []);
  await p.act('hp-intro-ok');
  assert.deepEqual(p.calls.slice(0, 2), [['hp_set', { introDone: true }], ['hp_check', {}]]);
  assert.equal(p.S.dialog.type, 'hpconflict');
  const dlg = p.html();
  assert.match(dlg, /正在运行代理软件：Clash Verge/);
  assert.match(dlg, /另一个程序的 TUN 网卡（Meta）占着默认路由/);
  assert.match(dlg, /data-act="hp-anyway" disabled/, 'no global TUN beside another TUN device');
  await p.act('hp-anyway');
  assert.ok(!p.names().includes('hp_enable'));

  // The other device goes; checking again finds only the proxy program, which the user accepts.
  checks = [{ kind: 'app', app: 'clash_verge', detail: '' }];
  await p.act('hp-recheck');
  assert.equal(p.S.dialog.type, 'hpconflict');
  assert.doesNotMatch(p.html(), /hp-anyway" disabled/);
  await p.act('hp-anyway');
  assert.equal(p.S.dialog, null);
  assert.equal(p.names().filter((n) => n === 'hp_enable').length, 1);
  assert.deepEqual(p.calls.find((c) => c[0] === 'hp_enable'), ['hp_enable', { on: true }]);
  assert.equal(p.S.hp.on, true);
  assert.match(p.html(), /已开启 · 全局 TUN/);
  assert.match(p.html(), /当前节点：<b>Osaka<\/b> <span class="hp-ms good">45 ms<\/span>/);

  // Off again: no introduction, no check.
  p.calls.length = 0;
  p.st = status({ intro_done: true });
  await p.act('hp-toggle');
  assert.deepEqual(p.calls, [['hp_enable', { on: false }]]);
});

test('a failed start is said and the status read again; a new take while on stops and starts in it', async () => {
  let fail = true;
  const p = await page({
    answers: {
      hp_check: [],
      hp_enable: () => {
        if (fail) throw new Error('HP_NOCORE|没有可用的内置内核');
        return status({ on: true, take: p.st.take });
      },
      hp_set: (a) => { p.st = status({ take: a.take }); return p.st; },
    },
  });
  p.ev('render = () => {}');
  await p.act('hp-toggle');
  assert.deepEqual(p.names(), ['hp_check', 'hp_enable', 'hp_status']);
  assert.deepEqual(p.calls[2], ['hp_status', { refresh: false }]);
  assert.deepEqual(p.toasts, ['没有可用的内置内核']);
  assert.equal(p.S.hpStarting, false);

  fail = false;
  p.S.hp = status({ on: true });
  p.calls.length = 0;
  await p.act('hp-take', { v: 'tun' });
  assert.deepEqual(p.names(), ['hp_set', 'hp_check', 'hp_enable']);
  assert.deepEqual(p.calls[0], ['hp_set', { take: 'tun' }]);
  assert.equal(p.S.hp.take, 'tun');
  // The same take again changes nothing.
  p.calls.length = 0;
  await p.act('hp-take', { v: 'tun' });
  assert.deepEqual(p.calls, []);
});

test('mode, node, command line, test, retake and copying reach their commands', async () => {
  const p = await page({ answers: { hp_set: () => status(), hp_test: () => status(), hp_retake: () => status() } });
  p.ctx.navigator = { clipboard: { writeText: async (x) => { p.copied = x; } } };
  await p.act('hp-mode', { v: 'global' });
  await p.act('hp-mode', { v: 'nonsense' });
  await p.act('hp-pick', { v: '12' });
  await p.act('hp-pick', { v: 'auto' });
  await p.act('hp-cli');
  await p.act('hp-test');
  await p.act('hp-retake');
  assert.deepEqual(p.calls, [['hp_set', { mode: 'global' }], ['hp_set', { pick: '12' }], ['hp_set', { pick: 'auto' }],
    ['hp_set', { cli: true }], ['hp_test', {}], ['hp_retake', {}]]);
  assert.equal(p.S.hpTesting, false);
  await p.act('hp-copy-cmd');
  assert.equal(p.copied, 'export http_proxy=http://127.0.0.1:7899 https_proxy=http://127.0.0.1:7899 HTTP_PROXY=http://127.0.0.1:7899 HTTPS_PROXY=http://127.0.0.1:7899');
  await p.act('hp-copy');
  assert.equal(p.copied, '127.0.0.1:7899');
});

test('the node list: search by name or region, one region, latency order with the unmeasured last; the one in use', async () => {
  const p = await page({ lang: 'en' });
  const list = (o) => p.ev('hpNodeList')(status().nodes, o).map((n) => n.id);
  assert.deepEqual(list({}), [1, 7, 12, 3]);
  assert.deepEqual(list({ sort: 'ms' }), [3, 1, 7, 12]);
  assert.deepEqual(list({ region: 'jp' }), [1, 3]);
  assert.deepEqual(list({ query: 'osa' }), [3]);
  assert.deepEqual(list({ query: 'japan' }), [1, 3], 'by the region’s name');
  assert.deepEqual(list({ query: 'HK' }), [7]);
  p.S.hp = status({ on: true, pick: '3', now_id: 3, now_name: 'Osaka', now_ms: 45 });
  const html = p.html();
  assert.match(html, /aria-checked="true" data-act="hp-pick" data-v="3"><span class="hp-radio" aria-hidden="true"><\/span><span class="hp-nm"><b>Osaka<\/b><span>Japan<\/span><\/span><span class="hp-used">In use<\/span><span class="hp-ms good">45 ms<\/span>/);
  assert.match(html, /data-v="7">.*?<span class="hp-ms bad">Timed out<\/span>/);
  assert.match(html, /data-v="12">.*?<span class="hp-ms none">Not tested<\/span>/);
  p.S.hpFold = true;
  assert.doesNotMatch(p.html(), /hp-pick/);
});

test('rules: domains as the native side stores them, duplicates and bad ones refused here, saved whole', async () => {
  const p = await page({ st: status({ rules: [{ domain: 'a.example', out: 'direct' }], no_builtin: false }),
    answers: { hp_rules: (a) => status({ rules: a.rules, no_builtin: a.noBuiltin }) } });
  const norm = p.ev('hpNormDomain');
  const cases = [
    [' HTTPS://Sub.Example.COM:8443/path?q=1#frag ', 'sub.example.com'],
    ['*.*.example.com', 'example.com'],
    ['.example.com.', 'example.com'],
    ['example.com:', 'example.com'],
    ['localhost', 'localhost'],
    ['10.0.0.1', '10.0.0.1'],
    ['a'.repeat(253), 'a'.repeat(253)],
    ['a'.repeat(254), null],
    ['example.com:ab', null],
    ['a..b', null],
    ['a b.com', null],
    ['user@example.com', null],
    ['例子.com', null],
    ['', null],
  ];
  for (const [typed, want] of cases) assert.equal(norm(typed), want, typed);

  await p.act('hp-rules');
  const d = p.S.dialog;
  assert.equal(d.type, 'hprules');
  d.input = 'https://News.Example.org/x';
  await p.act('hpr-addout');
  await p.act('hpr-add');
  assert.deepEqual(plain(d.rules), [{ domain: 'a.example', out: 'direct' }, { domain: 'news.example.org', out: 'proxy' }]);
  assert.equal(d.input, '');
  d.input = 'NEWS.example.org';
  await p.act('hpr-add');
  assert.equal(d.err, '已经有 news.example.org 的规则了');
  d.input = 'bad..name';
  await p.act('hpr-add');
  assert.equal(d.err, '分流规则的域名写得不对：bad..name');
  await p.act('hpr-out', { i: '0' });
  await p.act('hpr-builtin');
  d.filter = 'news';
  assert.doesNotMatch(p.html(), /a\.example<\/span>/);
  await p.act('hpr-filter-clear');
  assert.match(p.html(), /a\.example<\/span>/);
  await p.act('hpr-save');
  assert.deepEqual(plain(p.calls.at(-1)), ['hp_rules', { rules: [{ domain: 'a.example', out: 'proxy' }, { domain: 'news.example.org', out: 'proxy' }], noBuiltin: true }]);
  assert.equal(p.S.dialog, null);
  assert.equal(p.S.hp.no_builtin, true);
});

test('a refused save keeps the dialog with the reason', async () => {
  const p = await page({ answers: { hp_rules: () => { throw new Error('HP_BAD_DOMAIN|x y'); } } });
  await p.act('hp-rules');
  await p.act('hpr-save');
  assert.equal(p.S.dialog.type, 'hprules');
  assert.equal(p.S.dialog.err, '分流规则的域名写得不对：x y');
  assert.equal(p.S.dialog.saving, false);
});

test('the 3-second refresh: only on the proxy page, not while starting, and beside the conflict dialog only', async () => {
  const p = await page();
  const poll = () => p.ev('hpPoll()');
  await poll();
  assert.deepEqual(p.calls, [['hp_status', { refresh: false }]]);
  for (const setup of ['S.view = "dash"', 'S.view = "proxy"; S.hpStarting = true', 'S.hpStarting = false; S.dialog = { type: "hprules", rules: [] }']) {
    p.ev(setup);
    await poll();
  }
  assert.equal(p.calls.length, 1);
  p.ev('S.dialog = { type: "hpconflict", items: [] }');
  await poll();
  assert.equal(p.calls.length, 2);
  // Entering the page asks for fresh nodes.
  p.ev('S.dialog = null');
  await p.ev('VIEWS.proxy.load()');
  assert.deepEqual(p.calls.at(-1), ['hp_status', { refresh: true }]);
});

test('both languages: the English page shows no Chinese but the node names; the taken banner only while on', async () => {
  const over = { on: true, taken: '10.1.2.3:3128', rules: [{ domain: 'x.example', out: 'proxy' }], block: ['blocked.example'] };
  const en = await page({ lang: 'en', st: status(over) });
  const html = en.html().replace(/<b>(东京 1|香港 7|新加坡)<\/b>/g, '');
  assert.doesNotMatch(html.replace(/<header[\s\S]*?<\/header>/, ''), CHINESE);
  assert.match(html, /The system proxy was changed to 10\.1\.2\.3:3128; browsers no longer use the proxy service\.<\/span><button class="btn sm" data-act="hp-retake">Take it back/);
  assert.match(html, /Rules of your own: 1 · built-in direct list on/);
  const zh = await page({ st: status({ ...over, taken: '-' }) });
  assert.match(zh.html(), /系统代理被关掉了/);
  const off = await page({ st: status({ ...over, on: false }) });
  assert.doesNotMatch(off.html(), /hp-taken/);
});
