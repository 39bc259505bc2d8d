// Modal dialogs: opening and closing, the confirmation question, and the
// close buttons and backdrop clicks every dialog shares.
import { $, $$, setText } from './dom.js';

// Run before any dialog opens (the row menu closes itself this way).
const beforeOpen = [];
export function beforeDialogOpens(fn) {
  beforeOpen.push(fn);
}

export function openDialog(dialog) {
  for (const fn of beforeOpen) fn();
  if (!dialog.open) dialog.showModal();
}

export function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

// Resolves true for "确定", false for "取消" or any other way of closing.
export function confirmAction(text) {
  const dialog = $('#confirm-dialog');
  setText($('#confirm-text'), text);
  return new Promise((resolve) => {
    const done = (answer) => {
      dialog.removeEventListener('close', onClose);
      dialog.removeEventListener('click', onClick);
      closeDialog(dialog);
      resolve(answer);
    };
    const onClose = () => done(false);
    const onClick = (e) => {
      const b = e.target.closest('[data-answer]');
      if (b) done(b.dataset.answer === 'yes');
    };
    dialog.addEventListener('close', onClose);
    dialog.addEventListener('click', onClick);
    openDialog(dialog);
    $('[data-answer="no"]', dialog).focus();
  });
}

export function wireDialogs() {
  $$('dialog [data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(b.closest('dialog'))));
  $$('dialog').forEach((d) => d.addEventListener('click', (e) => {
    if (e.target === d) closeDialog(d); // a click on the backdrop
  }));
}
