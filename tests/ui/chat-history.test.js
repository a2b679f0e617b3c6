// The chat view's history and project pieces under node: what rewinds, resends, retries and
// forks send to the agent and what stays in the view when the agent refuses; which versions
// the switcher shows and what continuing from one writes; the project dialog's edits and
// their failures; the auto-memory switch; usage counted by the user's own days.
'use strict';
// Usage is counted by local day: these tests live in UTC+8.
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
const VM = { id: 'vm1', name: 'Box', state: 'running', vpn: 'up', routes: [], lan: [] };
const flush = () => new Promise((r) => setImmediate(r));

// A chat page whose agent answers control requests from `replies` (subtype → response, or a
// function of the request); every line written to the agent is kept in `p.sent`.
async function page({ replies = {}, answers = {} } = {}) {
  const ans = Object.assign({ chat_attach: null, chat_reset: null, chat_watch: null, chat_meta: null, chat_detach: null }, answers);
  const p = await consolePage({ answers: ans, vms: [VM], selected: VM.id });
  p.answers = ans;
  p.ev('render = () => {}');
  p.C = p.ev('C');
  p.C.vm = VM.id;
  p.sess = (sid) => p.ev('sessOf')(sid);
  p.sent = [];
  p.replies = replies;
  ans.chat_send = (args) => {
    const o = JSON.parse(args.line);
    p.sent.push(o);
    if (o.type === 'control_request') {
      const r = p.replies[o.request.subtype];
      const resp = typeof r === 'function' ? r(o.request) : r || {};
      queueMicrotask(() => p.ev('onLine')(p.sess(args.sid), { type: 'control_response', response: { request_id: o.request_id, subtype: 'success', response: resp } }));
    }
    return null;
  };
  // A started session reports its process at once, as the chat host does.
  ans.chat_start = ans.chat_start || ((args) => { p.ev('onLine')(p.sess(args.sid), { type: 'pexil', event: 'run' }); return null; });
  p.ctrls = () => p.sent.filter((o) => o.type === 'control_request').map((o) => o.request);
  p.calls.length = 0;
  return p;
}

const T0 = '2026-12-01T10:00:00.000Z';
const at = (s) => new Date(Date.parse(T0) + s * 1000).toISOString();
const IMG = { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } };
const FILE = { type: 'text', text: '<file name="notes.md">\n# notes\n</file>' };
const user = (uuid, content, s) => ({ type: 'user', uuid, timestamp: at(s), message: { role: 'user', content } });
const asst = (uuid, content, s) => ({ type: 'assistant', uuid, timestamp: at(s), message: { id: 'm-' + uuid, role: 'assistant', content } });
const WRITE = { type: 'tool_use', id: 't1', name: 'Write', input: { file_path: '/home/vmuser/p/a.txt', content: 'x' } };
const FAILED = { type: 'tool_use', id: 't2', name: 'Edit', input: { file_path: '/home/vmuser/p/b.txt', old_string: 'a', new_string: 'b' } };

// s1: a first prompt with an image and a file that wrote one file (and failed to edit another),
// then a second prompt answered with text.
function conversation(p, { live = true } = {}) {
  const s = p.sess('s1');
  const hist = [
    user('u1', [IMG, FILE, { type: 'text', text: 'first' }], 0),
    asst('a1', [WRITE, FAILED], 1),
    user('r1', [{ type: 'tool_result', tool_use_id: 't1', content: 'ok' }, { type: 'tool_result', tool_use_id: 't2', content: 'no match', is_error: true }], 2),
    asst('a1b', [{ type: 'text', text: 'wrote it' }], 3),
    user('u2', [{ type: 'text', text: 'second' }], 10),
    asst('a2', [{ type: 'text', text: 'answer two' }], 11),
  ];
  for (const e of hist) p.ev('addEntry')(s, e);
  s.loaded = true;
  s.live = live;
  p.C.cur = 's1';
  p.C.list = [{ id: 's1', title: 'T', project: 'p', cwd: '/home/vmuser/p', host: null, mtime: 5, ctime: 1, pinned: true, state: 'idle' }];
  return s;
}

const uuids = (s) => plain(s.entries.map((e) => e.uuid));

test('rewind: files are undone only when later edits succeeded; nothing leaves the view until the agent rewound; the first message goes back whole', async () => {
  const p = await page({ replies: { rewind_conversation: { rewound: false, reason: 'turn in progress' } } });
  const s = conversation(p);
  const draw = (d) => p.ev('DLG')[d.type].draw(d);
  p.act('cm-rewind-ask', { k: 'u2' });
  assert.equal(p.S.dialog.n, 0);
  assert.match(draw(p.S.dialog), /此消息之后没有文件改动。/);
  await p.act('cv-rewind');
  await flush();
  assert.deepEqual(plain(p.ctrls()), [{ subtype: 'rewind_conversation', target_message_uuid: 'u2', last_seen_user_message_uuid: 'u2' }], 'no rewind_files without later changes');
  assert.deepEqual(p.toasts, ['无法回退：turn in progress']);
  assert.deepEqual(uuids(s), ['u1', 'a1', 'r1', 'a1b', 'u2', 'a2'], 'a refused rewind removes nothing');

  p.replies.rewind_conversation = { rewound: true, prefillText: 'first, as the agent keeps it' };
  p.sent.length = 0;
  p.act('cm-rewind-ask', { k: 'u1' });
  assert.equal(p.S.dialog.n, 1, 'one file written; the failed edit counts for nothing');
  assert.match(draw(p.S.dialog), /checked><span>同时撤销之后修改的 1 个文件/);
  await p.act('cv-rewind');
  await flush();
  assert.deepEqual(plain(p.ctrls()), [
    { subtype: 'rewind_files', user_message_id: 'u1' },
    { subtype: 'rewind_conversation', target_message_uuid: 'u1', last_seen_user_message_uuid: 'u2' },
  ]);
  assert.deepEqual(uuids(s), [], 'rewinding the first message empties the view');
  assert.equal(p.C.draft.text, 'first, as the agent keeps it');
  assert.deepEqual(plain(p.C.draft.atts), [
    { kind: 'image', name: 'image.png', mime: 'image/png', b64: 'iVBORw0KGgo=' },
    { kind: 'text', name: 'notes.md', text: '# notes' },
  ]);
  assert.equal(p.toasts.at(-1), '已回退到此消息之前，之后的文件改动已撤销');
  assert.equal(s.resent, true);
  // A replay of the old run after the rewind brings nothing back.
  p.ev('onLine')(s, asst('a2', [{ type: 'text', text: 'answer two' }], 11));
  assert.deepEqual(uuids(s), []);
});

test('edit, resend and retry: attachments kept and text replaced, files restored only when asked, busy refused, versions reloaded after the turn', async () => {
  const p = await page({ replies: { rewind_conversation: { rewound: true } }, answers: { chat_x: [] } });
  const s = conversation(p);
  p.act('cm-edit', { k: 'u1' });
  assert.equal(p.C.editing.text, 'first', 'the box holds the text without its attachments');
  assert.match(p.ev('msgsHtml')(s), /<textarea id="cv-edit" rows="3" data-cv-edit[^>]*>first<\/textarea>/);
  p.C.editing.text = 'first, <b>changed</b>';
  p.act('cv-edit-files');
  await p.act('cv-edit-send');
  await flush();
  assert.deepEqual(plain(p.ctrls().map((r) => r.subtype)), ['rewind_files', 'rewind_conversation']);
  const msg = p.sent.find((o) => o.type === 'user');
  assert.deepEqual(plain(msg.message.content), [IMG, FILE, { type: 'text', text: 'first, <b>changed</b>' }]);
  assert.notEqual(msg.uuid, 'u1');
  assert.deepEqual(uuids(s), [msg.uuid], 'the edited message replaces it and everything after it');
  assert.equal(p.C.editing, null);
  assert.equal(s.busy, true);

  p.act('cm-rewind-ask', { k: msg.uuid });
  assert.deepEqual([p.toasts, p.S.dialog], [['请等待当前回复完成'], null], 'refused while the turn runs');
  p.ev('onLine')(s, { type: 'result', subtype: 'success', duration_ms: 5 });
  assert.ok(p.calls.some((c) => c[0] === 'chat_x' && c[1].op === 'branches' && c[1].arg.sid === 's1'), 'a turn after a resend reloads the versions');
  assert.equal(s.resent, false);

  // Retry: the prompt before the reply, with its own content, files untouched.
  const q = await page({ replies: { rewind_conversation: { rewound: true } }, answers: { chat_x: [] } });
  const s2 = conversation(q);
  await q.act('cm-regen', { k: 'a2' });
  await flush();
  assert.deepEqual(plain(q.ctrls()), [{ subtype: 'rewind_conversation', target_message_uuid: 'u2', last_seen_user_message_uuid: 'u2' }]);
  assert.deepEqual(plain(q.sent.find((o) => o.type === 'user').message.content), [{ type: 'text', text: 'second' }]);
  assert.deepEqual(uuids(s2).slice(0, 4), ['u1', 'a1', 'r1', 'a1b']);

  // A session without a process is started first, with its own folder.
  const r = await page({ replies: { rewind_conversation: { rewound: true } }, answers: { chat_x: [] } });
  conversation(r, { live: false });
  await r.act('cm-regen', { k: 'a2' });
  await flush();
  const start = r.calls.find((c) => c[0] === 'chat_start');
  assert.equal(start[1].opts.cwd, '/home/vmuser/p');
  assert.equal(start[1].opts.first, undefined, 'made live without a message');
});

test('versions: position and ends of the switcher, the current version without loading, an older one read-only, continuing from it', async () => {
  const older = [user('u1', [{ type: 'text', text: 'first' }], 0), asst('a1', [{ type: 'text', text: 'one' }], 1),
    user('u2old', [{ type: 'text', text: 'second, before' }], 5), asst('a2old', [{ type: 'text', text: 'old answer' }], 6)];
  let hist = older;
  const p = await page({
    answers: {
      chat_x: (a) => (a.op === 'branches' ? [{ uuid: 'u2', idx: 1, sibs: [{ uuid: 'u2old', leaf: 'a2old' }, { uuid: 'u2', leaf: 'a2' }] }] : []),
      chat_history: () => (hist instanceof Error ? Promise.reject(hist) : hist),
    },
  });
  const s = conversation(p);
  await p.ev('hook')('chatLoadBranches', s);
  let html = p.ev('msgsHtml')(s);
  assert.match(html, /data-d="-1" title="上一个版本">‹<\/button><span>2 \/ 2<\/span>/);
  assert.match(html, /data-d="1" title="下一个版本" disabled>/, 'next is off on the newest version');
  assert.match(html, /data-act="cm-edit" data-k="u2"/);

  await p.act('cm-ver', { k: 'u2', d: '1' });
  assert.equal(p.calls.filter((c) => c[0] === 'chat_history').length, 0);

  hist = new Error('找不到会话记录');
  await p.act('cm-ver', { k: 'u2', d: '-1' });
  assert.equal(s.alt, null, 'a missing history keeps the live view');
  assert.deepEqual(p.toasts, ['找不到会话记录']);

  hist = older;
  await p.act('cm-ver', { k: 'u2', d: '-1' });
  const call = p.calls.filter((c) => c[0] === 'chat_history').at(-1)[1];
  assert.deepEqual([call.sid, call.n, call.leaf], ['s1', 200, 'a2old']);
  assert.equal(s.alt.idx, 0);
  html = p.ev('msgsHtml')(s.alt.view);
  assert.match(html, /old answer/);
  assert.match(html, /<span>1 \/ 2<\/span>/);
  assert.doesNotMatch(html, /cm-edit|cm-rewind-ask|cm-fork|cm-regen/, 'an older version offers no edit, rewind or fork');
  assert.match(p.ev('hook')('chatAltBar', s), /正在查看第 1 个版本（共 2 个）.*回到当前版本.*从此版本继续/);
  assert.equal(s.alt.view.openSteps, s.openSteps, 'fold states are shared with the live session');

  const loads = p.calls.filter((c) => c[0] === 'chat_history').length;
  await p.act('cm-ver', { k: 'u2old', d: '1' });
  assert.equal(s.alt, null, 'stepping onto the current version returns to the live view');
  assert.equal(p.calls.filter((c) => c[0] === 'chat_history').length, loads);

  await p.act('cm-ver', { k: 'u2', d: '-1' });
  await p.act('cv-alt-fork');
  const fork = p.calls.find((c) => c[0] === 'chat_x' && c[1].op === 'branch_fork')[1].arg;
  assert.deepEqual([fork.sid, fork.leaf], ['s1', 'a2old']);
  assert.match(fork.nsid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const r = p.C.list[0];
  assert.deepEqual([r.id, r.title, r.state, r.pinned, r.cwd], [fork.nsid, 'T（版本 1）', 'stopped', false, '/home/vmuser/p']);
  assert.ok(p.calls.some((c) => c[0] === 'chat_meta' && c[1].sid === fork.nsid && c[1].meta.title === 'T（版本 1）'));
  assert.equal(p.C.cur, fork.nsid);
  assert.equal(s.alt, null);
  assert.equal(p.toasts.at(-1), '已基于此版本新建会话');
});

test('fork: from a prompt it cuts there and leaves the prompt in the new composer; from a reply at the next prompt; from the last reply or whole, nothing is cut', async () => {
  const p = await page({ replies: { rewind_conversation: { rewound: true, prefillText: '' } }, answers: { chat_history: [] } });
  const s = conversation(p);
  const forkOf = async (k) => {
    p.sent.length = 0;
    const before = p.calls.length;
    if (k) await p.act('cm-fork', { k }); else await p.act('cm-fork-sess', { sid: 's1' });
    await flush();
    const start = p.calls.slice(before).find((c) => c[0] === 'chat_start')[1];
    return { start, ctrls: plain(p.ctrls()), sid: start.sid };
  };
  const a = await forkOf('u2');
  assert.deepEqual([a.start.opts.fork_from, a.start.opts.cwd, a.start.opts.mode], ['s1', '/home/vmuser/p', 'default']);
  assert.deepEqual(a.ctrls, [{ subtype: 'rewind_conversation', target_message_uuid: 'u2', last_seen_user_message_uuid: 'u2' }]);
  assert.ok(p.sent.every((o) => p.ev('sessOf')(a.sid)), 'the rewind goes to the new session');
  assert.equal(p.C.cur, a.sid);
  assert.equal(p.C.draft.text, 'second', 'the prompt forked from waits in the composer');
  const r = p.C.list.find((x) => x.id === a.sid);
  assert.deepEqual([r.title, r.pinned, r.state, r.terminal], ['T（分叉）', false, 'idle', false]);
  assert.ok(p.calls.some((c) => c[0] === 'chat_meta' && c[1].sid === a.sid && c[1].meta.title === 'T（分叉）'));

  p.ev('chatOpen')('s1');
  await flush();
  const b = await forkOf('a1b');
  assert.deepEqual(b.ctrls.map((x) => x.target_message_uuid), ['u2'], 'a reply keeps the conversation up to itself');
  assert.equal(p.C.draft.text, '');
  p.ev('chatOpen')('s1');
  await flush();
  assert.deepEqual((await forkOf('a2')).ctrls, [], 'the last reply copies everything');
  p.ev('chatOpen')('s1');
  await flush();
  assert.deepEqual((await forkOf('')).ctrls, [], 'the whole session copies everything');
});

/* ---------- project settings ---------- */

const HOME = '/home/vmuser';
function projData(cwd) {
  return {
    cwd,
    rules: [
      { scope: 'user', path: HOME + '/.claude/settings.json', exists: true, allow: ['Bash(ls)'], ask: [], deny: [] },
      ...(cwd ? [{ scope: 'project', path: cwd + '/.claude/settings.json', exists: false, allow: [], ask: [], deny: [] },
        { scope: 'local', path: cwd + '/.claude/settings.local.json', exists: true, allow: [], ask: [], deny: ['Read(<img src=x onerror=alert(1)>)'] }] : []),
    ],
    mcp: [{ name: 'gh', scope: 'user', type: 'stdio', target: 'npx gh' }],
    memo: [
      { scope: 'user', path: HOME + '/.claude/CLAUDE.md', exists: true, lines: 1, text: 'be brief', cut: false, wide: false },
      ...(cwd ? [{ scope: 'project', path: cwd + '/CLAUDE.md', exists: true, lines: 9, text: 'x'.repeat(10), cut: true, wide: false }] : []),
    ],
    auto: { dir: cwd ? HOME + '/.claude/projects/-p/memory' : null, on: true, user: true, items: cwd ? [{ file: 'a.md', type: 'feedback', name: 'a', desc: 'short answers', mtime: 1765000000, text: 'hi', cut: false }] : [], index: 2 },
  };
}

test('project settings: a vanished folder falls back to all projects; rules, MCP and memory edits send their operation and reload; a failure keeps the form', async () => {
  let failSet = null;
  const p = await page({
    answers: {
      chat_x: (a) => {
        if (a.op === 'proj') return [projData(a.arg.cwd === '/home/vmuser/p' ? a.arg.cwd : null)];
        if (a.op === 'proj_set') return failSet ? Promise.reject(failSet) : [];
        return [];
      },
    },
  });
  const s = conversation(p);
  const projLoads = () => p.calls.filter((c) => c[0] === 'chat_x' && c[1].op === 'proj').length;
  const sets = () => p.calls.filter((c) => c[0] === 'chat_x' && c[1].op === 'proj_set').map((c) => plain(c[1].arg));

  p.C.list[0].cwd = '/home/vmuser/gone';
  await p.act('cm-proj', { sid: 's1' });
  assert.deepEqual([p.S.dialog.cwd, p.S.dialog.mcp.scope], ['', 'user']);
  assert.match(p.ev('DLG')['chat-proj'].draw(p.S.dialog), /<h2 id="dt">所有项目的设置<\/h2>/);

  p.C.list[0].cwd = '/home/vmuser/p';
  await p.act('cm-proj', { sid: 's1' });
  const d = p.S.dialog;
  assert.deepEqual([d.cwd, d.mcp.scope, d.tab], ['/home/vmuser/p', 'local', 'rules']);
  const rules = p.ev('DLG')['chat-proj'].draw(d);
  assert.match(rules, /项目设置 · p/);
  assert.ok(rules.indexOf('本项目（仅自己）') < rules.indexOf('本项目（共享）') && rules.indexOf('本项目（共享）') < rules.indexOf('<b>所有项目'), 'local, project, user');
  assert.match(rules, /Read\(&lt;img src=x onerror=alert\(1\)&gt;\)/);
  assert.match(rules, /\.claude\/settings\.local\.json/);
  assert.match(rules, /~\/\.claude\/settings\.json/, 'the home folder is shown as ~');
  const loads = projLoads();
  await p.act('cp-rule-rm', { s: 'local', l: 'deny', i: '0' });
  assert.deepEqual(sets().at(-1), { cwd: '/home/vmuser/p', op: 'rule_rm', scope: 'local', list: 'deny', rule: 'Read(<img src=x onerror=alert(1)>)' });
  assert.equal(p.toasts.at(-1), '规则已删除');
  assert.equal(projLoads(), loads + 1, 'reloaded after the change');

  // MCP: a blank target is refused before anything is sent; a refused add keeps the form.
  p.act('cp-tab', { v: 'mcp' });
  Object.assign(d.mcp, { name: ' github ', target: '   ' });
  assert.match(p.ev('DLG')['chat-proj'].draw(d), /data-act="cp-mcp-add" disabled>添加/);
  const n = sets().length;
  await p.act('cp-mcp-add');
  assert.equal(sets().length, n);
  p.act('cp-mcp-type', { v: 'http' });
  d.mcp.target = ' ftp://x ';
  failSet = new Error('PEXIL [虚拟机·对话] #badurl');
  await p.act('cp-mcp-add');
  assert.deepEqual(sets().at(-1), { cwd: '/home/vmuser/p', op: 'mcp_add', scope: 'local', name: 'github', type: 'http', target: 'ftp://x' });
  assert.equal(p.toasts.at(-1), '网址须以 http:// 或 https:// 开头');
  assert.deepEqual([d.mcp.name, d.mcp.target, d.busy], [' github ', ' ftp://x ', false]);
  failSet = null;
  d.mcp.target = 'https://x.test/mcp';
  await p.act('cp-mcp-add');
  assert.deepEqual(plain(d.mcp), { name: '', type: 'http', target: '', scope: 'local' }, 'name and target cleared, type and scope kept');
  assert.equal(p.toasts.at(-1), '服务器已添加');
  s.mcp = [{ name: 'gh', status: 'failed' }];
  assert.match(p.ev('DLG')['chat-proj'].draw(d), /cp-dot fail" title="连接失败"/);

  // Memory: a cut file cannot be saved; an edited one is saved and its editor closes.
  p.act('cp-tab', { v: 'memo' });
  const cut = 'c:/home/vmuser/p/CLAUDE.md';
  p.act('cp-ed-open', { k: cut });
  d.memo[cut] = 'shorter';
  assert.match(p.ev('DLG')['chat-proj'].draw(d), /文件过大，仅显示前 20 万字，无法在此保存.*data-act="cp-ed-save" disabled/s);
  await p.act('cp-ed-save');
  assert.notEqual(sets().at(-1).op, 'memo_set');
  const user = 'c:/home/vmuser/.claude/CLAUDE.md';
  p.act('cp-ed-open', { k: user });
  assert.equal(d.open, user, 'one editor open at a time');
  d.memo[user] = 'be brief, always';
  await p.act('cp-ed-save');
  assert.deepEqual(sets().at(-1), { cwd: '/home/vmuser/p', op: 'memo_set', path: '/home/vmuser/.claude/CLAUDE.md', text: 'be brief, always' });
  assert.deepEqual([d.open, Object.keys(d.memo).includes(user)], ['', false]);
  const memo = p.ev('DLG')['chat-proj'].draw(d);
  assert.match(memo, /反馈.*short answers.*a\.md · 12月6日/s);
  assert.match(memo, /1 条记忆 · MEMORY\.md 2 行/);

  // Clearing auto memory goes back to the project dialog with no editor open, reloaded.
  p.act('cp-ed-open', { k: 'm:a.md' });
  p.act('cp-mem-clear-ask');
  assert.match(p.ev('DLG')['chat-mem-clear'].draw(p.S.dialog), /将删除本项目的 1 条自动记忆/);
  await p.act('cp-mem-clear');
  assert.deepEqual(sets().at(-1), { cwd: '/home/vmuser/p', op: 'mem_clear' });
  assert.deepEqual([p.S.dialog, d.open], [d, '']);
  assert.equal(p.toasts.at(-1), '自动记忆已清空');

  // "/memory" opens the memory tab of the open session's project.
  p.S.dialog = null;
  p.C.draft = { text: '/memory', atts: [] };
  await p.ev('chatSubmit')();
  assert.deepEqual([p.S.dialog.type, p.S.dialog.tab, p.C.draft.text], ['chat-proj', 'memo', '']);
  assert.equal(p.sent.filter((o) => o.type === 'user').length, 0);
});

test('the settings page: the auto-memory switch is read once, retried only after 30 s, and a failed flip restores it', async () => {
  let read = new Error('虚拟机无响应');
  let write = null;
  const p = await page({ answers: { chat_x: (a) => (a.op === 'proj' ? (read instanceof Error ? Promise.reject(read) : [read]) : write ? Promise.reject(write) : []) } });
  const rows = () => p.ev('chatSetItems')();
  const am = () => rows().find((r) => r.kw === 'set.kw_am');
  assert.deepEqual(plain(rows().filter((r) => r.c === 'cc').map((r) => r.kw)), ['set.kw_where', 'set.kw_login', 'set.kw_am', 'set.kw_proj', 'set.kw_usage']);
  await flush();
  assert.match(am().ctl, /aria-disabled="true"/);
  await p.act('cm-am-user');
  assert.equal(p.calls.filter((c) => c[0] === 'chat_x').length, 1, 'an unknown switch does nothing');
  assert.equal(am().desc, '虚拟机开机并连接后可设置');
  rows();
  await flush();
  assert.equal(p.calls.filter((c) => c[0] === 'chat_x').length, 1, 'no second read within 30 s');
  read = { cwd: null, auto: { user: false } };
  p.ctx.__now += 30000;
  rows();
  await flush();
  assert.deepEqual(plain(p.calls.filter((c) => c[0] === 'chat_x').at(-1)[1].arg), { cwd: '' });
  assert.equal(p.C.am, false);
  write = new Error('PEXIL [虚拟机·对话] #badsettings');
  await p.act('cm-am-user');
  assert.deepEqual(plain(p.calls.at(-1)[1].arg), { cwd: '', op: 'auto_set', scope: 'user', on: true });
  assert.equal(p.C.am, false, 'a failed flip shows the old value again');
  assert.equal(p.toasts.at(-1), '无法读取设置文件');
});

/* ---------- usage ---------- */

test('usage: rows placed on local days (23:30 UTC yesterday is today at UTC+8); the session counts whatever its day; tiles, bars and tables', async () => {
  const p = await page();
  const now = Date.UTC(2026, 11, 15, 2, 0); // 10:00 on 15 December in UTC+8
  const rows = [
    { h: '2026-12-14T23', s: 'a', p: 'web', m: 'claude-opus-4-5-20251101', i: 10, o: 20, cr: 100, cw: 5, n: 2 },
    { h: '2026-12-14T15', s: 'a', p: 'web', m: 'claude-opus-4-5-20251101', i: 1, o: 1, cr: 1, cw: 1, n: 1 },
    { h: '2026-12-08T10', s: 'b', p: 'api', m: '', i: 1000, o: 0, cr: 0, cw: 0, n: 1 },
    { h: '2026-11-01T10', s: 'me', p: 'old', m: 'x', i: 7, o: 0, cr: 0, cw: 0, n: 1 },
    { h: 'garbage', s: 'me', p: 'old', m: 'x', i: 99, o: 0, cr: 0, cw: 0, n: 1 },
  ];
  p.ctx.__now = now;
  const html = p.ev('DLG')['chat-usage'].draw({ type: 'chat-usage', sid: 'me', rows, err: '' });
  const tiles = [...html.matchAll(/<div class="cu-tile"><span class="muted small">([^<]*)<\/span><b>([^<]*)<\/b>((?:<span class="muted small">[^<]*<\/span>)*)<\/div>/g)]
    .map((m) => [m[1], m[2], m[3].replace(/<[^>]*>/g, '|')]);
  assert.deepEqual(tiles, [
    ['本会话', '7', '|输入 7||输出 0||缓存读取 0|'],
    ['今天', '135', '|输入 15||输出 20||缓存读取 100|'],
    ['近 7 天', '139', '|输入 17||输出 21||缓存读取 101|'],
    ['近 30 天', '1139', '|输入 1017||输出 21||缓存读取 101|'],
  ], 'input counts cache writes; a row outside the 30 days counts only for its session');
  const bars = [...html.matchAll(/<span class="cu-bar( today)?" title="([^"]*)"><i style="height:(\d+)%"><\/i><\/span>/g)];
  assert.equal(bars.length, 30);
  assert.deepEqual(bars.slice(-2).map((m) => [m[1] || '', m[2], m[3]]), [['', '12/14 · 4', '3'], [' today', '12/15 · 135', '14']]);
  assert.equal(bars.filter((m) => m[3] !== '0').length, 3, 'days without use are empty');
  const tables = [...html.matchAll(/<tr><td>([^<]*)<\/td><td>([^<]*)<\/td><td>(\d+)<\/td><\/tr>/g)].map((m) => m.slice(1).join(' '));
  assert.deepEqual(tables, ['api 1000 1', 'web 139 3', '? 1000 1', 'Opus 4.5 139 3']);
  const none = p.ev('DLG')['chat-usage'].draw({ type: 'chat-usage', sid: '', rows: [], err: '' });
  assert.doesNotMatch(none, /本会话/, 'no session tile when opened from the settings');
  assert.match(none, /暂无记录/);
});
