// Native messages in the interface languages: every coded error the native side and the
// service can answer the page with, and the uncoded sentences a user meets (sign-in, renaming,
// the host bridge, configuration codes, deleting), read as the
// native text in Chinese and in English words of their own in English. The list of codes is
// read from the sources, so a new code fails here until the page has words for it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { loadPage, memoryStorage, PAGE } = require('./load.js');

const ROOT = path.join(__dirname, '..', '..');
const { CHINESE: CJK } = require('./chinese.js');

// Every code the native side makes (fail_coded, coded_error, Error::coded, "CODE|..." texts)
// and every code the simulated service answers with.
function sourceCodes() {
  const codes = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|hpp)$/.test(e.name)) {
        const text = fs.readFileSync(p, 'utf8');
        for (const m of text.matchAll(/(?:fail_coded|coded_error(?:_owned)?|Error::coded)\("([A-Z][A-Z_]+)"/g)) codes.add(m[1]);
        for (const m of text.matchAll(/"([A-Z][A-Z_]{2,})\|[^"<.]/g)) codes.add(m[1]);
      }
    }
  };
  walk(path.join(ROOT, 'src'));
  const routes = fs.readFileSync(path.join(ROOT, 'sim', 'service', 'routes.py'), 'utf8');
  for (const m of routes.matchAll(/error\(\d+, "([A-Z][A-Z_]+)"/g)) codes.add(m[1]);
  codes.delete('CODE');
  return codes;
}

// Each code with the native messages it comes with (as the sources write them).
const CODED = {
  UNAUTHORIZED: ['未登录', '登录已过期，请重新登录', '登录已过期'],
  INVALID_REFRESH_TOKEN: ['登录已过期'],
  TOO_MANY_REQUESTS: ['尝试太频繁，请 30 秒后再试', '尝试太频繁，请稍后再试'],
  INVALID_CREDENTIALS: ['邮箱或密码错误'],
  HP_OLD: ['后台还不支持代理服务'],
  HP_NOT_ON: ['还没取到节点', '代理服务没有开'],
  HP_BAD_DOMAIN: [' Bad..Name '],
  HP_TUN_TAKEN: ['WireGuard Tunnel'],
  HP_TUN_GONE: ['全局模式的管理员进程已经退出'],
  HP_TUN_TIMEOUT: ['没等到管理员权限的确认'],
  HP_TUN_DENIED: ['你取消了管理员权限的确认'],
  HP_TUN_HELPER: ['管理员进程没有和客户端接上就退出了（退出码 0）'],
  HP_TUN_CORE: ['不运行这个内核：路径里有符号链接（/opt/x/pexil-core）', '不运行这个内核：它不是本程序带的内核（/opt/x/pexil-core）'],
  HP_TUN_CONFIG: ['不运行这份内核配置：log.output 不是本程序给全局模式写的内容'],
  HP_TUN_PROGRAM: ['不以管理员身份运行 /home/u/bin/pexil：/home/u/bin 不只管理员能改，全局模式只以管理员身份运行装在只有管理员能写的文件夹里的客户端',
    '不以管理员身份运行 /home/u/link/pexil：路径里有符号链接（/home/u/link）'],
  HP_NO_NODES: ['还没有节点'],
  HP_NOCORE: ['没有可用的内置内核'],
  HP_BAD_RULE: ['规则里的域名不对，请改掉后再开：a..com'],
  EMAIL_TAKEN: ['这个邮箱已经注册过了'],
  WEAK_PASSWORD: ['密码至少 8 位'],
  BAD_REQUEST: ['邮箱或密码格式不对', '数量不对', '请求体须为 gzip'],
  BAD_CREDENTIALS: ['当前密码不对'],
  NOT_FOUND: ['订单不存在', '设备不存在'],
  BAD_PLAN: ['套餐不存在'],
  INVALID_CREDENTIAL: ['设备凭据不对'],
  NO_VM: ['找不到这台虚拟机'],
  VM_NOT_RUNNING: ['虚拟机没在运行，请先启动虚拟机', '虚拟机没在运行'],
  VM_CONN_TIMEOUT: ['连接虚拟机超时'],
  VM_LOGIN_REFUSED: ['虚拟机没让登录，可能刚开机还没准备好，请稍后再试'],
  VM_STARTING: ['虚拟机还在开机，还没收到登录密码，请稍等'],
  VM_UNREACHABLE: ['连不上虚拟机：Connection refused'],
  VM_RUN_SHORT: ['和虚拟机的 ssh 连接断了，命令的输出没有收全（~/.pexil/chat/pexil-chat list）'],
  VM_RUN_LONG: ['虚拟机里的对话组件输出太多（268435456 字节，超过 32 MB），没有用它（~/.pexil/chat/pexil-chat list）'],
  HF_PATH: ['读不了 a.txt：只读这台电脑上的绝对路径'],
  HF_READ: ['读不了 a.txt：No such file or directory'],
  HF_BIG: ['b.png 太大了（超过 30 MB）'],
  VM_HOST_KEY_CHANGED: ['虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:2222），为安全起见不连接：端口上可能是别的程序；' +
    '如果重建过这台虚拟机，核对新密钥的指纹后可以信任它。记下的 SHA256:a1+/，现在的 SHA256:b2'],
  VM_HOST_KEY_UNSAVED: ['记不下虚拟机的 ssh 主机密钥，为安全起见不连接：Not a directory (os error 20)'],
  CONFLICT: ['这台设备属于别的账号'],
  NO_QUOTA: ['已购买 1 台，已创建 1 台', '已购买的虚拟机都已创建'],
  RUN_LIMIT: ['最多同时运行 3 台'],
  CANCELLED: ['已取消', '已取消（下载进度已保存，下次会接着下载）'],
  NEED_VIRTUALBOX: ['未检测到 VirtualBox', '需要先安装 VirtualBox'],
  VM_MISSING: ['这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建'],
  NEED_POWEROFF: ['请先关闭这台虚拟机，再更新系统', '请先关机再调整虚拟机配置', '请先关机，再修改共享文件夹'],
  UP_TO_DATE: ['已经是最新的系统版本（2026.12.01）'],
  GATEWAY_UNREACHABLE: ['这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试'],
  VPN_FAILED: ['网络没有连上', '网络没有连上：虚拟机的时间和这台电脑差了 300 秒（多半是电脑睡眠过），请校准时间'],
  VPN_TIMEOUT: ['等待 VPN 连接超时', '等待 VPN 连接超时：虚拟机报告 vpn=connecting'],
  AGENT_TIMEOUT: ['虚拟机里的服务没有取走网络配置', '虚拟机里的服务一直没有响应（已自动重试仍无效）'],
  DEVICE: ['服务器没有返回线路', '设备不存在'],
  FORWARDER: ['入口转发器没有启动，没有下发线路', '入口转发器启动失败：没有应用状态'],
  IO_DNS: ['dns lookup failed'],
  IO_DENIED: ['Permission denied'],
  IO_REFUSED: ['Connection refused'],
  IO_RESET: ['Connection reset by peer'],
  IO_TIMEOUT: ['Connection timed out'],
  IO_UNREACHABLE: ['Network is unreachable'],
  IO_OTHER: ['Address already in use'],
  CLIENT_TOO_OLD: ['服务器使用了新的线路协议（vless-x），请更新客户端'],
  NO_IMAGE: ['服务端暂时还没有这台电脑能用的虚拟机系统，我们正在准备。准备好之后就能创建；你已购买的虚拟机和订阅不受影响。'],
  BAD_NAME: ['名称不能为空', '名称最长 20 个字', '名称里不能有控制字符', '已有同名的虚拟机'],
  PRECHECK: ['环境不满足要求 —— CPU 虚拟化：未启用'],
  SIGNATURE: ['这个版本没有发布签名，为了安全已拒绝下载', '发布签名校验失败，文件可能被篡改，已拒绝下载'],
  INSTALLER: ['安装程序与下载时校验的不一致，已删除，请重新下载'],
  PKG_CHANGED: [`交给管理员安装的软件包不是校验过的那个（SHA-256 应为 ${'a'.repeat(64)}），什么都没有安装`],
  VB_INSTALL_RUNNING: ['VirtualBox 在 30 分钟内没有装完。安装已经开始，不能中途停下，会在后台装完；PEXIL 下次启动时会告诉你结果（安装日志：/var/tmp/pexil-install-log.Ab12）'],
  BOOT_NOT_FOUND: ['没有找到配置码（应该以 pexil1. 开头）'],
  BOOT_SIGNATURE: ['配置码无效：可能复制不完整，或者不是官方发的'],
  BOOT_OLD: ['这个配置码比本机已有的旧（3 < 5），不用它'],
  ROUTE_UNKNOWN: ['未知的线路'],
  ROUTE_NOT_SWITCHED: ['线路没有切换成功，仍走直接 Reality'],
  CORE_OFF: ['内核没有在运行'],
  NO_AIRPORT: ['这台虚拟机没有机场线路'],
  NO_NODES: ['后台没有可用的机场节点'],
  NO_CORE: ['没有可用的内置内核'],
  LAN_TARGET: ['内网地址要写成「地址:端口」，如 192.168.1.10:3306'],
  LAN_PORT: ['虚拟机里的端口要在 1024–65535 之间（80 需要管理员权限才能监听）'],
  LAN_MAX: ['每台虚拟机最多 20 个内网服务'],
  LAN_TAKEN: ['虚拟机端口 3306 已经给了「db」'],
  LAN_MISSING: ['找不到这个内网服务'],
  DIAG_OFF: ['没能关闭失败诊断上报: Permission denied'],
  DIAG_ON: ['没能开启失败诊断上报: Permission denied'],
  DIAG_QUEUE: ['没能关闭失败诊断上报: 未发送的内容删不掉: Directory not empty'],
  HX_DIR_NOT_FULL: ['项目目录要写完整路径（比如 C:\\Users\\你\\project）'],
  HX_DIR_MISSING: ['这台电脑上没有这个文件夹：/home/u/work'],
  HX_CMD_ONE_LINE: ['启动命令只能写一行'],
  HX_NAMES_MAX: ['命令名最多 5 个'],
  HX_NAME_BAD: ['命令名「a/b」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）'],
  HX_HOST_KEY_CHANGED: ['虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:2222），为安全起见不连接：端口上可能是别的程序；' +
    '如果重建过这台虚拟机，核对新密钥的指纹后可以信任它。记下的 SHA256:a1，现在的 SHA256:b2'],
  HX_SSH_CLOSED: ['和虚拟机的 ssh 连接断开了', '和虚拟机的 ssh 连接断开了：虚拟机那边连续 3 次没有回应保活'],
  HX_SETUP_TIMEOUT: ['在虚拟机里配置超时'],
  HX_NOT_READY: ['本机执行还没就绪: 虚拟机没在运行', '本机执行还没就绪: 这台虚拟机的本机执行没有开启', '本机执行还没就绪: 正在连接虚拟机',
    '本机执行还没就绪: 和虚拟机的 ssh 连接断开了'],
  VM_SSH_TIMEOUT: ['连接虚拟机的 ssh 超时'],
  VM_SSH_REFUSED: ['虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）'],
  VM_SSH_UNREACHABLE: ['连不上虚拟机的 ssh：Connection refused'],
  VM_HOST_KEY_UNREADABLE: ['读不出虚拟机的 ssh 主机密钥'],
  VM_HOST_KEY_NONE: ['这台虚拟机没有等着确认的新主机密钥'],
  VM_HOST_KEY_MOVED: ['虚拟机的主机密钥又变了（现在是 SHA256:c3），没有信任它，请重新连接后再看'],
  OTHER_ACCOUNT: ['本机已有属于 old@example.test 的虚拟机，请先删除它们后再切换账号'],
  HTTPS_ONLY: ['服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）'],
  HTTP_STATUS: ['服务器返回 404 Not Found', '服务器返回 418 <unknown status code>'],
  SERVER_ERROR: ['服务器返回 502 Bad Gateway'],
  KEYRING: ['写入系统凭据库失败: org.freedesktop.secrets was not provided'],
  STATE_WRITE: ['写入状态文件失败: 磁盘已满'],
  SETTINGS_WRITE: ['保存设置失败: Input/output error (os error 5)'],
  BUSY: ['另一个操作正在进行，请稍候'],
  NO_VM: ['找不到这台虚拟机'],
  BAD_RESOURCES: ['CPU 核数最多 4', '内存要在 2048–12288 MB 之间'],
  DELETED: ['已删除', '已删除。注意：未登录，无法移除服务器上的网络授权，请联系管理员手动移除'],
  UNBIND_SIGNED_OUT: ['未登录，无法移除服务器上的网络授权，请联系管理员手动移除'],
  UNBIND_FAILED: ['网络授权移除失败（服务器返回 500 Internal Server Error），请联系管理员手动移除'],
  MIGRATE_FAILED: ['迁移文件失败，虚拟机没有任何改动: Connection reset by peer'],
  MIGRATE_TIMEOUT: ['等待虚拟机迁移文件超时'],
  NO_DATA_DISK: ['虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）'],
  UPGRADE_RESTORED: ['更新系统失败，已还原，虚拟机没有任何改动: Connection reset by peer'],
  UPGRADE_OLD_KEPT: ['旧虚拟机上还挂着数据盘，没有删除旧虚拟机（PEXIL-0a1b2c3d），请联系客服处理'],
  HASH_MISMATCH: ['文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试'],
  SHARE_CREATE: ['创建共享文件夹失败：/home/u/PEXIL/Work: Permission denied'],
  SHARE_NOT_FULL: ['请选择一个完整的文件夹路径'],
  SHARE_MISSING: ['找不到这个文件夹：/home/u/project: No such file or directory'],
  SHARE_NOT_DIR: ['选的不是文件夹'],
  SHARE_DISK: ['不能直接共享整个磁盘，请在里面新建一个文件夹再选'],
  SHARE_HOME: ['不能共享整个用户目录（或它的上级），请选一个专门的文件夹'],
  SHARE_SYSTEM: ['这是系统目录，不能共享：/etc'],
  SHARE_DATA: ['这是 PEXIL 存放数据和虚拟机的位置，不能共享'],
  SHARE_OTHER: ['这个位置和另一台虚拟机的共享文件夹重叠了，请换一个'],
  SHARE_SAME: ['这就是现在的共享文件夹'],
  SHARE_NESTED: ['新文件夹不能在现在的共享文件夹里面，也不能是它的上级'],
  SHARE_READONLY: ['这个文件夹写不进去（只读或没有权限），请换一个: Read-only file system'],
  SHARE_KEPT: ['修改共享文件夹失败，还是原来的位置: Permission denied'],
  SHARE_NONE: ['这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上'],
  NO_FOLDER_DIALOG: ['这台电脑上没有可用的文件夹对话框'],
  FOLDER_DIALOG: ['文件夹对话框没有打开'],
  NO_DISPLAY: ['客户端所在的电脑没有能显示窗口的桌面，融合模式的窗口打不开'],
};

// Sentences without a code that the built commands answer the page with (the LAN tunnels and
// the chat still say a few of the bridge's, which it says with a code).
const UNCODED = [
  '找不到这台虚拟机',
  '连不上虚拟机的 ssh：Connection refused', '虚拟机没在运行', '读不出虚拟机的 ssh 主机密钥',
  '删除虚拟机失败：找不到这台虚拟机',
  '虚拟机里的命令超时（~/.pexil/chat/pexil-chat status）', '和虚拟机的 ssh 连接已经断了', '发不出去：和虚拟机的连接断了',
  '这台虚拟机还没准备好，请先在控制台启动它', '没能把对话组件放进虚拟机：mkdir: Permission denied', '虚拟机里的对话组件没有回应',
  '打开命令提示符窗口: No such file or directory', '宿主命令 pexil-claude 没装好（看日志）',
  '这台电脑上找不到文件夹 /home/u/gone', '找不到项目文件夹', '只能打开项目文件夹里的文件', '找不到文件 /home/u/p/a.ts',
  '这台电脑上没有可用的保存对话框', '虚拟机 ID 不正确',
  '虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:2222），为安全起见不连接：端口上可能是别的程序；如果重建过这台虚拟机，核对新密钥的指纹后可以信任它。记下的 SHA256:a1，现在的 SHA256:b2',
];

const page = (lang) => loadPage({ storage: memoryStorage({ 'pexil.lang': lang }), modules: PAGE.filter((s) => s !== 'theme-boot.js' && s !== 'core/bridge.js') });

test('every code the native side or the service answers with has words in both languages', async () => {
  const missing = [...sourceCodes()].filter((c) => !CODED[c] && c !== 'NOT_BUILT');
  assert.deepEqual(missing, [], 'codes in the sources without a case here (and words on the page)');
  const zh = await page('zh');
  const en = await page('en');
  const general = en.ev('t("nerr.other")');
  for (const [code, messages] of Object.entries(CODED)) {
    for (const m of messages) {
      const a = zh.ev('parseErr')(`${code}|${m}`);
      assert.equal(a.code, code);
      assert.equal(a.msg, m, `zh ${code}: the native text`);
      const b = en.ev('parseErr')(`${code}|${m}`);
      assert.equal(b.code, code);
      assert.doesNotMatch(b.msg, CJK, `en ${code}|${m}`);
      assert.notEqual(b.msg, general, `en ${code}|${m} has words of its own`);
      assert.notEqual(b.msg, '', `en ${code}|${m}`);
    }
  }
  // A feature this version lacks is said in words in both languages.
  assert.equal(zh.ev('parseErr')('NOT_BUILT|check_connection').msg, '这个版本还没有这项功能（check_connection）');
  assert.equal(en.ev('parseErr')('NOT_BUILT|check_connection').msg, "This version doesn't have this feature yet (check_connection)");
});

test('the sentences without a code read in English, causes and parameters kept', async () => {
  const zh = await page('zh');
  const en = await page('en');
  const general = en.ev('t("nerr.other")');
  for (const m of UNCODED) {
    assert.equal(zh.ev('nativeText')('', m), m, `zh: ${m}`);
    const e = en.ev('nativeText')('', m);
    assert.doesNotMatch(e.replace(/数据库|项目/g, ''), CJK, `en: ${m} -> ${e}`);
    assert.notEqual(e, general, `en: ${m} has words of its own`);
  }
  const say = (m) => en.ev('nativeText')('', m);
  assert.equal(en.ev('nativeText')('LAN_TAKEN', '虚拟机端口 3306 已经给了「数据库」'), 'VM port 3306 is already used by “数据库”',
    'the name the user gave stays');
  // A cause keeps its own code: English words it by that code, Chinese shows it without.
  const migrate = 'MIGRATE_FAILED|迁移文件失败，虚拟机没有任何改动: MIGRATE_TIMEOUT|等待虚拟机迁移文件超时';
  assert.equal(en.ev('parseErr')(migrate).msg,
    "Couldn't move the files; the virtual machine is unchanged: Timed out waiting for the virtual machine to move the files");
  assert.equal(zh.ev('parseErr')(migrate).msg, '迁移文件失败，虚拟机没有任何改动: 等待虚拟机迁移文件超时');
  assert.deepEqual([...zh.ev('parseErr')(migrate).codes], ['MIGRATE_FAILED', 'MIGRATE_TIMEOUT']);
  assert.deepEqual([...zh.ev('parseErr')('登录失败: UNAUTHORIZED|未登录').codes], ['UNAUTHORIZED']);
  const deleted = 'DELETED|已删除。注意：UNBIND_SIGNED_OUT|未登录，无法移除服务器上的网络授权，请联系管理员手动移除';
  assert.equal(say(deleted),
    'Deleted. Note: Not signed in, so the network authorization on the server was not removed; please ask support to remove it');
  assert.equal(zh.ev('nativeText')('', deleted), '已删除。注意：未登录，无法移除服务器上的网络授权，请联系管理员手动移除');
  assert.equal(en.ev('parseErr')('HX_NAME_BAD|命令名「a/b」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）').msg,
    'The command name “a/b” is not allowed: use only letters, digits, dots, hyphens and underscores (like claude)');
  // The cause of a failure stays with it, also after a code; a name stays as it is.
  const coded = (code, m) => en.ev('nativeText')(code, m);
  assert.equal(coded('VM_UNREACHABLE', '连不上虚拟机：Connection refused'), "Can't reach the virtual machine: Connection refused");
  assert.equal(coded('HF_READ', '读不了 报告.txt：No such file or directory'), "Can't read 报告.txt: No such file or directory");
  assert.equal(coded('HF_BIG', '报告.pdf 太大了（超过 30 MB）'), en.ev('t')('nerr.hf_big', { name: '报告.pdf', mb: '30' }));
  assert.equal(coded('DIAG_QUEUE', '没能关闭失败诊断上报: 未发送的内容删不掉: Directory not empty'),
    "Couldn't turn diagnostics off: The unsent diagnostics couldn't be deleted: Directory not empty");
  assert.equal(coded('DIAG_OFF', '没能关闭失败诊断上报: Read-only file system'),
    "Couldn't turn diagnostics off: Read-only file system");
  // Unknown Chinese gives the general text; a cause English has no words for is said in general.
  assert.equal(say('某个没见过的原因'), general);
  assert.equal(say('删除虚拟机失败：某个没见过的原因'), "Couldn't delete the virtual machine: " + general);
  // English and code-only texts pass as they are.
  assert.equal(say('Couldn\'t connect to server'), 'Couldn\'t connect to server');
  assert.equal(en.ev('parseErr')('Command x not found').msg, 'Command x not found');
  // A message English has no words for is marked, so the problem card keeps its own text.
  assert.equal(en.ev('parseErr')('VPN_DOWN|某个没见过的原因').general, true);
  assert.equal(zh.ev('parseErr')('VPN_DOWN|某个没见过的原因').general, false);
});

test('the default machine name and the plans\' names are English in English', async () => {
  const en = await page('en');
  const zh = await page('zh');
  assert.equal(zh.ev('defaultName')('虚拟机 1'), '虚拟机 1');
  assert.equal(en.ev('defaultName')('虚拟机 1'), 'VM 1');
  en.ev('S.vms = { vms: [{ id: "a", name: "vm 1" }, { id: "b", name: "VM 2" }] }');
  assert.equal(en.ev('defaultName')('虚拟机 1'), 'VM 3', 'the first number no machine takes, in any case');
  assert.equal(en.ev('defaultName')('Box'), 'Box');
  // A number taken in either language's form is taken on both pages.
  for (const [names, native, want] of [
    [['VM 1'], '虚拟机 1', { zh: '虚拟机 2', en: 'VM 2' }],
    [['vm 1', '虚拟机 2'], '虚拟机 1', { zh: '虚拟机 3', en: 'VM 3' }],
    [['虚拟机 1', 'VM 2', '虚拟机 3'], '虚拟机 2', { zh: '虚拟机 4', en: 'VM 4' }],
    [['VM 2'], '虚拟机 1', { zh: '虚拟机 1', en: 'VM 1' }],
  ]) {
    for (const [l, p] of [['zh', zh], ['en', en]]) {
      p.ev(`S.vms = { vms: ${JSON.stringify(names.map((name, i) => ({ id: 'v' + i, name })))} }`);
      assert.equal(p.ev('defaultName')(native), want[l], `${l} page with ${names.join(', ')}`);
    }
  }
  assert.equal(en.ev('hook("planName", "monthly", "月付")'), 'Monthly');
  assert.equal(en.ev('hook("planName", "", "月付")'), 'Monthly', 'by its Chinese name when the id is not known');
  assert.equal(en.ev('hook("planName", "x", "Team")'), 'Team');
  assert.equal(zh.ev('hook("planName", "monthly", "月付")'), '月付');
});
