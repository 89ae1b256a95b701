// The engine offers to headless Chromium, which answers in a page: the
// channels the session uses, messages both ways, large binary messages, and
// the page closing its connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "../engine/loopback_netns.h"
#include "h264_source.h"
#include "rtc/h264_packetizer.h"
#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "tests/support/process/line_child.h"
#include "tests/support/runtime/engine_runtime.h"

namespace kelvo::rtc::test {
namespace {

// The page's process may be gone when the test writes to it: that write
// must fail, not kill the test.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using json = nlohmann::json;
using namespace std::chrono_literals;

// Everything observed, under one lock.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> from_page;
  std::vector<PeerState> states;
  std::map<std::string, std::vector<Message>> messages;
  std::map<std::string, int> opened, closed;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds t = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, pred);
  }
  // The first line of this type from the page (removed).
  std::optional<json> take(const std::string& type, std::chrono::milliseconds t = 60s) {
    std::optional<json> got;
    wait([&] {
      for (auto it = from_page.begin(); it != from_page.end(); ++it)
        if ((*it)["t"] == type) {
          got = *it;
          from_page.erase(it);
          return true;
        }
      return false;
    }, t);
    return got;
  }
};

std::string text_of(const Message& m) { return std::string(m.bytes.begin(), m.bytes.end()); }

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loopback_netns_error(), "") << "the test needs its own network namespace (run as root)";
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed (scripts/install-deps)";
    ASSERT_EQ(access(KELVO_SOURCE_DIR "/tests/rtc/chromium/node_modules/playwright-core", F_OK), 0)
        << "run npm ci in tests/rtc/chromium";
    kelvo::test::LineChildOptions in_harness;
    in_harness.cwd = KELVO_SOURCE_DIR "/tests/rtc/chromium";
    page_ = std::make_unique<kelvo::test::LineChild>(std::vector<std::string>{"node", "peer.mjs"}, in_harness);
    ASSERT_TRUE(page_->started());
    reader_ = std::thread([this] {
      std::string line;
      while (page_->read_line(line)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j["t"] == "log" || j["t"] == "error") std::cerr << "[page] " << j.dump() << "\n";
        seen_.update([&] { seen_.from_page.push_back(std::move(j)); });
      }
    });
    ASSERT_TRUE(seen_.take("ready")) << "Chromium did not start";
  }

  void TearDown() override {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
    if (pc_) (void)run(pc_->close());
    pc_.reset();
    if (page_) {
      page_->write_line(R"({"t":"quit"})");
      page_->stop();  // kills what is left of it; the reader sees the end
    }
    if (reader_.joinable()) reader_.join();
    page_.reset();
    runtime_.finish();
  }

  template <class T>
  T run(awaitable<T> aw) {
    return runtime_.run(std::move(aw), 60s);
  }

  void make_pc() {
    Config cfg;
    cfg.local_addresses = {"127.0.0.1"};
    auto pc = PeerConnection::create(cfg, io_.get_executor());
    ASSERT_TRUE(pc.ok());
    pc_ = *pc;
    pc_->on_state([this](PeerState s) { seen_.update([&] { seen_.states.push_back(s); }); });
    pc_->on_local_candidate([this](std::optional<CandidateInit> c) -> awaitable<void> {
      if (c) send_to_page({{"t", "ice"}, {"candidate", {{"candidate", c->candidate}, {"sdpMid", *c->sdp_mid}, {"sdpMLineIndex", *c->sdp_mline_index}}}});
      co_return;
    });
  }

  // Offer, the page's answer, trickled candidates, until Connected.
  void negotiate() {
    auto offer = run(pc_->create_offer());
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE(run(pc_->set_local_description(*offer)).ok());
    send_to_page({{"t", "offer"}, {"sdp", offer->sdp}});
    auto answer = seen_.take("answer");
    ASSERT_TRUE(answer) << "no answer from the page";
    auto applied = run(pc_->set_remote_description(Description{Description::Type::Answer, (*answer)["sdp"]}));
    ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << (*answer)["sdp"].get<std::string>();
    // The page's candidates, as they come.
    trickle_ = std::thread([this] {
      while (!stop_.load()) {
        auto c = seen_.take("ice", 100ms);
        if (!c) continue;
        CandidateInit init{(*c)["candidate"]["candidate"], std::string((*c)["candidate"].value("sdpMid", "0")), uint16_t{0}};
        (void)run(pc_->add_remote_candidate(init));
      }
    });

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(seen_.wait([&] {
      return std::find(seen_.states.begin(), seen_.states.end(), PeerState::Connected) != seen_.states.end();
    })) << "not connected";
    std::cout << "[ chromium ] connected "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms after the answer\n";
    last_answer_ = (*answer)["sdp"].get<std::string>();
  }

  void send_to_page(const json& j) {
    std::lock_guard lock(write_mu_);
    page_->write_line(j.dump());
  }

  kelvo::test::EngineRuntime runtime_;
  asio::io_context& io_ = runtime_.io();
  std::unique_ptr<kelvo::test::LineChild> page_;
  std::thread reader_;
  std::mutex write_mu_;
  Seen seen_;
  std::shared_ptr<PeerConnection> pc_;
  std::string last_answer_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

struct Wanted {
  std::string label;
  DataChannelInit init;
};

TEST_F(ChromiumTest, ChromiumAnswersAndEveryChannelCarriesMessages) {
  make_pc();
  if (HasFatalFailure()) return;

  // The session's channels, as the agent creates them.
  DataChannelInit video;
  video.ordered = false;
  video.max_packet_life_time = 200;
  const std::vector<Wanted> wanted = {{"video", video}, {"input", {}}, {"audio", {}}, {"control", {}}, {"files", {}}};
  std::map<std::string, std::shared_ptr<DataChannel>> chans;
  for (const Wanted& w : wanted) {
    auto ch = pc_->create_data_channel(w.label, w.init);
    ASSERT_TRUE(ch.ok());
    const std::string label = w.label;
    (*ch)->on_open([this, label] { seen_.update([&] { seen_.opened[label]++; }); });
    (*ch)->on_close([this, label] { seen_.update([&] { seen_.closed[label]++; }); });
    (*ch)->on_message([this, label](Message m) -> awaitable<void> {
      seen_.update([&] { seen_.messages[label].push_back(std::move(m)); });
      co_return;
    });
    chans[w.label] = *ch;
  }

  negotiate();
  if (HasFatalFailure()) return;

  // Chromium sees each channel with the options we set.
  for (const Wanted& w : wanted) {
    SCOPED_TRACE(w.label);
    std::optional<json> c;
    ASSERT_TRUE(seen_.wait([&] {
      for (auto it = seen_.from_page.begin(); it != seen_.from_page.end(); ++it)
        if ((*it)["t"] == "channel" && (*it)["label"] == w.label) {
          c = *it;
          return true;
        }
      return false;
    }));
    EXPECT_EQ((*c)["ordered"], w.init.ordered);
    if (w.init.max_packet_life_time) EXPECT_EQ((*c)["maxPacketLifeTime"], *w.init.max_packet_life_time);
    else EXPECT_TRUE((*c)["maxPacketLifeTime"].is_null());
    EXPECT_TRUE((*c)["maxRetransmits"].is_null());
    EXPECT_EQ((*c)["protocol"], "");
    EXPECT_EQ((*c)["negotiated"], false);
    EXPECT_EQ((*c)["id"], *chans[w.label]->id());
    // The page greets on each channel.
    ASSERT_TRUE(seen_.wait([&] { return !seen_.messages[w.label].empty(); }));
    EXPECT_EQ(text_of(seen_.messages[w.label].front()), "hello:" + w.label);
    EXPECT_TRUE(seen_.messages[w.label].front().is_text);
  }

  // Text on every channel and binary up to Chromium's 262,144-byte limit,
  // echoed back by the page.
  std::map<std::string, std::vector<Message>> sent;
  for (const Wanted& w : wanted) {
    Message m{{}, true};
    const std::string t = "ping:" + w.label;
    m.bytes.assign(t.begin(), t.end());
    ASSERT_TRUE(chans[w.label]->send_text(t).ok());
    sent[w.label].push_back(m);
  }
  for (size_t size : {size_t{1}, size_t{1200}, size_t{16005}, size_t{65536}, size_t{262144}}) {
    Message m{std::vector<uint8_t>(size), false};
    for (size_t i = 0; i < size; ++i) m.bytes[i] = static_cast<uint8_t>(i * 7 + size);
    ASSERT_TRUE(chans["files"]->send_binary(m.bytes).ok());
    sent["files"].push_back(std::move(m));
  }
  for (const auto& [label, msgs] : sent) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(seen_.wait([&] { return seen_.messages[label].size() >= msgs.size() + 1; }));
    std::lock_guard lock(seen_.mu);
    const auto& got = seen_.messages[label];
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(got[i + 1].is_text, msgs[i].is_text);
      EXPECT_TRUE(got[i + 1].bytes == msgs[i].bytes) << "message " << i << " of " << msgs[i].bytes.size() << " bytes";
    }
  }
  // Every echo is back, so what the engine still holds is only waiting for
  // the page's acknowledgements; it drains without further sends.
  const auto drain_by = std::chrono::steady_clock::now() + 30s;
  while (chans["files"]->buffered_amount() != 0 && std::chrono::steady_clock::now() < drain_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(chans["files"]->buffered_amount(), 0u);

  // The page closes its connection: the engine notices and closes every channel.
  const auto close_start = std::chrono::steady_clock::now();
  send_to_page({{"t", "close"}});
  ASSERT_TRUE(seen_.wait([&] {
    return std::find(seen_.states.begin(), seen_.states.end(), PeerState::Closed) != seen_.states.end() ||
           std::find(seen_.states.begin(), seen_.states.end(), PeerState::Failed) != seen_.states.end();
  }, 30s)) << "the engine did not notice the page closing";
  std::cout << "[ chromium ] page close noticed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - close_start).count()
            << " ms\n";
  ASSERT_TRUE(seen_.wait([&] {
    for (const Wanted& w : wanted)
      if (seen_.closed[w.label] != 1) return false;
    return true;
  }, 10s));
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

struct Feedback {
  std::atomic<int> pli{0}, fir{0}, remb{0}, nack{0}, rr{0};
  std::atomic<uint64_t> last_remb{0};
};

TEST_F(ChromiumTest, ChromiumDecodesH264AndItsFeedbackReachesTheSender) {
  make_pc();
  if (HasFatalFailure()) return;
  auto added = pc_->add_track(TrackInfo{});  // profile-level-id 42e01f
  ASSERT_TRUE(added.ok());
  auto sender = *added;
  auto ch = pc_->create_data_channel("input", {});
  ASSERT_TRUE(ch.ok());
  negotiate();
  if (HasFatalFailure()) return;
  ASSERT_NE(last_answer_.find("m=video 9"), std::string::npos) << last_answer_;
  for (int i = 0; i < 200 && !sender->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender->bound());

  auto feedback = std::make_shared<Feedback>();
  // Parameters, not captures: the coroutine outlives this lambda object.
  auto reader = [](std::shared_ptr<RtpSender> sender, std::shared_ptr<Feedback> feedback) -> awaitable<void> {
    for (;;) {
      auto batch = co_await sender->read_rtcp();
      if (!batch) co_return;
      for (const RtcpPacket& p : *batch) {
        if (std::holds_alternative<rtcp::PictureLossIndication>(p)) feedback->pli++;
        if (std::holds_alternative<rtcp::FullIntraRequest>(p)) feedback->fir++;
        if (std::holds_alternative<rtcp::Nack>(p)) feedback->nack++;
        if (std::holds_alternative<rtcp::ReceiverReport>(p)) feedback->rr++;
        if (auto* r = std::get_if<rtcp::Remb>(&p)) {
          feedback->remb++;
          feedback->last_remb = r->bitrate;
        }
      }
    }
  };
  asio::co_spawn(io_, reader(sender, feedback), asio::detached);

  H264Source source(320, 240, 30);
  ASSERT_TRUE(source.ok());
  h264::Packetizer packetizer;
  h264::PacketList packets;
  uint16_t seq = 4000;
  uint32_t timestamp = 0;
  auto send_frame = [&] {
    auto au = source.next();
    if (au.empty()) return;
    ASSERT_TRUE(packetizer.packetize_rtp(au, h264::RtpStamp{seq, timestamp, 0, 96}, packets).ok());
    for (size_t i = 0; i < packets.size(); ++i) {
      auto n = sender->write(packets[i]);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, packets[i].size());
    }
    seq = static_cast<uint16_t>(seq + packets.size());
    timestamp += 3000;
  };
  auto stats = [&]() -> json {
    send_to_page({{"t", "stats"}});
    auto got = seen_.take("stats", 5s);
    return got && !(*got)["video"].is_null() ? (*got)["video"] : json::object();
  };

  // The stream starts without its key frame, so Chromium must ask for one.
  (void)source.next();

  // Until Chromium has decoded a second of video and sent its feedback.
  json video;
  int pli_answered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 600; ++frame) {
    if (feedback->pli + feedback->fir > pli_answered) {
      pli_answered = feedback->pli + feedback->fir;
      source.force_key_frame();
    }
    send_frame();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(33ms);
    if (frame % 15 == 14) {
      video = stats();
      if (video.value("framesDecoded", 0) >= 30 && feedback->remb > 0 && feedback->rr > 0 && pli_answered > 0) break;
    }
  }
  std::cout << "[ chromium ] video stats " << video.dump() << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms; pli " << feedback->pli << " fir " << feedback->fir << " remb " << feedback->remb << " ("
            << feedback->last_remb << " bit/s) rr " << feedback->rr << "\n";
  EXPECT_GE(video.value("framesDecoded", 0), 30);
  EXPECT_EQ(video.value("frameWidth", 0), 320);
  EXPECT_GT(feedback->remb.load(), 0) << "goog-remb offered without transport-cc: Chromium reports REMB";
  EXPECT_GT(feedback->rr.load(), 0);
  EXPECT_GT(pli_answered, 0) << "no key frame request for a stream without one";

  // Lose one frame's packets: Chromium NACKs them and the history answers.
  pc_->drop_outgoing_for_test(true);
  std::this_thread::sleep_for(30ms);
  send_frame();
  std::this_thread::sleep_for(30ms);
  pc_->drop_outgoing_for_test(false);
  std::this_thread::sleep_for(30ms);
  for (int frame = 0; frame < 90 && (feedback->nack == 0 || sender->retransmitted() == 0); ++frame) {
    send_frame();
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_GT(feedback->nack.load(), 0);
  EXPECT_GT(sender->retransmitted(), 0u);
  for (int i = 0; i < 10; ++i) {
    send_frame();
    std::this_thread::sleep_for(33ms);
  }
  video = stats();
  std::cout << "[ chromium ] after loss " << video.dump() << ", retransmitted " << sender->retransmitted() << "\n";
  EXPECT_GT(video.value("nackCount", 0), 0);

  ASSERT_TRUE(run(pc_->close()).ok());
  EXPECT_FALSE(sender->write(packets[0]).ok());
}

// Chromium answers each restart offer while media flows: first one restart,
// then two offered back to back, as two restart requests from a viewer
// produce them, before either answer has come back.
TEST_F(ChromiumTest, IceRestartKeepsChromiumDecoding) {
  make_pc();
  if (HasFatalFailure()) return;
  auto sender = *pc_->add_track(TrackInfo{});
  // Shared: the handler may still run while the connection closes after the test body.
  auto ice_states = std::make_shared<std::vector<IceState>>();
  auto& ice = *ice_states;
  pc_->on_ice_state([this, ice_states](IceState s) { seen_.update([&] { ice_states->push_back(s); }); });
  negotiate();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 200 && !sender->bound(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender->bound());

  H264Source source(320, 240, 30);
  h264::Packetizer packetizer;
  h264::PacketList packets;
  uint16_t seq = 1;
  uint32_t timestamp = 0;
  auto frames = [&](int n) {
    for (int f = 0; f < n; ++f) {
      auto au = source.next();
      if (!au.empty() && packetizer.packetize_rtp(au, h264::RtpStamp{seq, timestamp, 0, 96}, packets).ok()) {
        for (size_t i = 0; i < packets.size(); ++i) (void)sender->write(packets[i]);
        seq = static_cast<uint16_t>(seq + packets.size());
      }
      timestamp += 3000;
      std::this_thread::sleep_for(33ms);
    }
  };
  auto decoded = [&] {
    send_to_page({{"t", "stats"}});
    auto got = seen_.take("stats", 5s);
    return got && !(*got)["video"].is_null() ? (*got)["video"].value("framesDecoded", 0) : 0;
  };
  // `offers` restart offers set and sent, then every answer applied in turn;
  // ICE must check again and connect on the last credentials.
  auto restart = [&](int offers) {
    size_t mark;
    {
      std::lock_guard lock(seen_.mu);
      mark = ice.size();
    }
    for (int i = 0; i < offers; ++i) {
      auto offer = run(pc_->create_offer(true));
      ASSERT_TRUE(offer.ok()) << offer.error().message();
      ASSERT_TRUE(run(pc_->set_local_description(*offer)).ok());
      send_to_page({{"t", "offer"}, {"sdp", offer->sdp}});
    }
    for (int i = 0; i < offers; ++i) {
      auto answer = seen_.take("answer");
      ASSERT_TRUE(answer) << "no answer to restart offer " << i + 1;
      auto applied = run(pc_->set_remote_description(Description{Description::Type::Answer, (*answer)["sdp"]}));
      ASSERT_TRUE(applied.ok()) << "answer " << i + 1 << " of " << offers << ": " << applied.error().message();
    }
    frames(60);
    ASSERT_TRUE(seen_.wait([&] {
      bool checking = false;
      for (size_t i = mark; i < ice.size(); ++i) {
        if (ice[i] == IceState::Checking) checking = true;
        if (checking && (ice[i] == IceState::Connected || ice[i] == IceState::Completed)) return true;
      }
      return false;
    }, 10s)) << "ICE did not connect again after " << offers << " restart offer(s); states: " << [&] {
      std::lock_guard lock(seen_.mu);
      std::string all;
      for (IceState s : ice) all += std::string(to_string(s)) + " ";
      return all;
    }();
  };

  frames(30);
  const int before = decoded();
  ASSERT_GT(before, 0);
  restart(1);
  if (HasFatalFailure()) return;
  const int after_one = decoded();
  restart(2);
  if (HasFatalFailure()) return;
  const int after_two = decoded();
  std::cout << "[ chromium ] frames decoded " << before << " before the ICE restarts, " << after_one
            << " after one, " << after_two << " after two more\n";
  EXPECT_GE(after_one, before + 30);
  EXPECT_GE(after_two, after_one + 30);
  EXPECT_EQ(pc_->state(), PeerState::Connected);
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(std::find(seen_.states.begin(), seen_.states.end(), PeerState::Failed) == seen_.states.end());
}

TEST_F(ChromiumTest, RejectedProfileKeepsChannelsAndWritesZero) {
  make_pc();
  if (HasFatalFailure()) return;
  TrackInfo high;
  high.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640033";
  auto sender = *pc_->add_track(high);
  auto ch = pc_->create_data_channel("input", {});
  ASSERT_TRUE(ch.ok());
  (*ch)->on_message([this](Message m) -> awaitable<void> {
    seen_.update([&] { seen_.messages["input"].push_back(std::move(m)); });
    co_return;
  });
  negotiate();
  if (HasFatalFailure()) return;
  ASSERT_NE(last_answer_.find("m=video 0"), std::string::npos) << last_answer_;
  // The page greets on the channel; it echoes what we send.
  ASSERT_TRUE(seen_.wait([&] { return !seen_.messages["input"].empty(); }));
  H264Source source(320, 240, 30);
  auto au = source.next();
  h264::Packetizer packetizer;
  h264::PacketList packets;
  ASSERT_TRUE(packetizer.packetize_rtp(au, h264::RtpStamp{1, 0, 0, 96}, packets).ok());
  auto n = sender->write(packets[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace kelvo::rtc::test
