// The node list: one row per node id, kept between refreshes so that a
// refresh touches only what changed; thousands of nodes stay responsive.
import { api, page, run } from './core.js';
import { $, $$, copyText, formatBytes, formatRate, setText } from './dom.js';
import { openImport } from './import.js';
import { isMenuOpenFor, openMenu, closeMenu } from './menu.js';
import { openRename } from './node_dialogs.js';
import { nodeAction, nodeById } from './node_state.js';
import { notice } from './notice.js';
import { NODE_ROUTES, routeLabel } from './routes.js';

const rows = new Map(); // node id -> row record

// Row skeleton cloned for every node; cells are found once and kept.
const rowTemplate = (() => {
  const tr = document.createElement('div');
  tr.className = 'row';
  tr.setAttribute('role', 'row');
  tr.innerHTML =
    '<div role="cell" class="cell c-name" data-label="名称"><div class="name-line"><span class="node-name"></span>' +
    '<button type="button" class="icon-btn" data-act="rename" aria-label="重命名" title="重命名">✎</button>' +
    '<span class="badge sys" hidden></span></div><div class="sub node-server"></div></div>' +
    '<div role="cell" class="cell" data-label="状态"><span class="status"></span></div>' +
    '<div role="cell" class="cell c-proto" data-label="协议"></div>' +
    '<div role="cell" class="cell c-engine" data-label="核心"></div>' +
    '<div role="cell" class="cell" data-label="可用性"><span class="health"></span></div>' +
    '<div role="cell" class="cell" data-label="本地地址"><button type="button" class="addr" data-act="copy-addr"></button><span class="muted no-port">启动后分配</span></div>' +
    '<div role="cell" class="cell num" data-label="连接"></div><div role="cell" class="cell num" data-label="上传速率"></div><div role="cell" class="cell num" data-label="下载速率"></div>' +
    '<div role="cell" class="cell num" data-label="已上传"></div><div role="cell" class="cell num" data-label="已下载"></div>' +
    '<div role="cell" class="cell" data-label="出口策略"><select class="route" aria-label="出口策略">' +
    '<option value="inherit"></option><option value="blacklist">黑名单</option>' +
    '<option value="proxy">全部走此节点</option><option value="bypass-cn">绕过局域网和大陆</option></select></div>' +
    '<div role="cell" class="cell c-actions"><div class="actions"><button type="button" class="btn small" data-act="toggle"></button>' +
    '<button type="button" class="btn small more" data-act="menu" aria-haspopup="menu" aria-label="更多操作" title="更多操作">⋯</button></div></div>';
  return tr;
})();

function makeRow(id) {
  const tr = rowTemplate.cloneNode(true);
  tr.dataset.id = id;
  const td = tr.children;
  return {
    tr,
    name: $('.node-name', tr),
    badge: $('.badge', tr),
    server: $('.node-server', tr),
    status: $('.status', tr),
    proto: td[2],
    engine: td[3],
    health: $('.health', tr),
    addr: $('.addr', tr),
    noPort: $('.no-port', tr),
    cells: [td[6], td[7], td[8], td[9], td[10]],
    route: $('.route', tr),
    toggle: $('[data-act="toggle"]', tr),
    more: $('[data-act="menu"]', tr),
    key: '',
    search: '',
    traffic: '',
    healthKey: '',
    stale: true,
  };
}

function updateRow(row, n) {
  const key = [n.name, n.systemProxy, n.systemPAC, n.status, n.protocol, n.engine, n.server, n.port, n.enabled,
    n.route, n.effectiveRoute].join('\u0001');
  if (key === row.key) return;
  row.key = key;
  setText(row.name, n.name);
  row.name.title = n.name;
  const badge = n.systemProxy ? '系统代理' : n.systemPAC ? '系统 PAC' : '';
  row.badge.hidden = !badge;
  setText(row.badge, badge);
  row.tr.classList.toggle('in-use', !!badge);
  setText(row.server, n.server || '');
  const status = n.status === 'running' ? '运行中' : n.status === 'error' ? '启动异常' : '未启动';
  setText(row.status, status);
  row.status.className = 'status s-' + (n.status || 'stopped');
  setText(row.proto, String(n.protocol || '').toUpperCase());
  setText(row.engine, n.engine || '');
  const hasPort = n.port > 0;
  row.addr.hidden = !hasPort;
  row.noPort.hidden = hasPort;
  if (hasPort) {
    setText(row.addr, '127.0.0.1:' + n.port);
    row.addr.title = '复制 127.0.0.1:' + n.port;
  }
  const inherit = row.route.options[0];
  setText(inherit, '跟随全局 · ' + routeLabel(n.effectiveRoute));
  const route = NODE_ROUTES.includes(n.route) ? n.route : 'inherit';
  if (row.route.value !== route) row.route.value = route;
  setText(row.toggle, n.enabled ? '停止' : '启动');
  row.toggle.classList.toggle('primary', !n.enabled);
  row.search = [n.name, n.protocol, n.server, n.port].join(' ').toLowerCase();
}

// Figures of rows out of view are written when the row comes into view, so
// the one-second refresh costs the same with 20 nodes or 2,000.
const shownRows = new Set();
const rowWatcher = 'IntersectionObserver' in window
  ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      const row = rows.get(e.target.dataset.id);
      if (!row) continue;
      if (!e.isIntersecting) {
        shownRows.delete(row);
        continue;
      }
      shownRows.add(row);
      if (row.stale && page.doc) updateFigures(row);
    }
  }, { rootMargin: '300px 0px' })
  : null;

export function renderNodes() {
  const nodes = page.doc.nodes || [];
  const body = $('#nodes-body');
  const seen = new Set();
  let at = body.firstElementChild;
  for (const n of nodes) {
    seen.add(n.id);
    let row = rows.get(n.id);
    if (!row) {
      row = makeRow(n.id);
      rows.set(n.id, row);
      if (rowWatcher) rowWatcher.observe(row.tr);
    }
    updateRow(row, n);
    if (at === row.tr) at = at.nextElementSibling;
    else body.insertBefore(row.tr, at);
  }
  for (const [id, row] of rows) {
    if (!seen.has(id)) {
      if (rowWatcher) rowWatcher.unobserve(row.tr);
      shownRows.delete(row);
      row.tr.remove();
      rows.delete(id);
    }
  }
  $('#nodes-empty').hidden = nodes.length > 0;
  $('#nodes-wrap').hidden = nodes.length === 0;
  applyFilter();
}

function applyFilter() {
  const q = $('#node-search').value.trim().toLowerCase();
  let shown = 0;
  for (const row of rows.values()) {
    const hide = q !== '' && !row.search.includes(q);
    if (row.tr.hidden !== hide) row.tr.hidden = hide;
    if (!hide) shown++;
  }
  $('#no-match').hidden = !(rows.size > 0 && shown === 0);
}

function healthBadge(h, checkingNow) {
  const status = h ? h.status : 'unknown';
  let text = status === 'online' ? '可用' : status === 'offline' ? '不可用' : '待检测';
  if (checkingNow) text = status === 'online' || status === 'offline' ? text + ' · 检测中' : '检测中';
  let tip = '尚未完成首次联网检测';
  if (h && (status === 'online' || status === 'offline') && h.checkedAt && !h.checkedAt.startsWith('0001-')) {
    tip = '最近检测：' + new Date(h.checkedAt).toLocaleString('zh-CN', { hour12: false }) + '；' +
      (status === 'online' ? h.latencyMs + ' ms' : h.error || '');
  }
  return { text, tip, status };
}

function updateFigures(row) {
  row.stale = false;
  const id = row.tr.dataset.id;
  const n = nodeById.get(id);
  if (!n) return;
  const t = page.doc.traffic || {};
  const s = (t.nodes || {})[id] || n.stats || {};
  const rates = n.status === 'running' && !s.available;
  const conn = rates && !s.connectionCountAvailable ? '—' : String(s.connections || 0);
  const key = conn + '|' + (rates ? '' : s.uploadBytesPerSecond + '|' + s.downloadBytesPerSecond) + '|' +
    s.uploadedBytes + '|' + s.downloadedBytes;
  if (key !== row.traffic) {
    row.traffic = key;
    setText(row.cells[0], conn);
    setText(row.cells[1], rates ? '—' : formatRate(s.uploadBytesPerSecond));
    setText(row.cells[2], rates ? '—' : formatRate(s.downloadBytesPerSecond));
    setText(row.cells[3], formatBytes(s.uploadedBytes));
    setText(row.cells[4], formatBytes(s.downloadedBytes));
  }
  const h = ((t.health || {}).nodes || {})[id] || n.health;
  const hk = h ? h.status + '|' + h.checking + '|' + h.checkedAt + '|' + h.latencyMs + '|' + (h.error || '') : '';
  if (hk !== row.healthKey) {
    row.healthKey = hk;
    const b = healthBadge(h, h && h.checking);
    setText(row.health, b.text);
    row.health.className = 'health h-' + b.status + (h && h.checking ? ' checking' : '');
    row.health.title = b.tip;
    row.tr.classList.toggle('offline', b.status === 'offline');
  }
}

export function renderTraffic() {
  const t = page.doc.traffic || {};
  const statsById = t.nodes || {};
  const health = t.health || {};
  let waiting = 0;
  for (const n of page.doc.nodes || []) {
    const s = statsById[n.id] || n.stats || {};
    if (n.status === 'running' && !s.available) waiting++;
  }
  for (const row of rows.values()) {
    if (rowWatcher && !shownRows.has(row)) row.stale = true;
    else updateFigures(row);
  }
  setText($('#sum-conn'), String(t.connections || 0));
  setText($('#sum-up-rate'), formatRate(t.uploadBytesPerSecond));
  setText($('#sum-down-rate'), formatRate(t.downloadBytesPerSecond));
  setText($('#sum-up'), formatBytes(t.uploadedBytes));
  setText($('#sum-down'), formatBytes(t.downloadedBytes));
  setText($('#traffic-pending'), waiting > 0 ? '· ' + waiting + ' 个节点等待统计' : '');
  setText($('#traffic-broken'), page.trafficBroken ? '· 统计连接中断' : '');
  let summary = '可用 ' + (health.online || 0) + ' · 不可用 ' + (health.offline || 0);
  if (health.unknown > 0) summary += ' · 待检测 ' + health.unknown;
  setText($('#health-summary'), summary);
  let schedule = health.enabled ? '每 ' + health.intervalSeconds + ' 秒检测所有节点' : '自动检测已关闭';
  if (health.checking > 0) schedule += ' · 检测中 ' + health.checking;
  setText($('#health-schedule'), schedule);
}

function onRowClick(e) {
  const b = e.target.closest('button[data-act]');
  if (!b) return;
  const id = b.closest('.row').dataset.id;
  const n = nodeById.get(id);
  if (!n) return;
  switch (b.dataset.act) {
    case 'rename':
      return openRename(n);
    case 'toggle':
      return run(b, () => nodeAction(id, n.enabled ? 'stop' : 'start'));
    case 'copy-addr':
      return run(b, async () => {
        const text = '127.0.0.1:' + n.port;
        await copyText(text);
        notice('已复制 ' + text);
      });
    case 'menu': {
      if (isMenuOpenFor(id, b)) return closeMenu();
      const r = b.getBoundingClientRect();
      return openMenu(id, r.right - 200, r.bottom + 4, b);
    }
  }
}

export function wireNodes() {
  $('#node-search').addEventListener('input', applyFilter);
  const body = $('#nodes-body');
  body.addEventListener('click', onRowClick);
  body.addEventListener('contextmenu', (e) => {
    const tr = e.target.closest('#nodes-body .row');
    if (!tr) return;
    e.preventDefault();
    openMenu(tr.dataset.id, e.clientX, e.clientY, $('[data-act="menu"]', tr));
  });
  body.addEventListener('change', (e) => {
    const select = e.target.closest('select.route');
    if (!select) return;
    const id = select.closest('.row').dataset.id;
    run(select, async () => {
      await api('node', { id, action: 'route', route: select.value });
      notice('操作已完成');
    });
  });
  $$('#open-import, #empty-import').forEach((b) => b.addEventListener('click', () => openImport()));
  $('#stop-all').addEventListener('click', (e) => run(e.currentTarget, async () => {
    await api('stop-all', {});
    notice('所有本地代理已停止');
  }));
}
