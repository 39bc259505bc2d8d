// The nodes of the current state document by id, and the node commands that
// the row buttons and the row menu share.
import { api } from './core.js';
import { confirmAction } from './dialogs.js';
import { notice } from './notice.js';

export const nodeById = new Map();

export function indexNodes(doc) {
  nodeById.clear();
  for (const n of doc.nodes || []) nodeById.set(n.id, n);
}

export async function nodeAction(id, action) {
  if (action === 'delete' && !(await confirmAction('删除这个节点？它的本地代理端口也会停止。'))) return;
  await api('node', { id, action });
  notice(action === 'start' ? '代理已启动，端口固定绑定此节点' : '操作已完成');
}
