// The page around the views: what the platform offers, the side bar's
// labels and counts, and leaving the program.
import { api, isWindows, page, platform, run, setConnection } from './core.js';
import { confirmAction } from './dialogs.js';
import { $, $$, setText } from './dom.js';
import { nodeById } from './node_state.js';
import { notice } from './notice.js';
import { proxyNeedsNode } from './topbar.js';

export function renderShell() {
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

  const running = (doc.nodes || []).filter((n) => n.status === 'running').length;
  $$('[data-count="total"]').forEach((e) => setText(e, String(nodeById.size)));
  $$('[data-count="running"]').forEach((e) => setText(e, String(running)));
}

export function wireShell() {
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
}
