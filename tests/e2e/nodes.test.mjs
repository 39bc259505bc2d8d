// The node view as a person uses it: import, start, stop, rename, share,
// route, delete, search; each step checked on the page and in the program.
import assert from 'node:assert/strict';
import { after, before, beforeEach, afterEach, test } from 'node:test';
import { Program, launchBrowser, links, noticeText, openPanel, rowOf, until } from './support.mjs';

let browser;
let program;
let page;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});
beforeEach(async () => {
  program = await Program.start();
  page = await openPanel(browser, program);
});
afterEach(async () => {
  assert.deepEqual(page.errors, []);
  await page.context().close();
  await program.stop();
});

async function importLinks(text) {
  await page.locator('#open-import').click();
  // The Linux edition opens on the links tab; the v2rayN tab is Windows-only.
  await page.locator('#import-text').waitFor();
  assert.equal(await page.locator('.tab[data-mode="v2rayn"]').isVisible(), false);
  assert.equal(await page.locator('#import-confirm').textContent(), '导入节点');
  await page.locator('#import-text').fill(text);
  await page.locator('#import-confirm').click();
}

test('import, start and stop a node', async () => {
  assert.equal(await page.locator('#nodes-empty').isVisible(), true);
  await importLinks([links.socks('港口 A'), links.http('港口 B')].join('\n'));
  await noticeText(page, '已导入 2 个节点，点击「启动」即可使用');
  assert.equal(await page.locator('#import-dialog').isVisible(), false);

  const row = rowOf(page, '港口 A');
  await row.waitFor();
  assert.equal(await row.locator('.no-port').textContent(), '启动后分配');
  assert.equal(await row.locator('.no-port').isVisible(), true);
  assert.equal(await row.locator('.status').textContent(), '未启动');
  assert.equal(await row.locator('.cell').nth(2).textContent(), 'SOCKS');
  for (const sel of ['#view-nodes [data-count="total"]', '.nav [data-count="total"]', '.list-head [data-count="total"]']) {
    assert.equal(await page.locator(sel).first().textContent(), '2', sel);
  }

  // Without a port the PAC address cannot be copied.
  await row.locator('[data-act="menu"]').click();
  assert.equal(await page.locator('[data-menu-act="copy-pac"]').isDisabled(), true);
  assert.equal(await page.locator('[data-menu-act="reassign"]').isDisabled(), false);
  // The Linux edition has no system proxy: those entries are absent.
  assert.equal(await page.locator('[data-menu-act="set-proxy"]').count(), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#row-menu').isVisible(), false);

  await row.locator('[data-act="toggle"]').click();
  await noticeText(page, '代理已启动，端口固定绑定此节点');
  const started = (await program.state()).nodes.find((n) => n.name === '港口 A');
  assert.equal(started.enabled, true);
  assert.ok(started.port > 0);
  await until(async () => (await row.locator('.status').textContent()) === '运行中', 'running status');
  assert.equal(await row.locator('.addr').textContent(), '127.0.0.1:' + started.port);
  assert.equal(await row.locator('[data-act="toggle"]').textContent(), '停止');
  assert.equal(await page.locator('#view-nodes [data-count="running"]').textContent(), '1');

  // The address button copies the local address.
  await row.locator('.addr').click();
  await noticeText(page, '已复制 127.0.0.1:' + started.port);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '127.0.0.1:' + started.port);

  await row.locator('[data-act="toggle"]').click();
  await noticeText(page, '操作已完成');
  await until(async () => (await row.locator('.status').textContent()) === '未启动', 'stopped status');
  const stopped = (await program.state()).nodes.find((n) => n.name === '港口 A');
  assert.equal(stopped.enabled, false);
  assert.equal(stopped.port, started.port, 'the port stays with the node');
});

test('rename refuses an empty name and saves a new one', async () => {
  await program.post('import', { text: links.socks('旧名字') });
  const row = rowOf(page, '旧名字');
  await page.reload();
  await row.waitFor();
  await row.locator('[data-act="rename"]').click();
  const input = page.locator('#rename-input');
  assert.equal(await input.inputValue(), '旧名字');
  assert.equal(await input.getAttribute('maxlength'), '128');
  await input.fill('   ');
  await page.locator('#rename-save').click();
  await noticeText(page, '请填写节点名称', { error: true });
  assert.equal(await page.locator('#rename-dialog').isVisible(), true);

  await input.fill('  新名字  ');
  await input.press('Enter');
  await noticeText(page, '节点名称已保存');
  assert.equal(await page.locator('#rename-dialog').isVisible(), false);
  assert.equal((await program.state()).nodes[0].name, '新名字');
  await rowOf(page, '新名字').waitFor();
});

test('share dialog shows the link, draws it as a QR code and copies it', async () => {
  const { nodeIds } = await program.post('import', { text: links.socks('分享节点') });
  const expected = await program.post('node/share', { id: nodeIds[0] });
  await page.reload();
  const row = rowOf(page, '分享节点');
  await row.click({ button: 'right', position: { x: 40, y: 10 } });
  const menu = page.locator('#row-menu');
  assert.equal(await menu.isVisible(), true);
  assert.deepEqual(await menu.locator('.menu-item').allTextContents(),
    ['分享链接', '立即检测可用性', '复制 PAC 地址', '重新分配端口', '查看核心日志', '删除节点']);
  await menu.locator('[data-menu-act="share"]').click();

  const dialog = page.locator('#share-dialog');
  await dialog.waitFor();
  assert.equal(await page.locator('#share-name').textContent(), '分享节点');
  assert.equal(await page.locator('#share-url').inputValue(), expected.url);
  // The code was drawn: a QR version of at least 21 modules, dark pixels on the canvas.
  assert.ok(Number(await page.locator('#share-qr').getAttribute('data-modules')) >= 21);
  const dark = await page.locator('#share-qr').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) n += d[i] < 50 ? 1 : 0;
    return n;
  });
  assert.ok(dark > 1000, 'dark pixels ' + dark);

  await page.locator('#share-copy').click();
  await noticeText(page, '分享链接已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected.url);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), false);
});

test('route selector, search and delete with confirmation', async () => {
  await program.post('import', { text: [links.socks('甲节点'), links.http('乙节点', 8080)].join('\n') });
  await program.post('routing', { mode: 'blacklist' });
  await page.reload();
  const row = rowOf(page, '甲节点');
  const route = row.locator('select.route');
  assert.equal(await route.inputValue(), 'inherit');
  assert.equal(await route.locator('option').first().textContent(), '跟随全局 · 黑名单');
  await route.selectOption('proxy');
  await noticeText(page, '操作已完成');
  const changed = (await program.state()).nodes.find((n) => n.name === '甲节点');
  assert.equal(changed.route, 'proxy');
  assert.equal(changed.effectiveRoute, 'proxy');

  const search = page.locator('#node-search');
  const visibleNames = () => page.locator('#nodes-body .row:visible .node-name').allTextContents();
  for (const [query, names] of [['乙', ['乙节点']], ['HTTP', ['乙节点']], ['socks', ['甲节点']], ['127.0.0.1', ['甲节点', '乙节点']]]) {
    await search.fill(query);
    assert.deepEqual(await visibleNames(), names, query);
  }
  await search.fill('不存在');
  assert.equal(await page.locator('#no-match').textContent(), '没有匹配的节点');
  assert.equal(await page.locator('#no-match').isVisible(), true);
  await search.fill('');

  // Cancelling keeps the node; confirming deletes it.
  await row.locator('[data-act="menu"]').click();
  await page.locator('[data-menu-act="delete"]').click();
  const confirm = page.locator('#confirm-dialog');
  await confirm.waitFor();
  assert.equal(await page.locator('#confirm-text').textContent(), '删除这个节点？它的本地代理端口也会停止。');
  await page.keyboard.press('Escape');
  await until(async () => !(await confirm.isVisible()), 'confirmation closed');
  assert.equal((await program.state()).nodes.length, 2);

  await row.locator('[data-act="menu"]').click();
  await page.locator('[data-menu-act="delete"]').click();
  await confirm.locator('[data-answer="yes"]').click();
  await noticeText(page, '操作已完成');
  const left = (await program.state()).nodes.map((n) => n.name);
  assert.deepEqual(left, ['乙节点']);
  await until(async () => (await page.locator('#nodes-body .row').count()) === 1, 'row removed');
});

test('an answer that is not JSON surfaces the program-error notice', async () => {
  await program.post('import', { text: links.socks('坏回应') });
  await page.reload();
  await page.route('**/api/node', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<html>bad gateway</html>' }));
  await rowOf(page, '坏回应').locator('[data-act="toggle"]').click();
  await noticeText(page, '后台响应异常，请刷新页面', { error: true });
  // The button is usable again afterwards.
  assert.equal(await rowOf(page, '坏回应').locator('[data-act="toggle"]').textContent(), '启动');
  assert.equal((await program.state()).nodes[0].enabled, false);
});
