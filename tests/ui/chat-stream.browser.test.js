// The chat view's drawing in headless Chromium against pexil-headless, the native side
// answered in the page: numbers from the stream never become markup, Markdown whose forms
// never close renders in time linear in its length, and every kind of streamed frame, drawn
// on its own short path, leaves the messages as a full render draws them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, openShell } = require('./harness.js');

let host;
let browser;
const skip = browserSuite('chat view drawing tests', { browser: { viewport: { width: 1200, height: 860 } }, ready: (h, b) => { host = h; browser = b; } });

const SID = '5e55a0e1-0000-4000-8000-000000000001';
const OTHER = '5e55a0e1-0000-4000-8000-000000000002';
const VM = 'view-vm';

const at = (n) => new Date(Date.UTC(2026, 10, 2, 9) + n * 1000).toISOString();
const asst = (uuid, id, content, n) => ({ type: 'assistant', uuid, timestamp: at(n), message: { id, role: 'assistant', content } });
const results = (uuid, n, ...rs) => ({ type: 'user', uuid, timestamp: at(n), message: { role: 'user', content: rs.map(([id, content]) => ({ type: 'tool_result', tool_use_id: id, content })) } });
const FENCE = '```';

// A turn with thinking, a read and a command, an edit and a reply with code.
const HISTORY = [
  { type: 'user', uuid: 'u1', timestamp: at(0), message: { role: 'user', content: [{ type: 'text', text: '改一下 a.ts' }] } },
  asst('a1', 'm1', [{ type: 'thinking', thinking: '先读文件。' }, { type: 'tool_use', id: 't1', name: 'Read', input: { file_path: '/home/vmuser/p/a.ts' } },
    { type: 'tool_use', id: 't2', name: 'Bash', input: { command: 'npm test' } }], 1),
  results('r1', 2, ['t1', 'const a = 1;\n'], ['t2', 'ok 1\nok 2\n']),
  asst('a2', 'm2', [{ type: 'tool_use', id: 't3', name: 'Edit', input: { file_path: '/home/vmuser/p/a.ts', old_string: 'const a = 1;\nconst b = 2;', new_string: 'const a = 1;\nconst b = 3;' } }], 3),
  results('r2', 4, ['t3', 'updated']),
  asst('a3', 'm3', [{ type: 'text', text: `改好了：\n\n${FENCE}ts\nconst b = 3;\n${FENCE}\n\n公式 $x^{2}$。` }], 5),
];

// A signed-in page on the chat view with the session open (its state "running", so a turn
// runs); the native side's chat commands are answered in the page.
async function chatPage() {
  const { page, problems } = await openShell(browser.context, host, { lang: 'zh', storage: { 'pexil.tipsSeen': '{"chat":1,"hx":1}' } });
  await page.evaluate(async ([sid, other, vm, hist]) => {
    core.invoke = (cmd) => Promise.resolve(cmd === 'chat_history' ? JSON.parse(JSON.stringify(hist)) : cmd === 'chat_x' ? [] : null);
    await vendor('highlight.min.js');
    S.session.logged_in = true;
    S.session.email = 'view@example.test';
    S.vms = { vms: [{ id: vm, name: '机器', state: 'running', vpn: 'up', routes: [], lan: [] }], selected: vm, running: 1, max_running: 3, virtualbox_found: true, template_ready: true, image_version: '' };
    C.vm = vm;
    C.status = { claude: '/usr/local/bin/claude', logged_in: true, hostx: false, hostx_on: false, home: '/home/vmuser' };
    C.list = [{ id: sid, title: '会话', project: 'p', cwd: '/home/vmuser/p', mtime: 1790000000, ctime: 1790000000, state: 'running' },
      { id: other, title: '另一个', project: 'p', cwd: '/home/vmuser/p', mtime: 1790000000, ctime: 1789999000, state: 'running' }];
    S.view = 'chat';
    await chatOpen(sid);
    // Lines as the native side sends them; each batch is one frame, drawn before this resolves.
    window.feed = async (s, ...lines) => {
      onChatEv({ payload: { vm, sid: s, lines: lines.map((l) => JSON.stringify(l)) } });
      await new Promise((r) => requestAnimationFrame(r));
    };
  }, [SID, OTHER, VM, HISTORY]);
  return { page, problems };
}

test('numbers from the stream never become markup: retry attempts, tool counts of a subtask, line numbers of a patch', { skip }, async () => {
  const { page, problems } = await chatPage();
  const inj = (id) => `<img id="${id}" src="x">`;
  const retrying = await page.evaluate(async ([sid, a]) => {
    await feed(sid, { type: 'system', subtype: 'api_retry', attempt: a, max_retries: 10, retry_delay_ms: a, error_status: a });
    return { injected: !!document.getElementById('inj1'), text: app.querySelector('.cm-page').innerText };
  }, [SID, inj('inj1')]);
  assert.equal(retrying.injected, false, 'no element from the attempt');
  assert.match(retrying.text, /第 0 次 · 0 秒后重试/, 'an attempt that is no number counts as 0');
  assert.match(retrying.text, /正在重试（第 0 次）/);
  await page.evaluate(async ([sid, b, c]) => {
    await feed(sid, { type: 'assistant', uuid: 'x1', timestamp: new Date().toISOString(), message: { id: 'mx', role: 'assistant', content: [
      { type: 'tool_use', id: 'k1', name: 'Task', input: { description: '看看' } },
      { type: 'tool_use', id: 'k2', name: 'Edit', input: { file_path: '/home/vmuser/p/c.ts', old_string: 'a', new_string: 'b' } }] } },
    { type: 'system', subtype: 'task_started', task_id: 'ag1', tool_use_id: 'k1', description: '看看', task_type: 'local_agent' },
    { type: 'system', subtype: 'task_progress', task_id: 'ag1', usage: { tool_uses: b, total_tokens: 7, duration_ms: b } },
    { type: 'user', uuid: 'x2', timestamp: new Date().toISOString(), toolUseResult: { structuredPatch: [{ oldStart: c, newStart: c, lines: ['-a', '+b'] }] },
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'k2', content: 'ok' }] } });
    // The hunk header shows between turns.
    sessOf(sid).busy = false;
    C.diff = { file: '/home/vmuser/p/c.ts' };
    render();
  }, [SID, inj('inj2'), inj('inj3')]);
  assert.deepEqual(await page.$$eval('[id^="inj"]', (els) => els.map((e) => e.id)), [], 'no element from the stream');
  const text = await page.innerText('.cm-page');
  assert.match(text, /已调用 0 次工具 · 7 tokens/);
  assert.match(await page.innerText('.cm-dp'), /第 0–0 行/, 'a patch without numbers counts from 0');
  assert.doesNotMatch(text, /<img/, 'nor its text');
  assert.deepEqual(problems, []);
  await page.close();
});

test('Markdown whose forms never close renders in time linear in its length', { skip }, async () => {
  const { page, problems } = await chatPage();
  const r = await page.evaluate(() => {
    const time = (src) => {
      const t0 = performance.now();
      mdHtml(src, '', false);
      return performance.now() - t0;
    };
    // Eight times the text: eight times the time when linear, sixty-four when quadratic. The
    // two sizes are timed in turns and the best of each kept: a busy machine interrupts the
    // longer run more often, so the turns go on (up to 40) until the best times fall under
    // the bound. Interruptions only add time: a quadratic renderer never gets under it.
    const grows = (make, n) => {
      const small = make(n / 8), big = make(n);
      let s = Infinity, b = Infinity;
      for (let k = 0; k < 40 && !(k >= 5 && b / s < 24); k++) {
        s = Math.min(s, time(small));
        b = Math.min(b, time(big));
      }
      return b / s;
    };
    return {
      paren: grows((n) => '\\('.repeat(n), 400000),
      display: grows((n) => '$$ x\n'.repeat(n), 40000),
      parenHtml: mdHtml('\\(a \\(b', '', false),
      displayHtml: mdHtml('$$ x\n$$ y', '', false),
      closed: mdHtml('\\(a\\) $$ x\n\\[y\n\\]', '', false),
    };
  });
  assert.ok(r.paren < 24, `a line of 400000 unclosed "\\(": 8× the text took ${r.paren.toFixed(1)}× the time`);
  assert.ok(r.display < 24, `40000 lines opening "$$": 8× the lines took ${r.display.toFixed(1)}× the time`);
  assert.equal(r.parenHtml, '<p>\\(a \\(b</p>', 'an unclosed formula stays text');
  assert.equal(r.displayHtml, '<p>$$ x<br>$$ y</p>');
  assert.match(r.closed, /^<p><span class="cm-math">.*<\/span> \$\$ x<\/p><div class="cm-math d">/, 'closed ones still typeset');
  assert.deepEqual(problems, []);
  await page.close();
});

test('every kind of streamed frame leaves the messages as a full render draws them; another session\'s lines touch only its row', { skip }, async () => {
  const { page, problems } = await chatPage();
  const se = (event) => ({ type: 'stream_event', event });
  const delta = (index, d) => se({ type: 'content_block_delta', index, delta: d });
  const code = Array.from({ length: 60 }, (_, k) => (k % 9 === 4 ? `/* note ${k}\n   more */` : `export function f${k}(x: number) { return x * ${k}; } // ${k}`)).join('\n');
  const edit = JSON.stringify({ file_path: '/home/vmuser/p/b.ts', old_string: 'a\nb\nc', new_string: 'a\nB\nc' });
  // Frames in the order a turn sends them, with the kind each is.
  const frames = [
    ['prompt', { type: 'user', uuid: 'u2', timestamp: at(10), isReplay: true, message: { role: 'user', content: [{ type: 'text', text: '再来' }] } }],
    ['start', se({ type: 'message_start', message: { id: 'm4' } })],
    ['start', se({ type: 'content_block_start', index: 0, content_block: { type: 'thinking' } })],
    ...Array.from({ length: 5 }, (_, k) => ['thinking', delta(0, { type: 'thinking_delta', thinking: `想第 ${k} 点。\n\n` })]),
    ['stop', se({ type: 'content_block_stop', index: 0 })],
    ['start', se({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't4', name: 'Read', input: {} } })],
    ...['{"file_', 'path": "/home/vmuser', '/p/b.ts"}'].map((j) => ['json', delta(1, { type: 'input_json_delta', partial_json: j })]),
    ['stop', se({ type: 'content_block_stop', index: 1 })],
    ['start', se({ type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 't5', name: 'Edit', input: {} } })],
    ...[0, 1, 2].map((k) => ['json', delta(2, { type: 'input_json_delta', partial_json: edit.slice(k * 40, k === 2 ? undefined : (k + 1) * 40) })]),
    ['stop', se({ type: 'content_block_stop', index: 2 })],
    ['stop', se({ type: 'message_stop' })],
    ['entry', asst('a4', 'm4', [{ type: 'thinking', thinking: '想。' }, { type: 'tool_use', id: 't4', name: 'Read', input: { file_path: '/home/vmuser/p/b.ts' } },
      { type: 'tool_use', id: 't5', name: 'Edit', input: JSON.parse(edit) }], 11)],
    ['entry', results('r4', 12, ['t4', 'a\nb\nc'], ['t5', 'updated'])],
    // A search that arrived whole, then one streaming into its group, then a command that
    // leaves the group once its input says it runs in the background.
    ['entry', asst('a5', 'm5', [{ type: 'tool_use', id: 't6', name: 'Glob', input: { pattern: '*.ts' } }], 13)],
    ['start', se({ type: 'message_start', message: { id: 'm6' } })],
    ['start', se({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 't7', name: 'Grep', input: {} } })],
    ...['{"pattern"', ': "needle"}'].map((j) => ['json', delta(0, { type: 'input_json_delta', partial_json: j })]),
    ['start', se({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't8', name: 'Bash', input: {} } })],
    ...['{"command": "sleep 9", ', '"run_in_background": true}'].map((j) => ['json', delta(1, { type: 'input_json_delta', partial_json: j })]),
    ['stop', se({ type: 'message_stop' })],
    ['start', se({ type: 'message_start', message: { id: 'm7' } })],
    ['start', se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } })],
    ['text', delta(0, { type: 'text_delta', text: '这样改：\n\n' })],
    ['text', delta(0, { type: 'text_delta', text: '- 一\n- 二 `b.ts:2`\n\n' + FENCE + 'ts\n' })],
    ...code.split('\n').map((l) => ['code', delta(0, { type: 'text_delta', text: l + '\n' })]),
    ['code', delta(0, { type: 'text_delta', text: FENCE + '\n完成，' })],
    ['text', delta(0, { type: 'text_delta', text: '**好了**。' })],
    ['tick', null],
  ];
  const mismatches = await page.evaluate(async ([sid, frames]) => {
    // One clock for the stream and both renders: running times match.
    const now = Date.now();
    Date.now = () => now;
    const s = sessOf(sid);
    s.openThink.live = true;
    const el = app.querySelector('.cm-msgs');
    const fed = [];
    const bad = [];
    for (const [kind, line] of frames) {
      if (line) { fed.push(line); await feed(sid, line); } else { render(); await new Promise((r) => requestAnimationFrame(r)); }
      // The full render: a record that never drew, fed the same lines.
      const f = newSess(sid);
      Object.assign(f, { histT: s.histT, openThink: s.openThink, busy: true, live: true, t0: s.t0 });
      for (const e of s.entries) if (!fed.some((l) => l.uuid && l.uuid === e.uuid)) addEntry(f, JSON.parse(JSON.stringify(e)));
      for (const l of fed) onLine(f, JSON.parse(JSON.stringify(l)));
      const tpl = document.createElement('template');
      tpl.innerHTML = msgsHtml(f);
      if (tpl.innerHTML !== el.innerHTML) {
        const a = tpl.innerHTML;
        const b = el.innerHTML;
        let i = 0;
        while (a[i] === b[i]) i++;
        bad.push(`${kind} #${fed.length}: full …${a.slice(Math.max(0, i - 60), i + 60)}… drawn …${b.slice(Math.max(0, i - 60), i + 60)}…`);
      }
    }
    return bad;
  }, [SID, frames]);
  assert.deepEqual(mismatches, []);
  assert.ok(await page.$('.cm-msgs .cm-code .cm-hc'), 'the streaming code block was drawn in chunks');

  // Another session streams: nothing on the page changes until its title does.
  const touched = await page.evaluate(async ([other]) => {
    const mo = new MutationObserver(() => {});
    mo.observe(app, { subtree: true, childList: true, characterData: true, attributes: true });
    const se = (event) => ({ type: 'stream_event', event });
    await feed(other, se({ type: 'message_start', message: { id: 'o1' } }), se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }));
    for (let k = 0; k < 5; k++) await feed(other, se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `other ${k}\n` } }));
    await feed(other, se({ type: 'message_stop' }), { type: 'assistant', uuid: 'o2', timestamp: new Date().toISOString(), message: { id: 'o1', role: 'assistant', content: [{ type: 'text', text: 'done' }] } });
    const quiet = mo.takeRecords().length;
    await feed(other, { type: 'system', subtype: 'session_title_changed', title: '新标题' });
    mo.disconnect();
    return { quiet, row: app.querySelector(`.cm-row[data-sid="${other}"] .cm-row-t`).textContent };
  }, [OTHER]);
  assert.deepEqual(touched, { quiet: 0, row: '新标题' });
  assert.deepEqual(problems, []);
  await page.close();
});

// The "?" inside "New session" opens its help, by the pointer and by the keys, and nothing
// else: the open session stays open behind the dialog.
test('the "?" inside "New session" opens the help only, clicked or pressed', { skip }, async () => {
  const { page, problems } = await chatPage();
  // The page's own help of the chat page, of two items (a dialog, not a bubble).
  await page.evaluate(() => { S.tipsBuiltin = parseTipsMd('## chat\n\n### zh 对话页\n甲 | 一\n乙 | 二\n'); render(); });
  for (const how of ['click', 'Enter', ' ']) {
    await page.evaluate(() => { S.dialog = null; render(); });
    if (how === 'click') await page.click('.cm-new .tipq');
    else { await page.focus('.cm-new .tipq'); await page.keyboard.press(how === ' ' ? 'Space' : how); }
    const got = await page.waitForFunction(() => S.dialog && { dialog: S.dialog.type, cur: C.cur }, null, { timeout: 5000 }).then((h) => h.jsonValue(), async () => page.evaluate(() => ({ dialog: S.dialog && S.dialog.type, cur: C.cur })));
    assert.deepEqual(got, { dialog: 'tip', cur: SID }, `by ${JSON.stringify(how)}`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

// Keyboard focus stays on its session when a reply moves the rows, and Enter opens that
// session. While the pointer rests on the list, rows that come or go move no row: the one
// under the pointer stays, and a click opens it.
test('the session list under the keys and the pointer: focus stays with its session, nothing moves under the pointer', { skip }, async () => {
  const { page, problems } = await chatPage();
  const THIRD = '5e55a0e1-0000-4000-8000-000000000003';
  const NEW = '5e55a0e1-0000-4000-8000-000000000004';
  await page.evaluate(([third]) => {
    C.prefs.sort = 'recent';
    C.list.push({ id: third, title: '第三个', project: 'p', cwd: '/home/vmuser/p', mtime: 1789990000, ctime: 1789990000, state: 'idle' });
    render();
  }, [THIRD]);
  const order = () => page.evaluate(() => [...document.querySelectorAll('.cm-list .cm-row[data-sid]')].map((n) => n.dataset.sid));
  assert.deepEqual((await order()).slice(-1), [THIRD]);
  await page.mouse.move(5, 5);
  await page.focus(`.cm-row[data-sid="${THIRD}"] .cm-row-b`);
  // A reply brings the third session to the top.
  await page.evaluate(([third]) => { row(third).mtime = 1790000100; render(); }, [THIRD]);
  assert.equal((await order())[0], THIRD, 'the rows took the new order');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sid), THIRD, 'the focus went with its session');
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => C.cur === t, THIRD, { timeout: 5000 });

  // The pointer on the second row; a session comes, one goes.
  const box = await page.evaluate(() => { const r = document.querySelectorAll('.cm-list .cm-row[data-sid]')[1].getBoundingClientRect(); return { x: r.left + 20, y: r.top + r.height / 2 }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.move(box.x + 2, box.y);
  const under = () => page.evaluate(([x, y]) => { const r = document.elementFromPoint(x, y).closest('.cm-row'); return r && r.dataset.sid; }, [box.x + 2, box.y]);
  const tops = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.cm-list .cm-row[data-sid]')].map((n) => [n.dataset.sid, n.getBoundingClientRect().top])));
  const aimed = await under();
  const before = await tops();
  await page.evaluate(([id]) => { C.list.unshift({ id, title: '新来的', project: 'p', cwd: '/home/vmuser/p', mtime: 1790000200, ctime: 1790000200, state: 'running' }); render(); }, [NEW]);
  const withNew = await tops();
  // A row that moves moves by a row's height; a redrawn badge may shift a half pixel.
  for (const [sid, top] of Object.entries(before)) assert.ok(Math.abs(withNew[sid] - top) < 2, `row ${sid} stays where it was: ${JSON.stringify({ before, withNew })}`);
  assert.ok(NEW in withNew, 'the session that came is listed');
  await page.evaluate(([sid]) => { C.list = C.list.filter((r) => r.id !== sid); render(); }, [OTHER]);
  assert.equal(await under(), aimed, 'a row going moves nothing under the pointer');
  await page.mouse.click(box.x + 2, box.y);
  await page.waitForFunction((t) => C.cur === t, aimed, { timeout: 5000 });
  assert.deepEqual(problems, []);
  await page.close();
});
