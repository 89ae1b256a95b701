#include "app/shell/startup_parts.h"

namespace kelvo::app {
namespace {

class ShellOnlyParts final : public StartupParts {
 public:
  bool load_account_state() override { return false; }
  bool enrolled() override { return false; }
  Result<void> spawn_agent_run() override { return Error("the agent's run child is not part of this build"); }
  Result<bool> build_tray(const EventPoster&) override { return false; }
  void start_tray_machine_list(const EventPoster&) override {}
  PageRequestSink start_workers(const EventPoster&) override { return {}; }
};

}  // namespace

std::unique_ptr<StartupParts> create_startup_parts() { return std::make_unique<ShellOnlyParts>(); }

}  // namespace kelvo::app
