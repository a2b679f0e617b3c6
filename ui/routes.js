// Route switching in the page: the route chip in the console's network card with its menu
// (automatic choice or one pinned route kind, and fresh airport nodes), and the routes
// offered under a network failure. The chip shows the live route, its test result and delay
// as the machine list carries them. A piece (ui/core/pieces.js).
import { t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { toast } from './core/widgets.js';
import { render } from './shell/render.js';

const ROUTE_KINDS = ['reality', 'reality-alt', 'airport', 'exit-relay'];
// After a switch the machine list is read this often, at most this many times, until the
// running core has tested its route.
const ROUTE_POLL_MS = 700;
const ROUTE_POLLS = 14;

const rtVms = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const rtVm = (id) => rtVms().find((v) => v && v.id === id) || null;
export const routeLabel = (kind) => t('route.' + (ROUTE_KINDS.includes(kind) ? kind.replace('-', '_') : 'reality'));
// The route kinds the machine offers, in their fixed order.
const rtKinds = (v) => ROUTE_KINDS.filter((k) => Array.isArray(v.routes) && v.routes.includes(k));

// The live state of the running core: testing, answering in so many ms, or not answering.
function routeLive(v) {
  if (v.state !== 'running' || !v.route) return '';
  if (v.route_ok === true) {
    const ms = typeof v.route_ms === 'number' ? ' · ' + t('route.ms', { n: v.route_ms }) : '';
    return `<span class="rt-live ok">${routeLabel(v.route)}${ms}</span>`;
  }
  if (v.route_ok === false) return `<span class="rt-live bad">${routeLabel(v.route)} · ${t('route.down')}</span>`;
  return `<span class="rt-live">${t('route.testing')}</span>`;
}

function routeMenu(v) {
  const item = (r, label) => {
    const on = (v.route_pin || 'auto') === r;
    return `<button class="cm-mi" role="menuitemradio" aria-checked="${on}" data-act="set-route" data-id="${esc(v.id)}" data-r="${r}">` +
      `<span class="cm-mi-c">${on ? I.check('var(--clay)') : ''}</span><span class="cm-mi-t"><b>${label}</b></span></button>`;
  };
  let items = item('auto', t('route.auto')) + rtKinds(v).map((k) => item(k, routeLabel(k))).join('');
  if (v.state === 'running' && rtKinds(v).includes('airport')) {
    items += '<div class="cm-sep"></div>' +
      `<button class="cm-mi" role="menuitem" data-act="airport-switch" data-id="${esc(v.id)}"${S.airSwitching ? ' disabled' : ''}>` +
      `<span class="cm-mi-c">${I.refresh()}</span><span class="cm-mi-t"><b>${t(S.airSwitching === v.id ? 'air.switching' : 'air.switch')}</b></span></button>`;
  }
  return `<div class="cm-menu rt-menu" role="menu" aria-label="${esc(t('route.menu'))}">${items}</div>`;
}

// The chip beside the VPN state; nothing while the machine offers one route only.
export function routeChip(v) {
  if (!v || rtKinds(v).length < 2) return '';
  const open = S.routeMenu === v.id;
  const choice = v.route_pin ? routeLabel(v.route_pin) : t('route.auto');
  const chip = `<button class="rt-chip" data-act="route-menu" data-id="${esc(v.id)}" aria-haspopup="menu" aria-expanded="${open}" ` +
    `title="${esc(t('route.menu'))}"${S.busy ? ' disabled' : ''}><span class="rt-k">${t('route.title')}</span><b>${choice}</b>${I.chev(open ? 'up' : 'down')}</button>`;
  const gone = v.airport_gone
    ? `<p class="rt-gone" role="status">${I.warn(14)}<span>${t('air.gone')}</span>` +
      `<button class="linklike" data-act="airport-switch" data-id="${esc(v.id)}"${S.airSwitching ? ' disabled' : ''}>${t('air.switch')}</button></p>`
    : '';
  return `<div class="rt-wrap">${chip}${routeLive(v)}${open ? routeMenu(v) : ''}</div>${gone}`;
}

// Under a network failure: the other routes to try, and back to automatic choice when one is pinned.
// `next` says how to try again where the list is shown (the console's Retry, the check page's own button).
export function errRoutes(v, next = 'err.route_next') {
  const kinds = v ? rtKinds(v) : [];
  if (kinds.length < 2) return '';
  const btns = kinds.filter((k) => k !== v.route_pin).map((k) =>
    `<button class="btn sm" data-act="set-route" data-id="${esc(v.id)}" data-r="${k}">${routeLabel(k)}</button>`).join('');
  const pinned = v.route_pin
    ? `<p>${t('err.route_pinned', { r: routeLabel(v.route_pin) })}</p>` +
      `<p><button class="btn sm primary" data-act="set-route" data-id="${esc(v.id)}" data-r="auto">${t('err.route_auto')}</button></p>`
    : '';
  return `<section class="card rt-err"><b>${t('err.route_try')}</b>${pinned}<div class="acts-row">${btns}</div>` +
    `<p class="muted small">${t(next)}</p></section>`;
}

async function setRoute(a) {
  const v = rtVm(a.id);
  const route = a.r === 'auto' || ROUTE_KINDS.includes(a.r) ? a.r : '';
  if (!v || !route) return;
  S.routeMenu = '';
  const seq = (S.routeSeq || 0) + 1;
  S.routeSeq = seq;
  try {
    await invoke('set_net_route', { id: v.id, route });
  } catch (e) {
    toast(parseErr(e).msg);
    await hook('loadVms');
    render();
    return;
  }
  // The choice shows at once, as being tested, until the core has tried it.
  v.route_pin = route === 'auto' ? '' : route;
  v.route_ok = null;
  render();
  toast(t('toast.route_set', { r: route === 'auto' ? t('route.auto') : routeLabel(route) }));
  for (let i = 0; i < ROUTE_POLLS && v.state === 'running'; i++) {
    await new Promise((r) => setTimeout(r, ROUTE_POLL_MS));
    if (S.routeSeq !== seq) return;
    await hook('loadVms');
    const now = rtVm(a.id);
    if (!now || now.state !== 'running' || now.route_ok !== null) break;
  }
  if (S.routeSeq === seq) render();
}

async function airportSwitch(a) {
  if (S.airSwitching || !rtVm(a.id)) return;
  S.routeMenu = '';
  S.airSwitching = a.id;
  render();
  let said;
  try {
    await invoke('airport_switch', { id: a.id });
    said = t('air.done');
  } catch (e) {
    said = parseErr(e).msg;
  }
  S.airSwitching = '';
  await hook('loadVms');
  // Said once the list shows the machine's new nodes.
  toast(said);
  render();
}

piece({
  name: 'routes',
  state: { routeMenu: '', routeSeq: 0, airSwitching: '' },
  hooks: { routeChip, errRoutes },
  actions: {
    'route-menu': (a) => {
      S.routeMenu = S.routeMenu === a.id ? '' : a.id;
      render();
    },
    'set-route': setRoute,
    'airport-switch': airportSwitch,
  },
  texts: {
    zh: {
      // route and air (our wording)
      'route.title': '线路',
      'route.menu': '选择线路',
      'route.auto': '自动',
      'route.reality': '直接 Reality',
      'route.reality_alt': '备用协议',
      'route.airport': '机场节点',
      'route.exit_relay': '出口直连',
      'route.testing': '正在测试线路…',
      'route.ms': '{n} ms',
      'route.down': '不通',
      'toast.route_set': '线路已改为「{r}」',
      'air.switch': '换一批机场节点',
      'air.switching': '正在换机场节点…',
      'air.done': '已换到新的机场节点',
      'air.gone': '这台虚拟机的机场节点已经不能用了',
    },
    en: {
      'route.title': 'Route',
      'route.menu': 'Choose a route',
      'route.auto': 'Auto',
      'route.reality': 'Direct Reality',
      'route.reality_alt': 'Backup protocol',
      'route.airport': 'Proxy node',
      'route.exit_relay': 'Direct exit',
      'route.testing': 'Testing the route…',
      'route.ms': '{n} ms',
      'route.down': 'not answering',
      'toast.route_set': 'Route set to “{r}”',
      'air.switch': 'Refresh proxy nodes',
      'air.switching': 'Refreshing proxy nodes…',
      'air.done': 'Switched to the new proxy nodes',
      'air.gone': "This virtual machine's proxy node is no longer offered",
    },
  },
});
