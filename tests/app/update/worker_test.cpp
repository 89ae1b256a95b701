// The update work as the page and the agent reach it: replies of the three
// update commands through the update queue's protocol, one install at a
// time, the Quick Support rule, the agent's request, the install thread's
// name, and attempt ids that keep a late report from ending a newer attempt.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "app/shell/page_workers.h"
#include "app/update/update_worker.h"
#include "tests/app/update/update_fixture.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::app::test_update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class UpdateWorker : public ::testing::Test {
 protected:
  UpdateWorker() {
    f.publish(kNewer, "/downloads/Kelvo-Setup.exe", artifact_sha256(1000), "2.0", "notes");
    f.serve_artifact(streamed_artifact(1000));
  }
  ~UpdateWorker() override {
    // The install thread uses the fixture: wait for it to end.
    if (service) wait_idle();
  }

  void make(bool with_lock = false) {
    UpdateDeps deps;
    deps.config = f.config;
    deps.installer_runs_here = installer_runs_here;
    deps.quick_support_busy = [this] { return busy.load(); };
    if (with_lock) {
      deps.under_mayday_lock = [this](const std::function<void()>& fn) {
        std::lock_guard lock(mayday);
        ++locked;
        fn();
      };
    }
    service = std::make_shared<UpdateService>(std::move(deps));
    handlers = update_page_handlers(service, unbuilt_page_handlers());
  }

  json ask(const std::string& text) {
    return json::parse(answer_page_message(PageQueue::Update, text, handlers));
  }

  bool wait_idle(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (service->update_install_in_progress()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  UpdateFixture f;
  // The install path itself (the Windows one) is tested where it can run.
  bool installer_runs_here = true;
  std::atomic<bool> busy{false};
  std::mutex mayday;
  int locked = 0;
  std::shared_ptr<UpdateService> service;
  PageHandlers handlers;
};

TEST_F(UpdateWorker, CheckReply) {
  make();
  EXPECT_EQ(ask(R"({"cmd":"checkUpdate","id":7})"),
            json::parse(R"({"id":7,"ok":true,"update":{"available":true,"installedBuild":202609070144,)"
                        R"("installedVersion":"0.14.28","latestBuild":202700000000,"latestVersion":"2.0",)"
                        R"("manualUpdate":false,"notes":"notes","systemManaged":false}})"));
  // A check runs while Quick Support is busy.
  busy = true;
  EXPECT_EQ(ask(R"({"cmd":"checkUpdate","id":-1})")["ok"], true);
  f.service.route("GET", "/downloads/latest-envelope.json", HttpReply{.body = "{}"});
  EXPECT_EQ(ask(R"({"cmd":"checkUpdate","id":1.5})"),
            json({{"id", 0}, {"ok", false}, {"error", "the update envelope was unreadable: missing field `schema`"}}));
}

TEST_F(UpdateWorker, OneInstallAtATime) {
  // The envelope answers slowly, so the first install is still running.
  f.service.route("GET", "/downloads/latest-envelope.json",
                  HttpReply{.body = kelvo::test::envelope_json(kelvo::test::sign_manifest(
                                kelvo::test::manifest_json(kNewer, "/downloads/Kelvo-Setup.exe", std::string(64, 'c')))),
                            .delay = 500ms});
  make();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ask(R"({"cmd":"installUpdate","expectedBuild":202700000000,"id":1})"),
            json({{"id", 1}, {"ok", true}, {"started", true}}));
  EXPECT_EQ(ask(R"({"cmd":"installUpdate","expectedBuild":202700000000,"id":2})"),
            json({{"id", 2}, {"ok", false}, {"error", "an Kelvo update is already being installed"}}));
  EXPECT_EQ(ask(R"({"cmd":"updateInstallStatus","id":3})"),
            json::parse(R"({"id":3,"ok":true,"status":{"error":"","installing":true}})"));

  // The install thread carries its name.
  bool named = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "kelvo-updater";
    }
    closedir(d);
  }
  EXPECT_TRUE(named);

  // The agent's request while an install runs.
  service->on_update_now();
  ASSERT_TRUE(wait_idle());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kelvo: remote update failed: an Kelvo update is already being installed\n"), std::string::npos)
      << err;

  // The failed download stays visible until the next attempt starts.
  const json failed = ask(R"({"cmd":"updateInstallStatus","id":4})");
  EXPECT_EQ(failed["status"]["installing"], false);
  EXPECT_TRUE(failed["status"]["error"].get<std::string>().starts_with("the download does not match")) << failed;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ask(R"({"cmd":"installUpdate","expectedBuild":202700000000,"id":5})")["started"], true);
  EXPECT_EQ(ask(R"({"cmd":"updateInstallStatus","id":6})")["status"], json({{"installing", true}, {"error", ""}}));
  ASSERT_TRUE(wait_idle());
  testing::internal::GetCapturedStderr();
}

TEST_F(UpdateWorker, QuickSupportBusy) {
  make(true);
  busy = true;
  EXPECT_EQ(ask(R"({"cmd":"installUpdate","expectedBuild":1,"id":1})"),
            json({{"id", 1}, {"ok", false}, {"error", "cancel Quick Support safely before updating Kelvo"}}));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service->on_update_now());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kelvo: remote update deferred until Quick Support is safely closed\n");
  EXPECT_EQ(locked, 2);  // both tests ran under the Quick Support lock
  // Nothing started, and nothing starts once Quick Support has closed.
  busy = false;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask(R"({"cmd":"updateInstallStatus"})"),
            json::parse(R"({"id":0,"ok":true,"status":{"error":"","installing":false}})"));
  EXPECT_EQ(f.service.records().requests.size(), 0u);
}

TEST_F(UpdateWorker, AgentRequestInstallsWhateverIsCurrent) {
  make();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service->on_update_now());
  ASSERT_TRUE(wait_idle());
  testing::internal::GetCapturedStderr();
  // The artifact was fetched and verified; these bytes are no program.
  const std::string message = service->state()->status().message;
  EXPECT_TRUE(message.starts_with("couldn't start the installer: ")) << message;
}

// On Linux the envelope's installer cannot run: the page's install and the
// agent's request are refused before the envelope or the installer is fetched,
// while the check still reports the newer release.
TEST_F(UpdateWorker, WhereTheInstallerCannotRunNothingIsDownloaded) {
  installer_runs_here = false;
  make();
  EXPECT_EQ(ask(R"({"cmd":"checkUpdate","id":1})")["update"]["available"], true);
  const std::size_t after_check = f.service.records().requests.size();

  EXPECT_EQ(ask(R"({"cmd":"installUpdate","expectedBuild":202700000000,"id":2})"),
            json({{"id", 2}, {"ok", false}, {"error", kInstallerCannotRunHere}}));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service->on_update_now());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Kelvo: remote update failed: ") + kInstallerCannotRunHere + "\n");
  EXPECT_FALSE(service->update_install_in_progress());
  EXPECT_EQ(ask(R"({"cmd":"updateInstallStatus","id":3})")["status"], json({{"installing", false}, {"error", ""}}));
  EXPECT_EQ(f.service.records().requests.size(), after_check) << "something was fetched for the install";
}

TEST_F(UpdateWorker, OtherCommandsOnTheUpdateQueue) {
  make();
  EXPECT_EQ(ask(R"({"cmd":"status","id":9})"),
            json({{"id", 9}, {"ok", false}, {"error", "request was routed to the wrong update queue"}}));
  EXPECT_EQ(ask("not json")["ok"], false);
}

TEST(UpdateInstallState, AttemptIds) {
  auto state = std::make_shared<UpdateInstallState>();
  auto first = state->open_attempt();
  ASSERT_TRUE(first.ok());
  state->finish_update_install(*first, "first failed");
  EXPECT_EQ(state->status().message, "first failed");
  auto second = state->open_attempt();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(state->status().message, "");
  // A late report of the first attempt changes nothing.
  state->finish_update_install(*first, "late");
  state->end_update_install_attempt(*first);
  EXPECT_TRUE(state->update_install_in_progress());
  EXPECT_EQ(state->open_attempt().error().message(), "an Kelvo update is already being installed");
  {
    // A guard dropped without a report closes its attempt.
    InstallAttemptGuard guard(state, *second);
  }
  EXPECT_FALSE(state->update_install_in_progress());
  EXPECT_EQ(state->status().message, "the update worker stopped before the installer started");
  {
    // A reported end keeps its text.
    auto third = state->open_attempt();
    InstallAttemptGuard guard(state, *third);
    guard.finish("reported");
  }
  EXPECT_EQ(state->status().message, "reported");
}

}  // namespace
}  // namespace kelvo::app::test_update

namespace kelvo::app::test_update {
namespace {

TEST_F(UpdateWorker, AnInstallIsInProgressFromItsStartToItsEnd) {
  // What "Quit Kelvo" asks before it quits.
  f.service.route("GET", "/downloads/latest-envelope.json", HttpReply{.body = "{}", .delay = std::chrono::milliseconds(300)});
  make();
  EXPECT_FALSE(service->update_install_in_progress());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(service->start_update_install(std::nullopt).ok());
  EXPECT_TRUE(service->update_install_in_progress());
  EXPECT_TRUE(wait_idle());
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kelvo::app::test_update
