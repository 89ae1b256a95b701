#pragma once
// A streaming JSON reader that tells its handler where it stands: every event
// comes in text order, with integers, unsigned integers and other numbers kept
// apart, duplicate member names passed through as they are, and the line and
// column of the reader at each event. Syntax errors come back as one-line
// reasons ending in " at line L column C".

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo {

struct JsonPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes within the line read so far
};

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // Each returns false to stop reading; fail() then holds the reason.
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;      // negative numbers without fraction or exponent
  virtual bool unsigned_integer(std::uint64_t value) = 0;  // the others up to 2^64-1
  virtual bool floating(double value) = 0;           // every other number
  virtual bool string(std::string& value) = 0;
  virtual bool begin_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
};

// Reads `text` as one JSON value with optional whitespace around it. A
// container that would be nested `depth_limit` levels deep or more is refused
// with "recursion limit exceeded". When a handler call returns false the
// reading stops and the result is `stopped`, which the handler fills.
class JsonEventReader {
 public:
  explicit JsonEventReader(std::string_view text, int depth_limit = 128) : text_(text), depth_limit_(depth_limit) {}

  // Empty on success; otherwise the reason (syntax reasons carry their position).
  Result<void> read(JsonEvents& events);

  // Where the reader stands: valid inside handler calls.
  JsonPosition position() const;
  // The reason with the current position appended.
  std::string at_position(std::string_view reason) const;


 private:
  std::string_view text_;
  int depth_limit_;
  const char* cursor_ = nullptr;  // one past the last byte read
};

// The description of a scalar the way refusal messages word it:
// null, boolean `true`, integer `-1`, floating point `2.0`, string "a\"b".
std::string describe_float(double value);  // shortest decimal that reads back, with ".0" when whole
std::string describe_string(std::string_view value);  // the string quoted, quote/backslash/controls escaped

}  // namespace kelvo
