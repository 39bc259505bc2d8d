// The subscriptions view: one card per subscription, refreshed on demand.
import { api, page, run } from './core.js';
import { $, el, formatBytes } from './dom.js';
import { openImport } from './import.js';
import { notice } from './notice.js';

// The provider's quota, expiry and suggested refresh period, when it sent them.
function subscriptionUsage(s) {
  const parts = [];
  const used = (Number(s.upload) || 0) + (Number(s.download) || 0);
  const total = Number(s.total) || 0;
  if (total > 0 || used > 0) {
    const usage = el('div', 'sub-usage');
    usage.append(el('span', 'sub-usage-text', '已用 ' + formatBytes(used) + (total > 0 ? ' / ' + formatBytes(total) : '')));
    if (total > 0) {
      const bar = el('div', 'sub-bar');
      const fill = el('div', 'sub-bar-fill');
      const ratio = Math.min(used / total, 1);
      fill.style.width = (ratio * 100).toFixed(1) + '%';
      if (ratio >= 0.9) fill.classList.add('full');
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-valuenow', String(Math.round(ratio * 100)));
      bar.append(fill);
      usage.append(bar);
    }
    parts.push(usage);
  }
  const expire = Number(s.expire) || 0;
  if (expire > 0) {
    const at = new Date(expire * 1000);
    const date = at.getFullYear() + '-' + String(at.getMonth() + 1).padStart(2, '0') + '-' +
      String(at.getDate()).padStart(2, '0');
    const expired = at.getTime() <= Date.now();
    parts.push(el('div', expired ? 'sub-expire error-text' : 'sub-expire muted',
      expired ? '已过期（' + date + '）' : '到期：' + date));
  }
  const hours = Number(s.updateInterval) || 0;
  if (hours > 0) parts.push(el('div', 'sub-interval muted', '建议每 ' + hours + ' 小时更新'));
  return parts;
}

export function renderSubscriptions() {
  const subs = page.doc.subscriptions || [];
  const list = $('#sub-list');
  list.replaceChildren(...subs.map((s) => {
    const card = el('div', 'sub-card');
    card.dataset.id = s.id;
    const info = el('div', 'sub-info');
    info.append(el('div', 'sub-name', s.name));
    info.append(el('div', s.error ? 'sub-meta error-text' : 'sub-meta muted',
      s.error || '最后更新：' + (s.updated || '尚未更新')));
    info.append(...subscriptionUsage(s));
    const button = el('button', 'btn', '↻ 更新订阅');
    button.type = 'button';
    button.dataset.act = 'refresh-sub';
    card.append(info, button);
    return card;
  }));
  $('#subs-empty').hidden = subs.length > 0;
}

export function wireSubscriptions() {
  $('#add-subscription').addEventListener('click', () => openImport('subscription'));
  $('#sub-list').addEventListener('click', (e) => {
    const b = e.target.closest('[data-act="refresh-sub"]');
    if (!b) return;
    const id = b.closest('.sub-card').dataset.id;
    run(b, async () => {
      const r = await api('subscription/refresh', { id });
      notice('订阅已更新，共 ' + r.count + ' 个节点');
    });
  });
}
