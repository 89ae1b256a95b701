#include "app/remote_setup/request_handlers.h"

#include "app/remote_setup/linux_install.h"
#include "app/remote_setup/remote_steps.h"
#include "app/remote_setup/input_checks.h"
#include "app/services/service_api.h"
#include "app/shell/page_reply.h"
#include "common/json.h"

namespace kelvo::app {
namespace {

std::string text_or_empty(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's refusal: its "need2fa" and "error" when the body says so.
nlohmann::json refused_reply(const std::string& body) {
  auto parsed = parse_json_strict(body);
  const nlohmann::json answer = parsed ? std::move(*parsed) : nlohmann::json();
  bool need2fa = false;
  std::string error = "couldn't approve the remote computer";
  if (answer.is_object()) {
    auto n = answer.find("need2fa");
    need2fa = n != answer.end() && n->is_boolean() && n->get<bool>();
    auto e = answer.find("error");
    if (e != answer.end() && e->is_string()) error = e->get<std::string>();
  }
  return {{"ok", false}, {"need2fa", need2fa}, {"error", error}};
}

}  // namespace

nlohmann::json handle_remote_install_probe(const req::RemoteInstallProbe& request, const RemoteSetupDeps& deps) {
  auto probe = probe_remote_host(request.host, request.port, deps);
  if (!probe) return error_reply(probe.error().message());
  return {{"ok", true}, {"probe", std::move(*probe)}};
}

nlohmann::json handle_remote_install_claim(const req::RemoteInstallClaim& r, const RemoteSetupDeps& deps) {
  const std::string session = deps.account ? deps.account->token() : std::string();
  if (session.empty()) return error_reply("sign in before adding a remote computer");
  auto request_command = remote_claim_command(r.platform, false, deps.service_base_url);
  if (!request_command) return error_reply(request_command.error().message());

  auto connection = open_claim_session(r.host, r.port, r.username, r.password, r.expectedFingerprint, deps);
  if (!connection) return error_reply(connection.error().message());
  if (r.platform == "linux") {
    if (auto installed = install_linux_package_remote(*connection, r.password, deps); !installed) {
      return error_reply(installed.error().message());
    }
  }
  auto output = run_remote_setup_command(*connection, r.platform, *request_command);
  if (!output) return error_reply(output.error().message());
  auto claim = find_claim_line(*output);
  if (!claim) return error_reply(std::string(kNoValidClaim));

  const std::string name = text_or_empty(*claim, "name");
  const nlohmann::json body = {{"claimId", text_or_empty(*claim, "claimId")},
                               {"proofHash", text_or_empty(*claim, "proofHash")},
                               {"name", name},
                               {"password", r.reauthPassword},
                               {"code", std::string(trim_unicode_white_space(r.code))}};
  ServiceEndpoint endpoint;
  endpoint.base_url = deps.service_base_url;
  // A 401 here is the account password or code refused, not an expired
  // session: the saved session stays.
  const CallOutcome answer = call_service(endpoint, deps.service_profile, "POST", "/api/remote-claims", session, body);
  if (answer.kind == CallOutcome::Kind::Transport) {
    return error_reply("couldn't approve the remote computer: " + answer.description);
  }
  if (answer.kind == CallOutcome::Kind::Http) return refused_reply(answer.body);

  auto complete_command = remote_claim_command(r.platform, true, deps.service_base_url);
  auto completed = run_remote_setup_command(*connection, r.platform, *complete_command);
  if (!completed) return error_reply(completed.error().message());
  return {{"ok", true}, {"name", name}, {"message", "The computer was added to your Kelvo account."}};
}

std::optional<nlohmann::json> handle_remote_setup_request(const Req& request, const RemoteSetupDeps& deps) {
  if (const auto* p = std::get_if<req::RemoteInstallProbe>(&request)) return handle_remote_install_probe(*p, deps);
  if (const auto* c = std::get_if<req::RemoteInstallClaim>(&request)) return handle_remote_install_claim(*c, deps);
  return std::nullopt;
}

PageHandlers remote_setup_page_handlers(RemoteSetupDeps deps, PageHandlers fallback) {
  auto shared = std::make_shared<const RemoteSetupDeps>(std::move(deps));
  PageHandlers out = fallback;
  out.request = [shared, next = std::move(fallback.request)](const Req& r) -> nlohmann::json {
    if (auto reply = handle_remote_setup_request(r, *shared)) return std::move(*reply);
    return next(r);
  };
  return out;
}

}  // namespace kelvo::app
