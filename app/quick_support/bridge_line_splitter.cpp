#include "app/quick_support/bridge_line_splitter.h"

#include "app/quick_support/mayday_values.h"

namespace kelvo::app {

bool BridgeLineSplitter::emit(const LineFn& on_line) {
  bool go_on;
  if (skipping_) {
    go_on = on_line({}, false);
  } else {
    std::string_view line = buffer_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    go_on = is_valid_utf8(line) ? on_line(line, true) : on_line({}, false);
  }
  buffer_.clear();
  skipping_ = false;
  return go_on;
}

bool BridgeLineSplitter::feed(std::string_view chunk, const LineFn& on_line) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      if (buffer_.size() + part.size() > cap_) {
        buffer_.clear();
        skipping_ = true;
      } else {
        buffer_.append(part);
      }
    }
    if (nl == std::string_view::npos) return true;
    if (!emit(on_line)) return false;
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

bool BridgeLineSplitter::finish(const LineFn& on_line) {
  if (!skipping_ && buffer_.empty()) return true;
  return emit(on_line);
}

}  // namespace kelvo::app
