// Upload reception: begin, resume and "upload-exists", the two chunk
// framings with their nacks, checkpoints, finishing, aborts and the pause
// when the channel closes, over an in-memory lifecycle.
#include "agent/files/upload_reception.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "agent/files/files_helpers.h"
#include "common/crypto.h"
#include "tests/agent/files_channel/fakes.h"
#include "tests/agent/files_channel/p2_chunk.h"
#include "tests/common/scratch.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using agent::Replies;

std::vector<uint8_t> plain_chunk(std::string_view payload, bool last) {
  std::vector<uint8_t> out{static_cast<uint8_t>(last ? 1 : 0)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UploadReceptionTest : public ::testing::Test {
 protected:
  UploadReceptionTest()
      : home_("HOME", scratch_.path().string()),
        appdata_("APPDATA", (scratch_ / "appdata").string()),
        limit_("TQ_MAX_UPLOAD_BYTES", std::nullopt) {
    fs::create_directories(scratch_ / "store");
    lifecycle_ = std::make_shared<FakeLifecycle>(scratch_ / "store");
    reception_.session_label = "sess0001";
    reception_.services.lifecycle = lifecycle_;
  }

  json one(const Replies& replies) {
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? json() : replies.front();
  }
  json begin(json request) {
    request["t"] = "upload-begin";
    return one(agent::upload_begin(reception_, slot_, request));
  }
  Replies chunk(const std::vector<uint8_t>& bytes) { return agent::upload_chunk(reception_, slot_, bytes); }

  test_support::ScratchDir scratch_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv appdata_;
  test_support::ScopedEnv limit_;
  std::shared_ptr<FakeLifecycle> lifecycle_;
  agent::UploadReception reception_;
  agent::UploadSlot slot_;
};

TEST_F(UploadReceptionTest, ChecksummedUploadFinishesWithDigestAndCheckpoints) {
  const std::string data(40'000, 'x');
  auto ready = begin({{"id", "up-1"}, {"name", "a.bin"}, {"size", data.size()}, {"protocol", 2}});
  EXPECT_EQ(ready, (json{{"t", "upload-ready"}, {"id", "up-1"}, {"rel", "a.bin"}, {"offset", 0}, {"protocol", 2}}));
  EXPECT_TRUE(chunk(p2_chunk(0, std::string_view(data).substr(0, 16'000), false)).empty());
  EXPECT_TRUE(chunk(p2_chunk(16'000, std::string_view(data).substr(16'000, 16'000), false)).empty());
  auto done = one(chunk(p2_chunk(32'000, std::string_view(data).substr(32'000), true)));
  EXPECT_EQ(done["t"], "upload-done");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["bytes"], data.size());
  EXPECT_EQ(done["protocol"], 2);
  EXPECT_EQ(done["sha256"], sha256_hex(data));
  EXPECT_EQ(done["path"], (scratch_ / "a.bin").string());
  EXPECT_EQ(read_all(scratch_ / "a.bin"), data);
  // Only the last chunk commits: 40,000 bytes never reach 1 MiB past the checkpoint.
  EXPECT_EQ(lifecycle_->commits, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40'000}}));
  EXPECT_FALSE(slot_.active);
}

TEST_F(UploadReceptionTest, CheckpointCommitsOncePastOneMiB) {
  const uint64_t size = 2'000'000;
  begin({{"id", "up-2"}, {"size", size}, {"protocol", 2}});
  const std::string piece(16'000, 'y');
  uint64_t at = 0;
  while (at + piece.size() < size) {
    ASSERT_TRUE(chunk(p2_chunk(at, piece, false)).empty());
    at += piece.size();
  }
  auto done = one(chunk(p2_chunk(at, std::string(size - at, 'y'), true)));
  EXPECT_EQ(done["ok"], true);
  // 66 chunks of 16,000 bytes = 1,056,000, the first end at least 1 MiB on.
  EXPECT_EQ(lifecycle_->commits, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1'056'000}, {1'056'000, size}}));
}

// A chunk that commits hands the commit on and returns; the upload's next
// chunk waits for it before writing, so the partial file never grows under
// a commit.
TEST_F(UploadReceptionTest, ChunkReturnsWhileItsCommitRuns) {
  const std::string mib(1'048'576, 'a');
  begin({{"id", "up-5"}, {"size", 2 * mib.size()}, {"protocol", 2}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  lifecycle_->commit_gate = [&, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return chunk(p2_chunk(0, mib, false)); });
  if (first.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the chunk waited for its own commit";
  }
  EXPECT_TRUE(first.get().empty());
  entered.get_future().wait();
  EXPECT_TRUE(lifecycle_->commits.empty());
  EXPECT_EQ(slot_.active->written, mib.size());
  EXPECT_EQ(slot_.active->checkpoint, 0u);
  auto next = std::async(std::launch::async, [&] { return chunk(p2_chunk(mib.size(), mib, true)); });
  release.set_value();
  auto done = one(next.get());
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(lifecycle_->commits, (std::vector<std::pair<uint64_t, uint64_t>>{{0, mib.size()}, {mib.size(), 2 * mib.size()}}));
}

// An agent that stops waits for a commit that is still running, so the
// upload's progress is not lost with the process.
TEST_F(UploadReceptionTest, ExitWaitsForTheRunningCommit) {
  const std::string mib(1'048'576, 'w');
  begin({{"id", "up-w"}, {"size", 2 * mib.size()}, {"protocol", 2}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  lifecycle_->commit_gate = [&] {
    entered.set_value();
    released.wait();
  };
  EXPECT_TRUE(chunk(p2_chunk(0, mib, false)).empty());
  entered.get_future().wait();
  EXPECT_FALSE(agent::wait_checkpoint_commits(std::chrono::milliseconds(0))) << "the commit runs";
  std::thread releaser([&] { release.set_value(); });
  EXPECT_TRUE(agent::wait_checkpoint_commits(std::chrono::seconds(20)));
  releaser.join();
  EXPECT_EQ(lifecycle_->commits, (std::vector<std::pair<uint64_t, uint64_t>>{{0, mib.size()}}))
      << "done before the wait ended";
  lifecycle_->commit_gate = nullptr;
}

// A commit that fails after its chunk returned answers first at the
// upload's next step, as it would have right after its chunk: the upload is
// discarded with "write/checkpoint failed" and the step goes on as if no
// upload were active.
TEST_F(UploadReceptionTest, CommitFailureAnswersAtTheNextStep) {
  const std::string mib(1'048'576, 'f');
  auto bad = p2_chunk(mib.size(), "abc", false);
  bad[9] ^= 1;
  const json failed{{"t", "upload-done"}, {"ok", false}, {"id", "cf"}, {"rel", "cf.bin"}, {"name", "cf.bin"},
                    {"error", "write/checkpoint failed"}, {"offset", 0}};
  struct Case {
    const char* what;
    std::function<Replies()> step;
    std::vector<json> after;  // what follows the failure
  } cases[] = {
      {"next chunk", [&] { return chunk(p2_chunk(mib.size(), "abc", true)); }, {}},
      {"next chunk nacked otherwise", [&] { return chunk(bad); }, {}},
      {"begin", [&] { return agent::upload_begin(reception_, slot_, json{{"id", "nx"}, {"name", "nx.bin"}, {"size", 1}}); },
       {json{{"t", "upload-ready"}, {"id", "nx"}, {"rel", "nx.bin"}}}},
      {"abort", [&] { return agent::upload_abort(reception_, slot_, "cf"); }, {json{{"t", "upload-aborted"}, {"id", "cf"}}}},
      {"abort of another id", [&] { return agent::upload_abort(reception_, slot_, "zz"); },
       {json{{"t", "upload-aborted"}, {"id", "zz"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    slot_.active.reset();
    lifecycle_->uploads.clear();
    lifecycle_->fail_commits = false;
    begin({{"id", "cf"}, {"name", "cf.bin"}, {"size", 3 * mib.size()}, {"protocol", 2}});
    lifecycle_->fail_commits = true;
    ASSERT_TRUE(chunk(p2_chunk(0, mib, false)).empty());
    std::vector<json> expected{failed};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(c.step(), expected);
    EXPECT_FALSE(lifecycle_->uploads.count("cf"));
    EXPECT_TRUE(!slot_.active || slot_.active->id != "cf");
  }

  // Closed: discarded, nothing to answer on.
  slot_.active.reset();
  lifecycle_->fail_commits = false;
  begin({{"id", "cf"}, {"name", "cf.bin"}, {"size", 3 * mib.size()}, {"protocol", 2}});
  lifecycle_->fail_commits = true;
  ASSERT_TRUE(chunk(p2_chunk(0, mib, false)).empty());
  agent::pause_upload_for_resume(reception_, slot_);
  EXPECT_FALSE(slot_.active);
  EXPECT_TRUE(lifecycle_->uploads.empty());
}

TEST_F(UploadReceptionTest, Protocol2NacksLeaveTheUploadAsItWas) {
  begin({{"id", "up-3"}, {"size", 100}, {"checksum", "sha256"}});
  ASSERT_TRUE(chunk(p2_chunk(0, "0123456789", false)).empty());
  auto corrupt = p2_chunk(10, "abcdefghij", false);
  corrupt[9] ^= 1;
  auto oversized = p2_chunk(10, std::string(1'048'577, 'z'), false);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
    uint64_t offset;
  } cases[] = {
      {"40 bytes", std::vector<uint8_t>(40, 0x80), "invalid protocol-2 chunk header", 10},
      {"flags 0x01", p2_chunk(10, "abc", true, 0x00), "invalid protocol-2 chunk header", 10},
      {"resent chunk", p2_chunk(0, "0123456789", false), "unexpected chunk offset", 10},
      {"over 1 MiB", oversized, "chunk exceeds 1 MiB", 10},
      {"digest", corrupt, "chunk SHA-256 mismatch", 10},
      {"last flag on a bad digest", [&] { auto c = corrupt; c[0] |= 1; return c; }(), "chunk SHA-256 mismatch", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(one(chunk(c.bytes)),
              (json{{"t", "upload-nack"}, {"id", "up-3"}, {"error", c.error}, {"offset", c.offset}}));
    ASSERT_TRUE(slot_.active);
    EXPECT_EQ(slot_.active->written, 10u);
  }
  // A second begin, even under the same id, is refused and changes nothing.
  for (const char* id : {"up-4", "up-3"}) {
    EXPECT_EQ(begin({{"id", id}})["error"], "another upload is already in progress");
    EXPECT_EQ(slot_.active->id, "up-3");
    EXPECT_EQ(slot_.active->written, 10u);
  }
}

TEST_F(UploadReceptionTest, ExactlyOneMiBPayloadIsAccepted) {
  const std::string payload(1'048'576, 'm');
  begin({{"id", "mib"}, {"size", payload.size()}, {"protocol", 2}});
  auto done = one(chunk(p2_chunk(0, payload, true)));
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["bytes"], payload.size());
}

TEST_F(UploadReceptionTest, EmptyFilesInBothFramings) {
  begin({{"id", "e1"}, {"name", "empty1"}, {"size", 0}});
  auto plain = one(chunk(plain_chunk("", true)));
  EXPECT_EQ(plain["ok"], true);
  EXPECT_EQ(plain["bytes"], 0);
  EXPECT_EQ(plain["protocol"], 1);
  begin({{"id", "e2"}, {"name", "empty2"}, {"size", 0}, {"chunkChecksum", "sha256"}});
  auto p2 = one(chunk(p2_chunk(0, "", true)));
  EXPECT_EQ(p2["ok"], true);
  EXPECT_EQ(p2["sha256"], sha256_hex(std::string_view()));
}

TEST_F(UploadReceptionTest, DataPastTheDeclaredSizeFailsAndDiscards) {
  begin({{"id", "nosize"}, {"name", "n.bin"}});
  auto failed = one(chunk(plain_chunk("x", false)));
  EXPECT_EQ(failed, (json{{"t", "upload-done"}, {"ok", false}, {"id", "nosize"}, {"rel", "n.bin"}, {"name", "n.bin"},
                          {"error", "upload exceeded its declared size or host quota"}, {"offset", 0}}));
  EXPECT_FALSE(slot_.active);
  EXPECT_TRUE(lifecycle_->uploads.empty());
  EXPECT_TRUE(chunk(plain_chunk("x", true)).empty());  // later chunks find nothing
}

TEST_F(UploadReceptionTest, FailedCheckpointFailsTheUpload) {
  begin({{"id", "cp"}, {"size", 5}, {"protocol", 2}});
  lifecycle_->fail_commits = true;
  auto failed = one(chunk(p2_chunk(0, "hello", true)));
  EXPECT_EQ(failed["error"], "write/checkpoint failed");
  EXPECT_FALSE(slot_.active);
}

TEST_F(UploadReceptionTest, BeginRefusals) {
  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "1000");
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {{{"id", "big"}, {"size", 1001}}, "file is larger than the 1000 B limit"},
      {{{"id", "up"}, {"rel", "../escape.txt"}}, "invalid destination path"},
      {{{"id", "abs"}, {"rel", "/etc/passwd"}}, "invalid destination path"},
      {{{"id", "pr"}, {"purpose", "print"}}, "printing is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto reply = begin(c.request);
    EXPECT_EQ(reply["t"], "upload-done");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["offset"], 0);
    EXPECT_FALSE(slot_.active);
  }
}

TEST_F(UploadReceptionTest, ExistingDestinationByMode) {
  { std::ofstream(scratch_ / "report.pdf") << "12345"; }
  { std::ofstream(scratch_ / "report (1).pdf") << "1"; }
  auto exists = begin({{"id", "m1"}, {"name", "report.pdf"}, {"size", 3}});
  EXPECT_EQ(exists, (json{{"t", "upload-exists"}, {"id", "m1"}, {"rel", "report.pdf"}, {"name", "report.pdf"},
                          {"size", 5}}));
  EXPECT_FALSE(slot_.active);

  begin({{"id", "m2"}, {"name", "report.pdf"}, {"size", 3}, {"mode", "rename"}});
  EXPECT_EQ(slot_.active->dest, scratch_ / "report (2).pdf");
  EXPECT_EQ(one(chunk(plain_chunk("abc", true)))["path"], (scratch_ / "report (2).pdf").string());

  begin({{"id", "m3"}, {"name", "report.pdf"}, {"size", 3}, {"mode", "overwrite"}});
  EXPECT_EQ(one(chunk(plain_chunk("new", true)))["ok"], true);
  EXPECT_EQ(read_all(scratch_ / "report.pdf"), "new");
}

TEST_F(UploadReceptionTest, DirOutsideHomeFallsBackToHome) {
  begin({{"id", "d1"}, {"name", "x.txt"}, {"dir", "/etc"}, {"size", 1}});
  EXPECT_EQ(slot_.active->dest, scratch_ / "x.txt");
}

TEST_F(UploadReceptionTest, AgentFoldersAreNoDestination) {
  fs::create_directories(scratch_ / ".kelvo" / "uploads");
  auto reply = begin({{"id", "k1"}, {"name", "x"}, {"dir", (scratch_ / ".kelvo" / "uploads").string()},
                      {"rel", "evil.json"}, {"size", 1}});
  EXPECT_EQ(reply["error"], "that path belongs to the agent");
}

TEST_F(UploadReceptionTest, AbortRules) {
  begin({{"id", "a1"}, {"size", 10}});
  EXPECT_TRUE(agent::upload_abort(reception_, slot_, "other").empty());
  EXPECT_EQ(slot_.active->id, "a1");
  EXPECT_EQ(one(agent::upload_abort(reception_, slot_, "a1")), (json{{"t", "upload-aborted"}, {"id", "a1"}}));
  EXPECT_FALSE(slot_.active);
  EXPECT_TRUE(lifecycle_->uploads.empty());
  // Nothing active: a stored upload of an earlier connection, or none at all.
  EXPECT_EQ(one(agent::upload_abort(reception_, slot_, "never")), (json{{"t", "upload-aborted"}, {"id", "never"}}));
}

TEST_F(UploadReceptionTest, CloseKeepsAChecksummedUploadForResume) {
  const std::string data = "0123456789abcdefghij";
  begin({{"id", "r1"}, {"name", "r.bin"}, {"size", data.size()}, {"resume", true}});
  ASSERT_TRUE(chunk(p2_chunk(0, data.substr(0, 12), false)).empty());
  agent::pause_upload_for_resume(reception_, slot_);
  EXPECT_FALSE(slot_.active);
  EXPECT_EQ(lifecycle_->uploads.at("r1").committed, 12u);
  // The closed slot takes nothing more.
  EXPECT_TRUE(agent::upload_begin(reception_, slot_, json{{"t", "upload-begin"}, {"id", "late"}}).empty());

  agent::UploadSlot next;
  auto ready = agent::upload_begin(reception_, next,
                                   json{{"id", "r1"}, {"name", "r.bin"}, {"size", data.size()}, {"resume", true}});
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["offset"], 12);
  auto done = agent::upload_chunk(reception_, next, p2_chunk(12, data.substr(12), true));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true);
  EXPECT_EQ(read_all(scratch_ / "r.bin"), data);
}

TEST_F(UploadReceptionTest, CloseDiscardsAPlainUpload) {
  begin({{"id", "p1"}, {"size", 10}});
  ASSERT_TRUE(chunk(plain_chunk("abc", false)).empty());
  agent::pause_upload_for_resume(reception_, slot_);
  EXPECT_TRUE(lifecycle_->uploads.empty());
  EXPECT_TRUE(fs::is_empty(scratch_ / "store"));
}

TEST_F(UploadReceptionTest, ValidationFailureReportsStoredOffset) {
  begin({{"id", "v1"}, {"name", "v.bin"}, {"size", 3}, {"protocol", 2}, {"sha256", std::string(64, '0')}});
  auto failed = one(chunk(p2_chunk(0, "abc", true)));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "whole-file SHA-256 mismatch");
  EXPECT_EQ(failed["offset"], 3);
}

}  // namespace
}  // namespace kelvo::test
