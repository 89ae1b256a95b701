#pragma once
// One answering viewer of one session on our engine, fed through the service
// double (e2e_support.h): it answers the agent's offer, trickles candidates
// both ways, keeps the channels the agent opens and every text message that
// arrives on them.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "rtc/peer_connection.h"
#include "tests/agent/program/session_e2e/e2e_support.h"
#include "tests/agent/program/session_e2e/viewer_signal.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::test {

class EngineViewer {
 public:
  using json = nlohmann::json;

  // `signal` sends the viewer's answer and candidates to the agent.
  explicit EngineViewer(std::function<void(json)> signal) : signal_(std::move(signal)) {}
  ~EngineViewer() {
    if (peer_) (void)run(peer_->close());
  }

  // Answers the agent's offer; candidates then flow both ways.
  void answer(const std::string& offer_sdp) {
    rtc::Config config;
    config.local_addresses = {kLinkAddress};
    config.accept_remote_channels = true;
    auto made = rtc::PeerConnection::create(config, process_runtime().get_executor());
    ASSERT_TRUE(made) << made.error().message();
    peer_ = *made;
    peer_->on_state([this](rtc::PeerState s) { update([&] { states_.push_back(s); }); });
    peer_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      const std::string label = ch->label();
      ch->on_message([this, label](rtc::Message m) {
        if (m.is_text) update([&] { texts_[label].emplace_back(m.bytes.begin(), m.bytes.end()); });
        return rtc::message_handled();
      });
      // Kept so the channel stays open while the test looks.
      update([&] { channels_.push_back(std::move(ch)); });
    });
    auto signal = signal_;
    peer_->on_local_candidate([signal](std::optional<rtc::CandidateInit> c) -> awaitable<void> {
      if (c) signal(ice_signal(*c));
      co_return;
    });
    ASSERT_TRUE(run(peer_->set_remote_description({rtc::Description::Type::Offer, offer_sdp})));
    auto answer = run(peer_->create_answer());
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(run(peer_->set_local_description(*answer)));
    signal_({{"kind", "answer"}, {"sdp", answer->sdp}});
  }

  void add_remote_candidate(const json& candidate) {
    if (!peer_) return;
    (void)run(peer_->add_remote_candidate(candidate_from_json(candidate)));
  }

  bool wait_state(rtc::PeerState s, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }

  bool wait_channels(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return channels_.size() >= n; });
  }
  std::vector<std::shared_ptr<rtc::DataChannel>> channels() {
    std::lock_guard lock(mu_);
    return channels_;
  }
  // The open channel with this label; null when there is none (yet).
  std::shared_ptr<rtc::DataChannel> open_channel(const std::string& label, std::chrono::milliseconds limit) {
    std::shared_ptr<rtc::DataChannel> found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& c : channels_) {
        if (c->label() == label && c->state() == rtc::ChannelState::Open) found = c;
      }
      return found != nullptr;
    });
    return found;
  }

  // The first text message on the channel whose JSON "t" is `type`.
  std::optional<json> wait_text(const std::string& label, const std::string& type, std::chrono::milliseconds limit) {
    std::optional<json> found;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& text : texts_[label]) {
        auto parsed = json::parse(text, nullptr, false);
        if (parsed.is_object() && parsed.value("t", "") == type) {
          found = std::move(parsed);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::function<void(json)> signal_;
  std::shared_ptr<rtc::PeerConnection> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rtc::PeerState> states_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
  std::map<std::string, std::vector<std::string>> texts_;
};

// The session fixture with viewers on our engine.
class EngineViewerFixture : public SessionFixture {
 protected:
  // A viewer that answers the session's offer and trickles both ways.
  std::shared_ptr<EngineViewer> connect_viewer(const std::string& session, const json& offer) {
    auto viewer = std::make_shared<EngineViewer>([this, session](json data) { signal_agent(session, std::move(data)); });
    viewer->answer(offer.at("sdp"));
    attach(session, [viewer](const json& candidate) { viewer->add_remote_candidate(candidate); });
    return viewer;
  }
  void forget_viewer(const std::string& session) { detach(session); }
};

}  // namespace kelvo::test
