// The `run` command: load the enrollment, watch the parent app, take the
// display inventory, start the bridge reader, then stay online until the
// watchdog says the app is gone.

#include "agent/core/commands.h"
#include "agent/core/config.h"
#include "common/log.h"

namespace kelvo::agent {

awaitable<Result<void>> command_run() {
  auto config = load_agent_config();
  if (!config) co_return config.error();
  co_return not_in_this_build("the online loop (run)");
}

}  // namespace kelvo::agent
