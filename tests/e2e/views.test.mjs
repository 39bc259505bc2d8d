// The other views and the page as a whole: settings kept while edited,
// routing and system-proxy selectors, platform rules, subscriptions, theme,
// narrow layout and exit.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import { Program, launchBrowser, links, localServer, noticeText, openPanel, until } from './support.mjs';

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
});
afterEach(async () => {
  if (page) {
    assert.deepEqual(page.errors, []);
    // A rewrite may be half way through a state read the page started: its
    // answer is disposed of with the page, which must not fail the run.
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await page.context().close();
    page = null;
  }
  await program.stop();
});

// Rewrites every state document the page reads.
function rewriteState(change) {
  return (p) => p.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    change(doc);
    await route.fulfill({ response: res, json: doc });
  });
}

const nextStateRead = (p) => p.waitForResponse((r) => r.url().endsWith('/api/state'), { timeout: 15000 });

test('settings typed while a refresh comes in stay, then save and read back', async () => {
  page = await openPanel(browser, program);
  await page.locator('.nav-item[data-view="settings"]').click();
  const form = page.locator('#settings-form');
  assert.equal(await form.locator('[name="startPort"]').inputValue(), String((await program.state()).settings.startPort));
  await form.locator('[name="startPort"]').fill('31000');
  await form.locator('[name="healthInterval"]').fill('120');
  await form.locator('[name="pacBypass"]').fill('*.example.com\nintranet.local');
  await form.locator('[name="autoDeploy"]').check();
  // Focus leaves the form so the periodic refresh may run; it must not undo the edits.
  await page.locator('#view-title').click();
  await nextStateRead(page);
  await page.waitForTimeout(200);
  assert.equal(await form.locator('[name="startPort"]').inputValue(), '31000');
  assert.equal(await form.locator('[name="healthInterval"]').inputValue(), '120');
  assert.equal(await form.locator('[name="autoDeploy"]').isChecked(), true);
  assert.equal((await program.state()).settings.startPort !== 31000, true, 'nothing saved yet');

  await page.locator('#save-settings').click();
  await noticeText(page, '全局设置已保存');
  const s = (await program.state()).settings;
  assert.equal(s.startPort, 31000);
  assert.equal(s.healthInterval, 120);
  assert.equal(s.pacBypass, '*.example.com\nintranet.local');
  assert.equal(s.autoDeploy, true);

  // A value the program refuses shows its message and changes nothing.
  await form.locator('[name="subscribeHours"]').fill('500');
  await page.locator('#save-settings').click();
  await noticeText(page, '订阅更新间隔必须在 1–168 小时', { error: true });
  assert.equal((await program.state()).settings.subscribeHours, 6);

  // Core cards and the event log.
  assert.deepEqual(await page.locator('.core-card h3').allTextContents(), ['Xray', 'sing-box']);
  assert.match(await page.locator('.core-card .core-version').first().textContent(), /^当前版本 \S+/);
  assert.equal(await page.locator('#root-dir').textContent(), '运行目录：' + program.root);
  await until(async () => (await page.locator('#events li').allTextContents()).some((t) => t.endsWith('全局设置已保存')), 'event line');
});

test('routing applies; the Linux edition refuses system-proxy modes', async () => {
  const { nodeIds } = await program.post('import', { text: links.socks('代理节点') });
  await program.post('node', { id: nodeIds[0], action: 'start' });
  page = await openPanel(browser, program);
  // Linux server: no system-proxy selector, server workspace label.
  assert.equal(await page.locator('#proxy-select').isVisible(), false);
  assert.equal(await page.locator('#workspace-label').textContent(), 'Linux AMD64 · 服务端');
  await page.locator('#routing-select').selectOption('proxy');
  await page.locator('#apply-btn').click();
  await noticeText(page, '路由及代理方式已应用');
  assert.equal((await program.state()).settings.routingMode, 'proxy');
  assert.equal(await page.locator('#routing-select').inputValue(), 'proxy');
  await page.context().close();

  // A page told that the system proxy is supported sends the mode; the program says no.
  page = await openPanel(browser, program, {
    before: rewriteState((doc) => {
      doc.platform = { ...doc.platform, systemProxy: true, os: 'windows', server: false };
    }),
  });
  assert.equal(await page.locator('#proxy-node-field').isVisible(), false);
  await page.locator('#proxy-select').selectOption('auto');
  const nodeField = page.locator('#proxy-node-select');
  assert.equal(await page.locator('#proxy-node-field').isVisible(), true);
  const state = await program.state();
  assert.deepEqual(await nodeField.locator('option').allTextContents(), ['代理节点 · ' + state.nodes[0].port]);
  await page.locator('#apply-btn').click();
  await noticeText(page, '本平台不支持系统代理', { error: true });
  assert.equal((await program.state()).settings.systemProxyMode, 'unchanged');
});

test('a state document without platform renders as Windows', async () => {
  page = await openPanel(browser, program, { before: rewriteState((doc) => delete doc.platform) });
  assert.equal(await page.locator('#workspace-label').textContent(), 'Windows 工作空间');
  assert.equal(await page.locator('#proxy-select').isVisible(), true);
  await page.locator('.nav-item[data-view="settings"]').click();
  assert.equal(await page.locator('[name="autostart"]').isVisible(), true);
  assert.equal(await page.locator('[name="openBrowser"]').isVisible(), true);
  await page.locator('.nav-item[data-view="nodes"]').click();
  await page.locator('#open-import').click();
  assert.equal(await page.locator('.tab[data-mode="v2rayn"]').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#import-path').getAttribute('placeholder'), '例如 D:\\v2rayN');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#import-dialog').isVisible(), false);
  await page.locator('.nav-item[data-view="api"]').click();
  assert.equal(await page.locator('[name="certFile"]').getAttribute('placeholder'), 'C:\\nodeharbor\\remote-cert.pem');
});

test('subscription add and refresh from a local subscription server', async () => {
  let body = [links.socks('订阅一'), links.http('订阅二')].join('\n');
  const subs = await localServer(() => ({ status: 200, body: Buffer.from(body).toString('base64') }));
  try {
    page = await openPanel(browser, program);
    await page.locator('.nav-item[data-view="subscriptions"]').click();
    assert.equal(await page.locator('#subs-empty').isVisible(), true);
    await page.locator('#add-subscription').click();
    assert.equal(await page.locator('.tab[data-mode="subscription"]').getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator('#import-confirm').textContent(), '添加并更新');
    await page.locator('#import-confirm').click();
    await noticeText(page, '请填写订阅地址', { error: true });

    await page.locator('#sub-name').fill('本地订阅');
    await page.locator('#sub-url').fill(subs.url('/list'));
    await page.locator('#import-confirm').click();
    await noticeText(page, '订阅已更新，共 2 个节点');
    const state = await program.state();
    assert.deepEqual(state.subscriptions.map((s) => s.name), ['本地订阅']);
    assert.deepEqual(state.nodes.map((n) => n.name).sort(), ['订阅一', '订阅二']);

    body += '\n' + links.socks('订阅三', 1081);
    await page.locator('.nav-item[data-view="subscriptions"]').click();
    const card = page.locator('.sub-card').filter({ hasText: '本地订阅' });
    assert.match(await card.locator('.sub-meta').textContent(), /^最后更新：/);
    await card.locator('[data-act="refresh-sub"]').click();
    await noticeText(page, '订阅已更新，共 3 个节点');
    assert.equal((await program.state()).nodes.length, 3);
    assert.equal(subs.requests.length, 2);
  } finally {
    await subs.close();
  }
});

test('subscription card shows the provider quota, expiry and expired state', async () => {
  const clash = 'proxies:\n  - {name: 配额节点, type: socks5, server: 127.0.0.1, port: 1080}\n';
  // Noon UTC: the same calendar day in every time zone the browser may use.
  let expire = Date.UTC(2030, 0, 15, 12) / 1000;
  const subs = await localServer(() => ({
    status: 200,
    body: clash,
    headers: {
      'Content-Type': 'text/yaml; charset=utf-8',
      'Subscription-Userinfo': `upload=1073741824; download=2147483648; total=10737418240; expire=${expire}`,
      'Profile-Update-Interval': '12',
      'Content-Disposition': "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA",
    },
  }));
  try {
    page = await openPanel(browser, program);
    await page.locator('.nav-item[data-view="subscriptions"]').click();
    await page.locator('#add-subscription').click();
    await page.locator('#sub-url').fill(subs.url('/clash'));
    await page.locator('#import-confirm').click();
    await noticeText(page, '订阅已更新，共 1 个节点');
    const state = await program.state();
    assert.equal(state.subscriptions[0].name, '机场');
    assert.deepEqual(state.nodes.map((n) => n.name), ['配额节点']);

    await page.locator('.nav-item[data-view="subscriptions"]').click();
    const card = page.locator('.sub-card').filter({ hasText: '机场' });
    await card.locator('.sub-usage').waitFor();
    assert.equal(await card.locator('.sub-usage-text').textContent(), '已用 3.0 GiB / 10.0 GiB');
    assert.equal(await card.locator('.sub-bar-fill').evaluate((e) => e.style.width), '30%');
    assert.equal(await card.locator('.sub-bar').getAttribute('aria-valuenow'), '30');
    assert.equal(await card.locator('.sub-expire').textContent(), '到期：2030-01-15');
    assert.equal(await card.locator('.sub-interval').textContent(), '建议每 12 小时更新');

    expire = Date.UTC(2020, 5, 1, 12) / 1000;
    await card.locator('[data-act="refresh-sub"]').click();
    await noticeText(page, '订阅已更新，共 1 个节点');
    await until(async () => (await card.locator('.sub-expire').textContent()) === '已过期（2020-06-01）', 'expired');
    assert.equal(await card.locator('.sub-expire').evaluate((e) => e.classList.contains('error-text')), true);
  } finally {
    await subs.close();
  }
});

test('theme: light first, kept across reloads and followed by a second tab', async () => {
  page = await openPanel(browser, program);
  const theme = (p) => p.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(page), 'light');
  const toggle = page.locator('#theme-toggle');
  assert.equal(await toggle.getAttribute('title'), '切换到暗色模式');
  const other = await page.context().newPage();
  await other.goto(program.base + '/');
  assert.equal(await theme(other), 'light');

  await toggle.click();
  assert.equal(await theme(page), 'dark');
  assert.equal(await toggle.locator('.theme-label').textContent(), '亮色模式');
  assert.equal(await toggle.locator('.theme-icon').textContent(), '☀');
  assert.equal(await toggle.getAttribute('title'), '切换到亮色模式');
  await until(async () => (await theme(other)) === 'dark', 'second tab follows');
  assert.equal(await other.locator('#theme-toggle .theme-label').textContent(), '亮色模式');

  await page.reload();
  assert.equal(await theme(page), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('nodeharbor.theme')), 'dark');
  await other.locator('#theme-toggle').click();
  await until(async () => (await theme(page)) === 'light', 'first tab follows back');
  await other.close();
});

test('narrow window: no sideways scrolling, every view reachable', async () => {
  await program.post('import', { text: [links.socks('窄屏节点一'), links.http('窄屏节点二')].join('\n') });
  page = await openPanel(browser, program, { viewport: { width: 380, height: 780 } });
  const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok((await overflow()) <= 0, 'overflow ' + (await overflow()));
  assert.equal(await page.locator('#nodes-body .row').first().locator('[data-act="toggle"]').isVisible(), true);
  for (const view of ['subscriptions', 'settings', 'api', 'changelog', 'nodes']) {
    await page.locator(`.nav-item[data-view="${view}"]`).click();
    assert.equal(await page.locator('#view-' + view).isVisible(), true, view);
    assert.ok((await overflow()) <= 0, view + ' overflows');
  }
  // The row menu stays inside the window.
  await page.locator('#nodes-body .row').first().locator('[data-act="menu"]').click();
  const box = await page.locator('#row-menu').boundingBox();
  assert.ok(box.x >= 8 && box.x + box.width <= 380 - 8, JSON.stringify(box));
});

test('change log, API view and static links carry the version', async () => {
  page = await openPanel(browser, program);
  const version = (await program.state()).version;
  const links = await page.evaluate(() => [...document.querySelectorAll('link[href], script[src]')].map((e) => e.getAttribute('href') || e.getAttribute('src')));
  assert.ok(links.length >= 8);
  for (const l of links) assert.ok(l.endsWith('?v=' + version), l);

  await page.locator('.nav-item[data-view="changelog"]').click();
  await page.locator('.release').first().waitFor();
  const entries = await page.locator('.release h3').allTextContents();
  assert.equal(entries.length, 9);
  assert.equal(entries[0], 'v' + version);
  assert.equal(await page.locator('.release').first().locator('.badge.current').textContent(), '当前版本');
  assert.equal(await page.locator('#update-title').textContent(), '当前 v' + version);

  await page.locator('.nav-item[data-view="api"]').click();
  const base = `http://127.0.0.1:${program.port}/api/v1/`;
  assert.equal(await page.locator('#api-base').textContent(), base);
  assert.equal(await page.locator('#remote-status').textContent(), '远程访问已关闭。本机仍可免登录使用面板和 API。');
  await page.locator('#copy-ai').click();
  const text = await until(() => page.evaluate(() => navigator.clipboard.readText()), 'clipboard');
  assert.ok(text.startsWith('请使用 nodeharbor API 管理本机代理。基础地址：' + base + '。本机无需认证。'), text);
});

test('exit asks first, stops the program and says so', async () => {
  page = await openPanel(browser, program);
  await page.locator('#exit-btn').click();
  assert.equal(await page.locator('#confirm-text').textContent(), '退出 nodeharbor 后台？所有由它提供的代理都会停止。');
  await page.locator('#confirm-dialog [data-answer="no"]').click();
  await page.waitForTimeout(300);
  assert.equal(program.child.exitCode, null, 'still running after cancel');

  await page.locator('#exit-btn').click();
  await page.locator('#confirm-dialog [data-answer="yes"]').click();
  await noticeText(page, '后台已退出。控制台运行 sudo nodeharborctl start 可再次启动');
  assert.equal(await page.locator('#conn-label').textContent(), '后台已退出');
  const ended = await program.exited;
  assert.equal(ended.code, 0);
});
