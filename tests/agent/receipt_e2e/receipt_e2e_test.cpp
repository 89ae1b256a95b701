// The session receipt through the real agent: a session is admitted (its
// entry begun when the peer is built), the service reports "peer-gone", and
// the paragraph lands in the user's Documents folder after the header.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/agent/core/session_e2e/e2e_support.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReceiptEndToEnd : public SessionFixture {};

TEST_F(ReceiptEndToEnd, PeerGoneWritesTheParagraph) {
  if (!e2e_namespace_error().empty()) GTEST_SKIP() << e2e_namespace_error();
  std::string why;
  auto xvfb = XvfbServer::start(640, 480, &why);
  if (!xvfb) GTEST_SKIP() << why;
  const std::string home = make_temp_dir();
  fs::create_directory(fs::path(home) / "Documents");
  start_agent({{"DISPLAY", xvfb->display_name()}, {"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}});
  ASSERT_FALSE(HasFatalFailure());
  incoming("s1", {"view", "unattended"});
  ASSERT_TRUE(wait_offer("s1", 20s)) << agent_->output();
  service_.send(0, {{"t", "peer-gone"}, {"session", "s1"}});

  const fs::path file = fs::path(home) / "Documents" / "Kelvo \xE2\x80\x94 what happened on this Mac.txt";
  const std::string expected =
      "What happened on this computer, written by Kelvo as it happened.\n"
      "\n"
      "This file is yours and lives only on this machine. It lists what was\n"
      "done during each remote session \xE2\x80\x94 never what was seen or typed.\n"
      "\n"
      "(time unknown)\n"
      "  Someone connected to this computer for 0 sec.\n"
      "  They viewed the screen. Nothing was changed, copied or moved.\n";
  for (int i = 0; i < 200 && slurp(file) != expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(file), expected) << agent_->output();
  fs::remove_all(home);
}

}  // namespace
}  // namespace kelvo::test
