#pragma once
// The only door to the operating system: child processes, the job that ties
// them to this program, the browser, termination signals and the facts about
// the platform the program was built for. Implemented in posix/ (Linux) and
// windows/; nothing here names an operating-system type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nodeharbor::platform {

// ---------------------------------------------------------------------------
// Platform descriptor

// kServer: the edition runs as a headless service (remote management first);
// kDesktopAutostart: it can start with the user's desktop session.
#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kExecutableSuffix = ".exe";
inline constexpr bool kServer = false;
inline constexpr bool kDesktopAutostart = true;
#else
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr bool kServer = true;
inline constexpr bool kDesktopAutostart = false;
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unsupported architecture: only amd64 and arm64 builds exist"
#endif

// ---------------------------------------------------------------------------
// Processes

using ProcessId = std::int64_t;

// Where a child's standard output and standard error go. Standard input is
// always the null device.
enum class Output {
  Discard,        // both to the null device
  AppendToFile,   // both appended to StartOptions::outputPath (created with mode 0600)
  Capture,        // both collected, interleaved as written, into one text
  CaptureStdout,  // standard output collected; standard error discarded
};

class Job;

struct StartOptions {
  // Executable. A name without a directory separator is looked up in PATH.
  std::string path;
  // Arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries added to the inherited environment; an entry whose
  // name is already set replaces it, and among the entries the last wins.
  std::vector<std::string> env;
  // Working directory; empty keeps the program's own.
  std::string workDir;
  Output output = Output::Discard;
  std::string outputPath;  // for Output::AppendToFile
  // With Capture, only the last captureLimit bytes are kept so a chatty
  // child cannot exhaust memory.
  std::size_t captureLimit = 4u << 20;
  // When set, the child is placed in this job as it starts (see assignJob).
  Job* job = nullptr;
};

// How a process ended.
struct ExitStatus {
  int code = -1;      // exit code; -1 when ended by a signal or unknown
  int signal = 0;     // POSIX: the signal that ended it; 0 otherwise
  std::string error;  // set only when the exit could not be observed

  bool success() const { return code == 0 && signal == 0 && error.empty(); }
  // "exit status 3", "signal: killed", or the observation error.
  std::string text() const;
};

// A started child. Owning: destroying a Process that has not been waited for
// kills it (its whole group on POSIX) and waits, so neither a running child
// nor a zombie is left behind. Movable, not copyable.
//
// kill, wait, waitFor, exitStatus and takeOutput may be called from different
// threads at once (one thread waiting while another kills).
class Process {
 public:
  struct Impl;

  Process() = default;
  explicit Process(std::shared_ptr<Impl> impl);
  Process(Process&&) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool valid() const { return impl_ != nullptr; }
  ProcessId pid() const;

  // Kills the child at once (POSIX: SIGKILL to its process group, so its own
  // children die too; Windows: TerminateProcess). Does nothing once the exit
  // has been collected by a wait. Error: the system's text.
  Status kill();

  // Blocks until the child has exited and returns how it ended. With
  // Output::Capture the output is read while waiting.
  ExitStatus wait();
  // As wait, but gives up after limit and returns nothing; waitFor(0ms)
  // merely polls.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
  // The exit once a wait has seen it.
  std::optional<ExitStatus> exitStatus() const;
  // Captured output gathered so far (complete after a wait returned a
  // status); moves it out.
  std::string takeOutput();

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  void release();
  std::shared_ptr<Impl> impl_;
};

struct RunResult {
  ExitStatus status;  // after a time-out: the status of the killed child
  bool timedOut = false;
  std::string output;  // the captured output (Capture / CaptureStdout)

  bool ok() const { return !timedOut && status.success(); }
};

// Starts children. On POSIX every child is started from one long-lived
// spawner thread owned by the Launcher, because the kernel's parent-death
// signal fires when the forking *thread* ends: a child forked from a
// short-lived worker would be killed when that worker returns. Each child
// gets SIGKILL as its parent-death signal and its own process group, so no
// child outlives the program, even after a crash.
//
// POSIX: destroying the Launcher ends the spawner thread, which kills every
// child it started that is still running. Own one for the program's whole
// life. (Windows needs no such thread: children are tied to the program
// through the job.)
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts a child with a hidden window and no console, and returns once it
  // runs. Errors: "fork/exec <path>: <reason>" when the program cannot be
  // executed, "chdir <dir>: <reason>", "open <file>: <reason>", or
  // `exec: "<name>": executable file not found in $PATH`.
  Result<Process> start(const StartOptions& options);

  // Starts the child, waits at most limit for it, kills it when the limit
  // passes, and returns its status, the time-out flag and captured output.
  // Only a failure to start is an error.
  Result<RunResult> run(const StartOptions& options, std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a child that is released at once: not waited for, not tied to the
// program's life (it may outlive it), in a session of its own on POSIX.
// Output::Capture* and a job are not allowed. Returns its process id.
Result<ProcessId> startDetached(const StartOptions& options);

// Full path of an executable: a name with a directory separator is checked
// as it is; otherwise it is looked up in PATH (Windows: with PATHEXT).
// Error: `exec: "<name>": executable file not found in $PATH` (or %PATH%).
Result<std::string> findExecutable(const std::string& name);

// ---------------------------------------------------------------------------
// Job: the group of children that dies with the program.
//
// Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the system
// closes it, and so kills the members, also when the program crashes.
// POSIX: membership is the process group of each member (every child has
// its own group and the parent-death signal); closing kills every group
// still running with SIGKILL. When a member that exits is collected by a
// wait, what is left of its group is killed at that moment, while its group
// id cannot yet have been reused.
class Job {
 public:
  struct Impl;
  explicit Job(std::unique_ptr<Impl> impl);
  ~Job();  // closes: see closeJob
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Null when the system refused to make one; the program works without a job
// (children then may outlive a crash on Windows).
std::unique_ptr<Job> createJob();
// Places a running child in the job. A null job or an empty process: nothing.
// Failures are ignored.
void assignJob(Job* job, const Process& process);
// Kills every member still running and releases the job. Null: nothing.
void closeJob(std::unique_ptr<Job> job);

// ---------------------------------------------------------------------------
// The program itself

// Directory of the running executable (absolute). Error: the system's text.
Result<std::string> executableDir();

// Path of the running executable with symbolic links resolved. Error: the
// system's text.
Result<std::string> executablePath();

ProcessId currentProcessId();

// Windows: the program has no console of its own (it lives in the tray);
// started from a console without redirected output, it writes to that
// console and hears its Ctrl+C. Elsewhere: nothing.
void useParentConsole();

// The program's arguments in UTF-8, its own name first (Windows: read from
// the wide command line, so no code page can mangle a path).
std::vector<std::string> programArguments(int argc, char** argv);

// The file names of this edition's self-update: the release package, the
// program inside it and its platform text, and the update helper's copy.
struct EditionNames {
  std::string_view package;     // nodeharbor-update-<os>-<arch>.zip
  std::string_view executable;  // "nodeharbor" or "nodeharbor.exe"
  std::string_view platform;    // "<os>-<arch>", as the package manifest names it
  std::string_view helper;      // "update-helper" or "update-helper.exe"
};
const EditionNames& editionNames();

// A process this program did not start, held by a handle that stays bound
// to it (a pidfd on Linux, a process handle on Windows), so that an id
// reused after its exit is never mistaken for it.
class ProcessWatch {
 public:
  struct Impl;
  // Error: the system's text (for example when no such process exists).
  static Result<ProcessWatch> open(ProcessId pid);
  explicit ProcessWatch(std::unique_ptr<Impl> impl);
  ProcessWatch(ProcessWatch&&) noexcept;
  ProcessWatch& operator=(ProcessWatch&&) noexcept;
  ~ProcessWatch();

  // True once the process has ended within limit; false on time-out or a
  // failed wait.
  bool waitExit(std::chrono::milliseconds limit);
  // Kills it at once. Error: the system's text.
  Status kill();

 private:
  std::unique_ptr<Impl> impl_;
};

// Tells the service manager that started this program (systemd, through
// NOTIFY_SOCKET) one state line such as "MAINPID=1234"; true when sent,
// false without a service manager (always on Windows). Error: the system's
// text.
Result<bool> notifyServiceManager(std::string_view state);

// ---------------------------------------------------------------------------
// Browser

// Opens url in the user's default browser without waiting (POSIX: xdg-open
// when found in PATH; Windows: rundll32 url.dll,FileProtocolHandler from the
// system directory). Failures are ignored.
void openBrowser(const std::string& url);

// ---------------------------------------------------------------------------
// Tray icon (Windows; other editions have none and runTray returns at once)

#if defined(_WIN32)
inline constexpr bool kTray = true;
#else
inline constexpr bool kTray = false;
#endif

// What the tray needs from the program. Called on the tray's own thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // True once the program is shutting down.
  virtual bool quitRequested() = 0;
  // The tray's window is up (window != 0) or gone (0). Returns true when a
  // quit was requested meanwhile, so that a quit racing with start-up still
  // closes the tray.
  virtual bool trayWindowChanged(std::uintptr_t window) = 0;
  // Fires the shutdown once; safe to call many times.
  virtual void requestQuit() = 0;
  // The panel's address, for "open the panel".
  virtual std::string panelURL() = 0;
  // One line in the event log.
  virtual void event(const std::string& text) = 0;
};

// Runs the tray (hidden window, icon, menu, message loop) on the calling
// thread until its window is closed; failures end it with an event and no
// icon.
void runTray(TrayHost& host);
// Asks the tray whose window this is to close (posts the close message).
void closeTray(std::uintptr_t window);

// ---------------------------------------------------------------------------
// Termination signals

enum class WakeReason { Interrupt, Terminate, Woken };

// Lets the program's entry wait for an interrupt (SIGINT, Ctrl+C) or a
// termination request (SIGTERM; on Windows console close, log-off or
// shut-down) or a wake() from another thread.
//
// POSIX: create it on the main thread before any other thread starts: it
// blocks SIGINT and SIGTERM in the creating thread, every thread started
// later inherits that, and the signals are then read through a descriptor
// instead of ending the process. Children start with no blocked signals.
// Destroy it on the thread that created it. Only one may exist at a time.
class SignalWaiter {
 public:
  struct Impl;
  // Error: the system's text.
  static Result<std::unique_ptr<SignalWaiter>> create();
  explicit SignalWaiter(std::unique_ptr<Impl> impl);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Blocks until a signal arrives (each is reported once) or wake() was
  // called (reported by this and every later wait).
  WakeReason wait();
  // Safe from any thread.
  void wake();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodeharbor::platform
