// The repeated-drop notice on the console: when a machine's connection keeps dropping for
// the same reason, a bar says how often, why and (once located) where, until the user
// dismisses it. A piece (ui/core/pieces.js).
import { curLang, t } from './core/i18n.js';
import { hook, piece } from './core/pieces.js';
import { esc, invoke, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { toast } from './core/widgets.js';
import { render } from './shell/render.js';

const UNST_REASONS = ['relay', 'gw_dns', 'gw_reset', 'gw_proxy', 'gw_other', 'gw_denied', 'gw_timeout', 'gw_refused',
  'gw_unreachable', 'route_reality', 'route_alt', 'route_relay', 'route_airport', 'gateway_unreachable',
  'exit_unreachable', 'singbox_failed', 'config_incomplete'];
const UNST_SEGS = ['recovered', 'host', 'after_entry', 'exit'];

export function unstableBar(v) {
  const n = v && v.unstable;
  if (!n || typeof n !== 'object') return '';
  const why = t(UNST_REASONS.includes(n.reason) ? 'unstable.r_' + n.reason : 'unstable.r_other');
  const seg = UNST_SEGS.includes(n.seg) ? ' ' + t('unstable.s_' + n.seg) : '';
  // The proxy program by its name, never by the probe's id for it.
  const proxy = n.proxy ? ' ' + t('unstable.proxy', { p: esc(hook('proxyAppName', n.proxy) || n.proxy) }) : '';
  const title = curLang() === 'en' && Number(n.mins) === 1 ? 'unstable.title_1' : 'unstable.title';
  return `<div class="unst-bar" role="status">${I.warn(16)}<div class="unst-tx">` +
    `<b>${t(title, { n: esc(n.count), m: esc(n.mins) })}</b><span>${why}${seg}${proxy}</span></div>` +
    `<button class="btn sm" data-act="unstable-dismiss" data-id="${esc(v.id)}">${t('unstable.dismiss')}</button></div>`;
}

piece({
  name: 'unstable',
  hooks: { unstableBar },
  actions: {
    'unstable-dismiss': async (a) => {
      try {
        await invoke('dismiss_unstable', { id: a.id });
      } catch (e) {
        toast(parseErr(e).msg);
      }
      await hook('loadVms');
      render();
    },
  },
  texts: {
    zh: {
      // unstable (our wording)
      'unstable.title': '网络不太稳：{m} 分钟内断了 {n} 次',
      'unstable.dismiss': '知道了',
      'unstable.proxy': '本机的 {p} 可能在影响连接。',
      'unstable.r_relay': '出口直连中转连不上。',
      'unstable.r_gw_dns': '网关域名解析失败。',
      'unstable.r_gw_reset': '到网关的连接被重置。',
      'unstable.r_gw_proxy': '借道本机代理也连不上。',
      'unstable.r_gw_other': '连不上网关。',
      'unstable.r_gw_denied': '连接被本机安全软件拦截。',
      'unstable.r_gw_timeout': '连网关超时。',
      'unstable.r_gw_refused': '网关拒绝连接。',
      'unstable.r_gw_unreachable': '本机网络不通。',
      'unstable.r_route_reality': '主线路探测不通。',
      'unstable.r_route_alt': '备用协议探测不通。',
      'unstable.r_route_relay': '出口直连探测不通。',
      'unstable.r_route_airport': '机场探测不通。',
      'unstable.r_gateway_unreachable': '虚拟机连不上网关。',
      'unstable.r_exit_unreachable': '虚拟机连不上出口。',
      'unstable.r_singbox_failed': '虚拟机里的 VPN 程序出错。',
      'unstable.r_config_incomplete': 'VPN 配置不完整。',
      'unstable.r_other': 'VPN 断开。',
      'unstable.s_recovered': '补测时已恢复，是短暂中断。',
      'unstable.s_host': '断在这台电脑到入口之间。',
      'unstable.s_after_entry': '断在入口之后。',
      'unstable.s_exit': '断在网关到出口之间。',
    },
    en: {
      'unstable.title': 'Unstable connection: it dropped {n} times in {m} minutes',
      'unstable.title_1': 'Unstable connection: it dropped {n} times in {m} minute',
      'unstable.dismiss': 'Got it',
      'unstable.proxy': '{p} on this computer may be interfering.',
      'unstable.r_relay': "The direct exit relay can't be reached.",
      'unstable.r_gw_dns': "The gateway's name didn't resolve.",
      'unstable.r_gw_reset': 'The connection to the gateway was reset.',
      'unstable.r_gw_proxy': "The gateway can't be reached even through the local proxy.",
      'unstable.r_gw_other': "The gateway can't be reached.",
      'unstable.r_gw_denied': 'Security software on this computer blocked the connection.',
      'unstable.r_gw_timeout': 'Connecting to the gateway timed out.',
      'unstable.r_gw_refused': 'The gateway refused the connection.',
      'unstable.r_gw_unreachable': "This computer's network is down.",
      'unstable.r_route_reality': "The main route didn't answer its test.",
      'unstable.r_route_alt': "The backup protocol didn't answer its test.",
      'unstable.r_route_relay': "The direct exit route didn't answer its test.",
      'unstable.r_route_airport': "The proxy node route didn't answer its test.",
      'unstable.r_gateway_unreachable': "The VM can't reach the gateway.",
      'unstable.r_exit_unreachable': "The VM can't reach the exit.",
      'unstable.r_singbox_failed': 'The VPN program in the VM failed.',
      'unstable.r_config_incomplete': 'The VPN configuration was incomplete.',
      'unstable.r_other': 'The VPN went down.',
      'unstable.s_recovered': 'A re-test found it working again: a short interruption.',
      'unstable.s_host': 'It breaks between this computer and the entry.',
      'unstable.s_after_entry': 'It breaks after the entry.',
      'unstable.s_exit': 'It breaks between the gateway and the exit.',
    },
  },
});
