// The bridge's settings dialog on the page: display state, markup and the commands it sends.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, memoryStorage, SHELL, consolePage } = require('../ui/load.js');

async function page(replies = {}, lang = 'zh') {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push([cmd, JSON.parse(JSON.stringify(args || {}))]);
    const r = replies[cmd];
    if (r instanceof Error) throw r;
    return typeof r === 'function' ? r(args) : (r === undefined ? null : r);
  };
  const p = await loadPage({ storage: memoryStorage({ 'pexil.lang': lang }), modules: [SHELL, 'tips.js', 'hostx.js'],
    globals: { core: { invoke, listen() {} } } });
  p.calls = calls;
  return p;
}

test('display state follows enabled and the status, unknown statuses wait', async () => {
  const p = await page();
  for (const [h, st] of [[{}, 'off'], [{ enabled: false, status: 'ok' }, 'off'], [{ enabled: true, status: 'ok' }, 'ok'],
    [{ enabled: true, status: 'error' }, 'error'], [{ enabled: true, status: 'odd' }, 'waiting'], [{ enabled: true }, 'waiting']]) {
    p.ctx.h = h;
    assert.equal(p.ev('hostxSt(h)'), st, JSON.stringify(h));
  }
});

test('the dialog: off shows fields and turn-on only; on shows status, usage and both buttons', async () => {
  const p = await page();
  p.ev(`S.vms = { vms: [{ id: 'a', hostx: { enabled: false, dir: 'C:\\\\p<x>' } },
    { id: 'b', hostx: { enabled: true, status: 'ok', active: 2, cli: ['c1', 'c2', 'c3'], mount: '~/Host/p' } }] }`);
  const off = p.ev("hostxDialog({ type: 'hostx', id: 'a', form: {} }, hxVm('a'))");
  assert.match(off, /value="C:\\p&lt;x&gt;"/);
  assert.match(off, /value="claude cc"/);
  assert.doesNotMatch(off, /runrow|hx-use|hostx-launch/);
  assert.match(off, /data-act="hostx-save" data-id="a" data-on="1">开启</);
  const on = p.ev("hostxDialog({ type: 'hostx', id: 'b', form: { cli: 'typed' } }, hxVm('b'))");
  assert.match(on, /已就绪 · 2 条命令在执行/);
  assert.match(on, /项目目录已挂到 ~\/Host\/p/);
  assert.match(on, /c1   # 也可以用 c2 \/ c3\nc1 --pexil-check   # 检查每一段是否正常/);
  assert.match(on, /value="typed"/);
  assert.match(on, /data-act="hostx-launch" data-id="b">/);
  assert.match(on, /data-on="">关闭本机执行/);
  const waiting = p.ev("hostxDialog({ type: 'hostx', id: 'b', form: {} }, { hostx: { enabled: true, status: 'waiting', cli: ['only'] } })");
  assert.match(waiting, /\nonly\n/);
  assert.match(waiting, /data-act="hostx-launch" data-id="b" disabled/);
});

test('turning off sends the stored folder and null for untouched fields; a refusal stays in the dialog', async () => {
  const p = await page({ hostx_set: new Error('启动命令只能写一行') });
  p.ev("S.vms = { vms: [{ id: 'b', hostx: { enabled: true, dir: '/srv/p', cmd: 'x' } }] }; S.dialog = { type: 'hostx', id: 'b', form: {} }");
  await p.ev("hostxSave({ id: 'b', on: '' })");
  assert.deepEqual(p.calls[0], ['hostx_set', { id: 'b', enabled: false, dir: '/srv/p', cmd: null, cli: null }]);
  assert.equal(p.ev('S.dialog.err'), '启动命令只能写一行');
  assert.equal(p.ev('S.dialog.saving'), false);
});

test('a saved setting is said once the machine list shows it', async () => {
  // The native side's setting: hostx_set changes it, list_vms reads it.
  let enabled = false;
  const vm = { id: 'b', name: 'B', state: 'running', lan: [], unstable: null, hostx: { enabled: false, dir: '/srv/p' } };
  const p = await consolePage({ vms: [vm], selected: 'b', answers: {
    hostx_set: (a) => { enabled = a.enabled; return null; },
    list_vms: () => ({ vms: [Object.assign({}, vm, { hostx: { enabled, dir: '/srv/p' } })], selected: 'b' }),
  } });
  p.ev('render = () => {}');
  // The setting as the page held it when each toast came.
  const shown = [];
  p.ctx.__shown = shown;
  p.ev('toast = (m) => { __shown.push(JSON.stringify([m, S.vms.vms[0].hostx.enabled])); }');
  p.S.dialog = { type: 'hostx', id: 'b', form: {} };
  await p.ev("hostxSave({ id: 'b', on: '1' })");
  assert.deepEqual(shown.map((s) => JSON.parse(s)), [[p.t('hx.saved_on'), true]]);
});

test('a cancelled folder picker opens nothing and shows no error', async () => {
  const p = await page({ hostx_pick_dir: null });
  p.ev("S.dialog = { type: 'hostx', id: 'b', form: {} }");
  await p.ev("hostxLaunch({ id: 'b' })");
  assert.deepEqual(p.calls.map((c) => c[0]), ['hostx_pick_dir']);
  assert.equal(p.calls[0][1].prompt, '选择要用 Claude Code 打开的文件夹');
  assert.equal(p.ev('S.dialog.err'), '');
  const q = await page({ hostx_pick_dir: '/srv/p' });
  q.ev("S.dialog = { type: 'hostx', id: 'b', form: {} }");
  await q.ev("hostxLaunch({ id: 'b' })");
  assert.deepEqual(q.calls[1], ['hostx_open_terminal', { id: 'b', dir: '/srv/p' }]);
});

test('the status says its reason by its code: the native words in Chinese, the page\'s in English', async () => {
  const vms = `S.vms = { vms: [{ id: 'b', hostx: { enabled: true, status: 'error',
    why: 'VM_SSH_REFUSED|虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）' } }] }`;
  for (const [lang, said] of [['zh', '虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）'],
    ['en', "The virtual machine's ssh refused the login (it may not have its password yet; try again shortly)"]]) {
    const p = await page({}, lang);
    p.ev(vms);
    const html = p.ev("hostxDialog({ type: 'hostx', id: 'b', form: {} }, hxVm('b'))");
    assert.ok(html.includes(p.ev('esc')(said)), `${lang}: ${html}`);
    assert.doesNotMatch(html, /VM_SSH_REFUSED/);
  }
});
