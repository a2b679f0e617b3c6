// Fusion windows in the page: the button on a running machine's card that opens the
// machine's Claude Desktop as a window of this computer (its tip first, once), the launch's
// steps as a notice while it runs, and its outcome. A piece (ui/core/pieces.js).
import { core } from './core/bridge.js';
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, HAS_DOM, invoke, listen, parseErr } from './core/util.js';
import { hasCjk } from './core/native.js';
import { I } from './core/icons.js';
import { toast } from './core/widgets.js';
import { render } from './shell/render.js';

// The program the button opens.
const FX_APP = 'claude';
const FX_WAIT_MS = 60000;
const FX_ERR_MS = 8000;

function fusionHero(v) {
  const busy = !!S.fusionBusy;
  return `<button class="btn mid ghost fx-hero" data-act="fusion-launch" data-id="${esc(v.id)}" title="${esc(t('fx.tip'))}"` +
    `${busy ? ' disabled aria-busy="true"' : ''}>${I.win()}${t(busy ? 'fx.opening' : 'fx.chip')}` +
    `${hook('tipBtn', 'fusion', true) || ''}</button>`;
}

// The native side's sentences of a launch (its steps, replies and refusals), in English
// when the page is; their program names too. Unknown ones fall back to the general reading.
const FX_RULES = [
  [/^正在连接虚拟机，准备打开(.+)…$/, 'fx.s_connect', ['app']],
  [/^第一次用要先在虚拟机里安装 (.+)…$/, 'fx.s_install', ['app']],
  [/^正在安装 (.+?)：([\s\S]*)$/, 'fx.s_installing', ['app', 'line']],
  [/^正在打开(.+)…$/, 'fx.s_opening', ['app']],
  [/^(.+)已经打开$/, 'fx.r_open', ['app']],
  [/^(.+)还在打开，窗口出来要再等一会儿$/, 'fx.r_slow', ['app']],
  [/^(.+)正在打开，请稍候$/, 'fx.e_busy', ['app']],
  [/^不认识的软件：(.*)$/, 'fx.e_unknown', ['app']],
  [/^还连不上这台虚拟机/, 'fx.e_not_ready'],
  [/^这台虚拟机的系统还不支持融合模式/, 'fx.e_old_system'],
  [/^(.+) 没有安装，也不能自动安装$/, 'fx.e_missing', ['app']],
  [/^安装 (.+?) 失败：虚拟机里没有 (\S+)，请先「更新系统」再试$/, 'fx.e_install_tool', ['app', 'tool']],
  [/^安装 (.+?) 失败：([\s\S]*)$/, 'fx.e_install', ['app', 'out']],
  [/^这台电脑没有装融合模式组件（xpra）/, 'fx.e_no_xpra'],
  [/^Claude Desktop 已经在虚拟机桌面里开着了/, 'fx.e_on_desktop'],
  [/^虚拟机里没能打开(.+?)：([\s\S]*)$/, 'fx.e_session', ['app', 'out']],
  [/^启动融合模式窗口失败（(.*?)）(?:: ([\s\S]*))?$/, 'fx.e_client', ['exe', 'why']],
  [/^(.+?)的窗口没能打开：([\s\S]*)$/, 'fx.e_window', ['app', 'detail']],
  [/^虚拟机里的命令超时/, 'fx.e_timeout'],
];

function fxText(msg, fallback) {
  const m = String(msg == null ? '' : msg);
  if (curLang() !== 'en' || !hasCjk(m)) return m;
  for (const [re, key, names] of FX_RULES) {
    const hit = re.exec(m);
    if (!hit) continue;
    const params = {};
    (names || []).forEach((n, i) => {
      const v = hit[i + 1] || '';
      params[n] = n === 'app' ? fxApp(v) : v;
    });
    return t(key, params);
  }
  return fallback === undefined ? m : fallback;
}

const fxApp = (name) => (name === '终端' ? t('fx.terminal') : name);

async function fusionLaunch(data) {
  if (S.fusionBusy || !data || !data.id) return;
  // After the tip's "Got it" the launch starts for the same machine.
  if (hook('tipFirst', 'fusion', { act: 'fusion-launch', args: { id: data.id } })) return;
  S.fusionBusy = data.id;
  render();
  try {
    const said = await invoke('fusion_launch', { id: data.id, which: FX_APP });
    toast(fxText(said));
  } catch (e) {
    const err = parseErr(e);
    toast(fxText(err.raw, err.msg), FX_ERR_MS);
  } finally {
    S.fusionBusy = '';
    render();
  }
}

// A launch's step: shown while a launch of this page runs (another page's launch is not).
export function onFusionProgress(p) {
  if (!S.fusionBusy || !p || typeof p.msg !== 'string' || !p.msg) return;
  toast(fxText(p.msg, t('fx.working')), FX_WAIT_MS);
}

piece({
  name: 'fusion',
  state: { fusionBusy: '' },
  hooks: { fusionHero },
  actions: { 'fusion-launch': fusionLaunch },
  texts: {
    zh: {
      'fx.chip': '融合模式',
      'fx.opening': '正在打开…',
      'fx.tip': '把虚拟机里的 Claude Desktop 作为这台电脑上的窗口打开',
      'fx.working': '正在打开融合模式…',
      'fx.terminal': '终端',
      // The native sentences, as the English texts below say them.
      'fx.s_connect': '正在连接虚拟机，准备打开{app}…',
      'fx.s_install': '第一次用要先在虚拟机里安装 {app}…',
      'fx.s_installing': '正在安装 {app}：{line}',
      'fx.s_opening': '正在打开{app}…',
      'fx.r_open': '{app}已经打开',
      'fx.r_slow': '{app}还在打开，窗口出来要再等一会儿',
      'fx.e_busy': '{app}正在打开，请稍候',
      'fx.e_unknown': '不认识的软件：{app}',
      'fx.e_not_ready': '还连不上这台虚拟机，可能还没开好机或系统版本太旧，请稍后再试',
      'fx.e_old_system': '这台虚拟机的系统还不支持融合模式，请先「更新系统」',
      'fx.e_missing': '{app} 没有安装，也不能自动安装',
      'fx.e_install_tool': '安装 {app} 失败：虚拟机里没有 {tool}，请先「更新系统」再试',
      'fx.e_install': '安装 {app} 失败：{out}',
      'fx.e_no_xpra': '这台电脑没有装融合模式组件（xpra），请先安装 xpra',
      'fx.e_on_desktop': 'Claude Desktop 已经在虚拟机桌面里开着了，请先在虚拟机里退出它（同一时间只能开一个）',
      'fx.e_session': '虚拟机里没能打开{app}：{out}',
      'fx.e_client': '启动融合模式窗口失败（{exe}）：{why}',
      'fx.e_window': '{app}的窗口没能打开：{detail}',
      'fx.e_timeout': '虚拟机里的命令超时',
    },
    en: {
      'fx.chip': 'Coherence mode',
      'fx.opening': 'Opening…',
      'fx.tip': 'Open Claude Desktop from the VM as a window on this computer',
      'fx.working': 'Opening coherence mode…',
      'fx.terminal': 'Terminal',
      'fx.s_connect': 'Connecting to the VM to open {app}…',
      'fx.s_install': 'First time: installing {app} in the VM…',
      'fx.s_installing': 'Installing {app}: {line}',
      'fx.s_opening': 'Opening {app}…',
      'fx.r_open': '{app} is open',
      'fx.r_slow': '{app} is still opening. Its window will appear shortly',
      'fx.e_busy': '{app} is already opening. Please wait',
      'fx.e_unknown': 'Unknown app: {app}',
      'fx.e_not_ready': 'Cannot reach this VM yet. It may still be starting, or its system is too old. Try again shortly',
      'fx.e_old_system': 'This VM\'s system does not support coherence mode yet. Update the system first',
      'fx.e_missing': '{app} is not installed and cannot be installed automatically',
      'fx.e_install_tool': 'Could not install {app}: the VM has no {tool}. Update the system first, then try again',
      'fx.e_install': 'Could not install {app}: {out}',
      'fx.e_no_xpra': 'This computer lacks the coherence mode component (xpra). Install xpra first',
      'fx.e_on_desktop': 'Claude Desktop is already open on the VM\'s own desktop. Quit it there first (only one can run at a time)',
      'fx.e_session': 'Could not open {app} in the VM: {out}',
      'fx.e_client': 'Could not start the coherence mode window ({exe}): {why}',
      'fx.e_window': 'The {app} window did not open: {detail}',
      'fx.e_timeout': 'A command in the VM timed out',
    },
  },
});

if (HAS_DOM && typeof core === 'object' && core) {
  Promise.resolve(listen('fusion-progress', (ev) => onFusionProgress(ev && ev.payload))).catch(() => {});
}
