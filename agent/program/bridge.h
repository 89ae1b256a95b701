#pragma once
// The UI bridge, app-to-agent direction: command lines on standard input.
//
// One command per line (LF, optionally CR LF), trimmed of Unicode white
// space. Exact lines: "TQ_MAYDAY_ROTATE", "TQ_MAYDAY_REVOKE",
// "TQ_END_SESSION". Tag, one blank, rest: "TQ_APPROVE <id>", "TQ_DENY <id>",
// "TQ_CHAT_SEND <json object with a string "text">", "TQ_MAYDAY_DECISION
// <json>". Anything else is dropped silently, as is a line that is not valid
// UTF-8; nothing is ever written back. Only the end of input (or a read
// error) ends the reader, for good.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/program/approvals.h"
#include "common/async_queue.h"

namespace kelvo::agent {

// A local invitation command for the MAYDAY loop.
enum class MaydayControl { Rotate, Revoke };

// What the MAYDAY loop hands the reader; absent in run mode.
struct MaydayBridge {
  // The loop's command queue.
  std::optional<QueueSender<MaydayControl>> commands;
  // mayday_local_stop with the loop's stop flag; empty without a flag.
  std::function<void()> local_stop;
  // parse_mayday_decision of the text after "TQ_MAYDAY_DECISION " and, when
  // it gives a decision, a send on the decision queue; empty without a queue.
  std::function<void(std::string_view)> decision;
};

struct BridgeInputs {
  std::shared_ptr<PendingApprovals> approvals;
  MaydayBridge mayday;  // all empty in run mode
};

// Reads standard input until it ends. Never fails, writes nothing.
awaitable<void> read_ui_bridge_commands(BridgeInputs inputs);

// The same on any readable descriptor (not closed here). For tests.
awaitable<void> read_bridge_commands_from(int fd, BridgeInputs inputs);

// Carries out one command line (its line ending already removed).
awaitable<void> handle_bridge_line(std::string_view line, const BridgeInputs& inputs);

// Splits a byte stream into lines at LF. Each byte is looked at once, however
// long a line grows over many reads.
class LineSplitter {
 public:
  // Appends `bytes` and hands out every line it completes, without its LF.
  void feed(std::string_view bytes, const std::function<void(std::string)>& line);
  // The bytes after the last LF.
  const std::string& rest() const { return pending_; }
  std::string take_rest() { return std::exchange(pending_, {}); }
  // Bytes searched for a line feed so far.
  std::size_t bytes_scanned() const { return scanned_; }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

// `text` without Unicode white space (the White_Space property) at either
// end. `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace kelvo::agent
