// Core supervision with the stand-in core installed as both engines in a
// temporary root: reconciling, restarts, failures, log rotation, stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/app.h"
#include "core_root.h"
#include "cores/cores.h"
#include "env.h"
#include "platform/fs.h"
#include "ports.h"
#include "processes.h"
#include "status.h"
#include "temp_dir.h"
#include "wait.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. Requiring ESRCH keeps
// a permission error from passing as gone. A child that has exited but has not been reaped still
// counts as existing, so true also means the exit was collected.
bool processGone(platform::ProcessId pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Fixture for tests that act on the supervisor and compare it before and after. Reconciling
// applies the settings in app_->cfg. A core is identified by its key: "xray" is shared by the xray
// nodes, while a Hysteria2 node gets "sing-box-" plus its id. Serial and pid show whether a core
// was replaced or left alone.
class Supervisor : public test::CoreRoot {
 protected:
  // The start limit runs on manual time: a test that needs it passed says so.
  Supervisor() { useManualTime_ = true; }

  // Null when the key has no core. Look the core up again after a reconcile or a maintenance pass,
  // since a restart changes what the key leads to.
  const Core* core(const std::string& key) { return app_->cores.find(key); }

  // Serial of each running core: a restarted core gets a new one.
  std::map<std::string, std::uint64_t> serials() {
    // Copies plain numbers, so a snapshot taken before a reconcile can still be compared once the
    // cores behind it are gone. It takes no lock, so call it only while no other thread changes
    // the cores.
    std::map<std::string, std::uint64_t> out;
    for (const auto& [k, c] : app_->cores.cores()) out[k] = c->serial();
    return out;
  }

  // A sorted set, so comparisons do not depend on the order in which the supervisor holds its
  // cores.
  std::set<std::string> keys() {
    std::set<std::string> out;
    for (const auto& [k, c] : app_->cores.cores()) out.insert(k);
    return out;
  }

  // One pass of maintenance over the cores.
  void maintain() {
    // The pass runs under the state lock, which is released on return, so the checks that follow
    // can take it again.
    StateLock l(app_->mu);
    app_->restartDeadCores();
  }

  // The event texts without their time.
  std::vector<std::string> eventTails() {
    // Relies on two spaces between the time and the text of an event, and cuts just after the
    // first such pair.
    std::vector<std::string> out;
    for (const auto& e : app_->events) out.push_back(e.substr(e.find("  ") + 2));
    return out;
  }
};

TEST_F(Supervisor, ReconcilingTwiceStartsNothingTheSecondTime) {
  const Node& a = addXray("aaaa", test::freePort());
  const Node& b = addXray("bbbb", test::freePort());
  const Node& s = addHysteria2("ssss", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  // Three nodes give two cores: "aaaa" and "bbbb" share one xray process, and "ssss" has its own
  // sing-box.
  EXPECT_EQ(keys(), (std::set<std::string>{"xray", "sing-box-ssss"}));
  for (const Node* n : {&a, &b, &s}) EXPECT_TRUE(test::portOpen(static_cast<int>(n->port))) << n->id;
  EXPECT_TRUE(fs::exists(data("xray.json")));
  // An accepted candidate leaves no pending file behind. A rejected one does, as
  // ARejectedDocumentTouchesNoRunningCore shows.
  EXPECT_FALSE(fs::exists(data("xray.json.pending.json")));
  EXPECT_TRUE(fs::exists(data("sing-box-ssss.json")));
  EXPECT_TRUE(fs::exists(data("sing-box-ssss.log")));
  // The document on disk is the one the core runs, and carries its statistics port.
  auto onDisk = parseJSON(test::readText(data("xray.json")));
  ASSERT_TRUE(onDisk);
  // The file is parsed and put in canonical form first, so its layout does not matter. Here hash()
  // is compared with that canonical text itself.
  EXPECT_EQ(canonicalJSON(*onDisk), core("xray")->hash());
  EXPECT_EQ((*onDisk)["metrics"]["listen"],
            "127.0.0.1:" + std::to_string(app_->cores.metricsPorts().at("xray")));

  const auto before = serials();
  const auto xrayPid = core("xray")->pid();
  ASSERT_OK(reconcile());
  // An equal serial rules out a new start, an equal pid rules out a new process, and alive() rules
  // out a dead core that was merely left in the table.
  EXPECT_EQ(serials(), before);
  EXPECT_EQ(core("xray")->pid(), xrayPid);
  EXPECT_TRUE(core("xray")->alive());
  EXPECT_TRUE(app_->cores.isRunning(a));
}

TEST_F(Supervisor, ACoreKilledFromOutsideIsRestartedAlone) {
  addXray("aaaa", test::freePort());
  addHysteria2("s1", test::freePort(), "bypass-cn");
  const Node& s2 = addHysteria2("s2", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  const auto killed = core("sing-box-s2")->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  // Without this wait the reconcile could run before the exit is noticed, take the core for alive
  // and leave it as it is.
  ASSERT_TRUE(core("sing-box-s2")->waitExit(std::chrono::seconds(10)));
  EXPECT_FALSE(app_->cores.isRunning(s2));

  ASSERT_OK(reconcile());
  auto after = serials();
  // The two cores that were not killed must keep their serials, so the repair is limited to the
  // dead key.
  EXPECT_EQ(after.at("xray"), before.at("xray"));
  EXPECT_EQ(after.at("sing-box-s1"), before.at("sing-box-s1"));
  EXPECT_NE(after.at("sing-box-s2"), before.at("sing-box-s2"));
  EXPECT_NE(core("sing-box-s2")->pid(), killed);
  EXPECT_TRUE(core("sing-box-s2")->alive());
  EXPECT_TRUE(test::portOpen(static_cast<int>(s2.port)));
}

// The maintenance loop itself: a round every 30 s, which restarts what died.
TEST_F(Supervisor, MaintenanceLoopRestartsADeadCoreAtItsNextRound) {
  const Node& n = addXray("aaaa", test::freePort());
  ASSERT_OK(reconcile());
  const std::uint64_t first = core("xray")->serial();
  std::thread loop([&] { app_->maintenance(); });
  // The loop must be asleep on manual time before the clock moves. An advance made earlier would
  // not count towards its first round.
  ASSERT_TRUE(manualTime_.waitForSleepers(1));
  ASSERT_EQ(::kill(static_cast<pid_t>(core("xray")->pid()), SIGKILL), 0);
  ASSERT_TRUE(core("xray")->waitExit(10s));

  // One second short of the 30 s round, so the core is already dead but nothing may have been done
  // about it.
  manualTime_.advance(29s);
  ASSERT_TRUE(manualTime_.waitForSleepers(1));  // looked at the time, still asleep
  EXPECT_EQ(app_->maintenanceRounds.value(), 0u);
  {
    // From here the loop thread shares the state, so cores and events are read under the lock.
    StateLock l(app_->mu);
    EXPECT_FALSE(core("xray")->alive());
    EXPECT_TRUE(app_->events.empty());
  }

  // 29 s + 1 s reaches the 30 s round exactly.
  manualTime_.advance(1s);
  ASSERT_TRUE(app_->maintenanceRounds.waitFor(1, 30s));
  // The loop is asleep again, so its round is finished and the next advance counts from a known
  // point.
  ASSERT_TRUE(manualTime_.waitForSleepers(1));
  {
    StateLock l(app_->mu);
    ASSERT_TRUE(core("xray"));
    EXPECT_TRUE(core("xray")->alive());
    EXPECT_NE(core("xray")->serial(), first);
    // Asserted rather than expected, because back() on an empty list is undefined.
    ASSERT_EQ(app_->events.size(), 1u);
    EXPECT_NE(app_->events.back().find("  xray 已自动恢复"), std::string::npos) << app_->events.back();
  }
  EXPECT_TRUE(test::portOpen(static_cast<int>(n.port)));

  // Nothing died meanwhile: the next round leaves the core as it is.
  const std::uint64_t second = core("xray")->serial();
  manualTime_.advance(30s);
  ASSERT_TRUE(app_->maintenanceRounds.waitFor(2, 30s));
  // Ask the loop to quit and join it before taking the lock. Holding the lock during the join
  // could block a loop that still needs it to finish.
  app_->requestQuit();
  loop.join();
  StateLock l(app_->mu);
  EXPECT_EQ(core("xray")->serial(), second);
  EXPECT_EQ(app_->events.size(), 1u);
}

TEST_F(Supervisor, MaintenanceRestartsDeadCoresWithAnEvent) {
  addXray("aaaa", test::freePort());
  addHysteria2("s1", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  // Both cores are dead before the single pass, which therefore has to bring back more than one
  // key.
  for (const char* key : {"xray", "sing-box-s1"}) {
    ASSERT_EQ(::kill(static_cast<pid_t>(core(key)->pid()), SIGKILL), 0);
    ASSERT_TRUE(core(key)->waitExit(std::chrono::seconds(10)));
  }
  {
    StateLock l(app_->mu);
    app_->restartDeadCores();
  }
  auto after = serials();
  for (const char* key : {"xray", "sing-box-s1"}) {
    EXPECT_TRUE(core(key)->alive()) << key;
    EXPECT_NE(after.at(key), before.at(key)) << key;
  }
  std::vector<std::string> tails;
  for (const auto& e : app_->events) tails.push_back(e.substr(e.find("  ") + 2));
  // The order is part of the check: sing-box-s1 is reported first although xray was killed first.
  EXPECT_EQ(tails, (std::vector<std::string>{"sing-box-s1 已自动恢复", "xray 已自动恢复"}));

  // A core that cannot come back is reported with the reason.
  ASSERT_EQ(::kill(static_cast<pid_t>(core("xray")->pid()), SIGKILL), 0);
  ASSERT_TRUE(core("xray")->waitExit(std::chrono::seconds(10)));
  // The process has already ended, so removing the program affects only the next start, which then
  // has nothing to run.
  fs::remove(root_ / "bin/xray/xray");
  {
    StateLock l(app_->mu);
    app_->restartDeadCores();
  }
  EXPECT_NE(app_->events.back().find("xray 重启失败：xray 核心不存在，请放入 bin 或在面板更新"),
            std::string::npos)
      << app_->events.back();
}

TEST_F(Supervisor, ARejectedDocumentTouchesNoRunningCore) {
  addXray("aaaa", test::freePort());
  Node& s = addHysteria2("s1", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  const std::string xrayDoc = test::readText(data("xray.json"));

  // Both keys now need a new document: xray gains a second node and the sing-box node moves to
  // another port. Either core would be restarted if the check did not stop the reconcile.
  addXray("bbbb", test::freePort());
  s.port = test::freePort();
  // Set only after the first reconcile, so the running cores started normally and just the new
  // candidates are refused.
  ScopedEnv reject("TESTCORE_REJECT", "1");
  auto r = reconcile();
  ASSERT_FALSE(r);
  // The first changed key is checked first, and its check fails.
  EXPECT_EQ(r.error().message.rfind("xray 配置校验失败：testcore: configuration ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("rejected because TESTCORE_REJECT is set"), std::string::npos);
  // A failed check comes before anything is stopped, so the serials, the processes and the
  // document on disk all stay as they were.
  EXPECT_EQ(serials(), before);
  for (const auto& [k, c] : app_->cores.cores()) EXPECT_TRUE(c->alive()) << k;
  EXPECT_EQ(test::readText(data("xray.json")), xrayDoc);
  EXPECT_TRUE(fs::exists(data("xray.json.pending.json")));  // the candidate stays for inspection
}

TEST_F(Supervisor, CheckFailuresNameTheEngine) {
  addHysteria2("s1", test::freePort(), "bypass-cn");
  fs::remove(root_ / "bin/sing_box/sing-box");
  auto missing = reconcile();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "sing-box 核心不存在，请放入 bin 或在面板更新");

  // With the program back in place, the next failure can come only from the document, whose
  // outbound type the core does not know.
  installCore(singBoxPath());
  app_->cfg.nodes[0].outbound = Json::parse(R"({"type":"no-such-type"})");
  auto refused = reconcile();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("sing-box 配置校验失败：", 0), 0u) << refused.error().message;
  // Neither failed attempt may leave an entry in the table of cores.
  EXPECT_TRUE(app_->cores.cores().empty());
}

TEST_F(Supervisor, PortsThatNeverOpenTimeOutAndTheCoreIsKilled) {
  Node& a = addXray("aaaa", test::freePort());
  ScopedEnv slow("TESTCORE_LISTEN_DELAY_MS", "30000");
  // Written by the start thread and read only after join(), so it needs no lock.
  Status r;
  std::thread start([&] { r = reconcile(); });
  // The core runs on its document (a process of its own, not the check of
  // the document) and waits before listening: the time passes the limit.
  const std::string running = std::string("-config") + '\0' + data("xray.json") + '\0';
  EXPECT_TRUE(test::eventually([&] { return !test::processesMentioning(running).empty(); }, 30s));
  // Moves manual time past the start limit, so the test need not sit through the 30 s listening
  // delay.
  manualTime_.advance(5s);
  start.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "代理端口启动超时，请检查是否被其他程序占用");
  EXPECT_TRUE(app_->cores.cores().empty());
  EXPECT_FALSE(test::portOpen(static_cast<int>(a.port)));
  // No process of this root is left: look for one running our document.
  EXPECT_EQ(test::processesMentioning(data("xray.json")), std::vector<std::string>{});
}

TEST_F(Supervisor, ACoreThatExitsWhileStartingIsReported) {
  addXray("aaaa", test::freePort());
  ScopedEnv slow("TESTCORE_LISTEN_DELAY_MS", "30000");
  // The core ends after 300 ms, long before its 30000 ms listening delay is over. Manual time is
  // not advanced, so the start has to notice the exit itself and cannot fall back on the time
  // limit.
  ScopedEnv early("TESTCORE_EXIT_AFTER_MS", "300");
  auto r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "xray 退出，请查看核心日志");
  EXPECT_NE(test::readText(data("xray.log")).find("TESTCORE_EXIT_AFTER_MS"), std::string::npos);
}

// A core log planted as a link in data/ is never written through: the start
// fails with the system's reason and what the link points at stays as it was.
TEST_F(Supervisor, ACoreLogPlantedAsALinkFailsTheStart) {
  addXray("aaaa", test::freePort());
  test::TempDir outside;
  const std::string target = outside / "victim.txt";
  test::writeText(target, "untouched\n");
  // The link has to be there before the first start, since that is when the log is opened.
  ASSERT_EQ(::symlink(target.c_str(), data("xray.log").c_str()), 0);
  auto r = reconcile();
  ASSERT_FALSE(r);
  // This is the system's text for ELOOP, which an open that refuses to follow links returns.
  // Searching within the message leaves the path of the temporary root out of the comparison.
  EXPECT_NE(r.error().message.find("xray.log: Too many levels of symbolic links"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(app_->cores.cores().empty());
  EXPECT_EQ(test::readText(target), "untouched\n");
}

// Another program holds the node's port (bound, not listening): the core
// cannot open it and ends, which the start reports.
TEST_F(Supervisor, APortHeldByAnotherProgramFailsTheStart) {
  Node& a = addXray("aaaa", test::freePort());
  // Bound but not listening, so a connection to the port is refused and cannot be taken for the
  // core being ready.
  test::HeldPort holder(test::HeldPort::Refusing, static_cast<int>(a.port));
  ASSERT_TRUE(holder.ok());
  auto r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "xray 退出，请查看核心日志");
  EXPECT_TRUE(app_->cores.cores().empty());
}

// Another program listens on the node's port: connections to it complete,
// but the core cannot open the port and ends. The start fails and no pass
// of maintenance calls the node recovered while the port stays taken; once
// it is freed the next pass brings the node back.
TEST_F(Supervisor, AForeignListenerFailsTheStartUntilMaintenanceFindsThePortFree) {
  const Node& a = addXray("aaaa", test::freePort());
  // Held by pointer so that the port can be freed in the middle of the test.
  auto holder = std::make_unique<test::HeldPort>(test::HeldPort::Listening, static_cast<int>(a.port));
  ASSERT_TRUE(holder->ok());
  auto r = reconcile();
  ASSERT_FALSE(r);
  // A foreign listener gives the message about an occupied port, where a merely bound port gives
  // the one about the core's exit. The test advances no manual time before this result.
  EXPECT_EQ(r.error().message, "代理端口启动超时，请检查是否被其他程序占用");
  EXPECT_TRUE(app_->cores.cores().empty());
  EXPECT_FALSE(app_->cores.isRunning(a));
  // The core's own log confirms that it failed to take the port, although connections to that port
  // succeed.
  EXPECT_NE(
      test::readText(data("xray.log")).find("failed to listen TCP on 127.0.0.1:" + std::to_string(a.port)),
      std::string::npos);

  const std::string failed = "xray 重启失败：代理端口启动超时，请检查是否被其他程序占用";
  // Three passes fail in the same way but leave one event: a repeated failure is not reported
  // again while the outage lasts.
  for (int pass = 0; pass < 3; ++pass) maintain();
  EXPECT_EQ(eventTails(), std::vector<std::string>{failed});
  EXPECT_FALSE(app_->cores.isRunning(a));

  holder.reset();
  maintain();
  EXPECT_EQ(eventTails(), (std::vector<std::string>{failed, "xray 已自动恢复"}));
  EXPECT_TRUE(app_->cores.isRunning(a));
  EXPECT_TRUE(test::portOpen(static_cast<int>(a.port)));
  maintain();  // nothing is down: nothing to report
  EXPECT_EQ(eventTails().size(), 2u);

  // A later outage of the same key is reported again.
  ASSERT_EQ(::kill(static_cast<pid_t>(core("xray")->pid()), SIGKILL), 0);
  ASSERT_TRUE(core("xray")->waitExit(std::chrono::seconds(10)));
  // The port can be taken only after the core has exited, because until then the core itself
  // listens on it.
  holder = std::make_unique<test::HeldPort>(test::HeldPort::Listening, static_cast<int>(a.port));
  ASSERT_TRUE(holder->ok());
  maintain();
  maintain();
  // Two more failing passes add one event, three in all. The recovery in between ended the first
  // outage, so the same text counts as news again.
  EXPECT_EQ(eventTails(), (std::vector<std::string>{failed, "xray 已自动恢复", failed}));
}

// A key left without a core by a failed restart is retried by maintenance,
// as is one whose core died; a key without enabled nodes is left alone.
TEST_F(Supervisor, MaintenanceRetriesKeysLeftWithoutACore) {
  Node& a = addXray("aaaa", test::freePort());
  Node& s = addHysteria2("s1", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  {
    StateLock l(app_->mu);
    app_->cores.stopEngine("sing-box-s1");  // as a failed restart leaves it
  }
  a.enabled = false;
  // Only xray is reconciled. Reconciling everything would also start sing-box-s1 and leave
  // maintenance nothing to retry.
  ASSERT_OK(reconcile("xray"));
  maintain();
  // One event only: xray has no core either, but its sole node is disabled, so the pass neither
  // starts nor reports it.
  EXPECT_EQ(eventTails(), std::vector<std::string>{"sing-box-s1 已自动恢复"});
  EXPECT_TRUE(app_->cores.isRunning(s));
  EXPECT_EQ(core("xray"), nullptr);
}

TEST_F(Supervisor, DisablingTheLastXrayNodeStopsXrayAndKeepsItsDocument) {
  Node& a = addXray("aaaa", test::freePort());
  addHysteria2("s1", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  // Saved now, because the core can no longer be looked up once it is stopped.
  const auto pid = core("xray")->pid();
  const std::string doc = test::readText(data("xray.json"));

  a.enabled = false;
  ASSERT_OK(reconcile());
  EXPECT_EQ(keys(), std::set<std::string>{"sing-box-s1"});
  EXPECT_EQ(serials().at("sing-box-s1"), before.at("sing-box-s1"));
  EXPECT_TRUE(processGone(pid));
  // Stopping for lack of enabled nodes does not rewrite the document: the file still describes the
  // last run.
  EXPECT_EQ(test::readText(data("xray.json")), doc);
  EXPECT_FALSE(fs::exists(data("xray.json.pending.json")));
  EXPECT_FALSE(test::portOpen(static_cast<int>(a.port)));
}

TEST_F(Supervisor, DeletingARunningSingBoxNodeStopsItsCore) {
  addXray("aaaa", test::freePort());
  addHysteria2("s1", test::freePort(), "bypass-cn");
  addHysteria2("s2", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  const auto pid = core("sing-box-s1")->pid();
  // Index 1 is s1, because the nodes were added in the order aaaa, s1, s2.
  app_->cfg.nodes.erase(app_->cfg.nodes.begin() + 1);
  {
    StateLock l(app_->mu);
    // The s1 core still runs without a node, so its key stays listed, after those of the
    // configured nodes. That is how the next reconcile can find it and stop it.
    EXPECT_EQ(app_->cores.coreKeys(), (std::vector<std::string>{"xray", "sing-box-s2", "sing-box-s1"}));
  }
  // The engine name covers its per-node keys: s1 is stopped, while s2, which did not change, keeps
  // its core.
  ASSERT_OK(reconcile("sing-box"));
  EXPECT_EQ(keys(), (std::set<std::string>{"xray", "sing-box-s2"}));
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(serials().at("sing-box-s2"), before.at("sing-box-s2"));
}

TEST_F(Supervisor, ReconcilingOneEngineLeavesTheOther) {
  Node& a = addXray("aaaa", test::freePort());
  Node& s = addHysteria2("s1", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto before = serials();
  // Both nodes change, so a reconcile of everything would restart both cores. The unchanged
  // sing-box serial then shows that the argument limited the work.
  a.port = test::freePort();
  s.port = test::freePort();
  ASSERT_OK(reconcile("xray"));
  auto after = serials();
  EXPECT_NE(after.at("xray"), before.at("xray"));
  EXPECT_EQ(after.at("sing-box-s1"), before.at("sing-box-s1"));
  EXPECT_TRUE(test::portOpen(static_cast<int>(a.port)));
}

TEST_F(Supervisor, StopEngineBySingBoxOrByOneKey) {
  addXray("aaaa", test::freePort());
  addHysteria2("s1", test::freePort(), "bypass-cn");
  addHysteria2("s2", test::freePort(), "bypass-cn");
  ASSERT_OK(reconcile());
  const auto s1 = core("sing-box-s1")->pid();
  {
    StateLock l(app_->mu);
    // A full key stops that one core, while "sing-box" below stops the engine's remaining per-node
    // core. Neither call touches xray.
    app_->cores.stopEngine("sing-box-s1");
  }
  EXPECT_EQ(keys(), (std::set<std::string>{"xray", "sing-box-s2"}));
  EXPECT_TRUE(processGone(s1));

  const auto s2 = core("sing-box-s2")->pid();
  {
    StateLock l(app_->mu);
    app_->cores.stopEngine("sing-box");
  }
  EXPECT_EQ(keys(), std::set<std::string>{"xray"});
  EXPECT_TRUE(processGone(s2));

  // restartEngine brings everything the settings ask for back.
  {
    StateLock l(app_->mu);
    // The argument names xray, yet the two stopped sing-box cores are expected back as well.
    ASSERT_OK(app_->cores.restartEngine("xray"));
  }
  EXPECT_EQ(keys(), (std::set<std::string>{"xray", "sing-box-s1", "sing-box-s2"}));
}

TEST_F(Supervisor, LogRotatesOnlyAboveTwoMebibytes) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool rotates;
  };
  // 2 * 1024 * 1024 = 2097152 bytes. A log of exactly that size is kept, and one more byte makes
  // it rotate.
  const Case cases[] = {{"exactly 2 MiB", 2097152, false}, {"one byte more", 2097153, true}};
  addXray("aaaa", test::freePort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      StateLock l(app_->mu);
      // Reconciling leaves a running core alone, so without this stop the second row would not
      // start one and its log would not be examined. It also ends the writer before the file is
      // replaced.
      app_->cores.stopAll();
    }
    {
      // Each stream is a temporary that closes at the end of its statement, so the full size is on
      // disk before the core starts.
      std::ofstream(data("xray.log"), std::ios::binary | std::ios::trunc) << std::string(c.size, 'a');
      std::ofstream(data("xray.log.previous"), std::ios::binary | std::ios::trunc) << "older";
    }
    ASSERT_OK(reconcile());
    ASSERT_TRUE(core("xray")->alive());
    const std::string log = test::readText(data("xray.log"));
    const std::string previous = test::readText(data("xray.log.previous"));
    if (c.rotates) {
      // The old log replaces the "older" text, so a single previous log is kept under this name.
      EXPECT_EQ(previous, std::string(c.size, 'a'));
      EXPECT_LT(log.size(), 4096u);
      EXPECT_NE(log.find("Xray"), std::string::npos);  // the new run writes to the fresh file
    } else {
      EXPECT_EQ(previous, "older");
      // Without rotation the new run appends: the file grows and its first 2097152 bytes are still
      // the old ones.
      EXPECT_GT(log.size(), c.size);
      EXPECT_EQ(log.compare(0, c.size, std::string(c.size, 'a')), 0);
    }
  }
}

TEST_F(Supervisor, CoreKeysListXrayFirstThenNodesThenOrphans) {
  addHysteria2("s2", test::freePort(), "bypass-cn");
  addXray("aaaa", test::freePort(), false);
  addHysteria2("s1", test::freePort(), "bypass-cn").enabled = false;
  StateLock l(app_->mu);
  // Nothing was started here, so the keys come from the settings. Xray leads although s2 was added
  // before it, s2 precedes s1 as in the node list, and s1 is listed although it is disabled.
  EXPECT_EQ(app_->cores.coreKeys(), (std::vector<std::string>{"xray", "sing-box-s2", "sing-box-s1"}));
}

TEST_F(Supervisor, StatisticsPortsAreOwnStableAndAvoidKnownPorts) {
  Node& a = addXray("aaaa", test::freePort());
  StateLock l(app_->mu);
  ASSERT_OK(app_->cores.ensureMetricsPort("xray"));
  // A port can be reserved for a key that has neither a core nor a node yet.
  ASSERT_OK(app_->cores.ensureMetricsPort("sing-box-s1"));
  const int x = app_->cores.metricsPorts().at("xray");
  const int s = app_->cores.metricsPorts().at("sing-box-s1");
  EXPECT_GT(x, 0);
  EXPECT_NE(x, s);
  for (int p : {x, s}) {
    // The chosen ports must avoid the panel's port and the node's port, even though no core
    // listens on the latter yet.
    EXPECT_NE(p, app_->panelPort);
    EXPECT_NE(p, a.port);
  }
  const std::string secret = app_->cores.metricsSecret();
  // 48 hexadecimal digits, which is 24 bytes written out.
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asking again for a known key must change neither its port nor the secret, or a running core
  // would no longer match what the program uses to reach it.
  ASSERT_OK(app_->cores.ensureMetricsPort("xray"));
  EXPECT_EQ(app_->cores.metricsPorts().at("xray"), x);
  EXPECT_EQ(app_->cores.metricsSecret(), secret);
}

TEST_F(Supervisor, CoresRunInTheRootWithTheAssetDirectory) {
  addXray("aaaa", test::freePort());
  ASSERT_OK(reconcile());
  const std::string pid = std::to_string(core("xray")->pid());
  std::error_code ec;
  // The error_code form does not throw: if the link cannot be read, the path comes back empty and
  // the comparison fails.
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/cwd", ec), fs::path(root_.path()));
  // Linux shows here the environment the process was started with, so this checks what the core
  // really received, while coreEnv below checks the list built for it.
  const std::string environ = test::readText("/proc/" + pid + "/environ");
  EXPECT_NE(environ.find(std::string("XRAY_LOCATION_ASSET=") + root_.path() + "/bin", 0), std::string::npos);
  EXPECT_EQ(coreEnv(root_.path()), std::vector<std::string>{"XRAY_LOCATION_ASSET=" + root_.path() + "/bin"});
  // The node's part of the key is dropped: per-node sing-box keys lead to one shared program.
  EXPECT_EQ(corePath("/r", "sing-box-x1"), "/r/bin/sing_box/sing-box");
  EXPECT_EQ(corePath("/r", "xray"), "/r/bin/xray/xray");
}

}  // namespace
}  // namespace nodeharbor
