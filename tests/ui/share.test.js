// The shared folder in the page, under node with a recording invoke: the row per machine
// state, changing through the folder dialog and the check (leave or move, warnings, a refused
// folder), restoring the default, the change as a busy operation with the move's progress,
// and the native refusals in English.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const VM = {
  id: 'a1b2c3d4', name: 'Box', state: 'poweroff', vpn: '', lan: [], unstable: null,
  share_dir: '/home/ann/PEXIL-Shared', share_custom: false,
};

async function page({ lang = 'en', answers = {}, vm = {} } = {}) {
  const p = await consolePage({ lang, answers, vms: [Object.assign(JSON.parse(JSON.stringify(VM)), vm)], selected: VM.id });
  p.hook = (name, ...args) => p.ev('hook')(name, ...args);
  p.vm = () => p.S.vms.vms[0];
  p.ev('render = () => {}');
  p.cmds = () => p.calls.map((c) => c[0]).filter((c) => c !== 'list_vms');
  return p;
}

test('the row: open, change only while off and idle, restore default only for a folder of its own', async () => {
  const p = await page();
  let row = p.hook('shareRow', p.vm());
  assert.match(row, /<b>Shared folder<\/b>/);
  assert.match(row, /title="\/home\/ann\/PEXIL-Shared">\/home\/ann\/PEXIL-Shared</);
  assert.match(row, /data-act="open-share" data-id="a1b2c3d4">Open</);
  assert.match(row, /data-act="share-change" data-id="a1b2c3d4">.*Change</);
  assert.doesNotMatch(row, /share-default/, 'the default folder has nothing to restore');
  assert.match(p.ev('vDash()'), /class="card sharerow"/, 'the console shows the row');

  p.vm().share_custom = true;
  assert.match(p.hook('shareRow', p.vm()), /data-act="share-default" data-id="a1b2c3d4">Restore default</);
  p.vm().state = 'running';
  row = p.hook('shareRow', p.vm());
  assert.match(row, /data-act="share-change" data-id="a1b2c3d4" disabled title="Shut the VM down to change its shared folder">/);
  assert.match(row, /data-act="share-default" data-id="a1b2c3d4" disabled>/);
  assert.match(row, /data-act="open-share" data-id="a1b2c3d4">/, 'a running machine\'s folder still opens');
  p.vm().state = 'poweroff';
  p.S.busy = 'busy.start';
  assert.match(p.hook('shareRow', p.vm()), /data-act="share-change" data-id="a1b2c3d4" disabled>/, 'not while another operation runs');
  p.S.busy = '';
  p.vm().share_dir = '';
  row = p.hook('shareRow', p.vm());
  assert.match(row, /No shared folder yet; one is made when the VM starts/);
  assert.match(row, /data-act="open-share" data-id="a1b2c3d4" disabled>/);

  const zh = await page({ lang: 'zh' });
  assert.match(zh.hook('shareRow', zh.vm()), /<b>共享文件夹<\/b>[^]*>打开<[^]*>修改</);
});

test('change: the picked folder is checked, the dialog offers leave or move and warns, then set_share_dir', async () => {
  const check = { path: '/data/work', old_files: 3, new_files: 2, warnings: ['network', 'cloud'] };
  // The native side's folder: set_share_dir changes it, list_vms reads it.
  let native = VM.share_dir;
  const p = await page({ answers: {
    pick_share_dir: '/data/work ', share_check: check,
    set_share_dir: (a) => { native = a.path; return { moved: 3, conflicts: [], failed: [] }; },
    list_vms: () => Object.assign({}, p.S.vms, { vms: [Object.assign({}, p.vm(), { share_dir: native })] }),
  } });
  // What the console showed when each toast came.
  const shown = [];
  p.ctx.__shown = shown;
  p.ev('toast = (m) => { __toasts.push(m); __shown.push(JSON.stringify([S.busy, S.vms.vms[0].share_dir])); }');
  await p.act('share-change', { id: VM.id });
  assert.deepEqual(p.calls.slice(0, 2), [['pick_share_dir', { id: VM.id, title: 'Choose a new shared folder' }], ['share_check', { id: VM.id, path: '/data/work ' }]]);
  const dlg = p.ev('dialogHtml()');
  assert.match(dlg, /class="dlg wide"/);
  assert.match(dlg, /Change shared folder/);
  assert.match(dlg, /<dt>Now<\/dt><dd class="mono">\/home\/ann\/PEXIL-Shared<\/dd><dt>New<\/dt><dd class="mono share-new">\/data\/work<\/dd>/);
  assert.match(dlg, /on the network[^]*synced by a cloud drive[^]*The new folder is not empty \(2\)/);
  assert.match(dlg, /class="opt sel"><input type="radio" name="share-choice" data-act="share-pick" data-v="move" checked><span>Move what is in the old folder here \(3\)/, 'moving is offered first');
  await p.act('share-pick', { v: 'leave' });
  assert.match(p.ev('dialogHtml()'), /data-v="leave" checked/);
  await p.act('share-do', { id: VM.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'set_share_dir'), ['set_share_dir', { id: VM.id, path: '/data/work', moveFiles: false }]);
  assert.equal(p.S.dialog, null);
  assert.equal(p.S.busy, '');
  assert.deepEqual(p.toasts, ['Shared folder changed']);
  assert.ok(p.calls.some((c) => c[0] === 'list_vms'), 'the machine list is read again');
  assert.deepEqual(shown.map((s) => JSON.parse(s)), [['', '/data/work']], 'the toast comes once the console shows the new folder');

  // Cancelling the folder dialog ends the change there.
  const q = await page({ answers: { pick_share_dir: null } });
  await q.act('share-change', { id: VM.id });
  assert.deepEqual(q.cmds(), ['pick_share_dir']);
  assert.equal(q.S.dialog, null);

  // A running machine is never changed, whatever the page was asked.
  const r = await page({ vm: { state: 'running' }, answers: { pick_share_dir: '/x' } });
  await r.act('share-change', { id: VM.id });
  assert.deepEqual(r.cmds(), []);

  // "Choose another folder" from the dialog: a refused one is said in the dialog, which stays.
  const refusing = await page({ answers: { pick_share_dir: '/etc', share_check: new Error('SHARE_SYSTEM|这是系统目录，不能共享：/etc') } });
  refusing.S.dialog = { type: 'share', id: VM.id, res: check, choice: 'move', busy: false, err: '' };
  await refusing.act('share-change', { id: VM.id });
  assert.equal(refusing.S.dialog.type, 'share');
  assert.equal(refusing.S.dialog.err, 'This is a system folder and can\'t be shared: /etc');
  assert.equal(refusing.S.dialog.busy, false);
  assert.match(refusing.ev('dialogHtml()'), /<p class="err" role="alert">This is a system folder/);
});

test('a refused folder is a toast and no dialog; the native refusals read in English', async () => {
  const p = await page({ answers: { pick_share_dir: '/home/ann', share_check: new Error('SHARE_HOME|不能共享整个用户目录（或它的上级），请选一个专门的文件夹') } });
  await p.act('share-change', { id: VM.id });
  assert.equal(p.S.dialog, null);
  assert.deepEqual(p.toasts, ['Your whole user folder (or a folder above it) can\'t be shared; choose a folder of its own']);

  const text = (m) => p.ev('nativeText')('', m);
  for (const [zh, en] of [
    ['SHARE_NOT_FULL|请选择一个完整的文件夹路径', 'Please choose a folder by its full path'],
    ['SHARE_MISSING|找不到这个文件夹：/srv/gone: No such file or directory', 'This folder was not found: /srv/gone: No such file or directory'],
    ['SHARE_NOT_DIR|选的不是文件夹', 'What you chose is not a folder'],
    ['SHARE_DISK|不能直接共享整个磁盘，请在里面新建一个文件夹再选', 'A whole disk can\'t be shared; make a folder on it and choose that'],
    ['SHARE_DATA|这是 PEXIL 存放数据和虚拟机的位置，不能共享', 'This is where PEXIL keeps its data and virtual machines; it can\'t be shared'],
    ['SHARE_OTHER|这个位置和另一台虚拟机的共享文件夹重叠了，请换一个', 'This place overlaps another virtual machine\'s shared folder; choose another one'],
    ['SHARE_SAME|这就是现在的共享文件夹', 'This is already the shared folder'],
    ['SHARE_NESTED|新文件夹不能在现在的共享文件夹里面，也不能是它的上级', 'The new folder can\'t be inside the current shared folder or above it'],
    ['SHARE_READONLY|这个文件夹写不进去（只读或没有权限），请换一个: Permission denied', 'This folder can\'t be written to (read-only or no permission); choose another one: Permission denied'],
    ['SHARE_CREATE|创建共享文件夹失败：/home/ann/PEXIL-Shared: Permission denied', 'Could not create the shared folder: /home/ann/PEXIL-Shared: Permission denied'],
    ['NEED_POWEROFF|请先关机，再修改共享文件夹', 'Shut the virtual machine down first, then change the shared folder'],
    ['SHARE_KEPT|修改共享文件夹失败，还是原来的位置: VBoxManage 出错', 'Changing the shared folder failed; it stays where it was: The operation didn\'t complete; the activity log has the details'],
    ['SHARE_NONE|这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上', 'This virtual machine has no shared folder yet; it gets one at its next start'],
    ['NEED_VIRTUALBOX|未检测到 VirtualBox', 'VirtualBox was not found'],
    ['NO_FOLDER_DIALOG|这台电脑上没有可用的文件夹对话框', 'There is no folder dialog on this computer'],
  ]) assert.equal(text(zh), en, zh);
});

test('restore default: the default folder is checked and set by the empty path', async () => {
  const p = await page({ vm: { share_dir: '/data/mine', share_custom: true }, answers: {
    share_check: { path: '/home/ann/PEXIL-Shared', old_files: 0, new_files: 0, warnings: [] },
    set_share_dir: { moved: 0, conflicts: [], failed: [] }, list_vms: () => p.S.vms,
  } });
  await p.act('share-default', { id: VM.id });
  assert.deepEqual(p.calls[0], ['share_check', { id: VM.id, path: '' }]);
  const dlg = p.ev('dialogHtml()');
  assert.match(dlg, /Restore the default shared folder/);
  assert.doesNotMatch(dlg, /share-choice|share-change|class="warn"/, 'nothing to move, nothing to warn, no other folder to pick');
  await p.act('share-do', { id: VM.id });
  assert.deepEqual(p.calls.find((c) => c[0] === 'set_share_dir'), ['set_share_dir', { id: VM.id, path: '', moveFiles: false }]);
});

test('the change runs as a busy operation with the move\'s progress; what stayed behind and failures are said', async () => {
  let finish;
  const p = await page({ answers: {
    share_check: { path: '/data/new', old_files: 10, new_files: 0, warnings: [] },
    set_share_dir: () => new Promise((resolve) => { finish = resolve; }), list_vms: () => p.S.vms,
  } });
  await p.act('share-default', { id: VM.id });
  const run = p.act('share-do', { id: VM.id });
  assert.equal(p.S.busy, 'busy.share_move');
  assert.equal(p.S.busyVm, VM.id);
  assert.deepEqual(p.calls.find((c) => c[0] === 'set_share_dir')[1], { id: VM.id, path: '', moveFiles: true });
  const html = p.ev('vDash()');
  assert.match(html, /class="card busy"[^]*Moving files…/);
  assert.match(html, /data-act="share-change" data-id="a1b2c3d4" disabled/);
  p.S.progress = { step: 'share_move', pct: 30, done: 3, total: 10, msg: '正在搬文件（3/10）：a.txt' };
  assert.match(p.ev('vDash()'), /Moving files \(3\/10\)…/);
  p.ev('setLang')('zh');
  assert.match(p.ev('vDash()'), /正在搬文件（3\/10）：a\.txt/);
  p.ev('setLang')('en');
  finish({ moved: 7, conflicts: ['a.txt', 'b'], failed: ['c（已复制，旧的没删掉）'] });
  await run;
  assert.equal(p.S.busy, '');
  assert.equal(p.S.progress, null);
  assert.deepEqual(p.toasts, ['Shared folder changed. Moved: 7. Left in the old folder (same name or errors): 3']);

  // A failure is a toast in the interface's language; nothing stays busy.
  const f = await page({ answers: {
    share_check: { path: '/data/new', old_files: 0, new_files: 0, warnings: [] },
    set_share_dir: new Error('BUSY|另一个操作正在进行，请稍候'), list_vms: () => f.S.vms,
  } });
  await f.act('share-default', { id: VM.id });
  await f.act('share-do', { id: VM.id });
  assert.equal(f.S.busy, '');
  assert.deepEqual(f.toasts, ['Another operation is in progress. Please wait.']);
});

test('open: open_share_dir, its refusal in a toast', async () => {
  const p = await page({ answers: { open_share_dir: new Error('SHARE_NONE|这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上') } });
  await p.act('open-share', { id: VM.id });
  assert.deepEqual(p.calls, [['open_share_dir', { id: VM.id }]]);
  assert.deepEqual(p.toasts, ['This virtual machine has no shared folder yet; it gets one at its next start']);
});
