#include "app/quick_support/mayday_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app/quick_support/bridge_line_splitter.h"
#include "app/quick_support/mayday_values.h"
#include "common/clock.h"

namespace kelvo::app {

MaydayChild::MaydayChild(QuickSupportConfig config, RunChildSeam run_child,
                         std::function<bool()> update_install_in_progress)
    : config_(std::move(config)), run_child_(std::move(run_child)), update_busy_(std::move(update_install_in_progress)) {
  if (!config_.now_ms) config_.now_ms = now_unix_ms;
}

MaydayChild::~MaydayChild() {
  {
    std::lock_guard guard(mutex_);
    stdinPipe.reset();
    // Its end closes the output, which ends the reader.
    process.reset();
  }
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

BridgeContext MaydayChild::bridge_context() const { return {config_.service_base_url, config_.now_ms}; }

void MaydayChild::adopt_reader(std::thread reader) { readers_.push_back(std::move(reader)); }

bool mayday_child_running(MaydayChild& child) {
  if (!child.process) return false;
  // has_ended polls the pidfd; an error there reads as still running.
  if (!child.process->has_ended()) return true;
  (void)child.process->wait_for(std::chrono::milliseconds(0));
  child.process.reset();
  child.stdinPipe.reset();
  return false;
}

bool mayday_revoked(MaydayChild& child) {
  std::lock_guard guard(child.state->mutex);
  return child.state->record.revoked;
}

void cancel_agent_resume(MaydayChild& child) {
  std::lock_guard guard(child.state->mutex);
  child.state->record.resumeUnattended = false;
}

QuickSupportState mayday_status_snapshot(MaydayChild& child) {
  (void)mayday_child_running(child);
  std::lock_guard guard(child.state->mutex);
  return child.state->record;
}

namespace {

std::vector<std::string> child_environment(const QuickSupportConfig& config) {
  std::vector<std::string> env;
  for (const auto& entry : config.agent_env) {
    if (entry.rfind("TQ_UI_BRIDGE=", 0) != 0) env.push_back(entry);
  }
  env.push_back("TQ_UI_BRIDGE=1");
  return env;
}

void restart_run_child(MaydayChild& child, bool resume) {
  if (resume && child.run_child().start_run_child) child.run_child().start_run_child();
}

}  // namespace

Result<QuickSupportState> start_mayday(MaydayChild& child, std::string_view access_text) {
  auto access = parse_access(access_text);
  if (!access) return Error("choose View only or Allow control before creating an invite");
  std::lock_guard guard(child.lock());
  if (child.update_install_in_progress()) return Error("finish the Kelvo update before starting Quick Support");
  if (mayday_child_running(child)) return Error("Quick Support is already running");

  const bool was_running = child.run_child().stop_run_child && child.run_child().stop_run_child();
  bool resume;
  {
    std::lock_guard state_guard(child.state->mutex);
    resume = was_running || child.state->record.resumeUnattended;
  }
  const std::uint64_t generation =
      child.nextGeneration == std::numeric_limits<std::uint64_t>::max() ? 1 : child.nextGeneration + 1;
  child.nextGeneration = generation;

  const QuickSupportConfig& config = child.config();
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.stdout_to = platform::ChildOutput::Pipe;
  options.stderr_to = platform::ChildOutput::Discard;
  options.env_set = child_environment(config);
  auto spawned = platform::ChildProcess::spawn(
      {config.agent_exe.string(), "mayday", "--url", config.signaling_url, "--access", *access}, options);
  if (!spawned) {
    restart_run_child(child, resume);
    return Error("couldn't start tq-agent for Quick Support: " + spawned.error().message());
  }
  platform::ChildProcess process = std::move(*spawned);
  platform::Fd stdin_pipe = process.take_stdin();
  platform::Fd stdout_read = process.take_stdout();
  if (!stdin_pipe || !stdout_read) {
    stdin_pipe.reset();
    stdout_read.reset();
    (void)process.kill_and_reap();
    restart_run_child(child, resume);
    return Error("couldn't create private Quick Support control channels");
  }
  // A child that stops reading must fail our write, never stall a worker
  // that holds the locks.
  ::fcntl(stdin_pipe.get(), F_SETFL, ::fcntl(stdin_pipe.get(), F_GETFL) | O_NONBLOCK);

  {
    std::lock_guard state_guard(child.state->mutex);
    QuickSupportState& s = child.state->record;
    s.phase = "starting";
    s.access = *access;
    drop_invite_display(s);
    clear_support_session(s);
    s.generation = generation;
    s.running = true;
    s.rotating = s.stopping = s.revoked = s.hideRetiredInvite = false;
    s.resumeUnattended = resume;
    s.message = "Creating a private, short-lived support invitation…";
  }
  child.adopt_reader(std::thread(supervise_mayday, child.state, child.run_child().start_run_child,
                                 std::move(stdout_read), generation, child.bridge_context(), config.read_chunk,
                                 config.line_cap));
  child.process = std::move(process);
  child.stdinPipe = std::move(stdin_pipe);
  std::lock_guard state_guard(child.state->mutex);
  return child.state->record;
}

bool resume_agent_after_mayday(SharedQuickSupportState& shared, const std::function<void()>& start_run_child,
                               std::uint64_t generation) {
  bool resume;
  {
    std::lock_guard guard(shared.mutex);
    if (shared.record.generation != generation) return false;
    resume = std::exchange(shared.record.resumeUnattended, false);
  }
  if (resume && start_run_child) start_run_child();
  return true;
}

void supervise_mayday(std::shared_ptr<SharedQuickSupportState> shared, std::function<void()> start_run_child,
                      platform::Fd stdout_read, std::uint64_t generation, BridgeContext context,
                      std::size_t read_chunk, std::size_t line_cap) {
  bool resume_attempted = false;
  bool ended = false;  // a newer child owns the record
  BridgeLineSplitter splitter(line_cap);
  auto on_line = [&](std::string_view line, bool usable) {
    bool revoked_line = false;
    {
      std::lock_guard guard(shared->mutex);
      if (shared->record.generation != generation) {
        ended = true;
        return false;
      }
      if (usable) {
        revoked_line = run_mayday_bridge(shared->record, line, context);
      } else {
        mark_invalid_invitation(shared->record);
      }
    }
    if (revoked_line) {
      if (!resume_agent_after_mayday(*shared, start_run_child, generation)) {
        ended = true;
        return false;
      }
      resume_attempted = true;
    }
    return true;
  };

  std::string chunk(read_chunk, '\0');
  for (;;) {
    const ssize_t n = ::read(stdout_read.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), on_line)) return;
  }
  if (!splitter.finish(on_line) || ended) return;
  std::lock_guard guard(shared->mutex);
  QuickSupportState& s = shared->record;
  if (s.generation != generation) return;
  s.running = false;
  clear_support_session(s);
  if (!resume_attempted && !s.revoked) {
    set_quick_support_error(s, "Quick Support ended before safe revocation was confirmed. Unattended access remains paused.");
  }
}

}  // namespace kelvo::app
