#include "agent/program/enroll.h"

#include <unistd.h>

#include <exception>

#include "agent/program/args.h"
#include "agent/base/commands.h"
#include "agent/base/config.h"
#include "agent/program/sign_in.h"
#include "agent/program/stdin_secret.h"
#include "common/blocking.h"
#include "common/env.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/machine_id.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;

// A present string that is not blank; stored as received.
std::optional<std::string> non_blank_member(const json& reply, const char* name) {
  const json* value = json_member(reply, name);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (is_blank_text(text)) return std::nullopt;
  return text;
}

// Steps 2 to 12 of the command: the token (empty in plain mode) or the failure.
awaitable<AccountOutcome> enroll_steps(const std::vector<std::string>& args, bool account_mode,
                                       AccountServiceLimits limits) {
  const std::string base = service_base_url(args, "--server", "KELVO_SERVER");

  std::optional<std::string> email = option_value(args, "--email");
  if (!email) email = env_var("KELVO_EMAIL");
  if (!email) co_return Error("email required (--email or KELVO_EMAIL)");

  auto secrets = password_from_options(args, env_var("KELVO_PASSWORD"), STDIN_FILENO);
  if (!secrets) co_return secrets.error();

  std::optional<std::string> name = option_value(args, "--name");
  if (!name) name = env_var("KELVO_NAME");
  if (!name) name = host_name();

  const std::string trimmed = trim_trailing_slashes(base);
  const std::string sign_in_url = trimmed + "/api/app/login";
  // Both URLs are checked before the password leaves this process.
  auto signaling_url = signaling_url_for_server(trimmed);
  if (!signaling_url) co_return signaling_url.error();
  if (auto checked = check_service_request_url(sign_in_url); !checked) co_return checked.error();

  json body = json::object();
  if (account_mode) body["accountSession"] = true;
  if (secrets->two_factor_code) body["code"] = *secrets->two_factor_code;
  body["email"] = *email;
  if (auto fingerprint = platform::machine_fingerprint()) body["fingerprint"] = *fingerprint;
  body["name"] = *name;
  body["password"] = secrets->password;
  std::string wire = to_wire(body);
  body = json();

  // A named task: GCC 12 destroys a capturing lambda temporary inside a
  // co_await expression twice.
  auto exchange = [url = sign_in_url, wire = std::move(wire), limits] { return sign_in_exchange(url, wire, limits); };
  SignInOutcome outcome = Error("the sign-in task did not run");
  try {
    outcome = co_await run_blocking(std::move(exchange));
  } catch (const std::exception& e) {
    outcome = make_error("the sign-in task failed: {}", e.what());
  }
  if (auto* rejected = std::get_if<EnrollmentRejected>(&outcome)) co_return std::move(*rejected);
  if (auto* error = std::get_if<Error>(&outcome)) co_return std::move(*error);
  const json& reply = std::get<json>(outcome);

  std::string token;
  if (account_mode) {
    auto checked = account_session_token(reply);
    if (!checked) co_return checked.error();
    token = std::move(*checked);
  }
  auto device_id = non_blank_member(reply, "deviceId");
  if (!device_id) co_return Error("no deviceId in server response");
  auto key = non_blank_member(reply, "key");
  if (!key) co_return Error("no key in server response");

  AgentConfig config;
  config.signaling_url = std::move(*signaling_url);
  config.device_id = std::move(*device_id);
  config.key = std::move(*key);
  config.name = *name;
  config.experimental_hyprland_host = false;
  if (auto saved = save_agent_config(config); !saved) co_return saved.error();

  if (!account_mode) {
    log::write_stdout_line(fmt::format("Enrolled '{}'. This machine is now available for unattended access.", *name));
  }
  co_return token;
}

}  // namespace

awaitable<Result<void>> enroll_with_account(std::vector<std::string> args, AccountServiceLimits limits) {
  const bool account_mode = has_account_session_arg(args);
  AccountOutcome outcome = co_await enroll_steps(args, account_mode, limits);
  if (account_mode) {
    log::write_stdout_line(to_wire(account_session_reply(outcome)));
    if (!std::holds_alternative<std::string>(outcome)) co_return Error("native account sign-in failed");
    co_return success();
  }
  if (auto* rejected = std::get_if<EnrollmentRejected>(&outcome)) {
    co_return Error(rejected->terminal_message.empty() ? rejected->message : rejected->terminal_message);
  }
  if (auto* error = std::get_if<Error>(&outcome)) co_return *error;
  co_return success();
}

awaitable<Result<void>> command_enroll(const std::vector<std::string>& args) {
  co_return co_await enroll_with_account(args);
}

}  // namespace kelvo::agent
