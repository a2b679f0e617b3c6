// The features this version does not have yet, shown as such instead of as blank pages or
// buttons that do nothing: the proxy page (a short "not available yet" dialog). It goes once
// the piece of its feature lands; the registry refuses two pieces with the same name, so the
// two cannot be on the page together. A piece (ui/core/pieces.js) loading after main.js.
'use strict';

// feature -> the dictionary key of its name
const LATER = { proxy: 'later.f_proxy' };

function laterPage(f) {
  return header() + `<main class="page narrow"><section class="card empty later" data-later="${f}">${mascot('sleep', 120)}` +
    `<h2>${t('later.title', { what: t(LATER[f]) })}</h2><p class="muted">${t('later.p')}</p>` +
    `<div class="row"><button class="btn primary" data-act="go-home">${t('hdr.home')}</button></div></section></main>`;
}

function laterDialog(d) {
  return `<h2 id="dt">${t('later.title', { what: t(LATER[d.f] || 'later.f_proxy') })}</h2><p>${t('later.p')}</p>` +
    dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
}

function laterOpen(f) {
  S.dialog = { type: 'later', f };
  render();
}

piece({
  name: 'later',
  views: {
    proxy: () => laterPage('proxy'),
  },
  dialogs: { later: laterDialog },
  actions: {
  },
  texts: {
    zh: {
      // later (our wording)
      'later.title': '{what}暂不可用',
      'later.p': '这个版本还没有这项功能，之后的版本会提供。',
      'later.f_proxy': '代理服务',
    },
    en: {
      'later.title': "{what} isn't available yet",
      'later.p': "This version doesn't have it yet; a later version will.",
      'later.f_proxy': 'The proxy service',
    },
  },
});
