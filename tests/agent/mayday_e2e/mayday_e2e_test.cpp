// The real `tq-agent mayday` against the service double: the invitation, the
// two approval stages over the UI bridge, cancellations, a reconnect that
// resumes the invitation, and the revoke when the app closes its end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"
#include "tests/support/service_double/mayday_script.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRequest = "3f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f";
const std::string kOtherRequest = "0f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f";
const std::string kNonce = mayday::token('n');

class MaydayAgent : public ::testing::Test {
 protected:
  void SetUp() override { appdata_ = make_temp_dir(); }
  void TearDown() override {
    if (agent_) agent_->stop();
    fs::remove_all(appdata_);
  }

  void start(const std::string& access, std::optional<std::string> bridge = "1",
             std::optional<std::string> parent = std::nullopt) {
    LineChildOptions options;
    options.env["APPDATA"] = appdata_;
    options.env["TQ_UI_BRIDGE"] = bridge;
    options.env["TQ_NO_PORTMAP"] = "1";
    options.env["TQ_PARENT_PID"] = parent;
    options.env["DISPLAY"] = std::nullopt;
    agent_.emplace(std::vector<std::string>{agent_binary(), "mayday", "--url", service_.ws_url(), "--access", access},
                   options);
  }

  // The payload of the next TQ_MAYDAY_ line with this tag; other lines (the
  // log, the box) are skipped. Fails on another MAYDAY tag.
  std::optional<nlohmann::json> next(const std::string& tag, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (agent_->read_line(line, left) != LineChild::Read::Line) break;
      seen_ += line + "\n";
      if (!line.starts_with("TQ_MAYDAY_")) continue;
      const auto blank = line.find(' ');
      const std::string got = line.substr(0, blank);
      EXPECT_EQ(got, tag) << line;
      if (got != tag) return std::nullopt;
      if (blank == std::string::npos) return nlohmann::json();
      return nlohmann::json::parse(line.substr(blank + 1));
    }
    ADD_FAILURE() << "no " << tag << " line; output so far:\n" << seen_;
    return std::nullopt;
  }

  // The agent's text frames of one connection with this "t".
  std::vector<nlohmann::json> frames(std::size_t connection, const std::string& t) {
    std::vector<nlohmann::json> out;
    for (const auto& frame : service_.records().agent_texts(connection)) {
      auto m = nlohmann::json::parse(frame.payload, nullptr, false);
      if (m.is_object() && m.value("t", "") == t) out.push_back(m);
    }
    return out;
  }

  bool wait_frame(std::size_t connection, const std::string& t, std::size_t count = 1) {
    return service_.wait([&](const Records& r) {
      std::size_t n = 0;
      for (const auto& frame : r.agent_texts(connection)) {
        if (frame.payload.find("\"t\":\"" + t + "\"") != std::string::npos) ++n;
      }
      return n >= count;
    }, 10s);
  }

  std::string decision(const std::string& stage, bool allow) {
    nlohmann::json d = {{"requestId", kRequest}, {"approvalNonce", kNonce}, {"stage", stage}, {"allow", allow}};
    return "TQ_MAYDAY_DECISION " + d.dump();
  }

  ServiceDouble service_;
  std::string appdata_;
  std::optional<LineChild> agent_;
  std::string seen_;
};

TEST_F(MaydayAgent, InviteApprovalsReconnectAndRevokeOnEndOfInput) {
  service_.set_responder(mayday::support_service(service_.port()));
  start("control");

  auto invite = next("TQ_MAYDAY_INVITE");
  ASSERT_TRUE(invite);
  EXPECT_EQ((*invite)["code"], "482913");
  EXPECT_EQ((*invite)["joinUrl"], mayday::join_base(service_.port()) + mayday::token('s'));
  EXPECT_EQ((*invite)["scopes"], (nlohmann::json{"view", "control"}));
  EXPECT_NE(seen_.find("  \u2502  Your support code:  482913          \u2502\n"), std::string::npos) << seen_;
  auto reg = frames(0, "register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["role"], "agent-mayday");
  EXPECT_FALSE(reg[0].contains("code"));

  const uint64_t expires = mayday::unix_ms_in(10min);
  service_.send(0, mayday::approval_request(kRequest, kNonce, {"view", "control"}, expires));
  auto approval = next("TQ_MAYDAY_APPROVAL");
  ASSERT_TRUE(approval);
  EXPECT_EQ((*approval)["stage"], "view");
  EXPECT_EQ((*approval)["helper"]["email"], "helper@example.com");

  agent_->write_line(decision("view", true));
  auto control = next("TQ_MAYDAY_APPROVAL");
  ASSERT_TRUE(control);
  EXPECT_EQ((*control)["stage"], "control");
  agent_->write_line(decision("control", true));
  ASSERT_TRUE(wait_frame(0, "mayday-approval-decision"));
  auto decided = frames(0, "mayday-approval-decision")[0];
  EXPECT_EQ(decided["view"], true);
  EXPECT_EQ(decided["control"], true);

  // An "incoming" whose capabilities and scopes differ is answered with "bye".
  nlohmann::json mismatched = mayday::incoming("7c9e6679-7425-40de-944b-e07fc1f90ae7", kRequest, kNonce, {"view"});
  mismatched["scopes"] = {"view", "control"};
  service_.send(0, mismatched);
  ASSERT_TRUE(wait_frame(0, "bye"));

  // A second request replaces the approved one; the service cancels it.
  const std::string other_nonce = mayday::token('o');
  service_.send(0, mayday::approval_request(kOtherRequest, other_nonce, {"view"}, expires));
  auto replaced = next("TQ_MAYDAY_CANCELLED");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["code"], "approval-replaced");
  EXPECT_EQ((*replaced)["requestId"], kRequest);
  ASSERT_TRUE(next("TQ_MAYDAY_APPROVAL"));
  service_.send(0, mayday::approval_cancelled(kOtherRequest, other_nonce, "helper-left", "The helper left."));
  auto cancelled = next("TQ_MAYDAY_CANCELLED");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["code"], "helper-left");
  EXPECT_EQ((*cancelled)["reason"], "The helper left.");

  // The service drops the connection: the agent comes back with the same invitation.
  service_.close(0);
  ASSERT_TRUE(next("TQ_MAYDAY_RECONNECTING"));
  ASSERT_TRUE(next("TQ_MAYDAY_INVITE"));
  auto again = frames(1, "register");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["code"], "482913");
  EXPECT_EQ(again[0]["scanToken"], mayday::token('s'));

  agent_->close_stdin();
  ASSERT_TRUE(wait_frame(1, "mayday-revoke"));
  ASSERT_TRUE(next("TQ_MAYDAY_REVOKED"));
  EXPECT_EQ(agent_->wait_exit(10s), 0);
}

TEST_F(MaydayAgent, ViewAccessApprovesWithoutAControlStage) {
  mayday::Invite invite;
  invite.scopes = {"view"};
  service_.set_responder(mayday::support_service(service_.port(), invite));
  start("view");
  ASSERT_TRUE(next("TQ_MAYDAY_INVITE"));
  agent_->write_line("TQ_MAYDAY_ROTATE");
  ASSERT_TRUE(wait_frame(0, "mayday-rotate"));
  auto rotated = next("TQ_MAYDAY_INVITE");
  ASSERT_TRUE(rotated);
  EXPECT_EQ((*rotated)["code"], "100001");
  service_.send(0, mayday::approval_request(kRequest, kNonce, {"view"}, mayday::unix_ms_in(10min)));
  ASSERT_TRUE(next("TQ_MAYDAY_APPROVAL"));
  agent_->write_line(decision("view", true));
  ASSERT_TRUE(wait_frame(0, "mayday-approval-decision"));
  auto decided = frames(0, "mayday-approval-decision")[0];
  EXPECT_EQ(decided["view"], true);
  EXPECT_EQ(decided["control"], false);
  agent_->write_line("TQ_MAYDAY_REVOKE");
  auto ended = next("TQ_MAYDAY_CANCELLED");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["code"], "support-invite-ended");
  ASSERT_TRUE(next("TQ_MAYDAY_REVOKED"));
  EXPECT_EQ(agent_->wait_exit(10s), 0);
}

TEST_F(MaydayAgent, ParentThatEndsRevokesTheInvitation) {
  service_.set_responder(mayday::support_service(service_.port()));
  pid_t parent = fork();
  if (parent == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  start("control", "1", std::to_string(parent));
  ASSERT_TRUE(next("TQ_MAYDAY_INVITE"));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  ASSERT_TRUE(wait_frame(0, "mayday-revoke"));
  ASSERT_TRUE(next("TQ_MAYDAY_REVOKED"));
  EXPECT_EQ(agent_->wait_exit(10s), 0);
}

TEST_F(MaydayAgent, BridgeOffPrintsOnlyTheBox) {
  service_.set_responder(mayday::support_service(service_.port()));
  start("control", "true");
  std::string line;
  bool box = false;
  while (!box && agent_->read_line(line, 10s) == LineChild::Read::Line) {
    EXPECT_FALSE(line.starts_with("TQ_MAYDAY_")) << line;
    box = line.find("Your support code:  482913") != std::string::npos;
  }
  EXPECT_TRUE(box);
  agent_->close_stdin();
  ASSERT_TRUE(wait_frame(0, "mayday-revoke"));
  EXPECT_EQ(agent_->wait_exit(10s), 0);
  while (agent_->read_line(line, 1s) == LineChild::Read::Line) EXPECT_FALSE(line.starts_with("TQ_MAYDAY_")) << line;
}

TEST_F(MaydayAgent, StartUpErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"mayday"}, "MAYDAY requires --access view|control"},
      {{"sos", "--access", "VIEW"}, "--access must be exactly 'view' or 'control'"},
      {{"mayday", "--access", "view", "--url", "https://127.0.0.1/ws"},
       "MAYDAY requires an absolute ws:// or wss:// signaling URL"},
      {{"mayday", "--access", "view", "--url", "ws://192.0.2.1:8080/ws"},
       "refusing plain ws:// to 192.0.2.1: only wss is allowed off this machine"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{agent_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildOptions options;
    options.env["APPDATA"] = appdata_;
    options.env["DISPLAY"] = std::nullopt;
    auto r = run_child(argv, options);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(service_.records().ws_opened, 0u);
}

}  // namespace
}  // namespace kelvo::test
