// The page's Quick Support commands as the workers answer them.
#include <future>

#include "app/quick_support/quick_support_handlers.h"
#include "app/shell/page_workers.h"
#include "platform/browser.h"
#include "tests/app/quick_support/control_fixture.h"
#include "tests/support/desktop/stuck_opener.h"

namespace kelvo::app {
namespace {

using namespace kelvo::test;

class HandlersTest : public ControlTest {
 protected:
  PageHandlers handlers(std::function<Result<void>(const std::string&)> open_url = nullptr) {
    return quick_support_page_handlers({shared_, std::move(open_url)}, unbuilt_page_handlers());
  }
  void SetUp() override {
    ControlTest::SetUp();
    shared_ = std::shared_ptr<MaydayChild>(child_.get(), [](MaydayChild*) {});
  }
  std::shared_ptr<MaydayChild> shared_;
};

TEST_F(HandlersTest, RepliesThroughTheWholeProtocol) {
  attach();
  lines("view", {invite(), approval("view")});
  auto h = handlers();
  // The status reply, compact with sorted keys and the request's id.
  const std::string status = answer_page_message(PageQueue::Request, R"({"cmd":"maydayStatus","id":9})", h);
  EXPECT_EQ(status.rfind(R"({"id":9,"ok":true,"status":{"access":"view","activeHelper":"",)", 0), 0u) << status;
  // A decision on the local-control queue, then the same one again.
  const std::string decision = std::string(R"({"cmd":"respondMayday","id":3,"requestId":")") + kRequest +
                               R"(","approvalNonce":")" + kNonce + R"(","stage":"view","allow":true,"generation":3})";
  EXPECT_NE(answer_page_message(PageQueue::LocalControl, decision, h).find(R"("phase":"approved-view")"), std::string::npos);
  EXPECT_EQ(answer_page_message(PageQueue::LocalControl, decision, h),
            R"({"error":"that support approval is no longer pending","id":3,"ok":false})");
  EXPECT_EQ(written(), "TQ_MAYDAY_DECISION {\"allow\":true,\"approvalNonce\":\"" + kNonce + "\",\"requestId\":\"" +
                           kRequest + "\",\"stage\":\"view\"}\n");
  // Other commands are not ours.
  EXPECT_EQ(answer_page_message(PageQueue::Request, R"({"cmd":"hosts","id":1})", h),
            R"({"error":"hosts is not part of this build yet","id":1,"ok":false})");
  EXPECT_EQ(answer_page_message(PageQueue::Request, R"({"cmd":"startMayday","access":"View","id":2})", h),
            R"({"error":"choose View only or Allow control before creating an invite","id":2,"ok":false})");
}

TEST_F(HandlersTest, OpenMaydayScanner) {
  std::string opened;
  auto ok = handlers([&](const std::string& url) -> Result<void> {
    opened = url;
    return success();
  });
  EXPECT_EQ(ok.request(req::OpenMaydayScanner{}), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(opened, std::string(kBase) + "/connect");
  // The cause is the opener's own text, not an exit status read as an errno.
  auto failing = handlers([](const std::string&) -> Result<void> {
    return Error("cannot start xdg-open: No such file or directory (os error 2)");
  });
  EXPECT_EQ(failing.request(req::OpenMaydayScanner{})["error"],
            "couldn't open the MAYDAY helper page: cannot start xdg-open: No such file or directory (os error 2)");
}

// The desktop's opener may run the browser until it ends; the scanner's
// reply must not wait for it.
TEST_F(HandlersTest, OpenMaydayScannerDoesNotWaitForTheBrowser) {
  StuckOpener opener;
  auto h = handlers(platform::open_in_browser);
  auto reply = std::async(std::launch::async, [&] { return h.request(req::OpenMaydayScanner{}); });
  const bool answered = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_EQ(opener.arguments(), std::string(kBase) + "/connect\n");
  opener.end();
  EXPECT_TRUE(answered) << "the scanner request waited for xdg-open";
  EXPECT_EQ(reply.get(), nlohmann::json({{"ok", true}}));
}

TEST_F(HandlersTest, BusyWhileAUsedInvitationIsNotReplaced) {
  EXPECT_FALSE(quick_support_busy(*child_));
  attach();
  lines("view", {invite()});
  EXPECT_TRUE(quick_support_busy(*child_));
  lines("view", {"TQ_MAYDAY_REVOKED"});
  child_->process->kill_and_reap();
  EXPECT_FALSE(quick_support_busy(*child_));
  QuickSupportState used;
  used.hideRetiredInvite = true;
  EXPECT_TRUE(is_quick_support_busy(used));
}

}  // namespace
}  // namespace kelvo::app
