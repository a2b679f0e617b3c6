// The fusion button in headless Chromium against pexil-headless, the simulated VirtualBox and
// a real machine (sim/machine/sshd-rig) with Debian's Xpra server, whose windows show on a
// private X server as this computer's desktop. Claude Desktop is missing in the machine the
// first time: stand-ins of sudo and apt "install" it, and a stand-in of the program opens a
// terminal window. The first press shows the tip; "Got it" launches; the steps show as a
// notice while the launch runs, the button waits; the window appears on the desktop and the
// page says so, in both languages. Screens go to artifacts/ui/fusion-*.png.
// Needs a Secret Service for the login tokens and the machine credential (KEYRING in CTest).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { ARTIFACTS, browserSuite, lackingDesktop, openShell, signIn, screenshot, startRig, startXvfb } = require('./harness.js');

const EMAIL = 'fusion@example.test';
const PASSWORD = 'fusion pass 1';
const ID = 'f0510001';
const NAME = 'Fusion Box';
const CREDENTIAL = '5d2e8a41-7c3b-4f19-b6d0-1e2f3a4b5c6d';

const lacking = lackingDesktop();

// This computer's desktop: a private X server for the client's Xpra windows.
let desktop;
async function startDesktop() {
  desktop = await startXvfb();
}

// The test machine shares this computer's /tmp: an X server of its sessions that ended with
// the machine leaves its lock behind, naming a process of the machine's own namespace.
function removeSessionLocks() {
  for (const n of ['100', '101']) {
    fs.rmSync(`/tmp/.X${n}-lock`, { force: true });
    fs.rmSync(`/tmp/.X11-unix/X${n}`, { force: true });
  }
}

let host;
let browser;
let rig;
const skip = lacking.length ? `missing ${lacking.join(', ')}` : browserSuite('fusion button tests', {
  vbox: true,
  browser: { viewport: { width: 1100, height: 760 } },
  prepare: startDesktop,
  ready: async (h, b) => { host = h; browser = b; await seed(); },
});

test.after(async () => {
  if (rig) await rig.stop();
  removeSessionLocks();
  if (desktop) await desktop.stop();
});

async function seed() {
  // The machine, with stand-ins of the system's tools in its /usr/local/bin: sudo runs the
  // command, apt reports an installation, and "claude-desktop" opens a terminal window.
  removeSessionLocks();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  rig = await startRig(CREDENTIAL, (dir) => {
    const bin = path.join(dir, 'local-bin');
    fs.mkdirSync(bin);
    const standIn = (name, body) => fs.writeFileSync(path.join(bin, name), '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
    standIn('sudo', '[ "$1" = -n ] && shift\nexec "$@"');
    standIn('apt', "printf '%s\\n' 'Reading package lists...' 'Setting up claude-desktop (0.9) ...'");
    standIn('claude-desktop', 'exec xfce4-terminal --disable-server');
  });
  execFileSync('secret-tool', ['store', '--label=pexil', 'xdg:schema', 'org.pexil.Credential', 'service', 'PEXIL', 'account', `credential:${EMAIL}:${ID}`],
    { input: CREDENTIAL });
  host.vboxctl('init');
  host.vboxctl('add-machine', 'PEXIL-' + ID, '--state', 'running', '--prop', '/pexil/status/vpn=up');
  const state = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'state.json'), 'utf8'));
  const vms = [{ id: ID, name: NAME, machine: 'PEXIL-' + ID, device_id: 'dev-' + ID, ssh_port: rig.port }];
  fs.writeFileSync(path.join(host.dataDir, 'state.json'), JSON.stringify({ ...state, vms, selected: ID }, null, 2));
  await host.restart();  // the client reads state.json at its start
  const data = await host.sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 11, vm_count: 1, auto_renew: true };
  await host.sim('PATCH', '/_sim/data', { users: data.users });
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `fusion-${name}.png`));

const WALKS = [
  // done: the reply when the window came within the launch's wait, else (a loaded computer)
  // the one that says it follows.
  { lang: 'zh', steps: ['正在连接虚拟机，准备打开Claude Desktop…', '第一次用要先在虚拟机里安装 Claude Desktop…'],
    done: ['Claude Desktop已经打开', 'Claude Desktop还在打开，窗口出来要再等一会儿'] },
  { lang: 'en', steps: ['Connecting to the VM to open Claude Desktop…'],
    done: ['Claude Desktop is open', 'Claude Desktop is still opening. Its window will appear shortly'] },
];

for (const [i, walk] of WALKS.entries()) {
  const withTip = i === 0;  // the tip shows once, for both languages
  test(`the fusion button in ${walk.lang}: ${withTip ? 'tip, then ' : ''}launch, steps, the window on the desktop`, { skip, timeout: 240000 }, async () => {
    const { page, problems } = await openShell(browser.context, host, { lang: walk.lang });
    // Every text the toast shows, in order.
    await page.addInitScript(() => {
      window.__toasts = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('toast');
        new MutationObserver(() => { if (el.textContent && window.__toasts.at(-1) !== el.textContent) window.__toasts.push(el.textContent); })
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.reload();
    await page.waitForFunction(() => typeof S === 'object' && S.view !== 'boot');
    await signIn(page, EMAIL, PASSWORD);
    await page.waitForFunction(() => S.session.logged_in && S.vms.vms.length === 1 && S.vms.vms[0].state === 'running', null, { timeout: 30000 });
    await page.waitForSelector('[data-act="fusion-launch"]');
    await page.evaluate(() => {
      const call = core.invoke;
      window.__calls = [];
      core.invoke = (cmd, args) => { window.__calls.push([cmd, args]); return call(cmd, args); };
    });

    // On the button's icon, away from the tip's "?" at its end.
    await page.click('[data-act="fusion-launch"]', { position: { x: 14, y: 12 } });
    if (withTip) {
      // The first press explains first; "Got it" then launches.
      await page.waitForSelector('.tipdlg .tipgrid');
      assert.equal(await page.evaluate(() => window.__calls.some((c) => c[0] === 'fusion_launch')), false, 'nothing launches before the tip');
      await shot(page, `tip-${walk.lang}`);
      await page.click('[data-act="tip-ok"]');
    }
    await page.waitForFunction(() => S.fusionBusy && document.querySelector('[data-act="fusion-launch"][disabled]'));
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c[0] === 'fusion_launch')), [['fusion_launch', { id: ID, which: 'claude' }]]);
    await page.waitForFunction(() => window.__toasts.length > 0);
    await shot(page, `busy-${walk.lang}`);
    await page.waitForFunction((done) => window.__toasts.some((x) => done.includes(x)) && !S.fusionBusy, walk.done, { timeout: 180000 })
      .catch(async (e) => { throw new Error(e.message + '\n' + (await page.evaluate(() => window.__toasts)).join('\n')); });
    const toasts = await page.evaluate(() => window.__toasts);
    const seen = toasts.filter((x) => walk.steps.includes(x));
    assert.deepEqual(seen, walk.steps, toasts.join('\n'));
    if (walk.lang === 'en') assert.ok(toasts.every((x) => !/[\u4e00-\u9fff]/.test(x)), toasts.join('\n'));
    assert.ok(await page.isEnabled('[data-act="fusion-launch"]'), 'the button is free again');
    // The reply may come as the client attaches, just before its window maps.
    // One look decides: a second launch re-attaches, so a window seen once may be replaced by the next.
    const windows = await desktop.shownWindows(` · ${NAME}`);
    assert.ok(windows.length > 0, 'the program\'s window is on this computer\'s desktop');
    await shot(page, `open-${walk.lang}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
}
