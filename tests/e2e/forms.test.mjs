// The panel's forms carry the program's own bounds: each number field's
// min and max are the last values the program accepts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Program, launchBrowser, openPanel } from './support.mjs';

let browser;
let program;

before(async () => {
  browser = await launchBrowser();
  program = await Program.start({ healthMonitor: false });
});
after(async () => {
  await browser.close();
  await program.stop();
});

async function refused(body) {
  try {
    await program.post('settings', body);
  } catch (e) {
    return e.message;
  }
  return '';
}

test('settings fields take their bounds from the program', async () => {
  const page = await openPanel(browser, program);
  const fields = ['startPort', 'subscribeHours', 'healthInterval', 'maxNodes'];
  const bounds = await page.evaluate((names) => names.map((n) => {
    const input = document.querySelector('#settings-form').elements[n];
    return [n, Number(input.min), Number(input.max)];
  }), fields);
  const kept = (await program.state()).settings;
  for (const [name, min, max] of bounds) {
    assert.ok(min > 0 && max > min, `${name}: ${min}–${max}`);
    assert.equal(await refused({ [name]: min }), '', `${name} = ${min}`);
    assert.equal(await refused({ [name]: max }), '', `${name} = ${max}`);
    assert.match(await refused({ [name]: min - 1 }), /必须在/, `${name} = ${min - 1}`);
    assert.match(await refused({ [name]: max + 1 }), /必须在/, `${name} = ${max + 1}`);
    await program.post('settings', { [name]: kept[name] });
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('remote port and node name bounds come from the program', async () => {
  const page = await openPanel(browser, program);
  await page.locator('.nav-item[data-view="api"]').click();
  const port = page.locator('#remote-form [name="port"]');
  assert.equal(await port.getAttribute('min'), '1024');
  assert.equal(await port.getAttribute('max'), '65000');
  // Never set: the form offers the program's default port.
  assert.equal(await port.inputValue(), '15061');
  assert.equal(await page.locator('#rename-input').getAttribute('maxlength'), '128');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
