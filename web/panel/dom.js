// Small DOM and text helpers shared by every view.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Writes only when the text differs: most refreshes change nothing, and an
// untouched node costs no style or layout work.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The bounds the program enforces, as the browser's own hints on the field.
export function setRange(input, min, max) {
  input.min = String(min);
  input.max = String(max);
}

export function formatBytes(value) {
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

export const formatRate = (v) => formatBytes(v) + '/s';

export async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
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
  } catch {
    ok = false;
  }
  area.remove();
  if (!ok) throw new Error('请手动复制：' + text);
}
