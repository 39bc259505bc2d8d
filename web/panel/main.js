// The panel: reads the state document and drives everything through the
// panel API. Each view module renders its part of the page and owns its
// listeners; this one puts them together and starts the refresh cycle.
import { wireChangelog, renderUpdate } from './changelog.js';
import { page, quietEnough, refresh, refreshTraffic, setRenderers } from './core.js';
import { renderCores, wireCores } from './cores.js';
import { wireDialogs } from './dialogs.js';
import { wireImport } from './import.js';
import { wireMenu } from './menu.js';
import { wireNav } from './nav.js';
import { wireNodeDialogs } from './node_dialogs.js';
import { indexNodes } from './node_state.js';
import { renderNodes, renderTraffic, wireNodes } from './nodes.js';
import { renderRemote, wireRemote } from './remote.js';
import { renderSettings, wireSettings } from './settings.js';
import { renderShell, wireShell } from './shell.js';
import { renderSubscriptions, wireSubscriptions } from './subscriptions.js';
import { wireTheme } from './theme.js';
import { renderTopBar, wireTopBar } from './topbar.js';

function render() {
  indexNodes(page.doc);
  renderShell();
  renderTopBar();
  renderNodes();
  renderTraffic();
  renderSubscriptions();
  renderSettings();
  renderCores();
  renderRemote();
  renderUpdate();
}

function start() {
  setRenderers(render, renderTraffic);
  for (const wire of [wireTheme, wireNav, wireShell, wireTopBar, wireNodes, wireMenu, wireSubscriptions, wireSettings,
    wireCores, wireRemote, wireChangelog, wireDialogs, wireImport, wireNodeDialogs]) {
    wire();
  }
  refresh();
  setInterval(() => {
    if (quietEnough()) refresh();
  }, 5000);
  setInterval(refreshTraffic, 1000);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && quietEnough()) refresh();
  });
}

// Exposed for the load measurement in bench/; the panel itself does not use it.
window.nodeharborPanel = {
  renderState: (doc) => {
    page.doc = doc;
    render();
  },
  renderTraffic: (traffic) => {
    page.doc.traffic = traffic;
    renderTraffic();
  },
};

start();
