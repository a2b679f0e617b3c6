// Interface texts in Chinese and English, looked up by dotted key (family.purpose).
// Chinese is the default; English only when the user chose it ("pexil.lang" in local storage).
// Values are trusted markup; callers escape every parameter that comes from outside.
// This file holds the lookup and the texts of the core and the header; every piece brings
// its own slice, merged into the one dictionary when it registers (addTexts).
const zh = {
  // nav
  'nav.console': '控制台',
  'nav.billing': '订阅与账单',
  'nav.settings': '设置',
  'nav.main': '主导航',
  'nav.proxy': '代理服务',
  'nav.chat': '对话',
  // hdr
  'hdr.home': '回到控制台',
  'hdr.home_aria': 'PEXIL，回到控制台',
  'hdr.update_title': '有新版本，点这里更新',
  'hdr.update_btn': '新版本 {v}',
  'hdr.version': '版本 {v}',
  // common
  'common.got_it': '知道了',
  'common.cancel': '取消',
  'common.close': '关闭',
  'common.stop': '关机',
  'common.later': '稍后',
  'common.continue': '继续',
  // ico
  'ico.ok': '正常',
  'ico.warn': '注意',
  'ico.fail': '失败',
  'ico.off': '已关机',
  'ico.done': '已完成',
  'ico.selected': '已选择',
  // lang
  'lang.zh': '中文',
  'lang.en': 'English',
  // fmt
  'fmt.paren': '（{s}）',
  // time
  'time.s': '{n} 秒',
  'time.ms': '{m} 分 {s} 秒',
  // log
  'log.label': '运行日志',
  'log.copy': '复制日志',
  'log.none': '暂无日志',
  // id
  'id.user': '用户 ID',
  'id.vm': '虚拟机 ID',
  'id.sub': '订阅 ID',
  'id.order': '订单号',
  'id.install': '安装 ID',
  'id.copy': '复制{what}（联系客服时发给我们，后台能直接搜到）',
  // cp
  'cp.aria': '复制出口 IP',
  'cp.done': '已复制',
  // busy
  'busy.share': '正在修改共享文件夹…',
  'busy.share_move': '正在搬文件…',
  'busy.release': '正在解除占用…',
  'busy.creating': '正在创建虚拟机…',
  'busy.signing_in': '登录中',
  'busy.order': '创建订单',
  'busy.order_renew': '创建续费订单',
  'busy.install_vb': '正在安装 VirtualBox…',
  'busy.start': '正在启动并配置 VPN…',
  'busy.reconnect': '正在重新连接 VPN…',
  'busy.stop': '正在关机…',
  'busy.reset': '正在恢复出厂…',
  'busy.upgrade': '正在更新系统…',
  'busy.delete': '正在删除…',
  // toast (the shell's own)
  'toast.cancelled': '已取消',
  'toast.cancelling': '正在取消…',
  'toast.copy_manual': '没能自动复制，已选中 IP，请按 {key}C 复制',
  'toast.copy_failed': '复制失败，可以改用「导出诊断信息」',
  'toast.log_copied': '日志已复制',
  // err
  'err.gateway_unreachable': '连不上网关服务器，可能是本机网络不通，或线路暂时被干扰',
  'err.exit_unreachable': '已连上网关服务器，但出口线路不通，我们会尽快处理',
  'err.config_incomplete': '下发的网络配置不完整，重试一次；仍然不行请导出诊断信息',
  'err.singbox_failed': '虚拟机里的网络服务没能启动',
  'err.route_try': '换条线路试试：',
  'err.route_pinned': '你固定用了「{r}」，它可能正好不通。',
  'err.route_auto': '切回自动',
  'err.route_next': '选好后点上面的「重试」，用这条线路再连一次',
  'err.route_next_check': '选好后点上面的「重新检测」，用这条线路再测一次',
  // pm
  'pm.precheck': '正在检测运行环境…',
  'pm.pexil': '正在准备运行组件…',
  'pm.pexil_final': '正在安装 VirtualBox，已经不能取消，请等它装完…',
  'pm.image': '正在获取系统信息…',
  'pm.import': '正在导入虚拟机系统…',
  'pm.config': '正在向服务器获取网络配置…',
  'pm.boot': '正在启动虚拟机…',
  'pm.vpn': '正在配置网络…',
  'pm.migrate': '正在迁移文件…',
  'pm.update': '正在更新…',
  'pm.done': '完成',
  // chat: errors of the machine-side chat component ({d} is its detail)
  'chat.ge_sid': '会话编号无效',
  'chat.ge_daemon': '对话后台进程启动失败，请稍后重试',
  'chat.ge_nosess': '找不到会话记录',
  'chat.ge_lost': '虚拟机上没有这个会话的记录（系统更新后可能会这样），新建一个会话继续',
  'chat.ge_notours': '此文件不是本会话修改的，无法撤销',
  'chat.ge_nopath': '无法确定文件位置',
  'chat.ge_sidtaken': '新会话编号已存在，请重试',
  'chat.ge_nover': '找不到此版本',
  'chat.ge_badrule': '规则所在的设置文件无效',
  'chat.ge_badsettings': '无法读取设置文件',
  'chat.ge_badmemo': 'CLAUDE.md 的位置无效',
  'chat.ge_toolong': '内容过长（最多 20 万字）',
  'chat.ge_badname': '名称或范围无效',
  'chat.ge_notarget': '请填写命令或网址',
  'chat.ge_badurl': '网址须以 http:// 或 https:// 开头',
  'chat.ge_badquote': '命令中的引号不成对',
  'chat.ge_hunkchanged': '此处之后又被修改过，无法单独撤销，可撤销整个文件',
  'chat.ge_badop': '不支持的操作',
  'chat.ge_readfail': '无法读取文件：{d}',
  'chat.ge_mcpfail': 'MCP 设置失败：{d}',
  'chat.ge_badmem': '记忆文件无效',
  'chat.ge_toobig': '内容太大（最多 64 MiB），去掉一些附件后再发送',
  // the session launcher's stage failures in host mode ({d}: ssh's output, the mount point, the program)
  'chat.ge_hostargs': '客户端和虚拟机里的本机执行脚本版本对不上：重启 PEXIL 客户端后再发送',
  'chat.ge_hostsetup': '虚拟机里没有本机执行的配置：在控制台开启这台虚拟机的本机执行，显示「已就绪」后再发送',
  'chat.ge_hostback': '虚拟机经本机执行连不回这台电脑：客户端和虚拟机的连接断了或还没恢复，等「本机执行」显示已就绪后再发送。{d}',
  'chat.ge_hostmount': '宿主文件夹没能挂进虚拟机或打不开（{d}）：再发送一次，一直这样就重启虚拟机',
  'chat.ge_hostcmd': '虚拟机里找不到启动命令 {d}，也没有装上：检查本机执行里「虚拟机里启动的命令」，或看虚拟机里的 ~/.pexil/host/session.log',
  // chat: the tab badge (wording ours)
  'chat.st_waiting': '等你回复',
};

const en = {
  // nav
  'nav.console': 'Console',
  'nav.billing': 'Billing',
  'nav.settings': 'Settings',
  'nav.main': 'Main navigation',
  'nav.proxy': 'Proxy',
  'nav.chat': 'Chat',
  // hdr
  'hdr.home': 'Back to Console',
  'hdr.home_aria': 'PEXIL, back to Console',
  'hdr.update_title': 'A new version is available. Click to update',
  'hdr.update_btn': 'New version {v}',
  'hdr.version': 'Version {v}',
  // common
  'common.got_it': 'Got it',
  'common.cancel': 'Cancel',
  'common.close': 'Close',
  'common.stop': 'Shut down',
  'common.later': 'Later',
  'common.continue': 'Continue',
  // ico
  'ico.ok': 'OK',
  'ico.warn': 'Warning',
  'ico.fail': 'Failed',
  'ico.off': 'Powered off',
  'ico.done': 'Done',
  'ico.selected': 'Selected',
  // lang
  'lang.zh': '中文',
  'lang.en': 'English',
  // fmt
  'fmt.paren': ' ({s})',
  // time
  'time.s': '{n}s',
  'time.ms': '{m}m {s}s',
  // log
  'log.label': 'Activity log',
  'log.copy': 'Copy log',
  'log.none': 'No log entries yet',
  // id
  'id.user': 'User ID',
  'id.vm': 'VM ID',
  'id.sub': 'Subscription ID',
  'id.order': 'Order',
  'id.install': 'Install ID',
  'id.copy': 'Copy {what} (send it to support; we can look it up directly)',
  // cp
  'cp.aria': 'Copy exit IP',
  'cp.done': 'Copied',
  // busy
  'busy.share': 'Changing shared folder…',
  'busy.share_move': 'Moving files…',
  'busy.release': 'Releasing…',
  'busy.creating': 'Creating the virtual machine…',
  'busy.signing_in': 'Signing in',
  'busy.order': 'Creating the order',
  'busy.order_renew': 'Creating the renewal order',
  'busy.install_vb': 'Installing VirtualBox…',
  'busy.start': 'Starting and setting up the VPN…',
  'busy.reconnect': 'Reconnecting the VPN…',
  'busy.stop': 'Shutting down…',
  'busy.reset': 'Resetting to factory state…',
  'busy.upgrade': 'Updating the system…',
  'busy.delete': 'Deleting…',
  // toast (the shell's own)
  'toast.cancelled': 'Cancelled',
  'toast.cancelling': 'Cancelling…',
  'toast.copy_manual': "Couldn't copy automatically. The IP is selected; press {key}C to copy.",
  'toast.copy_failed': 'Copy failed; you can use "Export diagnostics" instead',
  'toast.log_copied': 'Log copied',
  // err
  'err.gateway_unreachable': "can't reach the gateway server; your network may be down or the line temporarily disrupted",
  'err.exit_unreachable': 'connected to the gateway server, but the exit line is not working; we will look into it soon',
  'err.config_incomplete': 'the network configuration was incomplete; try again, and export diagnostics if it keeps failing',
  'err.singbox_failed': "the network service inside the virtual machine didn't start",
  'err.route_try': 'Try another route:',
  'err.route_pinned': 'You pinned “{r}”, and it may be the one that\'s down.',
  'err.route_auto': 'Switch back to Auto',
  'err.route_next': 'Pick one, then press Retry above to try again on that route',
  'err.route_next_check': 'Pick one, then press Check again above to test that route',
  // pm
  'pm.precheck': 'Checking the environment…',
  'pm.pexil': 'Preparing the runtime component…',
  'pm.pexil_final': 'Installing VirtualBox. It can no longer be cancelled; please wait for it to finish…',
  'pm.image': 'Fetching system information…',
  'pm.import': 'Importing the virtual machine system…',
  'pm.config': 'Getting network settings from the server…',
  'pm.boot': 'Starting the virtual machine…',
  'pm.vpn': 'Setting up the network…',
  'pm.migrate': 'Moving files…',
  'pm.update': 'Updating…',
  'pm.done': 'Done',
  // chat: errors of the machine-side chat component ({d} is its detail)
  'chat.ge_sid': 'Invalid session ID',
  'chat.ge_daemon': 'The chat background process failed to start. Try again later',
  'chat.ge_nosess': 'Session record not found',
  'chat.ge_lost': 'The virtual machine has no record of this session (this can happen after a system update). Start a new session to continue',
  'chat.ge_notours': "This file was not changed in this session, so it can't be undone",
  'chat.ge_nopath': "Couldn't determine the file location",
  'chat.ge_sidtaken': 'The new session ID already exists. Try again',
  'chat.ge_nover': 'Version not found',
  'chat.ge_badrule': 'The settings file for this rule is invalid',
  'chat.ge_badsettings': "Couldn't read the settings file",
  'chat.ge_badmemo': 'Invalid CLAUDE.md location',
  'chat.ge_toolong': 'Content too long (200,000 characters max)',
  'chat.ge_badname': 'Invalid name or scope',
  'chat.ge_notarget': 'Enter a command or URL',
  'chat.ge_badurl': 'The URL must start with http:// or https://',
  'chat.ge_badquote': 'Unmatched quotes in the command',
  'chat.ge_hunkchanged': "This part was changed again later and can't be undone on its own. You can undo the whole file",
  'chat.ge_badop': 'Unsupported operation',
  'chat.ge_readfail': "Couldn't read the file: {d}",
  'chat.ge_mcpfail': 'MCP change failed: {d}',
  'chat.ge_badmem': 'Invalid memory file',
  'chat.ge_toobig': 'Too large (64 MiB at most): leave out some attachments and send again',
  // the session launcher's stage failures in host mode ({d}: ssh's output, the mount point, the program)
  'chat.ge_hostargs': "The client and the host execution scripts in the VM don't match: restart the PEXIL client, then send again",
  'chat.ge_hostsetup': 'Host execution is not set up in this VM (its files are missing): turn it on for this VM on the console, and send again once it shows "Ready"',
  'chat.ge_hostback': 'The VM could not reach this computer through host execution: the connection between the client and the VM dropped or is not back yet. Send again once host execution shows Ready. {d}',
  'chat.ge_hostmount': "The host folder could not be mounted or opened in the VM ({d}): send again, and restart the VM if it keeps happening",
  'chat.ge_hostcmd': 'The start command {d} is missing in the VM and was not installed: check "Command to start in the VM" under host execution, or see ~/.pexil/host/session.log in the VM',
  // chat: the tab badge (wording ours)
  'chat.st_waiting': 'Waiting for you',
};

export const DICT = { zh, en };
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

function readChoice() {
  try {
    return globalThis.localStorage && globalThis.localStorage.getItem('pexil.lang') === 'en' ? 'en' : 'zh';
  } catch (e) {
    return 'zh';
  }
}

let lang = readChoice();

function apply() {
  if (globalThis.document && globalThis.document.documentElement) {
    globalThis.document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  }
}

export function t(key, params) {
  let s;
  if (own(DICT[lang], key)) s = DICT[lang][key];
  else if (own(zh, key)) s = zh[key];
  else {
    try { console.warn('[i18n] missing key', key); } catch (e) { /* no console */ }
    return key;
  }
  if (!params) return s;
  // One pass: a substituted value is never expanded again.
  return s.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
    own(params, name) ? (params[name] == null ? '' : String(params[name])) : m);
}

// Merges a piece's slice {zh, en}. The whole slice is checked first: every key in both
// languages (English-only singular forms ending "_1" aside) and none taken already.
export function addTexts(slice, owner) {
  const z = (slice && slice.zh) || {};
  const e = (slice && slice.en) || {};
  const bad = [];
  for (const k of Object.keys(z)) if (!own(e, k)) bad.push(k + ' has no English text');
  for (const k of Object.keys(e)) if (!own(z, k) && !/_1$/.test(k)) bad.push(k + ' has no Chinese text');
  for (const k of new Set(Object.keys(z).concat(Object.keys(e)))) if (own(zh, k) || own(en, k)) bad.push(k + ' is taken');
  if (bad.length) throw new Error('texts of ' + owner + ': ' + bad.join(', '));
  Object.assign(zh, z);
  Object.assign(en, e);
}

// Whether a text exists (in the language in effect or in Chinese), without the warning of t.
export function hasText(key) {
  return own(DICT[lang], key) || own(zh, key);
}

export function setLang(c) {
  lang = c === 'en' ? 'en' : 'zh';
  try { globalThis.localStorage.setItem('pexil.lang', lang); } catch (e) { /* this run only */ }
  apply();
  if (typeof globalThis.dispatchEvent === 'function' && typeof Event === 'function') {
    globalThis.dispatchEvent(new Event('pexil-lang'));
  }
}

export const langChoice = () => lang;
export const curLang = () => lang;

apply();
