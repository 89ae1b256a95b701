#include "common/json.h"

#include <vector>

namespace kelvo {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but refuses nesting
// deeper than the limit before it allocates the deeper level.
class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictDomBuilder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return place(json(nullptr)); }
  bool boolean(bool v) override { return place(json(v)); }
  bool number_integer(number_integer_t v) override { return place(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(json(v)); }
  bool string(string_t& v) override { return place(json(std::move(v))); }
  bool binary(binary_t& v) override { return place(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    member_ = &(*stack_.back())[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_reader_reason(ex.what());
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool open(json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = fmt::format("nesting deeper than {} levels", max_depth_);
      return false;
    }
    json* slot = nullptr;
    if (!place(std::move(container), &slot)) return false;
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers on the stack stay valid: only the innermost container grows.
  bool place(json v, json** where = nullptr) {
    json* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      *member_ = std::move(v);
      slot = member_;
    }
    if (where) *where = slot;
    return true;
  }

  int max_depth_;
  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::string error_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string to_wire(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth) {
  // nlohmann skips a leading byte-order mark; a document here must not have one.
  if (text.substr(0, kBom.size()) == kBom) return make_error("invalid JSON: byte-order mark before the document");
  // nlohmann takes a NUL byte for the end of the input and would ignore what
  // follows it; JSON has no raw NUL anywhere.
  if (text.find('\0') != std::string_view::npos) return make_error("invalid JSON: NUL byte in the text");
  try {
    StrictDomBuilder builder(max_depth);
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true)) {
      return make_error("invalid JSON: {}", builder.error());
    }
    return builder.take();
  } catch (const std::exception& e) {
    return make_error("invalid JSON: {}", e.what());
  }
}

std::string json_reader_reason(std::string_view what) {
  std::string_view reason = what;
  if (auto at = reason.find("parse error"); at != std::string_view::npos) {
    reason.remove_prefix(at);
    if (auto colon = reason.find(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
  }
  std::string out(reason);
  constexpr std::string_view kEcho = "; last read: ";
  if (auto echo = out.find(kEcho); echo != std::string::npos) {
    constexpr std::string_view kExpected = "; expected ";
    auto expected = out.rfind(kExpected);
    std::string tail = expected != std::string::npos && expected > echo ? out.substr(expected) : std::string();
    out.erase(echo);
    out += tail;
  }
  return out;
}

}  // namespace kelvo
