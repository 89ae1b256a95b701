// What each bridge line of the mayday child does to the Quick Support record.
#include <gtest/gtest.h>

#include <functional>

#include "app/quick_support/mayday_bridge.h"
#include "app/quick_support/mayday_values.h"
#include "tests/app/quick_support/bridge_lines.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;
using Scopes = std::vector<std::string>;

const char* kInvalid = kInvalidInvitationMessage;
const char* kReady = "Ready — your helper can scan this QR code.";

QuickSupportState started(const std::string& access) {
  QuickSupportState s;
  s.phase = "starting";
  s.access = access;
  s.generation = 7;
  s.running = true;
  return s;
}

BridgeContext context() { return {kBase, [] { return kNow; }}; }

struct Case {
  const char* name;
  std::string access;
  std::vector<std::string> before;
  std::string line;
  std::string phase;    // expected phase afterwards
  std::string message = {};  // expected message; empty: not checked
  std::function<void(const QuickSupportState&)> check = nullptr;
};

std::string with(nlohmann::json payload, const std::string& key, nlohmann::json value) {
  payload[key] = std::move(value);
  return payload.dump();
}

std::vector<Case> cases() {
  const auto inv = invite_payload();
  const auto view = approval_payload("view");
  const auto shown = [](const QuickSupportState& s) {
    EXPECT_EQ(s.code, "123456");
    EXPECT_EQ(s.joinUrl, join_url());
    EXPECT_EQ(s.qrSvg.rfind("<svg ", 0), 0u);
  };
  const auto nothing_shown = [](const QuickSupportState& s) {
    EXPECT_TRUE(s.code.empty());
    EXPECT_TRUE(s.joinUrl.empty());
    EXPECT_TRUE(s.qrSvg.empty());
    EXPECT_EQ(s.expiresAt, 0u);
    EXPECT_FALSE(s.pendingApproval);
    EXPECT_FALSE(s.approval);
  };
  const Scopes both = {"view", "control"};
  return {
      // Invitations.
      {"invite shown", "view", {}, invite(), "ready", kReady, shown},
      {"invite with control scopes", "control", {}, invite(kToken1, both), "ready", kReady, shown},
      {"invite five digits", "view", {}, "TQ_MAYDAY_INVITE " + with(inv, "code", "12345"), "error", kInvalid, nothing_shown},
      {"invite letter in code", "view", {}, "TQ_MAYDAY_INVITE " + with(inv, "code", "12345a"), "error", kInvalid},
      {"invite expiring now", "view", {}, "TQ_MAYDAY_INVITE " + with(inv, "expiresAt", kNow), "error", kInvalid},
      {"invite base in other case", "view", {},
       "TQ_MAYDAY_INVITE " + with(inv, "joinUrl", "https://KELVO.test/connect/qr#v=1&t=" + kToken1), "error", kInvalid},
      {"invite token not canonical", "view", {},
       "TQ_MAYDAY_INVITE " + with(inv, "joinUrl", join_url(kToken1.substr(0, 42) + "B")), "error", kInvalid},
      {"invite scopes out of order", "control", {}, invite(kToken1, {"control", "view"}), "error", kInvalid},
      {"invite view scopes for control", "control", {}, invite(kToken1, {"view"}), "error", kInvalid},
      {"invite extra key", "view", {}, "TQ_MAYDAY_INVITE " + with(inv, "extra", 1), "error", kInvalid},
      {"invite repeated key", "view", {},
       "TQ_MAYDAY_INVITE {\"code\":\"123456\",\"code\":\"123456\",\"expiresAt\":" + std::to_string(kInviteExpiry) +
           ",\"joinUrl\":\"" + join_url() + "\",\"scopes\":[\"view\"]}",
       "error", kInvalid},
      {"invite negative expiry", "view", {}, "TQ_MAYDAY_INVITE " + with(inv, "expiresAt", -1), "error", kInvalid},
      {"invite trailing garbage", "view", {}, invite() + " x", "error", kInvalid},
      {"invite without payload ignored", "view", {}, "TQ_MAYDAY_INVITE", "starting"},
      {"unknown line ignored", "view", {invite()}, "Support code: 123 456", "ready", kReady, shown},
      {"revoked with a blank ignored", "view", {invite()}, "TQ_MAYDAY_REVOKED ", "ready", kReady},
      {"lower-case tag ignored", "view", {invite()}, "tq_mayday_revoked", "ready", kReady},
      // Approvals.
      {"view request", "view", {invite()}, approval("view"), "approval-view",
       "A signed-in helper is waiting for your permission to view.",
       [](const QuickSupportState& s) {
         ASSERT_TRUE(s.pendingApproval);
         EXPECT_EQ(s.pendingApproval->generation, 7u);
         EXPECT_EQ(s.pendingApproval->helperEmail, "helper@example.com");
         ASSERT_TRUE(s.approval);
         EXPECT_EQ(s.approval->nextStage, "view");
       }},
      {"view request without invitation ignored", "view", {}, approval("view"), "starting", "",
       [](const QuickSupportState& s) { EXPECT_FALSE(s.pendingApproval); }},
      {"view request outliving the invitation ignored", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + approval_payload("view", {"view"}, kInviteExpiry + 1001).dump(), "ready", kReady},
      {"view request one second past the invitation", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + approval_payload("view", {"view"}, kInviteExpiry + 1000).dump(), "approval-view"},
      {"helper email with a leading blank", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + with(view, "helper", {{"email", " helper@example.com"}, {"verified", true}}), "error",
       kInvalid, nothing_shown},
      {"helper email without @", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + with(view, "helper", {{"email", "helper.example.com"}, {"verified", true}}), "error",
       kInvalid},
      {"helper with an extra key", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + with(view, "helper", {{"email", "h@x"}, {"verified", true}, {"x", 1}}), "error",
       kInvalid},
      {"request id in upper case", "view", {invite()},
       "TQ_MAYDAY_APPROVAL " + with(view, "requestId", "0F8FAD5B-D9CB-469F-A165-70867728950E"), "error", kInvalid},
      {"control request before view allowed ignored", "control", {invite(kToken1, both), approval("view", both)},
       approval("control", both), "approval-view"},
      {"control request on view access ignored", "view", {invite()}, approval("control"), "ready", kReady},
      {"same view request twice", "view", {invite(), approval("view")}, approval("view"), "approval-view"},
      // Sessions.
      {"active without approval ignored", "view", {invite()}, active(), "ready", kReady},
      {"cancelled with reason", "view", {invite(), approval("view")}, cancelled("Helper left"), "ready",
       "Helper left — invite still ready.",
       [](const QuickSupportState& s) {
         EXPECT_FALSE(s.pendingApproval);
         EXPECT_FALSE(s.approval);
       }},
      {"cancelled without reason", "view", {invite(), approval("view")}, cancelled("  "), "ready",
       "Invite ready for another helper."},
      {"cancelled with bad code", "view", {invite(), approval("view")}, cancelled("", "Approval_Timeout"), "error",
       kInvalid},
      {"cancelled for another request ignored", "view", {invite()}, cancelled(), "ready", kReady},
      {"ended for another session ignored", "view", {invite()}, ended("bye"), "ready", kReady},
      {"ended with a control byte", "view", {invite()}, ended("bye\u0001"), "error", kInvalid},
      // Errors and reconnects.
      {"error outside a rotation", "view", {invite()}, error_line("limit reached", "mayday-limit", true), "error",
       "limit reached", nothing_shown},
      {"error of 512 bytes shown", "view", {invite()}, error_line(std::string(512, 'e')), "error",
       std::string(512, 'e')},
      {"error of 513 bytes", "view", {invite()}, error_line(std::string(513, 'e')), "error", kInvalid},
      {"error retryAfter too large", "view", {invite()},
       "TQ_MAYDAY_ERROR {\"inviteActive\":false,\"message\":\"m\",\"retryAfter\":86401}", "error", kInvalid},
      {"error retryAfter null", "view", {invite()},
       "TQ_MAYDAY_ERROR {\"code\":null,\"inviteActive\":false,\"message\":\"m\",\"retryAfter\":null}", "error", "m"},
      {"reconnecting", "view", {invite()}, "TQ_MAYDAY_RECONNECTING", "reconnecting",
       "Connection interrupted — confirming the invitation before showing it again…",
       [](const QuickSupportState& s) {
         EXPECT_TRUE(s.retiredJoinUrlDigest);
         EXPECT_TRUE(s.joinUrl.empty());
       }},
      {"invite after reconnecting shown again", "view", {invite(), "TQ_MAYDAY_RECONNECTING"}, invite(), "ready", kReady,
       shown},
      {"revoked", "view", {invite(), approval("view")}, "TQ_MAYDAY_REVOKED", "stopped",
       "Quick Support stopped. The invitation has been revoked.",
       [=](const QuickSupportState& s) {
         nothing_shown(s);
         EXPECT_TRUE(s.revoked);
         EXPECT_FALSE(s.running);
       }},
      {"invite after revoked ignored", "view", {invite(), "TQ_MAYDAY_REVOKED"}, invite(kToken2), "stopped"},
  };
}

TEST(MaydayBridge, LinesTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    QuickSupportState s = started(c.access);
    for (const auto& line : c.before) run_mayday_bridge(s, line, context());
    EXPECT_EQ(run_mayday_bridge(s, c.line, context()), c.line == "TQ_MAYDAY_REVOKED");
    EXPECT_EQ(s.phase, c.phase);
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    }
    if (c.check) c.check(s);
  }
}

QuickSupportState through(const std::string& access, const std::vector<std::string>& lines) {
  QuickSupportState s = started(access);
  for (const auto& line : lines) run_mayday_bridge(s, line, context());
  return s;
}

TEST(MaydayBridge, RevokedReportsTrueOnlyForTheBareTag) {
  QuickSupportState s = started("view");
  EXPECT_TRUE(run_mayday_bridge(s, "TQ_MAYDAY_REVOKED", context()));
  EXPECT_EQ(s.phase, "stopped");
}

TEST(MaydayBridge, InviteAndApprovalIgnoredWhileStopping) {
  QuickSupportState s = through("view", {invite()});
  s.stopping = true;
  s.phase = "stopping";
  run_mayday_bridge(s, "TQ_MAYDAY_INVITE garbage", context());
  run_mayday_bridge(s, approval("view"), context());
  EXPECT_EQ(s.phase, "stopping");
  EXPECT_FALSE(s.pendingApproval);
}

// The user's decisions belong to the control tests; here the record is set
// as they leave it.
void allow_view(QuickSupportState& s) {
  s.pendingApproval.reset();
  s.approval->viewAllowed = true;
  s.approval->nextStage = s.access == "control" ? "control" : "active";
}

TEST(MaydayBridge, ViewOnlySessionRunsAndRetiresItsInvitation) {
  QuickSupportState s = through("view", {invite(), approval("view")});
  allow_view(s);
  run_mayday_bridge(s, approval("control"), context());  // view-only: ignored
  EXPECT_FALSE(s.pendingApproval);
  run_mayday_bridge(s, active({"view", "control"}), context());  // scopes wider than allowed
  EXPECT_FALSE(s.activeSession);
  run_mayday_bridge(s, active(), context());
  EXPECT_EQ(s.phase, "active");
  EXPECT_EQ(s.message, "helper@example.com is viewing this PC (view only).");
  EXPECT_EQ(s.activeScopes, (Scopes{"view"}));
  EXPECT_TRUE(s.joinUrl.empty());
  EXPECT_TRUE(s.hideRetiredInvite);

  run_mayday_bridge(s, ended(""), context());
  EXPECT_EQ(s.phase, "waiting");
  EXPECT_EQ(s.message, "Support session ended.");
  // The used invitation is never shown again; a rotated one is.
  run_mayday_bridge(s, invite(), context());
  EXPECT_EQ(s.phase, "waiting");
  EXPECT_TRUE(s.joinUrl.empty());
  run_mayday_bridge(s, invite(kToken2), context());
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.joinUrl, join_url(kToken2));
}

TEST(MaydayBridge, ControlStageAfterViewAndActiveWithControl) {
  const Scopes both = {"view", "control"};
  QuickSupportState s = through("control", {invite(kToken1, both), approval("view", both)});
  allow_view(s);
  run_mayday_bridge(s, approval("control", both), context());
  EXPECT_EQ(s.phase, "approval-control");
  EXPECT_EQ(s.message, "Viewing is approved. Choose separately whether to allow control.");
  s.pendingApproval.reset();
  s.approval->controlAllowed = true;
  s.approval->nextStage = "active";
  run_mayday_bridge(s, active({"view"}), context());  // control was allowed: narrower scopes ignored
  EXPECT_FALSE(s.activeSession);
  run_mayday_bridge(s, active(both), context());
  EXPECT_EQ(s.message, "helper@example.com is viewing and can control this PC.");
}

TEST(MaydayBridge, DeniedViewDropsTheRecordSoItsCancelIsIgnored) {
  QuickSupportState s = through("view", {invite(), approval("view")});
  s.pendingApproval.reset();
  s.approval.reset();
  s.phase = "waiting";
  s.message = "Viewing denied.";
  run_mayday_bridge(s, cancelled("gone"), context());
  EXPECT_EQ(s.phase, "waiting");
  EXPECT_EQ(s.message, "Viewing denied.");
}

TEST(MaydayBridge, LimitErrorDuringRotationBringsBackTheOldInvitation) {
  QuickSupportState s = through("view", {invite()});
  const ShownInvite old = *s.invite;
  s.rotating = true;
  s.phase = "rotating";
  clear_invite_display(s);
  run_mayday_bridge(s, error_line("too many invitations", "mayday-limit", true), context());
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message, "too many invitations");
  EXPECT_EQ(s.joinUrl, old.joinUrl);
  EXPECT_EQ(s.qrSvg, old.qrSvg);
  EXPECT_FALSE(s.rotating);
}

TEST(MaydayBridge, ValueRules) {
  EXPECT_TRUE(is_canonical_id(kRequest));
  EXPECT_FALSE(is_canonical_id("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(is_canonical_id("0f8fad5bxd9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_canonical_token(kToken2));
  EXPECT_FALSE(is_canonical_token(kToken1 + "A"));
  EXPECT_FALSE(is_canonical_token(kToken1.substr(0, 42) + "=")) << "padding is not canonical";
  EXPECT_TRUE(is_support_text(std::string(240, 'r')));
  EXPECT_FALSE(is_support_text(std::string(241, 'r')));
  EXPECT_FALSE(is_support_text("a\x7f"));
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0 a b\xE2\x80\x83"), "a b");
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(is_valid_utf8("Grüße — ok"));
  EXPECT_FALSE(join_url_digest("", kBase));
  EXPECT_TRUE(join_url_digest(join_url(), kBase));
}

}  // namespace
}  // namespace kelvo::app
