// The files channel's dispatcher over a fake channel: what is answered,
// what is dropped, downloads in both modes with their pause and cancel, and
// uploads through the handler.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/files/files_channel.h"
#include "common/crypto.h"
#include "tests/agent/files_channel/fakes.h"
#include "tests/common/scratch.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

rtc::Message text(const json& value) {
  const std::string s = value.is_string() ? value.get<std::string>() : value.dump();
  return rtc::Message{std::vector<uint8_t>(s.begin(), s.end()), true};
}

using test_support::write_file;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : home_("HOME", (scratch_ / "home").string()),
        appdata_("APPDATA", (scratch_ / "home" / ".config").string()),
        tmp_("XDG_RUNTIME_DIR", (scratch_ / "tmp").string()),
        limit_("TQ_MAX_UPLOAD_BYTES", std::nullopt) {
    fs::create_directories(scratch_ / "home");
    fs::create_directories(scratch_ / "tmp");
    fs::create_directories(scratch_ / "store");
    port_ = std::make_shared<FakePort>();
    lifecycle_ = std::make_shared<FakeLifecycle>(scratch_ / "store");
    agent::FilesTimings timings;
    timings.drain_poll = 1ms;
    timings.drain_limit = 200ms;
    context_ = agent::make_files_channel_context("sess0001", port_, agent::UploadServices{lifecycle_, nullptr},
                                                 timings, [notes = notes_](agent::ReceiptNote note) {
                                                   std::lock_guard lock(notes->mu);
                                                   notes->heard.push_back(note);
                                                 });
  }
  ~DispatcherTest() override {
    // Downloads still running end once the channel reads as closed.
    port_->channel_state = rtc::ChannelState::Closed;
    agent::files_channel_closed(context_);
    eventually([&] { return context_->download_gate->available() == 1; }, 2s);
  }

  void handle(rtc::Message message) { run(agent::files_channel_handler(context_, std::move(message))); }
  std::vector<json> ask(const json& request) {
    handle(text(request));
    return port_->take_texts();
  }
  // Waits for the download to end (the gate free again) and returns what it sent.
  std::vector<SentMessage> download(const json& request) {
    handle(text(request));
    EXPECT_TRUE(eventually([&] { return context_->download_gate->available() == 1; }));
    return port_->take();
  }
  fs::path home() const { return scratch_ / "home"; }
  // What the session's receipt heard since the last call.
  std::vector<agent::ReceiptNote> take_notes() {
    std::lock_guard lock(notes_->mu);
    return std::exchange(notes_->heard, {});
  }

  test_support::ScratchDir scratch_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv appdata_;
  test_support::ScopedEnv tmp_;
  test_support::ScopedEnv limit_;
  std::shared_ptr<FakePort> port_;
  std::shared_ptr<FakeLifecycle> lifecycle_;
  std::shared_ptr<agent::FilesChannelContext> context_;
  struct Notes {
    std::mutex mu;
    std::vector<agent::ReceiptNote> heard;
  };
  std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
};

TEST_F(DispatcherTest, DropsWhatIsNotARequest) {
  for (const json& message : {json("not json"), json("[1,2]"), json("{\"t\":\"LS\"}"), json("{\"t\":\"ls \"}"),
                              json("{\"t\":7}"), json("{\"path\":\"/\"}"), json("{\"t\":\"download\",\"path\":5}"),
                              json("{\"t\":\"upload-abort\",\"id\":5}")}) {
    SCOPED_TRACE(message.dump());
    EXPECT_TRUE(ask(message).empty());
  }
  handle(rtc::Message{{}, false});
  EXPECT_TRUE(port_->take().empty());
}

TEST_F(DispatcherTest, AnswersListingStatsAndFileOperations) {
  write_file(home() / "f.txt", "abc");
  auto ls = ask(json{{"t", "ls"}});
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]["path"], home().string());
  EXPECT_EQ(ls[0]["entries"], json::array({json{{"dir", false}, {"name", "f.txt"}, {"size", 3}}}));

  auto stat = ask(json{{"t", "stat"}, {"path", (home() / "nowhere").string()}});
  EXPECT_EQ(stat, std::vector<json>{(json{{"t", "stat-result"}, {"files", 0}, {"dirs", 0}, {"bytes", 0},
                                          {"capped", false}, {"path", (home() / "nowhere").string()}})});
  auto no_path = ask(json{{"t", "stat"}, {"path", 12}});
  EXPECT_EQ(no_path[0]["path"], "");

  auto made = ask(json{{"t", "mkdir"}, {"path", home().string()}, {"name", "d"}, {"id", "x1"}});
  EXPECT_EQ(made, std::vector<json>{(json{{"t", "fileop"}, {"ok", true}, {"message", "Created folder d"}})});
  auto failed = ask(json{{"t", "mkdir"}, {"path", home().string()}, {"name", "a/b"}});
  EXPECT_EQ(failed, std::vector<json>{(json{{"t", "fileop"}, {"ok", false}, {"error", "that name isn't allowed"}})});
}

// What changed or copied something reaches the receipt, once per success;
// what only looked or failed does not.
TEST_F(DispatcherTest, TheReceiptHearsOfWhatWasChangedOrCopied) {
  using agent::ReceiptNote;
  write_file(home() / "f.txt", "abc");
  write_file(home() / "g.txt", "defg");
  const std::string h = home().string();
  struct Step {
    json request;
    std::vector<ReceiptNote> heard;
  } steps[] = {
      {{{"t", "ls"}, {"path", h}}, {}},
      {{{"t", "stat"}, {"path", h}}, {}},
      {{{"t", "mkdir"}, {"path", h}, {"name", "d"}}, {ReceiptNote::FolderMade}},
      {{{"t", "mkdir"}, {"path", h}, {"name", "d"}}, {}},  // it exists
      {{{"t", "rename"}, {"path", h + "/g.txt"}, {"name", "h.txt"}}, {ReceiptNote::Renamed}},
      {{{"t", "compress"}, {"path", h + "/d"}}, {ReceiptNote::Zipped}},
      {{{"t", "delete"}, {"path", h + "/h.txt"}}, {ReceiptNote::Trashed}},
      {{{"t", "delete"}, {"path", h + "/h.txt"}}, {}},  // gone already
      {{{"t", "download"}, {"id", "a"}, {"path", h + "/f.txt"}}, {ReceiptNote::FileSent}},
      {{{"t", "download"}, {"id", "b"}, {"path", h + "/f.txt"}, {"protocol", 2}}, {ReceiptNote::FileSent}},
      {{{"t", "download"}, {"id", "c"}, {"path", h + "/missing"}}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.dump());
    if (step.request["t"] == "download") {
      (void)download(step.request);
    } else {
      (void)ask(step.request);
    }
    EXPECT_EQ(take_notes(), step.heard);
  }

  // A download cut short by a send buffer that never drains copied nothing whole.
  write_file(home() / "slow.bin", pattern(40'000));
  port_->buffered = 8'388'609;
  (void)download(json{{"t", "download"}, {"id", "s"}, {"path", h + "/slow.bin"}});
  EXPECT_EQ(take_notes(), std::vector<ReceiptNote>{});
  port_->buffered = 0;

  const std::string data = pattern(100);
  ask(json{{"t", "upload-begin"}, {"id", "u"}, {"name", "up.bin"}, {"size", data.size()}});
  EXPECT_EQ(take_notes(), std::vector<ReceiptNote>{});
  std::vector<uint8_t> chunk{1};
  chunk.insert(chunk.end(), data.begin(), data.end());
  handle(rtc::Message{chunk, false});
  ASSERT_EQ(port_->take_texts().at(0)["ok"], true);
  EXPECT_EQ(take_notes(), std::vector<ReceiptNote>{ReceiptNote::FileReceived});
}

TEST_F(DispatcherTest, ListingTooLargeForOneMessageBecomesAnError) {
  for (int i = 0; i < 50; ++i) write_file(home() / "big" / fmt::format("file-{:03}.txt", i), "");
  port_->max_message = 1000;
  auto ls = ask(json{{"t", "ls"}, {"path", (home() / "big").string()}});
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0]["entries"], json::array());
  EXPECT_EQ(ls[0]["error"], "the listing of 50 entries is too large to send");
  EXPECT_EQ(ls[0]["path"], (home() / "big").string());
}

TEST_F(DispatcherTest, ChecksummedDownloadOfTwoChunks) {
  const std::string data = pattern(16'000);
  write_file(home() / "two.bin", data);
  auto sent = download(json{{"t", "download"}, {"id", "d1"}, {"path", (home() / "two.bin").string()},
                            {"chunkChecksum", "sha256"}});
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].json(), (json{{"t", "download-begin"}, {"id", "d1"}, {"name", "two.bin"}, {"size", 16'000},
                                  {"offset", 0}, {"protocol", 2}, {"sha256", sha256_hex(data)}}));
  EXPECT_EQ(sent[1].json(), (json{{"t", "download-chunk"}, {"id", "d1"}, {"offset", 0}, {"size", 15'999},
                                  {"last", false}, {"sha256", sha256_hex(data.substr(0, 15'999))}}));
  EXPECT_EQ(sent[2].bytes, std::string(1, '\0') + data.substr(0, 15'999));
  EXPECT_EQ(sent[3].json()["last"], true);
  EXPECT_EQ(sent[4].bytes, std::string(1, '\1') + data.substr(15'999));
  EXPECT_EQ(sent[5].json(), (json{{"t", "download-done"}, {"id", "d1"}, {"sha256", sha256_hex(data)}}));
}

TEST_F(DispatcherTest, ChecksummedDownloadAtTheEnd) {
  write_file(home() / "five.bin", "12345");
  auto sent = download(json{{"t", "download"}, {"id", "d2"}, {"path", (home() / "five.bin").string()},
                            {"offset", 5}, {"protocol", 2}});
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].json()["offset"], 5);
  EXPECT_EQ(sent[1].json(), (json{{"t", "download-chunk"}, {"id", "d2"}, {"offset", 5}, {"size", 0},
                                  {"last", true}, {"sha256", sha256_hex(std::string_view())}}));
  EXPECT_EQ(sent[2].bytes, std::string(1, '\1'));
  EXPECT_EQ(sent[3].json()["t"], "download-done");
}

TEST_F(DispatcherTest, PlainDownloads) {
  write_file(home() / "empty", "");
  auto empty = download(json{{"t", "download"}, {"id", "p0"}, {"path", (home() / "empty").string()},
                             {"chunkChecksum", true}});
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].json(), (json{{"t", "download-begin"}, {"id", "p0"}, {"name", "empty"}, {"size", 0}}));
  EXPECT_EQ(empty[1].bytes, std::string(1, '\1'));

  const std::string data = pattern(15'999);
  write_file(home() / "one.bin", data);
  auto resumed = download(json{{"t", "download"}, {"id", "p1"}, {"path", (home() / "one.bin").string()},
                               {"offset", 15'000}});
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_EQ(resumed[1].bytes, std::string(1, '\0') + data.substr(15'000));
  EXPECT_EQ(resumed[2].bytes, std::string(1, '\1'));
}

TEST_F(DispatcherTest, DownloadErrors) {
  write_file(home() / "ten.bin", "0123456789");
  fs::create_directories(home() / "dir");
  test_support::ScopedEnv limit("TQ_MAX_UPLOAD_BYTES", "9");
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {{{"path", (home() / "ten.bin").string()}}, "download is larger than the 9 B transfer quota"},
      {{{"path", (home() / "missing").string()}}, "No such file or directory (os error 2)"},
      {{{"path", (home() / "dir").string()}, {"offset", 1}},
       "folder archives cannot resume because they are generated on demand"},
      {{{"path", "/dev/null"}}, "not a regular file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    c.request["t"] = "download";
    c.request["id"] = "e";
    auto sent = download(c.request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (json{{"t", "download-error"}, {"id", "e"}, {"error", c.error}}));
  }
  test_support::ScopedEnv wide("TQ_MAX_UPLOAD_BYTES", "10");
  auto beyond = download(json{{"t", "download"}, {"id", "b"}, {"path", (home() / "ten.bin").string()}, {"offset", 11}});
  EXPECT_EQ(beyond.at(0).json()["error"], "resume offset is beyond the end of the file");
  auto at_limit = download(json{{"t", "download"}, {"id", "b"}, {"path", (home() / "ten.bin").string()}});
  EXPECT_EQ(at_limit.back().bytes, std::string(1, '\1'));
}

TEST_F(DispatcherTest, TheDeviceKeyIsNeverDownloadable) {
  write_file(home() / ".config" / "Kelvo" / "agent.json", "{\"secret\":1}");
  auto sent = download(json{{"t", "download"}, {"id", "k"}, {"path", (home() / ".config" / "Kelvo" / "agent.json").string()}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["error"], "that path belongs to the agent");
}

TEST_F(DispatcherTest, FolderDownloadSendsAZipAndRemovesIt) {
  write_file(home() / "Pics" / "a.txt", "hello");
  auto sent = download(json{{"t", "download"}, {"id", "z"}, {"path", (home() / "Pics").string()}, {"protocol", 2}});
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[0].json(), (json{{"t", "download-zipping"}, {"id", "z"}}));
  EXPECT_EQ(sent[1].json()["name"], "Pics.zip");
  EXPECT_EQ(sent.back().json()["t"], "download-done");
  // Nothing of the archive is left in the private temporary folder.
  for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("kelvo-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(DispatcherTest, FullSendBufferPausesThenFails) {
  write_file(home() / "slow.bin", pattern(40'000));
  port_->buffered = 8'388'609;
  auto sent = download(json{{"t", "download"}, {"id", "s"}, {"path", (home() / "slow.bin").string()}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json(), (json{{"t", "download-error"}, {"id", "s"},
                                  {"error", "download send buffer did not drain within 30 seconds"}}));
  // At the threshold itself the chunk may go.
  port_->buffered = 8'388'608;
  auto flowing = download(json{{"t", "download"}, {"id", "s2"}, {"path", (home() / "slow.bin").string()}});
  EXPECT_EQ(flowing.back().bytes, std::string(1, '\1'));
}

TEST_F(DispatcherTest, FileChangedWhileDownloading) {
  context_->timings.drain_limit = 10s;
  struct Case {
    bool truncate;
    json mode;
    std::string error;
  } cases[] = {
      {true, json{{"checksum", "sha256"}}, "file changed or ended during download"},
      {false, json{{"protocol", 2}}, "source file changed while it was downloading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const fs::path file = home() / "changing.bin";
    write_file(file, pattern(2'000'000));
    port_->buffered = 9'000'000;  // held before the first chunk
    json request{{"t", "download"}, {"id", "c"}, {"path", file.string()}};
    request.update(c.mode);
    handle(text(request));
    ASSERT_TRUE(eventually([&] { return !port_->take().empty(); }));  // "download-begin"
    if (c.truncate) {
      fs::resize_file(file, 100);
    } else {
      std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    }
    port_->buffered = 0;
    ASSERT_TRUE(eventually([&] { return context_->download_gate->available() == 1; }));
    auto sent = port_->take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().json(), (json{{"t", "download-error"}, {"id", "c"}, {"error", c.error}}));
  }
}

TEST_F(DispatcherTest, CancelAndReplace) {
  write_file(home() / "big.bin", pattern(100'000));
  context_->timings.drain_limit = 10s;
  port_->buffered = 9'000'000;  // the first download waits for the buffer
  handle(text(json{{"t", "download"}, {"id", "first"}, {"path", (home() / "big.bin").string()}}));
  ASSERT_TRUE(eventually([&] { return context_->download_gate->available() == 0; }));
  ASSERT_TRUE(eventually([&] { return !port_->take().empty(); }));  // its "download-begin"
  // A cancel naming another id, or a number, behaves as the registry says.
  EXPECT_TRUE(ask(json{{"t", "download-cancel"}, {"id", "other"}}).empty());
  EXPECT_EQ(context_->download_gate->available(), 0u);
  // A second request replaces the first, which ends without a word.
  port_->buffered = 0;
  handle(text(json{{"t", "download"}, {"id", "second"}, {"path", (home() / "big.bin").string()}}));
  ASSERT_TRUE(eventually([&] { return context_->download_gate->available() == 1; }));
  auto sent = port_->take();
  // The first, free to go on once the buffer drained, may still have sent a
  // piece before the second request came; the first word is the second's.
  auto first_text = std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.is_text; });
  ASSERT_NE(first_text, sent.end());
  EXPECT_EQ(first_text->json()["id"], "second");
  for (const auto& m : sent) {
    if (m.is_text) {
      EXPECT_NE(m.json()["t"], "download-error");
    }
  }
  EXPECT_FALSE(context_->downloads->cancel_download(std::string("first")));

  port_->buffered = 9'000'000;
  handle(text(json{{"t", "download"}, {"id", "third"}, {"path", (home() / "big.bin").string()}}));
  ASSERT_TRUE(eventually([&] { return !port_->take().empty(); }));
  EXPECT_TRUE(ask(json{{"t", "download-cancel"}, {"id", 7}}).empty());
  ASSERT_TRUE(eventually([&] { return context_->download_gate->available() == 1; }));
  EXPECT_TRUE(port_->take().empty());
}

TEST_F(DispatcherTest, UploadThroughTheHandler) {
  const std::string data = pattern(5000);
  auto ready = ask(json{{"t", "upload-begin"}, {"id", "u"}, {"name", "up.bin"}, {"size", data.size()}});
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (json{{"t", "upload-ready"}, {"id", "u"}, {"rel", "up.bin"}}));
  std::vector<uint8_t> chunk{1};
  chunk.insert(chunk.end(), data.begin(), data.end());
  handle(rtc::Message{chunk, false});
  auto done = port_->take_texts();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true);
  EXPECT_EQ(done[0]["sha256"], sha256_hex(data));

  // Closing the channel pauses a checksummed upload on the blocking pool.
  ask(json{{"t", "upload-begin"}, {"id", "w"}, {"name", "w.bin"}, {"size", 10}, {"resume", true}});
  agent::files_channel_closed(context_);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(context_->upload->mutex);
    return !context_->upload->active;
  }));
  EXPECT_TRUE(lifecycle_->uploads.count("w"));
}

}  // namespace
}  // namespace kelvo::test
