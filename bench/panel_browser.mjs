// Load of the web panel with many nodes, measured by the browser itself:
// the real program holds N nodes (default 2000) and the system Chromium
// reports the first render, a state refresh and a traffic refresh (script,
// style and layout until the next frame could be drawn).
//   node bench/panel_browser.mjs [nodes]      (after ./scripts/setup.sh)
import { Program, launchBrowser, links } from '../tests/e2e/support.mjs';

const count = Number(process.argv[2] || 2000);
const program = await Program.start({ healthMonitor: false });
const browser = await launchBrowser();
try {
  for (let i = 0; i < count; i += 500) {
    const lines = [];
    for (let j = i; j < Math.min(count, i + 500); j++) lines.push(links.socks('节点 ' + j, 1000 + (j % 50000), 'u' + j));
    await program.post('import', { text: lines.join('\n') });
  }
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  await page.goto(program.base + '/');
  await page.waitForFunction((n) => document.querySelectorAll('#nodes-body .row').length === n, count, { timeout: 120000 });

  const result = await page.evaluate(async () => {
    const panel = window.nodeharborPanel;
    const nav = performance.getEntriesByType('navigation')[0];
    const first = performance.getEntriesByName('nodeharbor:first-render')[0];
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    // One step: the call plus the style and layout it causes.
    async function time(step) {
      await frame();
      const t0 = performance.now();
      step();
      void document.body.offsetHeight;
      return performance.now() - t0;
    }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const state = await (await fetch('/api/state', { cache: 'no-store' })).json();
    const traffic = await (await fetch('/api/traffic', { cache: 'no-store' })).json();
    const runs = { stateSame: [], stateChanged: [], trafficSame: [], trafficChanged: [] };
    for (let k = 0; k < 7; k++) {
      // The same document again: what most 5-second refreshes bring.
      panel.renderState(structuredClone(state));
      const same = structuredClone(state);
      runs.stateSame.push(await time(() => panel.renderState(same)));
      // Every node changed: renamed and stopped/started flags flipped.
      const changed = structuredClone(state);
      changed.nodes.forEach((n) => {
        n.name += ' ' + k;
        n.enabled = !n.enabled;
      });
      runs.stateChanged.push(await time(() => panel.renderState(changed)));
      panel.renderTraffic(structuredClone(traffic));
      const sameTraffic = structuredClone(traffic);
      runs.trafficSame.push(await time(() => panel.renderTraffic(sameTraffic)));
      // Every node's figures moved, as in a busy second.
      const moved = structuredClone(traffic);
      for (const s of Object.values(moved.nodes)) {
        s.uploadedBytes += 1500 * (k + 1);
        s.downloadedBytes += 90000 * (k + 1);
        s.uploadBytesPerSecond = 1500 * (k + 1);
        s.downloadBytesPerSecond = 90000 * (k + 1);
        s.connections = k + 1;
      }
      runs.trafficChanged.push(await time(() => panel.renderTraffic(moved)));
    }
    return {
      firstRenderMs: first ? first.duration : null,
      firstRenderAfterNavigationMs: first ? first.startTime + first.duration : null,
      domContentLoadedMs: nav.domContentLoadedEventEnd,
      stateRefreshUnchangedMs: median(runs.stateSame),
      stateRefreshAllChangedMs: median(runs.stateChanged),
      trafficRefreshUnchangedMs: median(runs.trafficSame),
      trafficRefreshAllChangedMs: median(runs.trafficChanged),
      stateBytes: JSON.stringify(state).length,
    };
  });
  console.log(`nodes: ${count}`);
  for (const [k, v] of Object.entries(result)) console.log(`${k}: ${typeof v === 'number' ? v.toFixed(1) : v}`);
} finally {
  await browser.close();
  await program.stop();
}
