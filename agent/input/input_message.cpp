#include "agent/input/input_message.h"

#include <array>
#include <limits>
#include <string_view>

#include "common/json.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;

// Member readers: false when the value has the wrong JSON type (null
// included), leaving `out` alone.
bool read(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}
bool read(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// Written without fraction or exponent and within the signed 64-bit range.
bool read(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

// One member in declared order: its name, whether it may be absent, and
// where it goes.
template <class T>
struct Field {
  std::string_view name;
  bool required;
  T* out;
};

// Reads the members of an object (by name) or of an array (by position,
// after the type string; missing trailing members must be optional).
class Decoder {
 public:
  explicit Decoder(const json& value) : value_(value) {}

  template <class... T>
  bool fields(Field<T>... f) {
    if (value_.is_array() && value_.size() - 1 > sizeof...(T)) return false;
    size_t position = 1;
    return (one(f, position++) && ...);
  }

 private:
  template <class T>
  bool one(const Field<T>& f, size_t position) {
    const json* v = nullptr;
    if (value_.is_object()) {
      auto it = value_.find(f.name);
      if (it != value_.end()) v = &*it;
    } else if (position < value_.size()) {
      v = &value_[position];
    }
    if (!v) return !f.required;
    return read(*v, *f.out);
  }

  const json& value_;
};

std::optional<InputMsg> decode_input_msg(const json& value) {
  const json* type = nullptr;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end()) type = &*it;
  } else if (value.is_array() && !value.empty()) {
    type = &value[0];
  }
  if (!type || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  Decoder d(value);
  if (name == "mouse") {
    MouseInput m;
    if (!d.fields(Field<std::string>{"action", true, &m.action}, Field<int64_t>{"button", false, &m.button},
                  Field<double>{"x", true, &m.x}, Field<double>{"y", true, &m.y})) {
      return std::nullopt;
    }
    return m;
  }
  if (name == "wheel") {
    WheelInput w;
    if (!d.fields(Field<double>{"dx", true, &w.dx}, Field<double>{"dy", true, &w.dy})) return std::nullopt;
    return w;
  }
  if (name == "key") {
    KeyInput k;
    if (!d.fields(Field<std::string>{"action", true, &k.action}, Field<std::string>{"code", true, &k.code},
                  Field<std::string>{"key", false, &k.key}, Field<bool>{"meta", false, &k.meta},
                  Field<bool>{"ctrl", false, &k.ctrl}, Field<bool>{"alt", false, &k.alt},
                  Field<bool>{"shift", false, &k.shift})) {
      return std::nullopt;
    }
    return k;
  }
  return std::nullopt;
}

// The paste has exactly its nine members, all required.
std::optional<PasteRequest> decode_paste(const json& value) {
  constexpr std::array<std::string_view, 9> kMembers = {"type", "text", "action", "code", "key",
                                                        "meta", "ctrl", "alt",    "shift"};
  if (value.size() != kMembers.size()) return std::nullopt;
  for (auto member : kMembers) {
    if (!value.contains(member)) return std::nullopt;
  }
  std::string type, action, code, key;
  PasteRequest paste;
  Decoder d(value);
  if (!d.fields(Field<std::string>{"type", true, &type}, Field<std::string>{"text", true, &paste.text},
                Field<std::string>{"action", true, &action}, Field<std::string>{"code", true, &code},
                Field<std::string>{"key", true, &key}, Field<bool>{"meta", true, &paste.meta},
                Field<bool>{"ctrl", true, &paste.ctrl}, Field<bool>{"alt", true, &paste.alt},
                Field<bool>{"shift", true, &paste.shift})) {
    return std::nullopt;
  }
  if (type != "paste" || action != "down" || code != "KeyV" || !key.empty()) return std::nullopt;
  if (paste.text.empty() || paste.text.size() > kMaxInputMessageBytes) return std::nullopt;
  return paste;
}

}  // namespace

std::optional<InputCommand> parse_input_message(std::span<const uint8_t> bytes, bool is_text, bool paste_allowed) {
  // The cap comes before any parsing: nothing larger is read at all.
  if (!is_text || bytes.empty() || bytes.size() > kMaxInputMessageBytes) return std::nullopt;
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  const json& value = *parsed;
  if (value.is_object()) {
    auto type = value.find("type");
    if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "paste") {
      // Never tried as a key event: a refused paste is dropped whole.
      if (!paste_allowed) return std::nullopt;
      auto paste = decode_paste(value);
      if (!paste) return std::nullopt;
      return InputCommand(std::move(*paste));
    }
  }
  auto msg = decode_input_msg(value);
  if (!msg) return std::nullopt;
  return InputCommand(std::move(*msg));
}

}  // namespace kelvo::agent
