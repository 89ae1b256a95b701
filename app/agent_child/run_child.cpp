#include "app/agent_child/run_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kelvo::app {

// One reader thread; `wake` ends it early (only when the object goes away,
// so a child that ended on its own still has its last lines read).
struct UnattendedAccess::Reader {
  platform::Fd out;
  platform::Fd wake{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<bool> done{false};
  std::thread thread;

  ~Reader() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      if (wake) (void)!::write(wake.get(), &one, sizeof one);
      thread.join();
    }
  }
};

UnattendedAccess::UnattendedAccess(RunChildConfig config) : config_(std::move(config)) {}

UnattendedAccess::~UnattendedAccess() {
  stop();
  std::lock_guard lock(mu_);
  readers_.clear();
}

Result<void> UnattendedAccess::start() {
  std::lock_guard lock(mu_);
  if (child_ && !child_->has_ended()) return success();
  removed_->store(false);
  reap_finished_readers();

  platform::SpawnOptions options = agent_spawn_options(config_.command);
  options.stdout_to = platform::ChildOutput::Pipe;
  // The agent's own errors (a missing agent.json, say) reach the app's.
  options.stderr_to = platform::ChildOutput::Inherit;
  auto spawned = platform::ChildProcess::spawn({config_.command.exe.string(), "run"}, options);
  if (!spawned) return Error("couldn't start tq-agent: " + spawned.error().message());

  auto reader = std::make_unique<Reader>();
  reader->out = spawned->take_stdout();
  AgentOutputHandlers handlers;
  handlers.on_enroll_required = [removed = removed_, also = config_.on_enroll_required] {
    removed->store(true);
    if (also) also();
  };
  handlers.on_update_now = config_.on_update_now;
  handlers.error_line = config_.error_line;
  Reader* r = reader.get();
  r->thread = std::thread([r, handlers = std::move(handlers)] {
    read_agent_output(r->out.get(), r->wake.get(), handlers);
    r->out.reset();
    r->done.store(true);
  });
  readers_.push_back(std::move(reader));
  // The previous child, if any, has ended: reaping it here releases it.
  child_ = std::move(*spawned);
  return success();
}

bool UnattendedAccess::alive() const {
  std::lock_guard lock(mu_);
  return child_ && !child_->has_ended();
}

bool UnattendedAccess::stop() {
  std::lock_guard lock(mu_);
  std::optional<platform::ChildProcess> child;
  child.swap(child_);
  if (!child) return false;
  const bool was_running = !child->has_ended();
  // SIGTERM through the pidfd lets the agent write its live sessions'
  // receipts; the wait does not reap, so the child's group (its own helpers)
  // cannot have been reused when it is killed after.
  if (was_running && child->send_signal(SIGTERM)) {
    const auto deadline = std::chrono::steady_clock::now() + config_.stop_grace;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ended{child->pidfd(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
  }
  child->kill_and_reap();
  return was_running;
}

pid_t UnattendedAccess::pid() const {
  std::lock_guard lock(mu_);
  return child_ ? child_->pid() : -1;
}

void UnattendedAccess::reap_finished_readers() {
  std::erase_if(readers_, [](const std::unique_ptr<Reader>& r) { return r->done.load(); });
}

}  // namespace kelvo::app
