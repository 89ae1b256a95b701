#pragma once
// The pieces of the normal start-up that belong to the app's services: the
// account state, the agent's run child, the tray and the workers. Each is
// called at its step of the start-up.

#include <memory>

#include "app/shell/ipc_intake.h"
#include "app/shell/page_workers.h"
#include "app/shell/tray_menu.h"
#include "app/shell/user_event.h"
#include "common/result.h"

namespace kelvo::app {

class StartupParts {
 public:
  virtual ~StartupParts() = default;

  // Loads the account state; true when the user is signed in.
  virtual bool load_account_state() = 0;
  // True when agent.json shows that this computer is enrolled.
  virtual bool enrolled() = 0;
  // Starts the agent's run child.
  virtual Result<void> spawn_agent_run() = 0;
  // Builds the tray icon and menu, posting their events through `post`;
  // false when the desktop has no tray host.
  virtual Result<bool> build_tray(const EventPoster& post) = 0;
  // The tray built by build_tray, for the event loop; null without one.
  virtual TrayMenu* tray_menu() { return nullptr; }
  // Starts the tray's machine-list thread.
  virtual void start_tray_machine_list(const EventPoster& post) = 0;
  // Starts the workers; where the page's requests go from then on.
  virtual PageRequestSink start_workers(const EventPoster& post) = 0;
};

// What this build has: a signed-out account, no enrollment, no tray, and the
// three page workers answering each command with what is not built yet.
std::unique_ptr<StartupParts> create_startup_parts();
// The same with the page workers' handlers given.
std::unique_ptr<StartupParts> create_startup_parts(PageHandlers handlers);

}  // namespace kelvo::app
