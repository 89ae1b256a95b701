// The session receipt: folding, durations, the paragraph and the file.

#include "agent/fleet/receipt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::ScratchDir;

using test_support::slurp;

const std::string kLocked = "Locked this keyboard and mouse.";
const std::string kTimes = " \xC3\x97";

TEST(Receipt, FoldsRepeatsOfTheLastLineOnly) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) receipt_fold_line(lines, kLocked);
  EXPECT_EQ(lines, std::vector<std::string>{kLocked + kTimes + "3"});

  lines.clear();
  receipt_fold_line(lines, kLocked);
  receipt_fold_line(lines, "Printed a file on this computer.");
  receipt_fold_line(lines, kLocked);
  EXPECT_EQ(lines.size(), 3u);

  // A prefix of the last line folds; a count past u32 restarts at 2.
  lines = {"Used lock on this computer." + kTimes + "4294967295"};
  receipt_fold_line(lines, "Used lock");
  EXPECT_EQ(lines.back(), "Used lock" + kTimes + "4294967296");
  receipt_fold_line(lines, "Used lock");
  EXPECT_EQ(lines.back(), "Used lock" + kTimes + "2");
}

TEST(Receipt, DurationText) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0 sec"},     {59, "59 sec"},  {60, "1 min"},
                                                   {119, "1 min"},   {3599, "59 min"}, {7200, "120 min"},
                                                   {-5, "0 sec"}};
  for (auto [secs, text] : cases) EXPECT_EQ(receipt_duration_text(std::chrono::seconds(secs)), text) << secs;
}

TEST(Receipt, HeaderThenParagraphs) {
  ScratchDir home;
  fs::create_directory(home / "Documents");
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(receipt_header().size(), 201u);

  receipt_begin("abcdefgh");
  receipt_append("abcdefgh", "Used lock on this computer.");
  receipt_append("abcdefgh", "Used lock on this computer.");
  receipt_append_text("abcdefgh", "Blanked\nforged line");
  receipt_append_text("nobody", "dropped");
  receipt_finish("abcdefgh");
  receipt_finish("abcdefgh");  // already gone: nothing more
  receipt_begin("second00");
  receipt_finish("second00");

  const fs::path file = home / "Documents" / "Kelvo \xE2\x80\x94 what happened on this Mac.txt";
  EXPECT_EQ(slurp(file), std::string(receipt_header()) +
                             "\n(time unknown)\n  Someone connected to this computer for 0 sec.\n"
                             "  Used lock on this computer." + kTimes + "2\n"
                             "  Blanked forged line\n"
                             "\n(time unknown)\n  Someone connected to this computer for 0 sec.\n"
                             "  They viewed the screen. Nothing was changed, copied or moved.\n");
}

TEST(Receipt, FolderChoice) {
  ScratchDir profile;
  ScopedEnv h("HOME", std::nullopt);
  ScopedEnv p("USERPROFILE", profile.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(receipt_file_path().parent_path(), profile.path());
  fs::create_directory(profile / "Documents");
  EXPECT_EQ(receipt_file_path().parent_path(), profile / "Documents");
  // The XDG documents folder wins when it names an existing folder.
  fs::create_directories(profile / ".config");
  fs::create_directories(profile / "Dokumente");
  std::ofstream(profile / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(receipt_file_path().parent_path(), profile / "Dokumente");
}

TEST(Receipt, UnwritableFolderIsSilent) {
  ScratchDir home;
  ScopedEnv h("HOME", (home / "missing").string());
  receipt_begin("k1");
  receipt_finish("k1");
  receipt_append_text("k1", "gone");  // the entry went with the finish
  EXPECT_FALSE(fs::exists(home / "missing"));
}

// A viewer that toggles lock and blank for as long as it likes must not grow
// the entry (and the user's file) without end: 200 lines, then one count.
TEST(Receipt, LinesAreCappedAndTheRestCounted) {
  ScratchDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  const std::string blank = "Blanked this screen so it could not be seen from here.";
  receipt_begin("toggler1");
  for (int i = 0; i < 30'000; ++i) receipt_append_text("toggler1", i % 2 ? blank : kLocked);
  receipt_finish("toggler1");

  const std::string text = slurp(home / std::string(kReceiptFileName));
  std::vector<std::string> lines;
  std::istringstream in(text.substr(receipt_header().size()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u + 200u + 1u) << text.substr(0, 2000);
  EXPECT_EQ(lines[3], "  " + kLocked);
  EXPECT_EQ(lines[202], "  " + blank);
  EXPECT_EQ(lines.back(), "  \xE2\x80\xA6 and 29800 more actions");
}

TEST(Receipt, CapKeepsOrderAndBoundsEachLine) {
  std::vector<std::string> full(kMaxReceiptLines);
  for (size_t i = 0; i < full.size(); ++i) full[i] = "line " + std::to_string(i);
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = full;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  auto last_is = [&](std::string last) {
    std::vector<std::string> all = full;
    all.back() = std::move(last);
    return all;
  };
  const std::string huge(4 * kMaxReceiptLineBytes, 'x');
  const std::string clipped =
      huge.substr(0, kMaxReceiptLineBytes) + "\xE2\x80\xA6 (" + std::to_string(huge.size()) + " bytes)";
  struct Case {
    const char* what;
    std::vector<std::string> appended;
    std::vector<std::string> lines;
    uint64_t more;
  };
  const Case cases[] = {
      {"repeats of the last line still fold at the cap", with({"line 199", "line 199"}),
       last_is("line 199" + kTimes + "3"), 0},
      {"a new line past the cap is counted", with({"new"}), full, 1},
      {"after a count, even a repeat is counted (never folded out of order)", with({"new", "line 199"}), full, 2},
      {"a huge line is cut and still folds", {huge, huge}, {clipped + kTimes + "2"}, 0},
  };
  for (const auto& c : cases) {
    ReceiptLines record;
    for (const auto& line : c.appended) receipt_add_line(record, line);
    EXPECT_EQ(record.lines, c.lines) << c.what;
    EXPECT_EQ(record.more, c.more) << c.what;
  }
}

// What a session changed or copied: each kind's line once, where it first
// happened, files received and sent with their count; the nothing-changed
// line then goes.
TEST(Receipt, NotesAddEachKindOnceAndCountFiles) {
  ScratchDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  receipt_begin("notes000");
  receipt_note("notes000", ReceiptNote::InputUsed);  // from before the restart: gone
  receipt_begin("notes000");
  receipt_append_text("notes000", "Printed a file on this computer.");
  for (int i = 0; i < 3; ++i) receipt_note("notes000", ReceiptNote::FileReceived);
  receipt_note("notes000", ReceiptNote::FolderMade);
  receipt_note("notes000", ReceiptNote::FolderMade);
  receipt_append_text("notes000", kLocked);
  receipt_append_text("notes000", kLocked);  // the fold of a repeated last line stays
  receipt_note("notes000", ReceiptNote::FileSent);
  receipt_note("notes000", ReceiptNote::InputUsed);
  receipt_note("notes000", ReceiptNote::FileReceived);
  receipt_note("notes000", ReceiptNote::InputUsed);
  receipt_note("nobody00", ReceiptNote::InputUsed);
  receipt_finish("notes000");

  EXPECT_EQ(slurp(home / std::string(kReceiptFileName)),
            std::string(receipt_header()) +
                "\n(time unknown)\n  Someone connected to this computer for 0 sec.\n"
                "  Printed a file on this computer.\n"
                "  Copied 4 files to this computer.\n"
                "  Made new folders on this computer.\n"
                "  " + kLocked + kTimes + "2\n"
                "  Copied 1 file from this computer.\n"
                "  Used this keyboard and mouse.\n");
}

// A full record still counts a new kind once among the actions left out,
// and a line it already holds keeps its count up to date.
TEST(Receipt, NotesStayWithinTheCap) {
  ReceiptLines record;
  receipt_add_note(record, ReceiptNote::FileSent);
  for (size_t i = 1; i < kMaxReceiptLines; ++i) receipt_add_line(record, "line " + std::to_string(i));
  for (int i = 0; i < 3; ++i) receipt_add_note(record, ReceiptNote::ClipboardSent);
  receipt_add_note(record, ReceiptNote::FileSent);
  EXPECT_EQ(record.lines.size(), kMaxReceiptLines);
  EXPECT_EQ(record.lines.front(), "Copied 2 files from this computer.");
  EXPECT_EQ(record.more, 1u);
}

// The agent stopping with sessions live: every open entry reaches the file.
TEST(Receipt, FinishAllWritesEveryOpenEntryOnce) {
  ScratchDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  (void)receipt_finish_all();  // whatever other tests left open
  fs::remove(home / std::string(kReceiptFileName));
  receipt_begin("first000");
  receipt_begin("second00");
  receipt_append("second00", kLocked);
  EXPECT_EQ(receipt_finish_all(), 2u);
  EXPECT_EQ(receipt_finish_all(), 0u);
  receipt_append("first000", "after the stop");  // the entry is gone: dropped

  EXPECT_EQ(slurp(home / std::string(kReceiptFileName)),
            std::string(receipt_header()) +
                "\n(time unknown)\n  Someone connected to this computer for 0 sec.\n"
                "  They viewed the screen. Nothing was changed, copied or moved.\n"
                "\n(time unknown)\n  Someone connected to this computer for 0 sec.\n"
                "  " + kLocked + "\n");
}

TEST(Receipt, ConcurrentFinishesWriteOneHeader) {
  ScratchDir dir;
  const fs::path file = dir / "receipt.txt";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { append_receipt_paragraph(file, "\nparagraph " + std::to_string(i) + "\n"); });
  }
  for (auto& t : threads) t.join();
  const std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with(receipt_header()));
  EXPECT_EQ(text.find(receipt_header(), 1), std::string::npos) << text;
  EXPECT_EQ(text.size(), 201u + 8u * 13u);
}

}  // namespace
}  // namespace kelvo::agent
