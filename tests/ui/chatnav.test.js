// The chat view's navigation pieces under node: a subtask's transcript read through
// agent_log (steps in both forms, icons, counts, the last five, failures, no overlapping
// loads, the 5-second reload), the running subtask's current step, images shown large only
// from their own data.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const VM = { id: 'vm1', name: 'Box', state: 'running', vpn: 'up', routes: [], lan: [] };
const SID = '11111111-2222-3333-4444-555555555555';

async function page(answers = {}) {
  const p = await consolePage({ answers: Object.assign({ chat_send: null, chat_attach: null, chat_reset: null }, answers), vms: [VM], selected: VM.id });
  p.ev('render = () => {}');
  p.C = p.ev('C');
  p.C.vm = VM.id;
  p.C.cur = SID;
  p.S.view = 'chat';
  p.s = p.ev('sessOf')(SID);
  p.lines = (...ls) => ls.forEach((o) => p.ev('onLine')(p.s, o));
  p.calls.length = 0;
  return p;
}

const at = (n) => new Date(1_700_000_000_000 + n * 1000).toISOString();
const tu = (id, name, input) => ({ type: 'tool_use', id, name, input });
const tr = (id, content, isErr = false) => ({ type: 'tool_result', tool_use_id: id, content, is_error: isErr });
const asst = (uuid, content, n) => ({ type: 'assistant', uuid, timestamp: at(n), message: { id: 'm' + uuid, role: 'assistant', content } });
const user = (uuid, content, n) => ({ type: 'user', uuid, timestamp: at(n), message: { role: 'user', content } });
const text = (html) => html.replace(/<[^>]*>/g, '').replace(/&amp;/g, '&');

// A subtask started by tool use t1 of the open session.
function withTask(p) {
  p.lines(asst('a0', [tu('t1', 'Task', { description: 'look around' })], 0),
    { type: 'system', subtype: 'task_started', task_id: 'ag1', tool_use_id: 't1', description: 'look around', task_type: 'local_agent' });
  return p.s.tasks.ag1;
}

// The subtask's own transcript: seven tool uses, the last still without a result.
const LOG = [
  asst('l1', [tu('u1', 'Read', { file_path: '/home/vmuser/p/a.txt' })], 1), user('r1', [tr('u1', 'text')], 2),
  asst('l2', [tu('u2', 'Grep', { pattern: 'needle' })], 3), user('r2', [tr('u2', 'none')], 4),
  asst('l3', [tu('u3', 'Bash', { command: 'make test\nmore' })], 5), user('r3', [tr('u3', 'boom', true)], 9),
  asst('l4', [tu('u4', 'Edit', { file_path: '/home/vmuser/p/b.txt', old_string: 'a\nb', new_string: 'a\nc\nd' })], 10), user('r4', [tr('u4', 'ok')], 11),
  asst('l5', [tu('u5', 'WebFetch', { url: 'https://x.test/' })], 12), user('r5', [tr('u5', 'page')], 13),
  asst('l6', [tu('u6', 'WebSearch', { query: 'q' })], 14), user('r6', [tr('u6', 'hits')], 15),
  asst('l7', [tu('u7', 'Lint', {})], 16),
];

test('a transcript: read through agent_log, the last five steps in past or present form with their icons and counts', async () => {
  const p = await page({ chat_x: () => [{ entries: JSON.parse(JSON.stringify(LOG)), size: 100 }] });
  const tk = withTask(p);
  const card = () => p.ev('taskCard')(p.s, p.s.byId.get('a0').message.content[0], false);
  assert.match(card(), /data-act="cm-task-log"[^>]*>查看过程</);
  await p.act('cm-task-log', { id: 'ag1' });
  assert.deepEqual(p.calls.filter((c) => c[0] === 'chat_x'), [['chat_x', { id: VM.id, op: 'agent_log', arg: { sid: SID, id: 'ag1' } }]]);
  let html = card();
  assert.match(html, />收起过程</);
  assert.match(text(html), /过程 · 共 7 步，显示最近 5 步/);
  const steps = [...html.matchAll(/<div class="cm-tlog-l">([\s\S]*?)<\/div>/g)].map((m) => m[1]);
  assert.equal(steps.length, 5);
  assert.match(steps[0], /fail-ico/);
  assert.equal(text(steps[0]), '执行了 make test · 失败 · 4 秒');
  assert.equal(text(steps[1]), '修改了 ~/p/b.txt +2−1');
  assert.equal(text(steps[2]), '访问了 https://x.test/');
  assert.equal(text(steps[3]), '搜索了网页 q');
  assert.equal(text(steps[4]), '正在使用 Lint', 'a step without result while the subtask runs is in the present form');
  assert.match(steps[4], /cm-spin/);

  await p.act('cm-task-all', { id: 'ag1' });
  html = card();
  assert.equal([...html.matchAll(/class="cm-tlog-l"/g)].length, 7);
  assert.match(text(html), /读取了 ~\/p\/a\.txt/);
  assert.match(html, /data-act="cm-task-all"[^>]*>收起</);

  // The subtask stopped: a step left without result is past and marked with the stop square.
  p.lines({ type: 'system', subtype: 'task_notification', task_id: 'ag1', status: 'stopped' });
  assert.equal(tk.st, 'stop');
  const last = [...card().matchAll(/<div class="cm-tlog-l">([\s\S]*?)<\/div>/g)].pop()[1];
  assert.match(last, /cm-stopsq/);
  assert.equal(text(last), '使用了 Lint');
});

test('a transcript that cannot be read, one with no tool use yet, loads that never overlap and the 5-second reload', async () => {
  let answer = new Error('no route');
  let release;
  const p = await page({ chat_x: () => (answer instanceof Error ? Promise.reject(answer) : answer) });
  withTask(p);
  const card = () => text(p.ev('taskCard')(p.s, p.s.byId.get('a0').message.content[0], false));
  const open = p.act('cm-task-log', { id: 'ag1' });
  assert.match(card(), /正在读取…/);
  await open;
  assert.match(card(), /无法读取子任务的记录/);

  answer = [{ entries: [user('x1', 'look around', 1), asst('x2', [{ type: 'text', text: 'done' }], 2)], size: 10 }];
  p.ev('C').sess[SID].taskLog.ag1.at = 0;
  p.ev('hook')('chatTaskLogTick', p.s);
  await new Promise((r) => setImmediate(r));
  assert.match(card(), /暂无记录/);

  // A reload fails: what was read stays. Loads in flight are never doubled.
  p.calls.length = 0;
  answer = new Promise((r) => { release = r; });
  p.ctx.__now += 5001;
  p.ev('hook')('chatTaskLogTick', p.s);
  p.ev('hook')('chatTaskLogTick', p.s);
  p.ctx.__now += 5001;
  p.ev('hook')('chatTaskLogTick', p.s);
  assert.equal(p.calls.filter((c) => c[0] === 'chat_x').length, 1);
  release(Promise.reject(new Error('gone')));
  await new Promise((r) => setImmediate(r));
  assert.match(card(), /暂无记录/);

  // Within 5 seconds of the last read, or once closed, or once the subtask ended: no reload.
  p.calls.length = 0;
  p.ev('hook')('chatTaskLogTick', p.s);
  p.ctx.__now += 5001;
  await p.act('cm-task-log', { id: 'ag1' });
  p.ev('hook')('chatTaskLogTick', p.s);
  assert.equal(p.calls.filter((c) => c[0] === 'chat_x').length, 0);
});

test('a running subtask\'s current step: its latest tool use, else its summary, else the name of its last tool', async () => {
  const p = await page();
  const tk = withTask(p);
  const now = () => text(p.ev('hook')('chatTaskNow', p.s, 't1', tk));
  tk.last = 'Bash';
  assert.equal(now(), '正在执行命令');
  tk.sum = 'reading <the> docs';
  assert.equal(p.ev('hook')('chatTaskNow', p.s, 't1', tk), 'reading &lt;the&gt; docs', 'a summary is escaped');
  const long = 'x'.repeat(100);
  for (const [name, input, want] of [
    ['Bash', { command: long + '\nsecond' }, '正在执行 ' + 'x'.repeat(79) + '…'],
    ['Read', { file_path: '/home/vmuser/p/a.txt' }, '正在读取 ~/p/a.txt'],
    ['Write', { file_path: '/tmp/w' }, '正在修改 /tmp/w'],
    ['Glob', { pattern: '**/*.rs' }, '正在搜索 **/*.rs'],
    ['WebFetch', { url: 'https://x.test/' }, '正在访问 https://x.test/'],
    ['WebSearch', { query: 'rust' }, '正在搜索网页 rust'],
    ['Frobnicate', {}, '正在使用 Frobnicate'],
  ]) {
    p.s.subLast.t1 = { name, input };
    assert.equal(now(), want, name);
  }
});

test('images: thumbnails only from their own png, jpeg, gif or webp data; a click shows one large', async () => {
  const p = await page();
  const png = { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo="onerror="x' } };
  const svg = { type: 'image', source: { type: 'base64', media_type: 'image/svg+xml', data: 'PHN2Zz4=' } };
  const far = { type: 'image', source: { type: 'url', url: 'https://evil.test/a.png' } };
  p.lines(user('q1', [{ type: 'text', text: 'look' }, svg, png, far], 1),
    asst('a1', [tu('s1', 'Screenshot', {})], 2),
    user('r1', [{ type: 'tool_result', tool_use_id: 's1', content: [far, { type: 'text', text: 'shot' }, png] }], 3));
  const its = p.ev('items')(p.s);
  const u = p.ev('itemHtml')(its[0], p.s, '', '');
  assert.deepEqual([...u.matchAll(/<img [^>]*src="([^"]*)"/g)].map((m) => m[1]), ['data:image/png;base64,iVBORw0KGgo=onerror=x']);
  assert.match(u, /data-act="cm-zoom" data-k="q1" data-i="1"/, 'the index counts the message\'s image blocks');
  const tool = its.find((x) => x.k === 'steps' || x.k === 'tool');
  const th = p.ev('itemHtml')(tool, p.s, '', '');
  assert.deepEqual([...th.matchAll(/data-act="cm-tzoom" data-id="s1" data-i="(\d)"/g)].map((m) => m[1]), ['0']);
  assert.equal((th.match(/<img /g) || []).length, 1, 'nothing is fetched from another host');

  await p.act('cm-zoom', { k: 'q1', i: '1' });
  assert.equal(p.S.dialog.type, 'chat-img');
  assert.equal(p.S.dialog.src, 'data:image/png;base64,iVBORw0KGgo=onerror=x');
  assert.match(p.ev('dialogHtml')(), /<img id="dt" src="data:image\/png;base64,iVBORw0KGgo=onerror=x"[\s\S]*data-act="dlg-close">关闭</);
  p.S.dialog = null;
  await p.act('cm-zoom', { k: 'q1', i: '0' });
  assert.equal(p.S.dialog, null, 'an SVG is never shown');
  await p.act('cm-tzoom', { id: 's1', i: '0' });
  assert.equal(p.S.dialog.src, 'data:image/png;base64,iVBORw0KGgo=onerror=x');
});

test('a streaming reply costs the slice each line lands in: finished slices are drawn once, fences stay whole, the caret follows', async () => {
  const p = await page();
  p.ctx.__rendered = 0;
  p.ev('mdHtml = ((f) => (src, q, live) => { __rendered += src.length; return f(src, q, live); })(mdHtml)');
  const se = (event) => ({ type: 'stream_event', event });
  p.s.busy = true;
  p.lines(se({ type: 'message_start', message: { id: 'm9' } }), se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }));
  const add = (t) => p.lines(se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } }));
  const slices = () => p.ev('msgsParts')(p.s).find((x) => x[0] === 'live0')[4];
  let total = 0;
  for (let i = 0; i < 400; i++) {
    add(`line ${i} **b**\n\n`);
    total += `line ${i} **b**\n\n`.length;
    slices();
  }
  assert.ok(p.ctx.__rendered < 3 * total, `rendered ${p.ctx.__rendered} characters for ${total} streamed`);
  add('```js\nlet a = 1;\n\nlet b = 2;\n');
  const html = (x) => (typeof x === 'string' ? x : x.html);
  let sl = slices().map(html);
  assert.equal(sl.length, 401, 'a blank line inside an open fence does not split it');
  assert.match(sl[400], /let a = 1;\n\nlet b = 2;\n<\/span><\/code><\/pre><\/div>$/);
  assert.match(sl[399], /line 399 <b>b<\/b><span class="cm-caret"><\/span><\/p>$/, 'after a code block the caret stays in the last paragraph');
  add('```\nend');
  sl = slices().map(html);
  assert.equal(sl.length, 402, 'a closed fence ends its slice');
  assert.match(sl[400], /let b = 2;<\/span><\/code><\/pre><\/div>$/);
  assert.equal(sl[401], '<p>end<span class="cm-caret"></span></p>');
  assert.doesNotMatch(sl.slice(0, 401).join(''), /cm-caret/, 'one caret only');
  assert.equal(sl[0], slices()[0], 'a finished slice is the same text on the next paint');
});

test('a streaming reply is drawn again whole once a library has loaded or the find text changed', async () => {
  const p = await page();
  const se = (event) => ({ type: 'stream_event', event });
  p.s.busy = true;
  p.lines(se({ type: 'message_start', message: { id: 'm8' } }), se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
    se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'one two\n\nthree\n\nfour' } }));
  const slices = () => p.ev('msgsParts')(p.s).find((x) => x[0] === 'live0')[4];
  slices();
  p.ctx.__drawn = [];
  p.ev('mdHtml = ((f) => (src, q, live) => { __drawn.push(src); return f(src, q, live); })(mdHtml)');
  slices();
  assert.deepEqual(p.ctx.__drawn, ['four'], 'finished slices are kept');
  p.ev('mdChanged')();
  slices();
  assert.deepEqual(p.ctx.__drawn, ['four', 'one two', 'three', 'four'], 'all drawn again after a library loaded');
  p.C.find = { q: 'two', i: 0, n: 0, jump: false };
  assert.match(slices()[0], /<mark class="cm-hl">two<\/mark>/);
});
