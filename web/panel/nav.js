// The side navigation: one view shown at a time.
import { $, $$, setText } from './dom.js';

const VIEW_TITLES = {
  nodes: '节点面板', subscriptions: '订阅管理', settings: '全局设置', api: 'AI API / 远程', changelog: '更新日志',
};

// A view that loads something when it is first looked at registers here.
const onShow = new Map();
export function onViewShown(view, fn) {
  onShow.set(view, fn);
}

export function showView(view) {
  for (const b of $$('.nav-item')) {
    if (b.dataset.view === view) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  for (const v of Object.keys(VIEW_TITLES)) $('#view-' + v).hidden = v !== view;
  setText($('#view-title'), VIEW_TITLES[view]);
  const fn = onShow.get(view);
  if (fn) fn();
}

export function wireNav() {
  $$('.nav-item').forEach((b) => b.addEventListener('click', () => showView(b.dataset.view)));
}
