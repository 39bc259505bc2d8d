// The import dialog: v2rayN folder (Windows), share links, or a subscription.
import { api, isWindows, page, run } from './core.js';
import { closeDialog, openDialog } from './dialogs.js';
import { $, $$ } from './dom.js';
import { showView } from './nav.js';
import { notice } from './notice.js';

let importMode = 'links';

export function setImportMode(mode) {
  if (mode === 'v2rayn' && !isWindows()) mode = 'links';
  importMode = mode;
  for (const t of $$('#import-dialog .tab')) {
    const on = t.dataset.mode === mode;
    t.setAttribute('aria-selected', on ? 'true' : 'false');
    t.tabIndex = on ? 0 : -1;
  }
  for (const p of $$('#import-dialog .tab-panel')) p.hidden = p.dataset.panel !== mode;
  const autoDeploy = page.doc && page.doc.settings && page.doc.settings.autoDeploy;
  $('#import-confirm').textContent = mode === 'subscription' ? '添加并更新' : autoDeploy ? '导入并部署' : '导入节点';
  $('#import-result').hidden = true;
}

export function openImport(mode) {
  setImportMode(mode || (isWindows() ? 'v2rayn' : 'links'));
  openDialog($('#import-dialog'));
  const first = $('#import-dialog .tab-panel:not([hidden]) input, #import-dialog .tab-panel:not([hidden]) textarea');
  if (first) first.focus();
}

function importFinished(result, text) {
  const warnings = result.warnings || [];
  if (warnings.length) {
    const box = $('#import-result');
    box.textContent = '导入 ' + result.count + ' 个节点。\n' + warnings.join('\n');
    box.hidden = false;
    return;
  }
  closeDialog($('#import-dialog'));
  showView('nodes');
  notice(text);
}

async function submitImport() {
  const mode = importMode;
  if (mode === 'subscription') {
    const url = $('#sub-url').value.trim();
    if (!url) throw new Error('请填写订阅地址');
    const added = await api('subscription/add', { name: $('#sub-name').value.trim(), url });
    const result = await api('subscription/refresh', { id: added.id });
    $('#sub-name').value = '';
    $('#sub-url').value = '';
    importFinished(result, '订阅已更新，共 ' + result.count + ' 个节点');
    return;
  }
  const body = mode === 'v2rayn' ? { path: $('#import-path').value.trim() } : { text: $('#import-text').value.trim() };
  const result = await api('import', body);
  if (mode === 'links') $('#import-text').value = '';
  importFinished(result, result.deployed
    ? '已导入 ' + result.count + ' 个节点，自动启动 ' + result.deployed + ' 个代理'
    : '已导入 ' + result.count + ' 个节点，点击「启动」即可使用');
}

export function wireImport() {
  $$('#import-dialog .tab').forEach((t) => t.addEventListener('click', () => setImportMode(t.dataset.mode)));
  $('#import-dialog .tabs').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const tabs = $$('#import-dialog .tab').filter((t) => !t.hidden);
    const i = tabs.findIndex((t) => t.dataset.mode === importMode);
    const next = tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    setImportMode(next.dataset.mode);
    next.focus();
  });
  $('#import-form').addEventListener('submit', (e) => e.preventDefault());
  $('#import-confirm').addEventListener('click', (e) => run(e.currentTarget, submitImport));
  setImportMode(isWindows() ? 'v2rayn' : 'links');
}
