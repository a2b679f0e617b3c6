// The shell in headless Chromium against pexil-headless: start-up, language, errors, events,
// dialogs and keyboard navigation.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, openShell, requestsAfterQuit, waitInPage, eventually } = require('./harness.js');
const { CHINESE: CJK } = require('./chinese.js');

let host;
let browser;
const skip = browserSuite('browser tests', { ready: (h, b) => { host = h; browser = b; } });


// The message the page must show for a command's failure, read through the page's own parser
// from what the host really answers.
const failureOf = (page, cmd, args) =>
  page.evaluate(([c, a]) => invoke(c, a).then(() => null, (e) => ({ raw: String(e), ...parseErr(e) })), [cmd, args]);

// Pretends a signed-in user on a page of the shell, with a view that shows the busy card and the log.
async function signedIn(page) {
  await page.evaluate(() => {
    // There is no session behind the pretence: the account loader would find none and
    // return to the login page.
    HOOKS.loadAccount = async () => true;
    VIEWS.dash = () => header() + `<main class="page">${busyCard()}${logBox()}</main>`;
    S.session = { logged_in: true, email: 'ann@example.com', server_url: '', app_version: '0.2.47' };
    S.view = 'dash';
    render();
  });
}

test('the page starts on the login view in Chinese', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await page.waitForSelector('.auth');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.textContent('.auth h2'), '欢迎回来');
  assert.deepEqual(await page.$$eval('.atab', (b) => b.map((x) => x.textContent)), ['登录', '注册']);
  assert.equal(await page.textContent('[data-act="auth-submit"]'), '登录');
  assert.equal(await page.$('.boot'), null, 'the boot view is gone');
  assert.equal(await page.$('header.hdr'), null, 'no header on the login page');
  // Whatever session_info answers is shown the way the page reads native errors.
  const f = await failureOf(page, 'session_info', {});
  assert.equal(await page.textContent('.auth .err'), f ? f.msg : '');
  assert.deepEqual(problems, []);
  await page.close();
});

test('switching to English redraws every visible text and is kept for the next start', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await page.waitForSelector('.auth');
  await page.click('summary');
  await page.click('[data-act="set-lang"][data-lang="en"]');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  const visible = await page.innerText('#app');
  const cjk = visible.split('\n').filter((l) => CJK.test(l) && l.trim() !== '中文');
  assert.deepEqual(cjk, [], 'lines still in Chinese');
  assert.match(visible, /Welcome back/);
  assert.match(visible, /Configuration code/);
  const attrs = await page.$$eval('#app [placeholder], #app [aria-label], #app [title]', (els) =>
    els.flatMap((e) => ['placeholder', 'aria-label', 'title'].map((a) => e.getAttribute(a) || '')));
  assert.deepEqual(attrs.filter((a) => CJK.test(a)), []);
  assert.equal(await page.getAttribute('[data-lang="en"]', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => S.view), 'auth');
  assert.ok(await page.$('details#adv[open]'), 'the open advanced block stays open across the redraw');

  const again = await openShell(browser.context, host);
  await again.page.waitForSelector('.auth');
  assert.equal(await again.page.textContent('.auth h2'), 'Welcome back');
  await again.page.click('[data-act="set-lang"][data-lang="zh"]');
  assert.equal(await again.page.textContent('.auth h2'), '欢迎回来');
  assert.deepEqual([...problems, ...again.problems], []);
  await page.close();
  await again.page.close();
});

test('a failing command is shown through parseErr: coded under the form, plain in a toast', { skip }, async () => {
  const { page } = await openShell(browser.context, host, { lang: 'zh' });
  await page.waitForSelector('.auth');
  const server = host.serviceUrl || 'http://127.0.0.1:9';
  await page.fill('#email', 'nobody@example.com');
  await page.fill('#pw', 'wrong password');
  await page.click('summary');
  await page.fill('#server', server);
  const want = await failureOf(page, 'login', { server, email: 'nobody@example.com', password: 'wrong password' });
  assert.ok(want, 'a made-up account cannot sign in');
  await page.press('#pw', 'Enter');
  await page.waitForFunction((m) => document.querySelector('.auth .err').textContent === m, want.msg);
  if (want.code) assert.ok(!(await page.textContent('.auth .err')).includes(want.code + '|'), 'the code is not shown');
  assert.equal(await page.evaluate(() => S.busy), '');
  assert.equal(await page.getAttribute('[data-act="auth-submit"]', 'disabled'), null);

  // An action whose command the host does not know: the click listener shows the text.
  const unknown = await failureOf(page, 'no_such_command', {});
  assert.equal(unknown.raw, 'Command no_such_command not found');
  await page.evaluate(() => {
    ACT['probe-fail'] = () => invoke('no_such_command');
    document.querySelector('.auth .form').insertAdjacentHTML('beforeend', '<a href="#" id="probe" data-act="probe-fail">x</a>');
  });
  await page.click('#probe');
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('hidden'));
  assert.equal(await page.textContent('#toast'), 'Command no_such_command not found');
  assert.ok(!page.url().includes('#'), 'the link did not navigate');
  await page.close();
});

test('progress reaches the busy card and a native log line the log box', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await signedIn(page);
  await page.evaluate(() => {
    window.finishOp = null;
    window.opDone = runBusy('busy.start', () => new Promise((ok, fail) => { window.finishOp = fail; }), 'a1b2c3d4', true);
  });
  await page.waitForSelector('.card.busy');
  assert.match(await page.textContent('.card.busy .bt'), /正在启动并配置 VPN…/);

  // Native events enter the page through the bridge's entry point.
  await page.evaluate(() => __pexil_event('progress', { step: 'boot', pct: null, msg: '正在启动虚拟机 PEXIL-a1b2c3d4…' }));
  assert.match(await page.textContent('.card.busy .bt'), /正在启动虚拟机 PEXIL-a1b2c3d4…/);
  await page.evaluate(() => { setLang('en'); render(); });
  assert.match(await page.textContent('.card.busy .bt'), /Starting the virtual machine…/);
  await page.evaluate(() => { setLang('zh'); render(); });

  // The cancel link asks the host to cancel; the host's own log line arrives as a "log" event.
  const before = await page.$$eval('.log .lb .ln', (l) => l.length);
  await page.click('.card.busy [data-act="cancel-task"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '正在取消…');
  await page.waitForFunction((n) => document.querySelectorAll('.log .lb .ln').length > n, before);
  const last = await page.$eval('.log .lb .ln:last-child', (e) => [...e.children].map((c) => c.textContent));
  assert.deepEqual(last.slice(1), ['INFO', 'task', '用户取消了当前操作']);
  assert.match(last[0], /^\d\d:\d\d:\d\d$/);

  // The operation ends cancelled: a toast, no busy card, the log reloaded from the host.
  await page.evaluate(() => { finishOp('CANCELLED|已取消'); return opDone; });
  assert.equal(await page.textContent('#toast'), '已取消');
  assert.equal(await page.$('.card.busy'), null);
  assert.ok((await page.textContent('.log .lb')).includes('用户取消了当前操作'), 'the reloaded log holds the line');
  assert.equal(await page.evaluate(() => S.err), null);

  // Any other failure of the host's command is kept for the console's problem card.
  const f = await failureOf(page, 'start_vm', { id: 'a1b2c3d4' });
  assert.ok(f, 'no machine a1b2c3d4 to start');
  await page.evaluate(() => runBusy('busy.start', () => invoke('start_vm', { id: 'a1b2c3d4' }), 'a1b2c3d4', true));
  if (!['CANCELLED', 'RUN_LIMIT', 'NEED_VIRTUALBOX'].includes(f.code)) {
    assert.deepEqual(await page.evaluate(() => S.err), { vmId: 'a1b2c3d4', code: f.code, msg: f.msg });
  }
  assert.equal(await page.$('.card.busy'), null);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a dialog keeps its node and focus across renders and closes with Escape', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await signedIn(page);
  await page.evaluate(() => {
    HOOKS.annBanner = () => (S.bar ? '<div class="annbar">notice</div>' : '');
    // The desktop window's close flow (the headless host has no window to hide: it asks to quit).
    core.window = true;
    __pexil_event('confirm-close', null);
  });
  await page.waitForSelector('.modal .dlg[role="dialog"]');
  assert.equal(await page.textContent('#dt'), '关闭窗口');
  assert.equal(await page.isChecked('input[data-v="tray"]'), true);
  await page.focus('[data-act="close-ok"]');
  await page.evaluate(() => { document.activeElement.__mark = 1; });
  for (const bar of [true, false, true]) {
    await page.evaluate((b) => { S.bar = b; render(); }, bar);
    assert.equal(await page.evaluate(() => document.activeElement.__mark === 1 && !!document.activeElement.closest('.modal')), true, `focus kept (bar ${bar})`);
  }
  await page.click('input[data-v="quit"]');
  assert.equal(await page.evaluate(() => S.dialog.choice), 'quit');
  await page.click('.dlg p');
  assert.ok(await page.$('.modal'), 'a click on text inside the dialog does nothing');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.modal'), null);
  assert.equal(await page.evaluate(() => S.dialog), null);

  // The quit dialog counts running machines; its backdrop closes it too.
  await page.evaluate(() => { S.vms.vms = [{ id: 'a', state: 'running' }, { id: 'b', state: 'off' }]; HOOKS.loadVms = async () => {}; __pexil_event('confirm-quit', null); });
  await page.waitForSelector('.modal [data-act="quit-confirm"].danger-solid');
  assert.match(await page.textContent('.dlg'), /现在有 1 台虚拟机正在运行/);
  await page.mouse.click(5, 700);
  assert.equal(await page.$('.modal'), null);
  assert.deepEqual(problems, []);
  await page.close();
});

test('Ctrl+1 to Ctrl+5 switch tabs unless typing, a dialog or an operation is in the way', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh' });
  await page.waitForSelector('.auth');
  await page.keyboard.press('Control+3');
  assert.equal(await page.evaluate(() => S.view), 'auth', 'no tabs on the login page');
  await signedIn(page);
  const current = () => page.$eval('.tab[aria-current="page"]', (e) => e.textContent);
  // The proxy page's tip would show itself on the first visit and hold the keys back.
  await page.evaluate(() => markTipSeen('proxy'));
  for (const [key, view, tab] of [['3', 'proxy', '代理服务'], ['2', 'chat', '对话'], ['4', 'billing', '订阅与账单'], ['5', 'settings', '设置'], ['1', 'empty', '控制台']]) {
    await page.keyboard.press('Control+' + key);
    assert.equal(await page.evaluate(() => S.view), view, 'Ctrl+' + key);
    assert.equal(await current(), tab);
  }
  await page.evaluate(() => { S.dialog = { type: 'logout' }; render(); });
  await page.keyboard.press('Control+2');
  assert.equal(await page.evaluate(() => S.view), 'empty', 'not with a dialog open');
  await page.keyboard.press('Escape');
  await page.evaluate(() => { S.busy = 'busy.stop'; });
  await page.keyboard.press('Control+2');
  assert.equal(await page.evaluate(() => S.view), 'empty', 'not while busy');
  // Typing in the settings search field (a page's own field survives the renders that
  // background loads cause; an element added from here would not).
  await page.evaluate(() => { S.busy = ''; });
  await page.keyboard.press('Control+5');
  assert.equal(await page.evaluate(() => S.view), 'settings');
  await page.focus('#set-q');
  await page.keyboard.press('Control+2');
  assert.equal(await page.evaluate(() => S.view), 'settings', 'not while typing');
  await page.click('.tab[data-view="billing"]');
  assert.equal(await current(), '订阅与账单');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a toast never stays over a control: the view under it scrolls clear, by twice the toast\'s room at most; a view the user is sent to starts at its top', { skip }, async () => {
  const { page, problems } = await openShell(browser.context, host, { lang: 'en' });
  await signedIn(page);
  // A view with a full-width button `at` px above the window's bottom, and `more` below it.
  const view = (name, at, more) => page.evaluate(([n, a, m]) => {
    VIEWS[n] = () => header() + `<main class="page"><div style="height:${innerHeight - a - 64 - 28}px"></div>` +
      `<button id="b" style="display:block;width:100%;height:36px">Next</button>${m}</main>`;
    S.view = n;
    render();
  }, [name, at, more]);
  const seen = () => page.evaluate(() => {
    const t = document.getElementById('toast');
    const top = innerHeight - parseFloat(getComputedStyle(t).bottom) - t.offsetHeight;
    const room = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--toast-room')) || 0;
    const b = document.getElementById('b').getBoundingClientRect();
    return { clear: b.bottom <= top, scrolled: document.querySelector('main.page').scrollTop, room, cover: innerHeight - top };
  });
  const cases = [
    // A long view at its top, and a short one that fits the window: both scroll.
    ['a long view', 'dash', '<div style="height:2000px"></div>'],
    ['a view that fits', 'billing', ''],
  ];
  const noToast = () => page.evaluate(() => document.getElementById('toast').classList.add('hidden'));
  // The user acts in the view (a click on its empty top corner), and a toast comes.
  const act = () => page.click('main.page', { position: { x: 4, y: 4 } });
  for (const [what, name, more] of cases) {
    await noToast();
    await view(name, 90, more);
    assert.equal((await seen()).scrolled, 0, what);
    await act();
    await page.evaluate(() => toast('Copied', 60000));
    const s1 = await seen();
    assert.ok(s1.clear, `${what}: the button is clear of the toast ${JSON.stringify(s1)}`);
    assert.ok(s1.scrolled > 0 && s1.room >= s1.cover, `${what}: ${JSON.stringify(s1)}`);
  }
  // A view of stacked buttons: texts that follow and renders that bring a button under the toast
  // move the view no further than twice the toast's room all together; a new view may move.
  const stack = '<button style="display:block;width:100%;height:36px">x</button>'.repeat(40);
  await noToast();
  await view('dash', 90, stack);
  await act();
  for (const text of ['Step one', 'Step two', 'Step three, a longer text than the others']) {
    await page.evaluate((x) => { toast(x, 60000); render(); render(); }, text);
  }
  const s2 = await seen();
  assert.ok(s2.clear && s2.scrolled > 0 && s2.scrolled <= 2 * s2.room, JSON.stringify(s2));
  // A view the user is sent to while a toast shows starts at its top, and stays there through
  // its renders and the toasts that follow until the user acts in it; a toast then moves it.
  await view('settings', 90, stack);
  await page.evaluate(() => { render(); toast('Ready', 60000); render(); });
  const s3 = await seen();
  assert.ok(!s3.clear && s3.scrolled === 0, `a new view under the toast starts at its top: ${JSON.stringify(s3)}`);
  await act();
  await page.evaluate(() => toast('Copied', 60000));
  assert.ok((await seen()).clear, 'a toast once the user acted in the view');
  // A view the user goes back to from a dialog stays where they left it: the toast of what they
  // did in the dialog (a payment received) moves it no more than one they were sent with.
  await noToast();
  await view('dash', 90, stack);
  await act();
  await page.evaluate(() => { document.querySelector('main.page').scrollTop = 54; S.dialog = { type: 'quit' }; render(); });
  await page.click('.modal [data-act="dlg-close"]');
  await page.evaluate(() => { toast('Payment received', 60000); render(); });
  const s4 = await seen();
  assert.equal(s4.scrolled, 54, `the view where the user left it: ${JSON.stringify(s4)}`);
  // Pressed in again, the view moves for the next toast.
  await act();
  await page.evaluate(() => toast('Copied', 60000));
  assert.ok((await seen()).clear, 'a toast once the user acted in the view again');
  // Once the toast is gone, so is its room.
  await page.evaluate(() => toast('Done', 1));
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('hidden'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--toast-room')), '');
  assert.deepEqual(problems, []);
  await page.close();
});

// The waits of the browser tests: the page's own takes a Promise for a true value, so a
// predicate that gives one would end the wait at its first look.
test('a wait in the page refuses a predicate whose value is a Promise; a wait from here awaits its look', { skip }, async () => {
  const { page } = await openShell(browser.context, host, { lang: 'en' });
  const cases = [
    ['an async function', async () => window.__never === 1],
    ['a function that returns a Promise', () => Promise.resolve(window.__never === 1)],
    ['one that gives what invoke answers', () => invoke('install_id').then(() => false)],
  ];
  for (const [what, cond] of cases) {
    await assert.rejects(waitInPage(page, cond, null, { timeout: 30000 }), /gives a Promise|async function/, what);
  }
  // A plain function is waited for until its value holds.
  const waiting = waitInPage(page, () => window.__ready === 2 && 'ready');
  await page.evaluate(() => { window.__ready = 2; });
  assert.equal(await (await waiting).jsonValue(), 'ready');

  // From here: the look is awaited each time, and a wait that runs out says what it saw last.
  let looks = 0;
  assert.equal(await eventually('the third look', async () => ++looks, (n) => n === 3, { every: 1 }), 3);
  const logged = () => page.evaluate(() => invoke('get_logs', { limit: 500 }).then((l) => l.length));
  assert.ok(await eventually('a log', logged, (n) => n > 0));
  await assert.rejects(eventually('what never comes', async () => ({ state: 'still' }), (v) => v.state === 'there', { limit: 30, every: 5 }),
    /^Error: waited 0\.03 s for what never comes; saw last: \{"state":"still"\}$/);
  await page.close();
});

// The client ends by a signal, not by the page's Quit: the page finds it gone when its event
// stream drops and nothing answers at the address, says so and calls it no more. The host is
// started again for the tests after this one.
test('a page whose client ended by a signal says the client is gone and calls it no more', { skip }, async () => {
  const { page } = await openShell(browser.context, host, { lang: 'en' });
  await signedIn(page);
  // A call whose connection fails while the host is there: the call fails, the page goes on.
  assert.match(await page.evaluate(() => {
    const real = window.fetch;
    window.fetch = (url, o) => { window.fetch = real; return Promise.reject(new TypeError('Failed to fetch')); };
    return invoke('session_info').then(() => 'answered', (e) => String(e));
  }), /^bridge: Failed to fetch$/);
  assert.equal(await page.evaluate(() => invoke('session_info').then(() => 'answered', (e) => String(e))), 'answered');
  assert.equal(await page.$('.ended'), null, 'a host that answers has not ended');
  const seen = [];
  let ended = false;
  page.on('request', (r) => { if (ended) seen.push(`${r.method()} ${r.url()}`); });
  await host.restart();
  await page.waitForSelector('.ended', { timeout: 30000 });
  ended = true;
  assert.match(await page.textContent('.ended'), /^PEXIL has quit\s*The client is no longer running\. You can close this page\.$/);
  assert.equal(await page.$('.hdr'), null);
  // A call now fails in the page, without a request; so does every timer's.
  assert.equal(await page.evaluate(() => invoke('session_info').then(() => 'answered', (e) => String(e))), 'bridge: the client has quit');
  assert.deepEqual(seen, [], 'no request once the page said so');
  await page.close();
});

// Last: the client ends here.
test('after Quit the page says that the client ended, calls the host no more and shows its own logo', { skip }, async () => {
  const { page } = await openShell(browser.context, host, { lang: 'en' });
  await signedIn(page);
  await page.evaluate(() => __pexil_event('confirm-quit', null));
  const after = await requestsAfterQuit(page);
  await page.click('.modal [data-act="quit-confirm"]');
  assert.equal(await host.exited(), 0);
  await page.waitForSelector('.ended');
  assert.match(await page.textContent('.ended'), /^PEXIL has quit\s*The client is no longer running\. You can close this page\.$/);
  assert.equal(await page.$('.modal'), null);
  await page.evaluate(() => { S.dialog = { type: 'quit' }; render(); });
  assert.equal(await page.$('.modal, .hdr'), null);
  // The logo is the page's own: it draws with the host gone.
  assert.equal(await page.$eval('.ended img', (img) => img.decode().then(() => img.naturalWidth, () => 0)), 144, 'the logo draws');
  // A call after the quit fails in the page, without a request.
  assert.equal(await page.evaluate(() => invoke('session_info').then(() => 'answered', (e) => String(e))), 'bridge: the client has quit');
  assert.deepEqual(after, [], 'no request after the quit');
  await page.close();
});
