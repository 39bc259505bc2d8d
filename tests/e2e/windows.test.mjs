// The Windows edition end to end under wine: nodeharbor.exe with the
// stand-in core (.exe) as both engines, driven from the Linux side over the
// panel API; the registry read back with wine's own reg.exe. Run by
// scripts/test-windows.sh, which provides the prefix and the display.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { freePort, links, localProxy, localServer, sleep, until } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.env.NODEHARBOR_WINDOWS_BUILD;
const wine = process.env.WINE || 'wine';
const exe = join(build, 'nodeharbor.exe');
const coreExe = join(build, 'testcore.exe');
const internetSettings = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';

// A Linux path as the Windows program sees it (wine maps Z: to /).
const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');

function runWine(args) {
  return execFileSync(wine, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// One value under the Internet Settings key, as reg.exe prints it; null when absent.
function registryValue(name) {
  try {
    const out = runWine(['reg', 'query', internetSettings, '/v', name]);
    const line = out.split(/\r?\n/).find((l) => l.trim().startsWith(name + ' '));
    if (!line) return null;
    const parts = line.trim().split(/\s{2,}|\t+/);
    return parts.length >= 3 ? parts.slice(2).join(' ') : '';
  } catch {
    return null;
  }
}

function setRegistry(name, type, data) {
  runWine(['reg', 'add', internetSettings, '/v', name, '/t', type, '/d', data, '/f']);
}

let root, program, port, output, exited, base, token, checkSite;

async function api(path, body) {
  const res = await fetch(`${base}/api/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-App-Token': token },
    body: JSON.stringify(body || {}),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${path}: ${data.error}`);
  return data;
}

const state = async () => (await fetch(`${base}/api/state`)).json();

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'nh-windows-'));
  for (const rel of ['bin/xray/xray.exe', 'bin/sing_box/sing-box.exe']) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    copyFileSync(coreExe, join(root, rel));
  }
  mkdirSync(join(root, 'data'), { recursive: true });
  const startPort = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(join(root, 'data/settings.json'), JSON.stringify({ startPort }));
  // A user's own proxy settings, which the program must give back.
  setRegistry('ProxyServer', 'REG_SZ', '10.9.8.7:3128');
  setRegistry('ProxyEnable', 'REG_DWORD', '0');
  checkSite = await localServer(() => ({ status: 204 }));
  port = await freePort();
  program = spawn(wine, [exe, '-dir', windowsPath(root), '-panel', String(port), '-no-open'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      NODEHARBOR_GITHUB_API: 'http://127.0.0.1:1',
      NODEHARBOR_RELEASE_BASE: 'http://127.0.0.1:1',
      NODEHARBOR_HEALTH_URLS: checkSite.url('/generate_204'),
    },
  });
  output = '';
  program.stdout.on('data', (d) => (output += d));
  program.stderr.on('data', (d) => (output += d));
  exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
  base = `http://127.0.0.1:${port}`;
  // wine may first have to bring its prefix up.
  const s = await until(async () => {
    try {
      return await state();
    } catch {
      return null;
    }
  }, 'the program under wine to answer: ' + output, 120000);
  token = s.token;
});

after(async () => {
  if (program.exitCode === null) {
    program.kill('SIGKILL');
    await exited;
  }
  await checkSite.close();
  rmSync(root, { recursive: true, force: true });
});

test('-version prints the version', () => {
  const out = runWine([exe, '-version']);
  assert.equal(out.trim(), process.env.NODEHARBOR_VERSION);
});

test('the release archive holds a working program and the licences', () => {
  const out = mkdtempSync(join(tmpdir(), 'nh-release-'));
  try {
    const key = join(out, 'signing-key.pem');
    execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key], { stdio: 'ignore' });
    execFileSync(join(here, '..', '..', 'scripts', 'make-release.sh'), [
      '--exe', exe, '--platform', 'windows-amd64', '--version', process.env.NODEHARBOR_VERSION,
      '--base', 'https://releases.example.org/nodeharbor/', '--out', out, '--key', key,
    ], { stdio: 'ignore' });
    const archive = join(out, 'v' + process.env.NODEHARBOR_VERSION, 'nodeharbor-windows-amd64.zip');
    const unpacked = join(out, 'unpacked');
    execFileSync('python3', ['-m', 'zipfile', '-e', archive, unpacked]);
    const names = execFileSync('python3', ['-m', 'zipfile', '-l', archive], { encoding: 'utf8' });
    for (const name of ['nodeharbor.exe', 'licenses/libssl3.txt', 'licenses/libcurl4.txt', 'licenses/mingw-w64-common.txt'])
      assert.ok(names.includes(name), name + ' in\n' + names);
    assert.ok(!names.includes('manifest.json'), 'the archive for a new installation carries no update manifest');
    assert.equal(runWine([join(unpacked, 'nodeharbor.exe'), '-version']).trim(), process.env.NODEHARBOR_VERSION);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('the state describes the Windows edition and its tray', async () => {
  const s = await state();
  assert.deepEqual(s.platform, {
    os: 'windows',
    arch: 'amd64',
    server: false,
    systemProxy: true,
    tray: true,
    desktopAutostart: true,
  });
  assert.equal(s.root, windowsPath(root));
  // The tray's window comes up on its own thread shortly after start.
  await until(async () => (await state()).tray === true, 'the tray window', 30000);
});

test('a node on the stand-in core proxies HTTP and SOCKS5, and drives the system proxy', async () => {
  const site = await localServer((req) => ({ status: 200, body: 'hello through ' + req.url }));
  const upstream = await localProxy();
  try {
    const imported = await api('import', { text: links.http('视窗节点', upstream.port), deploy: true });
    const id = imported.nodeIds[0];
    const node = await until(async () => {
      const n = (await state()).nodes.find((x) => x.id === id);
      return n && n.status === 'running' ? n : null;
    }, 'the node to run: ' + output, 60000);

    // HTTP proxy on the node's port.
    const viaHttp = await new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port: node.port, path: site.url('/via-http'), headers: { Host: `127.0.0.1:${site.port}` } },
        (res) => {
          let body = '';
          res.on('data', (d) => (body += d));
          res.on('end', () => resolve(body));
        },
      );
      req.on('error', reject);
      req.end();
    });
    assert.equal(viaHttp, 'hello through /via-http');

    // SOCKS5 on the same port.
    const viaSocks = await socks5Get(node.port, site.port, '/via-socks');
    assert.match(viaSocks, /hello through \/via-socks$/);

    // System proxy: take over and give back; take over and clear.
    await api('proxy', { action: 'mode', mode: 'auto', id });
    assert.equal(registryValue('ProxyServer'), `127.0.0.1:${node.port}`);
    assert.equal(registryValue('ProxyEnable'), '0x1');
    await api('proxy', { action: 'restore' });
    assert.equal(registryValue('ProxyServer'), '10.9.8.7:3128');
    assert.equal(registryValue('ProxyEnable'), '0x0');
    await api('proxy', { action: 'mode', mode: 'auto', id });
    assert.equal(registryValue('ProxyEnable'), '0x1');
    await api('proxy', { action: 'mode', mode: 'clear', id });
    assert.equal(registryValue('ProxyEnable'), '0x0');
    assert.equal(registryValue('AutoConfigURL'), '');
  } finally {
    await site.close();
    await upstream.close();
  }
});

test('a second start on the same panel port leaves the first alone', async () => {
  const second = spawn(wine, [exe, '-dir', windowsPath(root), '-panel', String(port), '-no-open'], {
    stdio: 'ignore',
  });
  const code = await new Promise((resolve) => second.once('exit', (c) => resolve(c)));
  assert.equal(code, 0);
  assert.equal((await state()).tray, true);
});

test('a shutdown request gives the proxy settings back and stops the cores', async () => {
  const node = (await state()).nodes.find((n) => n.status === 'running');
  assert.ok(node, 'a running node from the test before');
  setRegistry('ProxyServer', 'REG_SZ', '10.9.8.7:3128');
  await api('proxy', { action: 'mode', mode: 'auto', id: node.id });
  assert.equal(registryValue('ProxyServer'), `127.0.0.1:${node.port}`);
  await api('shutdown');
  const ended = await Promise.race([exited, sleep(60000).then(() => null)]);
  assert.ok(ended, 'the program did not exit: ' + output);
  assert.equal(ended.code, 0, output);
  assert.equal(registryValue('ProxyServer'), '10.9.8.7:3128');
  assert.equal(registryValue('ProxyEnable'), '0x0');
  // The core went with the program: nothing answers on the node's port.
  const refused = await new Promise((resolve) => {
    const s = net.connect(node.port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.on('error', () => resolve(true));
  });
  assert.ok(refused, 'the node port still answers');
});

// A GET through a SOCKS5 proxy without authentication; the whole answer.
function socks5Get(proxyPort, targetPort, path) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(proxyPort, '127.0.0.1');
    let stage = 0;
    let buffer = Buffer.alloc(0);
    let answer = '';
    socket.on('error', reject);
    socket.on('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.on('data', (d) => {
      if (stage === 2) {
        answer += d;
        return;
      }
      buffer = Buffer.concat([buffer, d]);
      if (stage === 0 && buffer.length >= 2) {
        if (buffer[1] !== 0) return reject(new Error('SOCKS5 method refused'));
        buffer = buffer.subarray(2);
        stage = 1;
        socket.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, targetPort >> 8, targetPort & 255]));
      }
      if (stage === 1 && buffer.length >= 10) {
        if (buffer[1] !== 0) return reject(new Error('SOCKS5 connect refused: ' + buffer[1]));
        stage = 2;
        socket.write(`GET ${path} HTTP/1.0\r\nHost: 127.0.0.1:${targetPort}\r\n\r\n`);
      }
    });
    socket.on('end', () => resolve(answer));
  });
}
