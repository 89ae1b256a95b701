// The UI smoke self-test on a real web view.
#include "tests/app/desktop/app_harness.h"

namespace kelvo::test {
namespace {

class UiSmoke : public DesktopTest {
 protected:
  ChildResult run(const std::string& binary, const LineChildOptions::Env& extra = {}) {
    ChildOptions o;
    for (const auto& [k, v] : options(extra).env) o.env[k] = v;
    o.timeout = std::chrono::seconds(60);
    return run_child({binary, "--ui-smoke"}, o);
  }
};

TEST_F(UiSmoke, TheEmbeddedPagePassesWithoutOutput) {
  // The embedded page, with a time limit that only ends a hung run: the
  // app's own 10 s is for a user's desktop, and a loaded test machine can
  // take longer to start a web view.
  const ChildResult r = run(app_test_binary(), {{"KELVO_TEST_SMOKE_TIMEOUT_MS", "50000"}});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Smoke mode keeps no diagnostics log.
  EXPECT_FALSE(std::filesystem::exists(desktop_->startup_log()));
}

TEST_F(UiSmoke, NearlyReadyMessagesFailAtTheTimeLimit) {
  for (const char* message : {R"(JSON.stringify({cmd:"uiReady",extra:1}))", R"(JSON.stringify("uiReady"))",
                              R"(JSON.stringify({cmd:"uiready"}))"}) {
    const ChildResult r = run(app_test_binary(), {{"KELVO_TEST_PAGE", write_page(page_posting(message))},
                                                  {"KELVO_TEST_SMOKE_TIMEOUT_MS", "2000"}});
    ASSERT_TRUE(r.exited()) << message;
    EXPECT_EQ(r.exit_code, 1) << message;
  }
  // The same page with the real notice passes, so the failures above are the message's.
  const ChildResult ok = run(app_test_binary(), {{"KELVO_TEST_PAGE", write_page(page_posting(R"(JSON.stringify({cmd:"uiReady"}))"))},
                                                 {"KELVO_TEST_SMOKE_TIMEOUT_MS", "20000"}});
  EXPECT_EQ(ok.exit_code, 0);
}

TEST_F(UiSmoke, ClosingTheWindowFails) {
  LineChild app({app_test_binary(), "--ui-smoke"},
                options({{"KELVO_TEST_PAGE", write_page(kSilentPage)}, {"KELVO_TEST_DRIVER", driver_path()}}));
  driver_ = AppDriver::connect(driver_path(), std::chrono::seconds(30));
  ASSERT_TRUE(driver_);
  EXPECT_EQ(drive({{"op", "state"}}).value("title", ""), "Kelvo WebView smoke");
  drive({{"op", "close"}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(10)), 1);
}

}  // namespace
}  // namespace kelvo::test
