// The checks and diagnostics piece under node with a recording invoke: the connection check
// (its answer, a late answer, a failure), the page and the inline report drawn from the codes
// in both languages, the report as text, the latency pollers and their chart, the route sync
// and the export.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');
const { CHINESE, chineseIn } = require('./chinese.js');

const RUN = { id: 'a1b2c3d4', name: 'Box', state: 'running', vpn: 'down', last_error: 'gateway_unreachable: x', routes: [], lan: [] };
const OFF = { id: 'b1b2c3d4', name: 'Idle', state: 'poweroff', vpn: '', routes: [], lan: [] };

// A failing check as the native side words it: forwarder gone, gateway refused, VPN down.
const FAIL = {
  items: [
    { id: 'vm', level: 'ok', hint: '', data: {} },
    { id: 'forwarder', level: 'fail', hint: 'reconnect', data: {} },
    { id: 'gateway', level: 'fail', hint: 'gateway_down', data: {} },
    { id: 'vpn', level: 'fail', hint: 'reconnect', data: { state: 'down' } },
    { id: 'exit', level: 'fail', hint: 'reconnect', data: { country: 'JP' } },
    { id: 'agent', level: 'fail', hint: 'gateway_down', data: { code: 'gateway_unreachable', stage: 'vpn' } },
  ],
  overall: 'fail',
  net: {
    proxy: { app: 'clash_verge', tun: 'Meta', sys_proxy: 'local', fake_ip: false, ports: [7890, 7897] },
    hops: [
      { id: 'dns', level: 'skip', code: 'ip', ms: null },
      { id: 'tcp', level: 'fail', code: 'refused', ms: null },
      { id: 'tls', level: 'skip', code: 'no_tcp', ms: null },
      { id: 'exit', level: 'fail', code: 'gateway_unreachable', ms: null },
    ],
    stuck: 'tcp',
    advice: 'proxy_rule',
    rule_kind: 'clash',
    rule: 'rules:\n  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n  - DOMAIN,<gw>,DIRECT\n',
    gw: '127.0.0.1',
    gw_kind: 'ip',
  },
  chain: { vm_name: 'Box', host_ip: '203.0.113.7', host_country: 'CN', gw_region: 'JP', exit_ip: '198.51.100.9', exit_country: 'JP',
    route: 'core_alt', via_proxy: true, routes: ['reality', 'reality-alt'], route_pin: '', route_ok: null, route_ms: null },
};

async function page({ lang = 'en', answers = {}, vms = [RUN, OFF], selected = RUN.id } = {}) {
  const p = await consolePage({ lang, answers, vms, selected });
  p.hook = (name, ...args) => p.ev('hook')(name, ...args);
  return p;
}

const clone = (x) => JSON.parse(JSON.stringify(x));

test('a check: loading, then the report; a failure in the interface language; a late answer lands nowhere', async () => {
  let release;
  const p = await page({ answers: { check_connection: () => new Promise((r) => { release = r; }) } });
  const run = p.act('check-conn', { id: RUN.id });
  assert.equal(p.S.conn.loading, true);
  assert.match(p.hook('netInline', p.S.vms.vms[0]), /class="chk wait" role="status">Checking/);
  release(clone(FAIL));
  await run;
  assert.deepEqual(p.calls.filter((c) => c[0] === 'check_connection'), [['check_connection', { id: RUN.id }]]);
  assert.equal(p.S.conn.vmId, RUN.id);
  assert.equal(p.S.conn.report.overall, 'fail');
  assert.equal(p.S.conn.at, 1_000_000);

  // An operation clears the report while a second check runs: its answer is dropped.
  const late = p.act('check-conn', { id: RUN.id });
  p.S.conn = null;
  release(clone(FAIL));
  await late;
  assert.equal(p.S.conn, null, 'the cleared report stays cleared');
  // A newer check for another machine wins over the older one's answer.
  const first = p.act('check-conn', { id: RUN.id });
  const firstDone = release;
  const second = p.act('check-conn', { id: OFF.id });
  firstDone(clone(FAIL));
  await first;
  assert.deepEqual(clone(p.S.conn), { vmId: OFF.id, loading: true });
  release({ items: [{ id: 'vm', level: 'fail', hint: 'start_vm', data: {} }], overall: 'fail', net: FAIL.net, chain: {} });
  await second;
  assert.equal(p.S.conn.vmId, OFF.id);

  for (const [lang, want] of [['en', "The check didn&#39;t complete: This virtual machine was not found"], ['zh', '没有检测成功：找不到这台虚拟机']]) {
    const f = await page({ lang, answers: { check_connection: new Error('找不到这台虚拟机') } });
    await f.act('check-conn', { id: RUN.id });
    assert.ok(!f.S.conn.report);
    f.S.netVm = RUN.id;
    const html = f.ev('vNet()');
    assert.match(html, /class="err" role="alert">/);
    assert.ok(html.includes(want), html);
  }
});

test('the network page draws every code of the report in words, in both languages', async () => {
  for (const lang of ['en', 'zh']) {
    const routed = Object.assign({}, RUN, { routes: ['reality', 'reality-alt'] });
    const p = await page({ lang, vms: [routed, OFF], answers: { check_connection: clone(FAIL), list_vms: () => p.S.vms } });
    await p.act('open-net', { id: RUN.id });
    assert.equal(p.S.view, 'net');
    const html = p.ev('vNet()');
    const items = [...html.matchAll(/<li class="chk (ok|warn|fail)" data-id="([a-z]+)">/g)].map((m) => m[2] + ':' + m[1]);
    assert.deepEqual(items, ['vm:ok', 'forwarder:fail', 'gateway:fail', 'vpn:fail', 'exit:fail', 'agent:fail']);
    const hops = [...html.matchAll(/<li class="hop ([a-z]+)" data-hop="([a-z]+)">/g)].map((m) => m[2] + ':' + m[1]);
    assert.deepEqual(hops, ['dns:skip', 'tcp:fail', 'tls:skip', 'exit:fail']);
    const nodes = [...html.matchAll(/<li class="cn ([a-z]+)">/g)].map((m) => m[1]);
    assert.deepEqual(nodes, ['ok', 'fail', 'fail', 'fail'], 'the road is lit by its checks');
    assert.ok(html.includes('data-act="copy-rule"'));
    assert.ok(html.includes('DOMAIN,&lt;gw&gt;,DIRECT'), 'the rule is text, never markup');
    assert.ok(html.includes('data-act="set-route" data-id="a1b2c3d4" data-r="reality-alt"'), 'a failing check offers the other routes');
    // The page's own button is the one to press again, not the console's Retry.
    assert.ok(html.includes(lang === 'en' ? 'press Check again above' : '点上面的「重新检测」') && !html.includes('Retry') && !html.includes('「重试」'));
    if (lang === 'en') {
      for (const s of ["This computer can't reach the gateway; check the network or the proxy settings.", 'Refused', 'Clash Verge is running',
        'The TUN adapter Meta holds the default route', 'Local proxy ports 7890, 7897', 'Direct rule for Clash / Mihomo',
        'Proxy software on this computer is interfering', 'Route: Backup protocol', 'reaching the gateway through the local proxy',
        "The VM can't reach the gateway", '203.0.113.7 · China', 'Found a problem']) assert.ok(html.replace(/&#39;/g, "'").includes(s), s);
      const text = html.replace(/<[^>]*>/g, ' ');
      assert.deepEqual(chineseIn(text), [], 'no Chinese on the English page');
    } else {
      for (const s of ['这台电脑连不上网关，请检查网络或代理设置。', '连接被拒绝', '正在运行 Clash Verge', '发现问题']) assert.ok(html.includes(s), s);
    }
    assert.deepEqual(p.warnings, [], 'every text the page asked for exists');
  }
});

test('every hint, hop code, advice, level and item has its words in both languages', async () => {
  for (const lang of ['en', 'zh']) {
    const p = await page({ lang });
    const hops = p.ev('HOP_CODES');
    for (const [id, codes] of Object.entries(hops)) {
      for (const code of codes) {
        const s = p.ev('hopText')({ id, code });
        assert.ok(s && !s.startsWith('hop.') && !/^(Result|结果) /.test(s), `${lang} ${id}/${code}`);
      }
    }
    for (const h of p.ev('CONN_HINTS')) assert.ok(!p.ev('hintText')(h).startsWith('conn.'), h);
    for (const a of p.ev('NET_ADVICE')) assert.ok(!p.ev('adviceText')(a).startsWith('adv.'), a);
    for (const id of p.ev('CONN_ITEMS')) assert.ok(!p.ev('itemLabel')({ id }).startsWith('conn.'), id);
    // An unknown code is shown as it came, escaped, never as a missing key.
    assert.match(p.ev('hopText')({ id: 'tcp', code: '<new>' }), /<new>/);
    p.S.netVm = RUN.id;
    p.S.conn = { vmId: RUN.id, report: { items: [{ id: 'vpn', level: 'odd', hint: 'nope', data: { state: '<b>' } }], overall: 'odd', net: null, chain: null }, at: 0 };
    const html = p.ev('vNet()');
    assert.match(html, /<li class="chk fail" data-id="vpn">/, 'an unknown level reads as a failure');
    assert.ok(html.includes('&lt;b&gt;') && !html.includes('<b><b>'), 'a state from the machine is escaped');
    assert.deepEqual(p.warnings, []);
  }
});

test('the report as text: verdict, checks, network, advice and rule; no Chinese in English', async () => {
  const en = await page({ lang: 'en' });
  const text = en.hook('connText', clone(FAIL));
  const lines = text.split('\n');
  assert.equal(lines[0], 'Connection check: Found a problem');
  assert.equal(lines[2], "[problem] Local forwarder: Not running (Try \"Reconnect\".)");
  assert.equal(lines[3], "[problem] Gateway: Can't be reached (This computer can't reach the gateway; check the network or the proxy settings.)");
  assert.ok(lines.includes('Network self-check: stuck at "TCP connect"'));
  assert.ok(lines.includes('TCP connect: Refused'));
  assert.ok(lines.includes('  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve'));
  assert.doesNotMatch(text, CHINESE);
  const zh = (await page({ lang: 'zh' })).hook('connText', clone(FAIL));
  assert.match(zh, /^连接检测：发现问题\n\[正常\] 虚拟机：正在运行\n/);
  assert.equal(en.hook('connText', null), '');
});

// A report whose checks all passed while a probe of this computer's network failed, a program
// takes the gateway's connection over without being recognised, and the machine's agent names
// its last step: the page and the copied text say only what is true, in plain words.
test('the verdict follows the worst line, the proxy lines agree and no internal word shows', async () => {
  const r = clone(FAIL);
  r.items = r.items.map((it) => ({ ...it, level: 'ok', hint: '', data: it.id === 'agent' ? { stage: 'done' } : it.data }));
  r.overall = 'ok';
  r.net.proxy = { app: '', tun: '', sys_proxy: 'none', fake_ip: false, ports: [] };
  r.net.hops = [
    { id: 'dns', level: 'ok', code: 'ip', ms: null },
    { id: 'tcp', level: 'warn', code: 'default_only', ms: 3 },
    { id: 'tls', level: 'fail', code: 'timeout', ms: null },
    { id: 'exit', level: 'ok', code: 'up', ms: null },
  ];
  r.net.stuck = 'tls';
  r.net.advice = 'proxy_rule';
  const words = {
    en: { verdict: 'Found a problem', fine: 'The connection is fine', clean: 'No proxy software found', unknown: 'No known proxy program' },
    zh: { verdict: '发现问题', fine: '连接正常', clean: '没有发现代理软件', unknown: '没有认出是哪个代理软件' },
  };
  for (const lang of ['en', 'zh']) {
    const w = words[lang];
    const p = await page({ lang });
    p.S.netVm = RUN.id;
    p.S.conn = { vmId: RUN.id, report: clone(r), at: 0 };
    const html = p.ev('vNet()');
    assert.match(html, new RegExp(`<p class="conn-v fail">[\\s\\S]*?<b>${w.verdict}</b>`), lang);
    assert.ok(!html.includes(w.fine), `${lang}: no "fine" above a failed line`);
    assert.ok(!html.includes(w.clean) && html.includes(w.unknown), `${lang}: the proxy line agrees with the advice`);
    assert.ok(!/done|step/.test(html.replace(/<[^>]*>/g, ' ')), `${lang}: the agent's step word stays inside`);
    assert.match(p.hook('netInline', p.S.vms.vms[0]), new RegExp(`<b>${w.verdict}</b>`));
    const text = p.hook('connText', clone(r));
    assert.ok(text.startsWith(lang === 'en' ? 'Connection check: Found a problem' : '连接检测：发现问题'), text);
    assert.ok(!text.includes(w.clean) && text.includes(w.unknown), text);
    if (lang === 'en') assert.deepEqual(chineseIn(text), [], 'the copied English report');
  }
  // The copied English report lists what it found with English separators.
  const en = (await page({ lang: 'en' })).hook('connText', clone(FAIL));
  assert.ok(en.includes('Local proxy: Clash Verge is running; The TUN adapter Meta holds the default route;'), en);
});

test('open-net shows a report already made for the machine and checks otherwise; the problem card carries the inline report', async () => {
  const p = await page({ answers: { check_connection: clone(FAIL), list_vms: () => p.S.vms } });
  p.S.conn = { vmId: RUN.id, report: clone(FAIL), at: 5 };
  await p.act('open-net', { id: RUN.id });
  assert.equal(p.calls.filter((c) => c[0] === 'check_connection').length, 0);
  assert.equal(p.S.netVm, RUN.id);
  await p.act('open-net', { id: OFF.id });
  assert.equal(p.calls.filter((c) => c[0] === 'check_connection').length, 1);

  // A dropped VPN: the console checks by itself once, and the card shows what failed.
  const c = await page({ answers: { check_connection: clone(FAIL) } });
  c.S.view = 'dash';
  c.html();
  const auto = c.runTimers();
  assert.equal(auto.length >= 1, true);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(c.calls.filter((x) => x[0] === 'check_connection'), [['check_connection', { id: RUN.id }]]);
  const card = c.html();
  assert.match(card, /<section class="card conn-inl" aria-label="Connection check">/);
  assert.ok(card.includes('<b>Local forwarder</b> · Try &quot;Reconnect&quot;.'), card);
  assert.ok(card.includes('data-act="open-net" data-id="a1b2c3d4">See the whole check</button>'));
  assert.ok(!card.includes('<b>Virtual machine</b>'), 'only what is not ok is listed');
});

test('latency: three pollers for the selected running machine, gaps for missing times, unsupported series hidden', async () => {
  let entry = 42;
  let full = { supported: true, ms: 300 };
  let gwx = { supported: false };
  const p = await page({ answers: { vm_latency: () => entry, vm_full_latency: () => full, vm_gateway_exit_latency: () => gwx } });
  p.S.vms.vms[0].vpn = 'up';
  p.S.view = 'dash';
  const tick = async (fn) => { await p.ev(fn)(); p.ctx.__now += 3000; };
  await tick('latEntry');
  entry = null;
  await tick('latEntry');
  entry = 9999;
  await tick('latEntry');
  await tick('latFull');
  await tick('latGatewayExit');
  let chart = p.hook('latBody', p.S.vms.vms[0]);
  assert.equal((chart.match(/class="lat-entry" d="M/g) || []).length, 1);
  const d = /class="lat-entry" d="([^"]*)"/.exec(chart)[1];
  assert.equal((d.match(/M/g) || []).length, 2, 'a missing time breaks the line');
  assert.match(chart, /class="lat-full"/);
  assert.ok(!/class="lat-gwx"/.test(chart), 'no gateway samples while the service does not measure');
  assert.match(chart, /scale up to 10000 ms/);
  assert.match(chart, /To the entry<b>9999 ms<\/b>/);

  // The service measures the gateway leg: the whole-way poller pauses and its series goes.
  gwx = { supported: true, samples: [{ t: p.ctx.__now - 1000, gateway_exit_ms: 80, exit_target_ms: null }, { t: 'x', gateway_exit_ms: 1 }] };
  await tick('latGatewayExit');
  const calls = p.calls.filter((c) => c[0] === 'vm_full_latency').length;
  await tick('latFull');
  assert.equal(p.calls.filter((c) => c[0] === 'vm_full_latency').length, calls);
  chart = p.hook('latBody', p.S.vms.vms[0]);
  assert.match(chart, /Gateway to exit<b>80 ms<\/b>/);
  assert.ok(!/lat-full/.test(chart));
  full = { supported: false };

  // Not on the console, or the selected machine is off: nothing is asked.
  const before = p.calls.length;
  p.S.view = 'settings';
  await p.ev('latEntry')();
  p.S.view = 'dash';
  p.S.vms.selected = OFF.id;
  await p.ev('latEntry')();
  assert.equal(p.calls.length, before);
  assert.equal(p.hook('latBody', p.S.vms.vms[1]), '', 'no chart for a machine that is off');
  assert.match(p.hook('latBody', Object.assign({}, RUN, { id: 'new' })), /Measuring latency/);
});

test('route sync copies the live route result into the shown report', async () => {
  const p = await page({ answers: { list_vms: () => ({ vms: [Object.assign({}, RUN, { route_ok: true, route_ms: 120 }), OFF], selected: RUN.id }) } });
  let renders = 0;
  p.ctx.__r = () => { renders++; };
  p.ev('render = () => __r()');
  p.S.view = 'net';
  p.S.conn = { vmId: RUN.id, report: clone(FAIL), at: 1 };
  await p.ev('routeSync')();
  assert.equal(p.S.conn.report.chain.route_ok, true);
  assert.equal(p.S.conn.report.chain.route_ms, 120);
  assert.equal(renders, 1);
  await p.ev('routeSync')();
  assert.equal(renders, 1, 'unchanged: no render');
  p.S.conn.report.chain.routes = [];
  const n = p.calls.length;
  await p.ev('routeSync')();
  assert.equal(p.calls.length, n, 'a report without routes is not synced');
});

test('export: the saved path is shown, a cancelled dialog says nothing, a failure says why; one export at a time', async () => {
  let answer = '/home/u/pexil-diag-20260301-120000.txt';
  let release = null;
  const p = await page({ answers: { export_diagnostics: () => (release ? new Promise((r) => { const go = release; release = null; go(r); }) : answer) } });
  await p.act('export-diag');
  assert.deepEqual(p.toasts, ['Diagnostics saved to /home/u/pexil-diag-20260301-120000.txt']);
  assert.equal(p.S.exporting, false);
  p.S.session.email = 'a@b.c';
  const row = p.ev('setItems()').find((r) => r.c === 'diag' && /export-diag/.test(r.ctl));
  assert.ok(row, 'the export row is on the settings page');
  assert.match(row.extra, /Last export: \/home\/u\/pexil-diag-20260301-120000\.txt/);

  answer = null;
  await p.act('export-diag');
  assert.equal(p.toasts.length, 1, 'a cancelled save dialog is no failure');
  p.ev('S.exportPath = ""');
  answer = new Error('Permission denied');
  const f = await page({ answers: { export_diagnostics: answer } });
  await f.act('export-diag');
  assert.deepEqual(f.toasts, ["Export didn't work: Permission denied"]);

  let held;
  release = (r) => { held = r; };
  const one = p.act('export-diag');
  await p.act('export-diag');
  held('/x.txt');
  await one;
  assert.equal(p.calls.filter((c) => c[0] === 'export_diagnostics').length, 3, 'the second click while exporting asks nothing');
});

test('the diagnostics switch: read when the settings page loads, turned by its row, left as it was when refused', async () => {
  let on = true;
  const p = await page({ answers: { diag_enabled: () => on, close_action: '', install_id: 'inst-1', set_diag_enabled: (a) => { on = a.on; return null; } } });
  p.S.session.email = 'a@b.c';
  await p.ev('VIEWS.settings.load')();
  const row = () => p.ev('setItems()').find((r) => /data-act="toggle-diag"/.test(r.ctl || ''));
  assert.match(row().ctl, /class="sw on" role="switch" aria-checked="true"/);
  assert.match(row().extra, /inst-1/);
  await p.act('toggle-diag');
  assert.deepEqual(p.calls.find((c) => c[0] === 'set_diag_enabled'), ['set_diag_enabled', { on: false }]);
  assert.equal(on, false);
  assert.match(row().ctl, /class="sw" role="switch" aria-checked="false"/);

  const refused = await page({ answers: { set_diag_enabled: new Error('BAD_REQUEST|x') } });
  refused.S.diagOn = true;
  await refused.act('toggle-diag');
  assert.equal(refused.S.diagOn, true);
  assert.equal(refused.toasts.length, 1);
});
