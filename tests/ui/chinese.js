// What counts as Chinese on a page in English: ideographs, and the full-width punctuation and
// symbols that come with Chinese text ("，", "；", "：", "（", "「", "。", the ideographic
// space), which no English text holds. Every check of the English interface uses this.
'use strict';

const CHINESE = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
// The runs of Chinese in a text, for a failure message.
const chineseIn = (s) => String(s).match(new RegExp(`\\S*${CHINESE.source}+\\S*`, 'g')) || [];

module.exports = { CHINESE, chineseIn };
