// The `fleet` command: one remote operation run on this computer, its value
// printed for a person.

#include <chrono>
#include <cstdio>
#include <exception>

#include "agent/base/commands.h"
#include "agent/fleet/fleet.h"
#include "agent/fleet/open_write.h"

namespace kelvo::agent {
namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

awaitable<Result<void>> command_fleet(const std::string& op, nlohmann::json params) {
  const auto started = std::chrono::steady_clock::now();
  // The process ends right after: a clip needs an owner that stays.
  fleet::set_clip_outlives_process(true);
  nlohmann::json value;
  try {
    value = fleet_rpc_dispatch(op, params);
  } catch (const std::exception& e) {
    value = {{"error", std::string("op panicked: ") + e.what()}};
  } catch (...) {
    value = {{"error", "op panicked"}};
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Standard output holds the value alone; the time goes to standard error.
  write_all(stdout, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  write_all(stderr, "(" + std::to_string(elapsed) + " ms)\n");
  co_return success();
}

}  // namespace kelvo::agent
