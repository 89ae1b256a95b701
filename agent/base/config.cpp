#include "agent/base/config.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>

#include "common/crypto.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/json.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// agent.json holds a handful of short texts; anything this large is not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

enum Field : int { kSignalingUrl, kDeviceId, kKey, kName, kHyprland, kFieldCount, kUnknown = -1 };
constexpr std::string_view kFieldNames[kFieldCount] = {"signaling_url", "device_id", "key", "name",
                                                       "experimental_hyprland_host"};
constexpr std::size_t kRequiredFields = 3;

// Hands the text to the JSON reader byte by byte and counts what it took,
// so the callbacks know where in the text they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// " at line L column C" of the last byte the reader took (text[consumed - 1]),
// both counted from 1; column 0 when nothing was taken.
std::string position_suffix(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  if (consumed == 0) return " at line 1 column 0";
  std::string_view before = text.substr(0, consumed - 1);
  std::size_t line = 1;
  for (char c : before) line += c == '\n';
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

// Reads the record straight from the reader's events: no document is built,
// and every error knows its position.
class ConfigReader final : public nlohmann::json_sax<json> {
 public:
  ConfigReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override {
    if (depth_ == 0) return scalar("boolean");
    Field f = field_for_scalar();
    if (f == kUnknown) return true;
    if (f != kHyprland) return fail_type("boolean", f);
    config_.experimental_hyprland_host = v;
    return true;
  }
  bool number_integer(number_integer_t) override { return number("integer"); }
  bool number_unsigned(number_unsigned_t) override { return number("integer"); }
  bool number_float(number_float_t, const string_t&) override { return number("floating-point number"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return scalar("string");
    Field f = field_for_scalar();
    if (f == kUnknown) return true;
    if (f == kHyprland) return fail_type("string", f);
    member(f) = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override { return open("object", /*array=*/false); }
  bool start_array(std::size_t) override { return open("array", /*array=*/true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    next_ = kUnknown;
    for (int f = 0; f < kFieldCount; ++f) {
      if (name == kFieldNames[f]) next_ = static_cast<Field>(f);
    }
    if (next_ == kUnknown) return true;
    if (seen_[next_]) return fail(fmt::format("duplicate field `{}`", kFieldNames[next_]), consumed_);
    seen_[next_] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(json_reader_reason(ex.what()), consumed_);
  }

  const std::optional<Error>& error() const { return error_; }
  std::size_t end() const { return end_; }
  AgentConfig take() { return std::move(config_); }

 private:
  // The field that the value starting now belongs to, at the record's level.
  Field next_field() {
    if (!top_is_array_) return next_;
    const std::size_t index = elements_++;
    return index < kFieldCount ? static_cast<Field>(index) : kUnknown;
  }

  // kUnknown also for values nested deeper, which are skipped.
  Field field_for_scalar() { return depth_ == 1 ? next_field() : kUnknown; }

  std::string& member(Field f) {
    switch (f) {
      case kSignalingUrl:
        return config_.signaling_url;
      case kDeviceId:
        return config_.device_id;
      case kKey:
        return config_.key;
      default:
        return config_.name;
    }
  }

  bool scalar(const char* found) { return scalar_at(found, consumed_); }

  bool scalar_at(const char* found, std::size_t at) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct AgentConfig", found), at);
    Field f = field_for_scalar();
    return f == kUnknown || fail_type(found, f, at);
  }

  // The reader looks one byte past a number (unless the text ended there).
  bool number(const char* found) {
    std::size_t at = consumed_;
    if (at > 0 && at <= text_.size()) {
      const char last = text_[at - 1];
      const bool numeric = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                           last == '+' || last == '-';
      if (!numeric) --at;
    }
    return scalar_at(found, at);
  }

  bool fail_type(const char* found, Field f) { return fail_type(found, f, consumed_); }
  bool fail_type(const char* found, Field f, std::size_t at) {
    const char* expected = f == kHyprland ? "a boolean" : "a string";
    return fail(fmt::format("invalid type: {}, expected {}", found, expected), at);
  }

  bool open(const char* found, bool array) {
    if (depth_ == 0) {
      top_is_array_ = array;
    } else if (depth_ == 1) {
      if (Field f = next_field(); f != kUnknown) return fail_type(found, f);
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    end_ = consumed_;
    if (top_is_array_) {
      if (elements_ < kRequiredFields || elements_ > kFieldCount) {
        return fail(fmt::format("invalid length {}, expected struct AgentConfig with {} elements", elements_,
                                static_cast<int>(kFieldCount)),
                    consumed_);
      }
      return true;
    }
    for (std::size_t f = 0; f < kRequiredFields; ++f) {
      if (!seen_[f]) return fail(fmt::format("missing field `{}`", kFieldNames[f]), consumed_);
    }
    return true;
  }

  bool fail(std::string message, std::size_t at) {
    error_ = Error(message + position_suffix(text_, at));
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  int depth_ = 0;
  bool top_is_array_ = false;
  Field next_ = kUnknown;
  std::size_t elements_ = 0;
  bool seen_[kFieldCount] = {};
  std::size_t end_ = 0;
  AgentConfig config_;
  std::optional<Error> error_;
};

}  // namespace

fs::path agent_config_dir() { return platform::agent_data_dir(); }

fs::path agent_config_path() { return agent_config_dir() / "agent.json"; }

Result<AgentConfig> decode_agent_config(std::string_view text) {
  // The reader would skip a byte-order mark; the file format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected value, found a byte-order mark{}", position_suffix(text, 1));
  }
  std::size_t consumed = 0;
  ConfigReader reader(text, consumed);
  try {
    const bool ok = json::sax_parse(CountingIterator(text.data(), &consumed),
                                    CountingIterator(text.data() + text.size(), &consumed), &reader,
                                    json::input_format_t::json, /*strict=*/false);
    if (!ok) return reader.error() ? *reader.error() : make_error("invalid agent config");
  } catch (const std::exception& e) {
    return make_error("invalid agent config: {}", e.what());
  }
  std::size_t rest = reader.end();
  while (rest < text.size() && is_json_space(text[rest])) ++rest;
  if (rest < text.size()) return make_error("trailing characters{}", position_suffix(text, rest + 1));
  return reader.take();
}

std::string encode_agent_config_file(const AgentConfig& stored) {
  nlohmann::ordered_json record;
  record["signaling_url"] = stored.signaling_url;
  record["device_id"] = stored.device_id;
  record["key"] = stored.key;
  record["name"] = stored.name;
  record["experimental_hyprland_host"] = stored.experimental_hyprland_host;
  return to_indented(record);
}

Result<std::string> device_key_to_stored(std::string_view plain_key) {
  auto blob = platform::protect_for_user(plain_key);
  if (!blob) return blob.error().context("cannot protect the device key");
  return std::string(kProtectedKeyPrefix) + base64_encode(*blob);
}

Result<std::string> device_key_from_stored(std::string_view stored_key) {
  if (stored_key.substr(0, kProtectedKeyPrefix.size()) != kProtectedKeyPrefix) return std::string(stored_key);
  constexpr const char* kCannot = "the device key in agent.json is protected and cannot be decrypted for this user";
  auto blob = base64_decode(stored_key.substr(kProtectedKeyPrefix.size()));
  if (!blob) return Error(kCannot, Error("the protected key is not valid Base64"));
  auto plain = platform::unprotect_for_user(*blob);
  if (!plain) return plain.error().context(kCannot);
  return std::move(*plain);
}

Result<AgentConfig> load_agent_config() {
  const fs::path path = agent_config_path();
  auto text = read_file(path, kMaxConfigBytes);
  if (!text) {
    std::error_code ec;
    // The usual first run: nothing enrolled yet, and the command that fixes it.
    const char* hint = fs::exists(path, ec) ? "" : " (`tq-agent enroll` creates it)";
    return make_error("no agent config at {}: {}{}", path.string(), text.error().message(), hint);
  }
  if (!is_valid_utf8(*text)) return make_error("no agent config at {}: the file is not valid UTF-8", path.string());

  auto config = decode_agent_config(*text);
  if (!config) return make_error("{} (in {})", config.error().message(), path.string());
  auto key = device_key_from_stored(config->key);
  if (!key) return key.error();
  config->key = std::move(*key);
  return config;
}

Result<void> save_agent_config(const AgentConfig& config) {
  const fs::path path = agent_config_path();
  if (auto dir = create_private_dir(path.parent_path()); !dir) return dir.error();
  auto stored_key = device_key_to_stored(config.key);
  if (!stored_key) return stored_key.error();
  AgentConfig stored = config;
  stored.key = std::move(*stored_key);
  return write_file_atomic(path, encode_agent_config_file(stored), 0600);
}

}  // namespace kelvo::agent
