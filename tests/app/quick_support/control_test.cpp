// The user's decisions, rotation and stop: what each does to the record and
// the exact line each writes to the mayday child.
#include <functional>

#include "app/quick_support/mayday_control.h"
#include "tests/app/quick_support/control_fixture.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;
using Scopes = std::vector<std::string>;

req::RespondMayday decision(const std::string& stage, bool allow, std::uint64_t generation = 3) {
  return {kRequest, kNonce, stage, allow, generation};
}

std::string decision_bytes(const std::string& stage, bool allow) {
  return std::string("TQ_MAYDAY_DECISION {\"allow\":") + (allow ? "true" : "false") + ",\"approvalNonce\":\"" +
         kNonce + "\",\"requestId\":\"" + kRequest + "\",\"stage\":\"" + stage + "\"}\n";
}

struct DecisionCase {
  const char* name;
  std::string access;
  std::function<void(QuickSupportState&)> tweak;  // applied to the record before the decision
  req::RespondMayday request;
  std::string error;  // empty: success
  std::string phase, message, bytes;
};

std::vector<DecisionCase> decision_cases() {
  const Scopes both = {"view", "control"};
  const auto none = [](QuickSupportState&) {};
  const std::string replaced = "that support approval expired or was replaced";
  return {
      {"allow view, view only", "view", none, decision("view", true), "", "approved-view",
       "Viewing approved — starting view-only support.", decision_bytes("view", true)},
      {"allow view, control access", "control", none, decision("view", true), "", "approved-view",
       "Viewing approved — waiting for your separate control decision.", decision_bytes("view", true)},
      {"deny view", "view", none, decision("view", false), "", "waiting", "Viewing denied.",
       decision_bytes("view", false)},
      {"stale generation", "view", none, decision("view", true, 2), replaced, "approval-view", "", ""},
      {"stage differs", "view", none, decision("control", true), replaced, "approval-view", "", ""},
      {"expired", "view", [](QuickSupportState& s) { s.pendingApproval->expiresAt = kNow; }, decision("view", true),
       replaced, "approval-view", "", ""},
      {"while stopping", "view", [](QuickSupportState& s) { s.stopping = true; }, decision("view", true), replaced,
       "approval-view", "", ""},
      {"malformed nonce", "view", none, {kRequest, kNonce.substr(1), "view", true, 3},
       "the support approval response was invalid", "approval-view", "", ""},
      {"malformed stage", "view", none, {kRequest, kNonce, "View", true, 3}, "the support approval response was invalid",
       "approval-view", "", ""},
      {"no pending approval", "view", [](QuickSupportState& s) { s.pendingApproval.reset(); }, decision("view", true),
       "that support approval is no longer pending", "approval-view", "", ""},
      {"no approval record", "view", [](QuickSupportState& s) { s.approval.reset(); }, decision("view", true),
       "that support approval is no longer authorized", "approval-view", "", ""},
      {"record of another expiry", "view", [](QuickSupportState& s) { s.approval->expiresAt += 1; },
       decision("view", true), replaced, "approval-view", "", ""},
  };
}

TEST_F(ControlTest, DecisionsTable) {
  for (const auto& c : decision_cases()) {
    SCOPED_TRACE(c.name);
    SetUp();
    attach();
    const Scopes scopes = c.access == "control" ? Scopes{"view", "control"} : Scopes{"view"};
    lines(c.access, {invite(kToken1, scopes), approval("view", scopes)});
    {
      std::lock_guard guard(child_->state->mutex);
      c.tweak(child_->state->record);
    }
    std::lock_guard guard(child_->lock());
    auto result = respond_mayday(*child_, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->phase, c.phase);
      EXPECT_EQ(result->message, c.message);
      EXPECT_FALSE(result->pendingApproval);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(record().phase, c.phase);
    EXPECT_EQ(written(), c.bytes);
  }
}

TEST_F(ControlTest, SecondIdenticalDecisionIsNoLongerPending) {
  attach();
  lines("view", {invite(), approval("view")});
  std::lock_guard guard(child_->lock());
  ASSERT_TRUE(respond_mayday(*child_, decision("view", true)));
  auto again = respond_mayday(*child_, decision("view", true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that support approval is no longer pending");
  EXPECT_EQ(written(), decision_bytes("view", true));
  EXPECT_EQ(record().approval->nextStage, "active");
}

TEST_F(ControlTest, ControlStageDecisions) {
  const Scopes both = {"view", "control"};
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    SetUp();
    attach();
    lines("control", {invite(kToken1, both), approval("view", both)});
    std::lock_guard guard(child_->lock());
    ASSERT_TRUE(respond_mayday(*child_, decision("view", true)));
    lines("control", {approval("control", both)});
    EXPECT_EQ(record().phase, "approval-control");
    auto r = respond_mayday(*child_, decision("control", allow));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phase, "approved-control");
    EXPECT_EQ(r->message, allow ? "Control approved — starting support." : "Control declined — starting view-only support.");
    EXPECT_EQ(record().approval->controlAllowed, allow);
    EXPECT_EQ(written(), decision_bytes("view", true) + decision_bytes("control", allow));
  }
}

TEST_F(ControlTest, ControlBeforeViewIsRefusedAfterDroppingTheRequest) {
  const Scopes both = {"view", "control"};
  attach();
  lines("control", {invite(kToken1, both), approval("view", both)});
  {
    std::lock_guard guard(child_->state->mutex);
    auto& s = child_->state->record;
    s.pendingApproval->stage = "control";
    s.approval->nextStage = "control";  // a record that never saw the view allowed
  }
  std::lock_guard guard(child_->lock());
  auto r = respond_mayday(*child_, decision("control", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control cannot be decided before viewing is approved");
  EXPECT_FALSE(record().pendingApproval);
  EXPECT_EQ(written(), "");
}

TEST_F(ControlTest, Rotation) {
  attach();
  lines("view", {invite()});
  std::lock_guard guard(child_->lock());
  auto r = rotate_mayday(*child_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "rotating");
  EXPECT_EQ(r->message, "Creating a new invitation and retiring the old one…");
  EXPECT_TRUE(r->joinUrl.empty());
  EXPECT_TRUE(r->invite) << "kept until the agent answers";
  EXPECT_TRUE(r->hideRetiredInvite);
  EXPECT_EQ(written(), "TQ_MAYDAY_ROTATE\n");

  auto again = rotate_mayday(*child_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "an invitation update is already in progress");
  // The old invitation is retired: the agent re-sending it shows nothing.
  lines("view", {invite()});
  EXPECT_EQ(record().phase, "rotating");
  lines("view", {invite(kToken2)});
  EXPECT_EQ(record().phase, "ready");
  EXPECT_EQ(written(), "");
}

TEST_F(ControlTest, RotationRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string error;  // empty: allowed
    std::string message;
  };
  const std::vector<Case> cases = {
      {"pending approval", {invite(), approval("view")}, "finish the current support request before creating another invitation", ""},
      {"still starting", {}, "there is no completed support session to replace", ""},
      {"after an error with nothing shown", {error_line("gone")}, "", "Creating a new invitation…"},
      {"while reconnecting", {invite(), "TQ_MAYDAY_RECONNECTING"}, "", "Creating a new invitation…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    attach();
    lines("view", c.lines);
    std::lock_guard guard(child_->lock());
    auto r = rotate_mayday(*child_);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->message, c.message);
      EXPECT_EQ(written(), "TQ_MAYDAY_ROTATE\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(written(), "");
    }
  }
}

TEST_F(ControlTest, StopTwiceWritesOnce) {
  attach();
  lines("view", {invite(), approval("view")});
  {
    std::lock_guard guard(child_->state->mutex);
    child_->state->record.resumeUnattended = true;
  }
  std::lock_guard guard(child_->lock());
  auto r = stop_mayday(*child_, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "stopping");
  EXPECT_EQ(r->message, "Revoking the invitation and safely ending support…");
  EXPECT_TRUE(r->joinUrl.empty());
  EXPECT_FALSE(r->pendingApproval);
  EXPECT_TRUE(r->resumeUnattended);
  auto second = stop_mayday(*child_, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->phase, "stopping");
  EXPECT_FALSE(second->resumeUnattended) << "a later stop may still drop the resume";
  EXPECT_EQ(written(), "TQ_MAYDAY_REVOKE\n");
  // Decisions are refused while stopping; nothing more is written.
  EXPECT_FALSE(respond_mayday(*child_, decision("view", true)));
  EXPECT_EQ(written(), "");
}

TEST_F(ControlTest, StopWithoutAChild) {
  lines("view", {});
  std::lock_guard guard(child_->lock());
  auto r = stop_mayday(*child_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Quick Support is not running");
  lines("view", {"TQ_MAYDAY_REVOKED"});
  auto after = stop_mayday(*child_, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, "stopped");
}

TEST_F(ControlTest, WriteFailures) {
  // A child that has closed its input: the write fails with the system's text.
  attach({"sh", "-c", "exec 0<&-; sleep 30"});
  wait_input_closed();
  lines("view", {invite()});
  std::lock_guard guard(child_->lock());
  auto r = stop_mayday(*child_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't control Quick Support: Broken pipe");
  EXPECT_EQ(record().phase, "error");
  EXPECT_EQ(record().message, "couldn't control Quick Support: Broken pipe");
  EXPECT_FALSE(record().stopping);

  // A child that has ended is dropped at the write.
  child_->process->kill_and_reap();
  auto gone = write_mayday_line(*child_, "TQ_MAYDAY_ROTATE");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Quick Support is not running");
  EXPECT_FALSE(child_->process);
  EXPECT_FALSE(child_->stdinPipe);
}

TEST_F(ControlTest, SignOutStep) {
  attach();
  lines("view", {invite()});
  {
    std::lock_guard guard(child_->state->mutex);
    child_->state->record.resumeUnattended = true;
  }
  auto stopping = sign_out_quick_support_step(*child_);
  ASSERT_TRUE(stopping);
  EXPECT_TRUE(*stopping);
  EXPECT_FALSE(record().resumeUnattended);
  EXPECT_EQ(written(), "TQ_MAYDAY_REVOKE\n");
  lines("view", {"TQ_MAYDAY_REVOKED"});
  auto again = sign_out_quick_support_step(*child_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "already revoked: not stopped again";
  EXPECT_EQ(written(), "");

  // A stop that cannot be written keeps the user signed in.
  SetUp();
  attach({"sh", "-c", "exec 0<&-; sleep 30"});
  wait_input_closed();
  lines("view", {invite()});
  auto failed = sign_out_quick_support_step(*child_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "couldn't safely stop Quick Support, so you were not signed out: couldn't control Quick Support: Broken pipe");
}

}  // namespace
}  // namespace kelvo::app
