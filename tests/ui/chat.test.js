// The chat view under node: safe Markdown against a hostile corpus and the Markdown forms,
// find marks, the stream model (de-duplication across history and replay, partial messages,
// trackers, exit notes, lost streams and their back-off), permission and question answers,
// sending and queueing, state notifications and the tray badge, and the stored drafts.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { consolePage } = require('./load.js');

const plain = (x) => JSON.parse(JSON.stringify(x));
const VM = { id: 'vm1', name: 'Box', state: 'running', vpn: 'up', routes: [], lan: [] };

async function page({ lang = 'zh', answers = {} } = {}) {
  const p = await consolePage({ lang, answers: Object.assign({ chat_send: null, chat_attach: null, chat_start: null, chat_watch: null }, answers), vms: [VM], selected: VM.id });
  p.ev('render = () => {}');
  p.C = p.ev('C');
  p.C.vm = VM.id;
  p.fn = (name) => p.ev(name);
  p.ev('var __lines = (s, ...ls) => ls.forEach((o) => onLine(s, o))');
  p.feed = (sid, lines, end = false) => p.ev('onChatEv')({ payload: { vm: VM.id, sid, lines: lines.map((l) => JSON.stringify(l)), end } });
  p.sess = (sid) => p.ev('sessOf')(sid);
  p.calls.length = 0;
  return p;
}

/* ---------- safe Markdown ---------- */

// Every tag the renderer may build, and the attributes each may carry.
const TAGS = new Set(['p', 'br', 'b', 'i', 'code', 'a', 'h3', 'h4', 'hr', 'ul', 'ol', 'li', 'blockquote', 'div', 'span', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'pre', 'button', 'mark']);
const ATTRS = new Set(['class', 'href', 'data-act', 'data-url', 'data-path', 'data-line', 'hidden']);

// Reads the markup the way a browser tokenizer would (tags, quoted attribute values) and
// fails on any element, attribute or link target outside the safe set.
function assertSafe(html, label) {
  const tagRe = /<\/?([A-Za-z][\w-]*)((?:\s+[\w-]+(?:="[^"]*")?)*)\s*\/?>/g;
  let rest = html;
  for (const m of html.matchAll(tagRe)) {
    assert.ok(TAGS.has(m[1]), `${label}: element <${m[1]}> in ${html}`);
    for (const a of m[2].matchAll(/([\w-]+)(?:="([^"]*)")?/g)) {
      assert.ok(ATTRS.has(a[1]), `${label}: attribute ${a[1]} in ${m[0]}`);
      if (a[1] === 'href') assert.equal(a[2], '#', `${label}: a link target stays in the page`);
      if (a[1] === 'data-url') assert.match(a[2], /^https:\/\/[^\s<>"]+$/, `${label}: only https addresses are live`);
    }
    rest = rest.replace(m[0], '');
  }
  assert.ok(!/[<>]/.test(rest), `${label}: a raw angle bracket outside the known tags in ${html}`);
}

test('hostile agent text never becomes markup: script, event attributes, links, SVG, entities, markers, diagrams, formulas', async () => {
  const p = await page();
  const md = p.fn('md');
  const corpus = [
    '<script>alert(1)</script>',
    '<img src=x onerror=alert(1)>',
    '<svg><script>alert(1)</script></svg><svg onload=alert(1)>',
    '[x](javascript:alert(1)) [y](data:text/html;base64,PHNjcmlwdD4=) [z](vbscript:x)',
    '[a](https://x.test/" onmouseover="alert(1))',
    'see https://x.test/"onmouseover=alert(1)// and https://x.test/<script>',
    '&lt;script&gt;alert(1)&lt;/script&gt; &#60;b&#62; &amp;lt;',
    '`<b>bold</b>` **<i onclick=x>x</i>** *<u>u</u>*',
    '\u0000L0\u0000 \u0000C0\u0000 \u0000F0\u0000 forged markers',
    '| <script>x</script> | <img src=x onerror=y> |\n|---|---|\n| [a](javascript:x) | `<svg/onload=1>` |',
    '> <iframe src="https://evil.test"></iframe>\n- <style>*{}</style>\n1. <object data=x>',
    '```mermaid\n%%{init: {"securityLevel": "loose"}}%%\ngraph TD; A["<img src=x onerror=alert(1)>"]\n```',
    '```html"><script>alert(1)</script>\n<script>x</script>\n```',
    '$\\href{javascript:alert(1)}{x}$ and \\(\\htmlId{x}{y}\\)',
    '$$\n\\url{javascript:alert(1)}\n$$',
    '# <h1 onclick=x>head</h1>',
    '[![img](https://evil.test/a.png)](https://x.test) ![t](https://evil.test/track.gif)',
  ];
  for (const src of corpus) for (const live of [false, true]) for (const q of ['', 'script', 'a']) assertSafe(md(src, q, live), JSON.stringify(src));
  assert.equal(md('<script>alert(1)</script>', '', false), '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>');
  assert.equal(md('&lt;b&gt;', '', false), '<p>&amp;lt;b&amp;gt;</p>', 'an entity in the source is shown as typed');
  assert.doesNotMatch(md('![t](https://evil.test/track.gif)', '', false), /<img/, 'no image is fetched from agent text');
});

test('Markdown forms: links, formulas, rules, file references, tables, fences', async () => {
  const p = await page();
  const md = (s, q = '', live = false) => p.fn('md')(s, q, live);
  const link = (u, text = u) => `<a href="#" data-act="ann-link" data-url="${u}">${text}</a>`;
  const cases = [
    ['[x](http://a.test/)', '<p>[x](http://a.test/)</p>', 'an http link stays text'],
    ['[x](https://a.test/?q=1&r=2)', `<p>${link('https://a.test/?q=1&amp;r=2', 'x')}</p>`, 'an https link opens through the shell'],
    ['（https://a.test/p）', `<p>（${link('https://a.test/p')}）</p>`, 'a bare address after a full-width bracket'],
    ['go https://a.test/x"y', `<p>go ${link('https://a.test/x')}&quot;y</p>`, 'a quote ends a bare address'],
    ['it costs $5 and $10 today', '<p>it costs $5 and $10 today</p>', 'two prices stay text'],
    ['`$x^2$`', '<p><code>$x^2$</code></p>', 'a formula in backticks stays code'],
    ['---\n- - -\n-----\n***\n--', '<hr><hr><hr><hr><p>--</p>', 'rules, and two dashes are text'],
    ['see `src/a.rs:42` and `word`', '<p>see <code class="cm-file" data-act="cm-open-file" data-path="src/a.rs" data-line="42">src/a.rs:42</code> and <code>word</code></p>', 'file references'],
    ['| a | b |\n|:--|--:|\n| 1 | 2 |\nafter', '<div class="cm-tbl"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table></div><p>after</p>', 'alignment ignored, a line without "|" ends the table'],
    ['## T\n> q\n> r\n1. a\n2. b\n- [x] done\n  more', '<h4>T</h4><blockquote>q<br>r</blockquote><ol><li>a</li><li>b</li></ol><ul><li><span class="cm-chk on"></span>done more</li></ul>', 'headings, quotes, lists, task items'],
    ['$$\nE=mc^2', '<p>$$<br>E=mc^2</p>', 'an unterminated display formula is text'],
    ['a **b** *c* d_e_f', '<p>a <b>b</b> <i>c</i> d_e_f</p>', 'emphasis with asterisks only'],
  ];
  for (const [src, want, why] of cases) assert.equal(md(src), want, why);
  assert.match(md('```py\nprint(1)'), /<div class="cm-code"><div class="cm-code-h"><span>py<\/span>.*<pre><code class="hljs">print\(1\)<\/code><\/pre><\/div>$/, 'an unterminated fence runs to the end');
  assert.match(md('x $a^2$ y \\(b_1\\)'), /<span class="cm-math"><code>a\^2<\/code><\/span> y <span class="cm-math"><code>b_1<\/code><\/span>/, 'formulas shown as source until KaTeX loads');
  assert.match(md('```mermaid\ngraph TD;A-->B\n```', '', true), /<span>Mermaid<\/span>.*graph TD;A--&gt;B/, 'a streaming diagram shows its source');
  assert.match(md('```mermaid\ngraph TD;A-->B\n```', 'graph'), /<span>mermaid<\/span>.*<mark class="cm-hl">graph<\/mark>/, 'with find open it is code');
});

test('find marks never split an entity, a tag or a formula', async () => {
  const p = await page();
  const mark = p.fn('chatMark');
  assert.equal(mark('a &amp; b <a href="amp">amp</a>', 'amp'), 'a &amp; b <a href="amp"><mark class="cm-hl">amp</mark></a>');
  assert.equal(mark('x &lt;b&gt;', '<b'), 'x <mark class="cm-hl">&lt;b</mark>&gt;');
  assert.equal(mark('&#39;q&#39;', '39'), '&#39;q&#39;');
  assert.equal(mark('AbC abc', 'abc'), '<mark class="cm-hl">AbC</mark> <mark class="cm-hl">abc</mark>');
  assert.equal(p.fn('md')('$x^{12}$ and 12', '12', false), '<p><span class="cm-math"><code>x^{12}</code></span> and <mark class="cm-hl">12</mark></p>');
});

test('a 1 MB reply, a 1 MB line and deep nesting render whole and escaped', async () => {
  const p = await page();
  const md = p.fn('md');
  const big = Array.from({ length: 25000 }, (_, i) => `line ${i} <b>**x**</b> \`c\` https://a.test/${i}`).join('\n');
  assert.ok(big.length > 1_000_000);
  const html = md(big, '', false);
  assert.ok(html.includes('line 24999 &lt;b&gt;<b>x</b>&lt;/b&gt;'));
  const line = '<'.repeat(1_000_000);
  assert.equal(md(line, '', false).length, '<p></p>'.length + 4_000_000);
  assertSafe(md('>'.repeat(5000) + ' x\n' + '- '.repeat(5000) + 'y\n' + '['.repeat(5000) + '](https://a.test)', '', false), 'deep');
});

/* ---------- stream model ---------- */

const T0 = '2026-12-01T10:00:00.000Z';
const at = (s) => new Date(Date.parse(T0) + s * 1000).toISOString();
const user = (uuid, text, ts, extra = {}) => Object.assign({ type: 'user', uuid, timestamp: ts, message: { role: 'user', content: [{ type: 'text', text }] } }, extra);
const asst = (uuid, mid, content, ts) => ({ type: 'assistant', uuid, timestamp: ts, message: { id: mid, role: 'assistant', content } });

test('history then the replayed run: nothing twice, an older branch not appended, prompts from elsewhere start a turn', async () => {
  const p = await page();
  const s = p.sess('s1');
  const hist = [user('u1', 'hi', at(0)), asst('a1', 'm1', [{ type: 'text', text: 'hello' }], at(1)), user('u2', 'more', at(10))];
  for (const e of hist) p.ev('addEntry')(s, e);
  s.histT = p.ev('chatHistT')(hist);
  p.C.cur = 's1';
  p.feed('s1', [
    user('u1', 'hi', at(0), { isReplay: true }),
    asst('a1', 'm1', [{ type: 'text', text: 'hello' }], at(1)),
    asst('old', 'm0', [{ type: 'text', text: 'from a rewound branch' }], at(5)),
    user('u2', 'more', at(10), { isReplay: true }),
    asst('a2', 'm2', [{ type: 'text', text: 'done' }], at(12)),
    'not json',
  ].map((x) => x));
  assert.deepEqual(plain(s.entries.map((e) => e.uuid)), ['u1', 'a1', 'u2', 'a2']);
  assert.equal(s.busy, true, 'a replayed prompt marks the turn running');
  const items = p.ev('items')(s);
  assert.deepEqual(plain(items.map((i) => i.k + ':' + i.e.uuid)), ['user:u1', 'text:a1', 'user:u2', 'text:a2']);
});

test('the time to a turn\'s first reply is the one measured: a replay keeps it; a turn answered before its lines were seen has none', async () => {
  const p = await page();
  const s = p.sess('s1');
  p.C.cur = 's1';
  const turn = [
    user('u1', 'hi', new Date(p.ctx.__now).toISOString(), { isReplay: true }),
    asst('a1', 'm1', [{ type: 'text', text: 'hello' }], at(1)),
    { type: 'result', subtype: 'success', duration_ms: 3000 },
  ];
  p.feed('s1', turn.slice(0, 1));
  p.ctx.__now += 1100;
  p.feed('s1', turn.slice(1));
  assert.equal(s.last.first, 1100);
  // The stream replayed a minute later (the session opened again).
  p.ctx.__now += 60000;
  p.feed('s1', turn);
  assert.equal(s.last.first, 1100);
  assert.match(p.ev('statusLine')(s), /1\.1 秒后开始回复/);
  // Another view that read the history first and then the replay measured nothing.
  const q = await page();
  const s2 = q.sess('s1');
  q.C.cur = 's1';
  for (const e of turn.slice(0, 2)) q.ev('addEntry')(s2, e);
  q.ctx.__now += 60000;
  q.feed('s1', turn);
  assert.equal(s2.last.first, 0);
  assert.doesNotMatch(q.ev('statusLine')(s2), /开始回复/);
});

test('a prompt sent the moment a live session opens: the replay of its run neither ends nor times the new turn', async () => {
  // The session's last turn, as its transcript holds it and as the run replays it.
  const hist = [user('p0', 'earlier', at(0)), asst('a0', 'm0', [{ type: 'text', text: 'earlier reply' }], at(2))];
  const ev = (event) => ({ type: 'stream_event', event });
  const reply = (mid, text) => [
    ev({ type: 'message_start', message: { id: mid } }),
    ev({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
    ev({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }),
    ev({ type: 'content_block_stop', index: 0 }),
  ];
  const tail = [ev({ type: 'message_delta', delta: { stop_reason: 'end_turn' } }), ev({ type: 'message_stop' })];
  // How the agent answers a prompt: which result members name the prompt, and whether it
  // echoes the prompts it takes.
  const agents = [
    ['names its prompts in a list and echoes them', (u) => ({ user_message_uuids: [u] }), true],
    ['names its prompt alone and echoes it', (u) => ({ user_message_uuid: u }), true],
    ['names its prompts without echoing them', (u) => ({ user_message_uuids: [u] }), false],
  ];
  for (const [what, names, echoes] of agents) {
    let attached = null;
    let attaching = null;
    const asked = new Promise((r) => { attaching = r; });
    const p = await page({
      answers: {
        chat_history: JSON.parse(JSON.stringify(hist)),
        chat_attach: () => { attaching(); return new Promise((r) => { attached = r; }); },
      },
    });
    p.C.list = [{ id: 's1', title: 't', cwd: '/home/vmuser/p', state: 'idle' }];
    p.C.states = { s1: { state: 'idle' } };
    const s = p.sess('s1');
    const opening = p.ev('chatOpen')('s1');
    await asked;
    // The user sends before the attach has replayed anything.
    const sentAt = p.ctx.__now;
    p.C.draft = { text: 'new question', atts: [] };
    await p.ev('chatSubmit')();
    const u = JSON.parse(p.calls.find((c) => c[0] === 'chat_send')[1].line).uuid;
    attached(null);
    await opening;
    const echo = (uuid, text, ts) => (echoes ? [user(uuid, text, ts, { isReplay: true })] : []);
    p.ctx.__now = sentAt + 40;
    p.feed('s1', [
      { type: 'pexil', event: 'run', run: 'r1', version: 1, opts: { cwd: '/home/vmuser/p' } },
      { type: 'system', subtype: 'init', model: 'opus' },
      ...echo('p0', 'earlier', at(0)),
      ...reply('m0', 'earlier reply'),
      asst('a0', 'm0', [{ type: 'text', text: 'earlier reply' }], at(2)),
      ...tail,
      Object.assign({ type: 'result', subtype: 'success', duration_ms: 4000 }, names('p0')),
    ]);
    assert.equal(s.busy, true, `${what}: the old result does not end the new turn`);
    assert.equal(s.last, null, `${what}: nor does it stand as the new turn's summary`);
    assert.equal(s.tFirst, 0, `${what}: the old reply is not the new turn's first`);
    assert.match(p.ev('statusLine')(s), /已发送，等待响应/, what);
    assert.doesNotMatch(p.ev('statusLine')(s), /开始回复/, what);
    p.ctx.__now = sentAt + 900;
    p.feed('s1', echo(u, 'new question', at(60)));
    p.ctx.__now = sentAt + 1200;
    p.feed('s1', reply('m1', 'new answer'));
    assert.equal(s.busy, true, what);
    assert.match(p.ev('statusLine')(s), /正在回复 · 1\.2 秒后开始回复/, what);
    p.ctx.__now = sentAt + 1300;
    p.feed('s1', [asst('a1', 'm1', [{ type: 'text', text: 'new answer' }], at(61)), ...tail,
      Object.assign({ type: 'result', subtype: 'success', duration_ms: 1400 }, names(u))]);
    assert.equal(s.busy, false, `${what}: the turn's own result ends it`);
    assert.deepEqual([s.last.ms, s.last.first, s.last.err], [1400, 1200, ''], what);
    assert.match(p.ev('statusLine')(s), /已完成 · 用时 1 秒 · 1\.2 秒后开始回复/, what);
    assert.deepEqual(plain(s.entries.map((e) => e.uuid)), ['p0', 'a0', u, 'a1'], what);
  }
  // An agent whose results name no prompt: a result ends the turn, as it always did.
  const p = await page();
  const s = p.sess('s1');
  Object.assign(s, { live: true, loaded: true });
  p.C.cur = 's1';
  const sentAt = p.ctx.__now;
  p.C.draft = { text: 'plain', atts: [] };
  await p.ev('chatSubmit')();
  p.ctx.__now = sentAt + 700;
  p.feed('s1', [...reply('m1', 'ok'), asst('a1', 'm1', [{ type: 'text', text: 'ok' }], at(1)), ...tail]);
  p.feed('s1', [{ type: 'result', subtype: 'success', duration_ms: 800 }]);
  assert.equal(s.busy, false);
  assert.deepEqual([s.last.ms, s.last.first], [800, 700]);
  // A prompt the agent took into the turn it was running (echoed there): that turn's result
  // ends it too, even when it names only the earlier prompt.
  p.C.draft = { text: 'and this', atts: [] };
  await p.ev('chatSubmit')();
  const u = JSON.parse(p.calls.filter((c) => c[0] === 'chat_send').at(-1)[1].line).uuid;
  p.feed('s1', [user(u, 'and this', at(2), { isReplay: true }), asst('a2', 'm2', [{ type: 'text', text: 'both' }], at(3)),
    { type: 'result', subtype: 'success', duration_ms: 300, user_message_uuids: ['p-elsewhere'] }]);
  assert.equal(s.busy, false, 'a taken-in prompt does not leave its turn running');
});

test('a session opened while the machine still reads it as running: the stream, not the older state, says whether its turn runs', async () => {
  const hist = [user('p0', 'earlier', at(0)), asst('a0', 'm0', [{ type: 'text', text: 'earlier reply' }], at(2))];
  const run = [
    { type: 'pexil', event: 'run', run: 'r1', version: 1, opts: { cwd: '/home/vmuser/p' } },
    { type: 'system', subtype: 'init', model: 'opus' },
    user('p0', 'earlier', at(0), { isReplay: true }),
    asst('a0', 'm0', [{ type: 'text', text: 'earlier reply' }], at(2)),
    { type: 'result', subtype: 'success', duration_ms: 2000, user_message_uuids: ['p0'] },
  ];
  // What the replay brings while the attach is answered, and after it.
  const cases = [
    ['the run replayed before the attach is answered', run, [], false],
    ['the run replayed after it', [], run, false],
    ['nothing replayed yet: the machine\'s word stands', [], [], true],
  ];
  for (const [what, during, after, busy] of cases) {
    let p = null;
    p = await page({ answers: { chat_history: plain(hist), chat_attach: () => { p.feed('s1', during); return null; } } });
    // The watch has yet to report that the turn ended.
    p.C.list = [{ id: 's1', title: 't', cwd: '/home/vmuser/p', state: 'running' }];
    p.C.states = { s1: { state: 'running' } };
    await p.ev('chatOpen')('s1');
    p.feed('s1', after);
    const s = p.sess('s1');
    assert.equal(s.busy, busy, what);
    if (!busy) assert.equal(s.last && s.last.ms, 2000, what);
  }
});

test('partial messages: blocks that arrived whole are skipped, live tool input parses when it can', async () => {
  const p = await page();
  const s = p.sess('s1');
  const se = (event) => ({ type: 'stream_event', event });
  p.ev('__lines')(s,
    se({ type: 'message_start', message: { id: 'm1' } }),
    se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
    se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'one' } }),
    se({ type: 'content_block_start', index: 1, content_block: { type: 'thinking' } }),
    se({ type: 'content_block_delta', index: 1, delta: { type: 'thinking_delta', thinking: 'hmm' } }),
    se({ type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 't1', name: 'Read' } }),
    se({ type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: '{"file_path": "/a' } }),
    se({ type: 'content_block_start', index: 3, content_block: { type: 'text' } }),
    se({ type: 'content_block_delta', index: 3, delta: { type: 'text_delta', text: 'four' } }),
    asst('a1', 'm1', [{ type: 'text', text: 'one' }, { type: 'thinking', thinking: 'hmm' }], at(1)),
    { type: 'stream_event', parent_tool_use_id: 'x', event: { type: 'message_stop' } });
  let its = p.ev('items')(s);
  assert.deepEqual(plain(its.map((i) => [i.k, i.e.uuid, !!i.live])), [['text', 'a1', false], ['steps', 'a1', false], ['text', 'live3', true]]);
  assert.deepEqual(plain(its[1].its.map((i) => [i.k, i.e.uuid, !!i.live])), [['think', 'a1', false], ['tool', 'liveu2', true]], 'finished thinking and the streaming read form one step group');
  assert.deepEqual(plain(its[1].its[1].b.input), {}, 'incomplete JSON draws an empty input');
  p.ev('__lines')(s, se({ type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: '"}' } }));
  its = p.ev('items')(s);
  assert.equal(its[1].its[1].b.input.file_path, '/a');
  assert.ok(p.ev('msgsHtml')(s).includes('<span class="cm-caret"></span></p>'), 'the streaming caret follows the last character');
  p.ev('__lines')(s, se({ type: 'message_delta', delta: { stop_reason: 'max_tokens' } }), se({ type: 'message_stop' }), { type: 'result', subtype: 'success', duration_ms: 1500 });
  assert.equal(s.parts, null);
  assert.equal(s.last.stop, 'max_tokens');
  assert.match(p.ev('msgsHtml')(s), /回复已达到单次输出上限，内容未完整。 <button class="btn sm" data-act="cm-continue">继续<\/button>/);
});

test('trackers: to-dos from numbered tasks, background commands from their result text, subtasks by run', async () => {
  const p = await page();
  const s = p.sess('s1');
  const tu = (id, name, input) => ({ type: 'tool_use', id, name, input });
  const tr = (id, text, isErr = false) => ({ type: 'tool_result', tool_use_id: id, content: text, is_error: isErr });
  p.ev('__lines')(s,
    asst('a1', 'm1', [tu('c1', 'TaskCreate', { subject: 'write tests' }), tu('c2', 'TaskCreate', { subject: 'broken' })], at(1)),
    { type: 'user', uuid: 'r1', timestamp: at(2), message: { role: 'user', content: [tr('c1', 'Task #3 created successfully'), tr('c2', 'no', true)] } });
  assert.deepEqual(JSON.parse(JSON.stringify(s.todos)), [{ content: 'write tests', activeForm: 'write tests', status: 'pending' }]);
  p.ev('__lines')(s, asst('a2', 'm2', [tu('c3', 'TaskUpdate', { taskId: '3', status: 'deleted' })], at(3)));
  assert.equal(s.todos, null, 'a deleted task leaves no list');

  p.ev('__lines')(s,
    asst('a3', 'm3', [tu('b1', 'Bash', { command: 'sleep 100', run_in_background: true })], at(4)),
    { type: 'user', uuid: 'r3', timestamp: at(5), message: { role: 'user', content: [tr('b1', 'Command running in background with ID: bash_7')] } },
    { type: 'system', subtype: 'background_tasks_changed', tasks: [{ id: 'bash_7', type: 'local_bash', description: 'sleep' }] });
  assert.equal(p.ev('shellFor')(s, 'b1').id, 'bash_7', 'found from the result text without a start event');
  p.ev('__lines')(s, { type: 'system', subtype: 'task_notification', task_id: 'bash_7', status: 'completed' });
  assert.equal(s.shells.bash_7.st, 'done');

  p.ev('__lines')(s,
    { type: 'system', subtype: 'task_started', task_id: 'k1', run_id: 'r2', tool_use_id: 'tk', description: 'explore', pexil_ts: 1000 },
    { type: 'system', subtype: 'task_progress', task_id: 'k1', run_id: 'r1', summary: 'late event of an earlier run' },
    { type: 'system', subtype: 'task_progress', task_id: 'k1', run_id: 'r2', summary: 'reading', usage: { tool_uses: 4, total_tokens: 900 } });
  assert.equal(s.tasks.k1.sum, 'reading');
  assert.equal(s.tasks.k1.n, 4);
  p.ev('__lines')(s, { type: 'pexil', event: 'exit', code: 0 });
  assert.equal(s.tasks.k1.st, 'stop', 'an ended process leaves no running subtask');
});

test('exit notes: a stop asked for is no error, the component prefix is shown from its start, login failures read as such', async () => {
  const p = await page();
  const cases = [
    [{ code: 1, stopped: true, error: 'killed' }, ''],
    [{ code: 2, error: 'x\nPEXIL [虚拟机·对话] #nosess\nmore' }, 'PEXIL [虚拟机·对话] #nosess'],
    [{ code: 1, stderr: 'Error: Not logged in' }, 'Claude 登录已失效，请重新登录'],
    [{ code: 1, stderr: 'a\n\nb\nc\n' }, 'b c'],
    [{ code: 3 }, 'Claude 意外退出（代码 3）'],
  ];
  for (const [note, want] of cases) {
    const s = p.sess('e' + note.code + (note.stopped ? 's' : ''));
    s.live = true;
    p.ev('onLine')(s, Object.assign({ type: 'pexil', event: 'exit' }, note));
    assert.equal(s.err, want, JSON.stringify(note));
    assert.equal(s.live, false);
  }
});

test('a lost stream: no divider right after an own detach; otherwise retries after 2, 4, 8, 16, 30, 30 s until one attaches', async () => {
  let attach = 0;
  const p = await page({ answers: { chat_attach: () => { attach++; if (attach < 6) throw new Error('down'); return null; } } });
  const s = p.sess('s1');
  p.C.cur = 's1';
  s.live = true;
  s.detachAt = p.ctx.__now - 4000;
  p.feed('s1', [], true);
  assert.equal(s.lost, null, 'within 5 s of the view detaching');
  s.detachAt = p.ctx.__now - 6000;
  p.feed('s1', [], true);
  assert.ok(s.lost);
  assert.equal(s.entries.at(-1).kind, 'lost');
  const waits = [];
  for (let i = 0; i < 6; i++) {
    const due = p.timers.splice(0);
    assert.equal(due.length, 1, 'one retry is pending at a time');
    waits.push(due[0].ms);
    due[0].fn();
    await new Promise((r) => setImmediate(r));
  }
  assert.deepEqual(waits, [2000, 4000, 8000, 16000, 30000, 30000]);
  assert.equal(s.lost, null);
  assert.equal(s.entries.at(-1).kind, 'back');
  assert.equal(p.timers.length, 0, 'reconnected: no more retries');
  assert.equal(attach, 6);
});

test('a lost stream of a session the user left stops retrying; lines arriving mark it reconnected', async () => {
  const p = await page({ answers: { chat_attach: new Error('down') } });
  const s = p.sess('s1');
  p.C.cur = 's1';
  s.live = true;
  p.feed('s1', [], true);
  p.C.cur = 's2';
  p.timers.splice(0)[0].fn();
  assert.equal(s.lost, null);
  assert.equal(p.timers.length, 0);
  assert.equal(p.calls.filter((c) => c[0] === 'chat_attach').length, 0);
  p.C.cur = 's1';
  p.feed('s1', [], true);
  p.feed('s1', [asst('a9', 'm9', [{ type: 'text', text: 'x' }], at(1))]);
  assert.deepEqual(plain(s.entries.map((e) => e.kind || e.uuid).slice(-3)), ['lost', 'back', 'a9']);
});

test('attaches whose streams end without a line are tries of one loss: after six the session says so in its language and its turn ends', async () => {
  for (const [lang, said] of [['zh', /重连 6 次都没有成功/], ['en', /could not reconnect after 6 tries/]]) {
    let attach = 0;
    let p = null;
    // Every other new stream ends before its attach is answered, the others just after.
    p = await page({ lang, answers: { chat_attach: () => { attach++; if (attach % 2) p.feed('s1', [], true); return null; } } });
    const s = p.sess('s1');
    p.C.cur = 's1';
    Object.assign(s, { live: true, busy: true, t0: p.ctx.__now - 1000 });
    p.feed('s1', [], true);
    const waits = [];
    for (let i = 0; i < 10 && p.timers.length; i++) {
      const due = p.timers.splice(0);
      assert.equal(due.length, 1, 'one retry is pending at a time');
      waits.push(due[0].ms);
      due[0].fn();
      await new Promise((r) => setImmediate(r));
      if (!s.lost && s.dry) p.feed('s1', [], true);
    }
    assert.deepEqual(waits, [2000, 4000, 8000, 16000, 30000, 30000]);
    assert.equal(p.timers.length, 0, 'no more tries');
    assert.equal(attach, 6);
    assert.deepEqual(plain(s.entries.filter((e) => e.type === 'pexil-div').map((e) => e.kind)), ['lost']);
    assert.equal(s.lost, null);
    assert.equal(s.busy, false);
    assert.match(s.err, said);
    assert.match(p.ev('statusLine')(s), lang === 'zh' ? />已停止</ : />Stopped</, 'the turn it showed was stopped');
  }
});

test('a stream lost with the machine: a prompt goes with a start unless the view holds the stream; opening the session again clears the notice of giving up', async () => {
  const lose = async (p, s, tries) => {
    s.detachAt = p.ctx.__now - 6000;
    p.feed('s1', [], true);
    for (let i = 0; i < tries; i++) {
      p.timers.splice(0)[0].fn();
      await new Promise((r) => setImmediate(r));
    }
  };
  // How the view left the session before the prompt, and whether it still shows a notice.
  const cases = [
    ['it holds the stream of the running process', async () => {}, 'chat_send', ''],
    ['its stream is lost, a retry waits', (p, s) => lose(p, s, 0), 'chat_start', ''],
    ['it gave up retrying', (p, s) => lose(p, s, 6), 'chat_start', /重连 6 次都没有成功/],
    ['it gave up, and the session was opened again once the machine ran', async (p, s) => {
      await lose(p, s, 6);
      p.C.states.s1 = { state: 'stopped' };
      await p.ev('chatOpen')('s1');
    }, 'chat_start', ''],
    ['opened again after its process ended with the machine', async (p) => {
      p.C.states.s1 = { state: 'stopped' };
      await p.ev('chatOpen')('s1');
    }, 'chat_start', ''],
    ['opened again once the watch of the machine had ended, before any new word of it', async (p) => {
      p.ev('onStates')({ payload: { vm: VM.id, ended: true } });
      assert.deepEqual([p.C.states.s1, p.C.list[0].state], [undefined, ''], 'no running state is kept');
      await p.ev('chatOpen')('s1');
    }, 'chat_start', ''],
  ];
  for (const [what, before, via, notice] of cases) {
    const p = await page({ answers: { chat_attach: new Error('连不上虚拟机') } });
    p.C.list = [{ id: 's1', title: 't', cwd: '/home/vmuser/p', state: 'idle' }];
    p.C.states = { s1: { state: 'idle' } };
    p.C.cur = 's1';
    const s = p.sess('s1');
    Object.assign(s, { live: true, loaded: true });
    await before(p, s);
    if (notice) assert.match(s.err, notice, what);
    else assert.equal(s.err, '', what);
    p.calls.length = 0;
    p.C.draft = { text: 'still there?', atts: [] };
    await p.ev('chatSubmit')();
    const sent = p.calls.filter((c) => ['chat_send', 'chat_start', 'chat_attach'].includes(c[0]));
    assert.deepEqual(sent.map((c) => c[0]), [via], what);
    const msg = via === 'chat_send' ? JSON.parse(sent[0][1].line) : sent[0][1].opts.first;
    assert.equal(msg.message.content[0].text, 'still there?', what);
    assert.equal(s.err, '', what);
  }
});

test('a machine away for its update under an idle session left open: no fault once it runs again, whenever the view tries to reconnect, and the next prompt starts a fresh process', async () => {
  // What the machine writes for a process that ended with it between turns.
  const plainEnd = { type: 'pexil', event: 'exit', code: 0, stopped: false, stderr: '' };
  // How the page saw the machine while it was away: the steps of the user's shutdown, update
  // and start, each for as many retry rounds; none at all when it read it as running.
  const cases = [
    ['the page shut it down, updated and started it', [
      { busy: 'busy.stop', state: 'running' }, { busy: '', state: 'poweroff' }, { busy: 'busy.upgrade', state: 'poweroff' },
      { busy: '', state: 'poweroff' }, { busy: 'busy.start', state: 'running' }]],
    ['the page read it as running while it was off', []],
  ];
  for (const [what, away] of cases) {
    let up = false;
    let listed = null;
    const p = await page({
      answers: {
        chat_attach: () => {
          if (!up) throw new Error('连不上虚拟机');
          p.feed('s1', [plainEnd], true);
          return null;
        },
        chat_list: () => new Promise((r) => { listed = r; }),
      },
    });
    const vm = p.S.vms.vms[0];
    p.C.status = { claude: '/usr/bin/claude', logged_in: true };
    p.C.list = [{ id: 's1', title: 't', cwd: '/home/vmuser/p', state: 'idle' }];
    p.C.states = { s1: { state: 'idle' } };
    p.C.cur = 's1';
    const s = p.sess('s1');
    Object.assign(s, { live: true, loaded: true, last: { ms: 900, err: '', first: 400, stop: '' } });
    const status = () => p.ev('statusLine')(s);
    const attaches = () => p.calls.filter((c) => c[0] === 'chat_attach').length;
    const round = async () => {
      const due = p.timers.splice(0);
      assert.equal(due.length, 1, `${what}: one retry is pending at a time`);
      due[0].fn();
      for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
    };

    // The machine goes: the stream and the watch end with it.
    if (away.length) Object.assign(p.S, { busy: away[0].busy, busyVm: vm.id });
    s.detachAt = p.ctx.__now - 6000;
    p.feed('s1', [], true);
    p.ev('onStates')({ payload: { vm: vm.id, ended: true } });
    assert.ok(s.lost, what);
    for (const step of away) {
      Object.assign(p.S, { busy: step.busy, busyVm: step.busy ? vm.id : '' });
      vm.state = step.state;
      for (let i = 0; i < 10; i++) await round();
    }
    assert.equal(attaches(), 0, `${what}: no try while the page sees the machine away`);
    assert.equal(s.err, '', what);

    if (!away.length) {
      // Every try fails: the view gives up, and says so.
      while (p.timers.length) await round();
      assert.equal(attaches(), 6, what);
      assert.match(s.err, /重连 6 次都没有成功/, what);
      assert.match(status(), /^<div[^>]*>已完成 · /, `${what}: nothing was stopped`);
    }
    // It runs again.
    up = true;
    Object.assign(p.S, { busy: '', busyVm: '' });
    vm.state = 'running';
    if (away.length) {
      // The view's next try reaches it, and the stream brings the process's plain end.
      await round();
      assert.equal(attaches(), 1, what);
      assert.deepEqual(plain(s.entries.filter((e) => e.type === 'pexil-div').map((e) => e.kind)), ['lost', 'back'], what);
    } else {
      // The user comes to the chat page again: it opens the session again, and the notice
      // of giving up goes at once, not once the machine has answered.
      const entered = p.ev('chatEnter')();
      assert.equal(s.err, '', `${what}: the notice goes as the page is entered`);
      assert.doesNotMatch(status(), /已停止/, what);
      listed([{ id: 's1', title: 't', cwd: '/home/vmuser/p', state: 'stopped' }]);
      await entered;
      for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
      assert.equal(attaches(), 6, `${what}: a session the machine reports stopped is not attached`);
    }
    assert.deepEqual([s.err, s.live, s.lost, p.timers.length], ['', false, null, 0], what);
    assert.match(status(), /已完成 · 用时 1 秒 · 0\.4 秒后开始回复/, `${what}: the status reads as the last turn did`);

    // The next prompt starts a fresh process, which answers.
    p.calls.length = 0;
    p.C.draft = { text: 'still there?', atts: [] };
    await p.ev('chatSubmit')();
    const sent = p.calls.filter((c) => ['chat_send', 'chat_start'].includes(c[0]));
    assert.deepEqual(sent.map((c) => c[0]), ['chat_start'], what);
    const first = sent[0][1].opts.first;
    p.feed('s1', [{ type: 'pexil', event: 'run', run: 'r2' }, Object.assign({}, first, { isReplay: true }),
      asst('a9', 'm9', [{ type: 'text', text: 'yes' }], new Date(p.ctx.__now).toISOString()),
      { type: 'result', subtype: 'success', duration_ms: 800 }]);
    assert.deepEqual([s.err, s.busy, p.ev('chatLastText')(s)], ['', false, 'yes'], what);
  }
});

test('Stop: a turn the interrupt ends needs nothing more; unanswered, lost or refused, the session stops in the machine and the turn ends here, also when that stop fails', async () => {
  const busy = async (answers, extra) => {
    const p = await page({ answers });
    const s = p.sess('s1');
    p.C.cur = 's1';
    Object.assign(s, { live: true, busy: true, t0: p.ctx.__now - 3000 }, extra);
    return { p, s, stops: () => p.calls.filter((c) => c[0] === 'chat_stop').map((c) => plain(c[1])) };
  };
  const tick = () => new Promise((r) => setImmediate(r));
  const wait = (p) => p.timers.splice(p.timers.findIndex((x) => x.ms === 5000), 1)[0].fn();

  // The agent takes the interrupt and ends the turn.
  let { p, s, stops } = await busy();
  let stop = p.ev('chatStop')();
  const req = JSON.parse(p.calls.find((c) => c[0] === 'chat_send')[1].line);
  assert.equal(req.request.subtype, 'interrupt');
  p.feed('s1', [{ type: 'control_response', response: { subtype: 'success', request_id: req.request_id, response: {} } },
    { type: 'result', subtype: 'success', duration_ms: 3000 }]);
  wait(p);
  await stop;
  assert.deepEqual([stops(), s.busy, s.live], [[], false, true]);

  // Nobody answers the interrupt.
  ({ p, s, stops } = await busy());
  stop = p.ev('chatStop')();
  await tick();
  assert.deepEqual(stops(), [], 'the agent has its time first');
  wait(p);
  await stop;
  assert.deepEqual([stops(), s.busy, s.live], [[{ id: 'vm1', sid: 's1' }], false, false]);
  assert.ok(s.last, 'the turn ended');

  // The stream is lost: nothing is sent into it; the tries to reattach end too.
  ({ p, s, stops } = await busy({}, { lost: { at: 0, n: 1, timer: 0 } }));
  await p.ev('chatStop')();
  assert.deepEqual([p.calls.filter((c) => c[0] === 'chat_send').length, stops().length, s.busy, s.lost], [0, 1, false, null]);

  // The interrupt does not go out.
  ({ p, s, stops } = await busy({ chat_send: new Error('发不出去：和虚拟机的连接断了') }));
  await p.ev('chatStop')();
  assert.deepEqual([stops().length, s.busy], [1, false]);

  // The machine cannot be reached to stop it either: the turn ends here all the same.
  ({ p, s, stops } = await busy({ chat_send: new Error('发不出去：和虚拟机的连接断了'), chat_stop: new Error('连不上虚拟机') }));
  await p.ev('chatStop')();
  assert.deepEqual([stops().length, s.busy, s.live], [1, false, true]);
  assert.deepEqual(p.toasts, ['连不上虚拟机']);
});

// What an agent sends after an interrupt varies: the cut reply and a plain result with a time
// of its own, an error result without text, or nothing at all (the session is then stopped in
// the machine, and its process's exit may come before that stop returns). The turn the user
// stopped reads as stopped whichever, with the time it ran here.
test('a turn the user stopped says so in the status and the footer, in both languages, whatever the agent sends last; its time is the turn\'s', async () => {
  const se = (event) => ({ type: 'stream_event', event });
  const tick = () => new Promise((r) => setImmediate(r));
  const ends = {
    'the cut reply and a plain result': { said: (text) => [asst('a-cut', 'm-cut', [{ type: 'text', text }]),
      { type: 'result', subtype: 'success', is_error: false, duration_ms: 9000, result: text }] },
    'an error result without text': { said: () => [{ type: 'result', subtype: 'error_during_execution', is_error: true }] },
    'nothing': {},
    'nothing but its process\'s exit': { exit: { type: 'pexil', event: 'exit', code: 143, stopped: true } },
  };
  const words = { zh: { stopped: '已停止', took: (n) => `用时 ${n} 秒` }, en: { stopped: 'Stopped', took: (n) => `took ${n} s` } };
  for (const lang of ['zh', 'en']) {
    for (const [what, end] of Object.entries(ends)) {
      const label = `${lang}, ${what}`;
      const p = await page({ lang, answers: { chat_stop: () => { if (end.exit) p.feed('s1', [end.exit]); return null; } } });
      const s = p.sess('s1');
      p.C.cur = 's1';
      const t0 = p.ctx.__now;
      Object.assign(s, { live: true, busy: true, t0 });
      const lines = Array.from({ length: 5 }, (_, k) => `Line ${k + 1}\n`);
      p.feed('s1', [se({ type: 'message_start', message: { id: 'm-cut' } }),
        se({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
        ...lines.map((text) => se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }))]);
      p.ctx.__now += 2000;
      const stop = p.ev('chatStop')();
      const req = JSON.parse(p.calls.find((c) => c[0] === 'chat_send')[1].line);
      const wait = p.timers.find((x) => x.ms === 5000);
      if (end.said) {
        p.ctx.__now += 1000;
        p.feed('s1', [{ type: 'control_response', response: { subtype: 'success', request_id: req.request_id, response: {} } },
          ...end.said(lines.join(''))]);
        await tick();
      } else p.ctx.__now += 5000;
      wait.fn();
      await stop;
      assert.deepEqual([s.busy, p.calls.some((c) => c[0] === 'chat_stop')], [false, !end.said], label);
      const took = end.said ? 3 : 7;
      const status = p.ev('statusLine')(s);
      assert.match(status, new RegExp(`>${words[lang].stopped} · ${words[lang].took(took)}</div>$`), `${label}: the status line`);
      const html = p.ev('msgsHtml')(s);
      const foot = /<div class="cm-foot([^"]*)">(.*?)<\/div>/.exec(html);
      assert.ok(foot, `${label}: a footer`);
      assert.equal(foot[1], ' stopped', `${label}: drawn as stopped, not failed`);
      assert.match(foot[2], new RegExp(`^${words[lang].stopped} · .*${words[lang].took(took)}$`), `${label}: the footer`);
      assert.equal(s.err, '', `${label}: no error under the turn`);
      // The next turn is a turn of its own again.
      p.C.draft = { text: 'next', atts: [] };
      await p.ev('chatSubmit')();
      p.ctx.__now += 1000;
      p.feed('s1', [asst('a-next', 'm-next', [{ type: 'text', text: 'fine' }]), { type: 'result', subtype: 'success', duration_ms: 1000 }]);
      assert.doesNotMatch(p.ev('statusLine')(s), new RegExp(words[lang].stopped), `${label}: the next turn is not stopped`);
    }
  }
});

test('control requests settle by their own id, fail on an error response and after 30 s', async () => {
  const p = await page();
  const s = p.sess('s1');
  const ok = p.ev('ctrl')(s, 'set_model', { model: 'haiku' });
  const [, args] = p.calls.find((c) => c[0] === 'chat_send');
  const req = JSON.parse(args.line);
  assert.deepEqual([req.type, req.request.subtype, req.request.model, args.sid], ['control_request', 'set_model', 'haiku', 's1']);
  p.ev('onLine')(s, { type: 'control_response', response: { request_id: 'other', subtype: 'success' } });
  p.ev('onLine')(s, { type: 'control_response', response: { request_id: req.request_id, subtype: 'success', response: { model: 'claude-haiku-5-5' } } });
  assert.equal((await ok).model, 'claude-haiku-5-5');
  const bad = p.ev('ctrl')(s, 'interrupt');
  const id2 = JSON.parse(p.calls.filter((c) => c[0] === 'chat_send').at(-1)[1].line).request_id;
  p.ev('onLine')(s, { type: 'control_response', response: { request_id: id2, subtype: 'error', error: 'nope' } });
  await assert.rejects(bad, /nope/);
  const slow = p.ev('ctrl')(s, 'interrupt');
  const timer = p.timers.filter((x) => x.ms === 30000).at(-1);
  timer.fn();
  await assert.rejects(slow, /虚拟机无响应，请稍后重试/);
});

/* ---------- permission and question cards ---------- */

test('answers: once, always with every suggestion, plan approval, denial with a remark, questions, skip', async () => {
  const p = await page();
  const s = p.sess('s1');
  p.C.cur = 's1';
  const sent = () => JSON.parse(p.calls.filter((c) => c[0] === 'chat_send').at(-1)[1].line).response;
  const ask = (id, tool, input, sugg = []) => p.ev('onLine')(s, { type: 'control_request', request_id: id, request: { subtype: 'can_use_tool', tool_name: tool, input, permission_suggestions: sugg } });
  const sugg = [{ type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'npm test:*' }] }, { type: 'setMode', mode: 'acceptEdits' }];
  ask('r1', 'Bash', { command: 'npm test' }, sugg);
  assert.match(p.ev('askCard')(s), /在此项目中始终允许 <code>npm test<\/code>/);
  await p.ev('chatAnswer')('always');
  assert.deepEqual(JSON.parse(JSON.stringify(sent())), { subtype: 'success', request_id: 'r1', response: { behavior: 'allow', updatedInput: { command: 'npm test' }, updatedPermissions: sugg } });
  assert.equal(s.ask, null);
  ask('r1', 'Bash', { command: 'npm test' });
  assert.equal(s.ask, null, 'an answered request is never asked again');

  ask('r2', 'ExitPlanMode', { plan: '1. do' });
  await p.ev('chatAnswer')('plan-go');
  assert.deepEqual(JSON.parse(JSON.stringify(sent().response.updatedPermissions)), [{ type: 'setMode', mode: 'acceptEdits', destination: 'session' }]);
  assert.equal(s.mode, 'acceptEdits');

  ask('r3', 'ExitPlanMode', { plan: '1. do' });
  s.ask.deny = '  smaller steps  ';
  await p.ev('chatAnswer')('deny');
  assert.deepEqual(JSON.parse(JSON.stringify(sent().response)), { behavior: 'deny', message: 'smaller steps' });

  const questions = [
    { question: 'Which db?', options: [{ label: 'pg' }, { label: 'sqlite' }] },
    { question: 'Port?', kind: 'number', min: 1, max: 65535 },
  ];
  ask('r4', 'AskUserQuestion', { questions });
  assert.match(p.ev('askCard')(s), /data-c="q-send" disabled/, 'nothing answered: submit disabled');
  await p.ev('chatAnswer')('q-send');
  assert.ok(s.ask, 'nothing is sent without an answer');
  s.ask.q = { sel: {}, own: { 1: ' 5432 ' } };
  await p.ev('chatAnswer')('q-send');
  assert.deepEqual(JSON.parse(JSON.stringify(sent().response.updatedInput.answers)), { 'Port?': '5432' }, 'only the answered question');

  ask('r5', 'AskUserQuestion', { questions: [{ question: 'Go?', options: [{ label: 'yes' }, { label: 'no' }] }] });
  await p.ev('ACT')['cm-q-opt']({ q: '0', o: '1' });
  assert.deepEqual(JSON.parse(JSON.stringify(sent().response.updatedInput.answers)), { 'Go?': 'no' }, 'a single quick question sends at once');
  ask('r6', 'AskUserQuestion', { questions: [] });
  await p.ev('chatAnswer')('q-skip');
  assert.deepEqual(JSON.parse(JSON.stringify(sent().response)), { behavior: 'deny', message: '用户跳过了这些问题。' });
});

test('an answer elsewhere clears the card; an answer that fails to send keeps it closed', async () => {
  const p = await page({ answers: { chat_send: new Error('SSH_DOWN|连接断开') } });
  const s = p.sess('s1');
  p.C.cur = 's1';
  p.ev('onLine')(s, { type: 'control_request', request_id: 'r1', request: { subtype: 'can_use_tool', tool_name: 'WebFetch', input: { url: 'https://a.test' } } });
  p.ev('onLine')(s, { type: 'pexil', event: 'answered', request_id: 'r1' });
  assert.equal(s.ask, null);
  p.ev('onLine')(s, { type: 'control_request', request_id: 'r2', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'ls' } } });
  await p.ev('chatAnswer')('once');
  assert.equal(s.ask, null);
  assert.ok(s.answered.has('r2'));
  assert.deepEqual(p.toasts, ['连接断开']);
});

/* ---------- a changed host key ---------- */

test('a machine showing another SSH host key is refused until the user trusts the fingerprint shown', async () => {
  const KEY = 'VM_HOST_KEY_CHANGED|虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:2222），为安全起见不连接：端口上可能是别的程序；' +
    '如果重建过这台虚拟机，核对新密钥的指纹后可以信任它。记下的 SHA256:oldOLD+/1，现在的 SHA256:newNEW+/2';
  for (const lang of ['zh', 'en']) {
    let trusted = false;
    const p = await page({
      lang,
      answers: {
        chat_status: () => { if (!trusted) throw new Error(KEY); return { claude: true, logged_in: true }; },
        chat_list: [],
        vm_trust_host_key: () => { trusted = true; return null; },
      },
    });
    await p.ev('chatLoadStatus')();
    const html = p.ev('chatBlock')();
    assert.match(html, lang === 'zh' ? /虚拟机的 ssh 主机密钥变了/ : /SSH host key has changed/);
    assert.match(html, /SHA256:oldOLD\+\/1[\s\S]*SHA256:newNEW\+\/2/);
    // The first, primary button keeps the old key; trusting is a choice of its own.
    assert.match(html, /<button class="btn primary" data-act="go-home">[^<]+<\/button><button class="btn" data-act="cm-trust-key">/);
    assert.equal(p.calls.filter((c) => c[0] === 'vm_trust_host_key').length, 0);
    await p.ev('ACTIONS')['cm-trust-key']();
    assert.deepEqual(p.calls.filter((c) => c[0] === 'vm_trust_host_key').map((c) => plain(c[1])), [{ id: VM.id, fingerprint: 'SHA256:newNEW+/2' }]);
    assert.equal(p.C.keyChange, null);
    assert.deepEqual(plain(p.C.status), { claude: true, logged_in: true });
    assert.equal(p.ev('chatBlock')(), '');
  }
});

// Two status reads at once (a retry pressed while the view enters again): the one asked last
// is what the view shows, whichever answers first; an older answer that comes later is dropped.
test('the status asked last is the one shown, whatever answers first', async () => {
  for (const [first, second, shown] of [
    [{ claude: true, logged_in: true }, new Error('连不上虚拟机：Connection refused'), { status: null, err: '连不上虚拟机：Connection refused' }],
    [new Error('连不上虚拟机：Connection refused'), { claude: true, logged_in: false }, { status: { claude: true, logged_in: false }, err: '' }],
  ]) {
    const answer = [];
    const p = await page({ answers: { chat_status: () => new Promise((ok, no) => answer.push((x) => (x instanceof Error ? no(x) : ok(x)))) } });
    const older = p.ev('chatLoadStatus')();
    const newer = p.ev('chatLoadStatus')();
    answer[1](second);
    await newer;
    assert.equal(p.C.statusBusy, false);
    answer[0](first);
    await older;
    assert.deepEqual({ status: plain(p.C.status), err: p.C.statusErr }, shown);
    assert.equal(p.C.statusBusy, false);
  }
});

/* ---------- sending ---------- */

test('the first message makes the session row at once, starts it with the options; later ones queue while busy', async () => {
  const p = await page({ answers: { chat_status: { claude: true, logged_in: true } } });
  p.C.status = { claude: true, logged_in: true, hostx: false, hostx_on: false };
  const text = '<b>Fix</b>   the   build ' + 'x'.repeat(80);
  p.C.draft = { text, atts: [] };
  await p.ev('chatSubmit')();
  const r = p.C.list[0];
  assert.equal(r.title, ('Fix the build ' + 'x'.repeat(80)).slice(0, 60));
  assert.equal(r.state, 'running');
  const [, args] = p.calls.find((c) => c[0] === 'chat_start');
  assert.equal(args.sid, r.id);
  assert.deepEqual([args.opts.cwd, args.opts.mode, args.opts.model, args.opts.effort], ['~', 'default', 'opus', 'high']);
  assert.equal(args.opts.first.message.content[0].text, text.trim());
  assert.ok(p.calls.some((c) => c[0] === 'chat_watch'));
  const s = p.sess(r.id);
  assert.equal(s.busy, true);
  p.C.draft = { text: '/compact', atts: [] };
  await p.ev('chatSubmit')();
  assert.equal(s.queue.length, 1, 'queued while the turn runs');
  assert.match(p.ev('msgsHtml')(s), /已排队<\/span><div class="cm-qtext">\/compact<\/div>/);
  p.ev('onLine')(s, { type: 'result', subtype: 'success', duration_ms: 10 });
  s.live = true;
  p.timers.splice(0).forEach((x) => x.fn());
  await new Promise((r2) => setImmediate(r2));
  const line = JSON.parse(p.calls.filter((c) => c[0] === 'chat_send').at(-1)[1].line);
  assert.equal(line.message.content[0].text, '/compact', 'a slash command is sent as text at the turn end');
});

test('a failed send ends the turn and shows the message; /clear sends nothing', async () => {
  const p = await page({ answers: { chat_send: new Error('PEXIL [虚拟机·对话] #daemon') } });
  const s = p.sess('s1');
  s.live = true;
  p.C.cur = 's1';
  p.C.draft = { text: 'hello', atts: [] };
  await p.ev('chatSubmit')();
  assert.equal(s.busy, false);
  assert.equal(s.err, '对话后台进程启动失败，请稍后重试');
  assert.equal(p.ev('items')(s).at(-1).text, 'hello', 'the message stays in the transcript');
  p.C.draft = { text: '/clear', atts: [] };
  const before = p.calls.length;
  await p.ev('chatSubmit')();
  assert.equal(p.C.cur, '');
  assert.equal(p.calls.slice(before).filter((c) => c[0] === 'chat_send').length, 0);
});

test('drafts: stored cut to 20000 characters, attachments never stored', async () => {
  const p = await page();
  p.C.cur = 's1';
  p.C.draft = { text: 'y'.repeat(25000), atts: [{ kind: 'paste', name: '', text: 'secret' }] };
  p.ev('chatSaveDrafts')();
  const stored = JSON.parse(p.storage.getItem('pexil.chat.drafts'));
  assert.equal(stored.s1.length, 20000);
  assert.ok(!JSON.stringify(stored).includes('secret'));
});

/* ---------- states, notifications, badge ---------- */

test('states: the first event notifies nothing; done only after 30 s; one ask per 10 s; the badge is sent only on change', async () => {
  const p = await page();
  p.C.list = [{ id: 'a', title: 'Alpha', mtime: 1 }, { id: 'b', title: 'Beta', mtime: 1 }];
  p.C.listAt = p.ctx.__now;
  const states = (st) => p.ev('onStates')({ payload: { vm: VM.id, states: st } });
  const notes = () => p.calls.filter((c) => c[0] === 'chat_notify').map((c) => c[1]);
  const badges = () => p.calls.filter((c) => c[0] === 'chat_badge').map((c) => c[1]);
  states({ a: { state: 'waiting', ask: { tool: 'Bash', input: { command: 'ls' } } }, b: { state: 'running' } });
  assert.equal(notes().length, 0, 'existing states are no news');
  assert.deepEqual(JSON.parse(JSON.stringify(badges().at(-1))), { n: 1, items: [['vm1:a', '等待确认 · Alpha'], ['vm1:b', 'Beta · 回复中']] });
  assert.equal(p.ev('chatWaitCount()'), 1);
  const sentBadges = badges().length;
  states({ a: { state: 'waiting', ask: { tool: 'Bash', input: { command: 'ls' } } }, b: { state: 'running' } });
  assert.equal(badges().length, sentBadges, 'an unchanged badge is not sent again');

  p.ctx.__now += 29_000;
  states({ b: { state: 'idle' } });
  assert.equal(notes().length, 0, 'done after 29 s: no notification');
  states({ b: { state: 'running' } });
  p.ctx.__now += 30_000;
  states({ b: { state: 'idle' } });
  assert.deepEqual(JSON.parse(JSON.stringify(notes())), [{ title: 'Beta · 已完成', body: '用时 30 秒', sound: false }]);

  states({ a: { state: 'running' } });
  states({ a: { state: 'waiting', ask: { tool: 'Bash', input: { command: 'rm -rf build' } } } });
  states({ a: { state: 'running' } });
  p.ctx.__now += 5000;
  states({ a: { state: 'waiting', ask: { tool: 'Bash', input: { command: 'rm -rf build' } } } });
  assert.deepEqual(notes().slice(1).map((n) => n.body), ['Claude 请求执行 rm -rf build'], 'two waits within 10 s notify once');
  states({ a: { state: 'error' } });
  assert.equal(notes().at(-1).title, 'Alpha · 已停止');
  p.ev('onStates')({ payload: { vm: 'other', states: { a: { state: 'waiting' } } } });
  assert.equal(p.C.states.a.state, 'error', 'another machine\'s states are ignored');
});

// The machine's watch reports a process some time after it starts: a session opened in
// between reads as ended and is not attached, so its stream is followed once the watch
// says the process runs; but never a second time, nor while the view starts it itself.
test('an open session the machine reports running only after it was opened is followed then, once', async () => {
  const p = await page({ answers: { chat_history: [], chat_reset: null, chat_detach: null } });
  p.S.view = 'chat';
  p.C.list = [{ id: 's1', title: 'T', mtime: 1, ctime: 1, state: 'stopped' }];
  p.C.listAt = p.ctx.__now;
  const states = (st) => p.ev('onStates')({ payload: { vm: VM.id, states: st } });
  const follows = () => p.calls.filter((c) => ['chat_reset', 'chat_attach'].includes(c[0])).map((c) => [c[0], c[1].sid]);
  const settle = () => new Promise(setImmediate);
  states({ s1: { state: 'stopped' } });
  await p.ev('chatOpen')('s1');
  assert.deepEqual(follows(), [], 'no process, by the machine\'s word then');
  states({ s1: { state: 'idle', since: 5 } });
  await settle();
  assert.deepEqual(follows(), [['chat_reset', 's1'], ['chat_attach', 's1']]);
  assert.equal(p.sess('s1').live, true);
  states({ s1: { state: 'running', since: 6 } });
  states({ s1: { state: 'idle', since: 7 } });
  await settle();
  assert.equal(follows().length, 2, 'a session followed is not attached again');

  // Its process ends; the user's next prompt starts another, whose report comes meanwhile.
  p.feed('s1', [{ type: 'pexil', event: 'exit', code: 0 }]);
  states({ s1: { state: 'stopped' } });
  p.sess('s1').busy = true;
  states({ s1: { state: 'running', since: 8 } });
  await settle();
  assert.equal(follows().length, 2, 'the start the view made streams by itself');
  // Another session's report never attaches the open one's.
  p.sess('s1').busy = false;
  states({ s1: { state: 'stopped' }, s2: { state: 'running' } });
  await settle();
  assert.equal(follows().length, 2);
});

// A turn seen ending on screen leaves its session read, also when the machine reports that
// end only after the user left it; a turn that began after what the user saw and ended
// while the user was away makes it unread.
test('unread marks: a turn seen ending stays read, a report of it coming late included; a later turn unseen is unread', async () => {
  const p = await page({ answers: { chat_detach: null } });
  p.S.view = 'chat';
  p.C.status = { claude: true, logged_in: true };
  const T = Date.parse('2026-03-02T09:00:00Z');
  p.C.list = [{ id: 's1', title: 'T', mtime: T / 1000, ctime: T / 1000, state: 'running' }];
  p.C.listAt = p.ctx.__now;
  const s = p.sess('s1');
  s.loaded = true;
  s.live = true;
  p.C.cur = 's1';
  const states = (st) => p.ev('onStates')({ payload: { vm: VM.id, states: st } });
  const unread = () => / bold"/.test(p.ev('sideRow')(p.ev('row')('s1'))) && p.ev('sideRow')(p.ev('row')('s1')).includes('已完成');
  states({ s1: { state: 'running', since: T / 1000 } });
  p.feed('s1', [
    { type: 'assistant', uuid: 'a1', timestamp: new Date(T + 1500).toISOString(), message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'done' }] } },
    { type: 'result', subtype: 'success', duration_ms: 1500, is_error: false },
  ]);
  assert.ok(s.last, 'the turn ended');
  p.ev('chatNew')();
  assert.equal(unread(), false, 'left right after its end, which was on screen');
  states({ s1: { state: 'idle', since: T / 1000 + 2 } });
  assert.equal(unread(), false, 'the machine\'s late word on that end changes nothing');

  states({ s1: { state: 'running', since: T / 1000 + 10 } });
  states({ s1: { state: 'idle', since: T / 1000 + 12 } });
  assert.equal(unread(), true, 'a turn that ran while the user was away');
});

// Whatever the order of the machine's reports and the stream's lines, and however short a
// turn: an end seen on screen leaves the session read, and every later end the user did not
// see makes it unread. Each case drives one order by hand.
test('unread marks whatever the order and speed of the reports: short turns, a report before its line, a watch started anew, a turn left running', async () => {
  const T = Date.parse('2026-03-02T09:00:00Z') / 1000;
  const result = { type: 'result', subtype: 'success', duration_ms: 300, is_error: false };
  const reply = (n) => ({ type: 'assistant', uuid: 'a' + n, timestamp: new Date((T + n) * 1000).toISOString(), message: { id: 'm' + n, role: 'assistant', content: [{ type: 'text', text: 'ok' }] } });
  const cases = [
    ['a turn shorter than the watch looks, ended while away', [['seen', 1], ['idle', 2], ['leave'], ['idle', 5]], true],
    ['two short turns while away, each its own report', [['seen', 1], ['idle', 2], ['leave'], ['idle', 5], ['open'], ['leave'], ['idle', 7]], true],
    ['the state written before the stream\'s line, on screen', [['running', 0], ['idle', 2], ['seen', 1], ['leave']], false],
    ['the state before the line, then a short turn away', [['running', 0], ['idle', 2], ['seen', 1], ['leave'], ['idle', 5]], true],
    ['the report of an end seen coming after the user left', [['running', 0], ['seen', 1], ['leave'], ['idle', 2]], false],
    ['a report on screen whose line came only after the user left', [['running', 0], ['idle', 2], ['leave']], true],
    ['the watch ended and started anew, the end seen', [['running', 0], ['seen', 1], ['idle', 2], ['leave'], ['ended'], ['idle', 2]], false],
    ['the watch started anew, then a turn away', [['running', 0], ['seen', 1], ['idle', 2], ['leave'], ['ended'], ['idle', 2], ['running', 4], ['ended'], ['idle', 6]], true],
    ['a turn the user sent and left running', [['idle', 0], ['send'], ['leave'], ['running', 1], ['idle', 3]], true],
    ['a turn the user sent, left running, its end too short to show running', [['idle', 0], ['send'], ['leave'], ['idle', 3]], true],
    ['a subtask that starts and ends while the session is idle is no turn', [['seen', 1], ['idle', 2], ['leave'], ['idle', 5, 1], ['idle', 6, 0]], false],
  ];
  for (const [what, steps, want] of cases) {
    const p = await page({ answers: { chat_detach: null, chat_history: [], chat_reset: null } });
    p.S.view = 'chat';
    p.C.status = { claude: true, logged_in: true };
    p.C.list = [{ id: 's1', title: 'T', mtime: T, ctime: T, state: 'idle' }, { id: 's2', title: 'U', mtime: T, ctime: T, state: 'idle' }];
    p.C.listAt = p.ctx.__now;
    const s = p.sess('s1');
    Object.assign(s, { loaded: true, live: true });
    p.C.cur = 's1';
    const states = (st, since, agents) => p.ev('onStates')({ payload: { vm: VM.id, states: { s1: { state: st, since: T + since, agents: agents || null }, s2: { state: 'idle', since: T } } } });
    states('idle', -10);
    let n = 0;
    for (const [step, at, agents] of steps) {
      if (step === 'seen') {
        if (!s.busy) p.feed('s1', [{ type: 'user', isReplay: true, uuid: 'u' + ++n, message: { role: 'user', content: 'go' } }]);
        p.feed('s1', [reply(++n), result]);
      } else if (step === 'leave') await p.ev('chatOpen')('s2');
      else if (step === 'open') await p.ev('chatOpen')('s1');
      else if (step === 'send') await p.ev('chatSendMsg')(s, p.ev('userMsg')('go', []));
      else if (step === 'ended') p.ev('onStates')({ payload: { vm: VM.id, ended: true } });
      else states(step, at, agents);
    }
    const html = p.ev('sideRow')(p.ev('row')('s1'));
    assert.equal(/ bold"/.test(html) && html.includes('已完成'), want, what);
  }
});

// The first reply's time is the time to the first words the machine sent: a reply watched
// as it came keeps its time across a replay; one that came while the view did not follow the
// stream (the user in another session, the stream lost) has no time, not the time until the
// replay brought it.
test('the first reply\'s time: measured as the words come, never from a replay of words sent while the view was away', async () => {
  const sendAndReturn = async (watch, away) => {
    const p = await page({ answers: { chat_detach: null, chat_history: [], chat_reset: null } });
    p.S.view = 'chat';
    p.C.list = [{ id: 's1', title: 'T', mtime: 1, ctime: 1, state: 'idle' }, { id: 's2', title: 'U', mtime: 1, ctime: 1, state: 'idle' }];
    const s = p.sess('s1');
    Object.assign(s, { loaded: true, live: true });
    p.C.cur = 's1';
    const msg = p.ev('userMsg')('go', []);
    await p.ev('chatSendMsg')(s, msg);
    const echo = { type: 'user', isReplay: true, uuid: msg.uuid, timestamp: new Date(p.ctx.__now).toISOString(), message: msg.message };
    const words = { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } };
    const answer = { type: 'assistant', uuid: 'a1', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'ok' }] } };
    const result = { type: 'result', subtype: 'success', duration_ms: 7000, is_error: false, user_message_uuids: [msg.uuid] };
    p.ctx.__now += 1200;
    if (watch) p.feed('s1', [echo, words]);
    await away(p);
    p.ctx.__now += 97000;
    p.C.states.s1 = { state: 'idle' };
    await p.ev('chatOpen')('s1');
    // The whole run again, as the reset replays it.
    p.feed('s1', [echo, words, answer, result]);
    return { first: s.last.first, status: p.ev('statusLine')(s) };
  };
  const leave = (p) => p.ev('chatOpen')('s2');
  const lose = (p) => { p.sess('s1').detachAt = 0; p.feed('s1', [], true); assert.ok(p.sess('s1').lost, 'the stream counts as lost'); };
  for (const [what, watch, away, want] of [
    ['watched, then another session opened', true, leave, 1200],
    ['sent, then another session opened before the reply', false, leave, 0],
    ['sent, then the new-session screen before the reply', false, (p) => p.ev('chatNew')(), 0],
    ['sent, then the stream lost before the reply', false, lose, 0],
  ]) {
    const got = await sendAndReturn(watch, away);
    assert.equal(got.first, want, what);
    assert.equal(/秒后开始回复/.test(got.status), want > 0, `${what}: ${got.status}`);
  }
});

// A turn stopped with the button ends the wait of that stop with it: Esc during the next
// turn, sent at once, stops that turn.
test('Esc stops the next turn right after a stop by the button', async () => {
  const p = await page();
  p.S.view = 'chat';
  p.S.session.logged_in = true;
  const s = p.sess('s1');
  p.C.cur = 's1';
  Object.assign(s, { live: true, busy: true, t0: p.ctx.__now - 3000, loaded: true });
  const interrupts = () => p.calls.filter((c) => c[0] === 'chat_send' && JSON.parse(c[1].line).type === 'control_request').map((c) => JSON.parse(c[1].line));
  const answer = (req) => ({ type: 'control_response', response: { subtype: 'success', request_id: req.request_id, response: {} } });
  const stop = p.ev('ACT')['cm-stop']();
  p.feed('s1', [answer(interrupts()[0]), { type: 'result', subtype: 'success', duration_ms: 3000 }]);
  for (let i = 0; i < 3; i++) await new Promise(setImmediate);
  assert.equal(s.stopping, false, 'the stop is over once its turn ended');
  await stop;
  p.ctx.__now += 1500;
  await p.ev('chatSendMsg')(s, p.ev('userMsg')('next', []));
  assert.equal(s.busy, true);
  p.ev('onChatDocKey')({ key: 'Escape', target: {}, stopPropagation() {}, preventDefault() {} });
  assert.equal(interrupts().length, 2, 'the first Esc sends the interrupt of the turn that runs');
});

// A click on the open row while the view starts to follow its stream joins that attach: one
// reset and one attach, the run replayed once.
test('the open row clicked while its stream is being followed attaches once', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const p = await page({ answers: { chat_history: [], chat_detach: null, chat_reset: () => held } });
  p.S.view = 'chat';
  p.C.list = [{ id: 's1', title: 'T', mtime: 1, ctime: 1, state: 'stopped' }];
  p.C.listAt = p.ctx.__now;
  const states = (st) => p.ev('onStates')({ payload: { vm: VM.id, states: st } });
  const follows = () => p.calls.filter((c) => ['chat_reset', 'chat_attach'].includes(c[0])).map((c) => c[0]);
  states({ s1: { state: 'stopped' } });
  await p.ev('chatOpen')('s1');
  states({ s1: { state: 'running', since: 5 } });
  const click = p.ev('ACT')['cm-open']({ sid: 's1' });
  release(null);
  await click;
  for (let i = 0; i < 3; i++) await new Promise(setImmediate);
  assert.deepEqual(follows(), ['chat_reset', 'chat_attach']);
  assert.equal(p.sess('s1').busy, true);
});

// "Archived" is said once the machine holds it; a store that fails is said, and the row comes
// back. "Cleared" is said once the project's settings are read again.
test('archiving and clearing memory say so only once stored; a failed archive is said and undone', async () => {
  const held = () => { let release; const h = new Promise((r, j) => { release = (e) => (e ? j(e) : r(null)); }); return { h, release }; };
  for (const [what, fail, want] of [['stored', null, ['已归档，仍可通过搜索找到']], ['refused', new Error('写不进去'), ['写不进去']]]) {
    const store = held();
    const p = await page({ answers: { chat_meta: () => store.h, chat_detach: null } });
    p.C.list = [{ id: 's1', title: 'T', mtime: 1 }, { id: 's2', title: 'U', mtime: 1 }];
    p.C.cur = 's2';
    const done = p.ev('ACT')['cm-archive']({ sid: 's1' });
    assert.equal(p.C.list[0].archived, true, `${what}: the row is archived at once`);
    assert.deepEqual(p.toasts, [], `${what}: nothing said while the machine stores it`);
    store.release(fail);
    await done;
    assert.deepEqual(p.toasts, want, what);
    assert.equal(p.C.list[0].archived, !fail, `${what}: the row as the machine holds it`);
  }

  const load = held();
  const p = await page({ answers: { chat_x: (a) => (a.op === 'proj' ? load.h.then(() => [{ cwd: '/p', auto: {} }]) : []) } });
  const back = { type: 'chat-proj', cwd: '/p', open: 'm', memo: { m: 'x' }, data: null, mcp: { scope: 'local' } };
  p.S.dialog = { type: 'chat-mem-clear', cwd: '/p', back, busy: false };
  const clear = p.ev('ACT')['cp-mem-clear']();
  for (let i = 0; i < 3; i++) await new Promise(setImmediate);
  assert.equal(p.S.dialog, back, 'back in the settings');
  assert.deepEqual(p.toasts, [], 'not said before the settings are read again');
  load.release();
  await clear;
  assert.deepEqual(p.toasts, ['自动记忆已清空']);
});

test('the tray opening a session of another machine clears the machine-bound state first', async () => {
  const p = await page({ answers: { chat_history: [], list_vms: () => p.S.vms } });
  p.C.list = [{ id: 'old' }];
  p.sess('old');
  p.ev('go = async () => {}');
  await p.ev('onChatOpen')({ payload: 'vm2:s9' });
  assert.equal(p.C.vm, 'vm2');
  assert.equal(p.C.cur, 's9');
  assert.deepEqual(Object.keys(p.C.sess), ['s9']);
  assert.ok(p.calls.some((c) => c[0] === 'chat_history' && c[1].id === 'vm2' && c[1].sid === 's9'));
  assert.ok(!p.calls.some((c) => c[1] && c[1].sid === 'old'), 'nothing of the previous machine is touched');
});

// Ctrl+K from another page opens the search once the chat page has loaded; pressed again
// meanwhile, the search opens at once, and once closed it stays closed when the first
// press's page arrives.
test('Ctrl+K while the chat page loads: the search opens once the page is there, and only for the newest press', async () => {
  let open;
  const p = await page({ answers: { list_vms: () => new Promise((r) => { open = () => r(p.S.vms); }) } });
  p.ev('var __go = go; var __loaded; go = (v) => (__loaded = __go(v))');
  const ctrlK = () => p.ev('onChatDocKey')({ key: 'k', ctrlKey: true, preventDefault() {}, stopPropagation() {} });
  const dialog = () => p.S.dialog && p.S.dialog.type;

  p.S.view = 'dash';
  ctrlK();
  assert.equal(p.S.view, 'chat');
  assert.equal(dialog(), null, 'not before the page is there');
  open();
  await p.ev('__loaded');
  assert.equal(dialog(), 'chat-search');

  p.S.dialog = null;
  p.S.view = 'dash';
  ctrlK();
  const first = p.ev('__loaded');
  ctrlK();
  await new Promise(setImmediate);
  assert.equal(dialog(), 'chat-search', 'the second press finds the page there');
  p.S.dialog = null;  // Escape
  open();
  await first;
  assert.equal(dialog(), null, 'the first press opens nothing once its page arrives');
});

/* ---------- diffs ---------- */

test('diffs: removals before additions, the quadratic limit, MultiEdit gaps, numbering, the changes panel', async () => {
  const p = await page();
  const ld = (a, b) => plain(p.ev('lineDiff')(a, b));
  assert.deepEqual(ld('a\nb\nc', 'a\nx\nc'), [[' ', 'a'], ['-', 'b'], ['+', 'x'], [' ', 'c']]);
  assert.deepEqual(ld('x', 'y'), [['-', 'x'], ['+', 'y']], 'on a tie the removal comes first');
  const big = ld(Array(500).fill('o').join('\n'), Array(400).fill('o').join('\n'));
  assert.equal(big.length, 900, '200000 pairs: every old line removed, every new line added');
  assert.ok(big.slice(0, 500).every((r) => r[0] === '-') && big.slice(500).every((r) => r[0] === '+'));
  const me = { name: 'MultiEdit', id: 'm', input: { edits: [{ old_string: 'a', new_string: 'b' }, { old_string: 'c', new_string: 'd' }, { old_string: 'e', new_string: 'f' }] } };
  assert.equal(p.ev('editDiff')(me).filter((r) => r[0] === '@').length, 2);
  const s = p.sess('d1');
  const html = (b) => p.ev('diffHtml')(p.ev('editHunks')(b, s), {});
  assert.match(html({ name: 'Write', id: 'w', input: { content: 'x\ny' } }), /<td class="ln"><\/td><td class="ln">1<\/td><td class="sg">\+<\/td><td class="tx">x<\/td>/, 'a new file is numbered from 1');
  assert.match(html({ name: 'Edit', id: 'e', input: { old_string: 'a', new_string: 'b' } }), /<td class="ln"><\/td><td class="ln"><\/td><td class="sg">-<\/td>/, 'an edit without a patch has no numbers');
  assert.match(p.ev('diffHtml')([{ o: 1, n: 1, num: false, rows: Array.from({ length: 30 }, (_, i) => ['+', 'l' + i]) }], { max: 14 }), /还有 16 行/);

  const tu = (id, input) => ({ type: 'tool_use', id, name: 'Edit', input });
  p.ev('__lines')(s,
    asst('e1', 'm1', [tu('t1', { file_path: '/home/vmuser/p/a.js', old_string: 'a', new_string: 'b' }), tu('t2', { file_path: '/home/vmuser/p/b.js', old_string: 'x', new_string: 'y' })], at(1)),
    { type: 'user', uuid: 'r1', timestamp: at(2), toolUseResult: { structuredPatch: [{ oldStart: 7, newStart: 7, lines: [' k', '-a', '+b', '\\ No newline at end of file'] }] },
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: 'ok' }] } },
    { type: 'user', uuid: 'r2', timestamp: at(3), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't2', content: 'denied', is_error: true }] } },
    asst('e2', 'm2', [tu('t3', { file_path: '/home/vmuser/p/a.js', old_string: 'b', new_string: 'c' })], at(4)),
    { type: 'user', uuid: 'r3', timestamp: at(5), toolUseResult: { structuredPatch: [{ oldStart: 8, newStart: 8, lines: ['-b', '+c'] }] },
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't3', content: 'ok' }] } });
  const files = p.ev('fileChanges')(s);
  assert.deepEqual(plain(files.map((f) => [f.rel, f.add, f.del, f.edits.length])), [['~/p/a.js', 2, 2, 2]], 'a failed edit is not listed');
  p.C.cur = 'd1';
  let panel = p.ev('diffPanel')(s);
  assert.equal((panel.match(/data-act="cm-unhunk"/g) || []).length, 1, 'only the last edit of the file can be undone by hunk');
  assert.match(panel, /data-act="cm-unhunk" data-id="t3" data-i="0"/);
  assert.match(panel, /第 8–8 行/);
  assert.doesNotMatch(panel, /在编辑器里打开/, 'a machine session has no editor button');
  s.busy = true;
  panel = p.ev('diffPanel')(s);
  assert.doesNotMatch(panel, /cm-unhunk/, 'no hunk undo while a turn runs');
});

test('pastes above 40 lines become an attachment; a message carries attachments in order with safe names', async () => {
  const p = await page();
  const paste = (text) => {
    let prevented = false;
    p.ev('onChatPaste')({ target: { dataset: { cmInput: '' } }, clipboardData: { files: [], getData: () => text }, preventDefault: () => { prevented = true; } });
    return prevented;
  };
  assert.equal(paste(Array(40).fill('x').join('\n')), false, '40 lines go into the composer');
  assert.equal(p.C.draft.atts.length, 0);
  assert.equal(paste(Array(41).fill('x').join('\n')), true);
  assert.equal(paste('y'.repeat(2001)), true, 'more than 2000 characters');
  assert.deepEqual(plain(p.C.draft.atts.map((a) => a.kind)), ['paste', 'paste']);
  const msg = p.ev('userMsg')('look', [
    { kind: 'text', name: 'a"<b>\nc.txt', text: 'body' },
    { kind: 'paste', name: '', text: 'l1\nl2' },
    { kind: 'ref', ref: 'src/lib', name: 'lib' },
    { kind: 'image', name: 'i.png', mime: 'image/png', b64: 'AAAA' },
  ]);
  assert.deepEqual(plain(msg.message.content), [
    { type: 'text', text: '<file name="a__b__c.txt">\nbody\n</file>' },
    { type: 'text', text: '<pasted_text lines="2">\nl1\nl2\n</pasted_text>' },
    { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AAAA' } },
    { type: 'text', text: '@src/lib look' },
  ]);
  assert.match(msg.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const back = p.ev('splitMsg')(msg.message.content);
  assert.deepEqual(plain(back.atts.map((a) => [a.kind, a.name])), [['file', 'a__b__c.txt'], ['paste', '']], 'the view reads its own attachment forms back');
});

test('the list by project: five sessions and "show all", the open sixth shown too, pinned projects after pinned sessions', async () => {
  const p = await page();
  p.C.status = { claude: true, logged_in: true };
  p.C.prefs.group = 'project';
  p.C.list = Array.from({ length: 6 }, (_, i) => ({ id: 'a' + i, title: 'A' + i, project: 'alpha', mtime: 100 - i, ctime: 100 - i }))
    .concat([{ id: 'b0', title: 'B0', project: 'beta', mtime: 50, ctime: 50, pinned: true }, { id: 'g0', title: 'G0', project: 'gamma', mtime: 10, ctime: 10 }]);
  p.C.prefs.pinProj = ['gamma'];
  let html = p.ev('groupsHtml()');
  const sessions = (h) => [...h.matchAll(/data-act="cm-open" data-sid="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual(sessions(html), ['b0', 'g0', 'a0', 'a1', 'a2', 'a3', 'a4', 'b0']);
  assert.match(html, /显示全部 6 个会话/);
  assert.ok(html.indexOf('置顶') < html.indexOf('>gamma</b>') && html.indexOf('>gamma</b>') < html.indexOf('项目</div>'), 'the pinned project sits right after the pinned sessions');
  p.C.cur = 'a5';
  html = p.ev('groupsHtml()');
  assert.ok(sessions(html).includes('a5'), 'the open session is shown though it is the sixth');
});

// The rows hold still where a click may land on them: sessions started within one second
// keep one order whatever order the machine lists them in, and while the pointer rests on
// the list a reply, a list read or a session listed anew moves no row, until the pointer
// leaves; the user's own changes (a session opened or made, another sort) show at once.
test('the session list holds still: ties by id, rows held under the pointer, the user\'s changes shown', async () => {
  const p = await page();
  p.C.status = { claude: true, logged_in: true };
  const drawn = () => [...p.ev('groupsHtml()').matchAll(/data-act="cm-open" data-sid="(\w+)"/g)].map((m) => m[1]);
  const pointer = (type, inList) => p.ev('onListPointer')({ type, relatedTarget: null, target: { closest: (q) => (inList && q === '.cm-list' ? {} : null) } });
  const now = p.ctx.__now / 1000;
  const a = { id: 'a', title: 'A', mtime: now - 5, ctime: now - 100 };
  const b = { id: 'b', title: 'B', mtime: now - 1, ctime: now - 100 };
  const c = { id: 'c', title: 'C', mtime: now - 50, ctime: now - 100.5 };
  p.C.list = [a, b, c];
  assert.deepEqual(drawn(), ['a', 'b', 'c']);
  p.C.list = [b, c, a];
  assert.deepEqual(drawn(), ['a', 'b', 'c'], 'the machine\'s order does not break a tie');

  p.C.prefs.sort = 'recent';
  assert.deepEqual(drawn(), ['b', 'a', 'c']);
  pointer('pointerover', true);
  c.mtime = now;
  const d = { id: 'd', title: 'D', mtime: now + 1, ctime: now + 1 };
  p.C.list = [d, c, b, a];
  assert.deepEqual(drawn(), ['b', 'a', 'c', 'd'], 'a reply moves nothing under the pointer; a new session is listed below the rows held');
  pointer('pointerover', false);
  assert.deepEqual(drawn(), ['d', 'c', 'b', 'a'], 'once the pointer is elsewhere the rows take their places');

  pointer('pointerover', true);
  drawn();
  const e = { id: 'e', title: 'E', mtime: now + 2, ctime: now + 2 };
  p.C.list = [e, d, c, b, a];
  a.mtime = now + 3;
  p.C.cur = 'e';
  assert.deepEqual(drawn(), ['d', 'c', 'b', 'a', 'e'], 'the session the user opened shows, below the rows held');
  p.C.prefs.sort = 'created';
  assert.deepEqual(drawn(), ['e', 'd', 'a', 'b', 'c'], 'a sort the user chose applies at once');
  a.ctime = now + 9;
  assert.deepEqual(drawn(), ['e', 'd', 'a', 'b', 'c'], 'and holds again');
  pointer('pointerout', false);
  assert.deepEqual(drawn(), ['a', 'e', 'd', 'b', 'c'], 'the pointer leaving the window lets go');
});

// While the rows hold still every session is listed: one that comes (the user's own new one,
// one started elsewhere) below the held rows, in both groupings; one that goes (deleted or
// archived elsewhere) leaves an empty place of its size, so that no row moves under the
// pointer, and a click on any row opens that row. The hold ends when the window loses the
// focus or is hidden, and after 3 s without the pointer moving.
test('the session list while held: every session listed, none moving; the hold ends on blur, hidden, and a pointer at rest', async () => {
  const p = await page();
  p.C.status = { claude: true, logged_in: true };
  p.C.prefs.sort = 'recent';
  // Rows in order as drawn: a session's id, '-' + id for the empty place of one gone.
  const drawn = () => [...p.ev('groupsHtml()').matchAll(/<div class="cm-row( cm-gone)?[^"]*"[^>]*data-sid="(\w+)"/g)].map((m) => (m[1] ? '-' : '') + m[2]);
  const ev = (type, inList) => p.ev('onListPointer')({ type, relatedTarget: null, target: { closest: (q) => (inList && q === '.cm-list' ? {} : null) } });
  const now = p.ctx.__now / 1000;
  const mk = (id, ago, project = 'home') => ({ id, title: id.toUpperCase(), project, mtime: now - ago, ctime: now - ago });
  const base = () => [mk('a', 1), mk('b', 2), mk('c', 3), mk('d', 4)];
  const cases = {
    'the user\'s own new session, then a click on another row': (L) => {
      L.unshift(Object.assign(mk('e', 0), { ours: true, state: 'running' }));
      p.C.cur = 'e';
      const first = drawn();
      p.C.cur = 'd';
      return [first, drawn()];
    },
    'a session started elsewhere': (L) => { L.unshift(mk('f', 0)); return [drawn()]; },
    'a session deleted elsewhere': (L) => { L.splice(1, 1); return [drawn()]; },
    'a session archived elsewhere': (L) => { L[2].archived = true; return [drawn()]; },
    'a reply in the last row': (L) => { L[3].mtime = now + 1; return [drawn()]; },
  };
  const want = {
    'the user\'s own new session, then a click on another row': [['a', 'b', 'c', 'd', 'e'], ['a', 'b', 'c', 'd', 'e']],
    'a session started elsewhere': [['a', 'b', 'c', 'd', 'f']],
    'a session deleted elsewhere': [['a', '-b', 'c', 'd']],
    'a session archived elsewhere': [['a', 'b', '-c', 'd']],
    'a reply in the last row': [['a', 'b', 'c', 'd']],
  };
  for (const group of ['time', 'project']) {
    p.C.prefs.group = group;
    for (const [what, change] of Object.entries(cases)) {
      const label = `${group}: ${what}`;
      p.C.cur = '';
      p.C.list = base();
      ev('pointerout', false);
      assert.deepEqual(drawn(), ['a', 'b', 'c', 'd'], label);
      ev('pointerover', true);
      assert.deepEqual(change(p.C.list), want[what], label);
      if (group === 'project') assert.match(p.ev('groupsHtml()'), new RegExp(`<b title="home">home</b><span class="muted">${p.C.list.filter((r) => !r.archived && r.project === 'home').length}</span>`), `${label}: the group counts the sessions it has`);
      ev('pointerout', false);
      const live = p.C.list.filter((r) => !r.archived).sort((x, y) => y.mtime - x.mtime).map((r) => r.id);
      assert.deepEqual(drawn(), live, `${label}: the pointer gone, the rows take their places`);
    }
  }

  // What ends a hold: the window's focus or sight lost, or the pointer at rest for 3 s.
  p.C.prefs.group = 'time';
  const ends = {
    'the window loses the focus': () => p.ev('onListPointer')({ type: 'blur' }),
    'the window is hidden': () => { p.ctx.document.hidden = true; p.ev('onListPointer')({ type: 'visibilitychange' }); p.ctx.document.hidden = false; },
    'the pointer rests 3 s': () => {
      p.ctx.__now += 2000;
      ev('pointermove', true);
      p.ctx.__now += 2000;
      p.runTimers();
      assert.deepEqual(drawn(), ['a', 'b', 'c', 'd'], 'a movement 2 s before keeps the hold');
      p.ctx.__now += 1000;
      p.runTimers();
    },
  };
  p.ctx.document = p.ctx.document || {};
  for (const [what, end] of Object.entries(ends)) {
    p.C.list = base();
    ev('pointerout', false);
    drawn();
    p.runTimers();
    ev('pointerover', true);
    p.C.list[3].mtime = now + 1;
    assert.deepEqual(drawn(), ['a', 'b', 'c', 'd'], what);
    end();
    assert.deepEqual(drawn(), ['d', 'a', 'b', 'c'], `${what}: the hold ends`);
    // The pointer moving on the list again holds the rows as now drawn.
    ev('pointermove', true);
    p.C.list[2].mtime = now + 2;
    assert.deepEqual(drawn(), ['d', 'a', 'b', 'c'], `${what}: held anew`);
  }
});

test('a list read while a flag is being stored keeps the flag; archiving the open session leaves it', async () => {
  let release;
  const stored = new Promise((r) => { release = r; });
  const p = await page({ answers: { chat_meta: () => stored, chat_list: () => [{ id: 's1', title: 'T', mtime: 1, archived: false }] } });
  p.C.list = [{ id: 's1', title: 'T', mtime: 1 }];
  p.C.cur = 's1';
  const done = p.ev('ACT')['cm-archive']({ sid: 's1' });
  assert.equal(p.C.cur, '', 'the open session is left for the new-session screen');
  await p.ev('chatLoadList()');
  assert.equal(p.C.list[0].archived, true, 'the read does not undo the flag being stored');
  release(null);
  await done;
  await p.ev('chatLoadList()');
  assert.equal(p.C.list[0].archived, false, 'once stored, the machine\'s list holds');
  assert.deepEqual(plain(p.calls.find((c) => c[0] === 'chat_meta')[1]), { id: 'vm1', sid: 's1', meta: { archived: true } });
});
