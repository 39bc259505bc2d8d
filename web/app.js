// The panel: reads the state document and drives everything through the
// panel API. Rows are kept per node id so that refreshes touch only what
// changed; thousands of nodes stay responsive.
(function () {
  'use strict';

  const $ = (sel, root = document) => root.querySelector(sel);
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

  const WINDOWS = { os: 'windows', arch: 'amd64', server: false, systemProxy: true, tray: true, desktopAutostart: true };
  const BUSY_PHASES = ['checking', 'downloading', 'validating', 'restarting'];
  const ROUTE_LABELS = { 'bypass-cn': '绕过大陆', blacklist: '黑名单', proxy: '全局' };
  const ROUTING_TIPS = {
    'bypass-cn': '绕过大陆：局域网和中国大陆地址直连，其余走节点',
    blacklist: '黑名单：只有名单内的网站和地址走节点，其余直连',
    proxy: '全局：所有流量都走节点',
  };
  const PROXY_TIPS = {
    unchanged: '不改变：保留 Windows 当前的代理设置',
    clear: '关闭系统代理：清除 Windows 代理设置',
    auto: '指定节点：Windows 系统代理指向所选节点',
    pac: 'PAC 指定节点：Windows 使用所选节点的 PAC 脚本',
  };
  const VIEW_TITLES = {
    nodes: '节点面板', subscriptions: '订阅管理', settings: '全局设置', api: 'AI API / 远程', changelog: '更新日志',
  };
  const SETTINGS_NUMBERS = ['startPort', 'subscribeHours', 'healthInterval', 'maxNodes'];
  const SETTINGS_SWITCHES = ['autoUpdate', 'autoSubscribe', 'autostart', 'openBrowser', 'resumeNodes', 'healthMonitor',
    'autoDeploy', 'autoDownload'];
  const SETTINGS_TEXTS = ['defaultRoute', 'logLevel', 'pacBypass'];

  const page = {
    doc: null,
    token: '',
    importMode: 'links',
    inFlight: 0,
    edit: { settings: false, remote: false, proxy: false, routing: false },
    offline: false,
    exited: false,
    latest: {},
    trafficBusy: false,
    trafficBroken: false,
    changelog: null, // null: not read yet; 'loading'; an array once read
    view: 'nodes',
  };
  const rows = new Map(); // node id -> row record
  const nodeById = new Map();

  // ---- small helpers -------------------------------------------------------

  function platform() {
    return (page.doc && page.doc.platform) || WINDOWS;
  }
  function isWindows() {
    return platform().os === 'windows';
  }

  function formatBytes(value) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let n = Number(value) || 0;
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    if (i === 0) return Math.round(n) + ' B';
    return (n < 100 ? n.toFixed(1) : Math.round(n).toString()) + ' ' + units[i];
  }
  const formatRate = (v) => formatBytes(v) + '/s';
  const routeLabel = (r) => ROUTE_LABELS[r] || '绕过大陆';

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  let noticeTimer = 0;
  function notice(text, isError = false) {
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

  // ---- talking to the program ---------------------------------------------

  async function api(path, body) {
    const res = await fetch('/api/' + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-App-Token': page.token },
      body: JSON.stringify(body || {}),
    });
    let data;
    try {
      data = await res.json();
    } catch (e) {
      throw new Error('后台响应异常，请刷新页面');
    }
    if (!res.ok || (data && data.error !== undefined)) {
      throw new Error((data && data.error) || '操作未完成');
    }
    return data;
  }

  // Every button action: one at a time per button, visibly busy, errors shown,
  // and the state read again afterwards.
  async function run(button, action) {
    if (button && button.disabled) return;
    page.inFlight++;
    let caption = null;
    if (button) {
      button.disabled = true;
      if (button.tagName === 'BUTTON') {
        caption = button.textContent;
        button.textContent = '处理中…';
      }
    }
    try {
      await action();
    } catch (e) {
      notice(e && e.message ? e.message : String(e), true);
    } finally {
      if (button) {
        if (caption !== null) button.textContent = caption;
        button.disabled = false;
      }
      page.inFlight--;
      refresh();
    }
  }

  async function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch (e) {
        // fall through to the legacy way
      }
    }
    // A modal dialog makes the rest of the page inert: the helper must live in it.
    const host = document.querySelector('dialog[open]') || document.body;
    const area = el('textarea', 'offscreen');
    area.value = text;
    area.setAttribute('readonly', '');
    host.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    if (!ok) throw new Error('请手动复制：' + text);
  }

  // ---- refresh cycle -------------------------------------------------------

  function setConnection(text, cls) {
    const label = $('#conn-label');
    setText(label, text);
    label.className = 'conn ' + cls;
  }

  function quietEnough() {
    if (page.inFlight > 0 || document.hidden) return false;
    if (document.querySelector('dialog[open]') || !$('#row-menu').hidden) return false;
    const f = document.activeElement;
    return !(f && (f.tagName === 'INPUT' || f.tagName === 'TEXTAREA' || f.tagName === 'SELECT'));
  }

  async function refresh() {
    if (page.exited) return;
    let doc;
    try {
      const res = await fetch('/api/state', { cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      doc = await res.json();
    } catch (e) {
      page.offline = true;
      if (!page.exited) setConnection('后台已断开', 'down');
      return;
    }
    if (page.exited) return;
    page.offline = false;
    setConnection('后台运行中', 'up');
    if (page.doc && doc.version !== page.doc.version) {
      location.reload();
      return;
    }
    const first = !page.doc;
    page.doc = doc;
    page.token = doc.token || '';
    const begin = performance.now();
    render();
    // Visible in the browser's performance timeline (and read by bench/).
    if (first) performance.measure('nodeharbor:first-render', { start: begin, end: performance.now() });
  }

  async function refreshTraffic() {
    if (page.trafficBusy || document.hidden || !page.doc || page.exited) return;
    page.trafficBusy = true;
    try {
      const res = await fetch('/api/traffic', { cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      const traffic = await res.json();
      page.doc.traffic = traffic;
      page.trafficBroken = false;
      renderTraffic();
    } catch (e) {
      page.trafficBroken = true;
      setText($('#traffic-broken'), '· 统计连接中断');
    } finally {
      page.trafficBusy = false;
    }
  }

  // ---- rendering -----------------------------------------------------------

  function render() {
    const doc = page.doc;
    const plat = platform();
    const windows = isWindows();
    document.body.classList.toggle('not-windows', !windows);
    document.body.classList.toggle('no-system-proxy', !plat.systemProxy);
    $$('.win-only').forEach((e) => {
      e.hidden = !windows || (e.id === 'proxy-node-field' && !proxyNeedsNode());
    });
    let label = 'Windows 工作空间';
    if (plat.os === 'darwin') label = 'macOS · Apple Silicon';
    else if (plat.server) label = 'Linux ' + String(plat.arch || '').toUpperCase() + ' · 服务端';
    else if (!windows) label = 'Linux ' + String(plat.arch || '').toUpperCase();
    setText($('#workspace-label'), label);
    setText($('#usage-hint'), windows
      ? '启动节点后，在浏览器或应用里把代理设为 127.0.0.1 和节点端口（HTTP 与 SOCKS5 共用），或在顶栏把系统代理指向节点。'
      : '启动节点后，在本地应用里把 HTTP 或 SOCKS5 代理设为节点的本地地址，或使用 curl：curl -x http://127.0.0.1:端口 https://example.com');
    setText($('#side-version'), doc.version || '');

    nodeById.clear();
    for (const n of doc.nodes || []) nodeById.set(n.id, n);
    const running = (doc.nodes || []).filter((n) => n.status === 'running').length;
    $$('[data-count="total"]').forEach((e) => setText(e, String(nodeById.size)));
    $$('[data-count="running"]').forEach((e) => setText(e, String(running)));

    renderTopBar();
    renderNodes();
    renderTraffic();
    renderSubscriptions();
    renderSettings();
    renderCores();
    renderEvents();
    renderApi();
    renderUpdate();
  }

  function proxyNeedsNode() {
    const v = $('#proxy-select').value;
    return v === 'auto' || v === 'pac';
  }

  function renderTopBar() {
    const doc = page.doc;
    const s = doc.settings || {};
    const routing = $('#routing-select');
    if (!page.edit.routing) routing.value = ROUTE_LABELS[s.routingMode] ? s.routingMode : 'bypass-cn';
    routing.title = ROUTING_TIPS[routing.value] || '';

    const proxy = $('#proxy-select');
    const nodeSelect = $('#proxy-node-select');
    if (!page.edit.proxy) {
      proxy.value = PROXY_TIPS[s.systemProxyMode] ? s.systemProxyMode : 'unchanged';
      const options = (doc.nodes || []).filter((n) => n.status === 'running');
      nodeSelect.replaceChildren(...options.map((n) => {
        const o = el('option', '', n.name + ' · ' + n.port);
        o.value = n.id;
        return o;
      }));
      if (s.systemProxyNode) nodeSelect.value = s.systemProxyNode;
    }
    let current = '当前未启用系统代理';
    if (doc.systemPAC) current = '当前 PAC：' + doc.systemPAC;
    else if (doc.systemProxyEnabled && doc.systemProxy) current = '当前系统代理：' + doc.systemProxy;
    proxy.title = (PROXY_TIPS[proxy.value] || '') + '\n' + current;
    $('#proxy-node-field').hidden = !isWindows() || !proxyNeedsNode();
  }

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
    const route = ['inherit', 'blacklist', 'proxy', 'bypass-cn'].includes(n.route) ? n.route : 'inherit';
    if (row.route.value !== route) row.route.value = route;
    setText(row.toggle, n.enabled ? '停止' : '启动');
    row.toggle.classList.toggle('primary', !n.enabled);
    row.search = [n.name, n.protocol, n.server, n.port].join(' ').toLowerCase();
  }

  function renderNodes() {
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

  function renderTraffic() {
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

  function renderSubscriptions() {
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

  function renderSettings() {
    const doc = page.doc;
    const form = $('#settings-form');
    const editable = doc.settingsEditable !== false;
    $('#save-settings').disabled = !editable;
    $('#save-remote').disabled = !editable;
    if (page.edit.settings) return;
    const s = doc.settings || {};
    for (const k of SETTINGS_NUMBERS) form.elements[k].value = s[k] ?? '';
    for (const k of SETTINGS_SWITCHES) form.elements[k].checked = !!s[k];
    for (const k of SETTINGS_TEXTS) form.elements[k].value = s[k] ?? '';
  }

  function renderCores() {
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
      if (page.latest[c.engine]) version += ' · 最新 ' + page.latest[c.engine];
      setText($('.core-version', card), version);
      const update = $('[data-act="core-update"]', card);
      if (update.textContent !== '处理中…') update.disabled = !!page.doc.updating;
    }
  }

  function renderEvents() {
    const events = page.doc.events || [];
    const list = $('#events');
    const items = events.length ? events.slice().reverse() : ['暂无记录'];
    list.replaceChildren(...items.map((e) => el('li', '', e)));
    setText($('#root-dir'), '运行目录：' + (page.doc.root || ''));
  }

  function apiBase() {
    const doc = page.doc;
    return doc.localAccess === false ? location.origin + '/api/v1/' : 'http://127.0.0.1:' + doc.panelPort + '/api/v1/';
  }

  function renderApi() {
    const doc = page.doc;
    setText($('#api-base'), apiBase());
    const r = doc.remote || {};
    setText($('#access-note'), r.running ? '本机免登录 · 远程需认证' : '本机免登录');
    let line = '远程访问已关闭。本机仍可免登录使用面板和 API。';
    if (r.error) line = r.error;
    else if (r.running) line = '远程 ' + String(r.scheme || 'https').toUpperCase() + ' 已开启，端口 ' + r.port + '；需要账号密码。';
    setText($('#remote-status'), line);
    $('#remote-status').classList.toggle('error-text', !!r.error);
    const form = $('#remote-form');
    const windows = isWindows();
    form.elements.certFile.placeholder = windows ? 'C:\\nodeharbor\\remote-cert.pem' : '/etc/nodeharbor/remote-cert.pem';
    form.elements.keyFile.placeholder = windows ? 'C:\\nodeharbor\\remote-key.pem' : '/etc/nodeharbor/remote-key.pem';
    if (page.edit.remote) return;
    form.elements.enabled.checked = !!r.enabled;
    form.elements.scheme.value = r.scheme === 'http' ? 'http' : 'https';
    form.elements.port.value = r.port || 15061;
    form.elements.username.value = r.username || '';
    form.elements.certFile.value = r.certFile || '';
    form.elements.keyFile.value = r.keyFile || '';
  }

  function renderUpdate() {
    const doc = page.doc;
    const u = doc.appUpdate || {};
    const busy = BUSY_PHASES.includes(u.phase);
    let title = '当前 v' + doc.version;
    if (u.available) title += ' · 可更新至 v' + u.latest;
    setText($('#update-title'), title);
    setText($('#update-message'), u.message || '检查程序更新，保留节点和流量记录。');
    const check = $('#update-check');
    const apply = $('#update-apply');
    if (check.textContent !== '处理中…') check.disabled = busy;
    if (apply.textContent !== '处理中…') apply.disabled = busy;
    apply.hidden = !(u.available && !busy);
  }

  async function showChangelog() {
    if (Array.isArray(page.changelog) || page.changelog === 'loading') return;
    const box = $('#changelog');
    page.changelog = 'loading';
    box.replaceChildren(el('p', 'muted', '正在读取更新日志…'));
    try {
      const res = await fetch('/changelog.json?v=0.4.4');
      if (!res.ok) throw new Error(String(res.status));
      const entries = await res.json();
      if (!Array.isArray(entries)) throw new Error('format');
      page.changelog = entries;
    } catch (e) {
      page.changelog = null; // the next click on the view tries again
      box.replaceChildren(el('p', 'error-text', '更新日志读取失败，请重新点击左侧“更新日志”。'));
      return;
    }
    const current = page.doc ? page.doc.version : '';
    box.replaceChildren(...page.changelog.map((entry) => {
      const card = el('article', 'card release');
      const head = el('div', 'release-head');
      head.append(el('h3', '', 'v' + entry.version));
      if (entry.version === current) head.append(el('span', 'badge current', '当前版本'));
      if (entry.date) head.append(el('span', 'muted', entry.date));
      const list = el('ul');
      for (const c of entry.changes || []) list.append(el('li', '', c));
      card.append(head, list);
      return card;
    }));
  }

  // ---- views ---------------------------------------------------------------

  function showView(view) {
    page.view = view;
    for (const b of $$('.nav-item')) {
      if (b.dataset.view === view) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    for (const v of Object.keys(VIEW_TITLES)) $('#view-' + v).hidden = v !== view;
    setText($('#view-title'), VIEW_TITLES[view]);
    if (view === 'changelog') showChangelog();
  }

  // ---- dialogs -------------------------------------------------------------

  function openDialog(dialog) {
    closeMenu();
    if (!dialog.open) dialog.showModal();
  }
  function closeDialog(dialog) {
    if (dialog.open) dialog.close();
  }

  function confirmAction(text) {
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

  function setImportMode(mode) {
    if (mode === 'v2rayn' && !isWindows()) mode = 'links';
    page.importMode = mode;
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

  function openImport(mode) {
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
    const mode = page.importMode;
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

  let renameId = '';
  function openRename(id) {
    const n = nodeById.get(id);
    if (!n) return;
    renameId = id;
    $('#rename-input').value = n.name;
    openDialog($('#rename-dialog'));
    $('#rename-input').select();
  }

  async function openShare(id) {
    const result = await api('node/share', { id });
    setText($('#share-name'), result.name);
    $('#share-url').value = result.url;
    drawQr($('#share-qr'), result.url);
    openDialog($('#share-dialog'));
    $('#share-copy').focus();
  }

  function drawQr(canvas, text) {
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    canvas.hidden = typeof window.qrcode !== 'function';
    if (canvas.hidden) return;
    let qr;
    try {
      qr = window.qrcode(0, 'M');
      qr.addData(text, 'Byte');
      qr.make();
    } catch (e) {
      // Longer than a QR code holds: the text link still works.
      canvas.hidden = true;
      return;
    }
    const count = qr.getModuleCount();
    const quiet = 4;
    const cell = Math.max(1, Math.floor(canvas.width / (count + quiet * 2)));
    const offset = Math.floor((canvas.width - cell * count) / 2);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = '#000000';
    for (let r = 0; r < count; r++) {
      for (let c = 0; c < count; c++) {
        if (qr.isDark(r, c)) ctx.fillRect(offset + c * cell, offset + r * cell, cell, cell);
      }
    }
    canvas.dataset.modules = String(count);
  }

  async function showLog(engine, id) {
    const result = await api('log', { engine, id: id || '' });
    setText($('#log-title'), (engine === 'xray' ? 'Xray' : 'sing-box') + ' 核心日志');
    $('#log-text').textContent = result.text || '';
    openDialog($('#log-dialog'));
    const pre = $('#log-text');
    pre.scrollTop = pre.scrollHeight;
    pre.focus();
  }

  // ---- row actions and menu ------------------------------------------------

  async function nodeAction(id, action) {
    if (action === 'delete' && !(await confirmAction('删除这个节点？它的本地代理端口也会停止。'))) return;
    await api('node', { id, action });
    notice(action === 'start' ? '代理已启动，端口固定绑定此节点' : '操作已完成');
  }

  let menuFor = '';
  let menuOpener = null;
  let menuOpenedAt = 0;

  function closeMenu() {
    const menu = $('#row-menu');
    if (menu.hidden) return;
    menu.hidden = true;
    menuFor = '';
    if (menuOpener && menu.contains(document.activeElement)) menuOpener.focus();
    menuOpener = null;
  }

  function menuItems(n) {
    const canProxy = platform().systemProxy !== false;
    const running = n.status === 'running';
    return [
      { label: '分享链接', act: 'share' },
      { label: '立即检测可用性', act: 'test' },
      { label: '设为系统代理', act: 'set-proxy', hidden: !canProxy, disabled: !running },
      { label: '设为系统 PAC', act: 'set-pac', hidden: !canProxy, disabled: !running },
      { label: '复制 PAC 地址', act: 'copy-pac', disabled: !(n.port > 0) },
      { label: '重新分配端口', act: 'reassign', disabled: !!n.enabled },
      { label: '查看核心日志', act: 'log' },
      { label: '删除节点', act: 'delete', danger: true },
    ];
  }

  function openMenu(id, x, y, opener) {
    const n = nodeById.get(id);
    if (!n) return;
    const menu = $('#row-menu');
    menu.replaceChildren(...menuItems(n).filter((i) => !i.hidden).map((i) => {
      const b = el('button', 'menu-item' + (i.danger ? ' danger' : ''), i.label);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.dataset.menuAct = i.act;
      b.disabled = !!i.disabled;
      return b;
    }));
    menuFor = id;
    menuOpener = opener;
    menuOpenedAt = performance.now();
    menu.hidden = false;
    menu.style.maxHeight = Math.max(0, window.innerHeight - 16) + 'px';
    const w = menu.offsetWidth;
    const h = Math.min(menu.offsetHeight, window.innerHeight - 16);
    menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + 'px';
    const first = $('.menu-item:not([disabled])', menu);
    if (first) first.focus({ preventScroll: true });
  }

  async function menuAction(act, id) {
    const n = nodeById.get(id);
    if (!n) return;
    switch (act) {
      case 'share':
        return openShare(id);
      case 'test': {
        const r = await api('test', { id });
        notice('节点可用：' + r.latencyMs + ' ms');
        return;
      }
      case 'set-proxy':
        await api('proxy', { action: 'set', id });
        notice('系统代理已启用，支持系统代理的浏览器和应用现在使用此节点');
        return;
      case 'set-pac':
        await api('proxy', { action: 'set-pac', id });
        notice('系统 PAC 已启用');
        return;
      case 'copy-pac':
        await copyText(n.pacUrl);
        notice('PAC 地址已复制');
        return;
      case 'reassign':
        return nodeAction(id, 'reassign');
      case 'log':
        return showLog(n.engine, id);
      case 'delete':
        return nodeAction(id, 'delete');
    }
  }

  // ---- wiring --------------------------------------------------------------

  function wire() {
    $$('.nav-item').forEach((b) => b.addEventListener('click', () => showView(b.dataset.view)));
    $('#node-search').addEventListener('input', applyFilter);

    const body = $('#nodes-body');
    body.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b) return;
      const id = b.closest('.row').dataset.id;
      const n = nodeById.get(id);
      if (!n) return;
      switch (b.dataset.act) {
        case 'rename':
          return openRename(id);
        case 'toggle':
          return run(b, () => nodeAction(id, n.enabled ? 'stop' : 'start'));
        case 'copy-addr':
          return run(b, async () => {
            const text = '127.0.0.1:' + n.port;
            await copyText(text);
            notice('已复制 ' + text);
          });
        case 'menu': {
          if (menuFor === id && menuOpener === b) return closeMenu();
          const r = b.getBoundingClientRect();
          return openMenu(id, r.right - 200, r.bottom + 4, b);
        }
      }
    });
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

    const menu = $('#row-menu');
    menu.addEventListener('click', (e) => {
      const b = e.target.closest('[data-menu-act]');
      if (!b || b.disabled) return;
      const id = menuFor;
      const opener = menuOpener;
      closeMenu();
      run(opener, () => menuAction(b.dataset.menuAct, id));
    });
    menu.addEventListener('keydown', (e) => {
      const items = $$('.menu-item:not([disabled])', menu);
      const i = items.indexOf(document.activeElement);
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const next = e.key === 'ArrowDown' ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
        if (items[next]) items[next].focus();
      } else if (e.key === 'Tab') {
        closeMenu();
      }
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !menu.hidden) {
        e.preventDefault();
        closeMenu();
      }
    });
    // The scroll that brought the row into view may land just after the click.
    window.addEventListener('scroll', () => {
      if (performance.now() - menuOpenedAt > 200) closeMenu();
    }, true);
    window.addEventListener('resize', closeMenu);
    document.addEventListener('click', (e) => {
      if (!menu.hidden && !e.target.closest('button')) closeMenu();
    });

    // Top bar.
    $('#routing-select').addEventListener('change', () => {
      page.edit.routing = true;
      renderTopBar();
    });
    $('#proxy-select').addEventListener('change', () => {
      page.edit.proxy = true;
      renderTopBar();
    });
    $('#proxy-node-select').addEventListener('change', () => {
      page.edit.proxy = true;
    });
    $('#apply-btn').addEventListener('click', (e) => run(e.currentTarget, async () => {
      try {
        if (page.edit.routing) await api('routing', { mode: $('#routing-select').value });
        if (page.edit.proxy && platform().systemProxy !== false) {
          await api('proxy', { action: 'mode', mode: $('#proxy-select').value, id: $('#proxy-node-select').value || '' });
        }
      } finally {
        page.edit.routing = false;
        page.edit.proxy = false;
      }
      notice('路由及代理方式已应用');
    }));

    // Node list.
    $('#open-import').addEventListener('click', () => openImport());
    $('#empty-import').addEventListener('click', () => openImport());
    $('#add-subscription').addEventListener('click', () => openImport('subscription'));
    $('#stop-all').addEventListener('click', (e) => run(e.currentTarget, async () => {
      await api('stop-all', {});
      notice('所有本地代理已停止');
    }));

    // Subscriptions.
    $('#sub-list').addEventListener('click', (e) => {
      const b = e.target.closest('[data-act="refresh-sub"]');
      if (!b) return;
      const id = b.closest('.sub-card').dataset.id;
      run(b, async () => {
        const r = await api('subscription/refresh', { id });
        notice('订阅已更新，共 ' + r.count + ' 个节点');
      });
    });

    // Settings.
    const settings = $('#settings-form');
    const markSettings = () => {
      page.edit.settings = true;
    };
    settings.addEventListener('input', markSettings);
    settings.addEventListener('change', markSettings);
    settings.addEventListener('submit', (e) => {
      e.preventDefault();
      run($('#save-settings'), async () => {
        const f = settings.elements;
        const body = {};
        for (const k of SETTINGS_NUMBERS) body[k] = Number(f[k].value);
        for (const k of SETTINGS_SWITCHES) body[k] = f[k].checked;
        for (const k of SETTINGS_TEXTS) body[k] = f[k].value;
        await api('settings', body);
        page.edit.settings = false;
        notice('全局设置已保存');
      });
    });
    $('#core-cards').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b) return;
      const engine = b.closest('[data-engine]').dataset.engine;
      if (b.dataset.act === 'core-check') {
        run(b, async () => {
          const r = await api('core/check', { engine });
          page.latest[engine] = r.version;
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

    // API and remote access.
    $('#copy-ai').addEventListener('click', (e) => run(e.currentTarget, async () => {
      const base = apiBase();
      const local = page.doc.localAccess !== false;
      const text = '请使用 nodeharbor API 管理本机代理。基础地址：' + base +
        (local ? '。本机无需认证。' : '。使用面板账号密码（HTTP Basic）认证。') +
        '请先阅读 ' + base + 'guide 和 ' + base + 'openapi.json，再 GET ' + base +
        'nodes 获取节点 id；除非我明确要求，默认不要修改系统代理。';
      await copyText(text);
      notice('AI 接入说明已复制');
    }));
    const remote = $('#remote-form');
    const markRemote = () => {
      page.edit.remote = true;
    };
    remote.addEventListener('input', markRemote);
    remote.addEventListener('change', markRemote);
    remote.addEventListener('submit', (e) => {
      e.preventDefault();
      run($('#save-remote'), async () => {
        const f = remote.elements;
        await api('remote', {
          remote: {
            enabled: f.enabled.checked,
            scheme: f.scheme.value,
            port: Number(f.port.value),
            username: f.username.value.trim(),
            certFile: f.certFile.value.trim(),
            keyFile: f.keyFile.value.trim(),
          },
          password: f.password.value,
        });
        f.password.value = '';
        page.edit.remote = false;
        notice('远程设置已保存');
      });
    });

    // Self-update.
    $('#update-check').addEventListener('click', (e) => run(e.currentTarget, async () => {
      const r = await api('app-update/check', {});
      notice(r.message || '已检查更新');
    }));
    $('#update-apply').addEventListener('click', (e) => run(e.currentTarget, async () => {
      await api('app-update/apply', {});
      notice('更新已开始，下载期间代理继续运行；后台重启后页面自动恢复。');
    }));

    // Exit.
    $('#exit-btn').addEventListener('click', (e) => run(e.currentTarget, async () => {
      if (!(await confirmAction('退出 nodeharbor 后台？所有由它提供的代理都会停止。'))) return;
      await api('shutdown', {});
      page.exited = true;
      const plat = platform();
      let text = '后台已退出。双击 nodeharbor.exe 可再次启动';
      if (plat.os === 'darwin') text = '后台已退出，使用 launchctl kickstart 可再次启动';
      else if (plat.server) text = '后台已退出。控制台运行 sudo nodeharborctl start 可再次启动';
      notice(text);
      setConnection('后台已退出', 'down');
    }));

    // Dialogs: close buttons, import tabs, forms.
    $$('dialog [data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(b.closest('dialog'))));
    $$('dialog').forEach((d) => d.addEventListener('click', (e) => {
      if (e.target === d) closeDialog(d); // a click on the backdrop
    }));
    $$('#import-dialog .tab').forEach((t) => t.addEventListener('click', () => setImportMode(t.dataset.mode)));
    $('#import-dialog .tabs').addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      const tabs = $$('#import-dialog .tab').filter((t) => !t.hidden);
      const i = tabs.findIndex((t) => t.dataset.mode === page.importMode);
      const next = tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      setImportMode(next.dataset.mode);
      next.focus();
    });
    $('#import-form').addEventListener('submit', (e) => e.preventDefault());
    $('#import-confirm').addEventListener('click', (e) => run(e.currentTarget, submitImport));
    $('#rename-form').addEventListener('submit', (e) => {
      e.preventDefault();
      run($('#rename-save'), async () => {
        const name = $('#rename-input').value.trim();
        if (!name) throw new Error('请填写节点名称');
        await api('node/rename', { id: renameId, name });
        closeDialog($('#rename-dialog'));
        notice('节点名称已保存');
      });
    });
    $('#share-copy').addEventListener('click', async () => {
      const area = $('#share-url');
      try {
        await copyText(area.value);
        notice('分享链接已复制');
      } catch (e) {
        area.focus();
        area.select();
        notice('请复制已选中的链接', true);
      }
    });
  }

  function start() {
    wire();
    setImportMode(isWindows() ? 'v2rayn' : 'links');
    refresh();
    setInterval(() => {
      if (quietEnough()) refresh();
    }, 5000);
    setInterval(refreshTraffic, 1000);
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && quietEnough()) refresh();
    });
  }

  // Exposed for the load measurement in bench/; the panel itself does not use it.
  window.nodeharborPanel = {
    renderState: (doc) => {
      page.doc = doc;
      render();
    },
    renderTraffic: (traffic) => {
      page.doc.traffic = traffic;
      renderTraffic();
    },
  };

  start();
})();
