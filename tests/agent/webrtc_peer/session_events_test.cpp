// The shared ICE socket cell, the peer-connection state handler, ICE
// restarts and the small session tasks, on the real engine over loopback
// where a connection is needed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/webrtc_peer/ice_socket.h"
#include "agent/webrtc_peer/peer_events.h"
#include "agent/webrtc_peer/session_tasks.h"
#include "common/asio.h"
#include "rtc/peer_connection.h"
#include "tests/agent/capture/log_capture.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

using namespace kelvo::test;  // the test runtime: process_runtime(), run(), eventually()

std::shared_ptr<rtc::PeerConnection> make_peer(bool answerer = false) {
  rtc::Config config;
  config.local_addresses = {"127.0.0.1"};
  config.sctp_port = answerer ? 5001 : 5000;
  config.accept_remote_channels = answerer;
  auto made = rtc::PeerConnection::create(config, process_runtime().get_executor());
  if (!made) ADD_FAILURE() << made.error().message();
  return made ? *made : nullptr;
}

// ---------------------------------------------------------------- ICE socket

// Holds a UDP port on 0.0.0.0 for as long as it lives; port 0 takes any.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t free_port() {
  HeldPort held;
  return held.port();
}

TEST(IcePortRange, StartsAtThePortAndStopsAt65535) {
  struct Case {
    uint16_t port;
    uint16_t first, last;
  } cases[] = {{51820, 51820, 51820 + kIcePortRangeSize - 1}, {65535, 65535, 65535}, {65500, 65500, 65535},
               {0, 0, 0}, {1, 1, kIcePortRangeSize}};
  for (const auto& c : cases) {
    auto range = ice_port_range_from(c.port);
    EXPECT_EQ(range.first, c.first) << c.port;
    EXPECT_EQ(range.last, c.last) << c.port;
  }
}

TEST(IcePortPick, LowestFreePortOfTheRange) {
  rtc::Config config;
  apply_ice_ports(config, std::nullopt);
  EXPECT_EQ(config.port_min, 0);
  EXPECT_EQ(config.port_max, 0);

  HeldPort busy;
  const uint16_t p = busy.port();
  // The first port is taken: the next one (free a moment ago) is picked.
  auto picked = pick_ice_port({p, static_cast<uint16_t>(p + 1)});
  if (picked.first != p + 1) GTEST_SKIP() << "port " << p + 1 << " is in use here";
  EXPECT_EQ(picked.last, p + 1);
  // Nothing free: the whole range, for the engine to refuse.
  picked = pick_ice_port({p, p});
  EXPECT_EQ(picked.first, p);
  EXPECT_EQ(picked.last, p);
  apply_ice_ports(config, IcePortRange{p, static_cast<uint16_t>(p + 1)});
  EXPECT_EQ(config.port_min, p + 1);
  EXPECT_EQ(config.port_max, p + 1);
}

TEST(IceSocketCell, FilledOnceWhateverTheOutcome) {
  HeldPort busy;
  const uint16_t free = free_port();
  struct Case {
    const char* what;
    IceSocketSettings settings;
    std::optional<IcePortRange> expected;
    std::string line;
    std::vector<uint16_t> mapped;
  } cases[] = {
      {"mux off", {false, free}, std::nullopt,
       "ice: fixed-port mux off (set TQ_ICE_MUX=1 after `tq-agent netcheck` reports a mapping)", {}},
      {"mux on, port free", {true, free}, ice_port_range_from(free), "ice: muxing all ICE on udp/" + std::to_string(free),
       {free}},
      {"mux on, port in use", {true, busy.port()}, std::nullopt,
       "ice: could not bind udp/" + std::to_string(busy.port()) + " (Address already in use) — using ephemeral ports",
       {}},
  };
  for (const auto& c : cases) {
    IceSocketCell cell;
    test_support::LogCapture log;
    std::vector<uint16_t> mapped;
    PortMappingStarter map = [&mapped](uint16_t port) { mapped.push_back(port); };
    auto first = run(cell.get(map, c.settings));
    EXPECT_EQ(first.has_value(), c.expected.has_value()) << c.what;
    if (first && c.expected) {
      EXPECT_EQ(first->first, c.expected->first) << c.what;
      EXPECT_EQ(first->last, c.expected->last) << c.what;
    }
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    EXPECT_EQ(mapped, c.mapped) << c.what;

    // A later session (after a reconnect too) finds it filled: no line, no
    // bind, no mapping, whatever the environment says now.
    IceSocketSettings changed{!c.settings.mux, static_cast<uint16_t>(c.settings.port + 1)};
    auto again = run(cell.get(map, changed));
    EXPECT_EQ(again.has_value(), first.has_value()) << c.what;
    EXPECT_EQ(log.count("ice: "), 1u) << c.what << "\n" << log.text();
    EXPECT_EQ(mapped, c.mapped) << c.what;
  }
}

TEST(IceSocketCell, ConcurrentFirstSessionsFillItOnce) {
  IceSocketCell cell;
  const uint16_t port = free_port();
  std::atomic<int> mapped{0};
  PortMappingStarter map = [&mapped](uint16_t) { ++mapped; };
  std::vector<std::future<std::optional<IcePortRange>>> gets;
  for (int i = 0; i < 4; ++i) {
    gets.push_back(asio::co_spawn(process_runtime(), cell.get(map, IceSocketSettings{true, port}), asio::use_future));
  }
  for (auto& g : gets) {
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    auto range = g.get();
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, port);
  }
  EXPECT_EQ(mapped.load(), 1);
}

// A session takes the first port of the range; one that overlaps it the next.
TEST(IceSocketCell, SessionsTakeTheLowestFreePort) {
  const uint16_t port = free_port();
  const IcePortRange range{port, static_cast<uint16_t>(port + 3)};
  std::vector<std::shared_ptr<rtc::PeerConnection>> peers;
  std::mutex mu;
  std::vector<std::string> candidates;
  for (int i = 0; i < 2; ++i) {
    rtc::Config config;
    config.local_addresses = {"127.0.0.1"};
    apply_ice_ports(config, range);
    auto made = rtc::PeerConnection::create(config, process_runtime().get_executor());
    ASSERT_TRUE(made) << made.error().message();
    auto peer = *made;
    peer->on_local_candidate([&mu, &candidates](std::optional<rtc::CandidateInit> c) -> awaitable<void> {
      if (c) {
        std::lock_guard lock(mu);
        candidates.push_back(c->candidate);
      }
      co_return;
    });
    ASSERT_TRUE(peer->create_data_channel("video"));
    auto offer = run(peer->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(run(peer->set_local_description(*offer)));
    peers.push_back(peer);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return candidates.size() == peers.size();
    }));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_NE(candidates[0].find(" " + std::to_string(port) + " typ host"), std::string::npos) << candidates[0];
    EXPECT_NE(candidates[1].find(" " + std::to_string(port + 1) + " typ host"), std::string::npos) << candidates[1];
  }
  for (auto& peer : peers) (void)run(peer->close());
}

// ------------------------------------------------------- peer state handler

TEST(PeerStateHandler, FlagsAndKeyframesFollowTheStates) {
  using S = rtc::PeerState;
  struct Case {
    const char* id;
    bool rtp;
    std::vector<S> states;
    std::vector<bool> connected_after;  // the RTP-path connected flag after each state
    std::vector<bool> keyframe_after;   // a keyframe asked for by this state
    size_t connected_lines, reconnected_lines;
  } cases[] = {
      {"rtp-cdc", true, {S::Connecting, S::Connected, S::Disconnected, S::Connected},
       {false, true, false, true}, {false, true, false, true}, 1, 1},
      {"rtp-fail", true, {S::Connected, S::Failed}, {true, false}, {true, false}, 1, 0},
      {"sctp-only", false, {S::Connecting, S::Connected, S::Disconnected, S::Connected},
       {false, false, false, false}, {false, false, false, false}, 0, 0},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    PeerStateWatch watch;
    watch.short_id = c.id;
    watch.connected = std::make_shared<std::atomic<bool>>(false);
    watch.ever_connected = std::make_shared<std::atomic<bool>>(false);
    if (c.rtp) watch.keyframe_request = std::make_shared<std::atomic<bool>>(false);
    for (size_t i = 0; i < c.states.size(); ++i) {
      on_peer_connection_state(watch, c.states[i]);
      EXPECT_EQ(watch.connected->load(), c.connected_after[i]) << c.id << " #" << i;
      const bool asked = watch.keyframe_request && watch.keyframe_request->exchange(false);
      EXPECT_EQ(asked, c.keyframe_after[i]) << c.id << " #" << i;
    }
    const std::string id = c.id;
    EXPECT_EQ(log.count("session " + id + ": RTP path connected — requesting one keyframe"), c.connected_lines) << id;
    EXPECT_EQ(log.count("session " + id + ": RTP path reconnected — requesting one keyframe"), c.reconnected_lines)
        << id;
    EXPECT_EQ(log.count("session " + id + ": peer connection state -> "), c.states.size()) << id;
    EXPECT_TRUE(log.contains("session " + id + ": peer connection state -> connected")) << id;
  }
}

TEST(PeerStateHandler, FailedAndClosedCloseTheConnectionDisconnectedDoesNot) {
  using S = rtc::PeerState;
  struct Case {
    S state;
    bool closes;
  } cases[] = {{S::Disconnected, false}, {S::Failed, true}, {S::Closed, true}};
  for (const auto& c : cases) {
    auto peer = make_peer();
    ASSERT_TRUE(peer);
    PeerStateWatch watch;
    watch.short_id = "closer";
    watch.peer = peer;
    watch.executor = process_runtime().get_executor();
    on_peer_connection_state(watch, c.state);
    if (c.closes) {
      EXPECT_TRUE(eventually([&] { return peer->state() == S::Closed; })) << rtc::to_string(c.state);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_NE(peer->state(), S::Closed);
      (void)run(peer->close());
    }
  }
  // The connection already gone: nothing to close, nothing breaks, and the
  // state is still reported.
  test_support::LogCapture log;
  PeerStateWatch gone;
  gone.short_id = "gone";
  gone.executor = process_runtime().get_executor();
  gone.connected = std::make_shared<std::atomic<bool>>(true);
  gone.keyframe_request = std::make_shared<std::atomic<bool>>(false);
  gone.peer = make_peer();
  ASSERT_TRUE(gone.peer.expired());
  on_peer_connection_state(gone, S::Failed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("session gone: peer connection state -> failed"), 1u) << log.text();
  EXPECT_FALSE(gone.connected->load());
  EXPECT_FALSE(gone.keyframe_request->load());
  EXPECT_EQ(log.count("PANIC"), 0u) << log.text();
}

// --------------------------------------------------------------- ICE restart

// An offerer whose answer is applied, so it may restart ICE.
struct Negotiated {
  std::shared_ptr<rtc::PeerConnection> offerer = make_peer();
  std::shared_ptr<rtc::PeerConnection> answerer = make_peer(true);

  Negotiated() {
    EXPECT_TRUE(offerer->create_data_channel("control"));
    auto offer = run(offerer->create_offer());
    EXPECT_TRUE(offer);
    EXPECT_TRUE(run(offerer->set_local_description(*offer)));
    EXPECT_TRUE(run(answerer->set_remote_description(*offer)));
    auto answer = run(answerer->create_answer());
    EXPECT_TRUE(answer);
    EXPECT_TRUE(run(offerer->set_remote_description(*answer)));
  }
  ~Negotiated() {
    (void)run(offerer->close());
    (void)run(answerer->close());
  }
};

// A signal sink that holds every send until released.
struct GatedSink {
  std::mutex mu;
  std::vector<nlohmann::json> sent;
  std::atomic<bool> open{false};
  std::atomic<bool> fail{false};
  SignalSink sink() {
    return [this](nlohmann::json payload) -> awaitable<Result<void>> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!open.load()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (fail.load()) co_return make_error("connection closed");
      std::lock_guard lock(mu);
      sent.push_back(std::move(payload));
      co_return success();
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

TEST(IceRestart, DuplicatesWhileOneRunsAreCoalesced) {
  Negotiated pair;
  GatedSink gate;
  test_support::LogCapture log;
  IceRestartRequest request{"rst-1", "rst-1-full-id", std::make_shared<AsyncMutex>(), pair.offerer, gate.sink()};
  for (int i = 0; i < 3; ++i) spawn_restart_ice(process_runtime().get_executor(), request);
  ASSERT_TRUE(eventually([&] { return log.count("session rst-1: coalescing duplicate ICE restart request") == 2; }))
      << log.text();
  EXPECT_EQ(gate.count(), 0u);
  gate.open = true;
  ASSERT_TRUE(eventually([&] { return log.contains("session rst-1: issued same-session ICE restart offer"); }));
  ASSERT_EQ(gate.count(), 1u);
  {
    std::lock_guard lock(gate.mu);
    const auto& offer = gate.sent[0];
    EXPECT_EQ(offer.size(), 3u);
    EXPECT_EQ(offer.at("iceRestart"), true);
    EXPECT_EQ(offer.at("kind"), "offer");
    EXPECT_NE(offer.at("sdp").get<std::string>().find("a=ice-ufrag:"), std::string::npos);
  }
  // Once the offer is out, the next request restarts again, answered or not.
  run(restart_ice(request));
  EXPECT_EQ(gate.count(), 2u);
  EXPECT_EQ(log.count("issued same-session ICE restart offer"), 2u);
  EXPECT_EQ(log.count("coalescing duplicate ICE restart request"), 2u);
}

TEST(IceRestart, FailuresAreLoggedAndReleaseTheLock) {
  test_support::LogCapture log;
  GatedSink gate;
  gate.open = true;
  auto lock = std::make_shared<AsyncMutex>();

  // No answer applied yet: the offer cannot be made.
  auto lone = make_peer();
  run(restart_ice({"rst-2", "rst-2-full", lock, lone, gate.sink()}));
  EXPECT_TRUE(log.contains("session rst-2: ICE restart offer failed: ")) << log.text();
  EXPECT_FALSE(lock->is_locked());
  (void)run(lone->close());

  // The signaling connection is gone.
  Negotiated pair;
  gate.fail = true;
  run(restart_ice({"rst-3", "rst-3-full", lock, pair.offerer, gate.sink()}));
  EXPECT_TRUE(log.contains("session rst-3: ICE restart signalling failed: connection closed")) << log.text();
  EXPECT_FALSE(lock->is_locked());

  // The connection was dropped: silently nothing.
  std::weak_ptr<rtc::PeerConnection> dropped;
  run(restart_ice({"rst-4", "rst-4-full", lock, dropped, gate.sink()}));
  EXPECT_FALSE(log.contains("rst-4"));
  EXPECT_FALSE(lock->is_locked());
}

// -------------------------------------------------------------- session tasks

TEST(SendTextTask, SendsAfterTheCallerReturnedAndDropsOnAClosedChannel) {
  auto offerer = make_peer();
  auto answerer = make_peer(true);
  auto channel = offerer->create_data_channel("control");
  ASSERT_TRUE(channel);
  std::mutex mu;
  std::vector<std::string> received;
  answerer->on_data_channel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch->on_message([&](rtc::Message m) -> awaitable<void> {
      std::lock_guard lock(mu);
      received.emplace_back(m.bytes.begin(), m.bytes.end());
      co_return;
    });
  });
  auto forward = [](std::shared_ptr<rtc::PeerConnection> to) {
    return [weak = std::weak_ptr(to)](std::optional<rtc::CandidateInit> c) -> awaitable<void> {
      if (auto peer = weak.lock(); peer && c) (void)co_await peer->add_remote_candidate(*c);
    };
  };
  offerer->on_local_candidate(forward(answerer));
  answerer->on_local_candidate(forward(offerer));
  auto offer = run(offerer->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(run(answerer->set_remote_description(*offer)));
  auto answer = run(answerer->create_answer());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(run(offerer->set_remote_description(*answer)));
  ASSERT_TRUE(run(offerer->set_local_description(*offer)));
  ASSERT_TRUE(run(answerer->set_local_description(*answer)));
  ASSERT_TRUE(eventually([&] { return (*channel)->state() == rtc::ChannelState::Open; }, 15s));

  send_text_task(process_runtime().get_executor(), *channel, R"({"t":"printers"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received, std::vector<std::string>{R"({"t":"printers"})"});
  }

  (void)run(offerer->close());
  send_text_task(process_runtime().get_executor(), *channel, "lost");
  send_text_task(process_runtime().get_executor(), nullptr, "nobody");
  std::this_thread::sleep_for(100ms);
  (void)run(answerer->close());
}

TEST(WaitDisplayRestoration, ReturnsOnceEveryTicketIsAcknowledged) {
  auto a = std::make_shared<MonitorVideoState>(0, false);
  auto b = std::make_shared<MonitorVideoState>(0, false);
  a->restore_acked_epoch = 3;
  b->restore_acked_epoch = 1;

  // Already acknowledged (and the empty list): back after one poll.
  for (std::vector<RestoreTicket> tickets : {std::vector<RestoreTicket>{{a, 3}}, std::vector<RestoreTicket>{}}) {
    auto started = std::chrono::steady_clock::now();
    run(wait_display_restoration(tickets));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
  }

  // b lags: the wait goes on until it catches up.
  auto waiting = asio::co_spawn(process_runtime(), wait_display_restoration({{a, 3}, {b, 2}}, 5ms), asio::use_future);
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  b->restore_acked_epoch = 2;
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kelvo::agent
