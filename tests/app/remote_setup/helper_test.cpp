// The --remote-setup-helper mode: decoding the input, the actions, the
// result line, and the real program's output and exit status.

#include "app/remote_setup/helper_mode.h"
#include "tests/app/remote_setup/remote_fixture.h"
#include "tests/support/process/child_process.h"

namespace kelvo::app::test_remote {
namespace {

using nlohmann::json;

json input(const std::string& action, std::uint16_t port, const std::string& platform = "linux") {
  return {{"action", action},   {"host", "pi"},          {"port", port},
          {"username", "u"},    {"password", "p"},       {"expectedFingerprint", std::string(64, 'a')},
          {"platform", platform}};
}

TEST(HelperMode, InputsRefusedBeforeAnyConnection) {
  kelvo::test::FakeTailscale tool;
  tool.set_peer("127.0.0.1");
  RemoteSetupDeps deps;
  deps.tailscale_program = tool.program();
  auto without = [](json j, const char* key) {
    j.erase(key);
    return j.dump();
  };
  auto with = [](json j, const char* key, json value) {
    j[key] = std::move(value);
    return j.dump();
  };
  const json base = input("probe", 22);
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string invalid = "invalid remote setup request";
  const Case cases[] = {
      {"", invalid},
      {"  ", invalid},
      {"[1]", invalid},
      {"{\"action\":", invalid},
      {base.dump() + " {}", invalid},
      {without(base, "password"), invalid},
      {without(base, "expectedFingerprint"), invalid},
      {with(base, "port", 65536), invalid},
      {with(base, "port", -1), invalid},
      {with(base, "port", "22"), invalid},
      {with(base, "port", 22.5), invalid},
      {with(base, "username", 5), invalid},
      {with(base, "action", "Probe"), "invalid remote setup action"},
      {with(input("request", 22), "platform", "Linux"), "choose Linux, macOS, or Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remote_setup_step(c.text, deps), json({{"error", c.want}, {"ok", false}}));
  }
  EXPECT_FALSE(tool.ran());
  // Port 0 decodes and is refused once the gate found the peer.
  EXPECT_EQ(remote_setup_step(input("probe", 0).dump(), deps),
            json({{"error", "enter a valid SSH port"}, {"ok", false}}));
  EXPECT_TRUE(tool.ran());
  // Members not named are ignored; a missing port means 22.
  json loose = base;
  loose.erase("port");
  loose["extra"] = 1;
  EXPECT_NE(remote_setup_step(loose.dump(), deps)["error"], invalid);
}

class HelperSteps : public RemoteFixture {
 protected:
  json step(const std::string& action, const std::string& platform) {
    json in = input(action, sshd.port(), platform);
    in["username"] = sshd.user();
    in["password"] = sshd.password();
    in["expectedFingerprint"] = fingerprint();
    return remote_setup_step(in.dump(), deps);
  }
};

TEST_F(HelperSteps, Actions) {
  const json probe = remote_setup_step(input("probe", sshd.port()).dump(), deps);
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["probe"]["hostKeyType"], "Ecdsa256");

  sshd.set_claim_output("log line\n[]\n{\"claimId\":\"c1\",\"name\":\"Pi\",\"proofHash\":\"h\"}\n");
  EXPECT_EQ(step("request", "windows"),
            json({{"ok", true}, {"request", {{"claimId", "c1"}, {"name", "Pi"}, {"proofHash", "h"}}}}));

  // Completion on Linux installs nothing and runs only the agent command.
  EXPECT_EQ(step("complete", "linux"), json({{"ok", true}}));
  EXPECT_EQ(sshd.record("kelvo-linux-args"), "remote-claim-complete\n");
  EXPECT_EQ(sshd.record("sudo-args"), std::nullopt);

  sshd.set_claim_output("nothing here\n");
  EXPECT_EQ(step("request", "windows"), json({{"error", kNoValidClaim}, {"ok", false}}));
}

TEST(HelperProgram, LineAndExitStatus) {
  kelvo::test::FakeTailscale tool;
  tool.set_peer("127.0.0.1");
  const std::string app = std::string(KELVO_BINARY_DIR) + "/app/shell/kelvo-app";
  kelvo::test::ChildOptions options;
  options.env["PATH"] = std::filesystem::path(tool.program()).parent_path().string() + ":/usr/bin:/bin";
  options.stdin_text = input("probe", 0).dump();
  auto r = kelvo::test::run_child({app, "--remote-setup-helper"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"enter a valid SSH port\",\"ok\":false}\n");

  options.stdin_text = "";
  r = kelvo::test::run_child({app, "x", "--remote-setup-helper", "--viewer"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"invalid remote setup request\",\"ok\":false}\n");

  options.stdin_text = "{\"action\":\"probe\xff\"}";
  r = kelvo::test::run_child({app, "--remote-setup-helper"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace kelvo::app::test_remote
