// Opening the default browser through the URL handler behind rundll32.
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

void openBrowser(const std::string& url) {
  // From the system directory, never from wherever the search path points.
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  StartOptions options;
  options.path = win::narrow(std::wstring_view(dir, n)) + "\\rundll32.exe";
  options.args = {"url.dll,FileProtocolHandler", url};
  (void)startDetached(options);
}

}  // namespace nodeharbor::platform
