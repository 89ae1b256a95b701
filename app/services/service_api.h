#pragma once
// The service's HTTP API as the app calls it: the endpoint and fleet tables,
// how a call's answer becomes a success or a failure, the page's failure
// texts, retiring an expired session and idempotency keys.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/services/account_session.h"
#include "common/http_client.h"

namespace kelvo::app {

// The environment variable naming an extra CA file to trust (tests).
inline constexpr const char* kTestCaFileEnv = "TQ_TEST_CA_FILE";

struct FleetOp {
  std::string_view op;
  std::string_view method;
  std::string_view path;
};

// The fleet table entry of `op`, or nullopt for an op the app does not know.
std::optional<FleetOp> find_fleet_op(std::string_view op);

// "windows:" + label + ":" + pid + ":" + Unix time in ns + ":" + counter.
std::string new_idempotency_key(std::string_view label);
// The same with a given clock reading (negative: before 1970, written 0).
std::string idempotency_key_at(std::string_view label, long long unix_ns);

// Where calls go and the client settings they use.
struct ServiceEndpoint {
  std::string base_url;  // https origin, no trailing slash
  HttpProfile service = default_service_profile();
  HttpProfile fleet = fleet_profile();
};
// The endpoint with the extra CA of TQ_TEST_CA_FILE applied to its profiles.
ServiceEndpoint service_endpoint(std::string base_url);

// How one call ended.
struct CallOutcome {
  enum class Kind { Ok, Transport, Http };
  Kind kind = Kind::Ok;
  long status = 0;
  std::string body;         // the answer's body (success or HTTP failure)
  std::string description;  // the failure in the client's words
};

CallOutcome call_service(const ServiceEndpoint& endpoint, const HttpProfile& profile, std::string_view method,
                         std::string_view path, const std::string& session, const std::optional<nlohmann::json>& body);

// Retires `session` when it is still the saved one, then asks for a tray
// refresh; the reply the page gets for a 401.
nlohmann::json reauth_reply(AccountSession& account, const std::string& session,
                            const std::function<void()>& tray_refresh);

// The page reply for a failed call, by call; `session` is the one used.
enum class CallKind { Machines, Remove, Power, Fleet };
nlohmann::json failure_reply(CallKind kind, const CallOutcome& outcome, AccountSession& account,
                             const std::string& session, const std::function<void()>& tray_refresh);

// A success body read as JSON: the value or the "bad response: " reply.
std::optional<nlohmann::json> read_json_body(const CallOutcome& outcome, nlohmann::json& error);

}  // namespace kelvo::app
