// The viewer process start: the exact standard-input bytes, the command line
// (title with spaces and quotes as one argument, no part of the credential in
// the command line or the environment), and the credential's number form.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "app/viewer/viewer_credential.h"
#include "app/viewer/viewer_process.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

ViewerCredential sample() { return {"tick\"et", "dev-1", "rid", "secret-refresh", 5}; }

TEST(ViewerCredentialForm, StandardInputBytes) {
  auto text = encode_credential_stdin(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"ticket":"tick\"et","deviceId":"dev-1","refreshId":"rid","refreshToken":"secret-refresh","refreshExpiresAt":5.0})");
  ViewerCredential nan = sample();
  nan.refreshExpiresAt = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(encode_credential_stdin(nan)->ends_with(R"("refreshExpiresAt":null})"));
  ViewerCredential bad = sample();
  bad.ticket = "\xff";
  auto refused = encode_credential_stdin(bad);
  EXPECT_FALSE(refused);
}

TEST(ViewerCredentialForm, NumbersReadBackExactly) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {{5, "5.0"},          {1.5, "1.5"},      {0.1, "0.1"},    {-0.0, "-0.0"},
                        {1700000000, "1700000000.0"}, {1e21, nullptr}, {2.5e-8, nullptr},
                        {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    const std::string text = credential_number(c.value);
    if (c.want) {
      EXPECT_EQ(text, c.want);
    }
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(text), c.value) << text;
    }
  }
}

TEST(ViewerCredentialForm, DecodesWhatItWrites) {
  auto back = decode_viewer_credential(*encode_credential_stdin(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ticket, "tick\"et");
  EXPECT_EQ(back->refreshExpiresAt, 5.0);
  EXPECT_FALSE(decode_viewer_credential(""));
  EXPECT_FALSE(decode_viewer_credential("{}"));
}

class ViewerSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.path() / "fake-viewer";
    // Records its arguments (NUL-separated) and pid, then its input, then
    // waits for the test to let it go.
    std::ofstream(exe) << "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "printf '%s\\0' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"
                          "echo $$ > \"$d/pid\"\n"
                          "cat > \"$d/stdin.tmp\" && mv \"$d/stdin.tmp\" \"$d/stdin\"\n"
                          "i=0; while [ ! -e \"$d/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::ofstream(dir.path() / "go") << ""; }

  test_support::ScratchDir dir;
  std::filesystem::path exe;
};

TEST_F(ViewerSpawn, CredentialGoesOnlyThroughStandardInput) {
  const std::string title = "My \"quoted\" desk  two";
  ASSERT_TRUE(spawn_viewer_process_with(exe, "https://s.example/viewer.html?target=dev-1", title, sample()));
  ASSERT_TRUE(wait_for_file(dir.path() / "stdin"));
  EXPECT_EQ(slurp(dir.path() / "stdin"), *encode_credential_stdin(sample()));
  const std::string args = slurp(dir.path() / "args");
  std::string want;
  for (const auto& a : viewer_arguments("https://s.example/viewer.html?target=dev-1", title)) want += a + '\0';
  EXPECT_EQ(args, want);

  const std::string pid = slurp(dir.path() / "pid");
  const std::string proc = "/proc/" + pid.substr(0, pid.find('\n'));
  const std::string cmdline = slurp(proc + "/cmdline");
  const std::string environ = slurp(proc + "/environ");
  ASSERT_FALSE(cmdline.empty());
  for (const char* secret : {"tick", "secret-refresh", "rid"}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ViewerSpawn, StartFailuresGiveTheirTexts) {
  auto missing = spawn_viewer_process_with(dir.path() / "absent", "a", "t", sample());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("couldn't open the session window: ")) << missing.error().message();

  ViewerCredential bad = sample();
  bad.refreshToken = "\xfe";
  auto unencodable = spawn_viewer_process_with(exe, "a", "t", bad);
  ASSERT_FALSE(unencodable);
  EXPECT_TRUE(unencodable.error().message().starts_with("couldn't encode the private session credential: "));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pid"));
}

TEST_F(ViewerSpawn, AChildThatEndsAtOnceDoesNotDisturbTheCaller) {
  // Exits without reading: the write either lands in the pipe or fails with
  // the pass-failure text; either way the caller carries on.
  for (int i = 0; i < 5; ++i) {
    auto r = spawn_viewer_process_with("/bin/true", "a", "t", sample());
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("couldn't pass the private session ticket: "));
    }
  }
}

}  // namespace
}  // namespace kelvo::app
