// The AI API and remote access view.
import { api, isWindows, page, run } from './core.js';
import { $, copyText, setRange, setText } from './dom.js';
import { notice } from './notice.js';
import { kDefaultRemotePort, kRemotePortMax, kRemotePortMin } from './program.js';

// True while the user changes the form: a refresh leaves it as typed.
let editing = false;

function apiBase() {
  const doc = page.doc;
  return doc.localAccess === false ? location.origin + '/api/v1/' : 'http://127.0.0.1:' + doc.panelPort + '/api/v1/';
}

export function renderRemote() {
  const doc = page.doc;
  setText($('#api-base'), apiBase());
  const r = doc.remote || {};
  setText($('#access-note'), r.running ? '本机免登录 · 远程需认证' : '本机免登录');
  let line = '远程访问已关闭。本机仍可免登录使用面板和 API。';
  if (r.error) line = r.error;
  else if (r.running) line = '远程 ' + String(r.scheme || 'https').toUpperCase() + ' 已开启，端口 ' + r.port + '；需要账号密码。';
  setText($('#remote-status'), line);
  $('#remote-status').classList.toggle('error-text', !!r.error);
  const form = $('#remote-form');
  const windows = isWindows();
  form.elements.certFile.placeholder = windows ? 'C:\\nodeharbor\\remote-cert.pem' : '/etc/nodeharbor/remote-cert.pem';
  form.elements.keyFile.placeholder = windows ? 'C:\\nodeharbor\\remote-key.pem' : '/etc/nodeharbor/remote-key.pem';
  if (editing) return;
  form.elements.enabled.checked = !!r.enabled;
  form.elements.scheme.value = r.scheme === 'http' ? 'http' : 'https';
  form.elements.port.value = r.port || kDefaultRemotePort;
  form.elements.username.value = r.username || '';
  form.elements.certFile.value = r.certFile || '';
  form.elements.keyFile.value = r.keyFile || '';
}

export function wireRemote() {
  $('#copy-ai').addEventListener('click', (e) => run(e.currentTarget, async () => {
    const base = apiBase();
    const local = page.doc.localAccess !== false;
    const text = '请使用 nodeharbor API 管理本机代理。基础地址：' + base +
      (local ? '。本机无需认证。' : '。使用面板账号密码（HTTP Basic）认证。') +
      '请先阅读 ' + base + 'guide 和 ' + base + 'openapi.json，再 GET ' + base +
      'nodes 获取节点 id；除非我明确要求，默认不要修改系统代理。';
    await copyText(text);
    notice('AI 接入说明已复制');
  }));
  const remote = $('#remote-form');
  setRange(remote.elements.port, kRemotePortMin, kRemotePortMax);
  const mark = () => {
    editing = true;
  };
  remote.addEventListener('input', mark);
  remote.addEventListener('change', mark);
  remote.addEventListener('submit', (e) => {
    e.preventDefault();
    run($('#save-remote'), async () => {
      const f = remote.elements;
      await api('remote', {
        remote: {
          enabled: f.enabled.checked,
          scheme: f.scheme.value,
          port: Number(f.port.value),
          username: f.username.value.trim(),
          certFile: f.certFile.value.trim(),
          keyFile: f.keyFile.value.trim(),
        },
        password: f.password.value,
      });
      f.password.value = '';
      editing = false;
      notice('远程设置已保存');
    });
  });
}
