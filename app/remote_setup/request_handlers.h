#pragma once
// The page's two remote setup requests: remoteInstallProbe and
// remoteInstallClaim, answered on the request worker.

#include <optional>

#include <nlohmann/json.hpp>

#include "app/remote_setup/remote_setup_config.h"
#include "app/shell/page_workers.h"
#include "app/shell/req.h"

namespace kelvo::app {

nlohmann::json handle_remote_install_probe(const req::RemoteInstallProbe& request, const RemoteSetupDeps& deps);
nlohmann::json handle_remote_install_claim(const req::RemoteInstallClaim& request, const RemoteSetupDeps& deps);

// The reply for the two commands above; nullopt for every other command.
std::optional<nlohmann::json> handle_remote_setup_request(const Req& request, const RemoteSetupDeps& deps);

// `fallback` with the two commands answered here on the request queue.
PageHandlers remote_setup_page_handlers(RemoteSetupDeps deps, PageHandlers fallback);

}  // namespace kelvo::app
