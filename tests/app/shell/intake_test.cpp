// The ready notice, the message intake's sender check, the recovery claim
// and the service addresses.
#include <gtest/gtest.h>

#include "app/shell/ipc_intake.h"
#include "app/shell/service_url.h"
#include "app/shell/startup_log.h"
#include "common/file_io.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using test_support::ScratchDir;
using test_support::ScopedEnv;

TEST(IsUiReadyMessage, ExactlyTheOneMemberObject) {
  struct Case {
    const char* text;
    bool ready;
  };
  const Case cases[] = {
      {R"({"cmd":"uiReady"})", true},
      {" \n\t{ \"cmd\" : \"uiReady\" }\r\n", true},
      {R"({"cmd":"uiReady","extra":1})", false},
      {R"({"cmd":"uiReady","id":3})", false},
      {R"("uiReady")", false},
      {R"({"cmd":"uireADY"})", false},
      {R"({"cmd":["uiReady"]})", false},
      {R"([{"cmd":"uiReady"}])", false},
      {R"({"cmd":"uiReady"} x)", false},
      {"uiReady", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ui_ready_message(c.text), c.ready) << c.text;
}

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() : data_("XDG_DATA_HOME", dir_.path().string()) {}

  std::string log() {
    auto text = read_file(startup_log_dir() / kStartupLogFile, 1 << 20);
    return text ? *text : "";
  }

  ScratchDir dir_;
  ScopedEnv data_;
  std::shared_ptr<StartupFlags> flags_ = std::make_shared<StartupFlags>();
  std::vector<UserEvent> posted_;
  std::vector<std::string> requests_;
  IpcIntake intake_{flags_,
                    [this](UserEvent e) {
                      posted_.push_back(e);
                      return true;
                    },
                    [this](std::string text) { requests_.push_back(std::move(text)); }};
};

TEST_F(IntakeTest, ReadyNoticeFromThePageSetsTheFlagAndPostsOnce) {
  intake_.on_ipc_message("kelvo://localhost/index.html", R"({"cmd":"uiReady"})");
  EXPECT_TRUE(flags_->ui_ready.load());
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UiReady>(posted_[0]));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(log(), "");
}

TEST_F(IntakeTest, CloseAnywayGoesToTheMainThreadOnlyFromThePage) {
  intake_.on_ipc_message("https://kelvo.example/portal.html", R"({"cmd":"closeAnyway"})");
  EXPECT_TRUE(posted_.empty());
  intake_.on_ipc_message("kelvo://localhost/index.html", R"({"cmd":"closeAnyway","id":2})");
  EXPECT_TRUE(posted_.empty());
  intake_.on_ipc_message("kelvo://localhost/index.html", R"({"cmd":"closeAnyway"})");
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CloseAnyway>(posted_[0]));
  EXPECT_EQ(requests_, (std::vector<std::string>{R"({"cmd":"closeAnyway","id":2})"}));
}

TEST_F(IntakeTest, OtherDocumentsAreLoggedAndDropped) {
  for (const char* sender : {"kelvo://localhost/index.html#x", "kelvo://localhost/index.html?q",
                             "http://kelvo.localhost/index.html", "https://kelvo.example/portal.html", ""}) {
    intake_.on_ipc_message(sender, R"({"cmd":"uiReady"})");
    intake_.on_ipc_message(sender, R"({"id":1,"cmd":"status"})");
  }
  EXPECT_FALSE(flags_->ui_ready.load());
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(requests_.empty());
  const std::string text = log();
  std::size_t count = 0;
  for (std::size_t p = 0; (p = text.find(" rejected IPC from a non-local document\n", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 10u);
}

TEST_F(IntakeTest, EveryOtherTextGoesToTheRequestsUnchanged) {
  for (const char* text : {R"({"cmd":"uiReady","id":3})", "hello", R"({"id":5,"cmd":"stopMayday"})"}) {
    intake_.on_ipc_message("kelvo://localhost/index.html", text);
  }
  EXPECT_EQ(requests_, (std::vector<std::string>{R"({"cmd":"uiReady","id":3})", "hello", R"({"id":5,"cmd":"stopMayday"})"}));
  EXPECT_FALSE(flags_->ui_ready.load());
}

TEST(StartupFlags, OnlyTheFirstClaimWins) {
  StartupFlags flags;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += flags.claim_recovery() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(flags.claim_recovery());
}

TEST(ServiceOrigin, HttpsOriginWithoutPathOnly) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://kelvo.example", "https://kelvo.example"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://kelvo.example/", nullptr},
      {"https://kelvo.example/api", nullptr},
      {"https://kelvo.example?x", nullptr},
      {"https://kelvo.example#x", nullptr},
      {"https://user@kelvo.example", nullptr},
      {"https://kelvo.example:", nullptr},
      {"http://kelvo.example", nullptr},
      {"wss://kelvo.example", nullptr},
      {"kelvo.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_service_origin(c.text);
    if (c.origin) {
      EXPECT_EQ(got.value_or("(refused)"), c.origin) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " -> " << *got;
    }
  }
  EXPECT_EQ(signaling_address("https://kelvo.example"), "wss://kelvo.example/ws");
  EXPECT_EQ(signaling_address("https://127.0.0.1:8443"), "wss://127.0.0.1:8443/ws");
  EXPECT_EQ(portal_address("https://kelvo.example"), "https://kelvo.example/portal.html");
  EXPECT_TRUE(parse_service_origin(kBuiltInServiceUrl).has_value());
}

}  // namespace
}  // namespace kelvo::app
