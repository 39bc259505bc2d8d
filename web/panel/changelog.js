// The change log view: the program's own update box and the release notes,
// read once when the view is first shown.
import { api, page, run } from './core.js';
import { $, el, setText } from './dom.js';
import { onViewShown } from './nav.js';
import { notice } from './notice.js';
import { version } from './program.js';

// The self-update phases during which neither button may start another.
const BUSY_PHASES = ['checking', 'downloading', 'validating', 'restarting'];

let changelog = null; // null: not read yet; 'loading'; an array once read

export function renderUpdate() {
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
  if (Array.isArray(changelog) || changelog === 'loading') return;
  const box = $('#changelog');
  changelog = 'loading';
  box.replaceChildren(el('p', 'muted', '正在读取更新日志…'));
  try {
    const res = await fetch('/changelog.json?v=' + version);
    if (!res.ok) throw new Error(String(res.status));
    const entries = await res.json();
    if (!Array.isArray(entries)) throw new Error('format');
    changelog = entries;
  } catch {
    changelog = null; // the next click on the view tries again
    box.replaceChildren(el('p', 'error-text', '更新日志读取失败，请重新点击左侧“更新日志”。'));
    return;
  }
  const current = page.doc ? page.doc.version : '';
  box.replaceChildren(...changelog.map((entry) => {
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

export function wireChangelog() {
  onViewShown('changelog', showChangelog);
  $('#update-check').addEventListener('click', (e) => run(e.currentTarget, async () => {
    const r = await api('app-update/check', {});
    notice(r.message || '已检查更新');
  }));
  $('#update-apply').addEventListener('click', (e) => run(e.currentTarget, async () => {
    await api('app-update/apply', {});
    notice('更新已开始，下载期间代理继续运行；后台重启后页面自动恢复。');
  }));
}
