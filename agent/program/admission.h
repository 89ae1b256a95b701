#pragma once
// The peer-session branches of the message handler: admission of "incoming"
// (capabilities, display identity, local approval over the UI bridge),
// the viewer's answer and candidates, and "peer-gone".
//
// Every outside effect goes through AdmissionServices so tests can watch
// it; an empty member means the real one.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/capabilities.h"
#include "agent/program/message_handler.h"
#include "agent/webrtc_peer/peer_session.h"
#include "agent/webrtc_peer/peer_start.h"
#include "common/result.h"

namespace kelvo::agent {

// Remote candidates kept per session until the answer is applied; later
// ones are dropped (a real viewer sends a handful).
inline constexpr std::size_t kMaxQueuedRemoteCandidates = 256;

struct AdmissionTimes {
  std::chrono::milliseconds approval_wait{45'000};
};

struct AdmissionServices {
  using Starter = std::function<awaitable<Result<std::shared_ptr<PeerSession>>>(
      std::string session, CapabilitySet capabilities, nlohmann::json ice_servers, SignalingWriter writer,
      std::string mode, uint64_t monitor, PeerStartOptions options)>;
  Starter start;                                                           // start_peer_session
  std::function<awaitable<void>(SignalingWriter, std::string)> send_bye;  // failures ignored
  std::function<void(std::string_view)> bridge_line;                      // standard output
  std::function<std::vector<std::string>()> display_ids;                  // inventory order
  std::function<void(uint64_t, uint32_t, uint32_t)> set_requested_resolution;
  std::function<void(uint64_t)> drop_preconnect_size;
  std::function<void()> begin_display_restore;
  // Closes a session that left the table; runs as a task of its own.
  std::function<awaitable<void>(std::shared_ptr<PeerSession>)> close_session;
  // Parses "input" messages and runs the injectors; one for the process.
  std::shared_ptr<InputServices> input;
  AdmissionTimes times{};
};

std::shared_ptr<SessionHooks> make_session_hooks(AdmissionServices services);
// The hooks the run command uses.
std::shared_ptr<SessionHooks> peer_session_hooks();

// Whether the session's display identity names a display of the inventory;
// the resolved monitor index when it does.
std::pair<bool, uint64_t> display_id_listed(uint64_t monitor, const std::optional<std::string>& display_id,
                                            const std::vector<std::string>& ids);


}  // namespace kelvo::agent
