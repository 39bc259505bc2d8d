// Pictures of every view in both themes, wide and narrow, saved into the
// build folder (screenshots/); the node view shows live nodes that pass their
// checks through a local proxy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Program, launchBrowser, links, localProxy, openPanel, rowOf, screenshot, until } from './support.mjs';

let browser;
let program;
let proxy;

before(async () => {
  browser = await launchBrowser();
  proxy = await localProxy();
  program = await Program.start({ healthInterval: 30 });
});
after(async () => {
  await program.stop();
  await proxy.close();
  await browser.close();
});

test('every view in both themes', async () => {
  const names = ['香港 01 · 低延迟', '东京 02', '新加坡 03', '洛杉矶 04', '法兰克福 05'];
  const text = names.map((n, i) => (i < 4 ? links.http(n, proxy.port, 'user' + i) : links.socks(n, 9))).join('\n');
  const { nodeIds } = await program.post('import', { text });
  for (const id of nodeIds.slice(0, 3)) await program.post('node', { id, action: 'start' });
  await program.post('node', { id: nodeIds[4], action: 'start' });
  await program.post('node', { id: nodeIds[1], action: 'route', route: 'proxy' });
  // Wait for the checks of the running nodes to settle.
  await until(async () => {
    const s = await program.state();
    return s.nodes.filter((n) => n.enabled).every((n) => n.health.status !== 'unknown' && !n.health.checking);
  }, 'health results', 60000);

  for (const theme of ['light', 'dark']) {
    for (const [width, height, suffix] of [[1400, 900, ''], [390, 844, '-narrow']]) {
      const context = await browser.newContext({ viewport: { width, height } });
      await context.addInitScript((t) => localStorage.setItem('nodeharbor.theme', t), theme);
      const page = await openPanel(browser, program, { context });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      const first = rowOf(page, names[0]);
      await until(async () => (await first.locator('.health').textContent()) === '可用', 'online badge');
      assert.match(await first.locator('.health').getAttribute('title'), /^最近检测：.+；\d+ ms$/);
      const broken = rowOf(page, names[4]);
      // Figures of rows out of view are filled in when they come into view.
      await broken.scrollIntoViewIfNeeded();
      await until(async () => (await broken.locator('.health').textContent()) === '不可用', 'offline badge');
      assert.equal(await broken.evaluate((tr) => tr.classList.contains('offline')), true);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.mouse.move(0, 0);
      await screenshot(page, `nodes-${theme}${suffix}`);
      for (const view of ['subscriptions', 'settings', 'api', 'changelog']) {
        await page.locator(`.nav-item[data-view="${view}"]`).click();
        if (view === 'changelog') await page.locator('.release').first().waitFor();
        await screenshot(page, `${view}-${theme}${suffix}`);
      }
      if (!suffix) {
        await page.locator('.nav-item[data-view="nodes"]').click();
        await first.locator('[data-act="menu"]').click();
        await screenshot(page, `menu-${theme}`);
        await page.locator('[data-menu-act="share"]').click();
        await page.locator('#share-dialog').waitFor();
        await screenshot(page, `share-${theme}`);
        await page.keyboard.press('Escape');
        await page.locator('#open-import').click();
        await screenshot(page, `import-${theme}`);
        await page.keyboard.press('Escape');
      }
      assert.deepEqual(page.errors, []);
      await context.close();
    }
  }
});
