#include "agent/mayday/connection_io.h"

#include "common/clock.h"

namespace kelvo::agent {

awaitable<Result<void>> ConnectionIo::send(nlohmann::json message) {
  co_return co_await signaling_send(writer_, std::move(message));
}

awaitable<void> ConnectionIo::send_bye(std::string session) {
  (void)co_await agent::send_bye(writer_, std::move(session));
}

awaitable<void> ConnectionIo::handle(ServerMessage message, SessionTable& sessions) {
  MessageContext context{writer_, sessions, parts_.pending_approvals, *parts_.approval, parts_.fleet, parts_.hooks,
                         parts_.runtime};
  context.mayday = true;
  context.mayday_stop = parts_.stop;
  context.mayday_services = parts_.closer;
  context.mayday_close_list = parts_.closer->close_list();
  co_await handle_server_message(std::move(message), context);
}

void ConnectionIo::close_all_sessions(SessionTable& sessions) { parts_.closer->close_all_sessions(sessions); }

awaitable<bool> ConnectionIo::await_close_tasks(std::chrono::milliseconds limit) {
  co_return co_await parts_.closer->await_close_tasks(limit, parts_.times.poll);
}

uint64_t ConnectionIo::now_unix_ms() { return kelvo::now_unix_ms(); }

std::chrono::steady_clock::time_point ConnectionIo::steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace kelvo::agent
