#include "agent/program/run_stop.h"

#include <signal.h>

#include <mutex>
#include <variant>

#include "agent/files/upload_reception.h"
#include "agent/fleet/receipt.h"
#include "agent/log_targets.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

// Either source may fire first, from its own thread; the signal is sent once.
struct StopSource {
  std::mutex mutex;
  SignalSender sender;
  void fire() {
    std::lock_guard lock(mutex);
    (void)sender.send(std::monostate{});
  }
};

awaitable<void> forward_watchdog(SignalReceiver watchdog, std::shared_ptr<StopSource> source) {
  // Sent, or its sender gone: both mean the app has gone.
  auto [ec, value] = co_await watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)value;
  if (!ec) source->fire();
}

}  // namespace

RunStop make_run_stop(asio::any_io_executor executor, std::optional<SignalReceiver> watchdog) {
  auto [sender, receiver] = make_oneshot<std::monostate>();
  auto source = std::make_shared<StopSource>();
  source->sender = std::move(sender);

  RunStop stop{std::move(receiver), std::make_shared<asio::signal_set>(executor, SIGTERM)};
  stop.sigterm->async_wait([source](const boost::system::error_code& ec, int) {
    if (ec) return;
    LOG_INFO(kAgentLog, "SIGTERM received \u2014 going offline");
    source->fire();
  });
  if (watchdog) spawn_detached(executor, forward_watchdog(std::move(*watchdog), source), "watchdog shutdown");
  return stop;
}

void finish_live_work(std::chrono::milliseconds commit_wait) {
  if (const std::size_t open = receipt_finish_all(); open > 0) {
    LOG_INFO(kAgentLog, "wrote the receipt of {} live session(s)", open);
  }
  if (!wait_checkpoint_commits(commit_wait)) {
    LOG_WARN(kAgentLog, "an upload checkpoint was still being written at exit");
  }
}

}  // namespace kelvo::agent
