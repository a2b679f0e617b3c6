// The page shell as the piece "shell": its state (the account, the machine list, the busy
// card's fields, ...), the boot view, the close and quit dialogs and its own actions; and,
// with a DOM, its listeners and timers. The pieces register their views, actions, dialogs,
// hooks and texts after it (ui/core/pieces.js); the shell draws and runs them from the tables.
import { setLang, t } from '../core/i18n.js';
import { ACT, piece, S } from '../core/pieces.js';
import { app, endHost, HAS_DOM, headlessHost, invoke, onHostGone, parseErr } from '../core/util.js';
import { copyText, hideToast, toast } from '../core/widgets.js';
import { dialogClosable, endedFonts, homeView, render, vBoot } from './render.js';
import { menuToggle } from './menus.js';
import { go } from './nav.js';
import { closeDialog, onAppKey, onClick, onDocKey, onInput, openQuit, quitDialog } from './input.js';
import { startTimers } from './events.js';

/* ---------- the shell as a piece ---------- */

// The client has ended: its page says so in place of everything else. A notice of the page's
// last work would stand over the ended page.
function showEnded() {
  S.ended = true;
  S.dialog = null;
  hideToast();
  render();
}

let copySeq = 0;

piece({
  name: 'shell',
  // The account and the machine list start here: the shell reads both (home view, counts,
  // the machine list refresh) whichever pieces are there.
  state: {
    session: { logged_in: false, email: '', server_url: '', app_version: '' },
    view: 'boot',
    account: null,
    vms: { vms: [], selected: '', running: 0, max_running: 3, virtualbox_found: true, template_ready: false, image_version: '' },
    progress: null,
    sawImage: false,
    dl: null,
    installError: '',
    imageStatus: null,
    dialog: null,
    err: null,
    busy: '',
    busyVm: '',
    logs: [],
    loadErr: '',
    conn: null,
    copied: '',
    steps: null,
    ended: false,
  },
  views: { boot: vBoot },
  dialogs: { close: closeDialog, quit: quitDialog },
  actions: {
    go: (a) => go(a.view),
    'go-home': () => go(homeView()),
    'go-settings': () => { S.setGroup = 'vms'; return go('settings'); },
    'go-billing': () => go('billing'),
    'dlg-settings': () => ACT['go-settings'](),
    'dlg-billing': () => ACT['go-billing'](),
    'dlg-close': () => { S.dialog = null; render(); },
    'cm-menu': menuToggle,
    'modal-bg': (a, ev) => {
      if (!ev || !ev.target || !ev.target.classList || !ev.target.classList.contains('modal')) return;
      const d = S.dialog;
      if (d && d.type === 'tip') return ACT['tip-ok'] ? ACT['tip-ok']({}) : undefined;
      if (dialogClosable(d)) { S.dialog = null; render(); }
    },
    'set-lang': (a) => { setLang(a.lang); render(); },
    'copy-id': async (a) => {
      if (!(await copyText(a.v))) return;
      const seq = ++copySeq;
      S.copied = a.v;
      render();
      setTimeout(() => {
        if (seq === copySeq && S.copied === a.v) { S.copied = ''; render(); }
      }, 2000);
    },
    'copy-log': async () => {
      const text = S.logs.map((l) => [l.ts, l.level, l.tag, l.msg].join(' ')).join('\n');
      toast(t((await copyText(text)) ? 'toast.log_copied' : 'toast.copy_failed'));
    },
    'cancel-task': async () => {
      await invoke('cancel_task');
      toast(t('toast.cancelling'));
    },

    // close and quit
    'close-pick': (a) => { if (S.dialog && S.dialog.type === 'close') { S.dialog.choice = a.v; render(); } },
    'close-remember': () => { if (S.dialog && S.dialog.type === 'close') { S.dialog.remember = !S.dialog.remember; render(); } },
    'close-ok': async () => {
      const d = S.dialog;
      if (!d || d.type !== 'close') return;
      if (d.remember) {
        try {
          await invoke('set_close_action', { action: d.choice });
          S.closeAction = d.choice;
        } catch (e) { /* the next close asks again */ }
      }
      if (d.choice === 'tray') {
        S.dialog = null;
        render();
        await invoke('hide_to_tray');
      } else {
        await openQuit();
      }
    },
    'set-close': async (a) => {
      try {
        await invoke('set_close_action', { action: a.v });
        S.closeAction = a.v;
      } catch (e) {
        toast(parseErr(e).msg);
      }
      render();
    },
    'quit-confirm': async () => {
      if (headlessHost()) await endedFonts();
      const asked = invoke('quit_app');
      // A browser tab outlives the host: once the request is out, the page calls it no more.
      if (headlessHost()) endHost();
      try {
        await asked;
      } catch (e) {
        // In a browser tab the answer may not come back: the host is gone.
        if (!headlessHost()) throw e;
      }
      if (headlessHost()) showEnded();
    },
  },
  texts: {
    zh: {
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
      'quit.ended': 'PEXIL 已退出',
      'quit.ended_d': '客户端已经结束运行，可以关闭这个页面了。',
    },
    en: {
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
      'quit.p_n_1': '<b>{n} virtual machine</b> is running. After you quit the client it will <b>go offline immediately</b> (a protection mechanism so your real network is not exposed); it recovers automatically when you reopen the client.',
      'quit.minimize': 'If you just want to get the window out of the way, minimize it instead of quitting.',
      'quit.p_0': 'Are you sure you want to quit PEXIL?',
      'quit.btn': 'Quit',
      'quit.ended': 'PEXIL has quit',
      'quit.ended_d': 'The client is no longer running. You can close this page.',
    },
  },
});

if (HAS_DOM) {
  app.addEventListener('click', onClick);
  app.addEventListener('input', onInput);
  app.addEventListener('keydown', onAppKey);
  document.addEventListener('keydown', onDocKey);
  onHostGone(showEnded);
  startTimers();
}
