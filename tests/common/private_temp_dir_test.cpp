#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "tests/common/scratch.h"

namespace kelvo::platform {
namespace {

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::ScratchDir;

TEST(PrivateTempDir, IsAPrivateFolderUnderTheRuntimeDir) {
  ScratchDir scratch;
  EnvOverride env;
  env.set("XDG_RUNTIME_DIR", scratch.path().string());
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, scratch / "kelvo");
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A wider mode is narrowed again.
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(private_temp_dir().ok());
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PrivateTempDir, RefusesALinkInItsPlace) {
  ScratchDir scratch;
  EnvOverride env;
  env.set("XDG_RUNTIME_DIR", scratch.path().string());
  fs::create_directory(scratch / "elsewhere");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "kelvo");
  EXPECT_FALSE(private_temp_dir().ok());
}

TEST(PrivateTempDir, FallsBackToAPerUserFolderInTmp) {
  EnvOverride env;
  env.unset("XDG_RUNTIME_DIR");
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, fs::path("/tmp/kelvo-" + std::to_string(::geteuid())));
  env.set("XDG_RUNTIME_DIR", "relative/path");
  EXPECT_EQ(*private_temp_dir(), fs::path("/tmp/kelvo-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace kelvo::platform
