// The proxy service page in headless Chromium against pexil-headless, sim/service and the
// stand-in core: the tip on the first visit, the switch-on road (introduction, conflicts if
// any) with the desktop's proxy settings pointing at the client while on and back to the
// user's own afterwards, a node chosen, the latency test against loopback node servers, a
// routing rule saved, another program taking the system proxy and the page taking it back,
// in both languages and themes with screenshots in artifacts/ui/hostproxy-*.png.
// The desktop's proxy settings are a private GSettings keyfile, never the tester's own.
// Needs a Secret Service for the login tokens (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require('./harness.js');
const { CHINESE } = require('./chinese.js');

const ROOT = path.join(__dirname, '..', '..');
const EMAIL = 'user@example.test';
const PASSWORD = 'secret-pass';

// The client and this test read and write the same private keyfile and session folder; the
// core the client runs is the stand-in, as the built-in core.
const PRIVATE = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-ui-hp-'));
process.env.GSETTINGS_BACKEND = 'keyfile';
process.env.XDG_CONFIG_HOME = path.join(PRIVATE, 'config');
process.env.PEXIL_RESOURCE_DIR = path.join(PRIVATE, 'resources');
fs.mkdirSync(path.join(PRIVATE, 'resources', 'core'), { recursive: true });
fs.copyFileSync(path.join(ROOT, 'sim', 'bin', 'pexil-core'), path.join(PRIVATE, 'resources', 'core', 'pexil-core'));
fs.chmodSync(path.join(PRIVATE, 'resources', 'core', 'pexil-core'), 0o755);

const gs = (...args) => execFileSync('gsettings', args, { env: process.env, encoding: 'utf8' }).trim();
// What a failed check of the desktop's settings shows: the settings whole and the client's
// proxy lines.
const said = async (page) => gs('list-recursively', 'org.gnome.system.proxy') + '\n' +
  (await page.evaluate(() => invoke('get_logs', { limit: 500 })))
    .filter((e) => e.tag === 'proxy').map((e) => `${e.ts} ${e.level} ${e.msg}`).join('\n');

let host;
let browser;
const servers = [];
const skip = browserSuite('proxy service page tests', {
  browser: { viewport: { width: 1100, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    // Node servers on loopback: they accept (the core's delay test measures the first hop).
    for (let i = 0; i < 2; i++) {
      const s = net.createServer((c) => c.destroy());
      await new Promise((r) => s.listen(0, '127.0.0.1', r));
      servers.push(s);
    }
    const [a, b2] = servers.map((s) => s.address().port);
    const socks = (port) => ({ type: 'socks', server: '127.0.0.1', server_port: port });
    await host.sim('PATCH', '/_sim/data', {
      host_proxy: {
        allowed: true, reason: '', block_domains: ['blocked.example'],
        nodes: [
          { id: 1, name: '东京 1', region: 'jp', outbound: socks(a) },
          { id: 7, name: '香港 7', region: 'hk', outbound: socks(b2) },
          { id: 12, name: '新加坡', region: 'sg', outbound: socks(a) },
          { id: 40, name: '不通', region: 'us', outbound: { type: 'http', server: '127.0.0.1', server_port: 9 } },
        ],
      },
    });
  },
});
test.after(() => {
  for (const s of servers) s.close();
  fs.rmSync(PRIVATE, { recursive: true, force: true });
});

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `hostproxy-${name}.png`));

async function proxyPage(lang, theme) {
  const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.theme': theme } });
  await signIn(page, EMAIL, PASSWORD);
  await page.waitForFunction(() => S.session.logged_in && S.view !== 'auth');
  await page.click('[data-act="go"][data-view="proxy"]');
  await page.waitForFunction(() => S.view === 'proxy' && S.hp && S.hp.known);
  return { page, problems };
}

// Low-contrast text and anything spilling sideways on the proxy page.
function glance() {
  const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const low = [];
  for (const el of document.querySelectorAll('main.page.hp b, main.page.hp span, main.page.hp p, .dlg li, .dlg p')) {
    if (!el.textContent.trim() || el.closest('[disabled]') || el.children.length) continue;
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
    if (ratio < 4.5) low.push(`"${el.textContent.trim().slice(0, 24)}" ${ratio.toFixed(2)}`);
  }
  const spill = [...document.querySelectorAll('main.page.hp .card, .hp-row, .hp-node, .dlg')]
    .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className);
  return { low, spill };
}

async function assertGlance(page) {
  const g = await page.evaluate(glance);
  assert.deepEqual(g.low, [], 'text with too little contrast');
  assert.deepEqual(g.spill, [], 'nothing spills sideways');
}

test('on, a node, its latency, a rule, the system proxy taken and taken back, off: the user\'s settings come back', { skip, timeout: 240000 }, async () => {
  // The user's own proxy before: a manual one elsewhere.
  gs('set', 'org.gnome.system.proxy', 'mode', 'manual');
  gs('set', 'org.gnome.system.proxy.http', 'host', '192.0.2.10');
  gs('set', 'org.gnome.system.proxy.http', 'port', '3128');
  const { page, problems } = await proxyPage('zh', 'light');

  // The first visit shows the page's tip by itself.
  await page.waitForSelector('.dlg.tipdlg');
  assert.match(await page.textContent('.dlg.tipdlg'), /系统代理.*全局 TUN.*规则模式/s);
  await shot(page, 'tip-zh-light');
  await page.click('[data-act="tip-ok"]');
  assert.equal(await page.locator('.hp-node').count(), 5, 'automatic and the four nodes');
  await shot(page, 'off-zh-light');
  await assertGlance(page);

  // On: the introduction, then the user's own proxy is found as a conflict.
  await page.click('[data-act="hp-toggle"]');
  await page.waitForSelector('.dlg [data-act="hp-intro-ok"]');
  await shot(page, 'intro-zh-light');
  await page.click('[data-act="hp-intro-ok"]');
  await page.waitForSelector('.dlg [data-act="hp-anyway"]');
  assert.match(await page.textContent('.dlg'), /系统代理已被设为 [^，]*192\.0\.2\.10:3128/);
  await shot(page, 'conflict-zh-light');
  await page.click('[data-act="hp-anyway"]');
  await page.waitForFunction(() => S.hp && S.hp.on && !S.hpStarting);
  const port = await page.evaluate(() => S.hp.port);
  assert.equal(gs('get', 'org.gnome.system.proxy', 'mode'), "'manual'");
  assert.equal(gs('get', 'org.gnome.system.proxy.http', 'host'), "'127.0.0.1'");
  assert.equal(gs('get', 'org.gnome.system.proxy.http', 'port'), String(port));
  assert.match(await page.textContent('.hp-line'), new RegExp(`已开启 · 系统代理 · 127\\.0\\.0\\.1:${port}`));

  // A node, the latency test (the dead node times out), the global mode.
  await page.click('.hp-node[data-v="7"]');
  await page.waitForFunction(() => S.hp.pick === '7');
  await page.click('[data-act="hp-test"]');
  await page.waitForFunction(() => !S.hpTesting && S.hp.nodes.every((n) => n.ms !== null), null, { timeout: 60000 });
  const ms = await page.evaluate(() => Object.fromEntries(S.hp.nodes.map((n) => [n.id, n.ms])));
  assert.equal(ms[40], 0, 'the node nobody answers for timed out');
  assert.ok(ms[1] > 0 && ms[7] > 0, JSON.stringify(ms));
  await page.waitForFunction(() => S.hp.now_id === 7);
  assert.match(await page.textContent('.hp-node[data-v="40"]'), /超时/);
  await page.click('[data-act="hp-mode"][data-v="global"]');
  await page.waitForFunction(() => S.hp.mode === 'global');
  await shot(page, 'on-zh-light');
  await assertGlance(page);

  // A rule: typed as a web address, stored as its domain; the running proxy takes it.
  await page.click('[data-act="hp-rules"]');
  await page.fill('#hpr-in', 'https://Docs.Example.org/guide');
  await page.press('#hpr-in', 'Enter');
  await page.waitForSelector('.hp-rules .mono');
  await shot(page, 'rules-zh-light');
  await page.click('[data-act="hpr-save"]');
  await page.waitForFunction(() => !S.dialog && S.hp.rules.length === 1);
  assert.deepEqual(await page.evaluate(() => S.hp.rules), [{ domain: 'docs.example.org', out: 'direct' }]);
  assert.equal(await page.evaluate(() => S.hp.on), true);

  // Another program points the system proxy elsewhere: the banner, then the page takes it back.
  gs('set', 'org.gnome.system.proxy.http', 'host', '198.51.100.4');
  gs('set', 'org.gnome.system.proxy.https', 'host', '198.51.100.4');
  for (const kind of ['http', 'https']) gs('set', `org.gnome.system.proxy.${kind}`, 'port', '8080');
  await page.waitForSelector('.hp-taken');
  assert.match(await page.textContent('.hp-taken'), /198\.51\.100\.4/);
  await shot(page, 'taken-zh-light');
  await page.click('[data-act="hp-retake"]');
  await page.waitForFunction(() => S.hp.taken === '');
  assert.equal(gs('get', 'org.gnome.system.proxy.http', 'host'), "'127.0.0.1'", await said(page));

  // Off: what the other program had set is what comes back.
  await page.click('[data-act="hp-toggle"]');
  await page.waitForFunction(() => S.hp && !S.hp.on);
  const desk = await said(page);
  assert.equal(gs('get', 'org.gnome.system.proxy', 'mode'), "'manual'", desk);
  assert.equal(gs('get', 'org.gnome.system.proxy.http', 'host'), "'198.51.100.4'", desk);
  assert.equal(gs('get', 'org.gnome.system.proxy.http', 'port'), '8080', desk);
  assert.deepEqual(problems, []);
  await page.close();
});

test('English and dark: the page, the rules dialog and the conflicts in words of their own', { skip, timeout: 120000 }, async () => {
  const { page, problems } = await proxyPage('en', 'dark');
  await page.evaluate(() => { if (S.dialog) { S.dialog = null; render(); } });
  const chinese = () => page.evaluate((source) => {
    const cjk = new RegExp(source);
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!el || !el.getClientRects().length || el.closest('.hp-nm b, .hp-now b, .hp-bl')) continue;
      if (cjk.test(n.nodeValue)) out.push(n.nodeValue.trim());
    }
    return out;
  }, CHINESE.source);
  assert.deepEqual(await chinese(), []);
  await shot(page, 'off-en-dark');
  await assertGlance(page);
  await page.click('[data-act="hp-rules"]');
  await page.waitForSelector('.dlg.rules');
  assert.deepEqual(await chinese(), []);
  await shot(page, 'rules-en-dark');
  await assertGlance(page);
  await page.evaluate(() => { S.dialog = { type: 'hpconflict', items: [{ kind: 'app', app: 'clash_verge', detail: '' }, { kind: 'sys', app: 'clash_verge', detail: '127.0.0.1:7897' }] }; render(); });
  await page.waitForSelector('.dlg [data-act="hp-anyway"]');
  assert.deepEqual(await chinese(), []);
  await shot(page, 'conflict-en-dark');
  assert.deepEqual(problems, []);
  await page.close();
});
