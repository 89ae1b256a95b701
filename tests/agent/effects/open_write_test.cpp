// "open", "write", "rename" and "clip" arguments, the tolerant decoder,
// free names, and "open"/"print" against stub xdg-open and lp.

#include "agent/fleet/open_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/fleet/print_ops.h"
#include "tests/agent/agent_data_links.h"
#include "tests/common/scratch.h"

namespace kelvo::agent::fleet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::ScratchDir;

using test_support::slurp;

// A user folder with Downloads, and stub programs first on PATH that record
// their arguments one a line.
class Effects : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(bin_.path());
    stub("xdg-open", "0");
    stub("lp", "0");
  }
  void stub(const std::string& name, const std::string& exit_code, const std::string& extra = "") {
    const fs::path path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (bin_ / name).string()
                        << ".log'\n" << extra << "exit " << exit_code << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string calls(const std::string& name) { return slurp(bin_ / (name + ".log")); }

  ScratchDir home_, bin_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", std::nullopt};
  ScopedEnv path_env_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
};

TEST(Base64, Tolerant) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGVs\r\nbG8"), "hello");
  EXPECT_EQ(base64_decode("aG=VsbG8"), "hello") << "an inner '=' is skipped";
  EXPECT_EQ(base64_decode(""), "");
  for (const char* bad : {"aGVs bG8", "aGVs\tbG8", "aG-s", "aG_s", "aG\xC3\xA9"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Names, SentFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"..\\..\\letter.pdf", "letter.pdf"}, {"a/b/c.txt", "c.txt"}, {"C:report", "report"},
      {"dir/", "file"},                    {"..", "file"},         {"", "file"}};
  for (auto [in, out] : cases) EXPECT_EQ(sent_file_name(in, "file"), out) << in;
}

TEST_F(Effects, OpenLinks) {
  EXPECT_EQ(fleet_op_open({{"url", "  https://example.com/a  "}}), json({{"opened", "https://example.com/a"}}));
  EXPECT_EQ(calls("xdg-open"), "https://example.com/a\n");
  for (const char* bad : {"HTTPS://x", "ftp://x", "", "   ", "-h"}) {
    EXPECT_EQ(fleet_op_open({{"url", bad}}), json({{"error", "only http and https links can be opened"}})) << bad;
  }
  const std::string base = "http://x/";
  EXPECT_TRUE(fleet_op_open({{"url", base + std::string(2000 - base.size(), 'a')}}).contains("opened"));
  EXPECT_EQ(fleet_op_open({{"url", base + std::string(2001 - base.size(), 'a')}}), json({{"error", "link too long"}}));
  EXPECT_EQ(fleet_op_open(json::object()), json({{"error", "nothing to open"}}));
  stub("xdg-open", "4");
  EXPECT_EQ(fleet_op_open({{"url", "https://x"}}), json({{"error", "couldn't open that link"}}));
}

TEST_F(Effects, OpenReceivedFiles) {
  const fs::path downloads = home_ / "Downloads";
  for (const char* name : {"Setup.EXE", "installer.MSI", "data.exe.txt", "noext", "app.AppImage", "x.desktop", "tool"}) {
    std::ofstream(downloads / name) << "x";
  }
  fs::permissions(downloads / "tool", fs::perms::owner_all);
  fs::create_directories(home_ / "Downloads2");
  std::ofstream(home_ / "Downloads2" / "a.txt") << "x";
  fs::create_symlink(home_ / "Downloads2" / "a.txt", downloads / "link.txt");

  const std::pair<const char*, const char*> refused[] = {
      {"Setup.EXE", "exe files are not opened remotely"},
      {"installer.MSI", "msi files are not opened remotely"},
      {"app.AppImage", "appimage files are not opened remotely"},
      {"x.desktop", "desktop files are not opened remotely"},
      {"tool", "executable files are not opened remotely"},
      {"link.txt", "only files Kelvo delivered can be opened"},
      {"missing.txt", "not a file this machine received"},
  };
  for (auto [name, error] : refused) {
    EXPECT_EQ(fleet_op_open({{"path", (downloads / name).string()}}), json({{"error", error}})) << name;
  }
  EXPECT_EQ(fleet_op_open({{"path", (home_ / "Downloads2" / "a.txt").string()}}),
            json({{"error", "only files Kelvo delivered can be opened"}}));
  EXPECT_FALSE(fs::exists(bin_ / "xdg-open.log")) << "nothing refused reaches the opener";
  for (const char* name : {"data.exe.txt", "noext"}) {
    EXPECT_EQ(fleet_op_open({{"url", 5}, {"path", (downloads / name).string()}}),
              json({{"opened", (fs::canonical(downloads) / name).string()}}));
  }
}

TEST_F(Effects, WriteFreeNamesAndLimits) {
  const fs::path downloads = home_ / "Downloads";
  std::ofstream(downloads / "report.pdf") << "old";
  std::ofstream(downloads / "report (1).pdf") << "old";
  auto value = fleet_op_write({{"name", "../report.pdf"}, {"b64", "aGk="}});
  EXPECT_EQ(value, json({{"bytes", 2}, {"path", (downloads / "report (2).pdf").string()}}));
  EXPECT_EQ(slurp(downloads / "report (2).pdf"), "hi");
  EXPECT_EQ(slurp(downloads / "report.pdf"), "old");
  EXPECT_EQ(fleet_op_write({{"b64", ""}})["path"], (downloads / "file").string());
  EXPECT_EQ(fleet_op_write({{"name", ".env"}, {"b64", ""}})["path"], (downloads / ".env").string());
  EXPECT_EQ(fleet_op_write({{"name", ".env"}, {"b64", ""}})["path"], (downloads / ".env (1)").string());

  EXPECT_EQ(fleet_op_write({{"name", "x"}}), json({{"error", "no data"}}));
  EXPECT_EQ(fleet_op_write({{"name", "x"}, {"b64", "a b"}}), json({{"error", "bad data"}}));
  EffectLimits small;
  small.direct_transfer_bytes = 12582912;
  const std::string over(12582913 / 3 * 4 + 4, 'A');
  EXPECT_EQ(fleet_op_write({{"name", "big"}, {"b64", over}}, small),
            json({{"error", "over the 12.0 MB direct-transfer limit; use resumable transfer instead"}}));
  // A write that fails half way (the file size limit) leaves nothing behind.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit one = old;
  one.rlim_cur = 1;
  ::setrlimit(RLIMIT_FSIZE, &one);
  const json failed = fleet_op_write({{"name", "y"}, {"b64", "aGk="}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.value("error", ""), "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(downloads / "y"));
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kelvo-write-")) << entry.path();
  }
}

TEST_F(Effects, Rename) {
  fs::create_directories(home_ / "folder");
  std::ofstream(home_ / "a.txt") << "a";
  std::ofstream(home_ / "taken.txt") << "t";
  EXPECT_EQ(fleet_op_rename({{"name", "x"}}), json({{"error", "no path"}}));
  EXPECT_EQ(fleet_op_rename({{"path", "/etc/hostname"}, {"name", "x"}}),
            json({{"error", "that item is outside your home folder"}}));
  EXPECT_EQ(fleet_op_rename({{"path", (home_ / "nope").string()}, {"name", "x"}}), json({{"error", "not a file"}}));
  EXPECT_EQ(fleet_op_rename({{"path", home_.path().string()}, {"name", "x"}}).value("error", ""),
            "the home folder itself can't be renamed");
  EXPECT_EQ(fleet_op_rename({{"path", (home_ / "a.txt").string()}, {"name", "a/b"}}),
            json({{"error", "that name isn't allowed"}}));
  EXPECT_EQ(fleet_op_rename({{"path", (home_ / "a.txt").string()}, {"name", "taken.txt"}}),
            json({{"error", "something with that name already exists"}}));
  EXPECT_EQ(slurp(home_ / "taken.txt"), "t");
  const fs::path home = fs::canonical(home_.path());
  EXPECT_EQ(fleet_op_rename({{"path", (home_ / "folder").string()}, {"name", "renamed"}}),
            json({{"name", "renamed"}, {"ok", true}, {"path", (home / "renamed").string()}}));
}

TEST_F(Effects, RenameLeavesTheAgentsOwnDataAlone) {
  ScopedEnv appdata("APPDATA", (home_ / ".config").string());
  const fs::path data = home_ / ".config" / "Kelvo";
  fs::create_directories(data / "side-effect-receipts");
  std::ofstream(data / "agent.json") << "{}";
  fs::create_directories(home_ / ".kelvo" / "uploads");
  fs::create_directories(home_ / ".config" / "other");
  fs::create_directory_symlink(data, home_ / "shortcut");
  for (const fs::path& item : {data, data / "agent.json", data / "side-effect-receipts", home_ / ".config",
                               home_ / ".kelvo", home_ / ".kelvo" / "uploads", home_ / "shortcut"}) {
    EXPECT_EQ(fleet_op_rename({{"path", item.string()}, {"name", "moved"}}),
              json({{"error", "the agent's own data can't be renamed"}}))
        << item;
  }
  EXPECT_TRUE(fs::exists(data / "agent.json"));
  EXPECT_TRUE(fs::exists(data / "side-effect-receipts"));
  EXPECT_TRUE(fs::exists(home_ / ".kelvo" / "uploads"));
  // A neighbour of the data folder is the user's own.
  EXPECT_EQ(fleet_op_rename({{"path", (home_ / ".config" / "other").string()}, {"name", "mine"}}).value("ok", false),
            true);
}

// The received-files folder may hold, or be, the agent's own data: nothing
// of it is opened, and no file is written into it.
TEST_F(Effects, OpenAndWriteLeaveTheAgentsOwnDataAlone) {
  ScopedEnv appdata("APPDATA", home_.path().string());
  ScopedEnv data_home("XDG_DATA_HOME", (home_ / "Downloads").string());
  const fs::path key = home_ / "Downloads" / "kelvo" / "user.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << std::string(32, 'k');
  EXPECT_EQ(fleet_op_open({{"path", key.string()}}), json({{"error", "the agent's own data can't be opened"}}));
  EXPECT_EQ(calls("xdg-open"), "");

  fs::remove_all(home_ / "Downloads");
  fs::create_directories(home_ / "Kelvo");
  fs::create_directory_symlink(home_ / "Kelvo", home_ / "Downloads");
  EXPECT_EQ(fleet_op_write({{"name", "a.txt"}, {"b64", "aGk="}}), json({{"error", "the agent's own data can't be written"}}));
  EXPECT_FALSE(fs::exists(home_ / "Kelvo" / "a.txt"));
}

// Renaming a folder on the agent's way to a data folder reached through a
// link loses the data folder as surely as renaming the folder itself.
TEST(RpcRename, KeepsTheDataFolderReachedThroughALink) {
  ScratchDir root;
  for (const auto& layout : test_support::agent_data_link_layouts(root.path())) {
    SCOPED_TRACE(layout.layout);
    ScopedEnv home("HOME", layout.home.string());
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv appdata("APPDATA", layout.appdata.string());
    EXPECT_TRUE(fleet_op_rename({{"path", layout.taken.string()}, {"name", "moved"}}).contains("error"));
    EXPECT_TRUE(fs::exists(layout.agent_json()));
    EXPECT_EQ(fleet_op_rename({{"path", layout.neighbour.string()}, {"name", "mine"}}).value("ok", false), true);
  }
}

TEST(Clip, ArgumentsBeforeTheClipboard) {
  EXPECT_EQ(fleet_op_clip(json::object()), json({{"error", "no text"}}));
  EXPECT_EQ(fleet_op_clip({{"text", 5}}), json({{"error", "no text"}}));
  EXPECT_EQ(fleet_op_clip({{"text", std::string(262145, 'a')}}), json({{"error", "that's too much text for a clipboard"}}));
}

TEST_F(Effects, PrintThroughLp) {
  ScratchDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  const fs::path spool = runtime / "kelvo" / "Kelvo-print";
  EXPECT_EQ(print_spool_dir(), spool);

  json args = {{"name", "..\\..\\letter.pdf"}, {"b64", "JVBERg=="}, {"printer", "Office"}, {"copies", 500}};
  EXPECT_EQ(fleet_op_print(args),
            json({{"detail", "Sent to the printer."}, {"name", "letter.pdf"}, {"ok", true}, {"state", "unknown"}}));
  EXPECT_EQ(fleet_op_print(args)["name"], "letter.pdf");
  EXPECT_EQ(calls("lp"), "-d\nOffice\n-n\n99\n--\n" + (spool / "letter.pdf").string() + "\n-d\nOffice\n-n\n99\n--\n" +
                             (spool / "letter (1).pdf").string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((spool / "letter.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fleet_op_print({{"b64", "JVBERg=="}}).value("name", ""), "document");
  EXPECT_EQ(fleet_op_print(json::object()), json({{"error", "no data"}}));

  stub("lp", "1", "echo '  lp: The printer or class does not exist.  ' >&2\n");
  EXPECT_EQ(fleet_op_print({{"b64", "JVBERg=="}, {"printer", "Nope"}}),
            json({{"error", "lp: The printer or class does not exist."}}));

  // The sweep keeps young files and removes old ones.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(spool / "letter.pdf", now - std::chrono::seconds(3601));
  fs::last_write_time(spool / "letter (1).pdf", now - std::chrono::seconds(3500));
  sweep_print_spool();
  EXPECT_FALSE(fs::exists(spool / "letter.pdf"));
  EXPECT_TRUE(fs::exists(spool / "letter (1).pdf"));
}

TEST_F(Effects, PrintReceivedFile) {
  ScratchDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  std::ofstream(home_ / "Downloads" / "report.pdf") << "%PDF";
  std::vector<json> answers;
  auto send = [&](std::string text) { answers.push_back(json::parse(text)); };

  print_received_file({"Downloads/report.pdf", "", "abcd1234", 2, false}, send);
  print_received_file({"/etc/hostname", "", "abcd1234", 1, false}, send);
  print_received_file({"Downloads/missing.pdf", "", "abcd1234", 1, false}, send);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json({{"info", "Sent to the printer."}, {"ok", true}, {"state", "unknown"}, {"t", "print-result"}}));
  EXPECT_FALSE(answers[1]["ok"].get<bool>()) << "outside home and the spool";
  EXPECT_EQ(answers[2]["error"], (home_ / "Downloads" / "missing.pdf").string() + " is not a file");
  EXPECT_EQ(calls("lp"), "-n\n2\n--\n" + (fs::canonical(home_.path()) / "Downloads" / "report.pdf").string() + "\n");
}

}  // namespace
}  // namespace kelvo::agent::fleet
