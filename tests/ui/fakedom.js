// Just enough of a DOM tree for the in-place morph: nodes, children, attributes, form values.
'use strict';

class FNode {
  constructor(nodeType, nodeName) {
    this.nodeType = nodeType;
    this.nodeName = nodeName;
    this.childNodes = [];
    this.parentNode = null;
    this.nodeValue = null;
    this._attrs = new Map();
    this.value = '';
    this.checked = false;
    const self = this;
    this.classList = { contains: (c) => (self.getAttribute('class') || '').split(/\s+/).includes(c) };
  }
  get attributes() { return [...this._attrs].map(([name, value]) => ({ name, value })); }
  getAttributeNames() { return [...this._attrs.keys()]; }
  isEqualNode(o) {
    return !!o && o.nodeType === this.nodeType && o.nodeName === this.nodeName && o.nodeValue === this.nodeValue &&
      o._attrs.size === this._attrs.size && [...this._attrs].every(([k, v]) => o._attrs.get(k) === v) &&
      o.childNodes.length === this.childNodes.length && this.childNodes.every((c, i) => c.isEqualNode(o.childNodes[i]));
  }
  // Only the selector the morph asks: a field below.
  querySelector() { return this.childNodes.find((c) => c.nodeName === 'INPUT' || c.nodeName === 'TEXTAREA' || c.querySelector()) || null; }
  get type() { return this.getAttribute('type') || 'text'; }
  get nextSibling() { const p = this.parentNode; return p ? p.childNodes[p.childNodes.indexOf(this) + 1] || null : null; }
  get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
  get textContent() { return this.nodeType === 3 ? this.nodeValue : this.childNodes.map((c) => c.textContent).join(''); }
  getAttribute(n) { return this._attrs.has(n) ? this._attrs.get(n) : null; }
  contains(n) { for (let x = n; x; x = x.parentNode) if (x === this) return true; return false; }
  setAttribute(n, v) { this._attrs.set(n, String(v)); }
  removeAttribute(n) { this._attrs.delete(n); }
  hasAttribute(n) { return this._attrs.has(n); }
  // A node taken out of the live tree loses the focus in a browser; tests count such moves.
  _detach(n) { if (n.parentNode) { n.moves = (n.moves || 0) + 1; n.parentNode.removeChild(n); } }
  appendChild(n) { this._detach(n); this.childNodes.push(n); n.parentNode = this; return n; }
  insertBefore(n, ref) {
    if (ref === null) return this.appendChild(n);
    this._detach(n);
    const i = this.childNodes.indexOf(ref);
    if (i < 0) throw new Error('insertBefore: reference is not a child');
    this.childNodes.splice(i, 0, n);
    n.parentNode = this;
    return n;
  }
  replaceChild(n, old) {
    this._detach(n);
    const i = this.childNodes.indexOf(old);
    if (i < 0) throw new Error('replaceChild: not a child');
    this.childNodes[i] = n;
    n.parentNode = this;
    old.parentNode = null;
    return old;
  }
  removeChild(n) {
    const i = this.childNodes.indexOf(n);
    if (i < 0) throw new Error('removeChild: not a child');
    this.childNodes.splice(i, 1);
    n.parentNode = null;
    return n;
  }
}

// h('div', {class: 'a'}, child, 'text', ...)
function h(tag, attrs = {}, ...kids) {
  const n = new FNode(1, tag.toUpperCase());
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  if (n.nodeName === 'INPUT') { n.value = n.getAttribute('value') || ''; n.checked = n.hasAttribute('checked'); }
  for (const k of kids) n.appendChild(typeof k === 'string' ? text(k) : k);
  if (n.nodeName === 'TEXTAREA') n.value = n.textContent;
  return n;
}
function text(s) { const n = new FNode(3, '#text'); n.nodeValue = s; return n; }
function frag(...kids) { return h('#fragment', {}, ...kids); }

module.exports = { h, text, frag };
