#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/common/scratch.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomic, CreatesAndReplacesWithTheRequestedModeAndNoLeftovers) {
  ScratchDir dir;
  const fs::path target = dir / "record.json";
  const std::string binary("a\0b\nc", 5);
  {
    UmaskScope umask(077);  // narrows creation; the mode asked for still holds
    ASSERT_TRUE(write_file_atomic(target, binary, 0640).ok());
  }
  EXPECT_EQ(slurp(target), binary);
  EXPECT_EQ(mode_of(target), 0640u);

  // An existing wider file is replaced by one with the new mode.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_TRUE(write_file_atomic(target, "second").ok());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});
}

TEST(WriteFileAtomic, UnwritableFolderLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir;
  const fs::path folder = dir / "locked";
  fs::create_directory(folder);
  const fs::path target = folder / "record.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);

  std::string failure = test_support::run_without_permission_override([&]() -> std::string {
    auto written = write_file_atomic(target, "new");
    if (written.ok()) return "write into a read-only folder succeeded";
    if (written.error().message().find("Permission denied") == std::string::npos) {
      return "unexpected error: " + written.error().message();
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"record.json"});
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporary) {
  ScratchDir dir;
  // A non-empty folder where the file should go: the rename fails after the
  // temporary file was fully written.
  const fs::path target = dir / "record.json";
  fs::create_directories(target / "inside");
  auto written = write_file_atomic(target, "data");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find(target.string()), std::string::npos) << written.error().message();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  EXPECT_FALSE(write_file_atomic(dir / "missing" / "record.json", "data").ok());
}

TEST(CreatePrivateDir, CreatesAncestorsAndLeavesTheFolderPrivate) {
  ScratchDir dir;
  const fs::path nested = dir / "a" / "b" / "Kelvo";
  ASSERT_TRUE(create_private_dir(nested).ok());
  EXPECT_EQ(mode_of(nested), 0700u);

  const fs::path open_folder = dir / "open";
  fs::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dir(open_folder).ok());
  EXPECT_EQ(mode_of(open_folder), 0700u);
  EXPECT_TRUE(create_private_dir(open_folder).ok());  // again: nothing to do

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_private_dir(dir / "file").ok());
  EXPECT_FALSE(create_private_dir(dir / "file" / "below").ok());
}

TEST(CreatePrivateDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  ScratchDir dir;
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
  auto made = create_private_dir(foreign);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find("another user"), std::string::npos) << made.error().message();
  EXPECT_EQ(mode_of(foreign), 0777u);  // not touched
}

TEST(ReadFile, ReadsWholeFilesWithinTheLimitAndReportsSystemText) {
  ScratchDir dir;
  const std::string binary("x\0y", 3);
  std::ofstream(dir / "f", std::ios::binary) << binary;
  EXPECT_EQ(read_file(dir / "f", 3).value_or(""), binary);

  auto too_big = read_file(dir / "f", 2);
  ASSERT_FALSE(too_big.ok());
  EXPECT_NE(too_big.error().message().find("larger than 2 bytes"), std::string::npos);

  auto missing = read_file(dir / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  EXPECT_FALSE(read_file(dir.path(), 100).ok());

  // A FIFO would block a plain open: refused instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_file(dir / "fifo", 100);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "not a regular file");
}

}  // namespace
}  // namespace kelvo
