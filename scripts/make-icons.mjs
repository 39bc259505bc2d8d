// Renders web/icon.svg into web/icon.png (256 px) and web/app.ico (16, 32,
// 48 and 256 px, PNG entries) with the system Chromium. Run after changing
// the SVG: node scripts/make-icons.mjs (needs `npm ci` in tests/e2e).
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');
const svg = readFileSync(join(web, 'icon.svg'), 'utf8');
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage();

async function render(size) {
  await page.setViewportSize({ width: size, height: size });
  const img = svg.replace('width="64" height="64"', `width="${size}" height="${size}"`);
  await page.setContent(`<html><body style="margin:0;background:transparent">${img}</body></html>`);
  return page.locator('svg').screenshot({ omitBackground: true });
}

const sizes = [16, 32, 48, 256];
const pngs = [];
for (const s of sizes) pngs.push(await render(s));
await browser.close();
writeFileSync(join(web, 'icon.png'), pngs[sizes.indexOf(256)]);

// ICO: header, one directory entry per image, then the PNG data.
const header = Buffer.alloc(6);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);
header.writeUInt16LE(sizes.length, 4);
let offset = 6 + 16 * sizes.length;
const entries = sizes.map((s, i) => {
  const e = Buffer.alloc(16);
  e.writeUInt8(s >= 256 ? 0 : s, 0);
  e.writeUInt8(s >= 256 ? 0 : s, 1);
  e.writeUInt16LE(1, 4); // colour planes
  e.writeUInt16LE(32, 6); // bits per pixel
  e.writeUInt32LE(pngs[i].length, 8);
  e.writeUInt32LE(offset, 12);
  offset += pngs[i].length;
  return e;
});
writeFileSync(join(web, 'app.ico'), Buffer.concat([header, ...entries, ...pngs]));
console.log('icon.png and app.ico written');
