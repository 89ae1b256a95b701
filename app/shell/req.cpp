#include "app/shell/req.h"

#include <array>
#include <optional>
#include <vector>

#include "common/json_events.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, std::variant_size_v<Req>> kTags = {
    "status",        "signIn",         "signOut",      "startAgent",     "stopAgent",
    "startMayday",   "maydayStatus",   "respondMayday", "rotateMayday",  "stopMayday",
    "openMaydayScanner", "openHome",   "checkUpdate",  "installUpdate",  "updateInstallStatus",
    "hosts",         "removeHost",     "powerHost",    "openViewer",     "remoteInstallProbe",
    "remoteInstallClaim", "setAutostart", "fleet"};

enum class FieldType { Text, Bool, U64, U16, Any };

struct FieldSpec {
  const char* name;
  FieldType type;
  std::optional<json> fallback;  // the default of an optional field
};

// The fields of each alternative, in declaration order.
std::vector<FieldSpec> fields_of(std::size_t index) {
  const auto text = FieldType::Text;
  switch (index) {
    case 1: return {{"email", text, {}}, {"password", text, {}}, {"name", text, {}}, {"code", text, json("")}};
    case 5: return {{"access", text, {}}};
    case 7:
      return {{"requestId", text, {}},
              {"approvalNonce", text, {}},
              {"stage", text, {}},
              {"allow", FieldType::Bool, {}},
              {"generation", FieldType::U64, {}}};
    case 13: return {{"expectedBuild", FieldType::U64, {}}};
    case 16: return {{"deviceId", text, {}}};
    case 17: return {{"deviceId", text, {}}, {"action", text, {}}};
    case 18: return {{"deviceId", text, {}}, {"name", text, {}}};
    case 19: return {{"host", text, {}}, {"port", FieldType::U16, json(22)}};
    case 20:
      return {{"host", text, {}},          {"port", FieldType::U16, json(22)},
              {"username", text, {}},      {"password", text, {}},
              {"expectedFingerprint", text, {}}, {"platform", text, {}},
              {"reauthPassword", text, {}}, {"code", text, json("")}};
    case 21: return {{"on", FieldType::Bool, {}}};
    case 22: return {{"op", text, {}}, {"body", FieldType::Any, {}}};
    default: return {};
  }
}

// How refusals describe a value.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", describe_float(v.get<double>()));
    case json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

// Empty when the value fits the field's type; otherwise the refusal.
std::string check_field(const json& v, FieldType type) {
  switch (type) {
    case FieldType::Any: return {};
    case FieldType::Text:
      return v.is_string() ? std::string() : "invalid type: " + kind_of(v) + ", expected a string";
    case FieldType::Bool:
      return v.is_boolean() ? std::string() : "invalid type: " + kind_of(v) + ", expected a boolean";
    case FieldType::U64:
    case FieldType::U16: {
      const char* word = type == FieldType::U64 ? "u64" : "u16";
      if (v.is_number_integer() && !v.is_number_unsigned()) return fmt::format("invalid value: {}, expected {}", kind_of(v), word);
      if (!v.is_number_unsigned()) return fmt::format("invalid type: {}, expected {}", kind_of(v), word);
      if (type == FieldType::U16 && v.get<std::uint64_t>() > 65535) return fmt::format("invalid value: {}, expected {}", kind_of(v), word);
      return {};
    }
  }
  return {};
}

Req make_req(std::size_t index, std::vector<json>& f) {
  auto s = [&](std::size_t i) { return std::move(f[i].get_ref<std::string&>()); };
  auto u = [&](std::size_t i) { return f[i].get<std::uint64_t>(); };
  auto port = [&](std::size_t i) { return static_cast<std::uint16_t>(f[i].get<std::uint64_t>()); };
  switch (index) {
    case 0: return req::Status{};
    case 1: return req::SignIn{s(0), s(1), s(2), s(3)};
    case 2: return req::SignOut{};
    case 3: return req::StartAgent{};
    case 4: return req::StopAgent{};
    case 5: return req::StartMayday{s(0)};
    case 6: return req::MaydayStatus{};
    case 7: return req::RespondMayday{s(0), s(1), s(2), f[3].get<bool>(), u(4)};
    case 8: return req::RotateMayday{};
    case 9: return req::StopMayday{};
    case 10: return req::OpenMaydayScanner{};
    case 11: return req::OpenHome{};
    case 12: return req::CheckUpdate{};
    case 13: return req::InstallUpdate{u(0)};
    case 14: return req::UpdateInstallStatus{};
    case 15: return req::Hosts{};
    case 16: return req::RemoveHost{s(0)};
    case 17: return req::PowerHost{s(0), s(1)};
    case 18: return req::OpenViewer{s(0), s(1)};
    case 19: return req::RemoteInstallProbe{s(0), port(1)};
    case 20: return req::RemoteInstallClaim{s(0), port(1), s(2), s(3), s(4), s(5), s(6), s(7)};
    case 21: return req::SetAutostart{f[0].get<bool>()};
    default: return req::Fleet{s(0), std::move(f[1])};
  }
}

std::string unknown_variant(std::string_view tag) {
  std::string list;
  for (auto t : kTags) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", t);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", tag, list);
}

// Reads the top-level object member by member: the tag is checked where it
// stands, other members are held with their values until the object ends.
class ReqDecoder final : public JsonEvents {
 public:
  explicit ReqDecoder(const JsonEventReader& reader) : reader_(reader) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool integer(std::int64_t v) override { return scalar(json(v)); }
  bool unsigned_integer(std::uint64_t v) override { return scalar(json(v)); }
  bool floating(double v) override { return scalar(json(v)); }
  bool string(std::string& v) override {
    if (depth_ == 1 && expecting_tag_) {
      expecting_tag_ = false;
      for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == v) {
          tag_ = i;
          return true;
        }
      }
      return fail_here(unknown_variant(v));
    }
    return scalar(json(std::move(v)));
  }
  bool begin_object() override { return open(json::object(), "map"); }
  bool begin_array() override { return open(json::array(), "sequence"); }
  bool key(std::string& name) override {
    if (depth_ == 1) {
      if (name == "cmd") {
        if (tag_ || expecting_tag_) return fail_here("duplicate field `cmd`");
        expecting_tag_ = true;
      } else {
        held_.emplace_back(std::move(name), json());
      }
      return true;
    }
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  std::optional<Req> take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  bool fail_here(std::string_view reason) {
    error_ = reader_.at_position(reason);
    return false;
  }
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool scalar(json v) {
    if (depth_ == 0) return fail_here("invalid type: " + kind_of(v) + ", expected internally tagged enum Req");
    if (depth_ == 1 && expecting_tag_) return fail_here("invalid type: " + kind_of(v) + ", expected variant identifier");
    place(std::move(v));
    return true;
  }

  bool open(json container, std::string_view kind) {
    if (depth_ == 0) {
      if (!container.is_object()) return fail_here(fmt::format("invalid type: {}, expected internally tagged enum Req", kind));
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && expecting_tag_) return fail_here(fmt::format("invalid type: {}, expected variant identifier", kind));
    building_.push_back(place(std::move(container)));
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0) {
      building_.pop_back();
      return true;
    }
    return finish();
  }

  // Puts a value where the reader stands; returns where it went.
  json* place(json v) {
    if (building_.empty()) {
      held_.back().second = std::move(v);
      return &held_.back().second;
    }
    json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool finish() {
    if (!tag_) return fail_here("missing field `cmd`");
    const std::vector<FieldSpec> specs = fields_of(*tag_);
    std::vector<std::optional<json>> values(specs.size());
    for (auto& [name, value] : held_) {
      for (std::size_t i = 0; i < specs.size(); ++i) {
        if (name != specs[i].name) continue;
        if (values[i]) return fail(fmt::format("duplicate field `{}`", name));
        if (auto refused = check_field(value, specs[i].type); !refused.empty()) return fail(std::move(refused));
        values[i] = std::move(value);
        break;
      }
    }
    std::vector<json> filled;
    filled.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (!values[i] && !specs[i].fallback) return fail(fmt::format("missing field `{}`", specs[i].name));
      filled.push_back(values[i] ? std::move(*values[i]) : *specs[i].fallback);
    }
    result_ = make_req(*tag_, filled);
    return true;
  }

  const JsonEventReader& reader_;
  int depth_ = 0;  // 1 inside the top-level object
  bool expecting_tag_ = false;
  std::optional<std::size_t> tag_;
  std::vector<std::pair<std::string, json>> held_;
  std::vector<json*> building_;  // containers being filled below a held member
  std::string pending_key_;
  std::optional<Req> result_;
  std::string error_;
};

}  // namespace

std::string_view req_tag(const Req& request) { return kTags[request.index()]; }

Result<Req> decode_req(std::string_view text) {
  JsonEventReader reader(text);
  ReqDecoder decoder(reader);
  auto read = reader.read(decoder);
  if (!decoder.error().empty()) return Error(decoder.error());
  if (!read) return read.error();
  if (auto request = decoder.take()) return std::move(*request);
  return Error(reader.at_position("EOF while parsing a value"));
}

}  // namespace kelvo::app
