// The `run` command: load the enrollment, watch the parent app, take the
// display inventory, start the bridge reader, then stay online until the
// watchdog says the app is gone or SIGTERM asks the agent to stop; live
// sessions' receipts are written before it exits.

#include "agent/capture/display_inventory.h"
#include "agent/program/approvals.h"
#include "agent/program/bridge.h"
#include "agent/base/commands.h"
#include "agent/base/config.h"
#include "agent/program/message_handler.h"
#include "agent/program/online_loop.h"
#include "agent/program/run_stop.h"
#include "agent/base/signaling.h"
#include "agent/program/watchdog.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/env.h"
#include "common/log.h"
#include "platform/displays.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

// Without a display viewers get a test picture, which looks like a fault
// unless the log says why.
void warn_without_display() {
  if (platform::display_config().virtual_screen()) return;
  const std::optional<std::string> display = env_var("DISPLAY");
  if (!display || display->empty()) {
    LOG_WARN("tq_agent", "no X display reachable ($DISPLAY unset): viewers will see a test picture");
  } else {
    LOG_WARN("tq_agent", "no X display reachable ($DISPLAY={} cannot be opened): viewers will see a test picture",
             clip_wire_text(*display, 64));
  }
}

}  // namespace

awaitable<Result<void>> command_run() {
  auto config = load_agent_config();
  if (!config) co_return config.error();
  // A URL that can never be used is a configuration error to fix once, not a
  // connection failure to retry every few seconds.
  if (auto target = parse_signaling_url(config->signaling_url); !target) {
    co_return make_error("the signaling URL '{}' in {} cannot be used: {}", config->signaling_url,
                         agent_config_path().string(), target.error().message());
  }

  auto executor = co_await asio::this_coro::executor;
  RunStop stop = make_run_stop(executor, start_orphan_watchdog("run"));
  LOG_INFO("tq_agent", "agent online: {} ({})", clip_wire_text(config->name), clip_wire_text(config->device_id));

  // Both ask the X server, which may be slow to answer.
  co_await run_blocking([] {
    init_display_inventory();
    warn_without_display();
  });

  std::shared_ptr<ApprovalState> approval = approval_state_from_environment();
  auto pending = std::make_shared<PendingApprovals>();
  BridgeInputs bridge{pending, {}};
  spawn_detached(executor, read_ui_bridge_commands(std::move(bridge)), "ui bridge reader");
  if (approval->approval_forced) LOG_INFO("tq_agent", "connection approval forced on by TQ_REQUIRE_APPROVAL");

  std::optional<SignalReceiver> stopped = std::move(stop.stopped);
  co_await run_online_loop(std::move(*config), approval, pending, std::move(stopped));
  co_await run_blocking([] { finish_live_work(); });

  LOG_INFO("tq_agent", "agent going offline — handing the device off");
  co_return success();
}

}  // namespace kelvo::agent
