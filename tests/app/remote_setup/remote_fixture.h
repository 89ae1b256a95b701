#pragma once
// A real sshd behind the fake network tool, the service double, and the
// remote setup settings pointing at both.

#include <gtest/gtest.h>

#include "app/remote_setup/remote_steps.h"
#include "app/shell/req.h"
#include "common/json.h"
#include "tests/app/remote_setup/fake_tailscale.h"
#include "tests/app/services/fake_account.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/sshd/sshd_server.h"

namespace kelvo::app::test_remote {

// The update work's envelope check stands in as: the envelope is the
// manifest itself in JSON; {"refuse": text} is refused with that text.
inline Result<std::optional<LinuxPackageRecord>> fake_verify(std::string_view envelope) {
  auto doc = parse_json_strict(envelope);
  if (!doc || !doc->is_object()) return Error("the update envelope was unreadable: fake");
  if (doc->contains("refuse")) return Error((*doc)["refuse"].get<std::string>());
  auto linux = doc->find("linux");
  if (linux == doc->end() || linux->is_null()) return std::optional<LinuxPackageRecord>();
  LinuxPackageRecord r;
  r.build = linux->value("build", std::uint64_t{0});
  r.url = linux->value("url", "");
  if (linux->contains("sha256")) r.sha256 = (*linux)["sha256"].get<std::string>();
  return std::optional<LinuxPackageRecord>(r);
}

class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd.ok()) << sshd.problem();
    tool.set_peer("127.0.0.1");
    deps.tailscale_program = tool.program();
    deps.service_base_url = service.http_url();
    deps.account = &account;
    deps.verify_envelope = fake_verify;
    deps.resolve_update_url = [base = service.http_url()](std::string_view url) -> std::optional<std::string> {
      if (url.starts_with("/downloads/")) return base + std::string(url);
      if (url.starts_with(base + "/downloads/")) return std::string(url);
      return std::nullopt;
    };
  }

  std::string fingerprint() {
    auto probe = probe_remote_host("pi", sshd.port(), deps);
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().message());
    return probe ? (*probe)["fingerprint"].get<std::string>() : std::string();
  }

  Result<SshConnection> session() {
    return open_claim_session("pi", sshd.port(), sshd.user(), sshd.password(), fingerprint(), deps);
  }

  // A claim of the page for this server, with the right fingerprint.
  req::RemoteInstallClaim claim_request(const std::string& platform) {
    req::RemoteInstallClaim c;
    c.host = "pi";
    c.port = sshd.port();
    c.username = sshd.user();
    c.password = sshd.password();
    c.expectedFingerprint = fingerprint();
    c.platform = platform;
    c.reauthPassword = " account pw ";
    c.code = " 123456\t";
    return c;
  }

  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : service.records().requests) n += r.target == target;
    return n;
  }

  kelvo::test::SshdServer sshd;
  kelvo::test::FakeTailscale tool;
  kelvo::test::ServiceDouble service;
  FakeAccount account;
  RemoteSetupDeps deps;
};

}  // namespace kelvo::app::test_remote
