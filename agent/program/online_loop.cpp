#include "agent/program/online_loop.h"

#include <atomic>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/capture/video_path.h"
#include "agent/program/admission.h"
#include "agent/base/portmap.h"
#include "agent/program/rpc_tasks.h"
#include "agent/fleet/agent_fleet_services.h"
#include "agent/log_targets.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the loop task needs, owned by it: run_online_loop returns on
// shutdown without waiting for the task to unwind.
struct LoopShared {
  AgentConfig config;
  std::shared_ptr<ApprovalState> approval;
  std::shared_ptr<PendingApprovals> pending_approvals;
  OnlineLoopServices services;
  asio::any_io_executor runtime;
  std::atomic<bool> stopped{false};
};

bool is_abort(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The loop's coroutines never let an exception travel out of a frame (GCC 12
// may then destroy the frame's locals twice): a cancellation shows as an
// error code or a caught exception, and each step then checks whether it was
// asked to stop.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// False when the wait was cancelled.
awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto [ec] = co_await timer.async_wait(kNoThrow);
  co_return !ec;
}

// The register message always carries an array and an object, whatever
// failed while building them.
struct Registration {
  nlohmann::json monitors = nlohmann::json::array();
  bool rtp_h264 = true;
  nlohmann::json net = nlohmann::json::object();
};

// The display list and the computer's identity for one register message.
// Building it cannot fail: a display source that throws reports no displays,
// a network identity that throws reports an empty one.
Registration take_registration(const std::shared_ptr<DisplaySource>& displays,
                               const std::function<nlohmann::json()>& network) {
  Registration r;
  try {
    r.monitors = take_display_list(*displays);
  } catch (...) {
    LOG_WARN(kAgentLog, "display list unavailable: {}", log::describe_exception(std::current_exception()));
    r.monitors = nlohmann::json::array();
  }
  r.rtp_h264 = rtp_h264_enabled();
  try {
    r.net = network();
  } catch (...) {
    LOG_WARN(kAgentLog, "network identity unavailable: {}", log::describe_exception(std::current_exception()));
  }
  if (!r.net.is_object()) r.net = nlohmann::json::object();
  return r;
}

// One connection's display re-report: owned by its task, which the
// connection abandons (cancels without waiting) when its pump ends.
struct DisplayCheck {
  std::shared_ptr<LoopShared> shared;
  SignalingWriter writer;
  nlohmann::json last_sent;
};

awaitable<void> run_display_checks(std::shared_ptr<DisplayCheck> check) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto period = check->shared->services.timings.display_check;
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    next = std::max(next + period, Clock::now());

    auto scan = std::make_shared<std::function<nlohmann::json()>>(
        [displays = check->shared->services.displays] { return take_display_list(*displays); });
    nlohmann::json list;
    std::exception_ptr failure;
    try {
      list = co_await run_blocking_job(scan);
    } catch (...) {
      failure = std::current_exception();
    }
    if (co_await cancelled() || check->shared->stopped) co_return;
    if (failure) continue;  // a failed scan skips this check
    if (list == check->last_sent) continue;
    check->last_sent = list;
    LOG_INFO(kAgentLog, "displays changed — re-reporting to server");
    // A failed send is noticed through the reader; the list counts as sent.
    nlohmann::json message = monitors_message(std::move(list));
    (void)co_await signaling_send(check->writer, std::move(message));
  }
}

// Emits a cancellation when the scope ends, however it ends.
struct CancelOnExit {
  std::shared_ptr<asio::cancellation_signal> signal;
  ~CancelOnExit() { signal->emit(asio::cancellation_type::terminal); }
};

// Register, then the pump and the display check side by side until the pump
// ends. Runs on the loop's strand, as does the display check.
awaitable<void> serve_connection(std::shared_ptr<LoopShared> shared, SignalingWriter writer,
                                 QueueReceiver<ServerMessage> queue) {
  auto take = std::make_shared<std::function<Registration()>>(
      [displays = shared->services.displays, network = shared->services.network_identity] {
        return take_registration(displays, network);
      });
  Registration registration;
  std::exception_ptr failure;
  try {
    registration = co_await run_blocking_job(take);
  } catch (...) {
    failure = std::current_exception();
  }
  if (shared->stopped || co_await cancelled()) co_return;
  // Not a cancellation (checked just above): the job itself failed, which
  // leaves the empty list and identity of a default Registration.
  if (failure) LOG_WARN(kAgentLog, "registration details unavailable: {}", log::describe_exception(failure));

  auto check = std::make_shared<DisplayCheck>(DisplayCheck{shared, writer, registration.monitors});
  // A failed send is ignored: the end of the connection shows in the reader.
  nlohmann::json message = register_message(shared->config, std::move(registration.monitors),
                                            registration.rtp_h264, std::move(registration.net));
  (void)co_await signaling_send(writer, std::move(message));
  if (shared->stopped || co_await cancelled()) co_return;

  // No co_await inside an expression that builds temporaries: GCC 12 may
  // destroy such temporaries twice.
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto stop_check = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, run_display_checks(std::move(check)),
                 asio::bind_cancellation_slot(stop_check->slot(), [stop_check](std::exception_ptr error) {
                   if (error && !is_abort(error)) log::log_panic("display check", log::describe_exception(error));
                 }));
  CancelOnExit abandon_check{stop_check};

  SessionTable sessions;
  PumpServices pump{shared->services.fleet, shared->services.sessions, shared->runtime};
  co_await run_message_task(std::move(queue), writer, sessions, shared->pending_approvals, *shared->approval,
                            std::move(pump));
}

// One connect and, when it succeeds, the connection served to its end.
awaitable<void> run_pass(std::shared_ptr<LoopShared> shared) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<SignalingConnected> connected =
      co_await shared->services.connect(shared->config.signaling_url, shared->services.timings.signaling);
  if (shared->stopped || co_await cancelled()) co_return;
  if (!connected) {
    LOG_WARN(kAgentLog, "connect failed: {} — retrying in 3s", clip_wire_text(connected.error().message()));
  } else {
    auto [writer, queue] = std::move(*connected);
    co_await serve_connection(shared, std::move(writer), std::move(queue));
    if (shared->stopped || co_await cancelled()) co_return;
    LOG_WARN(kAgentLog, "signaling connection lost — reconnecting in 3s");
  }
}

awaitable<void> run_forever(std::shared_ptr<LoopShared> shared) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto pause = shared->services.timings.reconnect_pause;
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  for (;;) {
    if (shared->stopped || co_await cancelled()) co_return;
    // Each pass runs as its own task, so an exception escaping it (out of
    // descriptors, out of memory) ends that pass only: the agent must never
    // stay up without ever coming online again.
    awaitable<void> pass = run_pass(shared);
    auto [failure] = co_await asio::co_spawn(strand, std::move(pass), kNoThrow);
    if (shared->stopped || co_await cancelled()) co_return;
    if (failure && !is_abort(failure)) log::log_panic("online loop", log::describe_exception(failure));
    if (!co_await sleep_for(pause)) co_return;
  }
}

}  // namespace

awaitable<void> run_message_task(QueueReceiver<ServerMessage> queue, SignalingWriter writer, SessionTable& sessions,
                                 std::shared_ptr<PendingApprovals> pending_approvals, ApprovalState& approval,
                                 PumpServices services) {
  MessageContext context{std::move(writer),     sessions, std::move(pending_approvals), approval,
                         std::move(services.fleet), std::move(services.sessions), std::move(services.runtime)};
  for (;;) {
    std::optional<ServerMessage> message;
    try {
      message = co_await queue.recv();
    } catch (...) {
      co_return;  // cancelled: the loop is stopping
    }
    if (!message) co_return;
    std::exception_ptr failure;
    try {
      co_await handle_server_message(std::move(*message), context);
    } catch (...) {
      failure = std::current_exception();
    }
    if (co_await cancelled()) co_return;
    // A fault in one message must not stop the connection's other messages.
    if (failure) log::log_panic("message handler", log::describe_exception(failure));
  }
}

awaitable<void> run_online_loop(AgentConfig config, std::shared_ptr<ApprovalState> approval,
                                std::shared_ptr<PendingApprovals> pending_approvals,
                                std::optional<SignalReceiver> shutdown, OnlineLoopServices services) {
  if (!services.displays) services.displays = system_display_source();
  if (!services.fleet) services.fleet = agent_fleet_services();
  if (!services.sessions) services.sessions = peer_session_hooks();
  if (!services.network_identity) services.network_identity = [] { return network_identity(); };
  if (!services.connect) {
    services.connect = [](std::string url, SignalingTimes times) { return connect_signaling(std::move(url), times); };
  }

  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  auto shared = std::make_shared<LoopShared>();
  shared->config = std::move(config);
  shared->approval = std::move(approval);
  shared->pending_approvals = std::move(pending_approvals);
  shared->services = std::move(services);
  shared->runtime = runtime;

  auto strand = asio::make_strand(runtime);
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, run_forever(shared),
                 asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr error) {
                   if (error && !is_abort(error)) log::log_panic("online loop", log::describe_exception(error));
                 }));

  // The slot belongs to the strand: the stop is emitted there. The loop is not
  // waited for: it only finishes what it cannot abandon (a frame being written).
  auto request_stop = [&] {
    shared->stopped = true;
    asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
  };

  if (!shutdown) {
    // No watchdog: nothing ends the loop but the caller's own cancellation.
    asio::steady_timer forever(runtime, asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(kNoThrow);
  } else {
    try {
      (void)co_await shutdown->wait();
    } catch (...) {
      // The caller's cancellation stops the loop as well.
    }
  }
  request_stop();
}

awaitable<void> run_online_loop(AgentConfig config, std::shared_ptr<ApprovalState> approval,
                                std::shared_ptr<PendingApprovals> pending_approvals,
                                std::optional<SignalReceiver> shutdown) {
  OnlineLoopServices services;
  co_await run_online_loop(std::move(config), std::move(approval), std::move(pending_approvals), std::move(shutdown),
                           std::move(services));
}

}  // namespace kelvo::agent
