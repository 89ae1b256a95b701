// Remote claims with the real tq-agent against the service double: the
// pending claim on disk, completion before and after approval, the body the
// service receives, and the failures of completion.

#include "agent/program/remote_claim.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/base/config.h"
#include "common/crypto.h"
#include "common/json.h"
#include "platform/data_protection.h"
#include "platform/machine_id.h"
#include "tests/agent/program/enroll/enroll_fixture.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCompletePath = "/api/remote-claims/complete";

json fingerprint_value() {
  auto fp = platform::machine_fingerprint();
  return fp ? json(*fp) : json(nullptr);
}

class RemoteClaim : public ::testing::Test {
 protected:
  // Runs remote-claim-request and returns its one output line, parsed.
  json request(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"remote-claim-request"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = output_lines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    return lines.empty() ? json() : json::parse(lines[0]);
  }

  json claim_file() const { return json::parse(read_text(home.claim_file())); }

  // The plain proof inside the claim file.
  std::string stored_proof() const {
    const std::string stored = claim_file()["proof"];
    EXPECT_EQ(stored.rfind("protected:v1:", 0), 0u) << "the proof is protected at rest";
    auto plain = platform::unprotect_for_user(base64_decode(stored.substr(13)).value_or(""));
    EXPECT_TRUE(plain);
    return plain ? *plain : std::string();
  }

  AgentHome home;
};

TEST_F(RemoteClaim, RequestWritesProtectedClaimAndPrintsHash) {
  const json line = request({"--server", "http://127.0.0.1:9/base//", "--name", "Desk \"2\""});
  const std::string text = read_text(home.claim_file());
  const json claim = json::parse(text);
  EXPECT_EQ(text, to_wire(claim)) << "compact, keys in bytewise order, no line end";
  EXPECT_EQ(claim["server"], "http://127.0.0.1:9/base");
  EXPECT_EQ(claim["name"], "Desk \"2\"");
  EXPECT_TRUE(claim["createdAt"].is_number_integer());
  EXPECT_NEAR(
      claim["createdAt"].get<double>(),
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      60);

  EXPECT_EQ(line.size(), 3u);
  EXPECT_EQ(line["claimId"], claim["claimId"]);
  EXPECT_EQ(line["name"], "Desk \"2\"");
  EXPECT_TRUE(std::regex_match(line["claimId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const std::string proof = stored_proof();
  EXPECT_TRUE(std::regex_match(proof, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(line["proofHash"], sha256_hex(proof));
  EXPECT_EQ(line.dump().find(proof), std::string::npos);
  EXPECT_EQ(line.dump().find("127.0.0.1"), std::string::npos);

  EXPECT_EQ(fs::status(home.claim_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  const json again = request();
  EXPECT_NE(again["claimId"], line["claimId"]);
  EXPECT_NE(stored_proof(), proof) << "a new request replaces the claim";
  EXPECT_EQ(claim_file()["name"], "test-host");
}

TEST_F(RemoteClaim, NotReadyUntilApprovedThenCompletes) {
  ServiceDouble service;
  std::atomic<bool> approved{false};
  service.route("POST", kCompletePath, [&](const HttpRequest&) {
    if (!approved) return HttpReply{409, R"({"error":"claim not approved"})"};
    return HttpReply{200, R"({"deviceId":"dev-9","key":"key-9","name":""})"};
  });
  const json line = request({"--server", service.http_url() + "/", "--name", "Desk"});
  const std::string pending = read_text(home.claim_file());

  auto early = home.run({"remote-claim-complete"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err, "Error: remote enrollment is not ready: the service answered with HTTP status 409 (" +
                           service.http_url() + kCompletePath + ")\n");
  EXPECT_EQ(read_text(home.claim_file()), pending);
  EXPECT_FALSE(fs::exists(home.config_file()));

  approved = true;
  auto done = home.run({"remote-claim-complete"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(output_lines(done.out), std::vector<std::string>{"Remote enrollment completed for ''."});
  EXPECT_FALSE(fs::exists(home.claim_file()));
  auto config = agent::load_agent_config();
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(*config, (agent::AgentConfig{"ws://127.0.0.1:" + std::to_string(service.port()) + "/ws", "dev-9", "key-9",
                                         "", false}));

  auto requests = service.records().requests;
  ASSERT_EQ(requests.size(), 2u);
  const json body = json::parse(requests[1].body);
  EXPECT_EQ(requests[1].body, to_wire(body));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(body, (json{{"claimId", line["claimId"]},
                        {"fingerprint", fingerprint_value()},
                        {"name", "Desk"},
                        {"proof", body["proof"]}}));
  EXPECT_EQ(sha256_hex(body["proof"].get<std::string>()), line["proofHash"]) << "the plain proof is sent";
}

// Claim files written by hand: what is sent is copied from them.
TEST_F(RemoteClaim, ClaimFileMembersAreCopied) {
  ServiceDouble service;
  service.route("POST", kCompletePath, HttpReply{200, R"({"deviceId":"d","key":"k","name":"n"})"});
  ServiceDouble elsewhere;  // the claim's server, overridden by --server
  struct Case {
    json claim;
    json expected;  // body without fingerprint
  } cases[] = {
      {{{"claimId", "c-1"}, {"name", "N"}, {"proof", "plain-proof"}, {"server", elsewhere.http_url()}},
       {{"claimId", "c-1"}, {"name", "N"}, {"proof", "plain-proof"}}},
      {{{"claimId", 42}, {"server", elsewhere.http_url()}}, {{"claimId", 42}, {"name", nullptr}, {"proof", nullptr}}},
      {json::array({"not", "an", "object"}), {{"claimId", nullptr}, {"name", nullptr}, {"proof", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim.dump());
    write_text(home.claim_file(), c.claim.dump());
    auto r = home.run({"remote-claim-complete", "--server", service.http_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json expected = c.expected;
    expected["fingerprint"] = fingerprint_value();
    EXPECT_EQ(json::parse(service.records().requests.back().body), expected);
  }
  EXPECT_TRUE(elsewhere.records().requests.empty());
}

TEST_F(RemoteClaim, CompletionFailures) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::string error;  // after "Error: "
    bool prefix_only = false;
  } cases[] = {
      {"409",
       {409, R"({"error":"pending"})"},
       "remote enrollment is not ready: the service answered with HTTP status 409 ({url})"},
      {"500 page",
       {500, "<html/>", "text/html"},
       "remote enrollment is not ready: the service answered with HTTP status 500 ({url})"},
      {"closed", {200, "{}", "application/json", 0ms, true}, "remote enrollment is not ready: ", true},
      {"not JSON", {200, "ok"}, "invalid remote enrollment response\n", true},
      {"deviceId number",
       {200, R"({"deviceId":1,"key":"k","name":"n"})"},
       "remote enrollment response lacked a device id"},
      {"key missing", {200, R"({"deviceId":"d","name":"n"})"}, "remote enrollment response lacked a device key"},
      {"name null", {200, R"({"deviceId":"d","key":"k","name":null})"}, "remote enrollment response lacked a name"},
      {"too large", {200, std::string(70'000, ' ') + "{}"}, "the remote enrollment response was too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceDouble service;
    service.route("POST", kCompletePath, c.reply);
    request({"--server", service.http_url()});
    const std::string pending = read_text(home.claim_file());
    auto r = home.run({"remote-claim-complete"});
    EXPECT_EQ(r.exit_code, 1);
    std::string expected = "Error: " + c.error;
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, service.http_url() + kCompletePath);
    if (c.prefix_only) {
      EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, expected + "\n");
    }
    EXPECT_EQ(read_text(home.claim_file()), pending) << "the claim stays for another try";
    EXPECT_FALSE(fs::exists(home.config_file()));
  }
}

TEST_F(RemoteClaim, NothingSentWithoutAUsableClaim) {
  ServiceDouble service;
  service.route("POST", kCompletePath, HttpReply{200, R"({"deviceId":"d","key":"k","name":"n"})"});
  const std::vector<std::string> complete = {"remote-claim-complete", "--server", service.http_url()};

  auto missing = home.run(complete);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: no pending remote enrollment claim\n");

  write_text(home.claim_file(), "{\"claimId\":");
  auto broken = home.run(complete);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err.rfind("Error: remote-claim.json is not valid JSON\n", 0), 0u) << broken.err;

  // A claim made under another user's protection key.
  home.use_key_folder("other-user");
  request({"--server", service.http_url()});
  home.use_key_folder("data");
  auto foreign = home.run({"remote-claim-complete"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err.rfind(
                "Error: the proof in remote-claim.json is protected and cannot be decrypted for this user\n", 0),
            0u)
      << foreign.err;

  EXPECT_TRUE(service.records().requests.empty());
}

// The reply's name reaches standard output escaped, so it cannot start a
// line of its own; agent.json keeps it as received.
TEST_F(RemoteClaim, ServiceNameCannotStartAnOutputLine) {
  ServiceDouble service;
  service.route("POST", kCompletePath, HttpReply{200, R"({"deviceId":"d","key":"k","name":"pc\nQS_FAKE {}"})"});
  request({"--server", service.http_url()});
  auto r = home.run({"remote-claim-complete"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(output_lines(r.out), std::vector<std::string>{"Remote enrollment completed for 'pc\\nQS_FAKE {}'."});
  EXPECT_EQ(agent::load_agent_config()->name, "pc\nQS_FAKE {}");
}

// Completion is bounded like the sign-in: a service that never answers
// fails the command (shortened clock, in process) and keeps the claim.
TEST_F(RemoteClaim, StallPastTheLimit) {
  ServiceDouble service;
  service.route("POST", kCompletePath,
                HttpReply{200, R"({"deviceId":"d","key":"k","name":"n"})", "application/json", 30s});
  request({"--server", service.http_url()});
  const std::string pending = read_text(home.claim_file());

  agent::AccountServiceLimits limits;
  limits.claim_timeout = 300ms;
  auto result = run_to_end(agent::complete_remote_claim({"tq-agent", "remote-claim-complete"}, limits));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("remote enrollment is not ready: ", 0), 0u) << result.error().message();
  EXPECT_NE(result.error().message().find("timed out"), std::string::npos) << result.error().message();
  EXPECT_EQ(read_text(home.claim_file()), pending);
  EXPECT_FALSE(fs::exists(home.config_file()));
}

}  // namespace
}  // namespace kelvo::test
