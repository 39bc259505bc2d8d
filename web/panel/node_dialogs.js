// The rename and share dialogs of a node.
import { api, run } from './core.js';
import { closeDialog, openDialog } from './dialogs.js';
import { $, copyText, setText } from './dom.js';
import { notice } from './notice.js';
import { kNodeNameMaxLength } from './program.js';

let renameId = '';

export function openRename(n) {
  renameId = n.id;
  $('#rename-input').value = n.name;
  openDialog($('#rename-dialog'));
  $('#rename-input').select();
}

export async function openShare(id) {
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
  } catch {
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

export function wireNodeDialogs() {
  $('#rename-input').maxLength = kNodeNameMaxLength;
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
    } catch {
      area.focus();
      area.select();
      notice('请复制已选中的链接', true);
    }
  });
}
