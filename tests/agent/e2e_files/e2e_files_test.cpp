// Files end to end: the real `tq-agent run`, enrolled with and connected to
// the local service, and headless Chromium on the viewer page in files-only
// mode as the viewer on the "files" channel. A 20 MiB file goes up with
// "resume" and "sha256" in protocol-2 chunks, is broken off about half way
// by closing the page (and, in one run, by restarting the agent), and is
// resumed by a new session; a folder comes down as a zip.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/child_process.h"
#include "tests/support/process/line_child.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The whole test runs in a network namespace of its own: loopback plus one
// veth address, since the agent gathers ICE candidates on non-loopback
// addresses only. Entered before main(), while the process has one thread.
std::string enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed (the test runs as root)";
  // Fixed commands, no outside input.
  if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
  if (std::system("ip link add kelvo-fw0 type veth peer name kelvo-fw1") != 0) return "veth pair not created";
  if (std::system("ip addr add 10.79.0.1/24 dev kelvo-fw0 && ip link set kelvo-fw0 up && ip link set kelvo-fw1 up") != 0)
    return "veth address not set";
  return {};
}
const std::string& namespace_error() {
  static const std::string error = enter_namespace();
  return error;
}
[[maybe_unused]] const bool kEntered = (namespace_error(), true);
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr size_t kFileBytes = 20 * 1024 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;  // 41 + 65,536 stays within the browser's 262,144

// A child whose merged output is collected by a thread of its own.
class Watched {
 public:
  Watched(const std::vector<std::string>& argv, LineChildOptions options) : child_(argv, (options.merge_stderr = true, options)) {
    reader_ = std::thread([this] {
      std::string line;
      while (child_.read_line(line)) {
        std::lock_guard lock(mutex_);
        text_ += line + "\n";
      }
    });
  }
  ~Watched() {
    child_.stop();
    reader_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (text().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  LineChild child_;
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

std::string sha256sum(const fs::path& path) {
  ChildResult r = run_child({"/usr/bin/sha256sum", path.string()});
  return r.out.substr(0, 64);
}

class FilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "");
    ASSERT_TRUE(fs::exists(agent_binary())) << "tq-agent is not built";
    ASSERT_TRUE(fs::exists(kService)) << "kelvo-local-service is not built";
    dir_ = make_temp_dir("kelvo-e2e-files-");
    home_ = fs::path(dir_) / "home";
    fs::create_directories(home_);

    const std::string password = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    LineChildOptions service_options;
    service_options.env["KELVO_LOCAL_PASSWORD"] = password;
    service_ = std::make_unique<Watched>(std::vector<std::string>{kService}, service_options);
    ASSERT_TRUE(service_->wait_for("viewer http", 10s)) << service_->text();
    const std::string out = service_->text();
    service_url_ = line_after(out, "service ");
    viewer_url_ = line_after(out, "viewer ");

    ChildOptions enroll;
    enroll.env["APPDATA"] = dir_;
    enroll.env["HOME"] = home_.string();
    enroll.stdin_text = password + "\n";
    ChildResult r = run_child({agent_binary(), "enroll", "--server", service_url_, "--email", "e2e@localhost", "--name",
                               "E2E PC", "--password-stdin"},
                              enroll);
    ASSERT_TRUE(r.exited() && r.exit_code == 0) << r.out << r.err;
    ASSERT_NO_FATAL_FAILURE(start_agent());
  }

  void TearDown() override {
    page_.reset();
    if (std::getenv("KELVO_E2E_SHOW_LOGS") && agent_) std::cerr << agent_->text();
    if (HasFailure()) {
      std::cerr << "--- service ---\n" << service_->text() << "--- agent ---\n" << (agent_ ? agent_->text() : "");
    }
    agent_.reset();
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_agent() {
    const size_t seen = service_->text().size();
    LineChildOptions options;
    options.env = {{"APPDATA", dir_}, {"HOME", home_.string()}, {"TQ_NO_PORTMAP", "1"}, {"NO_COLOR", "1"},
                   {"XDG_RUNTIME_DIR", dir_}};
    agent_ = std::make_unique<Watched>(std::vector<std::string>{agent_binary(), "run"}, options);
    ASSERT_TRUE(service_->wait_for("agent online: E2E PC", 20s, seen)) << service_->text() << agent_->text();
  }

  void open_page() {
    page_ = std::make_unique<LineChild>(std::vector<std::string>{"node", kScript, viewer_url_});
    json ready = read_page(90s);
    ASSERT_EQ(ready.value("t", ""), "ready") << ready.dump();
  }
  json read_page(std::chrono::milliseconds timeout) {
    std::string line;
    if (page_->read_line(line, timeout) != LineChild::Read::Line) return json::object();
    json value = json::parse(line, nullptr, false);
    return value.is_object() ? value : json::object();
  }
  json ask_page(const json& command, std::chrono::milliseconds timeout = 120s) {
    if (!page_->write_line(command.dump())) return json::object();
    return read_page(timeout);
  }
  void close_page() { page_.reset(); }

  fs::path make_source() {
    const fs::path source = fs::path(dir_) / "source.bin";
    std::mt19937_64 random(std::random_device{}());
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(source, std::ios::binary) << bytes;
    return source;
  }

  // Sends half, closes the page, waits for the pause, optionally restarts
  // the agent, then resumes in a new session and checks the result.
  void upload_with_break(bool restart_agent) {
    const fs::path source = make_source();
    const std::string digest = sha256sum(source);
    ASSERT_EQ(digest.size(), 64u);
    const json begin{{"t", "upload-begin"}, {"id", "e2e-upload-1"}, {"name", "big.bin"}, {"rel", "big.bin"},
                     {"size", kFileBytes}, {"resume", true}, {"sha256", digest}, {"mode", "overwrite"}};

    ASSERT_NO_FATAL_FAILURE(open_page());
    ASSERT_EQ(ask_page({{"t", "load"}, {"path", source.string()}}).value("t", ""), "loaded");
    json first = ask_page({{"t", "upload"}, {"begin", begin}, {"chunk", kChunkBytes}, {"stopAfter", kFileBytes / 2}});
    ASSERT_EQ(first["ready"].value("t", ""), "upload-ready") << first.dump();
    EXPECT_EQ(first["ready"]["offset"], 0);
    EXPECT_EQ(first["ready"]["protocol"], 2);
    ASSERT_TRUE(first.value("stopped", false)) << first.dump();
    const uint64_t sent = first["sent"].get<uint64_t>();
    close_page();

    ASSERT_TRUE(agent_->wait_for("upload e2e-upload-1 paused at ", 30s)) << agent_->text();
    if (restart_agent) {
      agent_.reset();
      ASSERT_NO_FATAL_FAILURE(start_agent());
    }

    ASSERT_NO_FATAL_FAILURE(open_page());
    ASSERT_EQ(ask_page({{"t", "load"}, {"path", source.string()}}).value("t", ""), "loaded");
    json second = ask_page({{"t", "upload"}, {"begin", begin}, {"chunk", kChunkBytes}});
    ASSERT_EQ(second["ready"].value("t", ""), "upload-ready") << second.dump();
    const uint64_t resumed_at = second["ready"]["offset"].get<uint64_t>();
    EXPECT_LE(resumed_at, sent);
    EXPECT_GT(resumed_at, 0u) << "a checkpoint of at least 1 MiB was committed before the break";
    EXPECT_TRUE(second["nacks"].empty()) << second.dump();
    const json done = second["done"];
    ASSERT_EQ(done.value("t", ""), "upload-done") << second.dump();
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["bytes"], kFileBytes);
    EXPECT_EQ(done["sha256"], digest);
    EXPECT_EQ(sha256sum(home_ / "big.bin"), digest);
  }

  static inline const std::string kService = std::string(KELVO_BINARY_DIR) + "/tools/local_service/kelvo-local-service";
  static inline const std::string kScript = std::string(KELVO_SOURCE_DIR) + "/tests/agent/e2e_files/files.mjs";

  std::string dir_;
  fs::path home_;
  std::unique_ptr<Watched> service_;
  std::unique_ptr<Watched> agent_;
  std::unique_ptr<LineChild> page_;
  std::string service_url_;
  std::string viewer_url_;
};

TEST_F(FilesEndToEnd, UploadResumesInANewSession) { upload_with_break(false); }

TEST_F(FilesEndToEnd, UploadResumesAfterTheAgentRestarted) { upload_with_break(true); }

TEST_F(FilesEndToEnd, FolderDownloadArrivesAsAValidZip) {
  const fs::path folder = home_ / "Reports";
  fs::create_directories(folder / "q1");
  std::ofstream(folder / "summary.txt") << "all good\n";
  std::ofstream(folder / "q1" / "numbers.csv") << "1,2,3\n";
  std::ofstream(folder / ".secret") << "hidden";

  ASSERT_NO_FATAL_FAILURE(open_page());
  json got = ask_page({{"t", "download"}, {"path", folder.string()}});
  ASSERT_EQ(got.value("t", ""), "downloaded") << got.dump();
  ASSERT_GE(got["texts"].size(), 2u) << got.dump();
  EXPECT_EQ(got["texts"][0]["t"], "download-zipping");
  EXPECT_EQ(got["texts"][1]["t"], "download-begin");
  EXPECT_EQ(got["texts"][1]["name"], "Reports.zip");

  const fs::path zip = fs::path(dir_) / "Reports.zip";
  ChildOptions decode;
  decode.stdin_text = got["data"].get<std::string>();
  ChildResult bytes = run_child({"/usr/bin/base64", "-d"}, decode);
  ASSERT_EQ(bytes.exit_code, 0);
  std::ofstream(zip, std::ios::binary) << bytes.out;
  EXPECT_EQ(run_child({"/usr/bin/unzip", "-t", zip.string()}).exit_code, 0);
  ChildResult listing = run_child({"/usr/bin/unzip", "-Z1", zip.string()});
  EXPECT_NE(listing.out.find("summary.txt\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("q1/\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("q1/numbers.csv\n"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find(".secret"), std::string::npos) << listing.out;
  EXPECT_EQ(run_child({"/usr/bin/unzip", "-p", zip.string(), "q1/numbers.csv"}).out, "1,2,3\n");
}

}  // namespace
}  // namespace kelvo::test
