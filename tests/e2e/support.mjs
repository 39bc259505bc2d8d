// Shared pieces of the browser tests: the real program in a temporary root
// with the stand-in core as both engines, small local HTTP servers, and the
// system Chromium driven by playwright-core (no browser is ever downloaded).
import { spawn } from 'node:child_process';
import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.NODEHARBOR_BUILD_DIR || join(here, '..', '..', 'build');
export const binary = process.env.NODEHARBOR_BINARY || join(buildDir, 'nodeharbor');
export const testcore = process.env.NODEHARBOR_TESTCORE || join(buildDir, 'testcore');
export const shotsDir = process.env.NODEHARBOR_SHOTS || join(buildDir, 'screenshots');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A local HTTP server answering with handler(req) -> {status, body, headers}.
export async function localServer(handler) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const r = handler(req) || { status: 404, body: 'not found' };
    res.writeHead(r.status || 200, r.headers || { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(r.body || '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    requests,
    url: (path) => `http://127.0.0.1:${port}${path}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The program on a fresh root. settings: extra members of data/settings.json.
export class Program {
  static async start(settings = {}) {
    const p = new Program();
    await p.launch(settings);
    return p;
  }

  async launch(settings) {
    this.root = mkdtempSync(join(tmpdir(), 'nh-browser-'));
    for (const rel of ['bin/xray/xray', 'bin/sing_box/sing-box']) {
      mkdirSync(dirname(join(this.root, rel)), { recursive: true });
      copyFileSync(testcore, join(this.root, rel));
      chmodSync(join(this.root, rel), 0o700);
    }
    mkdirSync(join(this.root, 'data'), { recursive: true });
    // Ports away from the default 5060 so parallel work on this machine rarely meets ours.
    const startPort = 20000 + Math.floor(Math.random() * 20000);
    writeFileSync(join(this.root, 'data/settings.json'), JSON.stringify({ startPort, ...settings }));
    // Health checks go to a local endpoint; nothing leaves 127.0.0.1.
    this.checkSite = await localServer(() => ({ status: 204 }));
    this.port = await freePort();
    this.child = spawn(binary, ['-dir', this.root, '-panel', String(this.port), '-no-open'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        XDG_CONFIG_HOME: join(this.root, 'xdg'),
        NODEHARBOR_GITHUB_API: 'http://127.0.0.1:1',
        NODEHARBOR_RELEASE_BASE: 'http://127.0.0.1:1',
        NODEHARBOR_HEALTH_URLS: this.checkSite.url('/generate_204'),
      },
    });
    this.output = '';
    this.child.stdout.on('data', (d) => (this.output += d));
    this.child.stderr.on('data', (d) => (this.output += d));
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.base = `http://127.0.0.1:${this.port}`;
    for (let i = 0; i < 200; i++) {
      try {
        const s = await this.state();
        this.token = s.token;
        return;
      } catch (e) {
        await sleep(100);
      }
    }
    throw new Error('the program did not answer: ' + this.output);
  }

  async state() {
    const res = await fetch(this.base + '/api/state');
    if (!res.ok) throw new Error('state ' + res.status);
    return res.json();
  }

  async post(path, body) {
    const res = await fetch(this.base + '/api/' + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-App-Token': this.token },
      body: JSON.stringify(body || {}),
    });
    const data = await res.json();
    if (!res.ok) throw new Error(`${path}: ${data.error}`);
    return data;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const ended = await Promise.race([this.exited, sleep(8000).then(() => null)]);
      if (!ended) this.child.kill('SIGKILL');
      await this.exited;
    }
    await this.checkSite.close();
    rmSync(this.root, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  // Root in CI: Chromium's sandbox needs an unprivileged user, so it is off.
  return chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
}

// A page on the panel, with its errors collected so a test can assert none.
export async function openPanel(browser, program, options = {}) {
  const context = options.context || (await browser.newContext({ viewport: options.viewport || { width: 1400, height: 900 } }));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.base });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    // Failed requests are logged by the browser itself; the tests check what the page shows instead.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) page.errors.push(m.text());
  });
  if (options.before) await options.before(page);
  await page.goto(program.base + '/');
  await page.locator('#conn-label.up').waitFor();
  return page;
}

// The current notice once it reads text (it replaces any earlier one).
export async function noticeText(page, text, { error = false } = {}) {
  const box = page.locator('#notice');
  await box.filter({ hasText: text }).waitFor({ timeout: 15000 });
  const isError = await box.evaluate((e) => e.classList.contains('error'));
  if (isError !== error) throw new Error(`notice "${text}" error=${isError}`);
}

// Polls fn until it returns a truthy value.
export async function until(fn, what, limitMs = 15000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
}

export function rowOf(page, name) {
  return page.locator('#nodes-body .row').filter({ has: page.locator('.node-name', { hasText: new RegExp('^' + name + '$') }) });
}

export async function screenshot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, name + '.png') });
}

// Share links of nodes served by the stand-in core's socks and http outbounds.
export const links = {
  socks: (name, port = 1080, user = 'user') =>
    `socks://${Buffer.from(user + ':pass').toString('base64')}@127.0.0.1:${port}#${encodeURIComponent(name)}`,
  http: (name, port = 3128, user = '') =>
    `http://${user ? user + ':pass@' : ''}127.0.0.1:${port}#${encodeURIComponent(name)}`,
};

// A plain HTTP proxy on 127.0.0.1 (absolute-form requests and CONNECT) for
// nodes whose outbound chains to it, so that checks through them succeed.
export async function localProxy() {
  const server = createServer((req, res) => {
    const target = new URL(req.url);
    const upstream = net.connect(Number(target.port || 80), target.hostname, () => {
      upstream.write(`${req.method} ${target.pathname}${target.search} HTTP/1.1\r\nHost: ${target.host}\r\nConnection: close\r\n\r\n`);
      req.pipe(upstream);
    });
    upstream.on('data', (d) => res.socket.write(d));
    upstream.on('end', () => res.socket.end());
    upstream.on('error', () => res.socket.destroy());
  });
  server.on('connect', (req, socket, head) => {
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
