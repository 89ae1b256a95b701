#include "app/viewer/viewer_ticket.h"

#include <fmt/format.h>

#include "common/json.h"

namespace kelvo::app {

TicketResult request_viewer_ticket(const ServiceEndpoint& endpoint, const std::string& session,
                                   const std::string& device_id) {
  if (session.empty()) return TicketFailure{"sign in again before connecting"};
  auto o = call_service(endpoint, endpoint.service, "POST", "/api/viewer-ticket", session,
                        nlohmann::json{{"deviceId", device_id}});
  if (o.kind == CallOutcome::Kind::Transport) return TicketFailure{"couldn't authorize the session: " + o.description};
  if (o.status == 401) return TicketUnauthorized{};
  if (o.status >= 400) {
    auto body = parse_json_strict(o.body);
    if (body && body->is_object()) {
      auto it = body->find("error");
      if (it != body->end() && it->is_string()) return TicketFailure{it->get<std::string>()};
    }
    return TicketFailure{fmt::format("session authorization failed ({})", o.status)};
  }
  if (auto read = parse_json_strict(o.body); !read) {
    return TicketFailure{"the server returned an unreadable session ticket: " + read.error().message()};
  }
  auto credential = decode_viewer_credential(o.body);
  if (!credential) {
    return TicketFailure{"the server returned an incomplete session credential: " + credential.error().message()};
  }
  if (credential->ticket.empty() || credential->refreshId.empty() || credential->refreshToken.empty()) {
    return TicketFailure{"the server did not issue a complete session credential"};
  }
  return std::move(*credential);
}

}  // namespace kelvo::app
