#include "app/quick_support/bridge_payloads.h"

#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_events.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

// Builds the value like any JSON reader but refuses a key seen twice in one
// object, which nlohmann's own parser would silently overwrite.
class NoRepeatsReader final : public JsonEvents {
 public:
  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool integer(std::int64_t v) override { return put(json(v)); }
  bool unsigned_integer(std::uint64_t v) override { return put(json(v)); }
  bool floating(double v) override { return put(json(v)); }
  bool string(std::string& v) override { return put(json(std::move(v))); }
  bool begin_object() override {
    stack_.push_back({json::object(), {}, {}});
    return true;
  }
  bool begin_array() override {
    stack_.push_back({json::array(), {}, {}});
    return true;
  }
  bool key(std::string& name) override {
    auto& top = stack_.back();
    if (!top.keys.insert(name).second) return false;
    top.pending_key = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  std::optional<json> result;

 private:
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.pending_key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
};

// The object when the text is one, with no key outside `allowed`.
std::optional<json> object_with(std::string_view text, std::initializer_list<std::string_view> allowed) {
  NoRepeatsReader reader;
  JsonEventReader events(text, 16);
  if (!events.read(reader) || !reader.result || !reader.result->is_object()) return std::nullopt;
  for (const auto& [k, v] : reader.result->items()) {
    bool known = false;
    for (auto a : allowed) known = known || a == k;
    if (!known) return std::nullopt;
  }
  return std::move(reader.result);
}

// Field readers: false when the key is missing or of another type.
bool text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool u64(const json& o, const char* key, std::uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

bool boolean(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool texts(const json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return false;
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// An optional key: absent or null is nullopt; another type fails.
template <class T, class Read>
bool optional_field(const json& o, const char* key, std::optional<T>& out, Read read) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  T value{};
  if (!read(o, key, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace

std::optional<MaydayInviteBridge> decode_invite(std::string_view t) {
  auto o = object_with(t, {"code", "joinUrl", "expiresAt", "scopes"});
  MaydayInviteBridge p;
  if (!o || !text(*o, "code", p.code) || !text(*o, "joinUrl", p.joinUrl) || !u64(*o, "expiresAt", p.expiresAt) ||
      !texts(*o, "scopes", p.scopes)) {
    return std::nullopt;
  }
  return p;
}

std::optional<MaydayApprovalBridge> decode_approval(std::string_view t) {
  auto o = object_with(t, {"requestId", "approvalNonce", "stage", "helper", "scopes", "expiresAt"});
  MaydayApprovalBridge p;
  if (!o || !text(*o, "requestId", p.requestId) || !text(*o, "approvalNonce", p.approvalNonce) ||
      !text(*o, "stage", p.stage) || !texts(*o, "scopes", p.scopes) || !u64(*o, "expiresAt", p.expiresAt)) {
    return std::nullopt;
  }
  auto helper = o->find("helper");
  if (helper == o->end() || !helper->is_object()) return std::nullopt;
  for (const auto& [k, v] : helper->items()) {
    if (k != "email" && k != "verified") return std::nullopt;
  }
  if (!text(*helper, "email", p.helper.email) || !boolean(*helper, "verified", p.helper.verified)) return std::nullopt;
  return p;
}

std::optional<MaydayActiveBridge> decode_active(std::string_view t) {
  auto o = object_with(t, {"session", "requestId", "scopes"});
  MaydayActiveBridge p;
  if (!o || !text(*o, "session", p.session) || !text(*o, "requestId", p.requestId) || !texts(*o, "scopes", p.scopes)) {
    return std::nullopt;
  }
  return p;
}

std::optional<MaydayCancelledBridge> decode_cancelled(std::string_view t) {
  auto o = object_with(t, {"requestId", "approvalNonce", "code", "reason"});
  MaydayCancelledBridge p;
  if (!o || !text(*o, "requestId", p.requestId) || !text(*o, "approvalNonce", p.approvalNonce) ||
      !text(*o, "code", p.code) || !text(*o, "reason", p.reason)) {
    return std::nullopt;
  }
  return p;
}

std::optional<MaydayEndedBridge> decode_ended(std::string_view t) {
  auto o = object_with(t, {"session", "reason"});
  MaydayEndedBridge p;
  if (!o || !text(*o, "session", p.session) || !text(*o, "reason", p.reason)) return std::nullopt;
  return p;
}

std::optional<MaydayErrorBridge> decode_error(std::string_view t) {
  auto o = object_with(t, {"message", "code", "retryAfter", "inviteActive"});
  MaydayErrorBridge p;
  if (!o || !text(*o, "message", p.message) || !boolean(*o, "inviteActive", p.inviteActive) ||
      !optional_field(*o, "code", p.code, text) || !optional_field(*o, "retryAfter", p.retryAfter, u64)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace kelvo::app
