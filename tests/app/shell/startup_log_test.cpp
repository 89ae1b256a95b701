// The start-up diagnostics log's records and its silent failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/shell/startup_log.h"
#include "common/file_io.h"
#include "tests/common/scratch.h"

namespace kelvo::app {
namespace {

using test_support::ScratchDir;

TEST(StartupRecord, CutsAndCleansTheMessage) {
  struct Case {
    std::string message;
    std::string record;
  };
  const std::string a600(600, 'a');
  std::string e600, e512;
  for (int i = 0; i < 600; ++i) e600 += "é";  // two bytes each
  for (int i = 0; i < 512; ++i) e512 += "é";
  std::string euro600, euro512;
  for (int i = 0; i < 600; ++i) euro600 += "€";  // three bytes each
  for (int i = 0; i < 512; ++i) euro512 += "€";
  const Case cases[] = {
      {"main UI ready after first paint", "1700000000 main UI ready after first paint\n"},
      {a600, "1700000000 " + std::string(512, 'a') + "\n"},
      {e600, "1700000000 " + e512 + "\n"},
      {euro600, "1700000000 " + euro512 + "\n"},
      {"two\nlines\r\tand\x7f", "1700000000 two lines  and \n"},
      {"c1 \xc2\x85 next-line", "1700000000 c1   next-line\n"},
      {"bad \xff byte", "1700000000 bad \xef\xbf\xbd byte\n"},
      {"", "1700000000 \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_startup_record(1700000000, c.message), c.record) << c.message;
  EXPECT_EQ(format_startup_record(-5, "x"), "0 x\n");
}

TEST(StartupLog, AppendsOneLinePerRecordInAPrivateFolder) {
  ScratchDir dir;
  const auto folder = dir / "Kelvo" / "diagnostics";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&folder, t] {
      for (int i = 0; i < 50; ++i) append_startup_log_in(folder, "thread " + std::to_string(t) + " line\nbroken");
    });
  }
  for (auto& t : threads) t.join();
  auto text = read_file(folder / kStartupLogFile, 1 << 20);
  ASSERT_TRUE(text.ok());
  std::size_t lines = 0, pos = 0;
  for (std::size_t nl; (nl = text->find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text->substr(pos, nl - pos);
    EXPECT_NE(line.find(" line broken"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StartupLog, AFileWhereTheFolderGoesIsSilent) {
  ScratchDir dir;
  std::ofstream(dir / "diagnostics") << "in the way";
  append_startup_log_in(dir / "diagnostics", "lost");
  auto text = read_file(dir / "diagnostics", 1024);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "in the way");
}

}  // namespace
}  // namespace kelvo::app
