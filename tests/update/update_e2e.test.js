// The self-update end to end: a client installed by its package in a folder of its own signs
// in, finds a newer client release in the service's manifest, downloads and verifies it, hands
// its package over to the package manager (the stand-ins of pkexec and apt-get, which unpack
// into the test's tree once the client has ended) and comes back as the new version with
// --after-update; the manual update takes the same road in mode Foreground. Root reads the
// package the client opened and checked, handed over as an open file: another package put at
// its path while the authorisation dialog is up changes nothing, and the package itself
// rewritten then installs nothing. Runs under a private keyring (the session's tokens).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..');
const OLD = process.env.PEXIL_HEADLESS_BIN;
const NEXT = process.env.PEXIL_HEADLESS_NEXT_BIN;
const NEXT_VERSION = process.env.PEXIL_NEXT_VERSION;
const EXE = 'pexil-headless';

const READY = /^PEXIL_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]{32})$/m;

// Resolves with the first match of `re` in what the child prints.
function startUntil(cmd, args, env, re) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = re.exec(out);
      if (m) resolve({ child, m });
    });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}\n${out}`)));
  }).then((r) => { r.child.removeAllListeners('exit'); return r; });
}

// Waits until `probe` gives something; the hang guard only turns a hang into a failure.
async function until(probe, what, guardMs = 120000) {
  const end = Date.now() + guardMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error('never happened: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function strip(from, to) {
  execFileSync('strip', ['--strip-debug', '-o', to, from]);
  fs.chmodSync(to, 0o755);
}

function client(base, token) {
  return async (cmd, args = {}) => {
    const r = await fetch(base + 'invoke', {
      method: 'POST', headers: { Authorization: 'Bearer ' + token }, body: JSON.stringify({ cmd, args }),
    });
    return r.json();
  };
}

// The processes running the installed client: the ones the hand-over started again.
function running(exe) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== exe) continue;
      out.push({ pid: Number(pid), args: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1) });
    } catch { /* gone, or not ours */ }
  }
  return out;
}

async function world() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pexil-update-e2e-'));
  // The computer's tree the package manager installs into; the client's package puts it here.
  const root = path.join(dir, 'root');
  const inst = path.join(root, 'opt', 'pexil');
  const data = path.join(dir, 'data');
  const files = path.join(dir, 'files');
  fs.mkdirSync(inst, { recursive: true });
  fs.mkdirSync(data);
  fs.mkdirSync(files);
  // Without debug sections both clients are a third of their size: every copy, download,
  // digest and install of them costs that much less disk time.
  strip(OLD, path.join(inst, EXE));
  const calls = path.join(dir, 'calls.jsonl');
  const env = {
    ...process.env,
    PEXIL_DATA_DIR: data,
    PATH: path.join(ROOT, 'sim', 'bin') + path.delimiter + process.env.PATH,
    PEXIL_SIM_ROOT: root,
    PEXIL_SIM_CALL_LOG: calls,
    PEXIL_SIM_NO_OPEN: '1',
  };
  delete env.PEXIL_HEADLESS_TOKEN;
  delete env.PEXIL_MSI_INSTALL_PATH;
  const children = [];
  const svc = await startUntil('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'service', 'simsvc.py'), '--dir',
    path.join(dir, 'svc'), '--exit-on-eof'], env, /^(\{.*"control".*\})$/m);
  children.push(svc.child);
  const control = JSON.parse(svc.m[1]).control;
  const sim = async (method, p, body) => (await fetch(control + p, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();
  const serviceUrl = (await sim('POST', '/_sim/instances', { tls: false })).base;
  const rel = await startUntil('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'release', 'host.py'), '--root', files,
    '--ca-dir', path.join(dir, 'svc'), '--exit-on-eof'], env, /^(\{.*"http".*\})$/m);
  children.push(rel.child);
  const fileBase = JSON.parse(rel.m[1]).http;
  // The release: the client's package with the next version's client.
  const payload = path.join(dir, 'payload');
  fs.mkdirSync(payload);
  strip(NEXT, path.join(payload, EXE));
  const entry = JSON.parse(execFileSync('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'release', 'make_client_release.py'),
    '--version', NEXT_VERSION, '--out', files, '--notes', 'fixes', path.join(payload, EXE)], { encoding: 'utf8' }));
  entry.url = fileBase + '/files/' + entry.file;
  delete entry.file;
  await sim('PATCH', '/_sim/data', { manifest: { client: entry } });

  let host = null;
  // Everything the client printed: the one started again prints where it did.
  let printed = '';
  const startClient = async () => {
    host = await startUntil(path.join(inst, EXE), ['--port', '0'], env, READY);
    printed = host.m[0] + '\n';
    host.child.stdout.on('data', (d) => { printed += d; });
    children.push(host.child);
    return client(host.m[1], host.m[2]);
  };
  // The package manager's runs.
  const installs = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').trim().split('\n') : [])
    .map((l) => JSON.parse(l)).filter((c) => c.prog === 'apt-get');
  const exe = path.join(inst, EXE);
  // The client the hand-over started again: its ready line, and its command line.
  const restarted = async () => {
    const m = await until(() => [...printed.matchAll(new RegExp(READY.source, 'gm'))][1], 'the new client ready');
    const [proc] = await until(() => { const r = running(exe); return r.length ? r : null; }, 'the new client running');
    return { args: proc.args, invoke: client(m[1], m[2]) };
  };
  // Ends the clients and the peers, and removes the folder once none of them can write there.
  const stop = async () => {
    const started = running(exe).map((p) => p.pid);
    for (const pid of started) {
      try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
    }
    const ended = children.map((c) => (c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r))));
    for (const c of children.reverse()) if (c.exitCode === null) c.kill('SIGKILL');
    await Promise.all(ended);
    // (One nobody reaps stays a zombie: ended all the same.)
    const gone = (pid) => { try { return / Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\)/, ')')); } catch { return true; } };
    await until(() => started.every(gone), 'the clients started again ended');
    // What the clients left running (a hand-over, a core, a bus) carries the world's folder in
    // its environment: ended too, before the folder goes.
    const left = () => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n) && Number(n) !== process.pid && !gone(n)).filter((pid) => {
      try { return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`PEXIL_DATA_DIR=${data}`); } catch { return false; }
    });
    for (const pid of left()) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
    }
    await until(() => left().length === 0 || null, 'the processes the clients left ended');
    // Root keeps its log of a failed install (in /var/tmp): the test's go with it.
    for (const run of installs()) if (/^\/var\/tmp\/pexil-install-log\./.test(run.out || '')) fs.rmSync(run.out, { force: true });
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };
  return { dir, inst, data, env, serviceUrl, entry, sim, oldExe: fs.readFileSync(exe), newExe: fs.readFileSync(path.join(payload, EXE)), startClient, installs, restarted, stop, exited: () => new Promise((r) => (host.child.exitCode !== null ? r(host.child.exitCode) : host.child.once('exit', r))) };
}

// What the package manager got in `run`: root's own copy of the release, with its digest, in a
// folder that only the elevated user can enter and write, outside the client's data folder.
function assertVerifiedCopy(w, run) {
  assert.strictEqual(run.files.length, 1, JSON.stringify(run));
  const [f] = run.files;
  assert.deepStrictEqual(run.args, ['install', '-y', '--no-remove', f.path]);
  assert.strictEqual(f.sha256, w.entry.sha256);
  assert.strictEqual(f.dir_uid, process.geteuid());
  assert.strictEqual(f.dir_mode, '700');
  assert.ok(!f.path.startsWith(w.data), f.path);
  assert.ok(!fs.existsSync(path.dirname(f.path)), 'root\'s folder stays behind');
}

const skip = !OLD || !NEXT || !NEXT_VERSION ? 'PEXIL_HEADLESS_BIN, PEXIL_HEADLESS_NEXT_BIN and PEXIL_NEXT_VERSION not set' : false;

async function signIn(w, invoke) {
  const r = await invoke('login', { server: w.serviceUrl, email: 'user@example.test', password: 'secret-pass' });
  assert.ok(!r.err, JSON.stringify(r));
}

test('a found release is installed silently and the client comes back as the new version', { skip }, async () => {
  const w = await world();
  try {
    let invoke = await w.startClient();
    await signIn(w, invoke);
    const offer = await invoke('check_client_update');
    assert.deepStrictEqual(offer.ok, { version: NEXT_VERSION, notes: 'fixes', size: w.entry.size, current: offer.ok.current });
    assert.notStrictEqual(offer.ok.current, NEXT_VERSION);
    // Nobody looks at the headless host's window and no machine runs: the cycle installs.
    assert.strictEqual(await w.exited(), 0);
    const again = await w.restarted();
    assert.deepStrictEqual(again.args, [path.join(w.inst, EXE), '--after-update']);
    assert.strictEqual(w.installs().length, 1);
    assertVerifiedCopy(w, w.installs()[0]);
    invoke = again.invoke;
    const st = (await invoke('client_update_status')).ok;
    assert.strictEqual(st.just_updated, NEXT_VERSION);
    assert.strictEqual(st.last_failed, '');
    const logs = (await invoke('get_logs', { limit: 500 })).ok.map((e) => e.msg);
    assert.ok(logs.includes(`PEXIL ${NEXT_VERSION} 已启动`), logs.join('\n'));
    assert.ok(logs.includes(`已更新到 ${NEXT_VERSION}`), logs.join('\n'));
    assert.deepStrictEqual(JSON.parse(fs.readFileSync(path.join(w.data, 'update-status.json'), 'utf8')), { pending: null, silent_failed: '' });
    // The package is gone from the cache; the installed client is the release's.
    assert.deepStrictEqual(fs.readdirSync(path.join(w.data, 'cache')).filter((n) => n.startsWith('PEXIL-update-')), []);
    assert.ok(fs.readFileSync(path.join(w.inst, EXE)).equals(w.newExe));
    // The new client has nothing newer to offer.
    assert.strictEqual((await invoke('check_client_update')).ok, null);
  } finally {
    await w.stop();
  }
});

test('the manual update hands over in mode Foreground; a package refused leaves the old client', { skip }, async () => {
  const w = await world();
  try {
    // A package the package manager refuses: the client comes back as it was and says so.
    const failing = JSON.parse(execFileSync('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'release', 'make_client_release.py'),
      '--version', NEXT_VERSION, '--out', path.join(w.dir, 'files'), '--broken'], { encoding: 'utf8' }));
    failing.url = w.entry.url;
    await w.sim('PATCH', '/_sim/data', { manifest: { client: failing } });
    const invoke = await w.startClient();
    await signIn(w, invoke);
    const r = await invoke('install_client_update');
    assert.deepStrictEqual(r, { ok: null });
    assert.strictEqual(await w.exited(), 0);
    const again = await w.restarted();
    assert.deepStrictEqual(again.args, [path.join(w.inst, EXE)]);
    assert.strictEqual(w.installs().length, 1);
    const st = (await again.invoke('client_update_status')).ok;
    assert.strictEqual(st.last_failed, NEXT_VERSION);
    assert.strictEqual(st.just_updated, '');
    assert.ok(fs.readFileSync(path.join(w.inst, EXE)).equals(w.oldExe));
  } finally {
    await w.stop();
  }
});

// What a same-user program would rather have root install: another build of the client under
// the same name and version, made in the world's folder; and the gate the stand-in pkexec holds
// open while its dialog would be up.
function planted(w) {
  const dir = path.join(w.dir, 'planted');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, EXE), Buffer.concat([w.newExe, Buffer.from([0])]), { mode: 0o755 });
  const other = JSON.parse(execFileSync('/usr/bin/python3', ['-B', path.join(ROOT, 'sim', 'release', 'make_client_release.py'),
    '--version', NEXT_VERSION, '--out', dir, path.join(dir, EXE)], { encoding: 'utf8' }));
  const gate = path.join(w.dir, 'gate');
  execFileSync('mkfifo', ['-m', '600', gate]);
  w.env.PEXIL_SIM_PKEXEC_GATE = gate;
  return { file: path.join(dir, other.file), gate };
}

// Hands the manual update over, and once the stand-in's dialog is up runs `meanwhile` on the
// cached package.
async function updateWhileTheDialogIsUp(w, gate, meanwhile) {
  const invoke = await w.startClient();
  await signIn(w, invoke);
  assert.deepStrictEqual(await invoke('install_client_update'), { ok: null });
  assert.strictEqual(await w.exited(), 0);
  const fd = await until(() => { try { return { fd: fs.openSync(gate, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK) }; } catch { return null; } }, 'elevation started');
  meanwhile(path.join(w.data, 'cache', `PEXIL-update-${NEXT_VERSION}.deb`));
  fs.writeSync(fd.fd, 'go\n');
  fs.closeSync(fd.fd);
  return w.restarted();
}

test('another package put at the path once the authorisation dialog is up changes nothing: the checked release goes in', { skip }, async () => {
  const w = await world();
  try {
    const other = planted(w);
    const again = await updateWhileTheDialogIsUp(w, other.gate, (cached) => fs.renameSync(other.file, cached));
    assert.deepStrictEqual(again.args, [path.join(w.inst, EXE)]);
    assert.strictEqual(w.installs().length, 1);
    assertVerifiedCopy(w, w.installs()[0]);
    assert.ok(fs.readFileSync(path.join(w.inst, EXE)).equals(w.newExe));
    const st = (await again.invoke('client_update_status')).ok;
    assert.strictEqual(st.just_updated, NEXT_VERSION);
  } finally {
    await w.stop();
  }
});

test('the package rewritten once the authorisation dialog is up installs nothing; the old client comes back', { skip }, async () => {
  const w = await world();
  try {
    const other = planted(w);
    let found = null;
    const again = await updateWhileTheDialogIsUp(w, other.gate, (cached) => {
      found = fs.readFileSync(other.file);
      fs.writeFileSync(cached, found);  // the same file, its bytes replaced
    });
    assert.deepStrictEqual(again.args, [path.join(w.inst, EXE)]);
    assert.deepStrictEqual(w.installs(), []);
    assert.ok(fs.readFileSync(path.join(w.inst, EXE)).equals(w.oldExe));
    const st = (await again.invoke('client_update_status')).ok;
    assert.strictEqual(st.last_failed, NEXT_VERSION);
    // The client started again says why, from what the hand-over recorded of root's refusal
    // (the log hides the digest it names), and nothing of what was found instead.
    const logs = (await again.invoke('get_logs', { limit: 500 })).ok.map((e) => e.msg);
    const said = logs.find((m) => m.startsWith('更新没有装上：'));
    assert.ok(said && said.startsWith('更新没有装上：交给管理员安装的软件包不是校验过的那个（SHA-256 应为 '), logs.join('\n'));
    assert.ok(!said.includes(crypto.createHash('sha256').update(found).digest('hex')), said);
    assert.ok(!fs.existsSync(path.join(w.data, 'update-install.txt')));
  } finally {
    await w.stop();
  }
});
