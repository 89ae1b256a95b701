// Viewer download rules: trusted sources, reserved names, the name table,
// unique names and the completion lines.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/viewer/viewer_downloads.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBase = "https://kelvo.example";

TEST(ViewerDownloads, TrustedSources) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://kelvo.example/files/report.pdf", true},
      {"blob:https://kelvo.example/6b1d-44", true},
      {"BLOB:https://kelvo.example/6b1d-44", true},
      {"blob:https://other.example/6b1d-44", false},
      {"blob:null/6b1d", false},
      {"https://other.example/report.pdf", false},
      {"https://kelvo.example:8443/report.pdf", false},
      {"http://kelvo.example/report.pdf", false},
      {"data:text/plain,hi", false},
      {"https://u@kelvo.example/x", false},
      {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_download_url(c.url, kBase), c.want) << c.url;
}

TEST(ViewerDownloads, ReservedNames) {
  for (const char* name : {"con", "CON.txt", "con .txt", "Com1", "lpt9.log", "com\u00B9", "LPT\u00B3.x", "nul",
                           "clock$", "CONOUT$.a.b", "aux"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  for (const char* name : {"console.txt", "com10.txt", "com0", "lpt", "xcon", "com\u2074", "", "a.con"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(ViewerDownloads, NameTable) {
  const std::string four = "\xF0\x9F\x98\x80";  // one 4-byte character
  std::string ninety_four;
  for (int i = 0; i < 90; ++i) ninety_four += four;
  std::string eighty_four;
  for (int i = 0; i < 80; ++i) eighty_four += four;
  struct Case {
    std::string suggested;
    std::string cleaned;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"con.txt", "_con.txt"},
      {"com1", "_com1"},
      {"console.txt", "console.txt"},
      {std::string(100, 'a') + ".txt", std::string(80, 'a')},
      {ninety_four, eighty_four},
      {"notes. . .", "notes"},
      {". . ..", "Kelvo-download"},
      {"", "Kelvo-download"},
      {".profile", ".profile"},
      {"a:b?c*d|e\"f<g>h\\i\x01j\xC2\x85k.txt", "a_b_c_d_e_f_g_h_i_j_k.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_download_name(c.suggested.empty() ? std::string(kDownloadFallbackName)
                                                                                 : c.suggested),
                                        c.cleaned)
      << c.suggested;
}

class SaveDownload : public ::testing::Test {
 protected:
  SaveDownload() {
    rules.service_base_url = kBase;
    rules.downloads = dir.path() / "Downloads";
    rules.log = [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::optional<fs::path> save(std::string_view url, std::string_view suggested) {
    return save_viewer_download(url, suggested, rules);
  }
  test_support::ScratchDir dir;
  DownloadRules rules;
  std::vector<std::string> lines;
};

TEST_F(SaveDownload, NamesAreUniqueAndKeepStemAndExtension) {
  const std::regex marker(R"(report \(Kelvo-\d+-\d+-\d+\)\.pdf)");
  auto first = save("https://kelvo.example/r", "report.pdf");
  auto second = save("https://kelvo.example/r", "/some/where/report.pdf");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(first->filename().string(), marker)) << *first;
  EXPECT_TRUE(std::regex_match(second->filename().string(), marker)) << *second;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), *rules.downloads);
  EXPECT_TRUE(fs::is_directory(*rules.downloads));  // made on demand
  EXPECT_TRUE(lines.empty());

  auto dotfile = save("https://kelvo.example/r", ".profile");
  ASSERT_TRUE(dotfile);
  EXPECT_TRUE(std::regex_match(dotfile->filename().string(), std::regex(R"(\.profile \(Kelvo-[\d-]+\))")));

  auto reserved = save("blob:https://kelvo.example/1", "con.txt");
  ASSERT_TRUE(reserved);
  EXPECT_TRUE(reserved->filename().string().starts_with("_con (Kelvo-"));
}

TEST_F(SaveDownload, LongMultiByteNamesStayWithinTheFileSystemLimit) {
  std::string name;
  for (int i = 0; i < 90; ++i) name += "\xF0\x9F\x98\x80";
  auto path = save("https://kelvo.example/r", name + ".bin");
  ASSERT_TRUE(path);
  const std::string file = path->filename().string();
  EXPECT_LE(file.size(), 255u);
  EXPECT_TRUE(is_safe_download_path(*rules.downloads, *path));
  std::ofstream(*path) << "x";
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(SaveDownload, TakenNamesMoveToTheNextCandidate) {
  const std::string token = "1-2-3";
  EXPECT_EQ(download_candidate_name("report.pdf", token, 1), "report (Kelvo-1-2-3).pdf");
  EXPECT_EQ(download_candidate_name("report.pdf", token, 2), "report (Kelvo-1-2-3-2).pdf");
  EXPECT_EQ(download_candidate_name("README", token, 3), "README (Kelvo-1-2-3-3)");
}

TEST_F(SaveDownload, Refusals) {
  EXPECT_FALSE(save("https://other.example/r", "a.txt"));
  EXPECT_FALSE(save("data:text/plain,x", "a.txt"));
  rules.downloads.reset();
  EXPECT_FALSE(save("https://kelvo.example/r", "a.txt"));
  rules.downloads = fs::path("relative/Downloads");
  EXPECT_FALSE(save("https://kelvo.example/r", "a.txt"));
  std::ofstream(dir.path() / "file") << "x";
  rules.downloads = dir.path() / "file" / "Downloads";
  EXPECT_FALSE(save("https://kelvo.example/r", "a.txt"));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a viewer download from an untrusted source",
                                             "refused a viewer download from an untrusted source",
                                             "couldn't locate the user's Downloads folder",
                                             "couldn't prepare the user's Downloads folder",
                                             "couldn't prepare the user's Downloads folder"}));
}

TEST_F(SaveDownload, SafePaths) {
  const fs::path folder = *rules.downloads;
  EXPECT_TRUE(is_safe_download_path(folder, folder / "a.txt"));
  EXPECT_TRUE(is_safe_download_path(fs::path(folder.string() + "/"), folder / "a.txt"));
  EXPECT_FALSE(is_safe_download_path(folder, folder / "sub" / "a.txt"));
  EXPECT_FALSE(is_safe_download_path(folder, folder.parent_path() / "a.txt"));
  EXPECT_FALSE(is_safe_download_path(folder, folder / ".."));
  EXPECT_FALSE(is_safe_download_path(folder, folder / "a."));
  EXPECT_FALSE(is_safe_download_path(folder, folder / "a:b"));
  EXPECT_FALSE(is_safe_download_path(folder, folder / "nul.txt"));
  EXPECT_FALSE(is_safe_download_path(folder, folder / std::string(256, 'a')));
  EXPECT_FALSE(is_safe_download_path(folder, folder / "\xff"));
  EXPECT_FALSE(is_safe_download_path("Downloads", fs::path("Downloads/a")));
}

TEST_F(SaveDownload, CompletionLines) {
  const fs::path inside = *rules.downloads / "report (Kelvo-1).pdf";
  log_viewer_download_result("https://other.example/r", inside, true, rules);
  log_viewer_download_result("https://kelvo.example/r", std::nullopt, true, rules);
  log_viewer_download_result("https://kelvo.example/r", std::nullopt, false, rules);
  log_viewer_download_result("https://kelvo.example/r", dir.path() / "elsewhere.pdf", true, rules);
  log_viewer_download_result("https://kelvo.example/r", inside, true, rules);
  log_viewer_download_result("blob:https://kelvo.example/1", inside, false, rules);
  rules.downloads.reset();
  log_viewer_download_result("https://kelvo.example/r", inside, true, rules);
  EXPECT_EQ(lines, (std::vector<std::string>{"viewer download completion had an untrusted source",
                                             "viewer download completed without a reported destination",
                                             "viewer download failed before the web view reported a destination",
                                             "viewer download completion had an untrusted destination",
                                             "viewer download completed: report (Kelvo-1).pdf",
                                             "viewer download failed: report (Kelvo-1).pdf",
                                             "viewer download completion had an untrusted destination"}));
}

}  // namespace
}  // namespace kelvo::app
