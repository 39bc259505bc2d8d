// The core cards (Xray, sing-box): version, update check, update, log.
import { api, page, run } from './core.js';
import { $, el, setText } from './dom.js';
import { showLog } from './log.js';
import { notice } from './notice.js';

// The newest release of each engine, once checked.
const latest = {};

export function renderCores() {
  const box = $('#core-cards');
  for (const c of page.doc.cores || []) {
    let card = box.querySelector('[data-engine="' + c.engine + '"]');
    if (!card) {
      card = el('div', 'card core-card');
      card.dataset.engine = c.engine;
      card.innerHTML = '<div class="core-state"></div><h3></h3><div class="core-version muted"></div>' +
        '<div class="core-actions"><button type="button" class="btn" data-act="core-check">检查更新</button>' +
        '<button type="button" class="btn" data-act="core-update">更新核心</button>' +
        '<button type="button" class="btn" data-act="core-log">日志</button></div>';
      $('h3', card).textContent = c.engine === 'xray' ? 'Xray' : 'sing-box';
      box.append(card);
    }
    const state = $('.core-state', card);
    setText(state, c.running ? '正在提供代理' : '待命');
    state.classList.toggle('on', !!c.running);
    let version = '当前版本 ' + (c.version || '未检测到');
    if (latest[c.engine]) version += ' · 最新 ' + latest[c.engine];
    setText($('.core-version', card), version);
    const update = $('[data-act="core-update"]', card);
    if (update.textContent !== '处理中…') update.disabled = !!page.doc.updating;
  }
}

export function wireCores() {
  $('#core-cards').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    const engine = b.closest('[data-engine]').dataset.engine;
    if (b.dataset.act === 'core-check') {
      run(b, async () => {
        const r = await api('core/check', { engine });
        latest[engine] = r.version;
        notice('官方最新版本：' + r.version);
      });
    } else if (b.dataset.act === 'core-update') {
      run(b, async () => {
        notice('正在下载并检查核心更新，请稍候…');
        await api('core/update', { engine });
        notice('核心已就绪');
      });
    } else {
      run(b, () => showLog(engine, ''));
    }
  });
}
