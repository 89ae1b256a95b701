#include "app/agent_child/output_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/env.h"

namespace kelvo::app {
namespace {

void report(const AgentOutputHandlers& h, const std::string& text) {
  if (h.error_line) {
    h.error_line(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

std::string trimmed_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::vector<std::string> AgentLineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    const auto nl = bytes.find('\n');
    append(bytes.substr(0, nl));
    if (nl == std::string_view::npos) break;
    lines.push_back(overlong_ ? std::string() : trimmed_line(std::move(partial_)));
    partial_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

// A line too long to be a tag is kept as an empty line: memory stays bounded
// whatever the agent writes.
void AgentLineSplitter::append(std::string_view bytes) {
  if (overlong_) return;
  if (partial_.size() + bytes.size() > kMaxLine) {
    overlong_ = true;
    partial_.clear();
    return;
  }
  partial_.append(bytes);
}

std::vector<std::string> AgentLineSplitter::finish() {
  if (partial_.empty() && !overlong_) return {};
  std::vector<std::string> last{overlong_ ? std::string() : trimmed_line(std::move(partial_))};
  partial_.clear();
  overlong_ = false;
  return last;
}

bool handle_agent_line(const std::string& line, const AgentOutputHandlers& handlers) {
  if (!is_valid_utf8(line)) return false;
  if (line == kEnrollRequiredLine) {
    if (handlers.on_enroll_required) handlers.on_enroll_required();
    report(handlers, "Kelvo: this PC is no longer registered on the account. Reopen Kelvo and sign in again.");
  } else if (line == kUpdateNowLine) {
    if (!handlers.on_update_now || !handlers.on_update_now()) {
      report(handlers, "Kelvo: couldn't route the requested update safely");
    }
  }
  return true;
}

void read_agent_output(int fd, int wake_fd, const AgentOutputHandlers& handlers) {
  AgentLineSplitter splitter;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_fd >= 0 && fds[1].revents != 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    const auto lines = n == 0 ? splitter.finish() : splitter.feed(std::string_view(buffer, std::size_t(n)));
    for (const auto& line : lines) {
      if (!handle_agent_line(line, handlers)) return;
    }
    if (n == 0) return;
  }
}

}  // namespace kelvo::app
