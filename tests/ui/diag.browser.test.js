// The connection check and the diagnostics export in headless Chromium against
// pexil-headless, sim/service and the simulated VirtualBox, in both themes and both languages:
// the network card's button opens the check of a running machine whose gateway (a listener on
// loopback) answers, the latency chart fills from the pollers, a machine whose VPN dropped
// and whose gateway refuses gets the check by itself under its problem card, a machine that is
// off gets the one-item report, the settings page's switch writes and removes its marker, and
// its export writes the report file.
// Nothing leaves this computer: the gateways are loopback ports and the build's outside
// addresses point at loopback. Screens go to artifacts/ui/diag-*.png.
// Needs a Secret Service for the login tokens (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require('./harness.js');
const { CHINESE } = require('./chinese.js');

const EMAIL = 'diag@example.test';
const PASSWORD = 'diag pass 1';

let host;
let browser;
let gateway;
let refusedPort;
const skip = browserSuite('diagnostics page tests', {
  vbox: true,
  browser: { viewport: { width: 1100, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    // The answering gateway: accepts and closes.
    gateway = net.createServer((s) => s.destroy());
    await new Promise((r) => gateway.listen(0, '127.0.0.1', r));
    // A port that refuses: taken and released again.
    const probe = net.createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    refusedPort = probe.address().port;
    await new Promise((r) => probe.close(r));
    await seed();
  },
});
test.after(() => { if (gateway) gateway.close(); });

async function seed() {
  host.vboxctl('init');
  host.vboxctl('add-machine', 'PEXIL-aaaa0001', '--state', 'running', '--prop', '/pexil/status/vpn=up',
    '--prop', '/pexil/status/exit_ip=198.51.100.9');
  host.vboxctl('add-machine', 'PEXIL-aaaa0002', '--state', 'running', '--prop', '/pexil/status/vpn=down',
    '--prop', '/pexil/status/last_error=gateway_unreachable: no route', '--prop', '/pexil/status/stage=connect-gw');
  host.vboxctl('add-machine', 'PEXIL-aaaa0003');
  const state = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'state.json'), 'utf8'));
  const gw = `127.0.0.1:${gateway.address().port}`;
  const vms = [
    { id: 'aaaa0001', name: 'Dev Box', machine: 'PEXIL-aaaa0001', device_id: 'dev-1', exit_country: 'US', exit_ip: '203.0.113.8', gw_region: 'JP', fwd_upstreams: [gw] },
    { id: 'aaaa0002', name: '构建机', machine: 'PEXIL-aaaa0002', device_id: 'dev-2', exit_country: 'DE', gw_region: 'JP', fwd_upstreams: [`127.0.0.1:${refusedPort}`] },
    { id: 'aaaa0003', name: '工作机', machine: 'PEXIL-aaaa0003', device_id: 'dev-3', exit_country: 'JP' },
  ];
  fs.writeFileSync(path.join(host.dataDir, 'state.json'), JSON.stringify({ ...state, vms, selected: 'aaaa0001' }, null, 2));
  await host.restart();  // the client reads state.json at its start
  const data = await host.sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 9, vm_count: 3, auto_renew: true };
  await host.sim('PATCH', '/_sim/data', { users: data.users });
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `diag-${name}.png`));

// Low-contrast text and anything spilling sideways, as a glance at the screen shows them.
function glance(selectors) {
  const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const low = [];
  for (const s of selectors) {
    for (const el of document.querySelectorAll(s)) {
      if (!el.textContent.trim() || el.closest('[disabled]')) continue;
      let n = el;
      let bg = [255, 255, 255];
      while (n && n.nodeType === 1) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] >= 0.9)) { bg = c; break; }
        n = n.parentElement;
      }
      const a = lum(rgb(getComputedStyle(el).color));
      const b = lum(bg);
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) low.push(`${s} "${el.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}`);
    }
  }
  const spill = [...document.querySelectorAll('main.page, main.page .card, .cn, .hop')]
    .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className);
  return { low, spill, wide: document.documentElement.scrollWidth > document.documentElement.clientWidth };
}

async function assertGlance(page, selectors) {
  const g = await page.evaluate(glance, selectors);
  assert.deepEqual(g.low, [], 'text with too little contrast');
  assert.deepEqual(g.spill, [], 'nothing spills sideways');
  assert.equal(g.wide, false);
}

// The English page shows no Chinese, the machine's own name and the log aside.
const chineseShown = (page) => page.evaluate((source) => {
  const chinese = new RegExp(source);
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest('.log, .chip, .hero-t') || !el.getClientRects().length) continue;
    if (chinese.test(n.nodeValue) && !n.nodeValue.includes('构建机')) out.push(n.nodeValue.trim());
  }
  return out;
}, CHINESE.source);

async function select(page, id) {
  await page.click(`.chip-b[data-id="${id}"]`);
  await page.waitForFunction((i) => S.vms.selected === i, id);
}

// What the console showed instead of the automatic check's failed rows.
const inlineSeen = () => {
  const card = document.querySelector('.card.conn-inl');
  const c = S.conn;
  return {
    card: card ? card.textContent.trim() : null,
    conn: c && { vmId: c.vmId, loading: !!c.loading, error: c.error, items: c.report && (c.report.items || []).map((i) => `${i.id}:${i.level}`) },
    selected: S.vms.selected,
    view: S.view,
    busy: S.busy,
  };
};

const items = (page) => page.evaluate(() => [...document.querySelectorAll('.conn-items .chk')].map((li) => `${li.dataset.id}:${li.classList[1]}`));

// Each language and each theme once: the walk waits on real connection checks, and neither
// the words nor the colours depend on the other choice.
for (const [lang, theme] of [['zh', 'light'], ['en', 'dark']]) {
  test(`connection check, latency and export, ${lang}, ${theme} theme`, { skip }, async () => {
    const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.theme': theme, 'pexil.tipsSeen': '{}' } });
    const zh = lang === 'zh';
    const tag = `${lang}-${theme}`;
    await signIn(page, EMAIL, PASSWORD);
    await page.waitForFunction(() => S.session.logged_in && S.view === 'dash' && S.vms.vms.length === 3);
    await page.evaluate(() => { S.lat = {}; S.conn = null; S.netAuto = null; S.exportPath = ''; });
    await select(page, 'aaaa0001');

    // The running machine: the latency chart fills from the entry poller (the gateway
    // listener answers); the whole-way measurement has no route core here and stays hidden.
    await page.waitForFunction(() => {
      const p = document.querySelector('.netcard .lat-svg path.lat-entry');
      return p && /M/.test(p.getAttribute('d'));
    });
    const lat = await page.evaluate(() => ({
      legend: [...document.querySelectorAll('.lat-k')].map((k) => k.className),
      value: document.querySelector('.lat-k.lat-entry b').textContent,
    }));
    assert.deepEqual(lat.legend, ['lat-k lat-entry']);
    assert.match(lat.value, /^\d+ ms$/);
    await shot(page, `latency-${tag}`);
    await assertGlance(page, ['.lat-k', '.lat-top']);

    // The network card's button: the check page, then the report.
    await page.click('.netcard [data-act="open-net"]');
    await page.waitForFunction(() => S.view === 'net' && S.conn && S.conn.report);
    await page.waitForSelector('.conn-items .chk');
    assert.deepEqual(await items(page), ['vm:ok', 'forwarder:fail', 'gateway:ok', 'vpn:ok', 'exit:ok', 'agent:ok']);
    const run = await page.evaluate(() => ({
      title: document.querySelector('.conn-head h1').textContent,
      verdict: document.querySelector('.conn-v b').textContent,
      hops: [...document.querySelectorAll('.hop')].map((h) => h.dataset.hop),
      dns: document.querySelector('.hop[data-hop="dns"] span').textContent,
      nodes: [...document.querySelectorAll('.chain .cn')].map((n) => n.classList[1]),
      gwMs: document.querySelector('.chk[data-id="gateway"] p').textContent,
    }));
    assert.equal(run.title, zh ? '检测连接：Dev Box' : 'Check connection: Dev Box');
    assert.equal(run.verdict, zh ? '发现问题' : 'Found a problem', 'no forwarder runs for a machine this client did not start');
    assert.deepEqual(run.hops, ['dns', 'tcp', 'tls', 'exit']);
    assert.equal(run.dns, zh ? '网关是 IP 地址，不用解析' : 'The gateway is an IP address; no lookup needed');
    assert.deepEqual(run.nodes, ['ok', 'fail', 'ok', 'ok']);
    assert.match(run.gwMs, /^\d+ ms$/);
    if (!zh) assert.deepEqual(await chineseShown(page), []);
    await shot(page, `check-run-${tag}`);
    await assertGlance(page, ['.conn-head h1', '.conn-head .muted', '.conn-v b', '.chk b', '.chk p', '.cn b', '.cn span', '.hop b', '.hop span', '.net-proxy span', '.net-back a']);

    // Again, from the page's own button.
    const at = await page.evaluate(() => S.conn.at);
    await page.click('.conn-head [data-act="check-conn"]');
    await page.waitForFunction((a) => S.conn && S.conn.report && S.conn.at !== a, at);

    // The machine that is off: one item, start it first.
    await page.click('[data-act="go-home"]');
    await select(page, 'aaaa0003');
    await page.click('.netcard [data-act="open-net"]');
    await page.waitForFunction(() => S.view === 'net' && S.conn && S.conn.vmId === 'aaaa0003' && S.conn.report);
    assert.deepEqual(await items(page), ['vm:fail']);
    assert.equal(await page.textContent('.chk[data-id="vm"] .conn-hint'), zh ? '先启动虚拟机。' : 'Start the virtual machine first.');
    await shot(page, `check-off-${tag}`);

    // The dropped VPN: the console checks by itself; the card lists what failed.
    await page.click('[data-act="go-home"]');
    await select(page, 'aaaa0002');
    await page.waitForSelector('.card.prob[role="alert"]');
    await page.waitForSelector('.card.conn-inl .conn-bad').catch(async (e) => {
      throw new Error(`no failed rows in the automatic check's card: ${JSON.stringify(await page.evaluate(inlineSeen))}`, { cause: e });
    });
    const inl = await page.evaluate(() => [...document.querySelectorAll('.conn-bad li b')].map((b) => b.textContent));
    assert.ok(inl.includes(zh ? '网关' : 'Gateway'), inl.join(','));
    assert.ok(inl.includes(zh ? '虚拟机里的服务' : 'Services in the VM'), inl.join(','));
    if (!zh) assert.deepEqual(await chineseShown(page), []);
    await shot(page, `inline-${tag}`);
    await assertGlance(page, ['.conn-inl .conn-v b', '.conn-bad span', '.conn-inl .btn']);
    await page.click('.conn-inl [data-act="open-net"]');
    await page.waitForSelector('.hop[data-hop="tcp"].fail');
    // Refused over the default route; bound to the physical interface a loopback address
    // does not answer at all, and that connect's outcome is the one the hop reports.
    const tcp = await page.textContent('.hop[data-hop="tcp"] span');
    assert.ok((zh ? ['连接被拒绝', '连接超时'] : ['Refused', 'Timed out']).includes(tcp), tcp);
    // The agent's step is a word of its own ("connect-gw"): the page leaves it out.
    assert.equal(await page.evaluate(() => document.querySelector('.chk[data-id="agent"] p').textContent),
      zh ? '连不上网关服务器，可能是本机网络不通，或线路暂时被干扰'
        : "can't reach the gateway server; your network may be down or the line temporarily disrupted");
    await shot(page, `check-down-${tag}`);
    await page.evaluate(() => { const m = document.querySelector('main.page'); m.scrollTop = m.scrollHeight; });
    await shot(page, `check-down-net-${tag}`);
    await assertGlance(page, ['.chk b', '.chk p', '.conn-hint', '.hop span', '.net-adv span']);

    // Export from the settings page: the file is written where the page says.
    await page.click('[data-act="go"][data-view="settings"]');
    await page.click('[data-act="set-group"][data-g="about"]');
    // The switch: off writes the marker, on removes it.
    const marker = path.join(host.dataDir, 'diag', 'off');
    await page.waitForSelector('[data-act="toggle-diag"][aria-checked="true"]');
    await page.click('[data-act="toggle-diag"]');
    await page.waitForSelector('[data-act="toggle-diag"][aria-checked="false"]');
    assert.equal(fs.readFileSync(marker, 'utf8'), '1');
    await page.click('[data-act="toggle-diag"]');
    await page.waitForSelector('[data-act="toggle-diag"][aria-checked="true"]');
    assert.equal(fs.existsSync(marker), false);
    await page.click('.set-ctl [data-act="export-diag"]');
    await page.waitForFunction(() => !!S.exportPath && !S.exporting, null, { timeout: 60000 });
    const saved = await page.evaluate(() => S.exportPath);
    assert.ok(saved.startsWith(path.join(host.dataDir, 'diagnostics', 'pexil-diag-')), saved);
    const report = fs.readFileSync(saved, 'utf8');
    assert.match(report, /^PEXIL 诊断信息 {2}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n/);
    assert.match(report, /虚拟机 Dev Box（PEXIL-aaaa0001）运行中/);
    assert.ok(!report.includes(PASSWORD), 'the password the user typed is in no report');
    assert.match(await page.textContent('#toast'), zh ? /^诊断信息已保存到 / : /^Diagnostics saved to /);
    assert.ok((await page.textContent('.set-path')).includes(saved));
    if (!zh) assert.deepEqual(await chineseShown(page), []);
    await shot(page, `export-${tag}`);
    await assertGlance(page, ['.set-main .t', '.set-main .s', '.set-path']);

    assert.deepEqual(problems, []);
    await page.close();
  });
}
