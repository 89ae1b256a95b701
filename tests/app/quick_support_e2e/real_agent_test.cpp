// The app's Quick Support commands with the real `tq-agent mayday` against
// the service double: the invitation reaches the status with its QR code, a
// helper's request is answered view then control, and the stop revokes the
// invitation and brings unattended access back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/quick_support/quick_support_handlers.h"
#include "tests/support/process/child_process.h"
#include "tests/support/service_double/mayday_script.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kRequest = "3f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f";
const std::string kNonce = mayday::token('n');

class RealAgentQuickSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    appdata_ = make_temp_dir();
    service_.set_responder(mayday::support_service(service_.port()));
    app::QuickSupportConfig config;
    config.service_base_url = "http://127.0.0.1:" + std::to_string(service_.port());
    config.signaling_url = service_.ws_url();
    config.agent_exe = agent_binary();
    config.agent_env = {"APPDATA=" + appdata_, "TQ_NO_PORTMAP=1", "TQ_PARENT_PID=" + std::to_string(::getpid())};
    app::RunChildSeam run;
    run.stop_run_child = [this] { return run_alive_.exchange(false); };
    run.start_run_child = [this] { run_alive_ = true; };
    child_ = std::make_shared<app::MaydayChild>(config, run, nullptr);
    handlers_ = app::quick_support_page_handlers({child_, nullptr}, app::unbuilt_page_handlers());
  }
  void TearDown() override {
    child_.reset();
    std::filesystem::remove_all(appdata_);
  }

  json request(const app::Req& r) { return handlers_.request(r); }
  json local(const app::Req& r) { return handlers_.local_control(r); }

  // The status once `pred` holds for it.
  json wait_status(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json s;
    while (std::chrono::steady_clock::now() < end) {
      s = request(app::req::MaydayStatus{})["status"];
      if (pred(s)) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "status never matched; last: " << s.dump();
    return s;
  }

  bool wait_frame(const std::string& t) {
    return service_.wait([&](const Records& r) {
      for (std::size_t c = 0; c < 4; ++c) {
        for (const auto& frame : r.agent_texts(c)) {
          if (frame.payload.find("\"t\":\"" + t + "\"") != std::string::npos) return true;
        }
      }
      return false;
    }, 10s);
  }

  ServiceDouble service_;
  std::string appdata_;
  std::atomic<bool> run_alive_{true};
  std::shared_ptr<app::MaydayChild> child_;
  app::PageHandlers handlers_;
};

TEST_F(RealAgentQuickSupport, InvitationApprovalsAndStop) {
  auto started = request(app::req::StartMayday{"control"});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["status"]["phase"], "starting");
  EXPECT_FALSE(run_alive_);

  auto ready = wait_status([](const json& s) { return s["phase"] == "ready"; });
  EXPECT_EQ(ready["code"], "482913");
  EXPECT_EQ(ready["joinUrl"], mayday::join_base(service_.port()) + mayday::token('s'));
  EXPECT_EQ(ready["qrSvg"].get<std::string>().rfind("<svg ", 0), 0u);
  EXPECT_EQ(ready["running"], true);

  service_.send(0, mayday::approval_request(kRequest, kNonce, {"view", "control"}, mayday::unix_ms_in(5min)));
  auto view = wait_status([](const json& s) { return s["phase"] == "approval-view"; });
  const auto generation = view["pendingApproval"]["generation"].get<std::uint64_t>();
  EXPECT_EQ(generation, 1u);
  auto allowed = local(app::req::RespondMayday{kRequest, kNonce, "view", true, generation});
  ASSERT_EQ(allowed["ok"], true) << allowed.dump();
  EXPECT_EQ(allowed["status"]["phase"], "approved-view");

  auto control = wait_status([](const json& s) { return s["phase"] == "approval-control"; });
  EXPECT_EQ(control["pendingApproval"]["stage"], "control");
  auto kept = local(app::req::RespondMayday{kRequest, kNonce, "control", false, generation});
  ASSERT_EQ(kept["ok"], true) << kept.dump();
  EXPECT_EQ(kept["status"]["message"], "Control declined — starting view-only support.");
  ASSERT_TRUE(wait_frame("mayday-approval-decision"));

  auto stopping = local(app::req::StopMayday{});
  ASSERT_EQ(stopping["ok"], true) << stopping.dump();
  EXPECT_EQ(stopping["status"]["phase"], "stopping");
  ASSERT_TRUE(wait_frame("mayday-revoke"));
  auto stopped = wait_status([](const json& s) { return s["phase"] == "stopped"; });
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["message"], "Quick Support stopped. The invitation has been revoked.");
  for (int i = 0; i < 500 && !run_alive_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(run_alive_) << "unattended access resumes after the confirmed revoke";
}

TEST_F(RealAgentQuickSupport, RotationShowsTheNewInvitation) {
  mayday::Invite invite;
  invite.scopes = {"view"};
  service_.set_responder(mayday::support_service(service_.port(), invite));
  ASSERT_EQ(request(app::req::StartMayday{"view"})["ok"], true);
  auto first = wait_status([](const json& s) { return s["phase"] == "ready"; });
  auto rotating = request(app::req::RotateMayday{});
  ASSERT_EQ(rotating["ok"], true) << rotating.dump();
  auto next = wait_status([&](const json& s) { return s["phase"] == "ready" && s["joinUrl"] != first["joinUrl"]; });
  EXPECT_EQ(next["code"], "100001");
  EXPECT_EQ(next["rotating"], false);
}

}  // namespace
}  // namespace kelvo::test
