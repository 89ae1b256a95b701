// Listing, folder statistics, the four file operations and the archives
// they and folder downloads make.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/files/archive.h"
#include "agent/files/archive_beside.h"
#include "agent/files/file_ops.h"
#include "tests/agent/agent_data_links.h"
#include "tests/common/scratch.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test_support::write_file;

// What `unzip` makes of an archive: its entry names in order, and whether
// its test passes.
struct ZipView {
  std::vector<std::string> names;
  bool tested_ok = false;
};

ZipView inspect_zip(const fs::path& zip) {
  ZipView view;
  const std::string list = "unzip -Z1 '" + zip.string() + "' 2>/dev/null";
  if (FILE* pipe = ::popen(list.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string name = line;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name != "Empty zipfile.") view.names.push_back(name);
    }
    ::pclose(pipe);
  }
  const std::string test = "unzip -tqq '" + zip.string() + "' >/dev/null 2>&1";
  view.tested_ok = std::system(test.c_str()) == 0;
  return view;
}

std::string unzip_member(const fs::path& zip, const std::string& name) {
  std::string out;
  const std::string cmd = "unzip -p '" + zip.string() + "' '" + name + "'";
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest()
      : home_("HOME", (scratch_ / "home").string()),
        appdata_("APPDATA", (scratch_ / "home" / ".config").string()),
        tmp_("XDG_RUNTIME_DIR", (scratch_ / "tmp").string()),
        limit_("TQ_MAX_UPLOAD_BYTES", std::nullopt) {
    fs::create_directories(scratch_ / "home");
    fs::create_directories(scratch_ / "tmp");
  }
  fs::path home() const { return scratch_ / "home"; }

  test_support::ScratchDir scratch_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv appdata_;
  test_support::ScopedEnv tmp_;
  test_support::ScopedEnv limit_;
};

TEST_F(FileOpsTest, ListingSortsFoldersFirstCaseInsensitiveAndHidesDotNames) {
  const fs::path dir = home() / "list";
  write_file(dir / "b.txt", "bb");
  write_file(dir / "A", "a");
  fs::create_directories(dir / "c");
  fs::create_directories(dir / ".git");
  fs::create_directory_symlink(dir / "c", dir / "link");
  const json reply = agent::list_directory(dir.string());
  EXPECT_EQ(reply["t"], "ls-result");
  EXPECT_EQ(reply["path"], dir.string());
  EXPECT_EQ(reply["parent"], home().string());
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_EQ(reply["entries"], (json::array({json{{"dir", true}, {"name", "c"}, {"size", 0}},
                                            json{{"dir", false}, {"name", "A"}, {"size", 1}},
                                            json{{"dir", false}, {"name", "b.txt"}, {"size", 2}},
                                            json{{"dir", false}, {"name", "link"}, {"size", (dir / "c").string().size()}}})));
}

TEST_F(FileOpsTest, ListingEdges) {
  const json home_listing = agent::list_directory("");
  EXPECT_EQ(home_listing["path"], home().string());

  const json missing = agent::list_directory((home() / "nope").string());
  EXPECT_EQ(missing["entries"], json::array());
  EXPECT_TRUE(missing["parent"].is_null());
  EXPECT_EQ(missing["error"], "No such file or directory (os error 2)");

  const json root = agent::list_directory("/");
  EXPECT_TRUE(root["parent"].is_null());
  EXPECT_FALSE(root.contains("error"));

  // The agent's data folder stays out of reach.
  fs::create_directories(home() / ".config" / "Kelvo");
  const json agent_dir = agent::list_directory((home() / ".config" / "Kelvo").string());
  EXPECT_EQ(agent_dir["error"], "that path belongs to the agent");
}

TEST_F(FileOpsTest, FolderStatsCountsAndCaps) {
  const fs::path dir = home() / "tree";
  write_file(dir / "a" / "x.txt", "12345");
  write_file(dir / "a" / "b" / "y.txt", "123");
  write_file(dir / "z.txt", "1");
  fs::create_directory_symlink(dir / "a", dir / "link");
  auto stats = agent::folder_stats(dir.string());
  EXPECT_EQ(stats.files, 3u);
  EXPECT_EQ(stats.dirs, 2u);
  EXPECT_EQ(stats.bytes, 9u);
  EXPECT_FALSE(stats.capped);

  auto capped = agent::folder_stats(dir.string(), 4);
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(capped.files + capped.dirs, 4u);
  auto exact = agent::folder_stats(dir.string(), 6);
  EXPECT_FALSE(exact.capped);

  auto missing = agent::folder_stats((dir / "missing").string());
  EXPECT_EQ(missing.files + missing.dirs + missing.bytes, 0u);
  EXPECT_FALSE(missing.capped);
}

TEST_F(FileOpsTest, Mkdir) {
  const std::string base = home().string();
  write_file(home() / "taken", "");
  struct Case {
    std::string name;
    std::string outcome;
    bool ok;
  } cases[] = {
      {"  new\t", "Created folder new", true},
      {"a/b", "that name isn't allowed", false},
      {"a\\b", "that name isn't allowed", false},
      {"   ", "that name isn't allowed", false},
      {"taken", "that folder already exists", false},
      {"new", "that folder already exists", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = agent::file_operation(base, "mkdir", c.name);
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result ? *result : result.error().message(), c.outcome);
  }
  EXPECT_TRUE(fs::is_directory(home() / "new"));
  auto deep = agent::file_operation((home() / "missing").string(), "mkdir", "x");
  EXPECT_FALSE(deep);
  EXPECT_EQ(agent::file_operation(base, "chmod", "x").error().message(), "unknown operation");
}

TEST_F(FileOpsTest, RenameWithinItsFolder) {
  write_file(home() / "old.txt", "x");
  write_file(home() / "other.txt", "y");
  auto renamed = agent::file_operation((home() / "old.txt").string(), "rename", "new.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "Renamed to new.txt");
  EXPECT_TRUE(fs::exists(home() / "new.txt"));
  auto clash = agent::file_operation((home() / "new.txt").string(), "rename", "other.txt");
  EXPECT_EQ(clash.error().message(), "something with that name already exists");
}

TEST_F(FileOpsTest, DeleteMovesIntoTrashUnderFreeNames) {
  for (const char* expected : {"notes.txt", "notes (1).txt", "notes (2).txt"}) {
    write_file(home() / "docs" / "notes.txt", expected);
    auto moved = agent::file_operation((home() / "docs" / "notes.txt").string(), "delete", "");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, "Moved notes.txt to Trash");
    EXPECT_TRUE(fs::exists(home() / ".Trash" / expected));
  }
  EXPECT_FALSE(fs::exists(home() / "docs" / "notes.txt"));
  EXPECT_EQ(agent::file_operation("/", "delete", "").error().message(), "no file name");
  // The agent's own folders, and folders holding them, are not moved.
  fs::create_directories(home() / ".config" / "Kelvo");
  EXPECT_EQ(agent::file_operation((home() / ".config").string(), "delete", "").error().message(),
            "that path belongs to the agent");
  EXPECT_TRUE(fs::exists(home() / ".config" / "Kelvo"));
}

// A data folder reached through a link is lost as surely by moving a folder
// on the way to it as by moving the folder itself.
TEST_F(FileOpsTest, RenameAndDeleteKeepTheDataFolderReachedThroughALink) {
  for (const char* op : {"rename", "delete"}) {
    for (const auto& layout : test_support::agent_data_link_layouts(scratch_ / op)) {
      SCOPED_TRACE(::testing::Message() << op << ", " << layout.layout);
      test_support::ScopedEnv home("HOME", layout.home.string());
      test_support::ScopedEnv appdata("APPDATA", layout.appdata.string());
      auto refused = agent::file_operation(layout.taken.string(), op, "moved");
      EXPECT_EQ(refused ? *refused : refused.error().message(), "that path belongs to the agent");
      EXPECT_TRUE(fs::exists(layout.agent_json()));
      EXPECT_TRUE(agent::file_operation(layout.neighbour.string(), op, "mine")) << "the neighbour is the user's";
    }
  }
}

// The key that protects the agent's secrets is the agent's own data too.
TEST_F(FileOpsTest, TheKeyOfTheSecretsIsOutOfReach) {
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (home() / "data").string());
  const fs::path key_folder = home() / "data" / "kelvo";
  write_file(key_folder / "user.key", std::string(32, 'k'));
  write_file(home() / "data" / "other" / "notes.txt", "mine");
  ASSERT_EQ(::link((key_folder / "user.key").c_str(), (home() / "data" / "other" / "key-link").c_str()), 0);

  EXPECT_EQ(agent::list_directory(key_folder.string())["error"], "that path belongs to the agent");
  for (const fs::path& item : {key_folder, key_folder / "user.key", home() / "data" / "other" / "key-link"}) {
    for (const char* op : {"rename", "delete", "compress"}) {
      auto refused = agent::file_operation(item.string(), op, "moved");
      EXPECT_EQ(refused ? *refused : refused.error().message(), "that path belongs to the agent") << item << " " << op;
    }
  }
  EXPECT_EQ(agent::file_operation((key_folder / "new").string(), "mkdir", "x").error().message(),
            "that path belongs to the agent");
  EXPECT_TRUE(fs::exists(key_folder / "user.key"));
  // An archive of the folders around it leaves it out, and its hard link too.
  auto made = agent::file_operation((home() / "data").string(), "compress", "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(inspect_zip(home() / "data.zip").names, (std::vector<std::string>{"other/", "other/notes.txt"}));
}

TEST_F(FileOpsTest, DeleteAcrossVolumesIsRefused) {
  // /dev/shm is its own file system wherever the test runs.
  test_support::ScratchDir other;
  char tmpl[] = "/dev/shm/kelvo-files-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const fs::path item = fs::path(tmpl) / "far.txt";
  write_file(item, "x");
  struct stat a, b;
  ::stat(tmpl, &a);
  ::stat(home().c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "same volume";
  auto result = agent::file_operation(item.string(), "delete", "");
  EXPECT_EQ(result.error().message(), "cross-volume delete isn't supported here");
  EXPECT_TRUE(fs::exists(item));
  fs::remove_all(tmpl);
}

TEST_F(FileOpsTest, CompressBesideTheItem) {
  write_file(home() / "Photos" / "a.jpg", "AAAA");
  write_file(home() / "Photos.zip", "existing");
  auto made = agent::file_operation((home() / "Photos").string(), "compress", "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "Created Photos (1).zip");
  auto view = inspect_zip(home() / "Photos (1).zip");
  EXPECT_TRUE(view.tested_ok);
  EXPECT_EQ(view.names, std::vector<std::string>{"a.jpg"});
  // A file compresses to an archive of itself alone.
  auto single = agent::file_operation((home() / "Photos" / "a.jpg").string(), "compress", "");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, "Created a.jpg.zip");
  EXPECT_EQ(unzip_member(home() / "Photos" / "a.jpg.zip", "a.jpg"), "AAAA");
  EXPECT_EQ(agent::file_operation("relative-name", "compress", "").error().message(), "no parent directory");
  EXPECT_EQ(agent::file_operation("/", "compress", "").error().message(), "no parent directory");
}

// Every name in a folder, hidden ones included.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileOpsTest, CompressKilledAtAnyStepLeavesNoArchiveOrAWholeOne) {
  using agent::ArchiveStep;
  write_file(home() / "work" / "Big" / "a.bin", std::string(300000, 'a'));
  write_file(home() / "work" / "Big" / "sub" / "b.bin", std::string(1000, 'b'));
  for (bool unnamed : {true, false}) {
    for (ArchiveStep at : {ArchiveStep::Created, ArchiveStep::Packed, ArchiveStep::Flushed, ArchiveStep::Named}) {
      SCOPED_TRACE(::testing::Message() << "unnamed " << unnamed << " step " << static_cast<int>(at));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        agent::ArchiveBesideOptions options;
        options.unnamed_temp = unnamed;
        options.on_step = [at](ArchiveStep step) {
          if (step == at) ::raise(SIGKILL);
        };
        (void)agent::zip_beside(home() / "work" / "Big", home() / "work" / "Big.zip", options);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status));
      std::vector<std::string> left = folder_names(home() / "work");
      std::erase_if(left, [](const std::string& n) { return n.starts_with(".kelvo-zip-"); });
      if (unnamed) {
        EXPECT_EQ(folder_names(home() / "work").size(), left.size()) << "nothing hidden left either";
      }
      if (at == ArchiveStep::Named) {
        EXPECT_EQ(left, (std::vector<std::string>{"Big", "Big.zip"}));
        auto view = inspect_zip(home() / "work" / "Big.zip");
        EXPECT_TRUE(view.tested_ok);
        EXPECT_EQ(view.names.size(), 3u);
      } else {
        EXPECT_EQ(left, std::vector<std::string>{"Big"});
      }
      for (const auto& n : folder_names(home() / "work")) {
        if (n != "Big") fs::remove(home() / "work" / n);
      }
    }
  }
}

TEST_F(FileOpsTest, CompressTakesTheNextNameWhenItsNameIsTakenMeanwhile) {
  write_file(home() / "w" / "Docs" / "d.txt", "ddd");
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    agent::ArchiveBesideOptions options;
    options.unnamed_temp = unnamed;
    options.on_step = [&](agent::ArchiveStep step) {
      if (step == agent::ArchiveStep::Flushed) write_file(home() / "w" / "Docs.zip", "someone else's");
    };
    auto made = agent::zip_beside(home() / "w" / "Docs", home() / "w" / "Docs.zip", options);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->filename(), "Docs (1).zip");
    EXPECT_EQ(test_support::slurp(home() / "w" / "Docs.zip"), "someone else's");
    EXPECT_EQ(unzip_member(*made, "d.txt"), "ddd");
    EXPECT_EQ(folder_names(home() / "w"), (std::vector<std::string>{"Docs", "Docs (1).zip", "Docs.zip"}));
    fs::remove(*made);
    fs::remove(home() / "w" / "Docs.zip");
  }
}

// Sets a file's modification time `old` into the past.
void age_file(const fs::path& path, std::chrono::seconds old) {
  const auto when = std::chrono::system_clock::now() - old;
  const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Where the file system has no unnamed files, a crash leaves the hidden
// archive behind; the next archive made in that folder removes it once it
// is old enough to be no other archive still being written.
TEST_F(FileOpsTest, CompressRemovesHiddenArchivesACrashLeftBehind) {
  const fs::path work = home() / "crash";
  write_file(work / "Big" / "a.bin", std::string(1000, 'a'));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    agent::ArchiveBesideOptions options;
    options.unnamed_temp = false;
    options.on_step = [](agent::ArchiveStep step) {
      if (step == agent::ArchiveStep::Packed) ::raise(SIGKILL);
    };
    (void)agent::zip_beside(work / "Big", work / "Big.zip", options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> names = folder_names(work);
  ASSERT_EQ(names.size(), 2u);
  const std::string crashed = names[0];
  ASSERT_TRUE(crashed.starts_with(".kelvo-zip-") && crashed.ends_with(".part")) << crashed;
  age_file(work / crashed, std::chrono::hours(2));
  // What stays: one being written now, and what only looks like ours.
  write_file(work / ".kelvo-zip-fresh.part", "z");
  write_file(work / ".kelvo-zip-old.txt", "z");
  age_file(work / ".kelvo-zip-old.txt", std::chrono::hours(2));
  fs::create_directories(work / ".kelvo-zip-dir.part");
  write_file(home() / "target", "z");
  fs::create_symlink(home() / "target", work / ".kelvo-zip-link.part");
  age_file(work / ".kelvo-zip-link.part", std::chrono::hours(2));

  auto made = agent::file_operation((work / "Big").string(), "compress", "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(folder_names(work), (std::vector<std::string>{".kelvo-zip-dir.part", ".kelvo-zip-fresh.part",
                                                           ".kelvo-zip-link.part", ".kelvo-zip-old.txt", "Big",
                                                           "Big.zip"}));
}

TEST_F(FileOpsTest, FailedCompressLeavesNothing) {
  write_file(home() / "f" / "q" / "a", std::string(6, 'a'));
  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "5");
  for (bool unnamed : {true, false}) {
    agent::ArchiveBesideOptions options;
    options.unnamed_temp = unnamed;
    auto failed = agent::zip_beside(home() / "f" / "q", home() / "f" / "q.zip", options);
    EXPECT_EQ(failed.error().message(), "archive contents exceed transfer quota");
    EXPECT_EQ(folder_names(home() / "f"), std::vector<std::string>{"q"});
  }
}

TEST_F(FileOpsTest, SweepRemovesOnlyOldDownloadArchives) {
  const fs::path temp = scratch_ / "tmp" / "kelvo";
  fs::create_directories(temp);
  auto age = [&](const std::string& name, std::chrono::hours old) {
    write_file(temp / name, "z");
    const auto when = std::chrono::system_clock::now() - old;
    const timespec times[2] = {{0, UTIME_OMIT},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / name).c_str(), times, 0), 0);
  };
  age("kelvo-old.zip", std::chrono::hours(25));
  age("kelvo-new.zip", std::chrono::hours(23));
  age("other-old.zip", std::chrono::hours(48));
  age("kelvo-old.txt", std::chrono::hours(48));
  fs::create_directories(temp / "kelvo-dir.zip");
  age("kelvo-dir.zip/x", std::chrono::hours(48));
  agent::sweep_download_archives();
  EXPECT_EQ(folder_names(temp), (std::vector<std::string>{"kelvo-dir.zip", "kelvo-new.zip", "kelvo-old.txt",
                                                          "other-old.zip"}));
}

TEST_F(FileOpsTest, ArchiveOrderSkipsAndContents) {
  const fs::path src = home() / "src";
  write_file(src / "a" / "x.txt", "xx");
  write_file(src / "a" / "b" / "y.txt", "yyy");
  write_file(src / ".hidden.txt", "h");
  fs::create_directories(src / ".git" / "objects");
  write_file(src / ".git" / "HEAD", "h");
  fs::create_directories(src / "empty");
  fs::create_symlink(src / "a" / "x.txt", src / "link.txt");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  const fs::path out = scratch_ / "out.zip";
  ASSERT_TRUE(agent::zip_folder_for_download(src, out));
  auto view = inspect_zip(out);
  EXPECT_TRUE(view.tested_ok);
  std::vector<std::string> sorted = view.names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a/", "a/b/", "a/b/y.txt", "a/x.txt", "empty/"}));
  // Within one folder, subfolders' contents come after its own entries.
  auto pos = [&](const std::string& n) { return std::find(view.names.begin(), view.names.end(), n) - view.names.begin(); };
  EXPECT_LT(pos("a/"), pos("a/x.txt"));
  EXPECT_LT(pos("a/x.txt"), pos("a/b/y.txt"));
  EXPECT_LT(pos("a/b/"), pos("a/b/y.txt"));
  EXPECT_EQ(unzip_member(out, "a/b/y.txt"), "yyy");
  // Every entry carries the 1980-01-01 date.
  FILE* pipe = ::popen(("unzip -Z -T '" + out.string() + "' a/x.txt").c_str(), "r");
  char line[512] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, pipe));
  ::pclose(pipe);
  EXPECT_NE(std::string(line).find("19800101.000000"), std::string::npos) << line;
}

TEST_F(FileOpsTest, ArchiveEmptyFolderAndQuota) {
  fs::create_directories(home() / "void");
  ASSERT_TRUE(agent::zip_folder_for_download(home() / "void", scratch_ / "void.zip"));
  auto view = inspect_zip(scratch_ / "void.zip");
  EXPECT_TRUE(view.names.empty());
  EXPECT_EQ(fs::file_size(scratch_ / "void.zip"), 22u);  // the end record alone

  write_file(home() / "q" / "a", std::string(6, 'a'));
  write_file(home() / "q" / "b", std::string(4, 'b'));
  {
    test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "10");
    EXPECT_TRUE(agent::zip_folder_for_download(home() / "q", scratch_ / "q10.zip"));
    EXPECT_TRUE(agent::zip_folder_for_download(home() / "q" / "a", scratch_ / "a10.zip"));
  }
  {
    test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "9");
    auto over = agent::zip_folder_for_download(home() / "q", scratch_ / "q9.zip");
    EXPECT_EQ(over.error().message(), "archive contents exceed transfer quota");
    EXPECT_FALSE(fs::exists(scratch_ / "q9.zip"));
    test_support::ScopedEnv tight("TQ_MAX_UPLOAD_BYTES", "5");
    auto single = agent::zip_folder_for_download(home() / "q" / "a", scratch_ / "a5.zip");
    EXPECT_EQ(single.error().message(), "archive source exceeds transfer quota");
  }
}

TEST_F(FileOpsTest, ArchiveNeverHoldsItselfOrOverwrites) {
  write_file(home() / "self" / "data.txt", "d");
  ASSERT_TRUE(agent::zip_folder_for_download(home() / "self", home() / "self" / "self.zip"));
  EXPECT_EQ(inspect_zip(home() / "self" / "self.zip").names, std::vector<std::string>{"data.txt"});
  // An existing destination is never replaced.
  auto again = agent::zip_folder_for_download(home() / "self", home() / "self" / "self.zip");
  EXPECT_FALSE(again);
  EXPECT_TRUE(inspect_zip(home() / "self" / "self.zip").tested_ok);
}

TEST_F(FileOpsTest, DownloadArchiveNameAndPrivateTemp) {
  write_file(home() / "Music" / "song.mp3", "la");
  auto made = agent::make_download_archive(home() / "Music");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "Music.zip");
  EXPECT_EQ(made->path.filename().string().rfind("kelvo-", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(made->path);

  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "1");
  const auto before = std::distance(fs::directory_iterator(made->path.parent_path()), fs::directory_iterator());
  auto failed = agent::make_download_archive(home() / "Music");
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::distance(fs::directory_iterator(made->path.parent_path()), fs::directory_iterator()), before);
}

}  // namespace
}  // namespace kelvo::test
