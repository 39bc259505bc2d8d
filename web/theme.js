// Loaded before the style sheets so the first paint already has the stored
// theme. Light unless the user chose dark, whatever the system prefers.
(function () {
  'use strict';
  var KEY = 'nodeharbor.theme';

  function stored() {
    try {
      return localStorage.getItem(KEY) === 'dark' ? 'dark' : 'light';
    } catch (e) {
      return 'light';
    }
  }

  function showToggle(theme) {
    var button = document.getElementById('theme-toggle');
    if (!button) return;
    var dark = theme === 'dark';
    button.querySelector('.theme-icon').textContent = dark ? '☀' : '☾';
    button.querySelector('.theme-label').textContent = dark ? '亮色模式' : '暗色模式';
    button.title = dark ? '切换到亮色模式' : '切换到暗色模式';
    button.setAttribute('aria-pressed', dark ? 'true' : 'false');
  }

  function apply(theme) {
    document.documentElement.setAttribute('data-theme', theme);
    showToggle(theme);
  }

  apply(stored());

  // Another tab of the panel changed the choice.
  window.addEventListener('storage', function (e) {
    if (e.key === KEY || e.key === null) apply(stored());
  });

  document.addEventListener('DOMContentLoaded', function () {
    showToggle(stored());
    var button = document.getElementById('theme-toggle');
    if (!button) return;
    button.addEventListener('click', function () {
      var next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
      try {
        localStorage.setItem(KEY, next);
      } catch (e) {
        // Private windows may refuse storage; the switch still applies here.
      }
      apply(next);
    });
  });
})();
