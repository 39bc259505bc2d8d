// The theme switch. The stored choice is already on the page: ../theme.js
// applies it before the first paint, which a module (run after parsing)
// cannot do. Light unless the user chose dark, whatever the system prefers.

const KEY = 'nodeharbor.theme';

function stored() {
  try {
    return localStorage.getItem(KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

function showToggle(theme) {
  const button = document.getElementById('theme-toggle');
  if (!button) return;
  const dark = theme === 'dark';
  button.querySelector('.theme-icon').textContent = dark ? '☀' : '☾';
  button.querySelector('.theme-label').textContent = dark ? '亮色模式' : '暗色模式';
  button.title = dark ? '切换到亮色模式' : '切换到暗色模式';
  button.setAttribute('aria-pressed', dark ? 'true' : 'false');
}

function apply(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  showToggle(theme);
}

export function wireTheme() {
  // Another tab of the panel changed the choice.
  window.addEventListener('storage', (e) => {
    if (e.key === KEY || e.key === null) apply(stored());
  });
  showToggle(stored());
  const button = document.getElementById('theme-toggle');
  if (!button) return;
  button.addEventListener('click', () => {
    const next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    try {
      localStorage.setItem(KEY, next);
    } catch {
      // Private windows may refuse storage; the switch still applies here.
    }
    apply(next);
  });
}
