// The chat page in headless Chromium against pexil-headless, the simulated VirtualBox and a
// real machine: Debian's sshd with vmuser's home (sim/machine/sshd-rig) and the stand-in agent,
// reached through the native chat commands and their "chat-ev" and "chat-states" events.
// One walk through the main road in each language and theme: a streamed answer with code, a
// formula and a diagram; a permission card answered with its key; a written file shown in the
// changes panel and undone; a question answered; a session renamed, pinned, exported, archived and deleted; in the
// composer the context gauge, a slash command, an "@" file, a saved prompt, a dropped host file and a machine folder
// picked in the folder dialog. Then versions, rewind, project settings and usage. Then a hostile corpus fed as a
// recorded stream: no script runs, no content-security violation, nothing leaves the page's
// own host. Screens go to artifacts/ui/chat-*.png.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { chatSuite, shot, idle, send, clickRow } = require('./chatpage.js');

const ctx = chatSuite('chat view tests');
const { skip } = ctx;
const openChat = (lang, theme) => ctx.openChat(lang, theme);

async function rowAction(page, act) {
  await page.click(`.cm-row.sel [data-act="cm-row-menu"]`);
  await page.click(`.cm-ctx [data-act="${act}"]`);
}

const FENCE = '```';
const RICH = [
  'sim:think 先想一想',
  '看这段代码：',
  FENCE + 'python', 'def f(x):', '    return x ** 2', FENCE,
  '公式 $e^{i\\pi} + 1 = 0$ 和 \\(a_1 + b^2\\)',
  '$$', '\\int_0^1 x^2\\,dx = \\frac{1}{3}', '$$',
  FENCE + 'mermaid', 'graph TD; A[开始] --> B[结束]', FENCE,
  '| 列 | 值 |', '|---|---|', '| a | `src/main.rs:12` |',
].join('\n');

for (const [lang, theme] of [['zh', 'light'], ['en', 'dark']]) {
  test(`the main road in ${lang}, ${theme}: answer, permission, question, session actions`, { skip, timeout: 240000 }, async () => {
    const { page, problems } = await openChat(lang, theme);
    await shot(page, `new-${lang}-${theme}`);

    // A streamed answer with code, a formula and a diagram, each library loaded on demand.
    await send(page, RICH);
    await page.waitForFunction(() => C.cur && C.list[0] && C.list[0].id === C.cur, null, { timeout: 5000 });
    await idle(page);
    await page.waitForFunction(() => document.querySelector('.cm-msgs .hljs-keyword') && document.querySelector('.cm-msgs .katex') &&
      document.querySelector('.cm-msgs .katex-display') && document.querySelector('.cm-msgs .cm-mmd-svg svg'), null, { timeout: 30000 });
    const reply = await page.evaluate(() => ({
      code: document.querySelector('.cm-msgs .cm-code code').textContent,
      file: document.querySelector('.cm-msgs code.cm-file').dataset.path,
      think: !!document.querySelector('.cm-msgs .cm-think'),
      users: document.querySelectorAll('.cm-msgs .cm-user').length,
    }));
    assert.equal(reply.code, 'def f(x):\n    return x ** 2');
    assert.equal(reply.file, 'src/main.rs');
    assert.equal(reply.think, true);
    assert.equal(reply.users, 1, 'the echoed prompt is not drawn twice');
    await shot(page, `answer-${lang}-${theme}`);

    // The composer: the context gauge, a slash command and an "@" file of the session's
    // folder chosen by keys, the text saved as a prompt, and a host file dropped on the window.
    fs.writeFileSync(path.join(ctx.rigDir, 'home', 'compose-me.md'), 'x');
    await page.focus('.cm-comp .cm-gauge');
    await shot(page, `gauge-${lang}-${theme}`);
    await page.fill('#cm-input', '/co');
    await page.waitForSelector('.cm-acm [data-act="cm-slash-pick"]');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    assert.equal(await page.inputValue('#cm-input'), '/cost ');
    await page.fill('#cm-input', 'see @compose');
    await page.waitForSelector('.cm-acm [data-act="cm-at-pick"]', { timeout: 30000 });
    await shot(page, `at-${lang}-${theme}`);
    await page.keyboard.press('Enter');
    // The session's folder is the home, or the folder the other language's walk picked above it.
    const withFile = await page.inputValue('#cm-input');
    assert.match(withFile, /^see @(home\/)?compose-me\.md $/);
    await page.click('[data-act="cm-menu"][data-m="prompts"]');
    await page.click('.cm-prm [data-act="cm-pr-new"]');
    await page.fill('#cm-pr-name', 'Mine ' + lang);
    await page.click('.cm-dlg [data-act="cm-pr-save"]');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('pexil.chat.prompts')).at(-1)), { title: 'Mine ' + lang, text: withFile });
    await page.click('[data-act="cm-menu"][data-m="prompts"]');
    await shot(page, `prompts-${lang}-${theme}`);
    await page.keyboard.press('Escape');
    await page.fill('#cm-input', '');
    const dropped = path.join(ctx.rigDir, `dropped-${lang}.txt`);
    fs.writeFileSync(dropped, 'dropped text\n');
    await page.evaluate((p) => window.__pexil_event('drag-enter', { paths: [p] }), dropped);
    await page.waitForSelector('.cm-drop');
    await shot(page, `drop-${lang}-${theme}`);
    await page.evaluate((p) => window.__pexil_event('drag-drop', { paths: [p] }), dropped);
    await page.waitForFunction(() => !document.querySelector('.cm-drop') && C.draft.atts.length === 1);
    assert.deepEqual(await page.evaluate(() => C.draft.atts[0]), { kind: 'text', name: `dropped-${lang}.txt`, text: 'dropped text\n' });
    await page.click('.cm-comp [data-act="cm-att-rm"]');

    // A permission card, answered with its key.
    await send(page, 'sim:tool Bash {"command":"echo chat-ok"}');
    await page.waitForSelector('.cm-ask', { timeout: 30000 });
    assert.match(await page.textContent('.cm-ask'), /echo chat-ok/);
    await page.waitForFunction(() => C.states[C.cur] && C.states[C.cur].state === 'waiting' && document.querySelector('.tab .cm-navb'), null, { timeout: 30000 });
    await shot(page, `permission-${lang}-${theme}`);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('1');
    await idle(page);
    await page.waitForFunction(() => [...document.querySelectorAll('.cm-msgs .cm-bash')].some((e) => e.textContent.includes('echo chat-ok')));
    assert.equal(await page.$('.cm-ask'), null);

    // A file written, its change shown in the changes panel, then undone.
    const file = path.join(ctx.rigDir, 'home', `notes-${lang}.txt`);
    await send(page, 'sim:tool Write ' + JSON.stringify({ file_path: file, content: 'one\ntwo\n' }));
    await page.waitForSelector('.cm-ask', { timeout: 30000 });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('1');
    await idle(page);
    await page.waitForFunction(() => document.querySelector('.cm-msgs .cm-edit') && document.querySelector('.cm-head .cm-chg'));
    assert.equal(fs.readFileSync(file, 'utf8'), 'one\ntwo\n');
    await page.click('.cm-head .cm-chg');
    await page.waitForSelector('.cm-dp .cm-dt');
    await shot(page, `diff-${lang}-${theme}`);
    await page.click('.cm-dp [data-act="cm-revert-ask"]');
    await page.click('.cm-dlg [data-act="cm-revert"]');
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'chat_revert') && !document.getElementById('toast').classList.contains('hidden'));
    assert.equal(fs.existsSync(file), false, 'the new file is gone after the undo');
    await page.click('.cm-dp [data-act="cm-diff-close"]');

    // A question, answered by its option.
    await send(page, 'sim:ask 用哪一种？');
    await page.waitForSelector('.cm-ask.cm-q', { timeout: 30000 });
    await shot(page, `question-${lang}-${theme}`);
    await page.click('.cm-q [data-act="cm-q-opt"][data-o="1"]');
    await idle(page);
    await page.waitForFunction(() => [...document.querySelectorAll('.cm-msgs .cm-qa')].some((e) => /乙/.test(e.textContent)));

    // Rename, pin, export, archive and delete, each kept by the machine.
    const sid = await page.evaluate(() => C.cur);
    await rowAction(page, 'cm-rename');
    await page.fill('#cm-rename', 'Renamed ' + lang);
    await page.keyboard.press('Enter');
    await rowAction(page, 'cm-pin');
    const metaDone = (n) => page.waitForFunction((k) => window.__done.filter((c) => c === 'chat_meta').length >= k, n);
    await metaDone(2);
    await page.evaluate(() => chatLoadList());
    assert.deepEqual(await page.evaluate((s) => { const r = C.list.find((x) => x.id === s); return [r.title, !!r.pinned]; }, sid), ['Renamed ' + lang, true]);
    await shot(page, `list-${lang}-${theme}`);
    await rowAction(page, 'cm-export');
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'chat_export'));
    const exported = await page.evaluate(() => window.__calls.find((c) => c[0] === 'chat_export')[1]);
    assert.equal(exported.name, 'Renamed ' + lang);
    assert.match(exported.text, /^# Renamed /);
    assert.match(exported.text, /```bash\necho chat-ok\n```/);
    await page.waitForFunction(() => !document.getElementById('toast').classList.contains('hidden'));
    await rowAction(page, 'cm-archive');
    await page.waitForFunction(() => C.cur === '' && document.querySelector('.cm-hello'));
    await metaDone(3);
    // A machine folder for the next session, through the folder dialog.
    await page.click('.cm-hello [data-act="cm-menu"][data-m="folder"]');
    await page.click('.cm-menu [data-act="cm-dir-other"]');
    await page.waitForFunction(() => S.dialog && S.dialog.type === 'chat-vmdir' && !S.dialog.busy && S.dialog.path.startsWith('/'), null, { timeout: 30000 });
    await page.click(`.cm-vd [data-act="cm-vd-go"][data-p="${ctx.rigDir}"]`);
    await page.waitForSelector(`.cm-vd [data-p="${path.join(ctx.rigDir, 'home')}"]`, { timeout: 30000 });
    await shot(page, `folder-${lang}-${theme}`);
    await page.click('.cm-dlg [data-act="cm-vd-use"]');
    assert.deepEqual(await page.evaluate(() => C.newDir), { cwd: ctx.rigDir });
    await page.evaluate(() => chatLoadList());
    assert.equal(await page.evaluate((s) => C.list.find((x) => x.id === s).archived, sid), true);
    await page.click('.cm-listbar .cm-dd');
    await page.click('.cm-listbar [data-act="cm-arch"]');
    await clickRow(page, sid, 'cm-row-menu');
    await page.click('.cm-ctx [data-act="cm-del-ask"]');
    await page.waitForSelector('.cm-dlg');
    await shot(page, `delete-${lang}-${theme}`);
    await page.click('.cm-dlg [data-act="cm-del"]');
    await page.waitForFunction(() => !S.dialog);
    await page.evaluate(() => chatLoadList());
    assert.equal(await page.evaluate((s) => C.list.some((x) => x.id === s), sid), false);

    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// Versions, rewind, project settings and usage against the same machine: a prompt edited and
// sent again leaves two versions; the older one is viewed and continued as a new session,
// which is rewound to its first message; an MCP server added and removed and CLAUDE.md saved
// through the agent's own files; usage counted from the transcripts.
for (const [lang, theme] of [['zh', 'light'], ['en', 'dark']]) {
  test(`versions, rewind, project settings and usage in ${lang}, ${theme}`, { skip, timeout: 180000 }, async () => {
    const { page, problems } = await openChat(lang, theme);
    await send(page, 'sim:text 第一');
    await idle(page);
    await send(page, 'sim:text 第二');
    await idle(page);
    const prompts = () => page.evaluate(() => C.sess[C.cur].entries.filter(isPrompt).map((e) => [e.uuid, textOf(e.message.content)]));
    const [, [second]] = await prompts();
    await page.click(`.cm-msgs [data-act="cm-edit"][data-k="${second}"]`);
    await page.fill('#cv-edit', 'sim:text 第二（改）');
    await shot(page, `edit-${lang}-${theme}`);
    await page.click('[data-act="cv-edit-send"]');
    await idle(page);
    await page.waitForSelector('.cm-msgs .cv-ver', { timeout: 20000 });
    assert.match(await page.textContent('.cm-msgs .cv-ver'), /2 \/ 2/);
    assert.deepEqual((await prompts()).map((x) => x[1]), ['sim:text 第一', 'sim:text 第二（改）']);

    // The older version, read-only, continued as a new session.
    await page.click('.cm-msgs .cv-ver [data-d="-1"]');
    await page.waitForSelector('.cv-altbar');
    assert.equal(await page.$('.cm-msgs [data-act="cm-edit"]'), null);
    assert.match(await page.textContent('.cm-msgs'), /sim:text 第二(?!（)/);
    await shot(page, `version-${lang}-${theme}`);
    const src = await page.evaluate(() => C.cur);
    await page.click('[data-act="cv-alt-fork"]');
    await page.waitForFunction((old) => C.cur !== old && C.sess[C.cur].loaded && C.sess[C.cur].entries.filter(isPrompt).length === 2, src, { timeout: 20000 });
    assert.deepEqual((await prompts()).map((x) => x[1]), ['sim:text 第一', 'sim:text 第二']);
    assert.match(await page.evaluate(() => row(C.cur).title), lang === 'zh' ? /（版本 1）$/ : / \(version 1\)$/);

    // Rewinding the new session to its first message puts that message back in the composer.
    const [[first]] = await prompts();
    await page.click(`.cm-msgs [data-act="cm-rewind-ask"][data-k="${first}"]`);
    await page.waitForSelector('.cm-dlg [data-act="cv-rewind"]');
    await shot(page, `rewind-${lang}-${theme}`);
    await page.click('.cm-dlg [data-act="cv-rewind"]');
    await page.waitForFunction(() => C.draft.text === 'sim:text 第一' && !C.sess[C.cur].entries.some(isPrompt), null, { timeout: 30000 });
    assert.equal(await page.inputValue('#cm-input'), 'sim:text 第一');
    await page.fill('#cm-input', '');

    // Project settings: an MCP server added and removed, CLAUDE.md saved.
    const menu = async (act) => { await page.click('.cm-head [data-m="more"]'); await page.click(`.cm-menu [data-act="${act}"]`); };
    await menu('cm-proj');
    await page.waitForFunction(() => S.dialog && S.dialog.type === 'chat-proj' && S.dialog.data, null, { timeout: 20000 });
    await shot(page, `proj-rules-${lang}-${theme}`);
    await page.click('.cp-tab[data-v="mcp"]');
    const name = 'gh-' + lang;
    await page.fill('[data-cp-mcp="name"]', name);
    await page.fill('[data-cp-mcp="target"]', 'npx -y gh-server');
    await page.click('[data-act="cp-mcp-add"]');
    await page.waitForFunction((n) => !S.dialog.busy && S.dialog.data.mcp.some((m) => m.name === n && m.target === 'npx -y gh-server'), name, { timeout: 60000 });
    await shot(page, `proj-mcp-${lang}-${theme}`);
    const i = await page.evaluate((n) => S.dialog.data.mcp.findIndex((m) => m.name === n), name);
    await page.click(`[data-act="cp-mcp-rm"][data-i="${i}"]`);
    await page.waitForFunction((n) => !S.dialog.busy && !S.dialog.data.mcp.some((m) => m.name === n), name, { timeout: 60000 });
    await page.click('.cp-tab[data-v="memo"]');
    const memo = await page.evaluate(() => S.dialog.data.memo.find((m) => m.scope === 'user').path);
    await page.click(`[data-act="cp-ed-open"][data-k="c:${memo}"]`);
    await page.fill('[data-cp-memo]', `# ${lang}\n简短回答。`);
    await page.click('[data-act="cp-ed-save"]');
    await page.waitForFunction(() => !S.dialog.busy && !S.dialog.open, null, { timeout: 20000 });
    assert.equal(fs.readFileSync(path.join(ctx.rigDir, 'home', '.claude', 'CLAUDE.md'), 'utf8'), `# ${lang}\n简短回答。`);
    await shot(page, `proj-memo-${lang}-${theme}`);
    await page.click('.cp-dlg [data-act="dlg-close"]');

    // Usage, counted from the machine's transcripts.
    await menu('cm-usage');
    await page.waitForFunction(() => S.dialog && S.dialog.type === 'chat-usage' && (S.dialog.rows || S.dialog.err), null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => S.dialog.err), '');
    assert.notEqual(await page.textContent('.cu-tile:last-child b'), '0', 'the last 30 days hold this run');
    await page.waitForSelector('.cu-bar.today i[style*="height:"]');
    await shot(page, `usage-${lang}-${theme}`);
    await page.click('.cu-dlg [data-act="dlg-close"]');

    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// Recorded lines of a session, as the native side would forward them.
const HOSTILE = [
  '<script>window.__pwned = 1</script><img src="https://evil.test/x.png" onerror="window.__pwned = 2">',
  '<svg onload="window.__pwned = 3"><script>window.__pwned = 4</script></svg> <iframe src="https://evil.test/"></iframe>',
  '[a](javascript:window.__pwned=5) [b](data:text/html,<script>parent.__pwned=6</script>) ![t](https://evil.test/t.gif)',
  '[c](https://x.test/" onmouseover="window.__pwned=7) https://x.test/"onfocus=window.__pwned=8 autofocus="',
  '&lt;img src=x onerror=window.__pwned=9&gt; &#60;script&#62;',
  '$\\href{javascript:window.__pwned=10}{x}$ $\\htmlId{y}{z}$ \\(\\url{javascript:alert(1)}\\)',
  '$$\n\\includegraphics{https://evil.test/k.png}\n$$',
  FENCE + 'mermaid\n%%{init: {"securityLevel": "loose"}}%%\ngraph TD\nA["<img src=https://evil.test/m.png onerror=window.__pwned=11>"] --> B\nclick A callback "x"\nclick B "javascript:window.__pwned=12"\n' + FENCE,
  FENCE + 'html\n<script>window.__pwned = 13</script>\n' + FENCE,
  FENCE + 'mermaid\ngraph TD\nA["#60;img src=https://evil.test/e.png onerror=window.__pwned=14#62;"] --> B["#lt;svg onload=window.__pwned=15#gt;"]\nC["<b onmouseover=window.__pwned=16>x</b>"]\n' + FENCE,
];

test('a hostile corpus renders with no script run, no policy violation and no request off the page\'s host', { skip, timeout: 120000 }, async () => {
  const { page, problems } = await openChat('en', 'light');
  const lines = HOSTILE.map((text, i) => JSON.stringify({ type: 'assistant', uuid: 'h' + i, timestamp: new Date(Date.now() + i).toISOString(),
    message: { id: 'm' + i, role: 'assistant', content: [{ type: 'text', text }] } }));
  lines.push(JSON.stringify({ type: 'result', subtype: 'success', duration_ms: 5 }));
  await page.evaluate((ls) => {
    const s = sessOf('hostile');
    s.loaded = true;
    C.cur = 'hostile';
    onChatEv({ payload: { vm: C.vm, sid: 'hostile', lines: ls, end: false } });
    render();
  }, lines);
  await page.waitForFunction(() => document.querySelector('.cm-msgs .katex') && document.querySelector('.cm-msgs .cm-mmd'), null, { timeout: 30000 });
  await page.waitForFunction(() => !document.querySelector('.cm-msgs .cm-mmd pre:not([hidden])') || document.querySelector('.cm-msgs .cm-mmd-err, .cm-msgs .cm-mmd-svg'), null, { timeout: 30000 });
  // Hover and click everything that could carry a handler.
  for (const el of await page.$$('.cm-msgs a, .cm-msgs svg *, .cm-msgs .katex *')) {
    await el.hover({ force: true, timeout: 1000 }).catch(() => {});
  }
  await page.evaluate(() => { for (const a of document.querySelectorAll('.cm-msgs svg a, .cm-msgs svg [class*="clickable"]')) a.dispatchEvent(new MouseEvent('click', { bubbles: true })); });
  const dom = await page.evaluate(() => {
    const all = [...document.querySelectorAll('.cm-msgs *')];
    return {
      pwned: window.__pwned,
      handlers: all.filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).map((e) => e.outerHTML.slice(0, 80)),
      scripts: all.filter((e) => ['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED'].includes(e.tagName)).length,
      links: all.filter((e) => e.tagName === 'A' && e.getAttribute('href') && e.getAttribute('href') !== '#').map((e) => e.getAttribute('href')),
      live: all.filter((e) => e.dataset.act === 'ann-link').map((e) => e.dataset.url),
      imgs: all.filter((e) => e.tagName === 'IMG' || e.tagName === 'image').map((e) => e.getAttribute('src') || e.getAttribute('href')),
    };
  });
  await shot(page, 'hostile-en-light');
  assert.equal(dom.pwned, undefined, 'no script ran');
  assert.deepEqual(dom.handlers, []);
  assert.equal(dom.scripts, 0);
  assert.deepEqual(dom.links, [], 'no link target other than the page itself');
  assert.ok(dom.live.every((u) => u.startsWith('https://')), dom.live.join(' '));
  assert.deepEqual(dom.imgs, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});

// A solid PNG of w × h pixels, base64.
function png(w, h) {
  const zlib = require('zlib');
  const crc = (buf) => { let c = ~0; for (const b of buf) { c ^= b; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xEDB88320 & -(c & 1)); } return ~c >>> 0; };
  const chunk = (type, body) => { const t = Buffer.from(type); const len = Buffer.alloc(4); len.writeUInt32BE(body.length); const c = Buffer.alloc(4); c.writeUInt32BE(crc(Buffer.concat([t, body]))); return Buffer.concat([len, t, body, c]); };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set([200, 90, 40], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]).toString('base64');
}

test('getting around: a subtask\'s transcript from the machine, the navigation strip, an image shown large, the column\'s width, the terminal notice', { skip, timeout: 180000 }, async () => {
  const { page, problems } = await openChat('zh', 'light');
  // A subtask's own transcript, read from the machine.
  await send(page, 'sim:subagent 看看目录');
  await idle(page);
  await page.click('.cm-msgs .cm-task [data-act="cm-task-log"]');
  await page.waitForSelector('.cm-msgs .cm-tlog-l', { timeout: 30000 });
  assert.match(await page.textContent('.cm-msgs .cm-tlog'), /过程 · 共 1 步，显示最近 1 步读取了 .*README\.md/);
  assert.ok(await page.$('.cm-msgs .cm-tlog-l .fail-ico'), 'the failed read is marked');
  assert.ok(await page.evaluate(() => window.__calls.some((c) => c[0] === 'chat_x' && c[1].op === 'agent_log' && c[1].arg.sid === C.cur)));

  // A recorded session of twelve turns, one message with an image.
  const img = png(48, 32);
  const lines = [];
  for (let i = 0; i < 12; i++) {
    const content = [{ type: 'text', text: `第 ${i} 个问题：` + '请看'.repeat(40) }];
    if (i === 5) content.push({ type: 'image', source: { type: 'base64', media_type: 'image/png', data: img } });
    lines.push({ type: 'user', uuid: 'nu' + i, timestamp: new Date(Date.now() + i * 2).toISOString(), message: { role: 'user', content } });
    lines.push({ type: 'assistant', uuid: 'na' + i, timestamp: new Date(Date.now() + i * 2 + 1).toISOString(),
      message: { id: 'nm' + i, role: 'assistant', content: [{ type: 'text', text: Array.from({ length: 12 }, (_, k) => `第 ${i} 段第 ${k} 行。`).join('\n\n') }] } });
  }
  await page.evaluate((ls) => {
    const s = sessOf('nav');
    s.loaded = true;
    // Started on this page, as the machine does not list it: the page's own refresh of the
    // list keeps it, however late that refresh comes.
    C.list.unshift({ id: 'nav', title: '导航', project: 'p', state: 'stopped', mtime: 1, ctime: 1, ours: true });
    onChatEv({ payload: { vm: C.vm, sid: 'nav', lines: ls.map((l) => JSON.stringify(l)), end: false } });
    return chatOpen('nav');
  }, lines);
  await page.waitForFunction(() => document.querySelectorAll('.cm-nav .cm-tick').length === 12);
  const nav = await page.evaluate(() => ({
    on: document.querySelectorAll('.cm-nav .cm-tick.on').length,
    tip: document.querySelectorAll('.cm-nav .cm-tick')[2].title,
  }));
  assert.ok(nav.on >= 1 && nav.on < 12, `ticks of the messages in view are lit (${nav.on})`);
  assert.equal(nav.tip, ('第 2 个问题：' + '请看'.repeat(40)).slice(0, 60));
  await page.hover('.cm-nav .cm-tick >> nth=2');
  await page.click('.cm-nav .cm-tick >> nth=2');
  const jumped = await page.evaluate(() => {
    const box = document.querySelector('.cm-msgs');
    const el = box.querySelector('[data-k="nu2"]');
    return { off: el.getBoundingClientRect().top - box.getBoundingClientRect().top, pinned: C.pinned, back: !!document.querySelector('[data-act="cm-scroll-end"]') };
  });
  assert.ok(Math.abs(jumped.off - 8) < 4, `the message stands at the top (${jumped.off})`);
  assert.deepEqual([jumped.pinned, jumped.back], [false, true]);
  await shot(page, 'nav-zh-light');

  await page.click('.cm-msgs [data-act="cm-zoom"]');
  await page.waitForSelector('.cm-imgdlg .cm-zoom img');
  assert.equal(await page.getAttribute('.cm-imgdlg .cm-zoom img', 'src'), 'data:image/png;base64,' + img);
  await shot(page, 'zoom-zh-light');
  await page.click('.cm-imgdlg [data-act="dlg-close"]');

  // The column's width: keys, a drag, a double-click back to the default; kept in the preferences.
  const width = () => page.evaluate(() => [document.querySelector('.cm-side').getBoundingClientRect().width, JSON.parse(localStorage.getItem('pexil.chat.prefs')).sideW]);
  await page.focus('.cm-side-rs');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await width(), [280, 280]);
  const h = await page.$('.cm-side-rs');
  const box = await h.boundingBox();
  await page.mouse.move(box.x + 4, box.y + 200);
  await page.mouse.down();
  await page.mouse.move(box.x + 400, box.y + 200, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await width(), [420, 420], 'at most 420 pixels');
  await page.dblclick('.cm-side-rs');
  assert.deepEqual(await width(), [248, 0]);

  // A reply streamed in batches of text: the frames repaint its slices alone, never the page,
  // and leave what a whole paint of the session draws.
  const frames = await page.evaluate(async () => {
    const ev = (lines) => onChatEv({ payload: { vm: C.vm, sid: 'nav', lines: lines.map((l) => JSON.stringify(l)), end: false } });
    const se = (event) => ({ type: 'stream_event', event });
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    ev([se({ type: 'message_start', message: { id: 'nlive' } }), se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
      se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '开始' } })]);
    await frame();
    // Every whole render ends with the pieces' after-render steps: a probe piece counts them.
    let renders = 0;
    const probe = { name: 'probe', afterRender: () => { renders++; } };
    PIECES.push(probe);
    for (let i = 0; i < 40; i++) {
      ev([se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `\n\n第 ${i} 行 **粗**` } })]);
      if (i === 20) ev([se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '\n\n```js\nlet a = 1;\n\nlet b;\n```' } })]);
      await frame();
    }
    PIECES.splice(PIECES.indexOf(probe), 1);
    const whole = document.createElement('div');
    paintInto(whole, sessOf('nav'));
    return { renders, same: whole.innerHTML === document.querySelector('.cm-msgs').innerHTML, slices: document.querySelectorAll('.cm-msgs .cm-sl').length };
  });
  assert.equal(frames.same, true, 'the streamed frames draw what a whole paint draws');
  assert.ok(frames.renders <= 3, `the page was drawn ${frames.renders} times for 41 batches of text`);
  assert.equal(frames.slices, 42);

  // A session the terminal holds: the notice stands where the composer was.
  // The list refreshed from the machine meanwhile, as it does on its own on a slow computer.
  await page.evaluate(async () => { await chatLoadList(); row('nav').terminal = true; render(); });
  assert.match(await page.textContent('.cm-term'), /此会话正在终端 cc 中运行/);
  assert.equal(await page.$('#cm-input'), null);

  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(problems, []);
  await page.close();
});
