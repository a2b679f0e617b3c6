// Icons (`I`) and the mascot: small functions returning inline SVG. Status icons have fixed
// shapes, so a state is never told by colour alone, and carry a label from the ico family;
// all others are hidden from screen readers.
import { t } from './i18n.js';
import { esc } from './util.js';

const icoSvg = (w, h, body, extra = '') =>
  `<svg width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" ${extra || 'aria-hidden="true"'} focusable="false">${body}</svg>`;
const icoLabel = (key) => `role="img" aria-label="${esc(t(key))}"`;
const icoStroke = (c) => `fill="none" stroke="${c}" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"`;

export const I = {
  logo: (size = 28) => `<img src="logo.png" width="${size}" height="${size}" alt="PEXIL" style="display:block">`,
  ok: (size = 18) => `<svg class="ok-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.ok')} focusable="false"><circle cx="9" cy="9" r="9" fill="var(--ok)"/><path d="M5 9.2l2.6 2.6L13 6.5" ${icoStroke('#fff')}/></svg>`,
  warn: (size = 18) => `<svg class="warn-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.warn')} focusable="false"><path d="M9 1.5L17 16H1z" fill="var(--warn)" stroke="var(--warn)" stroke-linejoin="round"/><path d="M9 6.5v4.2M9 13.2v.1" ${icoStroke('#fff')}/></svg>`,
  fail: (size = 18) => `<svg class="fail-ico" width="${size}" height="${size}" viewBox="0 0 18 18" ${icoLabel('ico.fail')} focusable="false"><rect x="1" y="1" width="16" height="16" rx="4" fill="var(--fail)"/><path d="M6 6l6 6M12 6l-6 6" ${icoStroke('#fff')}/></svg>`,
  idle: (size = 16) => `<svg width="${size}" height="${size}" viewBox="0 0 16 16" ${icoLabel('ico.off')} focusable="false"><circle cx="8" cy="8" r="6.5" fill="none" stroke="var(--faint)" stroke-width="1.6"/></svg>`,
  pen: (c = 'currentColor') => icoSvg(14, 14, `<path d="M2.5 11.5l.6-2.6 6.8-6.8 2 2-6.8 6.8zM8.8 3.2l2 2" ${icoStroke(c)}/>`),
  plus: (c = 'var(--muted)', size = 14) => `<svg width="${size}" height="${size}" viewBox="0 0 14 14" aria-hidden="true" focusable="false"><path d="M7 2.5v9M2.5 7h9" ${icoStroke(c)}/></svg>`,
  chev: (dir = 'down') => icoSvg(12, 12, `<path d="${dir === 'up' ? 'M3 7.5L6 4.5l3 3' : 'M3 4.5l3 3 3-3'}" ${icoStroke('currentColor')}/>`),
  upd: () => icoSvg(14, 14, `<path d="M7 10V2.5M4 5.5l3-3 3 3M2.5 12h9" ${icoStroke('currentColor')}/>`),
  dl: () => icoSvg(18, 18, `<path d="M9 2.5v9M5.5 8l3.5 3.5L12.5 8M3 15h12" ${icoStroke('currentColor')}/>`),
  monitor: () => icoSvg(20, 20, `<rect x="2.5" y="3" width="15" height="10.5" rx="1.5" ${icoStroke('currentColor')}/><path d="M10 13.5V17M6.5 17h7" ${icoStroke('currentColor')}/>`),
  gear: () => icoSvg(18, 18, `<circle cx="9" cy="9" r="2.4" ${icoStroke('currentColor')}/><path d="M9 1.8v2M9 14.2v2M1.8 9h2M14.2 9h2M3.9 3.9l1.4 1.4M12.7 12.7l1.4 1.4M3.9 14.1l1.4-1.4M12.7 5.3l1.4-1.4" ${icoStroke('currentColor')}/>`),
  power: () => icoSvg(18, 18, `<path d="M9 2.5V9M5.2 4.8a6 6 0 1 0 7.6 0" ${icoStroke('currentColor')}/>`),
  play: () => icoSvg(18, 18, '<path d="M5.5 3.5v11l9-5.5z" fill="currentColor"/>'),
  refresh: () => icoSvg(18, 18, `<path d="M14.5 9a5.5 5.5 0 1 1-1.6-3.9M14.5 2.8v3.4h-3.4" ${icoStroke('currentColor')}/>`),
  check: (c = 'currentColor') => icoSvg(14, 14, `<path d="M2.5 7.4l3 3 6-6.3" ${icoStroke(c)}/>`),
  x: (c = 'currentColor') => icoSvg(12, 12, `<path d="M3 3l6 6M9 3l-6 6" ${icoStroke(c)}/>`),
  copy: () => icoSvg(12, 12, `<rect x="4" y="4" width="6.5" height="6.5" rx="1.5" ${icoStroke('currentColor')} stroke-width="1.2"/><path d="M8 2.5V2a.8.8 0 0 0-.8-.8H2.3a.8.8 0 0 0-.8.8v4.9a.8.8 0 0 0 .8.8H3" ${icoStroke('currentColor')} stroke-width="1.2"/>`),
  win: () => icoSvg(18, 18, `<rect x="2" y="2.5" width="10" height="8" rx="1.2" ${icoStroke('currentColor')}/><rect x="6" y="7" width="10" height="8.5" rx="1.2" fill="var(--card)" stroke="currentColor" stroke-width="1.6"/>`),
  term: () => icoSvg(18, 18, `<rect x="2" y="3" width="14" height="12" rx="1.8" ${icoStroke('currentColor')}/><path d="M5 7.5l2.2 2L5 11.5M9 11.5h4" ${icoStroke('currentColor')}/>`),
  pulse: () => icoSvg(18, 18, `<path d="M1.5 9.5h3.2l2-5 3.4 9 2-4h4.4" ${icoStroke('currentColor')}/>`),
  tickBig: () => `<svg class="tick" width="20" height="20" viewBox="0 0 20 20" ${icoLabel('ico.selected')} focusable="false"><circle cx="10" cy="10" r="10" fill="var(--slate)"/><path d="M5.8 10.3l2.8 2.8 5.6-6" ${icoStroke('var(--ivory)')} stroke-width="2"/></svg>`,
};

const MC_TONE = {
  light: { cloud: '#D97757', screen: '#FFFFFF', dots: '#F0CBC0', face: '#D97757', sp1: '#D97757', sp2: '#D97757' },
  dark: { cloud: '#FFFFFF', screen: '#D97757', dots: '#F0CBC0', face: '#FFFFFF', sp1: '#FFFFFF', sp2: '#F0CBC0' },
};
const MC_MOTION = { idle: 'mc-float', wave: 'mc-wave', think: 'mc-floatslow', sleep: 'mc-breathe', happy: 'mc-hop', error: 'mc-shake' };

export function mascot(state = 'idle', size = 120, tone = 'light') {
  const st = MC_MOTION[state] ? state : 'idle';
  const c = MC_TONE[tone] || MC_TONE.light;
  const eye = (x) => `<ellipse cx="${x}" cy="78" rx="4.2" ry="6" fill="${c.face}"/>`;
  const smile = `<path d="M101 92q9 8 18 0" fill="none" stroke="${c.face}" stroke-width="4" stroke-linecap="round"/>`;
  const spark = (x, y, r, fill, cls, op = 1) =>
    `<path class="${cls}" d="M${x} ${y - r}L${x + r * 0.3} ${y - r * 0.3}L${x + r} ${y}L${x + r * 0.3} ${y + r * 0.3}L${x} ${y + r}L${x - r * 0.3} ${y + r * 0.3}L${x - r} ${y}L${x - r * 0.3} ${y - r * 0.3}Z" fill="${fill}" opacity="${op}"/>`;
  let face;
  let extras = '';
  if (st === 'idle') {
    face = `<g class="mc-blink">${eye(96)}${eye(124)}</g>${smile}`;
    extras = spark(180, 40, 9, c.sp1, 'mc-twinkle') + spark(40, 52, 5, c.sp2, 'mc-twinkle', 0.5);
  } else if (st === 'wave') {
    face = `${eye(96)}<g class="mc-wink">${eye(124)}</g>${smile}`;
    extras = spark(180, 40, 9, c.sp1, 'mc-twinkle') + spark(40, 52, 5, c.sp2, 'mc-twinkle', 0.5);
  } else if (st === 'think') {
    face = `<g class="mc-look">${eye(96)}${eye(124)}</g>` +
      [0, 0.2, 0.4].map((d, i) => `<circle class="mc-dot" style="animation-delay:${d}s" cx="${100 + i * 10}" cy="96" r="3" fill="${c.face}"/>`).join('');
    extras = spark(180, 40, 8, c.sp1, 'mc-twinkle-fast');
  } else if (st === 'sleep') {
    face = `<path d="M91 79q5 4 10 0M119 79q5 4 10 0" fill="none" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/><circle cx="110" cy="94" r="3.5" fill="${c.face}"/>`;
    extras = `<text class="mc-zrise" x="170" y="44" font-size="18" font-weight="700" fill="${c.sp1}">z</text>` +
      `<text class="mc-zrise" style="animation-delay:1.5s" x="182" y="30" font-size="13" font-weight="700" fill="${c.sp1}">z</text>`;
  } else if (st === 'happy') {
    const heart = (x, y, s, cls, extra = '') =>
      `<path class="${cls}" ${extra} d="M${x} ${y + s * 0.9}C${x - s * 1.4} ${y - s * 0.1} ${x - s * 0.7} ${y - s * 1.1} ${x} ${y - s * 0.35}C${x + s * 0.7} ${y - s * 1.1} ${x + s * 1.4} ${y - s * 0.1} ${x} ${y + s * 0.9}Z" fill="${c.face}"/>`;
    face = heart(96, 78, 6, 'mc-beat') + heart(124, 78, 6, 'mc-beat') + smile;
    extras = heart(176, 48, 6, 'mc-hearts', 'fill-opacity="1"') +
      heart(44, 56, 5, 'mc-hearts', 'style="animation-delay:1.2s"') + spark(186, 70, 6, c.sp1, 'mc-twinkle');
  } else {
    face = `<g class="mc-flicker"><path d="M91 73l10 10M101 73l-10 10M119 73l10 10M129 73l-10 10" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/>` +
      `<path d="M98 96q3-4 6 0t6 0 6 0 6 0" fill="none" stroke="${c.face}" stroke-width="3.5" stroke-linecap="round"/></g>`;
  }
  const h = Math.round((size * 150) / 180);
  return `<svg class="mascot" width="${size}" height="${h}" viewBox="20 10 180 150" aria-hidden="true" focusable="false">` +
    `<g class="mc-tb ${MC_MOTION[st]}">` +
    `<circle cx="78" cy="112" r="26" fill="${c.cloud}"/><circle cx="112" cy="100" r="34" fill="${c.cloud}"/><circle cx="146" cy="114" r="24" fill="${c.cloud}"/>` +
    `<rect x="44" y="112" width="132" height="32" rx="16" fill="${c.cloud}"/>` +
    `<rect x="72" y="52" width="76" height="62" rx="12" fill="${c.screen}" stroke="${c.cloud}" stroke-width="4"/>` +
    `<circle cx="82" cy="61" r="2.2" fill="${c.dots}"/><circle cx="89" cy="61" r="2.2" fill="${c.dots}"/><circle cx="96" cy="61" r="2.2" fill="${c.dots}"/>` +
    face + `</g>${extras}</svg>`;
}
