#include "app/update/json_tree.h"

#include <fmt/format.h>

#include <vector>

#include "common/json_events.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

class TreeBuilder : public JsonEvents {
 public:
  explicit TreeBuilder(const JsonEventReader& reader) : reader_(reader) {}

  bool null() override { return place(json(nullptr)); }
  bool boolean(bool v) override { return place(json(v)); }
  bool integer(std::int64_t v) override { return place(json(v)); }
  bool unsigned_integer(std::uint64_t v) override { return place(json(v)); }
  bool floating(double v) override { return place(json(v)); }
  bool string(std::string& v) override { return place(json(std::move(v))); }
  bool begin_object() override { return open(json::object()); }
  bool begin_array() override { return open(json::array()); }
  bool key(std::string& name) override {
    if (stack_.back()->contains(name)) {
      error_ = reader_.at_position(fmt::format("duplicate field `{}`", name));
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  json* put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool place(json v) {
    put(std::move(v));
    return true;
  }
  bool open(json v) {
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonEventReader& reader_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> read_json_tree(std::string_view text) {
  JsonEventReader reader(text);
  TreeBuilder builder(reader);
  auto read = reader.read(builder);
  if (!read) return Error(builder.error().empty() ? read.error().message() : builder.error());
  return builder.take();
}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return "floating point `" + describe_float(v.get<double>()) + "`";
    case json::value_t::string: return "string " + describe_string(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace kelvo::app
