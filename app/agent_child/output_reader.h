#pragma once
// The run child's standard output: the agent's log and the two lines the app
// acts on. Only a whole line equal to a tag counts; a log line that merely
// mentions one is ignored, like every other line.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app {

inline constexpr std::string_view kEnrollRequiredLine = "TQ_ENROLL_REQUIRED";
inline constexpr std::string_view kUpdateNowLine = "TQ_UPDATE_NOW";

struct AgentOutputHandlers {
  // "TQ_ENROLL_REQUIRED": this computer was removed from the account.
  std::function<void()> on_enroll_required;
  // "TQ_UPDATE_NOW": queue the install the agent asked for; false when it
  // could not be routed (empty: never routed).
  std::function<bool()> on_update_now;
  // One message for the app's standard error (empty: written there).
  std::function<void(const std::string&)> error_line;
};

// Splits a byte stream into lines at "\n", each without its "\n" and a "\r"
// before it; the rest after the last "\n" is a line at the end. A line over
// kMaxLine bytes comes out empty.
class AgentLineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  std::vector<std::string> feed(std::string_view bytes);
  std::vector<std::string> finish();

 private:
  void append(std::string_view bytes);
  std::string partial_;
  bool overlong_ = false;
};

// Acts on one line; false when the reader must stop (the line is not UTF-8).
bool handle_agent_line(const std::string& line, const AgentOutputHandlers& handlers);

// The reader thread's body: reads `fd` through an 8 KiB buffer until its end,
// a read error, a line that is not UTF-8, or `wake_fd` becoming readable.
// Closes neither descriptor.
void read_agent_output(int fd, int wake_fd, const AgentOutputHandlers& handlers);

}  // namespace kelvo::app
