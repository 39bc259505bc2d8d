// The row menu ("⋯" or a right click on a row): the less frequent node
// commands, driven by the keyboard as well.
import { api, platform, run } from './core.js';
import { beforeDialogOpens } from './dialogs.js';
import { $, $$, copyText, el } from './dom.js';
import { showLog } from './log.js';
import { openShare } from './node_dialogs.js';
import { nodeAction, nodeById } from './node_state.js';
import { notice } from './notice.js';

let menuFor = '';
let menuOpener = null;
let menuOpenedAt = 0;

export function isMenuOpenFor(id, opener) {
  return menuFor === id && menuOpener === opener;
}

export function closeMenu() {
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

export function openMenu(id, x, y, opener) {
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

export function wireMenu() {
  beforeDialogOpens(closeMenu);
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
}
