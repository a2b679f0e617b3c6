// Runs in the head before any style sheet: sets data-theme on the root so a dark
// interface never shows a white page first. Nothing else belongs here.
(function () {
  'use strict';
  var v = 'system';
  try { v = localStorage.getItem('pexil.theme') || 'system'; } catch (e) { /* unreadable: system */ }
  var dark = v === 'dark';
  if (!dark && v !== 'light') {
    try { dark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches); } catch (e) { /* light */ }
  }
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
})();
