// Starts pexil-headless (and the simulated service when it is there) in a fresh data folder
// and a headless Debian Chromium (its headless shell) driven by playwright-core.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { MODULES } = require('./load.js');

const ROOT = path.join(__dirname, '..', '..');
const HEADLESS = process.env.PEXIL_HEADLESS_BIN || path.join(ROOT, 'build', 'src', 'pexil-headless');
// Debian's headless shell: the same engine as chromium without the desktop browser around it,
// at about two thirds of its CPU time in these tests; chromium serves where it is missing.
const CHROMIUM = process.env.PEXIL_CHROMIUM
  || ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((p) => fs.existsSync(p)) || '/usr/bin/chromium-headless-shell';
const SERVICE = path.join(ROOT, 'sim', 'service', 'simsvc.py');

// Why the browser tests cannot run here, or '' when they can.
// Why the browser tests cannot run here, or ''. Under scripts/test (PEXIL_TESTS_STRICT) a
// missing piece is a failure, so a broken set-up never passes as skipped tests.
function missing() {
  let why = '';
  if (!fs.existsSync(HEADLESS)) why = `pexil-headless not built (${HEADLESS}); set PEXIL_HEADLESS_BIN or build it`;
  else if (!fs.existsSync(CHROMIUM)) why = `no Chromium at ${CHROMIUM}`;
  if (why && process.env.PEXIL_TESTS_STRICT) throw new Error(`browser tests cannot run: ${why}`);
  return why;
}

// Runs a program until it prints a line matching `re`; resolves with the match.
function startUntil(cmd, args, env, re, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${what}: no ready line in 20 s\n${out}${err}`)); }, 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = re.exec(out);
      if (m) { clearTimeout(timer); resolve({ child, m }); }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', (e) => { clearTimeout(timer); reject(new Error(`${what}: ${e.message}`)); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}\n${out}${err}`)); });
  }).then((r) => { r.child.removeAllListeners('exit'); return r; });
}

// The configuration folder every test is given; a test file that chooses one of its own sets
// XDG_CONFIG_HOME after loading this module.
const GIVEN_CONFIG_HOME = process.env.XDG_CONFIG_HOME;

// The computer the client reads its facts from (PEXIL_HOST_ROOT): its system files in `dir`.
// By default Debian 12 with VT-x, 8 cores, 16 GB, VirtualBox's driver and 120 GB free.
function writeComputer(dir, { cores = 8, memGib = 16, flags = 'fpu vmx sse2', driver = true, kvmInUse = '', freeGib = 120 } = {}) {
  for (const d of ['etc', 'proc', 'dev']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  fs.writeFileSync(path.join(dir, 'etc', 'os-release'),
    'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n');
  let cpu = '';
  for (let i = 0; i < cores; i++) cpu += `processor\t: ${i}\nflags\t\t: ${flags}\n\n`;
  fs.writeFileSync(path.join(dir, 'proc', 'cpuinfo'), cpu);
  fs.writeFileSync(path.join(dir, 'proc', 'meminfo'), `MemTotal:       ${Math.round(memGib * 1048576)} kB\n`);
  fs.writeFileSync(path.join(dir, 'proc', 'modules'), kvmInUse ? `${kvmInUse} 380928 1 - Live 0x0\n` : '');
  fs.rmSync(path.join(dir, 'dev', 'vboxdrv'), { force: true });
  if (driver) fs.writeFileSync(path.join(dir, 'dev', 'vboxdrv'), '');
  fs.writeFileSync(path.join(dir, '.free-bytes'), String(Math.round(freeGib * 1024 ** 3)));
}

async function startHost() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-ui-data-'));
  const computer = path.join(dataDir, 'host');
  writeComputer(computer);
  const env = {
    ...process.env,
    PEXIL_DATA_DIR: dataDir,
    HOME: dataDir,
    XDG_DATA_HOME: path.join(dataDir, 'xdg'),
    XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME === GIVEN_CONFIG_HOME ? path.join(dataDir, 'config')
      : process.env.XDG_CONFIG_HOME,
    PATH: path.join(ROOT, 'sim', 'bin') + path.delimiter + process.env.PATH,
    // The stand-in of the desktop's opener records its calls and opens nothing.
    PEXIL_SIM_CALL_LOG: path.join(dataDir, 'calls.jsonl'),
    PEXIL_SIM_NO_OPEN: '1',
    PEXIL_HOST_ROOT: computer,
    PEXIL_SIM_ROOT: computer,
  };
  delete env.PEXIL_HEADLESS_TOKEN;
  const children = [];
  let serviceUrl = '';
  let control = '';
  if (fs.existsSync(SERVICE)) {
    // The simulated service: a control address; one plain-HTTP instance on loopback.
    const svc = await startUntil('/usr/bin/python3', ['-B', SERVICE, '--dir', path.join(dataDir, 'sim'), '--exit-on-eof'], env,
      /^(\{.*"control".*\})$/m, 'sim/service');
    children.push(svc.child);
    control = JSON.parse(svc.m[1]).control;
    const r = await fetch(control + '/_sim/instances', { method: 'POST', body: JSON.stringify({ tls: false }) });
    serviceUrl = (await r.json()).base;
    // The login page offers the service the client last used.
    fs.writeFileSync(path.join(dataDir, 'state.json'), JSON.stringify({ server_url: serviceUrl, email: '' }, null, 2));
  }
  const launch = () => startUntil(HEADLESS, ['--port', '0'], env,
    /^PEXIL_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]{32})$/m, 'pexil-headless');
  let host = await launch();
  children.push(host.child);
  const h = {
    base: host.m[1], token: host.m[2], serviceUrl, control, dataDir,
    url: (q = '') => `${h.base}?token=${h.token}${q}`,
    // The client reads state.json once, at its start: a test that writes it starts the
    // client again on the same data (a new address and token; pages open after this).
    async restart() {
      const c = host.child;
      c.kill('SIGTERM');
      await new Promise((r) => { const k = setTimeout(() => { c.kill('SIGKILL'); r(); }, 5000); c.once('exit', () => { clearTimeout(k); r(); }); });
      children.splice(children.indexOf(c), 1);
      host = await launch();
      children.push(host.child);
      [, h.base, h.token] = host.m;
    },
    // The client's end: its exit code once it has exited.
    exited() {
      const c = host.child;
      return new Promise((r) => { if (c.exitCode !== null) r(c.exitCode); else c.once('exit', (code) => r(code)); });
    },
    // The computer's facts, as writeComputer takes them; read again by the next check.
    computer(opts) { writeComputer(computer, opts); },
    // A call to the simulated service's control address.
    async sim(method, p, body) {
      const r = await fetch(control + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
      return r.json();
    },
    // The simulated VirtualBox, whose machines live in this host's data folder.
    vboxctl(...args) {
      return execFileSync('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'lib', 'vboxsim_ctl.py'), ...args],
        { env: { ...process.env, PEXIL_DATA_DIR: dataDir }, encoding: 'utf8' });
    },
    async stop() {
      for (const c of children.reverse()) {
        if (c.exitCode === null) {
          c.kill('SIGTERM');
          await new Promise((r) => { const k = setTimeout(() => { c.kill('SIGKILL'); r(); }, 3000); c.once('exit', () => { clearTimeout(k); r(); }); });
        }
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return h;
}

// The simulated world of scripts/run (sim/world/world.py: the service with an account that has
// bought nothing, the image host with a signed release made once into the build's cache, a
// gateway on loopback, the ready agent in every new machine, a newer release once the first is
// in use) and pexil-headless in it, as a new user gets them. `restart()` quits the client and
// starts it again on the same data; `lines` is everything the world printed after it was ready.
// `args` are the world's own (--bought N, --next-release).
async function startWorld(args = []) {
  const run = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-ui-road-'));
  const cache = path.join(path.dirname(HEADLESS), '..', 'sim-cache', 'images');
  const world = spawn('python3', [path.join(ROOT, 'sim', 'world', 'world.py'), '--run', run, '--cache', cache, ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let buf = '';
  const ready = await new Promise((resolve, reject) => {
    world.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        if (line.startsWith('{') && !lines.ready) { lines.ready = true; resolve(JSON.parse(line)); continue; }
        lines.push(line);
        for (const w of waiters.splice(0)) w();
      }
    });
    world.on('exit', (code) => reject(new Error('sim/world exited with ' + code)));
  });
  world.removeAllListeners('exit');
  const env = { ...process.env, ...ready.env };
  delete env.PEXIL_HEADLESS_TOKEN;
  let host = null;
  const start = async () => {
    host = await startUntil(HEADLESS, ['--port', '0'], env, /^PEXIL_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]{32})$/m, 'pexil-headless');
    // As scripts/run does: the world plays the Feishu window of a client without a desktop.
    fs.writeFileSync(path.join(run, 'headless.json'), JSON.stringify({ url: host.m[1], token: host.m[2] }));
  };
  const quit = async () => {
    const c = host.child;
    if (c.exitCode !== null) return;
    c.kill('SIGTERM');
    await new Promise((r) => { const k = setTimeout(() => { c.kill('SIGKILL'); r(); }, 5000); c.once('exit', () => { clearTimeout(k); r(); }); });
  };
  await start();
  return {
    ...ready,
    run,
    lines,
    url: (q = '') => `${host.m[1]}?token=${host.m[2]}${q}`,
    // Resolves with the running client's exit code once it has ended by itself.
    exited() {
      const c = host.child;
      return new Promise((r) => { if (c.exitCode !== null) r(c.exitCode); else c.once('exit', (code) => r(code)); });
    },
    // Resolves with the first line the world printed that matches `re`, once it is there.
    async line(re) {
      for (;;) {
        const hit = lines.find((l) => re.test(l));
        if (hit) return hit;
        await new Promise((r) => waiters.push(r));
      }
    },
    state: () => JSON.parse(fs.readFileSync(path.join(ready.data, 'state.json'), 'utf8')),
    // `env`: what the client's environment has from this start on.
    async restart(env2 = {}) { Object.assign(env, env2); await quit(); await start(); },
    async stop() {
      if (host) await quit();
      world.stdin.end();
      await new Promise((r) => { if (world.exitCode !== null) r(); else world.once('exit', r); });
      fs.rmSync(run, { recursive: true, force: true });
    },
  };
}

// The desktop programs a test of this computer's desktop needs that are not here.
function lackingDesktop(progs = ['Xvfb', 'xpra', 'xfce4-terminal', 'xdotool']) {
  return progs.filter((p) => { try { execFileSync('which', [p], { stdio: 'ignore' }); return false; } catch (e) { return true; } });
}

// PNG bytes of 8-bit RGB rows.
function png(width, height, rgb) {
  const zlib = require('zlib');
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (kind, body) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    const tail = Buffer.alloc(4);
    const typed = Buffer.concat([Buffer.from(kind, 'latin1'), body]);
    tail.writeUInt32BE(crc(typed));
    return Buffer.concat([head, typed, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The RGB picture of an X window dump (XWD, as Xvfb keeps its screen with -fbdir) of 32 bits
// a pixel: [width, height, rgb rows].
function readXwd(buf) {
  const f = (i) => buf.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bpp, perLine, ncolors] = [f(0), f(4), f(5), f(7), f(11), f(12), f(19)];
  const masks = [f(14), f(15), f(16)];
  if (bpp !== 32) throw new Error(`an X window dump of ${bpp} bits a pixel`);
  const at = headerSize + ncolors * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = at + y * perLine + x * 4;
      const p = byteOrder === 0 ? buf.readUInt32LE(o) : buf.readUInt32BE(o);
      masks.forEach((m, k) => { rgb[(y * width + x) * 3 + k] = Math.round(((p & m) >>> 0) / m * 255); });
    }
  }
  return [width, height, rgb];
}

// A private X server as this computer's desktop (where fusion windows appear), on a random
// high display (see tests/shell/harness.py) and never reset, its address in
// process.env.DISPLAY for what starts after it. `shot(file)` saves its screen as PNG; `stop()`
// ends it.
async function startXvfb() {
  let xvfb = null;
  let display = '';
  const fb = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-xvfb-'));
  for (let attempt = 0; attempt < 5 && !display; ++attempt) {
    const n = 1000 + Math.floor(Math.random() * 29000);
    xvfb = spawn('Xvfb', [':' + n, '-displayfd', '1', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1280x800x24', '-fbdir', fb],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    display = await new Promise((resolve) => {
      let out = '';
      xvfb.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(':' + out.trim()); });
      xvfb.once('exit', () => resolve(''));  // the number was taken
    });
  }
  if (!display) throw new Error('no private X server started in five tries');
  process.env.DISPLAY = display;
  return {
    display,
    // The windows shown whose title ends with `suffix`.
    windows(suffix) {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `${suffix}$`], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' })
          .split('\n').filter(Boolean);
      } catch (e) {
        return [];  // xdotool says nothing found with status 1
      }
    },
    // Waits for such windows to show; the limit only turns a hang into a failure.
    async shownWindows(suffix, limit = 180000) {
      let found = [];
      for (const until = Date.now() + limit; !(found = this.windows(suffix)).length && Date.now() < until;) await new Promise((r) => setTimeout(r, 100));
      return found;
    },
    // Saves the screen as PNG; returns how many colours it shows (1: nothing drawn).
    shot(file) {
      const [w, h, rgb] = readXwd(fs.readFileSync(path.join(fb, 'Xvfb_screen0')));
      fs.writeFileSync(file, png(w, h, rgb));
      const colours = new Set();
      for (let i = 0; i < rgb.length && colours.size < 64; i += 3 * 97) colours.add(rgb.readUIntBE(i, 3));
      return colours.size;
    },
    // Waits for the screen to show at least `colours` colours (a window's content drawn), saved
    // to `file` as it last was; the limit only turns a hang into a failure.
    async drawn(file, colours = 8, limit = 180000) {
      for (const until = Date.now() + limit; this.shot(file) < colours && Date.now() < until;) await new Promise((r) => setTimeout(r, 250));
      return this.shot(file) >= colours;
    },
    async stop() {
      if (xvfb.exitCode === null) {
        xvfb.kill('SIGTERM');
        await new Promise((r) => xvfb.once('exit', r));
      }
      fs.rmSync(fb, { recursive: true, force: true });
    },
  };
}

// The test side of every page the browser opens: once the page's modules have run, each name
// they export stands as a global of the page, read live, so a test's page.evaluate names them
// as the page's own code does (the page itself publishes nothing). Ready when `__pexilNames`
// is set; openShell waits for it.
function exposePage(modules) {
  document.addEventListener('DOMContentLoaded', async () => {
    if (!document.querySelector('script[type="module"][src="main.js"]')) return;
    const spaces = await Promise.all(modules.map((m) => import(new URL(m, location.href).href)));
    for (const ns of spaces) {
      for (const name of Object.keys(ns)) {
        Object.defineProperty(window, name, {
          configurable: true,
          get: () => ns[name],
          set: () => { throw new TypeError(`${name} is a binding of the page's modules; a test changes what it holds, not the name`); },
        });
      }
    }
    window.__pexilNames = true;
  }, { once: true });
}

// `options` may set the window (viewport, deviceScaleFactor for the webview's zoom,
// colorScheme, reducedMotion).
async function startBrowser(options = {}) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // One renderer process for every page and no accessibility tree (no test reads it): a
    // fifth less CPU time per test, and the tests share small machines' cores.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=site-per-process,IsolateOrigins', '--renderer-process-limit=1', '--disable-renderer-accessibility'],
    viewport: { width: 1100, height: 760 },
    permissions: ['clipboard-read', 'clipboard-write'],
    ...options,
  });
  // Waits are for events; the limit only ends a wait for one that never comes, and a busy
  // machine must not reach it.
  context.setDefaultTimeout(60000);
  await context.addInitScript(exposePage, MODULES);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A fresh page on the shell, with its script errors and unexpected failed loads collected.
// `storage`: local-storage items set before the page loads.
async function openShell(context, host, { lang, storage } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('response', (r) => {
    const rel = new URL(r.url()).pathname.slice(1);
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${rel}`);
  });
  // Each page starts in the language asked for; without one it keeps what the profile stored.
  if (lang) await page.addInitScript((l) => localStorage.setItem('pexil.lang', l), lang);
  if (storage) await page.addInitScript((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
  await page.goto(host.url());
  await shown(page);
  return { page, problems };
}

// A wait in the page for `cond`: a selector, or a function of the page followed by what
// waitForFunction takes after it. The page's wait ends at the first true value the function
// returns, and a Promise is always true: it would end at the first look, whatever the Promise
// then holds. So a function that is async or returns a Promise is refused (an async one at
// once, any other at its first look); such a wait looks from here, through `eventually`.
function waitInPage(page, cond, ...rest) {
  if (typeof cond === 'string') return page.waitForSelector(cond, ...rest);
  if (typeof cond !== 'function') return Promise.reject(new TypeError(`a page wait takes a selector or a function, not ${typeof cond}`));
  if (/^Async/.test(cond.constructor.name)) {
    return Promise.reject(new TypeError(`an async function is true at its first look, so the page's wait would not wait (wait through eventually): ${cond}`));
  }
  const refused = JSON.stringify(`this function gives a Promise, true at its first look, so the page's wait would not wait (wait through eventually): ${cond}`);
  const checked = new Function('a', `const v = (${cond})(a);
    if (v !== null && (typeof v === 'object' || typeof v === 'function') && typeof v.then === 'function') throw new TypeError(${refused});
    return v;`);
  return page.waitForFunction(checked, ...rest);
}

// Waits here for `probe()`, awaited (it may ask the page or the client), to give a value that
// `ok` accepts, looking again every `every` ms. Past `limit` ms it fails with what it waited
// for and what it saw last; the limit only turns a hang into a failure.
async function eventually(what, probe, ok = Boolean, { limit = 60000, every = 250 } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const seen = await probe();
    if (ok(seen)) return seen;
    if (Date.now() >= end) {
      const shown = JSON.stringify(seen);
      throw new Error(`waited ${limit / 1000} s for ${what}; saw last: ${shown !== undefined && shown.length > 4000 ? shown.slice(0, 4000) + '…' : shown}`);
    }
    await new Promise((r) => setTimeout(r, every));
  }
}

// Waits until the page (just loaded or reloaded) has left its boot view, its names exposed.
const shown = (page) => page.waitForFunction(() => window.__pexilNames && S.view !== 'boot');

// Signs in through the login form when the page shows it (a stored login skips it).
async function signIn(page, email, password) {
  if (!(await page.evaluate(() => S.view === 'auth'))) return;
  await page.fill('#email', email);
  await page.fill('#pw', password);
  await page.click('[data-act="auth-submit"]');
}

// Waits until nothing on the page moves any more (page entrance, dialog, pop-up).
const settle = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));

// A screenshot once the fonts are in and nothing moves.
async function screenshot(page, file) {
  await page.evaluate(() => document.fonts.ready);
  await settle(page);
  await page.screenshot({ path: file });
}

// The set-up every browser test file shares: one host for the file, and a browser unless
// `browser` is false (else its options). `vbox`: VirtualBox is found where the simulated
// installation puts it. `prepare()` runs before the host starts (the host takes the
// environment as it is then); `ready(host, browser)` runs once both are up. Returns the `skip`
// value for the file's tests.
function browserSuite(label, { browser: browserOptions = {}, vbox = false, prepare, ready } = {}) {
  const why = missing();
  if (why) console.log(`# ${label} skipped: ${why}`);
  const test = require('node:test');
  let host;
  let browser;
  test.before(async () => {
    if (why) return;
    if (vbox) {
      process.env.PEXIL_MSI_INSTALL_PATH = path.join(ROOT, 'sim', 'bin');
      delete process.env.PEXIL_SIM_VBOX_DIR;
    }
    if (prepare) await prepare();
    host = await startHost();
    if (browserOptions) browser = await startBrowser(browserOptions);
    if (ready) await ready(host, browser);
  });
  test.after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
  });
  return why || false;
}

// The machine user's password as the client derives it from the machine's credential.
function vmPassword(cred) {
  const alphabet = 'abcdefghjkmnpqrstuvwxyz23456789';
  const d = require('crypto').createHash('sha256').update('pexil-vmuser-pw1' + cred).digest();
  return Array.from(d.subarray(0, 16), (b) => alphabet[b % 31]).join('');
}

const freePort = () => new Promise((resolve, reject) => {
  const s = require('net').createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// The test machine (sim/machine/sshd-rig) in a folder of its own: sshd on a free loopback port
// with vmuser's home in `dir`/home, ready once it listens. `setup(dir)` runs before it starts
// (a folder local-bin there stands in for the machine's /usr/local/bin). `stop()` ends it and
// every process of the machine, and removes the folder.
async function startRig(credential, setup) {
  const dir = fs.mkdtempSync('/tmp/pm-');
  if (setup) setup(dir);
  const port = await freePort();
  const boot = async () => {
    const c = spawn(path.join(ROOT, 'sim', 'machine', 'sshd-rig'), [dir, String(port), vmPassword(credential)], { stdio: ['ignore', 'ignore', 'pipe'] });
    await new Promise((resolve, reject) => {
      let err = '';
      c.stderr.on('data', (d) => { err += d; if (err.includes('Server listening on')) resolve(); });
      c.once('exit', (code) => reject(new Error(`sshd-rig exited with ${code}\n${err}`)));
    });
    c.removeAllListeners('exit');
    return c;
  };
  let child = await boot();
  return {
    port,
    dir,
    // The machine goes down with every process in it, as at a power-off, and comes up again
    // as the same machine: its folder (host key, home) and port.
    async restart() {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await ended;
      child = await boot();
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => { const k = setTimeout(() => { child.kill('SIGKILL'); r(); }, 3000); child.once('exit', () => { clearTimeout(k); r(); }); });
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Screens to look at: the build's test-artifacts under ctest, else beside the tests.
const ARTIFACTS = process.env.PEXIL_TEST_ARTIFACTS ? path.join(process.env.PEXIL_TEST_ARTIFACTS, 'ui') : path.join(__dirname, 'artifacts');

// Every request the page makes once it has asked the client to quit, gathered from now on, with
// the browser's cache off: nothing of the host's is kept for the page (a long session's cache
// let it go).
async function requestsAfterQuit(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const after = [];
  let asked = false;
  page.on('request', (r) => {
    if ((r.postData() || '').includes('"quit_app"')) asked = true;
    else if (asked) after.push(`${r.method()} ${r.url()}`);
  });
  return after;
}

module.exports = { CHROMIUM, ARTIFACTS, missing, startHost, startWorld, startBrowser, openShell, shown, waitInPage, eventually, signIn, settle, screenshot, browserSuite, HEADLESS, vmPassword, freePort, startRig, lackingDesktop, startXvfb, requestsAfterQuit };
