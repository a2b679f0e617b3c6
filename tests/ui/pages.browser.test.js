// The look of the account, shop and machine pages in headless Chromium against
// pexil-headless, sim/service and the simulated VirtualBox and computer: the billing page,
// the empty page, the buy, payment, quota, running-limit and release dialogs, the machine
// switcher with its list, the resources dialog, the environment check and the VirtualBox
// dialog, in both themes. Each screen is saved under artifacts/ to be looked at; the
// assertions check what a screenshot shows at a glance: columns that line up, cards and
// buttons drawn with the design variables, nothing spilling sideways, readable text.
// Needs a Secret Service for the login tokens: run under dbus-run-session with a private
// keyring (tests/api/with_keyring.sh), as CTest does.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { ARTIFACTS, browserSuite, openShell, signIn, screenshot } = require('./harness.js');


const EMAIL = 'look@example.test';
const PASSWORD = 'look pass 1';
const DAY = 86400;

let host;
let browser;
const skip = browserSuite('page look tests', {
  vbox: true,
  browser: { viewport: { width: 1100, height: 900 } },
  async ready(h, b) {
    host = h;
    browser = b;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await seed();
  },
});

const vboxctl = (...a) => host.vboxctl(...a);
const sim = (...a) => host.sim(...a);

// Seven machines (three running, one of them with its VPN down, one gone from VirtualBox,
// one with a long name), an account with subscriptions in every state, bills, three plans
// and a machine of the account on another computer; a host whose check gives ok, warn and
// fail rows (little disk space).
const MACHINES = [
  ['aaaa0001', '工作机', { state: 'running', vpn: 'up' }],
  ['aaaa0002', 'Dev Box', { state: 'running', vpn: 'down' }],
  ['aaaa0003', '一个名字很长很长的虚拟机，用来看截断效果的', {}],
  ['aaaa0004', '构建机', { state: 'running', vpn: 'up' }],
  ['aaaa0005', 'Gone', null],
  ['aaaa0006', 'Test six', {}],
  ['aaaa0007', 'Seventh machine', {}],
];

async function seed() {
  vboxctl('init');
  for (const [id, , m] of MACHINES) {
    if (!m) continue;
    const args = ['add-machine', 'PEXIL-' + id];
    if (m.state) args.push('--state', m.state);
    if (m.vpn) args.push('--prop', '/pexil/status/vpn=' + m.vpn);
    vboxctl(...args);
  }
  // A computer with every level on its check page: short of memory, disk too small, KVM busy.
  host.computer({ memGib: 7, freeGib: 18, kvmInUse: 'kvm_intel' });
  const vms = MACHINES.map(([id, name], i) => ({ id, name, machine: 'PEXIL-' + id, device_id: i < 2 ? 'dev-' + id : '' }));
  const state = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'state.json'), 'utf8'));
  fs.writeFileSync(path.join(host.dataDir, 'state.json'), JSON.stringify({ ...state, vms, selected: 'aaaa0003' }, null, 2));
  await host.restart();  // the client reads state.json at its start

  const now = Math.floor(Date.now() / 1000);
  const sub = (id, status, left, device, plan = ['pro', '专业版', 9900]) => ({
    id, plan_id: plan[0], plan_name: plan[1], status, expires_at: now + left, auto_renew: true,
    price_cents: plan[2], in_use: !!device, device_id: device || '',
  });
  const data = await sim('GET', '/_sim/data');
  data.users[EMAIL] = { password: PASSWORD, user_id: 42, vm_count: 6, auto_renew: true };
  await sim('PATCH', '/_sim/data', {
    users: data.users,
    plans: [
      { id: 'basic', name: '基础版', price_cents: 4900, period: 'month' },
      { id: 'pro', name: '专业版', price_cents: 9900, period: 'month' },
      { id: 'team', name: '团队版（含优先支持与更大的磁盘）', price_cents: 19900, period: 'month' },
    ],
    subscriptions: {
      [EMAIL]: [
        sub('sub-0001-long-identifier-aaaa', 'active', 40 * DAY, 'dev-aaaa0001'),
        sub('sub-0002', 'active', 3 * DAY, 'dev-aaaa0002', ['basic', '基础版', 4900]),
        sub('sub-0003', 'grace', -1 * DAY, 'abc9'),
        sub('sub-0004', 'expired', -20 * DAY, ''),
        sub('sub-0005', 'active', 12 * DAY, ''),
      ],
    },
    billing: {
      [EMAIL]: [
        { order_id: 'ord-20250301-0007', plan_name: '专业版', quantity: 2, amount_cents: 19800, paid_at: now - 5 * DAY, status: 'paid' },
        { order_id: 'ord-20250201-0003', plan_name: '团队版（含优先支持与更大的磁盘）', quantity: 1, amount_cents: 19900, paid_at: now - 35 * DAY, status: 'paid' },
        { order_id: 'ord-7', plan_name: '基础版', quantity: 10, amount_cents: 49000, paid_at: now - 70 * DAY, status: 'paid' },
      ],
    },
    devices: {
      abc9: { device_id: 'abc9', email: EMAIL, credential: 'c-abc9', name: 'old pc', plan_id: 'pro', subscription_id: 'sub-0003', created: now - 90 * DAY, status: 'active' },
    },
  });
}

// A signed-in page in the theme asked for. The console and the setup page come with later
// work: until then the switcher and the check card are shown in stand-ins of those views.
async function openIn(theme) {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh', storage: { 'pexil.theme': theme, 'pexil.tipsSeen': '{}' } });
  await page.evaluate(() => {
    if (!VIEWS.dash) VIEWS.dash = () => header() + `<main class="page">${switcher()}</main>`;
    if (!VIEWS.setup) VIEWS.setup = () => header() + `<main class="page">${checkCard()}</main>`;
  });
  await signIn(page, EMAIL, PASSWORD);
  await page.waitForFunction(() => S.session.logged_in && S.view !== 'auth' && S.account);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
  return { page, problems };
}

const shot = (page, theme, name) => screenshot(page, path.join(ARTIFACTS, `pages-${name}-${theme}.png`));

async function dialog(page, open) {
  await page.evaluate(open);
  await page.waitForSelector('.modal .dlg');
}

const closeDialog = (page) => page.evaluate(() => { S.dialog = null; render(); });

// Measurements taken in the page. `color(v)` resolves a design variable to its computed
// colour; `contrast(el)` is the WCAG ratio of an element's text against the first opaque
// background behind it.
function installMeasure() {
  window.__m = {
    cs: (el) => getComputedStyle(typeof el === 'string' ? document.querySelector(el) : el),
    color(v) {
      const p = document.createElement('i');
      p.style.color = 'var(' + v + ')';
      document.body.appendChild(p);
      const c = getComputedStyle(p).color;
      p.remove();
      return c;
    },
    rgb: (s) => (s.match(/[\d.]+/g) || []).map(Number),
    lum(c) {
      const [r, g, b] = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    },
    contrast(el) {
      if (typeof el === 'string') el = document.querySelector(el);
      const fg = this.rgb(getComputedStyle(el).color);
      let n = el;
      let bg = [255, 255, 255, 1];
      while (n && n.nodeType === 1) {
        const c = this.rgb(getComputedStyle(n).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] >= 0.9)) { bg = c; break; }
        n = n.parentElement;
      }
      const a = this.lum(fg);
      const b = this.lum(bg);
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    },
    lefts: (sel) => [...document.querySelectorAll(sel)].map((e) => [...e.children].map((c) => Math.round(c.getBoundingClientRect().left))),
    spills(sel) {
      return [...document.querySelectorAll(sel)].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => `${e.tagName}.${e.className} "${e.textContent.slice(0, 24)}"`);
    },
  };
}

async function measure(page, fn, arg) {
  await page.evaluate(installMeasure);
  return page.evaluate(fn, arg);
}

// Texts that must stay readable (WCAG AA for normal text) in both themes.
async function assertReadable(page, selectors) {
  const low = await measure(page, (sels) => {
    const out = [];
    for (const s of sels) {
      for (const el of document.querySelectorAll(s)) {
        if (!el.textContent.trim() || el.closest('[disabled]')) continue;
        const r = __m.contrast(el);
        if (r < 4.5) out.push(`${s} "${el.textContent.trim().slice(0, 20)}" ${r.toFixed(2)}`);
      }
    }
    return out;
  }, selectors);
  assert.deepEqual(low, [], 'text with too little contrast');
}

// The two tables of the billing page: every cell starts under its column title (bills:
// under the first row's cells), nothing spills sideways, the renewal buttons stay in the card.
async function assertBillingTables(page) {
  const t = await measure(page, () => {
    const card = document.querySelector('.card.subs').getBoundingClientRect();
    return {
      head: __m.lefts('.subs .sh')[0], rows: __m.lefts('.subs .s'), bills: __m.lefts('.bills .b'),
      spill: __m.spills('main.page, .card, .subs .s > *, .bills .b > *'),
      renewIn: [...document.querySelectorAll('.subs .c4 .btn')].every((b) => b.getBoundingClientRect().right <= card.right - 19),
    };
  });
  assert.equal(t.head.length, 4);
  for (const row of t.rows) assert.deepEqual(row, t.head, 'each subscription cell starts under its column title');
  assert.equal(t.bills[0].length, 5);
  for (const row of t.bills) assert.deepEqual(row, t.bills[0], 'the bill columns line up');
  assert.deepEqual(t.spill, [], 'nothing spills sideways');
  assert.ok(t.renewIn, 'the renewal buttons stay inside the card');
}

for (const theme of ['light', 'dark']) {
  test(`billing page, empty page and the shop's dialogs in the ${theme} theme`, { skip }, async () => {
    const { page, problems } = await openIn(theme);
    await page.click('.tab[data-view="billing"]');
    await page.waitForFunction(() => document.querySelectorAll('.subs .s').length === 5 && document.querySelectorAll('.bills .b').length === 3 && document.querySelector('.relbox'));
    await shot(page, theme, 'billing');

    const bill = await measure(page, () => {
      const sh = document.querySelector('.subs .sh');
      return {
        card: __m.color('--card'), line: __m.color('--line'), slate: __m.color('--slate'), ok: __m.color('--ok'), warnText: __m.color('--warn-text'),
        subsBg: __m.cs('.card.subs').backgroundColor, subsBorder: __m.cs('.card.subs').borderTopColor, subsRadius: __m.cs('.card.subs').borderTopLeftRadius,
        billsBg: __m.cs('.card.bills').backgroundColor,
        shDisplay: __m.cs(sh).display, sDisplay: __m.cs('.subs .s').display,
        bDisplay: __m.cs('.bills .b').display,
        renew: [...document.querySelectorAll('.subs .c4 .btn')].map((b) => [b.getBoundingClientRect().height, b.classList.contains('primary'), getComputedStyle(b).backgroundColor]),
        dot: [__m.cs('.subs .dot.run').backgroundColor, __m.cs('.subs .dot.run').width, __m.cs('.subs .dot.run').borderTopLeftRadius],
        warnSpan: __m.cs('.subs .c2 .warn').color,
        relboxBg: __m.cs('.relbox').backgroundColor, relboxBorder: __m.cs('.relbox').borderTopStyle,
        column: new Set(['.pt', '.relbox', '.card.subs', '.card.bills'].map((q) => { const r = document.querySelector(q).getBoundingClientRect(); return `${Math.round(r.left)}-${Math.round(r.right)}`; })).size,
        pt: [__m.cs('.pt').display, __m.cs('.pt').justifyContent],
      };
    });
    assert.equal(bill.subsBg, bill.card);
    assert.equal(bill.billsBg, bill.card);
    assert.equal(bill.subsBorder, bill.line);
    assert.equal(bill.subsRadius, '14px');
    assert.equal(bill.shDisplay, 'grid');
    assert.equal(bill.sDisplay, 'grid');
    assert.equal(bill.bDisplay, 'grid');
    await assertBillingTables(page);
    // Renewing: small buttons, primary (slate) where it is urgent, the card fill otherwise.
    assert.deepEqual(bill.renew.map((r) => r[0]), [34, 34, 34, 34, 34]);
    assert.deepEqual(bill.renew.map((r) => r[1]), [false, true, true, true, false]);
    for (const [, primary, bg] of bill.renew) assert.equal(bg, primary ? bill.slate : bill.card);
    assert.deepEqual(bill.dot, [bill.ok, '8px', '50%']);
    assert.equal(bill.warnSpan, bill.warnText);
    assert.notEqual(bill.relboxBg, 'rgba(0, 0, 0, 0)', 'the release notice is a tinted box');
    assert.equal(bill.relboxBorder, 'solid');
    assert.equal(bill.column, 1, 'head, notice and cards share the page column');
    assert.deepEqual(bill.pt, ['flex', 'space-between']);
    await assertReadable(page, ['.pt p', '.relbox b', '.relbox p', '.subs .sh span', '.subs .c1 b', '.subs .c1 .muted', '.subs .c2 span', '.subs .c3', '.bills .b span', '.bills .lbl']);
    await page.evaluate(() => { const m = document.querySelector('main.page'); m.scrollTop = m.scrollHeight; });
    await shot(page, theme, 'billing-bills');

    // The narrowest window (860 pixels at the largest text size) with the longer English texts.
    await page.setViewportSize({ width: 688, height: 900 });
    await page.evaluate(() => { setLang('en'); render(); document.querySelector('main.page').scrollTop = 0; });
    await shot(page, theme, 'billing-narrow-en');
    await assertBillingTables(page);
    await page.evaluate(() => { const m = document.querySelector('main.page'); m.scrollTop = m.scrollHeight; });
    await shot(page, theme, 'billing-narrow-en-bills');
    // The smallest window at text size 1 with an update offered: the five tabs stay whole
    // beside the update button, and the account line beside it gives way, whole.
    await page.setViewportSize({ width: 860, height: 680 });
    const hdr = await page.evaluate(() => {
      S.update = { version: '9.9.9' };
      render();
      const nav = document.querySelector('.hdr-nav').getBoundingClientRect();
      const right = document.querySelector('.hdr-r').getBoundingClientRect();
      const upd = document.querySelector('.hdr-r .upd-btn').getBoundingClientRect();
      const who = document.querySelector('.who').getBoundingClientRect();
      const out = {
        tabs: [...document.querySelectorAll('.hdr-nav .tab')].map((e) => `${e.textContent} ${e.getBoundingClientRect().right <= nav.right + 0.5 ? 'whole' : 'cut'}`),
        beside: nav.right <= right.left + 0.5 && upd.right <= right.right + 0.5,
        who: who.top >= right.bottom ? 'out of sight' : who.left >= upd.right && [...document.querySelectorAll('.who > *')].every((e) => e.scrollWidth <= e.clientWidth) ? 'whole' : 'cut',
      };
      return out;
    });
    await shot(page, theme, 'header-update-en');
    await page.evaluate(() => { S.update = null; render(); });
    assert.deepEqual(hdr, { tabs: ['Console whole', 'Chat whole', 'Proxy whole', 'Billing whole', 'Settings whole'], beside: true, who: 'out of sight' });
    await page.evaluate(() => { setLang('zh'); render(); });
    await page.setViewportSize({ width: 1100, height: 900 });

    // A new account: no subscriptions, no bills.
    const held = await page.evaluate(() => { const h = [S.subs, S.bills]; S.subs = []; S.bills = []; render(); return h; });
    await page.waitForSelector('.bills .none');
    await shot(page, theme, 'billing-none');
    const none = await measure(page, () => ({
      none: [__m.cs('.bills .none').display, __m.cs('.bills .none').flexDirection, __m.cs('.bills .none').alignItems],
      mascot: (() => { const a = document.querySelector('.bills .none .mascot').getBoundingClientRect(); const c = document.querySelector('.card.bills').getBoundingClientRect(); return Math.abs((a.left + a.right) / 2 - (c.left + c.right) / 2) < 2; })(),
    }));
    assert.deepEqual(none.none, ['flex', 'column', 'center']);
    assert.ok(none.mascot, 'the sleeping mascot is centred in its card');
    await assertReadable(page, ['.subs > p', '.bills .none b', '.bills .none p']);
    await page.evaluate(([subs, bills]) => { S.subs = subs; S.bills = bills; render(); }, held);

    // The release dialog from an orphan's row.
    await page.click('.subs [data-act="release-ask"]');
    await page.waitForSelector('.dlg .relbox');
    await shot(page, theme, 'release');
    await assertReadable(page, ['.dlg .relbox p', '.dlg .idc .mono']);
    await closeDialog(page);

    // The buy dialog: plan cards, the quantity stepper and the total.
    await page.click('.pt [data-act="buy-open"]');
    await page.waitForSelector('.dlg .plan[aria-pressed="true"]');
    await page.click('.dlg [data-act="qty"][data-step="1"]');
    await shot(page, theme, 'buy');
    const buy = await measure(page, () => ({
      card: __m.color('--card'), slate: __m.color('--slate'), lineStrong: __m.color('--line-strong'),
      plans: __m.cs('.plans').display,
      cards: [...document.querySelectorAll('.plan')].map((p) => {
        const s = getComputedStyle(p);
        const r = p.getBoundingClientRect();
        return { bg: s.backgroundColor, border: s.borderTopColor, radius: s.borderTopLeftRadius, sel: p.classList.contains('sel'), top: Math.round(r.top), h: Math.round(r.height) };
      }),
      tick: (() => { const t = document.querySelector('.plan.sel .tick').getBoundingClientRect(); const p = document.querySelector('.plan.sel').getBoundingClientRect(); return t.right <= p.right && t.top >= p.top; })(),
      buyrow: [__m.cs('.buyrow').display, __m.cs('.buyrow').justifyContent],
      qty: [__m.cs('.qty').display, __m.cs('.qty').alignItems],
      qn: __m.cs('.qn').textAlign,
      stepper: [...document.querySelectorAll('.qty .btn')].map((b) => Math.round(b.getBoundingClientRect().height)),
      spill: __m.spills('.dlg, .plan'),
    }));
    assert.equal(buy.plans, 'grid');
    assert.equal(buy.cards.length, 3);
    for (const c of buy.cards) {
      assert.equal(c.bg, buy.card, 'a plan is a card');
      assert.equal(c.radius, '12px');
      assert.equal(c.border, c.sel ? buy.slate : buy.lineStrong, 'the chosen plan is outlined in slate');
      assert.equal(c.top, buy.cards[0].top, 'the plans stand in one row');
      assert.equal(c.h, buy.cards[0].h, 'of one height');
    }
    assert.ok(buy.tick, 'the tick sits inside the chosen card');
    assert.deepEqual(buy.buyrow, ['flex', 'space-between']);
    assert.deepEqual(buy.qty, ['flex', 'center']);
    assert.equal(buy.qn, 'center');
    assert.deepEqual(buy.stepper, [34, 34]);
    assert.deepEqual(buy.spill, []);
    await assertReadable(page, ['.plan b', '.plan span', '.plan small', '.qty span', '.total', '.dlg .small.muted']);

    // Paying: the wait dialog with its moving bar, which stands still when motion is reduced.
    await page.click('.dlg [data-act="pay"]');
    await page.waitForSelector('.dlg [data-act="paywait-check"]');
    await shot(page, theme, 'paywait');
    const bar = await measure(page, () => ({
      track: __m.color('--track'), clay: __m.color('--clay'),
      bg: __m.cs('.dlg .bar').backgroundColor, h: __m.cs('.dlg .bar').height,
      fill: __m.cs('.dlg .bar i').backgroundColor, anim: __m.cs('.dlg .bar i').animationName,
    }));
    assert.deepEqual([bar.bg, bar.h, bar.fill, bar.anim], [bar.track, '3px', bar.clay, 'busy-slide']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.dlg .bar i')).animationDuration), '1e-05s');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.click('.dlg [data-act="paywait-cancel"]');

    // The quota and running-limit dialogs.
    await dialog(page, () => openQuota());
    await page.waitForSelector('.dlg .relbox .btn');
    await shot(page, theme, 'quota');
    await assertReadable(page, ['.dlg p', '.dlg .relbox b', '.dlg .linklike']);
    await dialog(page, async () => { await loadVms(); S.dialog = { type: 'runlimit', target: 'aaaa0003' }; render(); });
    await shot(page, theme, 'runlimit');
    const run = await measure(page, () => ({
      rows: [...document.querySelectorAll('.dlg .box .row')].map((r) => {
        const s = getComputedStyle(r);
        const b = r.querySelector('.btn').getBoundingClientRect();
        return [s.display, s.alignItems, Math.round(b.right) === Math.round(r.getBoundingClientRect().right - parseFloat(s.paddingRight))];
      }),
      dots: [...document.querySelectorAll('.dlg .box .dot')].map((d) => getComputedStyle(d).backgroundColor),
      ok: __m.color('--ok'), warn: __m.color('--warn'),
      box: [__m.cs('.dlg .box').borderTopStyle, __m.cs('.dlg .box').borderTopLeftRadius],
    }));
    assert.deepEqual(run.rows, [['flex', 'center', true], ['flex', 'center', true], ['flex', 'center', true]], 'one line per running machine, its stop button at the right end');
    assert.deepEqual(run.dots, [run.ok, run.warn, run.ok]);
    assert.deepEqual(run.box, ['solid', '12px']);
    await assertReadable(page, ['.dlg .box b', '.dlg .box .muted']);
    await closeDialog(page);

    // The empty page, as a new account sees it.
    await page.evaluate(() => go('empty'));
    await page.waitForSelector('.card.empty');
    await shot(page, theme, 'empty');
    const empty = await measure(page, () => ({
      align: __m.cs('.card.empty').textAlign, items: __m.cs('.card.empty').alignItems,
      row: [__m.cs('.card.empty .row').display, __m.cs('.card.empty .row').justifyContent],
      hr: [__m.cs('.card.empty hr').borderTopColor, __m.cs('.card.empty hr').borderTopStyle], line: __m.color('--line'),
    }));
    assert.deepEqual([empty.align, empty.items], ['center', 'center']);
    assert.deepEqual(empty.row, ['flex', 'center']);
    assert.deepEqual(empty.hr, [empty.line, 'solid']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test(`machine switcher, resources dialog, environment check and VirtualBox dialog in the ${theme} theme`, { skip }, async () => {
    const { page, problems } = await openIn(theme);
    await page.evaluate(() => go('dash'));
    await page.waitForSelector('.chip .chip-b[data-id="aaaa0007"]');
    await shot(page, theme, 'switcher');
    const sw = await measure(page, () => {
      const strip = document.querySelector('.strip');
      const chips = [...document.querySelectorAll('.chip')];
      const sel = document.querySelector('.chip.sel');
      return {
        line: [__m.cs('.vm-sw').display, __m.cs('.vm-sw').alignItems],
        strip: [__m.cs(strip).display, __m.cs(strip).overflowX, strip.scrollWidth > strip.clientWidth],
        more: strip.parentElement.classList.contains('more'),
        tops: [...new Set(chips.map((c) => Math.round(c.getBoundingClientRect().top)))].length,
        chipH: Math.round(chips[0].getBoundingClientRect().height),
        chipBorder: __m.cs(chips[0]).borderTopStyle, chipRadius: __m.cs(chips[0]).borderTopLeftRadius,
        selBg: __m.cs(sel).backgroundColor, otherBg: __m.cs(chips.find((c) => c !== sel)).backgroundColor,
        selVisible: (() => { const a = sel.getBoundingClientRect(); const b = strip.getBoundingClientRect(); return a.left >= b.left - 1 && a.right <= b.right + 1; })(),
        nmCut: [__m.cs('.chip.sel .nm').textOverflow, __m.cs('.chip.sel .nm').whiteSpace],
        pen: document.querySelector('.chip.sel .pen').getBoundingClientRect().width,
        dots: [...document.querySelectorAll('.chip .dot')].map((d) => getComputedStyle(d).backgroundColor),
        ok: __m.color('--ok'), warn: __m.color('--warn'), off: __m.color('--faint-2'),
        btnH: [...document.querySelectorAll('.vm-sw > .btn, .pop-wrap > .btn')].map((b) => Math.round(b.getBoundingClientRect().height)),
        pageSpill: __m.spills('main.page'),
      };
    });
    assert.deepEqual(sw.line, ['flex', 'center']);
    assert.deepEqual(sw.strip, ['flex', 'auto', true], 'seven chips scroll sideways in their strip');
    assert.ok(sw.more, 'the strip shows that more chips follow');
    assert.equal(sw.tops, 1, 'the chips stand in one line');
    assert.equal(sw.chipH, 34);
    assert.deepEqual([sw.chipBorder, sw.chipRadius], ['solid', '10px']);
    assert.notEqual(sw.selBg, sw.otherBg, 'the selected chip stands out');
    assert.ok(sw.selVisible, 'the selected chip is scrolled into view');
    assert.deepEqual(sw.nmCut, ['ellipsis', 'nowrap']);
    assert.ok(sw.pen > 0 && sw.pen <= 24);
    assert.deepEqual(sw.dots, [sw.ok, sw.warn, sw.off, sw.ok, sw.off, sw.off, sw.off]);
    assert.deepEqual(sw.btnH, [34, 34]);
    assert.deepEqual(sw.pageSpill, []);
    await assertReadable(page, ['.chip .nm']);

    // The list pop-up: full note, rows with their status, the footer.
    await page.click('[data-act="toggle-list"]');
    await page.waitForSelector('.pop .pop-row');
    await shot(page, theme, 'switcher-list');
    const pop = await measure(page, () => {
      const p = document.querySelector('.pop');
      const r = p.getBoundingClientRect();
      const rows = [...document.querySelectorAll('.pop-row')];
      return {
        card: __m.color('--card'), bg: __m.cs(p).backgroundColor, pos: __m.cs(p).position, z: Number(__m.cs(p).zIndex),
        inside: r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
        overStrip: r.top >= document.querySelector('.pop-wrap .btn').getBoundingClientRect().bottom,
        rows: rows.map((e) => [getComputedStyle(e).display, getComputedStyle(e).alignItems]),
        cur: [__m.cs('.pop-row.cur').backgroundColor, __m.cs(rows.find((e) => !e.classList.contains('cur'))).backgroundColor],
        list: [__m.cs('.pop-list').overflowY, parseFloat(__m.cs('.pop-list').maxHeight) > 0],
        full: [__m.cs('.pop-full').backgroundColor, __m.color('--tint-warn')],
        foot: [__m.cs('.pop-foot').display, __m.cs('.pop-foot').justifyContent, __m.cs('.pop-foot').borderTopStyle],
        q: [__m.cs('.pop-q').height, __m.cs('.pop-q').borderTopStyle],
        spill: __m.spills('.pop, .pop-row'),
      };
    });
    assert.equal(pop.bg, pop.card);
    assert.equal(pop.pos, 'absolute');
    assert.ok(pop.z >= 10);
    assert.ok(pop.inside, 'the pop-up stays inside the window');
    assert.ok(pop.overStrip, 'the pop-up opens below its button');
    for (const r of pop.rows) assert.deepEqual(r, ['flex', 'center']);
    assert.notEqual(pop.cur[0], pop.cur[1], 'the current machine is marked');
    assert.deepEqual(pop.list, ['auto', true]);
    assert.equal(pop.full[0], pop.full[1]);
    assert.deepEqual(pop.foot, ['flex', 'space-between', 'solid']);
    assert.deepEqual(pop.q, ['34px', 'solid']);
    assert.deepEqual(pop.spill, []);
    await assertReadable(page, ['.pop-row b', '.pop-row .muted', '.pop-full', '.pop-cur', '.pop-foot .muted']);
    await page.keyboard.press('Escape');

    // Renaming in place, with the hint under the strip.
    await page.click('[data-act="rename-start"]');
    await page.waitForSelector('#rn');
    await shot(page, theme, 'rename');
    const rn = await measure(page, () => ({
      edit: [__m.cs('.chip.edit').display, __m.cs('.chip.edit').alignItems],
      input: [__m.cs('#rn').borderTopStyle, Math.round(document.querySelector('#rn').getBoundingClientRect().height)],
      inside: (() => { const a = document.querySelector('.chip.edit').getBoundingClientRect(); const b = document.querySelector('.strip').getBoundingClientRect(); return a.top >= b.top - 1 && a.bottom <= b.bottom + 1; })(),
      held: (() => { const a = document.querySelector('.chip.edit').getBoundingClientRect(); return [...document.querySelectorAll('.chip.edit > *')].every((e) => { const r = e.getBoundingClientRect(); return r.left >= a.left && r.right <= a.right; }); })(),
      hint: Math.round(document.querySelector('.rn-hint').getBoundingClientRect().left) === Math.round(document.querySelector('.vm-sw').getBoundingClientRect().left),
    }));
    assert.deepEqual(rn.edit, ['flex', 'center']);
    assert.equal(rn.input[0], 'solid');
    assert.ok(rn.input[1] >= 26 && rn.input[1] <= 34, `the name field fits the chip (${rn.input[1]})`);
    assert.ok(rn.inside, 'the editing chip is not cut by its strip');
    assert.ok(rn.held, 'the field and its buttons stay inside the chip');
    assert.ok(rn.hint, 'the hint stands in the page column under the strip');
    await assertReadable(page, ['.rn-hint']);
    await page.keyboard.press('Escape');

    // The resources dialog of a stopped machine in custom mode, with the compatibility note.
    await page.evaluate(() => ACT['cfg-ask']({ id: 'aaaa0006' }));
    await page.waitForSelector('[data-act="cfg-custom"]');
    await page.click('[data-act="cfg-custom"]');
    await page.click('[data-act="cfg-cpu"][data-n="2"]');
    await page.waitForSelector('.dlg .risk');
    await shot(page, theme, 'resources');
    const cfg = await measure(page, () => {
      const btns = [...document.querySelectorAll('.cpus .cpu')];
      return {
        rows: [...document.querySelectorAll('.dlg > .row')].map((r) => [getComputedStyle(r).display, getComputedStyle(r).justifyContent]),
        segs: [__m.cs('.segs').backgroundColor, __m.color('--oat')],
        segOn: [__m.cs('.seg.on').backgroundColor, __m.color('--card')],
        cpus: [__m.cs('.cpus').display, new Set(btns.map((b) => Math.round(b.getBoundingClientRect().height))).size],
        cpuOn: [__m.cs('.cpu.on').backgroundColor, __m.color('--slate')],
        pin: [__m.cs('.cpu .pin').backgroundColor, __m.color('--ok'), __m.cs('.cpu .pin').position],
        rec: __m.cs('.rec').backgroundColor,
        risk: [__m.cs('.risk').backgroundColor, __m.color('--tint-warn')],
        mem: [Math.round(document.querySelector('.dlg .mem').getBoundingClientRect().width), Math.round(document.querySelector('.dlg .ends').getBoundingClientRect().width)],
        ends: [__m.cs('.ends').display, __m.cs('.ends').justifyContent],
        spill: __m.spills('.dlg, .cpus'),
      };
    });
    assert.deepEqual(cfg.rows, [['flex', 'space-between'], ['flex', 'space-between'], ['flex', 'space-between']]);
    assert.equal(cfg.segs[0], cfg.segs[1]);
    assert.equal(cfg.segOn[0], cfg.segOn[1]);
    assert.deepEqual(cfg.cpus, ['flex', 1]);
    assert.equal(cfg.cpuOn[0], cfg.cpuOn[1]);
    assert.deepEqual(cfg.pin, [cfg.pin[1], cfg.pin[1], 'absolute']);
    assert.notEqual(cfg.rec, 'rgba(0, 0, 0, 0)', 'the recommended mark is a tag');
    assert.equal(cfg.risk[0], cfg.risk[1]);
    assert.equal(cfg.mem[0], cfg.mem[1], 'the slider spans the width of its end labels');
    assert.deepEqual(cfg.ends, ['flex', 'space-between']);
    assert.deepEqual(cfg.spill, []);
    await assertReadable(page, ['.dlg .row .k', '.dlg .row .v', '.dlg .risk', '.dlg .cpu:not(.on)', '.dlg .cpu.on', '.dlg .seg', '.dlg .ends span', '.dlg .rec']);
    await closeDialog(page);

    // The running machine: locked, with the warning.
    await page.evaluate(() => ACT['cfg-ask']({ id: 'aaaa0001' }));
    await page.waitForSelector('.dlg p.warn');
    await shot(page, theme, 'resources-running');
    const locked = await measure(page, () => ({
      warn: [__m.cs('.dlg p.warn').color, __m.color('--warn-text'), __m.cs('.dlg p.warn').backgroundColor, __m.color('--tint-warn')],
      seg: Number(__m.cs('.seg:disabled').opacity), cpu: Number(__m.cs('.cpu:disabled').opacity),
    }));
    assert.equal(locked.warn[0], locked.warn[1]);
    assert.equal(locked.warn[2], locked.warn[3]);
    assert.ok(locked.seg < 1 && locked.cpu < 1, 'locked controls look locked');
    await assertReadable(page, ['.dlg p.warn']);
    await closeDialog(page);

    // The environment check with ok, warn and fail rows.
    await page.evaluate(() => go('setup'));
    await page.waitForSelector('li.chk[data-id="compat"]');
    await shot(page, theme, 'precheck');
    const chk = await measure(page, () => {
      const rows = [...document.querySelectorAll('.chks .chk')];
      return {
        list: [__m.cs('.chks').listStyleType, __m.cs('.chks').paddingLeft],
        rows: rows.map((r) => [getComputedStyle(r).display, r.querySelector('svg').getBoundingClientRect().width]),
        icons: new Set(rows.map((r) => Math.round(r.querySelector('svg').getBoundingClientRect().left))).size,
        texts: new Set(rows.map((r) => Math.round(r.querySelector('div').getBoundingClientRect().left))).size,
        lines: rows.slice(1).map((r) => getComputedStyle(r).borderTopStyle),
        levels: rows.map((r) => r.className),
      };
    });
    assert.deepEqual(chk.list, ['none', '0px']);
    for (const [display, w] of chk.rows) assert.deepEqual([display, w], ['flex', 18]);
    assert.equal(chk.icons, 1, 'the icons stand in one column');
    assert.equal(chk.texts, 1, 'and the texts in another');
    assert.ok(chk.lines.every((s) => s === 'solid'), 'rows are separated by a line');
    assert.ok(chk.levels.includes('chk fail') && chk.levels.includes('chk warn') && chk.levels.includes('chk ok'));
    await assertReadable(page, ['.chk b', '.chk p']);
    // While the check runs, one waiting row.
    await page.evaluate(() => { S.report = null; render(); });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.chk.wait')).display), 'flex');
    await shot(page, theme, 'precheck-wait');

    // The VirtualBox dialog: its facts as a two-column list.
    await dialog(page, () => { S.dialog = { type: 'virtualbox', installOnly: true }; render(); });
    await shot(page, theme, 'virtualbox');
    const kv = await measure(page, () => ({
      display: __m.cs('dl.kv').display,
      cols: __m.cs('dl.kv').gridTemplateColumns.split(' ').length,
      dd: __m.cs('dl.kv dd').marginLeft,
      dt: [...document.querySelectorAll('dl.kv dt')].map((e) => Math.round(e.getBoundingClientRect().left)),
      ddl: [...document.querySelectorAll('dl.kv dd')].map((e) => Math.round(e.getBoundingClientRect().left)),
    }));
    assert.equal(kv.display, 'grid');
    assert.equal(kv.cols, 2);
    assert.equal(kv.dd, '0px');
    assert.equal(new Set(kv.dt).size, 1);
    assert.equal(new Set(kv.ddl).size, 1);
    assert.ok(kv.ddl[0] > kv.dt[0]);
    await assertReadable(page, ['dl.kv dt', 'dl.kv dd']);
    assert.deepEqual(problems, []);
    await page.close();
  });
}
