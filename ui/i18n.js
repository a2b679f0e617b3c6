// Interface texts in Chinese and English, looked up by dotted key (family.purpose).
// Chinese is the default; English only when the user chose it ("pexil.lang" in local storage).
// Values are trusted markup; callers escape every parameter that comes from outside.
(function (root) {
  'use strict';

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
    // pm
    'pm.precheck': '正在检测运行环境…',
    'pm.pexil': '正在准备运行组件…',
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
    // chat: the tab badge (wording ours)
    'chat.st_waiting': '等你回复',
    // close
    'close.title': '关闭窗口',
    'close.tray': '隐藏到任务栏托盘',
    'close.tray_mac': '隐藏窗口（程序坞里还在）',
    'close.quit': '退出主程序',
    'close.remember': '不再提醒我',
    'close.ok': '确定',
    'close.hint': '隐藏后虚拟机和代理服务照常运行，点托盘图标重新打开。可以在「设置」里改。',
    // quit
    'quit.title': '退出 PEXIL？',
    'quit.p_n': '现在有 <b>{n} 台虚拟机</b>正在运行。退出客户端后，它们会<b>立刻断网</b>（这是保护机制，避免泄露你的真实网络）；重新打开客户端后会自动恢复。',
    'quit.minimize': '如果只是想把窗口收起来，可以最小化，不用退出。',
    'quit.p_0': '确定要退出 PEXIL 吗？',
    'quit.btn': '退出客户端',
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
    // set (the two the login page uses; set.lang is our wording)
    'set.logout': '退出登录…',
    'set.lang': '界面语言',
    // VirtualBox dialog and installation (the mac texts belong to a variant this client never shows)
    'vb.title': '安装运行环境',
    'vb.p_win': 'PEXIL 需要先装一个运行组件（VirtualBox），只要装一次。点「继续」后会自动完成，期间系统会弹出一次授权窗口，点「是」即可。',
    'vb.p_mac': 'PEXIL 需要先装一个运行组件（VirtualBox），只要装一次。点「继续」后会下载官方安装包，按提示装好后回到这里。',
    'vb.k_component': '组件',
    'vb.k_source': '来源',
    'vb.k_safety': '安全',
    'vb.k_intel': '处理器',
    'vb.v_mac': 'VirtualBox（macOS 版）',
    'vb.safety_mac': '安装包直接来自 VirtualBox 官方网站',
    'vb.safety_win': '安装前会核对文件，确保没有被改动',
    'vb.intel': '这台 Mac 需要 Intel 处理器',
    'vb.self_dl': '自己下载安装',
    'vb.installed': '我已经装好了',
    'toast.vb_installed': 'VirtualBox 已安装，可以继续使用了',
    'toast.vb_not_found': '还没有检测到 VirtualBox',
    'toast.vb_found': '已检测到 VirtualBox',
    'prob.vb.kind': '运行环境',
    'prob.vb.title': '没有找到 VirtualBox',
    'prob.vb.text': '这台电脑上没有可用的 VirtualBox。点下面的按钮自动安装，只要装一次。',
    'act.install_vb': '安装 VirtualBox',
    // machine switcher and renaming
    'vm.name': '名称',
    'vm.switch': '切换虚拟机',
    'vm.new': '新建虚拟机',
    'vm.all': '全部 {n} 台',
    'vm.sub_ok': '运行中',
    'vm.sub_down': '运行中，网络没有连通',
    'vm.sub_missing': 'VirtualBox 里找不到这台虚拟机',
    'vm.sub_off': '已关机',
    'rn.save': '保存',
    'rn.save_tip': '保存新名称（Enter）',
    'rn.cancel_tip': '不改名（Esc）',
    'rn.aria': '给「{name}」改名',
    'rn.title': '改名',
    'rn.hint': '名称最长 20 个字，同一账号下不能重复。按 Enter 保存，按 Esc 取消。',
    'pop.current': '当前',
    'pop.search': '搜索虚拟机名称',
    'pop.full': '为避免电脑卡顿，最多同时运行 {n} 台虚拟机，现在已满。启动其他虚拟机前，请先关机一台。',
    'pop.no_match': '没有名称匹配的虚拟机',
    'pop.footer': '已创建 {made} 台 / 已购买 {bought} 台',
    // machine configuration dialog
    'vmcfg.title': '虚拟机配置：{name}',
    'vmcfg.p': 'CPU 和内存只能在虚拟机关机时调整，下次启动生效。配得太高会拖慢这台电脑。',
    'vmcfg.running': '这台虚拟机正在运行，关机后才能调整。',
    'vmcfg.mode': '分配方式',
    'vmcfg.mode_auto': '自动',
    'vmcfg.mode_custom': '自定义',
    'vmcfg.cpus_t': 'CPU',
    'vmcfg.cores': '{n} 核',
    'vmcfg.cpus_hint': '这台电脑最多可分 {max} 核。绿点是自动会用的档位。',
    'vmcfg.mem_t': '内存',
    'vmcfg.rec': '推荐',
    'vmcfg.auto_hint': '按这台电脑的配置自动分配，换了电脑也会跟着调整。要手动设置请选「自定义」。',
    'vmcfg.single': '这台电脑的虚拟化运行在兼容模式（Hyper-V），多核会让虚拟机卡死，只能用 1 核。',
    'vmcfg.compat_risk_t': '兼容模式下用多核有卡死风险。',
    'vmcfg.compat_risk': '如果虚拟机卡住不动，请改回 1 核。',
    'vmcfg.save': '保存',
    'toast.vmcfg': '已保存虚拟机配置',
    'set.rename': '改名',
    'set.config': 'CPU 和内存',
    // environment check (the items' Chinese texts come from the native side)
    'chk.os': '操作系统',
    'chk.virt': 'CPU 虚拟化',
    'chk.ram': '内存',
    'chk.disk': '磁盘空间',
    'chk.compat': '运行速度',
    'chk.virt_on': '已启用',
    'chk.virt_off': '未启用。请重启进入 BIOS/UEFI，开启 Intel VT-x 或 AMD SVM（常见名称：Virtualization Technology / SVM Mode）',
    'chk.ram_d': '{n} GB（建议 8 GB 以上）',
    'chk.disk_d': '可用 {n} GB（建议 40 GB 以上）',
    'chk.vb_installed': '已安装 {v}',
    'chk.vb_auto': '未安装，安装过程中将经你确认后自动安装',
    'chk.compat_hvci': 'Windows 的「内存完整性」已开启，虚拟机只能以兼容模式运行，速度会明显变慢（可能卡顿、时间走得慢），但仍可使用。为了不卡死，兼容模式下虚拟机只用 1 个处理器核心。想更流畅，可以在 Windows 安全中心 → 设备安全性 → 核心隔离 里关闭它（需要重启；关闭会降低系统安全性，是否关闭由你决定）。',
    'chk.compat_wsl': '系统的虚拟化功能已被其他程序占用（例如 WSL）。虚拟机可以正常使用，速度会稍慢一点（为了不卡死，只用 1 个处理器核心），无需关闭它们。',
    'setup.checking': '正在检测这台电脑…',
    'setup.check_failed': '环境检测失败：{msg}',
    'setup.recheck': '重新检测',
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
    // pm
    'pm.precheck': 'Checking the environment…',
    'pm.pexil': 'Preparing the runtime component…',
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
    // chat: the tab badge (wording ours)
    'chat.st_waiting': 'Waiting for you',
    // close
    'close.title': 'Close window',
    'close.tray': 'Hide to the system tray',
    'close.tray_mac': 'Hide the window (stays in the Dock)',
    'close.quit': 'Quit the app',
    'close.remember': "Don't ask again",
    'close.ok': 'OK',
    'close.hint': 'VMs and the proxy service keep running while hidden; click the tray icon to reopen. You can change this in Settings.',
    // quit
    'quit.title': 'Quit PEXIL?',
    'quit.p_n': '<b>{n} virtual machines</b> are running. After you quit the client they will <b>go offline immediately</b> (a protection mechanism so your real network is not exposed); they recover automatically when you reopen the client.',
    'quit.minimize': 'If you just want to get the window out of the way, minimize it instead of quitting.',
    'quit.p_0': 'Are you sure you want to quit PEXIL?',
    'quit.btn': 'Quit',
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
    'logout.cond_0': 'virtual machines will have no internet access',
    'logout.btn': 'Sign out',
    // boot (configuration code)
    'boot.title': "Can't reach the server?",
    'boot.label': 'Configuration code',
    'boot.hint': 'The client switches to backup addresses automatically. If none work, paste the configuration code (starting with pexil1.) from support or the user group here.',
    'boot.apply': 'Use code',
    'boot.ok': 'Switched to {url}',
    'boot.saved_unreachable': 'The code is valid and was saved, but none of its addresses can be reached right now. The client will retry later.',
    // set (the two the login page uses; set.lang is our wording)
    'set.logout': 'Sign out…',
    'set.lang': 'Language',
    // VirtualBox dialog and installation (the mac texts belong to a variant this client never shows)
    'vb.title': 'Install the runtime component',
    'vb.p_win': 'PEXIL needs a runtime component (VirtualBox), installed once. Click "Continue" and it completes automatically; the system shows an authorization prompt once, where you click "Yes".',
    'vb.p_mac': 'PEXIL needs a runtime component (VirtualBox), installed once. Click "Continue" to download the official installer, install it as prompted, then come back here.',
    'vb.k_component': 'Component',
    'vb.k_source': 'Source',
    'vb.k_safety': 'Safety',
    'vb.k_intel': 'Processor',
    'vb.v_mac': 'VirtualBox (macOS)',
    'vb.safety_mac': 'The installer comes straight from the VirtualBox website',
    'vb.safety_win': 'The file is verified before installing to make sure nothing was altered',
    'vb.intel': 'This Mac needs an Intel processor',
    'vb.self_dl': 'Download it myself',
    'vb.installed': 'I have installed it',
    'toast.vb_installed': 'VirtualBox is installed; you can carry on',
    'toast.vb_not_found': 'VirtualBox is not detected yet',
    'toast.vb_found': 'VirtualBox detected',
    'prob.vb.kind': 'Runtime',
    'prob.vb.title': 'VirtualBox not found',
    'prob.vb.text': 'No usable VirtualBox on this computer. Click the button below to install it automatically; it is needed only once.',
    'act.install_vb': 'Install VirtualBox',
    // machine switcher and renaming
    'vm.name': 'Name',
    'vm.switch': 'Switch virtual machine',
    'vm.new': 'New virtual machine',
    'vm.all': 'All {n}',
    'vm.sub_ok': 'Running',
    'vm.sub_down': 'Running, network not connected',
    'vm.sub_missing': 'Not found in VirtualBox',
    'vm.sub_off': 'Off',
    'rn.save': 'Save',
    'rn.save_tip': 'Save the new name (Enter)',
    'rn.cancel_tip': 'Keep the old name (Esc)',
    'rn.aria': 'Rename "{name}"',
    'rn.title': 'Rename',
    'rn.hint': 'Up to 20 characters, and unique within your account. Press Enter to save, Esc to cancel.',
    'pop.current': 'Current',
    'pop.search': 'Search by name',
    'pop.full': 'To keep your computer responsive, at most {n} virtual machines can run at once, and the limit is reached. Shut one down before starting another.',
    'pop.no_match': 'No virtual machine with a matching name',
    'pop.footer': '{made} created / {bought} purchased',
    // machine configuration dialog
    'vmcfg.title': 'VM settings: {name}',
    'vmcfg.p': 'CPU and memory can only be changed while the virtual machine is off, and apply at the next start. Setting them too high slows this computer down.',
    'vmcfg.running': 'This virtual machine is running; shut it down to change these.',
    'vmcfg.mode': 'Allocation',
    'vmcfg.mode_auto': 'Automatic',
    'vmcfg.mode_custom': 'Custom',
    'vmcfg.cpus_t': 'CPU',
    'vmcfg.cores': '{n} cores',
    'vmcfg.cpus_hint': 'Up to {max} cores can be given on this computer. The green dot marks the automatic choice.',
    'vmcfg.mem_t': 'Memory',
    'vmcfg.rec': 'Recommended',
    'vmcfg.auto_hint': 'Sized automatically for this computer, and adjusted if the computer changes. Choose “Custom” to set it yourself.',
    'vmcfg.single': 'Virtualization on this computer runs in compatibility mode (Hyper-V); more than one core makes the virtual machine freeze, so only 1 core is available.',
    'vmcfg.compat_risk_t': 'More than one core may freeze the virtual machine in compatibility mode. ',
    'vmcfg.compat_risk': 'If the virtual machine stops responding, go back to 1 core.',
    'vmcfg.save': 'Save',
    'toast.vmcfg': 'VM settings saved',
    'set.rename': 'Rename',
    'set.config': 'CPU and memory',
    // environment check
    'chk.os': 'Operating system',
    'chk.virt': 'CPU virtualization',
    'chk.ram': 'Memory',
    'chk.disk': 'Disk space',
    'chk.compat': 'Speed',
    'chk.virt_on': 'Enabled',
    'chk.virt_off': 'Not enabled. Restart into BIOS/UEFI and turn on Intel VT-x or AMD SVM (often called Virtualization Technology / SVM Mode)',
    'chk.ram_d': '{n} GB (8 GB or more recommended)',
    'chk.disk_d': '{n} GB free (40 GB or more recommended)',
    'chk.vb_installed': 'Installed {v}',
    'chk.vb_auto': 'Not installed; it is installed automatically during setup once you agree',
    'chk.compat_hvci': 'Windows "Memory integrity" is on, so the virtual machine can only run in compatibility mode and is noticeably slower (it may stutter and its clock may lag), but it still works. To avoid freezing it uses only 1 processor core in this mode. For a smoother experience you can turn it off under Windows Security → Device security → Core isolation (a restart is needed; turning it off lowers system security, so the choice is yours).',
    'chk.compat_wsl': 'The system virtualization is already used by another program (for example WSL). The virtual machine works normally, just a little slower (it uses only 1 processor core to avoid freezing); there is no need to turn them off.',
    'setup.checking': 'Checking this computer…',
    'setup.check_failed': 'Environment check failed: {msg}',
    'setup.recheck': 'Check again',
  };

  const DICT = { zh, en };
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function readChoice() {
    try {
      return root.localStorage && root.localStorage.getItem('pexil.lang') === 'en' ? 'en' : 'zh';
    } catch (e) {
      return 'zh';
    }
  }

  let lang = readChoice();

  function apply() {
    if (root.document && root.document.documentElement) {
      root.document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
    }
  }

  function t(key, params) {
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

  // Whether a text exists (in the language in effect or in Chinese), without the warning of t.
  function hasText(key) {
    return own(DICT[lang], key) || own(zh, key);
  }

  function setLang(c) {
    lang = c === 'en' ? 'en' : 'zh';
    try { root.localStorage.setItem('pexil.lang', lang); } catch (e) { /* this run only */ }
    apply();
    if (typeof root.dispatchEvent === 'function' && typeof Event === 'function') {
      root.dispatchEvent(new Event('pexil-lang'));
    }
  }

  const langChoice = () => lang;
  const curLang = () => lang;

  apply();
  root.t = t;
  root.hasText = hasText;
  root.setLang = setLang;
  root.langChoice = langChoice;
  root.curLang = curLang;
  if (typeof module === 'object' && module && module.exports) module.exports = { DICT, t, hasText, setLang, langChoice, curLang };
})(typeof window !== 'undefined' ? window : globalThis);
