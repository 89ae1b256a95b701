#pragma once
// The agent's log targets. One definition each, so every file of a module
// logs under the same name and a filter on it catches all of them.

namespace kelvo::agent {

inline constexpr const char* kAgentLog = "tq_agent";
inline constexpr const char* kPeerLog = "tq_agent::webrtc_peer";
inline constexpr const char* kCaptureLog = "tq_agent::capture";
inline constexpr const char* kPortmapLog = "tq_agent::portmap";
inline constexpr const char* kMediaFoundationLog = "tq_agent::mediafoundation";

}  // namespace kelvo::agent
