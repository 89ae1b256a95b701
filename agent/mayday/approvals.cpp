#include "agent/mayday/approvals.h"

#include "common/json.h"

namespace kelvo::agent {
namespace {

bool has_control_bytes(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Counts the members of the top-level object as written, so a key given twice
// counts twice (the reader keeps only the last).
struct TopLevelKeys : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  int keys = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t&) override {
    if (depth == 1) ++keys;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::optional<MaydayPendingApproval> validate_approval_request(const MaydayApprovalRequest& request,
                                                               uint64_t invite_expires_at, MaydayAccess access,
                                                               uint64_t now_ms) {
  auto scopes = parse_scopes(request.scopes);
  if (!scopes) return std::nullopt;
  const std::string& email = request.helper.email;
  if (email.empty() || email.size() > 254 || has_control_bytes(email)) return std::nullopt;
  if (!is_uuid_v4(request.request_id)) return std::nullopt;
  if (!is_invite_token(request.approval_nonce)) return std::nullopt;
  if (scopes->size() > access_scopes(access).size()) return std::nullopt;
  if (scopes->front() != "view") return std::nullopt;
  const uint64_t expires_at = request.expires_at.value_or(0);
  if (now_ms >= expires_at || expires_at > invite_expires_at) return std::nullopt;
  return MaydayPendingApproval{request.request_id, request.approval_nonce, email, request.helper.verified,
                               *scopes,            expires_at,             MaydayStage::View};
}

std::optional<MaydayDecision> parse_mayday_decision(std::string_view payload) {
  if (payload.empty() || payload.size() > 1024) return std::nullopt;
  auto parsed = parse_json_strict(payload);
  if (!parsed || !parsed->is_object() || parsed->size() != 4) return std::nullopt;
  TopLevelKeys counted;
  if (!nlohmann::json::sax_parse(payload, &counted) || counted.keys != 4) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  auto text = [&](const char* key) -> const std::string* {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* request_id = text("requestId");
  const std::string* nonce = text("approvalNonce");
  const std::string* stage = text("stage");
  auto allow = doc.find("allow");
  if (!request_id || !nonce || !stage || allow == doc.end() || !allow->is_boolean()) return std::nullopt;
  if (!is_uuid_v4(*request_id) || !is_invite_token(*nonce)) return std::nullopt;
  MaydayDecision decision{*request_id, *nonce, MaydayStage::View, allow->get<bool>()};
  if (*stage == "control") {
    decision.stage = MaydayStage::Control;
  } else if (*stage != "view") {
    return std::nullopt;
  }
  return decision;
}

nlohmann::json mayday_decision_message(std::string_view request_id, std::string_view nonce, bool view, bool control) {
  return {{"approvalNonce", nonce},
          {"control", view && control},
          {"requestId", request_id},
          {"t", "mayday-approval-decision"},
          {"view", view}};
}

std::string cancellation_reason(std::string_view reason) {
  if (reason.empty() || reason.size() > 240 || has_control_bytes(reason)) {
    return "This help request is no longer active.";
  }
  return std::string(reason);
}

bool is_cancellation_code(const std::optional<std::string>& code) {
  if (!code || code->empty() || code->size() > 64) return false;
  for (char c : *code) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

}  // namespace kelvo::agent
