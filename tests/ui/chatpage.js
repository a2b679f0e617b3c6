// The chat page's browser tests share their set-up: a signed-in page against pexil-headless,
// the simulated VirtualBox and a real machine (sim/machine/sshd-rig with the stand-in agent),
// reached through the native chat commands; every command the page calls is recorded in
// window.__calls (and window.__done once settled). Needs a Secret Service for the login tokens
// and the machine credential (KEYRING in CTest).
'use strict';
const test = require('node:test');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot, startRig } = require('./harness.js');

const ROOT = path.join(__dirname, '..', '..');
const EMAIL = 'chat@example.test';
const PASSWORD = 'chat pass 1';
const ID = 'cafe0001';
const CREDENTIAL = '2f1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0b';

// The file's suite: `ctx` gets host, browser, rig and rigDir once they are up, and the test
// functions below.
function chatSuite(label) {
  const ctx = {};
  ctx.skip = browserSuite(label, {
    vbox: true,
    browser: { viewport: { width: 1200, height: 860 } },
    async ready(h, b) {
      ctx.host = h;
      ctx.browser = b;
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await seed(ctx);
    },
  });
  test.after(async () => { if (ctx.rig) await ctx.rig.stop(); });
  ctx.openChat = (lang, theme, storage) => openChat(ctx, lang, theme, storage);
  return ctx;
}

async function seed(ctx) {
  const { host } = ctx;
  // The machine: sshd on a loopback port, the stand-in agent in vmuser's home.
  ctx.rig = await startRig(CREDENTIAL);
  ctx.rigDir = ctx.rig.dir;
  execFileSync(path.join(ROOT, 'sim', 'machine', 'install-chat'), [path.join(ctx.rigDir, 'home')]);
  // The agent is signed in, as after its own login.
  fs.writeFileSync(path.join(ctx.rigDir, 'home', '.claude.json'), JSON.stringify({ oauthAccount: { emailAddress: 'agent@example.test' } }));
  // The machine's credential, where the client keeps it.
  execFileSync('secret-tool', ['store', '--label=pexil', 'xdg:schema', 'org.pexil.Credential', 'service', 'PEXIL', 'account', `credential:${EMAIL}:${ID}`],
    { input: CREDENTIAL });
  host.vboxctl('init');
  host.vboxctl('add-machine', 'PEXIL-' + ID, '--state', 'running', '--prop', '/pexil/status/vpn=up');
  const state = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'state.json'), 'utf8'));
  // The walks work in the machine's own folders: its bridge to this computer stays off.
  const vms = [{ id: ID, name: '对话机', machine: 'PEXIL-' + ID, device_id: 'dev-' + ID, ssh_port: ctx.rig.port, hostx: { enabled: false } }];
  fs.writeFileSync(path.join(host.dataDir, 'state.json'), JSON.stringify({ ...state, vms, selected: ID }, null, 2));
  await host.restart();  // the client reads state.json at its start
  const data = await host.sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 9, vm_count: 2, auto_renew: true };
  await host.sim('PATCH', '/_sim/data', { users: data.users });
}

// A signed-in page on the chat tab with the page-side canaries: content-security violations,
// any request that leaves the page's own host, and the commands the page calls. `storage`:
// local-storage items of the page besides its theme.
async function openChat(ctx, lang, theme, storage = {}) {
  const { host } = ctx;
  const { page, problems } = await openShell(ctx.browser.context, host,
    { lang, storage: { 'pexil.theme': theme, 'pexil.tipsSeen': '{"chat":1,"hx":1}', ...storage } });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || '') + ' ' + (e.target && e.target.outerHTML ? e.target.outerHTML.slice(0, 120) : '')));
  });
  const origin = new URL(host.base).origin;
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) problems.push('request off the page\'s host: ' + r.url()); });
  await page.reload();
  await page.waitForFunction(() => typeof S === 'object' && S.view !== 'boot');
  await signIn(page, EMAIL, PASSWORD);
  await page.waitForFunction(() => S.session.logged_in && S.vms.vms.length === 1 && S.vms.vms[0].state === 'running', null, { timeout: 20000 });
  await page.evaluate(() => {
    const call = core.invoke;
    window.__calls = [];
    window.__done = [];
    core.invoke = (cmd, args) => {
      window.__calls.push([cmd, args]);
      const p = call(cmd, args);
      p.then(() => window.__done.push(cmd), () => window.__done.push(cmd));
      return p;
    };
  });
  await page.click('[data-act="go"][data-view="chat"]');
  await page.waitForFunction(() => C.status && C.status.logged_in && document.querySelector('.cm-hello #cm-input'), null, { timeout: 60000 });
  // Entering the page ends with the watch: the page is settled.
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'chat_watch'));
  return { page, problems };
}

const shot = (page, name) => screenshot(page, path.join(ARTIFACTS, `chat-${name}.png`));
const idle = (page) => page.waitForFunction(() => { const s = C.cur && C.sess[C.cur]; return s && !s.busy && !s.parts && s.last; }, null, { timeout: 60000 });

// A click on a session's row as a user makes it: the pointer comes to rest on the list
// first, and the list holds its order while the pointer is over it, so the click lands on
// the row it was aimed at however the rows would move meanwhile.
async function clickRow(page, sid, act = 'cm-open') {
  await page.hover('.cm-list');
  await page.click(`.cm-row[data-sid="${sid}"] [data-act="${act}"]`);
}

async function send(page, text) {
  await page.fill('#cm-input', text);
  await page.click('[data-act="cm-send"]');
}

module.exports = { chatSuite, shot, idle, send, clickRow };
