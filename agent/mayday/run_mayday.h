#pragma once
// The `mayday` command (`sos` is the same): one support invitation on a
// signaling connection of its own, kept open with back-off until the
// invitation is revoked for good.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/fleet_services.h"
#include "agent/program/message_handler.h"
#include "agent/mayday/bridge_lines.h"
#include "agent/mayday/drain.h"
#include "agent/mayday/mayday_times.h"
#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

// What the mode uses of the rest of the agent; an empty member takes the
// agent's own.
struct MaydayRunOptions {
  MaydayTimes times{};
  std::shared_ptr<FleetServices> fleet;      // agent_fleet_services()
  std::shared_ptr<SessionHooks> sessions;    // peer_session_hooks()
  DrainServices drain{};
  bool watch_parent = true;                  // start_orphan_watchdog("mayday")
  bool read_stdin = true;                    // the UI bridge reader on standard input
  std::optional<MaydayLines> lines;          // standard output and TQ_UI_BRIDGE
};

// Gives the option or URL error before anything starts; success once the
// terminal teardown has reached the display-restoration barrier.
awaitable<Result<void>> run_mayday(std::vector<std::string> args, MaydayRunOptions options);
awaitable<Result<void>> run_mayday(std::vector<std::string> args);

}  // namespace kelvo::agent
