#include <sys/stat.h>

#include "agent/files/upload_names.h"
#include "agent/files/upload_records.h"
#include "tests/agent/upload_store/store_fixture.h"

namespace kelvo::agent::test {
namespace {

// Writes a checkpoint file by hand, as an older or damaged run left it.
void put_checkpoint(const fs::path& dir, const UploadCheckpoint& cp) {
  auto text = serialize_checkpoint(cp);
  ASSERT_TRUE(text.ok());
  std::ofstream(dir / checkpoint_file_name(cp.id, cp.generation), std::ios::binary) << *text;
}

TEST_F(StoreTest, ScanKeepsTheHighestValidGeneration) {
  interrupted("g", "abcdef", 3);  // generation 2 on disk
  UploadCheckpoint cp = store_->checkpoints["g"];
  UploadCheckpoint older = cp;
  older.generation = 1;
  older.written = 0;
  put_checkpoint(dir(), older);
  EXPECT_EQ(count_files(".kelvo-upload-g.checkpoint-"), 2);
  EXPECT_EQ(*upload_offset(reopen(), "g"), 3u);
  EXPECT_EQ(count_files(".kelvo-upload-g.checkpoint-"), 1);
  EXPECT_TRUE(fs::exists(dir() / checkpoint_file_name("g", 2)));

  // A corrupt higher generation is deleted and the lower one used.
  std::ofstream(dir() / checkpoint_file_name("g", 3)) << "{\"version\":1,";
  EXPECT_EQ(*upload_offset(reopen(), "g"), 3u);
  EXPECT_FALSE(fs::exists(dir() / checkpoint_file_name("g", 3)));
  EXPECT_TRUE(fs::exists(dir() / checkpoint_file_name("g", 2)));
}

TEST_F(StoreTest, ScanFreshnessBounds) {
  struct Case {
    const char* id;
    std::int64_t shift;  // touched_ms relative to the scan's now
    bool kept;
  } cases[] = {
      {"future-ok", 300'000, true},
      {"future-bad", 300'001, false},
      {"old-ok", -86'399'999, true},
      {"old-bad", -86'400'000, false},
  };
  const std::uint64_t scan_now = now_;
  for (const auto& c : cases) {
    interrupted(c.id, "xy", 1);
    UploadCheckpoint cp = store_->checkpoints[c.id];
    cp.touched_ms = scan_now + c.shift;
    ASSERT_TRUE(write_upload_checkpoint(dir(), cp).ok());
  }
  reopen();
  for (const auto& c : cases) EXPECT_EQ(*upload_offset(*store_, c.id), c.kept ? 1u : 0u) << c.id;
  EXPECT_EQ(count_files(".part"), 2);
  EXPECT_EQ(count_files(".checkpoint-"), 2);

  // The refresh of a running store drops an entry that went stale meanwhile.
  now_ = scan_now + 300'000 + 86'400'000;
  EXPECT_EQ(*upload_offset(*store_, "future-ok"), 0u);
  EXPECT_EQ(count_files(".part"), 0);
}

TEST_F(StoreTest, ScanLimitsOldestFirst) {
  // 33 uploads: the oldest one goes.
  for (int i = 0; i < 33; ++i) {
    now_ += 10;
    interrupted("u" + std::to_string(i), "x", 1);
    if (i == 31) store_->limits.max_checkpoints = 64;  // let this fixture build a 33rd
  }
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "u0"), 0u);
  EXPECT_EQ(*upload_offset(*store_, "u1"), 1u);
  EXPECT_EQ(*upload_offset(*store_, "u32"), 1u);
  EXPECT_EQ(store_->checkpoints.size(), 32u);
}

TEST_F(StoreTest, ScanSizeLimitKeepsAnOlderSmallUpload) {
  interrupted("small-old", std::string(10, 'a'), 2);
  now_ += 10;
  interrupted("big-mid", std::string(50, 'b'), 2);
  now_ += 10;
  interrupted("big-new", std::string(60, 'c'), 2);
  env_.set("TQ_MAX_UPLOAD_BYTES", "100");
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "big-new"), 2u);
  EXPECT_EQ(*upload_offset(*store_, "big-mid"), 0u);
  EXPECT_EQ(*upload_offset(*store_, "small-old"), 2u);
}

TEST_F(StoreTest, ScanCutsBackLongPartialsAndDropsShortOnes) {
  interrupted("long", "abcdefgh", 3);
  interrupted("short", "abcdefgh", 6);
  const fs::path long_part = dir() / store_->checkpoints["long"].temp_name;
  const fs::path short_part = dir() / store_->checkpoints["short"].temp_name;
  std::ofstream(long_part, std::ios::app) << "defg";
  fs::resize_file(short_part, 5);
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "long"), 3u);
  EXPECT_EQ(fs::file_size(long_part), 3u);
  EXPECT_EQ(read_all(long_part), "abc");
  EXPECT_EQ(*upload_offset(*store_, "short"), 0u);
  EXPECT_FALSE(fs::exists(short_part));
}

TEST_F(StoreTest, ScanDeletesDamagedAndOversizeRecords) {
  interrupted("good", "abcdef", 3);
  const UploadCheckpoint good = store_->checkpoints["good"];
  auto text = *serialize_checkpoint(good);
  std::string extra_key = text;
  extra_key.insert(extra_key.size() - 1, ",\"extra\":1");
  std::string duplicate_key = text;
  duplicate_key.insert(duplicate_key.size() - 1, ",\"size\":6");
  std::string version_two = text;
  version_two.replace(version_two.find("\"version\":1"), 11, "\"version\":2");
  std::string oversize = text + std::string(kMaxUploadRecordBytes + 2 - text.size(), ' ');  // 65,537 bytes once "good" becomes "big"
  const std::pair<const char*, std::string> damaged[] = {
      {"extra", extra_key}, {"dup", duplicate_key}, {"v2", version_two}, {"big", oversize},
  };
  for (const auto& [id, body] : damaged) {
    std::string renamed = body;
    renamed.replace(renamed.find("\"id\":\"good\""), 11, std::string("\"id\":\"") + id + "\"");
    std::ofstream(dir() / checkpoint_file_name(id, 2), std::ios::binary) << renamed;
  }
  std::ofstream(dir() / checkpoint_file_name("junk", 2)) << "not json";
  // Whitespace after the object is allowed and a record of exactly 65,536 bytes is read.
  std::string padded = text + std::string(kMaxUploadRecordBytes - text.size(), '\n');
  std::ofstream(dir() / checkpoint_file_name("good", 7), std::ios::binary) << [&] {
    std::string p = padded;
    p.replace(p.find("\"generation\":2"), 14, "\"generation\":7");
    return p;
  }();
  std::ofstream(dir() / ".kelvo-upload-bad.id.done.json") << "left alone";
  std::ofstream(dir() / "notes.txt") << "left alone";
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "good"), 3u);
  EXPECT_EQ(store_->checkpoints["good"].generation, 7u);
  for (const auto& [id, body] : damaged) {
    EXPECT_FALSE(fs::exists(dir() / checkpoint_file_name(id, 2))) << id;
  }
  EXPECT_FALSE(fs::exists(dir() / checkpoint_file_name("junk", 2)));
  EXPECT_TRUE(fs::exists(dir() / ".kelvo-upload-bad.id.done.json"));
  EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
}

TEST_F(StoreTest, ScanReceiptsAndFinishingCheckpoints) {
  const std::string data = "receipt data";
  interrupted("fin", data, data.size());
  ASSERT_TRUE(finish_upload(*store_, "fin", "sessionA", digest_hex(data)).ok());
  const fs::path dest = home_ / "in" / "fin.bin";

  // Same length, other content: kept, but a claim then fails.
  std::ofstream(dest) << "RECEIPT DATA";
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "fin"), data.size());
  EXPECT_EQ(message(resume_upload(*store_, "fin", dest, data.size(), std::nullopt, digest_hex(data), "s").error()),
            "completed upload no longer matches its receipt");
  // Another length: dropped at the next start.
  std::ofstream(dest) << "short";
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "fin"), 0u);
  EXPECT_EQ(count_files(".done.json"), 0);

  // A finishing checkpoint whose partial file already moved becomes a receipt.
  interrupted("mid", data, data.size());
  UploadCheckpoint cp = store_->checkpoints["mid"];
  cp.finishing_sha256 = digest_hex(data);
  ASSERT_TRUE(write_upload_checkpoint(dir(), cp).ok());
  fs::rename(dir() / cp.temp_name, cp.dest);
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "mid"), data.size());
  EXPECT_EQ(count_files(".kelvo-upload-mid.done.json"), 1);
  EXPECT_EQ(count_files(".kelvo-upload-mid.checkpoint"), 0);

  // In a running store, the next claim of such an upload completes it.
  interrupted("mid2", data, data.size());
  UploadCheckpoint cp2 = store_->checkpoints["mid2"];
  cp2.finishing_sha256 = digest_hex(data);
  auto marked = write_upload_checkpoint(dir(), cp2);
  ASSERT_TRUE(marked.ok());
  store_->checkpoints["mid2"] = *marked;
  fs::rename(dir() / cp2.temp_name, cp2.dest);
  auto claimed = resume_upload(*store_, "mid2", cp2.dest, data.size(), std::nullopt, digest_hex(data), "s");
  ASSERT_TRUE(claimed.ok()) << claimed.error().message();
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->offset, data.size());
  EXPECT_EQ((*claimed)->path, receipt_path(dir(), "mid2"));
  EXPECT_EQ(count_files(".kelvo-upload-mid2.checkpoint"), 0);

  // An id known by both a receipt and a checkpoint: the receipt answers.
  interrupted("both", data, 2);
  UploadCheckpoint both = store_->checkpoints["both"];
  UploadReceipt r{1, "both", home_ / "in" / "fin2.bin", data.size(), digest_hex(data), now_};
  std::ofstream(r.dest) << data;
  std::ofstream(receipt_path(dir(), "both")) << *serialize_receipt(r);
  reopen();
  EXPECT_EQ(*upload_offset(*store_, "both"), data.size());
  EXPECT_EQ(count_files(".kelvo-upload-both.checkpoint"), 0);
  EXPECT_FALSE(fs::exists(dir() / both.temp_name));
}

TEST_F(StoreTest, RefreshDropsAStaleReceiptEvenWhileLeased) {
  const std::string data = "leased";
  interrupted("lr", data, data.size());
  ASSERT_TRUE(finish_upload(*store_, "lr", "sessionA", digest_hex(data)).ok());
  auto lease = resume_upload(*store_, "lr", home_ / "in" / "lr.bin", data.size(), std::nullopt, digest_hex(data), "s");
  ASSERT_TRUE(lease.ok());
  now_ += 86'400'000;
  EXPECT_EQ(*upload_offset(*store_, "lr"), 0u);
  EXPECT_EQ(count_files(".done.json"), 0);
}

TEST_F(StoreTest, OrphanPartsAreSweptUnlessLeased) {
  std::ofstream(dir().parent_path().parent_path() / "x");  // home exists
  ASSERT_TRUE(upload_offset(*store_, "x").ok());
  const fs::path orphan = dir() / ".kelvo-upload-{01234567-89ab-cdef-0123-456789abcdef}.part";
  const fs::path held = dir() / ".kelvo-upload-0123456789abcdef0123456789abcdef.part";
  const fs::path not_uuid = dir() / ".kelvo-upload-0123456789abcdef0123456789abcde.part";
  for (const auto& p : {orphan, held, not_uuid}) std::ofstream(p) << "x";
  auto fd = open_upload_file(held, false);
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(try_lock_exclusive(fd->get()).ok());
  ASSERT_TRUE(upload_offset(reopen(), "x").ok());
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(not_uuid));
}

TEST_F(StoreTest, ClockBeforeTheEpochDropsEverything) {
  interrupted("e", "ab", 1);
  now_ = 0;
  EXPECT_EQ(*upload_offset(reopen(), "e"), 0u);
}

}  // namespace
}  // namespace kelvo::agent::test
