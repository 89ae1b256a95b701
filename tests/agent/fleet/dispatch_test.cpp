// The dispatcher's table and argument rules, and the read-only operations on
// this machine's real sources.

#include "agent/fleet/fleet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "agent/fleet/fleet_args.h"
#include "agent/fleet/ops.h"
#include "agent/fleet/printing.h"
#include "common/crypto.h"
#include "tests/common/scratch.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::ScratchDir;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(Dispatch, NamesMatchByteForByte) {
  for (const char* op : {"LS", " ls", "ls ", "", "Stats", "unknown"}) {
    EXPECT_EQ(fleet_rpc_dispatch(op, json::object()), json({{"error", fmt::format("unknown op '{}'", op)}})) << op;
  }
  EXPECT_EQ(fleet_rpc_dispatch("peek", nullptr), json({{"error", "peek isn't supported on this platform yet"}}));
  EXPECT_TRUE(fleet_rpc_dispatch("ps", nullptr).contains("procs"));
}

TEST(Dispatch, SideEffectsRunThroughTheStore) {
  ScratchDir scratch;
  ScopedEnv appdata("APPDATA", scratch.path().string());
  for (const char* op : {"open", "clip", "write", "rename", "kill", "exec", "wake", "print"}) {
    EXPECT_EQ(fleet_rpc_dispatch(op, json::object()).value("error", ""),
              "idempotencyKey is required for remote side effects")
        << op;
  }
  // An argument error is the request's stored result.
  const json no_pid = {{"idempotencyKey", "k"}};
  EXPECT_EQ(fleet_rpc_dispatch("kill", no_pid), json({{"error", "no pid"}}));
  EXPECT_EQ(fleet_rpc_dispatch("kill", no_pid), json({{"error", "no pid"}}));
  EXPECT_TRUE(fs::exists(scratch / "Kelvo" / "side-effect-receipts"));
}

TEST(Arguments, AbsentWhenNotTheRightType) {
  const json args = json::parse(R"({"n":5,"f":5.0,"e":5e0,"neg":-5,"s":"5","t":true,"txt":"x"})");
  EXPECT_EQ(fleet::arg_count(args, "n"), 5u);
  for (const char* name : {"f", "e", "neg", "s", "t", "missing"}) EXPECT_FALSE(fleet::arg_count(args, name)) << name;
  EXPECT_EQ(fleet::arg_bool(args, "t"), true);
  EXPECT_FALSE(fleet::arg_bool(args, "n"));
  EXPECT_EQ(fleet::arg_text(args, "txt"), "x");
  EXPECT_FALSE(fleet::arg_text(args, "n"));
  for (const json& not_object : {json(nullptr), json::array({1}), json("x")}) {
    EXPECT_FALSE(fleet::arg_text(not_object, "txt"));
  }
}

class Files : public ::testing::Test {
 protected:
  ScratchDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", std::nullopt};
  ScratchDir data_;
  ScopedEnv appdata_{"APPDATA", data_.path().string()};
};

std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& item : listing["items"]) out.push_back(item["name"]);
  return out;
}

TEST_F(Files, LsListsFoldersFirstThenNamesIgnoringCase) {
  fs::create_directory(home_ / "b");
  for (const char* name : {"B.txt", "a.txt", ".hidden"}) write(home_ / name, "12345");
  fs::create_symlink("b", home_ / "link");
  for (const json& args : {json::object(), json{{"path", ""}}, json{{"path", 5}}, json(nullptr), json::array()}) {
    const json listing = fleet_rpc_dispatch("ls", args);
    EXPECT_EQ(listing["path"], home_.path().string()) << args.dump();
    EXPECT_EQ(names(listing), (std::vector<std::string>{"b", "a.txt", "B.txt", "link"})) << args.dump();
    EXPECT_EQ(listing["truncated"], false);
  }
  const json listing = fleet_rpc_dispatch("ls", {{"path", home_.path().string()}, {"all", true}});
  EXPECT_EQ(names(listing), (std::vector<std::string>{"b", ".hidden", "a.txt", "B.txt", "link"}));
  const json& dir = listing["items"][0];
  EXPECT_EQ(dir["dir"], true);
  EXPECT_EQ(dir["size"], 0);
  EXPECT_EQ(dir["path"], (home_ / "b").string());
  const json& file = listing["items"][2];
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["dir"], false);
  EXPECT_GT(file["modified"].get<uint64_t>(), 1600000000u);
  EXPECT_EQ(listing["items"][4]["dir"], false) << "a link is never a folder";
}

TEST_F(Files, LsErrors) {
  write(home_ / "f", "x");
  EXPECT_EQ(fleet_rpc_dispatch("ls", {{"path", (home_ / "f").string()}}), json({{"error", "not a folder"}}));
  EXPECT_EQ(fleet_rpc_dispatch("ls", {{"path", (home_ / "missing").string()}}), json({{"error", "not a folder"}}));
  fs::create_directories(data_ / "Kelvo" / "side-effect-receipts");
  EXPECT_TRUE(fleet_rpc_dispatch("ls", {{"path", (data_ / "Kelvo").string()}}).contains("error"));
}

TEST_F(Files, LsTruncatesAtTheLimit) {
  fleet::FleetLimits limits;
  limits.list_items = 20;
  for (int i = 0; i < 20; ++i) write(home_ / fmt::format("f{:02}", i), "");
  json listing = fleet::fleet_op_ls(json::object(), limits);
  EXPECT_EQ(listing["items"].size(), 20u);
  EXPECT_EQ(listing["truncated"], false);
  write(home_ / "zz", "");
  listing = fleet::fleet_op_ls(json::object(), limits);
  EXPECT_EQ(listing["items"].size(), 20u);
  EXPECT_EQ(listing["truncated"], true);
}

TEST_F(Files, NamesThatAreNotUtf8BecomeText) {
  write(home_ / "bad-\xff.txt", "x");
  const json listing = fleet_rpc_dispatch("ls", json::object());
  EXPECT_EQ(names(listing), (std::vector<std::string>{"bad-\xEF\xBF\xBD.txt"}));
  EXPECT_NO_THROW((void)listing.dump());
  const json hits = fleet_rpc_dispatch("search", {{"q", "bad"}});
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_NO_THROW((void)hits.dump());
}

TEST_F(Files, ReadRangesAndWholeFiles) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  const std::string path = (home_ / "data.bin").string();
  write(path, bytes);
  fleet::FleetLimits limits;
  limits.range_read_bytes = 300;
  limits.whole_read_bytes = 1000;

  json r = fleet::fleet_op_read({{"path", path}, {"offset", 100}}, limits);
  EXPECT_EQ(r, json({{"b64", base64_encode(bytes.substr(100, 300))}, {"eof", false}, {"len", 300}, {"name", "data.bin"},
                     {"offset", 100}, {"size", 1000}}));
  r = fleet::fleet_op_read({{"path", path}, {"offset", 900}, {"len", 5000}}, limits);
  EXPECT_EQ(r["len"], 100);
  EXPECT_EQ(r["eof"], true);
  r = fleet::fleet_op_read({{"path", path}, {"offset", 1000}}, limits);
  EXPECT_EQ(r["len"], 0);
  EXPECT_EQ(r["b64"], "");
  EXPECT_EQ(r["eof"], true);
  EXPECT_EQ(fleet::fleet_op_read({{"path", path}, {"offset", 1001}}, limits),
            json({{"error", "offset is past the end of the file"}}));
  r = fleet::fleet_op_read({{"path", path}, {"offset", 0}, {"len", 0}}, limits);
  EXPECT_EQ(r["eof"], false);
  // Without offset, len is ignored and the whole file comes back.
  r = fleet::fleet_op_read({{"path", path}, {"len", 3}}, limits);
  EXPECT_EQ(r, json({{"b64", base64_encode(bytes)}, {"name", "data.bin"}, {"size", 1000}}));

  write(path, bytes + "x");
  EXPECT_EQ(fleet::fleet_op_read({{"path", path}}, limits),
            json({{"error", path + " is larger than the 1000 B transfer limit"}}));
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", home_.path().string()}}), json({{"error", "not a file"}}));
  EXPECT_EQ(fleet_rpc_dispatch("read", json::object()), json({{"error", "not a file"}}));
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", "/dev/null"}}), json({{"error", "not a file"}}));
}

TEST_F(Files, ReadTheDefaultLimitsAndPseudoFiles) {
  const std::string path = (home_ / "big").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(20971521, 'z');
  }
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", path}}),
            json({{"error", path + " is larger than the 20.0 MB transfer limit"}}));
  const json r = fleet_rpc_dispatch("read", {{"path", path}, {"offset", 0}});
  EXPECT_EQ(r["len"], 4194304);
  EXPECT_EQ(r["eof"], false);

  // /proc reports size 0 and still has content.
  const json status = fleet_rpc_dispatch("read", {{"path", "/proc/self/status"}});
  ASSERT_TRUE(status.contains("b64")) << status.dump();
  auto text = base64_decode(status["b64"].get<std::string>());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Name:"), std::string::npos);
  EXPECT_EQ(status["size"], text->size());
  const json range = fleet_rpc_dispatch("read", {{"path", "/proc/self/status"}, {"offset", 0}, {"len", 5}});
  EXPECT_EQ(range["len"], 5);
  EXPECT_EQ(range["eof"], false);
  // The end of a pseudo-file whose content stays put.
  const json comm = fleet_rpc_dispatch("read", {{"path", "/proc/self/comm"}});
  const uint64_t total = comm["size"];
  ASSERT_GT(total, 0u);
  const json at_end = fleet_rpc_dispatch("read", {{"path", "/proc/self/comm"}, {"offset", total}});
  EXPECT_EQ(at_end["len"], 0);
  EXPECT_EQ(at_end["eof"], true);
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", "/proc/self/comm"}, {"offset", total + 100}}),
            json({{"error", "offset is past the end of the file"}}));

  // An empty file reports size 0 too: reading past it is still refused.
  write(home_ / "empty", "");
  const std::string empty = (home_ / "empty").string();
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", empty}, {"offset", 5}}),
            json({{"error", "offset is past the end of the file"}}));
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", empty}, {"offset", 0}, {"len", 0}}),
            json({{"b64", ""}, {"eof", true}, {"len", 0}, {"name", "empty"}, {"offset", 0}, {"size", 0}}));
  EXPECT_EQ(fleet_rpc_dispatch("read", {{"path", empty}}), json({{"b64", ""}, {"name", "empty"}, {"size", 0}}));
}

TEST_F(Files, ReadRefusesTheAgentsOwnData) {
  fs::create_directories(data_ / "Kelvo");
  write(data_ / "Kelvo" / "agent.json", "{}");
  const json r = fleet_rpc_dispatch("read", {{"path", (data_ / "Kelvo" / "agent.json").string()}});
  EXPECT_TRUE(r.contains("error"));
  EXPECT_FALSE(r.contains("b64"));

  // A data folder under the home folder is not searched either.
  ScopedEnv inside_home("APPDATA", (home_ / "appdata").string());
  fs::create_directories(home_ / "appdata" / "Kelvo");
  write(home_ / "appdata" / "Kelvo" / "agent.json", "{}");
  write(home_ / "agent.json.bak", "{}");
  const json hits = fleet_rpc_dispatch("search", {{"q", "agent.json"}});
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_EQ(hits["hits"][0]["name"], "agent.json.bak");
}

// The key that protects the agent's secrets: never listed, read or found,
// nor through a hard link to it.
TEST_F(Files, TheKeyOfTheSecretsIsNeverSentOut) {
  ScopedEnv data_home("XDG_DATA_HOME", (home_ / "data").string());
  const fs::path key_folder = home_ / "data" / "kelvo";
  fs::create_directories(key_folder);
  write(key_folder / "user.key", std::string(32, 'k'));
  write(home_ / "user.key.txt", "mine");
  ASSERT_EQ(::link((key_folder / "user.key").c_str(), (home_ / "key-link").c_str()), 0);
  for (const fs::path& path : {key_folder / "user.key", home_ / "key-link"}) {
    const json r = fleet_rpc_dispatch("read", {{"path", path.string()}});
    EXPECT_TRUE(r.contains("error")) << path;
    EXPECT_FALSE(r.contains("b64")) << path;
  }
  EXPECT_TRUE(fleet_rpc_dispatch("ls", {{"path", key_folder.string()}}).contains("error"));
  const json hits = fleet_rpc_dispatch("search", {{"q", "user.key"}});
  ASSERT_EQ(hits["hits"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["hits"][0]["name"], "user.key.txt");
}

TEST_F(Files, SearchFindsFilesBreadthFirstAndSkipsWhatItShould) {
  fs::create_directories(home_ / "docs" / "deep");
  fs::create_directories(home_ / "node_modules");
  fs::create_directories(home_ / ".git");
  fs::create_directories(home_ / "Report-dir");
  write(home_ / "report.txt", "1");
  write(home_ / "docs" / "REPORT.md", "22");
  write(home_ / "docs" / "deep" / "old-report", "333");
  write(home_ / "node_modules" / "report.js", "x");
  write(home_ / ".git" / "report", "x");
  write(home_ / ".report", "x");

  json r = fleet_rpc_dispatch("search", {{"q", "  RePort \t"}});
  std::vector<std::string> found;
  for (const auto& hit : r["hits"]) found.push_back(hit["name"]);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"REPORT.md", "old-report", "report.txt"}));
  EXPECT_EQ(r["truncated"], false);
  for (const auto& hit : r["hits"]) {
    EXPECT_FALSE(hit.contains("dir"));
    EXPECT_TRUE(hit.contains("path") && hit.contains("size") && hit.contains("modified"));
  }
  // Breadth first: the deepest hit comes last.
  EXPECT_EQ(r["hits"].back()["name"], "old-report");

  r = fleet_rpc_dispatch("search", {{"q", "report"}, {"limit", 1}});
  EXPECT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["truncated"], true);
  r = fleet_rpc_dispatch("search", {{"q", "report"}, {"limit", 0}});
  EXPECT_EQ(r, json({{"hits", json::array()}, {"scanned", 0}, {"truncated", true}}));

  for (const char* q : {" a ", "é", ""}) {
    EXPECT_EQ(fleet_rpc_dispatch("search", {{"q", q}}), json({{"error", "search needs at least two characters"}}))
        << q;
  }
  EXPECT_FALSE(fleet_rpc_dispatch("search", {{"q", "re"}}).contains("error"));
}

TEST_F(Files, SearchCapsTheLimitAt100) {
  for (int i = 0; i < 120; ++i) write(home_ / fmt::format("hit{}", i), "");
  EXPECT_EQ(fleet_rpc_dispatch("search", {{"q", "hit"}, {"limit", 500}})["hits"].size(), 100u);
  EXPECT_EQ(fleet_rpc_dispatch("search", {{"q", "hit"}})["hits"].size(), 40u);
}

TEST(System, ProcessesListThisOne) {
  const json r = fleet_rpc_dispatch("ps", json::object());
  bool found = false;
  for (const auto& p : r["procs"]) {
    EXPECT_TRUE(p["cpu"].is_null());
    EXPECT_TRUE(p["mem"].get<std::string>().ends_with(" K"));
    if (p["pid"] == static_cast<uint64_t>(::getpid())) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(System, StatsHasEveryMember) {
  ScratchDir data;
  ScopedEnv appdata("APPDATA", data.path().string());
  ScopedEnv display("DISPLAY", std::nullopt);
  const json r = fleet_rpc_dispatch("stats", json::object());
  EXPECT_EQ(r["host"], "") << "never enrolled";
  EXPECT_EQ(r["frontApp"], "") << "no display";
  EXPECT_EQ(r["idleSecs"], 0);
  EXPECT_FALSE(r["os"].get<std::string>().empty());
  EXPECT_GT(r["uptimeSecs"].get<uint64_t>(), 0u);
  EXPECT_GT(r["disk"]["totalBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(r["battery"].is_null() || r["battery"].contains("percent"));
  EXPECT_EQ(r.size(), 7u);
}

TEST(Printers, FromLpstatFirstOnPath) {
  ScratchDir bin;
  const fs::path stub = bin / "lpstat";
  write(stub,
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  -e) printf 'Office_Laser\\n  Label \\r\\n\\nPDF\\n' ;;\n"
        "  -d) echo \"system default destination: PDF\" ;;\n"
        "esac\n");
  fs::permissions(stub, fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(fleet_rpc_dispatch("printers", nullptr), json::parse(R"({"printers":[
      {"default":false,"description":"Office_Laser","name":"Office_Laser"},
      {"default":false,"description":"Label","name":"Label"},
      {"default":true,"description":"PDF","name":"PDF"}]})"));

  write(stub, "#!/bin/sh\n[ \"$1\" = -e ] && echo A\nexit 1\n");
  EXPECT_EQ(fleet_rpc_dispatch("printers", nullptr),
            json::parse(R"({"printers":[{"default":false,"description":"A","name":"A"}]})"));

  ScopedEnv no_path("PATH", bin.path().string() + "/none");
  EXPECT_EQ(fleet_rpc_dispatch("printers", nullptr), json::parse(R"({"printers":[]})"));
}

TEST(Printers, ParseTable) {
  EXPECT_TRUE(parse_printer_list("", "").empty());
  auto list = parse_printer_list("a\nb\n", "no system default destination\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].is_default || list[1].is_default);
  list = parse_printer_list("a\nb", "system default destination: b");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].is_default);
}

}  // namespace
}  // namespace kelvo::agent
