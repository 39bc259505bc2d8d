// The one notice line at the foot of the window: errors stay longer.
import { $ } from './dom.js';

let noticeTimer = 0;

export function notice(text, isError = false) {
  const box = $('#notice');
  box.textContent = text;
  box.classList.toggle('error', isError);
  box.setAttribute('role', isError ? 'alert' : 'status');
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    box.hidden = true;
  }, isError ? 9500 : 4500);
}
