#pragma once
// What the agent says first on a session's "control" channel: the hello
// when the channel opens, and the tasks that run for the channel's life:
// host chat, capture state, the health report every second and the
// monitor of the foreground window for viewers that follow it. Each task
// holds its own references and ends when the channel closes.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/capture/display_inventory.h"
#include "agent/capture/monitor_video.h"
#include "agent/capture/session_stats.h"
#include "agent/base/capabilities.h"
#include "agent/input/control_host.h"
#include "agent/webrtc_peer/peer_session.h"
#include "common/asio.h"
#include "common/broadcast.h"
#include "rtc/data_channel.h"

namespace kelvo::agent {

// [{"h","id","modes","name","w"}...] in inventory order.
nlohmann::json hello_displays_json(const std::vector<DisplayInfo>& displays);

struct HelloFacts {
  CapabilitySet capabilities;
  bool rtp = false;  // the session has an RTP path state
  uint64_t monitor = 0;
};
nlohmann::json hello_message(const ControlHost& host, const HelloFacts& facts, const std::vector<DisplayInfo>& displays);

// Builds and sends the hello once; a failed send is ignored.
awaitable<void> send_hello(std::shared_ptr<const ControlHost> host, HelloFacts facts,
                           std::shared_ptr<rtc::DataChannel> channel);

// "awaiting-answer", "probing-rtp", "rtp"; "sctp" without a path state or
// past state 2.
std::string_view health_transport(const RtpSelection* selection);

// {"from":"host","t":"chat","text":…} for every text of the host chat.
awaitable<void> run_host_chat_sender(BroadcastReceiver<std::string> chat, std::shared_ptr<rtc::DataChannel> channel);

awaitable<void> run_capstate_sender(std::string label, std::shared_ptr<rtc::DataChannel> channel,
                                    std::shared_ptr<MonitorVideo> pipeline, ControlTimings times);

awaitable<void> run_health_sender(std::shared_ptr<rtc::DataChannel> channel, std::shared_ptr<MonitorVideo> pipeline,
                                  std::shared_ptr<SessionStats> stats, std::shared_ptr<RtpSelection> selection,
                                  ControlTimings times);

// The follow task's own state.
struct FollowState {
  bool armed = false;
  std::optional<ActiveMonitor> pending;
  std::chrono::milliseconds pending_since{0};
  std::optional<ActiveMonitor> last_sent;
  void clear() {
    pending.reset();
    last_sent.reset();
  }
};

// A candidate to send once it has held for `settle`; nothing otherwise.
std::optional<ActiveMonitor> debounce_active_monitor(FollowState& state, std::chrono::milliseconds now,
                                                     std::optional<ActiveMonitor> candidate,
                                                     std::chrono::milliseconds settle);

awaitable<void> run_active_monitor_follow(std::string label, std::shared_ptr<rtc::DataChannel> channel,
                                          std::shared_ptr<std::atomic<bool>> follow_enabled,
                                          std::shared_ptr<const ControlHost> host);

}  // namespace kelvo::agent
