// Upload reception on the real upload store: a checksummed upload paused by
// a closed channel is resumed by another session, which is refused while the
// first still holds it.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/files/upload_lifecycle.h"
#include "agent/files/upload_reception.h"
#include "agent/files/upload_store.h"
#include "common/crypto.h"
#include "tests/agent/files_channel/p2_chunk.h"
#include "tests/common/scratch.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(UploadOnTheStore, PausedUploadResumesInAnotherSession) {
  test_support::ScratchDir scratch;
  const fs::path home = fs::canonical(scratch.path());
  test_support::ScopedEnv home_env("HOME", home.string());
  test_support::ScopedEnv appdata("APPDATA", (home / "appdata").string());
  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", std::nullopt);
  agent::UploadStore store(home, std::nullopt, {home / "appdata"});
  auto lifecycle = agent::store_upload_lifecycle(store);

  const std::string data(3'000'000, 'q');
  const json begin{{"t", "upload-begin"}, {"id", "store-1"}, {"name", "q.bin"}, {"size", data.size()},
                   {"resume", true}, {"sha256", sha256_hex(data)}};
  agent::UploadReception first{"first001", {lifecycle, nullptr}};
  agent::UploadReception second{"second02", {lifecycle, nullptr}};
  agent::UploadSlot slot1, slot2;

  auto ready = agent::upload_begin(first, slot1, begin);
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_EQ(ready[0]["t"], "upload-ready") << ready[0].dump();
  const size_t piece = 500'000;
  for (size_t at = 0; at < 1'500'000; at += piece) {
    ASSERT_TRUE(agent::upload_chunk(first, slot1, p2_chunk(at, std::string_view(data).substr(at, piece), false)).empty());
  }
  // Still leased by the first session.
  auto early = agent::upload_begin(second, slot2, begin);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["ok"], false);
  EXPECT_NE(early[0]["error"].get<std::string>().find("upload is already leased"), std::string::npos)
      << early[0].dump();

  agent::pause_upload_for_resume(first, slot1);
  auto resumed = agent::upload_begin(second, slot2, begin);
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_EQ(resumed[0]["t"], "upload-ready") << resumed[0].dump();
  EXPECT_EQ(resumed[0]["offset"], 1'500'000);
  std::vector<json> done;
  for (size_t at = 1'500'000; at < data.size(); at += piece) {
    done = agent::upload_chunk(second, slot2,
                               p2_chunk(at, std::string_view(data).substr(at, piece), at + piece >= data.size()));
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
  EXPECT_EQ(done[0]["sha256"], sha256_hex(data));
  EXPECT_EQ(fs::file_size(home / "q.bin"), data.size());
}

// An agent that stops between checkpoints (no pause, the store opened anew)
// offers no offset past the last commit, and the viewer's resend from there
// completes the file.
TEST(UploadOnTheStore, ResumeAfterACrashStartsNoLaterThanTheLastCheckpoint) {
  const std::string data(3'000'000, 'c');
  const size_t piece = 400'000;
  const uint64_t durable = 1'200'000;  // the last checkpoint before the crash
  test_support::ScratchDir scratch;
  const fs::path home = fs::canonical(scratch.path());
  test_support::ScopedEnv home_env("HOME", home.string());
  test_support::ScopedEnv appdata("APPDATA", (home / "appdata").string());
  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", std::nullopt);
  const json begin{{"t", "upload-begin"}, {"id", "crash-1"}, {"name", "c.bin"}, {"size", data.size()},
                   {"resume", true}, {"sha256", sha256_hex(data)}};
  {
    agent::UploadStore store(home, std::nullopt, {home / "appdata"});
    agent::UploadReception before{"before01", {agent::store_upload_lifecycle(store), nullptr}};
    agent::UploadSlot slot;
    ASSERT_EQ(agent::upload_begin(before, slot, begin).at(0)["t"], "upload-ready");
    for (size_t at = 0; at < 2'000'000; at += piece) {
      ASSERT_TRUE(
          agent::upload_chunk(before, slot, p2_chunk(at, std::string_view(data).substr(at, piece), false)).empty());
    }
    ASSERT_EQ(slot.active->written, 2'000'000u);
    EXPECT_EQ(slot.active->checkpoint, durable);
  }  // the process ends here: no pause, the lease and the store's lock go with it

  agent::UploadStore store(home, std::nullopt, {home / "appdata"});
  agent::UploadReception after{"after002", {agent::store_upload_lifecycle(store), nullptr}};
  agent::UploadSlot slot;
  auto ready = agent::upload_begin(after, slot, begin);
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_EQ(ready[0]["t"], "upload-ready") << ready[0].dump();
  EXPECT_EQ(ready[0]["offset"], durable);
  std::vector<json> done;
  for (uint64_t at = ready[0]["offset"].get<uint64_t>(); at < data.size(); at += piece) {
    const size_t n = std::min<size_t>(piece, data.size() - at);
    done = agent::upload_chunk(after, slot, p2_chunk(at, std::string_view(data).substr(at, n), at + n == data.size()));
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
  EXPECT_EQ(done[0]["sha256"], sha256_hex(data));
  EXPECT_EQ(fs::file_size(home / "c.bin"), data.size());
}

}  // namespace
}  // namespace kelvo::test
