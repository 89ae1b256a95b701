// Sessions started from one strand, as the message pump starts them, on a
// runtime of two threads, their answers and candidates handed to the
// message handler's session hooks on that strand: each session's connection
// and channel handlers run on a strand of their own, so a handler that
// blocks holds up its own session only, never the pump nor another session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/program/admission.h"
#include "agent/program/approvals.h"
#include "agent/webrtc_peer/peer_start.h"
#include "common/asio.h"
#include "tests/agent/program/online/test_support.h"
#include "tests/support/runtime/engine_runtime.h"
#include "tests/support/runtime/observed.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The agent's offer and candidates, the candidates kept until the viewer
// can take them.
struct Trickle {
  std::mutex mu;
  std::promise<std::string> offer;
  std::vector<rtc::CandidateInit> early;
  std::shared_ptr<rtc::PeerConnection> viewer;
};

rtc::CandidateInit candidate_of(const json& c) {
  rtc::CandidateInit init;
  init.candidate = c.value("candidate", "");
  if (c.contains("sdpMid") && c["sdpMid"].is_string()) init.sdp_mid = c["sdpMid"].get<std::string>();
  if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_unsigned())
    init.sdp_mline_index = c["sdpMLineIndex"].get<uint16_t>();
  return init;
}

awaitable<Result<void>> trickle_signal(std::shared_ptr<Trickle> trickle, json payload) {
  std::shared_ptr<rtc::PeerConnection> viewer;
  rtc::CandidateInit candidate;
  {
    std::lock_guard lock(trickle->mu);
    if (payload.value("kind", "") == "offer") {
      trickle->offer.set_value(payload.at("sdp").get<std::string>());
      co_return success();
    }
    if (payload.value("kind", "") != "ice") co_return success();
    candidate = candidate_of(payload.at("candidate"));
    if (!trickle->viewer) {
      trickle->early.push_back(std::move(candidate));
      co_return success();
    }
    viewer = trickle->viewer;
  }
  (void)co_await viewer->add_remote_candidate(std::move(candidate));
  co_return success();
}

// What the pump does with one "signal" message.
awaitable<void> pump_signal(std::shared_ptr<SessionHooks> hooks, MessageContext* context, Signal message) {
  co_await hooks->signal(std::move(message), *context);
}

json ice_payload(const std::optional<rtc::CandidateInit>& c) {
  json candidate = {{"candidate", c ? c->candidate : std::string()},
                    {"sdpMid", c && c->sdp_mid ? json(*c->sdp_mid) : json(nullptr)},
                    {"sdpMLineIndex", c && c->sdp_mline_index ? json(*c->sdp_mline_index) : json(nullptr)}};
  return {{"kind", "ice"}, {"candidate", std::move(candidate)}};
}

awaitable<void> start_on(std::string id, SignalSink sink, PeerStartOptions options,
                         std::shared_ptr<std::promise<Result<std::shared_ptr<PeerSession>>>> out) {
  // Named: GCC 12 destroys temporaries in a co_await operand twice.
  CapabilitySet files_only{.files = true};
  json no_ice_servers = json::array();
  std::string mode = "files";
  auto start = start_peer_session(std::move(id), files_only, std::move(no_ice_servers), std::move(sink),
                                  std::move(mode), 0, std::move(options));
  auto started = co_await std::move(start);
  out->set_value(std::move(started));
}

// A gate a handler waits at; opened at the latest when the test ends.
class Gate {
 public:
  ~Gate() { open(); }
  void wait() { opened_.wait(); }
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

class SessionStrands : public ::testing::Test {
 protected:
  struct Opened {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<rtc::PeerConnection> viewer;
    std::shared_ptr<rtc::DataChannel> files;  // the viewer's end
  };

  void TearDown() override {
    gate_.open();
    for (auto& o : opened_) {
      (void)runtime_.run(close_peer(o.session->peer));
      (void)runtime_.run(o.viewer->close());
    }
    opened_.clear();
    run_on_pump([](SessionTable* table) -> awaitable<void> {
      table->clear();
      co_return;
    }(&sessions_));
    runtime_.finish();
  }

  // Runs `task` on the pump's strand and waits for it.
  void run_on_pump(awaitable<void> task) {
    auto done = asio::co_spawn(pump_, std::move(task), asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) std::abort();  // it refers to the fixture
    done.get();
  }

  // Hands the viewer's answer or candidate to the session hooks, as the
  // pump does with a "signal" message.
  awaitable<void> signal_agent(std::string id, json data) {
    Signal message{std::move(id), std::move(data)};
    awaitable<void> on_pump = asio::co_spawn(pump_, pump_signal(hooks_, &context_, std::move(message)),
                                             asio::use_awaitable);
    co_await std::move(on_pump);
  }

  // A files-only session started on the pump's strand, its viewer connected
  // and its "files" channel open. `on_files` serves the agent's end.
  Opened open(const std::string& id, uint16_t viewer_sctp_port, rtc::DataChannel::MessageHandler on_files) {
    auto trickle = std::make_shared<Trickle>();
    auto offer = trickle->offer.get_future();
    PeerStartOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.setup_files = [on_files](rtc::DataChannel& channel, const std::string&) { channel.on_message(on_files); };
    auto started = std::make_shared<std::promise<Result<std::shared_ptr<PeerSession>>>>();
    auto starting = started->get_future();
    SignalSink sink = [trickle](json payload) { return trickle_signal(trickle, std::move(payload)); };
    asio::co_spawn(pump_, start_on(id, sink, options, started), asio::detached);
    if (starting.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << id << " was not started";
      return {};
    }
    auto session = starting.get();
    if (!session) {
      ADD_FAILURE() << session.error().message();
      return {};
    }
    Opened o{*session, nullptr, nullptr};

    rtc::Config config;
    config.local_addresses = {"127.0.0.1"};
    config.accept_remote_channels = true;
    config.sctp_port = viewer_sctp_port;
    auto viewer = rtc::PeerConnection::create(config, runtime_.executor());
    if (!viewer) {
      ADD_FAILURE() << viewer.error().message();
      return {};
    }
    o.viewer = *viewer;
    opened_.push_back(o);
    o.viewer->on_data_channel([this, id](std::shared_ptr<rtc::DataChannel> ch) {
      seen_.update([&] { viewer_channels_[id] = std::move(ch); });
    });
    o.viewer->on_local_candidate(
        [this, id](std::optional<rtc::CandidateInit> c) { return signal_agent(id, ice_payload(c)); });
    run_on_pump([](SessionTable* table, std::string id, std::shared_ptr<PeerSession> session) -> awaitable<void> {
      table->emplace(std::move(id), std::move(session));
      co_return;
    }(&sessions_, id, o.session));

    EXPECT_TRUE(runtime_.run(o.viewer->set_remote_description({rtc::Description::Type::Offer, offer.get()})));
    auto answer = runtime_.run(o.viewer->create_answer());
    if (!answer) {
      ADD_FAILURE() << answer.error().message();
      return {};
    }
    // The viewer's candidates may reach the hooks before its answer: they
    // wait in the session until the answer is in.
    EXPECT_TRUE(runtime_.run(o.viewer->set_local_description(*answer)));
    runtime_.run(signal_agent(id, json{{"kind", "answer"}, {"sdp", answer->sdp}}));
    EXPECT_TRUE(o.session->peer->has_remote_description());
    std::vector<rtc::CandidateInit> early;
    {
      std::lock_guard lock(trickle->mu);
      trickle->viewer = o.viewer;
      early = std::move(trickle->early);
    }
    for (auto& c : early) (void)runtime_.run(o.viewer->add_remote_candidate(std::move(c)));

    const bool open = seen_.wait([&] {
      auto it = viewer_channels_.find(id);
      if (it == viewer_channels_.end() || it->second->state() != rtc::ChannelState::Open) return false;
      o.files = it->second;
      return true;
    }, 20s);
    if (!open) ADD_FAILURE() << id << ": the files channel did not open";
    return o;
  }

  kelvo::test::EngineRuntime runtime_;
  asio::strand<asio::any_io_executor> pump_ = asio::make_strand(runtime_.executor());
  // The pump's side: the session table and what a handler call is lent;
  // touched on pump_ only.
  SessionTable sessions_;
  ApprovalState approval_{false};
  std::shared_ptr<SessionHooks> hooks_ = make_session_hooks(AdmissionServices{});
  MessageContext context_{SignalingWriter{},        sessions_, std::make_shared<PendingApprovals>(), approval_,
                          std::make_shared<testing::FakeFleet>(), hooks_, runtime_.executor()};
  kelvo::test::Observed seen_;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> viewer_channels_;
  Gate gate_;
  std::vector<Opened> opened_;
  // What each session's files handler was given.
  std::vector<std::string> got_a_;
  std::vector<std::string> got_b_;
};

std::string text_of(const rtc::Message& m) { return std::string(m.bytes.begin(), m.bytes.end()); }

TEST_F(SessionStrands, ABlockedHandlerHoldsUpOnlyItsOwnSession) {
  // Session A's handler blocks until the test lets it go, as a slow query
  // run inline would.
  auto a = open("session-a", 5001, [this](rtc::Message m) {
    seen_.update([&] { got_a_.push_back(text_of(m)); });
    gate_.wait();
    return rtc::message_handled();
  });
  auto b = open("session-b", 5002, [this](rtc::Message m) {
    seen_.update([&] { got_b_.push_back(text_of(m)); });
    return rtc::message_handled();
  });
  ASSERT_TRUE(a.files && b.files);

  ASSERT_TRUE(a.files->send_text("held"));
  ASSERT_TRUE(a.files->send_text("after the held one"));
  ASSERT_TRUE(seen_.wait([&] { return got_a_.size() == 1; }, 10s));

  // The other session is served meanwhile...
  ASSERT_TRUE(b.files->send_text("while A is held"));
  EXPECT_TRUE(seen_.wait([&] { return got_b_.size() == 1; }, 10s));
  // ...and so is the strand the sessions were started from.
  auto ran = std::make_shared<std::promise<void>>();
  asio::post(pump_, [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(seen_.mutex());
    EXPECT_EQ(got_a_.size(), 1u) << "a session's messages are handled one at a time";
  }

  gate_.open();
  EXPECT_TRUE(seen_.wait([&] { return got_a_.size() == 2; }, 10s));
  std::lock_guard lock(seen_.mutex());
  EXPECT_EQ(got_a_, (std::vector<std::string>{"held", "after the held one"}));
  EXPECT_EQ(got_b_, (std::vector<std::string>{"while A is held"}));
}

}  // namespace
}  // namespace kelvo::agent
