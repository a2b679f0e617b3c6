// Account and purchases in the page: the account loader, the password dialog, the empty
// page, buying with the payment wait, the billing page, the subscription helpers with the
// quota and running-limit dialogs, and cloud devices. Loads after main.js and uses its
// globals (S, ACT, DLG, render, go, enter, t, esc, invoke, toast, parseErr, ...).
'use strict';

/* ---------- account ---------- */

// False when the session turned out to be gone: the page is back on the login view.
async function loadAccount() {
  try {
    S.account = await invoke('account_info');
    return true;
  } catch (e) {
    const { code, msg } = parseErr(e);
    if (code === 'UNAUTHORIZED' || msg.includes('未登录') || msg.includes('登录已过期')) {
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
function pwProblem(d) {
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

DLG.chpw = (d) => {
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
};

/* ---------- buying and the payment wait ---------- */

function accDefaultPlan(list) {
  if (list.length >= 2) return list[1].id;
  return list.length ? list[0].id : '';
}

const accPlan = () => (S.plans || []).find((p) => p.id === S.planId) || null;

DLG.buy = () => {
  const sel = accPlan();
  const cards = (S.plans || []).length
    ? S.plans.map((p) => {
      const on = p.id === S.planId;
      return `<button class="plan${on ? ' sel' : ''}" aria-pressed="${on}" data-act="plan" data-id="${esc(p.id)}">` +
        `${on ? I.tickBig() : ''}<b>${esc(p.name)}</b><span>${money(p.price_cents)} <small>${t('buy.per')}</small></span></button>`;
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
};

DLG_CLS.buy = 'wide';

DLG.paywait = () => {
  const o = S.order;
  const order = o ? t('pay.order', { id: esc(o.order_id) }) : '';
  return `<h2 id="dt">${t(o && o.renew ? 'pay.wait_renew' : 'pay.wait_new')}</h2><p>${t('pay.p', { order })}</p>` +
    `<div class="bar" role="progressbar" aria-label="${esc(t('pay.aria'))}"><i></i></div>` +
    dlgActs(`<a href="#" class="linklike" data-act="paywait-reopen">${t('pay.reopen')}</a>`,
      `<button class="btn" data-act="paywait-cancel">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="paywait-check">${t('pay.check')}</button>`);
};

function stopPayPolling() {
  if (S.payTimer) clearInterval(S.payTimer);
  S.payTimer = null;
}

function startPayPolling() {
  stopPayPolling();
  S.payTimer = setInterval(() => { checkPaid(false); }, 2500);
}

function accClosePayWait() {
  if (S.dialog && S.dialog.type === 'paywait') S.dialog = null;
}

async function checkPaid(manual) {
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

function vmSubId(v) {
  if (!v || !v.device_id) return '';
  const s = (S.subs || []).find((x) => x.device_id === v.device_id);
  return s ? s.id : '';
}

function subVmName(deviceId) {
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

function isOrphan(deviceId) {
  if (!deviceId || accHasDevice(deviceId)) return false;
  return accCloud().some((c) => c.device_id === deviceId && !c.local);
}

function orphans() {
  return accCloud().filter((c) => !c.local && !accHasDevice(c.device_id));
}

function accRelBox(n, extra) {
  return `<div class="relbox">${I.warn(16)}<div><b>${t('rel.note_t', { n })}</b><p class="small">${t('rel.note_p')}</p>${extra || ''}</div></div>`;
}

async function openQuota() {
  const d = { type: 'quota' };
  S.dialog = d;
  render();
  await loadCloud();
  if (S.dialog === d) render();
}

DLG.quota = () => {
  const n = (S.account && S.account.vm_count) || 0;
  const o = orphans();
  const box = o.length ? accRelBox(o.length, `<button class="btn sm primary" data-act="dlg-billing">${t('rel.go')}</button>`) : '';
  return `<h2 id="dt">${t('quota.title')}</h2><p>${t('quota.p', { n })}</p>${box}` +
    dlgActs(`<a href="#" class="linklike" data-act="dlg-settings">${t('quota.manage')}</a>`,
      `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="dlg-buy">${t('buy.cta')}</button>`);
};

DLG.runlimit = (d) => {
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
};

DLG.release = (d) => {
  const dev = accCloud().find((c) => c.device_id === d.id) || {};
  const when = dev.created ? day(dev.created) : '-';
  return `<h2 id="dt">${t('rel.title', { name: esc(dev.name || d.id) })}</h2><p>${t('rel.p')}</p>` +
    `<div class="relbox"><div><p>${t('rel.box', { d: esc(when) })}</p>${idChip('vm', d.id)}</div></div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn danger" data-act="release-do" data-id="${esc(d.id)}">${t('rel.btn')}</button>`);
};

/* ---------- billing page ---------- */

const ACC_DAY = 86400;

// The status cell and whether renewing is urgent, for a subscription at `now` (seconds).
function accSubStatus(s, now) {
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
    `<div class="small muted">${esc(s.plan_name)} · ${money(s.price_cents)}${t('bill.per_month')}</div>` +
    `<div class="small">${held}</div>${chips}</div>` +
    `<div class="c2">${st.html}</div><div class="c3 muted">${day(s.expires_at)}</div>` +
    `<div class="c4"><button class="btn sm${st.urgent ? ' primary' : ''}" data-act="renew" data-id="${esc(s.id)}"${off}>${t('bill.renew')}</button></div></div>`;
}

function accBillRow(b) {
  return `<div class="b"><span>${day(b.paid_at)}</span><span>${esc(b.plan_name)} × ${esc(b.quantity)}</span>` +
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

Object.assign(ACT, {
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
    try {
      await invoke('release_cloud_device', { deviceId: a.id });
      toast(t('toast.released'));
    } catch (e) {
      toast(parseErr(e).msg);
    }
    S.busy = '';
    try { S.subs = await invoke('subscriptions'); } catch (e) { /* the old list stays */ }
    await Promise.all([loadAccount(), loadCloud()]);
    render();
  },
});
