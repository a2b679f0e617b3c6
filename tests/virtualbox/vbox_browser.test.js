// The machine pieces in headless Chromium against pexil-headless with the simulated
// VirtualBox and computer: the environment check items and the machine switcher.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { browserSuite, openShell } = require(path.join(__dirname, '..', 'ui', 'harness.js'));

let host;
let browser;
const skip = browserSuite('browser tests', { vbox: true, ready: (h, b) => { host = h; browser = b; } });

// The sims keep their files in the host's data folder.
const vboxctl = (...a) => host.vboxctl(...a);
const statePath = () => path.join(host.dataDir, 'state.json');
// The client reads state.json at its start: it starts again on the written file.
async function writeState(extra) {
  let st = {};
  try { st = JSON.parse(fs.readFileSync(statePath(), 'utf8')); } catch (e) { /* a fresh state */ }
  fs.writeFileSync(statePath(), JSON.stringify({ server_url: '', email: '', ...st, ...extra }, null, 2));
  await host.restart();
}
const readState = () => JSON.parse(fs.readFileSync(statePath(), 'utf8'));
const machine = (id, name) => ({ id, name, machine: 'PEXIL-' + id });

// A signed-in page whose view shows only the pieces under test: the setup page and the
// console draw them alone, and still load what they show when entered.
async function openWith(lang, view) {
  const { page, problems } = await openShell(browser.context, host, { lang });
  await page.evaluate((v) => {
    VIEWS.setup = Object.assign({}, VIEWS.setup, {
      draw: () => header() + `<main class="page">${checkCard()}` +
        `<p class="err" role="alert">${esc(S.setupError)}</p><button class="btn" data-act="recheck">${t('setup.recheck')}</button></main>`,
    });
    VIEWS.dash = Object.assign({}, VIEWS.dash, { draw: () => header() + `<main class="page">${switcher()}</main>` });
    S.session = { logged_in: true, email: 'ann@example.com', server_url: 'https://api.example.com', app_version: '0.2.47' };
    return go(v);
  }, view);
  return { page, problems };
}

test('the environment check shows the computer and VirtualBox, in both languages', { skip }, async () => {
  vboxctl('init');
  host.computer({ memGib: 7, kvmInUse: 'kvm_intel' });
  const { page, problems } = await openWith('zh', 'setup');
  await page.waitForSelector('li.chk[data-id="compat"]');
  const rows = await page.$$eval('li.chk', (els) => els.map((e) => [e.dataset.id, e.className, e.querySelector('b').textContent, e.querySelector('p').textContent]));
  assert.deepEqual(rows.map((r) => r[0]), ['os', 'virt', 'ram', 'disk', 'pexil', 'compat']);
  assert.deepEqual(rows.map((r) => r[1]), ['chk ok', 'chk ok', 'chk warn', 'chk ok', 'chk ok', 'chk warn']);
  assert.deepEqual(rows[0].slice(2), ['操作系统', 'Debian GNU/Linux 12 (bookworm)']);
  assert.deepEqual(rows[2].slice(2), ['内存', '7 GB（建议 8 GB 以上）']);
  assert.deepEqual(rows[4].slice(2), ['VirtualBox', '已安装 7.2.20r175154']);
  assert.match(rows[5][3], /KVM（kvm_intel）.*sudo modprobe -r kvm_intel/);

  await page.evaluate(() => { setLang('en'); render(); });
  const en = await page.$$eval('li.chk', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('p').textContent]));
  assert.deepEqual(en[0], ['Operating system', 'Debian GNU/Linux 12 (bookworm)']);
  assert.deepEqual(en[2], ['Memory', '7 GB (8 GB or more recommended)']);
  assert.deepEqual(en[4], ['VirtualBox', 'Installed 7.2.20r175154']);
  assert.match(en[5][1], /held by KVM \(kvm_intel\).*sudo modprobe -r kvm_intel/);

  // No VT-x inside a virtual machine, and VirtualBox without its driver: the Linux causes
  // and remedies in English too.
  host.computer({ flags: 'fpu hypervisor', driver: false });
  await page.click('[data-act="recheck"]');
  await page.waitForSelector('li.chk[data-id="virt"].fail');
  const off = await page.$$eval('li.chk', (els) => els.map((e) => e.querySelector('p').textContent));
  assert.match(off[1], /nested virtualization/);
  assert.match(off[4], /^Installed 7\.2\.20r175154, but its kernel driver \(vboxdrv\) is not loaded.*sudo \/sbin\/vboxconfig/);
  await page.evaluate(() => { setLang('zh'); render(); });
  assert.match(await page.textContent('li.chk[data-id="virt"] p'), /嵌套虚拟化/);
  await page.evaluate(() => { setLang('en'); render(); });

  // A computer whose processor cannot be read: the error line (the reader's words in Chinese,
  // the page's own in English), and the items give way to the waiting line.
  fs.rmSync(path.join(host.dataDir, 'host', 'proc', 'cpuinfo'));
  await page.evaluate(() => setLang('zh'));
  await page.click('[data-act="recheck"]');
  await page.waitForFunction(() => S.setupError !== '');
  host.computer();
  assert.match(await page.textContent('main p.err'), /^环境检测失败：读不到处理器的信息：.*\/proc\/cpuinfo$/);
  assert.equal(await page.$$eval('li.chk', (els) => els.length), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the machine switcher selects, renames and configures simulated machines', { skip }, async () => {
  vboxctl('init');
  vboxctl('add-machine', 'PEXIL-aaaa0001', '--state', 'running', '--prop', '/pexil/status/vpn=up');
  vboxctl('add-machine', 'PEXIL-aaaa0002', '--cpus', '2', '--memory', '4096');
  await writeState({ vms: [machine('aaaa0001', '工作机'), machine('aaaa0002', 'Dev Box'), machine('aaaa0003', 'Gone')], selected: 'aaaa0001' });
  const { page, problems } = await openWith('zh', 'dash');
  await page.waitForSelector('.chip .chip-b[data-id="aaaa0003"]');
  const chips = await page.$$eval('.chip-b', (els) => els.map((e) => [e.dataset.id, e.querySelector('.dot').className, e.getAttribute('aria-pressed')]));
  assert.deepEqual(chips, [['aaaa0001', 'dot run', 'true'], ['aaaa0002', 'dot off', 'false'], ['aaaa0003', 'dot off', 'false']]);

  // Selecting: at once in the page, and saved.
  await page.click('.chip-b[data-id="aaaa0002"]');
  assert.equal(await page.getAttribute('.chip-b[data-id="aaaa0002"]', 'aria-pressed'), 'true');
  for (let i = 0; i < 50 && readState().selected !== 'aaaa0002'; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readState().selected, 'aaaa0002');

  // Renaming in place: a refusal keeps the field open, Enter saves.
  await page.click('[data-act="rename-start"]');
  await page.waitForSelector('#rn');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rn');
  await page.fill('#rn', '工作机');
  await page.press('#rn', 'Enter');
  await page.waitForSelector('.rn-err');
  assert.equal(await page.textContent('.rn-err'), '已有同名的虚拟机');
  await page.fill('#rn', '  构建机 ');
  assert.equal(await page.evaluate(() => S.renaming.error), '', 'typing clears the error');
  await page.press('#rn', 'Enter');
  await page.waitForSelector('.chip-b[data-id="aaaa0002"] .nm');
  assert.equal(await page.textContent('.chip-b[data-id="aaaa0002"] .nm'), '构建机');
  assert.equal(readState().vms[1].name, '构建机');

  // The list popover: its search filters by name; Escape closes it.
  await page.click('[data-act="toggle-list"]');
  await page.waitForSelector('.pop');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pop-q');
  await page.fill('#pop-q', 'GONE');
  assert.deepEqual(await page.$$eval('.pop-row', (els) => els.map((e) => e.dataset.id)), ['aaaa0003']);
  assert.match(await page.textContent('.pop-row .muted'), /VirtualBox 里找不到/);
  await page.click('.pop-row[data-id="aaaa0003"]');
  assert.equal(await page.$('.pop'), null);
  assert.equal(await page.getAttribute('.chip-b[data-id="aaaa0003"]', 'aria-pressed'), 'true');

  // The configuration dialog of the stopped machine: custom, 6 cores, saved to VirtualBox.
  await page.evaluate(() => ACT['cfg-ask']({ id: 'aaaa0002' }));
  await page.waitForSelector('[data-act="cfg-custom"]');
  assert.match(await page.textContent('.dlg h2'), /虚拟机配置：构建机/);
  assert.equal(await page.getAttribute('[data-act="cfg-save"]', 'disabled'), '');
  await page.click('[data-act="cfg-custom"]');
  await page.click('[data-act="cfg-cpu"][data-n="6"]');
  await page.click('[data-act="cfg-save"]');
  await page.waitForFunction(() => S.dialog === null);
  const dump = JSON.parse(vboxctl('dump'));
  assert.equal(dump.machines.find((m) => m.name === 'PEXIL-aaaa0002').cpus, 6);
  assert.equal(readState().vms[1].res_cpus, 6);

  // The running machine: shown, but locked.
  await page.evaluate(() => ACT['cfg-ask']({ id: 'aaaa0001' }));
  await page.waitForSelector('[data-act="cfg-auto"]');
  assert.equal(await page.getAttribute('[data-act="cfg-auto"]', 'disabled'), '');
  assert.match(await page.textContent('.dlg'), /这台虚拟机正在运行/);
  assert.deepEqual(problems, []);
  await page.close();
});
