// A small page that talks to either shell exactly as the front end does, and reports
// every reply and event on the console (the window writes it to stdout in tests) and in
// the document (read back by a browser's DOM dump).
(function () {
  'use strict';
  var token = new URLSearchParams(location.search).get('token');
  var handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pexil;
  var shell = handlers ? 'window' : 'headless';
  var pending = new Map();
  var seq = 0;

  window.__pexil_reply = function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  };

  function invoke(cmd, args) {
    args = args || {};
    if (handlers) {
      return new Promise(function (resolve, reject) {
        var id = ++seq;
        pending.set(id, { resolve: resolve, reject: reject });
        handlers.postMessage({ id: id, cmd: cmd, args: args });
      });
    }
    return fetch('/invoke', {
      method: 'POST',
      headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: cmd, args: args })
    }).then(function (r) { return r.json(); }).then(function (j) {
      if ('ok' in j) return j.ok;
      throw j.err;
    });
  }

  function report(listId, line) {
    console.log(line);
    var li = document.createElement('li');
    li.textContent = line;
    var list = document.getElementById(listId);
    if (list) list.appendChild(li);
    // The stream can open before the document's lists exist: the line waits for them.
    else document.addEventListener('DOMContentLoaded', function () { document.getElementById(listId).appendChild(li); });
  }

  function onEvent(name, payload) { report('events', 'EVENT ' + name + ' ' + JSON.stringify(payload)); }
  window.__pexil_event = onEvent;
  if (!handlers && token) {
    var es = new EventSource('/events?token=' + encodeURIComponent(token));
    ['log', 'progress', 'poll-tick', 'confirm-close', 'confirm-quit', 'chat-open', 'client-update', 'window-resized', 'feishu-scan']
      .forEach(function (n) { es.addEventListener(n, function (e) { onEvent(n, JSON.parse(e.data)); }); });
  }
  // The stream is open before the first call, so its events are not missed.
  var eventsReady = !handlers && token ? new Promise(function (resolve) {
    es.onopen = function () { report('events', 'EVENTS open'); resolve(); };
  }) : Promise.resolve();

  function call(cmd, args) {
    return invoke(cmd, args).then(function (v) {
      report('replies', 'REPLY ' + cmd + ' ok ' + JSON.stringify(v));
    }, function (e) {
      report('replies', 'REPLY ' + cmd + ' err ' + JSON.stringify(e));
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    // The first frame with the page's content (read by the start-up benchmark).
    requestAnimationFrame(function () { requestAnimationFrame(function () { console.log('PAINTED'); }); });
    document.getElementById('buttons').addEventListener('click', function (e) {
      var b = e.target.closest('button');
      if (!b) return;
      call(b.dataset.cmd, b.dataset.args ? JSON.parse(b.dataset.args) : {});
    });
    report('replies', 'PAGE ready ' + shell + ' 中文');
    eventsReady.then(function () { return call('install_id'); })
      .then(function () { return call('close_action'); })
      .then(function () { return call('get_logs', { limit: 2 }); })
      .then(function () { return call('List_vms'); })
      .then(function () { return call('lan_add', { id: 'a', name: 'n', target: 't', vmPort: 1.5 }); })
      .then(function () { return call('list_vms'); })
      .then(function () { return call('cancel_task'); })
      .then(function () {
        if (!handlers) return;
        // The window keeps its page: leaving the embedded origin is refused.
        location.assign('http://127.0.0.1:9/elsewhere');
        return new Promise(function (resolve) { setTimeout(resolve, 500); }).then(function () {
          report('replies', 'NAV stayed ' + location.href);
        });
      })
      .then(function () { report('replies', 'PAGE done'); });
  });
})();
