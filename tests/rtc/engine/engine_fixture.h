#pragma once
// Two engines in one process, connected over 127.0.0.1: one offers, the
// other uses the engine's test-only answering side.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_netns.h"
#include "rtc/net_thread.h"
#include "rtc/peer_connection.h"
#include "tests/support/runtime/engine_runtime.h"
#include "tests/support/runtime/observed.h"

namespace kelvo::rtc::test {

using namespace std::chrono_literals;

// Everything a test observes, guarded by one lock, waited on with a deadline.
using Observed = kelvo::test::Observed;

// What one channel reported.
struct ChannelLog {
  bool opened = false;
  int closes = 0;
  std::vector<std::string> errors;
  std::vector<Message> messages;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loopback_netns_error(), "") << "the test needs its own network namespace (run as root)";
  }

  void TearDown() override {
    if (offerer_) (void)run(offerer_->close());
    if (answerer_) (void)run(answerer_->close());
    offerer_.reset();
    answerer_.reset();
    runtime_.finish();
  }

  template <class T>
  T run(awaitable<T> aw, std::chrono::seconds timeout = 20s) {
    return runtime_.run(std::move(aw), timeout);
  }

  static Config loopback_config(uint16_t sctp_port) {
    Config c;
    c.local_addresses = {"127.0.0.1"};
    c.sctp_port = sctp_port;
    return c;
  }

  // Creates both ends; channels are created by the test between this and connect().
  void make_pair(Config offer_cfg = loopback_config(5000), Config answer_cfg = loopback_config(5001)) {
    answer_cfg.accept_remote_channels = true;
    auto a = PeerConnection::create(offer_cfg, io_.get_executor());
    auto b = PeerConnection::create(answer_cfg, io_.get_executor());
    ASSERT_TRUE(a.ok() && b.ok());
    offerer_ = *a;
    answerer_ = *b;
    watch_states(offerer_, offer_states_);
    watch_states(answerer_, answer_states_);
    answerer_->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
      record(ch);
      seen_.update([&] { remote_channels_[ch->label()] = ch; });
    });
  }

  // Offer/answer and trickled candidates between the two. `tamper` may
  // change the answer before the offerer applies it.
  void connect(std::function<void(std::string&)> tamper = nullptr) {
    offerer_->on_local_candidate(forward_to(answerer_));
    answerer_->on_local_candidate(forward_to(offerer_));
    auto offer = run(offerer_->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    auto r = run(answerer_->set_remote_description(*offer));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto answer = run(answerer_->create_answer());
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    Description applied = *answer;
    if (tamper) tamper(applied.sdp);
    r = run(offerer_->set_remote_description(applied));
    ASSERT_TRUE(r.ok()) << r.error().message();
    r = run(offerer_->set_local_description(*offer));
    ASSERT_TRUE(r.ok()) << r.error().message();
    r = run(answerer_->set_local_description(*answer));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  bool wait_state(const std::vector<PeerState>& states, PeerState s, std::chrono::milliseconds t = 15s) {
    return seen_.wait([&] { return std::find(states.begin(), states.end(), s) != states.end(); }, t);
  }

  std::shared_ptr<DataChannel> local_channel(const std::string& label, const DataChannelInit& init = {}) {
    auto ch = offerer_->create_data_channel(label, init);
    EXPECT_TRUE(ch.ok()) << ch.error().message();
    record(*ch);
    return *ch;
  }

  std::shared_ptr<DataChannel> remote_channel(const std::string& label) {
    std::shared_ptr<DataChannel> out;
    seen_.wait([&] {
      auto it = remote_channels_.find(label);
      if (it != remote_channels_.end()) out = it->second;
      return out != nullptr;
    });
    return out;
  }

  // Copy of what a channel reported so far.
  ChannelLog log_of(const std::shared_ptr<DataChannel>& ch) {
    std::lock_guard lock(seen_.mutex());
    return logs_[ch.get()];
  }

  bool wait_log(const std::shared_ptr<DataChannel>& ch, std::function<bool(const ChannelLog&)> pred,
                std::chrono::milliseconds t = 15s) {
    return seen_.wait([&] { return pred(logs_[ch.get()]); }, t);
  }

  void record(const std::shared_ptr<DataChannel>& ch) {
    DataChannel* key = ch.get();
    ch->on_open([this, key] { seen_.update([&] { logs_[key].opened = true; }); });
    ch->on_close([this, key] { seen_.update([&] { logs_[key].closes++; }); });
    ch->on_error([this, key](std::string e) { seen_.update([&] { logs_[key].errors.push_back(std::move(e)); }); });
    ch->on_message([this, key](Message m) -> awaitable<void> {
      seen_.update([&] { logs_[key].messages.push_back(std::move(m)); });
      co_return;
    });
  }

  kelvo::test::EngineRuntime runtime_;
  asio::io_context& io_ = runtime_.io();
  std::shared_ptr<PeerConnection> offerer_;
  std::shared_ptr<PeerConnection> answerer_;
  Observed seen_;
  std::vector<PeerState> offer_states_;
  std::vector<PeerState> answer_states_;
  std::map<std::string, std::shared_ptr<DataChannel>> remote_channels_;
  std::map<DataChannel*, ChannelLog> logs_;

 private:
  void watch_states(const std::shared_ptr<PeerConnection>& pc, std::vector<PeerState>& out) {
    pc->on_state([this, &out](PeerState s) { seen_.update([&] { out.push_back(s); }); });
  }

 protected:
  // Trickles one end's candidates to the other.
  PeerConnection::CandidateHandler forward_to(std::shared_ptr<PeerConnection> peer) {
    std::weak_ptr<PeerConnection> weak = peer;
    return [weak](std::optional<CandidateInit> c) -> awaitable<void> {
      auto p = weak.lock();
      if (!p) co_return;
      // Named: GCC 12 destroys a conditional temporary in a co_await operand twice.
      CandidateInit init = c ? *c : CandidateInit{};
      (void)co_await p->add_remote_candidate(std::move(init));
    };
  }
};

}  // namespace kelvo::rtc::test
