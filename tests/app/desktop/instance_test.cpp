// One app per user, and a shipped program without the test seams.
#include <algorithm>

#include "tests/app/desktop/app_harness.h"

namespace kelvo::test {
namespace {

class SingleInstance : public DesktopTest {};

TEST_F(SingleInstance, ASecondStartShowsTheFirstWindowAndEnds) {
  auto first = start_app();
  ASSERT_TRUE(wait_for_log("main UI ready after first paint"));
  drive({{"op", "hide"}});
  ASSERT_FALSE(drive({{"op", "state"}}).value("visible", true));

  ChildOptions o;
  for (const auto& [k, v] : desktop_->env()) o.env[k] = v;
  const ChildResult second = run_child({app_binary()}, o);
  ASSERT_TRUE(second.exited());
  EXPECT_EQ(second.exit_code, 0) << second.err;

  EXPECT_TRUE(DesktopSession::wait_until([&] { return drive({{"op", "state"}}).value("visible", false); },
                                         std::chrono::seconds(10)));
  EXPECT_NE(desktop_->run_tool({"xwininfo", "-name", "Kelvo"}).find("IsViewable"), std::string::npos);
  EXPECT_TRUE(first->running());
}

TEST(ShippedProgram, CarriesNoTestSeams) {
  ChildOptions o;
  const std::string symbols = run_child({find_program("nm"), "-C", app_binary()}, o).out;
  ASSERT_FALSE(symbols.empty());
  const std::string strings = run_child({find_program("strings"), "-a", app_binary()}, o).out;
  ASSERT_FALSE(strings.empty());
  for (const char* needle : {"app_driver", "start_app_driver", "evaluate_for_result", "snapshot_png", "deliver_message"}) {
    EXPECT_EQ(symbols.find(needle), std::string::npos) << needle;
  }
  for (const char* needle : {"KELVO_TEST_DRIVER", "TQ_TEST_SERVICE_URL", "KELVO_TEST_PAGE", "KELVO_TEST_"}) {
    EXPECT_EQ(strings.find(needle), std::string::npos) << needle;
  }
  // The same search does find the seams in the test program.
  EXPECT_NE(run_child({find_program("strings"), "-a", app_test_binary()}, o).out.find("KELVO_TEST_DRIVER"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::test

namespace kelvo::test {
namespace {

class ExitStatus : public DesktopTest {};

TEST_F(ExitStatus, ModesThatCannotRunEndWithTheirStatusAndOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    bool with_display;
    int status;
  };
  const Case cases[] = {
      {{"--viewer", "https://kelvo.example/viewer.html", "--title", "T"}, true, 1},
      {{}, false, 101},             // no event loop without a display
      {{"--ui-smoke"}, false, 101},
  };
  for (const auto& c : cases) {
    ChildOptions o;
    for (const auto& [k, v] : desktop_->env()) o.env[k] = v;
    if (!c.with_display) o.env["DISPLAY"] = std::nullopt;
    std::vector<std::string> argv = {app_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult r = run_child(argv, o);
    ASSERT_TRUE(r.exited()) << argv.size();
    EXPECT_EQ(r.exit_code, c.status) << (c.args.empty() ? "(normal)" : c.args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace kelvo::test

namespace kelvo::test {
namespace {

TEST_F(ExitStatus, TheTestProgramIgnoresAServiceOverrideThatIsNotAnHttpsOrigin) {
  for (const char* url : {"http://127.0.0.1:8080", "https://kelvo.example/api", "https://user@kelvo.example"}) {
    ChildOptions o;
    for (const auto& [k, v] : desktop_->env()) o.env[k] = v;
    o.env["TQ_TEST_SERVICE_URL"] = url;
    const ChildResult r = run_child({app_test_binary(), "--remote-setup-helper"}, o);
    EXPECT_NE(r.err.find("TQ_TEST_SERVICE_URL ignored"), std::string::npos) << url << ": " << r.err;
  }
  ChildOptions o;
  for (const auto& [k, v] : desktop_->env()) o.env[k] = v;
  o.env["TQ_TEST_SERVICE_URL"] = "https://127.0.0.1:8443";
  EXPECT_EQ(run_child({app_test_binary(), "--remote-setup-helper"}, o).err.find("ignored"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::test
