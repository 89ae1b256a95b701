#pragma once
// The three ways the main app opens a viewer for a computer of the account:
// the page's openViewer request, and the tray's "Connect to" entries.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/services/account_session.h"
#include "app/services/service_api.h"
#include "app/services/tray_machine_list.h"
#include "app/shell/page_workers.h"
#include "app/shell/req.h"
#include "app/shell/user_event.h"
#include "app/viewer/viewer_credential.h"
#include "common/result.h"

namespace kelvo::app {

using ViewerSpawner =
    std::function<Result<void>(const std::string& address, const std::string& title, const ViewerCredential&)>;

struct ViewerDeps {
  ServiceEndpoint endpoint;
  AccountSession* account = nullptr;
  // One message on the tray refresh signal (after a retired session).
  std::function<void()> tray_refresh;
  // Empty: spawn_viewer_process (this program's own executable).
  ViewerSpawner spawn;
};

// The reply to openViewer; nullopt for every other command.
std::optional<nlohmann::json> handle_viewer_request(const Req& request, const ViewerDeps& deps);

// The service at `base_url` (with the CA of TQ_TEST_CA_FILE) and this
// program's own executable; no account until sign-in provides one.
ViewerDeps desktop_viewer_deps(std::string base_url);

// openViewer answered here (when deps.account is set), the rest by `fallback`.
PageHandlers viewer_page_handlers(ViewerDeps deps, PageHandlers fallback);

// What the tray's "Connect to" needs besides the viewer deps.
struct TrayConnectDeps {
  ViewerDeps viewer;
  // Runs work on the main thread; false once the loop has ended.
  std::function<bool(std::function<void()>)> post_to_main;
  // On the main thread, after a 401 retired the saved session: send the tray
  // refresh signal, empty and disable "Connect to", show the main window and
  // call the page's __tqRequireSignIn.
  std::function<void()> on_session_retired;
  // Empty: the start-up diagnostics log.
  std::function<void(std::string_view)> log;
};

// The tray's "Connect to" action for one device: the ticket request and the
// viewer start run on a thread of their own, so the main thread (which
// calls this) never waits for the service. The viewer window is titled
// "Kelvo"; a failed start is dropped; any other ticket failure is logged as
// "tray viewer ticket request failed".
void open_viewer_for(const std::string& device_id, const std::shared_ptr<const TrayConnectDeps>& deps);

// The same as a closure for the tray.
std::function<void(const std::string& device_id)> tray_connect_action(TrayConnectDeps deps);

// The program's tray "Connect to" (the make_connect_to of the tray's deps):
// a viewer for the chosen computer, with work posted to the GUI loop; a
// refused session sends `refresh`, empties the list and posts SignInRequired.
std::function<std::function<void(const TrayMachine&)>(const EventPoster&)> tray_viewer_connect(
    ViewerDeps viewer, std::shared_ptr<RefreshSignal> refresh);

}  // namespace kelvo::app
