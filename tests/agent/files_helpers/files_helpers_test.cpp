#include "agent/files/files_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::ScratchDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(FormatByteSize, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12582912, "12.0 MB"},
      {20971520, "20.0 MB"},
      {21474836480ULL, "20.0 GB"},
      {1ULL << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(UploadSizeLimit, ParsesOnlyPlainUnsignedDecimals) {
  EnvOverride env;
  env.unset("TQ_MAX_UPLOAD_BYTES");
  EXPECT_EQ(upload_size_limit(), 21474836480ULL);
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1000", 1000},
      {"+1000", 1000},
      {"", 21474836480ULL},
      {" 1000", 21474836480ULL},
      {"1000 ", 21474836480ULL},
      {"-5", 21474836480ULL},
      {"+", 21474836480ULL},
      {"18446744073709551616", 21474836480ULL},
      {"18446744073709551615", UINT64_MAX},
      {"0", 0},
  };
  for (auto [text, value] : cases) {
    env.set("TQ_MAX_UPLOAD_BYTES", text);
    EXPECT_EQ(upload_size_limit(), value) << text;
  }
}

TEST(HomeDir, HomeThenUserProfileThenDot) {
  EnvOverride env;
  env.set("HOME", "/h");
  env.set("USERPROFILE", "/p");
  EXPECT_EQ(home_dir(), fs::path("/h"));
  env.set("HOME", "");
  EXPECT_EQ(home_dir(), fs::path(""));
  env.set("HOME", "/bad\xff");
  EXPECT_EQ(home_dir(), fs::path("/p"));
  env.unset("HOME");
  EXPECT_EQ(home_dir(), fs::path("/p"));
  env.unset("USERPROFILE");
  EXPECT_EQ(home_dir(), fs::path("."));
}

TEST(Sha256, HexAndFileDigest) {
  ScratchDir dir;
  EXPECT_EQ(sha256_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The byte-hashing form from common/ is still reachable here.
  EXPECT_EQ(sha256_hex(std::string_view("abc")), sha256_hex(sha256(std::string_view("abc"))));
  // Larger than one 64 KiB block, and not a multiple of it.
  std::string data(200'001, 'q');
  std::ofstream(dir / "f", std::ios::binary) << data;
  auto digest = sha256_path(dir / "f");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, sha256(std::string_view(data)));
  EXPECT_FALSE(sha256_path(dir / "missing").ok());
}

TEST(SafeJoin, Table) {
  const fs::path base = "/base";
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "/base/a/b"}, {"a\\b", "/base/a/b"}, {"a//b/", "/base/a/b"}, {"a/./b", "/base/a/b"},
      {"", nullptr},        {"./a", nullptr},      {"a/../b", nullptr},    {"..", nullptr},
      {"\\a", nullptr},     {"/a", nullptr},       {"C:a", nullptr},       {"C:\\a", nullptr},
      {"/", nullptr},       {"a/..", nullptr},     {".", nullptr},         {"a/.", "/base/a"},
  };
  for (auto [rel, want] : cases) {
    auto got = safe_join(base, rel);
    if (want) {
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(*got, fs::path(want)) << rel;
    } else {
      EXPECT_FALSE(got) << rel << " gave " << got->string();
    }
  }
}

class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(scratch_.path()) / "home";
    fs::create_directories(home_ / "docs");
    fs::create_directories(scratch_ / "outside");
    env_.set("HOME", home_.string());
  }
  ScratchDir scratch_;
  fs::path home_;
  EnvOverride env_;
};

TEST_F(HomeFixture, PathWithinHomeTable) {
  fs::create_directory_symlink(scratch_ / "outside", home_ / "out-link");
  fs::create_symlink(scratch_ / "outside" / "nothing", home_ / "dangling");
  fs::create_directory_symlink(home_ / "docs", scratch_ / "outside" / "in-link");
  struct Case {
    fs::path path;
    std::optional<fs::path> want;
  } cases[] = {
      {home_, home_},
      {home_ / "docs", home_ / "docs"},
      {home_ / "new" / "deeper" / "x.txt", home_ / "new" / "deeper" / "x.txt"},
      {home_ / "docs" / "." / "y", home_ / "docs" / "y"},
      {home_ / "missing" / "." / "y", home_ / "missing" / "." / "y"},
      {home_ / "missing" / ".." / ".." / "etc" / "x", std::nullopt},
      {home_ / "docs" / ".." / ".." / "outside", std::nullopt},
      {home_ / "out-link" / "f", std::nullopt},
      {home_ / "dangling", std::nullopt},
      {home_ / "dangling" / "f", std::nullopt},
      {scratch_ / "outside" / "in-link" / "z", home_ / "docs" / "z"},
      {scratch_ / "outside", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {fs::path(home_.string() + "/docs/a" + std::string(1, '\0') + "b"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path_within_home(c.path);
    EXPECT_EQ(got, c.want) << c.path;
  }
  env_.set("HOME", (scratch_ / "no-such-home").string());
  EXPECT_FALSE(path_within_home(scratch_ / "no-such-home" / "x"));
}

TEST_F(HomeFixture, FreeSiblingPathNames) {
  const fs::path d = home_ / "docs";
  EXPECT_EQ(*free_sibling_path(d / "free.txt"), d / "free.txt");
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (1).pdf"}, {".bashrc", ".bashrc (1)"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},         {"name.", "name (1)."},
  };
  for (auto [taken, want] : cases) {
    touch(d / taken);
    auto got = free_sibling_path(d / taken);
    ASSERT_TRUE(got.ok()) << taken;
    EXPECT_EQ(*got, d / want) << taken;
  }
  touch(d / "report (1).pdf");
  EXPECT_EQ(*free_sibling_path(d / "report.pdf"), d / "report (2).pdf");
  // A dangling link holds its name: creating there would follow it.
  fs::create_symlink(d / "gone", d / "report (2).pdf");
  EXPECT_EQ(*free_sibling_path(d / "report.pdf"), d / "report (3).pdf");
}

TEST_F(HomeFixture, FreeSiblingPathWithEveryNameTakenIsAnError) {
  const fs::path d = home_ / "full";
  fs::create_directory(d);
  touch(d / "a.txt");
  for (int n = 1; n <= 9999; ++n) touch(d / ("a (" + std::to_string(n) + ").txt"));
  auto got = free_sibling_path(d / "a.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no free name is left beside a.txt");
  fs::remove(d / "a (9999).txt");
  EXPECT_EQ(*free_sibling_path(d / "a.txt"), d / "a (9999).txt");
}

TEST_F(HomeFixture, FreeSiblingPathTurnsInvalidUtf8IntoReplacementCharacters) {
  const fs::path taken = home_ / "docs" / "bad\xff.txt";
  touch(taken);
  EXPECT_EQ(*free_sibling_path(taken), home_ / "docs" / "bad\xEF\xBF\xBD (1).txt");
}

TEST_F(HomeFixture, CheckNewName) {
  const fs::path d = home_ / "docs";
  touch(d / "a.txt");
  auto renamed = check_new_name(d / "a.txt", " notes.txt\t");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_EQ(*renamed, d / "notes.txt");
  EXPECT_TRUE(fs::exists(d / "notes.txt"));
  for (const char* bad : {"a/b", "a\\b", ".", "..", "", "   ", "\xC2\xA0"}) {
    auto r = check_new_name(d / "notes.txt", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "that name isn't allowed") << bad;
  }
  auto dots = check_new_name(d / "notes.txt", " .. ");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().message(), "something with that name already exists");
  touch(d / "other.txt");
  auto taken = check_new_name(d / "notes.txt", "other.txt");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "something with that name already exists");
  EXPECT_EQ(check_new_name("/", "x").error().message(), "no parent directory");
  auto missing = check_new_name(d / "missing", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(SortListingItems, DirsFirstThenLowerCasedNamesStable) {
  auto items = nlohmann::json::parse(R"([
    {"name":"b","dir":false},
    {"name":"Zeta","dir":true},
    {"name":"B","dir":false},
    {"name":"a"},
    {"name":"ab","dir":"yes"},
    {"dir":false},
    {"name":"Älpha","dir":false},
    {"name":"alpha","dir":true}
  ])");
  sort_listing_items(items);
  std::vector<std::string> order;
  for (const auto& it : items) order.push_back(it.value("name", "<none>"));
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Zeta", "<none>", "a", "ab", "b", "B", "Älpha"}));
  nlohmann::json not_array = 5;
  sort_listing_items(not_array);
  EXPECT_EQ(not_array, 5);
}

TEST(UnicodeText, LowerCasingAndLossyText) {
  EXPECT_EQ(unicode_lower("ÄÖÜ ABC Ω"), "äöü abc ω");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ Σ"), "οδος σ");
  EXPECT_EQ(unicode_lower("A\xff"), "a\xff");
  EXPECT_EQ(utf8_lossy("ok\xff\xC3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(path_text(fs::path("/a/\xe2\x82")), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(nlohmann::json(path_text(fs::path("x\xff"))).dump(), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kelvo::agent
