// The in-place morph: brings a live element's children up to date with new HTML, touching
// only the nodes that really differ, so focus, caret, scroll positions, running animations
// and hover states survive a render. `render()` (shell/render.js) morphs the whole page with it; a
// piece may redraw one sub-tree with `morphInto` alone.
export function morphInto(root, html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  morphChildren(root, tpl.content);
}

const isModal = (n) => !!n && n.nodeType === 1 && n.classList.contains('modal');

export function morphChildren(live, fresh) {
  let i = 0;
  for (const N of Array.from(fresh.childNodes)) {
    let L = live.childNodes[i];
    // Keep the open dialog's node (and the button under the pointer) when something before
    // it appears or disappears: pair dialog with dialog, never page content with the dialog.
    if (L && isModal(L) !== isModal(N)) {
      if (isModal(L)) {
        live.insertBefore(N, L);
        i++;
        continue;
      }
      let j = i + 1;
      while (j < live.childNodes.length && !isModal(live.childNodes[j])) j++;
      const m = live.childNodes[j];
      if (m) {
        // Bring the dialog to the cursor by moving the nodes before it behind it: moving
        // the dialog itself would take the focus out of it.
        const between = Array.from(live.childNodes).slice(i, j);
        const after = m.nextSibling;
        for (const x of between) live.insertBefore(x, after);
        L = m;
      }
    }
    // A session's row keeps its node when the rows change order: the focus stays on the
    // session, not on the place. The focused node is not moved (that would take the focus
    // out of it): the nodes before it go behind it.
    const key = N.nodeType === 1 ? N.getAttribute('data-sid') : null;
    if (key !== null && L && (L.nodeType !== 1 || L.getAttribute('data-sid') !== key)) {
      let j = i + 1;
      while (j < live.childNodes.length) {
        const c = live.childNodes[j];
        if (c.nodeType === 1 && c.nodeName === N.nodeName && c.getAttribute('data-sid') === key) break;
        j++;
      }
      const m = live.childNodes[j];
      if (m) {
        const a = document.activeElement;
        if (a && a !== document.body && m.contains(a)) {
          const between = Array.from(live.childNodes).slice(i, j);
          const after = m.nextSibling;
          for (const x of between) live.insertBefore(x, after);
        } else live.insertBefore(m, L);
        L = m;
      } else if (L.nodeType === 1 && L.getAttribute('data-sid') !== null) {
        // A session new here: a row of its own, not another session's node.
        live.insertBefore(N, L);
        i++;
        continue;
      }
    }
    i++;
    if (!L) { live.appendChild(N); continue; }
    if (L.nodeType !== N.nodeType || L.nodeName !== N.nodeName) { live.replaceChild(N, L); continue; }
    if (N.nodeType !== 1) {
      if (L.nodeValue !== N.nodeValue) L.nodeValue = N.nodeValue;
      continue;
    }
    // A subtree equal to its markup has nothing to bring over, unless it holds a field whose
    // value the markup sets (the browser's own comparison is many times faster than ours).
    if (L.isEqualNode(N) && !/^(INPUT|TEXTAREA)$/i.test(N.nodeName) && !N.querySelector('input, textarea')) continue;
    // By name: reading `attributes` makes an object per attribute, the bulk of a morph's time.
    for (const a of L.getAttributeNames()) if (!N.hasAttribute(a)) L.removeAttribute(a);
    for (const a of N.getAttributeNames()) {
      const v = N.getAttribute(a);
      if (L.getAttribute(a) !== v) L.setAttribute(a, v);
    }
    if (L.getAttribute('data-own')) continue;
    const tag = L.nodeName.toUpperCase();
    if ((tag === 'INPUT' || tag === 'TEXTAREA') && L !== document.activeElement) {
      if (tag === 'TEXTAREA') {
        if (L.value !== N.textContent) L.value = N.textContent;
      } else if (L.type === 'checkbox' || L.type === 'radio') {
        const on = N.hasAttribute('checked');
        if (L.checked !== on) L.checked = on;
      } else {
        const v = N.getAttribute('value') || '';
        if (L.value !== v) L.value = v;
      }
    }
    morphChildren(L, N);
  }
  while (live.childNodes.length > i) live.removeChild(live.lastChild);
}
