#include "agent/base/server_message.h"

#include <string_view>
#include <utility>

namespace kelvo::agent {
namespace {

using nlohmann::json;

// Typed lookups among the members of one JSON object. A member of the wrong
// type counts as missing; a document that is not an object has no members.
class Fields {
 public:
  explicit Fields(const json& document) : object_(document.is_object() ? &document : nullptr) {}

  const json* find(const char* key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  std::optional<std::string> opt_text(const char* key) const {
    const json* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  std::string text(const char* key, std::string fallback = {}) const {
    auto v = opt_text(key);
    return v ? std::move(*v) : std::move(fallback);
  }

  // Only JSON integers from 0 to 2^64-1; fractions, exponents (parsed as
  // floats) and negative numbers are absent.
  std::optional<std::uint64_t> opt_unsigned(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A document built in code may hold a non-negative value as signed.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
  }

  std::optional<bool> opt_bool(const char* key) const {
    const json* v = find(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
  }

  // JSON-value fields take the member as it is, null included.
  std::optional<json> opt_value(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    return *v;
  }

  json value(const char* key, json fallback = nullptr) const {
    const json* v = find(key);
    return v ? *v : std::move(fallback);
  }

 private:
  const json* object_;
};

Registered decode_registered(const Fields& f) {
  return Registered{
      .device_id = f.opt_text("deviceId"),
      .code = f.opt_text("code"),
      .require_approval = f.opt_bool("requireApproval"),
      .scan_token = f.opt_text("scanToken"),
      .resume_token = f.opt_text("resumeToken"),
      .expires_at = f.opt_unsigned("expiresAt"),
      .join_url = f.opt_text("joinUrl"),
      .scopes = f.opt_value("scopes"),
      .protocol = f.opt_unsigned("protocol"),
  };
}

Incoming decode_incoming(const Fields& f) {
  return Incoming{
      .session = f.text("session"),
      .request_id = f.opt_text("requestId"),
      .approval_nonce = f.opt_text("approvalNonce"),
      .ice_servers = f.value("iceServers", json::array()),
      .mode = f.text("mode", "full"),
      .res = f.opt_text("res"),
      .monitor = f.opt_unsigned("monitor"),
      .monitor_id = f.opt_text("monitorId"),
      .require_approval = f.opt_bool("requireApproval"),
      .capabilities = f.opt_value("capabilities"),
      .scopes = f.opt_value("scopes"),
  };
}

MaydayApprovalRequest decode_approval_request(const Fields& f) {
  MaydayHelper helper;
  if (const json* h = f.find("helper"); h && h->is_object()) {
    Fields hf(*h);
    helper.email = hf.text("email");
    helper.verified = hf.opt_bool("verified").value_or(false);
  }
  return MaydayApprovalRequest{
      .request_id = f.text("requestId"),
      .approval_nonce = f.text("approvalNonce"),
      .helper = std::move(helper),
      .scopes = f.value("scopes"),
      .expires_at = f.opt_unsigned("expiresAt"),
  };
}

}  // namespace

ServerMessage decode_server_message(const json& document) {
  const Fields f(document);
  const auto tag = f.opt_text("t");
  if (!tag) return Unknown{};
  const std::string_view t = *tag;

  if (t == "registered") return decode_registered(f);
  if (t == "prefs") return Prefs{.require_approval = f.opt_bool("requireApproval")};
  if (t == "incoming") return decode_incoming(f);
  if (t == "mayday-approval-request") return decode_approval_request(f);
  if (t == "mayday-approval-cancelled") {
    return MaydayApprovalCancelled{
        .request_id = f.text("requestId"),
        .approval_nonce = f.opt_text("approvalNonce"),
        .code = f.opt_text("code"),
        .reason = f.text("reason"),
    };
  }
  if (t == "signal") return Signal{.session = f.text("session"), .data = f.value("data")};
  if (t == "peer-gone") return PeerGone{.session = f.text("session"), .reason = f.opt_text("reason")};
  if (t == "power") {
    return Power{
        .action = f.text("action"),
        .idempotency_key = f.opt_text("idempotencyKey"),
        .idempotency_namespace = f.opt_text("idempotencyNamespace"),
    };
  }
  if (t == "rpc") {
    return Rpc{RpcRequest{.id = f.text("id"), .op = f.text("op"), .args = f.value("args")}};
  }
  if (t == "update") {
    return Update{
        .idempotency_key = f.opt_text("idempotencyKey"),
        .idempotency_namespace = f.opt_text("idempotencyNamespace"),
    };
  }
  if (t == "error") {
    return ServiceError{
        .message = f.text("message"),
        .code = f.opt_text("code"),
        .retry_after = f.opt_unsigned("retryAfter"),
        .invite_active = f.opt_bool("inviteActive"),
    };
  }
  if (t == "mayday-revoked") return MaydayRevoked{};
  return Unknown{};
}

SignalPayload decode_signal_payload(const json& data) {
  const Fields f(data);
  const auto kind = f.opt_text("kind");
  if (!kind) return Ignored{};

  if (*kind == "answer") {
    auto sdp = f.opt_text("sdp");
    if (!sdp) return Ignored{};
    return Answer{std::move(*sdp)};
  }
  if (*kind == "ice") {
    const json* c = f.find("candidate");
    if (!c) return Ignored{};
    // A "candidate" that is not an object reads like an empty one.
    const Fields cf(*c);
    IceCandidate out{.candidate = cf.text("candidate"), .sdp_mid = cf.opt_text("sdpMid")};
    if (auto index = cf.opt_unsigned("sdpMLineIndex")) out.sdp_mline_index = static_cast<std::uint16_t>(*index & 0xFFFF);
    return out;
  }
  return Ignored{};
}

}  // namespace kelvo::agent
