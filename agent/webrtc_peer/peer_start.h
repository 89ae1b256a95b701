#pragma once
// Building one admitted session's peer connection, on which the agent is the
// offerer, and tearing it down again.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/capabilities.h"
#include "agent/base/receipt_note.h"
#include "agent/webrtc_peer/input_services.h"
#include "agent/webrtc_peer/peer_session.h"
#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

class ControlServices;

// Sends one "signal" payload for the session (send_signal over the
// connection's writer); the peer layer does not own the connection.
using SignalSink = std::function<awaitable<Result<void>>(nlohmann::json payload)>;

struct PeerStartOptions {
  // Addresses to gather on; empty means every non-loopback address. Tests
  // that run over loopback name 127.0.0.1.
  std::vector<std::string> local_addresses;
  // The agent core's router mapping for the shared ICE port; empty: none.
  std::function<void(uint16_t port)> start_port_mapping;
  // Begins the session's receipt entry under the short session id; empty: none.
  std::function<void(const std::string& short_id)> receipt_begin;
  // Tells the session's receipt what its input channel did; empty: nothing.
  std::function<void(const std::string& short_id, ReceiptNote note)> receipt_note;
  // Parses "input" messages and starts the session's injector; empty: the
  // "input" channel is still offered, and what arrives on it is dropped.
  std::shared_ptr<InputServices> input;
  // Serves the session's "files" channel, called once right after the
  // channel is made; empty: the channel is offered and drops what arrives.
  std::function<void(rtc::DataChannel& channel, const std::string& short_id)> setup_files;
  // Serves the "control" and "audio" channels; empty: both are still
  // offered, and what arrives on them is dropped.
  std::shared_ptr<ControlServices> control;
};

// Fails with "session mode is not allowed by the negotiated capabilities"
// before anything is created when the mode needs a capability not granted.
// The offer has been written when it returns a session. Whatever it built
// is closed again when a later step fails.
awaitable<Result<std::shared_ptr<PeerSession>>> start_peer_session(std::string session_id, CapabilitySet capabilities,
                                                                   nlohmann::json ice_servers, SignalSink signal,
                                                                   std::string mode, uint64_t monitor,
                                                                   PeerStartOptions options = {});

// Drops the connection's handlers (so nothing they captured outlives the
// session) and closes it. Safe to call more than once.
awaitable<void> close_peer(std::shared_ptr<rtc::PeerConnection> peer);

// The "ice" payload of one local candidate.
nlohmann::json local_candidate_payload(const rtc::CandidateInit& candidate);

}  // namespace kelvo::agent
