#include <spawn.h>
#include <sys/wait.h>

#include "agent/files/upload_names.h"
#include "tests/agent/upload_store/store_fixture.h"

extern char** environ;

namespace kelvo::agent::test {
namespace {

constexpr const char* kWouldBlock = "lock acquisition failed because the operation would block";

TEST_F(StoreTest, LifecycleTransitions) {
  const std::string data = "0123456789";
  const fs::path dest = home_ / "dl" / "a.bin";
  // absent -> active
  auto a = begin_upload(*store_, "u1", dest, 10, true, std::nullopt, digest_hex(data), "sessionA");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(a->dest, dest);
  EXPECT_EQ(count_files(".checkpoint-1.json"), 1);
  write_bytes(*a, data.substr(0, 4));
  ASSERT_TRUE(commit_upload(*store_, "u1", "sessionA", 0, 4).ok());
  EXPECT_EQ(count_files(".checkpoint-2.json"), 1);
  EXPECT_EQ(count_files(".checkpoint-"), 1);

  // active: another session cannot take it.
  auto b_early = resume_upload(*store_, "u1", dest, 10, 4, digest_hex(data), "sessionB");
  ASSERT_FALSE(b_early.ok());
  EXPECT_EQ(message(b_early.error()), std::string("upload is already leased: ") + kWouldBlock);

  // interrupted -> active under session B.
  a->file.reset();
  EXPECT_EQ(*upload_offset(*store_, "u1"), 4u);
  auto b = resume_upload(*store_, "u1", dest, 10, std::nullopt, digest_hex(data), "sessionB");
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE(b->has_value());
  UploadLease lease_b = std::move(**b);
  EXPECT_EQ(lease_b.offset, 4u);
  EXPECT_EQ(message(commit_upload(*store_, "u1", "sessionA", 4, 4).error()), "upload lease belongs to another session");
  EXPECT_EQ(message(finish_upload(*store_, "u1", "sessionA", std::nullopt).error()),
            "upload lease belongs to another session");
  EXPECT_EQ(message(discard_upload(*store_, "u1", "sessionA").error()), "upload lease belongs to another session");

  // Commits out of sequence, or ahead of the bytes on disk.
  EXPECT_EQ(message(commit_upload(*store_, "u1", "sessionB", 3, 5).error()), "upload checkpoint is out of sequence");
  EXPECT_EQ(message(commit_upload(*store_, "u1", "sessionB", 4, 11).error()), "upload checkpoint is out of sequence");
  write_bytes(lease_b, data.substr(4, 1));
  EXPECT_EQ(message(commit_upload(*store_, "u1", "sessionB", 4, 10).error()),
            "partial upload length does not match the committed offset");
  write_bytes(lease_b, data.substr(5));
  EXPECT_EQ(message(finish_upload(*store_, "u1", "sessionB", digest_hex(data)).error()), "upload ended at 4 of 10 bytes");
  ASSERT_TRUE(commit_upload(*store_, "u1", "sessionB", 4, 10).ok());

  // Finish needs the lease closed first.
  auto still = finish_upload(*store_, "u1", "sessionB", digest_hex(data));
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(message(still.error()), std::string("upload is still leased: ") + kWouldBlock);
  lease_b.file.reset();
  EXPECT_EQ(message(finish_upload(*store_, "u1", "sessionB", std::nullopt).error()), "upload checksum binding changed");

  // A file already at the destination is replaced.
  fs::create_directories(dest.parent_path());
  std::ofstream(dest) << "old content";
  // active -> finished
  auto done = finish_upload(*store_, "u1", "sessionB", digest_hex(data));
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->dest, dest);
  EXPECT_EQ(sha256_hex(done->sha256), digest_hex(data));
  EXPECT_EQ(read_all(dest), data);
  EXPECT_EQ(count_files(".checkpoint-"), 0);
  EXPECT_EQ(count_files(".part"), 0);
  EXPECT_EQ(count_files(".done.json"), 1);
  EXPECT_EQ(*upload_offset(*store_, "u1"), 10u);
  EXPECT_EQ(message(commit_upload(*store_, "u1", "sessionB", 10, 10).error()), "completed upload lease mismatch");

  // finished -> finished and leased -> finished
  auto c = resume_upload(*store_, "u1", dest, 10, 10, digest_hex(data), "sessionC");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->offset, 10u);
  EXPECT_TRUE(commit_upload(*store_, "u1", "sessionC", 10, 10).ok());
  (*c)->file.reset();
  auto again = finish_upload(*store_, "u1", "sessionC", std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->dest, dest);
  EXPECT_EQ(again->sha256, done->sha256);
  EXPECT_EQ(message(finish_upload(*store_, "u1", "sessionC", std::nullopt).error()), "completed upload lease mismatch");
  EXPECT_EQ(*abort_stored_upload(*store_, "u1"), false);

  // A begin that is not resuming cannot reuse the id.
  EXPECT_EQ(message(begin_upload(*store_, "u1", dest, 10, false, std::nullopt, std::nullopt, "s").error()),
            "upload id already belongs to another transfer");
  // The receipt changed under it.
  std::ofstream(dest) << "9876543210";
  EXPECT_EQ(message(resume_upload(*store_, "u1", dest, 10, std::nullopt, digest_hex(data), "s").error()),
            "completed upload no longer matches its receipt");
}

TEST_F(StoreTest, WrongDigestResetsTheUpload) {
  const std::string data = "abcdef";
  interrupted("r1", data, 6);
  // The lease from `interrupted` was dropped with its scope, so the finish runs.
  auto right = finish_upload(*store_, "r1", "sessionA", digest_hex(data));
  ASSERT_TRUE(right.ok()) << right.error().message();

  interrupted("r2", data, 6);
  const std::string other = digest_hex("something else");
  auto bound = finish_upload(*store_, "r2", "sessionA", other);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(message(bound.error()), "upload checksum binding changed");

  // An upload begun without a digest checks a given one against the data.
  auto lease = begin_upload(*store_, "r3", home_ / "r3.bin", 6, false, std::nullopt, std::nullopt, "sessionA");
  ASSERT_TRUE(lease.ok());
  write_bytes(*lease, data);
  ASSERT_TRUE(commit_upload(*store_, "r3", "sessionA", 0, 6).ok());
  lease->file.reset();
  EXPECT_EQ(message(finish_upload(*store_, "r3", "sessionA", other).error()), "upload checksum binding changed");

  // A resumable upload whose bytes do not match its digest.
  auto r4 = begin_upload(*store_, "r4", home_ / "r4.bin", 6, true, std::nullopt, digest_hex(data), "sessionA");
  ASSERT_TRUE(r4.ok());
  write_bytes(*r4, "abcdeX");
  ASSERT_TRUE(commit_upload(*store_, "r4", "sessionA", 0, 6).ok());
  r4->file.reset();
  auto reset = finish_upload(*store_, "r4", "sessionA", digest_hex(data));
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(message(reset.error()), "whole-file SHA-256 mismatch; upload reset");
  EXPECT_EQ(*upload_offset(*store_, "r4"), 0u);
  EXPECT_EQ(message(resume_upload(*store_, "r4", home_ / "r4.bin", 6, 6, digest_hex(data), "sessionA").error()),
            "resume offset is 6, not 0");
  auto resumed = resume_upload(*store_, "r4", home_ / "r4.bin", 6, 0, digest_hex(data), "sessionA");
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  EXPECT_EQ((*resumed)->offset, 0u);
  EXPECT_EQ(fs::file_size(dir() / store_->checkpoints["r4"].temp_name), 0u);
}

TEST_F(StoreTest, ArgumentChecksAndQuotas) {
  const fs::path dest = home_ / "q.bin";
  const std::string d = digest_hex("x");
  struct Case {
    std::optional<std::string> id;
    std::uint64_t size;
    bool resumable;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> sha;
    std::string owner;
    const char* want;
  } cases[] = {
      {"a.b", 1, false, std::nullopt, std::nullopt, "s", "invalid upload resume id"},
      {std::string(129, 'a'), 1, false, std::nullopt, std::nullopt, "s", "invalid upload resume id"},
      {"ok", 1, false, std::nullopt, std::nullopt, "", "invalid upload lease owner"},
      {"ok", 1, false, std::nullopt, std::nullopt, std::string(129, 'o'), "invalid upload lease owner"},
      {"ok", 1, false, std::nullopt, std::nullopt, "a\xC2\x85", "invalid upload lease owner"},
      {std::nullopt, 1, true, std::nullopt, d, "s", "resumable upload requires a stable id"},
      {"ok", 1, true, std::nullopt, std::nullopt, "s", "resumable upload requires a whole-file SHA-256"},
      {"ok", 1, true, std::nullopt, "", "s", "resumable upload requires a whole-file SHA-256"},
      {"ok", 1, false, std::nullopt, "abc", "s", "invalid whole-file SHA-256"},
      {"ok", 1, false, 1, std::nullopt, "s", "upload resume id is unknown or expired"},
      {"ok", 1, true, 1, d, "s", "upload resume id is unknown or expired"},
      {"ok", 21474836481ULL, false, std::nullopt, std::nullopt, "s", "upload exceeds per-file quota"},
  };
  for (const auto& c : cases) {
    auto r = begin_upload(*store_, c.id, dest, c.size, c.resumable, c.offset, c.sha, c.owner);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(message(r.error()), c.want);
  }
  EXPECT_EQ(count_files(".part"), 0);
  // Long ids and owners at the limit, a digest in upper case, an owner with U+00A0.
  std::string upper = d;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto edge = begin_upload(*store_, std::string(128, 'i'), dest, 1, true, std::nullopt, upper, std::string(128, 'o'));
  ASSERT_TRUE(edge.ok()) << edge.error().message();
  EXPECT_EQ(store_->checkpoints[std::string(128, 'i')].source_sha256, d);
  EXPECT_TRUE(begin_upload(*store_, std::nullopt, home_ / "n.bin", 1, false, 0, std::nullopt, "a\xC2\xA0").ok());
  EXPECT_FALSE(resume_upload(*store_, "unknown", dest, 1, std::nullopt, d, "s")->has_value());
}

TEST_F(StoreTest, SizeQuotaAndUploadCount) {
  env_.set("TQ_MAX_UPLOAD_BYTES", "100");
  interrupted("small", "0123456789", 0);
  auto too_big = begin_upload(*store_, "big", home_ / "b.bin", 91, false, std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(message(too_big.error()), "resumable upload quota is full");
  EXPECT_EQ(message(begin_upload(*store_, "big", home_ / "b.bin", 101, false, std::nullopt, std::nullopt, "s").error()),
            "upload exceeds per-file quota");
  auto fits = begin_upload(*store_, "big", home_ / "b.bin", 90, false, std::nullopt, std::nullopt, "s");
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  fits->file.reset();
  ASSERT_TRUE(discard_upload(*store_, "big", "s").ok());

  env_.unset("TQ_MAX_UPLOAD_BYTES");
  for (int i = 1; i < 32; ++i) interrupted("n" + std::to_string(i), "x", 0);
  EXPECT_EQ(store_->checkpoints.size(), 32u);
  auto over = begin_upload(*store_, "n32", home_ / "n32.bin", 1, false, std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(message(over.error()), "too many interrupted uploads are awaiting resume");
}

TEST_F(StoreTest, DiscardAndAbort) {
  auto held = begin_upload(*store_, "d1", home_ / "d1.bin", 3, false, std::nullopt, std::nullopt, "sessionA");
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(discard_upload(*store_, "nothing", "sessionA").ok());
  EXPECT_EQ(message(discard_upload(*store_, "d1", "sessionB").error()), "upload lease belongs to another session");
  EXPECT_EQ(message(abort_stored_upload(*store_, "d1").error()), "upload checkpoint is still leased");
  held->file.reset();
  EXPECT_EQ(*abort_stored_upload(*store_, "d1"), true);
  EXPECT_EQ(count_files(".kelvo-upload-d1"), 0);
  EXPECT_EQ(count_files(".part"), 0);
  EXPECT_EQ(*abort_stored_upload(*store_, "d1"), false);
  EXPECT_EQ(message(abort_stored_upload(*store_, "a.b").error()), "invalid upload resume id");
  EXPECT_EQ(message(upload_offset(*store_, "a.b").error()), "invalid upload resume id");
  EXPECT_EQ(*upload_offset(*store_, "never"), 0u);

  interrupted("d2", "abc", 2);
  ASSERT_TRUE(discard_upload(*store_, "d2", "sessionA").ok());
  EXPECT_EQ(count_files(".kelvo-upload-d2"), 0);
  EXPECT_EQ(count_files(".part"), 0);
}

// A child that outlives the lease must not keep it: every lease descriptor
// is close-on-exec.
TEST_F(StoreTest, LeaseEndsWhenClosedEvenWithAChildRunning) {
  interrupted("c1", "hello", 2);
  auto lease = resume_upload(*store_, "c1", home_ / "in" / "c1.bin", 5, 2, digest_hex("hello"), "sessionA");
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  // The child reports once it runs its own program: the kernel closes
  // close-on-exec descriptors only after it lets the parent go on.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  char arg0[] = "sh", arg1[] = "-c", arg2[] = "echo ready; exec sleep 30";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t child = 0;
  int spawned = ::posix_spawnp(&child, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ASSERT_EQ(spawned, 0);
  char line[8] = {};
  EXPECT_GT(::read(ready[0], line, sizeof line), 0);
  ::close(ready[0]);
  (*lease)->file.reset();
  auto again = resume_upload(*store_, "c1", home_ / "in" / "c1.bin", 5, 2, digest_hex("hello"), "sessionB");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_value());
}

TEST_F(StoreTest, SecondProcessGetsTheLockMessage) {
  ASSERT_TRUE(upload_offset(*store_, "x").ok());
  std::string failure = test_support::run_without_permission_override([&]() -> std::string {
    UploadStore other(home_, spool_, {});
    auto r = upload_offset(other, "x");
    if (r.ok()) return "the second process opened the store";
    std::string want = std::string("another Kelvo process is using the upload checkpoint store: ") + kWouldBlock;
    return r.error().message() == want ? "" : r.error().message();
  });
  EXPECT_EQ(failure, "");
}

TEST_F(StoreTest, StoreFolderMustBePrivate) {
  ASSERT_TRUE(upload_offset(*store_, "x").ok());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto open = upload_offset(reopen(), "x");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(message(open.error()), "upload checkpoint directory is not a private directory");
  fs::remove_all(dir());
  fs::create_directories(scratch_ / "elsewhere");
  fs::permissions(scratch_ / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(scratch_ / "elsewhere", dir());
  auto linked = upload_offset(reopen(), "x");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(message(linked.error()), "upload checkpoint directory is not a private directory");
}

TEST_F(StoreTest, FinishAcrossFileSystems) {
  // The print spool on tmpfs, the store on the scratch folder's file system.
  char tmpl[] = "/dev/shm/kelvo-store-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path shm = tmpl;
  spool_ = shm / "Kelvo-print";
  fs::create_directories(spool_);
  reopen();
  const std::string data(300'000, 'z');
  const fs::path dest = spool_ / "job.pdf";
  auto lease = begin_upload(*store_, "x1", dest, data.size(), true, std::nullopt, digest_hex(data), "s");
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  write_bytes(*lease, data);
  ASSERT_TRUE(commit_upload(*store_, "x1", "s", 0, data.size()).ok());
  lease->file.reset();
  auto done = finish_upload(*store_, "x1", "s", digest_hex(data));
  EXPECT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(read_all(dest), data);
  EXPECT_EQ(count_files(".part"), 0);
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(spool_)) leftovers += e.path().filename() != "job.pdf";
  EXPECT_EQ(leftovers, 0);
  fs::remove_all(shm);
}

}  // namespace
}  // namespace kelvo::agent::test
