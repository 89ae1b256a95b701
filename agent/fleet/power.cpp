#include "agent/fleet/power.h"

#include "agent/fleet/idempotency.h"
#include "agent/fleet/receipt.h"
#include "agent/webrtc_peer/peer_params.h"
#include "common/debug_text.h"
#include "common/env.h"
#include "common/log.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

// Outside text goes into log lines and the user's file: no control characters.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> power_action_command(std::string_view action) {
  if (action == "lock") return std::vector<std::string>{"loginctl", "lock-session"};
  if (action == "logout") {
    std::vector<std::string> argv{"loginctl", "terminate-session"};
    // Without an id loginctl needs the caller's session; name it when known.
    if (auto id = env_var("XDG_SESSION_ID"); id && !id->empty()) argv.push_back(*id);
    return argv;
  }
  if (action == "restart") return std::vector<std::string>{"systemctl", "reboot"};
  if (action == "shutdown") return std::vector<std::string>{"systemctl", "poweroff"};
  return std::nullopt;
}

void run_power_action(std::string_view action) {
  const std::string shown = printable(clip_wire_text(action));
  LOG_INFO("tq_agent::power", "power action: {}", shown);
  auto argv = power_action_command(action);
  if (argv) {
    auto child = platform::ChildProcess::spawn(*argv);
    if (child) {
      std::move(*child).detach();
      return;
    }
  }
  LOG_WARN("tq_agent::power", "power action '{}' unsupported or failed to spawn", shown);
}

nlohmann::json power_side_effect(const nlohmann::json& request, const SessionTable& sessions,
                                 const std::string& action) {
  return fleet::run_idempotent("power", request, [&] {
    const std::string line = "Used " + printable(action) + " on this computer.";
    for (const auto& [id, session] : sessions) receipt_append(session_short_id(id), line);
    run_power_action(action);
    return nlohmann::json{{"ok", true}};
  });
}

nlohmann::json update_side_effect(const nlohmann::json& request) {
  return fleet::run_idempotent("update", request, [] {
    LOG_INFO("tq_agent", "remote update requested \xE2\x80\x94 asking the app to install it");
    log::write_stdout_line("TQ_UPDATE_NOW");
    return nlohmann::json{{"ok", true}};
  });
}

}  // namespace kelvo::agent
