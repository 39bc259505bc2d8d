// Loaded before the style sheets so the first paint already has the stored
// theme; the switch itself is panel/theme.js. Light unless the user chose
// dark, whatever the system prefers.
(function () {
  'use strict';
  var theme = 'light';
  try {
    if (localStorage.getItem('nodeharbor.theme') === 'dark') theme = 'dark';
  } catch (e) {
    // Storage refused (a private window): light.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
