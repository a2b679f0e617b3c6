// The page's door to the native side: `core.invoke` (a command call) and `core.listen` (an
// event subscription). This is the only page file that knows which shell hosts the page:
// - the desktop window: a WebKit script-message handler "pexil"; native answers through
//   window.__pexil_reply(id, ok, value) and pushes events through window.__pexil_event(name, payload);
//   each page load numbers its calls under its own random prefix, so a late reply meant for
//   a page since reloaded (after a crash) settles nothing in the new one;
// - pexil-headless: HTTP on loopback, the per-run token in the page address (?token=...),
//   POST /invoke for calls and an event stream at /events.
// A rejected call always rejects with the error string (a code, "|", a message; or plain text).
// `core.present` tells the application (either host) from a plain browser preview of the page.
// pexil-headless's `core.end()`, once the client was told to quit, stops the page from calling
// the host that is going: the event stream closes and every later call fails at once, without
// a request. A host that ended otherwise (a signal) is found when a call or the event stream
// fails and a bare request gets no answer either: the bridge ends the same way and tells
// `core.onGone`'s callback.
const subs = new Map(); // event name -> callbacks

function deliver(name, payload) {
  const list = subs.get(name);
  if (!list) return;
  for (const cb of list.slice()) {
    try {
      cb({ event: name, payload });
    } catch (e) {
      console.error('[bridge] listener of', name, 'failed:', e);
    }
  }
}

function add(name, cb) {
  const fresh = !subs.has(name);
  if (fresh) subs.set(name, []);
  subs.get(name).push(cb);
  return fresh;
}

const errText = (e) => String((e && e.message) || e);
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pexil;
export let core;

function loadNonce() {
  const b = new Uint8Array(8);
  if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(b);
  else for (let i = 0; i < b.length; i++) b[i] = Math.floor(Math.random() * 256);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

if (handler) {
  const load = loadNonce();
  let next = 1;
  const pending = new Map();
  window.__pexil_reply = function (id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(typeof value === 'string' ? value : JSON.stringify(value));
  };
  core = {
    window: true,
    present: true,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = load + '-' + next++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage({ id, cmd, args: args || {} });
        } catch (e) {
          pending.delete(id);
          reject(errText(e));
        }
      });
    },
    listen(name, cb) {
      add(name, cb);
      return Promise.resolve();
    },
  };
} else {
  const token = new URLSearchParams(window.location.search).get('token') || '';
  let source = null;
  let opened = null;
  let ended = false;
  let goneCb = null;

  // Whether anything answers at the host's address: a request without the token, which the
  // host refuses on its head alone.
  async function answers() {
    try {
      await fetch('/invoke', { method: 'POST', cache: 'no-store' });
      return true;
    } catch (e) {
      return false;
    }
  }

  // A failure of the host's connection: when nothing answers any more, its process has ended.
  async function checkGone() {
    if (ended || (await answers()) || ended) return;
    core.end();
    if (goneCb) goneCb();
  }

  function relay(name) {
    source.addEventListener(name, (m) => {
      let payload = null;
      try { payload = JSON.parse(m.data); } catch (e) { /* not JSON: null */ }
      deliver(name, payload);
    });
  }

  // One event stream for all subscriptions; once it stood it reconnects by itself.
  function stream() {
    if (ended) return Promise.resolve();
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      let up = false;
      source = new EventSource('/events?token=' + encodeURIComponent(token));
      for (const name of subs.keys()) relay(name);
      source.addEventListener('open', () => { up = true; resolve(); });
      source.addEventListener('error', () => {
        // A stream that stood reconnects by itself, for as long as the host is there.
        if (up) {
          if (source.readyState !== EventSource.OPEN) checkGone();
          return;
        }
        source.close();
        opened = null;
        reject('event stream unavailable');
      });
    });
    return opened;
  }

  core = {
    window: false,
    present: token !== '',
    async invoke(cmd, args) {
      if (ended) throw 'bridge: the client has quit';
      let r;
      try {
        r = await fetch('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
          body: JSON.stringify({ cmd, args: args || {} }),
        });
      } catch (e) {
        await checkGone();
        throw 'bridge: ' + errText(e);
      }
      if (!r.ok) throw 'bridge: HTTP ' + r.status;
      let j;
      try {
        j = await r.json();
      } catch (e) {
        throw 'bridge: ' + errText(e);
      }
      if (j && Object.prototype.hasOwnProperty.call(j, 'err')) throw String(j.err);
      return j ? j.ok : null;
    },
    async listen(name, cb) {
      if (add(name, cb) && source && opened) relay(name);
      await stream();
    },
    end() {
      ended = true;
      if (source) source.close();
    },
    onGone(cb) {
      goneCb = cb;
    },
  };
}

// Where native events enter the page: the window's native side calls it; in pexil-headless
// the event stream feeds it.
window.__pexil_event = deliver;

