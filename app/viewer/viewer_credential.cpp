#include "app/viewer/viewer_credential.h"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/json.h"
#include "common/json_events.h"

namespace kelvo::app {
namespace {

// Finds a member name given twice in the outermost object.
class TopLevelDuplicates : public JsonEvents {
 public:
  std::string duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool floating(double) override { return true; }
  bool string(std::string&) override { return true; }
  bool begin_object() override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool begin_array() override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(std::string& name) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) {
      duplicate = name;
      return false;
    }
    return true;
  }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

Result<void> take_text(const nlohmann::json& object, const char* name, std::string& into) {
  auto it = object.find(name);
  if (it == object.end()) return Error(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return Error(fmt::format("field `{}` is not a string", name));
  into = it->get<std::string>();
  return success();
}

}  // namespace

Result<ViewerCredential> decode_viewer_credential(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("expected a JSON object");
  TopLevelDuplicates duplicates;
  (void)JsonEventReader(json_text).read(duplicates);
  if (!duplicates.duplicate.empty()) return Error(fmt::format("duplicate field `{}`", duplicates.duplicate));

  ViewerCredential c;
  for (auto [name, into] : std::array<std::pair<const char*, std::string*>, 4>{
           {{"ticket", &c.ticket}, {"deviceId", &c.deviceId}, {"refreshId", &c.refreshId},
            {"refreshToken", &c.refreshToken}}}) {
    if (auto taken = take_text(*parsed, name, *into); !taken) return taken.error();
  }
  auto it = parsed->find("refreshExpiresAt");
  if (it == parsed->end()) return Error("missing field `refreshExpiresAt`");
  if (!it->is_number()) return Error("field `refreshExpiresAt` is not a number");
  c.refreshExpiresAt = it->get<double>();
  return c;
}

std::string credential_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

Result<std::string> json_string_literal(std::string_view text) {
  if (!is_valid_utf8(text)) return Error("a text is not valid UTF-8");
  return nlohmann::json(std::string(text)).dump();
}

Result<std::string> encode_credential_stdin(const ViewerCredential& c) {
  std::string out = "{";
  const std::array<std::pair<const char*, const std::string*>, 4> texts{
      {{"ticket", &c.ticket}, {"deviceId", &c.deviceId}, {"refreshId", &c.refreshId},
       {"refreshToken", &c.refreshToken}}};
  for (const auto& [name, value] : texts) {
    auto literal = json_string_literal(*value);
    if (!literal) return literal.error();
    out += fmt::format("\"{}\":{},", name, *literal);
  }
  out += "\"refreshExpiresAt\":" + credential_number(c.refreshExpiresAt) + "}";
  return out;
}

}  // namespace kelvo::app
