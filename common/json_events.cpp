#include "common/json_events.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace kelvo {
namespace {

using nlohmann::json;

// Walks the text and records how far the reader has got.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** mark) : at_(at), mark_(mark) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (mark_) *mark_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  const char** mark_ = nullptr;
};

// nlohmann's event interface, handed on with the nesting tracked for the
// depth limit and for the wording of syntax errors.
class Forwarder final : public nlohmann::json_sax<json> {
 public:
  Forwarder(JsonEvents& events, int depth_limit) : events_(events), depth_limit_(depth_limit) {}

  bool null() override { return events_.null(); }
  bool boolean(bool v) override { return events_.boolean(v); }
  bool number_integer(number_integer_t v) override {
    return v < 0 ? events_.integer(v) : events_.unsigned_integer(static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return events_.unsigned_integer(v); }
  bool number_float(number_float_t v, const string_t&) override { return events_.floating(v); }
  bool string(string_t& v) override { return events_.string(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true) && events_.begin_object(); }
  bool key(string_t& k) override { return events_.key(k); }
  bool end_object() override {
    stack_.pop_back();
    return events_.end_object();
  }
  bool start_array(std::size_t) override { return open(false) && events_.begin_array(); }
  bool end_array() override {
    stack_.pop_back();
    return events_.end_array();
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    syntax_ = reason(ex.what(), last_token);
    return false;
  }

  bool depth_refused() const { return depth_refused_; }
  const std::string& syntax() const { return syntax_; }

 private:
  bool open(bool object) {
    if (static_cast<int>(stack_.size()) + 1 >= depth_limit_) {
      depth_refused_ = true;
      return false;
    }
    stack_.push_back(object);
    return true;
  }

  // The reader's complaint in the words used across the project's replies.
  std::string reason(std::string_view what, std::string_view last_token) const {
    auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (has("unexpected end of input") || has("missing closing quote")) {
      if (has("missing closing quote")) return "EOF while parsing a string";
      if (stack_.empty()) return "EOF while parsing a value";
      return stack_.back() ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (has("expected end of input")) return "trailing characters";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("after backslash") || has("must be followed by 4 hex digits")) return "invalid escape";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("invalid number")) return "invalid number";
    if (has("invalid literal")) {
      const char first = last_token.empty() ? '\0' : last_token.front();
      return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
    }
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing value")) return "expected value";
    return json_reader_reason(what);
  }

  JsonEvents& events_;
  int depth_limit_;
  std::vector<bool> stack_;  // true for an object
  bool depth_refused_ = false;
  std::string syntax_;
};

}  // namespace

JsonPosition JsonEventReader::position() const {
  const std::size_t consumed = cursor_ ? static_cast<std::size_t>(cursor_ - text_.data()) : 0;
  JsonPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = consumed - line_start;
  return p;
}

std::string JsonEventReader::at_position(std::string_view reason) const {
  const JsonPosition p = position();
  return fmt::format("{} at line {} column {}", reason, p.line, p.column);
}

Result<void> JsonEventReader::read(JsonEvents& events) {
  cursor_ = text_.data();
  Forwarder forwarder(events, depth_limit_);
  CountingIterator first(text_.data(), &cursor_);
  CountingIterator last(text_.data() + text_.size(), nullptr);
  bool done = false;
  try {
    done = json::sax_parse(first, last, &forwarder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Error(at_position(json_reader_reason(e.what())));
  }
  if (!done) {
    if (forwarder.depth_refused()) return Error(at_position("recursion limit exceeded"));
    if (!forwarder.syntax().empty()) return Error(at_position(forwarder.syntax()));
    return Error(std::string());  // the handler stopped and holds its reason
  }
  // The reader takes a NUL byte for the end of the text; JSON has none.
  if (auto nul = text_.find('\0'); nul != std::string_view::npos) {
    cursor_ = text_.data() + nul + 1;
    return Error(at_position("trailing characters"));
  }
  return success();
}

std::string describe_float(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // The shortest digits that read back as the same double, written out in
  // full without an exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kelvo
