// The install thread's work against the service double: the release checks
// before any download, the size limits on the announced and the received
// length, the private folder and file, the digest check, and a successful
// run with a script as the installer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include "app/update/update_install.h"
#include "common/crypto.h"
#include "tests/app/update/update_fixture.h"

namespace kelvo::app::test_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  bool finished = false;
  InstallStatus status;
};

// Runs the install in this thread with a guard on a fresh state.
Outcome run_install(UpdateFixture& f, std::optional<std::uint64_t> expected = std::nullopt) {
  auto state = std::make_shared<UpdateInstallState>();
  auto id = state->open_attempt();
  EXPECT_TRUE(id.ok());
  install_windows_update(expected, InstallAttemptGuard(state, *id), f.config);
  return {true, state->status()};
}

std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

std::size_t artifact_requests(UpdateFixture& f) {
  std::size_t n = 0;
  for (const auto& r : f.service.records().requests) n += r.target != "/downloads/latest-envelope.json";
  return n;
}

TEST(UpdateInstall, ReleaseChecksBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::uint64_t published;
    std::optional<std::uint64_t> expected;
    std::string want;
  };
  const Case cases[] = {
      {"equal build", 202609070144, std::nullopt, "Kelvo 0.14.28 is already up to date"},
      {"older build", 202609070143, 202609070143, "Kelvo 0.14.28 is already up to date"},
      {"the release changed", kNewer + 1, kNewer,
       "the available release changed while you were checking; check again before updating"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.publish(c.published, "/downloads/Kelvo-Setup.exe", artifact_sha256(10));
    f.serve_artifact(streamed_artifact(10));
    testing::internal::CaptureStderr();
    auto out = run_install(f, c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvo: update failed: " + c.want + "\n") << c.name;
    EXPECT_FALSE(out.status.installing) << c.name;
    EXPECT_EQ(out.status.message, c.want) << c.name;
    EXPECT_EQ(artifact_requests(f), 0u) << c.name;
    EXPECT_FALSE(fs::exists(f.folder())) << c.name;
  }
}

TEST(UpdateInstall, Failures) {
  const std::string sha10 = artifact_sha256(10);
  struct Case {
    const char* name;
    std::function<HttpReply()> reply;
    std::string want;  // exact, or the start when it ends in ": "
    bool folder_made;
  };
  const Case cases[] = {
      {"announced 0", [] { return streamed_artifact(10, nullptr, "0"); },
       "the published Windows installer has an unsafe size; refusing it", false},
      {"announced 512 MiB + 1", [] { return streamed_artifact(10, nullptr, "536870913"); },
       "the published Windows installer has an unsafe size; refusing it", false},
      {"404", [] { return HttpReply{.status = 404, .body = "gone"}; },
       "couldn't download the update: the server answered with status 404", false},
      {"empty", [] {
         auto r = streamed_artifact(0);
         r.stream_length.reset();
         return r;
       }, "the update download was empty", true},
      {"cut short", [] { return streamed_artifact(10, nullptr, "1000"); }, "the download was cut short: ", true},
      // Only the announced bytes are read, and they are the published ones
      // (no program, so the start fails).
      {"lying length, more bytes", [] { return streamed_artifact(20, nullptr, "10"); },
       "couldn't start the installer: ", true},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.publish(kNewer, "/downloads/Kelvo-Setup.exe", sha10);
    f.serve_artifact(c.reply());
    testing::internal::CaptureStderr();
    auto out = run_install(f);
    testing::internal::GetCapturedStderr();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(out.status.message.starts_with(c.want)) << c.name << ": " << out.status.message;
    } else {
      EXPECT_EQ(out.status.message, c.want) << c.name;
    }
    EXPECT_EQ(fs::exists(f.folder()), c.folder_made) << c.name;
    if (!out.status.message.starts_with("couldn't start")) {
      for (const auto& n : folder_names(f.folder())) EXPECT_FALSE(n.starts_with("Kelvo-Setup-")) << c.name << " " << n;
    }
    EXPECT_EQ(f.exits.load(), 0) << c.name;
  }
}

TEST(UpdateInstall, NoLocalDataFolder) {
  UpdateFixture f;
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", artifact_sha256(10));
  f.serve_artifact(streamed_artifact(10));
  f.config.local_folder = [] { return std::optional<fs::path>(); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_install(f).status.message, "no local data directory");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvo: update failed: no local data directory\n");
}

TEST(UpdateInstall, ChecksumMismatchNamesBothDigestsAndRemovesTheFile) {
  UpdateFixture f;
  const std::string published = std::string(64, 'B');
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", published);
  f.serve_artifact(streamed_artifact(100));
  fs::create_directories(f.folder());
  for (const char* n : {"Kelvo-Setup-1-1.exe", "Kelvo-Setup-2-2.exe", "Kelvo-Setup-3-3.EXE", "notes.txt"}) {
    std::ofstream(f.folder() / n) << "x";
  }
  testing::internal::CaptureStderr();
  auto out = run_install(f);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.status.message, "the download does not match the published checksum (expected " +
                                    std::string(64, 'b') + ", got " + artifact_sha256(100) + ") — not running it");
  EXPECT_EQ(folder_names(f.folder()), (std::set<std::string>{"Kelvo-Setup-3-3.EXE", "notes.txt"}));
  EXPECT_EQ(f.exits.load(), 0);
}

TEST(UpdateInstall, NameCollisionStopsBeforeTheBody) {
  UpdateFixture f;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", artifact_sha256(64u << 20));
  f.serve_artifact(streamed_artifact(64u << 20, sent));
  f.config.unix_ns = [] { return 42LL; };
  // A folder of that name survives the removal of earlier installers.
  fs::create_directories(f.folder() / ("Kelvo-Setup-" + std::to_string(kNewer) + "-42.exe"));
  testing::internal::CaptureStderr();
  auto out = run_install(f);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.status.message, "couldn't create the private installer file: File exists");
  EXPECT_LT(sent->load(), 32u << 20);
}

TEST(UpdateInstall, LinkInPlaceOfTheFolderIsRefused) {
  UpdateFixture f;
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", artifact_sha256(10));
  f.serve_artifact(streamed_artifact(10));
  fs::create_directories(f.scratch.path() / "elsewhere");
  fs::create_directories(f.folder().parent_path());
  fs::create_directory_symlink(f.scratch.path() / "elsewhere", f.folder());
  testing::internal::CaptureStderr();
  auto out = run_install(f);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.status.message, "couldn't create " + f.folder().string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(f.scratch.path() / "elsewhere"));
}

TEST(UpdateInstall, InstallerSizeLimit) {
  constexpr std::uint64_t kLimit = 536870912;
  {
    // One byte more than the limit, announced truthfully as no length: refused
    // while streaming, the partial file gone.
    UpdateFixture f;
    f.publish(kNewer, "/downloads/Kelvo-Setup.exe", std::string(64, 'a'));
    auto reply = streamed_artifact(kLimit + 1);
    reply.stream_length.reset();
    f.serve_artifact(reply);
    testing::internal::CaptureStderr();
    auto out = run_install(f);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status.message, "the Windows installer exceeded the safe download limit");
    for (const auto& n : folder_names(f.folder())) EXPECT_FALSE(n.starts_with("Kelvo-Setup-")) << n;
  }
  {
    // Exactly the limit: downloaded, verified and started (these bytes are
    // no program, so the start fails and the verified file stays).
    UpdateFixture f;
    f.publish(kNewer, "/downloads/Kelvo-Setup.exe", artifact_sha256(kLimit));
    f.serve_artifact(streamed_artifact(kLimit));
    testing::internal::CaptureStderr();
    auto out = run_install(f);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.status.message.starts_with("couldn't start the installer: ")) << out.status.message;
    auto names = folder_names(f.folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::file_size(f.folder() / *names.begin()), kLimit);
  }
}

TEST(UpdateInstall, ScriptInstallerRunsAndTheAppEnds) {
  UpdateFixture f;
  const std::string script =
      "#!/bin/sh\n"
      "out=\"$(dirname \"$0\")/../installer-ran.txt\"\n"
      "{ echo \"$#|$1|$2|$3\"; stat -c %a \"$0\"; stat -c %a \"$(dirname \"$0\")\"; basename \"$0\"; } > \"$out.tmp\"\n"
      "mv \"$out.tmp\" \"$out\"\n";
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", sha256_hex(script));
  f.serve_artifact(HttpReply{.body = script, .content_type = "application/octet-stream"});
  f.config.unix_ns = [] { return 1234LL; };
  std::chrono::steady_clock::time_point exited;
  int exit_status = -1;
  f.config.exit_process = [&](int status) {
    exited = std::chrono::steady_clock::now();
    exit_status = status;
  };
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  run_install(f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(exit_status, 0);
  EXPECT_GE(exited - started, 400ms);

  const fs::path report = f.folder().parent_path() / "installer-ran.txt";
  for (int i = 0; i < 200 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(report);
  std::string args, file_mode, folder_mode, name;
  std::getline(in, args);
  std::getline(in, file_mode);
  std::getline(in, folder_mode);
  std::getline(in, name);
  EXPECT_EQ(args, "3|/VERYSILENT|/SUPPRESSMSGBOXES|/NORESTART");
  EXPECT_EQ(file_mode, "700");
  EXPECT_EQ(folder_mode, "700");
  EXPECT_EQ(name, "Kelvo-Setup-" + std::to_string(kNewer) + "-1234.exe");
}

}  // namespace
}  // namespace kelvo::app::test_update

namespace kelvo::app::test_update {
namespace {

// The real end of the process: a child runs the install with the desktop's
// exit and must end with status 0 once its installer started.
TEST(UpdateInstallDeathTest, TheAppEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelvo::test_support::ScratchDir out_dir;
  // The child runs this test again from the start: it keeps the parent's folder.
  if (!std::getenv("KELVO_UPDATE_TEST_OUT")) ::setenv("KELVO_UPDATE_TEST_OUT", out_dir.path().c_str(), 1);
  const fs::path out = std::getenv("KELVO_UPDATE_TEST_OUT");
  UpdateFixture f;
  const std::string script = "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/../ran.txt\"\n";
  f.publish(kNewer, "/downloads/Kelvo-Setup.exe", sha256_hex(script));
  f.serve_artifact(HttpReply{.body = script, .content_type = "application/octet-stream"});
  UpdateConfig config = desktop_update_config(f.config.base_url);
  config.local_folder = [out] { return std::optional<fs::path>(out / "share" / "Kelvo"); };
  EXPECT_EXIT(
      {
        auto state = std::make_shared<UpdateInstallState>();
        install_windows_update(std::nullopt, InstallAttemptGuard(state, *state->open_attempt()), config);
        std::exit(3);  // not reached: the install ends the process
      },
      testing::ExitedWithCode(0), "");
  const fs::path ran = out / "share" / "ran.txt";
  for (int i = 0; i < 200 && !fs::exists(ran); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(ran);
  std::string arg;
  std::getline(in, arg);
  EXPECT_EQ(arg, "/VERYSILENT");
  ::unsetenv("KELVO_UPDATE_TEST_OUT");
}

}  // namespace
}  // namespace kelvo::app::test_update

namespace kelvo::app::test_update {
namespace {

TEST(UpdateDesktopConfig, TheFolderIsKelvoInTheLocalDataFolder) {
  kelvo::test_support::ScopedEnv data("XDG_DATA_HOME", "/data/home");
  kelvo::test_support::ScopedEnv ca("TQ_TEST_CA_FILE", "/ca.pem");
  const UpdateConfig c = desktop_update_config("https://kelvo.example");
  EXPECT_EQ(c.local_folder(), std::optional<fs::path>("/data/home/Kelvo"));
  EXPECT_EQ(c.profile.extra_ca_file, "/ca.pem");
  EXPECT_EQ(c.profile.max_redirects, 0);
  EXPECT_EQ(c.timings.installer_exit_delay, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace kelvo::app::test_update
