#!/usr/bin/env node
// A small stand-in for pexil-headless that speaks its protocol, for working on the page
// while the real host is not built. Prints the same ready line; the browser tests take
// the real binary whenever it exists.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const UI = path.join(__dirname, '..', '..', 'ui');
const token = process.env.PEXIL_HEADLESS_TOKEN || crypto.randomBytes(16).toString('hex');
const portArg = process.argv.indexOf('--port');
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

const logs = [];
const streams = new Set();
function emit(name, payload) {
  for (const res of streams) res.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
}
function log(level, tag, msg) {
  const e = { ts: new Date().toTimeString().slice(0, 8), level, tag, msg };
  logs.push(e);
  emit('log', e);
}
const COMMANDS = {
  session_info: () => ({ logged_in: false, email: '', server_url: '', app_version: '0.2.47', platform: 'linux' }),
  get_logs: (a) => logs.slice(-(a.limit == null ? 200 : a.limit)),
  install_id: () => 'd'.repeat(32),
  cancel_task: () => { log('INFO', 'task', '用户取消了当前操作'); return null; },
};

const server = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  const host = req.headers.host || '';
  const addr = server.address().port;
  if (host !== `127.0.0.1:${addr}` && host !== `localhost:${addr}`) { res.writeHead(403).end(); return; }
  if (req.method === 'POST' && u.pathname === '/invoke') {
    if (req.headers.authorization !== 'Bearer ' + token) { res.writeHead(401).end(); return; }
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const { cmd, args } = JSON.parse(body);
      let out;
      if (COMMANDS[cmd]) out = { ok: COMMANDS[cmd](args || {}) };
      else if (/^[a-z_]{5,24}$/.test(cmd) && !cmd.startsWith('no_')) out = { err: `NOT_BUILT|${cmd}` };
      else out = { err: `Command ${cmd} not found` };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(out));
    });
    return;
  }
  const cookieOk = (req.headers.cookie || '').includes('pexil_token=' + token);
  if (u.searchParams.get('token') !== token && !cookieOk) { res.writeHead(401).end(); return; }
  if (u.pathname === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': ok\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  const rel = u.pathname === '/' ? 'index.html' : u.pathname.slice(1);
  const file = path.join(UI, rel);
  if (!file.startsWith(UI + path.sep) || !fs.existsSync(file)) { res.writeHead(404).end(); return; }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Set-Cookie': `pexil_token=${token}; HttpOnly; SameSite=Strict; Path=/` });
  res.end(fs.readFileSync(file));
});
server.listen(port, '127.0.0.1', () => {
  console.log(`PEXIL_HEADLESS http://127.0.0.1:${server.address().port}/ ${token}`);
  log('INFO', 'app', '客户端启动');
});
