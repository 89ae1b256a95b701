// The page's claim against sshd and the service double: the claim request
// line, the approval call (bearer, password as typed, code trimmed), the
// service's refusals (400 with need2fa, 401 that is no reauth, 500), the
// completion command, and the refusals before any connection.

#include "app/remote_setup/request_handlers.h"
#include "tests/app/remote_setup/remote_fixture.h"

namespace kelvo::app::test_remote {
namespace {

using nlohmann::json;
using kelvo::test::HttpReply;

class Claim : public RemoteFixture {
 protected:
  req::RemoteInstallClaim claim() { return claim_request("windows"); }
};

TEST_F(Claim, AddsTheComputer) {
  sshd.set_claim_output("starting\n0\ntrue\n{\"claimId\":\"claim-9\",\"name\":\"Pi 5\",\"proofHash\":\"ff00\"}\n");
  service.route("POST", "/api/remote-claims", HttpReply{.status = 200, .body = "{}"});
  const json reply = handle_remote_install_claim(claim(), deps);
  EXPECT_EQ(reply, json({{"ok", true}, {"name", "Pi 5"}, {"message", "The computer was added to your Kelvo account."}}));

  auto records = service.records();
  ASSERT_EQ(records.requests.size(), 1u);
  const auto& call = records.requests[0];
  EXPECT_EQ(call.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(json::parse(call.body), json({{"claimId", "claim-9"},
                                          {"proofHash", "ff00"},
                                          {"name", "Pi 5"},
                                          {"password", " account pw "},
                                          {"code", "123456"}}));
  // Request, then completion, each as one PowerShell line.
  const std::string base = service.http_url();
  EXPECT_EQ(sshd.record("powershell-args"),
            "-NoProfile\n-NonInteractive\n-Command\n& 'C:\\Program Files\\Kelvo\\tq-agent.exe' remote-claim-request "
            "--server " + base + "\n-NoProfile\n-NonInteractive\n-Command\n& 'C:\\Program Files\\Kelvo\\tq-agent.exe' "
            "remote-claim-complete --server " + base + "\n");
}

TEST_F(Claim, ServiceRefusals) {
  struct Case {
    const char* name;
    HttpReply reply;
    json want;
  };
  const Case cases[] = {
      {"400 needs a code", {.status = 400, .body = R"({"error":"enter your code","need2fa":true})"},
       {{"ok", false}, {"need2fa", true}, {"error", "enter your code"}}},
      {"401 is not a reauth", {.status = 401, .body = R"({"error":"wrong password","need2fa":"yes"})"},
       {{"ok", false}, {"need2fa", false}, {"error", "wrong password"}}},
      {"500 not JSON", {.status = 500, .body = "<html>"},
       {{"ok", false}, {"need2fa", false}, {"error", "couldn't approve the remote computer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route("POST", "/api/remote-claims", c.reply);
    EXPECT_EQ(handle_remote_install_claim(claim(), deps), c.want);
  }
  EXPECT_EQ(account.retired, 0);
  EXPECT_EQ(account.token(), "tok-1");
  // The completion never ran.
  EXPECT_EQ(sshd.record("powershell-args")->find("remote-claim-complete"), std::string::npos);
}

TEST_F(Claim, FailuresBeforeAndAfterTheService) {
  const auto c = claim();
  tool.forget_run();
  account.set("");
  EXPECT_EQ(handle_remote_install_claim(c, deps)["error"], "sign in before adding a remote computer");
  account.set("tok-1");
  auto bad_platform = c;
  bad_platform.platform = "Linux";
  EXPECT_EQ(handle_remote_install_claim(bad_platform, deps)["error"], "choose Linux, macOS, or Windows");
  EXPECT_FALSE(tool.ran());

  sshd.set_claim_output("all done\n");
  EXPECT_EQ(handle_remote_install_claim(c, deps)["error"], kNoValidClaim);
  EXPECT_EQ(service.records().requests.size(), 0u);

  sshd.set_claim_output("{\"claimId\":\"c\",\"proofHash\":\"p\"}\n");
  auto unreachable = deps;
  unreachable.service_base_url = "http://127.0.0.1:1";
  const std::string error = handle_remote_install_claim(c, unreachable)["error"];
  EXPECT_TRUE(error.starts_with("couldn't approve the remote computer: ")) << error;
}

TEST_F(Claim, PageHandlersAnswerBothCommands) {
  PageHandlers handlers = remote_setup_page_handlers(deps, unbuilt_page_handlers());
  const json probe = handlers.request(Req{req::RemoteInstallProbe{"pi", sshd.port()}});
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["probe"]["trust"]["status"], "go");
  const json other = handlers.request(Req{req::Hosts{}});
  EXPECT_EQ(other["ok"], false);
}

}  // namespace
}  // namespace kelvo::app::test_remote
