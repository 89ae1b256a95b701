#include "app/services/request_handlers.h"

#include "app/services/start_at_login.h"
#include "app/shell/page_reply.h"
#include "platform/autostart.h"
#include "platform/browser.h"

namespace kelvo::app {
namespace {

nlohmann::json hosts(const ServiceHandlerDeps& d) {
  const std::string session = d.account->token();
  const std::string machine_name = d.account->machine_name();
  if (session.empty()) return error_reply("sign in again to list your machines");
  auto o = call_service(d.endpoint, d.endpoint.service, "GET", "/api/machines", session, std::nullopt);
  if (o.kind != CallOutcome::Kind::Ok) {
    return failure_reply(CallKind::Machines, o, *d.account, session, d.tray_refresh);
  }
  nlohmann::json error;
  auto body = read_json_body(o, error);
  if (!body) return error;
  const std::string device_id = d.this_device_id ? d.this_device_id() : std::string();
  nlohmann::json machines = nlohmann::json::array();
  if (body->is_object()) {
    auto it = body->find("machines");
    if (it != body->end() && it->is_array()) machines = *it;
  }
  return {{"ok", true}, {"machines", drop_this_pc(machines, device_id, machine_name)}};
}

nlohmann::json change(const ServiceHandlerDeps& d, CallKind kind, std::string_view path, nlohmann::json body) {
  const std::string session = d.account->token();
  if (session.empty()) return error_reply("sign in again to change your machines");
  auto o = call_service(d.endpoint, d.endpoint.service, "POST", path, session, body);
  if (o.kind != CallOutcome::Kind::Ok) return failure_reply(kind, o, *d.account, session, d.tray_refresh);
  return {{"ok", true}};
}

nlohmann::json fleet(const ServiceHandlerDeps& d, const req::Fleet& f) {
  auto op = find_fleet_op(f.op);
  if (!op) return error_reply("unknown fleet op: " + f.op);
  nlohmann::json body = f.body;
  if ((op->op == "throw" || op->op == "send") && body.is_object() && !body.contains("idempotencyKey")) {
    body["idempotencyKey"] = new_idempotency_key(op->op);
  }
  const std::string session = d.account->token();
  if (session.empty()) return error_reply("sign in again to use this");
  std::optional<nlohmann::json> sent;
  if (op->method != "GET") sent = body;
  auto o = call_service(d.endpoint, d.endpoint.fleet, op->method, op->path, session, sent);
  if (o.kind != CallOutcome::Kind::Ok) return failure_reply(CallKind::Fleet, o, *d.account, session, d.tray_refresh);
  nlohmann::json error;
  auto answer = read_json_body(o, error);
  if (!answer) return error;
  // The page pairs replies with requests by "id"; an answer that cannot
  // carry one would look like a lost reply, so it is an error the page shows.
  if (!answer->is_object()) return error_reply("bad response: the service's answer is not a JSON object");
  return std::move(*answer);
}

nlohmann::json open_home(const ServiceHandlerDeps& d) {
  if (!d.open_url) return error_reply("couldn't open the Kelvo home page: no browser in this build");
  if (auto opened = d.open_url(d.endpoint.base_url + "/"); !opened) {
    return error_reply("couldn't open the Kelvo home page: " + opened.error().message());
  }
  return {{"ok", true}};
}

}  // namespace

nlohmann::json drop_this_pc(const nlohmann::json& machines, const std::string& device_id,
                            const std::string& machine_name) {
  const char* member = device_id.empty() ? "name" : "deviceId";
  const std::string& value = device_id.empty() ? machine_name : device_id;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : machines) {
    if (m.is_object()) {
      auto it = m.find(member);
      if (it != m.end() && it->is_string() && it->get_ref<const std::string&>() == value) continue;
    }
    out.push_back(m);
  }
  return out;
}

std::optional<nlohmann::json> handle_service_request(const Req& request, const ServiceHandlerDeps& deps) {
  if (std::holds_alternative<req::Hosts>(request)) return hosts(deps);
  if (const auto* r = std::get_if<req::RemoveHost>(&request)) {
    return change(deps, CallKind::Remove, "/api/remove", {{"deviceId", r->deviceId}});
  }
  if (const auto* p = std::get_if<req::PowerHost>(&request)) {
    return change(deps, CallKind::Power, "/api/power",
                  {{"deviceId", p->deviceId}, {"action", p->action}, {"idempotencyKey", new_idempotency_key("power")}});
  }
  if (const auto* f = std::get_if<req::Fleet>(&request)) return fleet(deps, *f);
  if (std::holds_alternative<req::OpenHome>(request)) return open_home(deps);
  if (std::holds_alternative<req::Status>(request)) {
    StatusInputs in = deps.status_inputs ? deps.status_inputs() : StatusInputs{};
    in.autostart = autostart_enabled(deps.autostart_entry);
    return nlohmann::json{{"ok", true}, {"status", build_status(in, deps.agent_json)}};
  }
  if (const auto* a = std::get_if<req::SetAutostart>(&request)) {
    return set_autostart(a->on, deps.autostart_entry, platform::own_executable_path());
  }
  return std::nullopt;
}

}  // namespace kelvo::app

namespace kelvo::app {
namespace {

bool needs_account(const Req& r) {
  return std::holds_alternative<req::Hosts>(r) || std::holds_alternative<req::RemoveHost>(r) ||
         std::holds_alternative<req::PowerHost>(r) || std::holds_alternative<req::Fleet>(r);
}

}  // namespace

PageHandlers service_page_handlers(ServiceHandlerDeps deps, PageHandlers fallback) {
  auto shared = std::make_shared<const ServiceHandlerDeps>(std::move(deps));
  PageHandlers out = fallback;
  out.request = [shared, next = std::move(fallback.request)](const Req& r) -> nlohmann::json {
    if (!shared->account && needs_account(r)) return next(r);
    if (auto reply = handle_service_request(r, *shared)) return std::move(*reply);
    return next(r);
  };
  return out;
}

ServiceHandlerDeps desktop_service_deps(std::string base_url) {
  ServiceHandlerDeps d;
  d.endpoint = service_endpoint(std::move(base_url));
  d.open_url = platform::open_in_browser;
  d.agent_json = agent_json_path();
  d.autostart_entry = platform::autostart_entry_path();
  d.this_device_id = [path = d.agent_json] { return this_device_id(path); };
  return d;
}

}  // namespace kelvo::app
