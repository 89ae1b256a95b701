#include "agent/program/bridge.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

#include "agent/webrtc_peer/session_signals.h"
#include "common/env.h"
#include "common/json.h"
#include "common/unicode_space.h"

namespace kelvo::agent {
namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

// Reads lines from a descriptor on a thread of its own and queues them; the
// queue ends at end of input or on a read error. Standard input may be a pipe,
// a terminal, a file or /dev/null, which rules out the runtime's reactor, so a
// plain blocking reader it is. Destroying it stops the thread (through an
// eventfd it polls beside the input) and joins it.
class LineReaderThread {
 public:
  LineReaderThread(int fd, QueueSender<std::string> lines) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
      thread_ = std::thread([this, fd, lines = std::move(lines)]() mutable { run(fd, std::move(lines)); });
    } catch (...) {
      ::close(stop_fd_);
      throw;
    }
  }
  ~LineReaderThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
  }
  LineReaderThread(const LineReaderThread&) = delete;
  LineReaderThread& operator=(const LineReaderThread&) = delete;

 private:
  void run(int fd, QueueSender<std::string> lines) {
    LineSplitter pending;  // a line may be longer than one read; no limit
    char chunk[kReadChunk];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // nobody listens any more
      if (fds[0].revents & POLLNVAL) break;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (got == 0) break;
      pending.feed(std::string_view(chunk, static_cast<std::size_t>(got)),
                   [&](std::string line) { lines.send(std::move(line)); });
    }
    if (!pending.rest().empty()) lines.send(pending.take_rest());  // a last line without its line feed
  }

  int stop_fd_ = -1;
  std::thread thread_;
};

// The code point starting at `i` (valid UTF-8 assumed) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

void end_of_input(const BridgeInputs& inputs) {
  // Losing the app in MAYDAY mode stops MAYDAY here and revokes the invitation.
  if (!inputs.mayday.commands) return;
  if (inputs.mayday.local_stop) inputs.mayday.local_stop();
  inputs.mayday.commands->send(MaydayControl::Revoke);
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& line) {
  // Only the new bytes can hold a line feed: what was pending had none.
  std::size_t scan = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = pending_.find('\n', scan);
    scanned_ += (nl == std::string::npos ? pending_.size() : nl + 1) - scan;
    if (nl == std::string::npos) break;
    line(pending_.substr(start, nl - start));
    start = scan = nl + 1;
  }
  if (start > 0) pending_.erase(0, start);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_unicode_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

awaitable<void> handle_bridge_line(std::string_view raw, const BridgeInputs& inputs) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Skipped like any unknown command: one bad line must not end the bridge.
  if (!is_valid_utf8(raw)) co_return;
  const std::string_view line = trim_unicode_white_space(raw);
  const MaydayBridge& mayday = inputs.mayday;

  if (line == "TQ_MAYDAY_ROTATE") {
    if (mayday.commands) mayday.commands->send(MaydayControl::Rotate);
    co_return;
  }
  if (line == "TQ_MAYDAY_REVOKE") {
    if (mayday.local_stop) mayday.local_stop();
    if (mayday.commands) mayday.commands->send(MaydayControl::Revoke);
    co_return;
  }
  if (line == "TQ_END_SESSION") {
    broadcast_end_session();
    co_return;
  }

  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) co_return;
  const std::string_view tag = line.substr(0, blank);
  const std::string_view rest = line.substr(blank + 1);

  if (tag == "TQ_APPROVE" || tag == "TQ_DENY") {
    if (inputs.approvals) co_await inputs.approvals->decide(std::string(rest), tag == "TQ_APPROVE");
  } else if (tag == "TQ_CHAT_SEND") {
    Result<nlohmann::json> doc = parse_json_strict(rest);
    if (!doc || !doc->is_object()) co_return;
    auto text = doc->find("text");
    if (text == doc->end() || !text->is_string()) co_return;
    host_chat_broadcast().send(text->get<std::string>());  // nobody listening is fine
  } else if (tag == "TQ_MAYDAY_DECISION") {
    if (mayday.decision) mayday.decision(rest);
  }
}

awaitable<void> read_bridge_commands_from(int fd, BridgeInputs inputs) {
  auto [sender, lines] = make_async_queue<std::string>();
  std::optional<LineReaderThread> reader;
  try {
    reader.emplace(fd, std::move(sender));
  } catch (const std::system_error&) {
    // Without a reader the input is as good as ended.
    end_of_input(inputs);
    co_return;
  }
  try {
    while (std::optional<std::string> line = co_await lines.recv()) co_await handle_bridge_line(*line, inputs);
  } catch (const boost::system::system_error&) {
    co_return;  // cancelled: the runtime is shutting down
  }
  end_of_input(inputs);
}

awaitable<void> read_ui_bridge_commands(BridgeInputs inputs) {
  co_return co_await read_bridge_commands_from(STDIN_FILENO, std::move(inputs));
}

}  // namespace kelvo::agent
