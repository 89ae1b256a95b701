#include "app/shell/startup_parts.h"

namespace kelvo::app {
namespace {

class ShellOnlyParts final : public StartupParts {
 public:
  explicit ShellOnlyParts(PageHandlers handlers) : handlers_(std::move(handlers)) {}
  bool load_account_state() override { return false; }
  bool enrolled() override { return false; }
  Result<void> spawn_agent_run() override { return Error("the agent's run child is not part of this build"); }
  Result<bool> build_tray(const EventPoster&) override { return false; }
  void start_tray_machine_list(const EventPoster&) override {}
  PageRequestSink start_workers(const EventPoster& post) override {
    workers_ = std::make_unique<PageWorkers>(post, handlers_);
    return workers_->sink();
  }

 private:
  PageHandlers handlers_;
  std::unique_ptr<PageWorkers> workers_;
};

}  // namespace

std::unique_ptr<StartupParts> create_startup_parts() { return create_startup_parts(unbuilt_page_handlers()); }

std::unique_ptr<StartupParts> create_startup_parts(PageHandlers handlers) {
  return std::make_unique<ShellOnlyParts>(std::move(handlers));
}

}  // namespace kelvo::app
