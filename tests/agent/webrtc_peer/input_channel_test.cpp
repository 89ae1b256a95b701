// The "input" channel of a session built by start_peer_session, with a
// viewer on the real engine over loopback and a fake in place of the input
// side: what reaches the parser, what reaches the injector's queue, and
// that nothing ever comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/webrtc_peer/input_channel.h"
#include "agent/webrtc_peer/peer_start.h"
#include "common/asio.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

using namespace kelvo::test;  // the test runtime: process_runtime(), run(), eventually()

// ------------------------------------------------------------ the fake side

// What the parser was given.
struct ParseCall {
  std::string bytes;
  bool is_text;
  bool paste_allowed;
  bool operator==(const ParseCall&) const = default;
};

// What reached the injector's queue.
struct Queued {
  ParsedInput::Kind kind;
  std::string text;
  bool operator==(const Queued&) const = default;
};

// Stands in for the input side. Its parser turns a text message into an
// input holding that text, or into an atomic paste when the text begins
// with "paste"; binary messages and the text "drop" give nothing. The
// injector's queue is kept here, for the test to read or to drop.
class FakeInputServices : public InputServices {
 public:
  std::optional<ParsedInput> parse_input_message(std::span<const uint8_t> bytes, bool is_text,
                                                 bool paste_allowed) const override {
    std::string text(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(mu_);
      calls_.push_back({text, is_text, paste_allowed});
    }
    if (!is_text || text == "drop") return std::nullopt;
    if (text.rfind("paste", 0) == 0) return ParsedInput::atomic_paste(text);
    return ParsedInput::input(text);
  }

  void spawn_input_injector(QueueReceiver<ParsedInput> queue, uint64_t monitor) override {
    std::lock_guard lock(mu_);
    monitors_.push_back(monitor);
    queue_ = std::move(queue);
  }

  std::vector<ParseCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<uint64_t> monitors() const {
    std::lock_guard lock(mu_);
    return monitors_;
  }
  // Everything queued so far, taken off the queue.
  std::vector<Queued> drain() {
    std::lock_guard lock(mu_);
    while (auto item = queue_.try_recv()) {
      const std::string* text = item->get<std::string>();
      queued_.push_back({item->kind(), text ? *text : "<not a string>"});
    }
    return queued_;
  }
  // Every sender of the injector's queue is gone.
  bool queue_ended() const {
    std::lock_guard lock(mu_);
    return queue_.is_closed();
  }
  // The injector has gone: later sends fail.
  void end_injector() {
    std::lock_guard lock(mu_);
    queue_ = QueueReceiver<ParsedInput>();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<ParseCall> calls_;
  std::vector<uint64_t> monitors_;
  QueueReceiver<ParsedInput> queue_;
  std::vector<Queued> queued_;
};

// ------------------------------------------------- a session and its viewer

// The agent's signal payloads, kept in order.
class SignalLog {
 public:
  SignalSink sink() {
    return [this](nlohmann::json payload) { return record(this, std::move(payload)); };
  }
  // Payloads after the first `seen`; `seen` moves past them.
  std::vector<nlohmann::json> since(size_t& seen) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out(payloads_.begin() + static_cast<std::ptrdiff_t>(seen), payloads_.end());
    seen = payloads_.size();
    return out;
  }

 private:
  static awaitable<Result<void>> record(SignalLog* log, nlohmann::json payload) {
    std::lock_guard lock(log->mu_);
    log->payloads_.push_back(std::move(payload));
    co_return success();
  }
  std::mutex mu_;
  std::vector<nlohmann::json> payloads_;
};

// The answering side: records the channels the agent opens and every
// message that arrives on each.
struct Viewer {
  std::shared_ptr<rtc::PeerConnection> peer;
  std::mutex mu;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;  // as announced
  std::map<std::string, size_t> received;

  std::shared_ptr<rtc::DataChannel> channel(const std::string& label) {
    std::lock_guard lock(mu);
    for (auto& ch : channels) {
      if (ch->label() == label) return ch;
    }
    return nullptr;
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& ch : channels) out.push_back(ch->label());
    return out;
  }
  size_t received_on(const std::string& label) {
    std::lock_guard lock(mu);
    return received[label];
  }
};

// A message handler of the viewer's; not a lambda, so no closure lives in
// the coroutine frame.
awaitable<void> count_message(Viewer* viewer, std::string label) {
  std::lock_guard lock(viewer->mu);
  ++viewer->received[label];
  co_return;
}

// One session with a connected viewer whose "input" channel is open.
struct ConnectedSession {
  SignalLog signals;
  std::shared_ptr<PeerSession> session;
  Viewer viewer;

  ConnectedSession(CapabilitySet caps, std::shared_ptr<InputServices> input, uint64_t monitor = 0,
                   std::function<void(const std::string&, ReceiptNote)> receipt_note = {}) {
    PeerStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.input = std::move(input);
    options.receipt_note = std::move(receipt_note);
    auto started = run(start_peer_session("input-session-full-id", caps, nlohmann::json::array(), signals.sink(),
                                          "full", monitor, options));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    session = *started;

    rtc::Config config;
    config.local_addresses = {"127.0.0.1"};
    config.sctp_port = 5001;  // one process, two associations
    config.accept_remote_channels = true;
    auto made = rtc::PeerConnection::create(config, process_runtime().get_executor());
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    viewer.peer = *made;
    viewer.peer->on_data_channel([v = &viewer](std::shared_ptr<rtc::DataChannel> ch) {
      ch->on_message([v, label = ch->label()](rtc::Message) { return count_message(v, label); });
      std::lock_guard lock(v->mu);
      v->channels.push_back(std::move(ch));
    });
    viewer.peer->on_local_candidate([agent = std::weak_ptr(session->peer)](std::optional<rtc::CandidateInit> c) {
      return add_candidate(agent, std::move(c));
    });

    size_t seen = 0;
    std::string offer;
    for (auto& payload : signals.since(seen)) {
      if (payload.at("kind") == "offer") offer = payload.at("sdp");
    }
    EXPECT_FALSE(offer.empty());
    EXPECT_TRUE(run(viewer.peer->set_remote_description({rtc::Description::Type::Offer, offer})));
    auto answer = run(viewer.peer->create_answer());
    EXPECT_TRUE(answer);
    if (!answer) return;
    EXPECT_TRUE(run(session->peer->set_remote_description(*answer)));
    EXPECT_TRUE(run(viewer.peer->set_local_description(*answer)));

    // The agent's candidates reach the viewer as signalling would carry them.
    const bool open = eventually(
        [&] {
          for (auto& payload : signals.since(seen)) {
            if (payload.at("kind") != "ice") continue;
            const auto& c = payload.at("candidate");
            rtc::CandidateInit init{c.at("candidate"), std::nullopt, std::nullopt};
            if (!c.at("sdpMid").is_null()) init.sdp_mid = c.at("sdpMid").get<std::string>();
            if (!c.at("sdpMLineIndex").is_null()) init.sdp_mline_index = c.at("sdpMLineIndex").get<uint16_t>();
            (void)run(viewer.peer->add_remote_candidate(init));
          }
          auto input = viewer.channel("input");
          return input && input->state() == rtc::ChannelState::Open;
        },
        15s);
    EXPECT_TRUE(open) << "the viewer's \"input\" channel did not open";
  }

  ~ConnectedSession() {
    if (viewer.peer) (void)run(viewer.peer->close());
    if (session) run(close_peer(session->peer));
  }

  static awaitable<void> add_candidate(std::weak_ptr<rtc::PeerConnection> to, std::optional<rtc::CandidateInit> c) {
    if (auto peer = to.lock(); peer && c) (void)co_await peer->add_remote_candidate(*c);
  }

  void send_text(const std::string& text) {
    auto input = viewer.channel("input");
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->send_text(text));
  }
  void send_binary(const std::vector<uint8_t>& bytes) {
    auto input = viewer.channel("input");
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->send_binary(bytes));
  }
};

// ------------------------------------------------------------------- tests

TEST(InputChannel, ParsedMessagesReachTheQueueInOrderAndNothingComesBack) {
  struct Case {
    const char* what;
    CapabilitySet caps;
    bool paste_allowed;
  } cases[] = {
      {"control and clipboard", {.view = true, .control = true, .clipboard = true}, true},
      {"control only", {.view = true, .control = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeInputServices>();
    ConnectedSession s(c.caps, fake);
    ASSERT_TRUE(s.session);
    ASSERT_EQ(fake->monitors(), std::vector<uint64_t>{0});

    s.send_text(R"({"type":"mouse"})");
    s.send_binary({'{', '}'});
    s.send_text("drop");
    s.send_text("paste V");
    for (int i = 0; i < 100; ++i) s.send_text("key " + std::to_string(i));

    std::vector<ParseCall> expected_calls = {{R"({"type":"mouse"})", true, c.paste_allowed},
                                             {"{}", false, c.paste_allowed},
                                             {"drop", true, c.paste_allowed},
                                             {"paste V", true, c.paste_allowed}};
    std::vector<Queued> expected_queue = {{ParsedInput::Kind::Input, R"({"type":"mouse"})"},
                                          {ParsedInput::Kind::AtomicPaste, "paste V"}};
    for (int i = 0; i < 100; ++i) {
      expected_calls.push_back({"key " + std::to_string(i), true, c.paste_allowed});
      expected_queue.push_back({ParsedInput::Kind::Input, "key " + std::to_string(i)});
    }
    ASSERT_TRUE(eventually([&] { return fake->drain().size() == expected_queue.size(); }))
        << fake->drain().size() << " queued";
    EXPECT_EQ(fake->calls(), expected_calls);
    EXPECT_EQ(fake->drain(), expected_queue);

    // The viewer has had time for any reply; none came on "input".
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.viewer.received_on("input"), 0u);
  }
}

TEST(InputChannel, MessagesAfterTheInjectorHasGoneAreDropped) {
  auto fake = std::make_shared<FakeInputServices>();
  ConnectedSession s({.view = true, .control = true, .clipboard = true}, fake);
  ASSERT_TRUE(s.session);
  s.send_text("before");
  ASSERT_TRUE(eventually([&] { return fake->drain().size() == 1; }));

  fake->end_injector();
  s.send_text("after 1");
  s.send_text("paste after");
  s.send_text("after 2");
  ASSERT_TRUE(eventually([&] { return fake->calls().size() == 4; }));
  EXPECT_EQ(fake->calls().back(), (ParseCall{"after 2", true, true}));
  // The session carries on as before: still connected, still nothing back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.session->peer->state(), rtc::PeerState::Connected);
  EXPECT_EQ(s.viewer.received_on("input"), 0u);
}

// The session's receipt hears once that input was used and once that a
// paste put the viewer's clipboard here, and only of what the injector's
// queue took.
TEST(InputChannel, TheReceiptHearsOfInputAndPastesOnce) {
  struct Heard {
    std::mutex mu;
    std::vector<std::pair<std::string, ReceiptNote>> notes;
    std::vector<std::pair<std::string, ReceiptNote>> get() {
      std::lock_guard lock(mu);
      return notes;
    }
  };
  auto connect = [](std::shared_ptr<FakeInputServices> fake, Heard& heard) {
    return std::make_unique<ConnectedSession>(
        CapabilitySet{.view = true, .control = true, .clipboard = true}, fake, 0,
        [&heard](const std::string& key, ReceiptNote note) {
          std::lock_guard lock(heard.mu);
          heard.notes.emplace_back(key, note);
        });
  };
  const std::string key = "input-se";  // the session id's first eight characters
  {
    auto fake = std::make_shared<FakeInputServices>();
    Heard heard;
    auto s = connect(fake, heard);
    ASSERT_TRUE(s->session);
    // Messages are handled one after another: once the closing "drop" is
    // parsed, whatever the ones before it told has been told.
    for (const char* text : {"drop", "key 1", "key 2", "drop"}) s->send_text(text);
    ASSERT_TRUE(eventually([&] { return fake->calls().size() == 4; }));
    EXPECT_EQ(heard.get(), (std::vector<std::pair<std::string, ReceiptNote>>{{key, ReceiptNote::InputUsed}}));
    for (const char* text : {"paste V", "paste W", "key 3", "drop"}) s->send_text(text);
    ASSERT_TRUE(eventually([&] { return fake->calls().size() == 8; }));
    EXPECT_EQ(heard.get(), (std::vector<std::pair<std::string, ReceiptNote>>{
                               {key, ReceiptNote::InputUsed}, {key, ReceiptNote::ClipboardReceived}}));
  }
  {
    // Nothing reached a desktop without an injector.
    auto fake = std::make_shared<FakeInputServices>();
    Heard heard;
    auto s = connect(fake, heard);
    ASSERT_TRUE(s->session);
    fake->end_injector();
    for (const char* text : {"key 1", "paste V", "drop"}) s->send_text(text);
    ASSERT_TRUE(eventually([&] { return fake->calls().size() == 3; }));
    EXPECT_TRUE(heard.get().empty());
  }
}

// The injector lets go of held input once its queue has no sender left: the
// channel's handler must not keep one alive after the channel has closed,
// whichever side closed the connection.
TEST(InputChannel, TheQueueEndsWhenTheConnectionCloses) {
  for (const bool viewer_closes : {true, false}) {
    SCOPED_TRACE(viewer_closes ? "viewer closes" : "host closes");
    auto fake = std::make_shared<FakeInputServices>();
    ConnectedSession s({.view = true, .control = true}, fake);
    ASSERT_TRUE(s.session);
    s.send_text("held");
    ASSERT_TRUE(eventually([&] { return fake->drain().size() == 1; }));
    EXPECT_FALSE(fake->queue_ended());
    if (viewer_closes) {
      (void)run(s.viewer.peer->close());
    } else {
      run(close_peer(s.session->peer));
    }
    // The session still holds its connection, as the session table would.
    EXPECT_TRUE(eventually([&] { return fake->queue_ended(); }, 15s));
  }
}

TEST(InputChannel, WithoutInputServicesTheChannelIsOfferedAndDropsWhatArrives) {
  ConnectedSession s({.view = true, .control = true, .clipboard = true}, nullptr);
  ASSERT_TRUE(s.session);
  auto input = s.viewer.channel("input");
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->init().ordered);
  EXPECT_FALSE(input->init().max_packet_life_time);
  EXPECT_FALSE(input->init().max_retransmits);
  s.send_text(R"({"type":"key","action":"down","code":"KeyA"})");
  s.send_binary({1, 2, 3});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.session->peer->state(), rtc::PeerState::Connected);
  EXPECT_EQ(s.viewer.received_on("input"), 0u);
}

// Only a session with control gets an injector, and only one.
TEST(InputChannel, AnInjectorOnlyWithControl) {
  struct Case {
    const char* what;
    const char* mode;
    CapabilitySet caps;
    uint64_t monitor;
    std::vector<uint64_t> injectors;
  } cases[] = {
      {"view only", "full", {.view = true, .clipboard = true}, 0, {}},
      {"view and control", "full", {.view = true, .control = true}, 1, {1}},
      {"files mode", "files", {.view = true, .control = true, .files = true}, 0, {}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeInputServices>();
    SignalLog signals;
    PeerStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.input = fake;
    auto started =
        run(start_peer_session("injector-count", c.caps, nlohmann::json::array(), signals.sink(), c.mode, c.monitor,
                               options));
    ASSERT_TRUE(started) << c.what << ": " << started.error().message();
    EXPECT_EQ(fake->monitors(), c.injectors) << c.what;
    run(close_peer((*started)->peer));
  }
}

}  // namespace
}  // namespace kelvo::agent
