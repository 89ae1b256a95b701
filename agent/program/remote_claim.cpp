#include "agent/program/remote_claim.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "agent/program/args.h"
#include "agent/base/commands.h"
#include "agent/base/config.h"
#include "agent/program/sign_in.h"
#include "common/blocking.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_format.h"
#include "platform/data_protection.h"
#include "platform/machine_id.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The claim file holds a handful of short texts.
constexpr std::size_t kMaxClaimFileBytes = 1 << 20;

std::string uuid_hex() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

// The proof at rest, in the representation of the device key in agent.json.
Result<std::string> proof_to_stored(std::string_view proof) {
  auto blob = platform::protect_for_user(proof);
  if (!blob) return blob.error().context("cannot protect the remote claim proof");
  return std::string(kProtectedKeyPrefix) + base64_encode(*blob);
}

// The `proof` member as the service wants it: decrypted when protected, any
// other value (an older plain proof, or whatever is there) copied.
Result<json> proof_from_stored(const json* stored) {
  if (!stored) return json(nullptr);
  if (!stored->is_string()) return *stored;
  std::string_view text = stored->get_ref<const std::string&>();
  if (text.substr(0, kProtectedKeyPrefix.size()) != kProtectedKeyPrefix) return *stored;
  constexpr const char* kCannot = "the proof in remote-claim.json is protected and cannot be decrypted for this user";
  auto blob = base64_decode(text.substr(kProtectedKeyPrefix.size()));
  if (!blob) return Error(kCannot, Error("the protected proof is not valid Base64"));
  auto plain = platform::unprotect_for_user(*blob);
  if (!plain) return plain.error().context(kCannot);
  return json(std::move(*plain));
}

json copied_member(const json& claim, const char* name) {
  const json* value = json_member(claim, name);
  return value ? *value : json(nullptr);
}

Result<std::int64_t> unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error("the system clock is set before 1970");
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::optional<std::string> string_member(const json& reply, const char* name) {
  const json* value = json_member(reply, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

fs::path remote_claim_path() { return agent_config_dir() / "remote-claim.json"; }

Result<void> remote_claim_request(const std::vector<std::string>& args) {
  const std::string base = service_base_url(args, "--server", "KELVO_SERVER");
  std::optional<std::string> name = option_value(args, "--name");
  if (!name) name = env_var("KELVO_NAME");
  if (!name) name = host_name();

  const std::string claim_id = uuid_v4();
  const std::string proof = uuid_hex() + uuid_hex();
  const std::string proof_hash = sha256_hex(proof);

  auto created_at = unix_seconds_now();
  if (!created_at) return created_at.error();
  auto stored_proof = proof_to_stored(proof);
  if (!stored_proof) return stored_proof.error();

  const fs::path path = remote_claim_path();
  if (auto dir = create_private_dir(path.parent_path()); !dir) return dir.error();
  const json claim = {{"claimId", claim_id},
                      {"createdAt", *created_at},
                      {"name", *name},
                      {"proof", *stored_proof},
                      {"server", trim_trailing_slashes(base)}};
  if (auto written = write_file_atomic(path, to_wire(claim), 0600); !written) return written.error();

  log::write_stdout_line(to_wire(json{{"claimId", claim_id}, {"name", *name}, {"proofHash", proof_hash}}));
  return success();
}

namespace {

// What the completion sends, and where.
struct CompletionRequest {
  fs::path claim_path;
  std::string url;
  std::string signaling_url;
  std::string body;
};

Result<CompletionRequest> prepare_completion(const std::vector<std::string>& args) {
  CompletionRequest request;
  request.claim_path = remote_claim_path();
  auto text = read_file(request.claim_path, kMaxClaimFileBytes);
  if (!text) return Error("no pending remote enrollment claim");
  auto claim = parse_json_strict(*text);
  if (!claim) return claim.error().context("remote-claim.json is not valid JSON");

  std::string base;
  if (auto server = option_value(args, "--server")) {
    base = *server;
  } else if (const json* stored = json_member(*claim, "server"); stored && stored->is_string()) {
    base = stored->get<std::string>();
  } else {
    base = std::string(kDefaultServerUrl);
  }
  const std::string trimmed = trim_trailing_slashes(base);

  auto proof = proof_from_stored(json_member(*claim, "proof"));
  if (!proof) return proof.error();
  json body = {{"claimId", copied_member(*claim, "claimId")},
               {"fingerprint", nullptr},
               {"name", copied_member(*claim, "name")},
               {"proof", std::move(*proof)}};
  if (auto fingerprint = platform::machine_fingerprint()) body["fingerprint"] = *fingerprint;
  request.body = to_wire(body);

  request.url = trimmed + "/api/remote-claims/complete";
  // The proof is a credential: it goes nowhere a signaling URL could not.
  auto signaling_url = signaling_url_for_server(trimmed);
  if (!signaling_url) return signaling_url.error();
  request.signaling_url = std::move(*signaling_url);
  if (auto checked = check_service_request_url(request.url); !checked) return checked.error();
  return request;
}

Result<void> finish_completion(const CompletionRequest& request, const Result<HttpResponse>& answer) {
  if (!answer) {
    return make_error("remote enrollment is not ready: {} (could not reach {})", answer.error().message(),
                      request.url);
  }
  if (answer->status >= 400) {
    return make_error("remote enrollment is not ready: the service answered with HTTP status {} ({})",
                      answer->status, request.url);
  }
  if (answer->body_too_large) return Error("the remote enrollment response was too large");
  auto reply = parse_json_strict(answer->body);
  if (!reply) return reply.error().context("invalid remote enrollment response");

  auto device_id = string_member(*reply, "deviceId");
  if (!device_id) return Error("remote enrollment response lacked a device id");
  auto key = string_member(*reply, "key");
  if (!key) return Error("remote enrollment response lacked a device key");
  auto name = string_member(*reply, "name");
  if (!name) return Error("remote enrollment response lacked a name");

  AgentConfig config;
  config.signaling_url = request.signaling_url;
  config.device_id = std::move(*device_id);
  config.key = std::move(*key);
  config.name = *name;
  if (auto saved = save_agent_config(config); !saved) return saved.error();

  std::error_code ec;
  fs::remove(request.claim_path, ec);
  if (ec) return make_error("cannot remove {}: {}", request.claim_path.string(), ec.message());

  // The name comes from the service: escaped so it cannot start a line of
  // standard output of its own.
  log::write_stdout_line(fmt::format("Remote enrollment completed for '{}'.", log::escape(*name)));
  return success();
}

}  // namespace

awaitable<Result<void>> complete_remote_claim(std::vector<std::string> args, AccountServiceLimits limits) {
  auto request = prepare_completion(args);
  if (!request) co_return request.error();
  // Wrapped in optional: the pool hands back a default-constructible value.
  // A named task: GCC 12 destroys a capturing lambda temporary inside a
  // co_await expression twice.
  auto exchange = [url = request->url, body = request->body, limits] {
    return std::optional<Result<HttpResponse>>(
        http_post_json(url, body, service_post_options(limits.claim_timeout, limits.max_claim_response)));
  };
  std::optional<Result<HttpResponse>> answer;
  try {
    answer = co_await run_blocking(std::move(exchange));
  } catch (const std::exception& e) {
    co_return make_error("the remote enrollment task failed: {}", e.what());
  }
  co_return finish_completion(*request, *answer);
}

awaitable<Result<void>> command_remote_claim_request(const std::vector<std::string>& args) {
  co_return remote_claim_request(args);
}

awaitable<Result<void>> command_remote_claim_complete(const std::vector<std::string>& args) {
  co_return co_await complete_remote_claim(args);
}

}  // namespace kelvo::agent
