// The SSH steps against Debian's sshd on loopback: the probe's fingerprint
// against ssh-keyscan, host key types, a changed host key, a wrong password,
// a listener that never speaks, and the remote commands of each platform.

#include <gtest/gtest.h>

#include "app/remote_setup/remote_steps.h"
#include "common/crypto.h"
#include "tests/app/remote_setup/fake_tailscale.h"
#include "tests/support/sshd/sshd_server.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The "SHA256:..." form ssh-keygen shows for a hex fingerprint.
std::string openssh_form(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string b64 = base64_encode(bytes);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

class SshSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd.ok()) << sshd.problem();
    tool.set_peer("127.0.0.1");
    deps.tailscale_program = tool.program();
    deps.service_base_url = "https://kelvo.example";
  }

  std::string probe_fingerprint() {
    auto probe = probe_remote_host("pi", sshd.port(), deps);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().message());
    return probe ? (*probe)["fingerprint"].get<std::string>() : std::string();
  }

  Result<SshConnection> claim_session(const std::string& fingerprint, const std::string& password) {
    return open_claim_session("pi", sshd.port(), " " + sshd.user() + " ", password, fingerprint, deps);
  }

  test::SshdServer sshd;
  test::FakeTailscale tool;
  RemoteSetupDeps deps;
};

TEST_F(SshSteps, ProbeMatchesKeyscan) {
  auto probe = probe_remote_host("PI.tail.net.", sshd.port(), deps);
  ASSERT_TRUE(probe) << probe.error().message();
  const std::string fp = (*probe)["fingerprint"];
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ((*probe)["hostKeyType"], "Ecdsa256");
  EXPECT_EQ((*probe)["trust"],
            json({{"status", "go"}, {"name", "pi"}, {"dnsName", "pi.tail.net"}, {"os", "linux"}, {"address", "127.0.0.1"}}));
  const auto scanned = sshd.keyscan_fingerprints();
  EXPECT_NE(std::find(scanned.begin(), scanned.end(), openssh_form(fp)), scanned.end())
      << openssh_form(fp) << " not among " << testing::PrintToString(scanned);
  // No authentication was attempted.
  EXPECT_EQ(sshd.log().find("password for"), std::string::npos);
}

TEST_F(SshSteps, Ed25519OnlyServer) {
  ASSERT_TRUE(sshd.restart_with_new_keys({"ed25519"}));
  auto probe = probe_remote_host("pi", sshd.port(), deps);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["hostKeyType"], "Ed25519");
  EXPECT_EQ(sshd.keyscan_fingerprints(), std::vector<std::string>{openssh_form((*probe)["fingerprint"])});
}

TEST_F(SshSteps, ProbeRefusals) {
  EXPECT_EQ(probe_remote_host("pi", 0, deps).error().message(), "enter a valid SSH port");
  EXPECT_EQ(probe_remote_host("other", sshd.port(), deps).error().message(), kGateNotFound);
}

TEST_F(SshSteps, SilentListenerTimesOut) {
  test::SilentListener silent;
  deps.timings.ssh_timeout = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto probe = probe_remote_host("pi", silent.port(), deps);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "that computer didn't complete the SSH security check");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

TEST_F(SshSteps, UnreachablePort) {
  std::uint16_t port;
  {
    test::SilentListener l;
    port = l.port();
  }
  EXPECT_EQ(probe_remote_host("pi", port, deps).error().message(), "couldn't reach that computer over SSH");
}

TEST_F(SshSteps, ChangedHostKeyStopsBeforeAuthentication) {
  const std::string old_fp = probe_fingerprint();
  ASSERT_TRUE(sshd.restart_with_new_keys({"ecdsa", "ed25519"}));
  auto session = claim_session(old_fp, sshd.password());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "this computer's identity changed. Stop and verify it before entering a password.");
  EXPECT_EQ(sshd.log().find("password for"), std::string::npos) << sshd.log();
}

TEST_F(SshSteps, PasswordAuthentication) {
  std::string fp = probe_fingerprint();
  for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrong = claim_session(fp, sshd.password() + "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the SSH username or password was not accepted");
  auto nul = claim_session(fp, std::string("a\0b", 3));
  EXPECT_EQ(nul.error().message(), "the SSH username or password was not accepted");
  // The username is trimmed; the password is sent as typed (it holds a blank).
  auto right = claim_session(fp, sshd.password());
  ASSERT_TRUE(right) << right.error().message();
  auto out = run_remote_setup_command(*right, "linux", "id -un");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, sshd.user() + "\n");
}

TEST_F(SshSteps, ClaimInputOrder) {
  EXPECT_EQ(claim_session("", "").error().message(), "enter the SSH username and password");
  EXPECT_EQ(claim_session("abc", "p").error().message(), "check this computer's identity before connecting");
  EXPECT_FALSE(tool.ran());
  EXPECT_EQ(open_claim_session("pi", 0, "u", "p", std::string(64, 'a'), deps).error().message(),
            "enter a valid SSH port");
  EXPECT_TRUE(tool.ran());
}

TEST_F(SshSteps, RemoteCommands) {
  auto session = claim_session(probe_fingerprint(), sshd.password());
  ASSERT_TRUE(session) << session.error().message();

  auto request = remote_claim_command("linux", false, deps.service_base_url);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "kelvo-linux remote-claim-request");
  auto out = run_remote_setup_command(*session, "linux", *request);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(find_claim_line(*out), json({{"claimId", "claim-1"}, {"name", "Pi"}, {"proofHash", "ab12"}}));
  EXPECT_EQ(sshd.record("kelvo-linux-args"), "remote-claim-request\n");

  auto win = remote_claim_command("windows", true, deps.service_base_url);
  ASSERT_TRUE(win);
  ASSERT_TRUE(run_remote_setup_command(*session, "windows", *win));
  EXPECT_EQ(sshd.record("powershell-args"),
            "-NoProfile\n-NonInteractive\n-Command\n& 'C:\\Program Files\\Kelvo\\tq-agent.exe' remote-claim-complete "
            "--server https://kelvo.example\n");

  EXPECT_EQ(*remote_claim_command("macos", false, "https://k.example"),
            "/Applications/Kelvo.app/Contents/MacOS/tq-agent remote-claim-request --server https://k.example");
  EXPECT_EQ(remote_claim_command("Linux", false, "").error().message(), "choose Linux, macOS, or Windows");

  sshd.set_claim_output("", 3);
  EXPECT_EQ(run_remote_setup_command(*session, "linux", *request).error().message(),
            "Kelvo setup on the remote computer did not finish. Make sure it is installed for that user.");
  EXPECT_EQ(run_remote_setup_command(*session, "linux", "printf '\\377'").error().message(),
            "couldn't read the remote setup result");
  // Much output on standard error never stalls the channel.
  auto chatty = run_remote_setup_command(*session, "linux", "head -c 8000000 /dev/zero >&2; echo done");
  ASSERT_TRUE(chatty) << chatty.error().message();
  EXPECT_EQ(*chatty, "done\n");
}

TEST(ClaimLine, FirstObjectWithClaimMembers) {
  EXPECT_EQ(find_claim_line("a\n0\ntrue\n[]\n{\"x\":1}\n {\"claimId\":\"c\",\"proofHash\":\"p\"} \r\n{\"claimId\":\"d\",\"proofHash\":\"q\"}"),
            json({{"claimId", "c"}, {"proofHash", "p"}}));
  EXPECT_EQ(find_claim_line("{\"claimId\":1,\"proofHash\":\"p\"}\n"), std::nullopt);
  EXPECT_EQ(find_claim_line(""), std::nullopt);
}

}  // namespace
}  // namespace kelvo::app
