#pragma once
// The request worker's own commands that talk to the service or the desktop:
// status, hosts, removeHost, powerHost, fleet, openHome and setAutostart.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/account_session.h"
#include "app/services/service_api.h"
#include "app/services/status.h"
#include "app/shell/page_workers.h"
#include "app/shell/req.h"

namespace kelvo::app {

struct ServiceHandlerDeps {
  ServiceEndpoint endpoint;
  AccountSession* account = nullptr;
  // One message on the tray refresh signal.
  std::function<void()> tray_refresh;
  // This PC's device id from agent.json; empty when it holds none.
  std::function<std::string()> this_device_id;
  // Starts opening a URL in the desktop's browser without waiting for it;
  // the error says why it could not start.
  std::function<Result<void>(const std::string& url)> open_url;
  // The account and run-child facts of the status object, read under their locks.
  std::function<StatusInputs()> status_inputs;
  std::filesystem::path agent_json;
  std::filesystem::path autostart_entry;
};

// The reply for the commands above; nullopt for every other command.
std::optional<nlohmann::json> handle_service_request(const Req& request, const ServiceHandlerDeps& deps);

// The service's list without this PC: by device id when there is one, else
// by the saved machine name; entries without that text member stay.
nlohmann::json drop_this_pc(const nlohmann::json& machines, const std::string& device_id,
                            const std::string& machine_name);

}  // namespace kelvo::app

namespace kelvo::app {

// The page handlers of this build: the commands above on the request queue
// (those that need the saved account only when `deps.account` is set), the
// rest answered by `fallback`.
PageHandlers service_page_handlers(ServiceHandlerDeps deps, PageHandlers fallback);

// Dependencies on the real desktop: the service at `base_url` (with the CA of
// TQ_TEST_CA_FILE), the desktop's browser, agent.json in the data folder, the autostart
// entry. No account until sign-in provides one.
ServiceHandlerDeps desktop_service_deps(std::string base_url);

}  // namespace kelvo::app
