// The core log dialog, opened from a node's menu or a core card.
import { api } from './core.js';
import { openDialog } from './dialogs.js';
import { $, setText } from './dom.js';

export async function showLog(engine, id) {
  const result = await api('log', { engine, id: id || '' });
  setText($('#log-title'), (engine === 'xray' ? 'Xray' : 'sing-box') + ' 核心日志');
  $('#log-text').textContent = result.text || '';
  openDialog($('#log-dialog'));
  const pre = $('#log-text');
  pre.scrollTop = pre.scrollHeight;
  pre.focus();
}
