// The top bar: the global routing mode and the system proxy, applied
// together. A choice being made is not overwritten by a refresh.
import { api, isWindows, page, platform, run } from './core.js';
import { $, el } from './dom.js';
import { notice } from './notice.js';
import { ROUTE_LABELS } from './routes.js';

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

const edit = { proxy: false, routing: false };

export function proxyNeedsNode() {
  const v = $('#proxy-select').value;
  return v === 'auto' || v === 'pac';
}

export function renderTopBar() {
  const doc = page.doc;
  const s = doc.settings || {};
  const routing = $('#routing-select');
  if (!edit.routing) routing.value = ROUTE_LABELS[s.routingMode] ? s.routingMode : 'bypass-cn';
  routing.title = ROUTING_TIPS[routing.value] || '';

  const proxy = $('#proxy-select');
  const nodeSelect = $('#proxy-node-select');
  if (!edit.proxy) {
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

export function wireTopBar() {
  $('#routing-select').addEventListener('change', () => {
    edit.routing = true;
    renderTopBar();
  });
  $('#proxy-select').addEventListener('change', () => {
    edit.proxy = true;
    renderTopBar();
  });
  $('#proxy-node-select').addEventListener('change', () => {
    edit.proxy = true;
  });
  $('#apply-btn').addEventListener('click', (e) => run(e.currentTarget, async () => {
    try {
      if (edit.routing) await api('routing', { mode: $('#routing-select').value });
      if (edit.proxy && platform().systemProxy !== false) {
        await api('proxy', { action: 'mode', mode: $('#proxy-select').value, id: $('#proxy-node-select').value || '' });
      }
    } finally {
      edit.routing = false;
      edit.proxy = false;
    }
    notice('路由及代理方式已应用');
  }));
}
