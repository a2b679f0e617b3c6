// Account and purchases in the page: the login page with the configuration code, logout,
// the account loader, the password dialog, the empty page, buying with the payment wait, the
// billing page, the subscription helpers with the quota and running-limit dialogs, and cloud
// devices. A piece (ui/core/pieces.js).
import { curLang, DICT, hasText, t } from './core/i18n.js';
import { ACT, hook, piece, S } from './core/pieces.js';
import { app, day, esc, HAS_DOM, headlessHost, invoke, money, parseErr, tn } from './core/util.js';
import { I, mascot } from './core/icons.js';
import { dlgActs, idChip, langSwitch, toast } from './core/widgets.js';
import { header, render, runningCount } from './shell/render.js';
import { enter, go } from './shell/nav.js';
import { runAct } from './shell/input.js';
import { runBusy } from './shell/events.js';

// Built-in service address offered on the login page until the saved one is known.
const DEFAULT_SERVER = 'https://api.pexil.app';

/* ---------- login page and logout ---------- */

function vAuth() {
  const reg = S.authMode === 'register';
  const steps = [1, 2, 3].map((i) =>
    `<li><span class="num">${i}</span><div><b>${t('auth.s' + i)}</b><p>${t('auth.s' + i + 'd')}</p></div></li>`).join('');
  const tabs = ['login', 'register'].map((m) =>
    `<button role="tab" class="atab" aria-selected="${S.authMode === m}" data-act="tab" data-mode="${m}">${t(m === 'login' ? 'auth.tab_login' : 'auth.tab_register')}</button>`).join('');
  const adv = S.advOpen || S.bootMsg || S.form.bootCode ? ' open' : '';
  return `<div class="auth"><div class="auth-drag" data-drag></div>` +
    `<aside><img class="banner" src="banner-white.svg" alt="PEXIL" height="44">${mascot('idle', 132, 'dark')}` +
    `<h1>${t('auth.hero')}</h1><ol class="steps">${steps}</ol><p class="legal tiny">PEXIL · ${t('auth.legal')}</p></aside>` +
    `<main class="auth-form"><div class="form">` +
    `<div class="atabs" role="tablist">${tabs}</div>` +
    `<h2>${t(reg ? 'auth.create' : 'auth.welcome')}</h2><p class="muted">${t(reg ? 'auth.sub_reg' : 'auth.sub')}</p>` +
    `<label class="field"><span>${t('auth.email')}</span><input type="email" id="email" autocomplete="username" data-model="email" value="${esc(S.form.email)}" placeholder="name@example.com"></label>` +
    `<label class="field"><span>${t('auth.password')}</span><input type="password" id="pw" autocomplete="${reg ? 'new-password' : 'current-password'}" data-model="password" value="${esc(S.form.password)}" placeholder="${esc(t('auth.pw_ph'))}"></label>` +
    `<p class="err" role="alert">${esc(S.authError)}</p>` +
    `<button class="btn primary full tall" data-act="auth-submit"${S.busy ? ' disabled' : ''}>${t(reg ? 'auth.submit_reg' : 'auth.tab_login')}</button>` +
    `<details class="adv" id="adv"${adv}><summary>${t('auth.advanced')}</summary>` +
    `<label class="field"><span>${t('auth.server')}</span><input type="text" id="server" data-model="server" value="${esc(S.form.server)}"></label>` +
    `${bootCodeField()}</details>` +
    `<div class="langs" role="group" aria-label="${esc(t('set.lang'))}">${langSwitch('linkbtn')}</div>` +
    `</div></main></div>`;
}

function bootCodeField() {
  const msg = S.bootMsg
    ? `<p role="status" class="${S.bootErr ? 'err' : 'muted'}">${esc(S.bootMsg)}</p>` : '';
  return `<div class="field"><label for="bootcode">${t('boot.label')}</label>` +
    `<textarea id="bootcode" class="code" rows="3" spellcheck="false" placeholder="pexil1.…" data-model="bootCode">${esc(S.form.bootCode)}</textarea>` +
    `<p class="muted small">${t('boot.hint')}</p>` +
    `<button class="btn sm" data-act="boot-apply"${S.busy ? ' disabled' : ''}>${t('boot.apply')}</button>${msg}</div>`;
}

export async function doLogout(silent) {
  // A payment wait of the account that signs out ends here; its order stays at the service.
  hook('stopPayPolling');
  try { await invoke('logout'); } catch (e) { /* the local side is signed out anyway */ }
  S.session.logged_in = false;
  S.session.email = '';
  S.account = null;
  S.view = 'auth';
  S.authMode = 'login';
  S.dialog = null;
  S.authError = silent ? t('auth.expired') : '';
  render();
}

function logoutDialog() {
  const n = runningCount();
  const cond = n > 0 ? tn('logout.cond_n', n) : t('logout.cond_0');
  return `<h2 id="dt">${t('logout.title')}</h2><p>${t('logout.p', { cond })}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="logout-confirm">${t('logout.btn')}</button>`);
}

/* ---------- account ---------- */

// False when the session turned out to be gone: the page is back on the login view.
export async function loadAccount() {
  try {
    S.account = await invoke('account_info');
    return true;
  } catch (e) {
    const { codes, msg } = parseErr(e);
    // Also when the session's refusal comes as the cause of another failure.
    if (codes.includes('UNAUTHORIZED')) {
      await doLogout(true);
      return false;
    }
    S.loadErr = msg;
    return true;
  }
}

/* ---------- password dialog ---------- */

// The first local problem of the dialog's fields: [dictionary key, field], or null.
// Lengths count code points, so a character outside the BMP counts once.
export function pwProblem(d) {
  const len = (s) => Array.from(String(s == null ? '' : s)).length;
  if (!d.cur) return ['pw.err_cur', 'cur'];
  if (len(d.nw) < 8) return ['pw.err_short', 'nw'];
  if (len(d.nw) > 128) return ['pw.err_long', 'nw'];
  if (d.nw === d.cur) return ['pw.err_same', 'nw'];
  if (d.nw2 !== d.nw) return ['pw.err_diff', 'nw2'];
  return null;
}

function accFocus(id) {
  const el = HAS_DOM && document.getElementById(id);
  if (el) el.focus();
}

function pwDialog(d) {
  const off = d.busy ? ' disabled' : '';
  const field = (name, label, auto, ph) =>
    `<div class="field"><label for="pw-${name}">${t(label)}</label>` +
    `<input type="password" id="pw-${name}" maxlength="128" autocomplete="${auto}" value="${esc(d[name])}" data-model-pw="${name}"` +
    `${ph ? ` placeholder="${esc(t(ph))}"` : ''}${off}></div>`;
  return `<h2 id="dt">${t('pw.title')}</h2><p class="muted">${t('pw.p')}</p>` +
    field('cur', 'pw.cur', 'current-password') + field('nw', 'pw.new', 'new-password', 'auth.pw_ph') +
    field('nw2', 'pw.new2', 'new-password') +
    `<div class="err" role="alert">${esc(d.err)}</div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close"${off}>${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="pw-go"${off}>${t('pw.go')}</button>`);
}

/* ---------- buying and the payment wait ---------- */

// A plan's name as the page shows it: the service names its plans in Chinese; English shows
// the dictionary's name for the plan (by id, else by the Chinese name), the service's otherwise.
const PLAN_KEYS = ['plan.monthly', 'plan.quarterly', 'plan.yearly'];
export function planName(id, name) {
  const n = String(name == null ? '' : name);
  if (curLang() !== 'en') return n;
  if (id && /^[a-z0-9_]+$/.test(id) && hasText('plan.' + id)) return t('plan.' + id);
  const key = PLAN_KEYS.find((k) => DICT.zh[k] === n.trim());
  return key ? t(key) : n;
}

export function accDefaultPlan(list) {
  if (list.length >= 2) return list[1].id;
  return list.length ? list[0].id : '';
}

const accPlan = () => (S.plans || []).find((p) => p.id === S.planId) || null;

function buyDialog() {
  const sel = accPlan();
  const cards = (S.plans || []).length
    ? S.plans.map((p) => {
      const on = p.id === S.planId;
      return `<button class="plan${on ? ' sel' : ''}" aria-pressed="${on}" data-act="plan" data-id="${esc(p.id)}">` +
        `${on ? I.tickBig() : ''}<b>${esc(planName(p.id, p.name))}</b><span>${money(p.price_cents)} <small>${t('buy.per')}</small></span></button>`;
    }).join('')
    : `<p class="muted">${t('buy.loading')}</p>`;
  const total = sel ? sel.price_cents * S.qty : 0;
  return `<h2 id="dt">${t('buy.cta')}</h2><p class="muted">${t('buy.p')}</p>` +
    (S.loadErr ? `<p class="err" role="alert">${esc(S.loadErr)}</p>` : '') +
    `<div class="plans" role="group" aria-label="${esc(t('buy.choose'))}">${cards}</div>` +
    `<div class="buyrow"><div class="qty"><span>${t('buy.qty')}</span>` +
    `<button class="btn sm" data-act="qty" data-step="-1" aria-label="${esc(t('buy.qty_dec'))}">−</button>` +
    `<span class="qn" aria-live="polite">${S.qty}</span>` +
    `<button class="btn sm" data-act="qty" data-step="1" aria-label="${esc(t('buy.qty_inc'))}">+</button></div>` +
    `<div class="total">${t('buy.total')} <b>${money(total)}</b> ${t('bill.per_month')}</div></div>` +
    `<p class="small muted">${t('buy.note')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="pay"${!sel || S.busy ? ' disabled' : ''}>${t('buy.pay')}</button>`);
}

// The payment page's address as a link the page itself opens, for the headless host, where
// the client opens nothing on the user's screen; none for an address that is not a web page.
const payUrlOk = (url) => /^https?:\/\//i.test(String(url || ''));
function payLink(url, text, cls) {
  if (!payUrlOk(url)) return '';
  return `<a href="${esc(url)}" target="_blank" rel="noopener noreferrer" class="${cls}">${esc(text)}</a>`;
}

// The window hands the address to the desktop's browser, which may not come up: the address
// is shown too, opened again by a click and selectable for copying.
function payAddr(url) {
  if (!payUrlOk(url)) return '';
  return `<a href="#" class="pay-url selectable" data-act="paywait-reopen">${esc(url)}</a>`;
}

function payWaitDialog() {
  const o = S.order;
  const order = o ? t('pay.order', { id: esc(o.order_id) }) : '';
  const headless = headlessHost();
  const link = headless && o ? payLink(o.pay_url, o.pay_url, 'pay-url') : '';
  const addr = !headless && o ? payAddr(o.pay_url) : '';
  const body = link ? t('pay.p_link', { order, link }) : addr ? t('pay.p_addr', { order, addr }) : t('pay.p', { order });
  const reopen = link ? payLink(o.pay_url, t('pay.open'), 'linklike')
    : `<a href="#" class="linklike" data-act="paywait-reopen">${t('pay.reopen')}</a>`;
  return `<h2 id="dt">${t(o && o.renew ? 'pay.wait_renew' : 'pay.wait_new')}</h2><p>${body}</p>` +
    `<div class="bar" role="progressbar" aria-label="${esc(t('pay.aria'))}"><i></i></div>` +
    dlgActs(reopen,
      `<button class="btn" data-act="paywait-cancel">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="paywait-check">${t('pay.check')}</button>`);
}

function stopPayPolling() {
  if (S.payTimer) clearInterval(S.payTimer);
  S.payTimer = null;
}

export function startPayPolling() {
  stopPayPolling();
  S.payTimer = setInterval(() => { checkPaid(false); }, 2500);
}

function accClosePayWait() {
  if (S.dialog && S.dialog.type === 'paywait') S.dialog = null;
}

export async function checkPaid(manual) {
  const asked = S.order;
  if (!asked) return;
  let o;
  try {
    o = await invoke('order_status', { orderId: asked.order_id });
  } catch (e) {
    if (manual) toast(parseErr(e).msg);
    return;
  }
  // Polls overlap when the service is slow: an answer counts only for the order still
  // held, so a late "paid" for an earlier order never ends the wait for a newer one.
  if (!S.order || S.order.order_id !== asked.order_id || !o || o.order_id !== asked.order_id) return;
  const status = o.status;
  if (status === 'paid') {
    const renew = !!S.order.renew;
    stopPayPolling();
    accClosePayWait();
    S.order = null;
    S.qty = 1;
    render();
    if ((await loadAccount()) === false) return;
    toast(renew ? t('toast.renewed') : t('toast.paid', { n: S.account ? S.account.vm_count : '' }));
    if (renew) {
      if (S.view === 'billing') await go('billing');
      S.err = null;
      render();
      return;
    }
    try { await hook('loadVms'); } catch (e) { /* keep the old list */ }
    S.view = S.vms && S.vms.vms && S.vms.vms.length ? 'dash' : 'setup';
    render();
    if (S.view === 'setup') Promise.resolve(hook('loadPrecheck')).catch(() => {});
    return;
  }
  if (status === 'canceled' || status === 'refunded') {
    stopPayPolling();
    accClosePayWait();
    S.order = null;
    toast(t(status === 'canceled' ? 'toast.order_cancelled' : 'toast.order_refunded'));
    render();
    return;
  }
  if (manual) toast(t('toast.not_confirmed'));
}

/* ---------- empty page ---------- */

function vEmpty() {
  const a = S.account || {};
  return header() + `<main class="page narrow"><section class="card empty">${mascot('wave', 132)}` +
    `<h2>${t('empty.title')}</h2><p class="muted">${t('empty.sub')}</p>` +
    `<div class="row"><button class="btn primary" data-act="buy-open">${t('buy.cta')}</button>` +
    `<button class="btn" data-act="refresh-account">${t('empty.refresh')}</button></div><hr>` +
    `<p class="small muted">${t('empty.counts', { bought: a.vm_count || 0, made: a.device_count || 0 })}</p></section></main>`;
}

/* ---------- subscriptions and cloud devices ---------- */

const accVms = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const accCloud = () => (Array.isArray(S.cloud) ? S.cloud : []);
// A machine's device id ties it to a subscription and a cloud device; empty never matches.
const accHasDevice = (id) => !!id && accVms().some((v) => v.device_id === id);

export function vmSubId(v) {
  if (!v || !v.device_id) return '';
  const s = (S.subs || []).find((x) => x.device_id === v.device_id);
  return s ? s.id : '';
}

export function subVmName(deviceId) {
  const vm = deviceId ? accVms().find((v) => v.device_id === deviceId) : null;
  if (vm) return vm.name;
  const dev = accCloud().find((c) => c.device_id === deviceId);
  if (dev && dev.name) return t('bill.other_vm_n', { name: dev.name, d: day(dev.created) });
  return t('bill.other_vm');
}

async function loadCloud() {
  try {
    S.cloud = await invoke('cloud_devices');
  } catch (e) {
    S.cloud = null;
  }
}

export function isOrphan(deviceId) {
  if (!deviceId || accHasDevice(deviceId)) return false;
  return accCloud().some((c) => c.device_id === deviceId && !c.local);
}

export function orphans() {
  return accCloud().filter((c) => !c.local && !accHasDevice(c.device_id));
}

function accRelBox(n, extra) {
  return `<div class="relbox">${I.warn(16)}<div><b>${t('rel.note_t', { n })}</b><p class="small">${t('rel.note_p')}</p>${extra || ''}</div></div>`;
}

export async function openQuota() {
  const d = { type: 'quota' };
  S.dialog = d;
  render();
  await loadCloud();
  if (S.dialog === d) render();
}

function quotaDialog() {
  const n = (S.account && S.account.vm_count) || 0;
  const o = orphans();
  const box = o.length ? accRelBox(o.length, `<button class="btn sm primary" data-act="dlg-billing">${t('rel.go')}</button>`) : '';
  return `<h2 id="dt">${t('quota.title')}</h2><p>${t('quota.p', { n })}</p>${box}` +
    dlgActs(`<a href="#" class="linklike" data-act="dlg-settings">${t('quota.manage')}</a>`,
      `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="dlg-buy">${t('buy.cta')}</button>`);
}

function runLimitDialog(d) {
  const list = accVms();
  const running = list.filter((v) => v.state === 'running');
  const target = d.target ? list.find((v) => v.id === d.target) : null;
  const first = target ? t('run.first_t', { name: esc(target.name) }) : t('run.first');
  const rows = running.map((v) => {
    const bad = v.vpn === 'down' || v.vpn === 'failed';
    return `<div class="row"><i class="dot ${bad ? 'bad' : 'run'}" aria-hidden="true"></i><b>${esc(v.name)}</b>` +
      `<span class="muted small">${esc(hook('vmSub', v) || '')}</span>` +
      `<button class="btn sm" data-act="runlimit-stop" data-id="${esc(v.id)}">${t('common.stop')}</button></div>`;
  }).join('');
  return `<h2 id="dt">${t('run.title')}</h2>` +
    `<p>${t('run.p', { max: esc(S.vms.max_running), n: running.length, first })}</p><div class="box">${rows}</div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>`);
}

function releaseDialog(d) {
  const dev = accCloud().find((c) => c.device_id === d.id) || {};
  const when = dev.created ? day(dev.created) : '-';
  return `<h2 id="dt">${t('rel.title', { name: esc(dev.name || d.id) })}</h2><p>${t('rel.p')}</p>` +
    `<div class="relbox"><div><p>${t('rel.box', { d: esc(when) })}</p>${idChip('vm', d.id)}</div></div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn danger" data-act="release-do" data-id="${esc(d.id)}">${t('rel.btn')}</button>`);
}

/* ---------- billing page ---------- */

const ACC_DAY = 86400;

// The status cell and whether renewing is urgent, for a subscription at `now` (seconds).
export function accSubStatus(s, now) {
  const left = Number(s.expires_at) - now;
  const active = s.status === 'active';
  const grace = s.status === 'grace';
  const soon = active && left < 7 * ACC_DAY;
  let html;
  if (grace) html = `${I.warn(14)}<span class="warn">${t('bill.grace')}</span>`;
  else if (!active) html = `${I.fail(14)}<span>${t('bill.expired')}</span>`;
  else if (soon) {
    const text = left < ACC_DAY ? t('bill.expires_today') : t('bill.days_left', { n: Math.ceil(left / ACC_DAY) });
    html = `${I.warn(14)}<span class="warn">${text}</span>`;
  } else html = `<span class="dot run"></span><span>${t('bill.active')}</span>`;
  return { html, urgent: grace || !active || soon };
}

function accSubRow(s, i, now) {
  const st = accSubStatus(s, now);
  const off = S.busy ? ' disabled' : '';
  let held = t('bill.free');
  let chips = '';
  if (s.device_id) {
    held = t('bill.used_by', { name: esc(subVmName(s.device_id)) });
    chips = idChip('vm', s.device_id);
    if (isOrphan(s.device_id)) {
      chips += ` <button class="linkbtn small" data-act="release-ask" data-id="${esc(s.device_id)}"${off}>${t('rel.btn')}</button>`;
    }
  }
  return `<div class="s"><div class="c1"><b>${t('bill.sub_n', { n: i + 1 })}</b> ${idChip('sub', s.id)}` +
    `<div class="small muted">${esc(planName(s.plan_id, s.plan_name))} · ${money(s.price_cents)}${t('bill.per_month')}</div>` +
    `<div class="small">${held}</div>${chips}</div>` +
    `<div class="c2">${st.html}</div><div class="c3 muted">${day(s.expires_at)}</div>` +
    `<div class="c4"><button class="btn sm${st.urgent ? ' primary' : ''}" data-act="renew" data-id="${esc(s.id)}"${off}>${t('bill.renew')}</button></div></div>`;
}

function accBillRow(b) {
  return `<div class="b"><span>${day(b.paid_at)}</span><span>${esc(planName('', b.plan_name))} × ${esc(b.quantity)}</span>` +
    `<span>${money(b.amount_cents)}</span><span>${t('bill.paid')}</span><span>${idChip('order', b.order_id)}</span></div>`;
}

function vBilling() {
  const a = S.account || {};
  const now = Date.now() / 1000;
  const subs = S.subs || [];
  const bills = S.bills || [];
  const o = orphans();
  const head = `<div class="pt"><p>${t('bill.intro', { bought: a.vm_count || 0, made: a.device_count || 0 })}</p>` +
    `<button class="btn primary" data-act="buy-open">${t('buy.cta')}</button></div>`;
  const rows = subs.length ? subs.map((s, i) => accSubRow(s, i, now)).join('') : `<p class="muted">${t('bill.no_subs')}</p>`;
  const brows = bills.length ? bills.map(accBillRow).join('')
    : `<div class="none">${mascot('sleep', 56)}<b>${t('bill.no_bills')}</b><p class="muted small">${t('bill.no_bills_d')}</p></div>`;
  return header() + `<main class="page">${head}` +
    (S.loadErr ? `<p class="err" role="alert">${esc(S.loadErr)}</p>` : '') +
    (o.length ? accRelBox(o.length) : '') +
    `<section class="card subs"><div class="sh"><span>${t('bill.h_sub')}</span><span>${t('bill.h_status')}</span>` +
    `<span>${t('bill.h_until')}</span><span></span></div>${rows}</section>` +
    `<section class="card bills"><div class="lbl">${t('bill.records')}</div>${brows}</section></main>`;
}

// Entering the billing page: subscriptions and bills, with the account, the machines and the
// cloud devices that name what each subscription holds.
async function loadBilling() {
  const [subs, bills] = await Promise.all([invoke('subscriptions'), invoke('billing')]);
  S.subs = subs;
  S.bills = bills;
  await Promise.all([loadAccount(), hook('loadVms'), loadCloud()]);
}

/* ---------- actions ---------- */

async function accNewOrder(label, args, renew) {
  S.busy = label;
  render();
  const o = await invoke('create_order', args);
  S.order = renew ? Object.assign({}, o, { renew: true }) : o;
  S.busy = '';
  S.dialog = { type: 'paywait' };
  render();
  startPayPolling();
}

/* ---------- the piece ---------- */

piece({
  name: 'account',
  state: {
    authMode: 'login',
    authError: '',
    form: { server: DEFAULT_SERVER, email: '', password: '' },
    plans: [],
    planId: '',
    qty: 1,
    order: null,
    payTimer: null,
    subs: [],
    bills: [],
  },
  views: { auth: vAuth, empty: vEmpty, billing: { draw: vBilling, load: loadBilling } },
  dialogs: {
    logout: logoutDialog,
    chpw: pwDialog,
    buy: { draw: buyDialog, cls: 'wide' },
    paywait: { draw: payWaitDialog, cls: 'wide' },
    quota: quotaDialog,
    runlimit: runLimitDialog,
    release: releaseDialog,
  },
  hooks: { loadAccount, loadCloud, stopPayPolling, vmSubId, openQuota, planName },
  actions: {
    // login page and logout
    tab: (a) => { S.authMode = a.mode; S.authError = ''; render(); },
    'auth-submit': async () => {
      if (S.busy) return;
      S.authError = '';
      S.busy = 'busy.signing_in';
      render();
      try {
        const f = S.form;
        if (S.authMode === 'register') await invoke('register', { server: f.server, email: f.email, password: f.password });
        else await invoke('login', { server: f.server, email: f.email, password: f.password });
        f.password = '';
        S.session = await invoke('session_info');
      } catch (e) {
        S.busy = '';
        S.authError = parseErr(e).msg;
        render();
        return;
      }
      S.busy = '';
      S.view = 'dash';
      await enter();
    },
    'logout-ask': () => { S.dialog = { type: 'logout' }; render(); },
    'logout-confirm': () => { S.dialog = null; render(); return doLogout(false); },
    'boot-apply': async () => {
      S.bootMsg = '';
      S.bootErr = false;
      render();
      try {
        const r = await invoke('apply_boot_code', { code: S.form.bootCode || '' });
        if (r && r.reachable != null) {
          if (S.session.logged_in) S.session.server_url = r.reachable;
          else S.form.server = r.reachable;
          S.bootMsg = t('boot.ok', { url: r.reachable });
          S.form.bootCode = '';
        } else {
          S.bootMsg = t('boot.saved_unreachable');
        }
      } catch (e) {
        S.bootErr = true;
        S.bootMsg = parseErr(e).msg;
      }
      render();
    },

    'pw-open': () => {
      S.dialog = { type: 'chpw', cur: '', nw: '', nw2: '', err: '', busy: false };
      render();
      setTimeout(() => accFocus('pw-cur'), 0);
    },
    'pw-go': async () => {
      const d = S.dialog;
      if (!d || d.type !== 'chpw' || d.busy) return;
      const p = pwProblem(d);
      if (p) {
        d.err = t(p[0]);
        render();
        accFocus('pw-' + p[1]);
        return;
      }
      d.busy = true;
      d.err = '';
      render();
      try {
        await invoke('change_password', { current: d.cur, new: d.nw });
      } catch (e) {
        const { code, msg } = parseErr(e);
        if (code === 'UNAUTHORIZED') {
          await doLogout(true);
          return;
        }
        d.busy = false;
        if (code === 'BAD_CREDENTIALS') d.err = t('pw.err_bad');
        else if (code === 'NOT_FOUND' || code === 'METHOD_NOT_ALLOWED') d.err = t('pw.err_na');
        else d.err = msg;
        if (S.dialog === d) {
          render();
          accFocus(code === 'BAD_CREDENTIALS' ? 'pw-cur' : 'pw-nw');
        }
        return;
      }
      if (S.dialog === d) S.dialog = null;
      render();
      toast(t('pw.done'));
    },

    'buy-open': async () => {
      S.loadErr = '';
      S.dialog = { type: 'buy' };
      render();
      let listed = true;
      if (!(S.plans || []).length) {
        try {
          const list = await invoke('plans');
          S.plans = Array.isArray(list) ? list : [];
          if (!S.planId) S.planId = accDefaultPlan(S.plans);
        } catch (e) {
          listed = false;
          S.loadErr = parseErr(e).msg;
        }
      }
      if (listed) await loadAccount();
      render();
    },
    plan: (a) => { S.planId = a.id; render(); },
    qty: (a) => {
      S.qty = Math.min(10, Math.max(1, S.qty + (Number(a.step) || 0)));
      render();
    },
    pay: async () => {
      if (S.busy || !accPlan()) return;
      try {
        await accNewOrder('busy.order', { planId: S.planId, quantity: S.qty, subscriptionId: null }, false);
      } catch (e) {
        S.busy = '';
        S.loadErr = parseErr(e).msg;
        render();
      }
    },
    renew: async (a) => {
      if (S.busy) return;
      try {
        await accNewOrder('busy.order_renew', { planId: null, quantity: 1, subscriptionId: a.id }, true);
      } catch (e) {
        S.busy = '';
        toast(parseErr(e).msg);
        render();
      }
    },
    'paywait-check': () => checkPaid(true),
    'paywait-cancel': () => {
      stopPayPolling();
      accClosePayWait();
      render();
    },
    'paywait-reopen': async () => {
      if (!S.order) return;
      try {
        await invoke('reopen_pay_page', { url: S.order.pay_url });
        toast(t('pay.reopened'));
      } catch (e) {
        toast(parseErr(e).msg);
      }
    },
    'refresh-account': async () => {
      await enter();
      const n = S.account ? S.account.vm_count : 0;
      toast(n > 0 ? t('toast.bought', { n }) : t('toast.no_purchase'));
    },

    'dlg-buy': () => ACT['buy-open'](),
    'runlimit-stop': async (a) => {
      const d = S.dialog;
      const target = d && d.type === 'runlimit' ? d.target : '';
      S.dialog = null;
      render();
      await runBusy('busy.stop', () => invoke('stop_vm', { id: a.id }), a.id);
      if (target) await runAct('open-vm', { id: target });
    },

    'release-ask': (a) => { S.dialog = { type: 'release', id: a.id }; render(); },
    'release-do': async (a) => {
      S.dialog = null;
      S.busy = 'busy.release';
      render();
      let said;
      try {
        await invoke('release_cloud_device', { deviceId: a.id });
        said = t('toast.released');
      } catch (e) {
        said = parseErr(e).msg;
      }
      S.busy = '';
      try { S.subs = await invoke('subscriptions'); } catch (e) { /* the old list stays */ }
      await Promise.all([loadAccount(), loadCloud()]);
      render();
      // Said once the page shows the freed slot (or the device still there).
      toast(said);
    },
  },
  texts: {
    zh: {
      // auth (the texts down to auth.server, except auth.pw_ph and auth.submit_reg, are our wording)
      'auth.hero': '一台自带 AI 编程助手的专属虚拟机',
      'auth.s1': '注册并登录',
      'auth.s1d': '用邮箱注册账号，登录后就能看到你的订阅。',
      'auth.s2': '选购方案',
      'auth.s2d': '按需购买虚拟机，付款完成后马上可用。',
      'auth.s3': '创建虚拟机',
      'auth.s3d': '客户端自动下载系统并配好网络，流量走你的专属出口。',
      'auth.legal': '使用即表示同意服务条款和隐私政策',
      'auth.tab_login': '登录',
      'auth.tab_register': '注册',
      'auth.create': '创建账号',
      'auth.welcome': '欢迎回来',
      'auth.sub': '用邮箱和密码登录 PEXIL',
      'auth.sub_reg': '用邮箱注册一个 PEXIL 账号',
      'auth.email': '邮箱',
      'auth.password': '密码',
      'auth.advanced': '高级设置',
      'auth.server': '服务器地址',
      'auth.pw_ph': '至少 8 位',
      'auth.submit_reg': '注册并登录',
      'auth.expired': '登录已过期，请重新登录',
      // logout
      'logout.title': '退出登录？',
      'logout.p': '退出登录后，{cond}，重新登录后自动恢复。你的虚拟机、订阅和里面的数据都不会丢。',
      'logout.cond_n': '现在运行中的 <b>{n} 台虚拟机会立刻断网</b>（保护机制）',
      'logout.cond_0': '虚拟机将无法联网',
      'logout.btn': '退出登录',
      // boot (configuration code)
      'boot.title': '连接不上服务器？',
      'boot.label': '配置码',
      'boot.hint': '客户端会自动换用备用地址。都连不上时，把客服或用户群里发的配置码（以 pexil1. 开头）粘贴到这里。',
      'boot.apply': '使用配置码',
      'boot.ok': '已换到 {url}',
      'boot.saved_unreachable': '配置码有效，已保存；里面的地址现在都连不上，稍后会自动再试。',
      // pw (the password dialog; title, labels and button are our wording)
      'pw.title': '修改密码',
      'pw.p': '这台电脑保持登录。其他电脑上的客户端将退出登录，那里运行中的虚拟机会断网，使用新密码重新登录后自动恢复。',
      'pw.cur': '当前密码',
      'pw.new': '新密码',
      'pw.new2': '确认新密码',
      'pw.go': '确认修改',
      'pw.err_cur': '请输入当前密码',
      'pw.err_short': '新密码至少 8 位',
      'pw.err_long': '新密码最长 128 位',
      'pw.err_same': '新密码不能与当前密码相同',
      'pw.err_diff': '两次输入的新密码不一致',
      'pw.err_bad': '当前密码错误',
      'pw.err_na': '修改密码暂不可用，请稍后再试',
      'pw.done': '密码已修改',
      // buy (buy.choose, buy.loading, buy.p, buy.qty*, buy.total are our wording)
      'buy.choose': '选择方案',
      'buy.cta': '购买虚拟机',
      'buy.loading': '正在加载方案…',
      'buy.note': '支付完成后，你的虚拟机数量会立即增加。',
      'buy.p': '每台虚拟机单独订阅，按月计费。选好方案和数量后去支付。',
      'buy.pay': '去支付',
      'buy.per': '/ 月 / 台',
      'buy.qty': '数量',
      'buy.qty_dec': '少买一台',
      'buy.qty_inc': '多买一台',
      'buy.total': '合计',
      // pay (pay.aria and the two headings are our wording)
      'pay.aria': '正在等待支付确认',
      'pay.check': '我已支付，刷新',
      'pay.order': '（订单号 {id}）',
      'pay.p': '已在浏览器里打开支付页面{order}。付款后需要人工确认收款，一般几分钟内到账，这里会自动更新，可以一直开着。久未到账可以联系客服并提供订单号。',
      'pay.reopen': '重新打开支付页面',
      'pay.reopened': '已在浏览器里重新打开支付页面',
      'pay.open': '打开支付页面',
      'pay.p_link': '请打开支付页面{order}付款：{link}。付款后需要人工确认收款，一般几分钟内到账，这里会自动更新，可以一直开着。久未到账可以联系客服并提供订单号。',
      'pay.p_addr': '支付页面已交给浏览器打开{order}；没有看到的话，请打开这个地址付款：{addr}。付款后需要人工确认收款，一般几分钟内到账，这里会自动更新，可以一直开着。久未到账可以联系客服并提供订单号。',
      'pay.wait_new': '等待支付完成',
      'pay.wait_renew': '等待续费支付完成',
      // empty (empty.title and empty.sub are our wording)
      'empty.counts': '已购买 {bought} 台 · 已创建 {made} 台',
      'empty.refresh': '我已购买，刷新',
      'empty.sub': '买一台虚拟机，客户端就会帮你把它创建好、配好网络。',
      'empty.title': '还没有虚拟机',
      // toast of the purchase flow and the release (toast.bought, toast.no_purchase, toast.renewed are our wording)
      'toast.bought': '已购买 {n} 台，可以创建虚拟机了',
      'toast.no_purchase': '还没有查到购买记录',
      'toast.paid': '支付成功，已购买 {n} 台',
      'toast.renewed': '续费成功',
      'toast.order_cancelled': '订单已取消',
      'toast.order_refunded': '订单已退款',
      'toast.not_confirmed': '还没有确认到账，确认收款一般需要几分钟',
      'toast.released': '已解除占用，可以新建虚拟机了',
      // bill (the column titles, bill.no_subs, bill.records and bill.sub_n are our wording)
      'bill.active': '订阅中',
      'bill.days_left': '还剩 {n} 天到期',
      'bill.expired': '已到期',
      'bill.expires_today': '今天到期',
      'bill.free': '空闲，还没有创建虚拟机',
      'bill.grace': '已到期 · 宽限期内仍可使用，请尽快续费',
      'bill.h_status': '状态',
      'bill.h_sub': '订阅',
      'bill.h_until': '到期时间',
      'bill.intro': '每台虚拟机单独订阅，按月计费。已购买 {bought} 台，已创建 {made} 台。<br>每月到期前手动续费，续费后订阅、虚拟机和出口 IP 都不变；不续费到期后会停用，虚拟机里的数据仍会保留一段时间。删除虚拟机不会取消订阅。',
      'bill.no_bills': '暂无账单',
      'bill.no_bills_d': '购买或续费后，账单会显示在这里',
      'bill.no_subs': '还没有订阅',
      'bill.other_vm': '其他电脑上的虚拟机',
      'bill.other_vm_n': '「{name}」（{d} 创建，不在这台电脑上）',
      'bill.paid': '已支付',
      'bill.per_month': '/ 月',
      'bill.records': '账单记录',
      'bill.renew': '续费 1 个月',
      'bill.sub_n': '订阅 {n}',
      'bill.used_by': '虚拟机：{name}',
      // rel
      'rel.btn': '解除占用',
      'rel.go': '查看并解除占用',
      'rel.note_t': '有 {n} 台虚拟机不在这台电脑上，也占着购买数量',
      'rel.note_p': '通常是重新安装客户端、清掉数据之前创建的，或者在另一台电脑上。用不到了就点它后面的「解除占用」，空出的数量可以马上新建，不用重新付费。',
      'rel.title': '解除「{name}」的占用？',
      'rel.p': '服务器上会移除这台虚拟机的网络授权，它占的数量空出来。订阅不受影响。',
      'rel.box': '这台虚拟机 {d} 创建，不在这台电脑上。如果它还在另一台电脑上使用，解除后那边会断网，需要在那边删除后重新创建。',
      // plan names the service uses (our wording in English)
      'plan.monthly': '月付',
      'plan.quarterly': '季付',
      'plan.yearly': '年付',
      // quota and run
      'quota.title': '已购买的虚拟机都已创建',
      'quota.p': '你已购买的 {n} 台虚拟机都已创建。再买一台，就能新建一台；也可以先删除不用的虚拟机。每台虚拟机按月订阅。',
      'quota.manage': '管理现有虚拟机',
      'run.title': '同时运行的虚拟机已达上限',
      'run.p': '为避免电脑卡顿，最多同时运行 {max} 台虚拟机，现在已有 {n} 台在运行。{first}关机不会丢失里面的数据。',
      'run.first': '请先关机其中一台。',
      'run.first_t': '要启动「{name}」，请先关机其中一台。',
    },
    en: {
      // auth (the texts down to auth.server, except auth.pw_ph and auth.submit_reg, are our wording)
      'auth.hero': 'Your own virtual machine with an AI coding agent',
      'auth.s1': 'Sign up and sign in',
      'auth.s1d': 'Create an account with your e-mail; your subscriptions show up once you sign in.',
      'auth.s2': 'Choose a plan',
      'auth.s2d': 'Buy the machines you need; they are ready as soon as the payment goes through.',
      'auth.s3': 'Create your VM',
      'auth.s3d': 'The client downloads the system and sets up the network; your traffic leaves through your own exit.',
      'auth.legal': 'By using it you agree to the Terms of Service and the Privacy Policy',
      'auth.tab_login': 'Sign in',
      'auth.tab_register': 'Sign up',
      'auth.create': 'Create your account',
      'auth.welcome': 'Welcome back',
      'auth.sub': 'Sign in to PEXIL with your e-mail and password',
      'auth.sub_reg': 'Create a PEXIL account with your e-mail and a password',
      'auth.email': 'E-mail',
      'auth.password': 'Password',
      'auth.advanced': 'Advanced',
      'auth.server': 'Server address',
      'auth.pw_ph': 'At least 8 characters',
      'auth.submit_reg': 'Sign up and sign in',
      'auth.expired': 'Your session has expired. Please sign in again.',
      // logout
      'logout.title': 'Sign out?',
      'logout.p': 'After you sign out, {cond}; everything recovers automatically when you sign back in. Your virtual machines, subscriptions and the data inside are not lost.',
      'logout.cond_n': 'the <b>{n} running virtual machines will go offline immediately</b> (a protection mechanism)',
      'logout.cond_n_1': 'the <b>running virtual machine will go offline immediately</b> (a protection mechanism)',
      'logout.cond_0': 'virtual machines will have no internet access',
      'logout.btn': 'Sign out',
      // boot (configuration code)
      'boot.title': "Can't reach the server?",
      'boot.label': 'Configuration code',
      'boot.hint': 'The client switches to backup addresses automatically. If none work, paste the configuration code (starting with pexil1.) from support or the user group here.',
      'boot.apply': 'Use code',
      'boot.ok': 'Switched to {url}',
      'boot.saved_unreachable': 'The code is valid and was saved, but none of its addresses can be reached right now. The client will retry later.',
      // pw (the password dialog; title, labels and button are our wording)
      'pw.title': 'Change password',
      'pw.p': 'This computer stays signed in. The client on other computers is signed out and their running virtual machines go offline; they recover automatically after signing in with the new password.',
      'pw.cur': 'Current password',
      'pw.new': 'New password',
      'pw.new2': 'Confirm the new password',
      'pw.go': 'Change password',
      'pw.err_cur': 'Enter your current password',
      'pw.err_short': 'The new password must be at least 8 characters',
      'pw.err_long': 'The new password can be at most 128 characters',
      'pw.err_same': 'The new password must be different from the current one',
      'pw.err_diff': 'The new passwords do not match',
      'pw.err_bad': 'The current password is incorrect',
      'pw.err_na': 'Changing the password is unavailable right now. Try again later.',
      'pw.done': 'Password changed',
      // buy (buy.choose, buy.loading, buy.p, buy.qty*, buy.total are our wording)
      'buy.choose': 'Choose a plan',
      'buy.cta': 'Buy a virtual machine',
      'buy.loading': 'Loading plans…',
      'buy.note': 'Your virtual machine count increases as soon as payment completes.',
      'buy.p': 'Each virtual machine has its own monthly subscription. Choose a plan and a quantity, then pay.',
      'buy.pay': 'Pay',
      'buy.per': '/ month / VM',
      'buy.qty': 'Quantity',
      'buy.qty_dec': 'One fewer',
      'buy.qty_inc': 'One more',
      'buy.total': 'Total',
      // pay (pay.aria and the two headings are our wording)
      'pay.aria': 'Waiting for the payment to be confirmed',
      'pay.check': "I've paid, refresh",
      'pay.order': ' (order {id})',
      'pay.p': 'The payment page has opened in your browser{order}. After you pay, the payment is confirmed manually, usually within a few minutes; this window updates automatically and can stay open. If it takes a long time, contact support with your order number.',
      'pay.reopen': 'Reopen the payment page',
      'pay.reopened': 'Opened the payment page in your browser again',
      'pay.open': 'Open the payment page',
      'pay.p_link': 'Open the payment page{order} to pay: {link}. After you pay, the payment is confirmed manually, usually within a few minutes; this window updates automatically and can stay open. If it takes a long time, contact support with your order number.',
      'pay.p_addr': 'The payment page was handed to your browser{order}. If it did not show up, open this address to pay: {addr}. After you pay, the payment is confirmed manually, usually within a few minutes; this window updates automatically and can stay open. If it takes a long time, contact support with your order number.',
      'pay.wait_new': 'Waiting for your payment',
      'pay.wait_renew': 'Waiting for your renewal payment',
      // empty (empty.title and empty.sub are our wording)
      'empty.counts': '{bought} purchased · {made} created',
      'empty.refresh': "I've purchased, refresh",
      'empty.sub': 'Buy a virtual machine and the client creates it and sets up its network for you.',
      'empty.title': 'No virtual machine yet',
      // toast of the purchase flow and the release (toast.bought, toast.no_purchase, toast.renewed are our wording)
      'toast.bought': '{n} purchased; you can create your virtual machine now',
      'toast.no_purchase': 'No purchase found yet',
      'toast.paid': 'Payment received; {n} purchased',
      'toast.renewed': 'Renewal paid',
      'toast.order_cancelled': 'Order cancelled',
      'toast.order_refunded': 'Order refunded',
      'toast.not_confirmed': "Payment isn't confirmed yet; confirmation usually takes a few minutes",
      'toast.released': 'Slot released, you can create a virtual machine now',
      // bill (the column titles, bill.no_subs, bill.records and bill.sub_n are our wording)
      'bill.active': 'Active',
      'bill.days_left': '{n} days left',
      'bill.expired': 'Expired',
      'bill.expires_today': 'Expires today',
      'bill.free': 'Free, no virtual machine yet',
      'bill.grace': 'Expired · still usable during the grace period, please renew soon',
      'bill.h_status': 'Status',
      'bill.h_sub': 'Subscription',
      'bill.h_until': 'Expires',
      'bill.intro': 'Each virtual machine has its own monthly subscription. {bought} purchased, {made} created.<br>Renew manually before each expiry; your subscription, virtual machine and exit IP stay the same after renewing. If you do not renew, the VM is suspended at expiry and its data is kept for a while. Deleting a VM does not cancel its subscription.',
      'bill.no_bills': 'No bills yet',
      'bill.no_bills_d': 'Bills appear here after you buy or renew',
      'bill.no_subs': 'No subscriptions yet',
      'bill.other_vm': 'a virtual machine on another computer',
      'bill.other_vm_n': '"{name}" (created {d}, not on this computer)',
      'bill.paid': 'Paid',
      'bill.per_month': '/ month',
      'bill.records': 'Bills',
      'bill.renew': 'Renew for 1 month',
      'bill.sub_n': 'Subscription {n}',
      'bill.used_by': 'Virtual machine: {name}',
      // rel
      'rel.btn': 'Release slot',
      'rel.go': 'Review and release',
      'rel.note_t': '{n} virtual machine(s) not on this computer still use purchased slots',
      'rel.note_p': 'Usually they were created before the client was reinstalled or its data was cleared, or they are on another computer. If you no longer use one, click "Release slot" next to it; the freed slot can be used right away without paying again.',
      'rel.title': 'Release the slot used by "{name}"?',
      'rel.p': 'The server removes this virtual machine\'s network authorization and its slot becomes free. The subscription is not affected.',
      'rel.box': 'This virtual machine was created {d} and is not on this computer. If it is still used on another computer, it loses network access there and has to be deleted and recreated.',
      'plan.monthly': 'Monthly',
      'plan.quarterly': 'Quarterly',
      'plan.yearly': 'Yearly',
      // quota and run
      'quota.title': 'All purchased virtual machines are created',
      'quota.p': 'Every virtual machine you purchased ({n}) is created. Buy another to create another, or delete one you do not use. Each virtual machine is a monthly subscription.',
      'quota.manage': 'Manage existing virtual machines',
      'run.title': 'Running virtual machine limit reached',
      'run.p': 'To keep your computer responsive, at most {max} virtual machines can run at once; running now: {n}. {first} Shutting down does not lose any data.',
      'run.first': 'Shut one of them down first.',
      'run.first_t': 'To start "{name}", shut one of them down first.',
    },
  },
});

// The advanced block of the login page stays as the user left it across renders.
if (HAS_DOM) app.addEventListener('toggle', (ev) => { if (ev.target && ev.target.id === 'adv') S.advOpen = ev.target.open; }, true);
