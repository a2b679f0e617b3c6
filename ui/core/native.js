// Native texts in the English interface. The native side and the service report in Chinese;
// the page shows a coded error ("CODE|message") by its code and the sentences a user meets
// without a code by their wording, in the dictionary's words. parseErr (util.js) runs every
// native failure through nativeText; the delete command's result goes through it too.
'use strict';

// [code or '' for an uncoded sentence, pattern over the message (null: any), key, names of
// the pattern's groups as the text's parameters]. The first rule that fits wins; a pattern
// fits at the start of the message, and what follows it after ": " (the native chain of
// causes), or what follows a pattern that ends in "：", is the cause: its parts, separated by
// "；", shown the same way. Any other rest belongs to the sentence already said.
const NATIVE_RULES = [
  ['UNAUTHORIZED', /^登录已过期/, 'nerr.expired'],
  ['UNAUTHORIZED', null, 'nerr.signed_out'],
  ['INVALID_REFRESH_TOKEN', null, 'nerr.expired'],
  ['TOO_MANY_REQUESTS', /^尝试太频繁，请 (\d+) 秒后再试/, 'nerr.too_many_s', ['n']],
  ['TOO_MANY_REQUESTS', null, 'nerr.too_many'],
  ['INVALID_CREDENTIALS', null, 'nerr.bad_login'],
  ['EMAIL_TAKEN', null, 'nerr.email_taken'],
  ['WEAK_PASSWORD', null, 'nerr.weak_password'],
  ['BAD_REQUEST', null, 'nerr.bad_request'],
  ['BAD_CREDENTIALS', null, 'pw.err_bad'],
  ['NOT_FOUND', null, 'nerr.not_found'],
  ['METHOD_NOT_ALLOWED', null, 'pw.err_na'],
  ['BAD_PLAN', null, 'nerr.bad_plan'],
  ['CONFLICT', null, 'nerr.conflict'],
  ['INVALID_CREDENTIAL', null, 'nerr.bad_device'],
  ['NO_QUOTA', /^已购买 (\d+) 台，已创建 (\d+) 台/, 'nerr.no_quota_n', ['bought', 'made']],
  ['NO_QUOTA', null, 'nerr.no_quota'],
  ['RUN_LIMIT', /^最多同时运行 (\d+) 台/, 'nerr.run_limit', ['n']],
  ['CANCELLED', /^已取消（下载进度已保存/, 'nerr.cancelled_dl'],
  ['CANCELLED', null, 'toast.cancelled'],
  ['NEED_VIRTUALBOX', null, 'nerr.need_vbox'],
  ['VM_MISSING', null, 'nerr.vm_missing'],
  ['NEED_POWEROFF', null, 'nerr.need_poweroff'],
  ['UP_TO_DATE', /^已经是最新的系统版本（(.+)）/, 'nerr.up_to_date', ['v']],
  ['GATEWAY_UNREACHABLE', null, 'nerr.gateway'],
  ['VPN_FAILED', /^网络没有连上：虚拟机的时间和这台电脑差了 (\d+) 秒/, 'nerr.clock', ['n']],
  ['VPN_FAILED', null, 'nerr.vpn_failed'],
  ['VPN_TIMEOUT', null, 'nerr.vpn_timeout'],
  ['AGENT_TIMEOUT', /^虚拟机里的服务没有取走/, 'nerr.agent_config'],
  ['AGENT_TIMEOUT', null, 'nerr.agent_timeout'],
  ['DEVICE', null, 'nerr.device'],
  ['FORWARDER', null, 'nerr.forwarder'],
  ['CLIENT_TOO_OLD', null, 'nerr.client_too_old'],
  ['NO_IMAGE', null, 'noimage.text'],
  ['PRECHECK', null, 'nerr.precheck'],
  ['SIGNATURE', /^这个版本没有发布签名/, 'nerr.no_signature'],
  ['SIGNATURE', null, 'nerr.bad_signature'],
  ['INSTALLER', null, 'nerr.installer_changed'],
  ['BOOT_NOT_FOUND', null, 'nerr.boot_not_found'],
  ['BOOT_SIGNATURE', null, 'nerr.boot_invalid'],
  ['BOOT_OLD', /^这个配置码比本机已有的旧（(\d+) < (\d+)）/, 'nerr.boot_old', ['got', 'have']],
  ['BAD_NAME', null, ''],
  // sign-in and the service
  ['', /^本机已有属于 (.+) 的虚拟机，请先删除它们后再切换账号/, 'nerr.other_account', ['email']],
  ['', /^服务器地址必须使用 https:\/\//, 'nerr.https_only'],
  ['', /^服务器返回 (\d{3}.*)$/, 'nerr.http', ['status']],
  ['', /^写入系统凭据库失败/, 'nerr.keyring'],
  ['', /^写入状态文件失败/, 'nerr.state_write'],
  ['', /^另一个操作正在进行/, 'nerr.busy'],
  // machines
  ['', /^找不到这台虚拟机/, 'nerr.no_vm'],
  ['', /^名称不能为空/, 'nerr.name_empty'],
  ['', /^名称最长 20 个字/, 'nerr.name_long'],
  ['', /^名称里不能有控制字符/, 'nerr.name_control'],
  ['', /^已有同名的虚拟机/, 'nerr.name_taken'],
  ['', /^请先关机再调整虚拟机配置/, 'nerr.cfg_running'],
  ['', /^CPU 核数最多 (\d+)/, 'nerr.cfg_cpus', ['n']],
  ['', /^内存要在 (\d+)–(\d+) MB 之间/, 'nerr.cfg_mem', ['min', 'max']],
  ['', /^已删除。注意：/, 'nerr.deleted_note'],
  ['', /^已删除/, 'nerr.deleted'],
  ['', /^删除虚拟机失败：/, 'nerr.delete_failed'],
  ['', /^未登录，无法移除服务器上的网络授权/, 'nerr.del_signed_out'],
  ['', /^网络授权移除失败（(.*)），请联系管理员手动移除/, 'nerr.del_unbind', ['why']],
  ['', /^迁移文件失败，虚拟机没有任何改动/, 'nerr.migrate_failed'],
  ['', /^等待虚拟机迁移文件超时/, 'nerr.migrate_timeout'],
  ['', /^虚拟机没有用上数据盘/, 'nerr.migrate_none'],
  ['', /^更新系统失败，已还原，虚拟机没有任何改动/, 'nerr.upgrade_restored'],
  ['', /^旧虚拟机上还挂着数据盘，没有删除旧虚拟机（(.+)）/, 'nerr.upgrade_old_kept', ['machine']],
  ['', /^文件校验失败（SHA-256 不一致）/, 'nerr.hash'],
  // the host bridge
  ['', /^项目目录要写完整路径/, 'nerr.hx_dir_full'],
  ['', /^这台电脑上没有这个文件夹：(.*)$/, 'nerr.hx_dir_missing', ['path']],
  ['', /^启动命令只能写一行/, 'nerr.hx_one_line'],
  ['', /^命令名最多 (\d+) 个/, 'nerr.hx_names_max', ['n']],
  ['', /^命令名「(.*)」不行/, 'nerr.hx_name_bad', ['name']],
  ['', /^这台虚拟机没有共享文件夹/, 'nerr.hx_no_share'],
  ['', /^连不上虚拟机的 ssh：(.*)$/, 'nerr.vm_ssh', ['why']],
  ['', /^虚拟机没在运行/, 'nerr.vm_not_running'],
  ['', /^正在连接虚拟机/, 'nerr.vm_connecting'],
  ['', /^等虚拟机启动、连上它的 ssh/, 'nerr.vm_wait_ssh'],
  ['', /^读不出虚拟机的 ssh 主机密钥/, 'nerr.vm_host_key'],
  ['', /^和虚拟机的 ssh 连接断开了/, 'nerr.vm_ssh_closed'],
  ['', /^在虚拟机里配置超时/, 'nerr.vm_setup_timeout'],
  // routes and LAN services
  ['', /^未知的线路/, 'nerr.route_unknown'],
  ['', /^线路没有切换成功/, 'nerr.route_not_switched'],
  ['', /^内核没有在运行/, 'nerr.core_off'],
  ['', /^这台虚拟机没有机场线路/, 'nerr.no_airport'],
  ['', /^后台没有可用的机场节点/, 'nerr.no_nodes'],
  ['', /^没有可用的内置内核/, 'nerr.no_core'],
  ['', /^内网地址要写成「地址:端口」/, 'nerr.lan_target'],
  ['', /^虚拟机里的端口要在 (\d+)–65535 之间（(\d+)/, 'nerr.lan_port', ['min', 'port']],
  ['', /^每台虚拟机最多 (\d+) 个内网服务/, 'nerr.lan_max', ['n']],
  ['', /^虚拟机端口 (\d+) 已经给了「(.*)」/, 'nerr.lan_taken', ['port', 'name']],
  ['', /^找不到这个内网服务/, 'nerr.lan_missing'],
];

// The English text of one native message, or '' when no rule knows it.
function nativeKnown(code, msg) {
  const m = String(msg == null ? '' : msg);
  for (const [c, re, key, names] of NATIVE_RULES) {
    if (c !== code && !(c === '' && !code)) continue;
    const hit = re ? re.exec(m) : { index: 0, 0: '' };
    if (!hit || hit.index !== 0) continue;
    // A coded error without a text of its own reads by its message.
    if (!key) return nativeKnown('', m);
    // A parameter that is itself a native sentence is said in English too; a name stays.
    const params = {};
    (names || []).forEach((n, i) => {
      const v = hit[i + 1] || '';
      params[n] = hasCjk(v) ? nativeKnown('', v) || v : v;
    });
    let out = t(key, params);
    const rest = re ? m.slice(hit[0].length) : '';
    const sep = /^: /.exec(rest);
    const causes = sep ? rest.slice(sep[0].length) : re && /：$/.test(re.source) ? rest : '';
    if (causes) out += (/[:：]$/.test(out) ? ' ' : ': ') + causes.split('；').map((c) => nativeText('', c)).join('; ');
    return out;
  }
  return '';
}

// A native message as the interface shows it: unchanged in Chinese and when it holds no
// Chinese; in English the dictionary's text, or a general one when the text is unknown.
function nativeText(code, msg) {
  const m = String(msg == null ? '' : msg);
  // A command of a feature this version lacks names itself: said in words in both languages.
  if (code === 'NOT_BUILT') return t('nerr.not_built', { what: m });
  if (curLang() !== 'en' || !hasCjk(m)) return m;
  const known = nativeKnown(code || '', m);
  if (known) return known;
  // A chain "what failed: why": the part that is known, the rest said in general.
  const cut = m.search(/: |：/);
  if (cut > 0) {
    const head = nativeKnown('', m.slice(0, cut));
    if (head) return head + ': ' + (nativeText('', m.slice(cut + 1).replace(/^ /, '')) || t('nerr.other'));
  }
  return t('nerr.other');
}

addTexts({
  zh: {
    // nerr: native errors as the English interface words them; Chinese shows the native text,
    // so these Chinese texts are the native sentences (our wording where a Part has none)
    'nerr.other': '操作没有完成，运行日志里有详细原因',
    'nerr.expired': '登录已过期，请重新登录',
    'nerr.signed_out': '未登录',
    'nerr.too_many_s': '尝试太频繁，请 {n} 秒后再试',
    'nerr.too_many': '尝试太频繁，请稍后再试',
    'nerr.bad_login': '邮箱或密码错误',
    'nerr.email_taken': '这个邮箱已经注册过了',
    'nerr.weak_password': '密码至少 8 位',
    'nerr.bad_request': '请求的内容不对',
    'nerr.not_found': '服务器上找不到它',
    'nerr.bad_plan': '套餐不存在',
    'nerr.conflict': '这台设备属于别的账号',
    'nerr.bad_device': '设备凭据不对',
    'nerr.no_quota_n': '已购买 {bought} 台，已创建 {made} 台',
    'nerr.no_quota': '已购买的虚拟机都已创建',
    'nerr.run_limit': '最多同时运行 {n} 台',
    'nerr.cancelled_dl': '已取消（下载进度已保存，下次会接着下载）',
    'nerr.need_vbox': '未检测到 VirtualBox',
    'nerr.vm_missing': '这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建',
    'nerr.need_poweroff': '请先关闭这台虚拟机，再更新系统',
    'nerr.up_to_date': '已经是最新的系统版本（{v}）',
    'nerr.gateway': '这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试',
    'nerr.clock': '网络没有连上：虚拟机的时间和这台电脑差了 {n} 秒',
    'nerr.vpn_failed': '网络没有连上',
    'nerr.vpn_timeout': '等待 VPN 连接超时',
    'nerr.agent_config': '虚拟机里的服务没有取走网络配置',
    'nerr.agent_timeout': '虚拟机里的服务一直没有响应',
    'nerr.device': '服务器没有返回这台虚拟机的网络配置',
    'nerr.forwarder': '入口转发器没有启动',
    'nerr.client_too_old': '服务器使用了新的线路协议，请更新客户端',
    'nerr.precheck': '这台电脑的环境不满足要求',
    'nerr.no_signature': '这个版本没有发布签名，为了安全已拒绝下载',
    'nerr.bad_signature': '发布签名校验失败，文件可能被篡改，已拒绝下载',
    'nerr.installer_changed': '安装程序与下载时校验的不一致，已删除，请重新下载',
    'nerr.boot_not_found': '没有找到配置码（应该以 pexil1. 开头）',
    'nerr.boot_invalid': '配置码无效：可能复制不完整，或者不是官方发的',
    'nerr.boot_old': '这个配置码比本机已有的旧（{got} < {have}），不用它',
    'nerr.not_built': '这个版本还没有这项功能（{what}）',
    'nerr.other_account': '本机已有属于 {email} 的虚拟机，请先删除它们后再切换账号',
    'nerr.https_only': '服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）',
    'nerr.http': '服务器返回 {status}',
    'nerr.keyring': '写入系统凭据库失败',
    'nerr.state_write': '写入状态文件失败',
    'nerr.busy': '另一个操作正在进行，请稍候',
    'nerr.no_vm': '找不到这台虚拟机',
    'nerr.name_empty': '名称不能为空',
    'nerr.name_long': '名称最长 20 个字',
    'nerr.name_control': '名称里不能有控制字符',
    'nerr.name_taken': '已有同名的虚拟机',
    'nerr.cfg_running': '请先关机再调整虚拟机配置',
    'nerr.cfg_cpus': 'CPU 核数最多 {n}',
    'nerr.cfg_mem': '内存要在 {min}–{max} MB 之间',
    'nerr.deleted': '已删除',
    'nerr.deleted_note': '已删除。注意：',
    'nerr.delete_failed': '删除虚拟机失败',
    'nerr.del_signed_out': '未登录，无法移除服务器上的网络授权，请联系管理员手动移除',
    'nerr.del_unbind': '网络授权移除失败（{why}），请联系管理员手动移除',
    'nerr.migrate_failed': '迁移文件失败，虚拟机没有任何改动',
    'nerr.migrate_timeout': '等待虚拟机迁移文件超时',
    'nerr.migrate_none': '虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）',
    'nerr.upgrade_restored': '更新系统失败，已还原，虚拟机没有任何改动',
    'nerr.upgrade_old_kept': '旧虚拟机上还挂着数据盘，没有删除旧虚拟机（{machine}），请联系客服处理',
    'nerr.hash': '文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试',
    'nerr.hx_dir_full': '项目目录要写完整路径',
    'nerr.hx_dir_missing': '这台电脑上没有这个文件夹：{path}',
    'nerr.hx_one_line': '启动命令只能写一行',
    'nerr.hx_names_max': '命令名最多 {n} 个',
    'nerr.hx_name_bad': '命令名「{name}」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）',
    'nerr.hx_no_share': '这台虚拟机没有共享文件夹',
    'nerr.vm_ssh': '连不上虚拟机的 ssh：{why}',
    'nerr.vm_not_running': '虚拟机没在运行',
    'nerr.vm_connecting': '正在连接虚拟机',
    'nerr.vm_wait_ssh': '等虚拟机启动、连上它的 ssh',
    'nerr.vm_host_key': '读不出虚拟机的 ssh 主机密钥',
    'nerr.vm_ssh_closed': '和虚拟机的 ssh 连接断开了',
    'nerr.vm_setup_timeout': '在虚拟机里配置超时',
    'nerr.route_unknown': '未知的线路',
    'nerr.route_not_switched': '线路没有切换成功',
    'nerr.core_off': '内核没有在运行',
    'nerr.no_airport': '这台虚拟机没有机场线路',
    'nerr.no_nodes': '后台没有可用的机场节点',
    'nerr.no_core': '没有可用的内置内核',
    'nerr.lan_target': '内网地址要写成「地址:端口」，如 192.168.1.10:3306',
    'nerr.lan_port': '虚拟机里的端口要在 {min}–65535 之间（{port} 需要管理员权限才能监听）',
    'nerr.lan_max': '每台虚拟机最多 {n} 个内网服务',
    'nerr.lan_taken': '虚拟机端口 {port} 已经给了「{name}」',
    'nerr.lan_missing': '找不到这个内网服务',
  },
  en: {
    'nerr.other': "The operation didn't complete; the activity log has the details",
    'nerr.expired': 'Your session has expired. Please sign in again.',
    'nerr.signed_out': 'Not signed in',
    'nerr.too_many_s': 'Too many attempts. Try again in {n} seconds.',
    'nerr.too_many': 'Too many attempts. Try again later.',
    'nerr.bad_login': 'Wrong e-mail or password',
    'nerr.email_taken': 'This e-mail is already registered',
    'nerr.weak_password': 'The password must be at least 8 characters',
    'nerr.bad_request': 'The server did not accept the request',
    'nerr.not_found': 'The server could not find it',
    'nerr.bad_plan': 'This plan does not exist',
    'nerr.conflict': 'This device belongs to another account',
    'nerr.bad_device': 'The device credential is not valid',
    'nerr.no_quota_n': '{bought} purchased, {made} created',
    'nerr.no_quota': 'All purchased virtual machines are created',
    'nerr.run_limit': 'At most {n} virtual machines can run at once',
    'nerr.cancelled_dl': 'Cancelled (the download is kept and continues next time)',
    'nerr.need_vbox': 'VirtualBox was not found',
    'nerr.vm_missing': 'This virtual machine no longer exists in VirtualBox; you can delete it and create a new one',
    'nerr.need_poweroff': 'Shut this virtual machine down before updating its system',
    'nerr.up_to_date': 'The system is already the latest version ({v})',
    'nerr.gateway': "This computer can't reach the gateway server. Check your network (and that any proxy or VPN lets it through), then try again.",
    'nerr.clock': "The network didn't connect: the virtual machine's clock is {n} seconds off this computer's",
    'nerr.vpn_failed': "The network didn't connect",
    'nerr.vpn_timeout': 'Timed out waiting for the VPN to connect',
    'nerr.agent_config': "The service in the virtual machine didn't take the network configuration",
    'nerr.agent_timeout': 'The service in the virtual machine never answered',
    'nerr.device': "The server didn't return a network configuration for this virtual machine",
    'nerr.forwarder': "The entry forwarder didn't start",
    'nerr.client_too_old': 'The server uses a newer route protocol. Please update the client.',
    'nerr.precheck': "This computer doesn't meet the requirements",
    'nerr.no_signature': 'This release has no signature, so the download was refused for safety',
    'nerr.bad_signature': 'The release signature did not verify (the file may have been tampered with), so the download was refused',
    'nerr.installer_changed': 'The installer changed after it was downloaded and checked, so it was deleted. Please download it again',
    'nerr.boot_not_found': 'No configuration code found (it starts with pexil1.)',
    'nerr.boot_invalid': 'Invalid configuration code: it may be incomplete, or not an official one',
    'nerr.boot_old': 'This configuration code is older than the one already here ({got} < {have}), so it was not used',
    'nerr.not_built': "This version doesn't have this feature yet ({what})",
    'nerr.other_account': 'This computer has virtual machines of {email}. Delete them before switching accounts.',
    'nerr.https_only': 'The server address must use https:// (http://127.0.0.1 for local testing)',
    'nerr.http': 'The server answered {status}',
    'nerr.keyring': "Couldn't save to the system keyring",
    'nerr.state_write': "Couldn't write the state file",
    'nerr.busy': 'Another operation is in progress. Please wait.',
    'nerr.no_vm': 'This virtual machine was not found',
    'nerr.name_empty': 'The name cannot be empty',
    'nerr.name_long': 'The name can be at most 20 characters',
    'nerr.name_control': 'The name cannot contain control characters',
    'nerr.name_taken': 'A virtual machine with this name already exists',
    'nerr.cfg_running': 'Shut the virtual machine down before changing its settings',
    'nerr.cfg_cpus': 'At most {n} CPU cores',
    'nerr.cfg_mem': 'Memory must be between {min} and {max} MB',
    'nerr.deleted': 'Deleted',
    'nerr.deleted_note': 'Deleted. Note:',
    'nerr.delete_failed': "Couldn't delete the virtual machine",
    'nerr.del_signed_out': 'Not signed in, so the network authorization on the server was not removed; please ask support to remove it',
    'nerr.del_unbind': "Couldn't remove the network authorization ({why}); please ask support to remove it",
    'nerr.migrate_failed': "Couldn't move the files; the virtual machine is unchanged",
    'nerr.migrate_timeout': 'Timed out waiting for the virtual machine to move the files',
    'nerr.migrate_none': "The virtual machine didn't use the data disk (its system is too old for one)",
    'nerr.upgrade_restored': "The system update failed and was rolled back; the virtual machine is unchanged",
    'nerr.upgrade_old_kept': 'The old virtual machine still holds the data disk, so it was not deleted ({machine}); please contact support',
    'nerr.hash': 'The file failed verification (SHA-256 mismatch); the broken download was deleted. Please try again.',
    'nerr.hx_dir_full': 'Enter the full path of the project folder',
    'nerr.hx_dir_missing': 'This folder does not exist on this computer: {path}',
    'nerr.hx_one_line': 'The start command must be one line',
    'nerr.hx_names_max': 'At most {n} command names',
    'nerr.hx_name_bad': 'The command name “{name}” is not allowed: use only letters, digits, dots, hyphens and underscores (like claude)',
    'nerr.hx_no_share': 'This virtual machine has no shared folder',
    'nerr.vm_ssh': "Can't reach the virtual machine's ssh: {why}",
    'nerr.vm_not_running': 'The virtual machine is not running',
    'nerr.vm_connecting': 'Connecting to the virtual machine',
    'nerr.vm_wait_ssh': 'Waiting for the virtual machine to start and its ssh to answer',
    'nerr.vm_host_key': "Couldn't read the virtual machine's ssh host key",
    'nerr.vm_ssh_closed': 'The ssh connection to the virtual machine was lost',
    'nerr.vm_setup_timeout': 'Setting up inside the virtual machine timed out',
    'nerr.route_unknown': 'Unknown route',
    'nerr.route_not_switched': "The route didn't switch",
    'nerr.core_off': 'The route core is not running',
    'nerr.no_airport': 'This virtual machine has no airport route',
    'nerr.no_nodes': 'The service has no airport nodes available',
    'nerr.no_core': 'No usable built-in route core',
    'nerr.lan_target': 'Write the LAN address as address:port, like 192.168.1.10:3306',
    'nerr.lan_port': 'The port in the VM must be between {min} and 65535 ({port} needs administrator rights to listen on)',
    'nerr.lan_max': 'At most {n} LAN services per virtual machine',
    'nerr.lan_taken': 'VM port {port} is already used by “{name}”',
    'nerr.lan_missing': 'This LAN service was not found',
  },
}, 'native');
