// The settings view: the global settings form and the event record.
import { api, page, run } from './core.js';
import { $, el, setRange, setText } from './dom.js';
import { notice } from './notice.js';
import * as program from './program.js';

const SETTINGS_NUMBERS = ['startPort', 'subscribeHours', 'healthInterval', 'maxNodes'];
const SETTINGS_SWITCHES = ['autoUpdate', 'autoSubscribe', 'autostart', 'openBrowser', 'resumeNodes', 'healthMonitor',
  'autoDeploy', 'autoDownload'];
const SETTINGS_TEXTS = ['defaultRoute', 'logLevel', 'pacBypass'];

// Each number's bounds, as the program checks them.
const RANGES = {
  startPort: [program.kStartPortMin, program.kStartPortMax],
  subscribeHours: [program.kSubscribeHoursMin, program.kSubscribeHoursMax],
  healthInterval: [program.kHealthIntervalMin, program.kHealthIntervalMax],
  maxNodes: [program.kMaxNodesMin, program.kMaxNodesLimit],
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
  for (const k of SETTINGS_NUMBERS) form.elements[k].value = s[k] ?? '';
  for (const k of SETTINGS_SWITCHES) form.elements[k].checked = !!s[k];
  for (const k of SETTINGS_TEXTS) form.elements[k].value = s[k] ?? '';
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
  for (const [name, [min, max]] of Object.entries(RANGES)) setRange(settings.elements[name], min, max);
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
      for (const k of SETTINGS_NUMBERS) body[k] = Number(f[k].value);
      for (const k of SETTINGS_SWITCHES) body[k] = f[k].checked;
      for (const k of SETTINGS_TEXTS) body[k] = f[k].value;
      await api('settings', body);
      editing = false;
      notice('全局设置已保存');
    });
  });
}
