// The chat view's rendering cost in headless Chromium on the real page (pexil-headless):
// drawing a 1 MB session history, and appending one streamed line to a growing reply, each
// against the same DOM built with no Markdown (the text escaped into the same elements).
//   node bench/chat_render.js            (after building pexil-headless; needs /usr/bin/chromium)
// Prints the medians, the p99 of the appends and the ratios; aim: history ≤ 3×, append p99 < 16 ms.
'use strict';
const { startHost, startBrowser, openShell } = require('../tests/ui/harness.js');

async function main() {
  const host = await startHost();
  const browser = await startBrowser({ viewport: { width: 1200, height: 860 } });
  try {
    const { page } = await openShell(browser.context, host, { lang: 'zh' });
    const r = await page.evaluate(async () => {
      await Promise.all([vendor('highlight.min.js'), vendor('katex.min.js', 'katex.min.css')]);
      const FENCE = '```';
      const reply = (i) => [`## 第 ${i} 步`, `先看 \`src/mod_${i}.rs:${i}\` 里的 **关键** 部分，*注意*边界：`,
        `- 条目一 https://example.test/${i}`, '- 条目二，公式 $x^{' + i + '}$', FENCE + 'rust',
        `fn f${i}(x: u32) -> u32 {`, '    // 注释', `    x * ${i} + 1`, '}', FENCE, '| a | b |', '|---|---|', `| ${i} | <b>${i}</b> |`,
        '> 引用一行', 'x'.repeat(1200)].join('\n');
      const hist = [];
      let size = 0;
      for (let i = 0; size < 1_000_000; i++) {
        const u = { type: 'user', uuid: 'u' + i, timestamp: new Date(1e12 + i * 1000).toISOString(), message: { role: 'user', content: [{ type: 'text', text: '请继续第 ' + i + ' 步' }] } };
        const a = { type: 'assistant', uuid: 'a' + i, timestamp: new Date(1e12 + i * 1000 + 500).toISOString(), message: { id: 'm' + i, role: 'assistant', content: [{ type: 'text', text: reply(i) }] } };
        hist.push(u, a);
        size += JSON.stringify(u).length + JSON.stringify(a).length;
      }
      const box = document.createElement('div');
      box.className = 'cm-msgs';
      box.style.cssText = 'position:fixed;inset:0;overflow:auto;background:var(--ivory)';
      document.body.appendChild(box);
      const s = sessOf('bench');
      for (const e of hist) addEntry(s, e);
      C.showTurns = 1e9;
      const plainHtml = () => items(s).map((it) => `<div class="cm-it cm-k-${it.k}" data-k="${esc(it.e.uuid)}">` +
        (it.k === 'user' ? `<div class="cm-user"><div class="cm-bubble"><div class="cm-utext">${esc(it.text)}</div></div></div>` : `<div class="cm-md cm-reply"><p>${esc(it.text)}</p></div>`) + '</div>').join('');
      const time = (f) => { box.innerHTML = ''; void box.offsetHeight; const t0 = performance.now(); f(); void box.offsetHeight; return performance.now() - t0; };
      const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
      const rounds = { md: [], plain: [] };
      for (let k = 0; k < 5; k++) {
        MD_CACHE.clear();
        rounds.md.push(time(() => morphInto(box, msgsHtml(s))));
        rounds.plain.push(time(() => morphInto(box, plainHtml())));
      }
      // Streaming: a reply that grows one line per frame behind the whole history (last 30 turns drawn).
      C.showTurns = 30;
      box.innerHTML = '';
      const se = (event) => onLine(s, { type: 'stream_event', event });
      s.busy = true;
      se({ type: 'message_start', message: { id: 'live' } });
      se({ type: 'content_block_start', index: 0, content_block: { type: 'text' } });
      const app = [];
      paintInto(box, s);
      void box.offsetHeight;
      for (let i = 0; i < 600; i++) {
        se({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `第 ${i} 行，**粗体** 和 \`code\`\n\n` } });
        const t0 = performance.now();
        // As the page's frame does: the streamed text alone, else the whole message area.
        if (!paintInto(box, s, true)) paintInto(box, s);
        box.scrollTop = box.scrollHeight;
        void box.offsetHeight;
        app.push(performance.now() - t0);
      }
      const plainBox = document.createElement('div');
      box.innerHTML = '';
      box.appendChild(plainBox);
      const plainApp = [];
      for (let i = 0; i < 600; i++) {
        const t0 = performance.now();
        const p = document.createElement('p');
        p.textContent = `第 ${i} 行，**粗体** 和 \`code\``;
        plainBox.appendChild(p);
        box.scrollTop = box.scrollHeight;
        void box.offsetHeight;
        plainApp.push(performance.now() - t0);
      }
      const p99 = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length * 0.99)];
      return { bytes: size, turns: hist.length / 2, md: med(rounds.md), plain: med(rounds.plain), appP99: p99(app), appMed: med(app), plainP99: p99(plainApp) };
    });
    console.log(`history: ${(r.bytes / 1e6).toFixed(2)} MB, ${r.turns} turns`);
    console.log(`history draw: markdown ${r.md.toFixed(1)} ms, plain ${r.plain.toFixed(1)} ms, ratio ${(r.md / r.plain).toFixed(2)} (aim ≤ 3)`);
    console.log(`append a streamed line: p50 ${r.appMed.toFixed(2)} ms, p99 ${r.appP99.toFixed(2)} ms (aim < 16); plain append p99 ${r.plainP99.toFixed(2)} ms`);
  } finally {
    await browser.close();
    await host.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
