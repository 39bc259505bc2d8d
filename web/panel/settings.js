// The settings view: the global settings form and the event record.
import { api, page, run } from './core.js';
import { $, el, setRange, setText } from './dom.js';
import { notice } from './notice.js';
import { settingsForm } from './schema.js';

// Each field's value as the form holds it, and as a change sends it.
const KINDS = {
  number: {
    show: (input, v) => { input.value = v ?? ''; },
    read: (input) => Number(input.value),
  },
  switch: {
    show: (input, v) => { input.checked = !!v; },
    read: (input) => input.checked,
  },
  text: {
    show: (input, v) => { input.value = v ?? ''; },
    read: (input) => input.value,
  },
};

// True while the user changes the form: a refresh leaves it as typed.
let editing = false;

function renderForm() {
  const doc = page.doc;
  const form = $('#settings-form');
  const editable = doc.settingsEditable !== false;
  $('#save-settings').disabled = !editable;
  $('#save-remote').disabled = !editable;
  if (editing) return;
  const s = doc.settings || {};
  for (const f of settingsForm) KINDS[f.kind].show(form.elements[f.name], s[f.name]);
}

function renderEvents() {
  const events = page.doc.events || [];
  const list = $('#events');
  const items = events.length ? events.slice().reverse() : ['暂无记录'];
  list.replaceChildren(...items.map((e) => el('li', '', e)));
  setText($('#root-dir'), '运行目录：' + (page.doc.root || ''));
}

export function renderSettings() {
  renderForm();
  renderEvents();
}

export function wireSettings() {
  const settings = $('#settings-form');
  for (const f of settingsForm) if (f.min !== undefined) setRange(settings.elements[f.name], f.min, f.max);
  const mark = () => {
    editing = true;
  };
  settings.addEventListener('input', mark);
  settings.addEventListener('change', mark);
  settings.addEventListener('submit', (e) => {
    e.preventDefault();
    run($('#save-settings'), async () => {
      const f = settings.elements;
      const body = {};
      for (const field of settingsForm) body[field.name] = KINDS[field.kind].read(f[field.name]);
      await api('settings', body);
      editing = false;
      notice('全局设置已保存');
    });
  });
}
