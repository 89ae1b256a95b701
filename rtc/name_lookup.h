#pragma once
// Host names resolved through the system resolver without holding anyone
// up: every lookup runs on the blocking pool at once, and the caller gets
// what was answered within a time limit. A resolver that never answers
// costs a pool thread until it gives up, never the caller's time.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"

namespace kelvo::rtc {

// Blocking: the host's address as text, IPv4 first, or none.
std::optional<std::string> resolve_host(const std::string& host);

// The address of each host in order, none where the lookup failed or was
// not answered within `limit`. Races its waits: call it on a strand (or a
// one-thread context).
awaitable<std::vector<std::optional<std::string>>> resolve_hosts(std::vector<std::string> hosts,
                                                                 std::chrono::milliseconds limit);

}  // namespace kelvo::rtc
