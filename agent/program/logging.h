#pragma once
// The agent's logging: the filter from TQ_LOG (else the default below), the
// sinks standard output and agent.log in the data directory, the panic hook
// and the start banner.

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo::agent {

// The agent's own targets at debug, the WebRTC engine's at info (its mDNS
// part only at error, DTLS and SCTP at warn), every other library off.
inline constexpr const char* kDefaultLogFilter =
    "tq_agent=debug,rtc=info,rtc::ice=info,rtc::mdns=error,rtc::dtls=warn,rtc::sctp=warn";

// TQ_LOG when it is set (and valid UTF-8), used unchanged even when empty;
// otherwise kDefaultLogFilter.
std::string log_filter_text();

// "=== tq-agent {version} (build {build}, commit {commit}) starting (pid {pid}) ==="
std::string start_banner();

// Sets up logging once per process (later calls do nothing), before the
// commands that log run.
// Ignores SIGPIPE; the log file is optional (a note on standard error says
// why it is missing).
void init_logging();

}  // namespace kelvo::agent
