// The machine's interface addresses (GetAdaptersAddresses) and host name.
#include <winsock2.h>
// After winsock2.h, which it would otherwise preempt (these lines keep sorting away).
#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "platform/netif.h"
#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: a few tries.
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      wchar_t text[64] = {};
      DWORD n = 64;
      if (::WSAAddressToStringW(u->Address.lpSockaddr, u->Address.iSockaddrLength, nullptr, text, &n) != 0)
        continue;
      std::string s = win::narrow(text);
      // IPv6 texts may carry a zone ("%12"); the address part is what is kept.
      if (auto pct = s.find('%'); pct != std::string::npos) s.erase(pct);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string hostName() {
  wchar_t name[256] = {};
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return win::narrow(std::wstring_view(name, n));
}

}  // namespace nodeharbor::platform
