#include "agent/input/control_senders.h"

#include "agent/capture/stats_report.h"
#include "agent/log_targets.h"
#include "common/blocking.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool closing_or_closed(rtc::ChannelState s) { return s == rtc::ChannelState::Closing || s == rtc::ChannelState::Closed; }

// How often a task that waits on a broadcast looks at its channel.
constexpr auto kChatChannelCheck = 1000ms;

}  // namespace

nlohmann::json hello_displays_json(const std::vector<DisplayInfo>& displays) {
  nlohmann::json out = nlohmann::json::array();
  for (const DisplayInfo& d : displays) {
    nlohmann::json modes = nlohmann::json::array();
    for (const auto& [w, h] : d.modes) modes.push_back(nlohmann::json::array({w, h}));
    out.push_back(nlohmann::json{{"h", d.height}, {"id", d.id}, {"modes", std::move(modes)}, {"name", d.name},
                                 {"w", d.width}});
  }
  return out;
}

nlohmann::json hello_message(const ControlHost& host, const HelloFacts& facts,
                             const std::vector<DisplayInfo>& displays) {
  return nlohmann::json{{"t", "hello"},
                        {"os", "windows"},
                        {"version", host.env("TQ_APP_VERSION").value_or("")},
                        {"protocol", 4},
                        {"capabilities", host.capability_json(facts.capabilities)},
                        {"features", host.features(facts.rtp)},
                        {"monitors", hello_displays_json(displays)},
                        {"monitor", facts.monitor},
                        {"user", host.env("USER").value_or("")}};
}

awaitable<void> send_hello(std::shared_ptr<const ControlHost> host, HelloFacts facts,
                           std::shared_ptr<rtc::DataChannel> channel) {
  std::vector<DisplayInfo> displays;
  // Built before the co_await: GCC 12 destroys temporaries of a co_await
  // operand twice.
  auto job = run_blocking([host] { return host->displays(); });
  try {
    displays = co_await std::move(job);
  } catch (const std::exception&) {
    displays.clear();  // the hello goes out with no monitors
  }
  (void)channel->send_text(to_wire(hello_message(*host, facts, displays)));
}

std::string_view health_transport(const RtpSelection* selection) {
  if (!selection) return "sctp";
  switch (selection->state.load()) {
    case RtpSelection::kAwaitingAnswer:
      return "awaiting-answer";
    case RtpSelection::kProbingRtp:
      return "probing-rtp";
    case RtpSelection::kRtp:
      return "rtp";
    default:
      return "sctp";
  }
}

awaitable<void> run_host_chat_sender(BroadcastReceiver<std::string> chat, std::shared_ptr<rtc::DataChannel> channel) {
  using Status = BroadcastRecv<std::string>::Status;
  for (;;) {
    auto got = co_await chat.recv_for(kChatChannelCheck);
    if (got.status == Status::Timeout || got.status == Status::Empty) {
      if (closing_or_closed(channel->state())) co_return;
      continue;
    }
    // Closed, or this session fell behind and lost texts.
    if (got.status != Status::Value) co_return;
    auto sent = channel->send_text(to_wire(nlohmann::json{{"t", "chat"}, {"from", "host"}, {"text", *got.value}}));
    if (!sent) co_return;
  }
}

awaitable<void> run_capstate_sender(std::string label, std::shared_ptr<rtc::DataChannel> channel,
                                    std::shared_ptr<MonitorVideo> pipeline, ControlTimings times) {
  std::optional<std::pair<bool, bool>> last;
  uint64_t sent = 0;
  auto ended = [&](rtc::ChannelState s) {
    LOG_DEBUG(kPeerLog, "session {}: capstate updates ended after {} sent (state {})", label, sent, rtc::to_string(s));
  };
  for (;;) {
    const auto state = channel->state();
    if (closing_or_closed(state)) {
      ended(state);
      co_return;
    }
    if (state != rtc::ChannelState::Open) {
      co_await sleep_for(times.capstate_not_open);
      continue;
    }
    const std::pair<bool, bool> now{pipeline->state->capturing.load(), pipeline->state->locked.load()};
    if (last == now) {
      co_await sleep_for(times.capstate_interval);
      continue;
    }
    auto result = channel->send_text(
        to_wire(nlohmann::json{{"t", "capstate"}, {"capturing", now.first}, {"locked", now.second}}));
    if (result) {
      last = now;
      if (sent != UINT64_MAX) ++sent;
      if (sent == 1) {
        LOG_INFO(kPeerLog, "session {}: initial capstate sent (capturing={}, locked={})", label, now.first, now.second);
      }
      co_await sleep_for(times.capstate_interval);
      continue;
    }
    const auto after = channel->state();
    if (closing_or_closed(after)) {
      LOG_DEBUG(kPeerLog, "session {}: capstate channel closed ({})", label, result.error().message());
      ended(after);
      co_return;
    }
    co_await sleep_for(times.capstate_not_open);
  }
}

awaitable<void> run_health_sender(std::shared_ptr<rtc::DataChannel> channel, std::shared_ptr<MonitorVideo> pipeline,
                                  std::shared_ptr<SessionStats> stats, std::shared_ptr<RtpSelection> selection,
                                  ControlTimings times) {
  uint64_t seq = 0;
  for (;;) {
    co_await sleep_for(times.health_interval);
    const auto state = channel->state();
    if (closing_or_closed(state)) co_return;
    if (state != rtc::ChannelState::Open) continue;
    if (seq != UINT64_MAX) ++seq;
    const auto report =
        build_stats_report(*pipeline, *stats, health_transport(selection.get()), seq, uptime_ms());
    auto sent = channel->send_text(to_wire(report));
    if (!sent && closing_or_closed(channel->state())) co_return;
  }
}

std::optional<ActiveMonitor> debounce_active_monitor(FollowState& state, std::chrono::milliseconds now,
                                                     std::optional<ActiveMonitor> candidate,
                                                     std::chrono::milliseconds settle) {
  if (!candidate) {
    state.pending.reset();
    return std::nullopt;
  }
  if (state.last_sent == candidate) {
    state.pending.reset();
    return std::nullopt;
  }
  if (state.pending == candidate) {
    if (now - state.pending_since < settle) return std::nullopt;
    state.last_sent = candidate;
    state.pending.reset();
    return candidate;
  }
  state.pending = std::move(candidate);
  state.pending_since = now;
  return std::nullopt;
}

awaitable<void> run_active_monitor_follow(std::string label, std::shared_ptr<rtc::DataChannel> channel,
                                          std::shared_ptr<std::atomic<bool>> follow_enabled,
                                          std::shared_ptr<const ControlHost> host) {
  const auto start = std::chrono::steady_clock::now();
  FollowState follow;
  auto end = [&] {
    follow_enabled->store(false);
    LOG_DEBUG(kPeerLog, "session {}: active monitor follow ended", label);
  };
  for (;;) {
    co_await sleep_for(host->times.follow_interval);
    const auto state = channel->state();
    if (closing_or_closed(state)) {
      end();
      co_return;
    }
    if (state != rtc::ChannelState::Open) continue;
    if (!follow_enabled->load()) {
      if (follow.armed) {
        follow.clear();
        follow.armed = false;
      }
      continue;
    }
    if (!follow.armed) {
      follow.clear();
      follow.armed = true;
    }
    std::optional<ActiveMonitor> candidate;
    auto job = run_blocking([host] { return host->foreground_monitor(); });
    try {
      candidate = co_await std::move(job);
    } catch (const std::exception&) {
      candidate.reset();
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto to_send = debounce_active_monitor(follow, now, std::move(candidate), host->times.follow_settle);
    if (!to_send) continue;
    if (!follow_enabled->load()) {
      follow.clear();
      follow.armed = false;
      continue;
    }
    auto sent = channel->send_text(
        to_wire(nlohmann::json{{"t", "active-monitor"}, {"displayId", to_send->display_id}, {"monitor", to_send->position}}));
    if (sent) continue;
    if (closing_or_closed(channel->state())) {
      end();
      co_return;
    }
    follow.clear();
    LOG_DEBUG(kPeerLog, "session {}: active monitor update not yet writable ({})", label, sent.error().message());
  }
}

}  // namespace kelvo::agent
