#include "agent/program/message_handler.h"
#include "common/debug_text.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;
using testing::FakeFleet;

// Runs one handler call to its end on a one-thread context. The writer
// belongs to no connection: sends fail, as they may on a lost connection.
class HandlerTest : public ::testing::Test {
 protected:
  void handle(const json& wire, bool forced = false) {
    approval = std::make_shared<ApprovalState>(forced);
    handle_again(wire);
  }
  void handle_again(const json& wire) {
    MessageContext context{SignalingWriter{}, sessions, nullptr, *approval, fleet, testing::fake_session_hooks()};
    ServerMessage message = decode_server_message(wire);
    asio::io_context io;
    asio::co_spawn(io, handle_server_message(std::move(message), context), asio::detached);
    io.run();
  }

  SessionTable sessions;
  std::shared_ptr<FakeFleet> fleet = std::make_shared<FakeFleet>();
  std::shared_ptr<ApprovalState> approval = std::make_shared<ApprovalState>(false);
};

TEST_F(HandlerTest, RegisteredAndPrefsSetApprovalNeverBelowTheForcedValue) {
  struct Case {
    bool forced;
    json message;
    bool required;
  };
  const Case cases[] = {
      {false, {{"t", "registered"}, {"requireApproval", true}}, true},
      {false, {{"t", "registered"}, {"requireApproval", false}}, false},
      {true, {{"t", "registered"}, {"requireApproval", false}}, true},
      {false, {{"t", "prefs"}, {"requireApproval", true}}, true},
      {true, {{"t", "prefs"}, {"requireApproval", false}}, true},
      {false, {{"t", "registered"}, {"deviceId", "d1"}}, false},  // absent: unchanged
      {true, {{"t", "prefs"}}, true},
  };
  for (const Case& c : cases) {
    handle(c.message, c.forced);
    EXPECT_EQ(approval->approval_required.load(), c.required) << c.message.dump() << " forced=" << c.forced;
  }
}

TEST_F(HandlerTest, AbsentRequireApprovalLeavesTheLastValue) {
  handle({{"t", "prefs"}, {"requireApproval", true}});
  handle_again({{"t", "registered"}});
  handle_again({{"t", "prefs"}});
  EXPECT_TRUE(approval->approval_required.load());
  handle_again({{"t", "prefs"}, {"requireApproval", false}});
  EXPECT_FALSE(approval->approval_required.load());
}

TEST_F(HandlerTest, PowerAndUpdateReachTheFleetWithEmptyTextsForAbsentKeys) {
  handle({{"t", "power"}, {"action", "restart"}, {"idempotencyKey", "k1"}, {"idempotencyNamespace", "ns"}});
  handle_again({{"t", "power"}, {"action", "lock"}});
  handle_again({{"t", "update"}, {"idempotencyKey", "u1"}});

  auto power = fleet->calls_of("power");
  ASSERT_EQ(power.size(), 2u);
  EXPECT_EQ(power[0].request, (json{{"action", "restart"}, {"idempotencyKey", "k1"}, {"_idempotencyNamespace", "ns"},
                                    {"kind", "power"}, {"actionArg", "restart"}}));
  EXPECT_EQ(power[1].request["idempotencyKey"], "");
  EXPECT_EQ(power[1].request["_idempotencyNamespace"], "");
  auto update = fleet->calls_of("update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].request, (json{{"idempotencyKey", "u1"}, {"_idempotencyNamespace", ""}, {"kind", "update"}}));
  // The handler itself never runs a power action: that is the fleet's job.
  EXPECT_TRUE(fleet->calls_of("power-action").empty());
}

TEST_F(HandlerTest, PeerGoneFinishesTheReceiptOfTheShortId) {
  handle({{"t", "peer-gone"}, {"session", "0123456789abcdef"}});
  handle_again({{"t", "peer-gone"}, {"session", "abc"}});
  auto receipts = fleet->calls_of("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].request, "01234567");
  EXPECT_EQ(receipts[1].request, "abc");
  EXPECT_TRUE(fleet->calls_of("power-action").empty());  // nothing was shown: no lock
}

TEST(OptionalDebug, QuotesAndEscapesLikeADebugPrint) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("dev-1")), "Some(\"dev-1\")");
  EXPECT_EQ(debug_optional(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
}

}  // namespace
}  // namespace kelvo::agent
