// The whole road through the page in headless Chromium against pexil-headless: a new account
// with one bought machine checks its computer, creates a machine from the check page (the
// image comes from sim/release, signed with the test key; the clone's agent comes up by
// sim/lib's "ready" scenario; the gateway is a listener on loopback), lands on the console
// with the machine running, shuts it down and starts it again, with a screenshot of each
// state in artifacts/. Runs with the commands of machine creation, start and stop in the
// build; while one of them answers "NOT_BUILT|<name>" the test fails naming it.
// Needs a Secret Service for the login tokens (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { browserSuite, openShell, signIn, screenshot } = require('./harness.js');

const ROOT = path.join(__dirname, '..', '..');
// Screens to look at: the build's test-artifacts under ctest, else beside this file.
const ARTIFACTS = process.env.PEXIL_TEST_ARTIFACTS ? path.join(process.env.PEXIL_TEST_ARTIFACTS, 'ui') : path.join(__dirname, 'artifacts');
const EMAIL = 'e2e@example.test';
const PASSWORD = 'e2e pass 1';

let host;
let browser;
let release;
let gateway;
const skip = browserSuite('console end-to-end test', {
  vbox: true,
  browser: { viewport: { width: 1100, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await seed();
  },
});

test.after(() => {
  if (release) release.kill('SIGTERM');
  if (gateway) gateway.close();
});

// Starts the image host on a folder; resolves with its ready line.
function startRelease(root, caDir) {
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', [path.join(ROOT, 'sim', 'release', 'host.py'), '--root', root, '--ca-dir', caDir, '--exit-on-eof'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (line) resolve({ child, ready: JSON.parse(line) });
    });
    child.on('exit', (code) => reject(new Error('sim/release exited with ' + code)));
  });
}

async function seed() {
  host.vboxctl('init');
  // A computer that passes the check.
  const ps = path.join(host.dataDir, 'sim-ps');
  fs.mkdirSync(ps, { recursive: true });
  fs.writeFileSync(path.join(ps, 'fixtures.json'), JSON.stringify({
    sysinfo: { os: 'Microsoft Windows 11 Pro', build: 22631, ram_gb: 16, cores: 8, virt_fw: true, hypervisor: false, free_gb: 200, hvci: false },
  }));
  // The image and its host.
  const images = path.join(host.dataDir, 'release');
  fs.mkdirSync(images, { recursive: true });
  const made = JSON.parse(execFileSync('/usr/bin/python3', [path.join(ROOT, 'sim', 'release', 'make_image.py'), '--out', images, '--version', '2026.11.01'], { encoding: 'utf8' }).trim().split('\n').pop());
  const r = await startRelease(images, path.join(host.dataDir, 'release-ca'));
  release = r.child;
  const url = (f) => `${r.ready.http}/files/${path.basename(f)}`;
  // A gateway that accepts connections on loopback.
  gateway = net.createServer((s) => s.on('error', () => {}));
  await new Promise((res) => gateway.listen(0, '127.0.0.1', res));
  const gwPort = gateway.address().port;

  const data = await host.sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 9, vm_count: 1, auto_renew: true };
  const now = Math.floor(Date.now() / 1000);
  await host.sim('PATCH', '/_sim/data', {
    users: data.users,
    subscriptions: { [EMAIL]: [{ id: 'sub-e2e', plan_id: 'monthly', plan_name: '月付', status: 'active', expires_at: now + 30 * 86400, auto_renew: true, price_cents: 9900, in_use: false, device_id: '' }] },
    manifest: {
      image: {
        version: made.version, url: url(made.ova), sha256: made.sha256, size: made.size, arch: 'x86_64', signature: made.signature,
        chunks: { url: url(made.chunks), sha256: made.chunks_sha256 },
      },
    },
    netconfig: {
      protocol: 'vless-reality',
      servers: [{ host: '127.0.0.1', ip: '127.0.0.1', port: gwPort, flow: 'xtls-rprx-vision', sni: 'www.example.test', public_key: 'pk-test', short_id: 'ab12', fingerprint: 'chrome', region: 'hk' }],
      exit: { country: 'US', city: 'San Jose', ip: '203.0.113.10' },
    },
  });
}

// The clone has no agent of its own (a clone keeps only the template's engine settings):
// once it is registered, and before it starts, give it the "ready" agent.
async function armAgent(stop) {
  while (!stop.done) {
    const st = JSON.parse(host.vboxctl('dump'));
    const machines = Object.values(st.machines || {});
    const clone = machines.find((m) => /^PEXIL-[0-9a-f]{8}$/.test(m.name) && !(m.behaviour && m.behaviour.agent));
    if (clone) {
      host.vboxctl('set-behaviour', clone.name, 'agent', JSON.stringify({ scenario: 'ready' }));
      return clone.name;
    }
    await new Promise((r) => setImmediate(r));
  }
  return '';
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `console-e2e-${name}.png`));

// The failure a finished operation left on the page, or ''.
const leftFailure = (page) => page.evaluate(() => (S.err && `${S.err.code}|${S.err.msg}`) || S.setupError || S.installError || '');

test('create a machine from the check page, see it running, shut it down and start it again', { skip, timeout: 600000 }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh', storage: { 'pexil.theme': 'light', 'pexil.tipsSeen': '{}' } });
  await signIn(page, EMAIL, PASSWORD);
  await page.waitForFunction(() => S.session.logged_in && S.view === 'setup', null, { timeout: 15000 });
  await page.waitForSelector('[data-act="install"]:not([disabled])', { timeout: 30000 });
  await shot(page, 'setup');

  // The new-machine dialog offers the free subscription; creating runs on the installing page.
  await page.click('[data-act="install"]');
  await page.waitForSelector('.dlg #nvn');
  assert.ok((await page.textContent('.dlg')).includes('订阅 1 · 月付'));
  const stop = { done: false };
  const armed = armAgent(stop);
  await page.click('.dlg [data-act="newvm-go"]');
  await page.waitForFunction(() => S.view !== 'installing' && !S.busy, null, { timeout: 300000 });
  stop.done = true;
  await armed;
  assert.equal(await leftFailure(page), '', 'the creation ended without a failure');
  assert.equal(await page.evaluate(() => S.view), 'dash');
  await page.waitForSelector('.card.hero.run [data-act="stop-vm"]', { timeout: 15000 });
  await shot(page, 'created');

  // Shut down, then start again from the console.
  await page.click('.card.hero.run [data-act="stop-vm"]');
  await page.waitForFunction(() => !S.busy, null, { timeout: 120000 });
  assert.equal(await leftFailure(page), '', 'the shutdown ended without a failure');
  await page.waitForSelector('.card.hero.off [data-act="open-vm"]', { timeout: 15000 });
  await shot(page, 'stopped');
  await page.click('.card.hero.off [data-act="open-vm"]');
  await page.waitForFunction(() => S.busy === 'busy.start');
  await page.waitForFunction(() => !S.busy, null, { timeout: 300000 });
  assert.equal(await leftFailure(page), '', 'the start ended without a failure');
  await page.waitForSelector('.card.hero.run', { timeout: 15000 });
  await shot(page, 'started');
  assert.deepEqual(problems, []);
  await page.close();
});
