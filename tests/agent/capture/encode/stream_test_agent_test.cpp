#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process/child_process.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

struct StreamTestCommand : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(test::agent_binary())) GTEST_SKIP() << "tq-agent is not built";
    std::string why;
    server = test::XvfbServer::start(800, 600, &why);
    ASSERT_TRUE(server) << why;
    home = test::make_temp_dir();
  }
  void TearDown() override {
    if (!home.empty()) std::filesystem::remove_all(home);
  }
  test::ChildResult run_stream_test(const std::string& dump = {}) {
    test::ChildOptions options;
    options.env["DISPLAY"] = server->display_name();
    options.env["APPDATA"] = home;
    if (!dump.empty()) options.env["TQ_STREAM_TEST_DUMP"] = dump;
    options.timeout = 30s;
    return test::run_child({test::agent_binary(), "stream-test", "2", "0"}, options);
  }
  // The report's verdict line (log lines share standard output).
  static std::string verdict(const std::string& out) {
    size_t at = out.rfind("VERDICT:");
    if (at == std::string::npos) return {};
    return out.substr(at, out.find('\n', at) - at);
  }

  std::unique_ptr<test::XvfbServer> server;
  std::string home;
};

TEST_F(StreamTestCommand, RealPicturePassesAndDumpsTheStream) {
  server->fill(0, 0, 800, 600, 255, 255, 255);
  server->fill(100, 100, 300, 200, 200, 30, 30);
  std::string dump = home + "/stream.h264";
  test::ChildResult r = run_stream_test(dump);
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(verdict(r.out), "VERDICT: PASS — encoded stream contains a real picture") << r.out;
  EXPECT_NE(r.out.find("dims 800x600"), std::string::npos) << r.out;
  // The dump begins with the first (key)frame's start code.
  ASSERT_TRUE(std::filesystem::exists(dump));
  EXPECT_GT(std::filesystem::file_size(dump), 100u);
}

TEST_F(StreamTestCommand, BlackScreenDecodesBlackAndStillExitsZero) {
  server->fill(0, 0, 800, 600, 0, 0, 0);
  test::ChildResult r = run_stream_test();
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(verdict(r.out), "VERDICT: FAIL — stream has packets but decodes black") << r.out;
}

}  // namespace
}  // namespace kelvo::agent
