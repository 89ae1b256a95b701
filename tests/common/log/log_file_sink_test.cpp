#include "common/log_file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "tests/common/scratch.h"

namespace kelvo::log {
namespace {

using kelvo::testing::TempDir;
using namespace std::chrono_literals;

using test_support::slurp;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The flags of this process's open descriptor for `path` (from /proc).
unsigned long open_flags_of(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string key; info >> key;) {
      if (key == "flags:") {
        unsigned long flags = 0;
        info >> std::oct >> flags;
        return flags;
      }
    }
  }
  return 0;
}

TEST(LogFileSink, AppendsAcrossOpensAndWritesWhatIsQueuedWhenClosed) {
  TempDir dir;
  const auto path = dir.path() / "agent.log";
  std::ofstream(path) << "earlier run\n";
  {
    auto sink = FileSink::open(path);
    ASSERT_TRUE(sink) << sink.error().message();
    EXPECT_TRUE((*sink)->push("a\n"));
    EXPECT_TRUE((*sink)->push("b\n"));
    EXPECT_TRUE((*sink)->flush(10s));
    EXPECT_EQ(slurp(path), "earlier run\na\nb\n");
  }
  {
    auto sink = FileSink::open(path);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 1000; ++i) (*sink)->push(std::to_string(i) + "\n");
  }  // no flush: closing writes the rest
  std::string expected = "earlier run\na\nb\n";
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(slurp(path), expected);
}

TEST(LogFileSink, CreatesMissingFoldersPrivateAndTheFileOwnerOnly) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);  // the modes must not depend on the umask
  const auto path = dir.path() / "one" / "two" / "agent.log";
  auto sink = FileSink::open(path);
  ::umask(old_mask);
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ(mode_of(dir.path() / "one"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "one" / "two"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // Appending, and not inherited by the programs the agent starts.
  const auto flags = open_flags_of(path);
  EXPECT_TRUE(flags & O_APPEND) << std::oct << flags;
  EXPECT_TRUE(flags & O_CLOEXEC) << std::oct << flags;
}

TEST(LogFileSink, OpenFailureIsAnErrorNamingTheFile) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  for (const auto& path : {dir.path(), dir.path() / "plain" / "agent.log"}) {
    auto sink = FileSink::open(path);
    ASSERT_FALSE(sink) << path;
    EXPECT_NE(sink.error().message().find(path.string()), std::string::npos) << sink.error().message();
  }
}

// A file that takes nothing for a while (a pipe nobody reads) must not hold
// up the logging threads: lines past the queue's bound are dropped, the rest
// arrive whole and in order once the reader comes back.
TEST(LogFileSink, DropsLinesWhenTheQueueIsFullInsteadOfWaiting) {
  TempDir dir;
  const auto path = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  constexpr int kLines = 4000;  // 4 MB: far beyond a pipe's buffer
  std::vector<int> accepted;
  {
    auto sink = FileSink::open(path, /*max_pending=*/8);
    ASSERT_TRUE(sink);
    const std::string padding(1000, 'x');
    for (int i = 0; i < kLines; ++i)
      if ((*sink)->push(std::to_string(i) + " " + padding + "\n")) accepted.push_back(i);
    EXPECT_LT(accepted.size(), static_cast<size_t>(kLines) / 2);

    // Read everything (end of file comes when the sink closes its end).
    ::fcntl(reader, F_SETFL, 0);
    std::thread drain([&] {
      std::string all;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(reader, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      std::istringstream lines(all);
      std::vector<int> got;
      for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.size(), 1001 + std::to_string(std::stoi(line)).size()) << "torn line";
        got.push_back(std::stoi(line));
      }
      EXPECT_EQ(got, accepted);
    });
    sink->reset();  // closes after writing the queued lines
    drain.join();
  }
  ::close(reader);
}

// Long lines meet a byte budget as well as the line count: a file that
// takes nothing for a while holds at most that many bytes in memory.
TEST(LogFileSink, WaitingBytesStayWithinTheByteBudget) {
  TempDir dir;
  const auto path = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  constexpr size_t kBudget = 256 * 1024;
  const std::string line(100 * 1024 - 1, 'x');
  size_t accepted_bytes = 0;
  {
    auto sink = FileSink::open(path, /*max_pending=*/100'000, kBudget);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 200; ++i)
      if ((*sink)->push(line + "\n")) accepted_bytes += line.size() + 1;
    // What the writer took before the pipe filled, plus the queue's budget.
    EXPECT_LE(accepted_bytes, 2 * kBudget + 128 * 1024);
    EXPECT_GE(accepted_bytes, kBudget / 2);
    ::fcntl(reader, F_SETFL, 0);
    std::thread drain([&] {
      char buf[65536];
      size_t total = 0;
      ssize_t n;
      while ((n = ::read(reader, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      EXPECT_EQ(total, accepted_bytes);
    });
    sink->reset();
    drain.join();
  }
  ::close(reader);
}

}  // namespace
}  // namespace kelvo::log
