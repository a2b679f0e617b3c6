// The chat page's frames while a session streams, in headless Chromium on the real page
// (pexil-headless): a 1 MB history of 30 turns, each with an edit of 300 lines, opened in the
// chat view with a list of 40 sessions beside it; then every kind of streamed frame on it.
//   node bench/chat_frames.js [rounds]     (after building pexil-headless; needs /usr/bin/chromium)
// A first opening, not measured, loads the fonts and libraries. Each round then opens the
// session afresh (cold Markdown caches) and streams every kind; each round's figures are set
// against its own baseline, and the median, lowest and highest of those per-round ratios are
// printed (times are the medians of the rounds). A round whose streamed text is not on the page
// at its end is reported and gives no figure; the bench then ends 1.
//   frames (text, thinking, tool input, block and message ends, tick, a 60 KB code block):
//     p95 of a frame's work with its layout, against the browser's own frame interval (aim ≤ 1);
//   another session's stream: its frames summed against as many frames with nothing to do
//     (the clock counts in steps of 0.1 ms), and the nodes of the page it touched (aim: no
//     measurable cost, no node);
//   opening the session: against the browser parsing, laying out and showing the finished
//     page's HTML in the same place, before the opening in odd rounds and after the round's
//     frames in even ones (aim ≤ 1.5).
'use strict';
const { startHost, startBrowser, openShell } = require('../tests/ui/harness.js');

const ROUNDS = Number(process.argv[2]) || 5;

// Runs in the page: builds the history and the page state once.
function setUp() {
  const SID = '5e55a0e1-0000-4000-8000-000000000001';
  const OTHER = '5e55a0e1-0000-4000-8000-000000000002';
  const VM = 'bench-vm';
  const FENCE = '```';
  const ts = (n) => new Date(Date.UTC(2026, 10, 2, 9) + n * 1000).toISOString();
  const code = (i, n) => Array.from({ length: n }, (_, k) => `  const v${k} = compute(${i}, ${k}, "${'abcdefgh'.slice(0, 1 + (k % 8))}"); // step ${k}`).join('\n');
  const reply = (i) => [`## 第 ${i} 步的结果`, `先看 \`src/mod_${i}.rs:${i}\` 里的 **关键** 部分，*注意*边界条件。`,
    `- 条目一 https://example.test/${i}`, `- 条目二，公式 $x^{${i}}$`, '- 条目三', '', FENCE + 'ts', code(i, 40), FENCE, '',
    '| 名称 | 值 |', '|---|---|', `| a${i} | ${i} |`, `| b${i} | ${i * 2} |`, '', '> 引用一行', '', 'x'.repeat(1500), '', 'y'.repeat(1500)].join('\n');
  const hist = [];
  let n = 0;
  for (let i = 0; i < 30; i++) {
    const at = () => ts(n++);
    const id = (k) => `t${i}${k}`;
    hist.push({ type: 'user', uuid: `u${i}`, timestamp: at(), message: { role: 'user', content: [{ type: 'text', text: `请继续第 ${i} 步，并改好 src/mod_${i}.ts。` }] } });
    hist.push({ type: 'assistant', uuid: `a${i}a`, timestamp: at(), message: { id: `m${i}a`, role: 'assistant', content: [
      { type: 'thinking', thinking: '先读文件，再搜索用到它的地方。'.repeat(10) },
      { type: 'tool_use', id: id('r'), name: 'Read', input: { file_path: `/home/vmuser/proj/src/mod_${i}.ts` } },
      { type: 'tool_use', id: id('g'), name: 'Grep', input: { pattern: `compute\\(${i}` } },
      { type: 'tool_use', id: id('b'), name: 'Bash', input: { command: `npm test -- mod_${i}` } }] } });
    hist.push({ type: 'user', uuid: `r${i}a`, timestamp: at(), message: { role: 'user', content: [
      { type: 'tool_result', tool_use_id: id('r'), content: code(i, 80) },
      { type: 'tool_result', tool_use_id: id('g'), content: `src/mod_${i}.ts:3: compute(${i})\n`.repeat(10) },
      { type: 'tool_result', tool_use_id: id('b'), content: Array.from({ length: 40 }, (_, k) => `ok ${k} - case ${k} of mod_${i}`).join('\n') }] } });
    const old = code(i, 300);
    const neu = old.split('\n').map((l, k) => (k % 10 === 3 ? l.replace('compute', 'computeFast') : l)).join('\n');
    hist.push({ type: 'assistant', uuid: `a${i}b`, timestamp: at(), message: { id: `m${i}b`, role: 'assistant', content: [
      { type: 'text', text: `现在修改 \`src/mod_${i}.ts\`：把慢的调用换成快的。` },
      { type: 'tool_use', id: id('e'), name: 'Edit', input: { file_path: `/home/vmuser/proj/src/mod_${i}.ts`, old_string: old, new_string: neu } }] } });
    hist.push({ type: 'user', uuid: `r${i}b`, timestamp: at(), message: { role: 'user', content: [
      { type: 'tool_result', tool_use_id: id('e'), content: `The file /home/vmuser/proj/src/mod_${i}.ts has been updated.` }] } });
    hist.push({ type: 'assistant', uuid: `a${i}c`, timestamp: at(), message: { id: `m${i}c`, role: 'assistant', content: [{ type: 'text', text: reply(i) }] } });
  }
  const histJson = JSON.stringify(hist);
  const rows = [{ id: SID, title: '长会话', project: 'proj', cwd: '/home/vmuser/proj', mtime: 1790000000, ctime: 1790000000, state: 'idle' },
    { id: OTHER, title: '另一个会话', project: 'proj', cwd: '/home/vmuser/proj', mtime: 1790000000, ctime: 1789999000, state: 'running' }];
  for (let i = 0; i < 38; i++) rows.push({ id: `5e55a0e1-0000-4000-8000-1000000000${String(i).padStart(2, '0')}`, title: `会话 ${i}`, project: 'p' + (i % 5), cwd: '/home/vmuser/p' + (i % 5), mtime: 1780000000 + i * 1000, ctime: 1780000000 + i * 1000, state: 'idle' });

  // The native side answers the chat commands at once; the history is a fresh copy each time.
  const calls = [];
  core.invoke = (cmd, args) => {
    calls.push(cmd);
    if (cmd === 'chat_history') return Promise.resolve(JSON.parse(histJson));
    if (cmd === 'chat_x') return Promise.resolve([]);
    return Promise.resolve(null);
  };
  S.session.logged_in = true;
  S.session.email = 'bench@example.test';
  S.vms = { vms: [{ id: VM, name: '基准机', state: 'running', vpn: 'up', routes: [], lan: [] }], selected: VM, running: 1, max_running: 3, virtualbox_found: true, template_ready: true, image_version: '' };
  C.vm = VM;
  C.status = { claude: '/usr/local/bin/claude', logged_in: true, hostx: false, hostx_on: false, home: '/home/vmuser' };
  C.list = rows;
  C.listAt = Date.now();
  C.cur = '';
  S.view = 'chat';
  window.__bench = { SID, OTHER, VM, bytes: histJson.length, calls };
}

// Runs in the page: one round. Returns every measured series.
async function round(browserFirst) {
  const { SID, OTHER, VM } = window.__bench;
  const el = () => app.querySelector('.cm-msgs');
  const layout = () => { void document.body.offsetHeight; const m = el(); if (m) void m.scrollHeight; };
  // Frames: the page's animation-frame callbacks are held and run inside the timing.
  const held = [];
  const realRaf = window.requestAnimationFrame;
  const flush = () => { while (held.length) held.shift()(performance.now()); };
  const mutations = { n: 0 };
  const mo = new MutationObserver((list) => { mutations.n += list.length; });

  // The browser's own frame interval.
  const intervals = [];
  await new Promise((resolve) => {
    let last = 0;
    const step = (t) => { if (last) intervals.push(t - last); last = t; if (intervals.length < 60) realRaf(step); else resolve(); };
    realRaf(step);
  });

  // The browser alone: the finished page's HTML (as an opening left it) parsed, laid out in
  // the same place and shown (the task ends, as the opening's does, so the frame is painted in
  // both). Rounds alternate whether it goes before the opening or after the round's frames.
  const browserAlone = async () => {
    app.innerHTML = '';
    layout();
    await new Promise((r) => setTimeout(r, 0));
    const t = performance.now();
    app.innerHTML = window.__bench.html;
    layout();
    await new Promise((r) => setTimeout(r, 0));
    layout();
    const ms = performance.now() - t;
    app.innerHTML = '';
    return ms;
  };
  const browserOpen = browserFirst ? await browserAlone() : 0;

  // Opening the session: fresh record, cold caches, the history from the native side.
  delete C.sess[SID];
  delete C.sess[OTHER];
  C.cur = '';
  C.showTurns = 30;
  window.requestAnimationFrame = (cb) => { held.push(cb); return held.length; };
  mdChanged();
  flush();
  render();
  layout();
  let t0 = performance.now();
  await chatOpen(SID);
  await new Promise((r) => setTimeout(r, 0));
  flush();
  layout();
  const open = performance.now() - t0;
  const items = el().children.length;
  window.__bench.html = app.innerHTML;

  const s = sessOf(SID);
  const feed = (sid, ...lines) => onChatEv({ payload: { vm: VM, sid, lines: lines.map((l) => JSON.stringify(l)) } });
  const timed = (fn) => { const a = performance.now(); fn(); flush(); layout(); return performance.now() - a; };
  const se = (event) => ({ type: 'stream_event', event });
  const out = { text: [], think: [], json: [], ends: [], tick: [], code: [], other: [], idle: [], otherMut: 0, open, browserOpen, items, frame: intervals.slice().sort((a, b) => a - b)[intervals.length >> 1] };
  const turnStart = () => {
    s.busy = true;
    s.t0 = Date.now();
    s.tFirst = 0;
  };
  turnStart();
  timed(() => feed(SID, { type: 'user', uuid: 'bench-u' + Math.random(), timestamp: new Date().toISOString(), isReplay: true, message: { role: 'user', content: [{ type: 'text', text: '再来一轮' }] } }));
  let mid = 0;
  const msgStart = (sid = SID) => feed(sid, se({ type: 'message_start', message: { id: 'bm' + (++mid) } }));

  // Thinking: a block that grows for 300 frames.
  timed(() => msgStart());
  timed(() => feed(SID, se({ type: 'content_block_start', index: 0, content_block: { type: 'thinking' } })));
  for (let i = 0; i < 300; i++) out.think.push(timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: `想一想第 ${i} 点，` } }))));
  out.ends.push(timed(() => feed(SID, se({ type: 'content_block_stop', index: 0 }))));
  // Tool input: an edit of 300 lines whose JSON arrives in 300 pieces.
  const edit = JSON.stringify({ file_path: '/home/vmuser/proj/src/new.ts', old_string: 'a\n'.repeat(300), new_string: 'b\n'.repeat(300) });
  out.ends.push(timed(() => feed(SID, se({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'bench-edit', name: 'Edit', input: {} } }))));
  const step = Math.ceil(edit.length / 300);
  for (let i = 0; i < edit.length; i += step) {
    out.json.push(timed(() => feed(SID, se({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: edit.slice(i, i + step) } }))));
  }
  out.ends.push(timed(() => feed(SID, se({ type: 'content_block_stop', index: 1 }))));
  out.ends.push(timed(() => feed(SID, se({ type: 'message_delta', delta: { stop_reason: 'tool_use' } }))));
  out.ends.push(timed(() => feed(SID, se({ type: 'message_stop' }))));
  out.ends.push(timed(() => feed(SID, { type: 'assistant', uuid: 'bench-a' + mid, timestamp: new Date().toISOString(), message: { id: 'bm' + mid, role: 'assistant', content: [{ type: 'tool_use', id: 'bench-edit', name: 'Edit', input: JSON.parse(edit) }] } })));
  out.ends.push(timed(() => feed(SID, { type: 'user', uuid: 'bench-r' + mid, timestamp: new Date().toISOString(), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'bench-edit', content: 'updated' }] } })));
  // Short tool rounds: every start, piece, stop and whole message is a frame.
  for (let k = 0; k < 20; k++) {
    out.ends.push(timed(() => msgStart()));
    out.ends.push(timed(() => feed(SID, se({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'bench-t' + k, name: 'Read', input: {} } }))));
    for (const piece of ['{"file_', 'path": "/home/vmuser/proj/src/', `f${k}.ts"}`]) out.json.push(timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: piece } }))));
    out.ends.push(timed(() => feed(SID, se({ type: 'content_block_stop', index: 0 }))));
    out.ends.push(timed(() => feed(SID, se({ type: 'message_stop' }))));
    out.ends.push(timed(() => feed(SID, { type: 'assistant', uuid: 'bench-ta' + k, timestamp: new Date().toISOString(), message: { id: 'bm' + mid, role: 'assistant', content: [{ type: 'tool_use', id: 'bench-t' + k, name: 'Read', input: { file_path: `/home/vmuser/proj/src/f${k}.ts` } }] } })));
    out.ends.push(timed(() => feed(SID, { type: 'user', uuid: 'bench-tr' + k, timestamp: new Date().toISOString(), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'bench-t' + k, content: 'line\n'.repeat(50) }] } })));
    out.ends.push(timed(() => feed(SID, { type: 'system', subtype: 'status', status: k % 2 ? 'compacting' : null })));
  }
  // Text: a reply that grows one line a frame.
  timed(() => msgStart());
  timed(() => feed(SID, se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } })));
  for (let i = 0; i < 400; i++) out.text.push(timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: i % 5 === 4 ? `第 ${i} 句。\n\n` : `第 ${i} 句，**粗体** 和 \`code\`。` } }))));
  // What was streamed is on the page, checked as each stream ends: its last line.
  const missing = [];
  const onPage = (text) => { if (!el().textContent.includes(text)) missing.push(text); };
  onPage('第 399 句');
  // The one-second tick while the reply streams.
  const tick = typeof chatTick === 'function' ? chatTick : render;
  for (let i = 0; i < 30; i++) out.tick.push(timed(() => tick()));
  // Another session's stream, beside frames with nothing to do.
  const other = [];
  other.push(se({ type: 'message_start', message: { id: 'om1' } }), se({ type: 'content_block_start', index: 0, content_block: { type: 'thinking' } }));
  for (let i = 0; i < 40; i++) other.push(se({ type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: 'hm ' } }));
  other.push(se({ type: 'content_block_stop', index: 0 }), se({ type: 'content_block_start', index: 1, content_block: { type: 'text' } }));
  for (let i = 0; i < 80; i++) other.push(se({ type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: `other ${i}\n` } }));
  other.push(se({ type: 'content_block_stop', index: 1 }), se({ type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 'ot1', name: 'Bash', input: {} } }));
  for (let i = 0; i < 40; i++) other.push(se({ type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: i ? ' ' : '{"command": "ls' } }));
  other.push(se({ type: 'content_block_stop', index: 2 }), se({ type: 'message_stop' }),
    { type: 'assistant', uuid: 'oa1', timestamp: new Date().toISOString(), message: { id: 'om1', role: 'assistant', content: [{ type: 'text', text: 'done' }] } });
  mo.observe(app, { subtree: true, childList: true, characterData: true, attributes: true });
  mo.takeRecords();
  mutations.n = 0;
  for (let i = 0; i < other.length; i++) {
    out.idle.push(timed(() => {}));
    out.other.push(timed(() => feed(OTHER, other[i])));
    mutations.n += mo.takeRecords().length;
  }
  out.otherMut = mutations.n;
  mo.disconnect();
  // The reply ends; a 60 KB code block streams in a new message, one line a frame.
  timed(() => feed(SID, se({ type: 'content_block_stop', index: 0 })));
  timed(() => feed(SID, se({ type: 'message_stop' })));
  timed(() => msgStart());
  timed(() => feed(SID, se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } })));
  timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '代码如下：\n\n' + FENCE_TS } })));
  let size = 0;
  for (let k = 0; size < 60000; k++) {
    const line = `\nexport function step${k}(x: number): number { return x * ${k} + ${k % 7}; } // ${k}`;
    size += line.length;
    out.code.push(timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: line } }))));
  }
  out.codeSize = size;
  out.codeEnd = timed(() => feed(SID, se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '\n```\n\n完成。' } })));
  onPage(`export function step${out.code.length - 1}(x: number)`);
  onPage('完成。');
  out.missing = missing;
  timed(() => feed(SID, { type: 'result', subtype: 'success', duration_ms: 1000, is_error: false }));
  window.requestAnimationFrame = realRaf;
  if (!browserFirst) out.browserOpen = await browserAlone();
  return out;
}

const FENCE_TS = '```ts';

async function main() {
  const host = await startHost();
  const browser = await startBrowser({ viewport: { width: 1200, height: 860 } });
  try {
    const { page, problems } = await openShell(browser.context, host, { lang: 'zh', storage: { 'pexil.tipsSeen': '{"chat":1,"hx":1}' } });
    await page.evaluate(() => Promise.all([vendor('highlight.min.js'), vendor('katex.min.js', 'katex.min.css')]));
    await page.evaluate(setUp);
    // A first opening loads the fonts and the libraries the history uses: not measured.
    await page.evaluate(async () => { await chatOpen(window.__bench.SID); await document.fonts.ready; window.__bench.html = app.innerHTML; });
    const rounds = [];
    let failed = 0;
    for (let i = 0; i < ROUNDS; i++) {
      const r = await page.evaluate(`(${round.toString().replace('FENCE_TS', JSON.stringify(FENCE_TS))})(${i % 2 === 0})`);
      const line = `round ${i + 1}: open ${r.open.toFixed(0)} ms (browser ${r.browserOpen.toFixed(0)} ms, ${i % 2 === 0 ? 'before' : 'after'})`;
      if (r.missing.length) {
        failed++;
        console.log(`${line}; not counted: not on the page: ${r.missing.join(', ')}`);
      } else {
        rounds.push(r);
        console.log(line);
      }
    }
    if (failed) {
      console.log(`${failed} of ${ROUNDS} rounds failed: no figures, no verdict`);
      process.exitCode = 1;
      return;
    }
    const info = await page.evaluate(() => window.__bench.bytes);
    const med = (a) => {
      const v = a.slice().sort((x, y) => x - y);
      const h = v.length >> 1;
      return v.length % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
    };
    const p95 = (a) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * 0.95))];
    const over = (key, f) => med(rounds.map((r) => f(r[key])));
    // The rounds' own ratios, each round against its own baseline: median, lowest, highest.
    const spread = (f) => {
      const q = rounds.map(f);
      return `median ${med(q).toFixed(2)} (lowest ${Math.min(...q).toFixed(2)}, highest ${Math.max(...q).toFixed(2)})`;
    };
    const frame = over('frame', (x) => x);
    console.log(`history: ${(info / 1e6).toFixed(2)} MB, 30 turns with an edit of 300 lines each, ${rounds[0].items} parts drawn; ${ROUNDS} rounds, medians`);
    console.log(`browser frame interval: ${frame.toFixed(1)} ms`);
    const line = (label, key) => {
      console.log(`${label.padEnd(24)} p50 ${over(key, med).toFixed(2).padStart(7)} ms  p95 ${over(key, p95).toFixed(2).padStart(7)} ms  max ${over(key, (a) => Math.max(...a)).toFixed(1).padStart(7)} ms  ` +
        `p95/frame ${spread((r) => p95(r[key]) / r.frame)} (aim ≤ 1)  [${rounds[0][key].length} frames]`);
    };
    line('text delta', 'text');
    line('thinking delta', 'think');
    line('tool input JSON', 'json');
    line('block/message ends', 'ends');
    line('1-second tick', 'tick');
    line('60 KB code block', 'code');
    console.log(`60 KB code block: its closing frame ${over('codeEnd', (x) => x).toFixed(1)} ms`);
    // The clock counts in steps of 0.1 ms: the frames are summed.
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    const n = rounds[0].other.length;
    const extra = rounds.map((r) => (sum(r.other) - sum(r.idle)) / n);
    console.log(`another session's stream: ${n} frames ${over('other', sum).toFixed(1)} ms against ${over('idle', sum).toFixed(1)} ms for as many empty frames; ` +
      `a frame more: median ${med(extra).toFixed(3)} ms (lowest ${Math.min(...extra).toFixed(3)}, highest ${Math.max(...extra).toFixed(3)}); ` +
      `p95 ${over('other', p95).toFixed(1)} ms against ${over('idle', p95).toFixed(1)} ms; nodes touched, most in a round: ${Math.max(...rounds.map((r) => r.otherMut))} (aim: none)`);
    console.log(`opening the session: ${over('open', (x) => x).toFixed(0)} ms against the browser's ${over('browserOpen', (x) => x).toFixed(0)} ms to lay out its HTML (medians); ` +
      `ours/browser ${spread((r) => r.open / r.browserOpen)} (aim ≤ 1.5)`);
    if (problems.length) console.log('page problems:', problems.join('; '));
  } finally {
    await browser.close();
    await host.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
