// The usage guide of the AI API: served at /api/v1/guide and carried as the
// OpenAPI document's description, so both always say the same.
#include <string>

#include "http/api_v1.h"
#include "platform/proxy_store.h"

namespace nodeharbor {

namespace {

// One raw string literal holds the whole Markdown text. It ends only at the closing parenthesis
// followed by md and a quote, so the quotes in samples such as the error object need no escaping.
// The text starts right after the opening parenthesis, which makes the heading's # its first
// character. Ports, intervals and length limits are typed here as plain text and come from no
// constant, so changing such a value in the program means editing this text as well. The first
// bullet of section 11 is also searched for by apiV1Guide(), so keep it identical to
// kNoSystemProxyLine, including its backticks and full-width punctuation.
constexpr std::string_view kGuide = R"md(# nodeharbor AI API v1

面向脚本与 AI 助手的 JSON 接口。机器可读的完整描述见 `openapi.json`，本文与其中的 description 是同一份文本。

## 1. 访问方式

- 本机地址：`http://127.0.0.1:15060/api/v1/`（端口随启动参数 `-panel` 改变）。
- 在运行本程序的机器上，用本机原生 HTTP 客户端（curl、Python requests 等）直接访问即可：不需要登录，也不需要面板令牌。
- 只读接口：`GET openapi.json`（接口描述）、`GET status`（版本、平台、节点、核心、流量与远程访问状态）、`GET nodes`（节点列表）、`GET traffic`（流量与可用性汇总）。另有 `GET subscriptions`、`GET nodes/{id}` 与本指南 `GET guide`。

## 2. 远程使用

- 远程管理走单独的管理端口（默认 15061），每个请求都要带 HTTP Basic 账号密码。
- 协议以 `status.remote.scheme` 为准（http 或 https）。Linux 安装脚本默认使用 HTTP，并以生成的账号密码开启远程管理；Windows 版默认 HTTPS，且远程访问默认关闭，需要在本机面板的“AI API / 远程访问”页面中设置。
- 远程端口对所有请求都要求账号密码，即使来自 127.0.0.1 或经过反向代理；本机端口上带有转发头（`Forwarded`、`X-Forwarded-*`、`X-Real-IP`）的请求同样视为远程请求，需要账号密码。

## 3. 约定

- 所有写操作都用 POST（删除节点用 DELETE），请求体为 `Content-Type: application/json` 的一个 JSON 对象；没有参数时可以发送空对象 `{}`，也可以不带请求体。
- 状态、节点与订阅列表从不包含节点密码、密钥或 UUID，也不包含订阅地址。
- 分享接口 `POST nodes/{id}/share` 返回 `name`、`protocol` 和包含凭据的完整分享链接 `url`。只在用户明确要求导出或分享某个节点时调用；得到的链接不要写入日志，也不要在报告中转述。
- 失败时返回 HTTP 400 与 `{"error": "说明"}`；请求格式不对时返回纯文本（415、400、404、405）。

## 4. 基本流程

1. `GET nodes` 读取节点列表，记下要用的节点 `id`。
2. `POST nodes/{id}/start` 启动节点。
3. 再次 `GET nodes`，读取该节点固定的本地端口 `port`。
4. 通过 `127.0.0.1:端口` 连接：可作为 HTTP 代理，也可作为 SOCKS5 代理（请使用远程域名解析，例如 curl 的 `socks5h://`）。
5. `POST nodes/{id}/stop` 停止节点。
6. `POST nodes/{id}/test` 检测节点可用性；停止的节点也可以检测。该节点正在检测时会返回错误，稍后再试。

## 5. 可用性

- 节点的 `health.status` 为 `unknown`、`online` 或 `offline`，与进程状态 `status`（running、error、stopped）以及流量样本是否可用（`stats.available`）相互独立。
- `GET traffic` 中的 `health` 是汇总：`nodes`、`online`、`offline`、`unknown`、`checking`、`enabled`、`intervalSeconds`。
- 每个节点的 `health` 字段：`status`、`checking`（是否正在检测）、`checkedAt`（上次检测时间）、`latencyMs`（延迟毫秒数）、`error`（失败原因，无则省略）。
- 默认每 60 秒经节点本身检测所有节点：先访问主检测站点，失败再访问备用站点。
- `unknown` 表示尚未检测或结果已不适用；`online` 表示最近一次检测经该节点访问检测站点成功；`offline` 表示最近一次检测失败。

## 6. 分流

- 全局分流模式（`POST routing`，`mode`）：`bypass-cn`、`blacklist`、`proxy`。节点自己设定的分流不受全局切换影响。
- 单个节点的分流（`POST nodes/{id}/route`，`route`）：`inherit`（跟随全局）、`bypass-cn`、`blacklist`、`proxy`。节点实际使用的分流见 `effectiveRoute`。
- `bypass-cn`：中国大陆与私有网络直连，其余经节点；`blacklist`：只有列表中的站点与地址经节点，其余直连；`proxy`：全部经节点。

## 7. 重命名

- `POST nodes/{id}/rename`，`name` 为 1 到 128 个字符，不能包含换行。
- 自定义名称在订阅更新后保留。
- 重命名不会重启任何核心，节点的端口与流量累计不变。

## 8. 导入

- `POST nodes/import`，`text` 为分享链接，每行一个。
- 不带 `deploy` 时按全局设置“导入后自动部署”决定：Linux 服务器安装默认导入后立即部署（分配端口并启动），Windows 版默认只导入不启动。请求中的 `deploy`（true 或 false）可覆盖默认行为。
- 结果包含 `count`（新增节点数）、`deployed`（已部署数）、`nodeIds`（新节点 ID）与 `warnings`（逐行的警告）。
- 缺少的核心可以自动下载（本系统对应的官方版本，并校验摘要）；已预装的核心优先使用。

## 9. 删除、全部停止与订阅

- `DELETE nodes/{id}` 删除节点。
- `POST stop-all` 停止全部节点。
- `GET subscriptions` 列出订阅（不含地址）；`POST subscriptions` 添加订阅（`url` 必填，`name` 可选），返回新订阅的 `id`；`POST subscriptions/{id}/refresh` 立即更新该订阅并按设置部署新节点。

## 10. 自我更新

- `POST updates/check` 检查新版本；`POST updates/apply` 下载、校验并安装新版本。
- `updates/apply` 立即返回，进度见 `status.appUpdate`（`phase` 与 `message`）。
- 只在用户要求时执行更新。更新时后端会短暂重启，已启用的节点自动恢复，节点、端口、名称与流量累计保持不变。

## 11. 系统代理

- 本 Linux 服务器版没有系统代理（`status.platform.systemProxy` 为 false）：`clear`、`auto`、`pac` 会返回错误，`unchanged` 与 `restore` 不做任何改动。以下是 Windows 版的行为。
- 除非明确要求，程序不会改动 Windows 代理设置（也不影响 v2rayN）。
- `POST system-proxy` 的 `mode`：`unchanged`（不改动）、`clear`（清除）、`auto`（静态代理指向节点）、`pac`（PAC 脚本指向节点）；`auto` 与 `pac` 需要 `nodeId` 指向一个运行中的节点。`clear` 同时清除静态代理与 PAC。
- `POST system-proxy/restore` 恢复接管之前的设置，仅在这些设置仍由本程序接管时有效。
- 每个节点的 `pacUrl` 提供该节点的 PAC 脚本，节点不可用时不会回退到其他节点。
- 所有 127.0.0.1 代理地址都属于运行本程序的主机，从其他机器使用没有意义。

## 12. 流量字段

- `connections` 为已建立的入站 TCP 连接数（包括 SOCKS 的 UDP 控制连接，不包括 UDP 流）。
- 速率单位为字节/秒，累计单位为字节。
- 流量按本地入站统计，包括分流后直连的流量，不含隧道开销，因此不代表线路带宽。
- 每秒采样一次；累计值在刷新页面和正常重启后保留，每 10 秒写入磁盘，异常退出可能丢失最后的样本。
- `available` 为 false 表示还没有有效样本（并非可靠的零）；`connectionCountAvailable` 单独说明连接数是否可用。
- 开始统计之前的历史不存在，`since` 标记统计开始的时间。
- 修改 Xray 节点的配置会让共享的 Xray 核心短暂重启；每个 sing-box 节点独立运行、独立统计。
)md";

// The line only an edition without a system proxy keeps.
constexpr std::string_view kNoSystemProxyLine =
    "- 本 Linux 服务器版没有系统代理（`status.platform.systemProxy` 为 false）：`clear`、`auto`、`pac` "
    "会返回错误，`unchanged` 与 `restore` 不做任何改动。以下是 Windows 版的行为。\n";

}  // namespace

// Chooses the edition's text at compile time through platform::kSystemProxy. Either way the
// returned view points at storage that lasts until the program ends, so callers may keep it
// without copying.
std::string_view apiV1Guide() {
  if constexpr (platform::kSystemProxy) {
    // The edited copy is built once, on the first call. Initialization of a function-local static
    // is thread-safe, so handlers on several worker threads may make that first call together. It
    // has to be static because the function returns a view: a plain local string would be
    // destroyed on return and leave the view dangling.
    static const std::string guide = [] {
      std::string g(kGuide);
      // The search is an exact byte comparison. If the two texts differ even in one space, nothing
      // is found and the guide is served with the line still in it, without an error. The constant
      // ends with a newline, so erasing it removes the whole list item and leaves no blank line in
      // the middle of the list.
      if (auto at = g.find(kNoSystemProxyLine); at != std::string::npos)
        g.erase(at, kNoSystemProxyLine.size());
      return g;
    }();
    return guide;
  }
  // Without a system proxy the line applies, so the literal is served as it is and no copy is
  // made.
  return kGuide;
}

}  // namespace nodeharbor
