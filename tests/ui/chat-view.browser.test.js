// The chat view's cards, panels, menus and keys in headless Chromium against pexil-headless and
// a real machine (sim/machine/sshd-rig with the stand-in agent): subtasks and background
// commands with their panels; the session list's menus, badges and renaming; the notices of a
// machine without the agent and of a status that fails for a while; a session left while its
// history loads; the machine going down and coming back under open and left sessions, and the
// time to a turn's first reply kept when its stream is replayed; a slow reply stopped with the
// button and with Esc; a prompt sent the moment a live session opens, whose turn the replayed
// run neither ends nor times. Recorded streams fed as the native side forwards them show what the stand-in
// does not do: two permission requests at once and a replayed one, answers read from a result's
// text, subtasks of older agents, exit notes, and the English interface after a switch at run
// time. Screens go to artifacts/ui/chat-*.png.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { chatSuite, shot, idle, send, clickRow } = require('./chatpage.js');
const { eventually, settle } = require('./harness.js');

const ctx = chatSuite('chat view cards, panels and menus');
const { skip } = ctx;

// Feeds recorded lines to a session of its own, listed and opened as the machine's are.
async function recorded(page, sid, title, lines, row = {}) {
  await page.evaluate(({ sid, title, lines, row }) => {
    sessOf(sid).loaded = true;
    C.list.unshift({ id: sid, title, project: 'rec', cwd: '/home/vmuser/rec', state: 'stopped', mtime: 1, ctime: 1, ...row });
    onChatEv({ payload: { vm: C.vm, sid, lines: lines.map((l) => JSON.stringify(l)), end: false } });
    return chatOpen(sid);
  }, { sid, title, lines, row });
}
const feed = (page, sid, lines) => page.evaluate(({ sid, lines }) => {
  onChatEv({ payload: { vm: C.vm, sid, lines: lines.map((l) => JSON.stringify(l)), end: false } });
  render();
}, { sid, lines });

const T0 = Date.parse('2026-03-02T09:00:00Z');
const at = (ms) => new Date(T0 + ms).toISOString();
const prompt = (uuid, ms, content) => ({ type: 'user', uuid, timestamp: at(ms), message: { role: 'user', content } });
const said = (uuid, ms, content, usage) => ({ type: 'assistant', uuid, timestamp: at(ms), message: { id: 'm' + uuid, role: 'assistant', content, usage } });
const result = (uuid, ms, id, content, extra) => ({ type: 'user', uuid, timestamp: at(ms), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content, ...extra }] }, ...(extra && extra.res ? { toolUseResult: extra.res } : {}) });
const use = (id, name, input) => ({ type: 'tool_use', id, name, input });
const ask = (id, command) => ({ type: 'control_request', request_id: id, request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command }, tool_use_id: 'tu-' + id } });
const exitNote = (error) => ({ type: 'pexil', event: 'exit', code: 87, error });

// The background subtask and command run as long as the test may: every step below sees them
// running, however slow the computer.
const BACKGROUND_MS = 180000;
test('subtasks and background commands: cards, panels, a click to the card, output and stop; keys on the panels', { skip, timeout: BACKGROUND_MS }, async () => {
  const { page, problems } = await ctx.openChat('zh', 'light');
  // Enough above the cards that they can leave the view.
  await send(page, 'sim:lines 80');
  await idle(page);
  await send(page, `sim:subagent 看目录\nsim:task ${BACKGROUND_MS} 后台查资料\nsim:bg ${BACKGROUND_MS}`);
  await idle(page);
  await page.waitForFunction(() => document.querySelectorAll('.cm-bottom .cm-panel').length === 2);
  const panels = await page.evaluate(() => [...document.querySelectorAll('.cm-bottom .cm-panel')].map((p) => ({
    head: p.querySelector('.cm-panel-h').textContent,
    rows: [...p.querySelectorAll('.cm-prow')].map((r) => r.textContent),
  })));
  assert.match(panels[0].head, /^子任务 · 1 个进行中，1 个已结束收起$/);
  assert.equal(panels[0].rows.length, 2);
  assert.match(panels[0].rows.find((r) => r.includes('后台查资料')), /后台查资料进行中\d+ 秒/);
  assert.match(panels[0].rows.find((r) => r.includes('看目录')), /看目录已完成/);
  assert.match(panels[1].head, /^后台命令 · 1 个运行中/);
  assert.match(panels[1].rows[0], new RegExp(`sleep ${BACKGROUND_MS / 1000}.*查看输出停止`));
  // The background subtask's card: the chip, the state, the running bar.
  const card = await page.evaluate(() => {
    const c = [...document.querySelectorAll('.cm-msgs .cm-task')].find((x) => x.textContent.includes('后台查资料'));
    return { chip: c.querySelector('.cm-bgchip') && c.querySelector('.cm-bgchip').textContent, bar: !!c.querySelector('.cm-tbar'), head: c.querySelector('.cm-task-h').textContent };
  });
  assert.deepEqual([card.chip, card.bar], ['后台运行', true]);
  assert.match(card.head, /子任务：后台查资料后台运行进行中/);
  await shot(page, 'panels-zh-light');

  // A row of the subtask panel brings its card to the middle of the view.
  const inView = (sel) => page.evaluate((q) => {
    const box = document.querySelector('.cm-msgs').getBoundingClientRect();
    const el = document.querySelector(q).getBoundingClientRect();
    return el.top >= box.top && el.bottom <= box.bottom;
  }, sel);
  const tuid = await page.evaluate(() => Object.values(C.sess[C.cur].tasks).find((x) => x.st === 'run').tuid);
  // Scrolled up, and drawn again at once (a report from the machine comes before the scroll's
  // event, which waits for the next frame): the messages stay where they were put and no longer
  // follow their end.
  const up = await page.evaluate(() => {
    const m = document.querySelector('.cm-msgs');
    m.scrollTop = 0;
    render();
    return { top: m.scrollTop, pinned: C.pinned };
  });
  assert.deepEqual(up, { top: 0, pinned: false });
  assert.equal(await inView(`.cm-task[data-tuid="${tuid}"]`), false);
  await page.click('.cm-bottom .cm-prow[data-act="cm-task-go"] >> text=后台查资料');
  assert.equal(await inView(`.cm-task[data-tuid="${tuid}"]`), true, 'the card is in view');

  // The background command's output opened from its panel: the command's line at the top.
  const sh = await page.evaluate(() => Object.values(C.sess[C.cur].shells)[0]);
  await page.evaluate(() => { document.querySelector('.cm-msgs').scrollTop = 0; });
  await page.click('.cm-bottom [data-act="cm-sh-out"][data-from="panel"]');
  await page.waitForFunction((id) => { const b = C.sess[C.cur].shellOut[id]; return b && b.open && b.at; }, sh.id);
  assert.equal(await inView(`.cm-bash[data-tuid="${sh.tuid}"]`), true, 'the command line is in view');
  assert.match(await page.textContent(`.cm-msgs .cm-bash[data-tuid="${sh.tuid}"] + .cm-out`), /输出（每 3 秒刷新）暂无输出/);

  // Its command in the panel brings the line into view too.
  await page.evaluate(() => { document.querySelector('.cm-msgs').scrollTop = 0; });
  assert.equal(await inView(`.cm-bash[data-tuid="${sh.tuid}"]`), false);
  await page.click('.cm-bottom [data-act="cm-sh-go"]');
  assert.equal(await inView(`.cm-bash[data-tuid="${sh.tuid}"]`), true);

  // Keys on the panels' heads: Space folds, Enter unfolds.
  await page.focus('.cm-bottom .cm-panel-h[data-act="cm-tasks"]');
  await page.keyboard.press(' ');
  assert.equal(await page.evaluate(() => C.taskClosed), true);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => C.taskClosed), false);

  // Stopped from its panel: the command stops and the panel goes.
  await page.click('.cm-bottom [data-act="cm-sh-stop"]');
  await page.waitForFunction(() => document.querySelectorAll('.cm-bottom .cm-panel').length === 1);
  assert.ok(await page.evaluate(() => window.__calls.some((c) => c[0] === 'chat_send' && /"stop_task"/.test(c[1].line))));
  assert.match(await page.textContent(`.cm-msgs .cm-bash[data-tuid="${sh.tuid}"]`), /已停止/);

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('recorded in English: two requests at once, a replayed request keeps its answer, answers from a result\'s text, subtasks of older agents, a group\'s time, keys and selections on rows, exit notes, singular counts', { skip, timeout: 120000 }, async () => {
  const { page, problems } = await ctx.openChat('en', 'dark');
  const file = { type: 'text', text: '<file name="one.txt">\nhello\n</file>' };
  const usage = { input_tokens: 30000, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 };
  await recorded(page, 'rec-en', 'Refactor the parser', [
    prompt('u2', 10000, 'look around'),
    said('a3', 11000, [use('g1', 'Read', { file_path: '/home/vmuser/rec/a.txt' }), use('g2', 'Grep', { pattern: 'todo' })]),
    result('r2', 13000, 'g1', 'x'),
    result('r3', 14000, 'g2', 'none'),
    said('a4', 15000, [use('q1', 'AskUserQuestion', { questions: [
      { question: 'Which one?', options: [{ label: 'Red' }, { label: 'Blue' }] },
      { question: 'Why?', options: [{ label: 'Taste' }, { label: 'Price' }] }] })]),
    result('r4', 16000, 'q1', 'User has answered your questions: "Which one?"="Blue", "Why?"="(no option selected)". You can now continue with the user\'s answers in mind.'),
    said('a5', 17000, [use('t9', 'Task', { description: 'crawl the docs', run_in_background: true })]),
    result('r5', 17500, 't9', 'Async agent launched successfully. agentId: x9'),
    said('a6', 18000, [use('t7', 'Task', { description: 'lint' })]),
    { type: 'system', subtype: 'task_started', task_id: 'ag7', task_type: 'local_agent', tool_use_id: 't7', description: 'lint', pexil_ts: T0 + 18000 },
    { type: 'system', subtype: 'task_notification', task_id: 'ag7', status: 'completed', summary: 'clean', pexil_ts: T0 + 19000 },
    result('r6', 19000, 't7', 'clean'),
    said('a7', 20000, [use('s7', 'SendMessage', { to: 'ag7', message: 'once more' })]),
    result('r7', 21000, 's7', 'sent'),
    said('a8', 22000, [{ type: 'text', text: 'All done.' }]),
    { type: 'result', subtype: 'success', duration_ms: 12000 },
    // The last turn: one step that writes one file.
    prompt('u1', 30000, [file, { type: 'text', text: 'write it' }]),
    said('a1', 31000, [use('w1', 'Write', { file_path: '/home/vmuser/rec/a.txt', content: 'x' })]),
    result('r1', 32000, 'w1', 'File created'),
    said('a2', 32500, [{ type: 'text', text: 'Written.' }], usage),
    { type: 'result', subtype: 'success', duration_ms: 2500 },
  ]);
  await page.waitForSelector('.cm-msgs .cm-steps');
  const view = await page.evaluate(() => {
    const txt = (q) => [...document.querySelectorAll(q)].map((e) => e.textContent);
    return {
      chg: document.querySelector('.cm-head .cm-chg').textContent,
      foot: txt('.cm-msgs .cm-foot'),
      att: txt('.cm-msgs .cm-att'),
      group: document.querySelector('.cm-msgs .cm-steps-h').textContent,
      qa: document.querySelector('.cm-msgs .cm-qa').textContent,
      tasks: txt('.cm-msgs .cm-task .cm-task-h'),
      gauge: document.querySelector('.cm-comp .cm-gauge').textContent,
    };
  });
  assert.match(view.chg, /^Changed 1 file\+1−0$/);
  assert.match(view.foot.at(-1), / · 1 step · 1 file changed$/);
  assert.match(view.att[0], /one\.txt 1 line$/);
  assert.equal(view.group, 'Read 1 file, searched 1 time3 s', 'the group counts in the singular and takes 3 seconds');
  assert.match(view.qa, /Which one\?Blue.*Why\?Not answered/);
  assert.deepEqual(view.tasks, ['Subtask: crawl the docsBackgroundStarted in the background', 'Subtask: lintDone', 'Continued subtask: lintDone · 1 s']);
  assert.match(view.gauge, /^15%/, 'the gauge shows its share in figures');

  // Keys on a group's head; a selection made in it is no click.
  const open = () => page.evaluate(() => !!C.sess[C.cur].openSteps.g1);
  await page.focus('.cm-msgs .cm-steps-h');
  await page.keyboard.press(' ');
  assert.equal(await open(), true);
  await page.keyboard.press('Enter');
  assert.equal(await open(), false);
  // Dragged across the words of its summary.
  const h = await page.evaluate(() => {
    const span = document.querySelector('.cm-msgs .cm-steps-h span');
    span.scrollIntoView({ block: 'center' });
    const text = [...span.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
    const r = document.createRange();
    r.selectNodeContents(text);
    const b = r.getBoundingClientRect();
    return { x: b.left, y: b.top, width: b.width, height: b.height };
  });
  await page.mouse.move(h.x + 1, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + h.width - 1, h.y + h.height / 2, { steps: 4 });
  await page.mouse.up();
  assert.notEqual(await page.evaluate(() => String(window.getSelection()).trim()), '');
  assert.equal(await open(), false, 'ending a selection does not open the group');
  await page.click('.cm-msgs .cm-steps-h');
  assert.equal(await open(), true, 'a plain click does');

  // A group still running counts its finished steps in the singular too.
  await feed(page, 'rec-en', [
    { ...prompt('u3', 40000, 'build'), isReplay: true },
    said('a9', 41000, [use('c1', 'Bash', { command: 'make' }), use('c2', 'Bash', { command: 'make test' })]),
    result('r9', 42000, 'c1', 'built'),
  ]);
  const group = () => page.evaluate(() => [...document.querySelectorAll('.cm-msgs .cm-steps-h')].at(-1).textContent);
  assert.match(await group(), /^Running commands in the VM · 1 step done/);
  await feed(page, 'rec-en', [result('r10', 43000, 'c2', 'passed'), { type: 'result', subtype: 'success', duration_ms: 3000 }]);
  assert.match(await group(), /^Ran 2 commands in the VM/);

  // Two requests at once: the first is shown; what is typed in it survives a replay of the run.
  await feed(page, 'rec-en', [ask('rq1', 'ls'), ask('rq2', 'pwd')]);
  await page.waitForSelector('.cm-ask');
  assert.match(await page.textContent('.cm-ask .cm-ask-cmd'), /^ls$/);
  await page.fill('#cm-deny', 'not this one');
  await feed(page, 'rec-en', [ask('rq1', 'ls'), ask('rq2', 'pwd')]);
  assert.equal(await page.inputValue('#cm-deny'), 'not this one');
  await shot(page, 'two-asks-en-dark');
  // Allowing the first shows the second, empty; both answers go to the agent.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('1');
  await page.waitForFunction(() => /pwd/.test(document.querySelector('.cm-ask .cm-ask-cmd').textContent));
  assert.equal(await page.inputValue('#cm-deny'), '');
  await page.fill('#cm-deny', 'no');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.cm-ask'));
  const answers = await page.evaluate(() => window.__calls.filter((c) => c[0] === 'chat_send').map((c) => JSON.parse(c[1].line).response)
    .map((r) => [r.request_id, r.response.behavior, r.response.message || '']));
  assert.deepEqual(answers, [['rq1', 'allow', ''], ['rq2', 'deny', 'no']]);

  // The machine's exit notes, in English.
  const errbox = async (note) => { await feed(page, 'rec-en', [note]); return page.textContent('.cm-msgs .cm-errbox'); };
  assert.equal(await errbox(exitNote('PEXIL [虚拟机·对话] #gone 对话后台进程意外结束，本轮回复已中断，请重新发送')),
    'The chat background process ended unexpectedly and this reply was cut off. Please send it again');
  assert.equal(await errbox(exitNote('PEXIL [虚拟机·对话] #crash 对话后台进程出错（TypeError），本轮回复已中断，请重新发送')),
    'The chat background process failed (TypeError) and this reply was cut off. Please send it again');
  assert.equal(await errbox(exitNote('PEXIL [虚拟机·对话] #nosess 找不到会话记录')), 'Session record not found');

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('English after a switch at run time: examples, copy buttons, a diagram\'s failure and exit notes follow; the changes button and the footer keep their words', { skip, timeout: 120000 }, async () => {
  const { page, problems } = await ctx.openChat('zh', 'light');
  await recorded(page, 'rec-lang', '换语言', [
    prompt('v1', 0, 'code'),
    said('b1', 1000, [use('e1', 'Edit', { file_path: '/home/vmuser/rec/a.txt', old_string: 'a', new_string: 'b' })]),
    result('s1', 1500, 'e1', 'ok'),
    said('b2', 2000, [{ type: 'text', text: '```js\nlet a = 1;\n```\n\n```mermaid\nnot a diagram ]]]\n```' }]),
    { type: 'result', subtype: 'success', duration_ms: 2000 },
    exitNote('PEXIL [虚拟机·对话] #gone 对话后台进程意外结束，本轮回复已中断，请重新发送'),
  ]);
  await page.waitForFunction(() => /图表渲染失败/.test(document.querySelector('.cm-msgs').textContent), null, { timeout: 30000 });
  assert.match(await page.textContent('.cm-head .cm-chg'), /^改动 1 个文件/);
  assert.match(await page.textContent('.cm-msgs .cm-foot'), / · 修改了 1 个文件$/);
  await page.click('[data-act="cm-menu"][data-m="prompts"]');
  assert.match(await page.textContent('.cm-prm'), /代码审查（示例）/);
  await page.keyboard.press('Escape');

  await page.evaluate(() => ACT['set-lang']({ lang: 'en' }));
  await page.waitForFunction(() => /Couldn't draw the diagram/.test(document.querySelector('.cm-msgs').textContent));
  const after = await page.evaluate(() => ({
    copy: document.querySelector('.cm-msgs .cm-code .cm-copy').textContent,
    err: document.querySelector('.cm-msgs .cm-errbox').textContent,
    chinese: /[\u4e00-\u9fff]/.test(document.querySelector('.cm-msgs').textContent.replace('换语言', '')),
  }));
  assert.deepEqual(after, { copy: 'Copy', err: 'The chat background process ended unexpectedly and this reply was cut off. Please send it again', chinese: false });
  await page.click('[data-act="cm-menu"][data-m="prompts"]');
  assert.match(await page.textContent('.cm-prm'), /Code review \(example\).*Commit message \(example\)/);
  await shot(page, 'switched-en-light');
  // Saving a prompt of one's own stores that one alone, never an example.
  await page.keyboard.press('Escape');
  await page.fill('#cm-input', 'My own');
  await page.click('[data-act="cm-menu"][data-m="prompts"]');
  await page.click('.cm-prm [data-act="cm-pr-new"]');
  await page.click('.cm-dlg [data-act="cm-pr-save"]');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('pexil.chat.prompts'))), [{ title: 'My own', text: 'My own' }]);

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the session list: context menus at the pointer, the project menu and "+", badges and the pinned ring, a rename left by its field, the tip button', { skip, timeout: 180000 }, async () => {
  const { page, problems } = await ctx.openChat('en', 'light');
  const proj = path.join(ctx.rigDir, 'home', 'a-project-with-a-name-long-enough-to-fill-the-column');
  fs.mkdirSync(proj, { recursive: true });
  await send(page, 'sim:text first');
  await idle(page);
  const first = await page.evaluate(() => C.cur);
  await page.click('[data-act="cm-new"]');
  await page.evaluate((p) => { C.newDir = { cwd: p }; }, proj);
  await send(page, 'sim:text second');
  await idle(page);
  const second = await page.evaluate(() => C.cur);
  const name = path.basename(proj);
  assert.ok(await page.$('.cm-side .cm-new .tipq'), 'the page\'s tip button stands in "New session"');

  // A session in a folder of this computer while the machine's bridge is off: refused before
  // anything reaches the machine, in English, the message back in the composer.
  await page.click('[data-act="cm-new"]');
  await page.evaluate((d) => { C.newDir = { host: d }; }, ctx.rigDir);
  await send(page, 'sim:text nowhere');
  await page.waitForSelector('.cm-msgs .cm-errbox', { timeout: 30000 });
  assert.match(await page.textContent('.cm-msgs .cm-errbox'), /^Host execution is not ready: Host execution is off for this virtual machine/);
  assert.equal(await page.inputValue('#cm-input'), 'sim:text nowhere');
  await page.fill('#cm-input', '');

  // By project; a long name stays inside its row.
  await page.click('.cm-listbar .cm-dd');
  await page.click('.cm-listbar [data-act="cm-lgroup"][data-v="project"]');
  await page.keyboard.press('Escape');
  const projRow = `.cm-proj-r[data-p="${name}"]`;
  await page.waitForSelector(projRow);
  assert.ok(await page.$eval(projRow, (e) => e.scrollWidth <= e.clientWidth), 'the project name does not overflow its row');
  assert.ok(await page.$eval('.cm-bottom .cm-proj', (e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= e.parentElement.getBoundingClientRect().right));

  // The project's menu at the pointer: pin it; it stands under "Pinned".
  const box = await (await page.$(projRow)).boundingBox();
  await page.mouse.click(box.x + 30, box.y + box.height / 2, { button: 'right' });
  await settle(page);
  const menu = await page.$eval('.cm-ctx', (m) => { const r = m.getBoundingClientRect(); return { x: r.left, y: r.top, text: m.textContent }; });
  assert.ok(Math.abs(menu.x - (box.x + 30)) < 2 && Math.abs(menu.y - (box.y + box.height / 2)) < 2, JSON.stringify([menu, box]));
  assert.match(menu.text, /Pin projectPNew session in this projectNShow only this projectVFold allC/);
  await shot(page, 'proj-menu-en-light');
  await page.keyboard.press('p');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('pexil.chat.prefs')).pinProj), [name]);
  assert.ok(await page.evaluate((n) => { const l = document.querySelector('.cm-list').innerHTML; return l.indexOf('Pinned') < l.indexOf(`data-p="${n}"`); }, name));

  // "+" on the project's row: a new session in that project's folder.
  await page.hover(projRow);
  await page.click(`${projRow} [data-act="cm-new-proj"]`);
  assert.deepEqual(await page.evaluate(() => [C.cur, C.newDir]), ['', { cwd: proj }]);

  // Only this project, with its "+" in the list bar; then everything folded.
  await page.click(projRow, { button: 'right' });
  await page.keyboard.press('v');
  await page.waitForSelector('.cm-listbar [data-act="cm-new-proj"]');
  assert.equal(await page.evaluate(() => C.prefs.proj), name);
  await page.click('.cm-listbar .cm-dd');
  await page.click('.cm-listbar [data-act="cm-lproj"][data-p=""]');
  await page.click(projRow, { button: 'right' });
  await page.keyboard.press('c');
  assert.equal(await page.$$eval('.cm-proj-l', (l) => l.length), 0, 'every project folded');
  await page.click('.cm-listbar .cm-dd');
  await page.click('.cm-listbar [data-act="cm-lgroup"][data-v="time"]');
  await page.keyboard.press('Escape');

  // A session's menu at the pointer: pinned, it shows the ring; a rename left by its field is dropped.
  const row = `.cm-row[data-sid="${first}"]`;
  await page.click(row, { button: 'right' });
  await page.keyboard.press('p');
  await page.waitForFunction((sid) => row(sid).pinned, first);
  // Its ring shows where no badge stands: once it is opened, it is no longer unread.
  await clickRow(page, first);
  await page.waitForSelector(`${row} .cm-pinring`);
  await page.click(row, { button: 'right' });
  await page.keyboard.press('r');
  await page.waitForSelector('#cm-rename:focus');
  await page.fill('#cm-rename', 'Never kept');
  await page.click('.cm-main');
  await page.waitForFunction(() => !C.renaming && !document.querySelector('#cm-rename'));
  assert.doesNotMatch(await page.textContent(row), /Never kept/);
  assert.ok(!(await page.evaluate(() => window.__calls.some((c) => c[0] === 'chat_meta' && c[1].meta.title))));

  // A title beside a badge keeps its room; an idle session whose subtasks run says so.
  await page.evaluate((sid) => { row(sid).title = 'Refactor the parser'; C.states[sid] = { state: 'waiting', ask: null }; render(); }, second);
  // The title's own width, measured on a copy free of limits beside it.
  const whole = (sel) => page.$eval(sel, (e) => {
    const c = e.cloneNode(true);
    c.style.cssText = 'position:absolute;visibility:hidden;max-width:none;width:auto;overflow:visible';
    e.parentElement.appendChild(c);
    const need = c.getBoundingClientRect().width;
    c.remove();
    return need <= e.getBoundingClientRect().width + 0.01;
  });
  assert.ok(await whole(`.cm-row[data-sid="${second}"] .cm-row-t`), 'the title is not cut beside "Needs approval"');
  await page.evaluate((sid) => { C.states[sid] = { state: 'idle', agents: 1 }; render(); }, second);
  assert.equal(await page.textContent(`.cm-row[data-sid="${second}"] .cm-badge`), 'Subtasks running');
  assert.ok(await whole(`.cm-row[data-sid="${second}"] .cm-row-t`));
  // Short of room, the badge's word goes whole and its dot stays: never a cut "Subt…", at
  // every width of the side bar.
  const badges = await page.evaluate((sid) => {
    const seen = [];
    for (let w = 200; w <= 420; w += 4) {
      C.prefs.sideW = w;
      render();
      const b = document.querySelector(`.cm-row[data-sid="${sid}"] .cm-badge`);
      const word = b.querySelector('span');
      const br = b.getBoundingClientRect();
      const wr = word.getBoundingClientRect();
      const shown = wr.left >= br.left - 0.5 && wr.right <= br.right + 0.5 && wr.bottom <= br.bottom + 0.5 && word.scrollWidth <= word.clientWidth + 1;
      const gone = wr.top >= br.bottom - 0.5;
      seen.push(shown ? 'shown' : gone && br.width >= 7 ? 'dot' : `cut at ${w}`);
    }
    C.prefs.sideW = 0;
    render();
    return [...new Set(seen)];
  }, second);
  assert.deepEqual(badges.sort(), ['dot', 'shown'], badges.join(', '));
  await shot(page, 'list-en-light');

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the machine: without the agent it says so, a failed status comes back by itself, and a session left while its history loads stays left', { skip, timeout: 180000 }, async () => {
  const { page, problems } = await ctx.openChat('zh', 'light');
  const agent = path.join(ctx.rigDir, 'home', '.local', 'bin', 'claude');
  const reenter = () => page.evaluate(() => { C.status = null; return chatEnter(); });

  // The chat host program names no agent.
  fs.renameSync(agent, agent + '.off');
  try {
    await reenter();
    await page.waitForSelector('.cm-block');
    assert.match(await page.textContent('.cm-block'), /虚拟机中未安装 Claude Code/);
    assert.equal(await page.evaluate(() => C.status.claude), null);
  } finally {
    fs.renameSync(agent + '.off', agent);
  }
  await page.click('.cm-block [data-act="cm-retry-status"]');
  await page.waitForSelector('.cm-hello #cm-input');

  // The status fails for a while: the notice says it reconnects by itself, and it does.
  await page.evaluate(() => {
    const inv = core.invoke;
    window.__down = true;
    core.invoke = (cmd, args) => (cmd === 'chat_status' && window.__down ? Promise.reject(new Error('连不上虚拟机：Connection refused')) : inv(cmd, args));
  });
  await reenter();
  await page.waitForSelector('.cm-block');
  assert.match(await page.textContent('.cm-block'), /无法连接虚拟机中的 Claude.*恢复后会自动重新连接/);
  await page.evaluate(() => { window.__down = false; });
  await page.waitForSelector('.cm-hello #cm-input', { timeout: 30000 });

  // Two sessions; the first is left while its history is still on its way.
  await send(page, 'sim:text one');
  await idle(page);
  const one = await page.evaluate(() => C.cur);
  await page.click('[data-act="cm-new"]');
  await send(page, 'sim:text two');
  await idle(page);
  const two = await page.evaluate(() => C.cur);
  await page.evaluate((sid) => {
    const inv = core.invoke;
    window.__held = new Promise((r) => { window.__release = r; });
    core.invoke = (cmd, args) => (cmd === 'chat_history' && args.sid === sid ? window.__held.then(() => inv(cmd, args)) : inv(cmd, args));
    C.sess[sid].loaded = false;
  }, one);
  await clickRow(page, one);
  await clickRow(page, two);
  const mark = await page.evaluate(() => window.__calls.length);
  await page.evaluate(() => window.__release());
  await page.waitForFunction((sid) => C.sess[sid].loaded, one);
  await page.waitForFunction((n) => window.__done.length >= window.__calls.length && window.__calls.length >= n, mark);
  const late = await page.evaluate(({ sid, n }) => window.__calls.slice(n).filter((c) => c[1] && c[1].sid === sid).map((c) => c[0]), { sid: one, n: mark });
  assert.ok(!late.includes('chat_attach') && !late.includes('chat_reset'), JSON.stringify(late));
  assert.equal(await page.evaluate(() => C.cur), two);

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

// The processes of a session in the machine (its session process and the agent), by the
// session id on their command lines: the machine's processes are this computer's too.
function sessionPids(sid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let cmd;
    try { cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0'); } catch (e) { continue; }
    if (cmd.includes(sid)) out.push(Number(d));
  }
  return out;
}
// A signal to a process of the session; one that ended since it was listed (a short command
// of the stream's) needs none.
const signal = (pid, sig) => { try { process.kill(pid, sig); } catch (e) { if (e.code !== 'ESRCH') throw e; } };
const alive = (pid) => { try { return !/^\S+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch (e) { return false; } };

test('a session the machine lost with its home: one note instead of reconnecting for ever, the turn ends, a new session works; Stop ends a turn the machine does not answer', { skip, timeout: 240000 }, async () => {
  const { page, problems } = await ctx.openChat('en', 'light');
  const home = path.join(ctx.rigDir, 'home');
  const chatDir = path.join(home, '.pexil', 'chat');

  // A turn at work when the machine goes away and comes back without the session's records,
  // as after a system update that lost the home: the session's process ends without a word.
  await send(page, 'sim:hang');
  await page.waitForFunction(() => C.cur && C.states[C.cur] && C.states[C.cur].state === 'running' && C.sess[C.cur].busy && C.sess[C.cur].live, null, { timeout: 30000 });
  const sid = await page.evaluate(() => C.cur);
  const pids = sessionPids(sid);
  assert.ok(pids.length >= 2, 'the session process and the agent run');
  // Held still while the records go: the agent writes its transcript when it gets to it, which
  // on a busy computer can be after the removal, and a record left would be no lost session.
  for (const pid of pids) signal(pid, 'SIGSTOP');
  for (const f of fs.readdirSync(chatDir)) if (f.startsWith(sid + '.')) fs.rmSync(path.join(chatDir, f), { force: true });
  const projects = path.join(home, '.claude', 'projects');
  for (const d of fs.existsSync(projects) ? fs.readdirSync(projects) : []) fs.rmSync(path.join(projects, d, sid + '.jsonl'), { force: true });
  for (const pid of pids) signal(pid, 'SIGKILL');

  await page.waitForFunction(() => { const s = C.sess[C.cur]; return !s.busy && !s.live && !s.lost && s.err; }, null, { timeout: 60000 })
    .catch(async (e) => {
      // What the view holds of the session and its machine at that moment.
      const held = await page.evaluate(() => {
        const s = C.sess[C.cur];
        const v = S.vms && S.vms.vms.find((m) => m.id === C.vm);
        return { busy: s.busy, live: s.live, err: s.err, lost: s.lost && { n: s.lost.n, trying: s.lost.trying, ended: s.lost.ended },
          retry: s.retry, state: C.states[C.cur], vm: v && v.state, pageBusy: S.busy, busyVm: S.busyVm,
          last: s.entries.slice(-4).map((x) => x.type + ':' + (x.kind || x.subtype || '')) };
      });
      throw new Error(`${e.message}\nthe session: ${JSON.stringify(held)}`);
    });
  assert.match(await page.textContent('.cm-errbox'), /no record of this session.*Start a new session/);
  const marks = await page.evaluate(() => C.sess[C.cur].entries.filter((e) => e.type === 'pexil-div').map((e) => e.kind));
  assert.deepEqual(marks.filter((k) => k === 'lost'), ['lost'], JSON.stringify(marks));
  // Its row no longer says it replies.
  await page.waitForFunction(() => rowState(row(C.cur)) === 'stopped' && !document.querySelector('.cm-row.sel .cm-badge'), null, { timeout: 30000 });
  await shot(page, 'lost-session-en-light');

  // Opened again (the page entered anew), the session says so from its history.
  await page.evaluate(() => { C.sess[C.cur].err = ''; });
  await page.click('[data-act="go-home"]');
  await page.click('[data-act="go"][data-view="chat"]');
  await page.waitForFunction(() => C.sess[C.cur].err, null, { timeout: 30000 });
  assert.match(await page.textContent('.cm-errbox'), /no record of this session/);

  // A new session works.
  await page.click('[data-act="cm-new"]');
  await send(page, 'sim:text fresh start');
  await idle(page);
  assert.match(await page.textContent('.cm-msgs'), /fresh start/);

  // A turn whose session process does not answer the interrupt: Stop still ends it, here and
  // in the machine.
  await send(page, 'sim:hang');
  await page.waitForFunction(() => C.states[C.cur] && C.states[C.cur].state === 'running' && C.sess[C.cur].busy, null, { timeout: 30000 });
  const sid2 = await page.evaluate(() => C.cur);
  const held = sessionPids(sid2);
  const cmdline = (pid) => { try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'); } catch (e) { return []; } };
  for (const pid of held) if (cmdline(pid).includes('start')) signal(pid, 'SIGSTOP');
  await page.click('[data-act="cm-stop"]');
  await page.waitForFunction(() => !C.sess[C.cur].busy, null, { timeout: 60000 });
  assert.ok(await page.evaluate(() => window.__calls.some((c) => c[0] === 'chat_stop')));
  assert.deepEqual(held.filter(alive), [], 'the session process and the agent are gone');
  await page.waitForFunction(() => C.states[C.cur] && C.states[C.cur].state === 'stopped', null, { timeout: 30000 });

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

// A slow reply of 60 lines stopped at its 5th, with the button in Chinese and with Esc in
// English: the answer keeps what came and no more, and the turn reads as stopped, with the time
// it ran, whatever the agent said last.
test('Stop at the 5th of 60 slow lines, with the button and with Esc: fewer than 60 lines, the footer and the status say stopped, in both languages', { skip, timeout: 180000 }, async () => {
  const words = { zh: { stopped: '已停止', took: /用时 (\d+) 秒/ }, en: { stopped: 'Stopped', took: /took (\d+) s/ } };
  for (const [lang, theme, how, first] of [['zh', 'light', 'button', '慢慢数到六十'], ['en', 'dark', 'Esc', 'Count to sixty, slowly']]) {
    const what = `${lang}, ${how}`;
    const { page, problems } = await ctx.openChat(lang, theme);
    await page.evaluate(() => { window.__sentAt = Date.now(); });
    await send(page, `${first}\nsim:slow 500\nsim:lines 60`);
    // The reply streams line by line: the 5th is on the page.
    const shown = () => page.evaluate(() => {
      const r = [...document.querySelectorAll('.cm-msgs .cm-reply')].at(-1);
      return r ? (r.textContent.match(/第 \d+ 行|Line \d+/g) || []).length : 0;
    });
    await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('.cm-msgs .cm-reply')].at(-1);
      return r && (r.textContent.match(/第 \d+ 行|Line \d+/g) || []).length >= 5;
    }, null, { timeout: 60000 });
    await page.evaluate(() => { window.__stopAt = Date.now(); });
    if (how === 'button') await page.click('[data-act="cm-stop"]');
    else await page.keyboard.press('Escape');
    await idle(page);
    const turn = await page.evaluate(() => {
      const s = C.sess[C.cur];
      return { last: s.last, err: s.err, ranFrom: window.__stopAt - window.__sentAt, ranTo: Date.now() - window.__sentAt,
        stops: window.__calls.filter((c) => c[0] === 'chat_stop').length,
        interrupts: window.__calls.filter((c) => c[0] === 'chat_send' && /"interrupt"/.test(c[1].line)).length };
    });
    const n = await shown();
    assert.ok(n >= 5 && n < 60, `${what}: the answer holds ${n} lines`);
    assert.deepEqual([turn.interrupts, turn.stops, turn.err], [1, 0, ''], `${what}: the agent took the interrupt`);
    const foot = await page.textContent('.cm-msgs .cm-foot');
    assert.ok(foot.startsWith(words[lang].stopped + ' · '), `${what}: the footer says "${foot}"`);
    const status = await page.textContent('.cm-status');
    assert.ok(status.startsWith(words[lang].stopped + ' · '), `${what}: the status says "${status}"`);
    // The time is the turn's: from the send to its end here, as the page measured it.
    assert.ok(turn.last.ms >= turn.ranFrom && turn.last.ms <= turn.ranTo, `${what}: ${JSON.stringify(turn)}`);
    const secs = String(Math.round(turn.last.ms / 1000));
    assert.deepEqual([words[lang].took.exec(foot)?.[1], words[lang].took.exec(status)?.[1]], [secs, secs], `${what}: "${foot}", "${status}"`);
    // The machine says the session is idle again: its row has no badge left.
    await page.waitForFunction(() => C.states[C.cur] && C.states[C.cur].state === 'idle' && !document.querySelector('.cm-row.sel .cm-badge'), null, { timeout: 30000 });
    await shot(page, `stopped-${lang}-${theme}`);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// The reply ends on screen, the user goes on to a new session at once: the session just read
// is not marked unread, also once the machine reports that its turn ended; in both languages.
test('a session whose reply ended on screen stays read once the user goes on to a new session, in both languages', { skip, timeout: 180000 }, async () => {
  for (const [lang, theme, done] of [['zh', 'light', '已完成'], ['en', 'dark', 'Done']]) {
    const { page, problems } = await ctx.openChat(lang, theme);
    await send(page, `sim:text ${lang} read on screen`);
    await idle(page);
    const sid = await page.evaluate(() => C.cur);
    await page.click('[data-act="cm-new"]');
    // The row as drawn once the machine says the turn ended: the page draws on its next frame,
    // so the state alone can come before a row that still says "Replying".
    await page.waitForFunction((id) => C.states[id] && C.states[id].state === 'idle' && !document.querySelector(`.cm-row[data-sid="${id}"] .cm-badge.run`), sid, { timeout: 30000 });
    const shown = await page.$eval(`.cm-row[data-sid="${sid}"]`, (r) => ({ bold: r.classList.contains('bold'), badge: r.querySelector('.cm-badge') ? r.querySelector('.cm-badge').textContent : '' }));
    assert.deepEqual(shown, { bold: false, badge: '' }, `${lang}: the row says "${done}" of a reply the user saw`);
    await shot(page, `read-${lang}-${theme}`);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('a machine that went down and came back: the session open through it shows no fault and a fresh process answers its next prompt, as for a session left before; a turn keeps the time to its first reply', { skip, timeout: 240000 }, async () => {
  const { page, problems } = await ctx.openChat('en', 'light');
  // The reply of that text, or the fault the session shows instead.
  const replied = (text) => page.waitForFunction((a) => {
    if ([...document.querySelectorAll('.cm-msgs .cm-reply')].some((e) => e.textContent.trim() === a)) return 'answered';
    const err = document.querySelector('.cm-errbox');
    return err && err.textContent.trim();
  }, text, { timeout: 60000 }).then((h) => h.jsonValue());
  const fault = () => page.evaluate(() => { const e = document.querySelector('.cm-errbox'); return e ? e.textContent : ''; });
  const openRow = async (sid) => {
    await clickRow(page, sid);
    await page.waitForFunction((id) => C.cur === id && C.sess[id].loaded, sid);
  };

  await send(page, 'sim:text left before');
  assert.equal(await replied('left before'), 'answered');
  await idle(page);
  const left = await page.evaluate(() => C.cur);
  await page.click('[data-act="cm-new"]');
  await send(page, 'sim:text open through it');
  assert.equal(await replied('open through it'), 'answered');
  await idle(page);
  const open = await page.evaluate(() => C.cur);
  await page.waitForFunction((sids) => sids.every((sid) => C.states[sid] && C.states[sid].state === 'idle'), [left, open]);

  // The machine goes down with both sessions' processes, as at a shutdown, and comes up
  // again. The open session's stream is lost, and a retry reaches the machine again: its
  // process had ended between turns, which cut nothing short.
  await ctx.rig.restart();
  await page.waitForFunction((sid) => { const s = C.sess[sid]; return s.entries.some((e) => e.kind === 'lost') && !s.lost && !s.live; },
    open, { timeout: 60000 });
  assert.equal(await fault(), '');
  await send(page, 'sim:text after, open');
  assert.equal(await replied('after, open'), 'answered');
  // The session left before: opened again, no fault either, and its next prompt is answered.
  await openRow(left);
  await page.waitForFunction((sid) => !C.sess[sid].live, left, { timeout: 30000 });
  assert.equal(await fault(), '');
  await send(page, 'sim:text after, left');
  assert.equal(await replied('after, left'), 'answered');
  await idle(page);
  await shot(page, 'machine-back-en-light');

  // The time to the turn's first reply is the one measured: switching away and back a minute
  // later (the page's clock moved on), the stream replayed, the status says the same.
  const firstAfter = () => page.evaluate(() => (/first reply after ([\d.]+) s/.exec(document.querySelector('.cm-status').textContent) || [])[1]);
  const first = await firstAfter();
  assert.match(first || '', /^\d+\.\d$/);
  await page.evaluate(() => {
    const real = Date.now;
    Date.now = () => real() + 60000;
    window.__last = C.sess[C.cur].last;
  });
  await openRow(open);
  await openRow(left);
  await eventually('the session opened again to end its replayed turn', () => page.evaluate((sid) => {
    const s = C.sess[sid];
    return { busy: s.busy, live: s.live, replayed: s.last !== window.__last, last: s.last, state: C.states[sid] };
  }, left), (v) => v.replayed && !v.busy, { limit: 30000 });
  assert.equal(await firstAfter(), first);

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a prompt sent the moment a live session opens, before its run is replayed: the turn runs until its own reply, and its first reply is its own', { skip, timeout: 180000 }, async () => {
  const { page, problems } = await ctx.openChat('zh', 'light');
  await send(page, 'sim:text 早先的回答');
  await idle(page);
  const sid = await page.evaluate(() => C.cur);
  await page.waitForFunction((id) => C.states[id] && C.states[id].state === 'idle', sid);
  await page.click('[data-act="cm-new"]');
  // The session opened as by a page that never held it. The prompt goes out as soon as the
  // attach is asked for, so the whole run replays behind it; the agent waits 300 ms before
  // answering. Every change of the turn's busy flag is kept with the replies the view held then.
  await page.evaluate((id) => {
    delete C.sess[id];
    window.__busy = [];
    const call = core.invoke;
    core.invoke = (cmd, args) => {
      const p = call(cmd, args);
      if (cmd === 'chat_attach' && args.sid === id && !window.__sent) {
        window.__sent = true;
        C.draft = { text: 'sim:sleep 300\nsim:text 新的回答', atts: [] };
        chatSubmit();
        const s = C.sess[id];
        let busy = s.busy;
        Object.defineProperty(s, 'busy', {
          configurable: true,
          get: () => busy,
          set: (v) => { busy = v; window.__busy.push([v, s.entries.filter((e) => e.type === 'assistant').map((e) => textOf(e.message.content))]); },
        });
      }
      return p;
    };
  }, sid);
  await clickRow(page, sid);
  const seen = () => page.evaluate((id) => { const s = C.sess[id]; return JSON.stringify({ sent: !!window.__sent, busy: s && s.busy, last: s && s.last, busyFlag: window.__busy }); }, sid);
  await page.waitForFunction((id) => {
    const s = C.sess[id];
    return window.__sent && s && !s.busy && s.last && s.entries.some((e) => e.type === 'assistant' && textOf(e.message.content) === '新的回答');
  }, sid, { timeout: 60000 }).catch(async (e) => { throw new Error(`the new turn did not end with its reply: ${await seen()} (${e.message})`); });
  const flips = await page.evaluate(() => window.__busy);
  const early = flips.filter(([v, replies]) => v === false && !replies.includes('新的回答'));
  assert.deepEqual(early, [], `the turn stayed busy until its own reply came: ${JSON.stringify(flips)}`);
  const last = await page.evaluate((id) => C.sess[id].last, sid);
  assert.ok(last.first >= 300, `the first reply is the new turn's, after the agent's 300 ms: ${JSON.stringify(last)}`);
  const status = await page.innerText('.cm-status');
  const after = Number((/([\d.]+) 秒后开始回复/.exec(status) || [])[1]);
  assert.ok(after >= 0.3, `the status says when the turn's own reply began: ${status}`);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});
