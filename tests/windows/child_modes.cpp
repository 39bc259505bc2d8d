// Child modes of the Windows test program:
//   print <out> <err> <code>  writes out to standard output, err to standard
//                             error, exits with code
//   sleep <ms>                sleeps, exits 0
//   spawn <file>              starts "sleep 60000" as its own child, writes
//                             that child's id to file, then sleeps
//   window                    prints how it was started: "<flags> <show>
//                             <console>" (STARTUPINFO flags, show-window
//                             value, whether it has a console window)
//   args                      prints its arguments as the program reads them,
//                             one per line
#include "child_modes.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace nodeharbor::test {

namespace {

std::string selfPath() {
  auto path = platform::executablePath();
  return path ? *path : std::string();
}

int spawnGrandchild(const std::string& pidFile) {
  std::wstring command = L"\"";
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  command.append(self, n);
  command += L"\" --child sleep 60000";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
    return 9;
  {
    std::ofstream out(pidFile, std::ios::binary);
    out << pi.dwProcessId << "\n";
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::Sleep(60000);
  return 0;
}

}  // namespace

int runChildMode(int argc, char** argv) {
  const std::string mode = argv[0];
  if (mode == "print" && argc == 4) {
    std::fputs(argv[1], stdout);
    std::fflush(stdout);
    std::fputs(argv[2], stderr);
    std::fflush(stderr);
    return std::atoi(argv[3]);
  }
  if (mode == "sleep" && argc == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
    return 0;
  }
  if (mode == "spawn" && argc == 2) return spawnGrandchild(argv[1]);
  if (mode == "window") {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    ::GetStartupInfoW(&si);
    std::printf("%lu %u %d\n", static_cast<unsigned long>(si.dwFlags), static_cast<unsigned>(si.wShowWindow),
                ::GetConsoleWindow() != nullptr ? 1 : 0);
    return 0;
  }
  if (mode == "args") {
    // The same reading the program's entry uses.
    for (const auto& a : platform::programArguments(0, nullptr)) std::printf("%s\n", a.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
  return 64;
}

platform::StartOptions childOf(const std::vector<std::string>& modeArgs, platform::Output output,
                               platform::Job* job) {
  platform::StartOptions o;
  o.path = selfPath();
  o.args = {"--child"};
  o.args.insert(o.args.end(), modeArgs.begin(), modeArgs.end());
  o.output = output;
  o.job = job;
  return o;
}

}  // namespace nodeharbor::test
