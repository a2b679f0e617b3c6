// The look of the page in headless Chromium against pexil-headless: design variables in
// both themes at two text sizes (with screenshots), the embedded fonts and vendor files
// under the content security policy, theme switching, the title bar, native-feel rules,
// tips, announcements with their links, and the settings page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ARTIFACTS, browserSuite, startBrowser, openShell } = require('./harness.js');


let host;
const browsers = {};
test.after(async () => {
  for (const b of Object.values(browsers)) await b.close();
});
const skip = browserSuite('browser tests', {
  browser: false,
  ready: (h) => { host = h; fs.mkdirSync(ARTIFACTS, { recursive: true }); },
});

// One browser per text size: the webview's zoom scales CSS pixels to device pixels the way
// a device scale factor does, over a window of 1100 by 760 device pixels. Every page of it
// records its bridge calls and policy violations.
async function browserAt(zoom) {
  if (!browsers[zoom]) {
    browsers[zoom] = await startBrowser({
      viewport: { width: Math.round(1100 / zoom), height: Math.round(760 / zoom) },
      deviceScaleFactor: zoom,
    });
    await spy(browsers[zoom].context);
  }
  return browsers[zoom].context;
}

// Records every bridge call of the page (name and arguments) and every CSP violation. The
// page plays the desktop window here (its title bar and close flow are what these tests look
// at): the recorded stand-in window of pexil-headless answers its calls. The bridge module
// is served with a tail that says so and records its calls.
async function spy(context) {
  await context.addInitScript(() => {
    window.__calls = [];
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await context.route(/\/core\/bridge\.js$/, async (route) => {
    const r = await route.fetch();
    const tail = '\ncore.window = true;\n{\n  const inv = core.invoke.bind(core);\n' +
      '  core.invoke = (cmd, args) => { window.__calls.push([cmd, args === undefined ? null : args]); return inv(cmd, args); };\n}\n';
    await route.fulfill({ response: r, body: (await r.text()) + tail });
  });
}

const open = (context, { lang = 'zh', storage = {} } = {}) =>
  openShell(context, host, { lang, storage: { 'pexil.tipsSeen': '{}', 'pexil.theme': 'light', ...storage } });

// Waits for the page's entrance animation to end, so a screenshot shows the settled page.
const settle = (page) => page.waitForFunction(() => {
  const m = document.querySelector('main.page');
  return !m || m.getAnimations().every((a) => a.playState === 'finished');
});

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c[1]), name);

async function signedIn(page, view = 'settings', group = 'general') {
  await page.evaluate(([v, g]) => {
    // There is no session behind the pretence: the account loader would find none and
    // return to the login page.
    HOOKS.loadAccount = async () => true;
    S.session = { logged_in: true, email: 'ann@example.com', server_url: '', app_version: '0.2.47', platform: 'windows' };
    S.setGroup = g;
    return go(v);
  }, [view, group]);
}

const PALETTE = {
  light: { ivory: 'rgb(250, 249, 245)', slate: 'rgb(20, 20, 19)', card: 'rgb(255, 255, 255)', oat: 'rgb(240, 238, 230)', clay: 'rgb(217, 119, 87)', side: 'rgb(20, 20, 19)' },
  dark: { ivory: 'rgb(31, 30, 29)', slate: 'rgb(240, 238, 230)', card: 'rgb(44, 43, 40)', oat: 'rgb(59, 58, 53)', clay: 'rgb(217, 119, 87)', side: 'rgb(22, 22, 21)' },
};

for (const zoom of [1, 1.25]) {
  for (const theme of ['light', 'dark']) {
    test(`login and settings in the ${theme} theme at text size ${zoom}: the design variables are applied`, { skip }, async () => {
      const context = await browserAt(zoom);
      const pg = await context.newPage();
      const problems = [];
      const requests = [];
      pg.on('pageerror', (e) => problems.push(e.message));
      pg.on('request', (r) => requests.push(r.url()));
      await pg.addInitScript(([t, z]) => {
        localStorage.setItem('pexil.lang', 'zh');
        localStorage.setItem('pexil.theme', t);
        localStorage.setItem('pexil.uiZoom', String(z));
      }, [theme, zoom]);
      await pg.goto(host.url());
      await pg.waitForSelector('.auth');
      await pg.evaluate(() => document.fonts.ready);
      const P = PALETTE[theme];
      const auth = await pg.evaluate(() => {
        const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo || null);
        return {
          theme: document.documentElement.dataset.theme,
          bg: cs('body').backgroundColor, fg: cs('body').color, side: cs('.auth aside').backgroundColor,
          primary: cs('.btn.primary').backgroundColor, heading: cs('.auth h2').fontFamily, body: cs('body').fontFamily,
          dpr: devicePixelRatio, width: innerWidth, winctl: document.querySelectorAll('.winctl button').length,
        };
      });
      assert.equal(auth.theme, theme);
      assert.equal(auth.bg, P.ivory);
      assert.equal(auth.fg, P.slate);
      assert.equal(auth.side, P.side);
      assert.equal(auth.primary, P.slate);
      assert.match(auth.heading, /^"Newsreader Variable", "Noto Serif SC Variable"/);
      assert.match(auth.body, /^"Inter Variable", "Noto Sans SC Variable"/);
      assert.equal(auth.dpr, zoom);
      assert.equal(auth.width, Math.round(1100 / zoom));
      assert.equal(auth.winctl, 3, 'the page draws the window buttons');
      // The stored text size reaches the webview once, and only when it is not 1.
      assert.deepEqual(await calls(pg, 'plugin:webview|set_zoom'), zoom === 1 ? [] : [{ factor: zoom }]);
      assert.deepEqual(await calls(pg, 'plugin:window|set_theme'), [{ theme }]);
      await pg.screenshot({ path: path.join(ARTIFACTS, `login-${theme}-${zoom}.png`) });

      await signedIn(pg);
      await pg.waitForSelector('.set-main .section');
      await pg.evaluate(() => document.fonts.ready);
      const set = await pg.evaluate(() => {
        const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo || null);
        return {
          group: cs('.set-it.on').backgroundColor, card: cs('.set-main .section').backgroundColor,
          seg: cs('.seg2 button.on').backgroundColor, underline: cs('.tab[aria-current="page"]', '::after').backgroundColor,
          header: document.querySelector('.hdr').getBoundingClientRect().height, hdrBg: cs('.hdr').backgroundColor,
          rows: [...document.querySelectorAll('.set-main .row .t')].map((e) => e.textContent),
          gutter: (() => { const m = document.querySelector('.set-main'); return m.offsetWidth - m.clientWidth; })(),
          navFits: [...document.querySelectorAll('.hdr-nav .tab')].every((t) => t.getBoundingClientRect().right <= document.querySelector('.hdr-nav').getBoundingClientRect().right + 0.5),
        };
      });
      assert.equal(set.group, P.oat);
      assert.equal(set.card, P.card);
      assert.equal(set.seg, P.card);
      assert.equal(set.underline, P.clay);
      assert.equal(set.hdrBg, P.ivory);
      assert.equal(set.header, 64, 'the header is 64 CSS pixels at every text size');
      assert.ok(set.navFits, 'all five tabs fit in the header');
      assert.deepEqual(set.rows, ['语言', '外观', '界面字体', '代码字体', '界面字号', '关闭窗口时']);
      assert.equal(set.gutter, 16, 'scroll bars of 8 pixels, space kept on both edges');
      // Dialogs stand out by the card colour and a light ring in the dark theme; a disabled
      // primary button is drawn in oat with muted text there instead of faded.
      const dlg = await pg.evaluate(() => {
        S.dialog = { type: 'logout' };
        render();
        const d = getComputedStyle(document.querySelector('.dlg'));
        const b = document.querySelector('.dlg .btn.danger-solid');
        b.className = 'btn primary';
        b.disabled = true;
        const bs = getComputedStyle(b);
        const out = { bg: d.backgroundColor, shadow: d.boxShadow, btn: [bs.backgroundColor, bs.color, bs.opacity] };
        S.dialog = null;
        render();
        return out;
      });
      if (theme === 'dark') {
        assert.equal(dlg.bg, P.card);
        assert.match(dlg.shadow, /rgba\(240, 238, 230, 0\.12\) 0px 0px 0px 1px/);
        assert.deepEqual(dlg.btn, [P.oat, 'rgb(166, 163, 154)', '1']);
      } else {
        assert.equal(dlg.bg, P.ivory);
        assert.deepEqual(dlg.btn, [P.slate, P.ivory, '0.5']);
      }
      await settle(pg);
      await pg.screenshot({ path: path.join(ARTIFACTS, `settings-${theme}-${zoom}.png`) });
      const foreign = requests.filter((u) => !u.startsWith(host.base));
      assert.deepEqual(foreign, [], 'nothing is loaded from outside the host');
      assert.deepEqual(await pg.evaluate(() => window.__csp), []);
      assert.deepEqual(problems, []);
      await pg.close();
    });
  }
}

test('Chinese is drawn in the embedded Noto Sans SC, loaded slice by slice from the host', { skip }, async () => {
  const context = await browserAt(1);
  const pg = await context.newPage();
  const loaded = [];
  pg.on('response', (r) => { if (r.url().endsWith('.woff2')) loaded.push([r.url(), r.status(), r.headers()['content-type']]); });
  await pg.goto(host.url());
  await pg.waitForSelector('.auth');
  await pg.evaluate(() => document.fonts.ready);
  const r = await pg.evaluate(() => ({
    faces: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Noto Sans SC Variable'),
    loadedSc: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Noto Sans SC Variable' && f.status === 'loaded').length,
    loadedSerif: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Noto Serif SC Variable' && f.status === 'loaded').length,
    inter: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter Variable' && f.status === 'loaded'),
    check: document.fonts.check('15px "Noto Sans SC Variable"', '注册并登录'),
    total: document.fonts.size,
  }));
  assert.equal(r.total, 208, 'every face of fonts.css');
  assert.equal(r.faces.length, 101);
  assert.ok(r.loadedSc > 0 && r.loadedSc < 101, `only the slices the page uses load (${r.loadedSc})`);
  assert.ok(r.loadedSerif > 0, 'the serif headings too');
  assert.ok(r.inter);
  assert.ok(r.check);
  assert.ok(loaded.length > 0);
  for (const [url, status, type] of loaded) {
    assert.ok(url.startsWith(host.base + 'fonts/'), url);
    assert.equal(status, 200);
    assert.equal(type, 'font/woff2');
  }
  await pg.close();
});

test('vendor libraries are served with their types under the page\'s policy and run', { skip }, async () => {
  const context = await browserAt(1);
  const pg = await context.newPage();
  await pg.goto(host.url());
  await pg.waitForSelector('.auth');
  const files = {
    'vendor/highlight.min.js': 'text/javascript', 'vendor/katex.min.js': 'text/javascript', 'vendor/katex.min.css': 'text/css',
    'vendor/mermaid.min.js': 'text/javascript', 'vendor/fonts/KaTeX_Main-Regular.woff2': 'font/woff2', 'fonts/fonts.css': 'text/css',
    'tips.md': 'text/markdown',
  };
  const heads = await pg.evaluate(async (list) => {
    const out = {};
    for (const f of list) {
      const r = await fetch(f);
      out[f] = { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'), nosniff: r.headers.get('x-content-type-options') };
    }
    return out;
  }, Object.keys(files));
  for (const [f, type] of Object.entries(files)) {
    assert.equal(heads[f].status, 200, f);
    assert.equal(heads[f].type.split(';')[0], type, f);
    assert.equal(heads[f].nosniff, 'nosniff', f);
    assert.match(heads[f].csp, /default-src 'self'/, f);
  }
  const out = await pg.evaluate(async () => {
    const load = (tag, attrs) => new Promise((ok, fail) => {
      const el = document.createElement(tag);
      Object.assign(el, attrs);
      el.onload = ok;
      el.onerror = () => fail(new Error('load failed: ' + (attrs.src || attrs.href)));
      document.head.appendChild(el);
    });
    await load('script', { src: 'vendor/highlight.min.js' });
    await load('link', { rel: 'stylesheet', href: 'vendor/katex.min.css' });
    await load('script', { src: 'vendor/katex.min.js' });
    await load('script', { src: 'vendor/mermaid.min.js' });
    const ps = hljs.highlight('Get-ChildItem -Path C:\\ | Where-Object { $_.Length -gt 1kb }', { language: 'powershell' }).value;
    const docker = hljs.highlight('FROM debian:12\nRUN apt-get update', { language: 'dockerfile' }).value;
    const box = document.createElement('div');
    document.body.appendChild(box);
    katex.render('\\int_0^1 x^2\\,dx = \\frac{1}{3}', box, { throwOnError: false, output: 'html', trust: false, maxSize: 50, maxExpand: 1000, strict: false });
    await document.fonts.ready;
    mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'base', fontSize: '13px' });
    const { svg } = await mermaid.render('dcm-mmd-1', 'graph TD; A[开始] --> B{检查}; B --> C[完成]');
    return {
      langs: hljs.listLanguages().length, ps, docker,
      katex: box.querySelector('.katex-html') !== null,
      katexFont: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'KaTeX_Main' && f.status === 'loaded'),
      svg: svg.slice(0, 4),
      csp: window.__csp,
    };
  });
  assert.ok(out.langs >= 38, `${out.langs} languages`);
  assert.match(out.ps, /<span class="hljs-built_in">Get-ChildItem<\/span>/);
  assert.match(out.docker, /<span class="hljs-keyword">FROM<\/span>/);
  assert.ok(out.katex);
  assert.ok(out.katexFont, 'KaTeX fonts come from vendor/fonts');
  assert.equal(out.svg, '<svg');
  assert.deepEqual(out.csp, [], 'no load or script of the libraries breaks the policy');
  await pg.close();
});

test('theme: a stored unknown value follows the system, system changes apply live, the switch cross-fades', { skip }, async () => {
  const context = await browserAt(1);
  const { page, problems } = await open(context, { storage: { 'pexil.theme': 'blue' } });
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await theme(), 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await signedIn(page);
  // Seen as it happens: the fade lasts a moment, shorter than a round trip on a busy machine.
  await page.evaluate(() => {
    window.__fadeSeen = false;
    const root = document.documentElement;
    new MutationObserver(() => { if (root.classList.contains('theme-fade')) window.__fadeSeen = true; })
      .observe(root, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('[data-act="set-theme"][data-v="light"]');
  await page.waitForFunction(() => window.__fadeSeen);
  assert.equal(await theme(), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('pexil.theme')), 'light');
  assert.equal(await page.getAttribute('[data-act="set-theme"][data-v="light"]', 'aria-pressed'), 'true');
  await page.waitForFunction(() => !document.documentElement.classList.contains('theme-fade'));
  // The system's change has reached the page once a listener of ours has heard it (the page's
  // own listener, registered before, has heard it too).
  const systemTurns = (scheme) => page.evaluate(() => {
    window.__schemeTurned = false;
    const mq = matchMedia('(prefers-color-scheme: dark)');
    mq.addEventListener('change', () => { window.__schemeTurned = true; }, { once: true });
  }).then(() => page.emulateMedia({ colorScheme: scheme }))
    .then(() => page.waitForFunction(() => window.__schemeTurned));
  await systemTurns('light');
  await systemTurns('dark');
  assert.equal(await theme(), 'light', 'a chosen theme does not follow the system');
  await page.click('[data-act="set-theme"][data-v="dark"]');
  assert.equal(await theme(), 'dark');
  const themes = (await calls(page, 'plugin:window|set_theme')).map((a) => a.theme);
  assert.deepEqual(themes.slice(-2), ['light', 'dark']);
  await page.click('[data-act="set-zoom"][data-v="1.1"]');
  // The page draws the choice once the window has answered the call.
  await page.waitForSelector('[data-act="set-zoom"][data-v="1.1"][aria-pressed="true"]');
  assert.deepEqual((await calls(page, 'plugin:webview|set_zoom')).slice(-1), [{ factor: 1.1 }]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('title bar: labels follow the language, maximise and double-click keep the icon in step, close asks', { skip }, async () => {
  const context = await browserAt(1);
  const { page } = await open(context);
  await signedIn(page, 'settings', 'account');
  const labels = () => page.$$eval('.winctl button', (b) => b.map((x) => [x.getAttribute('aria-label'), x.getAttribute('title')]));
  assert.deepEqual(await labels(), [['最小化', '最小化'], ['最大化', '最大化'], ['关闭', '关闭']]);
  await page.evaluate(() => setLang('en'));
  assert.deepEqual(await labels(), [['Minimize', 'Minimize'], ['Maximize', 'Maximize'], ['Close', 'Close']]);
  await page.evaluate(() => { setLang('zh'); render(); });

  const maxed = () => page.evaluate(() => document.querySelector('.winctl').classList.contains('maxed'));
  const restoreShown = () => page.$eval('.winctl .i-rest', (e) => getComputedStyle(e).display !== 'none');
  assert.equal(await maxed(), false);
  await page.click('.winctl [data-w="max"]');
  await page.waitForFunction(() => document.querySelector('.winctl').classList.contains('maxed'));
  assert.equal(await restoreShown(), true);
  await page.dblclick('.who');
  await page.waitForFunction(() => !document.querySelector('.winctl').classList.contains('maxed'));
  assert.equal(await restoreShown(), false);
  const before = (await calls(page, 'plugin:window|start_dragging')).length;
  await page.mouse.move(700, 20);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('.tab[data-view="billing"]');
  assert.equal((await calls(page, 'plugin:window|start_dragging')).length, before + 1, 'the header drags; a tab does not');
  await page.click('.winctl [data-w="min"]');
  assert.equal((await calls(page, 'plugin:window|minimize')).length, 1);
  await page.click('.winctl [data-w="close"]');
  await page.waitForSelector('.modal .dlg #dt');
  assert.equal(await page.textContent('#dt'), '关闭窗口', 'the close button goes through the close flow');
  await page.close();
});

test('native feel: reload and zoom keys, context menu and dropped files', { skip }, async () => {
  const context = await browserAt(1);
  const { page } = await open(context);
  await page.waitForSelector('.auth');
  const r = await page.evaluate(() => {
    const key = (target, init) => !target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    const menu = (target) => !target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    const input = document.getElementById('email');
    const log = document.createElement('div');
    log.className = 'log';
    document.body.appendChild(log);
    const wheel = !window.dispatchEvent(new WheelEvent('wheel', { ctrlKey: true, cancelable: true, bubbles: true }));
    const drop = !window.dispatchEvent(new DragEvent('drop', { cancelable: true, bubbles: true }));
    return {
      f5: key(document.body, { key: 'F5' }), ctrlR: key(document.body, { key: 'r', ctrlKey: true }),
      ctrlPlus: key(document.body, { key: '+', ctrlKey: true }), ctrlShiftR: key(input, { key: 'R', ctrlKey: true, shiftKey: true }),
      ctrlRInInput: key(input, { key: 'r', ctrlKey: true }), ctrlC: key(document.body, { key: 'c', ctrlKey: true }),
      menuBody: menu(document.body), menuInput: menu(input), menuLog: menu(log), wheel, drop,
      isWin: document.documentElement.classList.contains('is-win'),
    };
  });
  assert.deepEqual(r, {
    f5: true, ctrlR: true, ctrlPlus: true, ctrlShiftR: true, ctrlRInInput: false, ctrlC: false,
    menuBody: true, menuInput: false, menuLog: false, wheel: true, drop: true, isWin: true,
  });
  await page.close();
});

test('reduced motion: the boot dots stand still, the mascot, pages and dialogs do not move', { skip }, async () => {
  const context = await browserAt(1);
  const { page } = await open(context);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await signedIn(page, 'settings', 'account');
  const r = await page.evaluate(() => {
    S.setQ = 'zzzz';
    S.view = 'settings';
    render();
    const anim = (sel) => { const c = getComputedStyle(document.querySelector(sel)); return [c.animationDuration, c.animationIterationCount]; };
    const mascot = anim('.mascot .mc-float');
    const entrance = anim('main.page.view-enter');
    S.dialog = { type: 'logout' };
    render();
    const dlg = anim('.dlg');
    S.dialog = null;
    S.view = 'boot';
    render();
    const dot = getComputedStyle(document.querySelector('.boot-dots i'));
    return { mascot, entrance, dlg, dot: [dot.animationName, dot.opacity] };
  });
  assert.deepEqual(r.mascot, ['1e-05s', '1']);
  assert.deepEqual(r.entrance, ['1e-05s', '1']);
  assert.deepEqual(r.dlg, ['1e-05s', '1']);
  assert.deepEqual(r.dot, ['none', '0.7']);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.close();
});

test('tips: the built-in texts from the host, the rows\' bubbles open by themselves one after another in their rows, covering nothing, the card dialog', { skip }, async () => {
  const context = await browserAt(1);
  const { page, problems } = await open(context);
  await page.evaluate(async () => {
    const v = { id: 'a', name: 'A', state: 'running', share_dir: '/home/ann/PEXIL 共享文件夹', ssh_cmd: 'ssh -p 2222 vmuser@127.0.0.1' };
    VIEWS.dash = () => header() + `<main class="page">${shareRow(v)}${sshRow(v)}` +
      `<section class="card"><button class="btn" id="fx" data-act="probe-fx">融合模式${tipBtn('fusion', true)}</button></section></main>`;
    window.fx = 0;
    ACT['probe-fx'] = () => { if (!tipFirst('fusion', { act: 'probe-go', args: {} })) fx++; };
    ACT['probe-go'] = () => { fx++; };
    S.session = { logged_in: true, email: 'a@b.c', server_url: '', app_version: '0.2.47', platform: 'windows' };
    await loadTips();
    S.view = 'dash';
    render();
  });
  assert.deepEqual(await page.evaluate(() => Object.keys(S.tipsBuiltin).sort()), ['chat', 'fusion', 'hx', 'lan', 'proxy', 'share', 'ssh']);
  assert.equal(await page.evaluate(() => S.tips), null, 'no service tips without a login');
  // Each sentence stands in its own row under what it explains: no bubble floats over the
  // path, the command or their labels, and a toast stays above it.
  const covers = (row, what) => page.evaluate(([row, what]) => {
    const note = document.querySelector(`.${row} .tipnote`).getBoundingClientRect();
    toast('x');
    const t = document.getElementById('toast').getBoundingClientRect();
    const onTop = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
    const hit = (r) => note.left < r.right && r.left < note.right && note.top < r.bottom && r.top < note.bottom;
    return { covered: [...document.querySelectorAll(what)].filter((e) => hit(e.getBoundingClientRect())).length,
      floating: document.querySelectorAll(`.${row} .tipbub`).length, toast: !!onTop && onTop.closest('#toast') !== null };
  }, [row, what]);
  await page.waitForFunction(() => S.tipPop === 'share');
  assert.match(await page.textContent('.sharerow .tipnote'), /放进这个文件夹的文件/);
  assert.deepEqual(await covers('sharerow', '.share-path, .sharerow .ssh-l, .sharerow .btn, .sshrow'), { covered: 0, floating: 0, toast: true });
  await page.mouse.click(600, 600);
  await page.waitForFunction(() => S.tipPop === 'ssh');
  assert.equal(await page.$('.sharerow .tipnote'), null);
  assert.deepEqual(await covers('sshrow', '.ssh-cmd, .sshrow .ssh-l, .sshrow .btn, .sharerow'), { covered: 0, floating: 0, toast: true });
  await page.mouse.click(600, 600);
  await page.waitForFunction(() => !S.tipPop);
  await page.click('#fx');
  await page.waitForSelector('.dlg.tipdlg');
  assert.equal(await page.$$eval('.tipc', (c) => c.length), 6);
  assert.match(await page.textContent('.tipgrid'), /Ctrl\+C 和 Ctrl\+V/);
  await page.click('[data-act="tip-ok"]');
  assert.equal(await page.evaluate(() => fx), 1, '"Got it" runs the feature');
  await page.click('#fx');
  assert.equal(await page.evaluate(() => fx), 2, 'the second click runs it at once');
  await page.click('#fx .tipq');
  await page.waitForSelector('.dlg.tipdlg');
  await page.mouse.click(5, 700);
  assert.equal(await page.evaluate(() => fx), 2, 'the backdrop closes a dialog opened by "?" without running anything');
  assert.deepEqual(problems, []);
  await page.close();
});

test('announcements: bar, dialog, and a link with "*" reaches the browser exactly', { skip }, async () => {
  const context = await browserAt(1);
  const { page, problems } = await open(context);
  const url = 'https://example.com/docs/*draft*/page?q=a*b&x=1';
  assert.deepEqual(await page.evaluate(() => invoke('client_announcements')), [], 'nothing without a login');
  await page.evaluate((u) => {
    VIEWS.dash = () => header() + '<main class="page"></main>';
    S.session = { logged_in: true, email: 'a@b.c', server_url: '', app_version: '0.2.47' };
    S.ann = [
      { id: 1, title: '普通', body: '', level: 'info', audience: 'client', personal: false },
      { id: 2, title: '注意维护', body: `看 [说明 *新*](${u}) 和 [旧](http://example.com/x)\n- 一\n- 二`, level: 'warning', audience: 'client', personal: false },
    ];
    S.view = 'dash';
    render();
  }, url);
  await page.waitForSelector('.annbar.warn');
  assert.equal(await page.textContent('.annbar .ann-t'), '注意维护');
  assert.equal(await page.textContent('.annbar .ann-more'), '另有 1 条');
  assert.equal(await page.textContent('.ann-btn .ann-badge'), '2');
  await page.click('.annbar .ann-link-btn');
  await page.waitForSelector('.dlg .ann-list');
  assert.equal(await page.$('.annbar'), null, 'viewing counts as reading');
  assert.equal(await page.$('.ann-btn .ann-badge'), null);
  assert.equal(await page.getAttribute('.ann-b a', 'data-url'), url);
  assert.equal(await page.textContent('.ann-b a'), '说明 新');
  assert.match(await page.textContent('.ann-b p'), /和 \[旧\]\(http:\/\/example\.com\/x\)/);
  await page.click('.ann-b a');
  const log = path.join(host.dataDir, 'calls.jsonl');
  // The stand-in runs detached: wait for its record however long it takes (the test's limit ends a hang).
  while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').trim())) await new Promise((r) => setTimeout(r, 50));
  const lines = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines, [{ prog: 'xdg-open', args: [url] }]);
  assert.ok(!page.url().includes('example.com'), 'the page itself never navigates');
  await page.evaluate(() => runAct('ann-link', { url: 'http://example.com/' }));
  assert.equal(await page.textContent('#toast'), '只能打开 https 链接');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('pexil.ann.dismissed'))), [1, 2]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('settings: Ctrl+F and the search, Escape, and the font menu filled from the installed fonts', { skip }, async () => {
  const context = await browserAt(1);
  const { page, problems } = await open(context);
  await signedIn(page, 'settings', 'account');
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-q');
  await page.keyboard.type('dark');
  await page.waitForSelector('.set-res');
  assert.match(await page.textContent('.set-res'), /「dark」的搜索结果 · 1 项/);
  assert.equal(await page.textContent('.set-main .row .t'), '外观');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#set-q'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-q', 'Escape clears and keeps the focus');
  await page.keyboard.press('Escape');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'set-q');

  await page.click('[data-act="set-group"][data-g="general"]');
  await page.click('[data-m="font-ui"]');
  await page.waitForSelector('.fontm');
  await page.waitForFunction(() => !fontsLoading && document.querySelectorAll('.fontm [data-act="set-font"]').length > 1);
  const names = await page.$$eval('.fontm [data-act="set-font"]', (b) => b.map((x) => x.dataset.v));
  assert.equal(names[0], '', 'the default entry first');
  const installed = names.slice(1);
  assert.ok(installed.includes('DejaVu Sans'), installed.join(', '));
  assert.deepEqual(installed, [...installed].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1)));
  await page.fill('#font-q', 'MONO');
  await page.waitForFunction(() => [...document.querySelectorAll('.fontm [data-act="set-font"]')].every((b) => /mono/i.test(b.textContent)));
  await page.click('.fontm [data-act="set-font"]');
  const chosen = await page.evaluate(() => localStorage.getItem('pexil.font.ui'));
  assert.match(chosen, /mono/i);
  const sans = await page.evaluate(() => document.documentElement.style.getPropertyValue('--sans'));
  assert.ok(sans.startsWith(`"${chosen}", 'Inter Variable', 'Noto Sans SC Variable'`), sans);
  assert.equal(await page.$('.fontm'), null, 'choosing closes the menu');
  assert.equal(await page.evaluate(() => S.fontQ), '');
  await page.click('[data-m="font-code"]');
  await page.waitForSelector('.fontm');
  assert.equal((await calls(page, 'system_fonts')).length, 1, 'the list is read once per page load');
  await page.fill('#font-q', 'dejavu');
  await page.mouse.click(300, 700);
  assert.equal(await page.$('.fontm'), null, 'a click outside closes the menu');
  await page.click('[data-m="font-code"]');
  assert.equal(await page.inputValue('#font-q'), 'dejavu', 'the search text stays for the next opening');
  assert.deepEqual(problems, []);
  await page.close();
});
