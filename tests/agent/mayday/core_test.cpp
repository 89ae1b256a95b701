// The run loop's decisions, event by event, on a fake connection and a
// virtual clock.

#include <gtest/gtest.h>

#include "tests/agent/mayday/fake_io.h"

namespace kelvo::agent::test {
namespace {

using kelvo::test::run;
using std::chrono::milliseconds;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_invite(); }
  void TearDown() override { forget_invite(); }

  MaydayCore make(MaydayAccess access = MaydayAccess::Control) {
    return MaydayCore(MaydayConfig{access, kBase, {}}, io, log.writer());
  }
  MaydayOutcome message(MaydayCore& core, ServerMessage m) { return run(core.on_message(std::move(m))); }
  MaydayOutcome command(MaydayCore& core, MaydayControl c) { return run(core.on_command(c)); }
  MaydayOutcome decision(MaydayCore& core, MaydayStage stage, bool allow) {
    std::optional<MaydayDecision> d = MaydayDecision{kRequest, kNonce, stage, allow};
    return run(core.on_decision(std::move(d)));
  }
  // Sends what the head of the wait would send.
  void flush(MaydayCore& core) {
    if (auto c = core.command_to_send()) {
      EXPECT_EQ(run(core.send_command(*c)), MaydayOutcome::GoOn);
    }
  }
  void connect_and_register(MaydayCore& core) {
    core.before_connect();
    core.registered_sent();
    ASSERT_EQ(message(core, registered()), MaydayOutcome::GoOn);
  }
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& m : io.sent) out.push_back(m["t"]);
    return out;
  }

  FakeIo io;
  LineLog log;
};

TEST_F(CoreTest, BackoffDoublesToTenSecondsAndResetsOnRegistration) {
  MaydayCore core = make();
  std::vector<long> pauses;
  for (int i = 0; i < 8; ++i) {
    core.before_connect();
    pauses.push_back(run(core.reconnect(ReconnectFrom::ConnectFailed)).count());
    core.after_pause();
  }
  EXPECT_EQ(pauses, (std::vector<long>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000}));
  EXPECT_EQ(log.tags(), std::vector<std::string>(8, "TQ_MAYDAY_RECONNECTING"));

  connect_and_register(core);
  EXPECT_EQ(run(core.reconnect(ReconnectFrom::Abandoned)), milliseconds(500));
}

TEST_F(CoreTest, RetryFloorOutlastsBackoffOnceAndIsCapped) {
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  ServiceError limit{"Too many invitations", "mayday-limit", 90, std::nullopt};
  EXPECT_EQ(message(core, limit), MaydayOutcome::Reconnect);
  EXPECT_EQ(run(core.reconnect(ReconnectFrom::Abandoned)), milliseconds(30'000));
  core.after_pause();
  core.before_connect();
  EXPECT_EQ(run(core.reconnect(ReconnectFrom::ConnectFailed)), milliseconds(1000));
  auto errors = log.payloads("TQ_MAYDAY_ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (nlohmann::json{{"code", "mayday-limit"},
                                       {"inviteActive", false},
                                       {"message", "Too many invitations"},
                                       {"retryAfter", 90}}));
}

struct ErrorCase {
  const char* name;
  bool registered;
  std::optional<MaydayControl> queued;  // before the error
  ServiceError error;
  MaydayOutcome outcome;
  bool invite_active;
  bool forgotten;
  long floor_ms;  // retry floor afterwards
};

class ServiceErrors : public CoreTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ServiceErrors, LineOutcomeAndMemory) {
  const ErrorCase& c = GetParam();
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  if (c.registered) {
    ASSERT_EQ(message(core, registered()), MaydayOutcome::GoOn);
  }
  remember_invite(*validate_mayday_registration(registered(), 0, kBase, MaydayAccess::Control));
  core.state().queued_command = c.queued;
  EXPECT_EQ(message(core, c.error), c.outcome);
  auto errors = log.payloads("TQ_MAYDAY_ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["inviteActive"], c.invite_active);
  EXPECT_EQ(remembered_invite().code.empty(), c.forgotten);
  EXPECT_EQ(core.state().retry_floor.count(), c.floor_ms);
}

const ErrorCase kErrorCases[] = {
    {"LimitBeforeRegistration", false, {}, {"limit", "mayday-limit", 90, true}, MaydayOutcome::Reconnect, false, true,
     30'000},
    {"LimitRegisteredActive", true, {}, {"limit", "mayday-limit", 5, true}, MaydayOutcome::GoOn, true, false, 0},
    {"LimitRegisteredNoFlag", true, {}, {"limit", "mayday-limit", {}, {}}, MaydayOutcome::GoOn, false, false, 0},
    {"LimitWithRevokeQueued", true, MaydayControl::Revoke, {"limit", "mayday-limit", {}, true}, MaydayOutcome::GoOn,
     false, false, 0},
    {"CapacityRegistered", true, {}, {"full", "mayday-capacity", {}, {}}, MaydayOutcome::Reconnect, false, true, 0},
    {"NoLongerActiveNothingEnding", true, {}, {"This help request is No Longer Active.", {}, {}, {}},
     MaydayOutcome::Reconnect, false, true, 0},
    {"NoLongerActiveWhileRevokeQueued", true, MaydayControl::Revoke,
     {"This help request is no longer active.", {}, {}, {}}, MaydayOutcome::End, false, true, 0},
    {"NoLongerActiveWithRotateQueued", true, MaydayControl::Rotate, {"NO LONGER ACTIVE", {}, {}, {}},
     MaydayOutcome::Reconnect, false, true, 0},
    {"OtherRegistered", true, {}, {"hiccup", "other", 3, {}}, MaydayOutcome::GoOn, false, false, 0},
    {"OtherUnregisteredNoRetryAfter", false, {}, {"hiccup", {}, {}, {}}, MaydayOutcome::Reconnect, false, false,
     1000},
    {"OtherUnregisteredRetryZero", false, {}, {"", "x", 0, {}}, MaydayOutcome::Reconnect, false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ServiceErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, ErrorAfterRevokeRequeuesItWithFloor) {
  MaydayCore core = make();
  connect_and_register(core);
  EXPECT_EQ(command(core, MaydayControl::Revoke), MaydayOutcome::GoOn);
  flush(core);
  ASSERT_EQ(core.state().command_in_flight, MaydayControl::Revoke);
  EXPECT_EQ(message(core, ServiceError{"busy", "other", 45, {}}), MaydayOutcome::Reconnect);
  EXPECT_EQ(core.state().queued_command, MaydayControl::Revoke);
  EXPECT_EQ(core.state().retry_floor, milliseconds(30'000));
}

TEST_F(CoreTest, TwoRotatesSendOneAndRegisteredAnswersIt) {
  MaydayCore core = make();
  connect_and_register(core);
  command(core, MaydayControl::Rotate);
  flush(core);
  command(core, MaydayControl::Rotate);
  flush(core);
  EXPECT_EQ(sent_types(), std::vector<std::string>{"mayday-rotate"});
  EXPECT_FALSE(core.state().queued_command);
  EXPECT_EQ(message(core, registered("654321", kToken2)), MaydayOutcome::GoOn);
  EXPECT_FALSE(core.state().command_in_flight);
  auto invites = log.payloads("TQ_MAYDAY_INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[1]["code"], "654321");
}

TEST_F(CoreTest, RotateThenRevokeBeforeRegistrationSendsOnlyRevoke) {
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  command(core, MaydayControl::Rotate);
  command(core, MaydayControl::Revoke);
  EXPECT_FALSE(core.command_to_send());
  ASSERT_EQ(message(core, registered()), MaydayOutcome::GoOn);
  flush(core);
  flush(core);
  EXPECT_EQ(sent_types(), std::vector<std::string>{"mayday-revoke"});
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_INVITE").empty()) << "no INVITE while the invitation is ending";
}

TEST_F(CoreTest, RevokeOvertakesUnansweredRotate) {
  MaydayCore core = make();
  connect_and_register(core);
  command(core, MaydayControl::Rotate);
  flush(core);
  command(core, MaydayControl::Revoke);
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"mayday-rotate", "mayday-revoke"}));
  EXPECT_TRUE(core.state().rotate_preempted);
  // The registered reply answers the overtaken Rotate: skipped, no INVITE.
  EXPECT_EQ(message(core, registered("222222", kToken2)), MaydayOutcome::GoOn);
  EXPECT_EQ(core.state().command_in_flight, MaydayControl::Revoke);
  EXPECT_FALSE(core.state().rotate_preempted);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_INVITE").size(), 1u);
  EXPECT_EQ(message(core, MaydayRevoked{}), MaydayOutcome::End);
}

TEST_F(CoreTest, FirstErrorAfterOvertakingRevokeIsSkipped) {
  MaydayCore core = make();
  connect_and_register(core);
  command(core, MaydayControl::Rotate);
  flush(core);
  command(core, MaydayControl::Revoke);
  EXPECT_EQ(message(core, ServiceError{"rotate failed", {}, {}, {}}), MaydayOutcome::GoOn);
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_ERROR").empty());
  EXPECT_EQ(core.state().command_in_flight, MaydayControl::Revoke);
}

TEST_F(CoreTest, QueuedRotateDroppedWhenNewScanTokenArrives) {
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  command(core, MaydayControl::Rotate);
  ASSERT_EQ(message(core, registered()), MaydayOutcome::GoOn);
  EXPECT_FALSE(core.state().queued_command);

  forget_invite();
  remember_invite(*validate_mayday_registration(registered(), 0, kBase, MaydayAccess::Control));
  MaydayCore again = make();
  again.before_connect();
  again.registered_sent();
  command(again, MaydayControl::Rotate);
  ASSERT_EQ(message(again, registered()), MaydayOutcome::GoOn);  // the same scan token
  EXPECT_EQ(again.state().queued_command, MaydayControl::Rotate);
}

TEST_F(CoreTest, AckTimeouts) {
  MaydayCore core = make();
  connect_and_register(core);
  command(core, MaydayControl::Rotate);
  flush(core);
  EXPECT_EQ(core.on_ack_timeout(), MaydayOutcome::Reconnect);
  EXPECT_EQ(core.state().queued_command, MaydayControl::Rotate);
  run(core.reconnect(ReconnectFrom::Abandoned));
  auto errors = log.payloads("TQ_MAYDAY_ERROR");
  ASSERT_EQ(errors.size(), 1u) << "rotation-uncertain once, not again at the reconnect";
  EXPECT_EQ(errors[0]["code"], "rotation-uncertain");

  log.lines.clear();
  connect_and_register(core);
  flush(core);  // the Rotate again
  core.state().command_in_flight.reset();
  command(core, MaydayControl::Revoke);
  flush(core);
  EXPECT_EQ(core.on_ack_timeout(), MaydayOutcome::Reconnect);
  EXPECT_EQ(core.state().queued_command, MaydayControl::Revoke);
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_ERROR").empty());
}

TEST_F(CoreTest, SendFailuresRequeue) {
  MaydayCore core = make();
  connect_and_register(core);
  command(core, MaydayControl::Rotate);
  io.fail_sends = {true};
  auto c = core.command_to_send();
  ASSERT_EQ(c, MaydayControl::Rotate);
  EXPECT_EQ(run(core.send_command(*c)), MaydayOutcome::Reconnect);
  EXPECT_EQ(core.state().queued_command, MaydayControl::Rotate);
}

TEST_F(CoreTest, RegistrationTimeoutLine) {
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  EXPECT_TRUE(core.registration_timer_armed());
  EXPECT_EQ(core.on_registration_timeout(), MaydayOutcome::Reconnect);
  EXPECT_EQ(log.lines.back(),
            "TQ_MAYDAY_ERROR {\"code\":\"registration-timeout\",\"inviteActive\":false,\"message\":\"The support "
            "server did not finish creating an invitation.\"}");
  connect_and_register(core);
  EXPECT_FALSE(core.registration_timer_armed());
}

TEST_F(CoreTest, RevokeDuringPauseEndsItAndIsSentAfterRegistration) {
  MaydayCore core = make();
  core.before_connect();
  run(core.reconnect(ReconnectFrom::ConnectFailed));
  EXPECT_FALSE(core.on_pause_command(MaydayControl::Rotate));
  EXPECT_TRUE(core.on_pause_command(MaydayControl::Revoke));
  EXPECT_TRUE(core.state().local_stop->load());
  core.after_pause();
  connect_and_register(core);
  flush(core);
  EXPECT_EQ(sent_types(), std::vector<std::string>{"mayday-revoke"});
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_INVITE").empty());
}

TEST_F(CoreTest, SessionDataBeforeRegistrationReconnects) {
  for (ServerMessage m : std::vector<ServerMessage>{Rpc{}, Prefs{}, Signal{}}) {
    MaydayCore core = make();
    core.before_connect();
    core.registered_sent();
    EXPECT_EQ(message(core, m), MaydayOutcome::Reconnect);
  }
  EXPECT_EQ(log.payloads("TQ_MAYDAY_ERROR").size(), 3u);
  EXPECT_TRUE(io.handled.empty());
}

TEST_F(CoreTest, RefusedKindsWhileRegisteredStayAndAreNotHandled) {
  MaydayCore core = make();
  connect_and_register(core);
  io.handled.clear();
  for (ServerMessage m : std::vector<ServerMessage>{Rpc{}, Power{}, Update{}, Unknown{}}) {
    EXPECT_EQ(message(core, m), MaydayOutcome::GoOn);
  }
  EXPECT_TRUE(io.handled.empty());
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_ERROR").empty());
}

TEST_F(CoreTest, InvalidRegistrationForgetsAndReconnects) {
  remember_invite(*validate_mayday_registration(registered(), 0, kBase, MaydayAccess::Control));
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  EXPECT_EQ(message(core, registered("12345")), MaydayOutcome::Reconnect);
  EXPECT_EQ(remembered_invite(), InviteTexts{});
  EXPECT_EQ(log.payloads("TQ_MAYDAY_ERROR")[0]["message"], "The support server returned an invalid invitation.");
}

// The whole approval road on a Control invitation: view, then control.
TEST_F(CoreTest, TwoStageApprovalAdmitsTheMatchingSession) {
  MaydayCore core = make();
  connect_and_register(core);
  EXPECT_EQ(message(core, approval_request()), MaydayOutcome::GoOn);
  EXPECT_EQ(decision(core, MaydayStage::Control, true), MaydayOutcome::GoOn);  // wrong stage: ignored
  EXPECT_EQ(decision(core, MaydayStage::View, true), MaydayOutcome::GoOn);
  EXPECT_TRUE(io.sent.empty()) << "nothing is sent between the stages";
  EXPECT_EQ(decision(core, MaydayStage::Control, true), MaydayOutcome::GoOn);
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_EQ(io.sent[0], (nlohmann::json{{"approvalNonce", kNonce},
                                        {"control", true},
                                        {"requestId", kRequest},
                                        {"t", "mayday-approval-decision"},
                                        {"view", true}}));
  auto approvals = log.payloads("TQ_MAYDAY_APPROVAL");
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0]["stage"], "view");
  EXPECT_EQ(approvals[1]["stage"], "control");

  EXPECT_EQ(message(core, incoming("not-a-uuid")), MaydayOutcome::GoOn);
  EXPECT_EQ(io.byes, std::vector<std::string>{"not-a-uuid"});
  EXPECT_EQ(message(core, incoming()), MaydayOutcome::GoOn);
  auto active = log.payloads("TQ_MAYDAY_ACTIVE");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], (nlohmann::json{{"requestId", kRequest}, {"scopes", {"view", "control"}}, {"session", kSession}}));

  PeerGone gone{kSession, std::nullopt};
  EXPECT_EQ(message(core, gone), MaydayOutcome::GoOn);
  auto ended = log.payloads("TQ_MAYDAY_ENDED");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["reason"], "The helper disconnected.");
}

TEST_F(CoreTest, ControlDeclinedGrantsViewOnly) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  decision(core, MaydayStage::View, true);
  decision(core, MaydayStage::Control, false);
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_EQ(io.sent[0]["view"], true);
  EXPECT_EQ(io.sent[0]["control"], false);
  EXPECT_EQ(message(core, incoming(kSession, {"view", "control"})), MaydayOutcome::GoOn);
  EXPECT_EQ(io.byes.size(), 1u) << "scopes beyond the approval are refused; the approval stays";
  EXPECT_EQ(message(core, incoming(kSession, {"view"})), MaydayOutcome::GoOn);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_ACTIVE").size(), 1u);
}

TEST_F(CoreTest, ViewInvitationNeverAsksForControl) {
  MaydayCore core = make(MaydayAccess::View);
  core.before_connect();
  core.registered_sent();
  ASSERT_EQ(message(core, registered("123456", kToken1, 2'000'000, {"view"})), MaydayOutcome::GoOn);
  EXPECT_EQ(message(core, approval_request(kRequest, {"view", "control"})), MaydayOutcome::Reconnect);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_ERROR")[0]["inviteActive"], true);
  EXPECT_EQ(message(core, approval_request(kRequest, {"view"})), MaydayOutcome::GoOn);
  decision(core, MaydayStage::View, true);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_APPROVAL").size(), 1u);
  ASSERT_EQ(io.sent.size(), 1u);
  EXPECT_EQ(io.sent[0]["control"], false);
  // Control scopes on a View invitation are refused before any matching.
  EXPECT_EQ(message(core, incoming(kSession, {"view", "control"})), MaydayOutcome::GoOn);
  EXPECT_EQ(io.byes.size(), 1u);
  EXPECT_TRUE(io.handled.size() == 1u) << "only the registered reply reached the handler";
}

TEST_F(CoreTest, DeniedExpiredAndReplacedRequests) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  decision(core, MaydayStage::View, false);
  EXPECT_EQ(io.sent.back()["view"], false);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_CANCELLED").back()["code"], "approval-denied");

  message(core, approval_request());
  io.wall_ms = 1'500'000;  // at expiresAt
  io.fail_sends = {true};
  EXPECT_EQ(decision(core, MaydayStage::View, true), MaydayOutcome::GoOn) << "a failed expiry send changes nothing";
  EXPECT_EQ(log.payloads("TQ_MAYDAY_CANCELLED").back()["code"], "approval-timeout");

  io.wall_ms = 1'000'000;
  message(core, approval_request());
  message(core, approval_request("0f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f"));
  auto cancelled = log.payloads("TQ_MAYDAY_CANCELLED");
  EXPECT_EQ(cancelled.back()["code"], "approval-replaced");
  EXPECT_EQ(cancelled.back()["requestId"], kRequest);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_APPROVAL").size(), 4u);
}

TEST_F(CoreTest, FailedDecisionSendReconnectsAndCancels) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  io.fail_sends = {true};
  EXPECT_EQ(decision(core, MaydayStage::View, false), MaydayOutcome::Reconnect);
  run(core.reconnect(ReconnectFrom::Abandoned));
  auto cancelled = log.payloads("TQ_MAYDAY_CANCELLED");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["code"], "host-disconnected");
  EXPECT_EQ(cancelled[0]["reason"], "The connection changed before this request was approved.");
}

TEST_F(CoreTest, ServiceCancellation) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  MaydayApprovalCancelled bad{kRequest, kNonce, "Bad-Code", "x"};
  message(core, bad);
  EXPECT_TRUE(log.payloads("TQ_MAYDAY_CANCELLED").empty());
  MaydayApprovalCancelled good{kRequest, kNonce, "helper-left", std::string(241, 'r')};
  message(core, good);
  auto cancelled = log.payloads("TQ_MAYDAY_CANCELLED");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["reason"], "This help request is no longer active.");
  EXPECT_FALSE(core.state().pending);
}

TEST_F(CoreTest, ReconnectLineOrder) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  decision(core, MaydayStage::View, true);
  decision(core, MaydayStage::Control, true);
  message(core, incoming());
  message(core, approval_request("0f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f", {"view"}));
  decision(core, MaydayStage::View, true);  // now approved, waiting for its session
  message(core, approval_request());        // replaces it; pending again
  command(core, MaydayControl::Rotate);
  flush(core);
  log.lines.clear();
  EXPECT_EQ(run(core.reconnect(ReconnectFrom::Abandoned)), milliseconds(500));
  EXPECT_EQ(log.tags(), (std::vector<std::string>{"TQ_MAYDAY_CANCELLED", "TQ_MAYDAY_ERROR", "TQ_MAYDAY_ENDED",
                                                  "TQ_MAYDAY_RECONNECTING"}));
  EXPECT_EQ(log.payloads("TQ_MAYDAY_ENDED")[0]["reason"], "The connection was interrupted.");
  EXPECT_EQ(io.close_waits.back(), milliseconds(2000));
  EXPECT_TRUE(core.state().mayday_sessions.empty());
}

TEST_F(CoreTest, RevokedEndsWithEndedLinesEvenBeforeRegistration) {
  MaydayCore core = make();
  core.before_connect();
  core.registered_sent();
  core.state().mayday_sessions = {{kSession, kRequest}, {"other", kRequest}};
  EXPECT_EQ(message(core, MaydayRevoked{}), MaydayOutcome::End);
  auto ended = log.payloads("TQ_MAYDAY_ENDED");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0]["reason"], "You ended this MAYDAY session.");
}

TEST_F(CoreTest, LocalRevokeCancelsApprovalsAndDrains) {
  MaydayCore core = make();
  connect_and_register(core);
  message(core, approval_request());
  command(core, MaydayControl::Revoke);
  auto cancelled = log.payloads("TQ_MAYDAY_CANCELLED");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["code"], "support-invite-ended");
  EXPECT_EQ(io.drains, 1);
  EXPECT_TRUE(core.state().local_stop->load());
  // An approval request while ending is ignored.
  EXPECT_EQ(message(core, approval_request()), MaydayOutcome::GoOn);
  EXPECT_EQ(log.payloads("TQ_MAYDAY_APPROVAL").size(), 1u);
}

}  // namespace
}  // namespace kelvo::agent::test
