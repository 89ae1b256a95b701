// One session's slow work holds up that session alone: a viewer's printer
// request waits on a stand-in `lpstat` that the test holds, and meanwhile
// another session's files request, the service's remote operation and its
// "peer-gone" for that other session are handled. Held queries in more
// sessions than the runtime has threads still leave the agent answering.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/fleet/receipt.h"
#include "tests/agent/program/session_e2e/engine_viewer.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SessionIsolation : public EngineViewerFixture {
 protected:
  void SetUp() override {
    EngineViewerFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("kelvo-isolation-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "shared");
    fs::create_directories(dir_ / "home" / "Documents");
    std::ofstream(dir_ / "shared" / "visible.txt") << "hello";
    // "lpstat -e" tells the test it has started (a file of its own), then
    // waits until the test opens the gate; "-d" answers at once.
    const fs::path stand_in = dir_ / "bin" / "lpstat";
    std::ofstream(stand_in) << "#!/bin/sh\n"
                               "if [ \"$1\" = -e ]; then\n"
                               "  : > '" << (dir_ / "entered").string() << ".'$$\n"
                               "  while [ ! -e '" << gate().string() << "' ]; do sleep 0.02; done\n"
                               "  echo held-printer\n"
                               "else\n"
                               "  echo 'system default destination: held-printer'\n"
                               "fi\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  }

  void TearDown() override {
    open_gate();  // a stand-in never outlives the test
    EngineViewerFixture::TearDown();
    fs::remove_all(dir_);
  }

  fs::path gate() const { return dir_ / "gate"; }
  // Printer queries under way: each stand-in that has started.
  size_t entered() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      n += entry.path().filename().string().starts_with("entered.");
    }
    return n;
  }
  void open_gate() {
    if (!dir_.empty()) std::ofstream(gate()) << "";
  }

  void start_agent_with_stand_in() {
    const char* path = std::getenv("PATH");
    start_agent({{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"HOME", (dir_ / "home").string()},
                 {"XDG_CONFIG_HOME", std::nullopt}});
  }

  std::shared_ptr<EngineViewer> connected_viewer(const std::string& session, json capabilities) {
    incoming(session, std::move(capabilities));
    auto offer = wait_offer(session, 20s);
    if (!offer) {
      ADD_FAILURE() << "no offer for " << session << "\n" << agent_->output();
      return nullptr;
    }
    auto viewer = connect_viewer(session, *offer);
    if (!viewer->wait_state(rtc::PeerState::Connected, 30s)) {
      ADD_FAILURE() << session << " did not connect\n" << agent_->output();
      return nullptr;
    }
    return viewer;
  }

  bool rpc_answered(const std::string& id, std::chrono::milliseconds limit) {
    return service_.wait(
        [&id](const Records& r) {
          for (const auto& f : r.agent_texts(0)) {
            auto m = json::parse(f.payload, nullptr, false);
            if (m.is_object() && m.value("t", "") == "rpc-result" && m.value("id", "") == id) return true;
          }
          return false;
        },
        limit);
  }

  fs::path dir_;
};

TEST_F(SessionIsolation, SlowPrinterQueryHoldsOnlyItsOwnSession) {
  start_agent_with_stand_in();
  // Printing comes with file transfer.
  auto printing = connected_viewer("s-print", {"view", "files", "unattended"});
  auto files = connected_viewer("s-files", {"view", "files", "unattended"});
  ASSERT_TRUE(printing && files);
  auto control = printing->open_channel("control", 15s);
  auto listing = files->open_channel("files", 15s);
  ASSERT_TRUE(control && listing) << agent_->output();

  // The printer query is under way and held.
  ASSERT_TRUE(control->send_text(json{{"t", "printers"}}.dump()));
  ASSERT_TRUE(eventually([&] { return entered() == 1; }, 15s)) << agent_->output();

  // Another session's files request is answered while it is held...
  ASSERT_TRUE(listing->send_text(json{{"t", "ls"}, {"path", (dir_ / "shared").string()}}.dump()));
  auto ls = files->wait_text("files", "ls-result", 15s);
  EXPECT_TRUE(ls) << agent_->output();
  if (ls) {
    EXPECT_NE(ls->dump().find("visible.txt"), std::string::npos) << ls->dump();
  }
  // ...and so is the service's remote operation.
  service_.send(0, {{"t", "rpc"}, {"id", "peek-while-held"}, {"op", "peek"}});
  EXPECT_TRUE(rpc_answered("peek-while-held", 15s)) << agent_->output();
  // The pump takes the other session out of its table and closes it.
  service_.send(0, {{"t", "peer-gone"}, {"session", "s-files"}});
  EXPECT_TRUE(files->wait_state(rtc::PeerState::Closed, 15s)) << agent_->output();
  EXPECT_FALSE(fs::exists(gate()));
  EXPECT_FALSE(printing->wait_text("control", "printers", 0ms));

  // Released, the printer list reaches its own viewer.
  open_gate();
  auto printers = printing->wait_text("control", "printers", 15s);
  ASSERT_TRUE(printers) << agent_->output();
  ASSERT_EQ(printers->at("printers").size(), 1u) << printers->dump();
  EXPECT_EQ(printers->at("printers")[0].value("name", ""), "held-printer") << printers->dump();
  forget_viewer("s-print");
  forget_viewer("s-files");
}

// The agent runs on as many threads as the machine has cores; a printer
// query held in one session more than that must still leave the service's
// rpc answered, a new viewer connecting and SIGTERM writing every receipt.
TEST_F(SessionIsolation, HeldPrinterQueriesInMoreSessionsThanRuntimeThreadsStopNothing) {
  const size_t held = std::max(1u, std::thread::hardware_concurrency()) + 1;
  start_agent_with_stand_in();
  std::vector<std::shared_ptr<EngineViewer>> viewers;
  std::vector<std::shared_ptr<rtc::DataChannel>> controls;
  for (size_t i = 0; i < held; ++i) {
    const std::string session = "s-held-" + std::to_string(i);
    auto viewer = connected_viewer(session, {"view", "files", "unattended"});
    ASSERT_TRUE(viewer);
    auto control = viewer->open_channel("control", 15s);
    ASSERT_TRUE(control) << session << "\n" << agent_->output();
    viewers.push_back(viewer);
    controls.push_back(control);
  }
  for (const auto& control : controls) ASSERT_TRUE(control->send_text(json{{"t", "printers"}}.dump()));
  ASSERT_TRUE(eventually([&] { return entered() == held; }, 20s))
      << entered() << " of " << held << " printer queries started\n" << agent_->output();

  service_.send(0, {{"t", "rpc"}, {"id", "peek-while-all-held"}, {"op", "peek"}});
  EXPECT_TRUE(rpc_answered("peek-while-all-held", 15s)) << agent_->output();
  auto late = connected_viewer("s-late", {"view", "unattended"});
  EXPECT_TRUE(late);
  EXPECT_FALSE(fs::exists(gate()));

  ASSERT_TRUE(agent_->send_signal(SIGTERM));
  const std::string wrote = "wrote the receipt of " + std::to_string(held + 1) + " live session(s)";
  EXPECT_TRUE(agent_->wait_contains(wrote, 20s)) << agent_->output();
  EXPECT_FALSE(fs::exists(gate()));
  std::ifstream in(dir_ / "home" / "Documents" / std::string(agent::kReceiptFileName));
  size_t paragraphs = 0;
  for (std::string line; std::getline(in, line);) paragraphs += line.starts_with("  Someone connected");
  EXPECT_EQ(paragraphs, held + 1);
  open_gate();
  EXPECT_EQ(agent_->wait_exit(30s), 0) << agent_->output();
  for (size_t i = 0; i < held; ++i) forget_viewer("s-held-" + std::to_string(i));
  forget_viewer("s-late");
}

}  // namespace
}  // namespace kelvo::test
