#!/usr/bin/env node
// Stages the front end's third-party files from node_modules for embedding beside ui/:
//   fonts/fonts.css + fonts/*.woff2   the built-in fonts, split by Unicode range
//   vendor/highlight.min.js           highlight.js with its common languages, PowerShell and Dockerfile
//   vendor/katex.min.js, katex.min.css, vendor/fonts/*.woff2
//   vendor/mermaid.min.js
// Usage: node stage_ui.js <node_modules dir> <output dir>
// The output folder is replaced whole; the script fails when a package is missing, has
// another version than package.json asks for, or its font slices are not the expected ones.
'use strict';
const fs = require('fs');
const path = require('path');

const [nm, out] = process.argv.slice(2);
if (!nm || !out) {
  console.error('usage: stage_ui.js <node_modules> <out>');
  process.exit(2);
}
const ROOT_PKG = JSON.parse(fs.readFileSync(path.join(nm, '..', 'package.json'), 'utf8'));
const WANT = { ...(ROOT_PKG.dependencies || {}), ...(ROOT_PKG.devDependencies || {}) };

function fail(msg) {
  console.error('stage_ui: ' + msg);
  process.exit(1);
}

function pkgDir(name) {
  const dir = path.join(nm, name);
  let meta;
  try {
    meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  } catch (e) {
    fail(`${name} is not installed (run npm ci): ${e.message}`);
  }
  if (WANT[name] && meta.version !== WANT[name]) fail(`${name} ${meta.version} installed, package.json asks for ${WANT[name]}`);
  return dir;
}

function copy(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
}

/* ---------- fonts ---------- */

// family package → which faces of its wght.css to take, and how many there must be
const FONTS = [
  { pkg: '@fontsource-variable/inter', keep: /-latin(-ext)?-wght-normal\.woff2$/, count: 2 },
  { pkg: '@fontsource-variable/jetbrains-mono', keep: /-latin(-ext)?-wght-normal\.woff2$/, count: 2 },
  { pkg: '@fontsource-variable/newsreader', keep: /-latin(-ext)?-wght-normal\.woff2$/, count: 2 },
  { pkg: '@fontsource-variable/noto-sans-sc', keep: /-wght-normal\.woff2$/, count: 101 },
  { pkg: '@fontsource-variable/noto-serif-sc', keep: /-wght-normal\.woff2$/, count: 101 },
];

function faces(css) {
  const list = [];
  for (const m of css.matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const body = m[1];
    const get = (prop) => {
      const x = new RegExp('(?:^|;)\\s*' + prop + '\\s*:\\s*([^;]+);').exec(body);
      return x ? x[1].trim() : '';
    };
    const src = /url\(\s*['"]?([^'")]+)['"]?\s*\)/.exec(get('src'));
    list.push({ family: get('font-family'), style: get('font-style'), weight: get('font-weight'), range: get('unicode-range'), file: src ? src[1] : '' });
  }
  return list;
}

function stageFonts() {
  const dir = path.join(out, 'fonts');
  const rules = [];
  for (const f of FONTS) {
    const base = pkgDir(f.pkg);
    const css = fs.readFileSync(path.join(base, 'wght.css'), 'utf8');
    const picked = faces(css).filter((x) => x.style === 'normal' && f.keep.test(x.file));
    if (picked.length !== f.count) fail(`${f.pkg}: ${picked.length} faces where ${f.count} were expected`);
    for (const x of picked) {
      if (!/^'[^']+'$/.test(x.family) || !/^\d+ \d+$/.test(x.weight) || !x.range) fail(`${f.pkg}: unreadable face ${JSON.stringify(x)}`);
      const name = path.basename(x.file);
      copy(path.join(base, x.file), path.join(dir, name));
      rules.push(`@font-face {\n  font-family: ${x.family};\n  font-style: normal;\n  font-display: block;\n  font-weight: ${x.weight};\n` +
        `  src: url(${name}) format('woff2');\n  unicode-range: ${x.range};\n}\n`);
    }
    copy(path.join(base, 'LICENSE'), path.join(dir, 'LICENSE-' + path.basename(f.pkg) + '.txt'));
  }
  const head = '/* Built-in fonts, one face per Unicode-range slice (generated from the @fontsource packages). */\n';
  fs.writeFileSync(path.join(dir, 'fonts.css'), head + rules.join('\n'));
  return rules.length;
}

/* ---------- vendor libraries ---------- */

// highlight.js ships CommonJS modules only: wrap the core and the languages into one
// classic script that sets window.hljs.
function stageHighlight(dir) {
  const base = pkgDir('highlight.js');
  const lib = path.join(base, 'lib');
  const common = fs.readFileSync(path.join(lib, 'common.js'), 'utf8');
  const names = [...common.matchAll(/registerLanguage\('([a-z0-9-]+)', require\('\.\/languages\/([a-z0-9-]+)'\)\)/g)].map((m) => [m[1], m[2]]);
  if (names.length < 30) fail('highlight.js: cannot read the common language list');
  for (const extra of ['powershell', 'dockerfile']) if (!names.some(([n]) => n === extra)) names.push([extra, extra]);
  const wrap = (src) => `(function () {\nvar module = { exports: {} }, exports = module.exports;\n${src}\nreturn module.exports;\n})()`;
  const version = JSON.parse(fs.readFileSync(path.join(base, 'package.json'), 'utf8')).version;
  let js = `/*! highlight.js ${version} (BSD-3-Clause, see LICENSE-highlight.js.txt): core, common languages, powershell, dockerfile */\n` +
    `(function (root) {\n'use strict';\nvar hljs = ${wrap(fs.readFileSync(path.join(lib, 'core.js'), 'utf8'))};\n`;
  for (const [name, file] of names) {
    const src = fs.readFileSync(path.join(lib, 'languages', file + '.js'), 'utf8');
    if (/\brequire\(/.test(src)) fail(`highlight.js: language ${file} requires other modules`);
    js += `hljs.registerLanguage(${JSON.stringify(name)}, ${wrap(src)});\n`;
  }
  js += 'root.hljs = hljs;\n})(typeof window !== \'undefined\' ? window : globalThis);\n';
  fs.writeFileSync(path.join(dir, 'highlight.min.js'), js);
  copy(path.join(base, 'LICENSE'), path.join(dir, 'LICENSE-highlight.js.txt'));
  return names.length;
}

function stageVendor() {
  const dir = path.join(out, 'vendor');
  fs.mkdirSync(dir, { recursive: true });
  const langs = stageHighlight(dir);
  const katex = pkgDir('katex');
  copy(path.join(katex, 'dist', 'katex.min.js'), path.join(dir, 'katex.min.js'));
  copy(path.join(katex, 'dist', 'katex.min.css'), path.join(dir, 'katex.min.css'));
  // The style sheet lists woff2 first; every engine the page runs in reads it.
  const kfonts = fs.readdirSync(path.join(katex, 'dist', 'fonts')).filter((f) => f.endsWith('.woff2'));
  if (!kfonts.length) fail('katex: no woff2 fonts');
  for (const f of kfonts) copy(path.join(katex, 'dist', 'fonts', f), path.join(dir, 'fonts', f));
  copy(path.join(katex, 'LICENSE'), path.join(dir, 'LICENSE-katex.txt'));
  const mermaid = pkgDir('mermaid');
  copy(path.join(mermaid, 'dist', 'mermaid.min.js'), path.join(dir, 'mermaid.min.js'));
  copy(path.join(mermaid, 'LICENSE'), path.join(dir, 'LICENSE-mermaid.txt'));
  return { langs, katexFonts: kfonts.length };
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const n = stageFonts();
const v = stageVendor();
console.log(`stage_ui: ${n} font faces, highlight.js with ${v.langs} languages, ${v.katexFonts} KaTeX fonts, mermaid`);
