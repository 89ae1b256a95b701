// The MAYDAY run loop's waiting: connect, register, wait on the five event
// sources, pause between connections, and the terminal teardown. Every
// decision is MaydayCore's.

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "agent/capture/display_inventory.h"
#include "agent/capture/video_path.h"
#include "agent/program/admission.h"
#include "agent/base/signaling.h"
#include "agent/program/watchdog.h"
#include "agent/fleet/agent_fleet_services.h"
#include "agent/log_targets.h"
#include "agent/mayday/connection_io.h"
#include "agent/mayday/run_mayday.h"
#include "common/blocking.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Event {
  enum Kind { Message, Decision, Command, RegistrationTimeout, AckTimeout, None } kind = None;
  std::optional<ServerMessage> message{};
  std::optional<MaydayDecision> decision{};
  std::optional<MaydayControl> command{};
};

// A ready value, or the queue's end, without waiting.
template <class T>
std::optional<std::optional<T>> poll_queue(QueueReceiver<T>& queue) {
  const bool closed = queue.is_closed();
  std::optional<std::optional<T>> out;
  if (auto value = queue.try_recv()) {
    out.emplace(std::in_place, std::move(*value));
  } else if (closed) {
    out.emplace(std::nullopt);
  }
  return out;
}

template <class T>
awaitable<std::optional<T>> recv_quietly(QueueReceiver<T>& queue) {
  auto [ec, value] = co_await queue.async_recv(kNoThrow);
  if (ec) co_return std::nullopt;  // lost the race; the value stays queued
  co_return std::move(value);
}

awaitable<Event> arm_message(QueueReceiver<ServerMessage>& queue) {
  auto value = co_await recv_quietly(queue);
  co_return Event{Event::Message, std::move(value), {}, {}};
}

awaitable<Event> arm_decision(QueueReceiver<MaydayDecision>* queue) {
  if (!queue) {
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    (void)co_await never.async_wait(kNoThrow);
    co_return Event{};
  }
  auto value = co_await recv_quietly(*queue);
  co_return Event{Event::Decision, {}, std::move(value), {}};
}

awaitable<Event> arm_command(QueueReceiver<MaydayControl>* queue) {
  if (!queue) {
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    (void)co_await never.async_wait(kNoThrow);
    co_return Event{};
  }
  auto value = co_await recv_quietly(*queue);
  co_return Event{Event::Command, {}, {}, value};
}

awaitable<Event> arm_timer(Event::Kind kind, std::optional<Clock::time_point> due) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due.value_or(Clock::time_point::max()));
  (void)co_await timer.async_wait(kNoThrow);
  co_return Event{kind, {}, {}, {}};
}

struct Queues {
  QueueReceiver<MaydayControl> commands;
  QueueReceiver<MaydayDecision> decisions;
};

class RunLoop {
 public:
  RunLoop(MaydayCore& core, Queues& queues) : core_(core), queues_(queues), random_(std::random_device{}()) {}

  // The wait of one connection, until it is abandoned or MAYDAY ends.
  awaitable<MaydayOutcome> serve(QueueReceiver<ServerMessage>& messages) {
    for (;;) {
      if (auto command = core_.command_to_send()) {
        MaydayOutcome sent = co_await core_.send_command(*command);
        if (sent != MaydayOutcome::GoOn) co_return sent;
        continue;
      }
      Event event = co_await next_event(messages);
      MaydayOutcome outcome = MaydayOutcome::GoOn;
      switch (event.kind) {
        case Event::Message:
          if (!event.message) co_return MaydayOutcome::Reconnect;  // the connection ended
          outcome = co_await core_.on_message(std::move(*event.message));
          break;
        case Event::Decision: outcome = co_await core_.on_decision(std::move(event.decision)); break;
        case Event::Command: outcome = co_await core_.on_command(event.command); break;
        case Event::RegistrationTimeout: outcome = core_.on_registration_timeout(); break;
        case Event::AckTimeout: outcome = core_.on_ack_timeout(); break;
        case Event::None: break;
      }
      if (outcome != MaydayOutcome::GoOn) co_return outcome;
    }
  }

  // The reconnect pause; only commands are read meanwhile.
  awaitable<void> pause(std::chrono::milliseconds length) {
    const auto deadline = Clock::now() + length;
    for (;;) {
      const bool elapsed = Clock::now() >= deadline;
      auto& s = core_.state();
      std::optional<std::optional<MaydayControl>> ready;
      if (s.commands_open) ready = poll_queue(queues_.commands);
      if (ready && (!elapsed || coin())) {
        if (core_.on_pause_command(*ready)) co_return;
        continue;
      }
      if (elapsed) co_return;
      if (!s.commands_open) {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        (void)co_await timer.async_wait(kNoThrow);
        co_return;
      }
      auto result = co_await (arm_timer(Event::None, deadline) || arm_command(&queues_.commands));
      if (result.index() == 0) co_return;
      Event event = std::get<1>(std::move(result));
      if (core_.on_pause_command(event.command)) co_return;
    }
  }

 private:
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }

  // Ready arms are taken in a random order, so none has priority.
  awaitable<Event> next_event(QueueReceiver<ServerMessage>& messages) {
    auto& s = core_.state();
    std::array<int, 5> order{0, 1, 2, 3, 4};
    std::shuffle(order.begin(), order.end(), random_);
    const auto now = Clock::now();
    for (int arm : order) {
      switch (arm) {
        case 0:
          if (auto ready = poll_queue(messages)) co_return Event{Event::Message, std::move(*ready), {}, {}};
          break;
        case 1:
          if (s.decisions_open) {
            if (auto ready = poll_queue(queues_.decisions)) co_return Event{Event::Decision, {}, std::move(*ready), {}};
          }
          break;
        case 2:
          if (s.commands_open) {
            if (auto ready = poll_queue(queues_.commands)) co_return Event{Event::Command, {}, {}, *ready};
          }
          break;
        case 3:
          if (core_.registration_timer_armed() && now >= s.registration_due) co_return Event{Event::RegistrationTimeout, {}, {}, {}};
          break;
        case 4:
          if (core_.ack_timer_armed() && now >= s.ack_due) co_return Event{Event::AckTimeout, {}, {}, {}};
          break;
      }
    }
    std::optional<Clock::time_point> registration_due, ack_due;
    if (core_.registration_timer_armed()) registration_due = s.registration_due;
    if (core_.ack_timer_armed()) ack_due = s.ack_due;
    auto result = co_await (arm_message(messages) || arm_decision(s.decisions_open ? &queues_.decisions : nullptr) ||
                            arm_command(s.commands_open ? &queues_.commands : nullptr) ||
                            arm_timer(Event::RegistrationTimeout, registration_due) ||
                            arm_timer(Event::AckTimeout, ack_due));
    co_return std::visit([](auto& event) { return std::move(event); }, result);
  }

  MaydayCore& core_;
  Queues& queues_;
  std::mt19937 random_;
};

awaitable<Result<void>> run_loop(std::string url, MaydayCore& core, ConnectionIo& io, Queues& queues,
                                 std::shared_ptr<MaydayCloser> closer, MaydayLines lines) {
  RunLoop loop(core, queues);
  for (;;) {
    core.before_connect();
    ReconnectFrom from = ReconnectFrom::ConnectFailed;
    std::string target = url;
    Result<SignalingConnected> connected = co_await connect_signaling(std::move(target));
    if (!connected) {
      LOG_WARN(kAgentLog, "MAYDAY connect failed: {} — retrying", clip_wire_text(connected.error().message()));
    } else {
      SignalingWriter writer = std::move(connected->first);
      QueueReceiver<ServerMessage> messages = std::move(connected->second);
      // Whatever ends this connection's turn closes it: the service sees the
      // agent go rather than a silent socket beside the next one.
      struct Abandon {
        SignalingWriter writer;
        ~Abandon() { abandon_signaling(writer); }
      } abandon{writer};
      io.set_writer(writer);
      nlohmann::json message = core.register_message(rtp_h264_enabled());
      Result<void> sent = co_await signaling_send(writer, std::move(message));
      if (!sent) {
        LOG_WARN(kAgentLog, "MAYDAY registration send failed: {}", sent.error().message());
        from = ReconnectFrom::RegisterSendFailed;
      } else {
        core.registered_sent();
        MaydayOutcome outcome = co_await loop.serve(messages);
        if (outcome == MaydayOutcome::End) {
          co_await mayday_teardown(core.state().sessions, *closer, lines, core.state().config.times);
          io.set_writer({});
          co_return success();
        }
        from = ReconnectFrom::Abandoned;
      }
    }
    io.set_writer({});
    std::chrono::milliseconds pause = co_await core.reconnect(from);
    co_await loop.pause(pause);
    core.after_pause();
  }
}

}  // namespace

awaitable<Result<void>> run_mayday(std::vector<std::string> args, MaydayRunOptions options) {
  Result<MaydayAccess> access = parse_mayday_access(args);
  if (!access) co_return access.error();
  const std::string url = mayday_url_from(args);
  std::optional<std::string> link_base = mayday_link_base(url);
  if (!link_base) co_return make_error("{}", kMaydayUrlError);
  // A URL the connection would refuse every time (plain ws to another host)
  // ends the command now instead of retrying for ever.
  if (Result<SignalingTarget> target = parse_signaling_url(url); !target) co_return target.error();

  if (!options.fleet) options.fleet = agent_fleet_services();
  if (!options.sessions) options.sessions = peer_session_hooks();
  if (!options.drain.receipt_finish) {
    options.drain.receipt_finish = [fleet = options.fleet](std::string_view key) { fleet->receipt_finish(key); };
  }
  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  MaydayLines lines = options.lines.value_or(MaydayLines());
  MaydayConfig config{*access, *link_base, options.times};
  auto closer = std::make_shared<MaydayCloser>(runtime, options.drain, *access);
  auto pending = std::make_shared<PendingApprovals>();

  ConnectionIo io(ConnectionIo::Parts{closer, pending, std::make_shared<ApprovalState>(false), options.fleet,
                                      options.sessions, nullptr, runtime, options.times});
  MaydayCore core(config, io, lines);
  // The core's stop flag is the one every task shares.
  io.set_stop(core.state().local_stop);

  auto [command_sender, command_queue] = make_async_queue<MaydayControl>();
  auto [decision_sender, decision_queue] = make_async_queue<MaydayDecision>();
  Queues queues{std::move(command_queue), std::move(decision_queue)};
  auto stop = core.state().local_stop;
  DrainServices drain = closer->services();

  if (options.watch_parent) {
    if (std::optional<SignalReceiver> shutdown = start_orphan_watchdog("mayday")) {
      spawn_detached(runtime, run_parent_exit_task(std::move(*shutdown), command_sender, stop), "parent exit");
    }
  }
  co_await run_blocking(&init_display_inventory);
  if (options.read_stdin) {
    MaydayBridge bridge;
    bridge.commands = command_sender;
    bridge.local_stop = [stop, drain] { mayday_local_stop(*stop, drain); };
    bridge.decision = [decisions = std::move(decision_sender)](std::string_view payload) {
      if (auto decision = parse_mayday_decision(payload)) decisions.send(std::move(*decision));
    };
    BridgeInputs inputs{pending, std::move(bridge)};
    spawn_detached(runtime, read_ui_bridge_commands(std::move(inputs)), "ui bridge reader");
  } else {
    QueueSender<MaydayDecision> dropped = std::move(decision_sender);
  }
  { QueueSender<MaydayControl> dropped = std::move(command_sender); }

  auto strand = asio::make_strand(runtime);
  co_return co_await asio::co_spawn(strand, run_loop(url, core, io, queues, closer, lines), asio::use_awaitable);
}

awaitable<Result<void>> run_mayday(std::vector<std::string> args) {
  MaydayRunOptions options;
  co_return co_await run_mayday(std::move(args), std::move(options));
}

awaitable<Result<void>> command_mayday(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  co_return co_await run_mayday(std::move(copy));
}

}  // namespace kelvo::agent
