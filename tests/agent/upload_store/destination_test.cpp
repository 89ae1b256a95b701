#include <sys/stat.h>

#include "agent/files/upload_destination.h"
#include "agent/files/upload_names.h"
#include "agent/files/upload_records.h"
#include "tests/agent/upload_store/store_fixture.h"

namespace kelvo::agent::test {
namespace {

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(scratch_.path());
    fs::create_directories(home() / "docs");
    fs::create_directories(spool());
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "appdata");
    roots_.roots = {home(), spool(), base_ / "missing-root"};
    roots_.excluded = {base_ / "appdata", home() / ".kelvo" / "uploads"};
  }
  fs::path home() const { return base_ / "home"; }
  fs::path spool() const { return base_ / "tmp" / "Kelvo-print"; }

  std::string refusal(const fs::path& requested) {
    auto r = check_upload_destination(roots_, requested);
    return r.ok() ? "accepted " + r->string() : r.error().message();
  }

  test_support::ScratchDir scratch_;
  fs::path base_;
  UploadRoots roots_;
};

TEST_F(DestinationTest, UploadDestinationTable) {
  fs::create_directory_symlink(base_ / "outside", home() / "link");
  fs::create_directory_symlink(home() / "docs", home() / "docs-link");
  std::ofstream(home() / "file") << "x";
  fs::create_directory_symlink(home(), base_ / "outside" / "to-home");
  fs::create_directories(home() / ".kelvo" / "uploads");
  const std::pair<fs::path, const char*> cases[] = {
      {home() / ".." / "x", "destination path is not normalized"},
      {"./x", "destination path is not normalized"},
      {home() / "docs" / "..", "destination path is not normalized"},
      {"/", "destination has no file name"},
      {"x", "destination has no parent"},
      {fs::path(home().string() + "/docs/x" + std::string(1, '\0') + "y"), "destination path is not normalized"},
      {home() / "link" / "x", "upload destination parent contains a symlink or non-directory"},
      {home() / "docs-link" / "x", "upload destination parent contains a symlink or non-directory"},
      {home() / "file" / "x", "upload destination parent contains a symlink or non-directory"},
      {home() / "file" / "deeper" / "x", "Not a directory (os error 20)"},
      {base_ / "outside" / "x", "upload destination is outside the allowed roots"},
      {base_ / "tmp" / "x", "upload destination is outside the allowed roots"},
      {base_ / "appdata" / "agent.json", "upload destination is outside the allowed roots"},
      {home() / ".kelvo" / "uploads" / "x", "upload destination is outside the allowed roots"},
      {home() / ".kelvo" / "uploads" / "new" / "x", "upload destination is outside the allowed roots"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(refusal(path), want) << path;

  // Accepted: in the spool, in the home folder through "." parts, and two
  // missing folders deep (both created).
  EXPECT_EQ(*check_upload_destination(roots_, spool() / "job.pdf"), spool() / "job.pdf");
  EXPECT_EQ(*check_upload_destination(roots_, home() / "." / "docs" / "./a.txt"), home() / "docs" / "a.txt");
  // A folder reached through a link: its canonical place counts.
  EXPECT_EQ(*check_upload_destination(roots_, base_ / "outside" / "to-home" / "docs" / "x"), home() / "docs" / "x");
  auto deep = check_upload_destination(roots_, home() / "new1" / "new2" / "f.bin");
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(*deep, home() / "new1" / "new2" / "f.bin");
  EXPECT_TRUE(fs::is_directory(home() / "new1" / "new2"));
  EXPECT_FALSE(fs::exists(*deep));

  UploadRoots none{{base_ / "nope1", base_ / "nope2"}, {}};
  EXPECT_EQ(check_upload_destination(none, home() / "x").error().message(),
            "no valid upload destination root is available");
}

TEST_F(DestinationTest, CheckpointDestinationRechecks) {
  fs::create_directories(home() / "keep");
  auto fd = check_checkpoint_destination(roots_, home() / "keep" / "f");
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  struct stat a{}, b{};
  ::fstat(fd->get(), &a);
  ::stat((home() / "keep").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);

  EXPECT_EQ(check_checkpoint_destination(roots_, "f").error().message(), "checkpoint destination has no parent");
  // Moved away, then replaced by a link.
  fs::rename(home() / "keep", home() / "moved");
  EXPECT_EQ(check_checkpoint_destination(roots_, home() / "keep" / "f").error().message(),
            "No such file or directory (os error 2)");
  fs::create_directory_symlink(home() / "moved", home() / "keep");
  EXPECT_EQ(check_checkpoint_destination(roots_, home() / "keep" / "f").error().message(),
            "checkpoint destination parent is no longer a real directory");
  // A stored path that is not in canonical form.
  EXPECT_EQ(check_checkpoint_destination(roots_, home() / "docs" / "." / "f").error().message(),
            "checkpoint destination binding changed");
  EXPECT_EQ(check_checkpoint_destination(roots_, base_ / "outside" / "f").error().message(),
            "checkpoint destination binding changed");
}

TEST(UploadNames, IdsOwnersAndFileNames) {
  EXPECT_TRUE(is_valid_upload_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_upload_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_upload_id(""));
  EXPECT_FALSE(is_valid_upload_id("a.b"));
  EXPECT_TRUE(is_valid_lease_owner(std::string(128, 'o')));
  EXPECT_FALSE(is_valid_lease_owner(std::string(129, 'o')));
  std::string three_byte;
  for (int i = 0; i < 50; ++i) three_byte += "\xE2\x82\xAC";
  EXPECT_FALSE(is_valid_lease_owner(three_byte));
  EXPECT_FALSE(is_valid_lease_owner("a\xC2\x85"));
  EXPECT_TRUE(is_valid_lease_owner("a\xC2\xA0"));
  EXPECT_FALSE(is_valid_lease_owner("a\x7f"));

  using P = std::optional<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(parse_checkpoint_name(".kelvo-upload-abc.checkpoint-7.json"), P(std::pair<std::string, std::uint64_t>("abc", 7)));
  EXPECT_EQ(parse_checkpoint_name(".kelvo-upload-abc.checkpoint-+7.json"), P(std::pair<std::string, std::uint64_t>("abc", 7)));
  for (const char* bad : {".kelvo-upload-abc.checkpoint--7.json", ".kelvo-upload-abc.checkpoint-.json",
                          ".kelvo-upload-abc.checkpoint-+.json", ".kelvo-upload-abc.checkpoint-18446744073709551616.json",
                          ".kelvo-upload-abc.checkpoint-99999999999999999999.json",
                          ".kelvo-upload-a.b.checkpoint-1.json", ".kelvo-upload-abc.done.json"}) {
    EXPECT_FALSE(parse_checkpoint_name(bad)) << bad;
  }
  EXPECT_FALSE(parse_checkpoint_name(".kelvo-upload-" + std::string(129, 'a') + ".checkpoint-1.json"));
  EXPECT_EQ(parse_receipt_name(".kelvo-upload-abc.done.json"), std::optional<std::string>("abc"));
  EXPECT_FALSE(parse_receipt_name(".kelvo-upload-a.b.done.json"));
  EXPECT_FALSE(parse_receipt_name(".kelvo-upload-" + std::string(129, 'a') + ".done.json"));

  EXPECT_TRUE(is_part_name(".kelvo-upload-01234567-89ab-cdef-0123-456789abcdef.part"));
  EXPECT_TRUE(is_part_name(".kelvo-upload-{01234567-89AB-cdef-0123-456789abcdef}.part"));
  EXPECT_TRUE(is_part_name(".kelvo-upload-urn:uuid:01234567-89ab-cdef-0123-456789abcdef.part"));
  EXPECT_TRUE(is_part_name(".kelvo-upload-0123456789abcdef0123456789abcdef.part"));
  EXPECT_FALSE(is_part_name(".kelvo-upload-01234567-89ab-cdef-0123-456789abcde.part"));
}

TEST(UploadNames, DigestArgumentAndBinding) {
  const std::string upper(64, 'A');
  EXPECT_EQ(**normalize_whole_file_sha256(upper, false), std::string(64, 'a'));
  EXPECT_FALSE(normalize_whole_file_sha256(std::string(63, 'a'), false).ok());
  EXPECT_EQ(normalize_whole_file_sha256(std::string(63, 'a') + "g", false).error().message(), "invalid whole-file SHA-256");
  EXPECT_FALSE(normalize_whole_file_sha256("", false)->has_value());
  EXPECT_FALSE(normalize_whole_file_sha256(std::nullopt, false)->has_value());

  const std::optional<std::string> d = std::string(64, 'a');
  EXPECT_TRUE(check_upload_binding("/h/a/b", 5, d, "/h//a\\b", 5, d).ok());
  EXPECT_FALSE(check_upload_binding("/h/a/b", 5, d, "/h/A/b", 5, d).ok());
  EXPECT_FALSE(check_upload_binding("/h/a/b", 5, d, "/h/a/b", 6, d).ok());
  EXPECT_EQ(check_upload_binding("/h/a/b", 5, d, "/h/a/b", 5, std::nullopt).error().message(),
            "resume id belongs to a different source or destination");
}

TEST(UploadNames, RemovePartUnlessLeased) {
  test_support::ScratchDir dir;
  EXPECT_TRUE(*remove_part_unless_leased(dir / "missing"));
  std::ofstream(dir / "held") << "x";
  auto fd = open_upload_file(dir / "held", false);
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(try_lock_exclusive(fd->get()).ok());
  EXPECT_FALSE(*remove_part_unless_leased(dir / "held"));
  EXPECT_TRUE(fs::exists(dir / "held"));
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(*remove_part_unless_leased(dir / "folder"));
  std::ofstream(dir / "target") << "x";
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(open_upload_file(dir / "link", false).error().message(), "upload state path is not a regular file");
  EXPECT_TRUE(*remove_part_unless_leased(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target"));
  fd->reset();
  EXPECT_TRUE(*remove_part_unless_leased(dir / "held"));
  EXPECT_FALSE(fs::exists(dir / "held"));
}

TEST(UploadRecords, StrictReading) {
  UploadCheckpoint cp;
  cp.generation = 3;
  cp.id = "abc";
  cp.temp_name = ".kelvo-upload-01234567-89ab-cdef-0123-456789abcdef.part";
  cp.dest = "C:\\Users\\u\\f.txt";
  cp.size = 10;
  cp.written = 4;
  cp.touched_ms = 99;
  cp.lease_owner = "s";
  auto text = serialize_checkpoint(cp);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"version":1,"generation":3,"id":"abc","temp_name":".kelvo-upload-01234567-89ab-cdef-0123-456789abcdef.part",)"
            R"("dest":"C:\\Users\\u\\f.txt","size":10,"written":4,"touched_ms":99,"source_sha256":null,)"
            R"("lease_owner":"s","finishing_sha256":null})");
  auto back = parse_checkpoint(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->dest, cp.dest);
  EXPECT_FALSE(back->source_sha256);

  const std::string minimal =
      R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"touched_ms":0,"lease_owner":"o"})";
  EXPECT_TRUE(parse_checkpoint(minimal).ok());
  const std::pair<std::string, const char*> bad[] = {
      {R"({"version":1,"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"touched_ms":0,"lease_owner":"o"})",
       "duplicate"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"touched_ms":0,"lease_owner":"o","x":1})",
       "extra"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"lease_owner":"o"})", "missing"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":-1,"written":0,"touched_ms":0,"lease_owner":"o"})",
       "negative"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1.0,"written":0,"touched_ms":0,"lease_owner":"o"})",
       "float"},
      {R"({"version":4294967296,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"touched_ms":0,"lease_owner":"o"})",
       "u32 range"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":"/d","size":1,"written":0,"touched_ms":0,"lease_owner":"o"} x)",
       "trailing"},
      {R"({"version":1,"generation":1,"id":"a","temp_name":"t","dest":{"p":1},"size":1,"written":0,"touched_ms":0,"lease_owner":"o"})",
       "nested"},
      {"[1]", "array"},
  };
  for (const auto& [body, what] : bad) {
    auto r = parse_checkpoint(body);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_TRUE(r.error().message().starts_with("invalid upload checkpoint: ")) << r.error().message();
  }
  UploadCheckpoint not_utf8 = cp;
  not_utf8.dest = "/h/\xff";
  EXPECT_EQ(serialize_checkpoint(not_utf8).error().message(), "path contains invalid UTF-8 characters");
  UploadCheckpoint huge = cp;
  huge.lease_owner = std::string(70000, 'o');
  EXPECT_EQ(serialize_checkpoint(huge).error().message(), "upload checkpoint is too large");
}

TEST(UploadRecords, WritesGenerationsAndLoadsWithinTheCap) {
  test_support::ScratchDir dir;
  UploadCheckpoint cp;
  cp.generation = 0;
  cp.id = "w";
  cp.temp_name = ".kelvo-upload-01234567-89ab-cdef-0123-456789abcdef.part";
  cp.dest = "/h/f";
  cp.lease_owner = "s";
  auto g1 = write_upload_checkpoint(dir.path(), cp);
  ASSERT_TRUE(g1.ok());
  EXPECT_EQ(g1->generation, 1u);
  auto g2 = write_upload_checkpoint(dir.path(), *g1);
  ASSERT_TRUE(g2.ok());
  EXPECT_FALSE(fs::exists(dir / checkpoint_file_name("w", 1)));
  struct stat st{};
  ASSERT_EQ(::stat((dir / checkpoint_file_name("w", 2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file of the next generation already exists: the write fails and the current one stays.
  std::ofstream(dir / checkpoint_file_name("w", 3)) << "squatter";
  EXPECT_FALSE(write_upload_checkpoint(dir.path(), *g2).ok());
  EXPECT_TRUE(fs::exists(dir / checkpoint_file_name("w", 2)));

  UploadReceipt r{1, "r", "/h/f", 1, std::string(64, 'a'), 5};
  std::string text = *serialize_receipt(r);
  std::ofstream(dir / "exact") << text << std::string(kMaxUploadRecordBytes - text.size(), ' ');
  EXPECT_TRUE(load_receipt(dir / "exact").ok());
  std::ofstream(dir / "over") << text << std::string(kMaxUploadRecordBytes + 1 - text.size(), ' ');
  EXPECT_EQ(load_receipt(dir / "over").error().message(), "upload checkpoint is too large");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(load_receipt(dir / "folder").error().message(), "upload state path is not a regular file");
}

}  // namespace
}  // namespace kelvo::agent::test
