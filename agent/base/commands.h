#pragma once
// The agent's commands, as the dispatcher (agent_main) calls them. Each one
// lives with its subsystem; this header only names them in one place.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

awaitable<Result<void>> command_run();
awaitable<Result<void>> command_mayday(const std::vector<std::string>& args);
awaitable<Result<void>> command_enroll(const std::vector<std::string>& args);
awaitable<Result<void>> command_remote_claim_request(const std::vector<std::string>& args);
awaitable<Result<void>> command_remote_claim_complete(const std::vector<std::string>& args);
// Prints the operation's JSON value (indented) and the elapsed time; a failed
// operation is inside the value.
awaitable<Result<void>> command_fleet(const std::string& op, nlohmann::json params);
awaitable<Result<void>> command_selftest();
awaitable<Result<void>> command_stream_test(uint64_t first, uint64_t second);
// Return the process's exit status.
int command_mfprobe(std::optional<std::pair<uint32_t, uint32_t>> size);
int command_netcheck();
void print_displays();

}  // namespace kelvo::agent
