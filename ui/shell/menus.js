// The drop-down menus the chat view and the settings page's font pickers share: which one is
// open (`MENU.open`, its key, '' for none), the button that opens one, a menu item and the
// toggle behind the buttons (the action "cm-menu").
import { esc } from '../core/util.js';
import { I } from '../core/icons.js';
import { render } from './render.js';

export const MENU = { open: '' };

export function dd(m, label, cls) {
  const open = MENU.open === m;
  return `<button class="cm-dd${cls ? ' ' + cls : ''}" data-act="cm-menu" data-m="${esc(m)}" aria-haspopup="menu" aria-expanded="${open}">${label}${I.chev(open ? 'up' : 'down')}</button>`;
}

export function menuItem(act, on, title, desc, attrs, cls) {
  return `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitemradio" aria-checked="${!!on}" data-act="${act}"${attrs || ''}>` +
    `<span class="cm-mi-c">${on ? I.check('var(--clay)') : ''}</span><span class="cm-mi-t"><b>${title}</b>${desc ? `<small>${desc}</small>` : ''}</span></button>`;
}

export function menuToggle(a) {
  MENU.open = MENU.open === a.m ? '' : a.m;
  render();
}
