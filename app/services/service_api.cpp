#include "app/services/service_api.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "app/shell/page_reply.h"
#include "common/env.h"
#include "common/json.h"

namespace kelvo::app {
namespace {

constexpr std::array<FleetOp, 10> kFleetOps = {{
    {"wake", "POST", "/api/wake"},
    {"rename", "POST", "/api/rename"},
    {"stats", "GET", "/api/fleet/stats"},
    {"search", "POST", "/api/fleet/search"},
    {"peek", "POST", "/api/fleet/peek"},
    {"throw", "POST", "/api/fleet/throw"},
    {"send", "POST", "/api/fleet/send"},
    {"watches", "GET", "/api/watches"},
    {"watch", "POST", "/api/watches"},
    {"disconnect", "POST", "/api/disconnect"},
}};

std::atomic<unsigned long long> g_key_counter{0};

std::string reach_failure(const CallOutcome& o) { return "couldn't reach the server: " + o.description; }

}  // namespace

std::optional<FleetOp> find_fleet_op(std::string_view op) {
  for (const auto& entry : kFleetOps) {
    if (entry.op == op) return entry;
  }
  return std::nullopt;
}

std::string idempotency_key_at(std::string_view label, long long unix_ns) {
  const unsigned long long n = g_key_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("windows:{}:{}:{}:{}", label, static_cast<long long>(::getpid()), unix_ns < 0 ? 0 : unix_ns, n);
}

std::string new_idempotency_key(std::string_view label) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return idempotency_key_at(label, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

ServiceEndpoint service_endpoint(std::string base_url) {
  ServiceEndpoint e;
  e.base_url = std::move(base_url);
  if (auto ca = env_var(kTestCaFileEnv); ca && !ca->empty()) {
    e.service.extra_ca_file = *ca;
    e.fleet.extra_ca_file = *ca;
  }
  return e;
}

CallOutcome call_service(const ServiceEndpoint& endpoint, const HttpProfile& profile, std::string_view method,
                         std::string_view path, const std::string& session, const std::optional<nlohmann::json>& body) {
  HttpCall call;
  call.method = std::string(method);
  call.url = endpoint.base_url + std::string(path);
  call.headers.emplace_back("authorization", "Bearer " + session);
  if (body) call.body = body->dump();
  CallOutcome out;
  auto r = http_request(call, profile);
  if (!r) {
    out.kind = CallOutcome::Kind::Transport;
    out.description = r.error().message();
    return out;
  }
  out.status = r->status;
  out.body = std::move(r->body);
  if (r->status >= 400) {
    out.kind = CallOutcome::Kind::Http;
    out.description = fmt::format("the server answered with status {}", r->status);
  }
  return out;
}

nlohmann::json reauth_reply(AccountSession& account, const std::string& session,
                            const std::function<void()>& tray_refresh) {
  if (!account.retire_if_current(session)) return error_reply("your sign-in changed — try again");
  if (tray_refresh) tray_refresh();
  return {{"ok", false}, {"reauth", true}, {"error", "your saved sign-in expired — sign in again"}};
}

nlohmann::json failure_reply(CallKind kind, const CallOutcome& o, AccountSession& account, const std::string& session,
                             const std::function<void()>& tray_refresh) {
  if (o.kind == CallOutcome::Kind::Transport) return error_reply(reach_failure(o));
  if (o.status == 401) return reauth_reply(account, session, tray_refresh);
  switch (kind) {
    case CallKind::Machines:
      break;
    case CallKind::Remove:
      if (o.status == 403) return error_reply("that isn't one of your machines");
      break;
    case CallKind::Power:
      if (o.status == 403) return error_reply("that isn't one of your machines");
      if (o.status == 409) return error_reply("that machine is offline");
      break;
    case CallKind::Fleet: {
      auto parsed = parse_json_strict(o.body);
      if (parsed && parsed->is_object()) {
        auto it = parsed->find("error");
        if (it != parsed->end() && it->is_string()) return error_reply(it->get<std::string>());
      }
      return error_reply(fmt::format("request failed ({})", o.status));
    }
  }
  return error_reply(reach_failure(o));
}

std::optional<nlohmann::json> read_json_body(const CallOutcome& outcome, nlohmann::json& error) {
  auto parsed = parse_json_strict(outcome.body);
  if (!parsed) {
    error = error_reply("bad response: " + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace kelvo::app
