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
    // quota and run
    'quota.title': '已购买的虚拟机都已创建',
    'quota.p': '你已购买的 {n} 台虚拟机都已创建。再买一台，就能新建一台；也可以先删除不用的虚拟机。每台虚拟机按月订阅。',
    'quota.manage': '管理现有虚拟机',
    'run.title': '同时运行的虚拟机已达上限',
    'run.p': '为避免电脑卡顿，最多同时运行 {max} 台虚拟机，现在已有 {n} 台在运行。{first}关机不会丢失里面的数据。',
    'run.first': '请先关机其中一台。',
    'run.first_t': '要启动「{name}」，请先关机其中一台。',
    // set (the two the login page uses; set.lang is our wording)
    'set.logout': '退出登录…',
    'set.lang': '界面语言',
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
    // quota and run
    'quota.title': 'All purchased virtual machines are created',
    'quota.p': 'All {n} of your purchased virtual machines are created. Buy another to create another, or delete one you do not use. Each virtual machine is a monthly subscription.',
    'quota.manage': 'Manage existing virtual machines',
    'run.title': 'Running virtual machine limit reached',
    'run.p': 'To keep your computer responsive, at most {max} virtual machines can run at once, and {n} are running now. {first} Shutting down does not lose any data.',
    'run.first': 'Shut one of them down first.',
    'run.first_t': 'To start "{name}", shut one of them down first.',
    // set (the two the login page uses; set.lang is our wording)
    'set.logout': 'Sign out…',
    'set.lang': 'Language',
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
