// The notification-area icon: a hidden window on the tray's own thread, the
// icon with its tip, double-click to open the panel and a two-item menu.
#include <cstdint>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/win_util.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace nodeharbor::platform {

namespace {

constexpr wchar_t kClassName[] = L"nodeharbor.Tray";
constexpr wchar_t kTitle[] = L"nodeharbor";
constexpr wchar_t kTip[] = L"nodeharbor · 双击打开面板";
constexpr UINT kCallback = WM_APP + 1;  // 0x8001
constexpr UINT_PTR kOpenPanel = 1;
constexpr UINT_PTR kQuit = 2;

// What the window procedure needs; lives on runTray's stack for the
// window's whole life.
struct TrayContext {
  TrayHost* host = nullptr;
  UINT taskbarCreated = 0;
  NOTIFYICONDATAW notify{};
};

// The browser is started from a thread of its own so that the message loop
// never waits for it.
void openPanel(TrayHost& host) {
  std::thread([url = host.panelURL()] { openBrowser(url); }).detach();
}

void showMenu(HWND window, TrayHost& host) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  ::AppendMenuW(menu, MF_STRING, kOpenPanel, L"打开网页面板");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kQuit, L"退出 nodeharbor");
  POINT point{};
  ::GetCursorPos(&point);
  // Without it the menu stays open when the user clicks elsewhere.
  ::SetForegroundWindow(window);
  const UINT_PTR chosen = static_cast<UINT_PTR>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, window, nullptr));
  if (chosen == kOpenPanel) openPanel(host);
  if (chosen == kQuit) host.requestQuit();
  // Lets the menu close properly.
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* context = reinterpret_cast<TrayContext*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!context) return ::DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_DESTROY:
      ::Shell_NotifyIconW(NIM_DELETE, &context->notify);
      ::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      // Windows is logging off or shutting down: agree, and shut down normally.
      context->host->requestQuit();
      return 1;
    case kCallback:
      if (lParam == WM_LBUTTONDBLCLK) openPanel(*context->host);
      if (lParam == WM_RBUTTONUP) showMenu(window, *context->host);
      return 0;
    default:
      break;
  }
  if (context->taskbarCreated != 0 && message == context->taskbarCreated) {
    // Explorer was restarted: its new taskbar knows no icons yet.
    ::Shell_NotifyIconW(NIM_ADD, &context->notify);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The program's own icon (group 1) at the small-icon size, or the stock
// application icon; owned tells whether DestroyIcon is due.
HICON loadTrayIcon(HINSTANCE module, bool& owned) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  HANDLE image = ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
  owned = image != nullptr;
  if (image) return static_cast<HICON>(image);
  return ::LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

void runTray(TrayHost& host) {
  if (host.quitRequested()) return;
  // This std::thread is one operating-system thread for its whole life,
  // which is where the window's messages are delivered.
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  bool ownedIcon = false;
  HICON icon = loadTrayIcon(module, ownedIcon);
  struct IconRelease {
    HICON icon;
    bool owned;
    ~IconRelease() {
      if (owned) ::DestroyIcon(icon);
    }
  } iconRelease{icon, ownedIcon};

  TrayContext context;
  context.host = &host;
  context.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  NOTIFYICONDATAW& notify = context.notify;
  notify.cbSize = sizeof(NOTIFYICONDATAW);
  notify.uID = 1;
  notify.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  notify.uCallbackMessage = kCallback;
  notify.hIcon = icon;
  static_assert(sizeof(kTip) <= sizeof(notify.szTip));
  std::copy(std::begin(kTip), std::end(kTip), notify.szTip);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(WNDCLASSEXW);
  windowClass.lpfnWndProc = trayProcedure;
  windowClass.hInstance = module;
  windowClass.hIcon = icon;
  windowClass.hIconSm = icon;
  windowClass.lpszClassName = kClassName;
  if (!::RegisterClassExW(&windowClass)) {
    host.event("托盘窗口注册失败");
    return;
  }
  struct ClassRelease {
    HINSTANCE module;
    ~ClassRelease() { ::UnregisterClassW(kClassName, module); }
  } classRelease{module};

  HWND window = ::CreateWindowExW(0, kClassName, kTitle, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!window) {
    host.event("托盘窗口创建失败");
    return;
  }
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&context));
  notify.hWnd = window;
  if (!::Shell_NotifyIconW(NIM_ADD, &notify)) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    ::DestroyWindow(window);
    host.event("托盘图标添加失败");
    return;
  }
  if (host.trayWindowChanged(reinterpret_cast<std::uintptr_t>(window)))
    ::PostMessageW(window, WM_CLOSE, 0, 0);

  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  host.trayWindowChanged(0);
}

void closeTray(std::uintptr_t window) {
  if (window != 0) ::PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
}

}  // namespace nodeharbor::platform
