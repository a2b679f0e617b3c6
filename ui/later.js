// The features this version does not have yet, shown as such instead of as blank pages or
// buttons that do nothing: the chat page (a short "not available yet" dialog), and the
// rows of chat and notifications on the settings page. Each part goes once the
// piece of its feature lands; the registry refuses two pieces with the same name, so the
// two cannot be on the page together. A piece (ui/core/pieces.js) loading after main.js.
'use strict';

// feature -> the dictionary key of its name
const LATER = { chat: 'nav.chat', notify: 'set.g_notify' };

function laterPage(f) {
  return header() + `<main class="page narrow"><section class="card empty later" data-later="${f}">${mascot('sleep', 120)}` +
    `<h2>${t('later.title', { what: t(LATER[f]) })}</h2><p class="muted">${t('later.p')}</p>` +
    `<div class="row"><button class="btn primary" data-act="go-home">${t('hdr.home')}</button></div></section></main>`;
}

function laterDialog(d) {
  return `<h2 id="dt">${t('later.title', { what: t(LATER[d.f] || 'nav.chat') })}</h2><p>${t('later.p')}</p>` +
    dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
}

function laterOpen(f) {
  S.dialog = { type: 'later', f };
  render();
}

// The settings rows of these features: in their groups, marked as not available yet.
function laterSetRows() {
  const note = `<span class="later-tag">${t('later.tag')}</span>`;
  return [
    { g: 'chat', c: 'chat', title: t('nav.chat'), desc: t('later.p'), ctl: note, kw: 'later.kw_chat' },
    { g: 'notify', c: 'notify', title: t('set.c_notify'), desc: t('later.p'), ctl: note, kw: 'later.kw_notify' },
  ];
}

piece({
  name: 'later',
  views: {
    chat: () => laterPage('chat'),
  },
  dialogs: { later: laterDialog },
  hooks: { laterSetRows },
  actions: {
  },
  texts: {
    zh: {
      // later (our wording)
      'later.title': '{what}暂不可用',
      'later.p': '这个版本还没有这项功能，之后的版本会提供。',
      'later.tag': '暂不可用',
      'later.kw_chat': '对话 聊天 chat',
      'later.kw_notify': '通知 提醒 notification',
    },
    en: {
      'later.title': "{what} isn't available yet",
      'later.p': "This version doesn't have it yet; a later version will.",
      'later.tag': 'Not available yet',
      'later.kw_chat': 'chat conversation 对话',
      'later.kw_notify': 'notification notify 通知',
    },
  },
});
