#pragma once
// The update work of the app: the page's three update requests, the agent's
// request to update now, the install state and the install thread
// "kelvo-updater" (at most one).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/shell/page_workers.h"
#include "app/shell/req.h"
#include "app/update/update_config.h"
#include "app/update/update_state.h"

namespace kelvo::app {

struct UpdateDeps {
  UpdateConfig config;
  // Whether Quick Support is busy (its child runs or stops, an invitation is
  // used and not yet replaced, an approval is pending, scopes are active);
  // none: never busy.
  std::function<bool()> quick_support_busy;
  // Runs its argument while holding the Quick Support child's lock, so that
  // the busy test and the start of an install see one state; none: runs it
  // directly.
  std::function<void(const std::function<void()>&)> under_mayday_lock;
  // Whether the envelope's installer (a Windows program) can run here. On
  // Linux it cannot: an install is refused before anything is downloaded,
  // and the user installs new versions the way they installed Kelvo.
  bool installer_runs_here = false;
};

// The refusal of an install where the installer cannot run.
inline constexpr const char* kInstallerCannotRunHere =
    "This update is a Windows installer; on Linux, install the new version from where you installed Kelvo.";

class UpdateService {
 public:
  explicit UpdateService(UpdateDeps deps);

  // checkUpdate, installUpdate and updateInstallStatus; nullopt for others.
  std::optional<nlohmann::json> handle_update_request(const Req& request);

  // The agent's "TQ_UPDATE_NOW": installs whatever is current unless Quick
  // Support is busy (then the deferred line), without a reply. True: taken.
  bool on_update_now();

  // Opens an attempt and starts the install thread; the error text otherwise
  // (kInstallerCannotRunHere, before any download, where it cannot run).
  Result<void> start_update_install(std::optional<std::uint64_t> expected_build);

  // For the quit entry of the tray and the start of Quick Support.
  bool update_install_in_progress() const { return state_->update_install_in_progress(); }
  const std::shared_ptr<UpdateInstallState>& state() const { return state_; }

 private:
  bool busy() const { return deps_.quick_support_busy && deps_.quick_support_busy(); }
  void with_mayday_lock(const std::function<void()>& f) const;

  UpdateDeps deps_;
  std::shared_ptr<UpdateInstallState> state_ = std::make_shared<UpdateInstallState>();
};

// The real desktop's dependencies: the service at `base_url`; Quick Support
// is never busy until its state is wired in.
UpdateDeps desktop_update_deps(std::string base_url);

// `fallback` with its update commands answered by `service`.
PageHandlers update_page_handlers(std::shared_ptr<UpdateService> service, PageHandlers fallback);

}  // namespace kelvo::app
