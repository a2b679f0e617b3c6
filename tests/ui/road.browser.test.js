// The whole road of a new user, from what scripts/run sets up (sim/world/world.py, the same
// code): sign in, buy a machine and pay on the printed payment page, create the machine, see it
// running with its host bridge ready, switch its route and find it kept through a shutdown
// and start, signing out and in, a new start of the client and an update of its system, talk
// to the coding agent in the machine over SSH in both languages and go on with both sessions
// after the update, open Claude Desktop as a fusion window on this computer's desktop
// (a private X server; before that the client runs as the headless form on a computer without
// a desktop, where the button says so), check its connection and find no problem, shut it
// down, delete it and quit; the page left after the quit calls the client no more. Driven in
// English; every step is shot in English (dark theme) and in Chinese (light
// theme), and each English screen is checked for Chinese text (the activity log, which shows
// the native log, and the language button "中文" aside). Screenshots go to
// <build>/artifacts/road/. Needs a Secret Service for the login tokens (with_keyring.sh).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { lackingDesktop, missing, startWorld, startBrowser, startXvfb, screenshot, HEADLESS, requestsAfterQuit, waitInPage, eventually } = require('./harness.js');
const { CHINESE } = require('./chinese.js');

const ART = path.join(path.dirname(HEADLESS), '..', 'artifacts', 'road');
const lacking = lackingDesktop();
const why = missing() || (lacking.length ? `missing ${lacking.join(', ')}` : '');
if (why) console.log(`# road test skipped: ${why}`);

let world;
let browser;
let desktop;
test.before(async () => {
  if (why) return;
  fs.mkdirSync(ART, { recursive: true });
  // This computer's desktop, where the fusion window shows. The client starts without it (the
  // headless form on a server) and has it from its start after the system update on.
  desktop = await startXvfb();
  delete process.env.DISPLAY;
  delete process.env.WAYLAND_DISPLAY;
  world = await startWorld(['--next-release']);
  browser = await startBrowser({ viewport: { width: 1100, height: 860 } });
});
test.after(async () => {
  if (browser) await browser.close();
  if (world) await world.stop();
  if (desktop) await desktop.stop();
});

// The page's visible text in English, less what is Chinese by design and what the user and
// the agent wrote in a chat.
async function chineseOnScreen(page) {
  return page.evaluate((source) => {
    const chinese = new RegExp(source);
    // The console's chat card quotes the latest session's title, which the user wrote.
    const skip = (el) => el.closest('.log, [data-lang="zh"], .boot, .cm-msgs, .cm-row-t, .cm-entry p');
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!el || skip(el) || !el.getClientRects().length) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      if (chinese.test(n.nodeValue)) out.push(n.nodeValue.trim());
    }
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
      if (skip(el) || !el.getClientRects().length) continue;
      for (const a of ['title', 'aria-label', 'placeholder']) {
        const v = el.getAttribute(a);
        if (v && chinese.test(v)) out.push(`${a}=${v}`);
      }
    }
    return out;
  }, CHINESE.source);
}

const look = (page, lang, theme) => page.evaluate(([l, th]) => {
  setLang(l);
  localStorage.setItem('pexil.theme', th);
  applyTheme();
  render();
}, [lang, theme]);

// One step: checked and shot in English, shot in Chinese, back to English. `theirs`: texts
// that are the service's own (the proxy nodes' names, a Feishu user's name), Chinese in either
// language, shown alone or within a text.
async function step(page, name, theirs = []) {
  await look(page, 'en', 'dark');
  const ours = (await chineseOnScreen(page)).filter((x) => !theirs.some((w) => x.includes(w)));
  assert.deepEqual(ours, [], `${name}: Chinese text in the English interface`);
  await screenshot(page, path.join(ART, `${name}-en-dark.png`));
  await look(page, 'zh', 'light');
  await screenshot(page, path.join(ART, `${name}-zh-light.png`));
  await look(page, 'en', 'dark');
}

// Every wait in the page goes through here: `cond` is a selector or a function of the page,
// with what waitForSelector or waitForFunction take after it; a function whose value is a
// Promise is refused (waitInPage), and such a wait goes through untilSeen. A wait that runs
// out says what it waited for and what the page holds at that moment, and keeps a screenshot.
async function until(page, cond, ...rest) {
  try {
    return await waitInPage(page, cond, ...rest);
  } catch (e) {
    throw new Error(`${e.message}\nwaited for: ${cond}\n${await pageHolds(page)}`);
  }
}

// A wait that looks from here (the client's log, through the page), as `eventually` looks:
// until `ok` accepts what `probe` gives. Its failure says what it saw last and, as `until`,
// what the page holds.
async function untilSeen(page, what, probe, ok, options) {
  try {
    return await eventually(what, probe, ok, options);
  } catch (e) {
    throw new Error(`${e.message}\n${await pageHolds(page)}`);
  }
}

let failedWaits = 0;
// The page's view, busy step, error and dialog; each machine's state and route fields as the
// page holds them and as the client lists them now; the toasts seen; the end of the client's
// log; the screen.
async function pageHolds(page) {
  const out = [];
  try {
    const held = await page.evaluate(async () => {
      if (typeof S !== 'object') return { url: location.href, text: document.body ? document.body.innerText.slice(0, 300) : '' };
      const fields = (v) => ({ state: v.state, vpn: v.vpn, route: v.route, route_pin: v.route_pin, route_ok: v.route_ok,
        route_ms: v.route_ms, routes: v.routes, last_error: v.last_error });
      // A client that no longer answers leaves the page's own view.
      const within = (p) => Promise.race([p, new Promise((r, no) => setTimeout(() => no(new Error('no answer in 10 s')), 10000))]);
      const listed = await within(invoke('list_vms')).then((l) => l.vms.map(fields), (e) => `not listed: ${e.message || e}`);
      return { view: S.view, busy: S.busy, err: S.err, dialog: S.dialog && S.dialog.type, page: ((S.vms && S.vms.vms) || []).map(fields),
        listed, toasts: window.__toasts };
    });
    for (const [k, v] of Object.entries(held)) if (v !== undefined) out.push(`${k}: ${JSON.stringify(v)}`);
  } catch (e) {
    out.push(`the page does not answer: ${e.message.split('\n')[0]}`);
  }
  const log = world && path.join(world.data, 'logs', 'pexil.log');
  if (log && fs.existsSync(log)) out.push('log:', ...fs.readFileSync(log, 'utf8').trimEnd().split('\n').slice(-30));
  const shot = path.join(ART, `failed-wait-${++failedWaits}.png`);
  await page.screenshot({ path: shot, timeout: 10000 }).then(() => out.push(`screen: ${shot}`), (e) => out.push(`no screen: ${e.message}`));
  return out.join('\n');
}

async function open(page) {
  await page.goto(world.url());
  await until(page, () => typeof S === 'object' && S.view !== 'boot');
}

const idle = (page, ms) => until(page, () => !S.busy, null, { timeout: ms });

// The native log as the page can read it.
const nativeLog = (page) => page.evaluate(() => invoke('get_logs', { limit: 500 }));
// A line of the log that names the route a machine's connection takes (the start's summary,
// a switch of the route core, the user's choice).
const ROUTE_LINE = /线路=(\S+)|线路手动切到 (.+)$|外层连接换成 (.+)$|外层连接先换回 (.+)$|线路改为(.+)$/;
// The log's entries after `mark` (the last entry seen before a step), all of them when the
// ring has moved past it.
function after(entries, mark) {
  if (!mark) return entries;
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.ts === mark.ts && e.tag === mark.tag && e.msg === mark.msg) return entries.slice(i + 1);
  }
  return entries;
}
const logMark = async (page) => (await nativeLog(page)).at(-1) || null;

// Once a step settled, everything the user sees of the machine's route names `kind`: the
// chip, the ticked entry of its menu, the live status beside it, and the last log line since
// `mark` that names a route.
async function routeShown(page, kind, mark, what) {
  await until(page, (k) => {
    const v = S.vms && S.vms.vms[0];
    return !S.busy && v && v.state === 'running' && v.route_pin === k && v.route === k && v.route_ok === true;
  }, kind, { timeout: 120000 });
  await until(page, '.rt-live.ok');
  const label = await page.evaluate((k) => routeLabel(k), kind);
  assert.match(await page.textContent('.rt-chip'), new RegExp(label), `${what}: the chip`);
  assert.match(await page.textContent('.rt-live'), new RegExp(label), `${what}: the status line`);
  await page.click('.rt-chip');
  await until(page, '.rt-menu');
  const ticked = await page.$$eval('.rt-menu [aria-checked="true"]', (els) => els.map((e) => e.dataset.r));
  assert.deepEqual(ticked, [kind], `${what}: the menu`);
  await page.click('.rt-chip');
  await until(page, () => !document.querySelector('.rt-menu'));
  // A switch's line follows the switch: it is waited for.
  const words = { airport: /core_airport|机场|airport/, 'reality-alt': /core_alt|备用协议|reality-alt/ };
  await untilSeen(page, `${what}: the last log line since the step that names a route, naming ${kind}`,
    async () => after(await nativeLog(page), mark).map((e) => ROUTE_LINE.exec(e.msg)).filter(Boolean).map((m) => m[0]),
    (named) => named.length > 0 && words[kind].test(named.at(-1)));
}
const failure = (page) => page.evaluate(() => (S.err && `${S.err.code}|${S.err.msg}`) || S.setupError || S.installError || '');

// Every text the toast shows from now on, in order, in window.__toasts.
const watchToasts = (page) => page.evaluate(() => {
  window.__toasts = [];
  const el = document.getElementById('toast');
  new MutationObserver(() => { if (el.textContent && window.__toasts.at(-1) !== el.textContent) window.__toasts.push(el.textContent); })
    .observe(el, { childList: true, characterData: true, subtree: true });
});

// The connection check from the network card, `runs` times: the machine runs, its forwarder
// relays, and neither the checks nor this computer's probes find a problem or give advice.
async function checkedClean(page, runs, name) {
  await page.click('.netcard [data-act="open-net"]');
  for (let run = 1; run <= runs; run++) {
    if (run > 1) {
      await page.click('[data-act="check-conn"]');
      await until(page, () => S.conn && S.conn.loading);
    }
    await until(page, () => S.view === 'net' && S.conn && S.conn.report && !S.conn.loading, null, { timeout: 60000 });
    await until(page, '.conn-items .chk');
    const report = await page.evaluate(() => S.conn.report);
    const said = `run ${run}: ${JSON.stringify(report.items)} ${JSON.stringify(report.net)}`;
    assert.deepEqual(report.items.map((i) => i.id + ':' + i.level).filter((l) => !l.endsWith(':ok')), [], said);
    assert.deepEqual(report.net.hops.filter((h) => !['ok', 'skip'].includes(h.level)), [], said);
    assert.equal(report.net.advice, '', said);
    // The page shows what the report holds: the headline is the worst of its lines.
    const lines = await page.$$eval('.conn-items .chk, .hops .hop', (els) => els.map((e) => e.className));
    assert.ok(lines.every((c) => !/\b(warn|fail)\b/.test(c)), lines.join(' '));
    assert.ok((await page.getAttribute('.conn-head .conn-v', 'class')).split(' ').includes('ok'), said);
    assert.equal(await page.$('.net-adv'), null, 'no advice on the page');
  }
  await step(page, name);
  await page.evaluate(() => { const m = document.querySelector('main.page'); m.scrollTop = m.scrollHeight; });
  await step(page, `${name}-end`);
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');
}

// The controls of `within` the toast stands over, where it stands once in.
// (Runs in the page.)
const controlsUnderToast = (w) => {
  const el = document.getElementById('toast');
  const bottom = parseFloat(getComputedStyle(el).bottom);
  const top = innerHeight - bottom - el.offsetHeight;
  const { left, right } = el.getBoundingClientRect();
  return [...document.querySelectorAll(`${w} :is(button, a[href], input, select, textarea, code, [data-act])`)].filter((c) => {
    const b = c.getBoundingClientRect();
    return b.width > 0 && b.bottom > top && b.top < top + el.offsetHeight && b.right > left && b.left < right;
  }).map((c) => c.outerHTML.slice(0, 120));
};
const underToast = (page, within) => page.evaluate(controlsUnderToast, within);
// Waits for the controls of `within` to stand clear of the toast: the view scrolls when the
// toast comes and at each render while it shows, and a render can follow the toast.
async function clearOfToast(page, within, what) {
  const clear = new Function('w', `return (${controlsUnderToast})(w).length === 0;`);
  try {
    await until(page, clear, within);
  } catch (e) {
    assert.deepEqual(await underToast(page, within), [], `${what}\n${e.message}`);
    throw e;
  }
}

// What the fusion launch left: the client's log lines about it and the logs of the window
// program and of the machine's session, for a failure to show where the window stopped.
async function fusionTrail(page) {
  const lines = (await nativeLog(page)).filter((e) => e.tag === 'fusion').map((e) => `${e.ts} ${e.msg}`);
  const logs = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.log')).map((n) => path.join(dir, n)) : []);
  // The client's window program on this computer, then the session's server in each machine.
  const machines = path.join(world.run, 'machines');
  const files = [...logs(path.join(world.data, 'fusion')),
    ...(fs.existsSync(machines) ? fs.readdirSync(machines) : []).flatMap((m) => logs(path.join(machines, m, 'home', '.pexil', 'fusion')))];
  for (const f of files) lines.push(`--- ${f}`, ...fs.readFileSync(f, 'utf8').split('\n').slice(-40));
  return lines.join('\n');
}

// A message in the chat's open session (a new one on the new-session screen) and the stand-in
// agent's answer to it, in the language it was written in.
async function said(page, text, answer) {
  await page.fill('#cm-input', text);
  await page.click('[data-act="cm-send"]');
  await until(page, (a) => [...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => e.textContent.trim() === a),
    answer, { timeout: 120000 });
}

// A message in the open session answered by the agent; a fault the session shows instead
// fails at once, with its text.
async function answered(page, text, answer) {
  // The native commands that fail from here on, for a failure to name them.
  await page.evaluate(() => {
    if (window.__failed) return;
    window.__failed = [];
    const call = core.invoke;
    core.invoke = (cmd, args) => {
      const p = call(cmd, args);
      p.catch((e) => window.__failed.push(`${cmd}: ${(e && e.message) || e}`));
      return p;
    };
  });
  await page.fill('#cm-input', text);
  await page.click('[data-act="cm-send"]');
  const got = await until(page, (a) => {
    if ([...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => e.textContent.trim() === a)) return 'answered';
    const err = document.querySelector('.cm-errbox');
    return err && err.textContent.trim();
  }, answer, { timeout: 120000 });
  const shown = await got.jsonValue();
  if (shown === 'answered') return;
  // The client's chat lines say which command failed and why.
  const lines = (await nativeLog(page)).filter((e) => e.tag === 'chat' || e.tag === 'hostx').map((e) => `${e.ts} ${e.level} ${e.tag} ${e.msg}`);
  const view = await page.evaluate(() => {
    const s = C.sess[C.cur];
    const r = C.list.find((x) => x.id === C.cur);
    return { live: s.live, lost: !!s.lost, busy: s.busy, state: C.states[C.cur], row: r && r.state, failed: window.__failed };
  });
  assert.fail(`the answer to "${text}": ${shown}\nthe session: ${JSON.stringify(view)}\nthe client's chat lines:\n${lines.slice(-40).join('\n')}`);
}

// Opens the chat session of that title from the list; its history shows `reply`.
async function openSession(page, title, reply) {
  await page.evaluate((tt) => {
    const row = [...document.querySelectorAll('.cm-row[data-sid]')].find((r) => r.querySelector('.cm-row-t').textContent === tt);
    row.querySelector('[data-act="cm-open"]').click();
  }, title);
  await until(page, (a) => [...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => e.textContent.trim() === a),
    reply, { timeout: 120000 });
}

// The open session settled without a fault: its history read, its process found ended, no
// reconnecting and no notice. '' once it has; else, when the wait ends, what it shows.
async function settledFault(page) {
  try {
    await until(page, () => {
      const s = C.cur && C.sess[C.cur];
      return !!(s && s.loaded && !s.live && !s.lost) && !document.querySelector('.cm-errbox');
    }, null, { timeout: 60000 });
    return '';
  } catch (e) {
    const said = await page.evaluate(() => {
      const s = C.cur && C.sess[C.cur];
      const err = document.querySelector('.cm-errbox');
      return err ? err.textContent.trim() : `no settled session: ${JSON.stringify(s && { loaded: s.loaded, live: s.live, lost: !!s.lost })}`;
    });
    return `${said}\n${e.message}`;
  }
}

// Another computer of the same user: signs in to the world's service and registers a machine
// there, bound to the account's first subscription. Returns its device id and a look at the
// account's devices.
async function otherComputer(w) {
  const call = async (route, body, token) => {
    const r = await fetch(w.service + route, {
      method: body ? 'POST' : 'GET',
      headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${route}: ${r.status} ${text}`);
    return JSON.parse(text);
  };
  const { access_token: token } = await call('/api/login', { email: w.email, password: w.password });
  const { subscriptions } = await call('/api/subscriptions', null, token);
  const { device_id } = await call('/api/devices', { credential: 'cred-of-another-computer', name: 'Office PC', subscription_id: subscriptions[0].id }, token);
  return { device_id, devices: async () => (await call('/api/devices', null, token)).devices };
}

test('a new user\'s road: sign in, buy, create, run, switch the route, chat, update the system, shut down, delete', { skip: why || false, timeout: 2700000 }, async () => {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  await page.addInitScript(() => { if (!localStorage.getItem('pexil.lang')) localStorage.setItem('pexil.lang', 'en'); });
  await open(page);

  // Sign in with the account scripts/run prints; a wrong password first.
  assert.equal(await page.evaluate(() => S.view), 'auth');
  await page.fill('#email', world.email);
  await page.fill('#pw', 'not the password');
  await page.click('[data-act="auth-submit"]');
  await until(page, () => !!S.authError);
  assert.equal(await page.textContent('.auth-form .err'), 'Wrong e-mail or password');
  await step(page, '01-sign-in');
  await page.fill('#pw', world.password);
  await page.click('[data-act="auth-submit"]');
  await until(page, () => S.view === 'empty');
  // The service's address list is read at sign-in: a healthy world's first log has no warning.
  await untilSeen(page, 'the line of the address list read at sign-in', () => nativeLog(page), (log) => log.some((e) => e.tag === 'boot'));
  const warned = (await nativeLog(page)).filter((e) => e.level !== 'INFO').map((e) => `${e.level} ${e.tag} ${e.msg}`);
  assert.deepEqual(warned, [], 'the first log has no warning');
  await step(page, '02-nothing-bought');

  // Buy one machine; the payment page the client hands to the URL handler is paid like a
  // user would, in a browser of their own.
  await page.click('[data-act="buy-open"]');
  await until(page, '.dlg .plan');
  assert.match(await page.textContent('.dlg .plan'), /Monthly/);
  await step(page, '03-buy');
  await page.click('.dlg [data-act="pay"]');
  await until(page, '.dlg [data-act="paywait-check"]');
  const opened = (await world.line(/^open: /)).slice('open: '.length);
  assert.match(opened, /\/pay\//);
  // The headless host opens nothing on this screen: the dialog holds the address as a link.
  assert.equal(await page.getAttribute('.dlg a.pay-url', 'href'), opened);
  assert.equal(await page.getAttribute('.dlg .acts a', 'href'), opened);
  assert.doesNotMatch(await page.textContent('.dlg'), /opened in your browser/);
  await step(page, '04-payment');
  // The user pays on that page in a tab of their own: its Chinese is drawn in a font it
  // brings, and paying shows a page to read.
  const pay = await browser.context.newPage();
  await pay.goto(opened);
  await until(pay, 'form button');
  await screenshot(pay, path.join(ART, '04a-pay-page.png'));
  await pay.click('form button');
  await until(pay, '.ok');
  assert.match(await pay.textContent('body'), /支付完成[\s\S]*Payment done/);
  assert.equal(await pay.evaluate(() => document.fonts.check('16px "Noto Sans SC Variable"', '支付')), true);
  await screenshot(pay, path.join(ART, '04b-paid.png'));
  await pay.close();
  await until(page, () => S.view === 'setup');
  await until(page, '[data-act="install"]:not([disabled])', { timeout: 60000 });
  await step(page, '05-check');

  // Create it: the default name is English, the subscription just bought is offered.
  await page.click('[data-act="install"]');
  await until(page, '.dlg #nvn');
  assert.equal(await page.inputValue('#nvn'), 'VM 1');
  assert.match(await page.textContent('.dlg'), /Subscription 1 · Monthly/);
  await step(page, '06-new-machine');
  await page.click('.dlg [data-act="newvm-go"]');
  await until(page, () => S.view === 'installing');
  await until(page, () => S.progress && ['config', 'boot', 'vpn'].includes(S.progress.step), null, { timeout: 300000 });
  await step(page, '07-installing');
  await until(page, () => S.view !== 'installing' && !S.busy, null, { timeout: 300000 });
  assert.equal(await failure(page), '', 'the creation ended without a failure');
  await until(page, '.card.hero.run');
  await step(page, '08-running');

  // The chat the moment the machine first runs, its host bridge still coming up: the machine
  // answers over SSH, the agent in it is signed in. A new session in each language works on
  // this computer's folder (the bridge is on), waits for the bridge and gets the stand-in
  // agent's answer.
  await page.click('[data-act="go"][data-view="chat"]');
  await until(page, '.cm-hello #cm-input');
  assert.deepEqual(await chineseOnScreen(page), [], 'chat: Chinese text in the English interface');
  await step(page, '10g-chat');
  // The agent answers in the language of the message.
  for (const [lang, theme, text, answer] of [['en', 'dark', 'Hello, machine', 'Received: Hello, machine'],
    ['zh', 'light', '你好，虚拟机', '收到：你好，虚拟机']]) {
    await look(page, lang, theme);
    await page.click('[data-act="cm-new"]');
    await until(page, '.cm-hello #cm-input');
    await answered(page, text, answer);
    await until(page, (s) => { const r = document.querySelector('.cm-row.sel'); return r && r.querySelector('.cm-row-t').textContent === s && !r.querySelector('.cm-badge'); }, text);
    assert.ok(await page.evaluate(() => !!(C.list.find((r) => r.id === C.cur) || {}).host), `"${text}" works on this computer's folder`);
    if (lang === 'en') assert.deepEqual(await chineseOnScreen(page), [], 'chat answer: Chinese text in the English interface');
    await screenshot(page, path.join(ART, `10h-chat-answer-${lang}-${theme}.png`));
  }
  // A slow reply of 60 lines stopped at its 5th, in a session of its own: the answer keeps
  // what came and no more, and the turn reads as stopped in both languages.
  await look(page, 'en', 'dark');
  await page.click('[data-act="cm-new"]');
  await until(page, '.cm-hello #cm-input');
  await page.fill('#cm-input', 'Count to sixty, slowly\nsim:slow 500\nsim:lines 60');
  await page.click('[data-act="cm-send"]');
  // The lines of the last answer; with `least`, whether it holds that many.
  const linesShown = (least) => {
    const r = [...document.querySelectorAll('.cm-msgs .cm-reply')].at(-1);
    const n = r ? (r.textContent.match(/Line \d+/g) || []).length : 0;
    return least ? n >= least : n;
  };
  await until(page, linesShown, 5, { timeout: 120000 });
  await page.click('[data-act="cm-stop"]');
  await until(page, () => { const s = C.sess[C.cur]; return !s.busy && !s.parts && s.last; }, null, { timeout: 60000 });
  const counted = await page.evaluate(linesShown, 0);
  assert.ok(counted >= 5 && counted < 60, `the stopped answer holds ${counted} lines`);
  for (const [lang, theme, word] of [['zh', 'light', '已停止 · '], ['en', 'dark', 'Stopped · ']]) {
    await look(page, lang, theme);
    const foot = await page.textContent('.cm-msgs .cm-foot');
    assert.ok(foot.startsWith(word), `${lang}: the stopped turn's footer says "${foot}"`);
    assert.ok((await page.textContent('.cm-status')).startsWith(word), `${lang}: the status line`);
  }
  await until(page, () => C.states[C.cur] && C.states[C.cur].state === 'idle', null, { timeout: 60000 });
  await step(page, '10h2-chat-stopped');
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');

  // Switch the route: the chip's menu lists the machine's routes; the choice is stored, and
  // the machine's traffic takes it.
  const id = await page.evaluate(() => S.vms.selected);
  // The port the machine's SSH server is forwarded from, kept by every later start.
  const sshPort = () => world.state().vms.find((v) => v.id === id).ssh_port;
  const port = sshPort();
  // The saved port is kept. No other test's world runs machines meanwhile (their tests share
  // a lock in CTest): a port that moved is one this client took from itself.
  const keptPort = async (when) => {
    const now = sshPort();
    if (now !== port) assert.fail(`the SSH port ${when} moved from ${port} to ${now}\n${await pageHolds(page)}`);
  };
  assert.ok(port > 0);
  await page.click('.rt-chip');
  await until(page, '.rt-menu [data-r="airport"]');
  await step(page, '09-route-menu');
  let mark = await logMark(page);
  await page.click('.rt-menu [data-r="airport"]');
  await until(page, () => S.vms.vms[0].route_pin === 'airport');
  assert.equal(world.state().vms.find((v) => v.id === id).route_pref, 'airport');
  await routeShown(page, 'airport', mark, 'switched');
  await step(page, '10-route-switched');

  // The rest of what a running machine offers reads in English too: the host bridge (its tip
  // first; ready once it has set itself up in the machine over SSH), the LAN services,
  // billing, every settings group and the proxy page.
  await until(page, '.hx-hero .lan-dot.ok');
  await page.click('[data-act="hostx-open"]');
  await until(page, '.dlg [data-act="tip-ok"]');
  await step(page, '10a-host-bridge-tip');
  await page.click('.dlg [data-act="tip-ok"]');
  await until(page, '.dlg [data-act="hostx-save"]');
  await until(page, '.dlg .runrow .lan-dot.ok');
  await step(page, '10b-host-bridge');
  await page.click('.dlg [data-act="dlg-close"]');
  await page.click('[data-act="lan-open"]');
  await page.fill('#lan-target', 'db.lan:5432');
  await page.click('.dlg [data-act="lan-add"]');
  // The add has ended once the dialog says so: the list's own event can show the row before,
  // and a toast that came during the step's Chinese look would stay Chinese after it.
  await until(page, () => S.dialog && !S.dialog.busy && document.querySelector('.dlg .lan-svc') &&
    document.getElementById('toast').textContent === 'LAN service added');
  await step(page, '10c-lan-services');
  await page.click('.dlg [data-act="dlg-close"]');
  await page.click('[data-act="go"][data-view="billing"]');
  await until(page, '.subs .s');
  await step(page, '10d-billing');
  await page.click('[data-act="go"][data-view="settings"]');
  for (const g of ['account', 'vms', 'chat', 'notify', 'general', 'about']) {
    await page.click(`[data-act="set-group"][data-g="${g}"]`);
    assert.deepEqual(await chineseOnScreen(page), [], `settings ${g}: Chinese text in the English interface`);
  }
  await step(page, '10e-settings');
  // Feishu linked from the settings page. Without a desktop the dialog shows the address of the
  // authorisation page (the world's stand-in) for a browser; confirmed there, the binding
  // completes; then it is unlinked again.
  await page.click('[data-act="set-group"][data-g="account"]');
  await until(page, '[data-act="fs-bind"]');
  await watchToasts(page);
  await page.click('[data-act="fs-bind"]');
  await until(page, '.dlg a.fs-url', { timeout: 60000 });
  const authUrl = await page.getAttribute('.dlg a.fs-url', 'href');
  assert.match(authUrl, /\/feishu\/authorize\?/);
  // The long address wraps inside the dialog, not past its edge.
  const over = await page.evaluate(() => {
    const a = document.querySelector('.dlg a.fs-url').getBoundingClientRect();
    const d = document.querySelector('.dlg').getBoundingClientRect();
    return a.right - d.right;
  });
  assert.ok(over <= 0, `the authorisation address runs ${over} px past the dialog`);
  await step(page, '10e0-feishu-open');
  const fsTab = await browser.context.newPage();
  await fsTab.goto(authUrl);
  await until(fsTab, 'form button');
  await fsTab.click('form button');
  await until(fsTab, () => !!document.body && /Authorised/.test(document.body.textContent));
  await fsTab.close();
  await until(page, () => !S.dialog && window.__toasts.some((x) => /^Feishu linked: /.test(x)), null, { timeout: 60000 });
  await until(page, '[data-act="fs-unbind-ask"]');
  await step(page, '10e0-feishu-linked', ['飞书用户']);
  await page.click('[data-act="fs-unbind-ask"]');
  await page.click('.dlg [data-act="fs-unbind"]');
  await until(page, () => !S.dialog && !!document.querySelector('[data-act="fs-bind"]'));
  // The proxy page shows its tip by itself on the first visit; the nodes' names are the service's.
  await page.click('[data-act="go"][data-view="proxy"]');
  await until(page, '.dlg [data-act="tip-ok"]');
  const nodeNames = await page.evaluate(() => S.hp.nodes.map((n) => n.name));
  const proxyChinese = async () => (await chineseOnScreen(page)).filter((s) => !nodeNames.includes(s));
  assert.deepEqual(await proxyChinese(), [], 'proxy tip: Chinese text in the English interface');
  await page.click('.dlg [data-act="tip-ok"]');
  await until(page, '.hp-node');
  assert.deepEqual(await proxyChinese(), [], 'proxy: Chinese text in the English interface');
  // The speed test measures the nodes that answer; the one meant to fail times out.
  await page.click('[data-act="hp-test"]');
  await until(page, () => !S.hpTesting && S.hp.nodes.some((n) => n.ms !== null && n.ms !== undefined), null, { timeout: 60000 });
  const measured = await page.evaluate(() => S.hp.nodes.map((n) => [n.name, n.ms]));
  assert.ok(measured.length > 1, JSON.stringify(measured));
  for (const [n, ms] of measured) {
    if (n === '不通') assert.equal(ms, 0, `${n} times out`);
    else assert.ok(ms > 0, `${n} answers: ${JSON.stringify(measured)}`);
  }
  const readings = await page.$$eval('.hp-node .hp-ms', (els) => els.map((e) => e.textContent));
  assert.equal(readings.filter((x) => x === 'Timed out').length, 1, readings.join(', '));
  await step(page, '10e1-proxy-speed', nodeNames);
  // On through the system proxy, it carries traffic: a request through its address reaches
  // the service through a node.
  await page.click('[data-act="hp-toggle"]');
  await until(page, '.dlg [data-act="hp-intro-ok"]');
  await page.click('.dlg [data-act="hp-intro-ok"]');
  await until(page, () => !S.hpStarting && S.hp.on && !S.hp.on_tun, null, { timeout: 60000 });
  const proxyAddr = `127.0.0.1:${await page.evaluate(() => S.hp.port || 7899)}`;
  const svc = new URL(world.service);
  const through = await new Promise((resolve) => execFile('curl', ['-sS', '--max-time', '30', '-x', `http://${proxyAddr}`,
    `http://localhost:${svc.port}/healthz`], (e, out, err) => resolve(e ? `failed: ${err || e.message}` : out)));
  assert.equal(through, 'ok', `a request through ${proxyAddr}`);
  await step(page, '10e2-proxy-on', nodeNames);
  // Global TUN comes on, the elevation answering.
  await page.click('[data-act="hp-take"][data-v="tun"]');
  await until(page, () => !S.hpStarting && S.hp.take === 'tun' && (S.hp.on_tun || !!S.hp.err), null, { timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => [S.hp.err, S.hp.on, S.hp.on_tun]), ['', true, true], 'global TUN is on');
  assert.equal(await page.textContent('.hp-state.ok'), 'On · Global TUN · every program goes through it');
  await step(page, '10e3-proxy-tun', nodeNames);
  await page.click('[data-act="hp-toggle"]');
  await until(page, () => !S.hpStarting && !S.hp.on, null, { timeout: 60000 });
  await page.click('[data-act="hp-take"][data-v="sys"]');
  await until(page, () => S.hp.take !== 'tun');
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');

  // The connection check from the network card finds nothing wrong with the world.
  await checkedClean(page, 1, '10f-check');

  // The chosen route stays the machine's route whatever happens to the machine or the
  // client: a shutdown and a start, then signing out and in again while it runs.
  mark = await logMark(page);
  await page.click('.card.hero.run [data-act="stop-vm"]');
  await idle(page, 180000);
  await until(page, '.card.hero.off [data-act="open-vm"]');
  await page.click('.card.hero.off [data-act="open-vm"]');
  // While it starts, the VPN cell says so (its list still says powered off).
  await until(page, '.card.hero.starting');
  assert.equal(await page.textContent('.netcard .nc-cell .nc-v'), 'Starting');
  await screenshot(page, path.join(ART, '10h1-starting-en-dark.png'));
  await look(page, 'zh', 'light');
  await screenshot(page, path.join(ART, '10h1-starting-zh-light.png'));
  await look(page, 'en', 'dark');
  await idle(page, 300000);
  assert.equal(await failure(page), '', 'the start ended without a failure');
  await routeShown(page, 'airport', mark, 'after a start');
  await keptPort('after a start');
  await step(page, '10i-route-after-start');
  // A prompt at once after the start: the session's process ended with the machine, the
  // prompt starts it afresh once the host bridge is back.
  await page.click('[data-act="go"][data-view="chat"]');
  await until(page, '.cm-row[data-sid]');
  await openSession(page, 'Hello, machine', 'Received: Hello, machine');
  await answered(page, 'Right after the start: are you there?', 'Received: Right after the start: are you there?');
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');

  mark = await logMark(page);
  await page.click('[data-act="go"][data-view="settings"]');
  await page.click('[data-act="set-group"][data-g="account"]');
  await page.click('[data-act="logout-ask"]');
  await page.click('.dlg [data-act="logout-confirm"]');
  await until(page, () => S.view === 'auth');
  await page.fill('#email', world.email);
  await page.fill('#pw', world.password);
  await page.click('[data-act="auth-submit"]');
  await until(page, '.card.hero.run');
  await routeShown(page, 'airport', mark, 'after signing in again');
  await step(page, '10j-route-after-sign-in');

  // The client runs as the headless form on a computer without a desktop: the fusion button
  // (its tip first) says in plain words that no window can show here, in either language; the
  // log has the details. The toast stands clear of the SSH command row, which it covered.
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');
  await page.click('[data-act="fusion-launch"]', { position: { x: 14, y: 12 } });
  await until(page, '.tipdlg .tipgrid');
  await step(page, '10k-fusion-tip');
  await watchToasts(page);
  await page.click('[data-act="tip-ok"]');
  for (const [lang, theme, sentence] of [
    ['en', 'dark', 'The computer the client runs on has no desktop to show windows on, so coherence mode cannot open its window'],
    ['zh', 'light', '客户端所在的电脑没有能显示窗口的桌面，融合模式的窗口打不开']]) {
    await look(page, lang, theme);
    if (lang !== 'en') await page.click('[data-act="fusion-launch"]', { position: { x: 14, y: 12 } });
    await until(page, (x) => window.__toasts.includes(x) && !S.fusionBusy, sentence);
    await clearOfToast(page, '.sshrow', `${lang}: the SSH row under the toast`);
    if (lang === 'en') assert.deepEqual(await chineseOnScreen(page), [], 'fusion without a desktop: Chinese text in the English interface');
    await screenshot(page, path.join(ART, `10l-fusion-no-desktop-${lang}-${theme}.png`));
  }
  await look(page, 'en', 'dark');
  const fusionLog = (await nativeLog(page)).filter((e) => e.tag === 'fusion').map((e) => e.msg);
  assert.ok(fusionLog.some((m) => /DISPLAY=/.test(m)), fusionLog.join('\n'));

  // The service published a newer system once the first was in use; the client sees it when
  // it asks the service again, at its next start. Reopened (now on this computer's desktop),
  // it offers the update after a shutdown while the machine runs, and the machine keeps its
  // route.
  await world.line(/^release: 2026\.12\.01$/);
  mark = await logMark(page);
  await world.restart({ DISPLAY: desktop.display });
  await open(page);
  await until(page, '.card.hero.has-upd .upd-note', { timeout: 60000 });
  await routeShown(page, 'airport', mark, 'after the client started again');
  assert.match(await page.textContent('.upd-bar'), /New system 2026\.12\.01 is available\s*Shut the VM down to update it/);
  await step(page, '11-update-offered');

  // The chat as a user leaves it for the update: both sessions from before taken up again,
  // each with its process running in the machine, the English one left open.
  await page.click('[data-act="go"][data-view="chat"]');
  await until(page, '.cm-row[data-sid]');
  await openSession(page, '你好，虚拟机', '收到：你好，虚拟机');
  await answered(page, '更新之前再问一次', '收到：更新之前再问一次');
  await openSession(page, 'Hello, machine', 'Received: Hello, machine');
  await answered(page, 'Once more before the update', 'Received: Once more before the update');
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');

  // Shut down, then update: the banner's button asks first.
  await page.click('.card.hero.run [data-act="stop-vm"]');
  await idle(page, 180000);
  assert.equal(await failure(page), '', 'the shutdown ended without a failure');
  await until(page, '.card.hero.off .upd-btn:not([disabled])');
  await step(page, '12-stopped');
  await page.click('.upd-bar [data-act="upgrade-ask"]');
  await until(page, '.dlg [data-act="upgrade-do"]');
  assert.match(await page.textContent('.dlg'), /from 2026\.11\.01 to 2026\.12\.01/);
  await step(page, '13-update-ask');
  await page.click('.dlg [data-act="upgrade-do"]');
  await until(page, () => S.busy === 'busy.upgrade');
  await idle(page, 300000);
  assert.equal(await failure(page), '', 'the update ended without a failure');
  await until(page, () => document.getElementById('toast').textContent === 'System updated to 2026.12.01');
  assert.equal(world.state().vms.find((v) => v.id === id).image_version, '2026.12.01');
  await until(page, () => !document.querySelector('.upd-bar'));
  await step(page, '14-updated');

  // The updated machine starts on the user's route.
  mark = await logMark(page);
  await page.click('.card.hero.off [data-act="open-vm"]');
  await idle(page, 300000);
  assert.equal(await failure(page), '', 'the start after the update ended without a failure');
  await routeShown(page, 'airport', mark, 'after the update');
  await keptPort('after the update');
  await step(page, '14a-route-after-update');

  // The chat goes on where the user left it, with the transcripts on the data disk, which the
  // new system took over. The session left open shows no fault once the machine runs again;
  // its process ended with the machine, and the next prompt starts it afresh and is answered.
  await page.click('[data-act="go"][data-view="chat"]');
  await until(page, () => [...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => e.textContent.trim() === 'Received: Once more before the update'),
    null, { timeout: 120000 });
  assert.equal(await page.textContent('.cm-row.sel .cm-row-t'), 'Hello, machine');
  assert.equal(await settledFault(page), '', 'the session open through the update');
  await answered(page, 'After the system update: are you still there?', 'Received: After the system update: are you still there?');
  // The other session, idle through the update, opened again: the same.
  await openSession(page, '你好，虚拟机', '收到：更新之前再问一次');
  assert.equal(await settledFault(page), '', 'the session idle through the update');
  await answered(page, '更新之后还在吗？', '收到：更新之后还在吗？');
  await openSession(page, 'Hello, machine', 'Received: After the system update: are you still there?');
  assert.deepEqual(await chineseOnScreen(page), [], 'chat after the update: Chinese text in the English interface');
  await step(page, '14b-chat-after-update');
  await page.click('[data-act="go-home"]');
  await until(page, '.card.hero.run');

  // Claude Desktop in the machine as a window on this computer's desktop: the launch's steps
  // as notices, the window on the desktop. (The tip, seen before, comes again when the page's
  // address changed with the client's new start: its storage is another.)
  await watchToasts(page);
  await page.click('[data-act="fusion-launch"]', { position: { x: 14, y: 12 } });
  if (await page.$('.tipdlg .tipgrid')) await page.click('[data-act="tip-ok"]');
  // A loaded computer may take the launch past its wait: then it says the window follows.
  const launchReplies = ['Claude Desktop is open', 'Claude Desktop is still opening. Its window will appear shortly'];
  await until(page, (o) => window.__toasts.some((x) => o.includes(x)) && !S.fusionBusy, launchReplies, { timeout: 180000 })
    .catch(async (e) => { throw new Error(`${e.message}\n${await fusionTrail(page)}`); });
  const toasts = await page.evaluate(() => window.__toasts);
  assert.ok(toasts.every((x) => !/[\u4e00-\u9fff]/.test(x)), toasts.join('\n'));
  const name = await page.evaluate(() => S.vms.vms[0].name);
  const windows = await desktop.shownWindows(` · ${name}`);
  if (!windows.length) assert.fail('the fusion window is on this computer\'s desktop\n' + await fusionTrail(page));
  // Drawn once the machine's first frame came.
  if (!await desktop.drawn(path.join(ART, '14d-fusion-window-desktop.png'))) assert.fail('the fusion window shows the program\n' + await fusionTrail(page));
  await step(page, '14d-fusion-window');

  // The connection check after the update, three times over: nothing wrong each time.
  await checkedClean(page, 3, '14e-check-after-update');

  // Delete it from the settings page; the console goes back to the check page, which knows
  // the system is already here.
  await page.click('[data-act="go"][data-view="settings"]');
  await page.click('[data-act="set-group"][data-g="vms"]');
  await page.click(`[data-act="delete-ask"][data-id="${id}"]`);
  await until(page, '.dlg [data-act="delete-do"]');
  await step(page, '15-delete-ask');
  await page.click('.dlg [data-act="delete-do"]');
  await until(page, () => !S.busy && S.vms.vms.length === 0, null, { timeout: 120000 });
  await until(page, () => document.getElementById('toast').textContent === 'Deleted');
  assert.equal(world.state().vms.length, 0);
  await until(page, () => S.view === 'setup' && !!S.report);
  assert.match(await page.textContent('.setup'), /already downloaded/);
  await step(page, '16-deleted');

  // The slot bought is taken by a machine of this account made on another computer (its
  // device as the service issued it); the billing page offers to release it, and releasing
  // it frees the slot.
  const other = await otherComputer(world);
  assert.match(other.device_id, /^[0-9a-f]+$/, 'the service issues hexadecimal device ids');
  await page.click('[data-act="go"][data-view="billing"]');
  await until(page, (d) => !!document.querySelector(`.subs [data-act="release-ask"][data-id="${d}"]`), other.device_id);
  await step(page, '16a-slot-held');
  await watchToasts(page);
  await page.click(`.subs [data-act="release-ask"][data-id="${other.device_id}"]`);
  await until(page, '.dlg [data-act="release-do"]');
  await step(page, '16b-release-ask');
  await page.click('.dlg [data-act="release-do"]');
  await until(page, () => !S.busy && !document.querySelector('.subs [data-act="release-ask"]'));
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['Slot released, you can create a virtual machine now']);
  assert.deepEqual(await other.devices(), [], 'the service holds no device of the account');
  await step(page, '16c-released');

  // Quit: the page asks first; the client ends.
  await page.evaluate(() => openQuit());
  await until(page, '.dlg [data-act="quit-confirm"]');
  await step(page, '17-quit');
  const ended = world.exited();
  const afterQuit = await requestsAfterQuit(page);
  await page.click('.dlg [data-act="quit-confirm"]');
  assert.equal(await ended, 0, 'the client ended of itself');
  // The page says so with its own logo, and calls the client that is gone no more.
  await until(page, '.ended');
  assert.equal(await page.$eval('.ended img', (img) => img.decode().then(() => img.naturalWidth, () => 0)), 144, 'the logo draws');
  assert.ok(await page.$eval('#toast', (el) => el.classList.contains('hidden')), 'a notice over the ended page');
  await step(page, '18-ended');
  assert.equal(await page.evaluate(() => invoke('get_logs', {}).then(() => 'answered', (e) => String(e))), 'bridge: the client has quit');
  assert.deepEqual(afterQuit, [], 'requests after the quit');

  assert.deepEqual(problems, []);
  await page.close();
});
