#include "agent/fleet/power.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/fleet/desktop_session.h"
#include "agent/fleet/idempotency.h"
#include "agent/fleet/receipt.h"
#include "agent/webrtc_peer/peer_params.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

// Outside text goes into log lines and the user's file: no control characters.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool needs_session(std::string_view action) { return action == "lock" || action == "logout"; }

}  // namespace

std::optional<std::vector<std::string>> power_action_command(std::string_view action) {
  if (action == "lock") return std::vector<std::string>{"loginctl", "lock-session"};
  if (action == "logout") return std::vector<std::string>{"loginctl", "terminate-session"};
  if (action == "restart") return std::vector<std::string>{"systemctl", "reboot"};
  if (action == "shutdown") return std::vector<std::string>{"systemctl", "poweroff"};
  return std::nullopt;
}

namespace {

constexpr const char* kPowerLog = "tq_agent::power";
// Of the program's error output only the first line is ever quoted.
constexpr std::size_t kErrorKept = 4096;

// One action's program, started and not yet ended.
struct RunningAction {
  std::string kind;
  std::string shown;
  std::string program;
  platform::ChildProcess child;
  platform::Fd err;  // its error output, read as it comes (non-blocking)
  std::string said;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;
};

// Names the session when the action needs one and starts the program; a
// warning says why when it cannot. Blocking (loginctl), but brief.
std::optional<RunningAction> start_power_action(std::string_view action, const PowerTimings& timings) {
  const std::string shown = printable(clip_wire_text(action));
  auto argv = power_action_command(action);
  if (!argv) {
    LOG_WARN(kPowerLog, "power action '{}' unsupported or failed to spawn", shown);
    return std::nullopt;
  }
  if (needs_session(action)) {
    // Without an id loginctl acts on the caller's own session, which an agent
    // started outside the desktop does not have: name the desktop's.
    auto session = desktop_session_id(timings.session_lookup);
    if (!session) {
      LOG_WARN(kPowerLog, "power action '{}' not run: {}", shown, session.error().message());
      return std::nullopt;
    }
    argv->push_back(*session);
  }
  platform::SpawnOptions options;
  options.stderr_to = platform::ChildOutput::Pipe;
  auto child = platform::ChildProcess::spawn(*argv, options);
  if (!child) {
    LOG_WARN(kPowerLog, "power action '{}' unsupported or failed to spawn", shown);
    return std::nullopt;
  }
  platform::Fd err = child->take_stderr();
  if (err) (void)::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
  return RunningAction{std::string(action), shown, (*argv)[0], std::move(*child), std::move(err), {},
                       std::chrono::steady_clock::now() + timings.program_wait, timings.program_wait};
}

// Takes what the program has written to its error output so far.
void read_error_output(RunningAction& a) {
  char buffer[4096];
  while (a.err) {
    const ssize_t n = ::read(a.err.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      a.err.reset();
      return;
    }
    a.said.append(buffer, std::min(static_cast<std::size_t>(n), kErrorKept - std::min(a.said.size(), kErrorKept)));
  }
}

// A refusal would otherwise pass without a trace.
void report_power_end(const RunningAction& a, const platform::ExitStatus& status, bool timed_out) {
  if (status.success() && !timed_out) return;
  std::string how;
  if (timed_out) {
    how = fmt::format("did not finish within {}s and was stopped",
                      std::chrono::duration_cast<std::chrono::seconds>(a.limit).count());
  } else if (!status.exited()) {
    how = fmt::format("was ended by signal {}", status.signal);
  } else {
    how = fmt::format("exited with status {}", status.code);
  }
  const std::string said = printable(first_error_line(a.said));
  LOG_WARN(kPowerLog, "power action '{}' failed: {} {}{}{}", a.shown, a.program, how, said.empty() ? "" : ": ", said);
}

// One wait over every running action (and `wake`, when given) until one of
// them has something to say or its time runs out; the kinds of those that
// ended, each reported.
std::vector<std::string> wait_for_power_actions(std::vector<RunningAction>& running, int wake) {
  std::vector<pollfd> fds;
  if (wake >= 0) fds.push_back({wake, POLLIN, 0});
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& a : running) {
    fds.push_back({a.child.pidfd(), POLLIN, 0});
    if (a.err) fds.push_back({a.err.get(), POLLIN, 0});
    next = std::min(next, a.deadline);
  }
  int timeout = -1;
  if (!running.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
  }
  (void)::poll(fds.data(), fds.size(), timeout);

  std::vector<std::string> ended;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = running.begin(); it != running.end();) {
    read_error_output(*it);
    if (it->child.has_ended()) {
      read_error_output(*it);
      const auto status = it->child.wait_for(std::chrono::milliseconds(0));
      report_power_end(*it, status.value_or(platform::ExitStatus{}), false);
    } else if (now >= it->deadline) {
      report_power_end(*it, it->child.kill_and_reap(), true);
    } else {
      ++it;
      continue;
    }
    ended.push_back(std::move(it->kind));
    it = running.erase(it);
  }
  return ended;
}

// The one waiter of every power action the agent runs, and the record of
// which kinds are in flight: at most one of each, so a viewer repeating
// "power" holds at most one program (and no thread) per kind.
class PowerWaiter {
 public:
  static PowerWaiter& get() {
    static PowerWaiter* waiter = new PowerWaiter();  // its thread runs for the whole process
    return *waiter;
  }

  // False when one of this kind is in flight; the first repeat says so once.
  bool claim(const std::string& kind, const std::string& shown) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = in_flight_.try_emplace(kind, 0);
    if (!fresh && it->second++ == 0) {
      LOG_INFO(kPowerLog, "power action '{}' is still under way: repeats are dropped until it ends", shown);
    }
    return fresh;
  }

  void release(const std::string& kind) {
    std::lock_guard lock(mu_);
    in_flight_.erase(kind);
  }

  std::size_t in_flight() {
    std::lock_guard lock(mu_);
    return in_flight_.size();
  }

  // Any thread: the waiter takes the started program from here.
  void watch(RunningAction action) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      try {
        std::thread([this] { run(); }).detach();
        thread_started_ = true;
      } catch (const std::system_error&) {
        LOG_WARN(kPowerLog, "power action '{}' cannot be waited for and was stopped", action.shown);
        in_flight_.erase(action.kind);
        return;  // the child goes with it
      }
    }
    incoming_.push_back(std::move(action));
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  PowerWaiter() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    std::vector<RunningAction> running;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& a : incoming_) running.push_back(std::move(a));
        incoming_.clear();
      }
      for (const auto& kind : wait_for_power_actions(running, wake_.get())) release(kind);
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
  }

  std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> in_flight_;  // kind -> repeats dropped
  std::vector<RunningAction> incoming_;
  bool thread_started_ = false;
  platform::Fd wake_;
};

}  // namespace

void carry_out_power_action(std::string_view action, const PowerTimings& timings) {
  auto started = start_power_action(action, timings);
  if (!started) return;
  std::vector<RunningAction> running;
  running.push_back(std::move(*started));
  while (!running.empty()) (void)wait_for_power_actions(running, -1);
}

void run_power_action(std::string_view action) {
  const std::string shown = printable(clip_wire_text(action));
  if (!power_action_command(action)) {
    LOG_INFO(kPowerLog, "power action: {}", shown);
    LOG_WARN(kPowerLog, "power action '{}' unsupported or failed to spawn", shown);
    return;
  }
  const std::string kind(action);
  if (!PowerWaiter::get().claim(kind, shown)) return;
  LOG_INFO(kPowerLog, "power action: {}", shown);
  // Naming the session and starting the program block briefly: the caller
  // never waits for them, nor for the program.
  asio::post(blocking_pool(), [kind] {
    auto started = start_power_action(kind, PowerTimings{});
    if (started) {
      PowerWaiter::get().watch(std::move(*started));
    } else {
      PowerWaiter::get().release(kind);
    }
  });
}

std::size_t power_actions_in_flight() { return PowerWaiter::get().in_flight(); }

nlohmann::json power_side_effect(const nlohmann::json& request, const SessionTable& sessions,
                                 const std::string& action) {
  return fleet::run_idempotent("power", request, [&] {
    const std::string line = "Used " + printable(action) + " on this computer.";
    for (const auto& [id, session] : sessions) receipt_append(session_short_id(id), line);
    run_power_action(action);
    return nlohmann::json{{"ok", true}};
  });
}

nlohmann::json update_side_effect(const nlohmann::json& request) {
  return fleet::run_idempotent("update", request, [] {
    LOG_INFO("tq_agent", "remote update requested \xE2\x80\x94 asking the app to install it");
    log::write_stdout_line("TQ_UPDATE_NOW");
    return nlohmann::json{{"ok", true}};
  });
}

}  // namespace kelvo::agent
