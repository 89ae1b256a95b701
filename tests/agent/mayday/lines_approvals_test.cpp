// The bridge lines byte for byte, the decision payloads and the checks of a
// helper's request.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/agent/mayday/fake_io.h"
#include "tests/common/scratch.h"

namespace kelvo::agent::test {
namespace {

TEST(MaydayLines, InviteBoxThenLine) {
  LineLog log;
  auto reg = *validate_mayday_registration(registered("042042"), 0, kBase, MaydayAccess::Control);
  log.writer().invite(reg);
  std::string out;
  for (const auto& line : log.lines) out += line + "\n";
  const std::string rule =
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500";
  EXPECT_EQ(out, "\n  \u250c" + rule + "\u2510\n" +
                     "  \u2502  Your support code:  042042          \u2502\n"
                     "  \u2502  Give this to your helper to connect. \u2502\n" +
                     "  \u2514" + rule + "\u2518\n\n" +
                     "TQ_MAYDAY_INVITE {\"code\":\"042042\",\"expiresAt\":2000000,\"joinUrl\":\"" + kBase + kToken1 +
                     "\",\"scopes\":[\"view\",\"control\"]}\n");
  EXPECT_EQ(log.lines.size(), 5u) << "four writes for the box, one for the line";

  log.lines.clear();
  log.enabled = false;
  log.writer().invite(reg);
  EXPECT_EQ(log.lines.size(), 4u) << "the box is printed with the bridge off";
}

TEST(MaydayLines, PayloadBytes) {
  LineLog log;
  auto lines = log.writer();
  lines.error(std::nullopt, "", std::nullopt, false);
  lines.error("c", "say \"hi\"\\\nnext", 0, true);
  lines.cancelled("r", "n", "code", "why");
  lines.active("s", "r", {"view", "control"});
  lines.ended("s", "gone");
  lines.approval("r", "n", "h\u00e9lper@example.com", false, {"view"}, 7, MaydayStage::Control);
  lines.reconnecting();
  lines.revoked();
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           R"(TQ_MAYDAY_ERROR {"inviteActive":false,"message":""})",
                           R"(TQ_MAYDAY_ERROR {"code":"c","inviteActive":true,"message":"say \"hi\"\\\nnext","retryAfter":0})",
                           R"(TQ_MAYDAY_CANCELLED {"approvalNonce":"n","code":"code","reason":"why","requestId":"r"})",
                           R"(TQ_MAYDAY_ACTIVE {"requestId":"r","scopes":["view","control"],"session":"s"})",
                           R"(TQ_MAYDAY_ENDED {"reason":"gone","session":"s"})",
                           "TQ_MAYDAY_APPROVAL {\"approvalNonce\":\"n\",\"expiresAt\":7,\"helper\":{\"email\":\"h\u00e9lper@"
                           "example.com\",\"verified\":false},\"requestId\":\"r\",\"scopes\":[\"view\"],\"stage\":"
                           "\"control\"}",
                           "TQ_MAYDAY_RECONNECTING",
                           "TQ_MAYDAY_REVOKED",
                       }));
}

TEST(MaydayLines, SwitchIsExactlyOne) {
  for (const char* value : {"1", "true", "01", " 1", "1 ", ""}) {
    kelvo::test_support::ScopedEnv env("TQ_UI_BRIDGE", value);
    EXPECT_EQ(ui_bridge_enabled(), std::string_view(value) == "1") << value;
  }
  kelvo::test_support::ScopedEnv unset("TQ_UI_BRIDGE", std::nullopt);
  EXPECT_FALSE(ui_bridge_enabled());
}

TEST(MaydayDecisions, Payloads) {
  const std::string good = R"({"allow":true,"approvalNonce":")" + kNonce + R"(","requestId":")" + kRequest +
                           R"(","stage":"view"})";
  auto parsed = parse_mayday_decision(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (MaydayDecision{kRequest, kNonce, MaydayStage::View, true}));
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string payload;
    bool valid;
  } cases[] = {
      {"control stage", with("\"view\"", "\"control\""), true},
      {"upper-case request id", with(kRequest, "3F2B8C1E-9A4D-4B7E-8C2F-1A2B3C4D5E6F"), true},
      {"empty", "", false},
      {"fifth key", with("{", R"({"extra":1,)"), false},
      {"key given twice", with("{", R"({"allow":false,)"), false},
      {"allow as string", with("true", "\"true\""), false},
      {"stage View", with("\"view\"", "\"View\""), false},
      {"nonce ending in B", with(kNonce, std::string(42, 'n') + "B"), false},
      {"not json", "allow", false},
      {"array", "[]", false},
      {"1,025 bytes", good + std::string(1025 - good.size(), ' '), false},
      {"1,024 bytes", good + std::string(1024 - good.size(), ' '), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mayday_decision(c.payload).has_value(), c.valid) << c.name;
}

TEST(MaydayRequests, Validation) {
  const uint64_t now = 1'000'000, invite_expires = 1'500'000;
  struct Case {
    const char* name;
    std::function<void(MaydayApprovalRequest&)> change;
    MaydayAccess access;
    bool valid;
  } cases[] = {
      {"as sent", [](auto&) {}, MaydayAccess::Control, true},
      {"control on a view invitation", [](auto&) {}, MaydayAccess::View, false},
      {"view on a view invitation", [](auto& r) { r.scopes = nlohmann::json{"view"}; }, MaydayAccess::View, true},
      {"expires with the invitation", [&](auto& r) { r.expires_at = invite_expires; }, MaydayAccess::Control, true},
      {"expires after the invitation", [&](auto& r) { r.expires_at = invite_expires + 1; }, MaydayAccess::Control, false},
      {"expired", [&](auto& r) { r.expires_at = now; }, MaydayAccess::Control, false},
      {"254-byte email", [](auto& r) { r.helper.email = std::string(242, 'a') + "@example.com"; }, MaydayAccess::Control, true},
      {"255-byte email", [](auto& r) { r.helper.email = std::string(243, 'a') + "@example.com"; }, MaydayAccess::Control, false},
      {"tab in email", [](auto& r) { r.helper.email = "a\tb@example.com"; }, MaydayAccess::Control, false},
      {"DEL in email", [](auto& r) { r.helper.email = "a\x7f@example.com"; }, MaydayAccess::Control, false},
      {"empty email", [](auto& r) { r.helper.email = ""; }, MaydayAccess::Control, false},
      {"bad nonce", [](auto& r) { r.approval_nonce = "short"; }, MaydayAccess::Control, false},
      {"version 1 id", [](auto& r) { r.request_id = "3f2b8c1e-9a4d-1b7e-8c2f-1a2b3c4d5e6f"; }, MaydayAccess::Control, false},
      {"no scopes", [](auto& r) { r.scopes = nullptr; }, MaydayAccess::Control, false},
  };
  for (const auto& c : cases) {
    MaydayApprovalRequest request = approval_request();
    c.change(request);
    EXPECT_EQ(validate_approval_request(request, invite_expires, c.access, now).has_value(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::agent::test
