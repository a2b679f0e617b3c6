// The console's machine view in headless Chromium against pexil-headless, sim/service and
// the simulated VirtualBox: a powered-off machine, a running one, one whose VPN dropped, the
// step list of a start in the busy card, the reset, delete and display dialogs, the shared
// folder's row, change dialog and move, in both themes and both languages. Screens go to artifacts/ to be looked at; the assertions check
// what a screenshot shows at a glance: the right card for the machine's state, nothing
// spilling sideways, readable text, the design variables in use.
// Needs a Secret Service for the login tokens (tests/api/with_keyring.sh), as CTest runs it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require('./harness.js');

const EMAIL = 'console@example.test';
const PASSWORD = 'console pass 1';

let host;
let browser;
const skip = browserSuite('console view tests', {
  vbox: true,
  browser: { viewport: { width: 1100, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await seed();
  },
});

// Three machines: off with an assigned exit, running and connected, running with its VPN
// dropped by the agent's exit failure.
const MACHINES = [
  ['aaaa0001', '工作机', null, { exit_country: 'JP', exit_city: 'Tokyo', exit_ip: '203.0.113.7' }],
  ['aaaa0002', 'Dev Box', ['/pexil/status/vpn=up', '/pexil/status/exit_ip=198.51.100.9', '/pexil/status/hostname=dev-box'],
    { exit_country: 'US', exit_city: 'Seattle', exit_ip: '203.0.113.8' }],
  ['aaaa0003', '构建机', ['/pexil/status/vpn=down', '/pexil/status/last_error=exit_unreachable: relay 3'],
    { exit_country: 'DE', exit_city: 'Frankfurt', exit_ip: '2001:db8:85a3::8a2e:370:7334' }],
];

async function seed() {
  host.vboxctl('init');
  for (const [id, , props] of MACHINES) {
    const args = ['add-machine', 'PEXIL-' + id];
    if (props) {
      args.push('--state', 'running');
      for (const p of props) args.push('--prop', p);
    }
    host.vboxctl(...args);
  }
  const state = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'state.json'), 'utf8'));
  const vms = MACHINES.map(([id, name, , extra]) => ({ id, name, machine: 'PEXIL-' + id, device_id: 'dev-' + id, ...extra }));
  fs.writeFileSync(path.join(host.dataDir, 'state.json'), JSON.stringify({ ...state, vms, selected: 'aaaa0001' }, null, 2));
  await host.restart();  // the client reads state.json at its start
  const data = await host.sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 7, vm_count: 4, auto_renew: true };
  await host.sim('PATCH', '/_sim/data', { users: data.users });
}

async function openIn(theme, lang) {
  const { page, problems } = await openShell(browser.context, host, { lang, storage: { 'pexil.theme': theme, 'pexil.tipsSeen': '{}' } });
  await signIn(page, EMAIL, PASSWORD);
  await page.waitForFunction(() => S.session.logged_in && S.view === 'dash' && S.vms.vms.length === 3);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
  // Every command the page calls from here on, by name.
  await page.evaluate(() => {
    const call = core.invoke;
    window.__calls = [];
    core.invoke = (cmd, args) => { window.__calls.push(cmd); return call(cmd, args); };
  });
  // Each test starts on the powered-off machine, whatever the one before left selected.
  await select(page, 'aaaa0001');
  return { page, problems };
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `console-${name}.png`));

// What a glance at the screen shows: low-contrast text and anything spilling sideways.
function glance(selectors) {
  const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (el) => {
    const fg = rgb(getComputedStyle(el).color);
    let n = el;
    let bg = [255, 255, 255];
    while (n && n.nodeType === 1) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] >= 0.9)) { bg = c; break; }
      n = n.parentElement;
    }
    const a = lum(fg);
    const b = lum(bg);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const low = [];
  for (const s of selectors) {
    for (const el of document.querySelectorAll(s)) {
      if (!el.textContent.trim() || el.closest('[disabled]')) continue;
      const r = contrast(el);
      if (r < 4.5) low.push(`${s} "${el.textContent.trim().slice(0, 20)}" ${r.toFixed(2)}`);
    }
  }
  const spill = [...document.querySelectorAll('main.page, main.page .card, .dlg')]
    .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className);
  return { low, spill, wide: document.documentElement.scrollWidth > document.documentElement.clientWidth };
}

async function assertGlance(page, selectors) {
  const g = await page.evaluate(glance, selectors);
  assert.deepEqual(g.low, [], 'text with too little contrast');
  assert.deepEqual(g.spill, [], 'nothing spills sideways');
  assert.equal(g.wide, false);
}

async function select(page, id) {
  await page.click(`.chip-b[data-id="${id}"]`);
  await page.waitForFunction((i) => S.vms.selected === i, id);
}

for (const theme of ['light', 'dark']) {
  for (const lang of ['zh', 'en']) {
    test(`machine view in every state, ${lang}, ${theme} theme`, { skip }, async () => {
      const { page, problems } = await openIn(theme, lang);
      const zh = lang === 'zh';
      const tag = `${lang}-${theme}`;

      // Powered off: the start button, the assigned exit, the gear.
      await page.waitForSelector('.card.hero.off [data-act="open-vm"][data-id="aaaa0001"]');
      await shot(page, `off-${tag}`);
      const off = await page.evaluate(() => ({
        title: document.querySelector('.hero-t').textContent,
        exit: document.querySelector('.netcard .exit').textContent,
        gear: !!document.querySelector('.hero-t .hero-gear[data-act="disp-open"]'),
        netOff: document.querySelector('.netcard').classList.contains('off'),
        card: getComputedStyle(document.querySelector('.card.hero')).backgroundColor,
        cardVar: (() => { const i = document.createElement('i'); i.style.color = 'var(--card)'; document.body.appendChild(i); const c = getComputedStyle(i).color; i.remove(); return c; })(),
        startH: Math.round(document.querySelector('[data-act="open-vm"]').getBoundingClientRect().height),
      }));
      assert.equal(off.title, zh ? '工作机 已关机' : '工作机 is powered off');
      assert.ok(off.exit.includes('203.0.113.7'));
      assert.ok(off.exit.includes(zh ? '日本' : 'Japan'));
      assert.ok(off.gear);
      assert.ok(off.netOff);
      assert.equal(off.card, off.cardVar, 'the hero is a card');
      assert.equal(off.startH, 56, 'the start button is the big one');
      await assertGlance(page, ['.hero-t span', '.hero .muted', '.hero-st span', '.nc-k', '.nc-v', '.exit-c', '.exit-ip', '.btn.primary']);

      // Running and connected.
      await select(page, 'aaaa0002');
      await page.waitForSelector('.card.hero.run [data-act="stop-vm"]');
      await shot(page, `run-${tag}`);
      const run = await page.evaluate(() => ({
        st: document.querySelector('.hero-st').textContent,
        exit: document.querySelector('.netcard .exit-ip').textContent,
        ver: document.querySelector('.hero .ver') ? document.querySelector('.hero .ver').textContent : '',
        copy: !!document.querySelector('.netcard [data-act="copy-ip"][data-ip="198.51.100.9"]'),
        dot: getComputedStyle(document.querySelector('.netcard .dot')).backgroundColor,
        ok: getComputedStyle(document.documentElement).getPropertyValue('--ok').trim(),
      }));
      assert.equal(run.st, zh ? '已就绪 · 网络已连接' : 'Ready · network connected');
      assert.equal(run.exit, '198.51.100.9', 'a running machine shows the measured exit');
      assert.ok(run.ver.includes('dev-box'));
      assert.ok(run.copy);
      await assertGlance(page, ['.hero-t span', '.hero-st span', '.nc-v', '.exit-ip', '.btn.stop']);

      // A start in progress: the busy card with the step list, driven by the page's own
      // "progress" handler with the boot sequence's steps; the fourth is past its threshold.
      await page.evaluate(() => {
        S.busy = 'busy.start';
        S.cancelable = true;
        hook('stepsReset');
        const at = Date.now();
        const feed = (sub, ago) => { Date.now = () => at - ago * 1000; onProgress({ payload: { step: sub === 'config' ? 'config' : 'boot', sub, pct: null, msg: '正在启动…' } }); };
        feed('config', 75);
        feed('net_check', 72);
        feed('vm_start', 70);
        feed('os_boot', 65);
        Date.now = () => at;
        render();
      });
      await page.waitForSelector('.busy .stp li.cur.slow');
      await shot(page, `steps-${tag}`);
      const steps = await page.evaluate(() => ({
        items: [...document.querySelectorAll('.busy .stp li')].map((li) => li.className),
        hint: document.querySelector('.stp-hint').textContent,
        cancel: !!document.querySelector('.busy [data-act="cancel-task"]'),
        stopOff: document.querySelector('[data-act="stop-vm"]').disabled,
      }));
      assert.deepEqual(steps.items, ['done', 'done', 'done', 'cur slow', 'wait', 'wait', 'wait', 'wait']);
      assert.ok(steps.hint.includes(zh ? '这一步比平时慢' : 'This step is taking longer than usual'));
      assert.ok(steps.cancel);
      assert.ok(steps.stopOff, 'the hero buttons wait while an operation runs');
      await assertGlance(page, ['.busy .bt span', '.stp-n', '.stp-hint']);
      await page.evaluate(() => { S.busy = ''; S.cancelable = false; hook('stepsReset'); render(); });

      // The dropped VPN: the problem card with the agent's reason and the IPv6 exit cut.
      await select(page, 'aaaa0003');
      await page.waitForSelector('.card.prob[role="alert"]');
      await shot(page, `vpn-down-${tag}`);
      const prob = await page.evaluate(() => ({
        kind: document.querySelector('.prob-k').textContent,
        text: document.querySelector('.prob-t').textContent,
        primary: document.querySelector('.prob .btn.primary').getAttribute('data-act'),
        border: getComputedStyle(document.querySelector('.card.prob')).borderTopColor,
        log: !!document.querySelector('.card.prob ~ .log'),
      }));
      assert.equal(prob.kind, zh ? 'VPN 异常' : 'VPN problem');
      assert.ok(prob.text.includes(zh ? '已连上网关服务器，但出口线路不通' : 'connected to the gateway server, but the exit line is not working'), prob.text);
      assert.equal(prob.primary, 'reconnect');
      assert.ok(prob.log, 'the log box follows the card');
      await assertGlance(page, ['.prob-k span', '.prob h2', '.prob-t', '.prob .btn']);

      // The confirmations: reset and delete, then the display dialog.
      await select(page, 'aaaa0001');
      await page.evaluate(() => { S.dialog = { type: 'reset', id: 'aaaa0001' }; render(); });
      await page.waitForSelector('.dlg [data-act="reset-do"]');
      await shot(page, `reset-${tag}`);
      await assertGlance(page, ['.dlg h2', '.dlg p', '.dlg .btn']);
      await page.evaluate(() => { S.dialog = { type: 'delete', id: 'aaaa0001' }; render(); });
      await page.waitForSelector('.dlg [data-act="delete-do"]');
      await shot(page, `delete-${tag}`);
      await assertGlance(page, ['.dlg h2', '.dlg > p', '.dlg .relbox b', '.dlg .relbox p', '.dlg .btn']);
      // What deleting leaves of the subscription, as the billing page says it: renewed by
      // hand, so there is no automatic renewal to turn off.
      const box = await page.textContent('.dlg .relbox');
      assert.match(box, zh ? /手动续费/ : /renewed by hand/, box);
      assert.doesNotMatch(box, /自动续费|auto-renewal/, box);
      await page.click('.dlg [data-act="dlg-close"]');
      assert.ok(!(await page.evaluate(() => window.__calls)).includes('delete_vm'), 'cancelling deletes nothing');

      // The gear: the display dialog, loaded from display_prefs (the unsupported-command
      // answer shows in the dialog until the command is in the build).
      await page.click('.hero-gear');
      await page.waitForFunction(() => S.dialog && S.dialog.type === 'display' && (S.dialog.res || S.dialog.err));
      await shot(page, `display-${tag}`);
      const disp = await page.evaluate(() => ({ res: !!S.dialog.res, radios: document.querySelectorAll('.dlg [role="radio"]').length }));
      if (disp.res) assert.equal(disp.radios, 12);
      // The dialog as a reply fills it, with a pick that differs from the stored sizes.
      await page.evaluate(() => {
        const d = S.dialog;
        d.res = { vm_zoom: 100, fusion_zoom: 125, zooms: [75, 100, 125, 150, 175, 200] };
        d.err = '';
        d.vm_zoom = 150;
        d.fusion_zoom = 125;
        render();
      });
      await page.waitForSelector('.dlg .disp .cpu.on');
      await shot(page, `display-picks-${tag}`);
      const picks = await page.evaluate(() => ({
        on: [...document.querySelectorAll('.dlg .cpu.on')].map((b) => b.textContent),
        save: document.querySelector('.dlg [data-act="disp-save"]').disabled,
        rows: [...document.querySelectorAll('.dlg .disp-row')].map((r) => new Set([...r.querySelectorAll('.cpu')].map((b) => Math.round(b.getBoundingClientRect().top))).size),
      }));
      assert.deepEqual(picks.on, ['150%', '125%']);
      assert.equal(picks.save, false, 'a changed pick can be saved');
      assert.deepEqual(picks.rows, [1, 1], 'the six sizes stand in one line');
      await assertGlance(page, ['.dlg h2', '.dlg > p', '.disp .k', '.disp .v', '.disp .muted', '.dlg .cpu:not(.on)', '.dlg .linkbtn']);
      await page.click('.dlg [data-act="dlg-close"]');

      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

// The host bridge's dialog of the running machine, its bridge ready, in a 1400x900 window and
// in the smallest one (860x680); the LAN services' dialog with a forward the machine refused
// and one that has no outcome yet. The machine list is the client's, with those facts added.
for (const lang of ['zh', 'en']) {
  test(`host bridge and LAN dialogs nothing cut, a refused port says what to do, ${lang}`, { skip }, async () => {
    const { page, problems } = await openIn('light', lang);
    const zh = lang === 'zh';
    await page.evaluate(() => {
      const call = core.invoke;
      core.invoke = async (cmd, args) => {
        const r = await call(cmd, args);
        const v = cmd === 'list_vms' && r.vms.find((x) => x.id === 'aaaa0002');
        if (v) {
          v.hostx = { enabled: true, status: 'ok', why: '', dir: '', cmd: '', cli: ['claude', 'cc'], port: 2200, mount: '/home/vmuser/Host/project', active: 0 };
          v.lan = [
            { id: 's1', name: '127.0.0.1:8765', target: '127.0.0.1:8765', vm_port: 8765, enabled: true, status: 'denied',
              why: '虚拟机拒绝在 127.0.0.1:8765 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本' },
            { id: 's2', name: 'db', target: '192.168.1.10:3306', vm_port: 13306, enabled: true, status: 'waiting',
              why: '正在通过 ssh 请虚拟机在 127.0.0.1:13306 监听，再从这台电脑试连 192.168.1.10:3306' },
            { id: 's3', name: 'pg', target: '192.168.1.10:5432', vm_port: 15432, enabled: true, status: 'denied',
              why: '虚拟机拒绝在 127.0.0.1:15432 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本' },
          ];
        }
        return r;
      };
    });
    await select(page, 'aaaa0002');
    await page.waitForFunction(() => S.vms.vms.find((v) => v.id === 'aaaa0002').lan.length === 3);

    // The dialog's parts, measured: how much lies under the buttons, the footer note's box, the
    // launch button against the footer's top.
    const hx = () => page.evaluate(() => {
      const d = document.querySelector('.dlg');
      const note = d.querySelector(':scope > .acts > :first-child').getBoundingClientRect();
      const launch = d.querySelector('[data-act="hostx-launch"]').getBoundingClientRect();
      const acts = d.querySelector(':scope > .acts').getBoundingClientRect();
      return { over: d.scrollHeight - d.clientHeight, more: d.classList.contains('more'), noteW: note.width, noteH: note.height,
        launchClear: launch.bottom <= acts.top + 0.5, spill: [...d.querySelectorAll('*')].filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible').length };
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate(() => ACT['hostx-open']({ id: 'aaaa0002' }));
    await page.waitForSelector('.dlg [data-act="tip-ok"]');  // the bridge's tip comes first
    await page.click('.dlg [data-act="tip-ok"]');
    await page.waitForSelector('.dlg [data-act="hostx-launch"]');
    await shot(page, `hostx-1400-${lang}`);
    let m = await hx();
    assert.equal(m.over, 0, `the whole dialog shows in a 1400x900 window: ${JSON.stringify(m)}`);
    assert.ok(m.launchClear && !m.more && m.spill === 0, JSON.stringify(m));
    assert.ok(m.noteW >= 260 && m.noteH < 40, `the footer note is not squeezed into a column: ${JSON.stringify(m)}`);
    // The smallest window: the dialog scrolls, says that more lies below its buttons, and at its
    // end the launch button stands clear of them.
    await page.setViewportSize({ width: 860, height: 680 });
    await page.waitForFunction(() => document.querySelector('.dlg').classList.contains('more'));
    m = await hx();
    assert.ok(m.over > 0 && m.more, JSON.stringify(m));
    await page.evaluate(() => { const d = document.querySelector('.dlg'); d.scrollTop = d.scrollHeight; });
    await page.waitForFunction(() => !document.querySelector('.dlg').classList.contains('more'));
    m = await hx();
    assert.ok(m.launchClear && m.spill === 0, JSON.stringify(m));
    await shot(page, `hostx-860-${lang}`);
    await page.click('.dlg [data-act="dlg-close"]');

    // A refused forward says why and what to do. A machine port that is the LAN port is said
    // to be that, not to have been left empty: the record does not keep whether the user typed
    // it (the user may have typed that very port). A service without an outcome yet says what
    // the session is doing, in English too.
    await page.evaluate(() => ACT['lan-open']({ id: 'aaaa0002' }));
    await page.waitForSelector('.dlg .lan-svc');
    await shot(page, `lan-860-${lang}`);
    const rows = await page.$$eval('.dlg .lan-svc .lan-tx', (els) => els.map((e) => e.innerText));
    const [same, other, fix, wait] = zh
      ? [/被占用[\s\S]*虚拟机端口和内网端口相同，都是 8765。换一个虚拟机端口/, /127\.0\.0\.1:15432 监听：这个端口在虚拟机里被占用[\s\S]*换一个虚拟机端口/, /换一个虚拟机端口/,
        /正在通过 ssh 请虚拟机在 127\.0\.0\.1:13306 监听/]
      : [/a program in the VM probably uses that port already[\s\S]*The VM port and the LAN port are both 8765\. Choose another VM port/,
        /listen on 127\.0\.0\.1:15432: a program in the VM probably uses that port already[\s\S]*Choose another VM port/, /Choose another VM port/,
        /Asking the VM over ssh to listen on 127\.0\.0\.1:13306, then trying 192\.168\.1\.10:3306 from this computer/];
    assert.match(rows[0], same, rows[0]);
    assert.match(rows[2], other, rows[2]);
    assert.match(rows[1], wait, rows[1]);
    for (const r of rows) assert.doesNotMatch(r, /没填|不填|left empty|empty/, `no row says a field was left empty: ${r}`);
    assert.doesNotMatch(rows[2], /相同|are both/, `a port of its own is not said to be the LAN port: ${rows[2]}`);
    assert.deepEqual(rows.map((r) => fix.test(r)), [true, false, true], 'only the refused ones say to change their port');
    await assertGlance(page, ['.dlg .lan-tx b', '.dlg .lan-tx .muted', '.dlg .lan-fix']);
    await page.setViewportSize({ width: 1100, height: 900 });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// Where a machine exits reads alike wherever it shows: the console's network card and the
// settings page's machine rows give the region's short name in the page's language and the
// city, the machine's state and address around it in settings.
for (const lang of ['zh', 'en']) {
  test(`the exit place reads alike on the console and in settings, ${lang}`, { skip }, async () => {
    const { page, problems } = await openIn('light', lang);
    const zh = lang === 'zh';
    const place = {
      aaaa0001: zh ? '日本 · Tokyo' : 'Japan · Tokyo',
      aaaa0002: zh ? '美国 · Seattle' : 'US · Seattle',
      aaaa0003: zh ? '德国 · Frankfurt' : 'Germany · Frankfurt',
    };
    // The console's card (the dropped VPN's machine shows its problem card instead).
    for (const id of ['aaaa0001', 'aaaa0002']) {
      await select(page, id);
      await page.waitForFunction((i) => document.querySelector(`.netcard [data-act="open-net"][data-id="${i}"]`), id);
      assert.equal(await page.textContent('.netcard .exit-c'), place[id], id);
    }
    await shot(page, `exit-dash-${lang}`);
    await page.click('.tab[data-view="settings"]');
    await page.click('[data-act="set-group"][data-g="vms"]');
    await page.waitForSelector('.set-vm');
    const rows = await page.$$eval('.set-vm', (els) => els.map((e) => [e.querySelector('.t').textContent, e.querySelector('.s').textContent]));
    const byName = Object.fromEntries(MACHINES.map(([id, name]) => [name, id]));
    assert.equal(rows.length, 3);
    for (const [name, sum] of rows) {
      const id = byName[name];
      assert.ok(sum.includes(place[id]), `${name}: ${sum}`);
      assert.doesNotMatch(sum, /\b(JP|US|DE) (Tokyo|Seattle|Frankfurt)/, `${name}: ${sum}`);
    }
    await shot(page, `exit-settings-${lang}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// A machine just made: the page goes from the installing view to the console with the toast
// that it is ready. The console starts at its top, its machine strip in sight under the
// header, whatever the installing view was scrolled to and whatever the toast stands over, and
// stays there through the renders and toasts that follow until the user acts in it. The
// creation is answered in the page: create_vm gives the running machine, whose SSH row the
// window's height puts under the toast.
for (const lang of ['zh', 'en']) {
  test(`the console a creation ends on starts at its top, ${lang}`, { skip }, async () => {
    const { page, problems } = await openIn('light', lang);
    const zh = lang === 'zh';
    await page.evaluate(() => {
      const call = core.invoke;
      core.invoke = async (cmd, args) => {
        if (cmd === 'create_vm') return new Promise((r) => { window.__made = () => r('aaaa0002'); });
        const r = await call(cmd, args);
        const v = cmd === 'list_vms' && r.vms.find((x) => x.id === 'aaaa0002');
        if (v) v.ssh_cmd = 'ssh -p 2222 -o UserKnownHostsFile=/dev/null vmuser@127.0.0.1';
        return r;
      };
    });
    await select(page, 'aaaa0002');
    await page.waitForSelector('.sshrow .ssh-cmd');
    // The window's height that puts the toast's middle on the SSH command.
    const height = await page.evaluate(() => {
      const c = document.querySelector('.sshrow .ssh-cmd').getBoundingClientRect();
      toast(t('toast.vm_ready'));
      const el = document.getElementById('toast');
      const h = Math.round((c.top + c.bottom) / 2 + parseFloat(getComputedStyle(el).bottom) + el.offsetHeight / 2);
      hideToast();
      return h;
    });
    await page.setViewportSize({ width: 860, height });
    await page.evaluate(() => { hook('startCreate', 'Dev Box', false, ''); });
    await page.waitForFunction(() => S.view === 'installing' && window.__made && document.querySelector('main.page'));
    await page.evaluate(() => { const p = document.querySelector('main.page'); p.scrollTop = p.scrollHeight; window.__made(); });
    // Where the console stands in the first frame that shows it with the toast.
    const where = () => {
      const p = document.querySelector('main.page');
      const el = document.getElementById('toast');
      if (S.view !== 'dash' || S.busy || !p || el.classList.contains('hidden')) return null;
      const c = document.querySelector('.sshrow .ssh-cmd').getBoundingClientRect();
      const tb = el.getBoundingClientRect();
      return { scrolled: p.scrollTop, strip: document.querySelector('.strip').getBoundingClientRect().top,
        hdr: document.querySelector('.hdr').getBoundingClientRect().bottom, toast: el.textContent, under: c.top < tb.bottom && c.bottom > tb.top };
    };
    const first = await (await page.waitForFunction(where)).jsonValue();
    assert.equal(first.toast, zh ? '虚拟机已就绪' : 'Virtual machine is ready');
    assert.equal(first.scrolled, 0, `the console starts at its top: ${JSON.stringify(first)}`);
    assert.ok(first.strip >= first.hdr, `the machine strip shows under the header: ${JSON.stringify(first)}`);
    assert.ok(first.under, `the toast stands over the SSH command: ${JSON.stringify(first)}`);
    // Renders and another toast before the user does anything move it no further.
    const after = await page.evaluate(`toast(t('toast.vm_ready')); render(); render(); (${where})()`);
    assert.ok(after && after.scrolled === 0, `still at its top: ${JSON.stringify(after)}`);
    await shot(page, `created-${lang}`);
    await page.setViewportSize({ width: 1100, height: 900 });
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// The shared folder of the powered-off machine: its row, the change dialog for a picked folder
// (the desktop's folder dialog answered by the test: the headless host has none), the move's
// busy card, and the change itself through set_share_dir against the simulated VirtualBox:
// the old items moved, the clashing one left, the state pointing at the new folder.
test('shared folder: the row, the change dialog and a change that moves the old items', { skip }, async () => {
  const oldDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-share-old-'));
  const newDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-share-new-'));
  try {
    fs.mkdirSync(path.join(oldDir, 'notes'));
    fs.writeFileSync(path.join(oldDir, 'notes', 'a.txt'), 'a');
    fs.writeFileSync(path.join(oldDir, 'b.txt'), 'old b');
    fs.writeFileSync(path.join(newDir, 'b.txt'), 'new b');
    const file = path.join(host.dataDir, 'state.json');
    const st = JSON.parse(fs.readFileSync(file, 'utf8'));
    st.vms.find((v) => v.id === 'aaaa0001').share_dir = oldDir;
    fs.writeFileSync(file, JSON.stringify(st, null, 2));
    await host.restart();

    const { page, problems } = await openIn('dark', 'en');
    const look = (lang, theme) => page.evaluate(([l, th]) => {
      setLang(l);
      localStorage.setItem('pexil.theme', th);
      applyTheme();
      render();
    }, [lang, theme]);
    const all = async (name, selectors) => {
      for (const [lang, theme] of [['en', 'dark'], ['zh', 'light'], ['en', 'light'], ['zh', 'dark']]) {
        await look(lang, theme);
        await shot(page, `${name}-${lang}-${theme}`);
        await assertGlance(page, selectors);
      }
      await look('en', 'dark');
    };

    await page.waitForSelector('.card.sharerow [data-act="share-change"]:not([disabled])');
    assert.equal(await page.textContent('.sharerow .share-path'), oldDir);
    assert.ok(await page.$('.sharerow [data-act="share-default"]'), 'a folder of its own can go back to the default');
    await all('share-row', ['.sharerow b', '.sharerow .share-path', '.sharerow .btn', '.sharerow .linkbtn']);

    // The move's busy card as the progress events draw it.
    await page.evaluate(() => {
      S.busy = 'busy.share_move';
      S.busyVm = 'aaaa0001';
      onProgress({ payload: { step: 'share_move', pct: 40, done: 4, total: 10, msg: '正在搬文件（4/10）：notes' } });
      render();
    });
    await page.waitForSelector('.card.busy');
    assert.equal(await page.textContent('.card.busy .bt span'), 'Moving files (4/10)…');
    await all('share-moving', ['.busy .bt span']);
    await page.evaluate(() => { S.busy = ''; S.busyVm = ''; S.progress = null; render(); });

    await page.evaluate((dir) => {
      const call = core.invoke;
      core.invoke = (cmd, args) => {
        if (cmd !== 'pick_share_dir') return call(cmd, args);
        window.__calls.push(cmd);
        return Promise.resolve(dir);
      };
    }, newDir);
    await page.click('.sharerow [data-act="share-change"]');
    await page.waitForSelector('.dlg [data-act="share-do"]');
    const dlg = await page.evaluate(() => ({
      to: document.querySelector('.dlg .share-new').textContent,
      warn: [...document.querySelectorAll('.dlg p.warn')].map((p) => p.textContent),
      move: document.querySelector('.dlg input[data-v="move"]').checked,
      choice: document.querySelector('.dlg .opt.sel').textContent,
    }));
    assert.equal(dlg.to, fs.realpathSync(newDir));
    assert.deepEqual(dlg.warn, ['The new folder is not empty (1): anything with the same name is not replaced and stays in the old folder.']);
    assert.ok(dlg.move);
    assert.equal(dlg.choice, 'Move what is in the old folder here (2)');
    await all('share-dialog', ['.dlg h2', '.dlg > p', '.dlg dt', '.dlg dd', '.dlg .opt span', '.dlg .btn', '.dlg .linklike']);

    await page.click('.dlg [data-act="share-do"]');
    await page.waitForFunction(() => !S.busy && !S.dialog && document.getElementById('toast').textContent !== '', null, { timeout: 60000 });
    assert.equal(await page.textContent('#toast'), 'Shared folder changed. Moved: 1. Left in the old folder (same name or errors): 1');
    assert.equal(fs.readFileSync(path.join(newDir, 'notes', 'a.txt'), 'utf8'), 'a');
    assert.equal(fs.readFileSync(path.join(newDir, 'b.txt'), 'utf8'), 'new b', 'nothing in the new folder is replaced');
    assert.equal(fs.readFileSync(path.join(oldDir, 'b.txt'), 'utf8'), 'old b', 'the clashing item stays where it was');
    assert.ok(!fs.existsSync(path.join(oldDir, 'notes')));
    const saved = JSON.parse(fs.readFileSync(file, 'utf8')).vms.find((v) => v.id === 'aaaa0001');
    assert.equal(saved.share_dir, fs.realpathSync(newDir));
    await page.waitForFunction((dir) => document.querySelector('.sharerow .share-path').textContent === dir, fs.realpathSync(newDir));
    await all('share-changed', ['.sharerow .share-path']);
    const calls = await page.evaluate(() => window.__calls.filter((c) => /share/.test(c)));
    assert.deepEqual(calls, ['pick_share_dir', 'share_check', 'set_share_dir']);

    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    fs.rmSync(oldDir, { recursive: true, force: true });
    fs.rmSync(newDir, { recursive: true, force: true });
  }
});
