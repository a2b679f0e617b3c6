// The Feishu piece under node with the page's own chat view: binding, relaying and unbinding
// against sim/service and its Feishu side (commands in, cards out), the page's native side a
// recording stand-in that passes `feishu_api` to the service as the native client would.
// Also the pure parts (device id, question answers, fitting a turn) and the relay loop's
// pacing on a virtual clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const vm = require('node:vm');
const { loadPage, memoryStorage, PAGE } = require('./load.js');

const VM = 'vm1';
const SID = '0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b';
const OTHER = '1c9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b';
const HANG_GUARD = 20000;

/* ---------- sim/service ---------- */

let sim = null;
async function startSim() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-fs-sim-'));
  const child = spawn('python3', [path.join(__dirname, '..', '..', 'sim', 'service', 'simsvc.py'), '--dir', dir, '--exit-on-eof'],
    { stdio: ['pipe', 'pipe', 'inherit'], env: Object.assign({}, process.env, { PYTHONDONTWRITEBYTECODE: '1' }) });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (c) => reject(new Error('sim/service ended: ' + c)));
  });
  const control = JSON.parse(line).control;
  const ctl = async (method, p, body) => {
    const r = await fetch(control + p, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  const inst = await ctl('POST', '/_sim/instances', { name: 'fs', tls: false });
  const tokens = await ctl('POST', '/_sim/tokens', { email: 'user@example.test' });
  return { child, dir, ctl, base: inst.base, token: tokens.access_token };
}

// The native side's feishu_api: the same path and method rules, errors as "CODE|message".
function feishuApi(args) {
  const { method, path: p, body } = args;
  if (!/^\/api\/feishu(\/[A-Za-z0-9/_?=&-]*)?$/.test(p)) return Promise.reject(new Error('不支持的接口'));
  return fetch(sim.base + p, {
    method,
    headers: Object.assign({ Authorization: 'Bearer ' + sim.token }, body == null ? {} : { 'Content-Type': 'application/json' }),
    body: body == null ? undefined : JSON.stringify(body),
  }).then(async (r) => {
    const v = await r.json().catch(() => null);
    if (r.ok) return v;
    throw new Error(`${(v && v.code) || 'HTTP'}|${(v && v.error) || r.status}`);
  });
}

async function until(what, fn) {
  const end = Date.now() + HANG_GUARD;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('still waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/* ---------- the page ---------- */

// This computer's chat preference is the mode that skips every permission question.
const PREFS = JSON.stringify({ model: 'sonnet', effort: 'high', mode: 'bypassPermissions' });

async function relayPage({ answers = {}, storage = memoryStorage({ 'pexil.lang': 'zh', 'pexil.chat.prefs': PREFS }) } = {}) {
  const calls = [];
  const listeners = {};
  const core = {
    present: true,
    invoke: async (cmd, args) => {
      calls.push([cmd, args === undefined ? args : JSON.parse(JSON.stringify(args))]);
      if (cmd === 'feishu_api') return feishuApi(args);
      const a = answers[cmd];
      if (typeof a === 'function') return a(args);
      if (a instanceof Error) throw a;
      return a === undefined ? null : a;
    },
    listen: async (name, cb) => { listeners[name] = cb; return () => {}; },
  };
  const p = await loadPage({ storage, modules: PAGE, globals: { core, fetch, setInterval: () => 0, TextDecoder, atob, Blob } });
  p.calls = calls;
  p.answers = answers;
  p.toasts = [];
  p.ctx.__toasts = p.toasts;
  p.ev('toast = (m) => { __toasts.push(m); }; render = () => {};');
  p.S = p.ev('S');
  p.F = p.ev('F');
  p.C = p.ev('C');
  p.S.session = { logged_in: true, email: 'user@example.test', server_url: sim ? sim.base : '', app_version: '0' };
  p.S.vms = { vms: [{ id: VM, name: 'Box', state: 'running', vpn: 'up', hostx: { enabled: false } }], selected: VM };
  p.act = (name, data = {}) => p.ev('ACT')[name](data);
  p.emit = (name, payload) => listeners[name]({ event: name, payload });
  // The agent's output of a session as the native side forwards it.
  p.out = (sid, ...lines) => p.emit('chat-ev', { vm: VM, sid, lines: lines.map((l) => JSON.stringify(l)), end: false });
  p.sent = () => calls.filter((c) => c[0] === 'chat_send').map((c) => JSON.parse(c[1].line));
  pages.push(p);
  return p;
}
// A test that fails midway leaves no relay polling the service for the next one.
const pages = [];
test.afterEach(() => { for (const p of pages.splice(0)) p.F.loop = 0; });

// Back to the defaults, with a fresh login (the reset forgets the tokens).
async function resetSim() {
  await sim.ctl('POST', '/_sim/reset');
  sim.token = (await sim.ctl('POST', '/_sim/tokens', { email: 'user@example.test' })).access_token;
}
const cards = () => sim.ctl('GET', '/_sim/feishu/cards');
const fromFeishu = (cmd) => sim.ctl('POST', '/_sim/feishu/message', cmd);
const cardFor = (req) => until('the ack of ' + req, async () => (await cards()).find((c) => c.req === req));

async function bind(p) {
  await p.act('fs-bind');
  assert.equal(p.S.dialog.stage, 'wait', p.S.dialog.err);
  const scan = p.calls.find((c) => c[0] === 'feishu_scan')[1];
  assert.match(scan.url, /^https:\/\/open\.feishu\.cn\//);
  const { redirect } = await sim.ctl('POST', '/_sim/feishu/scan', { name: '张三' });
  assert.ok(redirect.startsWith(scan.redirect + '?'));
  // The native side catches the redirect and reports its codes.
  const q = new URL(redirect).searchParams;
  p.emit('feishu-scan', { code: q.get('code') || '', state: q.get('state') || '', error: q.get('error') || '' });
  await until('the binding', () => p.F.st && p.F.st.bound);
}

// A fresh stand-in and a bound page whose machine has one idle session, followed from Feishu
// when asked.
async function boundPage({ follow = false } = {}) {
  await resetSim();
  const p = await relayPage({ answers: { chat_list: [{ id: SID, title: 't', cwd: '/home/vmuser/p', mtime: 1 }], chat_history: [] } });
  await bind(p);
  p.emit('chat-states', { vm: VM, states: { [SID]: { state: 'idle', since: 1 } } });
  if (follow) {
    await sim.ctl('POST', '/_sim/feishu/follow', { keys: [`${VM}/${SID}`] });
    await until('the followed session', () => p.F.follow.has(`${VM}/${SID}`));
  }
  return p;
}

test.before(async () => { sim = await startSim(); });
test.after(() => { if (sim) { sim.child.stdin.end(); sim.child.kill(); fs.rmSync(sim.dir, { recursive: true, force: true }); } });

test('binding through the stand-in: the scan caught, the status bound, the relay polling; a refused scan', async () => {
  await resetSim();
  const p = await relayPage();
  // Refused on the phone: the dialog says so and nothing is bound.
  await p.act('fs-bind');
  const { redirect } = await sim.ctl('POST', '/_sim/feishu/scan', { deny: true });
  const q = new URL(redirect).searchParams;
  p.emit('feishu-scan', { code: '', state: q.get('state'), error: q.get('error') });
  assert.equal(p.S.dialog.stage, 'err');
  assert.equal(p.S.dialog.err, '未完成授权，请重新扫码');
  // A window whose page did not load says why, instead of waiting for the scan.
  await p.act('fs-bind');
  p.emit('feishu-scan', { error: 'load_failed', message: 'Error resolving "open.feishu.cn"' });
  assert.equal(p.S.dialog.stage, 'err');
  assert.equal(p.S.dialog.err, '飞书授权页面没有打开：Error resolving "open.feishu.cn"');

  await bind(p);
  assert.equal(p.S.dialog, null);
  assert.deepEqual(p.toasts, ['已绑定飞书：张三']);
  assert.equal(p.F.st.name, '张三');
  assert.ok(p.F.loop > 0, 'the relay runs once bound');
  const posts = await until('the hello', async () => (await sim.ctl('GET', '/_sim/data')).feishu.posts.find((x) => x.vms));
  assert.equal(posts.dev, p.F.dev);
  assert.deepEqual(posts.vms.map((v) => [v.id, v.net]), [[VM, '已连接']]);
  assert.equal(posts.vms[0].def.mode, 'default', 'the permission-skipping preference is not offered to Feishu');

  // The settings page shows the binding and the reminder switches.
  const rows = p.ev('setItems()');
  assert.ok(rows.some((r) => r.kw === 'fs.kw' && r.title === '已绑定：张三' && /fs-unbind-ask/.test(r.ctl)));
  assert.equal(rows.filter((r) => r.c === 'feishu_n').length, 2);
  await p.act('fs-pref', { k: 'n_ask' });
  assert.equal(p.F.st.n_ask, false);
});

test('a message from Feishu reaches the session in the chat view, the reply comes back as a card; a permission answered from Feishu', async () => {
  await resetSim();
  const p = await relayPage({ answers: { chat_list: [{ id: SID, title: '旧会话', cwd: '/home/vmuser/p', mtime: 5 }], chat_history: [] } });
  await bind(p);
  // The user has the session open on this computer.
  p.C.vm = VM;
  p.C.cur = SID;
  const view = p.ev('sessOf')(SID);
  p.emit('chat-states', { vm: VM, states: { [SID]: { state: 'idle', since: 1 } } });

  const note = Buffer.from('第一行\n第二行').toString('base64');
  const { id: req } = await fromFeishu({ t: 'send', vm: VM, sid: SID, args: { text: '你好', atts: [{ name: 'a.txt', type: 'text/plain', data: note }] } });
  const ack = await cardFor(req);
  assert.equal(ack.ok, true, JSON.stringify(ack));
  assert.ok(p.calls.some((c) => c[0] === 'chat_attach' && c[1].id === VM && c[1].sid === SID), 'a live session is attached first');
  const msg = p.sent().find((m) => m.type === 'user');
  assert.deepEqual(msg.message.content, [{ type: 'text', text: '<file name="a.txt">\n第一行\n第二行\n</file>' }, { type: 'text', text: '你好' }],
    'the message and its file as the chat view writes them');
  assert.equal(msg._t, undefined, 'the records\' own fields stay here');
  assert.ok(view.entries.some((e) => e.uuid === msg.uuid) && view.busy, 'the chat view shows the message from Feishu');

  // The agent answers on the session's output: the Feishu side gets the reply card.
  p.out(SID,
    { type: 'assistant', uuid: 'a1', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: '你好！要我做什么？' }] } },
    { type: 'result', subtype: 'success', duration_ms: 1200 });
  const reply = await until('the reply card', async () => (await cards()).find((c) => c.t === 'turn' && c.state === 'done'));
  assert.equal(reply.text, '你好！要我做什么？');
  assert.equal(reply.sid, SID);

  // A permission request becomes a card; answering it in Feishu answers the agent.
  p.out(SID, { type: 'control_request', request_id: 'rq1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'ls -la' },
    permission_suggestions: [{ type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'ls:*' }] },
      { type: 'setMode', mode: 'bypassPermissions', destination: 'session' }] } });
  const ask = await until('the request card', async () => (await cards()).find((c) => c.t === 'ask'));
  assert.deepEqual(ask.ask, { id: 'rq1', kind: 'bash', line: 'Claude 请求在虚拟机中执行命令', detail: 'ls -la', always: '在此项目中始终允许 ls' });
  const { id: ans } = await fromFeishu({ t: 'answer', vm: VM, sid: SID, args: { ask: 'rq1', c: 'always' } });
  assert.equal((await cardFor(ans)).ok, true);
  const resp = p.sent().find((m) => m.type === 'control_response');
  assert.equal(resp.response.request_id, 'rq1');
  assert.equal(resp.response.response.behavior, 'allow');
  assert.deepEqual(resp.response.response.updatedPermissions, [{ type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'ls:*' }] }],
    'the suggestion to skip every permission is not taken from Feishu');
  // The chat host reports the answer on the session's output.
  p.out(SID, { type: 'pexil', event: 'answered', request_id: 'rq1', behavior: 'allow', always: true });
  const asked = await until('the answered card', async () => (await cards()).find((c) => c.t === 'asked'));
  assert.deepEqual([asked.ask_id, asked.result, asked.where], ['rq1', 'always', 'feishu']);
});

test('the chat view\'s own sending and answering reach Feishu; a followed session stays attached when the view leaves it', async () => {
  const p = await boundPage({ follow: true });
  p.C.vm = VM;
  p.C.cur = SID;
  const view = p.ev('sessOf')(SID);
  view.live = true;

  await p.ev('chatSendMsg')(view, p.ev('userMsg')('在电脑上问', []));
  const user = await until('the user card', async () => (await cards()).find((c) => c.t === 'user'));
  assert.deepEqual([user.sid, user.text], [SID, '在电脑上问']);
  assert.ok((await cards()).some((c) => c.t === 'turn' && c.state === 'running'), 'the turn shows as running at once');

  // A request refused on this computer: Feishu hears where and why.
  p.out(SID, { type: 'control_request', request_id: 'rq9', request: { subtype: 'can_use_tool', tool_name: 'WebFetch', input: { url: 'https://example.test/' } } });
  await until('the request card', async () => (await cards()).find((c) => c.t === 'ask'));
  view.ask = { id: 'rq9', tool: 'WebFetch', input: { url: 'https://example.test/' }, sugg: [], deny: '不要访问' };
  await p.ev('chatAnswer')('deny');
  p.out(SID, { type: 'pexil', event: 'answered', request_id: 'rq9', behavior: 'deny' });
  const asked = await until('the answered card', async () => (await cards()).find((c) => c.t === 'asked'));
  assert.deepEqual([asked.result, asked.where, asked.reason], ['deny', 'pc', '不要访问']);

  // Leaving the followed session on this computer keeps its stream for Feishu.
  p.ev('chatNew')();
  assert.ok(!p.calls.some((c) => c[0] === 'chat_detach'), 'the followed session is not detached');
});

test('refusals: machines and sessions the binding does not cover, choices not offered, no permission bypass; a question takes the text written', async () => {
  const p = await boundPage();
  p.answers.chat_meta = new Error('VM_CONN_TIMEOUT|连接虚拟机超时');
  const refused = async (cmd, err) => {
    const { id } = await fromFeishu(cmd);
    const a = await cardFor(id);
    assert.equal(a.ok, false, JSON.stringify([cmd, a]));
    assert.equal(a.err, err, JSON.stringify(cmd));
  };
  await sim.ctl('POST', '/_sim/feishu/follow', { keys: [`${VM}/${SID}`] });
  await until('the followed session', () => p.F.follow.has(`${VM}/${SID}`));
  await refused({ t: 'send', vm: 'elsewhere', sid: SID, args: { text: 'x' } }, '这台电脑上找不到这台虚拟机');
  await refused({ t: 'send', vm: VM, sid: OTHER, args: { text: 'x' } }, '这台虚拟机上没有这个会话');
  await refused({ t: 'sess', vm: VM, sid: '../etc', args: { op: 'delete' } }, '会话编号不对');
  await refused({ t: 'vm', vm: 'elsewhere', args: { op: 'stop' } }, '这台电脑上找不到这台虚拟机');
  await refused({ t: 'sess', vm: VM, sid: SID, args: { op: 'set', mode: 'bypassPermissions' } }, '不支持的模式');
  await refused({ t: 'sess', vm: VM, sid: SID, args: { op: 'pin' } }, '连接虚拟机超时');

  // A request that offers no rule cannot be answered "always"; a question takes what was
  // written when it names no option, as the card's own-answer field does.
  p.out(SID, { type: 'control_request', request_id: 'rq2', request: { subtype: 'can_use_tool', tool_name: 'WebFetch', input: { url: 'https://example.test/' } } });
  await refused({ t: 'answer', vm: VM, sid: SID, args: { ask: 'rq2', c: 'always' } }, '不支持的选择');
  await refused({ t: 'answer', vm: VM, sid: SID, args: { ask: 'rq2', c: 'plan-go' } }, '不支持的选择');
  p.out(SID, { type: 'pexil', event: 'answered', request_id: 'rq2', behavior: 'deny' },
    { type: 'control_request', request_id: 'rq3', request: { subtype: 'can_use_tool', tool_name: 'AskUserQuestion',
      input: { questions: [{ question: '用哪种语言？', options: [{ label: 'Go' }, { label: 'Rust' }] }] } } });
  assert.equal(p.sent().filter((m) => m.type === 'control_response').length, 0, 'nothing refused reached the agent');
  const { id: said } = await fromFeishu({ t: 'send', vm: VM, sid: SID, args: { text: 'Zig，都不合适' } });
  assert.equal((await cardFor(said)).ok, true);
  const answer = p.sent().find((m) => m.type === 'control_response');
  assert.deepEqual([answer.response.request_id, answer.response.response.updatedInput.answers], ['rq3', { '用哪种语言？': 'Zig，都不合适' }]);

  // A session started from Feishu never runs in the permission-skipping mode, even when it
  // is this computer's preference or asked for.
  const { id: made } = await fromFeishu({ t: 'new', vm: VM, args: { text: '新任务', mode: 'bypassPermissions' } });
  const created = await until('the created card', async () => (await cards()).find((c) => c.t === 'created'));
  assert.equal(created.meta.mode, 'default');
  const start = p.calls.find((c) => c[0] === 'chat_start')[1];
  assert.equal(start.opts.mode, 'default');
  assert.deepEqual(start.opts.first.message.content, [{ type: 'text', text: '新任务' }], 'the first message goes as the message itself');
  assert.ok(made);

  // Keys of machines not on this computer are not followed.
  p.ev('fsSetFollow')([`elsewhere/${SID}`, `${VM}/${SID}`, `${VM}/${created.sid}`, 'bad key']);
  assert.deepEqual([...p.F.follow].sort(), [`${VM}/${SID}`, `${VM}/${created.sid}`].sort());
});

test('reports about a session the relay has no row of wait for the machine\'s rows to be read again, then carry its title', async () => {
  await resetSim();
  let rows = [{ id: SID, title: 't', project: 'p', cwd: '/home/vmuser/p', mtime: 1 }];
  const p = await relayPage({ answers: { chat_list: () => rows, chat_history: [] } });
  await bind(p);
  p.emit('chat-states', { vm: VM, states: { [SID]: { state: 'idle', since: 1 } } });
  const reads = () => p.calls.filter((c) => c[0] === 'chat_list').length;
  const before = reads();
  // A session begun in the machine's terminal a moment ago: its state comes before its row.
  rows = rows.concat({ id: OTHER, title: '终端里开的', project: 'tools', cwd: '/home/vmuser/tools', mtime: 2 });
  p.emit('chat-states', { vm: VM, states: { [SID]: { state: 'idle', since: 1 },
    [OTHER]: { state: 'waiting', ask: { id: 'rq7', tool: 'Bash', input: { command: 'make' } } } } });
  const ask = await until('the request card', async () => (await cards()).find((c) => c.t === 'ask' && c.sid === OTHER));
  assert.deepEqual([ask.meta.title, ask.meta.project, ask.ask.detail], ['终端里开的', 'tools', 'make']);
  assert.equal(reads(), before + 1, 'the rows were read once more, once');
  // Its answer on this computer follows, in order, with no second read.
  p.emit('chat-states', { vm: VM, states: { [SID]: { state: 'idle', since: 1 }, [OTHER]: { state: 'running' } } });
  const asked = await until('the answered card', async () => (await cards()).find((c) => c.t === 'asked' && c.sid === OTHER));
  assert.deepEqual([asked.ask_id, asked.result, asked.where], ['rq7', 'gone', 'pc']);
  assert.equal(reads(), before + 1);
});

test('unbinding: the service forgets the binding, the relay stops and lets go of its sessions', async () => {
  const p = await boundPage({ follow: true });

  await p.act('fs-unbind-ask');
  assert.equal(p.S.dialog.type, 'fs-unbind');
  await p.act('fs-unbind');
  assert.equal(p.S.dialog, null);
  assert.equal(p.toasts.at(-1), '已解除绑定');
  assert.equal(p.F.loop, 0);
  assert.equal(p.F.follow.size, 0);
  assert.ok(p.calls.some((c) => c[0] === 'chat_detach' && c[1].sid === SID));
  assert.equal((await sim.ctl('GET', '/_sim/data')).feishu.users['user@example.test'].bound, false);
  const rows = p.ev('setItems()');
  assert.ok(rows.some((r) => r.title === '绑定飞书' && /data-act="fs-bind"/.test(r.ctl)));
  assert.equal(rows.filter((r) => r.c === 'feishu_n').length, 0);
});

test('device id, question answers and fitting a turn', async () => {
  const st = memoryStorage({ 'pexil.feishu.dev': 'abc' });
  const p = await loadPage({ storage: st, modules: PAGE, globals: {} });
  const id = p.ev('F.dev');
  assert.match(id, /^[a-z0-9]{12}$/);
  assert.equal(st.map.get('pexil.feishu.dev'), id);
  const again = await loadPage({ storage: st, modules: PAGE, globals: {} });
  assert.equal(again.ev('F.dev'), id, 'a valid stored id stays');

  const ask = { input: { questions: [
    { question: 'A?', options: [{ label: 'a1' }, { label: 'a2' }] },
    { question: 'B?', multiSelect: true, options: [{ label: 'b1' }, { label: 'b2' }, { label: 'b3' }] },
  ] } };
  assert.deepEqual(JSON.parse(JSON.stringify(p.ev('fsQAnswers')(ask, '2\n1 3'))), { 'A?': 'a2', 'B?': 'b1, b3' });
  // Numbers a question cannot take, and words, are the answer as written.
  assert.deepEqual(JSON.parse(JSON.stringify(p.ev('fsQAnswers')(ask, '1 2\n1'))), { 'A?': '1 2', 'B?': 'b1' }, 'several numbers for a single choice');
  assert.deepEqual(JSON.parse(JSON.stringify(p.ev('fsQAnswers')(ask, '随便'))), { 'A?': '随便', 'B?': '随便' });

  const big = { id: 'u1', state: 'done', took: 1, items: Array.from({ length: 10 }, (_, i) => ({ k: 'text', text: String(i).repeat(5000) })) };
  const fit = p.ev('fsFit')(big);
  assert.ok(p.ev('fsBytes')(fit) <= 40960);
  assert.equal(fit.items.at(-1).text, '9'.repeat(5000), 'the newest items stay');
  assert.equal(fit.items.length, 8);
});

/* ---------- the relay loop on a virtual clock ---------- */

// Timers and Date.now of a page on a clock that moves only when told; `sleep` moves it with
// no timer running (the computer asleep), as a browser then fires an overdue interval once.
function virtualClock() {
  let now = 1_000_000;
  let seq = 0;
  const timers = [];
  const settle = () => new Promise((r) => setImmediate(r));
  const add = (fn, ms, every) => { timers.push({ id: ++seq, at: now + Math.max(0, ms || 0), fn, every }); return seq; };
  return {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => { const i = timers.findIndex((x) => x.id === id); if (i >= 0) timers.splice(i, 1); },
    sleep: (ms) => { now += ms; },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        const x = timers[0];
        if (!x || x.at > end) break;
        now = Math.max(now, x.at);
        if (x.every) x.at = now + x.every; else timers.shift();
        x.fn();
      }
      now = end;
      await settle();
    },
  };
}

// A bound page whose service answers from the test: each relay poll waits for the test.
async function clockPage(clock) {
  const polls = [];
  const api = [];
  let status = { available: true, bound: true, name: 'n', bound_at: '', n_ask: true, n_done: true };
  const core = {
    present: true,
    invoke: (cmd, args) => {
      if (cmd !== 'feishu_api') return Promise.resolve(cmd === 'feishu_host' ? 'pc' : null);
      api.push({ at: clock.now(), method: args.method, path: args.path });
      if (args.method === 'GET' && args.path.startsWith('/api/feishu/relay')) {
        return new Promise((resolve, reject) => polls.push({ at: clock.now(), resolve, reject }));
      }
      return Promise.resolve(args.path === '/api/feishu' ? status : { ok: true });
    },
    listen: async () => () => {},
  };
  // The clock is in place before the page's modules start their timers.
  const p = await loadPage({
    modules: PAGE,
    globals: { core, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, setInterval: clock.setInterval },
    before: (ctx) => { ctx.__now = clock.now; vm.runInContext('Date.now = () => __now()', ctx); },
  });
  p.ev('S').session = { logged_in: true };
  p.F = p.ev('F');
  p.polls = polls;
  p.api = api;
  p.setStatus = (s) => { status = s; };
  return p;
}

const idle = { follow: [], cmds: [] };

test('relay loop pacing on a virtual clock: a quick empty poll waits 1 s, failures back off to 15 s, a refusal stops it', async () => {
  const clock = virtualClock();
  const p = await clockPage(clock);
  await clock.advance(3000);
  assert.ok(p.F.loop > 0, 'bound: the relay runs');
  assert.equal(p.polls.length, 1);

  // An empty answer within a second: the next poll a second later, not sooner.
  p.polls[0].resolve(idle);
  await clock.advance(999);
  assert.equal(p.polls.length, 1);
  await clock.advance(1);
  assert.equal(p.polls.length, 2);
  // A long poll that ends after a second (or brings work): the next one at once.
  await clock.advance(25000);
  p.polls[1].resolve(idle);
  await clock.advance(0);
  assert.equal(p.polls.length, 3);
  assert.equal(p.polls[2].at - p.polls[1].at, 25000);

  // Failures: 2, 4, 8, then 15 s between tries; a success starts over at 2 s.
  const waits = [];
  for (let i = 0; i < 5; i++) {
    const t0 = clock.now();
    const n = p.polls.length;
    p.polls.at(-1).reject(new Error('网络不通'));
    await clock.advance(15000);
    waits.push(p.polls[n].at - t0);
  }
  assert.deepEqual(waits, [2000, 4000, 8000, 15000, 15000]);
  p.polls.at(-1).resolve(idle);
  await clock.advance(1000);
  p.polls.at(-1).reject(new Error('网络不通'));
  await clock.advance(2000);
  assert.equal(p.polls.at(-1).at - p.polls.at(-2).at, 2000);

  // The service says the binding is gone: the relay stops and asks for the status 3 s later.
  p.setStatus({ available: true, bound: false });
  const n = p.polls.length;
  const before = p.api.filter((x) => x.path === '/api/feishu').length;
  p.polls.at(-1).reject(new Error('CONFLICT|未绑定飞书'));
  await clock.advance(2999);
  assert.equal(p.F.loop, 0);
  assert.equal(p.api.filter((x) => x.path === '/api/feishu').length, before);
  await clock.advance(1);
  assert.equal(p.api.filter((x) => x.path === '/api/feishu').length, before + 1);
  await clock.advance(60000);
  assert.equal(p.polls.length, n, 'no poll once unbound');
});

test('waking from sleep: a new poll starts within 5 s without waiting for the old one, and only one loop goes on', async () => {
  const clock = virtualClock();
  const p = await clockPage(clock);
  await clock.advance(3000);
  const gen = p.F.loop;
  const old = p.polls[0];
  // The computer sleeps for a minute while the long poll is held; it never comes back.
  clock.sleep(60000);
  await clock.advance(5000);
  assert.equal(p.polls.length, 2, 'a new poll after waking');
  assert.ok(p.polls[1].at - old.at <= 65000);
  assert.notEqual(p.F.loop, gen, 'a new generation');

  // The old request ends at last: its loop stops; the new one keeps its pace.
  old.resolve(idle);
  p.polls[1].resolve(idle);
  await clock.advance(1000);
  assert.equal(p.polls.length, 3);
  p.polls[2].resolve(idle);
  await clock.advance(1000);
  assert.equal(p.polls.length, 4, 'one loop, one poll a second');
  // A short gap between ticks (no sleep) restarts nothing.
  await clock.advance(10000);
  assert.equal(p.polls.length, 4);
});
