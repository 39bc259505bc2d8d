// The panel's shared core: the state document and its refresh, the calls to
// the panel API and the wrapper every button action runs in.
import { $, setText } from './dom.js';
import { notice } from './notice.js';

// What the panel assumes until the first state document says otherwise.
const WINDOWS = { os: 'windows', arch: 'amd64', server: false, systemProxy: true, tray: true, desktopAutostart: true };

export const page = {
  doc: null,
  token: '',
  inFlight: 0,
  offline: false,
  exited: false,
  trafficBusy: false,
  trafficBroken: false,
};

// Set once by main.js: the whole page from page.doc, and the traffic figures.
const renderers = { state: () => {}, traffic: () => {} };
export function setRenderers(state, traffic) {
  renderers.state = state;
  renderers.traffic = traffic;
}
export const renderState = () => renderers.state();
export const renderTraffic = () => renderers.traffic();

export function platform() {
  return (page.doc && page.doc.platform) || WINDOWS;
}
export function isWindows() {
  return platform().os === 'windows';
}

export async function api(path, body) {
  const res = await fetch('/api/' + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-App-Token': page.token },
    body: JSON.stringify(body || {}),
  });
  let data;
  try {
    data = await res.json();
  } catch {
    throw new Error('后台响应异常，请刷新页面');
  }
  if (!res.ok || (data && data.error !== undefined)) {
    throw new Error((data && data.error) || '操作未完成');
  }
  return data;
}

// Every button action: one at a time per button, visibly busy, errors shown,
// and the state read again afterwards.
export async function run(button, action) {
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

export function setConnection(text, cls) {
  const label = $('#conn-label');
  setText(label, text);
  label.className = 'conn ' + cls;
}

// A periodic refresh waits while the user is in the middle of something.
export function quietEnough() {
  if (page.inFlight > 0 || document.hidden) return false;
  if (document.querySelector('dialog[open]') || !$('#row-menu').hidden) return false;
  const f = document.activeElement;
  return !(f && (f.tagName === 'INPUT' || f.tagName === 'TEXTAREA' || f.tagName === 'SELECT'));
}

export async function refresh() {
  if (page.exited) return;
  let doc;
  try {
    const res = await fetch('/api/state', { cache: 'no-store' });
    if (!res.ok) throw new Error(String(res.status));
    doc = await res.json();
  } catch {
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
  renderState();
  // Visible in the browser's performance timeline (and read by bench/).
  if (first) performance.measure('nodeharbor:first-render', { start: begin, end: performance.now() });
}

export async function refreshTraffic() {
  if (page.trafficBusy || document.hidden || !page.doc || page.exited) return;
  page.trafficBusy = true;
  try {
    const res = await fetch('/api/traffic', { cache: 'no-store' });
    if (!res.ok) throw new Error(String(res.status));
    const traffic = await res.json();
    page.doc.traffic = traffic;
    page.trafficBroken = false;
    renderTraffic();
  } catch {
    page.trafficBroken = true;
    setText($('#traffic-broken'), '· 统计连接中断');
  } finally {
    page.trafficBusy = false;
  }
}
