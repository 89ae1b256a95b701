// A process killed at every step of a commit or a finish: after a restart
// the upload resumes from a committed offset and the destination holds the
// whole file or nothing.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "agent/files/upload_reception.h"
#include "tests/agent/upload_store/store_fixture.h"

namespace kelvo::agent::test {
namespace {

const std::string kData = "0123456789abcdef";
constexpr std::uint64_t kMiB = 1'048'576;

std::vector<std::uint8_t> p2_chunk(std::uint64_t offset, std::string_view payload, bool last) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | (last ? 1 : 0))};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  const auto digest = sha256(payload);
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class CrashTest : public StoreTest {
 protected:
  // Runs `op` on a fresh store in a child process that kills itself at its
  // `k`-th step. True when it was killed there, false when it had fewer steps.
  bool killed_at_step(int k, const std::function<void(UploadStore&)>& op) {
    store_.reset();  // the child takes the store lock
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      UploadStore store(home_, spool_, {});
      store.now_ms = [this] { return now_; };
      int seen = 0;
      store.step_hook = [&](std::string_view) {
        if (++seen == k) ::kill(::getpid(), SIGKILL);
      };
      op(store);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    reopen();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Writes `written` bytes and commits the first `committed` of them.
  void start_upload(const fs::path& dest, std::size_t written, std::size_t committed) {
    auto lease = begin_upload(*store_, "up", dest, kData.size(), true, std::nullopt, digest_hex(kData), "A");
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    write_bytes(*lease, kData.substr(0, written));
    ASSERT_TRUE(commit_upload(*store_, "up", "A", 0, committed).ok());
  }

  // Takes the upload over as a new session and completes it.
  void resume_and_finish(const fs::path& dest) {
    auto lease = resume_upload(*store_, "up", dest, kData.size(), std::nullopt, digest_hex(kData), "B");
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    ASSERT_TRUE(lease->has_value());
    std::uint64_t offset = (*lease)->offset;
    if (offset < kData.size()) {
      // The lease's file appends.
      ASSERT_EQ(::write((*lease)->file.get(), kData.data() + offset, kData.size() - offset),
                static_cast<ssize_t>(kData.size() - offset));
      ASSERT_TRUE(commit_upload(*store_, "up", "B", offset, kData.size()).ok());
    }
    (*lease)->file.reset();
    auto done = finish_upload(*store_, "up", "B", digest_hex(kData));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(read_all(dest), kData);
  }

  void finish_crashes(const fs::path& dest) {
    int steps = 0;
    for (int k = 1; k < 40; ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k));
      fs::remove_all(home_ / ".kelvo");
      fs::remove(dest);
      reopen();
      start_upload(dest, kData.size(), kData.size());
      if (!killed_at_step(k, [](UploadStore& s) { (void)finish_upload(s, "up", "A", digest_hex(kData)); })) break;
      ++steps;
      // Whole or absent.
      if (fs::exists(dest)) {
        EXPECT_EQ(read_all(dest), kData);
      }
      auto offset = upload_offset(*store_, "up");
      ASSERT_TRUE(offset.ok()) << offset.error().message();
      EXPECT_EQ(*offset, kData.size());
      resume_and_finish(dest);
      EXPECT_EQ(count_files(".part"), 0);
      EXPECT_EQ(count_files(".checkpoint-"), 0);
    }
    EXPECT_GE(steps, 8);
  }
};

TEST_F(CrashTest, KilledDuringCommit) {
  int steps = 0;
  std::uint64_t last = 0;
  for (int k = 1; k < 40; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fs::remove_all(home_ / ".kelvo");
    reopen();
    start_upload(home_ / "c.bin", 6, 6);
    // A new session takes the upload over, writes six more bytes and commits them.
    const fs::path dest = home_ / "c.bin";
    if (!killed_at_step(k, [&](UploadStore& s) {
          auto lease = resume_upload(s, "up", dest, kData.size(), 6, digest_hex(kData), "C");
          if (!lease.ok() || !lease->has_value()) return;
          if (::write((*lease)->file.get(), kData.data() + 6, 6) != 6) return;
          (void)commit_upload(s, "up", "C", 6, 12);
        }))
      break;
    ++steps;
    auto offset = upload_offset(*store_, "up");
    ASSERT_TRUE(offset.ok()) << offset.error().message();
    EXPECT_TRUE(*offset == 6 || *offset == 12) << *offset;
    EXPECT_GE(*offset, last);  // once the new checkpoint is whole it stays in force
    last = *offset;
    EXPECT_EQ(count_files(".checkpoint-"), 1);
    EXPECT_EQ(fs::file_size(dir() / store_->checkpoints["up"].temp_name), *offset);
    resume_and_finish(home_ / "c.bin");
  }
  EXPECT_GE(steps, 4);
  EXPECT_EQ(last, 12u);
}

// The files channel's reception drives the commits, each running on its own
// thread while the next chunk is checked: a process killed at any store
// step still leaves a committed offset that the partial file holds, and the
// upload resumes from there to the whole file.
TEST_F(CrashTest, KilledWhileChunksCommitBehindTheChannel) {
  std::string data(3 * kMiB + 100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const fs::path dest = home_ / "r.bin";
  const nlohmann::json begin{{"t", "upload-begin"}, {"id", "rc"},     {"name", "r.bin"},
                             {"size", data.size()},  {"resume", true}, {"sha256", digest_hex(data)}};
  test_support::ScopedEnv home("HOME", home_.string());
  int steps = 0;
  std::uint64_t last = 0;
  for (int k = 1; k < 60; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fs::remove_all(home_ / ".kelvo");
    fs::remove(dest);
    reopen();
    if (!killed_at_step(k, [&](UploadStore& s) {
          UploadReception reception{"chan0001", {store_upload_lifecycle(s), nullptr}};
          UploadSlot slot;
          (void)upload_begin(reception, slot, begin);
          for (std::uint64_t at = 0; at < 3 * kMiB; at += kMiB)
            (void)upload_chunk(reception, slot, p2_chunk(at, std::string_view(data).substr(at, kMiB), false));
        }))
      break;
    ++steps;
    auto offset = upload_offset(*store_, "rc");
    ASSERT_TRUE(offset.ok()) << offset.error().message();
    EXPECT_EQ(*offset % kMiB, 0u);
    EXPECT_GE(*offset, last);
    last = *offset;
    if (store_->checkpoints.count("rc")) {
      EXPECT_EQ(count_files(".checkpoint-"), 1);
      EXPECT_EQ(fs::file_size(dir() / store_->checkpoints["rc"].temp_name), *offset);
    }

    UploadReception reception{"after001", {store_upload_lifecycle(*store_), nullptr}};
    UploadSlot slot;
    auto ready = upload_begin(reception, slot, begin);
    ASSERT_EQ(ready.size(), 1u);
    ASSERT_EQ(ready[0]["t"], "upload-ready") << ready[0].dump();
    ASSERT_EQ(ready[0]["offset"], *offset);
    Replies done;
    for (std::uint64_t at = *offset; at < data.size(); at += kMiB) {
      const std::size_t n = std::min<std::size_t>(kMiB, data.size() - at);
      done = upload_chunk(reception, slot, p2_chunk(at, std::string_view(data).substr(at, n), at + n == data.size()));
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
    EXPECT_EQ(read_all(dest), data);
  }
  EXPECT_GE(steps, 12);
  EXPECT_EQ(last, 3 * kMiB);
}

TEST_F(CrashTest, KilledDuringFinish) { finish_crashes(home_ / "f.bin"); }

TEST_F(CrashTest, KilledDuringFinishAcrossFileSystems) {
  char tmpl[] = "/dev/shm/kelvo-crash-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  spool_ = fs::path(tmpl) / "Kelvo-print";
  fs::create_directories(spool_);
  finish_crashes(spool_ / "job.pdf");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kelvo::agent::test
