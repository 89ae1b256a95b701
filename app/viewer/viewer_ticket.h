#pragma once
// The viewer ticket: one POST to the service with the account session.

#include <string>
#include <variant>

#include "app/services/service_api.h"
#include "app/viewer/viewer_credential.h"

namespace kelvo::app {

struct TicketUnauthorized {};  // the service answered 401
struct TicketFailure {
  std::string text;
};
using TicketResult = std::variant<ViewerCredential, TicketUnauthorized, TicketFailure>;

// Blocks for one HTTPS request (the default service client profile). An
// empty session sends nothing.
TicketResult request_viewer_ticket(const ServiceEndpoint& endpoint, const std::string& session,
                                   const std::string& device_id);

}  // namespace kelvo::app
