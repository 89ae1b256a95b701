#pragma once
// Splits the mayday child's output into lines: "\n" ends a line, one
// trailing "\r" is dropped, and a line that outgrows the cap (its "\r"
// counted) or is not UTF-8 comes out as unusable, without its bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo::app {

class BridgeLineSplitter {
 public:
  // Each line in order; returning false stops the splitting.
  using LineFn = std::function<bool(std::string_view line, bool usable)>;

  explicit BridgeLineSplitter(std::size_t cap = 8192) : cap_(cap) {}

  // false once `on_line` asked to stop.
  bool feed(std::string_view chunk, const LineFn& on_line);
  // The end of the output: a partial line still counts as one.
  bool finish(const LineFn& on_line);

 private:
  bool emit(const LineFn& on_line);

  std::size_t cap_;
  std::string buffer_;
  bool skipping_ = false;
};

}  // namespace kelvo::app
