#include "agent/mayday/drain.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/log_targets.h"
#include "agent/mayday/invitation.h"
#include "agent/webrtc_peer/peer_params.h"
#include "agent/webrtc_peer/peer_session.h"
#include "agent/webrtc_peer/peer_start.h"
#include "agent/webrtc_peer/session_signals.h"
#include "agent/webrtc_peer/session_tasks.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

DrainServices with_defaults(DrainServices services) {
  if (!services.end_sessions) services.end_sessions = [] { broadcast_end_session(); };
  if (!services.begin_restore) services.begin_restore = [] { return begin_display_restore(); };
  if (!services.close_session) {
    services.close_session = [](std::shared_ptr<PeerSession> session) -> awaitable<void> {
      if (session) co_await close_peer(session->peer);
    };
  }
  if (!services.receipt_finish) services.receipt_finish = [](std::string_view) {};
  return services;
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(kNoThrow);
}

bool all_fulfilled(const std::vector<RestoreTicket>& tickets) {
  return std::all_of(tickets.begin(), tickets.end(), [](const RestoreTicket& t) { return t.fulfilled(); });
}

// True when every ticket was acknowledged before `limit` passed.
awaitable<bool> restored_within(std::vector<RestoreTicket> tickets, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (all_fulfilled(tickets)) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto result = co_await (wait_display_restoration(tickets, poll) || deadline.async_wait(kNoThrow));
  co_return result.index() == 0 || all_fulfilled(tickets);
}

}  // namespace

void mayday_local_stop(std::atomic<bool>& stop, const DrainServices& services) {
  stop.exchange(true);
  services.end_sessions();
  (void)services.begin_restore();  // started, not waited for
}

void mayday_local_stop(std::atomic<bool>& stop) { mayday_local_stop(stop, with_defaults({})); }

MaydayCloser::MaydayCloser(asio::any_io_executor executor, DrainServices services, MaydayAccess)
    : executor_(std::move(executor)), services_(with_defaults(std::move(services))) {}

bool MaydayCloser::scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                                       const std::optional<nlohmann::json>& scopes, MaydayAccess access) {
  return agent::scopes_match_access(capabilities, scopes, access);
}

void MaydayCloser::close_all_sessions(SessionTable& sessions, MaydayCloseList& close_list) {
  services_.end_sessions();
  (void)services_.begin_restore();
  SessionTable taken;
  taken.swap(sessions);
  for (auto& [id, session] : taken) {
    services_.receipt_finish(session_short_id(id));
    auto [done, handle] = make_oneshot<std::monostate>();
    close_list.push_back(std::move(handle));
    auto strand = asio::make_strand(executor_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<SignalSender>(std::move(done));
    asio::co_spawn(strand, services_.close_session(std::move(session)),
                   asio::bind_cancellation_slot(signal->slot(), [finished, signal](std::exception_ptr) {
                     // Completed, failed or cancelled: finished all the same.
                     finished->send(std::monostate{});
                   }));
    cancels_.push_back([strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    });
  }
}

awaitable<bool> MaydayCloser::await_close_tasks(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto& list = *close_list_;
    std::erase_if(list, [](const SignalReceiver& handle) { return handle.is_settled(); });
    if (list.empty()) {
      cancels_.clear();
      co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        poll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

void MaydayCloser::cancel_remaining() {
  for (auto& cancel : cancels_) cancel();
}

awaitable<void> mayday_teardown(SessionTable& sessions, MaydayCloser& closer, const MaydayLines& lines,
                                const MaydayTimes& times) {
  // The attempts never stop; their error line is written at most once a minute.
  std::optional<std::chrono::steady_clock::time_point> last_error;
  unsigned quiet_attempts = 0;
  for (;;) {
    closer.close_all_sessions(sessions);
    bool closed = co_await closer.await_close_tasks(times.teardown_close_wait, times.poll);
    if (!closed) {
      LOG_WARN(kAgentLog, "MAYDAY terminal peer cleanup timed out; cancelling remaining close tasks");
      closer.cancel_remaining();
      closed = co_await closer.await_close_tasks(times.cancelled_close_wait, times.poll);
    }
    if (closed) {
      std::vector<RestoreTicket> tickets = closer.services().begin_restore();
      const bool restored = co_await restored_within(std::move(tickets), times.restore_wait, times.poll);
      if (restored) {
        lines.revoked();
        co_return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!last_error || now - *last_error >= times.teardown_error_interval) {
      if (quiet_attempts > 0) {
        LOG_ERROR(kAgentLog,
                  "MAYDAY local teardown did not reach the display-restoration barrier; retrying "
                  "({} more attempts since the last report)",
                  quiet_attempts);
      } else {
        LOG_ERROR(kAgentLog, "MAYDAY local teardown did not reach the display-restoration barrier; retrying");
      }
      last_error = now;
      quiet_attempts = 0;
    } else {
      ++quiet_attempts;
    }
    co_await sleep_for(times.teardown_retry_pause);
  }
}

awaitable<void> run_parent_exit_task(SignalReceiver shutdown, QueueSender<MaydayControl> commands,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  (void)co_await shutdown.async_wait(kNoThrow);
  mayday_local_stop(*stop);
  commands.send(MaydayControl::Revoke);
}

}  // namespace kelvo::agent
